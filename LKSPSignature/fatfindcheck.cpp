// The plug-in check of the FAT finds: each find whose first sector a plug-in
// recognises is confirmed, re-graded or replaced before the FAT rescue
// worker copies anything, and the clusters the plug-ins claim are flagged so
// that the scan does not find them again.
#include <algorithm>
#include <new>
#include <string>

#include "fileformatrescuelines.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspsignature/fileformatrescue.h"
#include "lksprestore/findgrading.h"
#include "lkspcommon/lksectorstream.h"
#include "pluginresults.h"

namespace Line = FileFormatRescueLine;

bool FileFormatRescue::checkFATFiles()
{
    if (!fatFileVector_ || !skipFATTableInfo_) return true;
    try {
        const uint32_t bps = bytesPerSector();
        const uint64_t last = getLastSector();
        ensureReadBuffer(bps);
        std::vector<ContestedFind> contested;
        std::vector<FindBefore> before;
        const size_t finds = fatFileVector_->size();
        for (size_t index = 0; index < finds; ++index) {
            // The check's share of the progress, find by find.
            rescueProgress_ = static_cast<uint32_t>(uint64_t{kCheckDoneProgress} * index / finds);
            const ArchiveFileInfoPtr& find = (*fatFileVector_)[index];
            if (!find || !isCheckedByPlugins(find->howFound())) continue;
            if (!find->clusters() || !clustersReadable(*find->clusters(), *skipFATTableInfo_, last)) continue;
            // Before this check only the FAT analysis hides a find: one it
            // kept beside another find of the same clusters.
            const FindBefore was{find.get(), find->howFound(), find->isHidden()};
            if (!checkFATFind(*find, bps, last)) return false;
            before.push_back(was);
            if (was.hidden && isTakenAsConsecutive(was.foundState))
                contested.push_back({find.get(), find->howFound() == confirmedGrade(was.foundState).foundState &&
                                                     find->howFound() != was.foundState});
        }
        settleContestedFinds(contested, before);
        return true;
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kFileFormatRescueSource, Line::kCheckFatMemory);
    }
}

bool FileFormatRescue::checkFATFind(ARCHIVE_FILE_INFO& find, uint32_t bps, uint64_t lastLBA)
{
    // One candidate shown to every plug-in in turn, so that what one plug-in
    // makes of it is seen by the next. Its cluster list is a copy: a plug-in
    // that cuts the list in place must not cut the find's own.
    auto candidate = std::make_shared<LK_FILE_FORMAT_CLUSTER_INFO>();
    candidate->clusterList = std::make_shared<ClusterList>(*find.clusters());
    // A list that starts below cluster 2 lies on no sector; the check below
    // turns it away.
    const uint32_t first = find.clusters()->front();
    candidate->startLBA = first >= 2 ? skipFATTableInfo_->convertClusterToLBA(first) : 0;
    candidate->lastLBA = lastLBA;
    candidate->bytesPerSector = bps;
    candidate->fatTableInfo = skipFATTableInfo_;

    for (const FileFormatControlPtr& control : pluginList_) {
        if (cancelFlag_ == 1) {
            cancelPlugin();
            return false;
        }
        if (!candidate->clusterList || candidate->clusterList->empty() ||
            !clustersReadable(*candidate->clusterList, *skipFATTableInfo_, lastLBA))
            return true;
        const uint64_t lba = skipFATTableInfo_->convertClusterToLBA(candidate->clusterList->front());
        sectorStream_->ReadSector(readBuffer_.data(), bps, lba, 1, true);
        if (control->plugin->checkFileHeader(readBuffer_.data(), bps) != 1) continue;

        FileFormatClusterInfoList elements{candidate};
        if (control->plugin->analyzeFileFormatCluster(elements) == 0) continue;
        for (const std::shared_ptr<LK_FILE_FORMAT_CLUSTER_INFO>& element : elements) {
            // An element without clusters, or with clusters the table or the
            // card does not hold, describes nothing that can be read.
            if (!element || !element->clusterList ||
                !clustersReadable(*element->clusterList, *skipFATTableInfo_, lastLBA))
                continue;
            applyPluginVerdict(find, *element, control->plugin);
            skipFATTableInfo_->SetFATSkipTable(*element->clusterList, 1);
        }
    }
    return true;
}

