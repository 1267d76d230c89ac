// The exFAT analysis over a small exFAT card that the fuzz input damages:
// boot sector or search, FAT, allocation bitmap, directory entry sets and the
// walk through them, the found-file passes. Besides staying inside its
// buffers, every find must lie on the card, no cluster may belong to two
// finds, and no record may claim more bytes than its clusters hold.
//
// Input: byte 0, flags (bit 0 zeroes the main boot sector, bit 1 the whole
// boot region so that the volume is searched for; bits 2-7, when not 0, the
// read after which the analysis is cancelled); then patches, each
// [area][offset, 2 bytes][length][bytes], written over the card's areas:
// 0 FAT, 1 bitmap, 2 root directory, 3 a folder, 4 a deleted folder, 5 the
// up-case table, any other value the first 256 KiB at offset x 16.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspfatrescue/exfatentries.h"
#include "lkspfatrescue/exfatrescue.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/sectordevice.h"

namespace {
constexpr uint32_t kSector = 512;
constexpr uint64_t kCardSectors = 65536;    // 32 MiB, so that the search window reaches the heap
constexpr size_t kStoredBytes = 256 << 10;  // the rest of the card reads as zeros
constexpr uint32_t kFATLBA = 24;
constexpr uint32_t kFATSectors = 64;
constexpr uint32_t kHeapLBA = 128;
constexpr uint32_t kSectorsPerClusterShift = 3;
constexpr uint32_t kClusterBytes = kSector << kSectorsPerClusterShift;
constexpr uint32_t kClusterCount = static_cast<uint32_t>((kCardSectors - kHeapLBA) >> kSectorsPerClusterShift);
constexpr uint32_t kEnd = 0xFFFFFFFF;

// Where the undamaged card keeps what.
constexpr uint32_t Bitmap = 2, Upcase = 3, Root = 4, FileA = 5, Folder = 7, Fragment = 8, DeletedFile = 10,
                   FragmentEnd = 11, DeletedFolder = 12, DeletedFolderFile = 13;

void check(bool condition)
{
    if (!condition) std::abort();
}

void put(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

size_t clusterOffset(uint32_t cluster)
{
    return (kHeapLBA + size_t{cluster - 2} * (kClusterBytes / kSector)) * kSector;
}

// A file entry set with one File Name entry and the checksum a live set has.
std::vector<uint8_t> fileSet(const std::string& name, uint32_t first, uint64_t length, bool folder, bool noFatChain,
                             bool deleted)
{
    std::vector<uint8_t> set(3 * kExFatEntrySize, 0);
    set[0] = ExFatEntryType::File;
    set[1] = 2;
    put(set, 4, folder ? ExFatFileEntry::kDirectoryAttribute : 0x20, 2);
    set[32] = ExFatEntryType::StreamExtension;
    set[33] = noFatChain ? 0x03 : 0x01;
    set[35] = static_cast<uint8_t>(name.size());
    put(set, 40, length, 8);
    put(set, 52, first, 4);
    put(set, 56, length, 8);
    set[64] = ExFatEntryType::FileName;
    for (size_t i = 0; i < name.size(); ++i) put(set, 66 + 2 * i, static_cast<uint8_t>(name[i]), 2);
    put(set, 2, entrySetChecksum(set, false), 2);
    if (deleted)
        for (size_t at = 0; at < set.size(); at += kExFatEntrySize) set[at] &= 0x7F;
    return set;
}

void writeDirectory(std::vector<uint8_t>& card, uint32_t cluster, const std::vector<std::vector<uint8_t>>& entries)
{
    size_t at = clusterOffset(cluster);
    for (const std::vector<uint8_t>& entry : entries) {
        std::copy(entry.begin(), entry.end(), card.begin() + static_cast<long>(at));
        at += entry.size();
    }
}

std::vector<uint8_t> singleEntry(uint8_t type, uint32_t first, uint64_t length)
{
    std::vector<uint8_t> entry(kExFatEntrySize, 0);
    entry[0] = type;
    put(entry, 20, first, 4);
    put(entry, 24, length, 8);
    return entry;
}

// The undamaged card: bitmap, up-case table and root in clusters 2-4; in the
// root a contiguous file, a folder and a deleted file; in the folder a
// fragmented file and a deleted folder with a file.
std::vector<uint8_t> makeCard()
{
    std::vector<uint8_t> card(kStoredBytes, 0);
    std::vector<uint8_t> boot(kSector, 0);
    const uint8_t jump[] = {0xEB, 0x76, 0x90};
    std::copy(std::begin(jump), std::end(jump), boot.begin());
    std::memcpy(boot.data() + 3, "EXFAT   ", 8);
    put(boot, 72, kCardSectors, 8);
    put(boot, 80, kFATLBA, 4);
    put(boot, 84, kFATSectors, 4);
    put(boot, 88, kHeapLBA, 4);
    put(boot, 92, kClusterCount, 4);
    put(boot, 96, Root, 4);
    boot[108] = 9;
    boot[109] = kSectorsPerClusterShift;
    boot[110] = 1;
    put(boot, 510, 0xAA55, 2);
    std::copy(boot.begin(), boot.end(), card.begin());
    std::copy(boot.begin(), boot.end(), card.begin() + 12 * kSector);  // the backup

    const auto link = [&](uint32_t cluster, uint32_t next) {
        put(card, kFATLBA * kSector + 4 * size_t{cluster}, next, 4);
    };
    link(0, 0xFFFFFFF8);
    link(1, kEnd);
    for (const uint32_t cluster : {Bitmap, Upcase, Root, Folder, FragmentEnd}) link(cluster, kEnd);
    link(Fragment, FragmentEnd);
    for (const uint32_t cluster : {Bitmap, Upcase, Root, FileA, FileA + 1, Folder, Fragment, FragmentEnd})
        card[clusterOffset(Bitmap) + (cluster - 2) / 8] |= static_cast<uint8_t>(1 << ((cluster - 2) % 8));
    for (uint32_t unit = 0; unit < 128; ++unit)
        put(card, clusterOffset(Upcase) + 2 * unit, (unit >= 'a' && unit <= 'z') ? unit - 32 : unit, 2);

    writeDirectory(
        card, Root,
        {singleEntry(ExFatEntryType::VolumeLabel, 0, 0),
         singleEntry(ExFatEntryType::AllocationBitmap, Bitmap, (kClusterCount + 7) / 8),
         singleEntry(ExFatEntryType::UpcaseTable, Upcase, 256), fileSet("A.JPG", FileA, 6000, false, true, false),
         fileSet("DIR", Folder, kClusterBytes, true, false, false),
         fileSet("B.JPG", DeletedFile, 3000, false, true, true)});
    writeDirectory(card, Folder,
                   {fileSet("C.MP4", Fragment, 8000, false, false, false),
                    fileSet("OLD", DeletedFolder, kClusterBytes, true, true, true)});
    writeDirectory(card, DeletedFolder, {fileSet("D.JPG", DeletedFolderFile, 100, false, true, true)});
    return card;
}

class FuzzCard : public SectorDevice {
public:
    FuzzCard(std::vector<uint8_t> content, uint64_t cancelAfter)
        : content_(std::move(content)), cancelAfter_(cancelAfter)
    {
    }

    void setAnalyser(ExFATRescue* rescue) { rescue_ = rescue; }

    uint32_t sectorSize() const override { return kSector; }
    uint64_t sectorCount() const override { return kCardSectors; }

    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override
    {
        if (rescue_ && ++reads_ == cancelAfter_) rescue_->setCancel(1);
        std::memset(buffer, 0, length);
        if (offset < content_.size())
            std::memcpy(buffer, content_.data() + offset, std::min<uint64_t>(length, content_.size() - offset));
        return length;
    }

    void writeAt(const uint8_t*, size_t, uint64_t) override { __builtin_trap(); }  // the analysis never writes

private:
    std::vector<uint8_t> content_;
    uint64_t cancelAfter_;
    uint64_t reads_ = 0;
    ExFATRescue* rescue_ = nullptr;
};

void applyPatches(std::vector<uint8_t>& card, const uint8_t* data, size_t size)
{
    struct Area {
        size_t offset;
        size_t size;
    };
    const Area areas[] = {{kFATLBA * kSector, kFATSectors * kSector},    {clusterOffset(Bitmap), kClusterBytes},
                          {clusterOffset(Root), kClusterBytes},          {clusterOffset(Folder), kClusterBytes},
                          {clusterOffset(DeletedFolder), kClusterBytes}, {clusterOffset(Upcase), kClusterBytes}};
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t area = data[at];
        const size_t offset = data[at + 1] | size_t{data[at + 2]} << 8;
        size_t length = std::min<size_t>(data[at + 3], size - at - 4);
        const uint8_t* bytes = data + at + 4;
        at += 4 + length;
        size_t begin = 0;
        size_t end = card.size();
        if (area < std::size(areas)) {
            begin = areas[area].offset + offset % areas[area].size;
            end = areas[area].offset + areas[area].size;
        } else {
            begin = offset * 16 % card.size();
        }
        length = std::min(length, end - begin);
        std::copy(bytes, bytes + length, card.begin() + static_cast<long>(begin));
    }
}

void checkFinds(const ExFATRescue& rescue, const ArchiveFileInfoList& records, uint64_t clusterBytes)
{
    const uint32_t lastCluster = rescue.getAvailableLastCluster();
    std::set<uint32_t> used;
    for (const ArchiveFileInfoPtr& record : records) {
        check(record->kind() == RESTORE_CLUSTER);
        const uint32_t state = record->howFound();
        check(state == FOUND_EXFAT_FAT_BITMAP ||
              (state >= FOUND_EXFAT_BITMAP_NO_FAT && state <= FOUND_EXFAT_BITMAP_CLUSTER));
        const std::shared_ptr<ClusterList>& clusters = record->clusters();
        check(clusters && !clusters->empty());
        check(record->size() <= clusters->size() * clusterBytes);
        const std::optional<ClusterPlace> place = record->clusterPlace();
        check(place && place->firstCluster == clusters->front());
        for (const uint32_t cluster : *clusters) {
            check(cluster >= 2 && cluster <= lastCluster);
            check(used.insert(cluster).second);
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> undamaged = makeCard();
    if (size < 1) return 0;
    std::vector<uint8_t> card = undamaged;
    if (data[0] & 1) std::fill(card.begin(), card.begin() + kSector, 0);
    if (data[0] & 2) std::fill(card.begin(), card.begin() + 24 * kSector, 0);
    applyPatches(card, data + 1, size - 1);

    // What the boot-record analysis finds on a card without partition table:
    // the main boot sector, else the backup; its own search is fuzzed apart.
    auto mbr = std::make_shared<MBRData>();
    auto bsr = std::make_shared<BSRData>();
    for (const uint64_t lba : {0, 12}) {
        std::memcpy(bsr->sector, card.data() + lba * kSector, kSector);
        bsr->bootSectorLBA = lba;
        if (bsr->isValid()) break;
    }
    if (!bsr->valid) bsr = std::make_shared<BSRData>();

    auto device = std::make_shared<FuzzCard>(std::move(card), data[0] >> 2);
    auto stream = std::make_shared<LkSectorStream>();
    stream->OpenDevice(device, "fuzz:exfat");

    ExFATRescue rescue(stream, mbr, bsr);
    device->setAnalyser(&rescue);
    // Nothing but a card that is gone (never here) may leave the analysis.
    const E_RESCUE_LEVEL level = rescue.analyzeRescueLevel();
    check(level == RESCUE_LEVEL_NONE ||
          (level >= RESCUE_LEVEL_EXFAT_FAT && level <= RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP));
    check(rescue.getRescueProgress() == 100);
    check(rescue.getClusterBufferSize() != 0);
    // An analysis that found the volume tells the later steps where its clusters lie.
    check(level == RESCUE_LEVEL_NONE || rescue.clusterGeometry().known());
    const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();
    if (records) checkFinds(rescue, *records, uint64_t{rescue.clusterGeometry().sectorsPerCluster} * kSector);
    return 0;
}
