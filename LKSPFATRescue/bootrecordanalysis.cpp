#include "lkspfatrescue/bootrecordanalysis.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fatlayoutevidence.h"
#include "lkspcommon/fieldview.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr const char* kSource = "bootrecordanalysis";
constexpr uint32_t kLineSearchPBRSectorSize = 401;
constexpr uint32_t kLineSearchBSRSectorSize = 402;
constexpr uint32_t kLineUnsupportedPartition = 403;

// The searches cover this share of the card, from LBA 0.
constexpr double kSearchFraction = 0.005;
constexpr uint32_t kDirectoryEntryBytes = 32;
// A FAT found elsewhere than a boot sector says is looked for this far behind
// the boot sector at least.
constexpr uint64_t kMinFATSearchSectors = 2048;
// Where a FAT32 volume keeps the copy of its boot sector.
constexpr uint16_t kFat32BackupBootSector = 6;
// Where an exFAT volume's backup boot region starts.
constexpr uint64_t kExFatBackupBootSector = 12;
// An unlabelled FAT12/16 boot sector found by the search is taken for FAT12
// while the card's sectors per cluster come to at most this: an estimate from
// the card's size (data area and all), not the volume's cluster count, whose
// rule is isFat12ClusterCount.
constexpr uint64_t kMaxFAT12CardClusters = 4086;
constexpr uint32_t kMaxFatSectorsPerCluster = 128;
constexpr size_t kSignatureOffset = PartitionEntry::kSignature;
constexpr uint32_t kMinExFatFATOffset = 24;
constexpr uint64_t kMinExFatVolumeBytes = uint64_t{1} << 20;
constexpr std::array<uint8_t, 3> kExFatJump{0xEB, 0x76, 0x90};
constexpr std::string_view kExFatName = "EXFAT  ";

// Text of a fixed field up to its first NUL, at most `length` characters.
std::string_view fieldText(const char* text, size_t length) { return std::string_view(text, strnlen(text, length)); }

bool isJump(uint8_t first) { return first == 0xE9 || first == 0xEB; }

uint32_t workingSectorSize() { return LkSectorStream::kWorkingSectorSize; }

uint64_t divideRoundingUp(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

// The first sector of a FAT32 table: entry 0 is the media byte with every
// other bit of the 28-bit entry set.
struct Fat32TableStart {
    enum Offset : size_t { kEntry0 = 0 };

    uint32_t entry0 = 0;

    static Fat32TableStart decode(BootRecordView sector)
    {
        Fat32TableStart start;
        start.entry0 = fieldLE<uint32_t, kEntry0>(sector);
        return start;
    }
    bool matchesMedia(uint8_t media) const { return (entry0 & 0x0FFFFFFF) == (0x0FFFFF00u | media); }
};
}  // namespace

PartitionEntry PartitionEntry::decode(BootRecordView sector)
{
    PartitionEntry entry;
    entry.type = fieldLE<uint8_t, kType>(sector);
    entry.startLBA = fieldLE<uint32_t, kStartLBA>(sector);
    entry.signature = fieldLE<uint16_t, kSignature>(sector);
    return entry;
}

FatBootSector FatBootSector::decode(BootRecordView sector)
{
    FatBootSector boot;
    boot.jump = fieldLE<uint8_t, kJump>(sector);
    boot.bytesPerSector = fieldLE<uint16_t, kBytesPerSector>(sector);
    boot.sectorsPerCluster = fieldLE<uint8_t, kSectorsPerCluster>(sector);
    boot.reservedSectors = fieldLE<uint16_t, kReservedSectors>(sector);
    boot.numberOfFATs = fieldLE<uint8_t, kNumberOfFATs>(sector);
    boot.rootEntries = fieldLE<uint16_t, kRootEntries>(sector);
    boot.totalSectors16 = fieldLE<uint16_t, kTotalSectors16>(sector);
    boot.media = fieldLE<uint8_t, kMedia>(sector);
    boot.fatSize16 = fieldLE<uint16_t, kFATSize16>(sector);
    boot.hiddenSectors = fieldLE<uint32_t, kHiddenSectors>(sector);
    boot.totalSectors32 = fieldLE<uint32_t, kTotalSectors32>(sector);
    boot.fatSize32 = fieldLE<uint32_t, kFATSize32>(sector);
    boot.extendedSignature16 = fieldLE<uint8_t, kExtendedSignature16>(sector);
    boot.rootCluster = fieldLE<uint32_t, kRootCluster>(sector);
    boot.backupBootSector = fieldLE<uint16_t, kBackupBootSector>(sector);
    boot.typeLabel = fieldBytes<char, 8, kTypeLabel16>(sector);
    boot.extendedSignature32 = fieldLE<uint8_t, kExtendedSignature32>(sector);
    boot.signature = fieldLE<uint16_t, kSignature>(sector);
    return boot;
}

