// Found-file restore: every restore kind against the bytes the card or the
// archive really holds, the records it refuses, and operator mode, which
// must zero on the card exactly the bytes it restored and nothing when a
// restore fails.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>

#include "lksprestore/archivefilecontrol.h"
#include "lkspavchd/avchdrescue.h"
#include "camcorderstream.h"
#include "exfatfixture.h"
#include "failingfilereads.h"
#include "fakeplugin.h"
#include "faultsectordevice.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lksectorstream.h"
#include "lksprestore/pluginloader.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "lkspavchd/spacebitmap.h"
#include "testcard.h"
#include "testformat.h"

namespace {
namespace fs = std::filesystem;
constexpr uint64_t kSector = 512;
constexpr uint64_t kMiB = 1 << 20;
constexpr const char* kMemoryDrive = "memory-card";

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The temporary stream is closed at the end of the statement, so the whole file is on disk for
    // whoever opens it next.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed)
{
    // The output of mt19937 is fixed by the standard, so a seed gives the same card in every run
    // and a failed comparison can be repeated.
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

// Cluster geometry with cluster 2 at `heapLba`, for EngineClusterMap.
struct HeapGeometry {
    uint64_t heapLba;
    uint32_t sectorsPerCluster;

    uint32_t getClusterBufferSize() const { return static_cast<uint32_t>(sectorsPerCluster * kSector); }
    uint32_t getSectorPerCluster() const { return sectorsPerCluster; }
    uint64_t convertClusterToLBA(uint32_t cluster) const
    {
        // Clusters count from 2: with heapLba 64 and 4 sectors per cluster, cluster 10 is 64 + 8 *
        // 4 = LBA 96. Cluster 1 would wrap to LBA 60, which is an existing sector, so a bad
        // cluster number has to be caught before the conversion and cannot be told from the
        // result.
        return heapLba + (uint64_t{cluster} - 2) * sectorsPerCluster;
    }
};

std::shared_ptr<RestoreClusterMap> mapOf(const HeapGeometry& geometry)
{
    // The map gets its own copy of the geometry, so callers may pass a temporary.
    return makeRestoreClusterMap(std::make_shared<HeapGeometry>(geometry));
}

// The synthetic cards below: 2 KiB clusters from LBA 64.
constexpr HeapGeometry kGeometry{64, 4};
constexpr uint64_t kClusterBytes = kGeometry.sectorsPerCluster * kSector;

// Bytes of a card image, [begin, end).
struct ByteRange {
    uint64_t begin;
    uint64_t end;
};

// Where `size` bytes lie that start `offset` bytes into the chain of
// `clusters`: the reference the cluster restores are checked against.
std::vector<ByteRange> chainRanges(const HeapGeometry& geometry, const std::vector<uint32_t>& clusters, uint64_t offset,
                                   uint64_t size)
{
    // With kGeometry, clusters {10, 7, 30}, offset 612 and size 4500, the ranges are 1436 bytes
    // from 49764 (cluster 10), all 2048 bytes from 43008 (cluster 7) and 1016 bytes from 90112
    // (cluster 30). They follow the chain and not the card, and neighbours are not merged. A chain
    // that is too short gives fewer bytes than `size`.
    std::vector<ByteRange> ranges;
    const uint64_t clusterBytes = geometry.getClusterBufferSize();
    for (const uint32_t cluster : clusters) {
        if (size == 0) break;
        // Clusters wholly before the start are skipped. An offset equal to the cluster size
        // belongs to the next cluster, so no empty range is produced.
        if (offset >= clusterBytes) {
            offset -= clusterBytes;
            continue;
        }
        const uint64_t begin = geometry.convertClusterToLBA(cluster) * kSector + offset;
        const uint64_t take = std::min(clusterBytes - offset, size);
        ranges.push_back({begin, begin + take});
        size -= take;
        // Only the first cluster used starts in its middle; the ones after it are taken from their
        // beginning.
        offset = 0;
    }
    return ranges;
}

std::vector<uint8_t> bytesAt(const std::vector<uint8_t>& image, const std::vector<ByteRange>& ranges)
{
    std::vector<uint8_t> bytes;
    // The pieces are joined in the order of the ranges, which for a chain is the order of the file
    // even where a later cluster lies earlier on the card.
    for (const ByteRange& range : ranges)
        bytes.insert(bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(range.begin),
                     image.begin() + static_cast<std::ptrdiff_t>(range.end));
    return bytes;
}

// A card of random bytes on which tests place files.
struct SyntheticCard {
    // The random background makes a byte taken from the wrong place, or zeroed beside a file, show
    // up in the comparisons.
    explicit SyntheticCard(uint64_t sectors, uint32_t seed = 7) : image(randomBytes(sectors * kSector, seed)) {}

    uint64_t lastLba() const { return image.size() / kSector - 1; }
    void place(uint64_t lba, const std::vector<uint8_t>& bytes, uint64_t byteOffset = 0)
    {
        // Nothing is resized or clipped: the card must have room for the bytes behind the given
        // place.
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(lba * kSector + byteOffset));
    }
    void placeAlong(const std::vector<uint32_t>& clusters, const std::vector<uint8_t>& bytes)
    {
        uint64_t done = 0;
        // The ranges cut the file at the cluster ends, and `done` is the position reached in the
        // file. The clusters must hold all the bytes, as what does not fit would be dropped
        // silently.
        for (const ByteRange& range : chainRanges(kGeometry, clusters, 0, bytes.size())) {
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), range.end - range.begin,
                        image.begin() + static_cast<std::ptrdiff_t>(range.begin));
            done += range.end - range.begin;
        }
    }

    std::vector<uint8_t> image;
};

constexpr const char* kFoundName = "FOUND.BIN";

// A settled record, as the engines hand them to the restore.
ArchiveFileInfoPtr makeRecord(const std::string& name, uint64_t size, const CardPlace& place,
                              const std::vector<uint32_t>* clusters = nullptr,
                              std::optional<ArchivedCopy> copy = std::nullopt)
{
    // The cluster list is copied, so the record does not depend on the caller's vector. A null
    // `clusters` gives a record without a list, which differs from one with an empty list; the
    // refusal tests need the empty one.
    auto record = std::make_shared<ARCHIVE_FILE_INFO>(FindNames{name}, size, FOUND_FAT_LIVE, place,
                                                      clusters ? std::make_shared<ClusterList>(*clusters) : nullptr,
                                                      std::move(copy));
    record->settle();
    return record;
}

// An empty chain gives 0, so that records with an empty list can be built for the refusal tests;
// front() on an empty vector would be undefined.
uint32_t firstOf(const std::vector<uint32_t>& clusters) { return clusters.empty() ? 0 : clusters.front(); }

ArchiveFileInfoPtr clusterRecord(const std::vector<uint32_t>& clusters, uint64_t size, uint64_t sectorOffset = 0,
                                 uint64_t byteOffset = 0)
{
    return makeRecord(kFoundName, size, ClusterPlace{firstOf(clusters), sectorOffset, byteOffset}, &clusters);
}

ArchiveFileInfoPtr sectorRecord(uint64_t lba, uint64_t byteOffset, uint64_t size, const std::string& name = kFoundName)
{
    return makeRecord(name, size, SectorPlace{lba, byteOffset});
}

// Where the archived find lay on the card does not matter to these restores:
// it is not read back from there.
ArchiveFileInfoPtr archiveRecord(const std::string& archive, uint64_t start, uint64_t size,
                                 const std::string& name = kFoundName)
{
    return makeRecord(name, size, SectorPlace{}, nullptr, ArchivedCopy{archive, start});
}

