// The boot-record analysis over a card made from the fuzz input.
//
// Input: 4 bytes little-endian, the card's sector count (cut to 1 .. 2^20);
// 2 bytes, an LBA whose reads fail; 1 byte, the failure (0 none, odd code 1,
// even code 21); then the card's bytes from LBA 0, zeros after them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "fuzzcard.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr uint64_t kMaxSectors = uint64_t{1} << 20;
constexpr size_t kHeaderSize = 7;

uint64_t readLE(const uint8_t* data, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t{data[i]} << (8 * i);
    return value;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderSize) return 0;
    const uint64_t sectors = std::clamp<uint64_t>(readLE(data, 4), 1, kMaxSectors);
    const uint64_t badLBA = readLE(data + 4, 2);
    const uint32_t badCode = data[6] == 0 ? 0 : data[6] % 2 ? LkError::InvalidFunction : LkError::NotReady;
    LkSectorStream stream;
    stream.OpenDevice(
        std::make_shared<FuzzCard>(std::vector<uint8_t>(data + kHeaderSize, data + size), sectors, badLBA, badCode),
        "fuzz:card");

    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
    BootRecordAnalysis analysis(stream);
    uint32_t result = 0;
    try {
        result = analysis.analyze(mbr, pbr, bsr);
    } catch (const LkIOException&) {
        return 0;
    }
    // A boot sector the search found lies inside the card, and so does the
    // start it writes for it.
    const uint64_t searchEnd = static_cast<uint64_t>(static_cast<double>(sectors - 1) * 0.005);
    if (mbr->foundByScan && (mbr->getStartLBA() > searchEnd || !(pbr->validFAT || pbr->validFAT32))) __builtin_trap();
    if (result == BootRecordAnalysis::kFoundExFAT && bsr->valid && bsr->bootSectorLBA >= sectors) __builtin_trap();
    if (result > BootRecordAnalysis::kFoundExFAT) __builtin_trap();
    return 0;
}
