// The record of one found file, shared by every engine, the controller and
// the wizard, and the enumerations it carries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lkspcommon/lkspexport.h"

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

// Where on the card a find's data lies, one alternative per way of reading
// it back; a find copied into an archive keeps its card place as well, so
// that it can be read from the card again when the archive is gone.
struct ClusterPlace {  // RESTORE_CLUSTER: along the record's cluster list
    uint64_t firstCluster = 0;
    uint64_t sectorOffset = 0;  // sectors into the first cluster
    uint64_t byteOffset = 0;    // bytes into the first sector
};
struct SectorPlace {  // RESTORE_SECTOR: consecutive sectors
    uint64_t firstLba = 0;
    uint64_t byteOffset = 0;  // bytes into the first sector
};
struct PluginPlace {                              // RESTORE_SPECIAL_FILE_FORMAT: the plug-in writes the file
    FileRescuePluginInterface* plugin = nullptr;  // not owning
    uint64_t start = 0;                           // the first LBA, or the first cluster when byClusters
    uint64_t sectorOffset = 0;                    // sectors into the first cluster
    uint64_t byteOffset = 0;                      // bytes into the first sector
    uint64_t lastLba = 0;                         // the find's last LBA
    bool byClusters = false;                      // rebuilt along the record's cluster list
};
struct StreamPlace {                  // RESTORE_AVCHD: the carving engine writes the stream
    StreamRestore* engine = nullptr;  // not owning
    uint64_t streamKey = 0;           // the LBA the carved stream starts at
};
using CardPlace = std::variant<ClusterPlace, SectorPlace, PluginPlace, StreamPlace>;

// A copy of the find's data in one of the rescue's archive files
// (RESTORE_ARCHIVE_FILE).
struct ArchivedCopy {
    std::string archive;  // the archive's bare file name
    uint64_t offset = 0;  // where the data begins in it
};

// The names a find is listed under.
struct FindNames {
    std::string_view shortName;      // short name, or "." plus extension
    std::string_view longName = {};  // empty when there is none
};

// The record of one found file. It is built only through its constructor,
// which refuses a place that cannot be read back (a cluster place without a
// cluster list, a plug-in or stream place without its engine, an archive
// copy without a bare archive name); after that it changes only through the
// transitions below, which the engines make as the rescue goes on.
class LKSP_RESTORE_EXPORT ARCHIVE_FILE_INFO {
public:
    static constexpr unsigned kArchiveNameSize = 32;
    static constexpr unsigned kNameSize = 260;

    // Every field starts at zero: empty names, no cluster list, null pointers.
    ARCHIVE_FILE_INFO() = default;
    // Raises std::invalid_argument when the place breaks a rule above.
    ARCHIVE_FILE_INFO(FindNames names, uint64_t size, uint32_t howFound, CardPlace place,
                      std::shared_ptr<ClusterList> clusters = nullptr, std::optional<ArchivedCopy> copy = std::nullopt);

    const char* shortName() const { return fileName; }
    const char* longName() const { return longFileName; }
    const char* archiveName() const { return archiveFileName; }  // empty unless archived
    uint64_t size() const { return fileSize; }
    uint32_t howFound() const { return foundState; }  // a FOUND_STATE
    uint32_t kind() const { return restoreKind; }     // an E_RESTORE_KIND
    // The clusters the data lies in, in file order; null when not known.
    const std::shared_ptr<ClusterList>& clusters() const { return clusterList; }
    std::optional<ClusterPlace> clusterPlace() const;
    std::optional<SectorPlace> sectorPlace() const;
    std::optional<PluginPlace> pluginPlace() const;
    std::optional<StreamPlace> streamPlace() const;
    std::optional<ArchivedCopy> archivedCopy() const;
    bool isHidden() const { return hidden == 1; }
    bool isSettled() const { return listReady == 1; }
    uint64_t zeroFilled() const { return zeroFilledSectors; }
    bool keptCardCopy() const { return cardCopyKept == 1; }

    // Transitions. A hidden find is neither archived nor listed; a settled
    // one may be listed (settle last, under the owner's lock).
    void hide() { hidden = 1; }
    void show() { hidden = 0; }
    void settle() { listReady = 1; }
    void regrade(uint32_t newFoundState) { foundState = newFoundState; }
    void rename(std::string_view newShortName);
    // The data was copied whole into an archive; the card place is kept.
    void archivedAt(ArchivedCopy copy);
    // Sectors copied as zeros by an archiving or a save; the larger count
    // is kept, so a later copy that read more does not hide a loss.
    void noteZeroFilled(uint64_t sectors);
    void noteCardCopyKept(bool kept) { cardCopyKept = kept ? 1 : 0; }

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

// An archive name in a record is one bare file name of the work folder.
LKSP_RESTORE_EXPORT bool isBareArchiveName(std::string_view name);

using ArchiveFileInfoPtr = std::shared_ptr<ARCHIVE_FILE_INFO>;
using ArchiveFileInfoList = std::vector<ArchiveFileInfoPtr>;
using ArchiveFileInfoListPtr = std::shared_ptr<ArchiveFileInfoList>;