// The engine of a carved stream that no test expects to be asked.
class UnaskedStream : public StreamRestore {
public:
    uint32_t getRestoreFileProgress() const override { return 0; }
    bool restoreStreamFile(ArchiveFileInfoPtr, const char*, uint64_t, int) override
    {
        // Returning false alone could pass for an ordinary failed restore, so the call itself is
        // made a test failure.
        ADD_FAILURE() << "the stream engine was asked to restore";
        return false;
    }
};

// A carved stream copied into an archive. Without its archive it is not read
// from the card again: the archived copy is padded and carries its tables.
ArchiveFileInfoPtr archivedStreamRecord(const std::string& archive, uint64_t start, uint64_t size)
{
    // The record keeps only a pointer to the engine and outlives this function, so the engine is
    // static.
    static UnaskedStream engine;
    return makeRecord(kFoundName, size, StreamPlace{&engine, 77}, nullptr, ArchivedCopy{archive, start});
}

ArchiveFileInfoPtr pluginRecord(FileRescuePluginInterface* plugin, uint64_t lba, uint64_t byteOffset, uint64_t endLba,
                                uint64_t size, const std::string& name = kFoundName)
{
    return makeRecord(name, size, PluginPlace{plugin, lba, 0, byteOffset, endLba, false});
}

ArchiveFileInfoPtr pluginClusterRecord(FileRescuePluginInterface* plugin, const std::vector<uint32_t>& clusters,
                                       uint64_t size, uint64_t sectorOffset = 0, uint64_t byteOffset = 0)
{
    // With the last field true, the place begins with a cluster number instead of an LBA. The end
    // LBA is then 0, and the extent comes from the cluster list passed beside it.
    return makeRecord(kFoundName, size, PluginPlace{plugin, firstOf(clusters), sectorOffset, byteOffset, 0, true},
                      &clusters);
}

// Watches a card image for writers: true once somebody wrote it or closed it
// after opening it for writing.
class WriteProbe {
public:
    explicit WriteProbe(const std::string& path) : handle_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // IN_CLOSE_WRITE also reports somebody who opened the image for writing and wrote nothing,
        // but only once it is closed. Tests therefore close the drive before they ask. The probe
        // has to be made after the test has written the image itself, or it would report that.
        if (handle_.get() < 0 || ::inotify_add_watch(handle_.get(), path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
            throw std::runtime_error("inotify is not available");
    }

    bool sawWriter() const
    {
        char events[4096];
        // The handle is non-blocking, so without events the read fails at once and the answer is
        // false. Reading also consumes the events: a second call reports only what happened since
        // the first.
        return ::read(handle_.get(), events, sizeof events) > 0;
    }

private:
    HandleManager handle_;
};

// cmp -l lists every byte that differs between the images: each must lie in
// one of `ranges` and now be zero, and every byte of the ranges must be zero.
void expectOnlyRangesZeroed(const std::string& before, const std::string& after, const std::vector<ByteRange>& ranges)
{
    std::string errors;
    const CommandResult cmp = runCommand({"cmp", "-l", before, after}, &errors);
    // cmp ends with 0 for equal files, 1 for different ones and a higher status for trouble such
    // as a missing file, which must not pass for a result.
    ASSERT_TRUE(cmp.status == 0 || cmp.status == 1) << errors;
    const auto inside = [&](uint64_t offset) {
        return std::any_of(ranges.begin(), ranges.end(),
                           [offset](const ByteRange& range) { return offset >= range.begin && offset < range.end; });
    };
    std::istringstream lines(cmp.output);
    uint64_t position = 0;
    std::string was;
    std::string now;
    size_t differing = 0;
    size_t outside = 0;
    size_t notZero = 0;
    while (lines >> position >> was >> now) {
        ++differing;
        if (!inside(position - 1)) ++outside;  // cmp counts from 1
        // cmp -l prints the byte values in octal, where zero is still a plain "0", so the text can
        // be compared without converting it.
        if (now != "0") ++notZero;
    }
    // Without this check a restore that zeroed nothing would satisfy the two checks below.
    EXPECT_GT(differing, 0u);
    EXPECT_EQ(outside, 0u) << "bytes outside the restored file changed";
    EXPECT_EQ(notZero, 0u);
    // cmp does not list bytes that were zero before, which on a random card is about one in 256.
    // The ranges are therefore read again in full, which also catches a byte that should have been
    // zeroed and was left alone.
    const std::vector<uint8_t> image = readFile(after);
    for (const ByteRange& range : ranges)
        EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(range.begin),
                                image.begin() + static_cast<std::ptrdiff_t>(range.end),
                                [](uint8_t byte) { return byte == 0; }))
            << "bytes " << range.begin << "-" << range.end << " were not all zeroed";
}

void expectImagesEqual(const std::string& before, const std::string& after)
{
    EXPECT_EQ(runCommand({"cmp", before, after}).status, 0) << "the card changed";
}

class RestoreTest : public ::testing::Test {
protected:
    // The test's card, reopened on each image or device it restores from.
    LkSectorStream& stream() { return *card_; }
    // The slash at the end matters: the tests append file names directly to this string.
    std::string folder() const { return scratch.path().string() + "/"; }

    std::shared_ptr<FaultSectorDevice> openMemoryCard(const SyntheticCard& card, int operatorMode = 0)
    {
        auto device = std::make_shared<FaultSectorDevice>(card.image);
        // The drive name given here and the one given to init must be the same, or the restore
        // refuses the card as not ready. The device is returned so that a test can make sectors
        // fail after opening and look at the writes.
        stream().OpenDevice(device, kMemoryDrive);
        control.init(card_, kMemoryDrive, folder().c_str(), mapOf(kGeometry), operatorMode);
        return device;
    }

    void openImage(const std::string& image, const std::shared_ptr<RestoreClusterMap>& map, int operatorMode)
    {
        stream().OpenDrive(image);
        control.init(card_, image, folder().c_str(), map, operatorMode);
    }

    // A new output path in the scratch folder.
    std::string outputPath() { return scratch.file("restored-" + std::to_string(++outputs_)); }

    // Restores `record` into a new file and returns the file's bytes.
    std::vector<uint8_t> restore(const ArchiveFileInfoPtr& record)
    {
        // Each call replaces the list with this one record, so the index is always 0.
        control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{record}));
        std::string path = outputPath();
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one. After a failure the bytes read back differ as well, or are empty.
        EXPECT_TRUE(control.restoreFile(0, path));
        // A finished restore leaves the progress at 99, not 100, whatever the kind of the record.
        EXPECT_EQ(control.getRestoreProgress(), 99u);
        return readFile(path);
    }

    // The code restoreFile raises for `record` (0 for none); no output may be
    // left behind.
    uint32_t restoreError(const ArchiveFileInfoPtr& record)
    {
        control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{record}));
        std::string path = outputPath();
        // 0 also results when restoreFile returns false without throwing, so a refusal is shown
        // only by comparing with the expected code.
        uint32_t code = 0;
        try {
            control.restoreFile(0, path);
        } catch (const LkIOException& error) {
            code = error.getErrorCode();
        }
        EXPECT_FALSE(fs::exists(path)) << "output left behind";
        return code;
    }

    // A private copy of the test plug-in, loaded.
    FileRescuePluginInterface* loadTestPlugin()
    {
        const fs::path plugins = scratch.path() / "plugin";
        fs::create_directory(plugins);
        // There is no overwrite option here, so a second call in the same test would throw because
        // the file exists.
        fs::copy_file(fs::path(LKSP_TEST_PLUGIN_DIR) / "testformat.so", plugins / "testformat.so");
        // The mode is set to 0600 because the loader refuses a library that the group or others
        // can write.
        fs::permissions(plugins / "testformat.so", fs::perms::owner_read | fs::perms::owner_write);
        loader_.load(plugins);
        // A null result means that the library was refused or could not be loaded; the tests
        // assert on it before they use the pointer.
        if (loader_.plugins().empty()) return nullptr;
        // The tests search with the plug-in themselves, on their own card.
        FileRescuePluginInterface* plugin = loader_.plugins().front().instance;
        plugin->setCard(card_);
        return plugin;
    }

    const std::shared_ptr<LkSectorStream> card_ = std::make_shared<LkSectorStream>();
    ScratchDir scratch;
    ArchiveFileControl control;

