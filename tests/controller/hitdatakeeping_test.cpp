// What the analysis' reads keep for the signature engine: the sectors from a
// header hit outside the listed files on, up to the next listed file or a
// stretch past the last hit, across the runs the analysis reads.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lkspsignature/hitdatakeeping.h"
#include "lkspcommon/keptcarddata.h"
#include "lkspcommon/listedsectors.h"
#include "scratchdir.h"

namespace {
constexpr uint32_t kSector = 512;
constexpr uint64_t kStretchSectors = 8;

struct ObservedRun {
    uint64_t lba;
    uint32_t sectors;
    std::vector<uint64_t> hits;
    bool clean = true;
};

struct KeepingCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> listed;  // [lba, count)
    std::vector<ObservedRun> runs;
    std::vector<uint64_t> held;  // sectors kept, in order
};

// The sectors of [0, 64) that `kept` holds, each checked against the data
// the run gave it (every sector's bytes are its own number).
std::vector<uint64_t> heldSectors(KeptCardData& kept)
{
    std::vector<uint64_t> held;
    std::vector<uint8_t> sector(kSector);
    for (uint64_t lba = 0; lba < 64; ++lba) {
        if (kept.take(lba, 1, sector.data()) != 1) continue;
        EXPECT_EQ(sector[0], static_cast<uint8_t>(lba)) << "sector " << lba << " holds another's bytes";
        held.push_back(lba);
    }
    return held;
}

std::vector<uint64_t> range(uint64_t first, uint64_t end)
{
    std::vector<uint64_t> sectors;
    for (uint64_t s = first; s < end; ++s) sectors.push_back(s);
    return sectors;
}

std::vector<uint64_t> joined(std::vector<uint64_t> a, const std::vector<uint64_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HitDataKeeping, KeepsFromUnlistedHitsToTheNextListedFileOrTheStretchEnd)
{
    const KeepingCase cases[] = {
        {"a hit keeps a stretch", {}, {{0, 32, {10}}}, range(10, 18)},
        {"a listed file ends the stretch", {{14, 6}}, {{0, 32, {10}}}, range(10, 14)},
        {"a hit inside a listed file keeps nothing", {{8, 4}}, {{0, 32, {10}}}, {}},
        {"the stretch goes on in the next run", {}, {{0, 16, {12}}, {16, 16, {}}}, range(12, 20)},
        {"a later hit renews the stretch", {}, {{0, 32, {2, 8}}}, range(2, 16)},
        {"a run with unreadable sectors is not kept", {}, {{0, 16, {12}, false}, {16, 16, {}}}, range(16, 20)},
        {"a gap between runs counts towards the stretch",
         {},
         {{0, 8, {4}}, {10, 8, {}}},
         joined(range(4, 8), range(10, 12))},
        {"a listed file then a new hit", {{6, 2}}, {{0, 32, {2, 20}}}, joined(range(2, 6), range(20, 28))},
    };
    for (const KeepingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        auto kept = std::make_shared<KeptCardData>(scratch.path().string(), "KEPT.BIN", kSector, 1u << 20);
        auto listed = std::make_shared<ListedSectors>();
        for (const auto& [lba, count] : c.listed) listed->add(lba, count);
        HitDataKeeping keeping(listed, kSector, kStretchSectors * kSector);
        for (const ObservedRun& run : c.runs) {
            std::vector<uint8_t> data(size_t{run.sectors} * kSector);
            for (uint32_t s = 0; s < run.sectors; ++s) data[size_t{s} * kSector] = static_cast<uint8_t>(run.lba + s);
            keeping.observe(*kept, run.lba, data.data(), run.sectors, run.hits, run.clean);
        }
        EXPECT_EQ(heldSectors(*kept), c.held);
    }
}

}  // namespace
