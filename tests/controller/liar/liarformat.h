// A plug-in for tests that reports whatever its header sector tells it to,
// so that tests can hand the host answers no honest plug-in would give:
// files past the card, clusters outside the FAT, unterminated extensions.
//
//   bytes  0..7   "LKLIAR\0\0"
//   bytes  8..15  fileSize to report, u64 little-endian
//   bytes 16..19  extension to report, copied as it stands (may lack a terminator)
//   bytes 20..23  flags, u32 little-endian (below)
//   bytes 24..31  byteOffset to report, u64 little-endian
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace LiarFormat {
inline constexpr char kMagic[8] = {'L', 'K', 'L', 'I', 'A', 'R', 0, 0};
// Report a cluster chain that starts in the table and leaves it.
inline constexpr uint32_t kClustersOutsideTable = 1;
// Report the search end as the card's last sector + 1000.
inline constexpr uint32_t kEndPastCard = 2;
// Report a chain that ends in the table's last cluster.
inline constexpr uint32_t kChainToTableEnd = 4;
// Report a file only the plug-in can rebuild.
inline constexpr uint32_t kRestoreByPlugin = 8;

struct Claim {
    uint64_t fileSize = 0;
    char extension[4] = {};
    uint32_t flags = 0;
    uint64_t byteOffset = 0;
};

inline std::vector<uint8_t> makeSector(const Claim& claim, uint32_t sectorSize = 512)
{
    std::vector<uint8_t> sector(sectorSize, 0);
    std::memcpy(sector.data(), kMagic, sizeof kMagic);
    std::memcpy(sector.data() + 8, &claim.fileSize, 8);
    std::memcpy(sector.data() + 16, claim.extension, 4);
    std::memcpy(sector.data() + 20, &claim.flags, 4);
    std::memcpy(sector.data() + 24, &claim.byteOffset, 8);
    return sector;
}

inline bool parse(const uint8_t* sector, uint32_t length, Claim& claim)
{
    if (!sector || length < 32 || std::memcmp(sector, kMagic, sizeof kMagic) != 0) return false;
    std::memcpy(&claim.fileSize, sector + 8, 8);
    std::memcpy(claim.extension, sector + 16, 4);
    std::memcpy(&claim.flags, sector + 20, 4);
    std::memcpy(&claim.byteOffset, sector + 24, 8);
    return true;
}
}  // namespace LiarFormat