private:
    PluginLoader loader_;
    unsigned outputs_ = 0;
};

// ---- Kinds 0 and 1 on the test cards -------------------------------------

struct FatCardCase {
    const char* name;
    int fatType;
    uint64_t size;
};

// GoogleTest finds this overload by the argument's type and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const FatCardCase& card, std::ostream* out) { *out << card.name; }

const FatCardCase kFatCards[] = {{"Fat12", 12, 4 * kMiB}, {"Fat16", 16, 32 * kMiB}, {"Fat32", 32, 64 * kMiB}};

class FatCardRestore : public RestoreTest, public ::testing::WithParamInterface<FatCardCase> {};

// A found file and the bytes it must restore to.
struct Expected {
    ArchiveFileInfoPtr record;
    std::vector<uint8_t> content;
    std::string what;
};

// Records of kind 0 (from an archive of every file, back to back, written
// into `archivePath`) and kind 1 (from the card) for each file.
template <class File>
std::vector<Expected> recordsOf(const std::vector<File>& files, const std::string& archivePath,
                                const std::function<bool(const File&)>& wanted)
{
    std::vector<Expected> expected;
    std::vector<uint8_t> archive;
    // The record holds only the file name of the archive; the folder is the one handed to
    // control.init.
    const std::string archiveName = fs::path(archivePath).filename().string();
    for (const File& file : files) {
        if (!wanted(file)) continue;
        const std::vector<uint8_t> content = file.content();
        // The archive's size before the append is where this file starts, so the record must be
        // made before the bytes are added. Files of 1, 512 and 3001 bytes, for example, start at
        // 0, 1 and 513.
        expected.push_back({archiveRecord(archiveName, archive.size(), file.size), content, file.path + " (archive)"});
        archive.insert(archive.end(), content.begin(), content.end());
        // A file without clusters, such as an empty one, has nothing on the card to follow and
        // gets only its archive record.
        if (!file.clusters.empty())
            expected.push_back({clusterRecord(file.clusters, file.size), content, file.path + " (clusters)"});
    }
    writeFile(archivePath, archive);
    return expected;
}

TEST_P(FatCardRestore, EveryFileRestoresExactlyFromItsClustersAndFromAnArchive)
{
    if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "mkfs.fat and mtools are needed";
    CardSpec spec;
    spec.fatType = GetParam().fatType;
    spec.sizeBytes = GetParam().size;
    spec.writeFile("ONE.BIN", 1)
        .writeFile("SECTOR.BIN", 512)
        .writeFile("ODD.TXT", 3001)
        .writeFile("EMPTY.BIN", 0)
        .writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
        .writeFragmented("DCIM/100TEST/FRAG.MOV", 40000, "DCIM/100TEST/HOLE.TMP", "DCIM/100TEST/FENCE.TMP")
        .writeFile("DCIM/100TEST/GONE.JPG", 20000)
        .deleteFile("DCIM/100TEST/GONE.JPG");
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    openImage(card.image, mapOf({card.geometry.firstDataSector, card.geometry.sectorsPerCluster}), 0);

    // The file type is spelled out because it cannot be deduced from a lambda passed as a
    // std::function.
    const std::vector<Expected> expected =
        recordsOf<CardFile>(card.files, scratch.file("FAT0001.BIN"), [](const CardFile& file) { return file.intact; });
    // The lower bound keeps the loop from passing without having compared anything, should the
    // filter let too few files through.
    ASSERT_GE(expected.size(), 14u);
    for (const Expected& file : expected) EXPECT_TRUE(restore(file.record) == file.content) << file.what;
}

INSTANTIATE_TEST_SUITE_P(Cards, FatCardRestore, ::testing::ValuesIn(kFatCards));

class ExfatCardRestore : public RestoreTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ExfatCardRestore, EveryFileRestoresExactlyFromItsClustersAndFromAnArchive)
{
    const ExfatFixture card = loadExfatFixture(GetParam(), scratch);
    openImage(card.image, mapOf({card.geometry.heapLba, card.geometry.sectorsPerCluster}), 0);
    const std::vector<Expected> expected = recordsOf<ExfatFixtureFile>(card.files, scratch.file("FILE0001.BIN"),
                                                                       [](const ExfatFixtureFile&) { return true; });
    ASSERT_GE(expected.size(), card.files.size());
    for (const Expected& file : expected) EXPECT_TRUE(restore(file.record) == file.content) << file.what;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExfatCardRestore, ::testing::ValuesIn(exfatFixtureNames()));

// ---- Kind 0 ---------------------------------------------------------------

TEST_F(RestoreTest, ArchiveRestoreWithoutAPathLandsInTheArchiveFolderUnderTheRecordsName)
{
    const std::vector<uint8_t> archive = randomBytes(1000, 3);
    writeFile(scratch.file("FAT0001.BIN"), archive);
    control.init(card_, kMemoryDrive, folder().c_str(), nullptr, 0);
    // The second record starts at 1000, exactly at the end of the archive, with nothing to read.
    // That is allowed, while a start beyond the end is refused even for size 0, as the bad records
    // below show.
    const ArchiveFileInfoList records{archiveRecord("FAT0001.BIN", 100, 300, "IMG_0001.JPG"),
                                      archiveRecord("FAT0001.BIN", 1000, 0, "EMPTY.BIN")};
    control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(records));

    control.setCancel(1);  // cleared by the restore itself
    std::string path;
    EXPECT_TRUE(control.restoreFile(0, path));
    EXPECT_EQ(path, folder() + "IMG_0001.JPG");
    EXPECT_TRUE(readFile(path) == std::vector<uint8_t>(archive.begin() + 100, archive.begin() + 400));

    // restoreFile picks folder and name only for an empty path and writes them back into it. The
    // path left by the first call would otherwise be taken as the output of the second.
    path.clear();
    EXPECT_TRUE(control.restoreFile(1, path));
    EXPECT_EQ(path, folder() + "EMPTY.BIN");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(control.getRestoreProgress(), 99u);
}

// ---- Records that cannot be restored ---------------------------------------

struct BadRecordCase {
    const char* name;
    // The record is made by a function because the plug-in it points to exists only once the test
    // runs, long after this table was built.
    std::function<ArchiveFileInfoPtr(FileRescuePluginInterface*)> record;
    uint32_t code;
};

void PrintTo(const BadRecordCase& row, std::ostream* out) { *out << row.name; }

constexpr uint64_t kArchiveSize = 4096;
constexpr uint64_t kCardSectors = 1024;

