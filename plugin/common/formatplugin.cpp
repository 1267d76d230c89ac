#include "formatplugin.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>

#include "lkspcommon/boundedcopy.h"
#include "lkspcommon/lksectorstream.h"

namespace {
// The records carry the working sector size; the stream reads nothing else.
bool usableSector(uint32_t bytesPerSector, uint64_t byteOffset)
{
    return bytesPerSector == LkSectorStream::kWorkingSectorSize && byteOffset < bytesPerSector;
}

// The medium's last sector as the record gives it (0: not given), never
// past the sectors the card has.
uint64_t lastMediumSector(const LkSectorStream& card, uint64_t lastLBA)
{
    const uint64_t available = card.ComputeAvailableLastSector();
    return lastLBA != 0 ? std::min(lastLBA, available) : available;
}

template <class Find>
void writeFound(Find& find, const FoundFile& found)
{
    find.fileSize = found.size;
    std::fill(std::begin(find.extension), std::end(find.extension), '\0');
    copyBounded(find.extension, found.extension);
    find.restoreByPlugin = 0;
}
}  // namespace

template <class List>
int FormatPlugin::describeAll(const List& finds)
{
    int result = finds.empty() ? 0 : 1;
    for (const auto& find : finds)
        if (getCancelFlag() || !find || !describe(*find)) result = 0;
    return getCancelFlag() ? 0 : result;
}

int FormatPlugin::analyzeFileFormat(FileFormatInfoList& finds) { return describeAll(finds); }

int FormatPlugin::analyzeFileFormatCluster(FileFormatClusterInfoList& finds) { return describeAll(finds); }

std::vector<uint8_t> FormatPlugin::headOf(CardRange& range)
{
    std::vector<uint8_t> head(
        static_cast<size_t>(std::min<uint64_t>(range.size(), LkSectorStream::kWorkingSectorSize)));
    if (!range.read(0, head.data(), head.size())) head.clear();
    return head;
}

// A card that fails under a read (a bad geometry, the medium gone) or memory
// that runs out ends this find, not the search.
std::optional<FoundFile> FormatPlugin::measureRuns(std::vector<SectorRun> runs, uint32_t sectorSize,
                                                   uint64_t byteOffset)
{
    try {
        const std::shared_ptr<LkSectorStream> card = getCard();
        CardRange range(*card, std::move(runs), sectorSize, byteOffset, [this] { return getCancelFlag() != 0; });
        std::optional<FoundFile> found = measure(range);
        if (!found || found->size == 0 || found->size > range.size() || getCancelFlag()) return std::nullopt;
        return found;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The file lies in the sectors from the hit up to the range's end.
bool FormatPlugin::describe(LK_FILE_FORMAT_INFO& find)
{
    if (!usableSector(find.bytesPerSector, find.byteOffset)) return false;
    uint64_t last = 0;
    try {
        last = std::min(find.endLBA, lastMediumSector(*getCard(), find.lastLBA));
    } catch (const std::exception&) {
        return false;
    }
    if (find.startLBA > last) return false;
    const std::optional<FoundFile> found =
        measureRuns({{find.startLBA, last - find.startLBA + 1}}, find.bytesPerSector, find.byteOffset);
    if (!found) return false;
    writeFound(find, *found);
    find.endLBA = find.startLBA + (find.byteOffset + found->size - 1) / find.bytesPerSector;
    return true;
}

// The file is taken to fill the candidate clusters in list order, from the
// hit when it lies in the first of them (else from that cluster's start);
// neighbouring clusters are read as one run. A cluster that does not lie
// wholly on the medium ends the candidates. The chain handed back is the
// clusters the file fills.
bool FormatPlugin::describe(LK_FILE_FORMAT_CLUSTER_INFO& find)
{
    if (!find.clusterList || find.clusterList->empty() || !find.fatTableInfo ||
        !usableSector(find.bytesPerSector, find.byteOffset))
        return false;
    const ClusterTable& table = *find.fatTableInfo;
    const uint64_t sectorsPerCluster = table.getSectorPerCluster();
    if (sectorsPerCluster == 0) return false;
    const std::vector<uint32_t>& clusters = *find.clusterList;
    std::vector<SectorRun> runs;
    try {
        const uint64_t last = lastMediumSector(*getCard(), find.lastLBA);
        for (const uint32_t cluster : clusters) {
            if (cluster < 2) break;
            const uint64_t lba = table.convertClusterToLBA(cluster);
            if (lba == 0 || lba > last || last - lba < sectorsPerCluster - 1) break;
            if (!runs.empty() && runs.back().firstLba + runs.back().sectors == lba)
                runs.back().sectors += sectorsPerCluster;
            else
                runs.push_back({lba, sectorsPerCluster});
        }
    } catch (const std::exception&) {
        return false;
    }
    if (runs.empty()) return false;
    const uint64_t clusterStart = runs.front().firstLba;
    const uint64_t skip = find.startLBA >= clusterStart && find.startLBA - clusterStart < sectorsPerCluster
                              ? find.startLBA - clusterStart
                              : 0;
    runs.front().firstLba += skip;
    runs.front().sectors -= skip;
    const std::optional<FoundFile> found = measureRuns(std::move(runs), find.bytesPerSector, find.byteOffset);
    if (!found) return false;
    const uint64_t clusterBytes = sectorsPerCluster * find.bytesPerSector;
    const uint64_t used = skip * find.bytesPerSector + find.byteOffset + found->size;
    const uint64_t needed = std::min<uint64_t>((used + clusterBytes - 1) / clusterBytes, clusters.size());
    find.clusterList = std::make_shared<std::vector<uint32_t>>(clusters.begin(),
                                                               clusters.begin() + static_cast<std::ptrdiff_t>(needed));
    find.startLBA = clusterStart + skip;
    writeFound(find, *found);
    return true;
}
