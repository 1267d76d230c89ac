// The exFAT finds copied into the archive file by the rescue worker (in
// process and through `lksp fatscan --archive`), and restored from it and from
// the card along their cluster lists: the bytes must be the files that were
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lksprestore/archivefile.h"
#include "lksprestore/archivefilecontrol.h"
#include "lkspcommon/boundedcopy.h"
#include "exfatcard.h"
#include "lksprestore/restoreclustermap.h"
#include "runcommand.h"
#include "sha256.h"
#include "testcard.h"

namespace {

// A file that cannot be opened gives an empty vector and no error, so a missing archive or
// restored file shows up later as a wrong size or hash.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The index of the archived entry record of a file in the list, or -1.
int recordIndex(const ArchiveFileInfoList& records, const ExfatFixtureFile& file)
{
    for (size_t i = 0; i < records.size(); ++i) {
        const ARCHIVE_FILE_INFO& record = *records[i];
        // Base names drop the folder, so the first cluster tells equal names in different folders
        // apart. Records that stayed cluster records never match, and the caller then stops on the
        // -1.
        if (record.kind() == RESTORE_ARCHIVE_FILE && record.clusters()->front() == file.firstCluster &&
            std::string_view(record.longName()) == baseName(file.path))
            return static_cast<int>(i);
    }
    return -1;
}

// A cluster record of the same find, of `size` bytes.
ArchiveFileInfoPtr clusterRecordOf(const ARCHIVE_FILE_INFO& record, uint64_t size)
{
    // Names, way of finding and clusters come from the given record. Only the size is free, so a
    // caller can also build a record that claims more than its clusters hold.
    return std::make_shared<ARCHIVE_FILE_INFO>(FindNames{record.shortName(), record.longName()}, size,
                                               record.howFound(), ClusterPlace{record.clusters()->front()},
                                               record.clusters());
}

// The files the walk finds whole: live ones and deleted ones in one run.
bool restorable(const ExfatFixtureFile& file) { return file.size > 0 && (!file.deleted || file.noFatChain); }

class ExfatArchive : public ::testing::TestWithParam<const char*> {};

// One analysed list is restored in two ways, out of the archive and along the clusters on the
// card, and both results are hashed against the fixture. A mistake in copying and one in following
// clusters therefore fail at different checks.
TEST_P(ExfatArchive, LiveAndDeletedFilesComeBackByteIdenticalFromArchiveAndCard)
{
    const ExfatFixture& card = sharedExfatFixture(GetParam());
    ExfatAnalysis analysis = analyseExfatCard(card.image);
    // Any other level ends the test here, because the lines below take the front record without
    // asking whether the list has one.
    ASSERT_EQ(analysis.level, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP);
    const ArchiveFileInfoListPtr list = analysis.rescue->getArchiveFileVector();
    // A record whose clusters hold less than its size (here one cluster short)
    // must not become an archive record that claims bytes it never copied.
    const ARCHIVE_FILE_INFO& first = *list->front();
    // With a cluster buffer of 4096 bytes and three clusters the size becomes 12289, one byte more
    // than they hold, so a fourth cluster would be needed. The product is widened to 64 bits
    // before it is multiplied.
    const ArchiveFileInfoPtr shortRecord =
        clusterRecordOf(first, uint64_t{analysis.rescue->getClusterBufferSize()} * first.clusters()->size() + 1);
    {
        // The record goes into the list the analyser handed out, and the checks below rely on
        // execute() working on that same list. The braces release the lock before execute() is
        // called.
        CriticalSectionLock hold(*analysis.rescue->getCriticalSection());
        list->push_back(shortRecord);
    }

    ScratchDir work;
    // The archive's name is appended directly to this string, so it has to end in a slash.
    const std::string folder = work.path().string() + "/";
    analysis.rescue->setTempFolder(folder.c_str());
    // 512u << 20 is 536870912 and still fits an unsigned 32-bit value. The limit has to exceed the
    // sum of the finds, since each record but the short one is expected in the archive.
    analysis.rescue->setArchiveFileInfo(512u << 20, 1);
    EXPECT_EQ(analysis.rescue->execute(1), RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP);
    const std::string archive = folder + ArchiveFile::name(ArchiveFile::kFatPattern);
    const std::vector<uint8_t> archived = fileBytes(archive);

    // Archived files must lie back to back in list order. Sizes of 100 and 50 bytes, for example,
    // need offsets 0 and 100 and an archive of 150 bytes.
    uint64_t archivedBytes = 0;
    for (const ArchiveFileInfoPtr& record : *list) {
        EXPECT_TRUE(record->isSettled());
        // The short record must be settled too, but it adds nothing to the sum. Bytes written for
        // it would shift the offsets or make the archive longer than the total checked below.
        if (record == shortRecord) continue;
        EXPECT_EQ(record->kind(), RESTORE_ARCHIVE_FILE);
        EXPECT_EQ(record->archivedCopy().value().offset, archivedBytes);
        archivedBytes += record->size();
    }
    EXPECT_EQ(shortRecord->kind(), RESTORE_CLUSTER);
    EXPECT_EQ(archived.size(), archivedBytes);

    // The same finds as cluster records, restored from the card.
    auto fromCard = std::make_shared<ArchiveFileInfoList>();
    // The copy keeps the order of the list, so an index found in one list names the same find in
    // the other.
    for (const ArchiveFileInfoPtr& record : *list) fromCard->push_back(clusterRecordOf(*record, record->size()));
    const std::shared_ptr<RestoreClusterMap> clusterMap = makeRestoreClusterMap(analysis.rescue);
    ArchiveFileControl fromArchive, alongClusters;
    fromArchive.init(analysis.card, card.image, folder.c_str(), clusterMap, 0);
    fromArchive.setArchiveFileList(list);
    alongClusters.init(analysis.card, card.image, folder.c_str(), clusterMap, 0);
    alongClusters.setArchiveFileList(fromCard);

    size_t checked = 0;
    for (const ExfatFixtureFile& file : card.files) {
        if (!restorable(file)) continue;
        SCOPED_TRACE(file.path);
        const int index = recordIndex(*list, file);
        ASSERT_GE(index, 0);
        const auto& record = *(*list)[static_cast<size_t>(index)];
        // Hashed directly from the archive's bytes, before a restore takes part, so that a copying
        // error is not mistaken for a restoring error.
        EXPECT_EQ(sha256Hex(archived.data() + record.archivedCopy().value().offset, record.size()), file.sha256);
        for (ArchiveFileControl* restore : {&fromArchive, &alongClusters}) {
            std::string out = (work.path() / "restored").string();
            ASSERT_TRUE(restore->restoreFile(static_cast<uint32_t>(index), out));
            EXPECT_EQ(sha256Hex(fileBytes(out)), file.sha256);
            // Both restores write to the same path. Without the removal, the second could pass on
            // the bytes the first one left there.
            std::filesystem::remove(out);
        }
        ++checked;
    }
    // Guards against a loop that skips nearly all files and so passes without having compared
    // anything.
    EXPECT_GE(checked, 12u);
}

INSTANTIATE_TEST_SUITE_P(Cards, ExfatArchive, ::testing::Values("exfat-default", "exfat-32k"));

TEST(ExfatArchiveRoom, FilesThatDoNotFitStayOnTheCardAndTheArchiveStaysWithinItsLimit)
{
    const ExfatFixture& card = sharedExfatFixture("exfat-default");
    ExfatAnalysis analysis = analyseExfatCard(card.image);
    ScratchDir work;
    const std::string folder = work.path().string() + "/";
    analysis.rescue->setTempFolder(folder.c_str());
    // Smaller than the largest file on the card, so at least one find has to be left out.
    constexpr uint32_t kLimit = 40000;
    analysis.rescue->setArchiveFileInfo(kLimit, 1);
    analysis.rescue->execute(1);
    const ArchiveFileInfoListPtr list = analysis.rescue->getArchiveFileVector();
    uint64_t archived = 0;
    size_t leftOnCard = 0;
    // The sum follows the list order, so each record is judged by the room that was left when its
    // turn came.
    for (const ArchiveFileInfoPtr& record : *list) {
        EXPECT_TRUE(record->isSettled());
        if (record->kind() == RESTORE_ARCHIVE_FILE) {
            archived += record->size();
        } else {
            EXPECT_EQ(record->kind(), RESTORE_CLUSTER);
            // Only a record that would reach the limit may stay behind. With 30000 bytes archived,
            // one of 10000 stays on the card, while one of 9999 must be archived, even if a larger
            // file before it was left out.
            EXPECT_GE(archived + record->size(), kLimit);
            ++leftOnCard;
        }
    }
    EXPECT_LT(archived, kLimit);
    EXPECT_GT(leftOnCard, 0u);  // the 70000-byte photo cannot fit
    // Equality means that a file that did not fit left no partial bytes in the archive.
    EXPECT_EQ(std::filesystem::file_size(folder + ArchiveFile::name(ArchiveFile::kFatPattern)), archived);
}

}  // namespace

