// Times the AVCHD carver on a large card image beside a plain sequential
// read of the same image, both through LkSectorStream and from the page
// cache (the image is read once before timing), so that the difference is
// the carver's own cost.
//
//   build/bench/avchd_bench [MiB] [image]
//   build/bench/avchd_bench pieces [count]
//   build/bench/avchd_bench muxed [MiB]
//   build/bench/avchd_bench empty [MiB]
//
// The second form times the AVCHD phase on a card where camcorder streams
// are broken into `count` (100000 unless given) pieces of 2 KiB between
// 2 KiB of noise, in recording order: the join passes get that many
// fragments. The third uses streams as ffmpeg muxes them at a constant mux
// rate (see muxedstream.h) instead of the hand-built ones; the fourth a card
// of noise alone, with no stream at all.
//
// The image (1024 MiB unless given; in the temporary folder unless named) is
// made of camcorder streams of about 8 MiB between stretches of random data,
// so that both the run search and the run extension are timed. It is deleted
// afterwards unless it was named.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lkspavchd/avchdrescue.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "muxedstream.h"
#include "lkspavchd/spacebitmap.h"
#include "teststream.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kReadSectors = 2048;  // 1 MiB a read

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Streams and random gaps, written in 1 MiB pieces.
void makeImage(const std::string& path, uint64_t bytes)
{
    StreamSpec spec;
    spec.groups = 170;
    const std::vector<uint8_t> stream = buildStream(spec).bytes;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(7);
    std::vector<uint8_t> gap(4 * kMiB);
    uint64_t written = 0;
    bool streamNext = false;
    while (written < bytes) {
        if (streamNext) {
            const uint64_t length = std::min<uint64_t>(stream.size(), bytes - written);
            out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(length));
            written += length;
        } else {
            for (size_t at = 0; at + 8 <= gap.size(); at += 8) {
                const uint64_t value = random();
                std::memcpy(gap.data() + at, &value, 8);
            }
            // Gaps of whole sectors keep every stream sector-aligned.
            const uint64_t length = std::min<uint64_t>((1 + random() % 4) * kMiB, bytes - written);
            out.write(reinterpret_cast<const char*>(gap.data()), static_cast<std::streamsize>(length));
            written += length;
        }
        streamNext = !streamNext;
    }
}

// ffmpeg's streams (both frame-rate families and mux rates) between
// stretches of noise, or noise alone.
void makeMuxedImage(const std::string& path, uint64_t bytes, bool withStreams)
{
    std::vector<std::vector<uint8_t>> streams;
    if (withStreams) {
        for (const bool pal : {true, false}) {
            MuxedStreamSpec spec;
            spec.fpsNum = pal ? 25 : 30000;
            spec.fpsDen = pal ? 1 : 1001;
            spec.gopLength = pal ? 13 : 15;
            spec.gops = 8;
            spec.muxRate = pal ? 17000000 : 24000000;
            spec.hdmvRegistration = pal;
            streams.push_back(muxedStream(spec));
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(5);
    std::vector<uint8_t> gap(4 * kMiB);
    uint64_t written = 0;
    for (size_t n = 0; written < bytes; ++n) {
        for (size_t at = 0; at + 8 <= gap.size(); at += 8) {
            const uint64_t value = random();
            std::memcpy(gap.data() + at, &value, 8);
        }
        const uint64_t gapLength = std::min<uint64_t>((1 + random() % 4) * kMiB, bytes - written);
        out.write(reinterpret_cast<const char*>(gap.data()), static_cast<std::streamsize>(gapLength));
        written += gapLength;
        if (streams.empty() || written >= bytes) continue;
        const std::vector<uint8_t>& stream = streams[n % streams.size()];
        const uint64_t length = std::min<uint64_t>(stream.size(), bytes - written) / 512 * 512;
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(length));
        written += length;
    }
}

// Streams in 2 KiB pieces, each followed by 2 KiB of noise.
void makePiecesImage(const std::string& path, uint64_t pieces)
{
    constexpr size_t kPiece = 2048;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(11);
    std::vector<uint8_t> noise(kPiece);
    uint64_t written = 0;
    for (uint32_t streamNumber = 0; written < pieces; ++streamNumber) {
        StreamSpec spec;
        spec.groups = 400;
        spec.atsStart = 1000 + streamNumber * 7777777u;
        spec.recordingTime->hour = static_cast<int>(streamNumber % 24);
        const std::vector<uint8_t> stream = buildStream(spec).bytes;
        for (size_t at = 0; at + kPiece <= stream.size() && written < pieces; at += kPiece, ++written) {
            out.write(reinterpret_cast<const char*>(stream.data() + at), kPiece);
            for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
                const uint64_t value = random();
                std::memcpy(noise.data() + i, &value, 8);
            }
            out.write(reinterpret_cast<const char*>(noise.data()), kPiece);
        }
    }
}

