// The FAT rescue facade through which the controller runs one FAT/exFAT
// rescue of the card it hands over, and the two worker procedures that run its
// analysis and its archive writing.
//
// The controller's thread calls cancel and the getters while a worker runs
// the analysis, which replaces the analyser. So the analyser and the
// boot-record analysis are held under a lock and handed out as shared
// pointers: whatever a caller got stays alive while it uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lkspfatrescue/analyzerfactory.h"
#include "lksprestore/archivefileinfo.h"
#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspfatrescue/fatrescueinterface.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspcommon/lkexception.h"
#include "lksprestore/lkspcriticalsection.h"
#include "lkspcommon/lkspexport.h"

class LKSP_FAT_EXPORT FATRescue {
public:
    static constexpr uint32_t kDefaultArchiveLimit = 0x20000000;  // 512 MiB
    static constexpr uint32_t kDefaultArchiveCount = 1;
    // The longest archive folder; a longer one is refused (code 206), never cut.
    static constexpr size_t kMaxFolderLength = 260;

    // `card` is read by the analysis and the archive copy; `drive` names it.
    // `archiveFolder` ends with a path separator; null leaves it empty.
    // `makeAnalyzerOfKind` makes the analyser the boot records call for.
    explicit FATRescue(std::shared_ptr<LkSectorStream> card, const std::string& drive = {},
                       const char* archiveFolder = nullptr, AnalyzerFactory makeAnalyzerOfKind = makeAnalyzer);
    virtual ~FATRescue();
    FATRescue(const FATRescue&) = delete;
    FATRescue& operator=(const FATRescue&) = delete;

    // Releases the analyser and the boot-record analysis, clears the cancel
    // flag and the stored error; the stored rescue level stays.
    void cleanup();

    void setDriveLetter(const std::string& drive);
    std::string getDrive() const;
    // Archive limit in bytes and number of archives, for the archive writer.
    void setArchiveFileInfo(uint32_t archiveLimit, uint32_t archiveCount);
    // Handed to every analyser made from now on (see ListedSectors).
    void setListedSectors(std::shared_ptr<ListedSectors> listed);
    // Where run hands each find once it is settled.
    void setFindSink(std::shared_ptr<FindSink> sink);
    // False when no AVCHD rescue follows: run then hides the finds named as
    // camcorder streams before the archive writing, as such a stream is not
    // offered half-found, and so is neither archived nor listed.
    void setStreamFilesListed(bool listed);

    // Runs the analysis of the card, stores the level
    // it gives (read by run) and returns it. Codes 50, 13 and 1 give level 0;
    // any other LkIOException leaves as a new one with the same code, file
    // and line; an allocation failure leaves as code 8.
    E_RESCUE_LEVEL analyzeRescueLevel();
    // Writes the archive file through the analyser; nothing without an
    // analyser or at level 0.
    void run() const;

    // Reaches the analyser and the boot-record search, also one that is being
    // made at this moment.
    void cancel();
    int getCancel() const;

    // Each answers 0 or an empty pointer without an analyser.
    ArchiveFileInfoListPtr getArchiveFileVector() const;
    uint32_t getClusterBufferSize() const;
    uint64_t convertClusterToLBA(uint32_t cluster) const;
    uint32_t getSectorPerCluster() const;
    // Where the clusters lie: what the last analyser to find a volume in
    // this analysis published (an analyser that finds none leaves the one
    // before it in force); unknown when none found one.
    ClusterGeometry clusterGeometry() const;
    uint64_t getAvailableLastSector() const;
    // The analyser's lock, sharing ownership of the analyser that holds it.
    std::shared_ptr<LKSPCriticalSection> getCriticalSection() const;
    std::shared_ptr<FATTableInfo> getSkipFATTableInfo() const;
    // See FATRescueInterface::releaseSkipFATTableInfo.
    void releaseSkipFATTableInfo() const;
    uint64_t getHeldCardBytes() const;
    KeptSectors getHeldCardSectors() const;
    // The analyser's level (not the stored one).
    uint32_t getRescueLevel() const;
    uint32_t getRescueProgress() const;

    // The stored error: the facade's own when one was raised while no
    // analyser existed, else the analyser's. Without either, `detail` is
    // left as it is.
    void getErrDetail(LKSP_ERR_DETAIL& detail) const;
    // Stores in the analyser, or in the facade while there is none, so that
    // an error before the analyser exists (a removed card) is not lost.
    void setErrDetail(const LkIOException& error);

private:
    std::shared_ptr<FATRescueInterface> analyzer() const;
    static void hideStreamFiles(FATRescueInterface& analyser);
    E_RESCUE_LEVEL chooseAndAnalyze();
    // Releases the analysis and the stored error. `startingAnalysis` also
    // resets the stored level and keeps a cancel given before the first
    // analysis; otherwise the cancel flag is cleared.
    void resetAnalysis(bool startingAnalysis);
    std::shared_ptr<BootRecordAnalysis> newBootRecordAnalysis();
    std::shared_ptr<FATRescueInterface> installAnalyzer(FileSystemKind kind, const BootRecords& records);

    // Keeps the geometry of an analyser that is being replaced or released.
    void keepGeometryOf(const std::shared_ptr<FATRescueInterface>& analyzer);

    const std::shared_ptr<LkSectorStream> card_;
    const AnalyzerFactory makeAnalyzerOfKind_;
    const std::string tempFolder_;

    // Guards the members below it. Never held while the analyser analyses.
    mutable std::mutex mutex_;
    std::shared_ptr<FATRescueInterface> analyzer_;
    std::shared_ptr<BootRecordAnalysis> bootRecordAnalysis_;
    std::string drive_;
    LKSP_ERR_DETAIL errDetail_;
    bool analysedBefore_ = false;
    std::shared_ptr<ListedSectors> listedSectors_;
    std::shared_ptr<FindSink> findSink_;
    bool streamFilesListed_ = true;
    ClusterGeometry earlierGeometry_;  // of analysers no longer installed

    std::atomic<uint32_t> archiveFileSize_{kDefaultArchiveLimit};
    std::atomic<uint32_t> archiveFileCount_{kDefaultArchiveCount};
    std::atomic<E_RESCUE_LEVEL> rescueLevel_{RESCUE_LEVEL_NONE};
    std::atomic<int> cancelFlag_{0};
};

// The argument of both FAT workers: a share of the facade they run.
struct LKSP_FAT_EXPORT FATRescueThreadParam {
    std::shared_ptr<FATRescue> fatRescue;
};

// The two FAT worker procedures. Each takes its parameter by value, so the
// thread owns its share of the facade for its whole run, and returns the
// exit value: LkWorker::kExitNormal, or the code of the error that ended
// it, which is also stored in the facade. No exception leaves them.
class LKSP_FAT_EXPORT FATRescueThread {
public:
    virtual ~FATRescueThread();

    static uint32_t analyzeRescueLevel(FATRescueThreadParam param) noexcept;
    static uint32_t run(FATRescueThreadParam param) noexcept;
};