void FileFormatRescue::settleContestedFinds(const std::vector<ContestedFind>& contested,
                                            const std::vector<FindBefore>& before)
{
    for (const ContestedFind& candidate : contested) {
        ARCHIVE_FILE_INFO& find = *candidate.find;
        if (!candidate.confirmed) continue;  // nothing tells: the first find keeps the clusters
        const uint32_t first = find.clusters()->front();
        // The finds that took this find's clusters; a rival that starts at
        // the same cluster is as likely to be whole, so nothing is decided.
        std::vector<const FindBefore*> rivals;
        bool decided = true;
        for (const FindBefore& other : before) {
            if (other.find == &find || other.hidden || !isTakenAsConsecutive(other.foundState) ||
                !other.find->clusters())
                continue;
            const ClusterList& clusters = *other.find->clusters();
            const auto at = std::find(clusters.begin(), clusters.end(), first);
            if (at == clusters.end()) continue;
            if (at == clusters.begin()) decided = false;
            rivals.push_back(&other);
        }
        if (!decided || rivals.empty()) continue;
        // The confirmed file begins inside the rival's clusters, so the
        // rival was not consecutive there: neither it nor a record the
        // plug-ins made of its clusters holds that file's bytes as a whole.
        find.show();
        for (const FindBefore* rival : rivals) rival->find->regrade(rival->foundState);
        for (const ArchiveFileInfoPtr& record : pendingFATRecords_) {
            const std::shared_ptr<ClusterList>& clusters = record->clusters();
            if (!clusters || clusters->empty() || clusters->front() == first) continue;
            if (std::find(clusters->begin() + 1, clusters->end(), first) != clusters->end())
                record->regrade(FOUND_FAT_CONTIGUOUS);
        }
    }
}

void FileFormatRescue::applyPluginVerdict(ARCHIVE_FILE_INFO& find, const LK_FILE_FORMAT_CLUSTER_INFO& element,
                                          FileRescuePluginInterface* plugin)
{
    const std::string extension = extensionName(element.extension);
    const std::string findName(find.shortName());
    const bool findHasName = !findName.empty();
    const uint32_t firstCluster = element.clusterList->front();
    const uint64_t firstClusterLba = skipFATTableInfo_->convertClusterToLBA(firstCluster);
    const uint64_t sectorOffset = element.startLBA >= firstClusterLba ? element.startLBA - firstClusterLba : 0;
    const uint64_t clusterBytes = uint64_t{skipFATTableInfo_->getSectorPerCluster()} * bytesPerSector();
    const uint64_t size = clampToChain(element.fileSize, element.clusterList->size(),
                                       sectorOffset * bytesPerSector() + element.byteOffset, clusterBytes);

    if (element.restoreByPlugin == 1) {
        // Only the plug-in can rebuild this file: it replaces the find.
        find.hide();
        const PluginPlace place{plugin, firstCluster, sectorOffset, element.byteOffset, 0, true};
        pendingFATRecords_.push_back(
            std::make_shared<ARCHIVE_FILE_INFO>(FindNames{findHasName ? findName : extension, find.longName()}, size,
                                                FOUND_SPECIAL_FORMAT, place, element.clusterList));
        return;
    }
    if (element.fileSize == find.size()) {
        const FindGrade grade = confirmedGrade(find.howFound());
        find.regrade(grade.foundState);
        if (grade.extensionNameAlways || !findHasName) find.rename(extension);
        return;
    }
    const FindGrade grade = replacementGrade(find.howFound(), operatorMode_ == 1);
    const ClusterPlace place{firstCluster, sectorOffset, element.byteOffset};
    pendingFATRecords_.push_back(std::make_shared<ARCHIVE_FILE_INFO>(
        FindNames{grade.extensionNameAlways || !findHasName ? extension : findName, find.longName()}, size,
        grade.foundState, place, element.clusterList));
    if (grade.hidesFind) find.hide();
}
