// A card in memory for the fuzz targets: the fuzz input's bytes from LBA 0
// (zeros after them), `sectors` sectors long, with reads touching `badLBA`
// failing with `badCode` (0: none). The analyses never write; a write traps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lkspcommon/lkexception.h"
#include "lkspcommon/sectordevice.h"

class FuzzCard : public SectorDevice {
public:
    static constexpr uint32_t kSector = 512;

    FuzzCard(std::vector<uint8_t> content, uint64_t sectors, uint64_t badLBA, uint32_t badCode)
        : content_(std::move(content)), sectors_(sectors), badLBA_(badLBA), badCode_(badCode)
    {
    }

    uint32_t sectorSize() const override { return kSector; }
    uint64_t sectorCount() const override { return sectors_; }

    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override
    {
        const uint64_t first = offset / kSector;
        const uint64_t end = (offset + length + kSector - 1) / kSector;
        if (badCode_ != 0 && badLBA_ >= first && badLBA_ < end) throw LkIOException(badCode_, "fuzzcard", 1);
        std::memset(buffer, 0, length);
        if (offset < content_.size())
            std::memcpy(buffer, content_.data() + offset, std::min<uint64_t>(length, content_.size() - offset));
        return length;
    }

    void writeAt(const uint8_t*, size_t, uint64_t) override { __builtin_trap(); }

private:
    std::vector<uint8_t> content_;
    uint64_t sectors_;
    uint64_t badLBA_;
    uint32_t badCode_;
};
