// The signature engine: finds files by their content with the file-format
// plug-ins, independently of the file system. One execute per rescue runs on
// the signature worker: it shows the FAT finds to the plug-ins (confirming,
// re-grading or replacing them), scans the card for file headers and carves
// a file from each header into the archive "FILE0001.BIN".
//
// The controller hands the engine its settings while no signature worker
// runs; while one runs, it reads the progress, the preparing flag, the
// stored error and snapshots of the result list, and may raise the cancel
// flag, from its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lksprestore/findsink.h"
#include "lksprestore/filerescueplugininterface.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lkspexport.h"

class CSpaceBitmap;
class FATTableInfo;
class LkSectorStream;
class PluginLoader;
class SignatureArchive;

// One loaded plug-in. The record keeps its library loaded: the plug-in
// object belongs to the library and is never deleted.
struct LKSP_FILE_FORMAT_CONTROL {
    std::shared_ptr<PluginLoader> module;  // the loader that holds the library
    std::string path;                      // the library's full path
    std::string version;                   // its LkFileVersion(), empty when it has none
    FileRescuePluginInterface* plugin = nullptr;
};
using FileFormatControlPtr = std::shared_ptr<LKSP_FILE_FORMAT_CONTROL>;

// One header hit of the scan.
struct FILE_HEADER_POSITION {
    uint32_t pluginIndex = 0;  // position of the recognising plug-in in the plug-in list
    uint64_t lba = 0;          // the sector that holds the header
};

// Where the rescue-time estimate takes the time from. Tests replace it; the
// default is the monotonic clock.
struct RescueTimeSources {
    // Milliseconds of a monotonic clock.
    std::function<uint64_t()> tickCount;

    static RescueTimeSources system();
};

class ObservedSectors;

class LKSP_SIGNATURE_EXPORT FileFormatRescue {
public:
    static constexpr uint32_t kDefaultArchiveLimit = 0x20000000;  // 512 MiB
    // Longest path of a plug-in or of the archive folder; a longer one is
    // refused, never cut.
    static constexpr size_t kMaxPathLength = 260;
    // The scan and the carving read runs of this many bytes at most.
    static constexpr uint32_t kScanRunBytes = 1u << 20;

    // Loads the plug-ins of the "plugin" folder beside the program.
    FileFormatRescue();
    // Loads the plug-ins of `pluginFolder`.
    explicit FileFormatRescue(const std::filesystem::path& pluginFolder);
    ~FileFormatRescue();
    FileFormatRescue(const FileFormatRescue&) = delete;
    FileFormatRescue& operator=(const FileFormatRescue&) = delete;

    // Tells every loaded plug-in to stop; callable from any thread.
    void cancelPlugin();

    // The whole signature rescue (on the signature worker). Raises the
    // LkIOException that ended it.
    void execute();
    // The plug-in check of the FAT finds (part of execute); false when a
    // cancel stopped it.
    bool checkFATFiles();

    // A snapshot of the result list (the same record pointers); empty
    // pointer when there is no list yet.
    ArchiveFileInfoListPtr getArchiveFileVector() const;
    // Empties the result list (a new rescue must not see the last one's
    // records). Only while no signature worker runs.
    void clearArchiveFileVector();
    // Percent, at least 10: the check of the FAT finds runs up to
    // kCheckDoneProgress, the sector scan up to kScanDoneProgress (the card
    // has been read whole then), the carving up to 95, and 100 at the end.
    uint32_t getRescueProgress() const;
    static constexpr uint32_t kCheckDoneProgress = 30;
    static constexpr uint32_t kScanDoneProgress = 60;
    // Sets the drive and returns the sector count of the card set last.
    uint64_t getAvailableSector(const std::string& drive);
    // The card every search and the rescue-time probe read, and the plug-ins
    // with them; set before each run.
    void setCard(std::shared_ptr<LkSectorStream> card);

    void setErrDetail(const LkIOException& error);
    // A copy of the stored error (code 0: none).
    LKSP_ERR_DETAIL getErrDetail() const;

    // Estimated seconds of a rescue of the card set last. Reads the card
    // through a descriptor of its own that bypasses the page cache.
    uint64_t getRescueTime();
    void setRescueTimeSources(RescueTimeSources sources);

