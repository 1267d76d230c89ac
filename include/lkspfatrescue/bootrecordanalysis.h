// The boot records of a card: the master boot record, the FAT12/16/32 boot
// sector and the exFAT boot sector, their decoders and validity tests, and the
// analysis that decides which file system the card holds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lkspcommon/lkspexport.h"
#include "lkspfatrescue/partitiontype.h"

class LkSectorStream;

// Every boot record is decoded from the first 512 bytes of its sector.
inline constexpr size_t kBootRecordSize = 512;
using BootRecordView = std::span<const uint8_t, kBootRecordSize>;
// A boot record image being written (a rebuilt boot sector, a partition
// entry of a found volume): the same bytes, for the field writers.
using BootRecordBytes = std::span<uint8_t, kBootRecordSize>;

// A FAT volume with fewer data clusters than this is FAT12, as the FAT
// documentation and every FAT reader decide it.
inline constexpr uint64_t kFat12ClusterLimit = 4085;
inline bool isFat12ClusterCount(uint64_t clusters) { return clusters < kFat12ClusterLimit; }

// Sectors of a FAT12/16 root directory of `rootEntries` 32-byte entries; a
// partly filled last sector is a whole one. 0 for a sector size of 0.
inline uint64_t fatRootDirectorySectors(uint32_t rootEntries, uint32_t sectorSize)
{
    return sectorSize == 0 ? 0 : (uint64_t{rootEntries} * 32 + sectorSize - 1) / sectorSize;
}

// The boot-record signature at offset 510 of all three records.
inline constexpr uint16_t kBootSignature = 0xAA55;

// Partition entry 1 of a master boot record.
struct PartitionEntry {
    enum Offset : size_t { kType = 0x1C2, kStartLBA = 0x1C6, kSignature = 510 };

    uint8_t type = 0;
    uint32_t startLBA = 0;
    uint16_t signature = 0;

    static PartitionEntry decode(BootRecordView sector);
};

// The fields of a FAT12/16/32 boot sector that the rescue reads.
struct LKSP_FAT_EXPORT FatBootSector {
    enum Offset : size_t {
        kJump = 0,
        kBytesPerSector = 11,
        kSectorsPerCluster = 13,
        kReservedSectors = 14,
        kNumberOfFATs = 16,
        kRootEntries = 17,
        kTotalSectors16 = 19,
        kMedia = 21,
        kFATSize16 = 22,
        kHiddenSectors = 28,
        kTotalSectors32 = 32,
        kFATSize32 = 36,
        kExtendedSignature16 = 38,  // FAT12/16
        kRootCluster = 44,          // FAT32 from here on
        kBackupBootSector = 50,
        kTypeLabel16 = 54,  // FAT12/16
        kExtendedSignature32 = 66,
        kSignature = 510,
    };
    static constexpr uint8_t kExtendedSignature = 0x29;
    // The largest FAT a FAT32 volume can need: 2^28 entries of 4 bytes.
    static constexpr uint64_t kMaxFAT32Bytes = (uint64_t{1} << 28) * 4;

    uint8_t jump = 0;
    uint16_t bytesPerSector = 0;
    uint8_t sectorsPerCluster = 0;
    uint16_t reservedSectors = 0;
    uint8_t numberOfFATs = 0;
    uint16_t rootEntries = 0;
    uint16_t totalSectors16 = 0;
    uint8_t media = 0;
    uint16_t fatSize16 = 0;
    uint32_t hiddenSectors = 0;
    uint32_t totalSectors32 = 0;
    uint32_t fatSize32 = 0;
    uint8_t extendedSignature16 = 0;
    uint32_t rootCluster = 0;
    uint16_t backupBootSector = 0;
    std::array<char, 8> typeLabel{};
    uint8_t extendedSignature32 = 0;
    uint16_t signature = 0;

    static FatBootSector decode(BootRecordView sector);

    // Sectors per FAT: the 16-bit field when the root directory has entries
    // (FAT12/16), else the 32-bit field (FAT32).
    uint32_t fatSize() const;
    // The 16-bit total, or the 32-bit one when the 16-bit field is 0.
    uint32_t totalSectors() const;
    // The type label without trailing spaces.
    std::string_view typeLabelText() const;
    // Sectors from the volume start to the first FAT and to cluster 2.
    uint64_t fatOffset() const { return reservedSectors; }
    uint64_t clusterHeapOffset() const;

