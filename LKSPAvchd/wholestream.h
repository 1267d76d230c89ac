// Whether the bytes of a FAT find are one whole transport stream of 192-byte
// source packets: its size (from the directory entry) a whole number of
// packets, the stream opening with its service tables (a PAT before any
// other packet than a service table), and every packet to the end in sync
// with the continuity counter of its PID running on. A deleted recording
// that lies intact on the card passes; one taken as consecutive although it
// was fragmented breaks where a foreign cluster begins (there the sync byte
// moves, or the counters of the other data do not continue these).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lkspcommon/clustergeometry.h"

enum class StreamFindVerdict {
    Whole,     // every byte of the find belongs to the one stream
    NotWhole,  // the bytes are certainly not one whole stream
    Unread,    // the bytes could not be read (or the check was cancelled)
};

// The packets of one stream fed in pieces of any size.
class StreamPacketWalk {
public:
    // False from the first packet that breaks the stream on.
    bool feed(const uint8_t* data, size_t size);
    // The bytes fed so far are one whole stream: it began with its tables
    // and ended on a packet boundary.
    bool whole() const { return !broken_ && patSeen_ && carried_ == 0; }

private:
    bool takePacket(const uint8_t* packet);

    std::array<uint8_t, 192> carry_{};
    size_t carried_ = 0;
    bool broken_ = false;
    bool patSeen_ = false;
    // Last continuity counter of each PID; 0xFF: none seen yet.
    std::vector<uint8_t> lastCounter_ = std::vector<uint8_t>(0x2000, 0xFF);
};

// Reads a find along its cluster list through the sector stream and judges
// its bytes.
class LkSectorStream;

class WholeStreamCheck {
public:
    // Finds are read from `card`, their clusters placed with `geometry`.
    // `cancel` is read between reads; a cancel makes the verdict Unread.
    WholeStreamCheck(LkSectorStream& card, const ClusterGeometry& geometry, const std::atomic<int>& cancel)
        : card_(card), geometry_(geometry), cancel_(cancel)
    {
    }
    // A read error, or a find not placed along its clusters, is Unread; the
    // medium gone (codes 2, 21) passes on.
    StreamFindVerdict judge(const ARCHIVE_FILE_INFO& find);

private:
    LkSectorStream& card_;
    const ClusterGeometry geometry_;
    const std::atomic<int>& cancel_;
    std::vector<uint8_t> buffer_;
};
