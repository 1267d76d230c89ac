// Carving: each header hit of the scan becomes found-file records. The
// plug-in that recognised the header says where the file lies and how large
// it is; the data goes into the archive "FILE0001.BIN" while there is room
// under the archive limit, else the record says where to read it on the card.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lksprestore/archivefile.h"
#include "fileformatrescuelines.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspsignature/fileformatrescue.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspfatrescue/partitiontype.h"
#include "pluginresults.h"
#include "signaturearchive.h"
#include "lkspavchd/spacebitmap.h"

namespace Line = FileFormatRescueLine;

namespace {
// JPEG pictures hold other pictures (thumbnails, the further pictures of a
// multi-picture file), and other files hold JPEG pictures (the frames of
// motion-JPEG video, the previews inside camera raw files).
bool isJpegPlugin(const LKSP_FILE_FORMAT_CONTROL& control)
{
    const std::string name = std::filesystem::path(control.path).filename().string();
    return name.find("jpg") != std::string::npos || name.find("jpeg") != std::string::npos;
}

// No file of FAT12/16/32 reaches 4 GiB (its size is a 32-bit field), so a
// candidate chain on such a card needs no more clusters than that size and
// the cluster its header begins in: a hit measured to the end of a large card
// then lists at most that many. exFAT files have no such bound.
uint64_t mostCandidateClusters(const FATTableInfo& table)
{
    const FATDataPtr fat = table.getFATData(GET_FATDATA_FIRST);
    const uint64_t clusterBytes = uint64_t{table.getSectorPerCluster()} * table.getBytesPerSector();
    if (!fat || fat->getFileSystemType() == PartitionType::ExFAT || clusterBytes == 0) return UINT64_MAX;
    return (uint64_t{UINT32_MAX} + clusterBytes - 1) / clusterBytes + 1;
}

uint32_t ceilDiv(uint64_t value, uint64_t divisor) { return static_cast<uint32_t>((value + divisor - 1) / divisor); }
}  // namespace

void FileFormatRescue::extractFiles()
{
    constexpr uint32_t kCarvingDoneProgress = 95;
    const uint32_t base = rescueProgress_;
    archiveFileIndex_ = 1;
    SignatureArchive archive(getArchiveFolder(), ArchiveFile::name(ArchiveFile::kSignaturePattern),
                             Line::kArchiveCreate);
    if (archiveFATFiles(archive)) {
        const uint64_t last = getLastSector();
        const uint32_t bps = bytesPerSector();
        const uint64_t spc = skipFATTableInfo_ ? skipFATTableInfo_->getSectorPerCluster() : 0;
        const uint64_t lastEnd = last == 0 ? 0 : std::max<uint64_t>(last - 1, spc) - spc;
        const size_t hits = headerList_.size();
        // The next hit of each hit's own plug-in, where the next file of its
        // kind begins.
        std::vector<size_t> nextOfSamePlugin(hits, hits);
        std::unordered_map<uint32_t, size_t> following;
        for (size_t i = hits; i-- > 0;) {
            const auto found = following.find(headerList_[i].pluginIndex);
            if (found != following.end()) nextOfSamePlugin[i] = found->second;
            following[headerList_[i].pluginIndex] = i;
        }
        // A hit in front of cluster 2 has no cluster: it is carved as sectors.
        const uint64_t dataStart = skipFATTableInfo_ ? skipFATTableInfo_->convertClusterToLBA(2) : 0;
        const auto rescueHit = [&](const LK_FILE_FORMAT_INFO& search, const LKSP_FILE_FORMAT_CONTROL& control) {
            return search.startLBA >= dataStart && skipFATTableInfo_ ? rescueFileFormatCluster(archive, search, control)
                                                                     : rescueFileFormat(archive, search, control);
        };
        for (size_t i = 0; i < hits; ++i) {
            rescueProgress_ =
                base + static_cast<uint32_t>(static_cast<double>(i) / static_cast<double>(hits) *
                                             (kCarvingDoneProgress - std::min(base, kCarvingDoneProgress)));
            if (cancelFlag_ == 1) {
                cancelPlugin();
                break;
            }
            const FILE_HEADER_POSITION& hit = headerList_[i];
            const LKSP_FILE_FORMAT_CONTROL& control = *pluginList_.at(hit.pluginIndex);
            LK_FILE_FORMAT_INFO search;
            search.startLBA = hit.lba;
            search.lastLBA = last;
            search.bytesPerSector = bps;
            search.fatTableInfo = skipFATTableInfo_;
            // A file's search range ends before the next header hit. The
            // JPEG plug-in's files may run over later hits, so its range goes
            // to the end of the card; and a JPEG hit ends no other file's
            // range, since it may be a picture inside that file.
            size_t next = i + 1;
            while (next < hits && isJpegPlugin(*pluginList_.at(headerList_[next].pluginIndex))) ++next;
            const bool toEnd = next == hits || isJpegPlugin(control);
            search.endLBA = toEnd ? lastEnd : headerList_[next].lba - 1;
            if (rescueHit(search, control) || toEnd || cancelFlag_ == 1) continue;
            // Nothing whole before the next hit: the sectors of a large file
            // (compressed video above all) may begin with another format's
            // header. The file is measured again up to the next hit of its
            // own plug-in, where the next file of its kind would begin.
            const size_t same = nextOfSamePlugin[i];
            const uint64_t sameEnd = same == hits ? lastEnd : headerList_[same].lba - 1;
            if (sameEnd <= search.endLBA) continue;
            search.endLBA = sameEnd;
            rescueHit(search, control);
        }
    }
    rescueProgress_ = 100;
    archive.close(Line::kArchiveClose);
}

