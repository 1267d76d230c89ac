// The analyser of cards formatted FAT12, FAT16 or FAT32.
//
// execute(0), on the FAT analysis worker, loads the FAT copies (rebuilding
// missing boot parameters first), grades the card with a rescue level from
// 0 to 4, builds the skip table and its own cluster use table, walks the
// directory tree and builds the found-file list for the level. execute(1),
// on the FAT rescue worker, copies the listed files into the archive
// "FAT0001.BIN". The card is only read; the analysis publishes the card's
// cluster geometry (clusterGeometry), which the other engines are given.
//
// The levels: 1 the boot parameters are usable but the FAT is not (a copy
// fails its test, or no copy shows a used chain); 2 every FAT copy is valid
// and one shows used chains; 3 and 4 as 1 and 2 with at least one acceptable
// file entry in the directory tree; 0 nothing to rescue through the FAT.
//
// The controller's thread reads progress, the skip table, the list and the
// geometry while a worker runs: those are published under locks or as
// atomics, so no reader ever walks a table that the worker reallocates.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspfatrescue/directoryentrydatamanager.h"
#include "lkspfatrescue/fatdata.h"
#include "lkspfatrescue/fatdirectoryentry.h"
#include "lkspfatrescue/fatfamilyrescue.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspfatrescue/fatvolumegeometry.h"
#include "lkspcommon/lkspexport.h"
#include "lkspcommon/sectorranges.h"

class LkSectorStream;

using DirectoryBufferPtr = std::shared_ptr<DirectoryEntryDataManager>;
using DirectoryBufferList = std::vector<DirectoryBufferPtr>;

class LKSP_FAT_EXPORT StdFATRescue : public FatFamilyRescue {
public:
    // Both records are shared with the boot-record analysis's caller, not
    // copied; a rebuild of missing boot parameters rewrites them in memory.
    StdFATRescue(std::shared_ptr<LkSectorStream> card, std::shared_ptr<MBRData> mbrData,
                 std::shared_ptr<PBRData> pbrData);
    ~StdFATRescue() override;

    uint64_t convertClusterToLBA(uint32_t cluster) override;
    uint32_t getClusterBufferSize() override;
    uint32_t getSectorPerCluster() override;
    uint32_t getRescueProgress() override;
    // Why the last analysis graded a FAT volume 0: a boot sector rebuilt on
    // a geometry the card contradicts or does not confirm, whose files the
    // signature search is left to find by their content. Empty otherwise.
    std::string getAnalysisNote() const;

private:
    // The analysis (stdfatrescue.cpp).
    void analyze() override;
    void analyzeFAT();
    void gradeAndList();
    int checkFATData();
    void loadFATData();
    FATDataPtr getValidFATData(int which) const;
    uint32_t computeAvailableLastCluster();
    void settleGeometry(uint32_t rebuiltType);
    void setAnalysisNote(std::string note);
    void setStreamGeometry();
    void buildTables();
    void executeRescueLevel();

    // The directory walk and entry tests (stdfatwalk.cpp).
    void walkRootDirectory();
    void walkDirectory(uint32_t cluster, uint32_t ownerCluster, int continuation);
    void leaveDirectory();
    // Whether the FAT chain from a directory's first cluster can be the
    // directory's: it ends, or breaks off, within the largest directory.
    bool isDirectoryChain(uint32_t first) const;
    // Entries 0 and 1 of a directory cluster are its "." and ".."; with
    // `checkParent` the ".." entry must name the parent.
    int isDirectoryCluster(std::span<const uint8_t> cluster, uint32_t parentCluster, int checkParent) const;
    int isSubDirectoryEntry(ConstFatEntryBytes entry) const;
    int hasValidDirectoryEntry();
    void searchDirectoryClusters();
    // Names the clusters the archive copy will want, for the search to keep,
    // and records the sectors of every listed file for the steps that watch
    // the search's reads (stdfatcapture.cpp): those of the files listed
    // before the search, then those of the directories listed from
    // `firstBuffer` on, as the search lists them.
    void startArchiveCapture();
    void wantFilesListedFrom(size_t firstBuffer);
    // The runs of clusters of those directories' files (`listed`) and those
    // among them the copy would take (`wanted`); false when cancelled or out
    // of memory.
    bool fileRunsOf(size_t firstBuffer, bool throughFAT, std::vector<KeptCardData::Run>& wanted,
                    std::vector<KeptCardData::Run>& listed);
    // A buffer of `sectors` sectors read at `lba`; empty when the card
    // cannot give them (codes 2 and 21 pass on).
    DirectoryBufferPtr readDirectoryBuffer(uint64_t lba, uint32_t sectors);
    bool readClusters(uint32_t first, uint32_t count, uint8_t* buffer);
    void markCluster(uint32_t cluster);

