// The interface of the two file-system analysers (FAT12/16/32 and exFAT)
// through which the FAT rescue facade drives them and the controller reads
// their results, and the rescue level an analysis produces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lksprestore/archivefileinfo.h"
#include "lksprestore/findsink.h"
#include "lkspcommon/clustergeometry.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspcommon/keptcarddata.h"
#include "lkspcommon/lkexception.h"
#include "lksprestore/lkspcriticalsection.h"
#include "lkspcommon/listedsectors.h"
#include "lkspcommon/lkspexport.h"

// What the analysis found usable. 0: nothing can be rescued through the file
// system (also after a cancel). 1-4 are FAT12/16/32 results, 6-12 exFAT
// results; 5 is never produced.
enum E_RESCUE_LEVEL : uint32_t {
    RESCUE_LEVEL_NONE = 0,
    RESCUE_LEVEL_FAT_BOOT = 1,                     // boot parameters usable, FAT not; no acceptable file entry
    RESCUE_LEVEL_FAT_TABLE = 2,                    // every FAT copy valid, one with used chains; no file entry
    RESCUE_LEVEL_FAT_BOOT_ENTRIES = 3,             // as 1, with at least one acceptable file entry
    RESCUE_LEVEL_FAT_TABLE_ENTRIES = 4,            // as 2, with at least one acceptable file entry
    RESCUE_LEVEL_EXFAT_FAT = 6,                    // FAT usable; directory walk failed; no allocation bitmap
    RESCUE_LEVEL_EXFAT_DIRECTORY = 7,              // directory walk; no usable FAT; no bitmap
    RESCUE_LEVEL_EXFAT_DIRECTORY_FAT = 8,          // directory walk and FAT; no bitmap
    RESCUE_LEVEL_EXFAT_BITMAP = 9,                 // allocation bitmap only
    RESCUE_LEVEL_EXFAT_FAT_BITMAP = 10,            // FAT and bitmap; directory walk failed
    RESCUE_LEVEL_EXFAT_DIRECTORY_BITMAP = 11,      // directory walk and bitmap; no usable FAT
    RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP = 12,  // directory walk, FAT and bitmap
};

// An analyser runs its analysis and its archive writing on worker threads
// while the controller's thread reads its results, so the fields below are
// atomic and the stored error is copied under a lock. Each analyser owns the
// LKSPCriticalSection that guards its found-file list: every append to the
// list and every change of a record in it is made while holding it.
class LKSP_FAT_EXPORT FATRescueInterface {
public:
    // Level 0, last sector 0, last cluster 0, no stored error.
    FATRescueInterface();
    virtual ~FATRescueInterface();
    FATRescueInterface(const FATRescueInterface&) = delete;
    FATRescueInterface& operator=(const FATRescueInterface&) = delete;

    // Settings of the archive writer: size limit in bytes, number of archives.
    virtual void setArchiveFileInfo(uint32_t archiveLimit, uint32_t archiveCount) = 0;
    // The analyser's own lock (the address of its member).
    virtual LKSPCriticalSection* getCriticalSection() = 0;
    // execute(0), then the level it set. An LkIOException leaves as a new one
    // with the same code, source file and line.
    virtual E_RESCUE_LEVEL analyzeRescueLevel();
    // Mode 1 writes the archive file; any other mode analyses the card, sets
    // the level and builds the found-file list. Returns the level.
    virtual E_RESCUE_LEVEL execute(int mode) = 0;
    // LBA of a cluster's first sector.
    virtual uint64_t convertClusterToLBA(uint32_t cluster) = 0;
    // Where the analysed volume's clusters lie, once the analysis has found
    // it; unknown (sectors per cluster 0) before.
    ClusterGeometry clusterGeometry() const;
    // The analyser's found-file list, the same list object every time.
    virtual ArchiveFileInfoListPtr getArchiveFileVector() = 0;
    // The archive folder, ending with a path separator.
    virtual void setTempFolder(const char* folder) = 0;
    virtual uint32_t getClusterBufferSize() = 0;  // bytes per cluster
    virtual uint32_t getSectorPerCluster() = 0;
    // The analyser's snapshot with the skip table.
    virtual std::shared_ptr<FATTableInfo> getSkipFATTableInfo() = 0;
    // Lets go of the snapshot once the analysis has ended and the caller has
    // its own copy: the archive copy works from the lists alone.
    virtual void releaseSkipFATTableInfo() {}
    // Analysis progress in percent; 100 once execute(0) has finished.
    virtual uint32_t getRescueProgress() = 0;
    // Stores the flag and hands it to everything the analyser runs.
    virtual void setCancel(int cancel) = 0;
    virtual int getCancel() = 0;
    // Bytes of card data the analysis keeps in the work folder for the
    // archive copy; they count as free space when the archive limit is set.
    virtual uint64_t getHeldCardBytes() const { return 0; }
    // The same data as sectors of the card, for the reads of later steps
    // (the plug-in check of the finds); no data when none is held.
    virtual KeptSectors getHeldCardSectors() { return {}; }
    // Where the analysis records the sectors of the files it lists, for the
    // steps that watch its reads; analysers that read no data area ignore it.
    virtual void setListedSectors(std::shared_ptr<ListedSectors> /*listed*/) {}
    // Where the archive writing hands each find once it is settled;
    // analysers that write no archive ignore it.
    virtual void setFindSink(std::shared_ptr<FindSink> /*sink*/) {}

    uint64_t getAvailableLastSector() const { return availableLastSector_.load(std::memory_order_relaxed); }
    uint32_t getAvailableLastCluster() const { return availableLastCluster_.load(std::memory_order_relaxed); }
    E_RESCUE_LEVEL getRescueLevel() const { return rescueLevel_.load(std::memory_order_relaxed); }
    // Copies code, line, text and file name of the stored error out.
    void getErrDetail(LKSP_ERR_DETAIL& detail) const;
    // Stores code, line, text and file name of an error.
    void setErrDetail(const LkIOException& error);

protected:
    void setRescueLevel(E_RESCUE_LEVEL level) { rescueLevel_.store(level, std::memory_order_relaxed); }
    void setAvailableLastSector(uint64_t lba) { availableLastSector_.store(lba, std::memory_order_relaxed); }
    void setAvailableLastCluster(uint32_t cluster) { availableLastCluster_.store(cluster, std::memory_order_relaxed); }
    // Makes the volume's cluster geometry known to the later steps.
    void publishClusterGeometry(const ClusterGeometry& geometry);

private:
    mutable std::mutex errDetailMutex_;
    LKSP_ERR_DETAIL errDetail_;
    mutable std::mutex geometryMutex_;
    ClusterGeometry clusterGeometry_;
    std::atomic<uint64_t> availableLastSector_{0};
    std::atomic<uint32_t> availableLastCluster_{0};
    std::atomic<E_RESCUE_LEVEL> rescueLevel_{RESCUE_LEVEL_NONE};
};
