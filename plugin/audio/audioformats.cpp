#include "audioformats.h"

#include <algorithm>
#include <array>

#include "lkspcommon/fieldview.h"

namespace LkAudio {
namespace {

bool same(const uint8_t* at, const char (&tag)[5]) { return std::equal(tag, tag + 4, at); }

// Chunk identifiers are four characters of printable ASCII.
bool isChunkId(const uint8_t* at)
{
    return std::all_of(at, at + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// ---- RIFF (AVI, WAV) ------------------------------------------------------
// "RIFF", u32 LE size of what follows, form type, then chunks: four-character
// id, u32 LE size, data padded to an even length. Large AVI files continue in
// further "RIFF" ... "AVIX" lists right after the first.

constexpr uint64_t kRiffHeader = 12;

std::optional<AudioKind> riffKind(const uint8_t* at)
{
    if (!same(at, "RIFF")) return std::nullopt;
    if (same(at + 8, "AVI ")) return AudioKind::Avi;
    if (same(at + 8, "WAVE")) return AudioKind::Wav;
    return std::nullopt;
}

// The size a writer leaves in a RIFF header or chunk until it can seek back
// and fill it in; with 0, what a recorder that never finished leaves.
constexpr uint64_t kUnfinishedSize = 0xFFFFFFFF;
constexpr uint64_t kChunkHeader = 8;

// What the last chunk of a walk may be besides whole: nothing else (the
// chunks inside an AVI "movi" list), running past the range's end (a RIFF
// cut short by the range), or also left with its size unfinished (a RIFF
// whose size a recorder never filled in).
enum class LastChunk { Whole, MayRunPastEnd, MayBeUnfinished };

uint64_t walkChunks(CardRange& reader, uint64_t offset, uint64_t end, LastChunk last);

// The bytes per sample frame of a "fmt " chunk at `offset`; 1 when unknown.
uint64_t blockAlignOf(CardRange& reader, uint64_t offset, uint64_t size)
{
    std::array<uint8_t, 2> align{};
    if (size < 14 || !reader.read(offset + kChunkHeader + 12, align.data(), align.size())) return 1;
    return std::max<uint64_t>(1, fieldLE<uint16_t, 0>(align));
}

// The valid prefix of the chunk left open at `offset`: WAV
// samples up to `end` in whole sample frames, or an AVI "movi" list up to
// its last whole chunk; any other chunk is left out.
uint64_t openChunkEnd(CardRange& reader, const uint8_t* chunk, uint64_t offset, uint64_t end, uint64_t blockAlign)
{
    const uint64_t body = offset + kChunkHeader;
    if (same(chunk, "data")) return body + (end - body) / blockAlign * blockAlign;
    std::array<uint8_t, 4> listType{};
    if (same(chunk, "LIST") && body + listType.size() <= end && reader.read(body, listType.data(), listType.size()) &&
        same(listType.data(), "movi"))
        return walkChunks(reader, body + listType.size(), end, LastChunk::Whole);
    return offset;
}

// Whether a whole chunk at `offset` is no AVI "movi" list, or one whose
// chunks follow each other to its end.
bool moviHolds(CardRange& reader, const uint8_t* chunk, uint64_t offset, uint64_t size)
{
    std::array<uint8_t, 4> listType{};
    const uint64_t body = offset + kChunkHeader;
    if (!same(chunk, "LIST") || size < listType.size() || !reader.read(body, listType.data(), listType.size()) ||
        !same(listType.data(), "movi"))
        return true;
    const uint64_t end = body + size;
    return walkChunks(reader, body + listType.size(), end, LastChunk::Whole) >= end;
}

// The end of the last whole chunk from `offset` up to `end`, and where
// `last` allows, the valid prefix of a last chunk left open: one running
// past `end`, or one whose size was never filled in when recording stopped.
uint64_t walkChunks(CardRange& reader, uint64_t offset, uint64_t end, LastChunk last)
{
    uint64_t blockAlign = 1;
    std::array<uint8_t, kChunkHeader> chunk{};
    while (offset + chunk.size() <= end && !reader.stopRequested()) {
        if (!reader.read(offset, chunk.data(), chunk.size()) || !isChunkId(chunk.data())) break;
        const uint64_t size = fieldLE<uint32_t, 4>(chunk);
        const bool pastEnd = offset + chunk.size() + size > end;
        const bool unfinished = size == 0 || size == kUnfinishedSize;
        if ((last != LastChunk::Whole && pastEnd) || (last == LastChunk::MayBeUnfinished && unfinished))
            return openChunkEnd(reader, chunk.data(), offset, end, blockAlign);
        // The pad byte of a last odd chunk is sometimes missing.
        if (pastEnd) break;
        if (same(chunk.data(), "fmt ")) blockAlign = blockAlignOf(reader, offset, size);
        // The frames of an AVI follow each other to the end of their list;
        // where they do not, the file ends before it.
        if (!moviHolds(reader, chunk.data(), offset, size)) break;
        offset = std::min(offset + chunk.size() + size + (size & 1), end);
    }
    return offset;
}

// One RIFF list at `offset`: its end, or `offset` when none is there.
uint64_t measureRiffList(CardRange& reader, uint64_t offset)
{
    std::array<uint8_t, kRiffHeader> header{};
    if (!reader.read(offset, header.data(), header.size()) || !same(header.data(), "RIFF")) return offset;
    const uint64_t declared = fieldLE<uint32_t, 4>(header);
    const uint64_t limit = reader.size();
    const bool streamed = declared == 0 || declared == kUnfinishedSize;
    if (!streamed && declared >= 4 && offset + 8 + declared <= limit) {
        // The chunks must follow each other to the declared end (a missing
        // pad byte after the last one aside): a file in pieces read as one
        // holds other data where a later piece should be.
        const uint64_t declaredEnd = offset + 8 + declared;
        return walkChunks(reader, offset + kRiffHeader, declaredEnd, LastChunk::Whole) + 1 >= declaredEnd ? declaredEnd
                                                                                                          : offset;
    }
    // Never filled in by a writer that could not seek back, or larger than
    // the range (a file cut short, or a damaged size): the chunks tell how
    // far the file goes, with the samples or frames of the chunk the range
    // ends in.
    const uint64_t end = walkChunks(reader, offset + kRiffHeader, limit,
                                    streamed ? LastChunk::MayBeUnfinished : LastChunk::MayRunPastEnd);
    return end > offset + kRiffHeader ? end : offset;
}

uint64_t measureRiff(CardRange& reader, AudioKind kind)
{
    uint64_t end = measureRiffList(reader, 0);
    if (end == 0) return 0;
    std::array<uint8_t, kRiffHeader> next{};
    while (kind == AudioKind::Avi && !reader.stopRequested() && reader.read(end, next.data(), next.size()) &&
           same(next.data(), "RIFF") && same(next.data() + 8, "AVIX")) {
        const uint64_t extended = measureRiffList(reader, end);
        if (extended == end) break;
        end = extended;
    }
    return end;
}

// ---- MIDI -------------------------------------------------------------------
// "MThd", u32 BE header length (6 or more), format, track count, division
// (u16 BE each); then one "MTrk" chunk per track: u32 BE length and data.

constexpr uint32_t kMaxMidiHeader = 64;
constexpr size_t kMidiHeader = 14;

bool isMidiHeader(FieldView<kMidiHeader> header)
{
    if (!same(header.data(), "MThd")) return false;
    const uint32_t length = fieldBE<uint32_t, 4>(header);
    const uint16_t format = fieldBE<uint16_t, 8>(header);
    const uint16_t tracks = fieldBE<uint16_t, 10>(header);
    return length >= 6 && length <= kMaxMidiHeader && format <= 2 && tracks >= 1 && (format != 0 || tracks == 1);
}

uint64_t measureMidi(CardRange& reader)
{
    std::array<uint8_t, kMidiHeader> header{};
    if (!reader.read(0, header.data(), header.size()) || !isMidiHeader(header)) return 0;
    const uint16_t tracks = fieldBE<uint16_t, 10>(header);
    uint64_t offset = 8 + uint64_t{fieldBE<uint32_t, 4>(header)};
    uint64_t end = 0;
    std::array<uint8_t, 8> chunk{};
    // Unknown chunks between the tracks are allowed and skipped.
    for (uint16_t found = 0; found < tracks && !reader.stopRequested();) {
        if (!reader.read(offset, chunk.data(), chunk.size()) || !isChunkId(chunk.data())) break;
        const uint64_t next = offset + chunk.size() + fieldBE<uint32_t, 4>(chunk);
        if (next > reader.size()) break;
        if (same(chunk.data(), "MTrk")) {
            ++found;
            end = next;
        }
        offset = next;
    }
    return end;
}

// ---- MP3 --------------------------------------------------------------------
// An optional ID3v2 tag ("ID3", version, flags, synchsafe size), MPEG audio
// frames, and an optional 128-byte ID3v1 tag ("TAG") at the end.

constexpr uint64_t kId3Header = 10;
constexpr uint64_t kId3v1Size = 128;
// A bare frame start counts only with this many frames in a row.
constexpr int kBareFrameRun = 3;
constexpr uint8_t kLayer3 = 1;  // the layer field's value for Layer III

struct FrameHeader {
    uint8_t version = 0;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    uint8_t layer = 0;    // 3 Layer I, 2 Layer II, 1 Layer III
    uint8_t rateIndex = 0;
    uint32_t length = 0;  // bytes, header included

    bool sameStream(const FrameHeader& other) const
    {
        return version == other.version && layer == other.layer && rateIndex == other.rateIndex;
    }
};

std::optional<FrameHeader> parseFrame(const uint8_t* at)
{
    if (at[0] != 0xFF || (at[1] & 0xE0) != 0xE0) return std::nullopt;
    FrameHeader frame;
    frame.version = (at[1] >> 3) & 3;
    frame.layer = (at[1] >> 1) & 3;
    const uint8_t bitrateIndex = at[2] >> 4;
    frame.rateIndex = (at[2] >> 2) & 3;
    const uint32_t padding = (at[2] >> 1) & 1;
    if (frame.version == 1 || frame.layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || frame.rateIndex == 3 ||
        (at[3] & 3) == 2)
        return std::nullopt;
    static constexpr uint16_t kBitrates[2][3][15] = {
        // MPEG-1: Layer III, II, I
        {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}},
        // MPEG-2 and 2.5: Layer III, II, I
        {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}}};
    static constexpr uint32_t kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = frame.version == 3;
    const uint32_t bitrate = kBitrates[mpeg1 ? 0 : 1][frame.layer - 1][bitrateIndex] * 1000u;
    const uint32_t rate = kRates[frame.rateIndex] >> (mpeg1 ? 0 : frame.version == 2 ? 1 : 2);
    if (frame.layer == 3)
        frame.length = (12 * bitrate / rate + padding) * 4;
    else if (frame.layer == 1 && !mpeg1)
        frame.length = 72 * bitrate / rate + padding;
    else
        frame.length = 144 * bitrate / rate + padding;
    if (frame.length < 4) return std::nullopt;
    return frame;
}

// The tag's size, header and footer included, when `at` starts one.
std::optional<uint64_t> id3v2Size(const uint8_t* at)
{
    if (at[0] != 'I' || at[1] != 'D' || at[2] != '3' || at[3] < 2 || at[3] > 4 || at[4] == 0xFF) return std::nullopt;
    uint64_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if (at[i] & 0x80) return std::nullopt;
        size = size << 7 | at[i];
    }
    const bool footer = at[3] == 4 && (at[5] & 0x10);
    return kId3Header + size + (footer ? kId3Header : 0);
}

// Layer III frames begin their side information with a pointer back into
// the bit reservoir of the frames before; a stream's first frame has none
// to point into, so the pointer is 0 there. `at` holds a frame header that
// parseFrame accepted; nothing when the pointer lies past `length`.
std::optional<uint32_t> mainDataBegin(const uint8_t* at, uint32_t length)
{
    const bool crc = (at[1] & 1) == 0;
    const uint32_t sideInfo = 4 + (crc ? 2 : 0);
    if (sideInfo + 2 > length) return std::nullopt;
    const bool mpeg1 = ((at[1] >> 3) & 3) == 3;
    return mpeg1 ? uint32_t{at[sideInfo]} << 1 | at[sideInfo + 1] >> 7 : uint32_t{at[sideInfo]};
}

// Whether a stream of frames without a tag starts at `at`: a sound first
// header, the headers of the next frames that begin within the sector's
// `length` bytes (up to kBareFrameRun frames) sound and of the same stream,
// and either a Layer III first frame with an empty bit reservoir or, for
// Layers I and II, a second header in the sector. Chance bytes inside
// other files (video data, PCM samples) pass one header check now and
// then, but not the chain and the reservoir together.
bool isBareFrameStart(const uint8_t* at, uint32_t length)
{
    const std::optional<FrameHeader> first = parseFrame(at);
    if (!first) return false;
    uint64_t offset = first->length;
    int frames = 1;
    for (; frames < kBareFrameRun && offset + 4 <= length; ++frames) {
        const std::optional<FrameHeader> next = parseFrame(at + offset);
        if (!next || !next->sameStream(*first)) return false;
        offset += next->length;
    }
    if (first->layer == kLayer3) return mainDataBegin(at, length) == 0u;
    return frames >= 2;
}

uint64_t measureMp3(CardRange& reader)
{
    std::array<uint8_t, kId3Header> head{};
    if (!reader.read(0, head.data(), head.size())) return 0;
    const std::optional<uint64_t> tag = id3v2Size(head.data());
    uint64_t offset = tag.value_or(0);
    if (offset > reader.size()) return 0;
    std::optional<FrameHeader> first;
    int frames = 0;
    std::array<uint8_t, 4> bytes{};
    while (!reader.stopRequested() && reader.read(offset, bytes.data(), bytes.size())) {
        const std::optional<FrameHeader> frame = parseFrame(bytes.data());
        if (!frame || (first && !frame->sameStream(*first)) || frame->length > reader.size() - offset) break;
        if (!first) first = frame;
        offset += frame->length;
        ++frames;
    }
    if (!tag && frames < kBareFrameRun) return 0;
    if (frames == 0) return 0;
    std::array<uint8_t, 3> trailer{};
    if (reader.read(offset, trailer.data(), trailer.size()) && trailer[0] == 'T' && trailer[1] == 'A' &&
        trailer[2] == 'G' && offset + kId3v1Size <= reader.size())
        offset += kId3v1Size;
    return offset;
}

}  // namespace

const char* extensionOf(AudioKind kind)
{
    switch (kind) {
    case AudioKind::Avi: return "AVI";
    case AudioKind::Wav: return "WAV";
    case AudioKind::Midi: return "MID";
    case AudioKind::Mp3: return "MP3";
    }
    return "";
}

std::optional<AudioKind> recognise(const uint8_t* sector, uint32_t length)
{
    if (!sector || length < 16) return std::nullopt;
    if (const std::optional<AudioKind> riff = riffKind(sector); riff && isChunkId(sector + kRiffHeader)) return riff;
    if (isMidiHeader(viewAt<kMidiHeader>(sector))) return AudioKind::Midi;
    if (id3v2Size(sector) || isBareFrameStart(sector, length)) return AudioKind::Mp3;
    return std::nullopt;
}

uint64_t measure(AudioKind kind, CardRange& reader)
{
    switch (kind) {
    case AudioKind::Avi:
    case AudioKind::Wav: return measureRiff(reader, kind);
    case AudioKind::Midi: return measureMidi(reader);
    case AudioKind::Mp3: return measureMp3(reader);
    }
    return 0;
}

}  // namespace LkAudio
