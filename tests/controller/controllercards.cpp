/*
 * Builds card images with predictable contents and opens them for a rescue. A FAT card is
 * described step by step in a spec and built to an image file, while the card without a file
 * system is laid out directly in a byte vector. Either can be opened through openCardBytes, which
 * keeps the device reachable beside the stream that reads it. Test-format payloads come from a
 * seeded generator, so a test can make the same bytes again.
 */
#include "controllercards.h"

#include <cstring>
#include <random>

#include "sha256.h"
#include "testformat.h"

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

std::vector<uint8_t> testFormatFile(size_t payload, uint32_t seed)
{
    return TestFormat::makeFile(randomBytes(payload, seed), 0);
}

OpenedCard openCardBytes(std::vector<uint8_t> bytes, const std::string& drive)
{
    OpenedCard opened{std::make_shared<LkSectorStream>(), std::make_shared<FaultSectorDevice>(std::move(bytes))};
    opened.card->OpenDevice(opened.device, drive);
    return opened;
}

OpenedCard openCardImage(const std::string& image, const std::string& drive)
{
    return openCardBytes(FaultSectorDevice::loadImage(image), drive);
}

CardManifest buildControllerCard(const FatCardCase& card, const ScratchDir& scratch, uint64_t bigFileSize)
{
    CardSpec spec;
    spec.fatType = card.fatType;
    spec.sizeBytes = card.sizeBytes;
    spec.writeFile("DCIM/100TEST/LIVE0001.JPG", 40000)
        .writeFile("DCIM/100TEST/DEL00001.JPG", 70000)
        .writeFile("DCIM/100TEST/DEL00002.MOV", 300000)
        .writeFile("DCIM/100TEST/DEL00004.MTS", 20000)
        .writeFileBytes("DCIM/100TEST/DEL00003.TFM", testFormatFile(20000, 3))
        .writeFile("NOTES.TXT", 1500);
    // The big file comes ahead of the other deletions in the spec, so that, taken in order, it
    // cannot land on clusters they free. Size 0 leaves it out.
    if (bigFileSize) spec.writeFile("DCIM/100TEST/BIG00001.MOV", bigFileSize).deleteFile("DCIM/100TEST/BIG00001.MOV");
    spec.deleteFile("DCIM/100TEST/DEL00001.JPG")
        .deleteFile("DCIM/100TEST/DEL00002.MOV")
        .deleteFile("DCIM/100TEST/DEL00004.MTS")
        .deleteFile("DCIM/100TEST/DEL00003.TFM");
    return buildTestCard(spec, scratch.file("card.img"));
}

std::vector<std::string> expectedShas(const CardManifest& card, int avchd)
{
    std::vector<std::string> shas;
    for (const CardFile& file : card.files) {
        // The length test must come first: for a path shorter than four characters, size() - 4
        // would wrap and compare would throw.
        const bool streamName = file.path.size() >= 4 && file.path.compare(file.path.size() - 4, 4, ".MTS") == 0;
        if (file.intact && file.size > 0 && (avchd || !streamName)) shas.push_back(file.sha256);
    }
    return shas;
}

std::vector<uint8_t> buildCardWithoutFileSystem(uint64_t sectors, std::vector<std::string>& expected)
{
    constexpr uint64_t kSector = 512;
    std::vector<uint8_t> image(sectors * kSector, 0);
    // The copies below are not bounds-checked, so the files must neither overlap nor pass the end.
    // The third payload alone takes 391 sectors, 900 to 1290, so `sectors` must be well above 1311
    // for the last file to start behind it; that one has 20 sectors, 10240 bytes, for its
    // 5000-byte payload and the format's own bytes.
    const struct {
        uint64_t lba;
        size_t payload;
        uint32_t flags;
    } files[] = {{64, 30000, 0}, {400, 12000, TestFormat::kScrambled}, {900, 200000, 0}, {sectors - 20, 5000, 0}};
    uint32_t seed = 40;
    for (const auto& file : files) {
        const std::vector<uint8_t> payload = randomBytes(file.payload, ++seed);
        const std::vector<uint8_t> onCard = TestFormat::makeFile(payload, file.flags);
        std::memcpy(image.data() + file.lba * kSector, onCard.data(), onCard.size());
        expected.push_back(sha256Hex(file.flags ? TestFormat::makeFile(payload, 0) : onCard));
    }
    return image;
}