bool FileFormatRescue::archiveFATFiles(SignatureArchive& archive)
{
    ArchiveFileInfoList settled;
    bool cancelled = false;
    for (const ArchiveFileInfoPtr& record : pendingFATRecords_) {
        // Only a record read back along its clusters is copied: one that
        // only its plug-in can rebuild stays the plug-in's, whatever grade
        // the check of the FAT finds left it.
        const std::optional<ClusterPlace> place = record->clusterPlace();
        if (place && isArchiveSpace(archive.size(), record->size()) == 1) {
            const uint64_t start = archive.size();
            const LkSectorStream::ZeroFillCount zeros(*sectorStream_);
            if (!copyClusters(archive, *record->clusters(), place->sectorOffset, place->byteOffset, record->size(),
                              Line::kFatFileWrite)) {
                cancelled = true;
                break;
            }
            record->archivedAt({archive.name(), start});
            record->noteZeroFilled(zeros.sectors());
        }
        record->settle();
        settled.push_back(record);
    }
    pendingFATRecords_.clear();
    {
        std::lock_guard lock(mutex_);
        archiveFileVector_->insert(archiveFileVector_->end(), settled.begin(), settled.end());
    }
    if (findSink_)
        for (const ArchiveFileInfoPtr& record : settled) findSink_->settled(record);
    return !cancelled;
}

bool FileFormatRescue::rescueFileFormat(SignatureArchive& archive, const LK_FILE_FORMAT_INFO& search,
                                        const LKSP_FILE_FORMAT_CONTROL& control)
{
    bool listed = false;
    try {
        FileFormatInfoList elements{std::make_shared<LK_FILE_FORMAT_INFO>(search)};
        if (control.plugin->analyzeFileFormat(elements) != 1) return false;
        const uint32_t bps = search.bytesPerSector;
        for (const std::shared_ptr<LK_FILE_FORMAT_INFO>& element : elements) {
            if (!element) continue;
            LK_FILE_FORMAT_INFO find = *element;
            // A file the plug-in places (partly) past the card is cut to the card.
            if (!clampToMedium(find, search.lastLBA, bps)) continue;
            const std::string name = extensionName(find.extension);
            ArchiveFileInfoPtr record;
            if (find.restoreByPlugin == 1) {
                const PluginPlace place{control.plugin, find.startLBA, 0, find.byteOffset, find.endLBA, false};
                record =
                    std::make_shared<ARCHIVE_FILE_INFO>(FindNames{name}, find.fileSize, FOUND_SPECIAL_FORMAT, place);
            } else {
                const SectorPlace place{find.startLBA, find.byteOffset};
                std::optional<ArchivedCopy> copy;
                uint64_t zeroFilled = 0;
                if (archiveEnable_ == 1 && isArchiveSpace(archive.size(), find.fileSize) == 1) {
                    copy = ArchivedCopy{archive.name(), archive.size()};
                    const LkSectorStream::ZeroFillCount zeros(*sectorStream_);
                    if (!copySectors(archive, find.startLBA, find.byteOffset, find.fileSize)) {
                        cancelPlugin();
                        return listed;
                    }
                    zeroFilled = zeros.sectors();
                }
                record = std::make_shared<ARCHIVE_FILE_INFO>(FindNames{name}, find.fileSize, FOUND_BY_SIGNATURE, place,
                                                             nullptr, std::move(copy));
                record->noteZeroFilled(zeroFilled);
            }
            record->settle();
            appendRecord(record);
            listed = true;
        }
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kFileFormatRescueSource, Line::kSectorMemory);
    }
    return listed;
}