    void setCancel(int cancel) { cancelFlag_ = cancel; }
    int getCancel() const { return cancelFlag_; }
    void setDriveLetter(const std::string& drive);
    std::string getDriveLetter() const;
    // Where "FILE0001.BIN" is made. A folder of kMaxPathLength characters or
    // more raises 206.
    void setArchiveFolder(const char* folder);
    std::string getArchiveFolder() const;
    void setArchiveFileSize(uint32_t limit) { archiveSizeLimit_ = limit; }
    // The limit; the count is always 1.
    void setArchiveFileInfo(uint32_t limit, uint32_t count);
    // Last sector of the medium; 0 means the card's sector count - 1.
    void setAvailableLastSector(uint64_t lba) { availableLastSector_ = lba; }
    uint64_t getAvailableLastSector() const { return availableLastSector_; }
    uint64_t getLastSector() const;
    void setPreparing(int preparing) { preparing_ = preparing; }
    int getPreparing() const { return preparing_; }
    void setOperatorMode(int mode) { operatorMode_ = mode; }
    int getOperatorMode() const { return operatorMode_; }
    const std::vector<FileFormatControlPtr>& getPluginVector() const { return pluginList_; }

    // The rescue's copy of the skip table (empty at rescue level 0); the
    // engine flags the clusters it claims in it.
    void setSkipFATTableInfo(std::shared_ptr<FATTableInfo> table) { skipFATTableInfo_ = std::move(table); }
    // The AVCHD carver's bitmap; empty without AVCHD.
    void setSpaceBitmap(std::shared_ptr<CSpaceBitmap> bitmap) { spaceBitmap_ = std::move(bitmap); }
    // The FAT analyser's own list of finds (shared, not copied).
    void setFATFileVector(ArchiveFileInfoListPtr list) { fatFileVector_ = std::move(list); }

    // Sectors that another step reads from `card` before the scan (the
    // file-system analysis reads the whole data area): between startObserving and
    // stopObserving, observeSectors (from any thread) records which sectors
    // were seen, the plug-ins' header hits among them, and clears in
    // `streamStarts` (the AVCHD carver's bitmap, or empty) the sectors that
    // begin no stream block. The next scan reads only the clusters not seen
    // and takes the hits of the others from the record. `hits`, when given,
    // receives the sectors of this run's hits in order.
    void startObserving(std::shared_ptr<const LkSectorStream> card, std::shared_ptr<CSpaceBitmap> streamStarts);
    void observeSectors(uint64_t lba, const uint8_t* data, uint32_t sectors, std::vector<uint64_t>* hits = nullptr);
    void stopObserving();

    // Shown each run the sector scan reads, after the AVCHD carver's bitmap
    // has been cleared of the run's sectors that begin no stream block, with
    // the sectors of the run's hits in order: whoever reads the same sectors
    // later may keep them now. Set before the worker starts; empty for none.
    using ScanObserver =
        std::function<void(uint64_t lba, const uint8_t* data, uint32_t sectors, const std::vector<uint64_t>& hits)>;
    void setScanObserver(ScanObserver observer) { scanObserver_ = std::move(observer); }
    // Where each record is handed once it is settled, in list order. Set
    // before the worker starts; empty for none.
    void setFindSink(std::shared_ptr<FindSink> sink) { findSink_ = std::move(sink); }

    // 1 when `bytes` more after `size` stay strictly below the archive limit.
    int isArchiveSpace(uint64_t size, uint64_t bytes) const;
    // The header hits of the last scan, in sector order.
    const std::vector<FILE_HEADER_POSITION>& getHeaderList() const { return headerList_; }

private:
    void loadPluginFolder(const std::filesystem::path& folder);
    void appendRecord(const ArchiveFileInfoPtr& record);
    // Shows one FAT find to every plug-in in turn; false when cancelled.
    bool checkFATFind(ARCHIVE_FILE_INFO& find, uint32_t bps, uint64_t lastLBA);
    // A find whose clusters the FAT analysis gave to another find taken as
    // consecutive clusters, and what the plug-ins made of it.
    struct ContestedFind {
        ARCHIVE_FILE_INFO* find;
        bool confirmed;
    };
    // A find as it was before the plug-ins saw it.
    struct FindBefore {
        ARCHIVE_FILE_INFO* find;
        uint32_t foundState;
        bool hidden;
    };
    // Gives the clusters to a contested find that a plug-in confirmed whole
    // when its first cluster lies inside the other find's clusters (past
    // their start): the other find was fragmented and keeps, or gets back,
    // its uncertain state, as do the records the plug-ins made of its
    // clusters.
    void settleContestedFinds(const std::vector<ContestedFind>& contested, const std::vector<FindBefore>& before);
    void applyPluginVerdict(ARCHIVE_FILE_INFO& find, const LK_FILE_FORMAT_CLUSTER_INFO& element,
                            FileRescuePluginInterface* plugin);
    uint32_t bytesPerSector() const;
    // The card set last; code 21 (not ready) when none was.
    std::shared_ptr<LkSectorStream> requireCard() const;

