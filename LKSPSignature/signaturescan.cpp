// The sector scan: every sector of the card (without a file system) or of
// the clusters nobody has claimed yet (with one) is shown to the plug-ins,
// which say whether a file of their format starts there. The card is read
// in large runs into one reused buffer, and what the AVCHD carver needs to
// know of these sectors is recorded as they pass, so that it need not read
// them again. Clusters that the file-system analysis has read already are
// not read again: their hits were recorded as the analysis read them.
#include <algorithm>
#include <cstring>

#include "lkspfatrescue/fattableinfo.h"
#include "lkspsignature/fileformatrescue.h"
#include "lkspcommon/lksectorstream.h"
#include "observedsectors.h"
#include "lkspavchd/spacebitmap.h"
#include "lkspavchd/streamstarts.h"

namespace {
// Progress of the scan: from the end of the check to the end of the scan
// while `position` runs to `lastSector`.
uint32_t scanProgress(uint64_t position, uint64_t lastSector)
{
    constexpr uint32_t from = FileFormatRescue::kCheckDoneProgress;
    constexpr uint32_t to = FileFormatRescue::kScanDoneProgress;
    if (lastSector == 0) return to;
    return from + static_cast<uint32_t>(std::min(1.0, static_cast<double>(position) / static_cast<double>(lastSector)) *
                                        (to - from));
}
}  // namespace

void FileFormatRescue::startObserving(std::shared_ptr<const LkSectorStream> card,
                                      std::shared_ptr<CSpaceBitmap> streamStarts)
{
    std::lock_guard lock(observedMutex_);
    observed_->clear();
    observedCard_ = std::move(card);
    observedStreamStarts_ = std::move(streamStarts);
    observing_ = true;
}

void FileFormatRescue::stopObserving()
{
    std::lock_guard lock(observedMutex_);
    observing_ = false;
    observedStreamStarts_.reset();
    observedCard_.reset();
}

void FileFormatRescue::observeSectors(uint64_t lba, const uint8_t* data, uint32_t sectors, std::vector<uint64_t>* hits)
{
    const uint32_t bps = bytesPerSector();
    if (bps == 0 || !data) return;
    std::lock_guard lock(observedMutex_);
    if (!observing_) return;
    for (uint32_t sector = 0; sector < sectors; ++sector) {
        FILE_HEADER_POSITION hit;
        if (!findHeader(data + size_t{sector} * bps, lba + sector, bps, hit)) continue;
        observed_->addHit(hit);
        if (hits) hits->push_back(hit.lba);
    }
    if (observedStreamStarts_ && observedCard_)
        StreamStarts::clearSectorsWithoutPackets(*observedCard_, *observedStreamStarts_, data, lba, sectors, bps);
    observed_->addRun(lba, sectors);
}

bool FileFormatRescue::findHeader(const uint8_t* sector, uint64_t lba, uint32_t bps, FILE_HEADER_POSITION& hit) const
{
    for (size_t index = 0; index < pluginList_.size(); ++index) {
        if (pluginList_[index]->plugin->checkFileHeader(sector, bps) == 1) {
            hit = {static_cast<uint32_t>(index), lba};
            return true;
        }
    }
    return false;
}

bool FileFormatRescue::scanSectors()
{
    const uint32_t bps = bytesPerSector();
    const uint64_t last = getLastSector();
    headerList_.clear();
    // What was seen before this scan; the record is not needed after it.
    ObservedSectors observed;
    {
        std::lock_guard lock(observedMutex_);
        std::swap(observed, *observed_);
    }
    if (bps == 0) return true;
    const uint32_t runSectors = std::max<uint32_t>(1, kScanRunBytes / bps);

    if (!skipFATTableInfo_) {
        // Sectors 0 to last - 1: the last sector itself is not examined.
        ensureReadBuffer(uint64_t{runSectors} * bps);
        for (uint64_t lba = 0; lba < last;) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(runSectors, last - lba));
            if (!scanRun(lba, count, bps)) return false;
            lba += count;
            rescueProgress_ = scanProgress(lba, last);
        }
        return true;
    }
    return scanClusters(last, observed);
}

