#include "carvedstreamcheck.h"

#include "carvedsectors.h"
#include "lksprestore/findgrading.h"

namespace {
constexpr uint32_t kFirstCluster = 2;
}

CarvedStreamCheck::CarvedStreamCheck(LkSectorStream& card, const ArchiveFileInfoListPtr& fatFiles,
                                     const ClusterGeometry& geometry, const std::atomic<int>& cancel)
    : cancel_(cancel), geometry_(geometry), wholeCheck_(card, geometry, cancel)
{
    const uint64_t sectorsPerCluster = geometry_.sectorsPerCluster;
    // Without the card's cluster geometry no cluster can be placed.
    if (!fatFiles || sectorsPerCluster == 0) return;
    for (const ArchiveFileInfoPtr& record : *fatFiles) {
        if (!record || record->isHidden() || !isUncertainFind(record->howFound()) || !record->clusters()) continue;
        const size_t index = finds_.size();
        finds_.push_back(Find{record.get()});
        const ClusterList& clusters = *record->clusters();
        for (size_t i = 0; i < clusters.size();) {
            size_t run = 1;
            while (i + run < clusters.size() && clusters[i + run] == clusters[i + run - 1] + 1) ++run;
            if (clusters[i] >= kFirstCluster) {
                runs_.push_back(Run{geometry_.clusterLBA(clusters[i]), run * sectorsPerCluster, index});
                findSectors_.add(runs_.back().start, runs_.back().count);
            }
            i += run;
        }
    }
}

StreamFindVerdict CarvedStreamCheck::verdictOf(size_t index)
{
    Find& find = finds_[index];
    if (find.judged) return find.verdict;
    find.verdict = wholeCheck_.judge(*find.record);
    // A cancelled check tells nothing and may be asked again.
    find.judged = !cancel_;
    // A find whose bytes parse as one whole stream is as sure as one a
    // plug-in followed to its end, and is graded so.
    if (find.judged && find.verdict == StreamFindVerdict::Whole)
        find.record->regrade(confirmedGrade(find.record->howFound()).foundState);
    return find.verdict;
}

bool CarvedStreamCheck::hidesCarve(const SectorRanges& carve, uint64_t cardSectors)
{
    if (carve.empty()) return false;
    const auto parts = carve.within(0, cardSectors);
    // Most carves lie in free space that no find claims.
    bool meetsFind = false;
    for (const auto& [first, end] : parts) meetsFind = meetsFind || findSectors_.meets(first, end - first);
    if (!meetsFind) return false;
    bool meetsWhole = false;
    for (const Run& run : runs_) {
        bool meets = false;
        for (const auto& [first, end] : parts) meets = meets || (run.start < end && first < run.start + run.count);
        if (!meets || verdictOf(run.find) != StreamFindVerdict::Whole) continue;
        meetsWhole = true;
        Find& find = finds_[run.find];
        if (find.inWholeSectors) continue;
        // Every run of a whole find: a carve may reach into its other runs.
        for (const Run& other : runs_)
            if (other.find == run.find) wholeSectors_.add(other.start, other.count);
        find.inWholeSectors = true;
    }
    if (!meetsWhole) return false;
    for (const auto& [first, end] : parts)
        if (!wholeSectors_.covers(first, end - first)) return false;
    return true;
}

void CarvedStreamCheck::hideFindsUnder(const CarvedSectors& carved)
{
    const uint32_t sectorsPerCluster = geometry_.sectorsPerCluster;
    if (sectorsPerCluster == 0) return;
    for (size_t index = 0; index < finds_.size(); ++index) {
        if (cancel_) return;
        ARCHIVE_FILE_INFO& record = *finds_[index].record;
        bool clear = true;
        for (const uint32_t cluster : *record.clusters()) {
            if (cluster < kFirstCluster) continue;  // no place on the card to compare
            if (!carved.isUncarved(geometry_.clusterLBA(cluster), sectorsPerCluster)) {
                clear = false;
                break;
            }
        }
        if (!clear && verdictOf(index) == StreamFindVerdict::NotWhole) record.hide();
    }
}
