/*
 * Translates a file's place on the card into runs of bytes, each given by a start sector, a skip
 * inside that sector and a length, and can overwrite such runs with zeros. Both ways of building a
 * list, from consecutive sectors or along a cluster list, go through append(), which checks each
 * run against the medium and joins neighbours. Damaged values from the card end in an exception,
 * so a caller gets a complete list or none. The wipe relies on these normalised runs and leaves
 * the bytes around them unchanged.
 */
#include "lksprestore/cardextents.h"

#include <algorithm>
#include <cstring>

#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr const char* kSource = "archivefilecontrol";
constexpr uint32_t kLineOffsetOverflow = 420;
constexpr uint32_t kLinePastMedium = 421;
constexpr uint32_t kLineGeometry = 422;
constexpr uint32_t kLineListTooShort = 423;
constexpr uint32_t kLineBadCluster = 424;
constexpr uint32_t kLineShortWipeRead = 425;

[[noreturn]] void invalidData(uint32_t line) { throw LkIOException(LkError::InvalidData, kSource, line); }
}  // namespace

CardExtentBuilder::CardExtentBuilder(uint64_t mediumSectors, uint32_t sectorSize)
    : mediumSectors_(mediumSectors), sectorSize_(sectorSize)
{
}

void CardExtentBuilder::append(CardExtentList& extents, uint64_t lba, uint64_t skip, uint64_t length) const
{
    if (length == 0) return;
    // Normalise, so that the run starts inside its first sector.
    const uint64_t wholeSectors = skip / sectorSize_;
    // The start is tested first so that the subtraction cannot wrap, and comparing with the
    // sectors left avoids an overflow in lba + wholeSectors.
    if (lba >= mediumSectors_ || wholeSectors >= mediumSectors_ - lba) invalidData(kLinePastMedium);
    lba += wholeSectors;
    // With 512-byte sectors a skip of 1300 moves the start on by 2 sectors and leaves a skip of
    // 276.
    skip %= sectorSize_;
    // The run must end inside the medium; sizes come from the card, so the
    // comparison is made without overflowing.
    const uint64_t roomBytes = (mediumSectors_ - lba) * sectorSize_ - skip;
    if (length > roomBytes) invalidData(kLinePastMedium);

    if (!extents.empty()) {
        CardExtent& last = extents.back();
        const uint64_t lastEnd = last.skip + last.length;  // bytes from the start of last.lba
        // The new run is joined when it starts at the very byte where the last one ends. With
        // 512-byte sectors, a run at sector 100 with skip 0 and length 2048 ends at sector 104, so
        // a run from sector 104 with skip 0 extends it.
        if (lastEnd % sectorSize_ == skip && last.lba + lastEnd / sectorSize_ == lba) {
            last.length += length;
            return;
        }
    }
    extents.push_back({lba, static_cast<uint32_t>(skip), length});
}

CardExtentList CardExtentBuilder::consecutive(uint64_t lba, uint64_t byteOffset, uint64_t size) const
{
    CardExtentList extents;
    append(extents, lba, byteOffset, size);
    return extents;
}

CardExtentList CardExtentBuilder::alongClusters(const std::vector<uint32_t>& clusters, RestoreClusterMap& map,
                                                uint64_t sectorOffset, uint64_t byteOffset, uint64_t size) const
{
    const uint64_t clusterBytes = map.getClusterBufferSize();
    const uint64_t sectorsPerCluster = map.getSectorPerCluster();
    // The zero tests also protect the divisions by clusterBytes below. The product must match
    // because append() counts in sectorSize_ while the loop counts in cluster bytes.
    if (clusterBytes == 0 || sectorsPerCluster == 0 || clusterBytes != sectorsPerCluster * sectorSize_)
        throw LkIOException(LkError::InvalidParameter, kSource, kLineGeometry);

    uint64_t offset = 0;
    if (__builtin_mul_overflow(sectorOffset, uint64_t{sectorSize_}, &offset) ||
        __builtin_add_overflow(offset, byteOffset, &offset))
        invalidData(kLineOffsetOverflow);
    // An offset past the first cluster continues in the clusters after it.
    uint64_t index = offset / clusterBytes;
    // With clusters of 4096 bytes, an offset of 5000 gives index 1 and inner 904, so the first run
    // takes at most 3192 bytes.
    uint64_t inner = offset % clusterBytes;

    CardExtentList extents;
    // Only the first cluster can be entered part way; inner is 0 from then on. A size of 0 gives
    // an empty list without looking at the clusters.
    for (uint64_t remaining = size; remaining > 0; ++index, inner = 0) {
        if (index >= clusters.size()) invalidData(kLineListTooShort);
        const uint32_t cluster = clusters[index];
        // FAT numbers its data clusters from 2, so 0 and 1 have no sectors to convert to.
        if (cluster < 2) invalidData(kLineBadCluster);
        const uint64_t take = std::min(clusterBytes - inner, remaining);
        append(extents, map.convertClusterToLBA(cluster), inner, take);
        remaining -= take;
    }
    return extents;
}

// The buffer must hold at least one whole sector, because its capacity in sectors sets how far
// each pass advances. Its contents are overwritten.
void zeroCardExtents(LkSectorStream& stream, const CardExtentList& extents, std::vector<uint8_t>& buffer)
{
    const uint32_t sectorSize = stream.getDefaultNumberOfBytesPerSector();
    const uint32_t bufferSectors = static_cast<uint32_t>(buffer.size() / sectorSize);
    for (const CardExtent& extent : extents) {
        const uint64_t end = extent.skip + extent.length;  // bytes from the start of extent.lba
        const uint64_t sectors = (end + sectorSize - 1) / sectorSize;
        for (uint64_t done = 0; done < sectors;) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(bufferSectors, sectors - done));
            const uint32_t bytes = count * sectorSize;
            const uint64_t chunkStart = done * sectorSize;
            // Both limits are relative to the chunk. With 512-byte sectors, skip 100, length 1000
            // and a buffer of two sectors, the first chunk is zeroed from 100 to 1024 and the
            // second from 0 to 76.
            const uint64_t zeroFrom = std::max<uint64_t>(extent.skip, chunkStart) - chunkStart;
            const uint64_t zeroTo = std::min<uint64_t>(end, chunkStart + bytes) - chunkStart;
            // Bytes of the chunk outside the file belong to its neighbours:
            // they are read first and written back as they were.
            if (zeroFrom > 0 || zeroTo < bytes) {
                if (stream.ReadSector(buffer.data(), bytes, extent.lba + done, count, false) != bytes)
                    invalidData(kLineShortWipeRead);
            }
            std::memset(buffer.data() + zeroFrom, 0, zeroTo - zeroFrom);
            stream.WriteSector(buffer.data(), bytes, extent.lba + done, count, nullptr);
            done += count;
        }
    }
}