    // A FAT12/16 root: not empty, and its entries end on a sector boundary.
    bool rootFillsWholeSectors() const;
    // A power of two up to 128, as FAT volumes have.
    bool sectorsPerClusterAllowed() const;
    // The values describe a volume a formatter could have written: reserved
    // sectors, FAT copies and root end before the volume does, and each FAT
    // copy has an entry for every cluster of the data area without being
    // more than twice (and a cluster's worth of padding) the size they need.
    bool layoutFitsVolume() const;

    // The boot-sector tests; `workingSectorSize` is the size every engine
    // works with.
    bool passesFAT16Test(uint32_t workingSectorSize) const;
    bool passesFAT32Test(uint32_t workingSectorSize) const;
};

// The fields of an exFAT boot sector that the rescue reads.
struct LKSP_FAT_EXPORT ExFatBootSector {
    enum Offset : size_t {
        kJump = 0,
        kFileSystemName = 3,
        kMustBeZero = 11,
        kPartitionOffset = 64,
        kVolumeLength = 72,
        kFATOffset = 80,
        kFATLength = 84,
        kClusterHeapOffset = 88,
        kClusterCount = 92,
        kFirstClusterOfRootDirectory = 96,
        kBytesPerSectorShift = 108,
        kSectorsPerClusterShift = 109,
        kNumberOfFATs = 110,
        kSignature = 510,
    };
    static constexpr size_t kMustBeZeroSize = 53;
    // A cluster is at most 32 MiB: the two shifts add up to at most 25.
    static constexpr uint32_t kMaxClusterShift = 25;
    // The largest cluster count the format allows, and so the largest FAT.
    static constexpr uint64_t kMaxClusterCount = 0xFFFFFFF5;

    std::array<uint8_t, 3> jump{};
    std::array<char, 8> fileSystemName{};
    std::array<uint8_t, kMustBeZeroSize> mustBeZero{};
    uint64_t partitionOffset = 0;
    uint64_t volumeLength = 0;
    uint32_t fatOffset = 0;
    uint32_t fatLength = 0;
    uint32_t clusterHeapOffset = 0;
    uint32_t clusterCount = 0;
    uint32_t firstClusterOfRootDirectory = 0;
    uint8_t bytesPerSectorShift = 0;
    uint8_t sectorsPerClusterShift = 0;
    uint8_t numberOfFATs = 0;
    uint16_t signature = 0;

    static ExFatBootSector decode(BootRecordView sector);

    // 2^shift, or 0 when the shift would make a cluster larger than the
    // format allows, so that a damaged sector never yields an undefined or
    // absurd size.
    uint32_t bytesPerSector() const;
    uint32_t sectorsPerCluster() const;

    bool passesTest(uint32_t workingSectorSize) const;
};

// The image of the card's LBA 0. A search that finds a boot sector writes its
// type and start into partition entry 1 of the image (never onto the card),
// so that the analysers find the partition in one place.
struct LKSP_FAT_EXPORT MBRData {
    virtual ~MBRData();

    uint8_t sector[kBootRecordSize] = {};
    uint32_t valid = 0;        // 1 after isValid passed
    uint32_t foundByScan = 0;  // 1 when the FAT boot-sector search wrote its find into `sector`

    // The type byte of entry 1 when it is one of 1, 4, 5, 6, 7, 11, 12, 15;
    // 0 for every other byte.
    uint32_t getPartitionType() const;
    // Signature 0xAA55 and a non-zero start LBA in entry 1; sets `valid`.
    int isValid();
    uint32_t getStartLBA() const;
    void setPartition(uint8_t type, uint32_t startLBA);
};

// A FAT12/16/32 boot sector candidate.
struct LKSP_FAT_EXPORT PBRData {
    virtual ~PBRData();

    uint8_t sector[kBootRecordSize] = {};
    uint32_t validFAT = 0;    // 1 after the FAT12/16 test passed
    uint32_t validFAT32 = 0;  // 1 after the FAT32 test passed

    FatBootSector fields() const;
    int isValidFAT();
    int isValidFAT32();
    uint32_t getFATSize() const;
};