// The limits are missed by as little as possible. In the 4096-byte archive, 100 + 3997 ends at
// 4097. On the card of 1024 sectors, 513 bytes from LBA 1023 are one too many, and offset 512
// there is already past the end. HugeLba and HugeSize would wrap in 64 bits if they were
// multiplied or added before being compared, and could then look like a place on the card.
const BadRecordCase kBadRecords[] = {
    {"PluginKindWithEmptyList", [](auto plugin) { return pluginClusterRecord(plugin, {}, 100); },
     LkError::InvalidParameter},
    {"ArchiveMissing", [](auto) { return archivedStreamRecord("AVCHD0001.BIN", 0, 10); }, LkError::FileNotFound},
    {"RecordEndsPastTheArchive", [](auto) { return archiveRecord("FAT0001.BIN", 100, kArchiveSize - 99); },
     LkError::SeekOnDevice},
    {"RecordStartsPastTheArchive", [](auto) { return archiveRecord("FAT0001.BIN", kArchiveSize + 1, 0); },
     LkError::SeekOnDevice},
    {"RecordOf4GiB", [](auto) { return archiveRecord("FAT0001.BIN", 0, 1ull << 32); }, LkError::SeekOnDevice},
    {"ClusterKindWithEmptyList", [](auto) { return clusterRecord({}, 10); }, LkError::InvalidParameter},
    {"ClusterListTooShort",
     [](auto) {
         // Two clusters hold 4096 bytes and the record claims 4097.
         return clusterRecord({10, 11}, 2 * kClusterBytes + 1);
     },
     LkError::InvalidData},
    {"OffsetPastTheList",
     [](auto) {
         // Eight sectors are 4096 bytes, the whole of both clusters, so no byte of the chain is
         // left although the size alone would fit.
         return clusterRecord({10, 11}, 100, 8, 0);
     },
     LkError::InvalidData},
    {"ClusterBelowTwo",
     [](auto) {
         // 3000 bytes do not fit in cluster 10, so the second entry is really needed; cluster
         // numbers start at 2.
         return clusterRecord({10, 1}, 3000);
     },
     LkError::InvalidData},
    {"ClusterPastTheCard",
     [](auto) {
         // Cluster 5000 would be LBA 64 + 4998 * 4 = 20056 on a card of 1024 sectors. The first
         // entry is good, so the check has to go through the list and not stop at the start.
         return clusterRecord({10, 5000}, 3000);
     },
     LkError::InvalidData},
    {"SectorsPastTheCard", [](auto) { return sectorRecord(kCardSectors - 1, 0, 513); }, LkError::InvalidData},
    {"OffsetPastTheCard", [](auto) { return sectorRecord(kCardSectors - 1, 512, 1); }, LkError::InvalidData},
    {"HugeLba", [](auto) { return sectorRecord(UINT64_MAX - 1, 0, 10); }, LkError::InvalidData},
    {"HugeSize", [](auto) { return sectorRecord(5, 0, UINT64_MAX); }, LkError::InvalidData},
};

class BadRecord : public RestoreTest, public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(BadRecord, IsRefusedWithItsCodeBeforeAnyOutputExists)
{
    // Only this archive exists. A record naming another one is the missing-archive case, while the
    // records naming this one are refused for their position or size.
    writeFile(scratch.file("FAT0001.BIN"), randomBytes(kArchiveSize, 4));
    openMemoryCard(SyntheticCard(kCardSectors));
    FakePlugin plugin;
    EXPECT_EQ(restoreError(GetParam().record(&plugin)), GetParam().code);
    // A refused record must not reach the plug-in; the plug-in record with the empty list is the
    // one that could.
    EXPECT_TRUE(plugin.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadRecord, ::testing::ValuesIn(kBadRecords));

TEST_F(RestoreTest, AnIndexOutsideTheListIsRefused)
{
    std::string path;
    EXPECT_THROW(control.restoreFile(0, path), LkIOException) << "no list";
    control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{nullptr}));
    EXPECT_THROW(control.restoreFile(0, path), LkIOException) << "no record";
    // The parentheses ask for one element holding this record, so index 1 below is the first one
    // outside the list.
    control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(1, sectorRecord(0, 0, 1)));
    EXPECT_THROW(control.restoreFile(1, path), LkIOException);
}

// Cluster size and sectors per cluster that disagree.
struct InconsistentGeometry : HeapGeometry {
    // This hides the base function and does not override it, so it counts only where the map is
    // made from this very type. With 4 sectors per cluster it answers 6144 bytes, while the
    // sectors add up to 2048.
    uint32_t getClusterBufferSize() const { return 3 * kSector * sectorsPerCluster; }
};

TEST_F(RestoreTest, ClusterRestoresNeedAUsableGeometry)
{
    const SyntheticCard card(kCardSectors);
    stream().OpenDevice(std::make_shared<FaultSectorDevice>(card.image), kMemoryDrive);
    control.init(card_, kMemoryDrive, folder().c_str(), nullptr, 0);
    EXPECT_EQ(restoreError(clusterRecord({10}, 100)), LkError::InvalidParameter) << "no geometry";
    // The map is exchanged without another init; the card and the folder stay as they were. With 0
    // sectors per cluster both sizes agree on 0, so comparing them with each other would not
    // reveal this case.
    control.setFATRescue(mapOf({64, 0}));
    EXPECT_EQ(restoreError(clusterRecord({10}, 100)), LkError::InvalidParameter) << "no cluster size";
    control.setFATRescue(makeRestoreClusterMap(std::make_shared<InconsistentGeometry>(InconsistentGeometry{{64, 4}})));
    EXPECT_EQ(restoreError(clusterRecord({10}, 100)), LkError::InvalidParameter) << "sizes disagree";
}

TEST_F(RestoreTest, RecordsAreReadOnlyFromTheCardTheyBelongTo)
{
    const SyntheticCard card(kCardSectors);
    // The order of the steps matters: the second check needs a card object that has not been
    // opened yet, so the device is opened only after it.
    control.init(nullptr, kMemoryDrive, folder().c_str(), mapOf(kGeometry), 0);
    EXPECT_EQ(restoreError(sectorRecord(10, 0, 100)), LkError::NotReady) << "no card handed over";
    control.init(card_, kMemoryDrive, nullptr, nullptr, 0);
    EXPECT_EQ(restoreError(sectorRecord(10, 0, 100)), LkError::NotReady) << "no card open";
    // The image is the right one and only the name differs from the one given to init, so it is
    // the name that ties records to a card.
    stream().OpenDevice(std::make_shared<FaultSectorDevice>(card.image), "another-card");
    EXPECT_EQ(restoreError(sectorRecord(10, 0, 100)), LkError::NotReady);
    EXPECT_EQ(restoreError(clusterRecord({10}, 100)), LkError::NotReady);
}

// An archived find whose archive is gone (its work folder was removed) is
// read from the card again, along its clusters or its sectors, from where it
// began; not in operator mode, where the card may no longer hold it.
TEST_F(RestoreTest, AnArchivedFindWhoseArchiveIsGoneIsReadFromTheCard)
{
    const SyntheticCard card(kCardSectors);
    const std::vector<uint32_t> clusters{10, 7, 30};
    const auto archived = [&] {
        // No archive is written in this test, so the named file does not exist. The find begins
        // one sector and 100 bytes into the chain, which is the offset 612 used for the expected
        // bytes.
        return makeRecord(kFoundName, 4500, ClusterPlace{10, 1, 100}, &clusters, ArchivedCopy{"FAT0001.BIN", 0});
    };
    const auto archivedSectors = [] {
        return makeRecord(kFoundName, 3000, SectorPlace{40, 200}, nullptr, ArchivedCopy{"FILE0001.BIN", 0});
    };
    openMemoryCard(card);
    EXPECT_TRUE(restore(archived()) == bytesAt(card.image, chainRanges(kGeometry, clusters, kSector + 100, 4500)));
    EXPECT_TRUE(restore(archivedSectors()) == bytesAt(card.image, {{40 * kSector + 200, 40 * kSector + 3200}}));
    // In operator mode the card may already be zeroed: only the archive counts.
    openMemoryCard(card, 1);
    EXPECT_EQ(restoreError(archived()), LkError::FileNotFound);
    EXPECT_EQ(restoreError(archivedSectors()), LkError::FileNotFound);
}

