// The JPEG plug-in, loaded from the program's plugin folder, on card images
// that hold ffmpeg-made pictures at sector boundaries among random bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lkspfatrescue/fattableinfo.h"
#include "faultsectordevice.h"
#include "lksprestore/filerescueplugininterface.h"
#include "jpegsamples.h"
#include "lkspcommon/lksectorstream.h"
#include "plugintesting.h"
#include "runcommand.h"
#include "scratchdir.h"

namespace {
using namespace JpegSamples;
using PluginTesting::randomBytes;
using PluginTesting::readFile;
// The sizes and positions in these tests are counted in sectors of this length; the header checks
// also get exactly one such sector to judge.
constexpr uint32_t kSector = 512;
constexpr uint32_t kMediumGone = 21;

// The picture with restart markers and fill bytes in its entropy-coded
// data, and fill bytes before its EOI: none of them ends the data.
Bytes withRestartsAndFill(const Bytes& picture)
{
    const Bytes sos{0xFF, 0xDA};
    const auto sosAt = std::search(picture.begin(), picture.end(), sos.begin(), sos.end());
    // The two bytes after FF DA are the big-endian length of the SOS header, which counts itself
    // but not the marker. The entropy-coded data therefore starts at marker + 2 + length: with
    // length bytes 00 0C, 14 bytes after the marker.
    const size_t dataStart = static_cast<size_t>(sosAt - picture.begin()) + 2 + (size_t{sosAt[2]} << 8 | sosAt[3]);
    Bytes bytes(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(dataStart + 64));
    // Inserted 64 bytes into the data as FF D0 FF FF FF D7: a restart marker, fill, then another
    // restart marker. The file grows by 6 bytes here.
    for (const uint8_t piece : {0xD0, 0xFF, 0xD7}) bytes.insert(bytes.end(), {0xFF, piece});
    // The picture's last two bytes, its EOI, are left out because the next line writes a new one
    // behind two fill bytes. The result is 8 bytes longer than the picture.
    bytes.insert(bytes.end(), picture.begin() + static_cast<std::ptrdiff_t>(dataStart + 64), picture.end() - 2);
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xD9});
    return bytes;
}

// Loads the library and makes the pictures once for the whole suite. The tests share one plug-in
// object, so each hands it a new card before analyzing.
class JpegPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // RTLD_NOW makes an unresolved symbol fail here, where dlerror can explain it, and not in
        // the middle of a test.
        library_ = ::dlopen(LKSP_JPEG_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        const auto getInstance =
            reinterpret_cast<GetPluginInstanceFunction>(::dlsym(library_, kGetPluginInstanceSymbol));
        ASSERT_NE(getInstance, nullptr);
        plugin_ = getInstance();
        ASSERT_NE(plugin_, nullptr);

        picture_ = makePicture("testsrc=size=640x480", "picture.jpg");
        other_ = makePicture("mandelbrot=size=320x240", "other.jpg");
        thumbnail_ = makePicture("testsrc=size=160x120", "thumbnail.jpg");
    }

    static void TearDownTestSuite()
    {
        // The pointer is cleared before dlclose, since the object's code may be unmapped with the
        // library. The object is not deleted here.
        plugin_ = nullptr;
        if (library_) ::dlclose(library_);
    }

    void SetUp() override { plugin_->setDriveLetter("jpegcard"); }

    static Bytes makePicture(const std::string& source, const std::string& name)
    {
        // The folder is shared by the calls and lasts until the program ends, so each picture
        // needs its own name; with -y a repeated name would be overwritten.
        static ScratchDir scratch;
        const std::string path = scratch.file(name);
        const CommandResult made = runCommand({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                                               "-frames:v", "1", "-threads", "1", path});
        EXPECT_EQ(made.status, 0);
        return readFile(path);
    }

    // A card of random bytes with `file` placed at sector `startLba`; the
    // FaultSectorDevice is kept for fault injection.
    std::shared_ptr<FaultSectorDevice> placeOnCard(const Bytes& file, uint64_t startLba, uint64_t sectors)
    {
        // The seed is fixed, so each run sees the same noise. The file must fit: startLba *
        // kSector + file.size() may not exceed the image, or the copy below would write past its
        // end.
        Bytes image = randomBytes(sectors * kSector, 7);
        std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(startLba * kSector));
        auto device = std::make_shared<FaultSectorDevice>(std::move(image), kSector);
        PluginTesting::handCard(*plugin_, device, "jpegcard");
        return device;
    }

    static std::shared_ptr<LK_FILE_FORMAT_INFO> analyze(uint64_t startLba, uint64_t endLba, uint64_t lastLba,
                                                        int* result)
    {
        // Gives null unless the plug-in answered 1, so callers must look at the result before
        // using the pointer.
        return PluginTesting::analyze(*plugin_, startLba, endLba, lastLba, result);
    }

    static inline void* library_ = nullptr;
    static inline FileRescuePluginInterface* plugin_ = nullptr;
    static inline Bytes picture_, other_, thumbnail_;
};

