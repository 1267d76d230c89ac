// The FAT directory-entry evaluation (long names and their checksum, deleted
// and escaped names, name repair), the 8.3 name decoding, and the arithmetic
// of the boot-record rebuild, on hand-made entries and boot records.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "fatbootrebuild.h"
#include "lkspfatrescue/fatdirectoryentry.h"
#include "fatrootsizeprobe.h"
#include "faultsectordevice.h"
#include "lkspcommon/lksectorstream.h"
#include "nameconversion.h"

namespace {

using Entry = std::array<uint8_t, kFatDirectoryEntrySize>;

// A file entry: 11 stored name bytes ("NAME    EXT"), attribute, first
// cluster and size.
Entry fileEntry(const std::string& stored, uint32_t firstCluster, uint32_t size, uint8_t attribute = 0x20)
{
    Entry entry{};
    std::memcpy(entry.data(), stored.data(), 11);
    entry[11] = attribute;
    entry[20] = static_cast<uint8_t>(firstCluster >> 16);
    entry[21] = static_cast<uint8_t>(firstCluster >> 24);
    entry[26] = static_cast<uint8_t>(firstCluster);
    entry[27] = static_cast<uint8_t>(firstCluster >> 8);
    for (int i = 0; i < 4; ++i) entry[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    return entry;
}

// The long-name entries of `name` for a short entry with `checksum`, in the
// order a directory stores them (last part first).
std::vector<Entry> longNameEntries(const std::u16string& name, uint8_t checksum, bool deleted = false)
{
    const size_t parts = (name.size() + 12) / 13;
    std::vector<Entry> entries;
    for (size_t part = parts; part-- > 0;) {
        Entry entry{};
        entry[0] = deleted ? 0xE5 : static_cast<uint8_t>((part + 1) | (part + 1 == parts ? 0x40 : 0));
        entry[11] = 0x0F;
        entry[13] = checksum;
        for (size_t i = 0; i < 13; ++i) {
            const size_t at = part * 13 + i;
            const char16_t unit = at < name.size() ? name[at] : (at == name.size() ? 0 : 0xFFFF);
            const size_t offset = FatDirectoryEntry::kLongNameUnitOffsets[i];
            entry[offset] = static_cast<uint8_t>(unit);
            entry[offset + 1] = static_cast<uint8_t>(unit >> 8);
        }
        entries.push_back(entry);
    }
    return entries;
}

uint8_t checksumOf(const std::string& stored)
{
    std::array<uint8_t, 11> bytes{};
    std::memcpy(bytes.data(), stored.data(), 11);
    return FatDirectoryEntry::shortNameChecksum(bytes);
}

// Feeds the entries to a fresh evaluator; the answer for the last one.
int evaluate(FatEntryEvaluator& evaluator, std::vector<Entry>& entries, int mode)
{
    int answer = 0;
    for (Entry& entry : entries) answer = evaluator.checkDirectoryEntry(FatEntryBytes(entry), mode);
    return answer;
}

TEST(FatEntryEvaluation, LongNamesAreKeptOnlyWithTheRightChecksum)
{
    const std::string stored = "HOLIDA~1JPE";
    struct Case {
        const char* what;
        uint8_t checksum;
        std::string expected;
    };
    const Case cases[] = {
        {"right checksum", checksumOf(stored), "Holiday picture.jpeg"},
        {"wrong checksum", static_cast<uint8_t>(checksumOf(stored) + 1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FatEntryEvaluator evaluator(1000, false);
        std::vector<Entry> entries = longNameEntries(u"Holiday picture.jpeg", c.checksum);
        entries.push_back(fileEntry(stored, 5, 20000));
        EXPECT_EQ(evaluate(evaluator, entries, FatEntryEvaluator::kAllEntries), 1);
        EXPECT_EQ(evaluator.getLongFileName(), c.expected);
    }
}

// A deleted entry has lost its first byte; the checksum is taken with the
// upper-cased first letter of its long name in its place.
TEST(FatEntryEvaluation, DeletedEntriesFindTheirLongNameThroughItsFirstLetter)
{
    const std::string live = "DELETE~1MOV";
    std::string deleted = live;
    deleted[0] = static_cast<char>(0xE5);
    FatEntryEvaluator evaluator(1000, false);
    std::vector<Entry> entries = longNameEntries(u"deleted long name.mov", checksumOf(live), true);
    entries.push_back(fileEntry(deleted, 9, 40000));
    EXPECT_EQ(evaluate(evaluator, entries, FatEntryEvaluator::kDeletedEntries), 1);
    EXPECT_EQ(evaluator.getLongFileName(), "deleted long name.mov");
    EXPECT_EQ(listedShortName(ConstFatEntryBytes(entries.back())), "EELETE~1.MOV");
}

TEST(FatEntryEvaluation, ModesClusterAndSizeTests)
{
    struct Case {
        const char* what;
        std::string stored;
        uint32_t cluster;
        uint32_t size;
        uint8_t attribute;
        int mode;
        int expected;
    };
    const std::string deleted =
        "\xE5"
        "BC     TXT";
    const Case cases[] = {
        {"live in live mode", "ABC     TXT", 5, 10, 0x20, FatEntryEvaluator::kLiveEntries, 1},
        {"live in deleted mode", "ABC     TXT", 5, 10, 0x20, FatEntryEvaluator::kDeletedEntries, 0},
        {"deleted in deleted mode", deleted, 5, 10, 0x20, FatEntryEvaluator::kDeletedEntries, 1},
        {"deleted in live mode", deleted, 5, 10, 0x20, FatEntryEvaluator::kLiveEntries, 0},
        {"size 0", "ABC     TXT", 5, 0, 0x20, FatEntryEvaluator::kAllEntries, 0},
        {"cluster 1", "ABC     TXT", 1, 10, 0x20, FatEntryEvaluator::kAllEntries, 0},
        {"cluster past the card", "ABC     TXT", 1001, 10, 0x20, FatEntryEvaluator::kAllEntries, 0},
        {"last cluster", "ABC     TXT", 1000, 10, 0x20, FatEntryEvaluator::kAllEntries, 1},
        {"directory", "ABC     TXT", 5, 10, 0x10, FatEntryEvaluator::kAllEntries, 0},
        {"volume label", "ABC     TXT", 5, 10, 0x08, FatEntryEvaluator::kAllEntries, 0},
        {"marker file", "MEMSTICKIND", 0, 0, 0x20, FatEntryEvaluator::kMarkerFile, 1},
        {"marker with a size", "MEMSTICKIND", 0, 1, 0x20, FatEntryEvaluator::kMarkerFile, 0},
        {"marker in lower case", "memstickind", 0, 0, 0x20, FatEntryEvaluator::kMarkerFile, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FatEntryEvaluator evaluator(1000, false);
        Entry entry = fileEntry(c.stored, c.cluster, c.size, c.attribute);
        EXPECT_EQ(evaluator.checkDirectoryEntry(FatEntryBytes(entry), c.mode), c.expected);
    }
}

TEST(FatEntryEvaluation, FirstClusterHighWordCountsOnlyOnFat32)
{
    Entry entry = fileEntry("ABC     TXT", 70000, 10);
    FatEntryEvaluator fat32(100000, true);
    EXPECT_EQ(fat32.checkDirectoryEntry(FatEntryBytes(entry), FatEntryEvaluator::kAllEntries), 1);
    EXPECT_EQ(FatDirectoryEntry::decode(ConstFatEntryBytes(entry)).firstCluster(true), 70000u);
    EXPECT_EQ(FatDirectoryEntry::decode(ConstFatEntryBytes(entry)).firstCluster(false), 70000u & 0xFFFF);
}

// Names that are no legal file name are repaired in the directory buffer;
// the name the list shows follows from the repaired bytes.
TEST(FatEntryEvaluation, NamesThatAreNoFileNameAreRepaired)
{
    struct Case {
        std::string stored;
        std::string listed;
    };
    const Case cases[] = {
        {"PHOTO   JPG", "PHOTO.JPG"},
        {"PH?TO   JPG", ".JPG"},      // name unusable, extension fine
        {"PHOTO   J*G", "PHOTO"},     // extension unusable
        {"..\\A    *  ", ".DAT"},     // neither
        {"\xE5H?TO   JPG", "E.JPG"},  // deleted: keeps its deleted mark
        {"\xE5HOTO   J|G", "EHOTO"},
        {"\x05"
         "BC     TXT",
         "\xC3\x95"
         "BC.TXT"},  // escaped 0xE5, code page 850: U+00D5
        {"\x9A"
         "BER    TXT",
         "\xC3\x9C"
         "BER.TXT"},  // 0x9A is U+00DC in code page 850
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        FatEntryEvaluator evaluator(1000, false);
        Entry entry = fileEntry(c.stored, 5, 10);
        EXPECT_EQ(evaluator.checkDirectoryEntry(FatEntryBytes(entry), FatEntryEvaluator::kAllEntries), 1);
        EXPECT_EQ(listedShortName(ConstFatEntryBytes(entry)), c.listed);
        // A second look at the repaired entry changes nothing.
        const Entry repaired = entry;
        evaluator.checkDirectoryEntry(FatEntryBytes(entry), FatEntryEvaluator::kAllEntries);
        EXPECT_EQ(entry, repaired);
    }
}

// The test is a predicate on the name alone: it touches no file, so a name
// that reaches out of a folder or holds wildcards is simply refused.
TEST(FatEntryEvaluation, CreatableNamesArePlainPathComponents)
{
    for (const char* name : {"PHOTO.JPG", "A", "dummy.JPG", "NAME.",
                             "\xE5"
                             "BC.TXT",
                             "CON"})
        EXPECT_EQ(isCreatableFileName(name), 1) << name;
    for (const char* name : {"", ".", "..", "...", " . ", "..\\A", "../A", "A:B", "A*", "A?", "A\"B", "A<B", "A>B",
                             "A|B", "A\tB", "A\x01"})
        EXPECT_EQ(isCreatableFileName(name), 0) << name;
}

TEST(FatNameConversion, CodePage850RoundTrips)
{
    for (int byte = 0x20; byte < 0x100; ++byte) {
        const std::string text = dosNameToUtf8(std::string(1, static_cast<char>(byte)));
        const std::u16string wide = multiByteToWide(text);
        ASSERT_EQ(wide.size(), 1u) << byte;
        EXPECT_EQ(dosByteOf(wide[0]), byte);
    }
    EXPECT_FALSE(dosByteOf(U'\u20AC').has_value());  // the euro sign is not in code page 850
}

// Every byte of the code page as the character it stands for, and back.
TEST(FatNameConversion, CodePage850BytesAreTheirCharacters)
{
    constexpr char32_t kHigh[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
        0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
        0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
        0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
        0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
        0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
        0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
    };
    std::string allBytes;
    std::u16string allCharacters;
    for (int byte = 0; byte < 0x100; ++byte) {
        const char32_t character = byte < 0x80 ? char32_t(byte) : kHigh[byte - 0x80];
        if (byte != 0) allBytes += static_cast<char>(byte);
        if (byte != 0) allCharacters += static_cast<char16_t>(character);
        EXPECT_EQ(dosByteOf(character), byte) << std::hex << uint32_t{character};
    }
    EXPECT_EQ(multiByteToWide(dosNameToUtf8(allBytes)), allCharacters);
    for (const char32_t missing : {char32_t{0x20AC}, char32_t{0x0100}, char32_t{0xD800}, char32_t{0xFFFD},
                                   char32_t{0x1F389}, char32_t{0x110000}})
        EXPECT_FALSE(dosByteOf(missing).has_value()) << std::hex << uint32_t{missing};
}

// ---------------------------------------------------------------- rebuild

class FATBootRebuildTest : public ::testing::Test {
protected:
    // A blank card: the rebuild finds no directory to check its geometry
    // against.
    void SetUp() override
    {
        card.OpenDevice(std::make_shared<FaultSectorDevice>(std::vector<uint8_t>(1u << 20)), "memory:blank");
    }

    FATBootRebuild rebuild(uint64_t availableLastSector)
    {
        return FATBootRebuild(card, mbr, pbr, availableLastSector, false, [] { return false; });
    }

    void useRealMBR(uint8_t type, uint32_t start)
    {
        mbr.setPartition(type, start);
        mbr.sector[510] = 0x55;
        mbr.sector[511] = 0xAA;
        mbr.isValid();
    }

    LkSectorStream card;
    MBRData mbr;
    PBRData pbr;
};

TEST_F(FATBootRebuildTest, SectorsPerClusterComeNearestToTheEntryCount)
{
    struct Case {
        uint64_t sectors;
        uint32_t entries;
        int result;
        uint32_t sectorsPerCluster;
    };
    const Case cases[] = {
        {31000, 3072, 1, 8},                          // 3875 clusters lie nearer 3072 than 1937
        {31000, 3875, 1, 8},                          // exactly
        {31000, 1937, 1, 16},  {31000, 2906, 1, 16},  // 969 either way: a tie keeps the larger clusters
        {31000, 2907, 1, 8},                          // 3875 lies 968 above, 1937 lies 970 below
        {1000, 2000, 0, 0},     // fewer sectors than entries: no guess, never 0 sectors per cluster
        {10000000, 100, 0, 0},  // more clusters than entries even at 128 sectors per cluster
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors, " + std::to_string(c.entries) + " entries");
        uint32_t sectorsPerCluster = 0;
        EXPECT_EQ(rebuild(c.sectors).guessSectorsPerCluster(c.entries, sectorsPerCluster), c.result);
        if (c.result) {
            EXPECT_EQ(sectorsPerCluster, c.sectorsPerCluster);
        }
    }
}

TEST_F(FATBootRebuildTest, GeometryFromTwoFatStartsWithoutMasterBootRecord)
{
    FATBootRebuild rebuilder = rebuild(31000);
    ASSERT_EQ(rebuilder.rebuildBootRecords(5, 14), 1);
    EXPECT_EQ(mbr.getPartitionType(), 1u);
    EXPECT_EQ(mbr.getStartLBA(), 4u);
    EXPECT_TRUE(rebuilder.mbrBuilt());
    EXPECT_TRUE(rebuilder.pbrRebuilt());
    const FatBootSector boot = pbr.fields();
    EXPECT_EQ(boot.reservedSectors, 1u);
    EXPECT_EQ(boot.rootEntries, 512u);
    EXPECT_EQ(boot.fatSize16, 9u);
    EXPECT_EQ(boot.numberOfFATs, 2u);
    EXPECT_EQ(boot.sectorsPerCluster, 8u);
    EXPECT_EQ(boot.bytesPerSector, 512u);
    // The images still do not count as valid boot records.
    EXPECT_EQ(pbr.validFAT, 0u);
}

// With a real master boot record the reserved sectors are what lies between
// the partition start and the first FAT: formatters that align the data area
// reserve more than one, and a guess of 1 would shift every cluster.
TEST_F(FATBootRebuildTest, ReservedSectorsComeFromThePartitionStart)
{
    struct Case {
        uint8_t type;
        uint32_t start;
        int result;
        uint16_t reserved;
    };
    const Case cases[] = {
        {6, 2048, 1, 4},   // FAT16 partition, FAT at 2052
        {12, 2048, 1, 4},  // FAT32 partition: the FAT32 layout
        {6, 2052, 0, 0},   // the FAT cannot start the partition
        {12, 2060, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(c.start));
        mbr = MBRData();
        pbr = PBRData();
        useRealMBR(c.type, c.start);
        FATBootRebuild rebuilder = rebuild(200000);
        EXPECT_EQ(rebuilder.rebuildBootRecords(2052, 2116), c.result);
        if (!c.result) continue;
        const FatBootSector boot = pbr.fields();
        EXPECT_EQ(boot.reservedSectors, c.reserved);
        EXPECT_EQ(mbr.getStartLBA(), c.start);  // a real partition entry is kept
        const bool fat32 = c.type == 12;
        EXPECT_EQ(boot.rootEntries, fat32 ? 0u : 512u);
        EXPECT_EQ(boot.fatSize(), 64u);
        EXPECT_EQ(boot.rootCluster, fat32 ? 2u : 0u);
    }
}

TEST_F(FATBootRebuildTest, Fat32PartitionGetsTheFat32Layout)
{
    useRealMBR(12, 2);
    ASSERT_EQ(rebuild(31000).rebuildBootRecords(5, 14), 1);
    const FatBootSector boot = pbr.fields();
    EXPECT_EQ(boot.reservedSectors, 3u);
    EXPECT_EQ(boot.fatSize32, 9u);
    EXPECT_EQ(boot.fatSize16, 0u);
    EXPECT_EQ(boot.rootCluster, 2u);
}

// The root's size from the subdirectories it lists, on hand-made volumes:
// a root of R sectors at LBA 100, clusters of S sectors behind it.
TEST(FatRootSizeProbeTest, SubdirectoriesDecideTheRootSize)
{
    constexpr uint64_t kRootLBA = 100;
    struct Subdirectory {
        uint32_t cluster;
        bool deleted;
        bool dotEntries;  // its first cluster still begins with "." and ".."
    };
    struct Case {
        const char* what;
        uint32_t rootSectors;
        uint32_t sectorsPerCluster;
        uint32_t guess;  // the cluster size the FAT suggests
        std::vector<Subdirectory> subdirectories;
        bool fileDataBehindRoot;
        FatRootSizeProbe::Verdict verdict;
        uint32_t rootEntries;
        uint32_t foundSectorsPerCluster;
    };
    using V = FatRootSizeProbe::Verdict;
    const Case cases[] = {
        {"224 entries", 14, 4, 4, {{5, false, true}}, false, V::Confirmed, 224, 4},
        {"1024 entries, two subdirectories",
         64,
         8,
         8,
         {{2, false, true}, {9, false, true}},
         false,
         V::Confirmed,
         1024,
         8},
        {"the cluster size is corrected", 7, 4, 16, {{3, false, true}, {6, false, true}}, false, V::Confirmed, 112, 4},
        {"a deleted subdirectory confirms too", 32, 4, 4, {{7, true, true}}, false, V::Confirmed, 512, 4},
        {"an overwritten deleted one does not contradict",
         32,
         4,
         4,
         {{7, true, false}, {3, false, true}},
         false,
         V::Confirmed,
         512,
         4},
        {"a live subdirectory out of place", 14, 4, 4, {{5, false, false}}, false, V::Contradicted, 0, 0},
        {"no subdirectory: the blank tail of 112", 7, 4, 4, {}, true, V::Unconfirmed, 112, 4},
        {"nothing behind the root: 512", 7, 4, 4, {}, false, V::Unconfirmed, 512, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> card(4u << 20);
        auto entry = [&](uint64_t offset, const char* name, uint8_t attribute, uint32_t cluster) {
            std::memcpy(card.data() + offset, name, 11);
            card[offset + 11] = attribute;
            card[offset + 26] = static_cast<uint8_t>(cluster);
            card[offset + 27] = static_cast<uint8_t>(cluster >> 8);
        };
        const uint64_t dataLBA = kRootLBA + c.rootSectors;
        const auto clusterOffset = [&](uint32_t cluster) {
            return (dataLBA + uint64_t{cluster - 2} * c.sectorsPerCluster) * 512;
        };
        uint64_t slot = kRootLBA * 512;
        entry(slot, "NOTES   TXT", 0x20, 40);
        slot += 32;
        for (const Subdirectory& sub : c.subdirectories) {
            entry(slot, "FOLDER     ", 0x10, sub.cluster);
            if (sub.deleted) card[slot] = 0xE5;
            slot += 32;
            if (!sub.dotEntries) continue;
            entry(clusterOffset(sub.cluster), ".          ", 0x10, sub.cluster);
            entry(clusterOffset(sub.cluster) + 32, "..         ", 0x10, 0);
        }
        if (c.fileDataBehindRoot) std::fill_n(card.begin() + static_cast<long>(dataLBA * 512), 512, uint8_t{0x4B});

        LkSectorStream stream;
        stream.OpenDevice(std::make_shared<FaultSectorDevice>(card), "memory:probe");
        FatRootSizeProbe probe(stream, kRootLBA, card.size() / 512 - 1);
        const FatRootSizeProbe::Result result = probe.probe(c.guess);
        EXPECT_EQ(result.verdict, c.verdict);
        if (c.verdict == V::Contradicted) continue;
        EXPECT_EQ(result.rootEntries, c.rootEntries);
        EXPECT_EQ(result.sectorsPerCluster, c.foundSectorsPerCluster);
    }
}

// Without subdirectories the root's files can confirm the geometry: a root
// of R sectors at LBA 100 and clusters of S sectors, whose entries name
// files of known kinds. Only the one geometry that puts the most of their
// headers in place (at least half of them) is confirmed.
TEST(FatRootSizeProbeTest, FileHeadersDecideTheRootSizeWithoutSubdirectories)
{
    constexpr uint64_t kRootLBA = 100;
    struct File {
        const char* name;  // 11 bytes, as stored
        uint32_t cluster;
        bool header;  // its first cluster begins with its kind's header
    };
    struct Case {
        const char* what;
        uint32_t rootSectors;
        uint32_t sectorsPerCluster;
        std::vector<File> files;
        bool confirmed;
    };
    const Case cases[] = {
        {"1024 entries, two pictures", 64, 8, {{"IMG_0001JPG", 2, true}, {"IMG_0002JPG", 7, true}}, true},
        {"2048 entries, a picture and a film", 128, 4, {{"IMG_0001PNG", 3, true}, {"MOV_0001MOV", 10, true}}, true},
        {"112 entries, a sound among texts",
         7,
         16,
         {{"NOTES   TXT", 8, false}, {"SONG    MP3", 2, true}, {"TUNE    MID", 5, true}},
         true},
        {"one picture at cluster 2: the cluster size cannot be told", 64, 8, {{"IMG_0001JPG", 2, true}}, false},
        {"files that are not of their extension's kind",
         64,
         8,
         {{"IMG_0001JPG", 2, false}, {"IMG_0002JPG", 7, false}},
         false},
        {"one real picture of three",
         32,
         4,
         {{"IMG_0001JPG", 2, true}, {"IMG_0002JPG", 7, false}, {"IMG_0003JPG", 9, false}},
         false},
        {"texts only", 32, 4, {{"NOTES   TXT", 2, false}}, false},
    };
    const auto header = [](std::string_view extension) -> std::vector<uint8_t> {
        if (extension == "JPG") return {0xFF, 0xD8, 0xFF, 0xE1};
        if (extension == "PNG") return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        if (extension == "MOV") return {0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'q', 't', ' ', ' '};
        if (extension == "MP3") return {'I', 'D', '3', 4, 0};
        if (extension == "MID") return {'M', 'T', 'h', 'd', 0, 0, 0, 6};
        return {};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> card(4u << 20);
        const uint64_t dataLBA = kRootLBA + c.rootSectors;
        uint64_t slot = kRootLBA * 512;
        for (const File& file : c.files) {
            std::memcpy(card.data() + slot, file.name, 11);
            card[slot + 11] = 0x20;
            card[slot + 26] = static_cast<uint8_t>(file.cluster);
            card[slot + 28] = 0x10;  // 4 KiB
            slot += 32;
            const uint64_t at = (dataLBA + uint64_t{file.cluster - 2} * c.sectorsPerCluster) * 512;
            // Every cluster holds data; the file's header only where it is one.
            std::fill_n(card.begin() + static_cast<long>(at), 512, uint8_t{0x4B});
            if (!file.header) continue;
            const std::vector<uint8_t> bytes = header(std::string_view(file.name + 8, 3));
            std::copy(bytes.begin(), bytes.end(), card.begin() + static_cast<long>(at));
        }

        LkSectorStream stream;
        stream.OpenDevice(std::make_shared<FaultSectorDevice>(card), "memory:probe");
        FatRootSizeProbe probe(stream, kRootLBA, card.size() / 512 - 1);
        const FatRootSizeProbe::Result result = probe.probe(c.sectorsPerCluster);
        if (!c.confirmed) {
            EXPECT_EQ(result.verdict, FatRootSizeProbe::Verdict::Unconfirmed);
            continue;
        }
        EXPECT_EQ(result.verdict, FatRootSizeProbe::Verdict::Confirmed);
        EXPECT_EQ(result.rootEntries, c.rootSectors * 16);
        EXPECT_EQ(result.sectorsPerCluster, c.sectorsPerCluster);
    }
}

TEST_F(FATBootRebuildTest, DefaultsByCapacity)
{
    struct Case {
        uint64_t capacity;
        uint8_t type;
        uint32_t sectorsPerCluster;
        uint32_t fatSize;
    };
    const Case cases[] = {
        {0x8000000, 6, 32, 31},     {0x10000000, 6, 64, 30}, {0x12C00000, 6, 64, 60},
        {0x200000000, 12, 64, 969}, {0xD00000, 6, 16, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        mbr = MBRData();
        pbr = PBRData();
        useRealMBR(c.type, 32);
        FATBootRebuild rebuilder = rebuild(c.capacity / 512);
        rebuilder.setDefaultBootParameters(c.capacity);
        EXPECT_TRUE(rebuilder.pbrRebuilt());
        const FatBootSector boot = pbr.fields();
        EXPECT_EQ(boot.sectorsPerCluster, c.sectorsPerCluster);
        EXPECT_EQ(boot.fatSize(), c.fatSize);
        EXPECT_EQ(boot.reservedSectors, c.type == 12 ? 32u : 1u);
    }
    // Without a usable master boot record nothing is written.
    mbr = MBRData();
    pbr = PBRData();
    FATBootRebuild rebuilder = rebuild(100000);
    rebuilder.setDefaultBootParameters(0x8000000);
    EXPECT_FALSE(rebuilder.pbrRebuilt());
    EXPECT_EQ(pbr.fields().sectorsPerCluster, 0u);
}

}  // namespace