// ---- Kind 1 on a synthetic card ---------------------------------------------

TEST_F(RestoreTest, ClusterRestoreStartsAnywhereInTheChainAndNormalisesOffsets)
{
    const SyntheticCard card(kCardSectors);
    openMemoryCard(card);
    const std::vector<uint32_t> clusters{10, 7, 30, 31, 12};
    struct Start {
        uint64_t sectorOffset;
        uint64_t byteOffset;
        uint64_t size;
    };
    for (const Start start : {Start{0, 0, 3 * kClusterBytes}, Start{1, 100, 5000}, Start{0, 0, 1},
                              Start{5, 700, 3000},  // past the first cluster and past a sector
                              Start{0, 2 * kClusterBytes + 3, 10}, Start{3, 511, 5 * kClusterBytes - 3 * 512 - 511}}) {
        // Both offsets are added before the chain is followed. {5, 700} is byte 3260, so the first
        // cluster is skipped and reading starts at 1212 in cluster 7. The last case starts at
        // 2047, the final byte of cluster 10, and its 8193 bytes end exactly at 10240, the end of
        // the five clusters.
        const uint64_t offset = start.sectorOffset * kSector + start.byteOffset;
        const std::vector<uint8_t> expected = bytesAt(card.image, chainRanges(kGeometry, clusters, offset, start.size));
        // This guards the reference itself: a case that runs past the chain would shorten the
        // expected bytes, and the comparison would then mean little.
        ASSERT_EQ(expected.size(), start.size);
        EXPECT_TRUE(restore(clusterRecord(clusters, start.size, start.sectorOffset, start.byteOffset)) == expected)
            << start.sectorOffset << "/" << start.byteOffset << "/" << start.size;
    }
}

TEST_F(RestoreTest, ClusterRestoreReadsNothingAfterTheFilesLastByte)
{
    const SyntheticCard card(kCardSectors);
    const std::shared_ptr<FaultSectorDevice> device = openMemoryCard(card);
    // The file ends in the second sector of cluster 11; the next listed
    // cluster and the rest of cluster 11 are unreadable (a removed card
    // fails every read, tolerant or not).
    const uint64_t size = kClusterBytes + 700;
    // 700 bytes reach into the second sector of cluster 11, LBA 101. LBA 102 is thus the first one
    // not needed, and reading the cluster whole would fail. Cluster 20 begins at LBA 136.
    device->failSector(kGeometry.convertClusterToLBA(11) + 2, LkError::NotReady);
    device->failSector(kGeometry.convertClusterToLBA(20), LkError::NotReady);
    const std::vector<uint32_t> clusters{10, 11, 20};
    EXPECT_TRUE(restore(clusterRecord(clusters, size)) ==
                bytesAt(card.image, chainRanges(kGeometry, clusters, 0, size)));
}

// ---- Kind 2 -----------------------------------------------------------------

TEST_F(RestoreTest, SectorRestoreTakesExactlyTheFilesBytesUpToTheCardsLastSector)
{
    const SyntheticCard card(kCardSectors);
    openMemoryCard(card);
    const uint64_t last = card.lastLba();
    struct Find {
        uint64_t lba;
        uint64_t byteOffset;
        uint64_t size;
    };
    // The offset may exceed a sector: {10, 1000} begins at byte 488 of LBA 11. {last - 1, 300,
    // 724} ends exactly with the card, since 300 + 724 is 1024. The last case is an empty file,
    // which still has to give an output.
    for (const Find find : {Find{10, 100, 300}, Find{10, 1000, 5000}, Find{3, 17, 300000}, Find{last, 0, 512},
                            Find{last - 1, 300, 724}, Find{last, 200, 1}, Find{5, 0, 0}}) {
        const uint64_t begin = find.lba * kSector + find.byteOffset;
        const std::vector<uint8_t> expected = bytesAt(card.image, {{begin, begin + find.size}});
        EXPECT_TRUE(restore(sectorRecord(find.lba, find.byteOffset, find.size)) == expected)
            << find.lba << "/" << find.byteOffset << "/" << find.size;
    }
}

TEST_F(RestoreTest, SectorRestoreReadsOnlyTheSectorsItNeeds)
{
    const SyntheticCard card(kCardSectors);
    const std::shared_ptr<FaultSectorDevice> device = openMemoryCard(card);
    // 100 + 412 is 512, so the file ends exactly with sector 10. Rounding the count of sectors up
    // too far would touch sector 11 and fail.
    device->failSector(11, LkError::NotReady);
    EXPECT_TRUE(restore(sectorRecord(10, 100, 412)) == bytesAt(card.image, {{10 * kSector + 100, 11 * kSector}}));
}

// ---- Kinds 2 and 3 through the test plug-in ---------------------------------