uint32_t FatBootSector::fatSize() const { return rootEntries != 0 ? fatSize16 : fatSize32; }

uint32_t FatBootSector::totalSectors() const { return totalSectors16 != 0 ? totalSectors16 : totalSectors32; }

std::string_view FatBootSector::typeLabelText() const
{
    std::string_view label = fieldText(typeLabel.data(), typeLabel.size());
    while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
    return label;
}

uint64_t FatBootSector::clusterHeapOffset() const
{
    return uint64_t{reservedSectors} + uint64_t{numberOfFATs} * fatSize() +
           fatRootDirectorySectors(rootEntries, bytesPerSector);
}

bool FatBootSector::rootFillsWholeSectors() const
{
    return rootEntries != 0 && bytesPerSector != 0 &&
           uint64_t{rootEntries} * kDirectoryEntryBytes % bytesPerSector == 0;
}

bool FatBootSector::sectorsPerClusterAllowed() const
{
    return sectorsPerCluster != 0 && sectorsPerCluster <= kMaxFatSectorsPerCluster &&
           (sectorsPerCluster & (sectorsPerCluster - 1)) == 0;
}

// Formatters size the FAT from the cluster count the data area gives, and
// some pad it to whole clusters; a cluster size or a total that disagrees with
// the FAT by more than that was not written with it.
bool FatBootSector::layoutFitsVolume() const
{
    if (!sectorsPerClusterAllowed() || reservedSectors == 0 || bytesPerSector == 0) return false;
    const uint64_t dataStart = clusterHeapOffset();
    const uint64_t total = totalSectors();
    if (total <= dataStart) return false;
    const uint64_t clusters = (total - dataStart) / sectorsPerCluster;
    if (clusters == 0) return false;
    const uint64_t entryBits = rootEntries == 0 ? 32 : isFat12ClusterCount(clusters) ? 12 : 16;
    const uint64_t neededBytes = divideRoundingUp((clusters + 2) * entryBits, 8);
    const uint64_t neededSectors = divideRoundingUp(neededBytes, bytesPerSector);
    const uint64_t padded = divideRoundingUp(2 * neededSectors, sectorsPerCluster) * sectorsPerCluster;
    return fatSize() >= neededSectors && fatSize() <= padded;
}

// Formatters write many root sizes (112 and 224 on floppy-sized volumes, 512,
// 1024 and more on cards); any count that fills whole sectors is a FAT12/16
// root, while a count that ends inside a sector no formatter writes.
bool FatBootSector::passesFAT16Test(uint32_t workingSectorSize) const
{
    return signature == kBootSignature && numberOfFATs == 2 && bytesPerSector == workingSectorSize &&
           rootFillsWholeSectors() && extendedSignature16 == kExtendedSignature && isJump(jump) &&
           sectorsPerCluster != 0 && fatSize() != 0 && layoutFitsVolume();
}

bool FatBootSector::passesFAT32Test(uint32_t workingSectorSize) const
{
    if (signature != kBootSignature || numberOfFATs != 2 || bytesPerSector != workingSectorSize) return false;
    if (rootEntries != 0 || extendedSignature32 != kExtendedSignature) return false;
    // The root cluster must lie inside the volume's estimated cluster count.
    uint64_t estimate = sectorsPerCluster == 0 ? 0 : totalSectors() / sectorsPerCluster;
    if (estimate > 1) --estimate;
    if (rootCluster < 2 || rootCluster >= estimate) return false;
    if (!isJump(jump) || sectorsPerCluster == 0) return false;
    // A FAT larger than any FAT32 volume can have is damage, not a size to read.
    return fatSize16 == 0 && fatSize() != 0 && uint64_t{fatSize()} * workingSectorSize <= kMaxFAT32Bytes &&
           layoutFitsVolume();
}

