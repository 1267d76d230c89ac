// Small files shaped like camera raw files, built with TiffBuilder: each
// holds its maker's tags and structures, and the structure that reaches
// furthest is the one the case is about.
#pragma once

#include <string>

#include "plugintesting.h"
#include "tiffbuilder.h"
#include "tifftags.h"

namespace RawSamples {
using PluginTesting::Bytes;
using PluginTesting::randomBytes;

using namespace Tiff;

inline uint32_t u32(size_t value) { return static_cast<uint32_t>(value); }

// Nikon, big-endian: a thumbnail strip in IFD0, the raw data in a sub-IFD,
// and the preview JPEG at the end reached only through the maker note's own
// TIFF header and its preview IFD.
inline Bytes nef(const Bytes& jpeg)
{
    TiffBuilder tiff(true);
    const Bytes thumbnail = randomBytes(900, 21);
    const size_t thumbnailAt = tiff.append(thumbnail);
    const size_t rawAt = tiff.append(randomBytes(6000, 22));
    const size_t rawIfd =
        tiff.directory({tiff.longs(256, {160}), tiff.longs(257, {120}), tiff.longs(kStripOffsets, {u32(rawAt)}),
                        tiff.longs(kStripByteCounts, {6000})});
    const Bytes noteHeader{'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    const size_t noteAt = tiff.append(noteHeader);
    const size_t origin = noteAt + 10;
    const size_t noteIfd = tiff.directory(
        {tiff.bytes(0x0001, TiffBuilder::kUndefined, {'0', '2', '1', '0'}), tiff.longs(kNikonPreviewIfd, {0})}, origin);
    const size_t exif =
        tiff.directory({TiffBuilder::existing(kMakerNote, TiffBuilder::kUndefined, u32(noteHeader.size()), noteAt),
                        TiffBuilder::ascii(36867, "2024:05:01 10:00:00")});
    const size_t ifd0 = tiff.directory(
        {TiffBuilder::ascii(kMake, "NIKON CORPORATION"), TiffBuilder::ascii(kModel, "NIKON D90"),
         tiff.longs(kStripOffsets, {u32(thumbnailAt)}), tiff.longs(kStripByteCounts, {u32(thumbnail.size())}),
         tiff.longs(kSubIfds, {u32(rawIfd)}), tiff.longs(kExifIfd, {u32(exif)})});
    tiff.setFirst(u32(ifd0));
    const size_t previewIfd =
        tiff.directory({tiff.longs(kJpegOffset, {0}), tiff.longs(kJpegLength, {u32(jpeg.size())})}, origin);
    tiff.put32(tiff.valueOf(noteIfd, kNikonPreviewIfd), u32(previewIfd - origin));
    const size_t jpegAt = tiff.append(jpeg);
    tiff.put32(tiff.valueOf(previewIfd, kJpegOffset), u32(jpegAt - origin));
    return tiff.bytes();
}

// Canon, little-endian, "CR" version 2 after the header: four IFDs in a
// chain (preview strip, thumbnail JPEG, RGB strip, raw strip), a maker note
// that is an IFD at its start, and the raw data of the fourth IFD last.
inline Bytes cr2(const Bytes& jpeg)
{
    TiffBuilder tiff(false, {'C', 'R', 2, 0, 0, 0, 0, 0});
    const size_t previewAt = tiff.append(jpeg);
    const Bytes thumbnail = randomBytes(700, 31);
    const size_t thumbnailAt = tiff.append(thumbnail);
    const size_t rgbAt = tiff.append(randomBytes(1200, 32));
    const size_t note = tiff.directory({tiff.shorts(0x0001, {1, 2, 3, 4, 5, 6, 7, 8})});
    const uint32_t noteBytes = u32(tiff.bytes().size() - note);
    const size_t exif = tiff.directory({TiffBuilder::existing(kMakerNote, TiffBuilder::kUndefined, noteBytes, note)});
    const size_t ifd3 = tiff.directory({tiff.shorts(259, {6}), tiff.longs(kStripOffsets, {0}),
                                        tiff.longs(kStripByteCounts, {8000}), tiff.shorts(0xC640, {1, 2000, 2000})});
    tiff.put32(12, u32(ifd3));
    const size_t ifd2 = tiff.directory({tiff.longs(kStripOffsets, {u32(rgbAt)}), tiff.longs(kStripByteCounts, {1200})});
    const size_t ifd1 =
        tiff.directory({tiff.longs(kJpegOffset, {u32(thumbnailAt)}), tiff.longs(kJpegLength, {u32(thumbnail.size())})});
    const size_t ifd0 =
        tiff.directory({TiffBuilder::ascii(kMake, "Canon"), TiffBuilder::ascii(kModel, "Canon EOS 5D Mark II"),
                        tiff.longs(kStripOffsets, {u32(previewAt)}), tiff.longs(kStripByteCounts, {u32(jpeg.size())}),
                        tiff.longs(kExifIfd, {u32(exif)})});
    tiff.setFirst(u32(ifd0));
    tiff.setNext(ifd0, u32(ifd1));
    tiff.setNext(ifd1, u32(ifd2));
    tiff.setNext(ifd2, u32(ifd3));
    const size_t rawAt = tiff.append(randomBytes(8000, 33));
    tiff.put32(tiff.valueOf(ifd3, kStripOffsets), u32(rawAt));
    return tiff.bytes();
}

// Sony, little-endian: a preview strip, a maker note after its "SONY DSC"
// signature, a private IFD (tag 0x7200), and the raw data in four tiles of
// a sub-IFD, the last of them ending the file.
inline Bytes sony(const std::string& model, const Bytes& jpeg)
{
    TiffBuilder tiff(false);
    const size_t previewAt = tiff.append(jpeg);
    const Bytes noteHeader{'S', 'O', 'N', 'Y', ' ', 'D', 'S', 'C', ' ', 0, 0, 0};
    const size_t noteAt = tiff.append(noteHeader);
    tiff.directory({tiff.longs(0x2001, {1, 2, 3})});
    const size_t noteEnd = tiff.bytes().size();
    const size_t privateIfd = tiff.directory({tiff.longs(0x7201, {0x10, 0x20, 0x30})});
    const size_t exif =
        tiff.directory({TiffBuilder::existing(kMakerNote, TiffBuilder::kUndefined, u32(noteEnd - noteAt), noteAt)});
    const size_t rawIfd =
        tiff.directory({tiff.longs(322, {64}), tiff.longs(323, {64}), tiff.longs(kTileOffsets, {0, 0, 0, 0}),
                        tiff.longs(kTileByteCounts, {3000, 3000, 3000, 2500})});
    const size_t ifd0 =
        tiff.directory({TiffBuilder::ascii(kMake, "SONY"), TiffBuilder::ascii(kModel, model),
                        tiff.longs(kStripOffsets, {u32(previewAt)}), tiff.longs(kStripByteCounts, {u32(jpeg.size())}),
                        tiff.longs(kSubIfds, {u32(rawIfd)}), tiff.longs(kSonyPrivateIfd, {u32(privateIfd)}),
                        tiff.longs(kExifIfd, {u32(exif)})});
    tiff.setFirst(u32(ifd0));
    const size_t tile = tiff.append(randomBytes(11500, 41));
    const size_t tilesAt = tiff.valueOf(rawIfd, kTileOffsets);
    const uint32_t starts[] = {u32(tile + 3000), u32(tile), u32(tile + 9000), u32(tile + 6000)};
    for (size_t i = 0; i < 4; ++i) tiff.put32(tilesAt + 4 * i, starts[i]);
    const size_t countsAt = tiff.valueOf(rawIfd, kTileByteCounts);
    const uint32_t counts[] = {3000, 3000, 2500, 3000};
    for (size_t i = 0; i < 4; ++i) tiff.put32(countsAt + 4 * i, counts[i]);
    return tiff.bytes();
}

// A DNG made from a Nikon camera's file: the maker's name stays, the file
// is no maker raw.
inline Bytes dng()
{
    TiffBuilder tiff(false);
    const size_t rawAt = tiff.append(randomBytes(4000, 51));
    const size_t ifd0 = tiff.directory({TiffBuilder::ascii(kMake, "NIKON CORPORATION"),
                                        tiff.longs(kStripOffsets, {u32(rawAt)}), tiff.longs(kStripByteCounts, {4000}),
                                        TiffBuilder::bytes(kDngVersion, TiffBuilder::kByte, {1, 4, 0, 0})});
    tiff.setFirst(u32(ifd0));
    return tiff.bytes();
}

// A plain TIFF whose second IFD holds an old-style JPEG thumbnail last.
inline Bytes tifWithThumbnail(const Bytes& jpeg)
{
    TiffBuilder tiff(false);
    const size_t stripAt = tiff.append(randomBytes(2048, 61));
    const size_t ifd1 = tiff.directory({tiff.longs(kJpegOffset, {0}), tiff.longs(kJpegLength, {u32(jpeg.size())})});
    const size_t ifd0 =
        tiff.directory({tiff.longs(kStripOffsets, {u32(stripAt)}), tiff.longs(kStripByteCounts, {2048})});
    tiff.setFirst(u32(ifd0));
    tiff.setNext(ifd0, u32(ifd1));
    tiff.put32(tiff.valueOf(ifd1, kJpegOffset), u32(tiff.append(jpeg)));
    return tiff.bytes();
}
}  // namespace RawSamples
