// The boot-record analysis on cards made with mkfs.fat and mkfs.exfat: what
// `lksp boot` reports must agree with mmls, minfo (the card builder's
// geometry), fsck.fat and dump.exfat; damaged boot records, read errors, the
// search window and cancel run in process over the in-memory test device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "errorcodeof.h"
#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "testcard.h"

namespace {
constexpr uint32_t kSector = 512;
using Values = std::map<std::string, uint64_t>;

std::string lksp() { return (binDir() / "lksp").string(); }

// Runs a tool that must succeed and returns its standard output.
std::string toolOutput(const std::vector<std::string>& argv)
{
    std::string errors;
    const CommandResult result = runCommand(argv, &errors);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + errors);
    return result.output;
}

// "key: number" lines.
Values parseKeyValues(const std::string& output)
{
    Values values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t split = line.find(": ");
        if (split != std::string::npos) values[line.substr(0, split)] = std::stoull(line.substr(split + 2));
    }
    return values;
}

Values lkspBoot(const std::string& image) { return parseKeyValues(toolOutput({lksp(), "boot", image})); }

// The first partition that mmls lists: start and type. Its line reads
// "002:  000:000   0000002048   0000133119   0000131072   DOS FAT16 (0x06)".
std::pair<uint64_t, uint32_t> mmlsPartition(const std::string& image)
{
    const std::string output = toolOutput({"mmls", image});
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, table;
        uint64_t start = 0;
        if (!(fields >> slot >> table >> start) || table != "000:000") continue;
        const size_t type = line.rfind("(0x");
        if (type == std::string::npos) break;
        return {start, static_cast<uint32_t>(std::stoul(line.substr(type + 3), nullptr, 16))};
    }
    throw std::runtime_error("mmls listed no partition:\n" + output);
}

// The decimal number that ends just before `suffix`.
uint64_t numberBefore(const std::string& text, const std::string& suffix)
{
    const size_t end = text.find(suffix);
    if (end == std::string::npos) throw std::runtime_error("no '" + suffix + "' in the output");
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
    if (begin == end) throw std::runtime_error("no number before '" + suffix + "'");
    return std::stoull(text.substr(begin, end - begin));
}

// The decimal number after `prefix` (blanks between are skipped), looked for
// from the first occurrence of `after`.
uint64_t numberAfter(const std::string& text, const std::string& prefix, const std::string& after = {})
{
    const size_t from = text.find(after);
    const size_t at = from == std::string::npos ? from : text.find(prefix, from);
    if (at == std::string::npos) throw std::runtime_error("no '" + prefix + "' in the output");
    return std::stoull(text.substr(at + prefix.size()));
}

// The geometry fsck.fat reports for a volume image, under lksp boot's keys.
Values fsckGeometry(const std::string& volume)
{
    const std::string out = toolOutput({"fsck.fat", "-n", "-v", volume});
    Values values;
    values["bytes per sector"] = numberBefore(out, " bytes per logical sector");
    values["sectors per cluster"] = numberBefore(out, " bytes per cluster") / values["bytes per sector"];
    values["reserved sectors"] = numberBefore(out, " reserved sectors");
    values["number of fats"] = numberBefore(out, " FATs,");
    values["fat size"] = numberAfter(out, "(= ", "bytes per FAT");
    const bool fat32 = out.find("32 bit entries") != std::string::npos;
    values["root entries"] = fat32 ? 0 : numberBefore(out, " root directory entries");
    values["root cluster"] = fat32 ? numberAfter(out, "Root directory start at cluster ") : 0;
    values["total sectors"] = numberBefore(out, " sectors total");
    values["hidden sectors"] = numberBefore(out, " hidden sectors");
    values["fat offset"] = numberAfter(out, "(sector ", "First FAT starts");
    values["cluster heap offset"] = numberAfter(out, "(sector ", "Data area starts");
    return values;
}

// The geometry minfo reported when the card was built.
Values minfoGeometry(const CardGeometry& geometry)
{
    return {{"sectors per cluster", geometry.sectorsPerCluster},
            {"reserved sectors", geometry.reservedSectors},
            {"number of fats", geometry.fatCount},
            {"fat size", geometry.sectorsPerFat},
            {"root entries", geometry.rootEntryCount},
            {"root cluster", geometry.rootCluster},
            {"total sectors", geometry.volumeSectors},
            {"hidden sectors", geometry.partitionStart},
            {"cluster heap offset", geometry.firstDataSector - geometry.partitionStart}};
}

