// A read that passes over unreadable sectors the way failing-media recovery
// tools do, asking as little as it can of sectors that fail (each failed read
// of a failing card can take a long time): the run asked for is read whole;
// when it fails, it is read again in parts of falling length and the part
// that fails sector by sector, which finds the first unreadable sector with
// two more failed reads. From there it skips ahead: single sectors at
// growing distances until one reads, then the gap before that one is trimmed
// from its readable side, with two failed reads at most. The area becomes
// zeros and is remembered, so that no later read asks the card for it again;
// the rest is read whole again. An isolated bad sector costs three failed
// reads and about three times the square root of twice the run's length in
// reads; an area about the log of its length in failed reads more.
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
    // The first sector of [first, end) that fails; `end` when none does.
    uint64_t firstUnreadable(uint64_t first, uint64_t end);
    // [first, returned) is unreadable; `first` has just failed. Never past
    // `end`; readThrough_ is where reading goes on (after the sectors the
    // search read).
    uint64_t unreadableEnd(uint64_t first, uint64_t end);
    // The end of an area between `failed`, which failed, and `readable`,
    // which read.
    uint64_t trimmedEnd(uint64_t failed, uint64_t readable);
    void zeroFill(uint64_t first, uint64_t end);
    void giveUp(uint64_t first, uint64_t end);

    SectorDevice& medium_;
    UnreadableAreas& areas_;
    std::atomic<uint64_t>& bytesRead_;
    const uint32_t sectorSize_;
    uint8_t* buffer_ = nullptr;
    uint64_t lba_ = 0;          // the sector at buffer_
    uint64_t readThrough_ = 0;  // the first sector after the area's search that was not read
    Result result_;
};