ExFatBootSector ExFatBootSector::decode(BootRecordView sector)
{
    ExFatBootSector boot;
    boot.jump = fieldBytes<uint8_t, 3, kJump>(sector);
    boot.fileSystemName = fieldBytes<char, 8, kFileSystemName>(sector);
    boot.mustBeZero = fieldBytes<uint8_t, kMustBeZeroSize, kMustBeZero>(sector);
    boot.partitionOffset = fieldLE<uint64_t, kPartitionOffset>(sector);
    boot.volumeLength = fieldLE<uint64_t, kVolumeLength>(sector);
    boot.fatOffset = fieldLE<uint32_t, kFATOffset>(sector);
    boot.fatLength = fieldLE<uint32_t, kFATLength>(sector);
    boot.clusterHeapOffset = fieldLE<uint32_t, kClusterHeapOffset>(sector);
    boot.clusterCount = fieldLE<uint32_t, kClusterCount>(sector);
    boot.firstClusterOfRootDirectory = fieldLE<uint32_t, kFirstClusterOfRootDirectory>(sector);
    boot.bytesPerSectorShift = fieldLE<uint8_t, kBytesPerSectorShift>(sector);
    boot.sectorsPerClusterShift = fieldLE<uint8_t, kSectorsPerClusterShift>(sector);
    boot.numberOfFATs = fieldLE<uint8_t, kNumberOfFATs>(sector);
    boot.signature = fieldLE<uint16_t, kSignature>(sector);
    return boot;
}

uint32_t ExFatBootSector::bytesPerSector() const
{
    return bytesPerSectorShift <= kMaxClusterShift ? uint32_t{1} << bytesPerSectorShift : 0;
}

uint32_t ExFatBootSector::sectorsPerCluster() const
{
    return bytesPerSectorShift + sectorsPerClusterShift <= kMaxClusterShift ? uint32_t{1} << sectorsPerClusterShift : 0;
}

bool ExFatBootSector::passesTest(uint32_t workingSectorSize) const
{
    if (signature != kBootSignature || jump != kExFatJump) return false;
    if (fieldText(fileSystemName.data(), 7) != kExFatName) return false;
    if (std::any_of(mustBeZero.begin(), mustBeZero.end(), [](uint8_t byte) { return byte != 0; })) return false;
    // Both shifts must give real sizes: the sector size must be the working
    // one, the cluster at most 32 MiB.
    if (bytesPerSector() != workingSectorSize || sectorsPerCluster() == 0) return false;
    const uint64_t neededFAT = divideRoundingUp(uint64_t{clusterCount} * 4 + 8, workingSectorSize);
    const uint64_t largestFAT = divideRoundingUp((kMaxClusterCount + 2) * 4, workingSectorSize);
    if (clusterCount == 0 || fatLength < neededFAT || fatLength > largestFAT) return false;
    if (fatOffset < kMinExFatFATOffset || numberOfFATs == 0) return false;
    const uint64_t fatEnd = uint64_t{fatOffset} + uint64_t{fatLength} * numberOfFATs;
    if (fatEnd > UINT32_MAX || fatEnd > clusterHeapOffset) return false;
    if (volumeLength < kMinExFatVolumeBytes / workingSectorSize) return false;
    // The cluster heap lies inside the volume, and the root in the heap.
    const uint64_t heapEnd = uint64_t{clusterHeapOffset} + (uint64_t{clusterCount} << sectorsPerClusterShift);
    return heapEnd <= volumeLength && firstClusterOfRootDirectory >= 2 &&
           uint64_t{firstClusterOfRootDirectory} < uint64_t{clusterCount} + 2;
}

MBRData::~MBRData() = default;

uint32_t MBRData::getPartitionType() const
{
    const uint8_t type = PartitionEntry::decode(BootRecordView(sector)).type;
    switch (type) {
    case PartitionType::FAT12:
    case PartitionType::FAT16Small:
    case PartitionType::Extended:
    case PartitionType::FAT16:
    case PartitionType::ExFAT:
    case PartitionType::FAT32:
    case PartitionType::FAT32LBA:
    case PartitionType::ExtendedLBA: return type;
    default: return PartitionType::None;
    }
}

int MBRData::isValid()
{
    const PartitionEntry entry = PartitionEntry::decode(BootRecordView(sector));
    valid = entry.signature == kBootSignature && entry.startLBA != 0;
    return static_cast<int>(valid);
}

uint32_t MBRData::getStartLBA() const { return PartitionEntry::decode(BootRecordView(sector)).startLBA; }

void MBRData::setPartition(uint8_t type, uint32_t startLBA)
{
    sector[PartitionEntry::kType] = type;
    putFieldLE<uint32_t, PartitionEntry::kStartLBA>(BootRecordBytes(sector), startLBA);
}

PBRData::~PBRData() = default;

FatBootSector PBRData::fields() const { return FatBootSector::decode(BootRecordView(sector)); }