// The boot sector fields dump.exfat reports, under lksp boot's keys.
Values exfatGeometry(const std::string& volume)
{
    const std::string out = toolOutput({"dump.exfat", volume});
    return {{"total sectors", numberAfter(out, "Volume Length(sectors):")},
            {"fat offset", numberAfter(out, "FAT Offset(sector offset):")},
            {"fat size", numberAfter(out, "FAT Length(sectors):")},
            {"cluster heap offset", numberAfter(out, "Cluster Heap Offset (sector offset):")},
            {"cluster count", numberAfter(out, "Cluster Count:")},
            {"root cluster", numberAfter(out, "Root Cluster (cluster offset):")},
            {"bytes per sector", uint64_t{1} << numberAfter(out, "Sector Size Bits:")},
            {"sectors per cluster", uint64_t{1} << numberAfter(out, "Sector per Cluster bits:")}};
}

void expectAgrees(const Values& ours, const Values& reference, const std::string& tool)
{
    for (const auto& [key, value] : reference) {
        const auto found = ours.find(key);
        ASSERT_NE(found, ours.end()) << "lksp boot printed no '" << key << "'";
        EXPECT_EQ(found->second, value) << key << " differs from " << tool;
    }
}

// What fsck.fat (on a copy of the volume alone) and minfo say of a card's
// volume, taken before any damage is done to it.
struct FatReference {
    Values fsck;
    Values minfo;
};

FatReference fatReference(const CardManifest& card, const ScratchDir& scratch)
{
    const std::string volume = scratch.file("volume.img");
    copyImage(card.image, volume, card.geometry.partitionStart, card.geometry.volumeSectors);
    return {fsckGeometry(volume), minfoGeometry(card.geometry)};
}

void expectFatGeometry(const Values& ours, const FatReference& reference)
{
    expectAgrees(ours, reference.fsck, "fsck.fat");
    expectAgrees(ours, reference.minfo, "minfo");
}

void createImage(const std::string& path, uint64_t bytes)
{
    std::filesystem::remove(path);
    std::ofstream(path).close();
    std::filesystem::resize_file(path, bytes);
}

// Partition entry 1 over the rest of the image, with the boot signature.
void writePartitionEntry(const std::string& image, uint8_t type, uint32_t start)
{
    const uint64_t sectors = std::filesystem::file_size(image) / kSector;
    uint8_t entry[16] = {};
    entry[4] = type;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<uint8_t>(start >> (8 * i));
        entry[12 + i] = static_cast<uint8_t>((sectors - start) >> (8 * i));
    }
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(446);
    file.write(reinterpret_cast<const char*>(entry), sizeof entry);
    file.seekp(510);
    file.write("\x55\xAA", 2);
}

// An exFAT card: mkfs.exfat on a volume image, placed at `start` behind a
// partition entry of type 7 (start 0: the volume alone).
std::string buildExfatCard(const ScratchDir& scratch, uint64_t cardBytes, uint32_t start)
{
    const std::string volume = scratch.file("exfat-volume.img");
    createImage(volume, cardBytes - uint64_t{start} * kSector);
    toolOutput({"mkfs.exfat", volume});
    if (start == 0) return volume;
    const std::string card = scratch.file("exfat-card.img");
    createImage(card, cardBytes);
    toolOutput({"dd", "if=" + volume, "of=" + card, "bs=512", "seek=" + std::to_string(start), "conv=notrunc,sparse",
                "status=none"});
    writePartitionEntry(card, 7, start);
    return card;
}

struct Analysis {
    uint32_t result = 0;
    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
};

// A card held in memory, so that read errors can be injected.
class InMemoryCardTest : public ::testing::Test {
protected:
    std::shared_ptr<FaultSectorDevice> open(std::vector<uint8_t> image, uint32_t sectorSize = kSector)
    {
        auto device = std::make_shared<FaultSectorDevice>(std::move(image), sectorSize);
        card.OpenDevice(device, "memory:boot");
        return device;
    }