// An exFAT boot sector candidate and the LBA it was read from.
struct LKSP_FAT_EXPORT BSRData {
    virtual ~BSRData();

    uint8_t sector[kBootRecordSize] = {};
    uint64_t bootSectorLBA = 0;
    uint32_t valid = 0;  // 1 after the exFAT test passed

    ExFatBootSector fields() const;
    int isValid();
    uint64_t getFATStartLBA() const;
};

// Decides what the card holds: reads the master boot record and the boot
// sector of its first partition, and when they do not settle it searches the
// first 0.5 % of the card for a FAT boot sector, then for an exFAT one. Only
// reads the card.
class LKSP_FAT_EXPORT BootRecordAnalysis {
public:
    static constexpr uint32_t kNothingUsable = 0;
    static constexpr uint32_t kFoundFAT = 1;    // FAT12/16/32: MBRData and PBRData
    static constexpr uint32_t kFoundExFAT = 2;  // exFAT: MBRData and BSRData
    // Sectors per read of a search: 128 KiB runs.
    static constexpr uint32_t kSearchRunSectors = 256;
    // When sector 0 cannot be read, the partition's start is unknown: the
    // searches then cover at least the first 16 MiB, where partitioning tools
    // and card formatters put the first partition (1 MiB or 4 MiB in).
    static constexpr uint64_t kUnreadableTableSearchSectors = 32768;

    explicit BootRecordAnalysis(LkSectorStream& card);
    BootRecordAnalysis(const BootRecordAnalysis&) = delete;
    BootRecordAnalysis& operator=(const BootRecordAnalysis&) = delete;

    // Fills the three records (an empty pointer gets a new record) and returns
    // kNothingUsable, kFoundFAT or kFoundExFAT. Codes 2 and 21 (the medium is
    // gone) pass on; 13 when a search meets a medium of another sector size;
    // 50 when a valid master boot record names a type no analyser takes and no
    // boot sector was found.
    uint32_t analyze(std::shared_ptr<MBRData>& mbrData, std::shared_ptr<PBRData>& pbrData,
                     std::shared_ptr<BSRData>& bsrData);

    // Set from another thread: a running search stops without a find.
    void setCancel(int cancel) { cancel_ = cancel; }
    uint64_t getAvailableLastSector() const { return availableLastSector_; }

private:
    // Whether the sector at an LBA is the boot sector looked for.
    using SectorTest = std::function<bool(BootRecordView, uint64_t)>;

    void readMBR(MBRData& mbr);
    void readPBR(PBRData& pbr, uint64_t lba);
    void readBSR(BSRData& bsr, uint64_t lba);
    int checkMBR(MBRData& mbr);
    int checkPBR(PBRData& pbr, uint64_t lba);
    // The FAT32 copy of an unreadable boot sector at `lba`; 1 when it passes.
    int checkBackupPBR(PBRData& pbr, uint64_t lba);
    int checkBSR(BSRData& bsr, uint64_t lba);
    // A FAT boot sector that passed its tests: false when the card
    // contradicts its layout for a volume starting at `volumeLBA`.
    bool layoutConfirmed(const FatBootSector& boot, uint64_t volumeLBA);
    int searchPBR(MBRData& mbr, PBRData& pbr);
    int searchBSR(MBRData& mbr, BSRData& bsr);

    void readSectorImage(uint64_t lba, uint8_t (&image)[kBootRecordSize]);
    // Runs a read; false when it failed, except that a medium that is gone
    // (codes 2 and 21) passes its error on.
    static bool readable(const std::function<void()>& read);
    std::optional<uint64_t> findInSearchWindow(uint32_t sectorSizeLine, const SectorTest& test,
                                               uint8_t (&found)[kBootRecordSize]);
    uint64_t fat32VolumeStart(uint64_t foundLBA, const FatBootSector& found);
    uint8_t fat16PartitionType(const FatBootSector& found) const;
    uint32_t typeFromPartitionTable(const MBRData& mbr) const;
    bool cancelled() const { return cancel_ != 0; }

    LkSectorStream& sectorStream_;
    uint64_t availableLastSector_ = 0;
    // Sector 0 could not be read: the searches reach further.
    bool tableUnreadable_ = false;
    std::atomic<int> cancel_{0};
};
