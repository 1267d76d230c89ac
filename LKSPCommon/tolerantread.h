// A read that passes over unreadable sectors the way a disk imager does: the
// run asked for is read whole; a read that fails is split in halves, and the
// halves that fail again in halves, down to the first sector that fails; from
// there single sectors at growing distances find where the unreadable area
// ends, and bisection its exact end. The area becomes zeros and is remembered,
// so that no later read asks the card for it again; the rest is read whole
// again. One bad sector in a run costs about twice the log of the run's
// length in reads, an unreadable area about twice the log of its length,
// instead of one read per sector of the run.
#pragma once

#include <atomic>
#include <cstdint>

class SectorDevice;
class UnreadableAreas;

class TolerantRead {
public:
    struct Result {
        uint32_t goodBytes = 0;   // the bytes the medium gave (the rest is zero-filled)
        uint32_t zeroFilled = 0;  // sectors filled with zeros because they are unreadable
    };

    // `bytesRead` counts every byte taken from the medium.
    TolerantRead(SectorDevice& medium, UnreadableAreas& areas, std::atomic<uint64_t>& bytesRead);

    // Reads `count` sectors from `lba` into `buffer`, all of them read or
    // zero-filled. Raises the codes of a medium that is gone, and code 30
    // once the card gives nothing any more.
    Result read(uint8_t* buffer, uint64_t lba, uint32_t count);

private:
    enum class Outcome { Data, Failed };

    // One read of the medium into the buffer's place for `first`; a read
    // that comes back short failed.
    Outcome readOnce(uint64_t first, uint64_t count);
    // Counts a failed read; code 30 once the card gives nothing any more.
    Outcome failed();
    // [first, returned) is unreadable; `first` has just failed. Never past
    // `end`; areaEndRead_ tells whether the sector returned was read.
    uint64_t unreadableEnd(uint64_t first, uint64_t end);
    void zeroFill(uint64_t first, uint64_t end);
    void giveUp(uint64_t first, uint64_t end);

    SectorDevice& medium_;
    UnreadableAreas& areas_;
    std::atomic<uint64_t>& bytesRead_;
    const uint32_t sectorSize_;
    uint8_t* buffer_ = nullptr;
    uint64_t lba_ = 0;          // the sector at buffer_
    bool areaEndRead_ = false;  // unreadableEnd read the sector it returned
    Result result_;
};