TEST_F(RestoreTest, TestPluginFindsItsFilesAndOnlyItRebuildsTheSpecialOnes)
{
    FileRescuePluginInterface* plugin = loadTestPlugin();
    ASSERT_NE(plugin, nullptr);
    SyntheticCard card(2048);
    const uint64_t last = card.lastLba();
    struct Placed {
        uint64_t lba;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Placed> placed{
        {100, TestFormat::makeFile(randomBytes(5000, 11), 0)},
        {300, TestFormat::makeFile(randomBytes(7000, 12), TestFormat::kScrambled)},
        {last - 7, TestFormat::makeFile(randomBytes(2000, 13), TestFormat::kScrambled)},
        {last, TestFormat::makeFile(randomBytes(400, 14), 0)},  // in the card's last sector
    };
    for (const Placed& file : placed) card.place(file.lba, file.bytes);
    openMemoryCard(card);

    // The signature scan's part: which sectors start a file, then what the
    // plug-in makes of each hit.
    std::vector<uint64_t> hits;
    std::vector<uint8_t> sector(kSector);
    for (uint64_t lba = 0; lba <= last; ++lba) {
        stream().ReadSector(sector.data(), kSector, lba, 1, false);
        if (plugin->checkFileHeader(sector.data(), kSector) == 1) hits.push_back(lba);
    }
    // The random background could hold something that looks like a header, but the card's seed is
    // fixed, so this list is the same in every run. The scan also has to reach the last sector,
    // where the fourth file lies.
    ASSERT_EQ(hits, (std::vector<uint64_t>{100, 300, last - 7, last}));
    FileFormatInfoList finds;
    for (size_t i = 0; i < hits.size(); ++i) {
        auto find = std::make_shared<LK_FILE_FORMAT_INFO>();
        find->startLBA = hits[i];
        // A find may reach up to the sector before the next hit, and the last one to the end of
        // the card: with last = 2047 the ends are 299, 2039, 2046 and 2047.
        find->endLBA = i + 1 < hits.size() ? hits[i + 1] - 1 : last;
        find->lastLBA = last;
        find->bytesPerSector = kSector;
        finds.push_back(find);
    }
    ASSERT_EQ(plugin->analyzeFileFormat(finds), 1);

    for (size_t i = 0; i < finds.size(); ++i) {
        const LK_FILE_FORMAT_INFO& find = *finds[i];
        // The plug-in decides this for each find. Files it marks are rebuilt by it, and the others
        // are copied as plain sectors.
        const bool special = find.restoreByPlugin == 1;
        ASSERT_EQ(find.fileSize, placed[i].bytes.size());
        const std::string name = std::string(".") + find.extension;
        const ArchiveFileInfoPtr record =
            special ? pluginRecord(plugin, find.startLBA, find.byteOffset, find.endLBA, find.fileSize, name)
                    : sectorRecord(find.startLBA, find.byteOffset, find.fileSize, name);
        const std::vector<uint8_t> restored = restore(record);
        if (special) {
            EXPECT_TRUE(restored == TestFormat::rebuild(placed[i].bytes)) << "find " << i;
            // The same place is copied as plain sectors to show that the comparison above can tell
            // a rebuilt file from its stored form.
            EXPECT_FALSE(restore(sectorRecord(find.startLBA, find.byteOffset, find.fileSize)) ==
                         TestFormat::rebuild(placed[i].bytes))
                << "a plain copy of a special file must not pass for the rebuilt one";
        } else {
            EXPECT_TRUE(restored == placed[i].bytes) << "find " << i;
        }
    }
}

TEST_F(RestoreTest, TestPluginRebuildsASpecialFileAlongItsClusters)
{
    FileRescuePluginInterface* plugin = loadTestPlugin();
    ASSERT_NE(plugin, nullptr);
    SyntheticCard card(kCardSectors);
    const std::vector<uint8_t> file = TestFormat::makeFile(randomBytes(4968, 21), TestFormat::kScrambled);
    card.placeAlong({40, 42, 43}, file);
    openMemoryCard(card);
    auto fatTableInfo =
        std::make_shared<FATTableInfo>(nullptr, kGeometry.heapLba, kGeometry.sectorsPerCluster, kSector);
    // The restore and the search below share one table object, so both turn cluster numbers into
    // the same sectors.
    control.setFATTableInfo(fatTableInfo);

    auto find = std::make_shared<LK_FILE_FORMAT_CLUSTER_INFO>();
    // Cluster 50 does not belong to the file. The plug-in has to cut the list to the clusters the
    // file fills, and the restore then uses the shortened list.
    find->clusterList = std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{40, 42, 43, 50});
    find->startLBA = kGeometry.convertClusterToLBA(40);
    find->lastLBA = card.lastLba();
    find->bytesPerSector = kSector;
    find->fatTableInfo = fatTableInfo;
    FileFormatClusterInfoList finds{find};
    ASSERT_EQ(plugin->analyzeFileFormatCluster(finds), 1);
    EXPECT_EQ(*find->clusterList, (std::vector<uint32_t>{40, 42, 43}));
    EXPECT_EQ(find->restoreByPlugin, 1u);
    EXPECT_TRUE(restore(pluginClusterRecord(plugin, *find->clusterList, find->fileSize)) == TestFormat::rebuild(file));
}

TEST_F(RestoreTest, PluginIsHandedTheRecordsPlaceAndMustDeliverTheWholeFile)
{
    openMemoryCard(SyntheticCard(kCardSectors));
    auto fatTableInfo =
        std::make_shared<FATTableInfo>(nullptr, kGeometry.heapLba, kGeometry.sectorsPerCluster, kSector);
    control.setFATTableInfo(fatTableInfo);

    FakePlugin whole;
    // The fake plug-in fills the output with one byte value, so the content only shows that the
    // whole length arrived. Which place it was given is checked through the recorded calls.
    EXPECT_TRUE(restore(pluginClusterRecord(&whole, {33, 34}, 3000, 2, 7)) ==
                std::vector<uint8_t>(3000, FakePlugin::kFill));
    EXPECT_TRUE(restore(pluginRecord(&whole, 500, 9, 520, 4000)) == std::vector<uint8_t>(4000, FakePlugin::kFill));
    ASSERT_EQ(whole.calls.size(), 2u);
    EXPECT_TRUE(whole.calls[0].byClusters);
    EXPECT_EQ(whole.calls[0].fatTableInfo, fatTableInfo.get());
    // Cluster and sector offset reach the plug-in as one LBA, 64 + 31 * 4 + 2 = 190, while the
    // byte offset stays separate.
    EXPECT_EQ(whole.calls[0].lba, kGeometry.convertClusterToLBA(33) + 2);
    EXPECT_EQ(whole.calls[0].byteOffset, 7u);
    EXPECT_EQ(whole.calls[0].clusters, (std::vector<uint32_t>{33, 34}));
    EXPECT_FALSE(whole.calls[1].byClusters);
    EXPECT_EQ(whole.calls[1].lba, 500u);
    EXPECT_EQ(whole.calls[1].byteOffset, 9u);
    EXPECT_EQ(whole.calls[1].endLBA, 520u);
    // The test did not give this plug-in a card, so it can only have got it from the restore.
    EXPECT_EQ(whole.card(), card_) << "the plug-in reads another card than the restore's";

    // A plug-in that does not deliver the whole file has not restored it.
    for (const FakePlugin::Restore failing : {FakePlugin::Restore::WritesShort, FakePlugin::Restore::AnswersZero}) {
        // Writing too little and answering zero are different failures of a plug-in, but both must
        // come out as the same error.
        FakePlugin plugin(failing);
        control.setArchiveFileList(
            std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{pluginRecord(&plugin, 500, 0, 520, 4000)}));
        std::string path = outputPath();
        try {
            control.restoreFile(0, path);
            ADD_FAILURE() << "a failed rebuild passed";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), LkError::InvalidData);
        }
    }
}

// ---- Operator mode ----------------------------------------------------------

// A card with something to restore by every card kind, and where each lies.
struct OperatorCase {
    const char* name;
    // Runs before the card is written to disk, so it may still place a file on it and must take
    // the expected bytes from it afterwards. `ranges` names the bytes the file occupies on the
    // card, which are to be zeroed; for the plug-in kinds `expected` is the rebuilt file and
    // differs from them.
    std::function<ArchiveFileInfoPtr(FileRescuePluginInterface* testPlugin, SyntheticCard& card,
                                     std::vector<uint8_t>& expected, std::vector<ByteRange>& ranges)>
        make;
};

void PrintTo(const OperatorCase& row, std::ostream* out) { *out << row.name; }

const OperatorCase kOperatorCases[] = {
    {"ClustersFromInsideASector",
     [](auto, SyntheticCard& card, auto& expected, auto& ranges) {
         const std::vector<uint32_t> clusters{10, 7, 30};
         ranges = chainRanges(kGeometry, clusters, kSector + 100, 4500);
         expected = bytesAt(card.image, ranges);
         return clusterRecord(clusters, 4500, 1, 100);
     }},
    {"ClustersEndingAtAClusterEnd",
     [](auto, SyntheticCard& card, auto& expected, auto& ranges) {
         // The file fills clusters 12 and 13 exactly. Clusters 15 and 16 are listed but hold none
         // of it, so a wipe that followed the whole list would be caught.
         const std::vector<uint32_t> clusters{12, 13, 15, 16};
         ranges = chainRanges(kGeometry, clusters, 0, 2 * kClusterBytes);
         expected = bytesAt(card.image, ranges);
         return clusterRecord(clusters, 2 * kClusterBytes);
     }},
    {"SectorsFromAnOffset",
     [](auto, SyntheticCard& card, auto& expected, auto& ranges) {
         // Both ends lie inside a sector: the first 77 bytes of LBA 600 and all but the first 5
         // bytes of LBA 606 belong to others and have to survive the wipe.
         ranges = {{600 * kSector + 77, 600 * kSector + 77 + 3000}};
         expected = bytesAt(card.image, ranges);
         return sectorRecord(600, 77, 3000);
     }},
    {"PluginConsecutive",
     [](FileRescuePluginInterface* plugin, SyntheticCard& card, auto& expected, auto& ranges) {
         const std::vector<uint8_t> file = TestFormat::makeFile(randomBytes(3000, 31), TestFormat::kScrambled);
         card.place(800, file, 40);
         // The range is measured by the stored file, from byte 40 of LBA 800, because that is what
         // has to disappear from the card.
         ranges = {{800 * kSector + 40, 800 * kSector + 40 + file.size()}};
         expected = TestFormat::rebuild(file);
         return pluginRecord(plugin, 800, 40, 810, file.size());
     }},
    {"PluginAlongClusters",
     [](FileRescuePluginInterface* plugin, SyntheticCard& card, auto& expected, auto& ranges) {
         const std::vector<uint8_t> file = TestFormat::makeFile(randomBytes(4968, 32), TestFormat::kScrambled);
         card.placeAlong({50, 52, 53}, file);
         ranges = chainRanges(kGeometry, {50, 52, 53}, 0, file.size());
         expected = TestFormat::rebuild(file);
         return pluginClusterRecord(plugin, {50, 52, 53}, file.size());
     }},
};

