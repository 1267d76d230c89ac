/*
 * Recognises PNG, GIF, BMP and ICO files from their first bytes and works out how long each one
 * is. recognise looks only at the sector it is given; measure then walks the structure through the
 * card range and expects the kind that recognise returned, since the PNG and GIF walks do not
 * check the signature again. A size is returned only when the file's structure ends inside the
 * range; damage, a failed read or a cut-off file gives nothing.
 */
#include "imageformats.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cardrange.h"
#include "lkspcommon/fieldview.h"

namespace {
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kPngMaxChunkLength = 0x7FFFFFFF;
constexpr size_t kPngChunkOverhead = 12;  // length, type, CRC
// 8 signature bytes, 4 of length, 4 of type and the 13 data bytes of IHDR.
constexpr size_t kPngStartSize = 29;      // signature and IHDR chunk up to its interlace byte
constexpr size_t kGifHeaderSize = 13;     // signature and logical screen descriptor
constexpr uint8_t kGifImage = 0x2C;
constexpr uint8_t kGifExtension = 0x21;
constexpr uint8_t kGifTrailer = 0x3B;
constexpr size_t kBmpFileHeaderSize = 14;
// The image size field starts at byte 34 and is 4 bytes long.
constexpr size_t kBmpHeaderBytesNeeded = 38;  // through the image size field of the info header
constexpr size_t kIcoHeaderSize = 6;
constexpr size_t kIcoEntrySize = 16;
// Icons hold a handful of images; a larger count is taken for chance bytes.
constexpr uint16_t kIcoMaxImages = 256;
constexpr uint32_t kBitmapInfoHeaderSize = 40;

bool isChunkTypeByte(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isPixelDepth(uint16_t bits)
{
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// ---- PNG: signature, an IHDR chunk first, then chunks up to IEND.

bool isPngStart(const uint8_t* data, size_t length)
{
    // The length test comes first because the fields below are read at fixed positions up to byte
    // 28.
    if (length < kPngStartSize || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) return false;
    const FieldView<kPngStartSize> start = viewAt<kPngStartSize>(data);
    if (fieldBE<uint32_t, 8>(start) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
    const uint32_t width = fieldBE<uint32_t, 16>(start);
    const uint32_t height = fieldBE<uint32_t, 20>(start);
    const uint8_t depth = data[24];
    const uint8_t colour = data[25];
    return width != 0 && height != 0 && width <= kPngMaxChunkLength && height <= kPngMaxChunkLength &&
           (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) &&
           (colour == 0 || colour == 2 || colour == 3 || colour == 4 || colour == 6) && data[26] == 0 &&
           data[27] == 0 && data[28] <= 1;
}

// Hops from chunk to chunk by their lengths, without reading chunk data or checking CRCs. The IHDR
// chunk at 8 with 13 data bytes leads to 8 + 12 + 13 = 33. Each step moves at least 12 bytes on,
// so the walk ends at IEND, at a bad chunk or at the end of the range.
std::optional<uint64_t> measurePng(CardRange& range)
{
    uint64_t offset = sizeof kPngSignature;
    std::array<uint8_t, 8> chunk{};
    while (range.read(offset, chunk.data(), chunk.size())) {
        const uint32_t length = fieldBE<uint32_t, 0>(chunk);
        // Requiring four letters as the type stops the walk soon after it runs into bytes that are
        // not PNG, as when the file is fragmented.
        if (length > kPngMaxChunkLength || !std::all_of(chunk.begin() + 4, chunk.end(), isChunkTypeByte))
            return std::nullopt;
        const uint64_t next = offset + kPngChunkOverhead + length;
        // Checked before IEND is accepted, so a final chunk whose CRC lies past the range does not
        // count as a whole file.
        if (next > range.size()) return std::nullopt;
        if (std::memcmp(chunk.data() + 4, "IEND", 4) == 0) return next;
        offset = next;
    }
    return std::nullopt;
}

// ---- GIF: header, optional global colour table, then images and
// extensions, each ending in a run of sub-blocks, up to the trailer.

bool isGifStart(const uint8_t* data, size_t length)
{
    if (length < kGifHeaderSize) return false;
    if (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0) return false;
    const FieldView<kGifHeaderSize> header = viewAt<kGifHeaderSize>(data);
    return fieldLE<uint16_t, 6>(header) != 0 && fieldLE<uint16_t, 8>(header) != 0;
}

// The top bit says whether a table follows, the low three bits give its size as a power of two, at
// 3 bytes a colour. Flags 0x80 give 2 colours or 6 bytes, 0x87 give 256 colours or 768 bytes.
uint64_t colourTableBytes(uint8_t flags) { return (flags & 0x80) ? uint64_t{3} << ((flags & 7) + 1) : 0; }

// Moves `offset` past a run of sub-blocks and its zero terminator.
bool skipSubBlocks(CardRange& range, uint64_t& offset)
{
    uint8_t length = 0;
    do {
        if (!range.read(offset, &length, 1)) return false;
        // The length byte counts itself in, so the terminator moves the offset by 1. The bytes 3,
        // a, b, c, 0 advance it by 4 and then by 1.
        offset += 1 + length;
    } while (length != 0);
    return true;
}

std::optional<uint64_t> measureGif(CardRange& range)
{
    std::array<uint8_t, kGifHeaderSize> header{};
    if (!range.read(0, header.data(), header.size())) return std::nullopt;
    // Byte 10 holds the flags of the global colour table, which sits between the header and the
    // first block.
    uint64_t offset = kGifHeaderSize + colourTableBytes(header[10]);
    uint8_t introducer = 0;
    while (range.read(offset, &introducer, 1)) {
        if (introducer == kGifTrailer) return offset + 1;
        if (introducer == kGifExtension) {
            // The fixed part of an extension carries its own length byte, so it is skipped as a
            // sub-block. A graphic control extension takes 2 + 5 + 1 = 8 bytes.
            offset += 2;  // introducer and label
        } else if (introducer == kGifImage) {
            // The descriptor is read again from its introducer, which makes the local colour
            // table's flags byte 9.
            std::array<uint8_t, 10> descriptor{};
            if (!range.read(offset, descriptor.data(), descriptor.size())) return std::nullopt;
            offset += descriptor.size() + colourTableBytes(descriptor[9]);
            uint8_t codeSize = 0;
            // The LZW minimum code size stands before the image's sub-blocks. GIF codes are at
            // most 12 bits long, so a larger value means the walk has lost its place.
            if (!range.read(offset, &codeSize, 1) || codeSize == 0 || codeSize > 12) return std::nullopt;
            offset += 1;
        } else {
            return std::nullopt;
        }
        if (!skipSubBlocks(range, offset)) return std::nullopt;
    }
    return std::nullopt;
}

// ---- BMP: the size in the file header, checked against the info header
// and the pixel data it announces.

std::optional<uint64_t> bmpFileSize(const uint8_t* data, size_t length)
{
    // The one test of length covers both header layouts below, whose last field ends at byte 38.
    if (length < kBmpHeaderBytesNeeded) return std::nullopt;
    const FieldView<kBmpHeaderBytesNeeded> header = viewAt<kBmpHeaderBytesNeeded>(data);
    // Two letters alone match by chance too often, so the reserved bytes after the size must be
    // zero as well.
    if (data[0] != 'B' || data[1] != 'M' || fieldLE<uint32_t, 6>(header) != 0) return std::nullopt;
    const uint64_t fileSize = fieldLE<uint32_t, 2>(header);
    const uint64_t pixelOffset = fieldLE<uint32_t, 10>(header);
    const uint32_t infoSize = fieldLE<uint32_t, 14>(header);
    uint64_t width = 0, height = 0;
    uint16_t planes = 0, bits = 0;
    uint32_t compression = 0, imageSize = 0;
    // The 12-byte header has 16-bit dimensions and no compression or image size field; those stay
    // 0, which means uncompressed.
    if (infoSize == 12) {
        width = fieldLE<uint16_t, 18>(header);
        height = fieldLE<uint16_t, 20>(header);
        planes = fieldLE<uint16_t, 22>(header);
        bits = fieldLE<uint16_t, 24>(header);
    } else if (infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 64 || infoSize == 108 ||
               infoSize == 124) {
        const int32_t signedWidth = fieldLE<int32_t, 18>(header);
        const int32_t signedHeight = fieldLE<int32_t, 22>(header);
        if (signedWidth <= 0) return std::nullopt;
        width = static_cast<uint64_t>(signedWidth);
        // A negative height marks rows stored from the top down. It is widened before the sign is
        // turned, because the lowest 32-bit value has no positive counterpart in 32 bits.
        height = static_cast<uint64_t>(signedHeight < 0 ? -int64_t{signedHeight} : int64_t{signedHeight});
        planes = fieldLE<uint16_t, 26>(header);
        bits = fieldLE<uint16_t, 28>(header);
        compression = fieldLE<uint32_t, 30>(header);
        imageSize = fieldLE<uint32_t, 34>(header);
    } else {
        return std::nullopt;
    }
    if (width == 0 || height == 0 || planes != 1 || compression > 6) return std::nullopt;
    // Compressions 4 and 5 hold an embedded JPEG or PNG with no pixel depth.
    const bool embedded = compression == 4 || compression == 5;
    if (!(isPixelDepth(bits) || (embedded && bits == 0))) return std::nullopt;
    const uint64_t headersEnd = kBmpFileHeaderSize + infoSize;
    if (pixelOffset < headersEnd || pixelOffset >= fileSize) return std::nullopt;
    // Uncompressed rows are padded to 4 bytes; the pixels must fit in the file.
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
    uint64_t pixelBytes = imageSize;
    if (uncompressed) {
        // Rounds the row's bits up to whole 32-bit words: 10 pixels of 24 bits are 240 bits, (240
        // + 31) / 32 = 8 words, so 32 bytes. The result is not 0, as width and depth have both
        // been checked, so the division below is sound.
        const uint64_t rowBytes = (width * bits + 31) / 32 * 4;
        if (height > (fileSize - pixelOffset) / rowBytes) return std::nullopt;
        pixelBytes = rowBytes * height;
    }
    // Uncompressed files may leave imageSize at 0, since their pixel bytes were computed above;
    // for the other compressions it is the sole measure and must be set. With 32-byte rows, 2 rows
    // and pixels at 54, the file size must be at least 118.
    if (pixelBytes == 0 || pixelBytes > fileSize - pixelOffset || imageSize > fileSize - pixelOffset)
        return std::nullopt;
    return fileSize;
}

std::optional<uint64_t> measureBmp(CardRange& range)
{
    std::array<uint8_t, kBmpHeaderBytesNeeded> header{};
    if (!range.read(0, header.data(), header.size())) return std::nullopt;
    const std::optional<uint64_t> size = bmpFileSize(header.data(), header.size());
    // The header states the size by itself, so this is where a file longer than its range is
    // turned down.
    if (!size || *size > range.size()) return std::nullopt;
    return size;
}

// ---- ICO: a directory of images, each a PNG or a headerless bitmap; the
// file ends with the image that ends last.

struct IcoEntry {
    uint32_t bytes = 0;
    uint32_t offset = 0;
};

// Gives the place of one image, or nothing if the entry is implausible. Image data must start
// after the whole directory: with 2 images, not before 6 + 2 * 16 = 38.
std::optional<IcoEntry> icoEntry(FieldView<kIcoEntrySize> at, uint16_t imageCount)
{
    const uint16_t planes = fieldLE<uint16_t, 4>(at);
    const uint16_t bits = fieldLE<uint16_t, 6>(at);
    const IcoEntry entry{fieldLE<uint32_t, 8>(at), fieldLE<uint32_t, 12>(at)};
    if (at[3] != 0 || planes > 1 || !(bits == 0 || isPixelDepth(bits)) || entry.bytes == 0 ||
        entry.offset < kIcoHeaderSize + uint64_t{kIcoEntrySize} * imageCount)
        return std::nullopt;
    return entry;
}

bool isIcoStart(const uint8_t* data, size_t length)
{
    if (length < kIcoHeaderSize + kIcoEntrySize) return false;
    const FieldView<kIcoHeaderSize> header = viewAt<kIcoHeaderSize>(data);
    // Type 1 is an icon; cursors share this layout under type 2 and are not accepted.
    if (fieldLE<uint16_t, 0>(header) != 0 || fieldLE<uint16_t, 2>(header) != 1) return false;
    const uint16_t count = fieldLE<uint16_t, 4>(header);
    if (count == 0 || count > kIcoMaxImages) return false;
    // One sector may not hold the full directory: 512 bytes show (512 - 6) / 16 = 31 entries.
    // measureIco checks the rest once it can read from the range.
    const size_t visible = std::min<size_t>(count, (length - kIcoHeaderSize) / kIcoEntrySize);
    for (size_t i = 0; i < visible; ++i)
        if (!icoEntry(viewAt<kIcoEntrySize>(data + kIcoHeaderSize + i * kIcoEntrySize), count)) return false;
    return true;
}

// Bitmaps inside an icon have no file header, so they begin directly with the info header's size
// field.
bool isIcoImageStart(const std::array<uint8_t, sizeof kPngSignature>& start)
{
    return std::memcmp(start.data(), kPngSignature, sizeof kPngSignature) == 0 ||
           fieldLE<uint32_t, 0>(start) == kBitmapInfoHeaderSize;
}

std::optional<uint64_t> measureIco(CardRange& range)
{
    std::array<uint8_t, kIcoHeaderSize> header{};
    if (!range.read(0, header.data(), header.size())) return std::nullopt;
    const uint16_t count = fieldLE<uint16_t, 4>(header);
    // The count is checked before it sizes the directory buffer, which keeps that to 4096 bytes.
    if (count == 0 || count > kIcoMaxImages) return std::nullopt;
    std::vector<uint8_t> directory(size_t{count} * kIcoEntrySize);
    if (!range.read(kIcoHeaderSize, directory.data(), directory.size())) return std::nullopt;
    uint64_t end = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* at = directory.data() + size_t{i} * kIcoEntrySize;
        const std::optional<IcoEntry> entry = icoEntry(viewAt<kIcoEntrySize>(at), count);
        std::array<uint8_t, sizeof kPngSignature> imageStart{};
        // The sum is made in 64 bits, as two 32-bit fields could wrap and appear to fit. One bad
        // entry rejects the icon, even if the others are sound.
        if (!entry || uint64_t{entry->offset} + entry->bytes > range.size() ||
            !range.read(entry->offset, imageStart.data(), imageStart.size()) || !isIcoImageStart(imageStart))
            return std::nullopt;
        // Images need not be stored in directory order. If the first covers 1000 to 1200 and the
        // second 38 to 1000, the file ends at 1200.
        end = std::max(end, uint64_t{entry->offset} + entry->bytes);
    }
    return end;
}
}  // namespace

namespace ImageFormats {
// The first match wins. BMP has no separate start check, so its full header validation serves here
// and again in measureBmp.
std::optional<Kind> recognise(const uint8_t* sector, uint32_t length)
{
    if (!sector) return std::nullopt;
    if (isPngStart(sector, length)) return Kind::Png;
    if (isGifStart(sector, length)) return Kind::Gif;
    if (bmpFileSize(sector, length)) return Kind::Bmp;
    if (isIcoStart(sector, length)) return Kind::Ico;
    return std::nullopt;
}

std::optional<uint64_t> measure(Kind kind, CardRange& range)
{
    switch (kind) {
    case Kind::Png: return measurePng(range);
    case Kind::Gif: return measureGif(range);
    case Kind::Bmp: return measureBmp(range);
    case Kind::Ico: return measureIco(range);
    }
    // Reached only by a value outside the enumeration.
    return std::nullopt;
}

const char* extension(Kind kind)
{
    switch (kind) {
    case Kind::Png: return "PNG";
    case Kind::Gif: return "GIF";
    case Kind::Bmp: return "BMP";
    case Kind::Ico: return "ICO";
    }
    return "";
}
}  // namespace ImageFormats
