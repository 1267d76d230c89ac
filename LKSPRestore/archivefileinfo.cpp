#include "lksprestore/archivefileinfo.h"

#include <algorithm>
#include <stdexcept>

#include "lkspcommon/boundedcopy.h"

namespace {
// A place the record could never be read back from is a fault of the engine
// that made it, so it is refused at once rather than at the save.
void checkPlace(const CardPlace& place, const ClusterList* clusters)
{
    if (std::holds_alternative<ClusterPlace>(place) && !clusters)
        throw std::invalid_argument("a cluster place needs a cluster list");
    if (const auto* plugin = std::get_if<PluginPlace>(&place)) {
        if (!plugin->plugin) throw std::invalid_argument("a plug-in place needs its plug-in");
        if (plugin->byClusters && !clusters)
            throw std::invalid_argument("a plug-in place by clusters needs a cluster list");
    }
    if (const auto* stream = std::get_if<StreamPlace>(&place); stream && !stream->engine)
        throw std::invalid_argument("a stream place needs its carving engine");
}

void checkCopy(const ArchivedCopy& copy, const CardPlace& place)
{
    if (std::holds_alternative<PluginPlace>(place))
        throw std::invalid_argument("only the plug-in can rebuild a plug-in find");
    if (copy.archive.empty() || copy.archive.size() >= ARCHIVE_FILE_INFO::kArchiveNameSize ||
        !isBareArchiveName(copy.archive))
        throw std::invalid_argument("an archive copy needs a bare archive name");
}
}  // namespace

ARCHIVE_FILE_INFO::ARCHIVE_FILE_INFO(FindNames names, uint64_t size, uint32_t howFound, CardPlace place,
                                     std::shared_ptr<ClusterList> clusters, std::optional<ArchivedCopy> copy)
    : fileSize(size), foundState(howFound), clusterList(std::move(clusters))
{
    checkPlace(place, clusterList.get());
    if (copy) checkCopy(*copy, place);
    copyBounded(fileName, names.shortName);
    copyFileName(longFileName, names.longName);
    std::visit(
        [this](const auto& at) {
            using Place = std::decay_t<decltype(at)>;
            if constexpr (std::is_same_v<Place, ClusterPlace>) {
                restoreKind = RESTORE_CLUSTER;
                startPosition = at.firstCluster;
                sectorOffset = at.sectorOffset;
                byteOffset = at.byteOffset;
            } else if constexpr (std::is_same_v<Place, SectorPlace>) {
                restoreKind = RESTORE_SECTOR;
                startPosition = at.firstLba;
                byteOffset = at.byteOffset;
            } else if constexpr (std::is_same_v<Place, PluginPlace>) {
                restoreKind = RESTORE_SPECIAL_FILE_FORMAT;
                startPosition = at.start;
                sectorOffset = at.sectorOffset;
                byteOffset = at.byteOffset;
                pluginOffset = at.lastLba;
                pluginBySectors = at.byClusters ? 0 : 1;
                pluginByClusters = at.byClusters ? 1 : 0;
                pluginInterface = at.plugin;
            } else {
                restoreKind = RESTORE_AVCHD;
                startPosition = at.streamKey;
                avchdRescue = at.engine;
            }
        },
        place);
    if (copy) archivedAt(std::move(*copy));
}

std::optional<ClusterPlace> ARCHIVE_FILE_INFO::clusterPlace() const
{
    if (restoreKind == RESTORE_CLUSTER) return ClusterPlace{startPosition, sectorOffset, byteOffset};
    if (restoreKind == RESTORE_ARCHIVE_FILE && clusterList && !clusterList->empty())
        return ClusterPlace{clusterList->front(), sectorOffset, byteOffset};
    return std::nullopt;
}

std::optional<SectorPlace> ARCHIVE_FILE_INFO::sectorPlace() const
{
    if (restoreKind != RESTORE_SECTOR) return std::nullopt;
    return SectorPlace{startPosition, byteOffset};
}

std::optional<PluginPlace> ARCHIVE_FILE_INFO::pluginPlace() const
{
    if (restoreKind != RESTORE_SPECIAL_FILE_FORMAT) return std::nullopt;
    return PluginPlace{pluginInterface, startPosition, sectorOffset, byteOffset, pluginOffset, pluginByClusters == 1};
}

std::optional<StreamPlace> ARCHIVE_FILE_INFO::streamPlace() const
{
    if (restoreKind != RESTORE_AVCHD) return std::nullopt;
    return StreamPlace{avchdRescue, startPosition};
}

std::optional<ArchivedCopy> ARCHIVE_FILE_INFO::archivedCopy() const
{
    if (restoreKind != RESTORE_ARCHIVE_FILE) return std::nullopt;
    return ArchivedCopy{archiveFileName, startPosition};
}

bool isBareArchiveName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

void ARCHIVE_FILE_INFO::rename(std::string_view newShortName) { copyBounded(fileName, newShortName); }

void ARCHIVE_FILE_INFO::archivedAt(ArchivedCopy copy)
{
    copyBounded(archiveFileName, copy.archive);
    restoreKind = RESTORE_ARCHIVE_FILE;
    startPosition = copy.offset;
}

void ARCHIVE_FILE_INFO::noteZeroFilled(uint64_t sectors) { zeroFilledSectors = std::max(zeroFilledSectors, sectors); }
