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

#include "lkspfatrescue/allocationbitmapdata.h"
#include "lksprestore/archivefileinfo.h"
#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspfatrescue/exfatrescuefile.h"
#include "lkspfatrescue/fatdata.h"
#include "lkspfatrescue/fatfamilyrescue.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspfatrescue/fatvolumegeometry.h"
#include "lksprestore/lkspcriticalsection.h"
#include "lkspcommon/lkspexport.h"

class LkSectorStream;
struct ExFATFoundRoot;

class LKSP_FAT_EXPORT ExFATRescue : public FatFamilyRescue {
public:
    // The boot records of the boot-record analysis; the analysis writes the
    // geometry it derives into the exFAT boot sector's image.
    ExFATRescue(std::shared_ptr<LkSectorStream> card, std::shared_ptr<MBRData> mbrData,
                std::shared_ptr<BSRData> bsrData);
    ~ExFATRescue() override;

    uint64_t convertClusterToLBA(uint32_t cluster) override;
    uint32_t getClusterBufferSize() override;
    uint32_t getSectorPerCluster() override;
    uint32_t getRescueProgress() override;

private:
    void analyze() override;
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

    ExFatVolumeGeometry geometry() const;
    // Sets where the clusters lie, and publishes it for the engines that run
    // after the analysis.
    void setGeometry(uint64_t clusterHeapLBA, uint32_t sectorsPerClusterShift);

    std::shared_ptr<MBRData> mbrData_;
    std::shared_ptr<BSRData> bsrData_;

    // Guarded by the core's stateMutex_ against the controller's thread.
    std::shared_ptr<CExFATRescueFile> listBuilder_;
    std::shared_ptr<AllocationBitmapData> allocationBitmap_;
    EntrySetListPtr liveEntrySets_;
    EntrySetListPtr deletedEntrySets_;

    ExFatVolumeGeometry geometry_;  // under stateMutex_
};
