#include "programstream.h"

namespace ProgramStream {
namespace {
constexpr uint8_t kPackStart = 0xBA;
constexpr uint8_t kEndCode = 0xB9;
constexpr uint8_t kSystemHeader = 0xBB;
constexpr size_t kMpeg1PackHeader = 12;
constexpr size_t kMpeg2PackHeader = 14;
constexpr size_t kStartCode = 4;
constexpr size_t kPacketHeader = 6;  // start code and 16-bit length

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
}  // namespace

bool isFileStart(const uint8_t* data, size_t length)
{
    return data && length >= kMpeg2PackHeader && packHeaderSize(data) != 0;
}

std::optional<VideoFile> walk(CardBytes& bytes, const CancelCheck& cancelled)
{
    uint8_t head[kMpeg2PackHeader];
    uint64_t end = 0;
    uint64_t lastClock = 0;
    while (bytes.size() - end >= kStartCode && bytes.read(end, head, kStartCode) && isStartCode(head)) {
        if (cancelled()) return std::nullopt;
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
            size = kPacketHeader + (uint32_t{head[4]} << 8 | head[5]);
        }
        if (size == 0 || size > available) break;
        end += size;
    }
    if (end == 0) return std::nullopt;
    return VideoFile{end, "MPG"};
}
}  // namespace ProgramStream
