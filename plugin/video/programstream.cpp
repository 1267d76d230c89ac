#include "programstream.h"

#include <algorithm>

#include "lkspcommon/fieldview.h"

namespace ProgramStream {
namespace {
constexpr uint8_t kPackStart = 0xBA;
constexpr uint8_t kEndCode = 0xB9;
constexpr uint8_t kSystemHeader = 0xBB;
constexpr size_t kMpeg1PackHeader = 12;
constexpr size_t kMpeg2PackHeader = 14;
constexpr size_t kStartCode = 4;
constexpr size_t kPacketHeader = 6;  // start code and 16-bit length
constexpr size_t kPacketLengthAt = 4;
constexpr size_t kSystemHeaderFixed = 6;  // rate bound to the packet rate flag
constexpr size_t kStreamEntry = 3;
constexpr uint8_t kFirstStreamId = 0xB8;
// Writers repeat the pack and system header pair further on in a file (DVD
// navigation packs every half second; VOB and SVCD muxing every 40 packs),
// byte for byte the same but for the system clock. A recording's first pack
// is clocked at zero; ffmpeg, bursting its start-up data, steps the clock
// by at least 3 ticks a pack, which puts a repeat 40 packs on at 120 ticks
// or more. So a pack clocked within the first millisecond (90 ticks of the
// 90 kHz clock) opens a file and a later one does not, unless navigation
// data says otherwise.
constexpr uint64_t kFirstPackClockLimit = 90;
// A DVD navigation pack carries its presentation control packet (private
// stream 2, substream 0) right behind the system header; in it, the pack's
// block number from the start of the file and the start time of its unit.
constexpr uint8_t kPrivateStream2 = 0xBF;
constexpr size_t kNavigationLbn = 1;  // after the substream byte
constexpr size_t kNavigationStartTime = 13;
constexpr size_t kNavigationFields = 17;

bool isStartCode(const uint8_t* data) { return data[0] == 0 && data[1] == 0 && data[2] == 1; }

// Size of the pack header at `data` (its first 14 bytes), 0 when it is none.
size_t packHeaderSize(const uint8_t* data)
{
    if (!isStartCode(data) || data[3] != kPackStart) return 0;
    if ((data[4] & 0xC4) == 0x44) {
        const bool markers = (data[6] & 0x04) && (data[8] & 0x04) && (data[9] & 0x01) && (data[12] & 0x03) == 0x03;
        return markers ? kMpeg2PackHeader + (data[13] & 0x07) : 0;
    }
    if ((data[4] & 0xF1) == 0x21) {
        const bool markers = (data[6] & 0x01) && (data[8] & 0x01) && (data[9] & 0x80) && (data[11] & 0x01);
        return markers ? kMpeg1PackHeader : 0;
    }
    return 0;
}

// The system clock reference (33-bit base) of a pack header that
// packHeaderSize accepted.
uint64_t systemClock(const uint8_t* data)
{
    if ((data[4] & 0xC0) == 0x40)
        return uint64_t{(data[4] >> 3) & 7u} << 30 | uint64_t{data[4] & 3u} << 28 | uint64_t{data[5]} << 20 |
               uint64_t{(data[6] >> 3) & 0x1Fu} << 15 | uint64_t{data[6] & 3u} << 13 | uint64_t{data[7]} << 5 |
               uint64_t{data[8]} >> 3;
    return uint64_t{(data[4] >> 1) & 7u} << 30 | uint64_t{data[5]} << 22 | uint64_t{data[6]} >> 1 << 15 |
           uint64_t{data[7]} << 7 | uint64_t{data[8]} >> 1;
}

// The length of what follows a packet header at `packet`.
size_t packetLength(const uint8_t* packet) { return fieldBE<uint16_t, kPacketLengthAt>(viewAt<kPacketHeader>(packet)); }

// Whether a sound system header starts at `data`, its `length` bytes
// holding it: the fixed part with its marker bits, then stream entries of
// three bytes, each naming a stream (0xB8 and up) with its '11' marker.
bool isSystemHeader(const uint8_t* data, size_t length)
{
    if (length < kPacketHeader + kSystemHeaderFixed || !isStartCode(data) || data[3] != kSystemHeader) return false;
    const size_t bodyLength = packetLength(data);
    if (bodyLength < kSystemHeaderFixed || (bodyLength - kSystemHeaderFixed) % kStreamEntry != 0) return false;
    const uint8_t* body = data + kPacketHeader;
    if (!(body[0] & 0x80) || !(body[2] & 0x01) || !(body[4] & 0x20)) return false;
    const size_t visible = std::min(bodyLength, length - kPacketHeader);
    for (size_t entry = kSystemHeaderFixed; entry + kStreamEntry <= visible; entry += kStreamEntry)
        if (body[entry] < kFirstStreamId || (body[entry + 1] & 0xC0) != 0xC0) return false;
    return true;
}

// Whether a navigation pack's control packet at `data` names the first
// block of its file (`true`), a later one (`false`), or was left blank by
// its writer (nothing: only the clock tells then).
std::optional<bool> navigationSaysFirst(const uint8_t* data, size_t length)
{
    if (length < kPacketHeader + kNavigationFields || !isStartCode(data) || data[3] != kPrivateStream2 ||
        data[kPacketHeader] != 0)
        return std::nullopt;
    const FieldView<kNavigationFields> control = viewAt<kNavigationFields>(data + kPacketHeader);
    if (fieldBE<uint32_t, kNavigationStartTime>(control) == 0) return std::nullopt;
    return fieldBE<uint32_t, kNavigationLbn>(control) == 0;
}
}  // namespace

bool isFileStart(const uint8_t* data, size_t length)
{
    if (!data || length < kMpeg2PackHeader) return false;
    const size_t pack = packHeaderSize(data);
    if (pack == 0 || pack > length) return false;
    // MPEG-2 stuffing is 0xFF bytes.
    if (!std::all_of(data + kMpeg2PackHeader, data + std::max(pack, kMpeg2PackHeader),
                     [](uint8_t byte) { return byte == 0xFF; }))
        return false;
    if (!isSystemHeader(data + pack, length - pack)) return false;
    const size_t system = pack + kPacketHeader + packetLength(data + pack);
    if (system < length)
        if (const std::optional<bool> first = navigationSaysFirst(data + system, length - system)) return *first;
    return systemClock(data) < kFirstPackClockLimit;
}

std::optional<FoundFile> walk(CardRange& bytes)
{
    uint8_t head[kMpeg2PackHeader];
    uint64_t end = 0;
    uint64_t lastClock = 0;
    while (bytes.size() - end >= kStartCode && bytes.read(end, head, kStartCode) && isStartCode(head)) {
        if (bytes.stopRequested()) return std::nullopt;
        const uint64_t available = bytes.size() - end;
        uint64_t size = 0;
        if (head[3] == kEndCode) {
            end += kStartCode;
            break;
        }
        if (head[3] == kPackStart) {
            if (available < kMpeg2PackHeader && available >= kMpeg1PackHeader) {
                if (!bytes.read(end, head, kMpeg1PackHeader)) break;
                head[12] = head[13] = 0;  // an MPEG-2 header cannot fit; only MPEG-1 can match
            } else if (available < kMpeg2PackHeader || !bytes.read(end, head, kMpeg2PackHeader)) {
                break;
            }
            size = packHeaderSize(head);
            // Many writers leave out the end code: a clock that steps back
            // is the next recording starting right behind this one.
            if (size != 0 && systemClock(head) < lastClock) break;
            if (size != 0) lastClock = systemClock(head);
        } else if (head[3] >= kSystemHeader) {
            if (available < kPacketHeader || !bytes.read(end, head, kPacketHeader)) break;
            size = kPacketHeader + packetLength(head);
        }
        if (size == 0 || size > available) break;
        end += size;
    }
    if (end == 0) return std::nullopt;
    return FoundFile{end, "MPG"};
}
}  // namespace ProgramStream
