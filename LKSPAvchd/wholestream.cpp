/*
 * Judges whether a find, read along its cluster list, is one unbroken transport stream. The judge
 * first checks size, placement and cluster numbers without reading, then reads runs of consecutive
 * clusters and feeds the find's bytes in order to a packet walk. The walk joins packets split
 * between reads and checks sync bytes, what precedes the PAT, and the continuity counter of each
 * PID. Failed or cancelled reads give Unread, not NotWhole, because they say nothing about the
 * stream.
 */
#include "wholestream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "transportpacket.h"

namespace {
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;
// PIDs below this carry service tables (PAT, CAT, SDT, SIT, ...), which a
// stream may open with (as with null packets) before its PAT.
constexpr uint16_t kFirstElementaryPid = 0x0020;
// Lies outside the 4-bit counter range, so no packet's counter can equal it.
constexpr uint8_t kNoCounter = 0xFF;
constexpr uint8_t kDiscontinuityFlag = 0x80;
constexpr uint32_t kFirstCluster = 2;
// Sectors read at a time: large runs, whatever the cluster size.
constexpr uint32_t kReadSectors = 2048;
}  // namespace

bool StreamPacketWalk::feed(const uint8_t* data, size_t size)
{
    // Once a packet has failed, later data cannot mend the walk.
    if (broken_) return false;
    if (carried_ > 0) {
        const size_t take = std::min(size, kSourcePacketSize - carried_);
        std::memcpy(carry_.data() + carried_, data, take);
        carried_ += take;
        data += take;
        size -= take;
        if (carried_ < kSourcePacketSize) return true;
        carried_ = 0;
        if (!takePacket(carry_.data())) return false;
    }
    for (; size >= kSourcePacketSize; data += kSourcePacketSize, size -= kSourcePacketSize)
        if (!takePacket(data)) return false;
    // Less than one packet is left here. A read of 1048576 bytes holds 5461 packets and 64 bytes
    // over; the next call adds 128 bytes to complete that packet.
    std::memcpy(carry_.data(), data, size);
    carried_ = size;
    return true;
}

bool StreamPacketWalk::takePacket(const uint8_t* packet)
{
    // Set in advance so that every early return below leaves the walk broken; only the end of the
    // method takes it back.
    broken_ = true;
    if (transportSyncByte(packet) != kTransportSyncByte) return false;
    const TransportPacket decoded = decodeTransportPacket(packet);
    const uint16_t pid = decoded.header.pid;
    if (!patSeen_) {
        // A PID 0 packet that starts no unit is let through but does not count as the PAT.
        if (pid == kPatPid && decoded.startsUnit()) patSeen_ = true;
        // Only service tables and null packets come before the PAT.
        else if (pid >= kFirstElementaryPid && pid != kNullPid)
            return false;
    }
    if (pid != kNullPid && decoded.hasPayload) {
        const uint8_t counter = decoded.header.continuityCounter;
        const uint8_t last = lastCounter_[pid];
        // The flags byte exists only when the adaptation field is at least one byte long. With the
        // flag set, any counter is accepted and becomes the new reference.
        const bool discontinuity = decoded.hasAdaptationField && decoded.adaptationFieldLength > 0 &&
                                   (packet[kTransportHeaderEnd + 1] & kDiscontinuityFlag) != 0;
        // A packet may be sent twice: the counter then repeats once.
        if (last != kNoCounter && !discontinuity && counter != last && counter != ((last + 1) & 0x0F)) return false;
        lastCounter_[pid] = counter;
    }
    broken_ = false;
    return true;
}

StreamFindVerdict WholeStreamCheck::judge(const ARCHIVE_FILE_INFO& find)
{
    LkSectorStream& stream = card_;
    const uint64_t bytesPerSector = stream.getNumberOfBytesPerSector();
    const uint64_t sectorsPerCluster = geometry_.sectorsPerCluster;
    // Only a find placed along its clusters can be read as one.
    const std::optional<ClusterPlace> place = find.clusterPlace();
    if (!place || !find.clusters() || bytesPerSector == 0 || sectorsPerCluster == 0) return StreamFindVerdict::Unread;
    const uint64_t size = find.size();
    if (size == 0 || size % kSourcePacketSize != 0) return StreamFindVerdict::NotWhole;
    const ClusterList& clusters = *find.clusters();
    const uint64_t clusterBytes = bytesPerSector * sectorsPerCluster;
    const uint64_t skip = place->sectorOffset * bytesPerSector + place->byteOffset;
    if (skip >= clusterBytes) return StreamFindVerdict::NotWhole;
    // Rounded up: with 32768-byte clusters, a skip of 512 and a size of 192000 need 6 clusters.
    // List entries beyond these are not looked at.
    const uint64_t needed = (skip + size + clusterBytes - 1) / clusterBytes;
    if (clusters.size() < needed) return StreamFindVerdict::NotWhole;
    for (uint64_t i = 0; i < needed; ++i)
        if (clusters[i] < kFirstCluster) return StreamFindVerdict::NotWhole;

    StreamPacketWalk walk;
    uint64_t toSkip = skip;
    uint64_t left = size;
    try {
        buffer_.resize(kReadSectors * bytesPerSector);
        for (uint64_t i = 0; i < needed && left > 0;) {
            // A run of consecutive clusters is read in large pieces.
            uint64_t run = 1;
            while (i + run < needed && clusters[i + run] == clusters[i + run - 1] + 1) ++run;
            uint64_t lba = geometry_.clusterLBA(clusters[i]);
            uint64_t sectors = run * sectorsPerCluster;
            // The first test keeps the subtraction in the second from wrapping.
            if (lba >= stream.available() || sectors > stream.available() - lba) return StreamFindVerdict::NotWhole;
            i += run;
            while (sectors > 0 && left > 0) {
                if (cancel_) return StreamFindVerdict::Unread;
                const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(sectors, kReadSectors));
                const uint32_t bytes = static_cast<uint32_t>(count * bytesPerSector);
                if (stream.ReadSector(buffer_.data(), bytes, lba, count, false) != bytes)
                    return StreamFindVerdict::Unread;
                lba += count;
                sectors -= count;
                // The skip can outlast one read when a cluster has more than 2048 sectors; that
                // read then feeds zero bytes.
                const uint64_t skipped = std::min<uint64_t>(toSkip, bytes);
                toSkip -= skipped;
                // Bounded by what is left, so the rest of the last cluster behind the find never
                // reaches the walk.
                const uint64_t take = std::min<uint64_t>(bytes - skipped, left);
                left -= take;
                if (!walk.feed(buffer_.data() + skipped, static_cast<size_t>(take))) return StreamFindVerdict::NotWhole;
            }
        }
    } catch (const LkIOException& error) {
        // A lost medium ends more than this one find, so the caller gets the exception; other I/O
        // errors only leave the find unread.
        if (isMediumGone(error.getErrorCode())) throw;
        return StreamFindVerdict::Unread;
    }
    return left == 0 && walk.whole() ? StreamFindVerdict::Whole : StreamFindVerdict::NotWhole;
}