    Analysis analyzeOpenCard(int cancel = 0)
    {
        Analysis analysis;
        BootRecordAnalysis boot(card);
        boot.setCancel(cancel);
        analysis.result = boot.analyze(analysis.mbr, analysis.pbr, analysis.bsr);
        return analysis;
    }

    LkSectorStream card;
    ScratchDir scratch;
};

std::vector<uint8_t> fat16BootSector(const ScratchDir& scratch)
{
    const std::string volume = scratch.file("fat16.img");
    toolOutput({"mkfs.fat", "-C", "-F", "16", "-s", "1", volume, "4096"});
    std::vector<uint8_t> sector = FaultSectorDevice::loadImage(volume);
    sector.resize(kSector);
    return sector;
}

std::vector<uint8_t> exfatBootSector(const ScratchDir& scratch)
{
    const std::string volume = scratch.file("exfat.img");
    createImage(volume, 4 << 20);
    toolOutput({"mkfs.exfat", volume});
    std::vector<uint8_t> sector = FaultSectorDevice::loadImage(volume);
    sector.resize(kSector);
    return sector;
}

void plant(std::vector<uint8_t>& image, uint64_t lba, const std::vector<uint8_t>& sector)
{
    std::copy(sector.begin(), sector.end(), image.begin() + static_cast<long>(lba * kSector));
}

// The last LBA a search examines on a card of `sectors` sectors.
uint64_t searchLimit(uint64_t sectors) { return static_cast<uint64_t>(static_cast<double>(sectors - 1) * 0.005); }
}  // namespace

// A valid master boot record: its type and start stand, and the boot sector
// at the start gives the geometry.
TEST(BootRecordTools, PartitionedCardsAgreeWithMmlsMinfoAndFsck)
{
    struct Case {
        int fatType;
        uint8_t partitionType;
        uint64_t cardMiB;
        uint32_t sectorsPerCluster;
    };
    const Case cases[] = {
        {12, 0x01, 16, 0}, {16, 0x04, 24, 0}, {16, 0x06, 64, 0}, {32, 0x0B, 64, 1}, {32, 0x0C, 64, 1},
    };
    for (const uint32_t start : {2048u, 8192u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("type " + std::to_string(c.partitionType) + " at " + std::to_string(start));
            ScratchDir scratch;
            CardSpec spec;
            spec.fatType = c.fatType;
            spec.sizeBytes = c.cardMiB << 20;
            spec.sectorsPerCluster = c.sectorsPerCluster;
            spec.partitioning = CardPartitioning::Mbr;
            spec.partitionStart = start;
            spec.partitionType = c.partitionType;
            const CardManifest card = buildTestCard(spec, scratch.file("card.img"));

            const Values ours = lkspBoot(card.image);
            const auto [mmlsStart, mmlsType] = mmlsPartition(card.image);
            EXPECT_EQ(ours.at("result"), 1u);
            EXPECT_EQ(ours.at("start lba"), mmlsStart);
            EXPECT_EQ(ours.at("partition type"), mmlsType);
            EXPECT_EQ(ours.at("master boot record valid"), 1u);
            EXPECT_EQ(ours.at("found by scan"), 0u);
            EXPECT_EQ(ours.at("boot sector valid"), 1u);
            expectFatGeometry(ours, fatReference(card, scratch));
        }
    }
}

