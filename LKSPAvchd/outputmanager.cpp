/*
 * Copies a chain of stream fragments from card sectors into a file, fills it up to an aligned unit
 * with null packets and, on request, zeroes the copied bytes on the card. findChain gives the
 * starting fragment, and restoreChain wraps file creation and closing around writeChain, which
 * does the copy, the padding and then the wipe in that order. written_ is shared by these steps:
 * it limits what each fragment may still add, decides the padding and feeds the progress figure.
 * Short card reads during the copy end it with false, while file errors are thrown as
 * LkIOException.
 */
#include "outputmanager.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "chainlist.h"
#include "lkspcommon/fieldview.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/outputfile.h"

namespace {
constexpr const char* kSource = "outputmanager";
constexpr uint32_t kLineNoFragments = 40;
constexpr uint32_t kLineNoChain = 41;
constexpr uint32_t kLineCreate = 42;
constexpr uint32_t kLineWrite = 43;
constexpr uint32_t kLineReadBack = 44;
constexpr uint32_t kLinePadding = 45;
constexpr uint32_t kLineClose = 46;
constexpr uint32_t kLineSync = 47;
constexpr uint32_t kLineWipeRead = 48;

// Has to be a multiple of the sector size, because writeFragment rounds each read up to whole
// sectors and must still fit the buffer.
constexpr uint32_t kCopyBufferBytes = 32768;
constexpr uint32_t kWipeSectors = 64;
constexpr uint32_t kCarriedBytes = 2 * kSourcePacketSize;

void writeOrThrow(OutputFile& file, const uint8_t* data, size_t length, uint32_t line)
{
    const uint32_t code = file.write(data, length);
    if (code != LkError::None) throw LkIOException(code, kSource, line);
}

// A null packet carrying `ats`: PID 0x1FFF, payload only, counter 0, zeros.
void makeNullPacket(uint8_t* packet, uint32_t ats)
{
    std::memset(packet, 0, kSourcePacketSize);
    // Copy permission 0, then the 30-bit arrival time stamp.
    putFieldBE<uint32_t, 0>(viewAt<kSourcePacketSize>(packet), ats & kTransportAtsMask);
    packet[4] = 0x47;
    packet[5] = 0x1F;
    packet[6] = 0xFF;
    packet[7] = 0x10;
}
}  // namespace

OutputManager::OutputManager(LkSectorStream& card, uint32_t bytesPerSector)
    : stream_(card), bytesPerSector_(bytesPerSector)
{
}

// Mirrors pad(): 33 packets (6336 bytes) become 12288. Sizes that pad() would refuse come back
// unchanged, as do sizes already aligned.
uint64_t OutputManager::paddedSize(uint64_t size)
{
    if (size % kAlignedUnit == 0 || size % kSourcePacketSize != 0 || size < kCarriedBytes) return size;
    return size + (kAlignedUnit - size % kAlignedUnit);
}

uint32_t OutputManager::getRestoreProgress() const
{
    // Read once, so the zero test and the division use the same value even if a copy starts
    // meanwhile. Padding also counts in written_ and can take it past the total, hence the cap;
    // half of the total gives 45.
    const uint64_t total = total_;
    if (total == 0) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(written_, total) * 90 / total);
}

const STREAM_SEGMENT* OutputManager::findChain(const FragmentList& list, uint32_t number)
{
    if (list.empty()) throw LkIOException(LkError::InvalidParameter, kSource, kLineNoFragments);
    uint32_t chain = 0;
    for (const STREAM_SEGMENT* fragment = list.head(); fragment; fragment = fragment->next) {
        // Only fragments that start a chain are counted, so number 1 passes over the remaining
        // fragments of chain 0.
        if (!startsChain(fragment)) continue;
        if (chain == number) return fragment;
        ++chain;
    }
    throw LkIOException(LkError::InvalidParameter, kSource, kLineNoChain);
}