class OperatorMode : public RestoreTest, public ::testing::WithParamInterface<OperatorCase> {
protected:
    // Writes the card as an image and a working copy, and opens the copy.
    void openImages(const SyntheticCard& card, int operatorMode)
    {
        // The restore works on the second image only; the first stays as the reference for the
        // byte comparison.
        writeFile(original, card.image);
        writeFile(working, card.image);
        openImage(working, mapOf(kGeometry), operatorMode);
        stream().setWriteEnabled(true);
        control.setFATTableInfo(
            std::make_shared<FATTableInfo>(nullptr, kGeometry.heapLba, kGeometry.sectorsPerCluster, kSector));
    }

    // Both paths are set when the fixture is built, which works because the scratch folder belongs
    // to the base class and exists by then.
    const std::string original = scratch.file("original.img");
    const std::string working = scratch.file("working.img");
};

TEST_P(OperatorMode, ZeroesExactlyTheRestoredBytesOnTheCard)
{
    FileRescuePluginInterface* plugin = loadTestPlugin();
    ASSERT_NE(plugin, nullptr);
    SyntheticCard card(kCardSectors);
    std::vector<uint8_t> expected;
    std::vector<ByteRange> ranges;
    // The case may place its file on the card, so it has to run before openImages writes the card
    // to disk.
    const ArchiveFileInfoPtr record = GetParam().make(plugin, card, expected, ranges);
    openImages(card, 1);
    // The probe starts only now, since openImages writes the working copy itself.
    const WriteProbe probe(working);
    EXPECT_TRUE(restore(record) == expected);
    // Closing comes first: a writer that wrote nothing is reported only when the image is closed,
    // and the comparison then sees the finished image.
    stream().CloseDrive();
    EXPECT_TRUE(probe.sawWriter());
    expectOnlyRangesZeroed(original, working, ranges);
}

TEST_P(OperatorMode, NormalModeNeverOpensTheCardForWriting)
{
    FileRescuePluginInterface* plugin = loadTestPlugin();
    ASSERT_NE(plugin, nullptr);
    SyntheticCard card(kCardSectors);
    std::vector<uint8_t> expected;
    std::vector<ByteRange> ranges;
    const ArchiveFileInfoPtr record = GetParam().make(plugin, card, expected, ranges);
    // Writes are enabled on the stream, so that only the restore's own
    // restraint keeps the card unwritten.
    openImages(card, 0);
    const WriteProbe probe(working);
    EXPECT_TRUE(restore(record) == expected);
    stream().CloseDrive();
    EXPECT_FALSE(probe.sawWriter());
    expectImagesEqual(original, working);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OperatorMode, ::testing::ValuesIn(kOperatorCases));

// This is a plain test on a fixture made for parameters, so GetParam must not be called in it.
TEST_F(OperatorMode, AFailedRebuildLeavesTheCardUntouched)
{
    FileRescuePluginInterface* testPlugin = loadTestPlugin();
    ASSERT_NE(testPlugin, nullptr);
    SyntheticCard card(kCardSectors);
    const std::vector<uint8_t> damaged =
        TestFormat::makeFile(randomBytes(3000, 41), TestFormat::kScrambled | TestFormat::kDamaged);
    card.place(700, damaged);
    openImages(card, 1);
    // These plug-ins fail in three ways: too few bytes, an answer of zero after the work, and an
    // exception. The exception's own code has to reach the caller, while the other failures become
    // InvalidData.
    FakePlugin writesShort(FakePlugin::Restore::WritesShort);
    FakePlugin answersZero(FakePlugin::Restore::AnswersZero);
    FakePlugin throws(FakePlugin::Restore::Throws);
    const std::pair<FileRescuePluginInterface*, uint32_t> failures[] = {
        {testPlugin, LkError::InvalidData},
        {&writesShort, LkError::InvalidData},
        {&answersZero, LkError::InvalidData},
        {&throws, LkError::InvalidFunction},
    };
    for (const auto& [plugin, code] : failures) {
        control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(
            ArchiveFileInfoList{pluginRecord(plugin, 700, 0, 710, damaged.size())}));
        std::string path = outputPath();
        try {
            control.restoreFile(0, path);
            ADD_FAILURE() << "a failed rebuild passed";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), code);
        }
    }
    stream().CloseDrive();
    // All four attempts ran on the same image in operator mode, so this one comparison covers them
    // together.
    expectImagesEqual(original, working);
}

// The disk cannot give back a file the plug-in rebuilt: the copy is not
// whole (a caller must not keep it) and the card keeps its copy. Read back
// well, the same rebuild is whole and leaves the card.
TEST_F(OperatorMode, ARebuiltFileIsWholeOnlyOnceTheDiskGaveItBack)
{
    SyntheticCard card(kCardSectors);
    openImages(card, 1);
    // This plug-in delivers the whole file without fault, so only reading the copy back can make
    // the first attempt fail.
    FakePlugin plugin;
    constexpr uint64_t kSize = 3000;
    control.setArchiveFileList(
        std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{pluginRecord(&plugin, 700, 0, 710, kSize)}));
    std::string path = outputPath();
    {
        // The block limits the failing reads to the first attempt; the second uses the same path
        // and has to read the file back.
        const FailingFileReads failing(path);
        try {
            control.restoreFile(0, path);
            ADD_FAILURE() << "a rebuild that could not be read back passed";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), lkErrorFromErrno(EIO, false));
        }
    }
    EXPECT_EQ(control.isCopyComplete(), 0);
    expectImagesEqual(original, working);

    // The wipe comes only after the copy was read back, so the first attempt left the card whole
    // and the same record can be restored again.
    EXPECT_TRUE(control.restoreFile(0, path));
    EXPECT_EQ(control.isCopyComplete(), 1);
    stream().CloseDrive();
    expectOnlyRangesZeroed(original, working, {{700 * kSector, 700 * kSector + kSize}});
}

