// What the FAT12/16/32 analyser and the exFAT analyser share: the archive
// settings, execute and its rethrow, the found-file list and its lock, the
// skip table, the cancel flag handed to every FAT copy, the archive writing,
// reading a FAT in runs and finding the last readable sector.
//
// Each analyser supplies its analysis (execute(0)) and its cluster geometry;
// the archive writing reads the clusters through that geometry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lksprestore/archivefileinfo.h"
#include "lkspcommon/keptcarddata.h"
#include "lkspfatrescue/fatarchivewriter.h"
#include "lkspfatrescue/fatdata.h"
#include "lkspfatrescue/fatrescueinterface.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lksprestore/lkspcriticalsection.h"
#include "lkspcommon/lkspexport.h"

class LkSectorStream;

class LKSP_FAT_EXPORT FatFamilyRescue : public FATRescueInterface {
public:
    ~FatFamilyRescue() override;

    void setArchiveFileInfo(uint32_t archiveLimit, uint32_t archiveCount) override;
    LKSPCriticalSection* getCriticalSection() override;
    // Mode 1 writes the archive, any other mode runs the analysis. An
    // LkIOException leaves as a new one with the same code, file and line.
    E_RESCUE_LEVEL execute(int mode) override;
    ArchiveFileInfoListPtr getArchiveFileVector() override;
    // A folder whose archive path would pass 259 characters is refused when
    // the archive is written, never cut.
    void setTempFolder(const char* folder) override;
    std::shared_ptr<FATTableInfo> getSkipFATTableInfo() override;
    void releaseSkipFATTableInfo() override;
    void setCancel(int cancel) override;
    int getCancel() override;

    // What the last execute(1) did.
    FATArchiveWriter::Summary getArchiveSummary() const;
    uint64_t getHeldCardBytes() const override;
    KeptSectors getHeldCardSectors() override;
    void setListedSectors(std::shared_ptr<ListedSectors> listed) override;
    void setFindSink(std::shared_ptr<FindSink> sink) override;

protected:
    // `site` names the analyser's source and lines in errors of the archive
    // writing; the archive settings start at `archiveLimit` and `archiveCount`.
    FatFamilyRescue(std::shared_ptr<LkSectorStream> card, FATArchiveWriter::ErrorSite site, uint32_t archiveLimit,
                    uint32_t archiveCount);

    // The analysis of execute(0).
    virtual void analyze() = 0;

    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) != 0; }
    // The published cluster size, or before any the size the usual
    // formatters choose for the card's capacity; 0 for a card without sectors.
    uint32_t usableSectorsPerCluster() const;
    LkSectorStream& card() const { return *card_; }
    // The last sector of the card that can be read: the stored last sector,
    // or, when that fails, the one the sector stream's search finds.
    uint64_t lastReadableSector();
    // Reads `sectors` sectors at `lba` into `buffer` (of `bytes` bytes) in
    // runs of 1 MiB, polling the cancel flag between them. false when a run
    // cannot be read or the analysis was cancelled; codes 2 and 21 pass on.
    bool readFATRuns(uint8_t* buffer, uint32_t bytes, uint64_t lba, uint64_t sectors);
    // The most memory one FAT copy's entries may take when they cannot be
    // packed (see FATData::setWholeEntryLimit): 16 MiB and half a bit per
    // sector of the card, so that a damaged FAT keeps the rescue within 64 MiB
    // and a bit per sector. Every FAT of mkfs.fat's own geometry fits.
    uint64_t wholeFATEntryLimit() const;
    // Publishes the FAT copies with the cancel flag applied, under the same
    // lock as setCancel, so a cancel can never miss a new copy.
    void publishFATData(const FATDataListPtr& copies);
    void addFATData(const FATDataPtr& copy);
    void publishSkipTable(const std::shared_ptr<FATTableInfo>& table);
    // Replaces the found-file list by an empty one, or empties the present
    // list object when `keepObject` and there is one.
    ArchiveFileInfoListPtr startFoundFileList(bool keepObject);
    // Appends under the list's lock.
    void appendRecord(const ArchiveFileInfoPtr& record);
    // Starts keeping, for the archive copy, the clusters that the analysis
    // reads and names as wanted (see KeptCardData); no capture when no
    // archive could take them. The capture ends with the copy.
    void startCapture();
    // The running capture; empty when there is none.
    std::shared_ptr<KeptCardData> capture() const;
    // The record of listed files' sectors; empty when nobody watches.
    std::shared_ptr<ListedSectors> listedSectors() const;
    // Whether the archive copy would still take a file of `fileSize` bytes
    // into an archive holding `archivedBytes`, under the present limit.
    bool archiveCouldTake(uint64_t archivedBytes, uint64_t fileSize) const;

    // The card every read of the analysis and the copy goes to; shared, so
    // that a worker still running keeps it alive.
    const std::shared_ptr<LkSectorStream> card_;
    // Guards the found-file list and every record in it.
    LKSPCriticalSection criticalSection_;
    // Guards the shared state below and the analysers' own published state.
    mutable std::mutex stateMutex_;
    std::atomic<int> cancel_{0};
    std::atomic<int> analysisDone_{0};
    // Written under stateMutex_ by the analysis worker, which reads them
    // without it: no other thread replaces them.
    FATDataListPtr fatDataList_;
    std::shared_ptr<FATTableInfo> skipFATTableInfo_;

private:
    void writeArchiveFiles();
    void endCapture();

    const FATArchiveWriter::ErrorSite archiveSite_;
    std::string tempFolder_;                        // under stateMutex_
    FATArchiveWriter::Summary archiveSummary_;      // under stateMutex_
    ArchiveFileInfoListPtr archiveFileVector_;      // under criticalSection_
    std::shared_ptr<KeptCardData> capture_;         // under stateMutex_
    std::shared_ptr<ListedSectors> listedSectors_;  // under stateMutex_
    std::shared_ptr<FindSink> findSink_;            // under stateMutex_
    std::atomic<uint32_t> archiveFileSize_;
    std::atomic<uint32_t> archiveFileCount_;
};
