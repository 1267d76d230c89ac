#include "rawimagehelper.h"

#include <algorithm>
#include <array>
#include <deque>
#include <new>
#include <optional>
#include <unordered_set>

#include "tiffdirectory.h"
#include "tifftags.h"

namespace {

using Tiff::Entry;

constexpr uint32_t kCompressionJpeg = 6;

// What the finder keeps of one image file directory.
struct RawIfd {
    uint32_t compression = 0;
    uint32_t dataOffset = 0;
    uint32_t dataLength = 0;
    std::string make;
    std::string model;
    std::vector<uint32_t> subIfds;
    uint32_t next = 0;
};

// Reads the values of one entry. Small values sit in the entry itself; larger
// ones at a file offset, of which only the values asked for are read, so a
// huge count never sizes a buffer.
class EntryReader {
public:
    explicit EntryReader(const Tiff::DirectoryReader& directories) : directories_(directories) {}

    // Entries still to be decoded in this file; false once the budget is spent.
    bool takeEntries(size_t count)
    {
        if (count > entriesLeft_) return false;
        entriesLeft_ -= count;
        return true;
    }

    // Values first .. first + wanted - 1 (as far as the count reaches) as
    // numbers; only SHORT and LONG entries give numbers. nullopt when the
    // out-of-line values cannot be read: the entry is then passed over.
    std::optional<std::vector<uint32_t>> numbers(const Entry& entry, uint64_t first, uint64_t wanted)
    {
        if (entry.type != Tiff::kShort && entry.type != Tiff::kLong) return std::vector<uint32_t>{};
        if (first >= entry.count) return std::vector<uint32_t>{};
        const uint64_t taken = std::min<uint64_t>(wanted, entry.count - first);
        if (!takeValueBytes(entry, taken * Tiff::typeSize(entry.type))) return std::nullopt;
        return directories_.integers(entry, first, taken);
    }

    // The string of an ASCII entry: count - 1 characters, the terminating
    // zero dropped; cut after kMaxStringLength + 1 characters so that an
    // overlong string still differs from every name it is compared with.
    std::optional<std::string> text(const Entry& entry)
    {
        if (entry.type != Tiff::kAscii || entry.count == 0) return std::string();
        const uint64_t length = std::min<uint64_t>(entry.count - 1, RawPreviewLimits::kMaxStringLength + 1);
        std::string value(length, '\0');
        if (!takeValueBytes(entry, length) ||
            !directories_.valueBytes(entry, 0, reinterpret_cast<uint8_t*>(value.data()), value.size()))
            return std::nullopt;
        return value;
    }

private:
    // Values stored outside their entry draw on the file's budget of value
    // bytes; false once it is spent.
    bool takeValueBytes(const Entry& entry, uint64_t length)
    {
        if (entry.valueInEntry()) return true;
        if (length > valueBytesLeft_) return false;
        valueBytesLeft_ -= length;
        return true;
    }

