// A sector device in memory for tests: any declared sector size, and faults
// injected by LBA (read errors with a chosen code, short reads), by count
// (every read fails after N reads: the medium is removed, or gives nothing)
// or by shrinking the image under its readers. Failed reads can be made slow,
// as those of real cards and readers are, and are counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lkspcommon/sectordevice.h"

class FaultSectorDevice : public SectorDevice {
public:
    FaultSectorDevice(std::vector<uint8_t> image, uint32_t sectorSize = 512);
    // The bytes of an image file.
    static std::vector<uint8_t> loadImage(const std::string& path);

    // A read that touches `lba` fails with `code` (1 for a bad sector, 21 for
    // a medium that is not ready, ...).
    void failSector(uint64_t lba, uint32_t code) { failSectors(lba, 1, code); }
    // The same for every sector of [first, first + count); the ranges given
    // must not overlap.
    void failSectors(uint64_t first, uint64_t count, uint32_t code);
    // A read that touches `lba` ends just before it, as if the medium ended.
    void shortReadAt(uint64_t lba);
    // Every read after the first `reads` fails with code 21.
    void removeAfterReads(uint64_t reads) { failAfterReads(reads, 21); }
    // Every read after the first `reads` fails with `code`.
    void failAfterReads(uint64_t reads, uint32_t code);
    // The image ends after `bytes` from now on: reads past that come back
    // short, while the sector count stays what it was at the start, as an
    // image file cut during a rescue does.
    void shrinkTo(uint64_t bytes);
    // Every read that fails takes this long before it fails.
    void delayFailures(std::chrono::milliseconds delay) { failureDelay_ = delay; }

    uint32_t sectorSize() const override { return sectorSize_; }
    uint64_t sectorCount() const override { return sectorCount_; }
    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override;
    void writeAt(const uint8_t* buffer, size_t length, uint64_t offset) override;

    uint64_t readCount() const { return reads_; }
    uint64_t failedReadCount() const { return failedReads_; }
    uint64_t writeCount() const { return writes_; }
    const std::vector<uint8_t>& image() const { return image_; }

private:
    [[noreturn]] void fail(uint32_t code, uint32_t line);

    std::vector<uint8_t> image_;
    const uint32_t sectorSize_;
    const uint64_t sectorCount_;
    mutable std::mutex faultMutex_;
    struct Failure {
        uint64_t end;
        uint32_t code;
    };
    std::map<uint64_t, Failure> failures_;  // first sector -> failure
    std::map<uint64_t, bool> shortReads_;
    std::atomic<uint64_t> failAfter_{UINT64_MAX};
    std::atomic<uint32_t> failAfterCode_{0};
    std::atomic<uint64_t> reads_{0};
    std::atomic<uint64_t> failedReads_{0};
    std::chrono::milliseconds failureDelay_{0};
    std::atomic<uint64_t> writes_{0};
};