// No partition table: the boot sector at LBA 0 is found by the search, and
// its type comes from its label. A fake table of mkfs.fat --mbr=y starts at
// LBA 0, which no valid master boot record does.
TEST(BootRecordTools, CardsWithoutPartitionTableAreFoundAtLbaZero)
{
    struct Case {
        int fatType;
        CardPartitioning partitioning;
        uint32_t type;
    };
    const Case cases[] = {
        {12, CardPartitioning::None, 1},          {16, CardPartitioning::None, 6},
        {32, CardPartitioning::None, 12},         {16, CardPartitioning::WholeDiskMbr, 6},
        {32, CardPartitioning::WholeDiskMbr, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("FAT" + std::to_string(c.fatType) + (c.partitioning == CardPartitioning::None ? "" : " --mbr=y"));
        ScratchDir scratch;
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.sizeBytes = (c.fatType == 12 ? 16u : 64u) << 20;
        spec.sectorsPerCluster = c.fatType == 32 ? 1 : 0;
        spec.partitioning = c.partitioning;
        const CardManifest card = buildTestCard(spec, scratch.file("card.img"));

        const Values ours = lkspBoot(card.image);
        EXPECT_EQ(ours.at("result"), 1u);
        EXPECT_EQ(ours.at("partition type"), c.type);
        EXPECT_EQ(ours.at("start lba"), 0u);
        EXPECT_EQ(ours.at("master boot record valid"), 0u);
        EXPECT_EQ(ours.at("found by scan"), 1u);
        if (c.partitioning == CardPartitioning::WholeDiskMbr) {
            const auto [mmlsStart, mmlsType] = mmlsPartition(card.image);
            EXPECT_EQ(mmlsStart, 0u);
            EXPECT_EQ(mmlsType == 0x0B ? 12u : mmlsType, c.type);
        }
        expectFatGeometry(ours, fatReference(card, scratch));
    }
}

// Damaged boot records: the search finds what is left, and the start it
// writes into the image is where the volume really begins.
TEST(BootRecordTools, DamagedBootRecordsAreFoundByTheSearch)
{
    struct Case {
        const char* name;
        int fatType;
        CardPartitioning partitioning;
        uint8_t partitionType;
        uint32_t start;
        uint64_t cardMiB;
        std::vector<uint64_t> zeroed;  // LBAs counted from the volume start; ~0 is LBA 0 of the card
        uint64_t result;
        uint64_t type;
        uint64_t foundByScan;
    };
    constexpr uint64_t kCardSector0 = ~uint64_t{0};
    const Case cases[] = {
        {"sector 0 zeroed, FAT16", 16, CardPartitioning::Mbr, 0x06, 2048, 256, {kCardSector0}, 1, 6, 1},
        {"sector 0 zeroed, FAT32", 32, CardPartitioning::Mbr, 0x0B, 8192, 1024, {kCardSector0}, 1, 12, 1},
        // The backup copy six sectors on is found first; the volume starts
        // six sectors before it, where its FAT sits 32 sectors on.
        {"FAT32 primary zeroed", 32, CardPartitioning::Mbr, 0x0C, 2048, 256, {0}, 1, 12, 1},
        {"FAT32 primary zeroed, no table", 32, CardPartitioning::None, 0, 0, 64, {0}, 1, 12, 1},
        // A damaged backup must not move a primary that was found: neither
        // below LBA 0 (a wrap to 0xFFFFFFFA) nor six sectors down.
        {"FAT32 backup zeroed, no table", 32, CardPartitioning::None, 0, 0, 64, {6}, 1, 12, 1},
        {"sector 0 and FAT32 backup zeroed", 32, CardPartitioning::Mbr, 0x0C, 2048, 256, {kCardSector0, 6}, 1, 12, 1},
        // Nothing left: the partition type alone says FAT; without a
        // partition table nothing is usable.
        {"FAT32 primary and backup zeroed", 32, CardPartitioning::Mbr, 0x0C, 2048, 256, {0, 6}, 1, 12, 0},
        {"FAT32 primary and backup zeroed, no table", 32, CardPartitioning::None, 0, 0, 64, {0, 6}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.sizeBytes = c.cardMiB << 20;
        spec.sectorsPerCluster = c.fatType == 32 && c.cardMiB <= 256 ? 1 : 0;
        spec.partitioning = c.partitioning;
        spec.partitionStart = c.start;
        spec.partitionType = c.partitionType;
        const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
        const FatReference reference = fatReference(card, scratch);
        for (const uint64_t lba : c.zeroed) zeroSectors(card.image, lba == kCardSector0 ? 0 : c.start + lba, 1);

        const Values ours = lkspBoot(card.image);
        EXPECT_EQ(ours.at("result"), c.result);
        EXPECT_EQ(ours.at("partition type"), c.type);
        EXPECT_EQ(ours.at("start lba"), c.result != 0 ? c.start : 0u);
        EXPECT_EQ(ours.at("found by scan"), c.foundByScan);
        if (c.foundByScan) expectFatGeometry(ours, reference);
    }
}

TEST(BootRecordTools, ExfatCardsAgreeWithMmlsAndDumpExfat)
{
    ScratchDir scratch;
    const std::string plain = buildExfatCard(scratch, 64 << 20, 0);
    Values ours = lkspBoot(plain);
    EXPECT_EQ(ours.at("result"), 2u);
    EXPECT_EQ(ours.at("partition type"), 7u);
    EXPECT_EQ(ours.at("start lba"), 0u);
    EXPECT_EQ(ours.at("found by scan"), 0u) << "the exFAT search leaves the flag alone";
    EXPECT_EQ(ours.at("boot sector lba"), 0u);
    expectAgrees(ours, exfatGeometry(plain), "dump.exfat");

    const std::string card = buildExfatCard(scratch, 256 << 20, 2048);
    ours = lkspBoot(card);
    const auto [mmlsStart, mmlsType] = mmlsPartition(card);
    EXPECT_EQ(ours.at("result"), 2u);
    EXPECT_EQ(ours.at("partition type"), mmlsType);
    EXPECT_EQ(ours.at("start lba"), mmlsStart);
    EXPECT_EQ(ours.at("boot sector lba"), 2048u);
    EXPECT_EQ(ours.at("master boot record valid"), 1u);
    expectAgrees(ours, exfatGeometry(scratch.file("exfat-volume.img")), "dump.exfat");

    // Main boot sector gone: the search meets the backup boot region twelve
    // sectors on, which the exFAT analyser knows to step back from.
    zeroSectors(card, 2048, 1);
    ours = lkspBoot(card);
    EXPECT_EQ(ours.at("result"), 2u);
    EXPECT_EQ(ours.at("boot sector lba"), 2060u);
    EXPECT_EQ(ours.at("start lba"), 2060u);
    EXPECT_EQ(ours.at("fat offset"), exfatGeometry(scratch.file("exfat-volume.img")).at("fat offset"));
}

// A medium of 4096-byte sectors is refused with code 13 (the FAT rescue
// grades it 0), without a crash.
TEST(BootRecordTools, FourKilobyteSectorsAreRefused)
{
    ScratchDir scratch;
    const std::string image = scratch.file("card4k.img");
    toolOutput({"mkfs.fat", "-C", "-S", "4096", "-F", "16", image, "65536"});
    LoopDevice loop(image, 4096);
    if (!loop.attached()) GTEST_SKIP() << "no loop device on this machine";
    std::string errors;
    const CommandResult result = runCommand({lksp(), "boot", loop.path()}, &errors);
    EXPECT_EQ(result.status, 13) << errors;
}

TEST_F(InMemoryCardTest, FourKilobyteSectorsEndTheAnalysisWithCode13)
{
    toolOutput({"mkfs.fat", "-C", "-S", "4096", "-F", "16", scratch.file("card4k.img"), "65536"});
    open(FaultSectorDevice::loadImage(scratch.file("card4k.img")), 4096);
    EXPECT_EQ(codeOf([this] { analyzeOpenCard(); }), LkError::InvalidData);
}

// A read error other than "medium gone" costs only the sector it hits: the
// search goes on past it. Codes 2 and 21 end the analysis.
TEST_F(InMemoryCardTest, ReadErrorsInTheSearchSkipTheSectorUnlessTheMediumIsGone)
{
    CardSpec fat16;
    fat16.fatType = 16;
    fat16.sizeBytes = 64 << 20;
    fat16.partitioning = CardPartitioning::Mbr;
    fat16.partitionStart = 64;
    const std::vector<uint8_t> partitioned =
        FaultSectorDevice::loadImage(buildTestCard(fat16, scratch.file("a.img")).image);
    CardSpec fat32;
    fat32.fatType = 32;
    fat32.sizeBytes = 64 << 20;
    fat32.sectorsPerCluster = 1;
    const std::string fat32Image = buildTestCard(fat32, scratch.file("b.img")).image;
    zeroSectors(fat32Image, 0, 1);  // the primary boot sector: the search must reach the backup at 6
    const std::vector<uint8_t> backupOnly = FaultSectorDevice::loadImage(fat32Image);

    struct Case {
        const char* name;
        const std::vector<uint8_t>& image;
        uint64_t failAt;
        uint32_t code;
        uint32_t thrown;
        uint32_t result;
        uint32_t type;
        uint32_t start;
        uint32_t foundByScan;
    };
    const Case cases[] = {
        {"bad sector before the backup", backupOnly, 3, LkError::InvalidFunction, 0, 1, 12, 0, 1},
        {"medium gone in the search", backupOnly, 3, LkError::NotReady, LkError::NotReady, 0, 0, 0, 0},
        {"file gone in the search", backupOnly, 3, LkError::FileNotFound, LkError::FileNotFound, 0, 0, 0, 0},
        // Sector 0 unreadable: no master boot record, the search finds the volume.
        {"bad sector 0", partitioned, 0, LkError::InvalidFunction, 0, 1, 6, 64, 1},
        {"medium gone at sector 0", partitioned, 0, LkError::NotReady, LkError::NotReady, 0, 0, 0, 0},
        // Boot sector unreadable: nothing found, the partition type decides.
        {"bad boot sector", partitioned, 64, LkError::InvalidFunction, 0, 1, 6, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.image)->failSector(c.failAt, c.code);
        Analysis analysis;
        ASSERT_EQ(codeOf([&] { analysis = analyzeOpenCard(); }), c.thrown);
        if (c.thrown != 0) continue;
        EXPECT_EQ(analysis.result, c.result);
        EXPECT_EQ(analysis.mbr->getPartitionType(), c.type);
        EXPECT_EQ(analysis.mbr->getStartLBA(), c.start);
        EXPECT_EQ(analysis.mbr->foundByScan, c.foundByScan);
    }
}

// The search reads runs, yet finds exactly what a sector-by-sector walk of
// LBA 0 up to 0.5 % of the card finds: the first passing sector, none past
// the limit, a FAT boot sector before any exFAT one.
TEST_F(InMemoryCardTest, SearchFindsTheFirstBootSectorInsideTheWindow)
{
    constexpr uint64_t kSectors = 120001;  // the window is LBA 0 to 600
    const uint64_t limit = searchLimit(kSectors);
    ASSERT_EQ(limit, 600u);
    const std::vector<uint8_t> fat16 = fat16BootSector(scratch);
    const std::vector<uint8_t> exfat = exfatBootSector(scratch);

    struct Case {
        std::vector<std::pair<uint64_t, const std::vector<uint8_t>*>> planted;
        std::optional<uint64_t> badSector;
        uint32_t result;
        uint32_t start;
        uint32_t type;
    };
    const Case cases[] = {
        {{{255, &fat16}}, {}, 1, 255, 6},
        {{{256, &fat16}}, {}, 1, 256, 6},
        {{{limit, &fat16}}, {}, 1, static_cast<uint32_t>(limit), 6},
        {{{limit + 1, &fat16}}, {}, 0, 0, 0},
        {{{300, &fat16}, {301, &fat16}}, {}, 1, 300, 6},
        {{{300, &fat16}, {301, &fat16}}, 300, 1, 301, 6},
        {{{10, &exfat}, {500, &fat16}}, {}, 1, 500, 6},
        {{{10, &exfat}, {limit + 1, &fat16}}, {}, 2, 10, 7},
        {{{10, &exfat}, {12, &exfat}}, 10, 2, 12, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("first planted at " + std::to_string(c.planted[0].first));
        std::vector<uint8_t> image(kSectors * kSector);
        for (const auto& [lba, sector] : c.planted) plant(image, lba, *sector);
        const auto device = open(std::move(image));
        if (c.badSector) device->failSector(*c.badSector, LkError::InvalidFunction);
        const Analysis analysis = analyzeOpenCard();
        EXPECT_EQ(analysis.result, c.result);
        EXPECT_EQ(analysis.mbr->getStartLBA(), c.start);
        EXPECT_EQ(analysis.mbr->getPartitionType(), c.type);
        if (c.result == 2) {
            EXPECT_EQ(analysis.bsr->bootSectorLBA, c.start);
        }
    }
}

TEST_F(InMemoryCardTest, SearchReadsLargeRuns)
{
    constexpr uint64_t kSectors = 120001;
    const auto device = open(std::vector<uint8_t>(kSectors * kSector));
    EXPECT_EQ(analyzeOpenCard().result, 0u);
    // Sector 0, then each search over 601 sectors: three runs apiece.
    EXPECT_LE(device->readCount(), 1u + 2 * 3) << "one read per sector would be " << 1 + 2 * 601;
}

// Without a boot sector, a valid master boot record decides by its type.
TEST_F(InMemoryCardTest, PartitionTypeDecidesWhenNoBootSectorIsFound)
{
    struct Case {
        uint8_t type;
        uint32_t result;  // 50: error 50
    };
    const Case cases[] = {{0x01, 1}, {0x04, 1},  {0x06, 1},  {0x07, 2},  {0x0B, 1},
                          {0x0C, 1}, {0x05, 50}, {0x0E, 50}, {0x0F, 50}, {0x00, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        std::vector<uint8_t> image(20000 * kSector);
        image[PartitionEntry::kType] = c.type;
        image[PartitionEntry::kStartLBA] = 0x40;
        image[510] = 0x55;
        image[511] = 0xAA;
        open(std::move(image));
        Analysis analysis;
        const uint32_t code = codeOf([&] { analysis = analyzeOpenCard(); });
        if (c.result == 50) {
            EXPECT_EQ(code, LkError::NotSupported);
            continue;
        }
        ASSERT_EQ(code, 0u);
        EXPECT_EQ(analysis.result, c.result);
        EXPECT_EQ(analysis.mbr->valid, 1u);
        EXPECT_EQ(analysis.pbr->validFAT | analysis.pbr->validFAT32 | analysis.bsr->valid, 0u);
    }
}

// A FAT12/16 label names the type; any other label leaves it to the card's
// cluster count (at most 4086 clusters: FAT12).
TEST_F(InMemoryCardTest, UnlabelledFat16FindsTakeTheirTypeFromTheClusterCount)
{
    const std::vector<uint8_t> labelled = fat16BootSector(scratch);
    struct Case {
        const char* label;
        uint64_t sectors;
        uint32_t type;
    };
    const Case cases[] = {
        {"FAT12   ", 120001, 1}, {"FAT16   ", 2000, 6},   {"FAT     ", 2000, 1},
        {"FAT     ", 120001, 6}, {"fat12   ", 120001, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " on " + std::to_string(c.sectors) + " sectors");
        std::vector<uint8_t> sector = labelled;
        std::memcpy(sector.data() + FatBootSector::kTypeLabel16, c.label, 8);
        std::vector<uint8_t> image(c.sectors * kSector);
        plant(image, 5, sector);
        open(std::move(image));
        const Analysis analysis = analyzeOpenCard();
        EXPECT_EQ(analysis.result, 1u);
        EXPECT_EQ(analysis.mbr->getPartitionType(), c.type);
    }
}

// A cancel before or during the FAT search stops the exFAT search too.
TEST_F(InMemoryCardTest, CancelStopsBothSearches)
{
    std::vector<uint8_t> image(120001 * kSector);
    plant(image, 40, exfatBootSector(scratch));
    open(image);
    EXPECT_EQ(analyzeOpenCard().result, 2u);
    open(std::move(image));
    const Analysis cancelled = analyzeOpenCard(1);
    EXPECT_EQ(cancelled.result, 0u);
    EXPECT_EQ(cancelled.bsr->valid, 0u);
}

// Each damaged field of a real boot sector makes its test fail; the sizes a
// later reader takes from a sector that passes are bounded.
TEST_F(InMemoryCardTest, BootSectorTestsRefuseDamagedFields)
{
    const std::vector<uint8_t> fat16 = fat16BootSector(scratch);
    const std::vector<uint8_t> exfat = exfatBootSector(scratch);
    toolOutput({"mkfs.fat", "-C", "-F", "32", "-s", "1", scratch.file("fat32.img"), "40000"});
    std::vector<uint8_t> fat32 = FaultSectorDevice::loadImage(scratch.file("fat32.img"));
    fat32.resize(kSector);

    auto patched = [](std::vector<uint8_t> sector, size_t offset, std::vector<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), sector.begin() + static_cast<long>(offset));
        return sector;
    };
    const auto fatPasses = [](const std::vector<uint8_t>& s) {
        const FatBootSector boot = FatBootSector::decode(BootRecordView(s.data(), kBootRecordSize));
        return boot.passesFAT16Test(kSector) || boot.passesFAT32Test(kSector);
    };
    const auto exfatPasses = [](const std::vector<uint8_t>& s) {
        return ExFatBootSector::decode(BootRecordView(s.data(), kBootRecordSize)).passesTest(kSector);
    };
    ASSERT_TRUE(fatPasses(fat16));
    ASSERT_TRUE(fatPasses(fat32));
    ASSERT_TRUE(exfatPasses(exfat));

    struct Case {
        const char* name;
        std::vector<uint8_t> sector;
        bool exfat;
    };
    using F = FatBootSector;
    using E = ExFatBootSector;
    const Case cases[] = {
        {"FAT16 signature", patched(fat16, F::kSignature, {0x55, 0xAB}), false},
        {"FAT16 one FAT", patched(fat16, F::kNumberOfFATs, {1}), false},
        {"FAT16 1024-byte sectors", patched(fat16, F::kBytesPerSector, {0x00, 0x04}), false},
        {"FAT16 no root entries", patched(fat16, F::kRootEntries, {0, 0}), false},
        {"FAT16 100 root entries (ends inside a sector)", patched(fat16, F::kRootEntries, {100, 0}), false},
        {"FAT16 520 root entries (ends inside a sector)", patched(fat16, F::kRootEntries, {0x08, 0x02}), false},
        {"FAT16 extended signature", patched(fat16, F::kExtendedSignature16, {0x28}), false},
        {"FAT16 jump", patched(fat16, F::kJump, {0x90}), false},
        {"FAT16 no sectors per cluster", patched(fat16, F::kSectorsPerCluster, {0}), false},
        {"FAT16 no FAT", patched(fat16, F::kFATSize16, {0, 0}), false},
        {"FAT32 root cluster 1", patched(fat32, F::kRootCluster, {1, 0, 0, 0}), false},
        {"FAT32 root cluster past the volume", patched(fat32, F::kRootCluster, {0xFF, 0xFF, 0x01, 0}), false},
        {"FAT32 16-bit FAT size", patched(fat32, F::kFATSize16, {1, 0}), false},
        {"FAT32 FAT beyond any FAT32 volume", patched(fat32, F::kFATSize32, {0x01, 0x00, 0x20, 0x00}), false},
        {"exFAT name", patched(exfat, E::kFileSystemName, {'E', 'X', 'F', 'A', 'T', 0, 0}), true},
        {"exFAT must-be-zero area", patched(exfat, E::kMustBeZero + 52, {1}), true},
        {"exFAT 4096-byte sectors", patched(exfat, E::kBytesPerSectorShift, {12}), true},
        {"exFAT sector shift 41 (9 modulo 32)", patched(exfat, E::kBytesPerSectorShift, {41}), true},
        {"exFAT cluster above 32 MiB", patched(exfat, E::kSectorsPerClusterShift, {17}), true},
        {"exFAT FAT too short for its clusters", patched(exfat, E::kFATLength, {1, 0, 0, 0}), true},
        {"exFAT FAT offset below 24", patched(exfat, E::kFATOffset, {23, 0, 0, 0}), true},
        {"exFAT no FAT", patched(exfat, E::kNumberOfFATs, {0}), true},
        {"exFAT FAT runs into the heap", patched(exfat, E::kFATLength, {0x01, 0x08, 0, 0}), true},
        {"exFAT volume below 1 MiB", patched(exfat, E::kVolumeLength, {0xFF, 0x07, 0, 0, 0, 0, 0, 0}), true},
        {"exFAT root cluster 1", patched(exfat, E::kFirstClusterOfRootDirectory, {1, 0, 0, 0}), true},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.exfat ? exfatPasses(c.sector) : fatPasses(c.sector)) << c.name;

    // Every root that fills whole sectors is one some formatter writes.
    for (const uint16_t entries : {16, 112, 224, 240, 1024, 4096}) {
        const std::vector<uint8_t> root = patched(fat16, F::kRootEntries, {uint8_t(entries), uint8_t(entries >> 8)});
        EXPECT_TRUE(fatPasses(root)) << entries << " root entries";
    }

    const std::vector<uint8_t> wildShift = patched(exfat, E::kSectorsPerClusterShift, {200});
    const ExFatBootSector wild = ExFatBootSector::decode(BootRecordView(wildShift.data(), kBootRecordSize));
    EXPECT_EQ(wild.sectorsPerCluster(), 0u) << "an out-of-range shift must not yield a size";
}
