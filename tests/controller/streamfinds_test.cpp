// A whole rescue of camcorder recordings that the FAT analysis finds as well
// as the carver: each recording is offered once, and by the better find. A
// deleted recording that lies intact is given back from its directory entry
// byte for byte, its carve (which may be shorter) is not offered beside it;
// a deleted recording taken as consecutive although it was fragmented is
// given back by the carve, its broken FAT find is not offered.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "camcorderstream.h"
#include "controllercards.h"
#include "controllerharness.h"
#include "muxedstream.h"
#include "testcard.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// How a saved file holds a source stream: byte for byte, or followed by
// null-packet padding to a whole 6144-byte unit (a carve).
enum class Holds { Nothing, Exact, Padded };

Holds holds(const Bytes& saved, const Bytes& source)
{
    if (saved == source) return Holds::Exact;
    return isSourceWithPadding(saved, source) ? Holds::Padded : Holds::Nothing;
}

struct SavedRecord {
    uint32_t foundState;
    Bytes bytes;
};

// Runs a whole rescue with AVCHD of `drive`, which the controller opens
// itself, and saves every listed record in the foreground.
std::vector<SavedRecord> rescueAndSave(const fs::path& plugins, const std::string& drive, const fs::path& folder)
{
    TestController controller(plugins);
    controller.rescue(drive, 1);
    runRescue(controller);
    std::vector<SavedRecord> saved;
    fs::create_directories(folder);
    std::set<const ARCHIVE_FILE_INFO*> seen;
    for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
        const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(index);
        EXPECT_TRUE(seen.insert(record.get()).second) << "record " << index << " listed twice";
        EXPECT_FALSE(record->isHidden()) << "hidden record " << index << " listed";
        std::string path = (folder / (std::to_string(index) + ".bin")).string();
        controller.saveFile(index, path, 0);
        saved.push_back({record->howFound(), readWholeFile(path)});
    }
    return saved;
}

// The saved records that hold `source`, and how.
std::vector<std::pair<uint32_t, Holds>> holders(const std::vector<SavedRecord>& saved, const Bytes& source)
{
    std::vector<std::pair<uint32_t, Holds>> found;
    for (const SavedRecord& record : saved) {
        const Holds how = holds(record.bytes, source);
        if (how != Holds::Nothing) found.emplace_back(record.foundState, how);
    }
    return found;
}

struct IntactCard {
    const char* name;
    uint32_t sectorsPerCluster;  // 0: mkfs.fat's own choice
    uint64_t sizeBytes;          // FAT32 needs 65525 clusters
};

class IntactStreams : public ::testing::TestWithParam<IntactCard> {
protected:
    TempFolderOverride temp_;
    TestPluginFolder plugins_;
    ScratchDir scratch_;
};

// Recordings deleted between photos on a FAT32 card with the STREAM folder
// gone: each comes back exactly once, byte for byte from its FAT find.
TEST_P(IntactStreams, EachDeletedRecordIsSavedWholeOnceFromItsDirectoryEntry)
{
    const std::vector<Bytes> streams = {muxedStream(MuxedStreamSpec{}), muxedStream(progressiveMuxedStream())};

    CardSpec spec;
    spec.fatType = 32;
    spec.sizeBytes = GetParam().sizeBytes;
    spec.sectorsPerCluster = GetParam().sectorsPerCluster;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 40000)
        .writeFileBytes("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", streams[0])
        .writeFile("DCIM/100TEST/IMG_0002.JPG", 30000)
        .writeFileBytes("PRIVATE/AVCHD/BDMV/STREAM/00001.MTS", streams[1])
        .writeFile("DCIM/100TEST/IMG_0003.JPG", 20000)
        .deleteFolder("PRIVATE/AVCHD/BDMV/STREAM");
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    // The image is read as a file: the larger cards are mostly sparse.
    const std::vector<SavedRecord> saved = rescueAndSave(plugins_.path(), card.image, scratch_.path() / "saved");
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto found = holders(saved, streams[i]);
        ASSERT_EQ(found.size(), 1u) << "recording " << i << " offered " << found.size() << " times";
        EXPECT_EQ(found[0].second, Holds::Exact) << "recording " << i;
        EXPECT_NE(found[0].first, uint32_t{FOUND_AVCHD_STREAM}) << "recording " << i << " came from its carve";
    }
}

INSTANTIATE_TEST_SUITE_P(Fat32, IntactStreams,
                         ::testing::Values(IntactCard{"mkfsGeometry", 0, 80u << 20},
                                           IntactCard{"clusters2KiB", 4, 136u << 20},
                                           IntactCard{"clusters4KiB", 8, 264u << 20},
                                           IntactCard{"clusters8KiB", 16, 520u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recording written into a hole and on behind a fence file, then deleted:
// its FAT find (taken as consecutive) runs through the fence and is not a
// stream there; the carve is offered and the broken find is not.
TEST(StreamFinds, AFragmentedRecordTakenAsConsecutiveIsGivenBackByItsCarve)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const Bytes stream = makeCamcorderStream(CamcorderStreamSpec{}, scratch);

    CardSpec spec;
    spec.fatType = 32;
    spec.sizeBytes = 64u << 20;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 40000)
        .writeFile("DCIM/100TEST/HOLE.JPG", stream.size() / 2)
        .writeFile("DCIM/100TEST/FENCE.JPG", 30000)
        .deleteFile("DCIM/100TEST/HOLE.JPG")
        .rewindAllocation()
        .writeFileBytes("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", stream)
        .deleteFolder("PRIVATE/AVCHD/BDMV/STREAM")
        .deleteFile("DCIM/100TEST/FENCE.JPG")
        .writeFile("DCIM/100TEST/A.TXT", 100)
        .writeFile("DCIM/100TEST/B.TXT", 100);
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    ASSERT_FALSE(card.file("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS").contiguous());
    const std::vector<SavedRecord> saved = rescueAndSave(plugins.path(), card.image, scratch.path() / "saved");
    const auto found = holders(saved, stream);
    ASSERT_EQ(found.size(), 1u) << "the recording was offered " << found.size() << " times";
    EXPECT_EQ(found[0].first, uint32_t{FOUND_AVCHD_STREAM});
    // Nothing else offered begins with the recording's first packets: the
    // broken FAT find is hidden under the carve.
    size_t starts = 0;
    for (const SavedRecord& record : saved)
        if (record.bytes.size() >= 6144 && std::equal(stream.begin(), stream.begin() + 6144, record.bytes.begin()))
            ++starts;
    EXPECT_EQ(starts, 1u);
}
}  // namespace
