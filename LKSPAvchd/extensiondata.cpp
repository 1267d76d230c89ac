/*
 * Lays out the ExtensionData block and the maker block through DatabaseOutput. makerBlock builds
 * its bytes in an output of its own and counts addresses from their start, so they hold wherever
 * writeExtensionData appends the block.
 */
#include "extensiondata.h"

#include "lkspavchd/databaseoutput.h"

namespace {
constexpr uint32_t kDataBlockStart = 24;  // ExtensionData header size: the entry's data follows it
// Identifier 4, skipped 4, four addresses 16 and skipped 16 bytes, so the addresses need a
// four-character identifier. With P of 10 and Q of 20 bytes, Q starts at 50 and R at 70.
constexpr uint32_t kMakerHeaderSize = 40;
}  // namespace

void writeExtensionData(DatabaseOutput& out, uint16_t secondId, std::span<const uint8_t> block)
{
    out.reserveLength(32);
    out.putBits(32, kDataBlockStart);
    out.skip(24);
    out.putBits(8, 1);  // one entry
    out.putBits(16, 0x1000);
    out.putBits(16, secondId);
    out.putBits(32, kDataBlockStart);
    out.putBits(32, block.size());
    out.append(block);
    out.closeLength();
}

std::vector<uint8_t> makerBlock(std::string_view identifier, std::span<const uint8_t> p, std::span<const uint8_t> q,
                                const std::vector<uint8_t>* r, const std::vector<uint8_t>* s)
{
    const uint64_t qStart = kMakerHeaderSize + p.size();
    const uint64_t rStart = qStart + q.size();
    const uint64_t sStart = rStart + (r ? r->size() : 0);
    DatabaseOutput out;
    out.putText(identifier);
    out.skip(32);
    out.putBits(32, qStart);
    out.putBits(32, 0);  // reserved address
    out.putBits(32, r ? rStart : 0);
    out.putBits(32, s ? sStart : 0);
    out.skip(128);
    out.append(p);
    out.append(q);
    if (r) out.append(*r);
    if (s) out.append(*s);
    return out.getBuffer();
}