double sequentialRead(LkSectorStream& stream)
{
    const uint64_t sectors = stream.available();
    std::vector<uint8_t> buffer(static_cast<size_t>(kReadSectors) * 512);
    const Clock::time_point start = Clock::now();
    for (uint64_t lba = 0; lba < sectors; lba += kReadSectors) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kReadSectors, sectors - lba));
        stream.ReadSector(buffer.data(), static_cast<uint32_t>(buffer.size()), lba, count, true);
    }
    return secondsSince(start);
}
}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 && !std::isdigit(static_cast<unsigned char>(argv[1][0])) ? argv[1] : "";
    const bool pieces = mode == "pieces";
    const bool muxed = mode == "muxed" || mode == "empty";
    const uint64_t pieceCount = pieces && argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const uint64_t mebibytes = pieces              ? 1
                               : muxed && argc > 2 ? std::strtoull(argv[2], nullptr, 10)
                               : !mode.empty()     ? 1024
                               : argc > 1          ? std::strtoull(argv[1], nullptr, 10)
                                                   : 1024;
    const bool named = mode.empty() && argc > 2;
    const std::string image = named ? argv[2] : (std::filesystem::temp_directory_path() / "avchd_bench.img").string();
    if (mebibytes == 0) {
        std::fprintf(stderr, "usage: avchd_bench [MiB] [image]\n");
        return 64;
    }
    try {
        if (pieces)
            makePiecesImage(image, pieceCount);
        else if (muxed)
            makeMuxedImage(image, mebibytes * kMiB, mode == "muxed");
        else if (!named || !std::filesystem::exists(image))
            makeImage(image, mebibytes * kMiB);
        const auto card = std::make_shared<LkSectorStream>();
        LkSectorStream& stream = *card;
        stream.OpenDrive(image);
        const double size = static_cast<double>(stream.available()) * 512 / kMiB;

        sequentialRead(stream);  // into the page cache
        const double readSeconds = sequentialRead(stream);

        AvchdRescue rescue(card);
        rescue.setOperatorMode(1);  // no archive: the carving alone is timed
        const Clock::time_point start = Clock::now();
        rescue.analyzeStreamFile(std::make_shared<CSpaceBitmap>(stream.available()));
        const double carveSeconds = secondsSince(start);
        const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();

        std::printf("image: %.0f MiB, %zu streams carved\n", size, records ? records->size() : 0);
        std::printf("sequential read: %8.1f MB/s (%.2f s)\n", size / readSeconds, readSeconds);
        std::printf("carving:         %8.1f MB/s (%.2f s)\n", size / carveSeconds, carveSeconds);
        stream.CloseDrive();
    } catch (const LkIOException& error) {
        std::fprintf(stderr, "avchd_bench: error %u: %s\n", error.getErrorCode(), error.toString());
        return 1;
    }
    if (!named) std::filesystem::remove(image);
    return 0;
}
