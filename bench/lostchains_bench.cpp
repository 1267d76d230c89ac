// Times the lost-chain search on FAT32 tables of a damaged 32 GB card (about
// a million clusters of 32 KiB), and the step-by-step search on small tables
// to show how the cost would grow without the predecessor index.
//
//   build/bench/lostchains_bench [clusters]
//
// Exits with 1 when the search over the full table takes 2 s or more.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lkspfatrescue/fatdata.h"
#include "lostchainsreference.h"

namespace {
constexpr uint32_t kEnd = 0x0FFFFFFF;
constexpr double kBudgetSeconds = 2.0;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A card whose directories are gone: every file chain is headless. Files are
// mostly contiguous with some fragments; a few stretches are overwritten with
// garbage (random links, loops, cross-links); the rest is free.
std::vector<uint32_t> damagedCard(uint32_t count, std::mt19937& rng)
{
    std::vector<uint32_t> entries(count, 0);
    entries[0] = 0x0FFFFFF8;
    entries[1] = kEnd;
    uint32_t cluster = 2;
    while (cluster < count) {
        if (rng() % 10 == 0) {  // free gap
            cluster += 1 + rng() % 500;
            continue;
        }
        const uint32_t length = 1 + rng() % 1000;
        uint32_t previous = 0;
        for (uint32_t i = 0; i < length && cluster < count; ++i, ++cluster) {
            if (previous) entries[previous] = cluster;
            previous = cluster;
            if (rng() % 200 == 0) cluster += rng() % 50;  // a fragment boundary
        }
        if (previous) entries[previous] = kEnd;
    }
    for (int stretch = 0; stretch < 20; ++stretch) {
        const uint32_t start = 2 + rng() % (count - 2);
        for (uint32_t i = start; i < std::min(count, start + 4096); ++i) entries[i] = 2 + rng() % (count - 2);
    }
    return entries;
}

// Half the clusters form one long loop, and every other cluster is a head
// that runs into it: without remembering dead ends, each head would walk the
// whole loop again.
std::vector<uint32_t> headsIntoALoop(uint32_t count)
{
    std::vector<uint32_t> entries(count, 0);
    entries[0] = 0x0FFFFFF8;
    entries[1] = kEnd;
    const uint32_t loopStart = count / 2;
    for (uint32_t c = loopStart; c + 1 < count; ++c) entries[c] = c + 1;
    entries[count - 1] = loopStart;
    for (uint32_t c = 2; c < loopStart; ++c) entries[c] = loopStart + c % (count - loopStart);
    return entries;
}

std::vector<uint8_t> rawFAT32(const std::vector<uint32_t>& entries)
{
    std::vector<uint8_t> raw(entries.size() * 4);
    for (size_t i = 0; i < entries.size(); ++i)
        for (int b = 0; b < 4; ++b) raw[i * 4 + b] = static_cast<uint8_t>(entries[i] >> (8 * b));
    return raw;
}

// Decodes the table and runs the search; returns the search's seconds.
double timeSearch(const char* name, const std::vector<uint32_t>& entries)
{
    const std::vector<uint8_t> raw = rawFAT32(entries);
    FATData fat;
    Clock::time_point start = Clock::now();
    fat.load(raw.data(), static_cast<uint32_t>(raw.size()), PartitionType::FAT32);
    const double decode = secondsSince(start);

    const std::vector<bool> flags(fat.getEntryCount(), 0);
    LostChainList chains;
    start = Clock::now();
    fat.findLostChains(chains, fat.getEntryCount(), flags);
    const double search = secondsSince(start);
    size_t clusters = 0;
    for (const auto& chain : chains) clusters += chain->size();
    std::printf("%-28s %9u clusters  decode %7.3f s  search %7.3f s  %7zu chains, %9zu clusters in them\n", name,
                fat.getEntryCount(), decode, search, chains.size(), clusters);
    return search;
}

void compareWithStepByStep(uint32_t count, std::mt19937& rng)
{
    const std::vector<uint8_t> raw = rawFAT32(damagedCard(count, rng));
    FATData fat;
    fat.load(raw.data(), static_cast<uint32_t>(raw.size()), PartitionType::FAT32);
    const std::vector<bool> flags(count, 0);
    std::vector<bool> referenceFlags(count, 0);
    LostChainList chains;
    Clock::time_point start = Clock::now();
    fat.findLostChains(chains, count, flags);
    const double fast = secondsSince(start);
    start = Clock::now();
    const auto expected = referenceLostChains(fat, count, referenceFlags);
    const double plain = secondsSince(start);
    bool same = chains.size() == expected.size();
    for (size_t i = 0; same && i < chains.size(); ++i) same = *chains[i] == expected[i];
    std::printf("%9u clusters: indexed %8.4f s, step by step %8.3f s, %s\n", count, fast, plain,
                same ? "same chains" : "DIFFERENT CHAINS");
}
}  // namespace

int main(int argc, char** argv)
{
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1u << 20;
    if (count < 16) {
        std::fprintf(stderr, "usage: %s [clusters, at least 16]\n", argv[0]);
        return 2;
    }
    std::mt19937 rng(32);

    std::printf("Indexed search against the step-by-step one:\n");
    for (const uint32_t small : {4000u, 8000u, 16000u}) compareWithStepByStep(small, rng);

    std::printf("\nFull tables:\n");
    const double damaged = timeSearch("damaged card", damagedCard(count, rng));
    const double looped = timeSearch("heads into one long loop", headsIntoALoop(count));
    const double worst = std::max(damaged, looped);
    std::printf("\nslowest search %.3f s (budget %.1f s): %s\n", worst, kBudgetSeconds,
                worst < kBudgetSeconds ? "ok" : "TOO SLOW");
    return worst < kBudgetSeconds ? 0 : 1;
}
