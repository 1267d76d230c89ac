// The plug-in check of the FAT finds: each find whose first sector a plug-in
// recognises is confirmed, re-graded or replaced before the FAT rescue
// worker copies anything, and the clusters the plug-ins claim are flagged so
// that the scan does not find them again.
#include <algorithm>
#include <new>

#include "lkspcommon/boundedcopy.h"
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
            if (!find || !isCheckedByPlugins(find->foundState)) continue;
            if (!find->clusterList || !clustersReadable(*find->clusterList, *skipFATTableInfo_, last)) continue;
            // Before this check only the FAT analysis hides a find: one it
            // kept beside another find of the same clusters.
            const FindBefore was{find.get(), find->foundState, find->hidden == 1};
            if (!checkFATFind(*find, bps, last)) return false;
            before.push_back(was);
            if (was.hidden && isTakenAsConsecutive(was.foundState))
                contested.push_back({find.get(), find->foundState == confirmedGrade(was.foundState).foundState &&
                                                     find->foundState != was.foundState});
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
    candidate->clusterList = std::make_shared<ClusterList>(*find.clusterList);
    // A list that starts below cluster 2 lies on no sector; the check below
    // turns it away.
    const uint32_t first = find.clusterList->front();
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
        const uint32_t first = find.clusterList->front();
        // The finds that took this find's clusters; a rival that starts at
        // the same cluster is as likely to be whole, so nothing is decided.
        std::vector<const FindBefore*> rivals;
        bool decided = true;
        for (const FindBefore& other : before) {
            if (other.find == &find || other.hidden || !isTakenAsConsecutive(other.foundState) ||
                !other.find->clusterList)
                continue;
            const ClusterList& clusters = *other.find->clusterList;
            const auto at = std::find(clusters.begin(), clusters.end(), first);
            if (at == clusters.end()) continue;
            if (at == clusters.begin()) decided = false;
            rivals.push_back(&other);
        }
        if (!decided || rivals.empty()) continue;
        // The confirmed file begins inside the rival's clusters, so the
        // rival was not consecutive there: neither it nor a record the
        // plug-ins made of its clusters holds that file's bytes as a whole.
        find.hidden = 0;
        for (const FindBefore* rival : rivals) rival->find->foundState = rival->foundState;
        for (const ArchiveFileInfoPtr& record : pendingFATRecords_) {
            if (!record->clusterList || record->clusterList->empty() || record->clusterList->front() == first) continue;
            const ClusterList& clusters = *record->clusterList;
            if (std::find(clusters.begin() + 1, clusters.end(), first) != clusters.end())
                record->foundState = FOUND_FAT_CONTIGUOUS;
        }
    }
}

void FileFormatRescue::applyPluginVerdict(ARCHIVE_FILE_INFO& find, const LK_FILE_FORMAT_CLUSTER_INFO& element,
                                          FileRescuePluginInterface* plugin)
{
    const std::string extension = extensionName(element.extension);
    const bool findHasName = find.fileName[0] != '\0';
    const uint64_t firstClusterLba = skipFATTableInfo_->convertClusterToLBA(element.clusterList->front());

    auto newRecord = [&] {
        auto record = std::make_shared<ARCHIVE_FILE_INFO>();
        copyBounded(record->longFileName, boundedView(find.longFileName));
        record->startPosition = element.clusterList->front();
        record->sectorOffset = element.startLBA >= firstClusterLba ? element.startLBA - firstClusterLba : 0;
        record->byteOffset = element.byteOffset;
        const uint64_t clusterBytes = uint64_t{skipFATTableInfo_->getSectorPerCluster()} * bytesPerSector();
        record->fileSize = clampToChain(element.fileSize, element.clusterList->size(),
                                        record->sectorOffset * bytesPerSector() + record->byteOffset, clusterBytes);
        record->clusterList = element.clusterList;
        return record;
    };

    if (element.restoreByPlugin == 1) {
        // Only the plug-in can rebuild this file: it replaces the find.
        find.hidden = 1;
        ArchiveFileInfoPtr record = newRecord();
        copyBounded(record->fileName, findHasName ? std::string(boundedView(find.fileName)) : extension);
        record->foundState = FOUND_SPECIAL_FORMAT;
        record->restoreKind = RESTORE_SPECIAL_FILE_FORMAT;
        record->pluginByClusters = 1;
        record->pluginInterface = plugin;
        pendingFATRecords_.push_back(std::move(record));
        return;
    }
    if (element.fileSize == find.fileSize) {
        const FindGrade grade = confirmedGrade(find.foundState);
        find.foundState = grade.foundState;
        if (grade.extensionNameAlways || !findHasName) copyBounded(find.fileName, extension);
        return;
    }
    const FindGrade grade = replacementGrade(find.foundState, operatorMode_ == 1);
    ArchiveFileInfoPtr record = newRecord();
    copyBounded(record->fileName,
                grade.extensionNameAlways || !findHasName ? extension : std::string(boundedView(find.fileName)));
    record->foundState = grade.foundState;
    record->restoreKind = RESTORE_CLUSTER;
    if (grade.hidesFind) find.hidden = 1;
    pendingFATRecords_.push_back(std::move(record));
}