std::shared_ptr<ClusterList> FileFormatRescue::candidateChain(const LK_FILE_FORMAT_INFO& search) const
{
    const FATTableInfo& table = *skipFATTableInfo_;
    const uint32_t first = table.convertLBAToCluster(search.startLBA);
    const uint32_t last = table.convertLBAToCluster(search.endLBA);
    auto chain = std::make_shared<ClusterList>();
    if (first < 2) return chain;
    const uint64_t most = mostCandidateClusters(table);
    for (uint64_t cluster = first; cluster <= last && chain->size() < most; ++cluster) {
        const uint32_t current = static_cast<uint32_t>(cluster);
        if (table.isSkipAnalyzeCluster(current) == 0) {
            chain->push_back(current);
            continue;
        }
        // A claimed cluster after the first taken one is jumped over.
        if (!chain->empty()) continue;
        // The header lies in a claimed cluster: nothing unless the header is
        // not at the cluster's start and the cluster after it is free.
        if (table.convertClusterToLBA(current) == search.startLBA) return chain;
        if (current != last && table.isSkipAnalyzeCluster(current + 1) == 1) return chain;
        chain->push_back(current);
    }
    return chain;
}

bool FileFormatRescue::rescueFileFormatCluster(SignatureArchive& archive, const LK_FILE_FORMAT_INFO& search,
                                               const LKSP_FILE_FORMAT_CONTROL& control)
{
    bool listed = false;
    try {
        FATTableInfo& table = *skipFATTableInfo_;
        const uint64_t spc = table.getSectorPerCluster();
        const uint32_t bps = search.bytesPerSector;
        const uint64_t clusterBytes = spc * bps;
        if (clusterBytes == 0) return false;

        auto candidate = std::make_shared<LK_FILE_FORMAT_CLUSTER_INFO>();
        candidate->clusterList = candidateChain(search);
        if (candidate->clusterList->empty()) return false;
        candidate->startLBA = search.startLBA;
        candidate->byteOffset = search.byteOffset;
        candidate->lastLBA = search.lastLBA;
        candidate->bytesPerSector = bps;
        candidate->fatTableInfo = skipFATTableInfo_;
        FileFormatClusterInfoList elements{candidate};
        if (control.plugin->analyzeFileFormatCluster(elements) != 1) return false;

        for (const std::shared_ptr<LK_FILE_FORMAT_CLUSTER_INFO>& element : elements) {
            if (!element || !element->clusterList || element->clusterList->empty()) continue;
            // Clusters 0 and 1 lie on no sector of the data area.
            if (element->clusterList->front() < 2) continue;
            const uint64_t firstLba = table.convertClusterToLBA(element->clusterList->front());
            const uint64_t offset = element->startLBA >= firstLba ? element->startLBA - firstLba : 0;
            const uint64_t skip = offset * bps + element->byteOffset;
            // A start outside the first cluster of the chain describes nothing.
            if (skip >= clusterBytes) continue;
            auto chain = std::make_shared<ClusterList>(*element->clusterList);
            const uint64_t needed = (skip + element->fileSize + clusterBytes - 1) / clusterBytes;
            if (chain->size() > needed) chain->resize(needed);
            // What the file needs must lie in the table and on the card.
            if (chain->empty() || !clustersReadable(*chain, table, search.lastLBA)) continue;
            const uint64_t fileSize = clampToChain(element->fileSize, chain->size(), skip, clusterBytes);
            table.SetFATSkipTable(*chain, 1);

            const std::string name = extensionName(element->extension);
            ArchiveFileInfoPtr record;
            if (element->restoreByPlugin == 1) {
                const PluginPlace place{control.plugin, chain->front(), offset, element->byteOffset, 0, true};
                record =
                    std::make_shared<ARCHIVE_FILE_INFO>(FindNames{name}, fileSize, FOUND_SPECIAL_FORMAT, place, chain);
            } else {
                const ClusterPlace place{chain->front(), offset, element->byteOffset};
                std::optional<ArchivedCopy> copy;
                uint64_t zeroFilled = 0;
                if (archiveEnable_ == 1 && isArchiveSpace(archive.size(), fileSize) == 1) {
                    copy = ArchivedCopy{archive.name(), archive.size()};
                    const LkSectorStream::ZeroFillCount zeros(*sectorStream_);
                    if (!copyClusters(archive, *chain, offset, element->byteOffset, fileSize, Line::kClusterWrite))
                        return listed;
                    zeroFilled = zeros.sectors();
                }
                record = std::make_shared<ARCHIVE_FILE_INFO>(FindNames{name}, fileSize, FOUND_BY_SIGNATURE, place,
                                                             chain, std::move(copy));
                record->noteZeroFilled(zeroFilled);
            }
            record->settle();
            appendRecord(record);
            listed = true;
        }
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kFileFormatRescueSource, Line::kClusterMemory);
    }
    return listed;
}

