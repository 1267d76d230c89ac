// What the sector stream reads from: a block device, an image file, or a
// test backend. Offsets and lengths are bytes; callers keep them inside the
// medium and aligned to its sector size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lkspcommon/lkspexport.h"

class LKSP_COMMON_EXPORT SectorDevice {
public:
    virtual ~SectorDevice();

    virtual uint32_t sectorSize() const = 0;
    virtual uint64_t sectorCount() const = 0;

    // Reads `length` bytes at `offset`. Returns the bytes read, fewer only when
    // the medium ended early; a failure throws LkIOException with its code.
    virtual size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) = 0;

    // Writes `length` bytes at `offset`; the device is opened for writing on
    // the first call. A failure throws LkIOException with its code.
    virtual void writeAt(const uint8_t* buffer, size_t length, uint64_t offset) = 0;
};
