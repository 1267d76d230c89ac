// Files for the preview tests: pictures written by Qt or made by ffmpeg, and
// a raw-like TIFF carrying a JPEG preview.
#pragma once

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runcommand.h"
#include "tiffimage.h"

inline void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A picture of one colour, encoded as `format` ("PNG", "JPG").
inline std::string encodedPicture(int width, int height, const QColor& colour, const char* format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

// A camera-raw-like TIFF: the first directory holds an uncompressed 16 x 16
// "raw" image, its sub-directory the JPEG preview `jpeg`.
inline std::string rawWithPreview(const std::string& jpeg, bool bigEndian = false)
{
    TiffImage tiff(bigEndian);
    constexpr uint32_t kRawAt = 512, kRawLength = 16 * 16 * 2, kJpegAt = kRawAt + kRawLength;
    tiff.ifd(8, {{256, 3, 1, 16},
                 {257, 3, 1, 16},
                 shortField(259, 1),
                 longField(273, kRawAt),
                 longField(279, kRawLength),
                 longField(330, 200)});
    tiff.ifd(200, {shortField(259, 6), longField(513, kJpegAt), longField(514, static_cast<uint32_t>(jpeg.size()))});
    tiff.data(kRawAt, kRawLength, 0x40);
    tiff.append(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
    return std::string(tiff.bytes().begin(), tiff.bytes().end());
}

// Runs ffmpeg quietly with its encoders on one thread (the output file is the
// last argument), so that the files are the same on every machine; false when
// ffmpeg is missing or fails.
inline bool ffmpeg(std::vector<std::string> args)
{
    if (!haveTool("ffmpeg") || args.empty()) return false;
    args.insert(args.end() - 1, {"-threads", "1"});
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    std::string errors;
    return runCommand(args, &errors).status == 0;
}