    // The sector scan: fills headerList_; false when cancelled.
    bool scanSectors();
    // The scan of the clusters that the skip table leaves free, from
    // cluster 2 through the one that holds `lastSector` less one cluster;
    // those `observed` covers are not read again.
    bool scanClusters(uint64_t lastSector, const ObservedSectors& observed);
    // The first plug-in that recognises a header in `sector`, as a hit.
    bool findHeader(const uint8_t* sector, uint64_t lba, uint32_t bps, FILE_HEADER_POSITION& hit) const;
    bool scanRun(uint64_t first, uint32_t count, uint32_t bps);

    // Carving (the last step of execute).
    void extractFiles();
    // Copies the records of the FAT check into the archive where there is
    // room, settles them and lists them; false when cancelled.
    bool archiveFATFiles(SignatureArchive& archive);
    // The free clusters from a hit's start to its search end.
    std::shared_ptr<ClusterList> candidateChain(const LK_FILE_FORMAT_INFO& search) const;
    // Each lists what the plug-in finds in the search range; true when it
    // listed a find.
    bool rescueFileFormat(SignatureArchive& archive, const LK_FILE_FORMAT_INFO& search,
                          const LKSP_FILE_FORMAT_CONTROL& control);
    bool rescueFileFormatCluster(SignatureArchive& archive, const LK_FILE_FORMAT_INFO& search,
                                 const LKSP_FILE_FORMAT_CONTROL& control);
    // Copies `fileSize` bytes that start `byteOffset` into sector `lba` and
    // run through consecutive sectors; false when cancelled.
    bool copySectors(SignatureArchive& archive, uint64_t lba, uint64_t byteOffset, uint64_t fileSize);
    // Copies `fileSize` bytes along a cluster chain, starting `sectorOffset`
    // sectors and `byteOffset` bytes into its first cluster; false when
    // cancelled.
    bool copyClusters(SignatureArchive& archive, const ClusterList& clusters, uint64_t sectorOffset,
                      uint64_t byteOffset, uint64_t fileSize, uint32_t writeLine);
    void ensureReadBuffer(uint64_t bytes);

    std::shared_ptr<FATTableInfo> skipFATTableInfo_;
    std::shared_ptr<CSpaceBitmap> spaceBitmap_;
    ArchiveFileInfoListPtr archiveFileVector_;
    ArchiveFileInfoListPtr fatFileVector_;
    // Records made by the check of the FAT finds; they join the result list
    // once the carving has settled them, so the list never holds a record
    // that another thread could see changing.
    ArchiveFileInfoList pendingFATRecords_;
    std::vector<FileFormatControlPtr> pluginList_;
    std::vector<FILE_HEADER_POSITION> headerList_;
    // What observeSectors recorded, under its own lock (another thread's
    // reads feed it).
    mutable std::mutex observedMutex_;
    std::unique_ptr<ObservedSectors> observed_;
    std::shared_ptr<CSpaceBitmap> observedStreamStarts_;
    std::shared_ptr<const LkSectorStream> observedCard_;
    bool observing_ = false;
    LKSP_ERR_DETAIL errDetail_;
    std::shared_ptr<LkSectorStream> card_;  // under mutex_
    // The card of the running search, taken from card_ when it starts.
    std::shared_ptr<LkSectorStream> sectorStream_;
    std::vector<uint8_t> readBuffer_;
    ScanObserver scanObserver_;
    std::shared_ptr<FindSink> findSink_;
    std::string archiveFolder_;
    std::string driveLetter_;
    RescueTimeSources rescueTimeSources_;

    // Guards the result list pointer and every append to or emptying of the
    // list, the stored error, the drive and the archive folder.
    mutable std::mutex mutex_;

    std::atomic<uint32_t> rescueProgress_{0};
    std::atomic<uint32_t> archiveSizeLimit_{kDefaultArchiveLimit};
    std::atomic<uint32_t> archiveFileCount_{1};
    std::atomic<uint32_t> archiveFileIndex_{0};
    std::atomic<uint64_t> availableLastSector_{0};
    const int archiveEnable_ = 1;
    std::atomic<int> cancelFlag_{1};
    std::atomic<int> preparing_{1};
    std::atomic<int> operatorMode_{0};
};