int PBRData::isValidFAT()
{
    validFAT = fields().passesFAT16Test(workingSectorSize());
    return static_cast<int>(validFAT);
}

int PBRData::isValidFAT32()
{
    validFAT32 = fields().passesFAT32Test(workingSectorSize());
    return static_cast<int>(validFAT32);
}

uint32_t PBRData::getFATSize() const { return fields().fatSize(); }

BSRData::~BSRData() = default;

ExFatBootSector BSRData::fields() const { return ExFatBootSector::decode(BootRecordView(sector)); }

int BSRData::isValid()
{
    valid = fields().passesTest(workingSectorSize());
    return static_cast<int>(valid);
}

uint64_t BSRData::getFATStartLBA() const { return bootSectorLBA + fields().fatOffset; }

BootRecordAnalysis::BootRecordAnalysis(LkSectorStream& card) : sectorStream_(card) {}

uint32_t BootRecordAnalysis::analyze(std::shared_ptr<MBRData>& mbrData, std::shared_ptr<PBRData>& pbrData,
                                     std::shared_ptr<BSRData>& bsrData)
{
    if (!mbrData) mbrData = std::make_shared<MBRData>();
    if (!pbrData) pbrData = std::make_shared<PBRData>();
    if (!bsrData) bsrData = std::make_shared<BSRData>();
    MBRData& mbr = *mbrData;
    PBRData& pbr = *pbrData;
    BSRData& bsr = *bsrData;
    // Records handed in a second time carry nothing over.
    std::memset(mbr.sector, 0, sizeof mbr.sector);
    std::memset(pbr.sector, 0, sizeof pbr.sector);
    std::memset(bsr.sector, 0, sizeof bsr.sector);
    mbr.valid = mbr.foundByScan = 0;
    pbr.validFAT = pbr.validFAT32 = 0;
    bsr.valid = 0;
    bsr.bootSectorLBA = 0;
    tableUnreadable_ = false;
    availableLastSector_ = sectorStream_.ComputeAvailableLastSector();

    if (checkMBR(mbr)) {
        if (mbr.getPartitionType() != PartitionType::ExFAT) {
            if (checkPBR(pbr, mbr.getStartLBA())) return kFoundFAT;
            if (searchPBR(mbr, pbr)) return kFoundFAT;
            if (searchBSR(mbr, bsr)) return kFoundExFAT;
        } else {
            // An exFAT partition: no FAT search, only the FAT boot sector at
            // the partition start is tried.
            if (checkBSR(bsr, mbr.getStartLBA())) return kFoundExFAT;
            if (searchBSR(mbr, bsr)) return kFoundExFAT;
            if (checkPBR(pbr, mbr.getStartLBA())) return kFoundFAT;
        }
        return typeFromPartitionTable(mbr);
    }
    if (searchPBR(mbr, pbr)) return kFoundFAT;
    if (searchBSR(mbr, bsr)) return kFoundExFAT;
    return kNothingUsable;
}

// No boot sector was found, but the master boot record names the type.
uint32_t BootRecordAnalysis::typeFromPartitionTable(const MBRData& mbr) const
{
    switch (mbr.getPartitionType()) {
    case PartitionType::FAT12:
    case PartitionType::FAT16Small:
    case PartitionType::FAT16:
    case PartitionType::FAT32:
    case PartitionType::FAT32LBA: return kFoundFAT;
    case PartitionType::ExFAT: return kFoundExFAT;
    default: throw LkIOException(LkError::NotSupported, kSource, kLineUnsupportedPartition);
    }
}

void BootRecordAnalysis::readSectorImage(uint64_t lba, uint8_t (&image)[kBootRecordSize])
{
    // The stream refuses a medium whose sector size is not the working one
    // (code 13), so one sector is exactly the image.
    std::memset(image, 0, sizeof image);
    sectorStream_.ReadSector(image, sizeof image, lba, 1, false);
}

void BootRecordAnalysis::readMBR(MBRData& mbr) { readSectorImage(0, mbr.sector); }

void BootRecordAnalysis::readPBR(PBRData& pbr, uint64_t lba) { readSectorImage(lba, pbr.sector); }

void BootRecordAnalysis::readBSR(BSRData& bsr, uint64_t lba)
{
    bsr.bootSectorLBA = lba;
    readSectorImage(lba, bsr.sector);
}

bool BootRecordAnalysis::readable(const std::function<void()>& read)
{
    try {
        read();
        return true;
    } catch (const LkIOException& error) {
        if (isMediumGone(error.getErrorCode())) throw;
        return false;
    }
}