bool FileFormatRescue::scanClusters(uint64_t last, const ObservedSectors& observed)
{
    const uint32_t bps = bytesPerSector();
    const FATTableInfo& table = *skipFATTableInfo_;
    const uint32_t spc = table.getSectorPerCluster();
    if (spc == 0 || last < spc) return true;
    // Through the cluster that holds sector last - spc; a run never passes a
    // claimed cluster, so claimed clusters are never read.
    const uint32_t lastCluster = table.convertLBAToCluster(last - spc);
    const uint32_t runClusters = std::max<uint32_t>(1, kScanRunBytes / bps / spc);
    const uint32_t runSectors = std::max<uint32_t>(1, kScanRunBytes / bps);
    ensureReadBuffer(std::max(uint64_t{runClusters} * spc, uint64_t{runSectors}) * bps);
    const auto free = [&](uint64_t cluster) { return table.isSkipAnalyzeCluster(static_cast<uint32_t>(cluster)) == 0; };
    const auto seen = [&](uint64_t cluster) {
        return observed.covers(table.convertClusterToLBA(static_cast<uint32_t>(cluster)), spc);
    };

    // The sectors before cluster 2 hold what the analysis took for the boot
    // sectors, FATs and root directory. A wrong boot value puts that layout,
    // and cluster 2 with it, too far into the card, with files in front of
    // it: those sectors are scanned as well, those the analysis read
    // through the hits it recorded.
    const uint64_t dataStart = std::min(table.convertClusterToLBA(2), last);
    for (uint64_t lba = 0; lba < dataStart;) {
        if (observed.covers(lba, 1)) {
            ++lba;
            continue;
        }
        uint32_t count = 1;
        while (count < runSectors && lba + count < dataStart && !observed.covers(lba + count, 1)) ++count;
        if (!scanRun(lba, count, bps)) return false;
        lba += count;
        rescueProgress_ = scanProgress(lba, last);
    }

    bool anySeen = false;
    for (uint64_t cluster = 2; cluster <= lastCluster;) {
        if (!free(cluster)) {
            ++cluster;
            continue;
        }
        if (seen(cluster)) {
            anySeen = true;
            if (cancelFlag_.load(std::memory_order_relaxed) != 0) {
                cancelPlugin();
                return false;
            }
            ++cluster;
            continue;
        }
        uint32_t count = 1;
        while (count < runClusters && cluster + count <= lastCluster && free(cluster + count) && !seen(cluster + count))
            ++count;
        const uint64_t lba = table.convertClusterToLBA(static_cast<uint32_t>(cluster));
        if (!scanRun(lba, count * spc, bps)) return false;
        cluster += count;
        rescueProgress_ = scanProgress(lba + uint64_t{count} * spc, last);
    }
    if (observed.empty()) return true;

    // The hits seen before in front of cluster 2 and in free clusters, merged
    // in sector order.
    for (const FILE_HEADER_POSITION& hit : observed.sortedHits()) {
        if (hit.lba >= dataStart) {
            if (!anySeen) continue;
            const uint64_t cluster = table.convertLBAToCluster(hit.lba);
            if (cluster > lastCluster || !free(cluster) || !seen(cluster)) continue;
        }
        headerList_.push_back(hit);
    }
    std::stable_sort(headerList_.begin(), headerList_.end(),
                     [](const FILE_HEADER_POSITION& a, const FILE_HEADER_POSITION& b) { return a.lba < b.lba; });
    rescueProgress_ = scanProgress(last, last);
    return true;
}

bool FileFormatRescue::scanRun(uint64_t first, uint32_t count, uint32_t bps)
{
    const uint32_t bytes = count * bps;
    const uint32_t got = sectorStream_->ReadSector(readBuffer_.data(), bytes, first, count, true);
    // A medium that ended early leaves the rest of the buffer from the
    // previous run; it must not be seen again.
    if (got < bytes) std::memset(readBuffer_.data() + got, 0, bytes - got);
    // The AVCHD carver reads the free space after this scan: the sectors just
    // read where no stream block can begin are left out of its reading.
    if (spaceBitmap_)
        StreamStarts::clearSectorsWithoutPackets(*sectorStream_, *spaceBitmap_, readBuffer_.data(), first, got / bps,
                                                 bps);

    const size_t plugins = pluginList_.size();
    const size_t hitsBefore = headerList_.size();
    for (uint32_t sector = 0; sector < count; ++sector) {
        const uint8_t* data = readBuffer_.data() + size_t{sector} * bps;
        for (size_t index = 0; index < plugins; ++index) {
            if (cancelFlag_.load(std::memory_order_relaxed) != 0) {
                cancelPlugin();
                return false;
            }
            if (pluginList_[index]->plugin->checkFileHeader(data, bps) == 1) {
                headerList_.push_back({static_cast<uint32_t>(index), first + sector});
                break;
            }
        }
    }
    if (scanObserver_) {
        std::vector<uint64_t> hits;
        for (size_t i = hitsBefore; i < headerList_.size(); ++i) hits.push_back(headerList_[i].lba);
        scanObserver_(first, readBuffer_.data(), got / bps, hits);
    }
    return true;
}
