#include "lkspcommon/clustergeometry.h"

#include <limits>

#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kSource = "clustergeometry";
constexpr uint32_t kLineClusterBelowTwo = 20;
constexpr uint32_t kLineLbaOverflow = 21;
constexpr uint32_t kLineNoClusterSize = 30;
constexpr uint32_t kLineBeforeHeap = 31;
constexpr uint32_t kLineClusterOverflow = 32;
}  // namespace

uint64_t ClusterGeometry::clusterLBA(uint32_t cluster) const
{
    if (cluster < 2) throw LkIOException(LkError::InvalidParameter, kSource, kLineClusterBelowTwo);
    uint64_t lba = uint64_t{cluster - 2} * sectorsPerCluster;  // cannot overflow: both factors are below 2^32
    if (__builtin_add_overflow(lba, clusterHeapLBA, &lba))
        throw LkIOException(LkError::InvalidParameter, kSource, kLineLbaOverflow);
    return lba;
}

uint32_t ClusterGeometry::clusterOf(uint64_t lba) const
{
    if (sectorsPerCluster == 0) throw LkIOException(LkError::InvalidParameter, kSource, kLineNoClusterSize);
    if (lba < clusterHeapLBA) throw LkIOException(LkError::InvalidParameter, kSource, kLineBeforeHeap);
    const uint64_t cluster = (lba - clusterHeapLBA) / sectorsPerCluster + 2;
    if (cluster > std::numeric_limits<uint32_t>::max())
        throw LkIOException(LkError::InvalidParameter, kSource, kLineClusterOverflow);
    return static_cast<uint32_t>(cluster);
}

uint32_t ClusterGeometry::typicalSectorsPerCluster(uint64_t capacityBytes)
{
    constexpr uint64_t MiB = 1ull << 20;
    if (capacityBytes <= 8 * MiB) return 16;
    if (capacityBytes <= 1024 * MiB) return 32;
    if (capacityBytes <= 32768 * MiB) return 64;
    return 256;
}