int BootRecordAnalysis::checkMBR(MBRData& mbr)
{
    tableUnreadable_ = !readable([&] { readMBR(mbr); });
    if (tableUnreadable_) return 0;
    return mbr.isValid();
}

int BootRecordAnalysis::checkPBR(PBRData& pbr, uint64_t lba)
{
    // An unreadable boot sector is damage, not absence: a FAT32 volume has
    // its copy.
    if (!readable([&] { readPBR(pbr, lba); })) return checkBackupPBR(pbr, lba);
    const int fat32 = pbr.isValidFAT32();
    const int fat16 = pbr.isValidFAT();
    if (!fat32 && !fat16) return 0;
    if (layoutConfirmed(pbr.fields(), lba)) return 1;
    // A boot sector the card contradicts is damage: as if it were missing.
    std::memset(pbr.sector, 0, sizeof pbr.sector);
    pbr.validFAT = pbr.validFAT32 = 0;
    return 0;
}

bool BootRecordAnalysis::layoutConfirmed(const FatBootSector& boot, uint64_t volumeLBA)
{
    const uint64_t searchSectors = std::max(
        static_cast<uint64_t>(static_cast<double>(availableLastSector_) * kSearchFraction), kMinFATSearchSectors);
    return !FatLayoutEvidence(sectorStream_, boot, volumeLBA, searchSectors, availableLastSector_).contradicted();
}

int BootRecordAnalysis::checkBackupPBR(PBRData& pbr, uint64_t lba)
{
    if (readable([&] { readPBR(pbr, lba + kFat32BackupBootSector); }) && pbr.isValidFAT32() &&
        pbr.fields().backupBootSector == kFat32BackupBootSector && layoutConfirmed(pbr.fields(), lba))
        return 1;
    std::memset(pbr.sector, 0, sizeof pbr.sector);
    pbr.validFAT32 = 0;
    return 0;
}

int BootRecordAnalysis::checkBSR(BSRData& bsr, uint64_t lba)
{
    // An unreadable boot sector is damage, not absence: the backup boot
    // region holds its copy, and the volume still starts at `lba`.
    if (!readable([&] { readBSR(bsr, lba); })) {
        if (readable([&] { readBSR(bsr, lba + kExFatBackupBootSector); }) && bsr.isValid()) {
            bsr.bootSectorLBA = lba;
            return 1;
        }
        std::memset(bsr.sector, 0, sizeof bsr.sector);
        bsr.bootSectorLBA = lba;
        bsr.valid = 0;
        return 0;
    }
    return bsr.isValid();
}

// Walks LBA 0 up to 0.5 % of the card in large runs and hands each sector, in
// LBA order, to `test`; the first that passes is copied into `found` and its
// LBA returned. The result is the one a sector-by-sector walk gives: an
// unreadable sector reads as zeros and so passes no test, while a medium that
// is gone (codes 2 and 21) ends the search with its error.
std::optional<uint64_t> BootRecordAnalysis::findInSearchWindow(uint32_t sectorSizeLine, const SectorTest& test,
                                                               uint8_t (&found)[kBootRecordSize])
{
    if (sectorStream_.getNumberOfBytesPerSector() != sectorStream_.getDefaultNumberOfBytesPerSector())
        throw LkIOException(LkError::InvalidData, kSource, sectorSizeLine);
    uint64_t limit = static_cast<uint64_t>(static_cast<double>(availableLastSector_) * kSearchFraction);
    if (tableUnreadable_) limit = std::max(limit, kUnreadableTableSearchSectors);
    const uint64_t end = std::min<uint64_t>(limit + 1, sectorStream_.available());
    std::vector<uint8_t> run(static_cast<size_t>(kSearchRunSectors) * kBootRecordSize);
    for (uint64_t first = 0; first < end; first += kSearchRunSectors) {
        if (cancelled()) return std::nullopt;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kSearchRunSectors, end - first));
        const uint32_t bytes = count * static_cast<uint32_t>(kBootRecordSize);
        const uint32_t got = sectorStream_.ReadSector(run.data(), bytes, first, count, true);
        std::fill(run.begin() + std::min(got, bytes), run.begin() + bytes, uint8_t{0});
        for (uint32_t i = 0; i < count; ++i) {
            if (cancelled()) return std::nullopt;
            const BootRecordView sector(run.data() + static_cast<size_t>(i) * kBootRecordSize, kBootRecordSize);
            // Every boot record ends with the signature: the sectors without it
            // (nearly all of them) need no decoding.
            if (fieldLE<uint16_t, kSignatureOffset>(sector) != kBootSignature || !test(sector, first + i)) continue;
            std::copy(sector.begin(), sector.end(), found);
            return first + i;
        }
    }
    return std::nullopt;
}