    // The found-file lists and the archive (stdfatlists.cpp).
    void makeLevel1FileList();
    void makeLevel2FileList();
    void makeLevel3FileList();
    void makeLevel4FileList();
    void addDirectoryEntryFiles(int useFAT, int mode, uint32_t foundState);
    // 1 when the list was made.
    int makeClusterList(uint32_t fileSize, uint32_t firstCluster, int useFAT, std::vector<uint32_t>* clusters);
    bool claimClusters(const ClusterList& clusters);
    // Every cluster of the list is open or claimed by a find taken as
    // consecutive clusters (states 5 and 6).
    bool overlapsOnlyConsecutiveFinds(const ClusterList& clusters) const;
    void addLostChainFiles();

    // Which of the clusters that directory entries name as their first some
    // entry of a FAT copy points to, from one pass over the copy, so that the
    // chain-start test of every entry costs nothing. Only the clusters asked
    // about are kept, not a mark per cluster of the card; copies of an index
    // share them.
    class PredecessorIndex {
    public:
        // `asked`: every cluster that pointedTo will be asked about.
        void build(const FATData* fat, std::vector<uint32_t> asked);
        bool pointedTo(uint32_t cluster) const
        {
            return pointed_ && std::binary_search(pointed_->begin(), pointed_->end(), cluster);
        }
        void release() { pointed_.reset(); }

    private:
        std::shared_ptr<const std::vector<uint32_t>> pointed_;  // sorted
    };
    // The indexes of both FAT copies for the first clusters of the entries of
    // the directory list; the copies share one when they share their entries.
    void buildPredecessorIndexes();
    // The predecessor indexes, dropped between the steps that follow chains
    // through the FAT: they are built again in one pass.
    void releasePredecessorIndexes();
    // Every table of one bit per cluster that only the analysis uses.
    void releaseAnalysisTables();

    std::shared_ptr<MBRData> mbrData_;
    std::shared_ptr<PBRData> pbrData_;

    // Written by the worker under stateMutex_, read by other threads under it.
    FatVolumeGeometry geometry_;

    // The worker's own state.
    std::shared_ptr<DirectoryBufferList> directoryList_;
    std::vector<bool> clusterUseTable_;  // claimed; one bit per FAT entry
    // Claimed by a find taken as consecutive clusters: such a find is one run
    // of clusters, so the claims are kept as merged runs.
    SectorRanges consecutiveClaims_;
    // The directory clusters the walk has entered, as merged runs of clusters
    // (a directory takes few of a card's clusters); until the search for
    // directories ends.
    SectorRanges walkedClusters_;
    std::unique_ptr<FatEntryEvaluator> entryEvaluator_;
    PredecessorIndex firstCopyPredecessors_;
    PredecessorIndex secondCopyPredecessors_;
    uint32_t lastCluster_ = 0;           // availableLastCluster, as the worker uses it
    uint64_t captureArchivedBytes_ = 0;  // bytes of the files the capture chose so far
    bool mbrBuilt_ = false;
    bool pbrRebuilt_ = false;
    bool rebuildConfirmed_ = false;  // the root's subdirectories or files confirm the rebuilt geometry
    std::string analysisNote_;       // under stateMutex_
    uint32_t directoryDepth_ = 0;
    bool walkStopped_ = false;

    // Shared with the controller's thread.
    std::atomic<bool> tablesReady_{false};
    std::atomic<uint32_t> claimedClusters_{0};  // entries of clusterUseTable that are 1
};
