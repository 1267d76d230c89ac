// A card image for the AVCHD carver: every sector free, scanned, joined,
// listed and each carved stream restored; and every packet-sized window of
// the input through the packet parsers. Besides staying inside its buffers,
// every record must be whole packets under a key of its own.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "carvedsectors.h"
#include "lkspcommon/lksectorstream.h"
#include "salcmdavc.h"
#include "lkspcommon/sectordevice.h"
#include "lksprestore/streamrestore.h"
#include "sourcepacket.h"
#include "lkspavchd/spacebitmap.h"

namespace {
constexpr size_t kSector = 512;
// Input past the first 1 MiB never reaches the card image; only parsePackets sees it.
constexpr size_t kMaxImage = 1 << 20;

void require(bool condition)
{
    // Traps without relying on assert, so the checks also hold in builds that define NDEBUG.
    if (!condition) __builtin_trap();
}

class MemoryDevice : public SectorDevice {
public:
    explicit MemoryDevice(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint32_t sectorSize() const override { return kSector; }
    uint64_t sectorCount() const override { return bytes_.size() / kSector; }
    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override
    {
        // A read past the end traps instead of coming back short, so code that strays beyond
        // sectorCount() shows up at once.
        require(offset + length <= bytes_.size());
        std::memcpy(buffer, bytes_.data() + offset, length);
        return length;
    }
    void writeAt(const uint8_t*, size_t, uint64_t) override { require(false); }

private:
    std::vector<uint8_t> bytes_;
};

// Restores a record's stream through the carver, as the rescue that owns
// the carver does.
class CarverRestore : public StreamRestore {
public:
    // Keeps a reference only, so the carver must outlive this object.
    explicit CarverRestore(CSalCmdAvc& carver) : carver_(carver) {}
    uint32_t getRestoreFileProgress() const override { return carver_.getRestoreProgress(); }
    bool restoreStreamFile(ArchiveFileInfoPtr record, const char* path, uint64_t size, int wipe) override
    {
        // value() throws when the record has no stream place; the caller checks for one first.
        return carver_.restoreStream(record->streamPlace().value().streamKey, path, size, wipe);
    }

private:
    CSalCmdAvc& carver_;
};

void parsePackets(const uint8_t* data, size_t size)
{
    // Windows start every 64 bytes, whatever the packet size. Input shorter than one packet skips
    // the loop.
    for (size_t at = 0; at + kSourcePacketSize <= size; at += 64) {
        const uint8_t* packet = data + at;
        classifyPacket(packet);
        require(payloadOffset(packet) <= kSourcePacketSize);
        require(getPesPayloadBytes(packet) >= -1);
        getPts(packet);
        getDts(packet);
        getPesPacketLength(packet);
        const int type = getPictureType(packet);
        require(type >= 0 && type <= 3);
        size_t offset = 0;
        uint32_t needed = 0;
        // An offset equal to the packet size is accepted: it points one past the last byte.
        if (findMdpm(packet, offset, needed)) require(offset <= kSourcePacketSize);
    }
    parseMdpm(data, std::min<size_t>(size, 300));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    parsePackets(data, size);
    std::vector<uint8_t> image(data, data + std::min(size, kMaxImage));
    // Rounds up to whole sectors, filling with zeros: 700 bytes become (700 + 511) / 512 = 2
    // sectors, 1024 bytes. Without this, sectorCount() would round down and drop the tail.
    image.resize((image.size() + kSector - 1) / kSector * kSector);
    if (image.empty()) return 0;

    LkSectorStream stream;
    stream.OpenDevice(std::make_shared<MemoryDevice>(image), "fuzz");
    CSalCmdAvc carver(stream);
    carver.setOperatorMode(1);
    carver.setSplitSize(64 * 1024);
    CSpaceBitmap bitmap(stream.available());
    require(carver.scan(&bitmap));
    CarvedSectors carved(stream.available());
    CarverRestore owner(carver);
    std::vector<ArchiveFileInfoPtr> records;
    // Collects the records first; the loop below checks and restores them once the list is
    // complete.
    require(
        carver.makeArchiveList([&](const ArchiveFileInfoPtr& record) { records.push_back(record); }, carved, owner));
    std::set<uint64_t> keys;
    // mkstemp writes the final name into this array, so it must stay writable.
    char path[] = "/tmp/avchdcarver_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    require(fd >= 0);
    close(fd);
    for (const ArchiveFileInfoPtr& record : records) {
        const std::optional<StreamPlace> place = record->streamPlace();
        require(place && place->engine == &owner);
        require(record->size() % kSourcePacketSize == 0);
        // insert reports false for a key already in the set, so two records sharing a stream key
        // trap here.
        require(keys.insert(place->streamKey).second);
        // The result is ignored, as a failed restore is no finding here. Every record goes to the
        // same path.
        place->engine->restoreStreamFile(record, path, record->size(), 0);
    }
    unlink(path);
    return 0;
}