    const Tiff::DirectoryReader& directories_;
    // Overlapping directories can make a small file look like a huge one;
    // these bound the work a single file can ask for.
    size_t entriesLeft_ = RawPreviewLimits::kMaxEntries;
    size_t valueBytesLeft_ = RawPreviewLimits::kMaxValueBytes;
};

// What the finder keeps of one directory's entries.
RawIfd decodeIfd(EntryReader& reader, const Tiff::Directory& directory)
{
    RawIfd ifd;
    for (const Entry& entry : directory.entries) {
        const uint64_t last = entry.count == 0 ? 0 : entry.count - 1;
        switch (entry.tag) {
        case Tiff::kCompression:
            if (auto v = reader.numbers(entry, 0, 1); v && !v->empty()) ifd.compression = v->front();
            break;
        case Tiff::kMake:
            if (auto s = reader.text(entry)) ifd.make = std::move(*s);
            break;
        case Tiff::kModel:
            if (auto s = reader.text(entry)) ifd.model = std::move(*s);
            break;
        case Tiff::kStripOffsets:
            if (auto v = reader.numbers(entry, last, 1); v && !v->empty()) ifd.dataOffset = v->back();
            break;
        case Tiff::kStripByteCounts:
            if (auto v = reader.numbers(entry, last, 1); v && !v->empty()) ifd.dataLength = v->back();
            break;
        case Tiff::kSubIfds:
            if (auto v = reader.numbers(entry, 0, RawPreviewLimits::kMaxSubIfdsPerEntry))
                ifd.subIfds.insert(ifd.subIfds.end(), v->begin(), v->end());
            break;
        case Tiff::kJpegOffset:
            if (auto v = reader.numbers(entry, 0, 1); v && !v->empty()) ifd.dataOffset = v->front();
            break;
        case Tiff::kJpegLength:
            if (auto v = reader.numbers(entry, 0, 1); v && !v->empty()) ifd.dataLength = v->front();
            break;
        default: break;
        }
    }
    ifd.next = directory.nextIfd;
    return ifd;
}

// Walks the directory chain from the first IFD, then the sub-IFDs in the order
// they were found. An offset seen before ends the walk (circular chains).
std::vector<RawIfd> walkIfds(const Tiff::DirectoryReader& directories, uint32_t firstIfd)
{
    std::vector<RawIfd> kept;
    std::unordered_set<uint64_t> walked;
    std::deque<uint32_t> pending;
    EntryReader reader(directories);
    Tiff::Directory directory;
    uint64_t at = firstIfd;
    while (kept.size() < RawPreviewLimits::kMaxIfds) {
        if (!walked.insert(at).second) break;
        const std::optional<uint16_t> count = directories.entryCount(directories.positionOf(at));
        if (!count || *count == 0 || !reader.takeEntries(*count)) break;
        if (!directories.readEntries(directories.positionOf(at), *count, directory)) break;
        RawIfd ifd = decodeIfd(reader, directory);
        // This camera's sub-IFDs hold no usable preview.
        if (ifd.model == "DSLR-A100") ifd.subIfds.clear();
        for (uint32_t sub : ifd.subIfds) {
            if (pending.size() >= RawPreviewLimits::kMaxIfds) break;
            pending.push_back(sub);
        }
        const uint32_t next = ifd.next;
        kept.push_back(std::move(ifd));
        if (next != 0) {
            at = next;
        } else if (!pending.empty()) {
            at = pending.front();
            pending.pop_front();
        } else {
            break;
        }
    }
    return kept;
}

// The JPEG-compressed image with the largest data, the first on a tie. In
// files whose maker is "Canon" the largest image of all is never the preview.
const RawIfd* choosePreview(const std::vector<RawIfd>& ifds)
{
    uint32_t largest = 0;
    bool canon = false;
    for (const RawIfd& ifd : ifds) {
        largest = std::max(largest, ifd.dataLength);
        canon = canon || ifd.make == "Canon";
    }
    const RawIfd* best = nullptr;
    for (const RawIfd& ifd : ifds) {
        if (ifd.compression != kCompressionJpeg) continue;
        if (canon && ifd.dataLength == largest) continue;
        if (best == nullptr || ifd.dataLength > best->dataLength) best = &ifd;
    }
    return best;
}

}  // namespace

bool FindRawPreview(RawPreviewSource& file, uint64_t& offset, uint32_t& length)
{
    length = 0;
    try {
        const uint64_t base = offset;
        std::array<uint8_t, Tiff::kHeaderSize> headerBytes{};
        if (!file.readAt(base, headerBytes.data(), headerBytes.size())) return false;
        const std::optional<Tiff::Header> header = Tiff::decodeHeader(headerBytes);
        if (!header) return false;

        const Tiff::DirectoryReader directories(
            [&file](uint64_t at, uint8_t* out, size_t length) { return file.readAt(at, out, length); }, header->order,
            base);
        const std::vector<RawIfd> ifds = walkIfds(directories, header->firstIfd);
        const RawIfd* preview = choosePreview(ifds);
        if (preview == nullptr || preview->dataLength == 0) return false;
        // Offsets are relative to the header; the data must lie wholly in the file.
        const uint64_t start = base + preview->dataOffset;
        if (preview->dataLength > RawPreviewLimits::kMaxPreviewBytes) return false;
        if (start > file.size() || preview->dataLength > file.size() - start) return false;
        offset = start;
        length = preview->dataLength;
        return true;
    } catch (const std::bad_alloc&) {
        // Without memory for the walk the file simply shows no preview.
        length = 0;
        return false;
    }
}

std::vector<uint8_t> ReadRawPreview(RawPreviewSource& file)
{
    uint64_t offset = 0;
    uint32_t length = 0;
    if (!FindRawPreview(file, offset, length)) return {};
    try {
        std::vector<uint8_t> bytes(length);
        if (!file.readAt(offset, bytes.data(), bytes.size())) return {};
        return bytes;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<uint8_t> ReadRawPreview(const std::string& path)
{
    FileRawPreviewSource file(path);
    if (!file.isOpen()) return {};
    return ReadRawPreview(file);
}