// A sector of the file that the card cannot give: the copy holds it as zeros
// and is kept, and the card's copy stays whole, the only one of that sector
// (the record says so). A bad sector beside the file changes nothing: the
// file is copied whole and zeroed on the card.
TEST_F(OperatorMode, AFileWithAnUnreadableSectorKeepsItsCopyOnTheCard)
{
    const std::vector<uint32_t> clusters{10, 7, 30};
    // The chain fills all of cluster 7, LBA 84 to 87, so LBA 85 lies inside the file. Cluster 8
    // follows directly at LBA 88 and is not in the chain, so a read or wipe running past cluster 7
    // would meet it.
    const uint64_t insideChain = kGeometry.convertClusterToLBA(7) + 1;
    const uint64_t besideChain = kGeometry.convertClusterToLBA(8);
    const struct {
        const char* name;
        ArchiveFileInfoPtr record;
        std::vector<ByteRange> ranges;
        uint64_t badLba;
        bool kept;
    } cases[] = {
        {"ClustersBadInside", clusterRecord(clusters, 4500, 1, 100),
         chainRanges(kGeometry, clusters, kSector + 100, 4500), insideChain, true},
        {"SectorsBadInside", sectorRecord(600, 77, 3000), {{600 * kSector + 77, 600 * kSector + 77 + 3000}}, 603, true},
        {"SectorsBadInTheLastSector",
         sectorRecord(600, 77, 3000),
         {{600 * kSector + 77, 600 * kSector + 77 + 3000}},
         605,
         true},
        {"ClustersBadBeside", clusterRecord(clusters, 4500, 1, 100),
         chainRanges(kGeometry, clusters, kSector + 100, 4500), besideChain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SyntheticCard card(kCardSectors);
        const auto device = openMemoryCard(card, 1);
        stream().setWriteEnabled(true);
        // This error is one the restore gets over by filling the sector with zeros. NotReady, as
        // used in the tests above, would make the restore fail instead.
        device->failSector(c.badLba, LkError::InvalidFunction);

        std::vector<uint8_t> expected = bytesAt(card.image, c.ranges);
        uint64_t at = 0;
        for (const ByteRange& range : c.ranges) {
            // `at` counts the bytes of the file while `byte` moves over the card, because the
            // ranges of a chain do not follow each other there. With LBA 603 bad and the file
            // starting at byte 307277, file bytes 1459 to 1970 are expected as zeros.
            for (uint64_t byte = range.begin; byte < range.end; ++byte, ++at)
                if (byte / kSector == c.badLba) expected[at] = 0;
        }
        EXPECT_TRUE(restore(c.record) == expected);
        EXPECT_EQ(c.record->zeroFilled(), c.kept ? 1u : 0u);
        EXPECT_EQ(c.record->keptCardCopy(), c.kept);
        // The copy counts as complete even with the zeros in it. That the card still holds its own
        // copy is told by the record and not by this answer.
        EXPECT_EQ(control.isCopyComplete(), 1);
        if (c.kept) {
            EXPECT_EQ(device->writeCount(), 0u);
            EXPECT_TRUE(device->image() == card.image) << "the card's copy was touched";
        } else {
            // The expected card is built from the untouched image, so the comparison finds bytes
            // zeroed beside the file as well as bytes left over in it.
            std::vector<uint8_t> zeroed = card.image;
            for (const ByteRange& range : c.ranges)
                std::fill(zeroed.begin() + range.begin, zeroed.begin() + range.end, 0);
            EXPECT_TRUE(device->image() == zeroed) << "not exactly the file was zeroed";
        }
        stream().CloseDrive();
    }
}

// A memory card that runs a hook before each read.
class HookedDevice : public FaultSectorDevice {
public:
    using FaultSectorDevice::FaultSectorDevice;
    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override
    {
        // Calling an empty std::function would throw, so the device also works before a test has
        // set its hook.
        if (beforeRead) beforeRead();
        return FaultSectorDevice::readAt(buffer, length, offset);
    }
    std::function<void()> beforeRead;
};

TEST_F(RestoreTest, ACancelledRestoreLeavesTheCardUntouched)
{
    const SyntheticCard card(kCardSectors);
    auto device = std::make_shared<HookedDevice>(card.image);
    stream().OpenDevice(device, kMemoryDrive);
    stream().setWriteEnabled(true);
    control.init(card_, kMemoryDrive, folder().c_str(), mapOf(kGeometry), 1);
    // The restore clears a cancel set before it starts, so the request has to arrive while it is
    // running. The hook makes it during the first read, from inside the restore itself.
    device->beforeRead = [this] { control.setCancel(1); };

    std::vector<uint32_t> clusters;
    // Clusters 2 to 101 are 100 clusters or 204800 bytes. The hooked read still goes through, so
    // both files are long enough for the cancel to be noticed before their end.
    for (uint32_t cluster = 2; cluster < 102; ++cluster) clusters.push_back(cluster);
    for (const ArchiveFileInfoPtr& record :
         {sectorRecord(3, 0, 300000), clusterRecord(clusters, 100 * kClusterBytes)}) {
        control.setArchiveFileList(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{record}));
        std::string path = outputPath();
        // A cancel is answered with false and not with an exception, and the partial output stays:
        // file_size would throw if it were gone.
        EXPECT_FALSE(control.restoreFile(0, path));
        EXPECT_LT(fs::file_size(path), record->size());
    }
    EXPECT_EQ(device->writeCount(), 0u);
    EXPECT_TRUE(device->image() == card.image);
}

// ---- Kind 4 -------------------------------------------------------------------

TEST_F(RestoreTest, CarvedStreamRestoresThroughItsAvchdRescueAndWipesOnlyItself)
{
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    CamcorderStreamSpec spec;
    spec.seconds = 1;
    const std::vector<uint8_t> recording = makeCamcorderStream(spec, scratch);
    // The recording is rounded up to whole sectors and 600 are added, which leaves 77 random
    // sectors before it and 523 behind it.
    SyntheticCard card((recording.size() + kSector - 1) / kSector + 600, 51);
    const uint64_t lba = 77;
    card.place(lba, recording);
    const std::string original = scratch.file("original.img");
    const std::string working = scratch.file("working.img");
    writeFile(original, card.image);
    writeFile(working, card.image);

    // There is no cluster map, as a carved stream is not restored along clusters. The first pass
    // runs in normal mode although writing is enabled on the stream.
    openImage(working, nullptr, 0);
    stream().setWriteEnabled(true);
    AvchdRescue rescue(card_);
    rescue.setOperatorMode(1);  // no archive: the stream is restored from the card
    rescue.setArchiveFolder(folder());
    rescue.setArchiveFileInfo(0, 1);
    rescue.analyzeStreamFile(std::make_shared<CSpaceBitmap>(stream().available()));
    const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();
    ASSERT_TRUE(records);
    // The recording has to be found as one stream; were it split, the comparison with the whole
    // recording could not hold.
    ASSERT_EQ(records->size(), 1u);
    ASSERT_EQ(records->front()->kind(), RESTORE_AVCHD);
    control.setArchiveFileList(records);

    {
        const WriteProbe probe(working);
        // The path is left empty, so the restore chooses the folder and the name itself.
        std::string path;
        EXPECT_TRUE(control.restoreFile(0, path));
        EXPECT_EQ(path, folder() + "LKSPWORK.MTS");
        EXPECT_TRUE(readFile(path) == recording);
        EXPECT_EQ(control.getRestoreProgress(), 99u);
        stream().CloseDrive();
        EXPECT_FALSE(probe.sawWriter());
    }

    // The same records are restored again from the reopened image, now in operator mode. That
    // works only because the first pass left the card as it was.
    openImage(working, nullptr, 1);
    std::string path = outputPath();
    EXPECT_TRUE(control.restoreFile(0, path));
    EXPECT_TRUE(readFile(path) == recording);
    stream().CloseDrive();
    // The range ends at the last byte of the recording and not at the end of its sector, so random
    // bytes behind it in that sector must survive.
    expectOnlyRangesZeroed(original, working, {{lba * kSector, lba * kSector + recording.size()}});
}
}  // namespace
