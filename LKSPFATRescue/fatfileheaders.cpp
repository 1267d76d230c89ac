/*
 * Decides whether a sector's first bytes fit the file kind that an extension stands for.
 * extensionOf trims the stored bytes to a name, find looks that name up in kExtensions, and
 * beginsKind runs the byte test for the kind in the row found. The constant table is the only
 * thing the functions share, so they can be called in any order.
 */
#include "fatfileheaders.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace {
using Bytes = std::span<const uint8_t>;

enum class Kind { Jpeg, Png, Gif, Bmp, Tiff, IsoMedia, Avi, Wave, ProgramStream, Mp3, Midi, SourcePackets, Transport };

struct Extension {
    std::string_view name;
    Kind kind;
};
// Another extension of a kind listed here needs only a row. A new kind also needs a case in
// beginsKind, or its files fall through to the final false.
constexpr Extension kExtensions[] = {
    {"JPG", Kind::Jpeg},          {"JPE", Kind::Jpeg},          {"MPO", Kind::Jpeg},
    {"THM", Kind::Jpeg},          {"PNG", Kind::Png},           {"GIF", Kind::Gif},
    {"BMP", Kind::Bmp},           {"TIF", Kind::Tiff},          {"CR2", Kind::Tiff},
    {"NEF", Kind::Tiff},          {"ARW", Kind::Tiff},          {"SR2", Kind::Tiff},
    {"SRF", Kind::Tiff},          {"DNG", Kind::Tiff},          {"MP4", Kind::IsoMedia},
    {"MOV", Kind::IsoMedia},      {"M4V", Kind::IsoMedia},      {"M4A", Kind::IsoMedia},
    {"3GP", Kind::IsoMedia},      {"AVI", Kind::Avi},           {"WAV", Kind::Wave},
    {"MPG", Kind::ProgramStream}, {"MPE", Kind::ProgramStream}, {"VOB", Kind::ProgramStream},
    {"MOD", Kind::ProgramStream}, {"MP3", Kind::Mp3},           {"MID", Kind::Midi},
    {"MTS", Kind::SourcePackets}, {"M2T", Kind::Transport},
};

const Extension* find(std::string_view extension)
{
    // The comparison is exact, so "jpg" does not find the row "JPG", and an empty extension finds
    // none.
    const auto at = std::find_if(std::begin(kExtensions), std::end(kExtensions),
                                 [&](const Extension& known) { return known.name == extension; });
    return at == std::end(kExtensions) ? nullptr : at;
}

bool has(Bytes sector, size_t offset, std::string_view text)
{
    // The length is tested before std::equal runs, which keeps the comparison inside a short
    // sector: "AVI " at offset 8 needs at least 12 bytes.
    return offset + text.size() <= sector.size() &&
           std::equal(text.begin(), text.end(), sector.begin() + static_cast<long>(offset),
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

bool hasBytes(Bytes sector, size_t offset, std::initializer_list<uint8_t> bytes)
{
    return offset + bytes.size() <= sector.size() &&
           std::equal(bytes.begin(), bytes.end(), sector.begin() + static_cast<long>(offset));
}

// The top-level boxes an ISO media file (MP4, MOV) may begin with.
bool beginsIsoMedia(Bytes sector)
{
    // The name sits at offset 4 because a box starts with its 32-bit size.
    for (const std::string_view box : {"ftyp", "moov", "mdat", "wide", "free", "skip"})
        if (has(sector, 4, box)) return true;
    return false;
}

// An ID3 tag, or the first MPEG audio frame header: the sync bits, a layer,
// and a bit rate and sample rate that are not the reserved values.
bool beginsMp3(Bytes sector)
{
    if (has(sector, 0, "ID3")) return true;
    // The size test must come first, as bytes 0 to 2 are read below. The mask 0xE0 completes the
    // eleven sync bits. FF FB 90 passes: 0xFB & 0x06 is 2, the upper half of 0x90 is 9, and its
    // sample rate bits are 0. FF D8 fails, since 0xD8 & 0xE0 is 0xC0.
    if (sector.size() < 3 || sector[0] != 0xFF || (sector[1] & 0xE0) != 0xE0) return false;
    const bool layer = (sector[1] & 0x06) != 0;
    const bool bitRate = (sector[2] >> 4) != 0x0F;
    const bool sampleRate = ((sector[2] >> 2) & 0x03) != 0x03;
    return layer && bitRate && sampleRate;
}

// Three packets in a row, each starting with the sync byte 0x47.
bool packetsAt(Bytes sector, size_t first, size_t packet)
{
    // The furthest byte tested is 4 + 2 * 192 = 388, or 376 for packets of 188 bytes, so one
    // sector of 512 bytes is enough.
    for (size_t i = 0; i < 3; ++i)
        if (!hasBytes(sector, first + i * packet, {0x47})) return false;
    return true;
}

bool beginsKind(Kind kind, Bytes sector)
{
    switch (kind) {
    case Kind::Jpeg: return hasBytes(sector, 0, {0xFF, 0xD8, 0xFF});
    case Kind::Png: return hasBytes(sector, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    case Kind::Gif: return has(sector, 0, "GIF87a") || has(sector, 0, "GIF89a");
    // "BM" and the two reserved words, which are 0.
    case Kind::Bmp: return has(sector, 0, "BM") && hasBytes(sector, 6, {0, 0, 0, 0});
    case Kind::Tiff: return hasBytes(sector, 0, {'I', 'I', 0x2A, 0}) || hasBytes(sector, 0, {'M', 'M', 0, 0x2A});
    case Kind::IsoMedia: return beginsIsoMedia(sector);
    case Kind::Avi: return has(sector, 0, "RIFF") && has(sector, 8, "AVI ");
    case Kind::Wave: return has(sector, 0, "RIFF") && has(sector, 8, "WAVE");
    case Kind::ProgramStream: return hasBytes(sector, 0, {0x00, 0x00, 0x01, 0xBA});
    case Kind::Mp3: return beginsMp3(sector);
    case Kind::Midi: return has(sector, 0, "MThd");
    // Each 188-byte packet follows a 4-byte header here, which gives the first offset 4 and the
    // step 192.
    case Kind::SourcePackets: return packetsAt(sector, 4, 192);
    case Kind::Transport: return packetsAt(sector, 0, 188);
    }
    return false;
}
}  // namespace

namespace FatFileHeaders {
std::string_view extensionOf(std::span<const uint8_t, 3> stored)
{
    // The result points into `stored` and copies nothing, so those bytes must outlive it. "TS "
    // gives "TS", and three spaces give an empty view.
    std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    return text;
}

bool knows(std::string_view extension) { return find(extension) != nullptr; }

bool begins(std::string_view extension, std::span<const uint8_t> sector)
{
    const Extension* known = find(extension);
    return known && beginsKind(known->kind, sector);
}
}  // namespace FatFileHeaders
