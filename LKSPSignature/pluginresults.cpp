#include "pluginresults.h"

#include <algorithm>

#include "lkspcommon/boundedcopy.h"
#include "lkspfatrescue/fattableinfo.h"

std::string extensionName(const char (&extension)[4])
{
    // Appended, not prepended to a temporary: GCC 12 at -O3 reports a false
    // -Wrestrict overlap for "." + std::string(...).
    std::string name = ".";
    name += boundedView(extension);
    return name;
}

bool clustersReadable(const ClusterList& clusters, const FATTableInfo& table, uint64_t lastLBA)
{
    if (clusters.empty()) return false;
    const uint32_t entries = table.getFATNumberOfIndex();
    const uint64_t spc = table.getSectorPerCluster();
    return std::all_of(clusters.begin(), clusters.end(), [&](uint32_t cluster) {
        // A volume may claim more clusters than a cut-down card holds.
        return cluster >= 2 && cluster < entries && table.convertClusterToLBA(cluster) + spc - 1 <= lastLBA;
    });
}

bool clampToMedium(LK_FILE_FORMAT_INFO& find, uint64_t lastLBA, uint32_t bytesPerSector)
{
    if (bytesPerSector == 0 || find.startLBA > lastLBA) return false;
    // Bytes from the start sector to the end of the medium; no overflow, as
    // the medium's bytes fit in 64 bits.
    const uint64_t room = (lastLBA - find.startLBA + 1) * bytesPerSector;
    if (find.byteOffset >= room) return false;
    find.fileSize = std::min(find.fileSize, room - find.byteOffset);
    find.endLBA = std::clamp(find.endLBA, find.startLBA, lastLBA);
    return true;
}

uint64_t clampToChain(uint64_t fileSize, uint64_t clusterCount, uint64_t skipBytes, uint64_t clusterBytes)
{
    const uint64_t capacity = clusterCount * clusterBytes;
    return capacity <= skipBytes ? 0 : std::min(fileSize, capacity - skipBytes);
}