bool OutputManager::restoreChain(const STREAM_SEGMENT* first, const std::string& path, uint64_t size, int wipe)
{
    OutputFile file;
    const uint32_t created = file.create(path);
    if (created != LkError::None) throw LkIOException(created, kSource, kLineCreate);
    const bool complete = writeChain(file, first, size, wipe);
    // Closed also after an incomplete copy, whose file stays on disk. A failed close throws, even
    // when the copy itself succeeded.
    const uint32_t closed = file.close();
    if (closed != LkError::None) throw LkIOException(closed, kSource, kLineClose);
    return complete;
}

bool OutputManager::writeChain(OutputFile& file, const STREAM_SEGMENT* first, uint64_t size, int wipe)
{
    total_ = size;
    written_ = 0;
    // Comes before the first write, so that the digest covers everything verifyOnDisk later
    // checks.
    if (wipe) file.keepDigest();
    // Set up before the first card read, so that zero-filled sectors of the whole copy are
    // counted.
    const LkSectorStream::ZeroFillCount zeros(stream_);
    std::vector<CardRange> copied;
    // Leading bytes are dropped from the first fragment only; skip is 0 for those that follow.
    uint64_t skip = first->leadingBytes;
    for (const STREAM_SEGMENT* fragment = first; fragment; fragment = fragment->next) {
        if (fragment->carried && fragment->patPacket && fragment->pmtPacket) writeCarried(file, *fragment);
        // The fragment gives at most what the size still allows.
        const uint64_t available = fragment->byteCount > skip ? fragment->byteCount - skip : 0;
        // Carried packets use up part of the size too. With size 10000, 384 carried bytes and a
        // first fragment of 8192 bytes with skip 192, the range is 192 to 8192; written_ is then
        // 8384 and the next fragment may give 1616.
        const uint64_t allowed = size > written_ ? size - written_ : 0;
        const bool cut = available > allowed;
        const CardRange range{fragment->startLba, skip, skip + std::min(available, allowed)};
        if (range.end > range.skip) {
            if (!writeFragment(file, range)) return false;
            // Recorded exactly as copied, so the wipe covers the same bytes and no more.
            copied.push_back(range);
        }
        if (cut || fragment->chainEnd) break;
        skip = 0;
    }
    if (!pad(file)) return false;
    // The card is touched only once the whole copy is safely on disk, read
    // back as it was written; a copy holding sectors the card could not give
    // leaves the card's copy as it is.
    if (wipe && zeros.sectors() == 0) {
        const uint32_t verified = file.verifyOnDisk();
        if (verified != LkError::None) throw LkIOException(verified, kSource, kLineSync);
        wipeRanges(copied);
    }
    return true;
}

void OutputManager::writeCarried(OutputFile& file, const STREAM_SEGMENT& fragment)
{
    writeOrThrow(file, fragment.patPacket->data(), kSourcePacketSize, kLineWrite);
    // Counted like card data, so that the size limit and the padding match what is really in the
    // file.
    written_ += kSourcePacketSize;
    writeOrThrow(file, fragment.pmtPacket->data(), kSourcePacketSize, kLineWrite);
    written_ += kSourcePacketSize;
}

bool OutputManager::writeFragment(OutputFile& file, const CardRange& range)
{
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBufferBytes]);
    // Lack of memory is reported as false, the same as a short read.
    if (!buffer) return false;
    uint64_t lba = range.lba;
    uint64_t skip = range.skip;
    // Whole sectors before the first byte wanted are not read.
    lba += skip / bytesPerSector_;
    // With 512-byte sectors, a skip of 700 moves the start one sector on and leaves 188 bytes to
    // drop from the first read.
    skip %= bytesPerSector_;
    uint64_t remaining = range.end - range.skip;
    while (remaining > 0) {
        // The first chunk is shorter by skip, so it ends on a sector boundary when more data
        // follows. That is what allows later chunks to start at skip 0.
        const uint64_t chunk = std::min<uint64_t>(remaining, kCopyBufferBytes - skip);
        const uint32_t sectors = static_cast<uint32_t>((skip + chunk + bytesPerSector_ - 1) / bytesPerSector_);
        const uint32_t bytes = sectors * bytesPerSector_;
        // Unreadable sectors come as zeros (and are counted): a stream keeps
        // its length and every packet the card still gives.
        if (stream_.ReadSector(buffer.get(), kCopyBufferBytes, lba, sectors, true) != bytes) return false;
        writeOrThrow(file, buffer.get() + skip, chunk, kLineWrite);
        lba += sectors;
        written_ += chunk;
        remaining -= chunk;
        skip = 0;
    }
    return true;
}

