// Camcorder-like transport streams built packet by packet for the carver
// tests: 192-byte source packets with arrival time stamps, PAT, PMT (HDMV
// registration descriptor with the frame-rate code), SIT, PCR, H.264 video
// PES with access unit delimiters and MDPM recording times in I-pictures,
// and AC-3 audio PES; and card images that hold such streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FaultSectorDevice;
class LkSectorStream;

struct StreamTime {
    int year = 2024;
    int month = 5;
    int day = 17;
    int hour = 10;
    int minute = 0;
    int second = 0;
};

struct StreamSpec {
    uint32_t atsStart = 1000;
    uint32_t atsStep = 1692;  // one packet at 24 Mbit/s
    int frameRateCode = 4;    // 29.97 frames/s: 15 pictures per group
    int groups = 4;
    int picturesPerGroup = 15;
    // Pictures of the last group; fewer than picturesPerGroup leaves it
    // incomplete, so the carver cuts the stream before it.
    int lastGroupPictures = 15;
    size_t iPictureBytes = 6000;
    size_t pPictureBytes = 2500;
    bool audio = true;
    bool interactiveGraphics = false;  // the PMT lists stream type 0x91
    uint16_t videoPid = 0x1011;
    uint16_t audioPid = 0x1100;
    std::optional<StreamTime> recordingTime = StreamTime{};  // of the first picture; +1 s per 30 pictures
    bool padToAlignedUnit = true;                            // null packets up to a multiple of 6144 bytes
    uint64_t timeStampBase = 900000;
};

struct BuiltStream {
    std::vector<uint8_t> bytes;
    std::vector<size_t> iPictureOffsets;  // offset of the first packet of each I-picture
};

BuiltStream buildStream(const StreamSpec& spec);

// A card image in memory: random or zero filler with streams placed at
// sectors.
class CardImage {
public:
    explicit CardImage(uint64_t sectors, uint32_t seed = 1, bool randomFiller = true);

    void place(uint64_t lba, const std::vector<uint8_t>& bytes, size_t from = 0, size_t length = SIZE_MAX);
    std::vector<uint8_t>& bytes() { return bytes_; }
    uint64_t sectors() const { return bytes_.size() / 512; }

    // Opens `card` on a copy of the image's bytes; returns the device it reads.
    std::shared_ptr<FaultSectorDevice> open(LkSectorStream& card, uint32_t sectorSize = 512) const;
    void writeFile(const std::string& path) const;

private:
    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> readFileBytes(const std::string& path);
