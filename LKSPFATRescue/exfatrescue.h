// The exFAT analyser: finds the volume's geometry (from the boot sector, or
// from the root directory and the up-case table found by searching the start
// of the card), loads the first FAT, builds the skip table, walks the
// directory tree, grades what it found as a rescue level from 6 to 12 and
// has the found-file list built for that level. Later, on the rescue
// worker, it copies the listed finds into the archive file.
//
// The controller's thread calls setCancel and the getters while a worker
// analyses. The cancel flag is one atomic that everything the analysis runs
// reads by reference; the objects an analysis replaces (FAT copies, list
// builder, skip table, found-file list) are swapped and read under a mutex,
// and readers keep shared pointers, so nothing is freed under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "allocationbitmapdata.h"
#include "archivefileinfo.h"
#include "bootrecordanalysis.h"
#include "exfatrescuefile.h"
#include "fatarchivewriter.h"
#include "fatdata.h"
#include "fatrescueinterface.h"
#include "fattableinfo.h"
#include "lkspcriticalsection.h"
#include "lkspexport.h"

class LkSectorStream;
struct ExFATFoundRoot;

class LKSP_FAT_EXPORT ExFATRescue : public FATRescueInterface {
public:
    // The boot records of the boot-record analysis; the analysis writes the
    // geometry it derives into the exFAT boot sector's image.
    ExFATRescue(std::shared_ptr<MBRData> mbrData, std::shared_ptr<BSRData> bsrData);
    ~ExFATRescue() override;

    void setArchiveFileInfo(uint32_t archiveLimit, uint32_t archiveCount) override;
    LKSPCriticalSection* getCriticalSection() override;
    E_RESCUE_LEVEL execute(int mode) override;
    uint64_t convertClusterToLBA(uint32_t cluster) override;
    ArchiveFileInfoListPtr getArchiveFileVector() override;
    void setTempFolder(const char* folder) override;
    uint32_t getClusterBufferSize() override;
    uint32_t getSectorPerCluster() override;
    std::shared_ptr<FATTableInfo> getSkipFATTableInfo() override;
    uint32_t getRescueProgress() override;
    void setCancel(int cancel) override;
    int getCancel() override;

    // What the last execute(1) did.
    FATArchiveWriter::Summary getArchiveSummary() const;

private:
    void analyzeExFAT();
    void analyzeCard();
    // The geometry and the first FAT from a valid boot sector; FAT-ok.
    bool loadFromBootSector();
    // The geometry from a root directory found by searching; root-found.
    bool searchVolume(bool& fatOk);
    void applyFoundRoot(const ExFATFoundRoot& found);
    // Loads `length` sectors at `lba` as the exFAT FAT; 1 when it is valid.
    // Otherwise the copy holds the FAT's entries all free and 0 is returned.
    int readFATData(FATData& fat, uint64_t lba, uint64_t length);
    // FAT sectors worth reading: FatLength, but no more than the volume's
    // clusters (when `clusterCount` is known) and the card's clusters need.
    uint64_t fatSectorsToRead(uint64_t fatLength, uint64_t clusterCount) const;
    uint32_t computeAvailableLastCluster();
    int walkDirectories(uint32_t rootCluster);
    void writeArchiveFiles();

    void publishFATData(const FATDataPtr& fat);
    void setSectorsPerClusterShift(uint32_t shift);
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) != 0; }

    LKSPCriticalSection criticalSection_;
    LkSectorStream& sectorStream_;
    std::shared_ptr<MBRData> mbrData_;
    std::shared_ptr<BSRData> bsrData_;

    // Guards the shared pointers below against the controller's thread.
    mutable std::mutex stateMutex_;
    std::shared_ptr<CExFATRescueFile> listBuilder_;
    FATDataListPtr fatDataList_;
    std::shared_ptr<AllocationBitmapData> allocationBitmap_;
    EntrySetListPtr liveEntrySets_;
    EntrySetListPtr deletedEntrySets_;
    std::shared_ptr<FATTableInfo> skipFATTableInfo_;
    ArchiveFileInfoListPtr archiveFileVector_;
    std::string tempFolder_;
    FATArchiveWriter::Summary archiveSummary_;

    std::atomic<uint32_t> archiveFileSize_{0};
    std::atomic<uint32_t> archiveFileCount_{0};
    std::atomic<uint32_t> sectorsPerClusterShift_{0};
    std::atomic<int> cancel_{0};
    std::atomic<int> analysisDone_{0};
};