// Rounds up to whole sectors: 512 bytes take 1, 513 take 2, and 0 take none.
uint64_t sectorsOf(size_t bytes) { return (bytes + kSector - 1) / kSector; }

// An APP1 EXIF segment whose payload holds a whole small JPEG, as cameras
// store their thumbnails.
Bytes exifWithThumbnail(const Bytes& thumbnail)
{
    // "Exif", two zero bytes and a little-endian TIFF header, 14 bytes together. With the 2 length
    // bytes, the thumbnail may be at most 65519 bytes, as the segment length has only 16 bits.
    Bytes payload{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    return segment(0xE1, payload + thumbnail);
}

struct WholeFileCase {
    const char* name;
    Bytes file;
    // Smaller than file.size() when the bytes at the end should not count as part of the found
    // file.
    uint64_t expectedSize;
    const char* extension;
};

TEST_F(JpegPluginTest, FindsTheTrueEndOfEachKindOfFile)
{
    const Bytes withThumbnail = withSegmentAfterSoi(picture_, exifWithThumbnail(thumbnail_));
    const Bytes multiPicture = multiPictureFile(picture_, other_);
    const Bytes withGap = multiPictureFile(picture_, other_, randomBytes(300, 9));
    // The segment's size depends on the number of entries and not on their values, so zero entries
    // serve to measure it: two entries make 90 bytes.
    const size_t firstPicture = picture_.size() + mpfSegment({{0, 0}, {0, 0}}).size();
    // The second picture loses its EOI, so the expected answer falls back to the first picture
    // alone.
    const Bytes mpoSecondCut = Bytes(multiPicture.begin(), multiPicture.end() - 100);
    const Bytes unannounced = picture_ + other_;
    const Bytes noIndex = withSegmentAfterSoi(picture_, mpfWithoutIndex()) + other_;
    const Bytes restarts = withRestartsAndFill(picture_);
    const std::vector<WholeFileCase> cases = {
        {"plain picture", picture_, picture_.size(), "JPG"},
        {"EXIF thumbnail inside APP1", withThumbnail, withThumbnail.size(), "JPG"},
        {"multi-picture file", multiPicture, multiPicture.size(), "MPO"},
        {"multi-picture, bytes between the pictures", withGap, withGap.size(), "MPO"},
        {"multi-picture, second picture cut", mpoSecondCut, firstPicture, "JPG"},
        {"index lists a picture where none starts", multiPictureFile(picture_, other_, {}, 1), firstPicture, "JPG"},
        {"index lists a picture inside the first", multiPictureFile(picture_, other_, {}, -2000), firstPicture, "JPG"},
        {"MPF segment without an index", noIndex, picture_.size() + mpfWithoutIndex().size(), "JPG"},
        {"two pictures without MPF", unannounced, picture_.size(), "JPG"},
        {"restart markers and fill bytes", restarts, restarts.size(), "JPG"},
    };
    for (const WholeFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint64_t kStart = 3;
        // Forty sectors of noise follow the file, so its end has to come from its own structure
        // and not from the end of the card.
        const uint64_t sectors = kStart + sectorsOf(c.file.size()) + 40;
        placeOnCard(c.file, kStart, sectors);
        ASSERT_EQ(plugin_->checkFileHeader(c.file.data(), kSector), 1);
        int result = 0;
        const auto find = analyze(kStart, sectors - 1, sectors - 1, &result);
        // Must be fatal: find is null for any other result, and the checks below dereference it.
        ASSERT_EQ(result, 1);
        EXPECT_EQ(find->fileSize, c.expectedSize);
        EXPECT_STREQ(find->extension, c.extension);
        EXPECT_EQ(find->startLBA, kStart);
        EXPECT_EQ(find->byteOffset, 0u);
        // endLBA is inclusive: 1000 bytes from sector 3 fill two sectors and end at sector 4.
        EXPECT_EQ(find->endLBA, kStart + sectorsOf(c.expectedSize) - 1);
        EXPECT_EQ(find->restoreByPlugin, 0u);
    }
}

TEST_F(JpegPluginTest, HeaderCheckWantsSoiAndAnOpeningSegment)
{
    EXPECT_EQ(plugin_->checkFileHeader(picture_.data(), kSector), 1);
    Bytes sector(picture_.begin(), picture_.begin() + kSector);
    sector[3] = 0xD9;  // SOI directly followed by EOI
    EXPECT_EQ(plugin_->checkFileHeader(sector.data(), kSector), 0);
    // A new copy undoes the previous damage, so each check meets one fault only.
    sector = Bytes(picture_.begin(), picture_.begin() + kSector);
    // Bytes 4 and 5 are the first segment's length, which counts its own two bytes and so cannot
    // be below 2.
    sector[4] = sector[5] = 0;  // segment length below 2
    EXPECT_EQ(plugin_->checkFileHeader(sector.data(), kSector), 0);
    const Bytes noise = randomBytes(kSector, 3);
    EXPECT_EQ(plugin_->checkFileHeader(noise.data(), kSector), 0);
    EXPECT_EQ(plugin_->checkFileHeader(nullptr, kSector), 0);
}

// The range the host hands over is the limit: a picture that reaches past it,
// or one cut short among random bytes, is not reported; one that ends on the
// range's last sector is found without reading the sector beyond (which here
// reports the medium gone).
TEST_F(JpegPluginTest, NeverReadsOrReportsPastTheRange)
{
    constexpr uint64_t kStart = 2;
    const uint64_t fileSectors = sectorsOf(picture_.size());
    const uint64_t sectors = kStart + fileSectors + 20;

    auto device = placeOnCard(picture_, kStart, sectors);
    device->failSector(kStart + fileSectors, kMediumGone);
    int result = 0;
    // lastLBA lies beyond the failing sector, so only endLBA keeps the search away from it.
    auto find = analyze(kStart, kStart + fileSectors - 1, sectors - 1, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(find->fileSize, picture_.size());

    // One sector less cuts off the end of the EOI.
    find = analyze(kStart, kStart + fileSectors - 2, sectors - 1, &result);
    EXPECT_EQ(result, 0);

    // The cuts fall right after the first segment's length field, in the second sector, halfway,
    // and just before the EOI.
    for (const size_t keep : {size_t{6}, size_t{700}, picture_.size() / 2, picture_.size() - 2}) {
        SCOPED_TRACE(keep);
        placeOnCard(Bytes(picture_.begin(), picture_.begin() + static_cast<std::ptrdiff_t>(keep)), kStart, sectors);
        find = analyze(kStart, sectors - 1, sectors - 1, &result);
        // The noise behind a cut can happen to hold FF D9 and complete the picture, so a find is
        // allowed here, but it must stay within the card.
        if (result == 1) {
            EXPECT_LE(find->endLBA, sectors - 1);
            EXPECT_LE(kStart * kSector + find->fileSize, sectors * kSector);
        }
    }
}

// With a FAT snapshot the picture is followed along the listed clusters, here
// scattered over the card, and the chain is cut to the clusters it uses.
TEST_F(JpegPluginTest, FollowsAFragmentedChain)
{
    constexpr uint32_t kSectorsPerCluster = 4;
    constexpr uint64_t kHeap = 8;
    constexpr uint64_t kClusterBytes = kSectorsPerCluster * kSector;
    const uint64_t clustersUsed = (picture_.size() + kClusterBytes - 1) / kClusterBytes;
    // The highest listed cluster is 2 * clustersUsed + 6, numbered from 2, so this count leaves
    // room for the whole chain.
    const uint64_t clusterCount = 2 * clustersUsed + 10;
    const uint64_t sectors = kHeap + clusterCount * kSectorsPerCluster;

    std::vector<uint32_t> chain;
    // Three clusters more than the picture needs, so that the cut can be seen.
    for (uint32_t i = 0; i < clustersUsed + 3; ++i) chain.push_back(2 + 2 * i);  // every other cluster
    Bytes image = randomBytes(sectors * kSector, 11);
    for (uint64_t i = 0; i < clustersUsed; ++i) {
        const uint64_t from = i * kClusterBytes;
        const uint64_t take = std::min<uint64_t>(kClusterBytes, picture_.size() - from);
        // FAT numbers data clusters from 2: cluster 4 starts at sector 8 + 2 * 4 = 16.
        const uint64_t to = (kHeap + (chain[i] - 2) * uint64_t{kSectorsPerCluster}) * kSector;
        std::copy_n(picture_.begin() + static_cast<std::ptrdiff_t>(from), take,
                    image.begin() + static_cast<std::ptrdiff_t>(to));
    }
    PluginTesting::handCard(*plugin_, std::make_shared<FaultSectorDevice>(std::move(image), kSector), "jpegcard");

    auto find = std::make_shared<LK_FILE_FORMAT_CLUSTER_INFO>();
    // The plug-in gets a copy of the chain, which leaves the original to compare with.
    find->clusterList = std::make_shared<std::vector<uint32_t>>(chain);
    find->startLBA = kHeap;
    find->lastLBA = sectors - 1;
    find->bytesPerSector = kSector;
    find->fatTableInfo = std::make_shared<FATTableInfo>(nullptr, kHeap, kSectorsPerCluster, kSector);
    FileFormatClusterInfoList finds{find};
    ASSERT_EQ(plugin_->analyzeFileFormatCluster(finds), 1);
    EXPECT_EQ(find->fileSize, picture_.size());
    EXPECT_STREQ(find->extension, "JPG");
    EXPECT_EQ(*find->clusterList,
              std::vector<uint32_t>(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(clustersUsed)));

    // One cluster holds 2048 bytes, too few for the picture. The list still holds the same find
    // object, so the second call sees the shortened chain.
    find->clusterList = std::make_shared<std::vector<uint32_t>>(chain.begin(), chain.begin() + 1);
    EXPECT_EQ(plugin_->analyzeFileFormatCluster(finds), 0);
}

TEST_F(JpegPluginTest, ACancelledSearchFindsNothing)
{
    placeOnCard(picture_, 0, sectorsOf(picture_.size()) + 4);
    plugin_->cancel();
    // Starts at 1 so that the 0 expected below has to come from the plug-in. The picture is whole
    // and in range, which leaves the cancel as the reason for finding nothing.
    int result = 1;
    analyze(0, sectorsOf(picture_.size()) + 3, sectorsOf(picture_.size()) + 3, &result);
    EXPECT_EQ(result, 0);
}
}  // namespace
