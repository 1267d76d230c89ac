#include "isomedia.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lkspcommon/fieldview.h"
#include "isosamples.h"

namespace IsoMedia {
namespace {
constexpr size_t kBoxHeader = 8;
constexpr size_t kLargeBoxHeader = 16;

struct Box {
    uint64_t size = 0;  // header included
    char type[4] = {};

    bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

bool isPrintableType(const uint8_t* type)
{
    return std::all_of(type, type + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// Types that may open an old QuickTime file that has no "ftyp".
bool isQuickTimeOpening(const Box& box) { return box.is("moov") || box.is("mdat") || box.is("wide") || box.is("free"); }

// Top-level types that may follow once "moov" and "mdat" are both seen.
// Only these extend the file then, so that printable garbage after the
// file is not taken for one more box.
bool isKnownTrailingType(const Box& box)
{
    for (const char* type : {"free", "skip", "wide", "uuid", "meta", "moof", "mfra", "mdat", "udta", "sidx", "styp",
                             "emsg", "prft", "pdin", "moov"})
        if (box.is(type)) return true;
    return false;
}

// The box at `offset`, when its header is sound and it lies wholly within
// the `available` bytes from there; a size of 0 runs to the end.
std::optional<Box> boxAt(CardRange& bytes, uint64_t offset)
{
    const uint64_t available = bytes.size() - offset;
    std::array<uint8_t, kLargeBoxHeader> header{};
    if (available < kBoxHeader || !bytes.read(offset, header.data(), kBoxHeader)) return std::nullopt;
    if (!isPrintableType(header.data() + 4)) return std::nullopt;
    Box box;
    std::memcpy(box.type, header.data() + 4, 4);
    const uint32_t size = fieldBE<uint32_t, 0>(header);
    if (size == 0) {
        box.size = available;
    } else if (size == 1) {
        if (available < kLargeBoxHeader || !bytes.read(offset + kBoxHeader, header.data() + kBoxHeader, 8))
            return std::nullopt;
        box.size = fieldBE<uint64_t, kBoxHeader>(header);
        if (box.size < kLargeBoxHeader) return std::nullopt;
    } else {
        if (size < kBoxHeader) return std::nullopt;
        box.size = size;
    }
    if (box.size > available) return std::nullopt;
    return box;
}

const char* extensionOf(CardRange& bytes, const Box& first)
{
    uint8_t brand[4] = {};
    if (!first.is("ftyp")) return "MOV";
    if (first.size >= kBoxHeader + 4 && bytes.read(kBoxHeader, brand, 4) && std::memcmp(brand, "qt  ", 4) == 0)
        return "MOV";
    return "MP4";
}
}  // namespace

bool isFileStart(const uint8_t* data, size_t length)
{
    if (!data || length < kBoxHeader || !isPrintableType(data + 4)) return false;
    Box box;
    std::memcpy(box.type, data + 4, 4);
    const uint32_t size = fieldBE<uint32_t, 0>(viewAt<kBoxHeader>(data));
    if (box.is("ftyp")) return size >= kBoxHeader + 8 && size <= length;  // brand and version at least
    return isQuickTimeOpening(box) && (size == 1 || size >= kBoxHeader);
}

std::optional<FoundFile> walk(CardRange& bytes)
{
    const std::optional<Box> first = boxAt(bytes, 0);
    if (!first || !(first->is("ftyp") || isQuickTimeOpening(*first))) return std::nullopt;
    bool sawMovie = false;
    bool sawMediaData = false;
    uint64_t end = 0;
    uint64_t movieAt = 0;
    uint64_t movieSize = 0;
    for (std::optional<Box> box = first; box; box = boxAt(bytes, end)) {
        if (bytes.stopRequested()) return std::nullopt;
        if (sawMovie && sawMediaData && !isKnownTrailingType(*box)) break;
        if (end > 0 && box->is("ftyp")) break;  // the next file starts here
        if (!sawMovie && box->is("moov")) {
            movieAt = end;
            movieSize = box->size;
        }
        sawMovie = sawMovie || box->is("moov");
        sawMediaData = sawMediaData || box->is("mdat");
        end += box->size;
    }
    if (!sawMovie || !sawMediaData) return std::nullopt;
    // The boxes follow each other to the end; the video samples must lie
    // where the movie box puts them too.
    if (!videoSamplesHold(bytes, movieAt, movieSize, end)) return std::nullopt;
    return FoundFile{end, extensionOf(bytes, *first)};
}
}  // namespace IsoMedia