namespace {

// `lksp fatscan` record lines: state, kind, size, first cluster, clusters,
// archive offset, name, long name.
struct ScanLine {
    uint32_t state = 0;
    uint64_t size = 0;
    uint32_t firstCluster = 0;
    // Kept as text because the column holds "-" when there is no archive offset.
    std::string offset;
    std::string longName;
};

// The level is handed back through the parameter, which stays unchanged if the output has no level
// line.
std::vector<ScanLine> scanLines(const std::string& output, std::string& level)
{
    std::vector<ScanLine> lines;
    std::istringstream text(output);
    std::string line;
    while (std::getline(text, line)) {
        // The prefix is seven characters long, so "level: 12" gives "12".
        if (line.rfind("level: ", 0) == 0) level = line.substr(7);
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        // Other output, such as the level line with its single field, is passed over. getline
        // yields no field after a final tab, so a line whose last column is empty counts seven
        // fields and is passed over as well.
        if (fields.size() != 8) continue;
        lines.push_back({static_cast<uint32_t>(std::stoul(fields[0])), std::stoull(fields[2]),
                         static_cast<uint32_t>(std::stoul(fields[3])), fields[5], fields[7]});
    }
    return lines;
}

// The tool picks the exFAT analyser for an exFAT card, also when the boot
// region is gone, and its archive holds the files' bytes.
TEST(ExfatScanTool, FatscanArchivesExfatCardsWithAndWithoutBootSector)
{
    for (const bool bootRegionLost : {false, true}) {
        SCOPED_TRACE(bootRegionLost);
        ScratchDir scratch;
        // Works on a copy because the boot sectors are wiped below, and the shared fixture must
        // stay intact for the other tests.
        ExfatFixture card = copyExfatFixture("exfat-align4k", scratch, "card");
        if (bootRegionLost) zeroSectors(card.image, 0, 24);
        const std::string folder = scratch.path().string() + "/";
        std::string errors;
        const CommandResult result = runCommand(
            {(binDir() / "lksp").string(), "fatscan", card.image, "--archive", folder, "100000000"}, &errors);
        ASSERT_EQ(result.status, 0) << errors;
        std::string level;
        const std::vector<ScanLine> lines = scanLines(result.output, level);
        // Both passes must report the same level, so losing the boot region may not lower the
        // result.
        EXPECT_EQ(level, "12");
        const std::vector<uint8_t> archived = fileBytes(folder + ArchiveFile::name(ArchiveFile::kFatPattern));
        size_t checked = 0;
        for (const ExfatFixtureFile& file : card.files) {
            if (!restorable(file)) continue;
            SCOPED_TRACE(file.path);
            const auto line = std::find_if(lines.begin(), lines.end(), [&](const ScanLine& l) {
                return l.firstCluster == file.firstCluster && l.longName == baseName(file.path);
            });
            ASSERT_NE(line, lines.end());
            EXPECT_EQ(line->state, file.deleted ? FOUND_EXFAT_FAT : FOUND_EXFAT_FAT_BITMAP);
            // Must come before the conversion, since stoull throws on "-".
            ASSERT_NE(line->offset, "-");
            const uint64_t offset = std::stoull(line->offset);
            // Keeps the hash below from reading past the end of the archive.
            ASSERT_LE(offset + line->size, archived.size());
            EXPECT_EQ(sha256Hex(archived.data() + offset, line->size), file.sha256);
            ++checked;
        }
        // The loop proves that each restorable file has a line. Equal counts add the reverse, that
        // the tool lists no further finds.
        EXPECT_EQ(checked, lines.size());
    }
}

}  // namespace
