/*
 * Exercises the loading of FAT copies from raw bytes, the search for and following of cluster
 * chains, the snapshot of copies with its skip flags, and the base class of the analysers. Table
 * tests share one path: encode packs entry values into bytes, decode loads them into a FATData,
 * and entriesOf or lostChains turns the result into plain vectors that compare by value. Random
 * tables are checked against plainly written reference searches, with constant seeds so that a
 * failing round comes up again. The real-card test takes its expected chains from mtools instead
 * and is skipped where a tool is absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lkspfatrescue/fatdata.h"
#include "lkspfatrescue/fatentrytable.h"
#include "lkspfatrescue/fatrescueinterface.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lostchainsreference.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "testcard.h"

namespace {

// The entry values of one file-system type, as a card holds them.
struct TypeMarks {
    // Handed to encode and decode to choose the layout of 12, 16 or 32 stored bits. The three
    // values after it are as the decoder returns them, so those of FAT32 and exFAT are 28 bits
    // wide.
    uint32_t type;
    uint32_t media;
    // randomTable also uses this as a mask and as an upper bound, which works because its bits are
    // all ones, as in 0xFFF or 0x0FFFFFFF. A type added here needs an end mark of that shape.
    uint32_t end;
    uint32_t bad;
};
constexpr TypeMarks kFat12Marks{PartitionType::FAT12, 0xFF8, 0xFFF, 0xFF7};
constexpr TypeMarks kFat16Marks{PartitionType::FAT16Small, 0xFFF8, 0xFFFF, 0xFFF7};
constexpr TypeMarks kFat32Marks{PartitionType::FAT32, 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFF7};
// The values equal those of FAT32, since the decoder cuts exFAT's 0xFFFFFFFF down to 28 bits. The
// type still matters: 0x0FFFFFF8 ends a chain on FAT32 but not on exFAT.
constexpr TypeMarks kExFatMarks{PartitionType::ExFAT, 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFF7};
// The random tests pick a row by the round number modulo the length, so adding or moving a row
// changes the type a round gets and with it the tables that a seed produces.
constexpr TypeMarks kAllMarks[] = {kFat12Marks, kFat16Marks, kFat32Marks, kExFatMarks};

// Callers often pass a temporary vector that is gone once the statement ends, while the returned
// copy is read long after. This works only as long as load takes what it needs from the bytes
// before it returns and keeps no pointer to them.
std::unique_ptr<FATData> decode(const std::vector<uint8_t>& raw, uint32_t type)
{
    auto fat = std::make_unique<FATData>();
    fat->load(raw.data(), static_cast<uint32_t>(raw.size()), type);
    return fat;
}

// Raw bytes of a FAT holding `entries`; 28-bit entries get random upper bits,
// which the decoder must ignore.
std::vector<uint8_t> encode(const std::vector<uint32_t>& entries, uint32_t type, std::mt19937* noise = nullptr)
{
    std::vector<uint8_t> raw;
    if (type == PartitionType::FAT12) {
        // Two 12-bit entries share three bytes: the low 8 bits of the first, then its high 4 bits
        // below the low 4 bits of the second, then the second's high 8 bits. Entries 003 and 004
        // give 03, 40, 00.
        for (size_t i = 0; i < entries.size(); i += 2) {
            const uint32_t first = entries[i] & 0xFFF;
            raw.push_back(static_cast<uint8_t>(first));
            // An odd last entry has no partner, so it takes two bytes and leaves the upper half of
            // the second one 0: 123 becomes 23 01. Without this exit the next statement would read
            // past the end of the entries.
            if (i + 1 == entries.size()) {
                raw.push_back(static_cast<uint8_t>(first >> 8));
                break;
            }
            const uint32_t second = entries[i + 1] & 0xFFF;
            raw.push_back(static_cast<uint8_t>(first >> 8 | (second & 0xF) << 4));
            raw.push_back(static_cast<uint8_t>(second >> 4));
        }
    } else if (type == PartitionType::FAT16Small || type == PartitionType::FAT16) {
        // Low byte first; the casts drop whatever lies above 16 bits, so a value too large for the
        // type is cut instead of spilling into its neighbour.
        for (const uint32_t entry : entries) {
            raw.push_back(static_cast<uint8_t>(entry));
            raw.push_back(static_cast<uint8_t>(entry >> 8));
        }
    } else {
        for (const uint32_t entry : entries) {
            // One number is drawn per entry, so a test that passes its own generator also shifts
            // the random values it draws afterwards. Without noise the entry is stored as given,
            // upper bits 0.
            const uint32_t stored = entry | (noise ? ((*noise)() & 0xF0000000u) : 0);
            for (int shift = 0; shift < 32; shift += 8) raw.push_back(static_cast<uint8_t>(stored >> shift));
        }
    }
    return raw;
}

// Goes through getEntry, so it shows what a user of the copy sees. For an invalid copy that is a
// vector of the full entry count holding only zeros, whatever the bytes said.
std::vector<uint32_t> entriesOf(const FATData& fat)
{
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < fat.getEntryCount(); ++i) entries.push_back(fat.getEntry(i));
    return entries;
}

// The search fills a list of pointers to chains. Copying the lists out lets the tests compare
// clusters by value, in the order in which the search reported them.
std::vector<ClusterList> lostChains(const FATData& fat, uint32_t limit, const std::vector<bool>& flags)
{
    LostChainList found;
    fat.findLostChains(found, limit, flags);
    std::vector<ClusterList> chains;
    for (const auto& chain : found) chains.push_back(*chain);
    return chains;
}

// Runs the action and hands back the code of the exception it throws. If nothing is thrown the
// test is marked failed here, whatever the caller goes on to compare; ADD_FAILURE is used because
// the fatal FAIL cannot stand in a function that returns a value. Exceptions of other types pass
// through.
uint32_t expectCode(const std::function<void()>& action)
{
    try {
        action();
    } catch (const LkIOException& error) {
        return error.getErrorCode();
    }
    ADD_FAILURE() << "no LkIOException";
    return 0;
}

// ---------------------------------------------------------------- decoding

TEST(FATDataDecode, Fat12PacksTwoEntriesInThreeBytesAndKeepsAnOddLastEntry)
{
    // Entries FF8 FFF | 003 004 | FFF ABC | 123 (the last in two bytes).
    const std::vector<uint8_t> raw = {0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0xFF, 0xCF, 0xAB, 0x23, 0x01};
    // The shared middle byte gives its low half to the first entry and its high half to the
    // second. In FF CF AB, F from CF goes on top of FF for FFF, and C goes below AB for ABC. The
    // 11 bytes make three full groups and a rest of two, hence 7 entries.
    const auto fat = decode(raw, PartitionType::FAT12);
    EXPECT_EQ(entriesOf(*fat), (std::vector<uint32_t>{0xFF8, 0xFFF, 0x003, 0x004, 0xFFF, 0xABC, 0x123}));
    EXPECT_EQ(fat->getFileSystemType(), PartitionType::FAT12);

    // A 512-byte sector is not a multiple of three: 170 groups fill 510 bytes with entries 0 to
    // 339, and the two bytes left over still hold one more.
    std::vector<uint8_t> sector(512, 0);
    sector[0] = 0xF8, sector[1] = 0xFF, sector[2] = 0xFF;
    sector[510] = 0x34, sector[511] = 0x12;  // entry 340, alone in the last group
    const auto full = decode(sector, PartitionType::FAT12);
    ASSERT_EQ(full->getEntryCount(), 341u);
    // The bytes 34 12 give 0x34 plus the low half of 0x12 as the high digit, so 0x234. The upper
    // half, 1, would begin an entry 341 whose other bits are not there, and is dropped.
    EXPECT_EQ(full->getEntry(340), 0x234u);
}

TEST(FATDataDecode, Fat16AndFat32EntriesAreLittleEndianAndFat32KeepsTheLow28Bits)
{
    // The ninth byte, 0x99, is half an entry and must not be counted: 9 bytes hold four whole
    // 16-bit entries.
    const auto fat16 = decode({0xF8, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x34, 0x12, 0x99}, PartitionType::FAT16);
    EXPECT_EQ(entriesOf(*fat16), (std::vector<uint32_t>{0xFFF8, 0xFFFF, 0x0003, 0x1234}));

    // Four entries and one stray byte. The stored values are 0x0FFFFFF8, 0xFFFFFFFF, 0xF0000003
    // and 0x12345678; without their top four bits the last two read as 3 and 0x02345678.
    const std::vector<uint8_t> raw32 = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x03,
                                        0x00, 0x00, 0xF0, 0x78, 0x56, 0x34, 0x12, 0x01};
    for (const uint32_t type : {PartitionType::FAT32, PartitionType::FAT32LBA, PartitionType::ExFAT}) {
        const auto fat = decode(raw32, type);
        EXPECT_EQ(entriesOf(*fat), (std::vector<uint32_t>{0x0FFFFFF8, 0x0FFFFFFF, 0x3, 0x02345678})) << type;
        EXPECT_TRUE(fat->isValid()) << "exFAT's end mark 0xFFFFFFFF reads as 0x0FFFFFFF";
    }
}

TEST(FATDataDecode, CountsAreBoundedByTheClustersATypeCanAddress)
{
    struct Case {
        uint32_t bytes;
        uint32_t type;
        uint32_t entries;
    };
    // Small sizes round down to whole entries: 512 bytes are 4096 bits, which is 341 entries of 12
    // bits with 4 bits over, and 7 bytes hold one 32-bit entry. The rows with 0xFFFFFFFF bytes
    // reach the cap of the type, 2 to the power of 12, 16 or 28 entries.
    const Case cases[] = {
        {512, PartitionType::FAT12, 341},
        {512, PartitionType::FAT16Small, 256},
        {512, PartitionType::FAT32, 128},
        {7, PartitionType::ExFAT, 1},
        {1, PartitionType::FAT12, 0},
        {0xFFFFFFFF, PartitionType::FAT12, 0x1000},
        {0xFFFFFFFF, PartitionType::FAT16Small, 0x10000},
        {0xFFFFFFFF, PartitionType::FAT32LBA, 0x10000000},
    };
    for (const Case& c : cases) EXPECT_EQ(FATData::countEntries(c.bytes, c.type), c.entries) << c.bytes;

    // A FAT size read from a damaged boot sector cannot make a larger table.
    for (const TypeMarks& marks : {kFat12Marks, kFat16Marks}) {
        // The bytes past the limit must add no entries, so the count has to equal that of a FAT of
        // exactly this size. The contents are zeros and make no valid FAT, which does not matter
        // to the count.
        const uint32_t limit = FATData::maxFATBytes(marks.type);
        const std::vector<uint8_t> oversized(limit + 4096, 0);
        const auto fat = decode(oversized, marks.type);
        EXPECT_EQ(fat->getEntryCount(), FATData::countEntries(limit, marks.type)) << marks.type;
    }
}

TEST(FATDataDecode, UnknownTypeRaises13AndLeavesTheCopyEmpty)
{
    FATData fat;
    // Loads four entries first, so that the count of 0 after the failing load shows that they were
    // dropped and not that there never were any.
    fat.load(std::vector<uint8_t>(8, 0xFF).data(), 8, PartitionType::FAT16Small);
    for (const uint32_t type : {0u, 5u, 15u, 13u}) {
        EXPECT_EQ(expectCode([&] { fat.load(std::vector<uint8_t>(8, 0).data(), 8, type); }), LkError::InvalidData);
        EXPECT_EQ(fat.getEntryCount(), 0u);
        // The static count refuses the type with the same error instead of answering 0, so a
        // caller cannot mistake an unknown type for an empty FAT.
        EXPECT_EQ(expectCode([&] { FATData::countEntries(512, type); }), LkError::InvalidData);
    }
}

// ---------------------------------------------------------------- tests of a copy

TEST(FATDataChecks, ValidityLooksAtTheMediaMarkAndTheEndBitsOfEntry1)
{
    struct Case {
        uint32_t type;
        std::vector<uint32_t> entries;
        int valid;
    };
    // Entry 0 must be the media mark of the type, and entry 1 must have its end bits set. On FAT12
    // and FAT16 the topmost bit of entry 1 may be clear: 7FF passes, while BFF, which lacks the
    // bit below, fails. On FAT32 a cleared top bit, 07FFFFFF, already makes the copy invalid.
    const Case cases[] = {
        {PartitionType::FAT12, {0xFF8, 0xFFF}, 1},
        {PartitionType::FAT12, {0xFF8, 0x7FF}, 1},  // low 11 bits all 1
        {PartitionType::FAT12, {0xFF8, 0xBFF}, 0},
        {PartitionType::FAT12, {0xFF0, 0xFFF}, 0},         // media descriptor F0
        {PartitionType::FAT16Small, {0xFFF8, 0x7FFF}, 1},  // low 15 bits all 1
        {PartitionType::FAT16Small, {0xFFF0, 0xFFFF}, 0},
        {PartitionType::FAT32, {0x0FFFFFF8, 0x0FFFFFFF}, 1},
        {PartitionType::FAT32, {0x0FFFFFF8, 0x07FFFFFF}, 0},  // dirty flag cleared
        {PartitionType::ExFAT, {0x0FFFFFF8, 0x0FFFFFFF}, 1},
        {PartitionType::FAT16Small, {0xFFF8}, 0},  // entry 1 missing
        {PartitionType::FAT16Small, {}, 0},
    };
    for (const Case& c : cases) {
        const auto fat = decode(encode(c.entries, c.type), c.type);
        EXPECT_EQ(fat->isValid(), c.valid) << c.type << " " << c.entries.size();
    }
    // An invalid copy answers 0 for every entry.
    const auto invalid = decode(encode({0xFFF0, 0xFFFF, 0x1234}, PartitionType::FAT16Small), PartitionType::FAT16Small);
    // The bytes hold 0x1234 here, yet the answer is 0. Callers therefore cannot tell an invalid
    // copy from an empty one by its entries and have to ask isValid.
    EXPECT_EQ(invalid->getEntry(2), 0u);
    EXPECT_EQ(invalid->isUsedOrEnd(2), 0);
}

TEST(FATDataChecks, EntryPredicatesTellFreeUsedEndAndLink)
{
    // index:               0       1       2  3       4  5  6       7       8       9
    const std::vector<uint32_t> entries = {0xFFF8, 0xFFFF, 3, 0xFFFF, 0, 1, 0xFFF7, 0xFFF8, 0xFFF0, 0x2000};
    const auto fat = decode(encode(entries, PartitionType::FAT16Small), PartitionType::FAT16Small);
    struct Case {
        uint32_t index;
        int usedOrEnd, end, link;
    };
    // In these rows a used entry is either an end or a link, never both, and a free one is
    // neither. Value 1 at index 5 counts as free, because clusters start at 2. The link 0x2000 at
    // index 9 points far past this table of ten entries: isChainLink judges the value alone, so a
    // follower has to check the range itself. Indexes past the table answer 0 to all three
    // questions.
    const Case cases[] = {
        {0, 1, 1, 0}, {1, 1, 1, 0},  {2, 1, 0, 1},          {3, 1, 1, 0},
        {4, 0, 0, 0}, {5, 0, 0, 0},  {6, 1, 0, 1},  // a bad cluster is used and counts as a link
        {7, 1, 1, 0}, {8, 1, 0, 1},                 // 0xFFF8 ends a chain; reserved values link (to nowhere)
        {9, 1, 0, 1}, {10, 0, 0, 0}, {0xFFFFFFFF, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fat->isUsedOrEnd(c.index), c.usedOrEnd) << c.index;
        EXPECT_EQ(fat->isEndOfChain(c.index), c.end) << c.index;
        EXPECT_EQ(fat->isChainLink(c.index), c.link) << c.index;
    }
    // On FAT12/16/32 every value from 0x?FF8 up ends a chain; exFAT has only
    // the one end mark.
    const auto fat12 =
        decode(encode({0xFF8, 0xFFF, 0xFF8, 0xFFE, 0xFFF, 0xFF7}, PartitionType::FAT12), PartitionType::FAT12);
    EXPECT_EQ(fat12->isEndOfChain(2), 1);
    EXPECT_EQ(fat12->isEndOfChain(3), 1);
    EXPECT_EQ(fat12->isEndOfChain(4), 1);
    // 0xFF7, the bad mark, lies directly below the range of end marks and must not be taken for
    // one.
    EXPECT_EQ(fat12->isEndOfChain(5), 0);
    const auto fat32 =
        decode(encode({0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFF8, 0x0FFFFFFE}, PartitionType::FAT32), PartitionType::FAT32);
    EXPECT_EQ(fat32->isEndOfChain(2), 1);
    EXPECT_EQ(fat32->isEndOfChain(3), 1);
    const auto exfat =
        decode(encode({0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFF8, 0x0FFFFFFF}, PartitionType::ExFAT), PartitionType::ExFAT);
    // The same value that ended a chain in the FAT32 copy above is no end mark here, although both
    // types decode to 28 bits.
    EXPECT_EQ(exfat->isEndOfChain(2), 0);
    EXPECT_EQ(exfat->isEndOfChain(3), 1);
}

TEST(FATDataChecks, UsedChainsNeedEnoughMarksForTheType)
{
    struct Case {
        TypeMarks marks;
        std::vector<uint32_t> clusters;  // entries from cluster 2 on
        uint32_t lastCluster;
        int expected;
    };
    // The rows stand on both sides of the threshold where a type has one above 1. One used entry
    // is enough for FAT12 and FAT16; FAT32 fails with one and passes with two; exFAT fails with
    // three and passes with four. A link counts only if its target is neither below 2 nor past
    // lastCluster, but the target may be free: 3 counts although cluster 3 holds 0.
    const Case cases[] = {
        {kFat12Marks, {0, 0xFFF}, 100, 1},
        {kFat16Marks, {0, 0, 3}, 100, 1},
        {kFat16Marks, {0, 0, 300}, 100, 0},  // link past the last cluster
        {kFat16Marks, {0, 0, 1}, 100, 0},
        {kFat32Marks, {0x0FFFFFFF, 0}, 100, 0},
        {kFat32Marks, {3, 0x0FFFFFFF}, 100, 1},
        {kExFatMarks, {3, 4, 0x0FFFFFFF}, 100, 0},
        {kExFatMarks, {3, 4, 5, 0x0FFFFFFF}, 100, 1},
        {kFat16Marks, {}, 100, 0},  // fewer than 3 entries
    };
    for (const Case& c : cases) {
        // The header entries come first, so that clusters[0] lands at cluster 2 and the copy is
        // valid. An invalid header would make every row answer 0 for the wrong reason.
        std::vector<uint32_t> entries = {c.marks.media, c.marks.end};
        entries.insert(entries.end(), c.clusters.begin(), c.clusters.end());
        const auto fat = decode(encode(entries, c.marks.type), c.marks.type);
        EXPECT_EQ(fat->hasUsedChains(c.lastCluster), c.expected) << c.marks.type << " " << c.clusters.size();
    }
    const auto invalid =
        decode(encode({0xFFF0, 0xFFFF, 0xFFFF, 0xFFFF}, PartitionType::FAT16Small), PartitionType::FAT16Small);
    // Two end marks would be enough for FAT16, but the media mark 0xFFF0 makes the copy invalid,
    // and that decides first.
    EXPECT_EQ(invalid->hasUsedChains(100), 0);
}

TEST(FATDataChecks, CopyToAndClearKeepWhatTheySay)
{
    const auto source = decode(encode({0xFFF8, 0xFFFF, 0xFFFF}, PartitionType::FAT16Small), PartitionType::FAT16Small);
    // Set before the copying, so that the 0 found in the target shows that the flag stays with the
    // copy on which it was set.
    source->setCancel(1);
    FATData target;
    source->copyTo(target);
    EXPECT_EQ(entriesOf(target), entriesOf(*source));
    EXPECT_EQ(target.getFileSystemType(), PartitionType::FAT16Small);
    EXPECT_EQ(target.getCancel(), 0) << "the cancel flag is not copied";
    // True means more than equal values: the target shares the entries of its source. Copies with
    // equal entries that were loaded separately answer false, as the twin test below shows.
    EXPECT_TRUE(target.sameEntriesAs(*source));
    target.clear();
    EXPECT_FALSE(target.sameEntriesAs(*source));
    EXPECT_EQ(target.getEntryCount(), 0u);
    // Clearing drops the entries and with them the validity, but the type stays, so the type alone
    // does not tell whether anything is loaded.
    EXPECT_EQ(target.getFileSystemType(), PartitionType::FAT16Small);
    EXPECT_EQ(target.isValid(), 0);
}

TEST(FATDataChecks, ASecondCopyLoadedBesideItsTwinReadsAsItsOwnBytes)
{
    // A copy loaded with a twin stores only what differs; whatever it shares,
    // each copy must read exactly as it would alone, and stay so when the
    // twin is loaded again or cleared.
    for (const TypeMarks& marks : kAllMarks) {
        std::vector<uint32_t> base(130, 0);
        base[0] = marks.media, base[1] = marks.end;
        // Every third cluster ends a chain and the others link to the next one, so the table is
        // made of short files: 2-3, 4-5-6, 7-8-9. The last entry, 129, is a multiple of 3 and thus
        // an end mark, which lastDiffers turns into a bad mark.
        for (uint32_t i = 2; i < base.size(); ++i) base[i] = (i % 3 == 0) ? marks.end : i + 1;
        struct Case {
            const char* name;
            std::vector<uint32_t> twin;
            std::vector<uint32_t> copy;
        };
        std::vector<uint32_t> firstDiffers = base, middleDiffers = base, lastDiffers = base, shorter = base;
        // This also breaks the media mark, so the copy must read as zeros throughout although its
        // twin is valid: validity is judged for each copy on its own.
        firstDiffers[0] = 0;
        middleDiffers[64] = 0;
        lastDiffers.back() = marks.bad;
        // Cuts the table to 120 entries. Used once as the twin and once as the copy, it shows that
        // a missing tail counts as a difference and that neither side reads entries only the other
        // one has.
        shorter.resize(120);
        const Case cases[] = {
            {"equal", base, base},
            {"first entry differs", base, firstDiffers},
            {"middle entry differs", base, middleDiffers},
            {"last entry differs", base, lastDiffers},
            {"twin shorter", shorter, base},
            {"copy shorter", base, shorter},
        };
        for (const Case& c : cases) {
            const auto twin = decode(encode(c.twin, marks.type), marks.type);
            const std::vector<uint8_t> raw = encode(c.copy, marks.type);
            FATData copy;
            // The twin is passed as the last argument and must already be loaded. It may be used
            // to save memory, but the result is compared with a copy loaded from the same bytes
            // alone.
            copy.load(raw.data(), static_cast<uint32_t>(raw.size()), marks.type, twin.get());
            const auto alone = decode(raw, marks.type);
            EXPECT_EQ(entriesOf(copy), entriesOf(*alone)) << marks.type << " " << c.name;
            // Only an equal copy shares its twin's entries, and says so.
            EXPECT_EQ(copy.sameEntriesAs(*twin), c.twin == c.copy) << marks.type << " " << c.name;
            EXPECT_FALSE(alone->sameEntriesAs(copy)) << "equal entries loaded apart are not shared";
            // Loading a copy beside it must leave the twin as it was, so the twin is compared with
            // a new decoding of its own bytes.
            EXPECT_EQ(entriesOf(*twin), entriesOf(*decode(encode(c.twin, marks.type), marks.type))) << c.name;
            const std::vector<uint8_t> other = encode({0xFFF8, 0xFFFF, 5, 6}, PartitionType::FAT16Small);
            // The twin first gets another type and length and is then emptied. Had the copy kept
            // looking into the twin's current entries, it would now read wrong values or past
            // their end.
            twin->load(other.data(), static_cast<uint32_t>(other.size()), PartitionType::FAT16Small);
            twin->clear();
            EXPECT_EQ(entriesOf(copy), entriesOf(*alone)) << marks.type << " " << c.name << " after the twin changed";
        }
    }
}

TEST(FATDataDecode, ALargeFatReadInRunsDecodesAsAWholeOne)
{
    // A FAT32 of more than one run: it is asked for in order, run by run,
    // each byte once, and decodes as the same bytes given whole; a read that
    // fails leaves every entry 0 and asks for nothing more.
    const uint32_t run = FATData::kLoadRunBytes;
    // Failing runs are numbered from 0, so 1 means that the first read succeeds and the second one
    // fails.
    struct Case {
        const char* name;
        uint32_t bytes;
        int failingRun;  // -1: none fails
    };
    const Case cases[] = {
        {"two runs and a bit", 2 * run + 512, -1}, {"exactly two runs", 2 * run, -1}, {"less than one run", 4096, -1},
        {"second run fails", 2 * run + 512, 1},    {"first run fails", 2 * run, 0},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        std::vector<uint32_t> entries(c.bytes / 4);
        // About one entry in 64 is an end mark and the rest are arbitrary numbers, up to two more
        // than the last valid index. Such a table consists largely of links that do not lead to
        // the next cluster.
        for (uint32_t& entry : entries) entry = rng() % 64 == 0 ? 0x0FFFFFFF : rng() % (entries.size() + 2);
        entries[0] = 0x0FFFFFF8, entries[1] = 0x0FFFFFFF;
        const std::vector<uint8_t> raw = encode(entries, PartitionType::FAT32, &rng);
        std::vector<std::pair<uint32_t, uint32_t>> asked;
        FATData fat;
        const bool whole =
            fat.loadInRuns(c.bytes, PartitionType::FAT32, [&](uint32_t offset, uint32_t length, uint8_t* into) {
                asked.emplace_back(offset, length);
                // The request has just been noted, so the size less one is the number of this run.
                // The buffer is left untouched on failure, as by a read that delivers nothing.
                if (static_cast<int>(asked.size()) - 1 == c.failingRun) return false;
                std::memcpy(into, raw.data() + offset, length);
                return true;
            });
        EXPECT_EQ(whole, c.failingRun < 0) << c.name;
        // The count has to be complete even after a failed read; only the values are lost. This is
        // an ASSERT because the comparisons below make no sense on a table of another length.
        ASSERT_EQ(fat.getEntryCount(), entries.size()) << c.name;
        // Rounds up, so that a rest counts as a run: two runs and 512 bytes make 3 requests. After
        // a failure the count stops with the failing request, so failing run 1 means 2 requests.
        const size_t runs = c.failingRun < 0 ? (c.bytes + run - 1) / run : static_cast<size_t>(c.failingRun) + 1;
        ASSERT_EQ(asked.size(), runs) << c.name;
        for (size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i].first, i * run) << c.name;
            // Each request is a full run except the last, which asks for what remains, 512 bytes
            // in the first row. Together with the offsets this shows that the runs neither overlap
            // nor leave a gap.
            EXPECT_EQ(asked[i].second, std::min<uint64_t>(run, c.bytes - i * run)) << c.name;
        }
        if (c.failingRun < 0) {
            EXPECT_EQ(entriesOf(fat), entriesOf(*decode(raw, PartitionType::FAT32))) << c.name;
        } else {
            EXPECT_EQ(fat.isValid(), 0) << c.name;
            EXPECT_EQ(fat.getFileSystemType(), PartitionType::FAT32) << c.name;
        }
    }
}

TEST(FATDataDecode, AFatThatCannotBePackedWithinItsLimitIsTakenForUnreadable)
{
    // A FAT whose entries are mostly neither free, nor links to the next
    // cluster, nor end marks (damage) must be kept whole, four bytes an
    // entry. Within the limit it is; past it the copy reads as unreadable
    // (every entry 0, not valid), also beside a twin that the limit made
    // unreadable too. A copy equal to a twin kept whole shares its entries
    // and costs nothing; a FAT that packs is never held to the limit.
    constexpr uint32_t kCount = 40000;
    std::mt19937 rng(3);
    std::vector<uint32_t> damaged(kCount);
    // Links to random clusters from 2 to 39999. Hardly any of them happens to be the next cluster,
    // so nearly every entry is of the kind that cannot be packed.
    for (uint32_t& entry : damaged) entry = 2 + rng() % (kCount - 2);
    std::vector<uint32_t> files(kCount);
    // Files of 100 clusters in a row: clusters 99, 199 and so on hold the end mark and the others
    // a link to the next.
    for (uint32_t i = 0; i < kCount; ++i) files[i] = i % 100 == 99 ? 0x0FFFFFFF : i + 1;
    for (std::vector<uint32_t>* entries : {&damaged, &files}) (*entries)[0] = 0x0FFFFFF8, (*entries)[1] = 0x0FFFFFFF;
    const uint64_t wholeBytes = uint64_t{kCount} * 4;
    struct Case {
        const char* name;
        const std::vector<uint32_t>* entries;
        uint64_t limit;
        bool withTwin;
        uint64_t twinLimit;
        bool kept;
    };
    // The limit is inclusive: 40000 entries of four bytes need 160000 bytes, which fit a limit of
    // 160000 but not one of 159999. The two twin rows differ only in the twin's own limit. Where
    // the twin was kept there is something to share, so the copy succeeds under a limit too small
    // for itself; where the twin failed there is nothing, and the copy fails as well.
    const Case cases[] = {
        {"damaged, within the limit", &damaged, wholeBytes, false, 0, true},
        {"damaged, past the limit", &damaged, wholeBytes - 1, false, 0, false},
        {"damaged, past the limit, as its twin", &damaged, wholeBytes - 1, true, wholeBytes - 1, false},
        {"damaged, past the limit, beside a twin kept whole", &damaged, wholeBytes - 1, true, wholeBytes, true},
        {"files, a limit far below", &files, 1024, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> raw = encode(*c.entries, PartitionType::FAT32);
        FATData twin;
        // The limit has to be set before the load that it governs. Without a twin in the row the
        // value is 0 and has no effect, because this object is then never loaded.
        twin.setWholeEntryLimit(c.twinLimit);
        if (c.withTwin) twin.load(raw.data(), static_cast<uint32_t>(raw.size()), PartitionType::FAT32);
        FATData fat;
        fat.setWholeEntryLimit(c.limit);
        const bool loaded = fat.loadInRuns(
            static_cast<uint32_t>(raw.size()), PartitionType::FAT32,
            [&](uint32_t offset, uint32_t length, uint8_t* into) {
                std::memcpy(into, raw.data() + offset, length);
                return true;
            },
            c.withTwin ? &twin : nullptr);
        // The reader below never fails, so a false here comes from the limit alone. Callers of
        // loadInRuns see the same result as for an unreadable card.
        EXPECT_EQ(loaded, c.kept);
        EXPECT_EQ(fat.isValid(), c.kept ? 1 : 0);
        ASSERT_EQ(fat.getEntryCount(), kCount);
        if (c.kept) {
            EXPECT_EQ(entriesOf(fat), *c.entries);
        } else {
            EXPECT_EQ(entriesOf(fat), std::vector<uint32_t>(kCount, 0));
        }
    }
}

TEST(FatEntryTable, ReadsBackEveryEntryWhetherPackedOrWhole)
{
    // Free entries, links to the next cluster and the usual end mark are
    // packed; every other value is kept aside, and past a share of them the
    // table turns whole. Whichever it is, every entry reads back as given.
    constexpr uint32_t kEnd = 0x0FFFFFFF;
    // The rows with 2500 and 2501 others sit exactly on the two sides of the turning point for
    // this count, so changing the count means changing those rows too.
    const uint32_t count = 20000;  // an eighth is 2500 others
    std::mt19937 rng(11);
    // Others `spacing` entries apart, or spread evenly with spacing 0.
    const auto build = [&](uint32_t others, uint32_t firstOther, uint32_t spacing) {
        std::vector<uint32_t> entries(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t r = rng() % 4;
            // Only values that pack: free, a link to the next entry, or the end mark. The table
            // for the row without others therefore has nothing to be kept aside.
            entries[i] = r == 0 ? 0 : r == 1 ? i + 1 : r == 2 ? kEnd : (i % 7 == 0 ? 0 : i + 1);
        }
        // Others: fragment links, the other end marks, entry 0's media mark.
        for (uint32_t k = 0; k < others; ++k) {
            // With spacing 0 the step is what spreads the others over the remaining entries: 2500
            // of them from entry 0 on stand 8 apart, 9000 from entry 10000 on stand next to each
            // other. A row must be chosen so that the last index stays below the count.
            const uint32_t i = firstOther + k * (spacing != 0 ? spacing : (count - firstOther) / std::max(others, 1u));
            entries[i] = k % 3 == 0 ? 0x0FFFFFF8 : k % 3 == 1 ? (i + 2 + k) % count : 0x0FFFFFF7;
        }
        return entries;
    };
    struct Case {
        const char* name;
        uint32_t others;
        uint32_t firstOther;
        uint32_t spacing;
        bool packed;
    };
    // Where the limit is passed matters as well. With 9000 others from entry 10000 on, number 2501
    // stands at entry 12500; with 2600 from entry 17400 on, it stands at entry 19900, when almost
    // everything has been packed already. What was appended before the turn must still read back.
    // The last rows put others at entries 200 to 399, across the boundary at 256, and at the last
    // place of words of 32, from 31 to 19199.
    const Case cases[] = {
        {"none", 0, 0, 0, true},
        {"a few", 10, 0, 0, true},
        {"as many as packed holds", 2500, 0, 0, true},
        {"one more than packed holds", 2501, 0, 0, false},
        {"many, from the middle on", 9000, count / 2, 0, false},
        {"many, near the end", 2600, count - 2600, 0, false},
        // Others are counted per 256 entries: a run of them from the last
        // words of one 256 into the next, and one entry of every word.
        {"a run across two counts", 200, 200, 1, true},
        {"one in every word", 600, 31, 32, true},
    };
    for (const Case& c : cases) {
        const std::vector<uint32_t> entries = build(c.others, c.firstOther, c.spacing);
        FatEntryTable table(count, kEnd);
        for (const uint32_t value : entries) table.append(value);
        table.append(12345);  // past the count: not taken
        ASSERT_EQ(table.size(), count) << c.name;
        // A null pointer is how the table says that it is packed. Code that wants the plain array
        // has to check for this and otherwise go through at.
        EXPECT_EQ(table.wholeEntries() == nullptr, c.packed) << c.name;
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(table.at(i), entries[i]) << c.name << " entry " << i;
        if (!c.packed) {
            // Once the table is whole, the array must hold the entries from before the turn as
            // well as those after it, in their normal positions.
            EXPECT_TRUE(std::equal(entries.begin(), entries.end(), table.wholeEntries())) << c.name;
        }
    }
}

TEST(FatEntryTable, StretchesOfFreeEntriesAndOfFilesReadBackAsGiven)
{
    // A card's FAT is mostly long stretches of free entries and of files
    // (links to the next, an end mark), which the table keeps by the word of
    // 32 entries; stretches that begin and end anywhere, others among them,
    // and a last word of any length must read back exactly.
    constexpr uint32_t kEnd = 0x0FFFFFFF;
    // A file links each cluster to the next and ends with an end mark, a fragment links elsewhere
    // and also ends with an end mark. Only the inner links of a fragment have to be kept aside.
    struct Stretch {
        enum Kind { Free, File, Fragment } kind;
        uint32_t length;
    };
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
    };
    using S = Stretch;
    // The second row has 2247 entries, 70 full words of 32 and a rest of 7. The row with fragments
    // holds 628 values that do not pack among 2663 entries and is still expected to be packed, so
    // the share of one eighth that marks the turn for 20000 entries does not carry over to a table
    // this small.
    const Case cases[] = {
        {"one free stretch, words whole", {{S::Free, 4096}}},
        {"one file, a last word of 7", {{S::File, 32 * 70 + 7}}},
        {"files and gaps off the words",
         {{S::Free, 3}, {S::File, 100}, {S::Free, 61}, {S::File, 1000}, {S::Free, 2000}}},
        {"fragments across blocks",
         {{S::File, 500}, {S::Fragment, 30}, {S::Free, 1500}, {S::Fragment, 600}, {S::File, 33}}},
        {"a file of one cluster per word", {{S::File, 1}, {S::Free, 31}, {S::File, 1}, {S::Free, 31}, {S::File, 1}}},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        std::vector<uint32_t> entries;
        for (const Stretch& stretch : c.stretches) {
            for (uint32_t k = 0; k < stretch.length; ++k) {
                const auto i = static_cast<uint32_t>(entries.size());
                const bool last = k + 1 == stretch.length;
                switch (stretch.kind) {
                case S::Free: entries.push_back(0); break;
                case S::File: entries.push_back(last ? kEnd : i + 1); break;
                // The target is at least i + 2, so it can never be the next entry by chance and be
                // packed as a plain link.
                case S::Fragment: entries.push_back(last ? kEnd : i + 2 + rng() % 5000); break;
                }
            }
        }
        const auto count = static_cast<uint32_t>(entries.size());
        FatEntryTable table(count, kEnd);
        for (const uint32_t value : entries) table.append(value);
        ASSERT_EQ(table.size(), count) << c.name;
        EXPECT_EQ(table.wholeEntries(), nullptr) << c.name;
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(table.at(i), entries[i]) << c.name << " entry " << i;
    }
}

// ---------------------------------------------------------------- lost chains

TEST(LostChains, FindsChainsWithoutPredecessorAndDropsLoopsAndDeadEnds)
{
    // FAT16's end mark, written short to keep the table below readable. Entries that are not
    // assigned stay 0, so the chains are surrounded by free clusters.
    const uint32_t E = 0xFFFF;
    std::vector<uint32_t> entries(40, 0);
    entries[0] = 0xFFF8, entries[1] = E;
    entries[2] = 3, entries[3] = E;         // lost chain 2-3
    entries[5] = 6, entries[6] = 5;         // loop 5-6-5
    entries[7] = 8;                         // runs into free cluster 8
    entries[9] = 10, entries[10] = 0xFFF7;  // runs into a bad mark
    entries[11] = 12, entries[12] = E;      // 11-12 and 13-12 cross-linked
    entries[13] = 12;
    entries[14] = 15, entries[15] = 16, entries[16] = 15;  // runs into a loop
    entries[17] = E;                                       // flagged by the caller
    entries[18] = 30, entries[30] = E;                     // head below the limit, tail above
    entries[31] = 32, entries[32] = E;                     // head above the limit
    entries[20] = 0xFFF0;                                  // reserved value: out of range
    const auto fat = decode(encode(entries, PartitionType::FAT16Small), PartitionType::FAT16Small);
    std::vector<bool> flags(40, 0);
    // A flagged cluster is one that the caller has already accounted for. 17 would otherwise be
    // reported as a chain of one cluster.
    flags[17] = 1;

    // The limit of 25 applies to where a chain begins, not to where it leads: 18 is below it and
    // brings along 30, while 31 is above it and is left out together with 32. The loop 5-6 has no
    // cluster without a predecessor and so offers no place to start.
    const auto chains = lostChains(*fat, 25, flags);
    // Chains come in the order of their heads. Cluster 12 appears twice, because 11 and 13 both
    // link to it and neither has a predecessor; the search reports both and leaves the choice to
    // the caller.
    EXPECT_EQ(chains, (std::vector<ClusterList>{{2, 3}, {11, 12}, {13, 12}, {18, 30}}));
}

TEST(LostChains, HeadsPointedToByEntry0Or1AreNotLost)
{
    // A FAT12 table long enough that the media mark FF8 and the end mark FFF
    // in entries 0 and 1 are cluster numbers too.
    std::vector<uint32_t> entries(0x1000, 0);
    entries[0] = 0xFF8, entries[1] = 0xFFF;
    entries[0xFF0] = 0xFFF;
    // Entry 0 holds 0xFF8, which is also the number of this cluster, so it counts as pointed to
    // and is no head. 0xFF0 has no such predecessor and remains the only lost chain.
    entries[0xFF8] = 0xFFF;
    const auto fat = decode(encode(entries, PartitionType::FAT12), PartitionType::FAT12);
    std::vector<bool> flags(fat->getEntryCount(), 0);
    std::vector<bool> referenceFlags = flags;
    // The limit is far past the 4096 entries, so the search has to stop at the end of the table by
    // itself.
    EXPECT_EQ(lostChains(*fat, 0xFFFFFFFF, flags), (std::vector<ClusterList>{{0xFF0}}));
    EXPECT_EQ(referenceLostChains(*fat, 0xFFFFFFFF, referenceFlags), (std::vector<ClusterList>{{0xFF0}}));
}

TEST(LostChains, HeadsOnlyWithinTheCallersFlags)
{
    std::vector<uint32_t> entries(20, 0);
    entries[0] = 0xFFF8, entries[1] = 0xFFFF;
    entries[2] = 15, entries[15] = 0xFFFF;  // the tail lies beyond a 10-flag array
    entries[12] = 0xFFFF;                   // a head beyond it
    const auto fat = decode(encode(entries, PartitionType::FAT16Small), PartitionType::FAT16Small);
    // Ten flags for a table of twenty entries. Heads are looked for only where there is a flag, so
    // 12 is not reported although the limit is 20; following 2 to its tail at 15 must not look up
    // a flag that does not exist.
    std::vector<bool> flags(10, 0);
    EXPECT_EQ(lostChains(*fat, 20, flags), (std::vector<ClusterList>{{2, 15}}));
}

TEST(LostChains, NothingFromAnInvalidOrCancelledCopy)
{
    std::vector<uint32_t> entries = {0xFFF8, 0xFFFF, 0xFFFF, 0xFFFF};
    const auto valid = decode(encode(entries, PartitionType::FAT16Small), PartitionType::FAT16Small);
    std::vector<bool> flags(4, 0);
    // The flag makes the search return nothing. It can be taken back: after setCancel(0) the same
    // copy yields both chains, clusters 2 and 3, each of one cluster.
    valid->setCancel(1);
    EXPECT_TRUE(lostChains(*valid, 4, flags).empty());
    valid->setCancel(0);
    EXPECT_EQ(lostChains(*valid, 4, flags).size(), 2u);

    // The same table with a wrong media mark. The end marks in entries 2 and 3 are still in the
    // bytes, but an invalid copy offers no chains.
    entries[0] = 0xFFF0;
    const auto invalid = decode(encode(entries, PartitionType::FAT16Small), PartitionType::FAT16Small);
    std::vector<bool> none(4, 0);
    EXPECT_TRUE(lostChains(*invalid, 4, none).empty());
}

// A random table with what damaged cards hold: chains that end well, loops,
// cross-links, links into free clusters, bad and reserved marks, values past
// the table, long free stretches, and now and then a broken header.
std::vector<uint32_t> randomTable(std::mt19937& rng, const TypeMarks& marks, uint32_t count)
{
    // The count has to be at least 3, since further down pick gets count - 2 as its bound and a
    // bound of 0 would divide by zero. The callers ensure this by starting their counts at 3.
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(rng() % bound); };
    std::vector<uint32_t> entries(count, 0);
    // One table in twenty gets an arbitrary value here, and likewise for entry 1, which usually
    // makes the copy invalid. The searches must then agree on finding nothing.
    entries[0] = chance(95) ? marks.media : pick(marks.end + 1);
    entries[1] = chance(95) ? marks.end : pick(marks.end + 1);

    std::vector<uint32_t> clusters;
    const uint32_t freeStretch = chance(30) ? pick(count) : 0;  // leaves whole blocks free
    // Leaves out a third of the table, starting at freeStretch, so those clusters can get no entry
    // of their own. With 300 entries and a stretch at 0, clusters 2 to 99 stay free and the chains
    // lie in 100 to 299; links may still lead into the free part.
    for (uint32_t c = 2; c < count; ++c)
        if (c < freeStretch || c >= freeStretch + count / 3) clusters.push_back(c);
    std::shuffle(clusters.begin(), clusters.end(), rng);
    // Keeps 20 to 99 percent of the clusters. Because they were shuffled before, those dropped are
    // scattered holes and the chains jump about the table.
    clusters.resize(clusters.size() * (20 + pick(80)) / 100);

    // Values at the edges of what a link can be: below the first cluster, the marks themselves, a
    // reserved value, the last end value but one, and numbers just past the table.
    const uint32_t specials[] = {0, 1, marks.bad, marks.media, marks.bad - 3, marks.end - 1, count, count + 7};
    size_t next = 0;
    while (next < clusters.size()) {
        // Chains are mostly 1 to 8 clusters long; one in ten may reach 200. The cut to the
        // clusters that are left keeps the last chain inside the vector.
        const size_t length = std::min<size_t>(1 + pick(chance(10) ? 200 : 8), clusters.size() - next);
        for (size_t i = next; i + 1 < next + length; ++i) entries[clusters[i]] = clusters[i + 1];
        uint32_t& last = entries[clusters[next + length - 1]];
        // Decides how the chain ends: 65 in 100 with an end mark, 10 with a link back into itself,
        // 15 with a link to an arbitrary cluster and 10 with one of the special values, masked to
        // the width of the type.
        const int kind = static_cast<int>(pick(100));
        if (kind < 65)
            last = marks.end;
        else if (kind < 75)
            last = clusters[next + pick(static_cast<uint32_t>(length))];  // loop
        else if (kind < 90)
            last = 2 + pick(count - 2);  // cross-link, or into a free cluster
        else
            last = specials[pick(std::size(specials))] & marks.end;
        next += length;
    }
    return entries;
}

// Compares the search with a reference on tables of four types, so a faster way of searching can
// be changed freely as long as it reports the same chains in the same order.
TEST(LostChains, EqualsTheStepByStepSearchOnRandomTables)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4000; ++round) {
        const TypeMarks& marks = kAllMarks[round % std::size(kAllMarks)];
        const uint32_t count = 3 + rng() % (round % 20 == 0 ? 2000 : 300);
        const std::vector<uint32_t> entries = randomTable(rng, marks, count);
        // The generator goes along as noise, so the FAT32 and exFAT entries also carry random
        // upper bits that must not influence the result.
        const auto fat = decode(encode(entries, marks.type, &rng), marks.type);
        ASSERT_EQ(fat->getEntryCount(), count);

        std::vector<bool> flags(count, 0);
        // Flags about one cluster in ten without regard to the chains, so heads, middles and tails
        // can all be hit.
        for (size_t i = 0; i < flags.size(); ++i) flags[i] = rng() % 10 == 0;
        // Taken before either search runs, so both start from the same flags.
        std::vector<bool> referenceFlags = flags;
        // A quarter of the rounds use an arbitrary limit from 0 to a little past the table; the
        // others search all of it.
        const uint32_t limit = (rng() % 4 == 0) ? static_cast<uint32_t>(rng() % (count + 10)) : count;

        const auto expected = referenceLostChains(*fat, limit, referenceFlags);
        const auto actual = lostChains(*fat, limit, flags);
        ASSERT_EQ(actual, expected) << "round " << round << " type " << marks.type << " count " << count;
    }
}

// The chain follower written the plain way: a loop found by searching the
// chain built so far.
FATData::ChainEnd referenceFollow(const FATData& fat, ClusterList& out, uint32_t first,
                                  const FATData::ChainRules& rules)
{
    // Starts with the copy under test and can change to the fallback once. From then on the rest
    // of the chain is read from the fallback, with no way back.
    const FATData* copy = &fat;
    for (uint32_t cluster = first;;) {
        // Checked before the cluster is appended, so a broken chain holds the clusters met up to
        // the break and not the one that broke it. The order matters too: the range is tested
        // before the entry is read.
        if (cluster < 2 || cluster > rules.lastCluster || !copy->isUsedOrEnd(cluster) ||
            std::find(out.begin(), out.end(), cluster) != out.end())
            return FATData::ChainEnd::Broken;
        out.push_back(cluster);
        // The end mark is looked at before the maximum. A chain with exactly maxClusters clusters
        // whose last one carries the mark is complete; only one that would go on is broken.
        if (copy->isEndOfChain(cluster)) return FATData::ChainEnd::EndMark;
        if (out.size() >= rules.maxClusters) return FATData::ChainEnd::Broken;
        uint32_t next = copy->getEntry(cluster);
        // A link out of range gets a second chance: the same cluster's entry is read from the
        // fallback. If that one leads nowhere either, the checks at the top of the loop end the
        // chain.
        if (next > rules.lastCluster && rules.fallback && copy == &fat) {
            copy = rules.fallback;
            next = copy->getEntry(cluster);
        }
        cluster = next;
    }
}

TEST(FollowChain, EqualsThePlainFollowerOnRandomTablesAndLongRuns)
{
    // Random tables hold loops, cross-links and chains into free clusters; the
    // long runs (a file of many consecutive clusters, one of many fragments)
    // make the follower change how it remembers the clusters met, before and
    // after a loop back into them.
    std::mt19937 rng(77);
    for (int round = 0; round < 3000; ++round) {
        const TypeMarks& marks = kAllMarks[round % std::size(kAllMarks)];
        const uint32_t count = 3 + rng() % (round % 10 == 0 ? 20000 : 300);
        std::vector<uint32_t> entries = randomTable(rng, marks, count);
        if (round % 10 == 0 && count > 1000) {
            // One long chain from cluster 2: consecutive, or every 7th cluster,
            // ending in an end mark or looping back.
            const uint32_t step = round % 20 == 0 ? 1 : 7;
            // Written over the random table, so other chains may still link into this one. With
            // step 1 it is a file in one piece, 2, 3, 4; with step 7 each cluster is a fragment,
            // 2, 9, 16.
            uint32_t c = 2;
            for (; c + step < count; c += step) entries[c] = c + step;
            // Either the end mark or a link to some cluster from 2 to c. With step 1 that is
            // always back into the chain itself; with step 7 it may also hit a cluster between the
            // fragments.
            entries[c] = rng() % 2 ? marks.end : 2 + rng() % (c - 1);
        }
        const auto fat = decode(encode(entries, marks.type), marks.type);
        std::vector<uint32_t> other = entries;
        // The fallback agrees with the table except for up to 20 entries, some of which may point
        // past the end. Entries 0 and 1 are left alone, so both copies have the same header.
        for (int k = 0; k < 20; ++k) other[2 + rng() % (count - 2)] = 2 + rng() % (count + 20);
        const auto fallback = decode(encode(other, marks.type), marks.type);
        FATData::ChainRules rules;
        // A quarter of the rounds put the last cluster somewhere inside the table, so links that
        // the table could hold become out of range and bring the fallback into play.
        rules.lastCluster = static_cast<uint32_t>(rng() % 4 == 0 ? rng() % count : count - 1);
        rules.maxClusters = rng() % 3 == 0 ? 1 + rng() % 50 : UINT64_MAX;
        rules.fallback = rng() % 2 ? fallback.get() : nullptr;
        for (const uint32_t first : {2u, static_cast<uint32_t>(2 + rng() % (count - 2))}) {
            // The follower appends to the list it is given. The 99 stands for clusters already
            // there: it must survive, must not be taken for a loop when the chain passes cluster
            // 99, and must not count towards maxClusters. The reference searches its whole list,
            // so it starts empty and gets the 99 put in front afterwards.
            ClusterList actual = {99}, expected;
            const FATData::ChainEnd end = fat->followChain(actual, first, rules);
            const FATData::ChainEnd expectedEnd = referenceFollow(*fat, expected, first, rules);
            expected.insert(expected.begin(), 99u);
            ASSERT_EQ(actual, expected) << "round " << round << " from " << first;
            ASSERT_EQ(end, expectedEnd) << "round " << round << " from " << first;
        }
    }
}

// ---------------------------------------------------------------- real cards

// Every FAT copy of a card image, decoded.
std::vector<std::unique_ptr<FATData>> readFATCopies(const CardManifest& card, uint32_t type)
{
    constexpr uint32_t kSectorSize = 512;
    const CardGeometry& geometry = card.geometry;
    std::ifstream in(card.image, std::ios::binary);
    std::vector<std::unique_ptr<FATData>> fats;
    for (uint32_t copy = 0; copy < geometry.fatCount; ++copy) {
        // Widened to 64 bits before multiplying, as is done for positions in the image, which are
        // counted in bytes and not in sectors.
        std::vector<uint8_t> raw(uint64_t{geometry.sectorsPerFat} * kSectorSize);
        in.seekg(static_cast<std::streamoff>(geometry.fatLba(copy) * kSectorSize));
        in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
        // A short read leaves the stream in a failed state, so a wrong geometry or a truncated
        // image shows up here and not as an odd table later.
        EXPECT_TRUE(in.good());
        fats.push_back(decode(raw, type));
    }
    return fats;
}

// A follower for intact chains, independent of FATData::followChain. The link is taken in the loop
// body and appended in the loop's last part: with 2 linking to 3 and 3 an end, the list grows from
// {2} to {2, 3}. The bound on the size stops a loop, which then fails the check for an end mark.
ClusterList followChain(const FATData& fat, uint32_t first)
{
    ClusterList chain = {first};
    for (uint32_t c = first; fat.isChainLink(c) && chain.size() <= fat.getEntryCount(); chain.push_back(c))
        c = fat.getEntry(c);
    EXPECT_TRUE(fat.isEndOfChain(chain.back()));
    return chain;
}

TEST(RealFatCard, ChainsAndLostChainsMatchWhatMtoolsShows)
{
    for (const char* tool : {"mkfs.fat", "mcopy", "mshowfat", "mdel", "mmd"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Case {
        int fatType;
        uint64_t sizeBytes;
        uint32_t type;
    };
    const Case cases[] = {{12, 2u << 20, PartitionType::FAT12},
                          {16, 20u << 20, PartitionType::FAT16},
                          {32, 64u << 20, PartitionType::FAT32LBA}};
    ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE("FAT" + std::to_string(c.fatType));
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.sizeBytes = c.sizeBytes;
        // With one sector per cluster, 64 MiB give about 130000 clusters, well above the 65525
        // that FAT32 needs at the least.
        spec.sectorsPerCluster = 1;  // many clusters, FAT12 entries at odd and even numbers
        spec.writeFile("A.BIN", 3000)
            .writeFragmented("D.BIN", 25000, "B.BIN", "C.BIN")
            .makeFolder("SUB")
            .writeFile("SUB/E.BIN", 1500);
        const CardManifest card = buildTestCard(spec, scratch.file("fat" + std::to_string(c.fatType) + ".img"));

        // The chains mshowfat listed for every live file and folder.
        std::map<std::string, ClusterList> expected;
        // Deleted files are left out, since their chains are no longer in the FAT.
        for (const CardFile& file : card.files)
            if (!file.deleted) expected[file.path] = file.clusters;
        for (const CardFolder& folder : card.folders) expected[folder.path] = folder.clusters;
        // The checks below are worth little if the chains are all consecutive, so the test stops
        // if this file did not come out fragmented.
        ASSERT_FALSE(card.file("D.BIN").contiguous());

        const auto fats = readFATCopies(card, c.type);
        ASSERT_EQ(fats.size(), 2u);
        for (const auto& fat : fats) {
            EXPECT_TRUE(fat->isValid());
            EXPECT_TRUE(fat->hasUsedChains(fat->getEntryCount() - 1));
            EXPECT_EQ(entriesOf(*fat), entriesOf(*fats[0])) << "the copies agree";
        }
        const FATData& fat = *fats[0];
        for (const auto& [path, chain] : expected) EXPECT_EQ(followChain(fat, chain.front()), chain) << path;

        // On an intact card every file and folder chain is headless in the
        // FAT (directory entries point to the heads), so the search finds
        // exactly those; flagged clusters are left out: a file's, and the
        // FAT32 root's, as an analyser flags them after its directory walk.
        std::vector<bool> flags(fat.getEntryCount(), 0);
        // Flags the whole chain of one live file, which must then be missing from the result. It
        // is left out of the wanted chains further down for the same reason.
        for (const uint32_t cluster : expected.at("C.BIN")) flags[cluster] = 1;
        // A root cluster of 0 means that the root directory has no chain, as on FAT12 and FAT16,
        // so there is nothing to flag.
        if (card.geometry.rootCluster != 0) flags[card.geometry.rootCluster] = 1;
        auto found = lostChains(fat, fat.getEntryCount(), flags);
        std::vector<ClusterList> wanted;
        for (const auto& [path, chain] : expected)
            if (path != "C.BIN") wanted.push_back(chain);
        // The search reports chains by their position in the FAT while the map is ordered by path,
        // so both sides are sorted before they are compared.
        std::sort(found.begin(), found.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(found, wanted);
    }
}

// ---------------------------------------------------------------- snapshot

FATDataListPtr listOf(const std::vector<std::vector<uint32_t>>& tables)
{
    auto list = std::make_shared<FATDataList>();
    for (const auto& entries : tables)
        list->push_back(
            std::shared_ptr<FATData>(decode(encode(entries, PartitionType::FAT16Small), PartitionType::FAT16Small)));
    return list;
}

// These tables have 5, 8, 6, 7 and 9 entries. Tests recognise a copy by this length, so a table
// added here needs one of its own.
const std::vector<uint32_t> kValidA = {0xFFF8, 0xFFFF, 0, 0, 0};
const std::vector<uint32_t> kValidB = {0xFFF8, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0};
// 0xFFF0 is not the FAT16 media mark, which is what makes this table and the two after it invalid.
const std::vector<uint32_t> kInvalidC = {0xFFF0, 0xFFFF, 0, 0, 0, 0};
const std::vector<uint32_t> kInvalidD = {0xFFF0, 0xFFFF, 0, 0, 0, 0, 0};
const std::vector<uint32_t> kInvalidE = {0xFFF0, 0xFFFF, 0, 0, 0, 0, 0, 0, 0};

TEST(FATTableInfoSnapshot, PicksCopiesAsTheAnalysersDo)
{
    struct Case {
        // First is the first valid copy and next is the valid one after it; where there is none,
        // either falls back to the last copy in the list. With three invalid copies both therefore
        // give index 2, and with a single copy both give index 0.
        std::vector<std::vector<uint32_t>> tables;
        size_t first, next;  // index of the expected copy
    };
    // Every table of a case has its own length, which tells the copies apart.
    const Case cases[] = {
        {{kInvalidC, kValidA, kValidB}, 1, 2},
        {{kValidA, kInvalidC, kInvalidD}, 0, 2},  // no second valid copy: the last one
        {{kInvalidC, kInvalidD, kInvalidE}, 2, 2},
        {{kValidB}, 0, 0},
    };
    for (const Case& c : cases) {
        const FATDataListPtr list = listOf(c.tables);
        const FATTableInfo info(list, 100, 4, 512);
        EXPECT_EQ(info.getFATData(GET_FATDATA_FIRST)->getEntryCount(), c.tables[c.first].size());
        EXPECT_EQ(info.getFATData(GET_FATDATA_NEXT)->getEntryCount(), c.tables[c.next].size());
        // A value outside the enumeration is treated like GET_FATDATA_NEXT and neither throws nor
        // returns null.
        EXPECT_EQ(info.getFATData(static_cast<GET_FATDATA>(7))->getEntryCount(), c.tables[c.next].size());
        // selectFATData returns the list's own object, so pointers can be compared. The snapshot
        // holds objects of its own, which is why it is checked by length above.
        EXPECT_EQ(selectFATData(list, GET_FATDATA_FIRST), (*list)[c.first]);
        EXPECT_EQ(selectFATData(list, GET_FATDATA_NEXT), (*list)[c.next]);
        EXPECT_EQ(info.getFATNumberOfIndex(), c.tables[c.first].size()) << "sized by the first copy picked";
    }
}

TEST(FATTableInfoSnapshot, OwnsDeepCopiesOfTheFatCopies)
{
    const FATDataListPtr list = listOf({kValidB, kInvalidC});
    const FATTableInfo info(list, 100, 4, 512);
    const FATDataPtr copy = info.getFATData(GET_FATDATA_FIRST);
    EXPECT_NE(copy, (*list)[0]);
    (*list)[0]->load(encode(kValidA, PartitionType::FAT16Small).data(), 10, PartitionType::FAT16Small);
    // The list's copy has been reloaded with another table and is now released. The snapshot must
    // still show the eight entries that it saw when it was built.
    list->clear();
    EXPECT_EQ(entriesOf(*copy), kValidB);
}

TEST(FATTableInfoSnapshot, WithoutCopiesEveryClusterIsAccountedFor)
{
    // A null list and an empty one must behave alike, so users of the snapshot need no check
    // before they ask it.
    for (const FATDataListPtr& list : {FATDataListPtr(), std::make_shared<FATDataList>()}) {
        const FATTableInfo info(list, 100, 4, 512);
        EXPECT_EQ(info.getFATNumberOfIndex(), 0u);
        EXPECT_EQ(info.getFATData(GET_FATDATA_FIRST), nullptr);
        // A cluster outside the table counts as one to skip, and without a table that is true of
        // all of them. An analyser therefore examines nothing instead of everything.
        EXPECT_EQ(info.isSkipAnalyzeCluster(2u), 1);
        EXPECT_EQ(info.isSkipAnalyzeCluster(std::vector<uint32_t>{0}), 1);
        // Starts with two elements to show that the call replaces what the vector held and does
        // not merely add to it.
        std::vector<bool> table = {true, true};
        info.GetFATSkipTable(table);
        EXPECT_TRUE(table.empty());
        const FATTableInfo copy(info);
        EXPECT_EQ(copy.getFATData(GET_FATDATA_FIRST), nullptr);
        EXPECT_EQ(copy.getFATNumberOfIndex(), 0u);
    }
}

TEST(FATTableInfoSnapshot, SkipTableFlagsClustersInsideTheTableOnly)
{
    FATTableInfo info(listOf({kValidB}), 100, 4, 512);  // 8 entries
    info.SetFATSkipTable(3u, 1);
    // Any value other than 0 sets the flag, and 9 reads back as a plain 1. Clusters outside the
    // table are passed over without stopping the rest of the list, so 5 and 6 are set all the
    // same.
    info.SetFATSkipTable(std::vector<uint32_t>{5, 6, 8, 0xFFFFFFFF}, 9);  // 8 and up are outside
    info.SetFATSkipTable(6u, 0);
    std::vector<bool> table;
    info.GetFATSkipTable(table);
    EXPECT_EQ(table, (std::vector<bool>{0, 0, 0, 1, 0, 1, 0, 0}));
    // 3 and 5 remain: 6 was set and cleared again, and 8 and 0xFFFFFFFF were never stored.
    EXPECT_EQ(info.getFlaggedClusterCount(), 2u);

    struct Case {
        std::vector<uint32_t> clusters;
        int skip;
    };
    // One flagged or outside cluster is enough to skip the whole list. An empty list is skipped as
    // well, since it has nothing to examine.
    const Case cases[] = {{{}, 1}, {{2, 4, 7}, 0}, {{2, 3}, 1}, {{2, 8}, 1}, {{0xFFFFFFFF}, 1}};
    for (const Case& c : cases) EXPECT_EQ(info.isSkipAnalyzeCluster(c.clusters), c.skip) << c.clusters.size();
    EXPECT_EQ(info.isSkipAnalyzeCluster(5u), 1);
    EXPECT_EQ(info.isSkipAnalyzeCluster(7u), 0);
    EXPECT_EQ(info.isSkipAnalyzeCluster(8u), 1);

    // A copy takes the flags along, and from then on each keeps its own.
    FATTableInfo copy(info);
    copy.SetFATSkipTable(7u, 1);
    EXPECT_EQ(copy.isSkipAnalyzeCluster(3u), 1);
    EXPECT_EQ(copy.getFlaggedClusterCount(), 3u);
    EXPECT_EQ(info.isSkipAnalyzeCluster(7u), 0);
    EXPECT_EQ(copy.getFATNumberOfIndex(), 8u);
}

TEST(FATTableInfoSnapshot, SkipFlagsAcrossWordBoundariesAgreeWithASimpleModel)
{
    // The flags are packed; set and clear around the packing's boundaries,
    // the table's last cluster and one past it, and compare every flag and
    // the count with a plain model, in the table and in a copy of it.
    std::vector<uint32_t> entries(200, 0);
    entries[0] = 0xFFF8, entries[1] = 0xFFFF;
    FATTableInfo info(listOf({entries}), 100, 4, 512);
    std::vector<bool> model(entries.size(), false);
    struct Step {
        uint32_t cluster;
        int flag;
    };
    // 63 and 64, 127 and 128, and 191 and 192 are neighbours on the two sides of a 64-bit word. 64
    // is cleared twice, 63 set twice and 130 cleared without having been set, so a count that
    // follows the calls and not the changes would go wrong. At the end 63, 65, 128, 191, 192 and
    // 199 are set, which makes 6.
    const Step steps[] = {{0, 1},  {63, 1}, {64, 1}, {65, 7},  {127, 1}, {128, 1}, {199, 1}, {200, 1},
                          {64, 0}, {64, 0}, {63, 1}, {127, 0}, {191, 1}, {192, 1}, {0, 0},   {130, 0}};
    for (const Step& step : steps) {
        info.SetFATSkipTable(step.cluster, step.flag);
        if (step.cluster < model.size()) model[step.cluster] = step.flag != 0;
    }
    const FATTableInfo copy(info);
    for (const FATTableInfo* table : {static_cast<const FATTableInfo*>(&info), &copy}) {
        std::vector<bool> flags;
        table->GetFATSkipTable(flags);
        ASSERT_EQ(flags.size(), model.size());
        for (uint32_t c = 0; c < model.size(); ++c) {
            EXPECT_EQ(table->isSkipAnalyzeCluster(c), model[c] ? 1 : 0) << c;
            EXPECT_EQ(flags[c], model[c] ? 1 : 0) << c;
        }
        // Cluster 200 lies one past the table. It answers 1 although the step that flagged it
        // stored nothing, which is why the model leaves it out of the count.
        EXPECT_EQ(table->isSkipAnalyzeCluster(200u), 1);
        EXPECT_EQ(table->getFlaggedClusterCount(), static_cast<uint32_t>(std::count(model.begin(), model.end(), true)));
    }
}

TEST(FATTableInfoSnapshot, FlagsWrittenByTheOwnerCanBeReadMeanwhile)
{
    std::vector<uint32_t> entries(50000, 0);
    entries[0] = 0xFFF8, entries[1] = 0xFFFF;
    FATTableInfo info(listOf({entries}), 100, 4, 512);
    // One thread writes while this one reads, without a lock in the test. Flags are only ever set
    // here, so the count can only grow.
    std::thread owner([&] {
        for (uint32_t c = 0; c < entries.size(); ++c) info.SetFATSkipTable(c, 1);
    });
    uint32_t seen = 0;
    std::vector<bool> table;
    while (seen < entries.size()) {
        const uint32_t now = info.getFlaggedClusterCount();
        ASSERT_GE(now, seen);
        seen = now;
        info.GetFATSkipTable(table);
        // The copy is made after the count was read, so it must hold at least that many flags. A
        // copy with fewer would have lost some that were already visible.
        FATTableInfo copy(info);
        ASSERT_GE(copy.getFlaggedClusterCount(), seen);
    }
    // Once the writer has finished, every flag must be there and not just the right count.
    owner.join();
    info.GetFATSkipTable(table);
    EXPECT_EQ(std::count(table.begin(), table.end(), 1), static_cast<long>(entries.size()));
}

TEST(FATTableInfoConversion, ClustersAndSectorsConvertIn64Bits)
{
    // The data area starts at sector 1000 with 8 sectors per cluster, and its first cluster is 2,
    // so a cluster lies at 1000 + (cluster - 2) * 8. The table has only five entries, yet far
    // higher clusters convert: the conversion does not look at the table.
    const FATTableInfo info(listOf({kValidA}), 1000, 8, 512);
    struct ClusterCase {
        uint32_t cluster;
        uint64_t lba;
    };
    const ClusterCase clusters[] = {
        {2, 1000},
        {3, 1008},
        {0x20000001, 1000 + 0x1FFFFFFFull * 8},  // past 2^32 sectors
        {0xFFFFFFFF, 1000 + 0xFFFFFFFDull * 8},
    };
    for (const ClusterCase& c : clusters) EXPECT_EQ(info.convertClusterToLBA(c.cluster), c.lba) << c.cluster;
    // 0 and 1 name no cluster of the data area.
    for (const uint32_t cluster : {0u, 1u})
        EXPECT_EQ(expectCode([&] { info.convertClusterToLBA(cluster); }), LkError::InvalidParameter) << cluster;

    struct LbaCase {
        uint64_t lba;
        uint32_t cluster;
    };
    // Sectors before the data area belong to no cluster and give 0. From there on it is (lba -
    // 1000) / 8 + 2, rounded down: 1007 is still the last sector of cluster 2 and 1008 the first
    // of 3. The last row is the final sector of the highest cluster that fits in 32 bits.
    const LbaCase lbas[] = {
        {0, 0},
        {999, 0},
        {1000, 2},
        {1007, 2},
        {1008, 3},
        {(1ull << 32) + 1000, 0x20000002},  // the low 32 bits alone would give cluster 2
        {1000 + 0xFFFFFFFDull * 8 + 7, 0xFFFFFFFF},
    };
    for (const LbaCase& c : lbas) EXPECT_EQ(info.convertLBAToCluster(c.lba), c.cluster) << c.lba;

    // One cluster further would be number 0x100000000, which no longer fits in 32 bits and must
    // raise an error instead of wrapping round to 0.
    EXPECT_EQ(expectCode([&] { info.convertLBAToCluster(1000 + 0xFFFFFFFEull * 8); }), LkError::InvalidParameter);
    const FATTableInfo noGeometry(listOf({kValidA}), 1000, 0, 512);
    EXPECT_EQ(expectCode([&] { noGeometry.convertLBAToCluster(5000); }), LkError::InvalidParameter);
    // With 0 sectors per cluster no cluster can be computed, but a sector before the data area
    // still gets its 0, so that case is decided before the geometry is needed.
    EXPECT_EQ(noGeometry.convertLBAToCluster(10), 0u);
    const FATTableInfo farHeap(listOf({kValidA}), UINT64_MAX - 4, 8, 512);
    // Cluster 3 would start 8 sectors after a point only 4 below the largest 64-bit value, so the
    // sum must be caught before it wraps. Cluster 2 adds nothing and still converts.
    EXPECT_EQ(expectCode([&] { farHeap.convertClusterToLBA(3); }), LkError::InvalidParameter);
    EXPECT_EQ(farHeap.convertClusterToLBA(2), UINT64_MAX - 4);
}

// ---------------------------------------------------------------- analyser interface

// The smallest analyser: its analysis sets a level or fails as told.
class FakeAnalyser : public FATRescueInterface {
public:
    E_RESCUE_LEVEL levelToSet = RESCUE_LEVEL_FAT_TABLE_ENTRIES;
    bool fail = false;

    void setArchiveFileInfo(uint32_t, uint32_t) override {}
    LKSPCriticalSection* getCriticalSection() override { return &criticalSection; }
    E_RESCUE_LEVEL execute(int mode) override
    {
        // Thrown before anything is set, so a failed analysis leaves the level and the last sector
        // and cluster as they were.
        if (fail) throw LkIOException(LkError::NotReady, "stdfatrescue", 321);
        // Only mode 0 analyses; other modes return the level that is already stored. The last
        // sector is above 32 bits to show that it is kept in full width.
        if (mode == 0) {
            setRescueLevel(levelToSet);
            setAvailableLastSector(1ull << 40);
            setAvailableLastCluster(77);
        }
        return getRescueLevel();
    }
    uint64_t convertClusterToLBA(uint32_t) override { return 0; }
    ArchiveFileInfoListPtr getArchiveFileVector() override { return nullptr; }
    void setTempFolder(const char*) override {}
    uint32_t getClusterBufferSize() override { return 0; }
    uint32_t getSectorPerCluster() override { return 0; }
    std::shared_ptr<FATTableInfo> getSkipFATTableInfo() override { return nullptr; }
    uint32_t getRescueProgress() override { return 0; }
    void setCancel(int) override {}
    int getCancel() override { return 0; }

private:
    LKSPCriticalSection criticalSection;
};

TEST(FATRescueInterfaceBase, StartsEmptyAndAnalyzeReturnsTheLevelItSet)
{
    FakeAnalyser analyser;
    EXPECT_EQ(analyser.getRescueLevel(), RESCUE_LEVEL_NONE);
    EXPECT_EQ(analyser.getAvailableLastSector(), 0u);
    EXPECT_EQ(analyser.getAvailableLastCluster(), 0u);
    LKSP_ERR_DETAIL detail;
    // Filled with a value that is no result, so the 0 below shows that getErrDetail writes the
    // field even when no error has been stored.
    detail.errorCode = 99;
    analyser.getErrDetail(detail);
    EXPECT_EQ(detail.errorCode, 0u);

    // Both levels run on the same analyser, so the second shows that a new analysis replaces the
    // level of the one before.
    for (const E_RESCUE_LEVEL level : {RESCUE_LEVEL_FAT_BOOT, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP}) {
        analyser.levelToSet = level;
        EXPECT_EQ(analyser.analyzeRescueLevel(), level);
        EXPECT_EQ(analyser.getRescueLevel(), level);
    }
    EXPECT_EQ(analyser.getAvailableLastSector(), 1ull << 40);
    EXPECT_EQ(analyser.getAvailableLastCluster(), 77u);
}

TEST(FATRescueInterfaceBase, AnalysisErrorsPassOnWithTheirCodeFileAndLine)
{
    FakeAnalyser analyser;
    analyser.fail = true;
    try {
        analyser.analyzeRescueLevel();
        FAIL() << "no exception";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::NotReady);
        EXPECT_STREQ(error.getErrorFileName(), "stdfatrescue");
        EXPECT_EQ(error.getErrorLineNo(), 321u);
        // The test stores the caught error itself, as a caller of the analysis would, and then
        // reads it back as a plain structure. The text is not in the exception's arguments; it
        // comes from the message that belongs to the code.
        analyser.setErrDetail(error);
    }
    LKSP_ERR_DETAIL detail;
    analyser.getErrDetail(detail);
    EXPECT_EQ(detail.errorCode, LkError::NotReady);
    EXPECT_EQ(detail.errorLineNo, 321u);
    EXPECT_STREQ(detail.errorFileName, "stdfatrescue");
    EXPECT_STREQ(detail.errorText, lkErrorMessage(LkError::NotReady));
}

TEST(FATRescueInterfaceBase, StoredErrorIsNeverReadHalfWritten)
{
    FakeAnalyser analyser;
    // The two errors differ in code, file and number, so a mixture of them can be recognised by
    // any one field that does not fit the code.
    const LkIOException first(LkError::NotReady, "exfatrescue", 11);
    const LkIOException second(LkError::InvalidData, "stdfatrescue", 22);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 20000; ++i) analyser.setErrDetail(i % 2 ? first : second);
        done = true;
    });
    while (!done) {
        LKSP_ERR_DETAIL detail;
        analyser.getErrDetail(detail);
        // Until the worker has stored its first error the code is 0, and there is nothing to
        // compare yet.
        if (detail.errorCode == 0) continue;
        // The code decides which of the two errors this must be; the other fields then have to
        // come from the same one.
        const bool isFirst = detail.errorCode == LkError::NotReady;
        ASSERT_EQ(detail.errorLineNo, isFirst ? 11u : 22u);
        ASSERT_STREQ(detail.errorFileName, isFirst ? "exfatrescue" : "stdfatrescue");
    }
    worker.join();
}

}  // namespace