bool OutputManager::pad(OutputFile& file)
{
    const uint64_t written = written_;
    if (written % kAlignedUnit == 0) return true;
    // Two whole packets are needed to work out a time step. The count covers this chain alone, not
    // what the file held before.
    if (written % kSourcePacketSize != 0 || written < kCarriedBytes) return false;
    // The null packets go on with the step between the last two ATS.
    uint8_t last[kCarriedBytes];
    // Read back relative to the file position, so this also works when the chain was appended to
    // earlier data.
    const uint32_t read = file.readAt(last, sizeof last, file.position() - sizeof last);
    if (read != LkError::None) throw LkIOException(read, kSource, kLineReadBack);
    const uint32_t lastAts = packetAts(last + kSourcePacketSize);
    const uint32_t step = atsDifference(packetAts(last), lastAts);
    // After 6336 bytes, 5952 are lacking, which makes 31 packets.
    const uint32_t packets = static_cast<uint32_t>((kAlignedUnit - written % kAlignedUnit) / kSourcePacketSize);
    std::vector<uint8_t> padding(static_cast<size_t>(packets) * kSourcePacketSize);
    // With last stamps 1000 and 1300 the null packets carry 1600, 1900 and so on. The product is
    // taken in 64 bits because k times a 30-bit step can exceed 32, and the modulus wraps the
    // stamp.
    for (uint32_t k = 1; k <= packets; ++k)
        makeNullPacket(padding.data() + (k - 1) * kSourcePacketSize,
                       static_cast<uint32_t>((lastAts + static_cast<uint64_t>(k) * step) % kAtsModulus));
    writeOrThrow(file, padding.data(), padding.size(), kLinePadding);
    written_ += padding.size();
    return true;
}

void OutputManager::wipeRanges(const std::vector<CardRange>& ranges)
{
    // Only the stream's own bytes are zeroed: the parts of a split chain, and
    // a stream and whatever lies next to it, can share a sector.
    const uint32_t chunkBytes = kWipeSectors * bytesPerSector_;
    std::vector<uint8_t> buffer(chunkBytes);
    for (const CardRange& range : ranges) {
        // Rounded up to include a partly used last sector. With 512-byte sectors, skip 700 and end
        // 1500, sectors 1 and 2 of the range are visited.
        const uint64_t endSector = range.lba + (range.end + bytesPerSector_ - 1) / bytesPerSector_;
        for (uint64_t sector = range.lba + range.skip / bytesPerSector_; sector < endSector;) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kWipeSectors, endSector - sector));
            const uint64_t chunkStart = (sector - range.lba) * bytesPerSector_;
            const uint64_t chunkEnd = chunkStart + static_cast<uint64_t>(count) * bytesPerSector_;
            // Both limits are relative to the chunk. In that example the chunk starts at byte 512,
            // so bytes 188 to 988 are zeroed and the rest of the 1024 is kept.
            const uint64_t zeroFrom = std::max(range.skip, chunkStart) - chunkStart;
            const uint64_t zeroTo = std::min(range.end, chunkEnd) - chunkStart;
            const uint32_t bytes = count * bytesPerSector_;
            // A chunk that is zeroed entirely needs no read. Otherwise the neighbouring bytes must
            // be fetched first, without zero filling, since an unreadable sector would then be
            // written back as zeros over data outside the stream.
            if (zeroFrom > 0 || zeroTo < bytes) {
                if (stream_.ReadSector(buffer.data(), chunkBytes, sector, count, false) != bytes)
                    throw LkIOException(LkError::NotReady, kSource, kLineWipeRead);
            }
            std::memset(buffer.data() + zeroFrom, 0, zeroTo - zeroFrom);
            stream_.WriteSector(buffer.data(), chunkBytes, sector, count, nullptr);
            sector += count;
        }
    }
}