int BootRecordAnalysis::searchPBR(MBRData& mbr, PBRData& pbr)
{
    const uint32_t working = sectorStream_.getDefaultNumberOfBytesPerSector();
    bool fat32 = false;
    const std::optional<uint64_t> found = findInSearchWindow(
        kLineSearchPBRSectorSize,
        [&](BootRecordView sector, uint64_t lba) {
            const FatBootSector boot = FatBootSector::decode(sector);
            fat32 = boot.passesFAT32Test(working);
            if (!fat32 && !boot.passesFAT16Test(working)) return false;
            // The find may be a FAT32 volume's backup boot sector: the card
            // must agree with its layout from one of the two places.
            const uint16_t backup = boot.backupBootSector;
            return layoutConfirmed(boot, lba) ||
                   (fat32 && backup != 0 && lba >= backup && layoutConfirmed(boot, lba - backup));
        },
        pbr.sector);
    if (!found) {
        std::memset(pbr.sector, 0, sizeof pbr.sector);
        pbr.validFAT = 0;
        pbr.validFAT32 = 0;
        return 0;
    }
    // The two tests exclude each other (root entries 0 against some).
    pbr.validFAT32 = fat32;
    pbr.validFAT = !fat32;
    const FatBootSector boot = pbr.fields();
    if (fat32) {
        mbr.setPartition(PartitionType::FAT32LBA, static_cast<uint32_t>(fat32VolumeStart(*found, boot)));
    } else {
        mbr.setPartition(fat16PartitionType(boot), static_cast<uint32_t>(*found));
    }
    mbr.foundByScan = 1;
    return 1;
}

// Where the volume of a FAT32 boot sector found at `foundLBA` starts. The
// search may meet the backup copy of a damaged primary boot sector first; it
// is taken for the backup only when the sector the backup field names after
// it is no FAT32 boot sector and the volume's first FAT really begins where
// the backup reading puts it. Otherwise the find is the primary: a damaged
// backup, or a find too near LBA 0 to be a backup, never moves the start.
uint64_t BootRecordAnalysis::fat32VolumeStart(uint64_t foundLBA, const FatBootSector& found)
{
    const uint16_t backup = found.backupBootSector;
    if (backup == 0 || foundLBA < backup) return foundLBA;
    uint8_t probe[kBootRecordSize];
    if (readable([&] { readSectorImage(foundLBA + backup, probe); }) &&
        FatBootSector::decode(BootRecordView(probe)).passesFAT32Test(sectorStream_.getDefaultNumberOfBytesPerSector()))
        return foundLBA;
    const uint64_t primaryLBA = foundLBA - backup;
    if (readable([&] { readSectorImage(primaryLBA + found.reservedSectors, probe); }) &&
        Fat32TableStart::decode(BootRecordView(probe)).matchesMedia(found.media))
        return primaryLBA;
    return foundLBA;
}

// The type of a FAT12/16 find: by its label, else by the card's cluster count.
uint8_t BootRecordAnalysis::fat16PartitionType(const FatBootSector& found) const
{
    const std::string_view label = found.typeLabelText();
    if (label == "FAT12") return PartitionType::FAT12;
    if (label == "FAT16") return PartitionType::FAT16;
    return availableLastSector_ / found.sectorsPerCluster <= kMaxFAT12CardClusters ? PartitionType::FAT12
                                                                                   : PartitionType::FAT16;
}

int BootRecordAnalysis::searchBSR(MBRData& mbr, BSRData& bsr)
{
    const uint32_t working = sectorStream_.getDefaultNumberOfBytesPerSector();
    const std::optional<uint64_t> found = findInSearchWindow(
        kLineSearchBSRSectorSize,
        [&](BootRecordView sector, uint64_t) { return ExFatBootSector::decode(sector).passesTest(working); },
        bsr.sector);
    if (!found) {
        std::memset(bsr.sector, 0, sizeof bsr.sector);
        bsr.bootSectorLBA = 0;
        bsr.valid = 0;
        return 0;
    }
    bsr.bootSectorLBA = *found;
    bsr.valid = 1;
    mbr.setPartition(PartitionType::ExFAT, static_cast<uint32_t>(*found));
    return 1;
}
