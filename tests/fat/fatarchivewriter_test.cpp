/*
 * Runs FATArchiveWriter over cluster records of a simulated card and compares the bytes of
 * FAT0001.BIN, the state of the records and the finds given to the sink. The fixture holds the
 * scratch folder, the lock, the card and the sink, and its write() builds a new writer on each
 * call, so several calls in one test meet the same archive name. Because a cluster's bytes follow
 * from its number, the expected archive can be computed from the cluster lists alone.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "lksprestore/archivefile.h"
#include "lkspfatrescue/fatarchivewriter.h"
#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"

namespace {

// The card, the expected data and the writer's settings must agree on this size. A record of 1025
// bytes needs two clusters.
constexpr uint32_t kClusterBytes = 1024;

// A card in memory: cluster c holds bytes derived from c, so every byte of the
// archive tells which cluster it came from. Reads can be made to fail.
class MemoryCard {
public:
    std::set<uint32_t> failing;  // clusters whose read raises `failCode`
    uint32_t failCode = LkError::InvalidData;
    std::vector<uint32_t> reads;  // first cluster of every read, in order

    // The value wraps at 256: cluster 2 starts 62, 69, 76 and cluster 3 starts 93, 100, 107. As 31
    // is odd, two clusters less than 256 apart differ at every offset.
    static uint8_t byteAt(uint32_t cluster, uint32_t offset) { return static_cast<uint8_t>(cluster * 31 + offset * 7); }

    // The returned function keeps a pointer to this card, so the card must outlive the writer's
    // use of it.
    FATArchiveWriter::ClusterReader reader()
    {
        return [this](uint32_t first, uint32_t count, uint8_t* buffer, uint32_t bytes) -> uint32_t {
            // Noted before the failure check, so a read that throws is in the list too.
            reads.push_back(first);
            EXPECT_GE(bytes, count * kClusterBytes);
            for (uint32_t i = 0; i < count; ++i) {
                // Clusters ahead of the failing one are already in the buffer, but no length is
                // returned: the whole run counts as failed.
                if (failing.count(first + i)) throw LkIOException(failCode, "test", 1);
                for (uint32_t b = 0; b < kClusterBytes; ++b) buffer[i * kClusterBytes + b] = byteAt(first + i, b);
            }
            return count * kClusterBytes;
        };
    }
};

// Cuts the last cluster at `size`: {9, 3} with 1025 bytes gives 1024 bytes of cluster 9 and one of
// cluster 3. If the clusters run out first, the result is shorter than `size`.
std::vector<uint8_t> expectedData(const std::vector<uint32_t>& clusters, uint64_t size)
{
    std::vector<uint8_t> data;
    for (const uint32_t cluster : clusters)
        for (uint32_t b = 0; b < kClusterBytes && data.size() < size; ++b)
            data.push_back(MemoryCard::byteAt(cluster, b));
    return data;
}

ArchiveFileInfoPtr clusterRecord(std::vector<uint32_t> clusters, uint64_t size)
{
    // Taken before the vector is moved into the list below, after which its contents can't be
    // relied on. An empty list gets 0.
    const uint32_t first = clusters.empty() ? 0 : clusters.front();
    return std::make_shared<ARCHIVE_FILE_INFO>(FindNames{".DAT"}, size, FOUND_FAT_LOST_CHAIN, ClusterPlace{first},
                                               std::make_shared<ClusterList>(std::move(clusters)));
}

uint64_t archiveOffset(const ArchiveFileInfoPtr& record) { return record->archivedCopy().value().offset; }

// Records the finds the writer hands on, in order; each must be settled by then.
class HandedFinds : public FindSink {
public:
    // Plain pointers, compared by identity; the test's own list must keep the records alive.
    std::vector<const ARCHIVE_FILE_INFO*> finds;

    void settled(const ArchiveFileInfoPtr& find) override
    {
        EXPECT_TRUE(find->isSettled());
        finds.push_back(find.get());
    }
};

// Gives addresses in the order of `at`, so comparing them with the sink's finds checks which
// records were handed on and in what order.
std::vector<const ARCHIVE_FILE_INFO*> recordsAt(const ArchiveFileInfoList& list, std::initializer_list<size_t> at)
{
    std::vector<const ARCHIVE_FILE_INFO*> records;
    for (const size_t index : at) records.push_back(list[index].get());
    return records;
}

// A file that can't be opened reads as empty.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class FATArchiveWriterTest : public ::testing::Test {
protected:
    FATArchiveWriter makeWriter(uint64_t limit)
    {
        FATArchiveWriter::Settings settings;
        settings.folder = scratch.path().string();
        settings.archiveLimit = limit;
        settings.archiveCount = 1;
        settings.clusterBytes = kClusterBytes;
        // One sink serves all writers of a test, so its finds add up over several write() calls.
        settings.sink = handed;
        return FATArchiveWriter(settings, lock, {"testsource", 422, 521});
    }

    FATArchiveWriter::Summary write(
        uint64_t limit, const ArchiveFileInfoListPtr& list,
        FATArchiveWriter::CancelQuery cancelled = [] { return false; })
    {
        return makeWriter(limit).write(list, list->size(), card.reader(), cancelled);
    }

    std::string archivePath() const { return scratch.file("FAT0001.BIN"); }

    ScratchDir scratch;
    LKSPCriticalSection lock;
    MemoryCard card;
    std::shared_ptr<HandedFinds> handed = std::make_shared<HandedFinds>();
};

// No padding goes between records: sizes 2500, 1000 and 1025 give offsets 0, 2500 and 3500 and an
// archive of 4525 bytes. The first record takes clusters 5 and 6 whole and 452 bytes of cluster 7.
TEST_F(FATArchiveWriterTest, ArchiveHoldsRecordsBackToBackInListOrder)
{
    auto list = std::make_shared<ArchiveFileInfoList>(
        ArchiveFileInfoList{clusterRecord({5, 6, 7}, 2500), clusterRecord({20}, 1000), clusterRecord({9, 3}, 1025)});
    const auto summary = write(1 << 20, list);
    EXPECT_EQ(summary.archived, 3u);
    EXPECT_EQ(summary.leftOnCard, 0u);

    std::vector<uint8_t> expected;
    uint64_t offset = 0;
    for (const ArchiveFileInfoPtr& record : *list) {
        EXPECT_EQ(record->kind(), RESTORE_ARCHIVE_FILE);
        EXPECT_EQ(archiveOffset(record), offset);
        EXPECT_TRUE(record->isSettled());
        EXPECT_STREQ(record->archiveName(), "FAT0001.BIN");
        const auto data = expectedData(*record->clusters(), record->size());
        expected.insert(expected.end(), data.begin(), data.end());
        offset += record->size();
    }
    EXPECT_EQ(readFile(archivePath()), expected);
    // Consecutive clusters are read in one run.
    EXPECT_EQ(card.reads, (std::vector<uint32_t>{5, 20, 9, 3}));

    struct stat info {};
    // lstat looks at the name itself, so a symbolic link there would fail the regular-file check
    // instead of being followed.
    ASSERT_EQ(::lstat(archivePath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Clusters read from a card whose unreadable sectors come back as zeros: the
// record handed on counts the zero-filled sectors of its own copy, and a
// record copied after it counts none.
TEST_F(FATArchiveWriterTest, HandedOnRecordsCountTheSectorsTheirCopyFilledWithZeros)
{
    constexpr uint32_t kSector = 512;
    constexpr uint32_t kSectorsPerCluster = kClusterBytes / kSector;
    auto device = std::make_shared<FaultSectorDevice>(std::vector<uint8_t>(64 * kClusterBytes, 0x5A));
    // With two sectors to a cluster these are sectors 11 and 12, on either side of the border
    // between clusters 5 and 6. Both lie within the first record's 2500 bytes, hence its count of
    // 2.
    device->failSector(5 * kSectorsPerCluster + 1, LkError::InvalidFunction);
    device->failSector(6 * kSectorsPerCluster, LkError::InvalidFunction);
    LkSectorStream stream;
    stream.OpenDevice(device, "zero-filled");
    const FATArchiveWriter::ClusterReader tolerant = [&](uint32_t first, uint32_t count, uint8_t* buffer,
                                                         uint32_t bytes) -> uint32_t {
        // Cluster c starts at sector c * 2, so the run 5 to 7 is sectors 10 to 15. The full length
        // is returned even when sectors were filled with zeros, so the writer sees no failed read.
        stream.ReadSector(buffer, bytes, uint64_t{first} * kSectorsPerCluster, count * kSectorsPerCluster, true);
        return count * kClusterBytes;
    };
    auto list = std::make_shared<ArchiveFileInfoList>(
        ArchiveFileInfoList{clusterRecord({5, 6, 7}, 2500), clusterRecord({20}, 1000)});
    const auto summary = makeWriter(1 << 20).write(list, list->size(), tolerant, [] { return false; });
    EXPECT_EQ(summary.archived, 2u);
    // An assertion that ends the test, because the next lines index the finds.
    ASSERT_EQ(handed->finds, recordsAt(*list, {0, 1}));
    EXPECT_EQ(handed->finds[0]->zeroFilled(), 2u);
    EXPECT_EQ(handed->finds[1]->zeroFilled(), 0u);
}

TEST_F(FATArchiveWriterTest, RoomTestIsStrictAndFilesThatDoNotFitStayOnTheCard)
{
    struct Case {
        uint64_t limit;
        std::vector<uint64_t> sizes;
        std::vector<bool> archived;
    };
    // A record fits if the bytes already in the archive plus its size stay below the limit.
    // Skipped records use no room: in the third case 300 is added to 600, not to 1100, and 900 is
    // below 1000.
    const Case cases[] = {
        {1000, {600, 500}, {true, false}},             // 600 + 500 is not below 1000
        {1000, {600, 400}, {true, false}},             // would fill the archive exactly
        {1000, {600, 500, 300}, {true, false, true}},  // a later, smaller file still fits
        {0, {1, 1}, {false, false}},                   // no room at all
    };
    for (const Case& c : cases) {
        auto list = std::make_shared<ArchiveFileInfoList>();
        uint32_t cluster = 2;
        for (const uint64_t size : c.sizes) {
            list->push_back(clusterRecord({cluster}, size));
            cluster += 2;
        }
        // All cases write to the same archive name, so the comparison at the end also needs the
        // previous case's bytes to be gone.
        write(c.limit, list);
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const ARCHIVE_FILE_INFO& record = *(*list)[i];
            SCOPED_TRACE(testing::Message() << "limit " << c.limit << " record " << i);
            EXPECT_TRUE(record.isSettled());
            EXPECT_EQ(record.kind(), c.archived[i] ? RESTORE_ARCHIVE_FILE : RESTORE_CLUSTER);
            EXPECT_EQ(std::string(record.archiveName()), c.archived[i] ? "FAT0001.BIN" : "");
            if (!c.archived[i]) {
                // A record left on the card keeps its cluster place, from which it can still be
                // restored.
                EXPECT_EQ(record.clusterPlace().value().firstCluster, record.clusters()->front());
                continue;
            }
            // `expected` holds just the records archived so far, so its size is the offset the
            // next one must have.
            EXPECT_EQ(record.archivedCopy().value().offset, expected.size());
            const auto data = expectedData(*record.clusters(), record.size());
            expected.insert(expected.end(), data.begin(), data.end());
        }
        EXPECT_EQ(readFile(archivePath()), expected);
    }
}

TEST_F(FATArchiveWriterTest, RecordsOf4GiBOrMoreNeverFit)
{
    // An archive limit of 2^40 bytes leaves room for both sizes, so the refusal comes from the
    // record's size alone.
    FATArchiveWriter writer = makeWriter(uint64_t{1} << 40);
    EXPECT_EQ(writer.hasArchiveRoom(0, ArchiveFile::kRecordLimit - 1), 1);
    EXPECT_EQ(writer.hasArchiveRoom(0, ArchiveFile::kRecordLimit), 0);
}

// The hidden record leaves no gap: the third starts at 100, right after the first, and the archive
// has 100 + 300 = 400 bytes. The sink doesn't get it either, unlike a record that is merely left
// on the card.
TEST_F(FATArchiveWriterTest, HiddenRecordsAreNeitherCopiedNorSettled)
{
    auto list = std::make_shared<ArchiveFileInfoList>(
        ArchiveFileInfoList{clusterRecord({2}, 100), clusterRecord({4}, 200), clusterRecord({6}, 300)});
    (*list)[1]->hide();
    write(1 << 20, list);
    EXPECT_FALSE((*list)[1]->isSettled());
    EXPECT_EQ((*list)[1]->kind(), RESTORE_CLUSTER);
    EXPECT_EQ(archiveOffset((*list)[2]), 100u);
    EXPECT_EQ(readFile(archivePath()).size(), 400u);
    EXPECT_EQ(handed->finds, recordsAt(*list, {0, 2}));
}

// A record whose data cannot all be had is settled as a cluster record and
// the archive is cut back to the records before it; the writer goes on.
TEST_F(FATArchiveWriterTest, IncompleteRecordsStayClusterRecordsAndTheArchiveIsCutBack)
{
    // In the second record clusters 10 to 12 give 3072 bytes and the missing 928 would come from
    // cluster 30. In the third, one cluster gives 1024 of 2000 bytes.
    auto list = std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{
        clusterRecord({2}, 700),
        clusterRecord({10, 11, 12, 30}, 4000),  // cluster 30 unreadable: 3 clusters were written first
        clusterRecord({40}, 2000),              // the list ends before the size
        clusterRecord({50}, 900)});
    card.failing = {30};
    const auto summary = write(1 << 20, list);
    EXPECT_EQ(summary.archived, 2u);
    EXPECT_EQ(summary.failed, 2u);
    // The unreadable cluster comes first in list order, so its code is the one kept, although the
    // short cluster list fails after it.
    EXPECT_EQ(summary.firstErrorCode, LkError::InvalidData);
    for (const size_t failed : {1, 2}) {
        const ARCHIVE_FILE_INFO& record = *(*list)[failed];
        EXPECT_TRUE(record.isSettled());
        EXPECT_EQ(record.kind(), RESTORE_CLUSTER);
        EXPECT_STREQ(record.archiveName(), "");
    }
    // Directly after the first record's 700 bytes: neither failed record may leave anything in
    // between.
    EXPECT_EQ(archiveOffset((*list)[3]), 700u);
    auto expected = expectedData({2}, 700);
    const auto last = expectedData({50}, 900);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(readFile(archivePath()), expected);
    // Those left on the card are handed on as well, in list order.
    EXPECT_EQ(handed->finds, recordsAt(*list, {0, 1, 2, 3}));
}

// A failed write (here the file-size limit standing in for a full work
// folder) leaves the record on the card and the archive as it was.
TEST_F(FATArchiveWriterTest, FailedWriteLeavesTheRecordOnTheCard)
{
    auto list = std::make_shared<ArchiveFileInfoList>(
        ArchiveFileInfoList{clusterRecord({2}, 1000), clusterRecord({4, 5}, 2000), clusterRecord({8}, 500)});
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing beyond the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with EFBIG instead.
    const auto savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The first record ends at 1000, the second would end at 3000 and crosses the limit, and the
    // third fits again, ending at 1500. Only the soft limit is lowered, so it can be raised back
    // without privileges.
    small.rlim_cur = 2048;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    FATArchiveWriter::Summary summary;
    // The limit holds for the whole process, so it is lifted on the normal way out and when
    // write() throws; otherwise later tests would run under it.
    try {
        summary = write(1 << 20, list);
    } catch (...) {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        throw;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedHandler);

    EXPECT_EQ(summary.failed, 1u);
    EXPECT_NE(summary.firstErrorCode, 0u);
    EXPECT_EQ((*list)[1]->kind(), RESTORE_CLUSTER);
    EXPECT_TRUE((*list)[1]->isSettled());
    EXPECT_EQ((*list)[2]->kind(), RESTORE_ARCHIVE_FILE);
    // Offset 1000 shows that the archive was cut back to the first record before the third was
    // added.
    EXPECT_EQ(archiveOffset((*list)[2]), 1000u);
    EXPECT_EQ(readFile(archivePath()).size(), 1500u);
}

TEST_F(FATArchiveWriterTest, MediumGoneSettlesTheRestFromTheCardAndPassesTheErrorOn)
{
    auto list = std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{
        clusterRecord({2}, 100), clusterRecord({4}, 100), clusterRecord({6}, 100), clusterRecord({8}, 100)});
    (*list)[3]->hide();
    card.failing = {4};
    // This code ends the run with an exception, whereas InvalidData costs just the one record and
    // the writer goes on.
    card.failCode = LkError::NotReady;
    try {
        write(1 << 20, list);
        FAIL() << "no error";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::NotReady);
    }
    EXPECT_EQ((*list)[0]->kind(), RESTORE_ARCHIVE_FILE);
    // Cluster 6 is readable, so record 2 stays on the card only because the run ended. Both
    // records are settled and handed on before the exception reaches the caller; the hidden one is
    // left alone.
    for (const size_t rest : {1, 2}) {
        EXPECT_EQ((*list)[rest]->kind(), RESTORE_CLUSTER);
        EXPECT_TRUE((*list)[rest]->isSettled());
    }
    EXPECT_FALSE((*list)[3]->isSettled());
    EXPECT_EQ(readFile(archivePath()).size(), 100u);
    EXPECT_EQ(handed->finds, recordsAt(*list, {0, 1, 2}));
}

TEST_F(FATArchiveWriterTest, CancelDuringACopyLeavesThatRecordAndTheRestUnsettled)
{
    // Clusters 4 and 10 are apart, so the second record takes two reads. The count reaches 2 after
    // cluster 4, with cluster 10 still to come; adjacent clusters would be read in one run.
    auto list = std::make_shared<ArchiveFileInfoList>(
        ArchiveFileInfoList{clusterRecord({2}, 1024), clusterRecord({4, 10}, 2048), clusterRecord({12}, 100)});
    // The cancel comes while the second record is being copied, after its
    // first cluster.
    const auto summary = write(1 << 20, list, [this] { return card.reads.size() >= 2; });
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ((*list)[0]->kind(), RESTORE_ARCHIVE_FILE);
    EXPECT_TRUE((*list)[0]->isSettled());
    EXPECT_STREQ((*list)[1]->archiveName(), "");
    EXPECT_EQ((*list)[1]->kind(), RESTORE_CLUSTER);
    // A cancel differs from a failure here: the interrupted record is neither settled nor handed
    // on, though it too keeps its cluster kind.
    EXPECT_FALSE((*list)[1]->isSettled());
    EXPECT_FALSE((*list)[2]->isSettled());
    EXPECT_STREQ((*list)[2]->archiveName(), "");
    // Exactly the first record; nothing of the interrupted one remains.
    EXPECT_EQ(readFile(archivePath()).size(), 1024u);
    EXPECT_EQ(handed->finds, recordsAt(*list, {0}));
}

// The archive is made anew: a link planted at its name is replaced, not
// followed, and an old archive's bytes are gone.
TEST_F(FATArchiveWriterTest, ArchiveIsCreatedAnewWithoutFollowingLinks)
{
    const std::string victim = scratch.file("victim");
    // The temporary stream is destroyed at the end of the statement, so the text is written out
    // and the file closed before the writer runs.
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, archivePath());
    auto list = std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{clusterRecord({2}, 10)});
    write(1 << 20, list);
    EXPECT_EQ(readFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(std::filesystem::is_symlink(archivePath()));
    EXPECT_EQ(readFile(archivePath()).size(), 10u);

    // Four bytes are fewer than the ten already there, so an archive that was overwritten but not
    // emptied would show up as too long.
    list = std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{clusterRecord({3}, 4)});
    write(1 << 20, list);
    EXPECT_EQ(readFile(archivePath()), expectedData({3}, 4));
}

}  // namespace
