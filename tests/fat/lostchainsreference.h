// The lost-chain search written the plain way, step by step: clusters in
// blocks of 256 (an all-free block passed over), every candidate head compared
// with every FAT entry, a loop found by searching the chain built so far.
// Quadratic, so only for checking the real search on small tables (tests and
// the fuzzer). `flags` must hold one int per FAT entry, as the analysers'
// tables do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lkspfatrescue/fatdata.h"

inline std::vector<ClusterList> referenceLostChains(const FATData& fat, uint32_t limit, std::vector<bool>& flags)
{
    std::vector<ClusterList> chains;
    if (!fat.isValid()) return chains;
    const uint32_t count = fat.getEntryCount();
    limit = std::min(limit, count);
    for (uint64_t blockStart = 2; blockStart < limit; blockStart += 256) {
        const uint32_t blockEnd = static_cast<uint32_t>(std::min<uint64_t>(blockStart + 256, limit));
        bool allFree = true;
        for (uint32_t c = static_cast<uint32_t>(blockStart); c < blockEnd; ++c)
            if (fat.getEntry(c) != 0) allFree = false;
        if (allFree) continue;

        for (uint32_t c = static_cast<uint32_t>(blockStart); c < blockEnd; ++c) {
            if (fat.getCancel()) return chains;
            if (flags[c] == 1 || !fat.isUsedOrEnd(c)) continue;
            bool pointedTo = false;
            for (uint32_t i = 0; i < count; ++i)
                if (fat.getEntry(i) == c) pointedTo = true;
            if (pointedTo) continue;

            ClusterList chain;
            uint32_t x = c;
            for (;;) {
                if (fat.getCancel()) return chains;
                if (std::find(chain.begin(), chain.end(), x) != chain.end() || !fat.isUsedOrEnd(x)) break;
                chain.push_back(x);
                if (fat.isEndOfChain(x)) {
                    for (const uint32_t member : chain) flags[member] = 1;
                    chains.push_back(chain);
                    break;
                }
                x = fat.getEntry(x);
                if (x == 0) break;
            }
        }
    }
    return chains;
}
