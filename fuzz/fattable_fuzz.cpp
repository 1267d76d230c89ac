// FAT decoding, the entry tests, the lost-chain search (checked against the
// step-by-step search on small tables) and the snapshot's conversions, over
// raw FAT bytes as a card may hold them.
//
// Input: byte 0 picks the type, bytes 1-4 the search limit, byte 5 which
// clusters start flagged, bytes 6-13 the geometry; the rest is the raw FAT.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lkspfatrescue/fatdata.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspcommon/lkexception.h"
#include "lostchainsreference.h"

namespace {
// The fields take 1 + 4 + 1 + 4 + 4 bytes, so the raw FAT starts at offset 14; an input of exactly
// 14 bytes gives an empty FAT.
constexpr size_t kHeader = 14;
// The step-by-step search is quadratic; compare only on tables this small.
constexpr uint32_t kReferenceLimit = 512;

// Aborts so that the fuzzer records the input as a crash; unlike assert, it also works when NDEBUG
// is defined.
void check(bool condition)
{
    if (!condition) std::abort();
}

uint32_t readLe32(const uint8_t* p)
{
    // Copied bytewise because the callers pass odd offsets such as data + 1, where a direct 32-bit
    // load could be misaligned.
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

void checkEntryTests(const FATData& fat)
{
    const bool valid = fat.isValid();
    // Runs two indices past the table, so the accessors must cope with clusters outside it; an
    // empty table is still asked about 0 and 1.
    for (uint32_t i = 0; i < fat.getEntryCount() + 2; ++i) {
        if (fat.isEndOfChain(i)) check(fat.isUsedOrEnd(i));
        if (fat.isChainLink(i)) check(fat.isUsedOrEnd(i) && i >= 2);
        if (!valid) check(fat.getEntry(i) == 0 && !fat.isUsedOrEnd(i));
    }
}

void checkLostChains(const FATData& fat, uint32_t limit, uint8_t flagEvery)
{
    std::vector<bool> flags(fat.getEntryCount(), 0);
    // A step of 3 flags clusters 0, 3, 6 and so on; 0 flags none, and testing it first keeps the
    // loop from standing still.
    for (size_t c = 0; flagEvery != 0 && c < flags.size(); c += flagEvery) flags[c] = 1;
    // Copied before the search gets `flags`, so that both searches start from the same state.
    std::vector<bool> referenceFlags = flags;

    std::vector<bool> pointedTo(fat.getEntryCount(), false);
    for (uint32_t i = 0; i < fat.getEntryCount(); ++i)
        if (fat.getEntry(i) < pointedTo.size()) pointedTo[fat.getEntry(i)] = true;

    LostChainList chains;
    fat.findLostChains(chains, limit, flags);
    for (const auto& chain : chains) {
        check(!chain->empty());
        const uint32_t head = chain->front();
        check(head >= 2 && head < limit && flags[head] == 0);
        for (size_t i = 0; i < chain->size(); ++i) {
            const uint32_t cluster = (*chain)[i];
            check(fat.isUsedOrEnd(cluster));
            if (i + 1 < chain->size()) check(fat.getEntry(cluster) == (*chain)[i + 1]);
        }
        // With the link checks above, this proves that the chain is complete: it starts where no
        // entry points and runs link by link to an end mark.
        check(fat.isEndOfChain(chain->back()) && !pointedTo[head]);
    }
    if (fat.getEntryCount() > kReferenceLimit) return;
    const auto expected = referenceLostChains(fat, limit, referenceFlags);
    // Comparing the counts first keeps expected[i] in range below; the order of the chains must
    // match too.
    check(expected.size() == chains.size());
    for (size_t i = 0; i < chains.size(); ++i) check(*chains[i] == expected[i]);
}

void checkSnapshot(const FATDataListPtr& list, uint64_t dataStart, uint32_t sectorsPerCluster)
{
    FATTableInfo info(list, dataStart, sectorsPerCluster, 512);
    const FATDataPtr first = info.getFATData(GET_FATDATA_FIRST);
    check(first && info.getFATNumberOfIndex() == first->getEntryCount());
    // Mixes clusters inside and outside the table, the third being one past its last entry. The
    // copy is made afterwards, so it must carry the flags over.
    info.SetFATSkipTable(std::vector<uint32_t>{0, 2, info.getFATNumberOfIndex(), 0xFFFFFFFF}, 1);
    const FATTableInfo copy(info);
    check(copy.getFlaggedClusterCount() == info.getFlaggedClusterCount());
    check(copy.isSkipAnalyzeCluster(info.getFATNumberOfIndex()) == 1);

    for (const uint32_t cluster : {0u, 1u, 2u, 3u, 0x10000u, 0x0FFFFFF7u, 0xFFFFFFFFu}) {
        try {
            const uint64_t lba = info.convertClusterToLBA(cluster);
            check(cluster >= 2);  // clusters 0 and 1 lie nowhere: code 87
            // A start near the top of the 64-bit range plus a large cluster offset could wrap
            // round to a small LBA; this catches it.
            check(lba >= dataStart);
            // The cluster's last sector must lead back to it: with 8 sectors per cluster and a
            // first LBA of 108, LBA 115 is tried. With 0 sectors there is no way back to test.
            if (sectorsPerCluster != 0) check(info.convertLBAToCluster(lba + sectorsPerCluster - 1) == cluster);
        } catch (const LkIOException& error) {
            check(error.getErrorCode() == LkError::InvalidParameter);
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeader) return 0;
    static const uint32_t kTypes[] = {PartitionType::FAT12,
                                      PartitionType::FAT16Small,
                                      PartitionType::FAT16,
                                      PartitionType::ExFAT,
                                      PartitionType::FAT32,
                                      PartitionType::FAT32LBA,
                                      5};
    const uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const uint32_t limit = readLe32(data + 1);
    const uint8_t flagEvery = data[5];
    const uint32_t dataStartLow = readLe32(data + 6);
    const uint32_t sectorsPerCluster = readLe32(data + 10) % 300;
    // Byte 9 is the top byte of dataStartLow, so its high bit selects a start near the 64-bit
    // maximum: 0x80000005 gives 0xFFFFFFFF7FFFFFFA.
    const uint64_t dataStart = (data[9] & 0x80) ? ~uint64_t{0} - dataStartLow : dataStartLow;

    auto fat = std::make_shared<FATData>();
    try {
        fat->load(data + kHeader, static_cast<uint32_t>(size - kHeader), type);
    } catch (const LkIOException& error) {
        // A refused load must leave the table empty, not half filled.
        check(error.getErrorCode() == LkError::InvalidData && fat->getEntryCount() == 0);
        return 0;
    }
    check(fat->getEntryCount() == FATData::countEntries(static_cast<uint32_t>(size - kHeader), type));
    checkEntryTests(*fat);
    fat->hasUsedChains(limit);
    checkLostChains(*fat, limit, flagEvery);

    auto list = std::make_shared<FATDataList>();
    list->push_back(fat);
    list->push_back(std::make_shared<FATData>());
    checkSnapshot(list, dataStart, sectorsPerCluster);
    return 0;
}