bool FileFormatRescue::copySectors(SignatureArchive& archive, uint64_t lba, uint64_t byteOffset, uint64_t fileSize)
{
    const uint32_t bps = bytesPerSector();
    const uint32_t chunk = std::max<uint32_t>(1, kScanRunBytes / bps);
    ensureReadBuffer(uint64_t{chunk} * bps);
    lba += byteOffset / bps;
    uint64_t skip = byteOffset % bps;
    uint64_t remaining = fileSize;
    while (remaining > 0) {
        if (cancelFlag_ == 1) return false;
        const uint32_t count = std::min<uint32_t>(chunk, ceilDiv(skip + remaining, bps));
        const uint32_t bytes = count * bps;
        const uint32_t got = sectorStream_->ReadSector(readBuffer_.data(), bytes, lba, count, true);
        if (got < bytes) std::memset(readBuffer_.data() + got, 0, bytes - got);
        const uint64_t take = std::min<uint64_t>(bytes - skip, remaining);
        archive.append(readBuffer_.data() + skip, take, Line::kSectorWrite);
        remaining -= take;
        lba += count;
        skip = 0;
    }
    return true;
}

bool FileFormatRescue::copyClusters(SignatureArchive& archive, const ClusterList& clusters, uint64_t sectorOffset,
                                    uint64_t byteOffset, uint64_t fileSize, uint32_t writeLine)
{
    const FATTableInfo& table = *skipFATTableInfo_;
    const uint32_t bps = bytesPerSector();
    const uint32_t spc = table.getSectorPerCluster();
    const uint64_t clusterBytes = uint64_t{spc} * bps;
    uint64_t skip = sectorOffset * bps + byteOffset;
    if (clusterBytes == 0 || skip >= clusterBytes) return true;
    const uint32_t maxRun = std::max<uint32_t>(1, static_cast<uint32_t>(kScanRunBytes / clusterBytes));
    ensureReadBuffer(maxRun * clusterBytes);
    uint64_t remaining = fileSize;
    for (size_t i = 0; remaining > 0 && i < clusters.size();) {
        if (cancelFlag_ == 1) return false;
        // Consecutive clusters are read in one run, no further than the file needs.
        const uint32_t needed = ceilDiv(skip + remaining, clusterBytes);
        uint32_t run = 1;
        while (run < maxRun && run < needed && i + run < clusters.size() &&
               clusters[i + run] == clusters[i + run - 1] + 1)
            ++run;
        const uint32_t bytes = static_cast<uint32_t>(run * clusterBytes);
        const uint64_t lba = table.convertClusterToLBA(clusters[i]);
        const uint32_t got = sectorStream_->ReadSector(readBuffer_.data(), bytes, lba, run * spc, true);
        if (got < bytes) std::memset(readBuffer_.data() + got, 0, bytes - got);
        const uint64_t take = std::min<uint64_t>(bytes - skip, remaining);
        archive.append(readBuffer_.data() + skip, take, writeLine);
        remaining -= take;
        skip = 0;
        i += run;
    }
    return true;
}
