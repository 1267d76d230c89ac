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

    // Raises std::invalid_argument when the place breaks a rule above.
    ARCHIVE_FILE_INFO(FindNames names, uint64_t size, uint32_t howFound, CardPlace place,
                      std::shared_ptr<ClusterList> clusters = nullptr, std::optional<ArchivedCopy> copy = std::nullopt);

    const char* shortName() const { return shortName_; }
    const char* longName() const { return longName_; }
    const char* archiveName() const { return copy_ ? copy_->archive.c_str() : ""; }  // empty unless archived
    uint64_t size() const { return size_; }
    uint32_t howFound() const { return howFound_; }  // a FOUND_STATE
    uint32_t kind() const;                           // an E_RESTORE_KIND
    // The clusters the data lies in, in file order; null when not known.
    const std::shared_ptr<ClusterList>& clusters() const { return clusters_; }
    std::optional<ClusterPlace> clusterPlace() const { return placeAs<ClusterPlace>(); }
    std::optional<SectorPlace> sectorPlace() const { return placeAs<SectorPlace>(); }
    std::optional<PluginPlace> pluginPlace() const { return placeAs<PluginPlace>(); }
    std::optional<StreamPlace> streamPlace() const { return placeAs<StreamPlace>(); }
    const std::optional<ArchivedCopy>& archivedCopy() const { return copy_; }
    bool isHidden() const { return hidden_; }
    bool isSettled() const { return settled_; }
    // Sectors of the file's data that could not be read and were copied as
    // zeros (when it was archived or saved); the copy is kept, and whoever
    // reports its result says so.
    uint64_t zeroFilled() const { return zeroFilled_; }
    // True when a save in operator mode left the card's copy as it was
    // because the saved copy was not whole (it holds such zeros): the card
    // still holds what could not be read, for another try.
    bool keptCardCopy() const { return cardCopyKept_; }
    // True for a carved stream that is not a whole recording: a piece of one
    // that could not be carved whole (the rest lost, or saved apart as other
    // pieces). Whoever reports its result says so, and it is no whole clip.
    bool isIncomplete() const { return incomplete_; }

    // Transitions. A hidden find is neither archived nor listed; a settled
    // one may be listed (settle last, under the owner's lock).
    void hide() { hidden_ = true; }
    void show() { hidden_ = false; }
    void settle() { settled_ = true; }
    void regrade(uint32_t newFoundState) { howFound_ = newFoundState; }
    void rename(std::string_view newShortName);
    // The data was copied whole into an archive; the card place is kept.
    void archivedAt(ArchivedCopy copy);
    // Sectors copied as zeros by an archiving or a save; the larger count
    // is kept, so a later copy that read more does not hide a loss.
    void noteZeroFilled(uint64_t sectors);
    void noteCardCopyKept(bool kept) { cardCopyKept_ = kept; }
    void noteIncomplete() { incomplete_ = true; }

private:
    template <typename Place>
    std::optional<Place> placeAs() const
    {
        if (const Place* place = std::get_if<Place>(&place_)) return *place;
        return std::nullopt;
    }

    char shortName_[kNameSize] = {};
    char longName_[kNameSize] = {};
    uint64_t size_ = 0;
    uint32_t howFound_ = FOUND_FAT_LIVE;
    CardPlace place_;
    std::optional<ArchivedCopy> copy_;
    std::shared_ptr<ClusterList> clusters_;
    bool hidden_ = false;
    bool settled_ = false;
    uint64_t zeroFilled_ = 0;
    bool cardCopyKept_ = false;
    bool incomplete_ = false;
};

// An archive name in a record is one bare file name of the work folder.
LKSP_RESTORE_EXPORT bool isBareArchiveName(std::string_view name);

// Whether the last component of a found file's name ends in the camcorder
// stream extension ".MTS" (in any case): such a stream only the AVCHD rescue
// can offer whole.
LKSP_RESTORE_EXPORT bool isStreamFileName(std::string_view name);

using ArchiveFileInfoPtr = std::shared_ptr<ARCHIVE_FILE_INFO>;
using ArchiveFileInfoList = std::vector<ArchiveFileInfoPtr>;
using ArchiveFileInfoListPtr = std::shared_ptr<ArchiveFileInfoList>;
