// The record of one found file, shared by every engine, the controller and
// the wizard, and the enumerations it carries.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class FileRescuePluginInterface;
class StreamRestore;

// How a found file is rebuilt.
enum E_RESTORE_KIND : uint32_t {
    RESTORE_ARCHIVE_FILE = 0,         // copy from an archive file
    RESTORE_CLUSTER = 1,              // read the card along the cluster list
    RESTORE_SECTOR = 2,               // read consecutive sectors
    RESTORE_SPECIAL_FILE_FORMAT = 3,  // the plug-in writes the file
    RESTORE_AVCHD = 4,                // the AVCHD rescue writes the carved stream
};

// How a file was found; the wizard shows the number as the find's reliability.
enum FOUND_STATE : uint32_t {
    FOUND_FAT_LIVE = 0,
    FOUND_CONFIRMED = 1,
    FOUND_BY_SIGNATURE = 2,
    FOUND_FAT_LOST_CHAIN = 3,
    FOUND_SPECIAL_FORMAT = 4,
    FOUND_FAT_CONTIGUOUS = 5,
    FOUND_FAT_SCANNED = 6,
    FOUND_EXFAT_FAT_BITMAP = 101,
    FOUND_EXFAT_CONFIRMED = 102,  // 102-107: an exFAT find of state 108-113 confirmed by a plug-in
    FOUND_EXFAT_CONFIRMED_LAST = 107,
    FOUND_EXFAT_BITMAP_NO_FAT = 108,
    FOUND_EXFAT_FAT = 109,
    FOUND_EXFAT_NO_FAT = 110,
    FOUND_EXFAT_LOST_CHAIN = 111,
    FOUND_EXFAT_LOST_CHAIN_NO_BITMAP = 112,
    FOUND_EXFAT_BITMAP_CLUSTER = 113,
    FOUND_AVCHD_STREAM = 201,
};

// An uncertain find may be superseded by a carved AVCHD stream that overlaps
// its clusters, so the controller holds it back until that check has run.
constexpr bool isUncertainFind(uint32_t foundState)
{
    return foundState == FOUND_FAT_LOST_CHAIN || foundState == FOUND_FAT_CONTIGUOUS ||
           foundState == FOUND_FAT_SCANNED ||
           (foundState >= FOUND_EXFAT_BITMAP_NO_FAT && foundState <= FOUND_EXFAT_BITMAP_CLUSTER);
}

using ClusterList = std::vector<uint32_t>;

class ARCHIVE_FILE_INFO {
public:
    static constexpr unsigned kArchiveNameSize = 32;
    static constexpr unsigned kNameSize = 260;

    // Every field starts at zero: empty names, no cluster list, null pointers.
    ARCHIVE_FILE_INFO() = default;

    char archiveFileName[kArchiveNameSize] = {};  // bare archive name; empty until archived
    char fileName[kNameSize] = {};                // short name, or "." plus extension
    char longFileName[kNameSize] = {};            // long name; empty when there is none
    uint64_t fileSize = 0;
    uint64_t startPosition = 0;  // archive offset, first cluster, LBA or stream key, by kind
    uint64_t sectorOffset = 0;   // sectors into the first cluster
    uint64_t byteOffset = 0;     // bytes into the first sector
    uint64_t pluginOffset = 0;   // a plug-in find's last LBA
    uint32_t restoreKind = RESTORE_ARCHIVE_FILE;
    uint32_t foundState = FOUND_FAT_LIVE;
    std::shared_ptr<ClusterList> clusterList;
    uint32_t hidden = 0;     // 1: superseded or rejected, neither archived nor listed
    uint32_t listReady = 0;  // 1: settled; written last
    uint32_t pluginBySectors = 0;
    uint32_t pluginByClusters = 0;
    // Sectors of the file's data that could not be read and were copied as
    // zeros (when it was archived or saved); the copy is kept, and whoever
    // reports its result says so.
    uint64_t zeroFilledSectors = 0;
    // 1 when a save in operator mode left the card's copy as it was because
    // the saved copy was not whole (it holds such zeros): the card still
    // holds what could not be read, for another try.
    uint32_t cardCopyKept = 0;
    FileRescuePluginInterface* pluginInterface = nullptr;  // not owning
    StreamRestore* avchdRescue = nullptr;                  // the carving engine; not owning
};

using ArchiveFileInfoPtr = std::shared_ptr<ARCHIVE_FILE_INFO>;
using ArchiveFileInfoList = std::vector<ArchiveFileInfoPtr>;
using ArchiveFileInfoListPtr = std::shared_ptr<ArchiveFileInfoList>;
