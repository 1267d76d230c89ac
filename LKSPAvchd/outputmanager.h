// Writes a carved stream: the copies of the PAT and PMT of a split part,
// each fragment of the chain from its first whole packet up to the size
// asked for, then null packets up to a multiple of 6144 bytes (32 packets,
// the aligned unit of the stream format). Serves stream restores and the
// AVCHD archive. A copy has no cancel: once started it runs to its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "streamsegment.h"

class LkSectorStream;
class OutputFile;

class OutputManager {
public:
    static constexpr uint32_t kAlignedUnit = 6144;

    OutputManager(LkSectorStream& card, uint32_t bytesPerSector);

    void setBytesPerSector(uint32_t bytesPerSector) { bytesPerSector_ = bytesPerSector; }

    // The first fragment of chain number `number` (counted from 0 in list
    // order); code 87 when there is no such chain.
    static const STREAM_SEGMENT* findChain(const FragmentList& list, uint32_t number);
    // Creates `path` anew and writes the chain into it; the result of
    // writeChain. A file that cannot be created, written or closed raises the
    // system's error code; what was written stays.
    bool restoreChain(const STREAM_SEGMENT* first, const std::string& path, uint64_t size, int wipe);
    // Appends the chain at the file's position; sectors the card cannot give
    // are copied as zeros (counted by LkSectorStream::ZeroFillCount).
    // False when a card read came back short or the data cannot be padded
    // (shorter than two packets or not whole packets). With `wipe`, once the
    // whole copy is written, flushed and read back from the disk as written,
    // the chain's own bytes on the card are overwritten with zeros; not when
    // the copy holds such zeros. A wipe needs a file with nothing before the
    // chain.
    bool writeChain(OutputFile& file, const STREAM_SEGMENT* first, uint64_t size, int wipe);

    uint64_t written() const { return written_; }
    // written / total x 90 percent; 0 before any copy.
    uint32_t getRestoreProgress() const;

    // The length of a copy of `size` bytes once padded.
    static uint64_t paddedSize(uint64_t size);

private:
    // Bytes of the card that a copy took: [skip, end) from the start of `lba`.
    struct CardRange {
        uint64_t lba;
        uint64_t skip;
        uint64_t end;
    };

    bool writeFragment(OutputFile& file, const CardRange& range);
    void writeCarried(OutputFile& file, const STREAM_SEGMENT& fragment);
    bool pad(OutputFile& file);
    void wipeRanges(const std::vector<CardRange>& ranges);

    LkSectorStream& stream_;
    uint32_t bytesPerSector_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> total_{0};
};
