#include "archivelimit.h"

uint32_t computeArchiveLimit(uint64_t freeBytes, int operatorMode)
{
    if (operatorMode == 1 || freeBytes < kArchiveMinimumFree) return 0;
    const uint64_t quarter = freeBytes / 4;
    if (quarter >= kArchiveMaximumLimit) return kArchiveMaximumLimit;
    return static_cast<uint32_t>(quarter - (freeBytes / 3) % 4 + 4);
}
