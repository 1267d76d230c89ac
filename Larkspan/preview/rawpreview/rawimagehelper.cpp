#include "rawimagehelper.h"

#include <algorithm>
#include <array>
#include <deque>
#include <new>
#include <optional>
#include <unordered_set>

namespace {

enum class ByteOrder { Little, Big };

uint16_t get16(const uint8_t* p, ByteOrder order)
{
    return order == ByteOrder::Little ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                      : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p, ByteOrder order)
{
    if (order == ByteOrder::Little)
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The 8-byte file header.
struct TiffHeader {
    static constexpr size_t kSize = 8;
    static constexpr size_t kByteOrderAt = 0;  // "II" or "MM"
    static constexpr size_t kMagicAt = 2;      // 42
    static constexpr size_t kFirstIfdAt = 4;
    static constexpr uint16_t kMagic = 42;

    ByteOrder order = ByteOrder::Little;
    uint32_t firstIfd = 0;
};

std::optional<TiffHeader> decodeHeader(const std::array<uint8_t, TiffHeader::kSize>& bytes)
{
    TiffHeader header;
    const uint8_t* mark = bytes.data() + TiffHeader::kByteOrderAt;
    if (mark[0] == 'I' && mark[1] == 'I')
        header.order = ByteOrder::Little;
    else if (mark[0] == 'M' && mark[1] == 'M')
        header.order = ByteOrder::Big;
    else
        return std::nullopt;
    if (get16(bytes.data() + TiffHeader::kMagicAt, header.order) != TiffHeader::kMagic) return std::nullopt;
    header.firstIfd = get32(bytes.data() + TiffHeader::kFirstIfdAt, header.order);
    return header;
}

// One 12-byte directory entry.
struct TiffEntry {
    static constexpr size_t kSize = 12;
    static constexpr size_t kTagAt = 0;
    static constexpr size_t kTypeAt = 2;
    static constexpr size_t kCountAt = 4;
    static constexpr size_t kValueAt = 8;  // the value itself, or its file offset

    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::array<uint8_t, 4> valueField{};
};

TiffEntry decodeEntry(const uint8_t* p, ByteOrder order)
{
    TiffEntry entry;
    entry.tag = get16(p + TiffEntry::kTagAt, order);
    entry.type = get16(p + TiffEntry::kTypeAt, order);
    entry.count = get32(p + TiffEntry::kCountAt, order);
    std::copy_n(p + TiffEntry::kValueAt, 4, entry.valueField.begin());
    return entry;
}

// Bytes per value of an entry type; unknown types hold no bytes.
uint32_t typeSize(uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 13: return 4;
    default: return 0;
    }
}

constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

enum Tag : uint16_t {
    kCompression = 259,
    kMake = 271,
    kModel = 272,
    kStripOffsets = 273,
    kStripByteCounts = 279,
    kSubIfds = 330,
    kJpegOffset = 513,
    kJpegLength = 514,
};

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
    EntryReader(RawPreviewSource& file, ByteOrder order) : file_(file), order_(order) {}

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
    std::optional<std::vector<uint32_t>> numbers(const TiffEntry& entry, uint64_t first, uint64_t wanted)
    {
        std::vector<uint32_t> values;
        if (entry.type != kTypeShort && entry.type != kTypeLong) return values;
        if (first >= entry.count) return values;
        const uint64_t taken = std::min<uint64_t>(wanted, entry.count - first);
        const uint32_t width = typeSize(entry.type);
        std::vector<uint8_t> bytes(taken * width);
        if (!valueBytes(entry, first * width, bytes)) return std::nullopt;
        for (uint64_t i = 0; i < taken; ++i) {
            const uint8_t* p = bytes.data() + i * width;
            values.push_back(width == 2 ? get16(p, order_) : get32(p, order_));
        }
        return values;
    }

    // The string of an ASCII entry: count - 1 characters, the terminating
    // zero dropped; cut after kMaxStringLength + 1 characters so that an
    // overlong string still differs from every name it is compared with.
    std::optional<std::string> text(const TiffEntry& entry)
    {
        if (entry.type != kTypeAscii || entry.count == 0) return std::string();
        const uint64_t length = std::min<uint64_t>(entry.count - 1, RawPreviewLimits::kMaxStringLength + 1);
        std::vector<uint8_t> bytes(length);
        if (!valueBytes(entry, 0, bytes)) return std::nullopt;
        return std::string(bytes.begin(), bytes.end());
    }

private:
    // Fills `out` with the entry's value bytes from byte `skip` on.
    bool valueBytes(const TiffEntry& entry, uint64_t skip, std::vector<uint8_t>& out)
    {
        const uint64_t total = uint64_t{typeSize(entry.type)} * entry.count;
        if (skip > total || out.size() > total - skip) return false;
        if (total <= entry.valueField.size()) {
            std::copy_n(entry.valueField.begin() + static_cast<std::ptrdiff_t>(skip), out.size(), out.begin());
            return true;
        }
        if (out.size() > valueBytesLeft_) return false;
        valueBytesLeft_ -= out.size();
        const uint64_t at = uint64_t{get32(entry.valueField.data(), order_)} + skip;
        return out.empty() || file_.readAt(at, out.data(), out.size());
    }

    RawPreviewSource& file_;
    ByteOrder order_;
    // Overlapping directories can make a small file look like a huge one;
    // these bound the work a single file can ask for.
    size_t entriesLeft_ = RawPreviewLimits::kMaxEntries;
    size_t valueBytesLeft_ = RawPreviewLimits::kMaxValueBytes;
};

// Decodes the entries of one directory block (count, entries, next offset).
RawIfd decodeIfd(EntryReader& reader, ByteOrder order, const std::vector<uint8_t>& block)
{
    RawIfd ifd;
    const uint16_t count = get16(block.data(), order);
    for (uint16_t i = 0; i < count; ++i) {
        const TiffEntry entry = decodeEntry(block.data() + 2 + size_t{i} * TiffEntry::kSize, order);
        const uint64_t last = entry.count == 0 ? 0 : entry.count - 1;
        switch (entry.tag) {
        case kCompression:
            if (auto v = reader.numbers(entry, 0, 1); v && !v->empty()) ifd.compression = v->front();
            break;
        case kMake:
            if (auto s = reader.text(entry)) ifd.make = std::move(*s);
            break;
        case kModel:
            if (auto s = reader.text(entry)) ifd.model = std::move(*s);
            break;
        case kStripOffsets:
            if (auto v = reader.numbers(entry, last, 1); v && !v->empty()) ifd.dataOffset = v->back();
            break;
        case kStripByteCounts:
            if (auto v = reader.numbers(entry, last, 1); v && !v->empty()) ifd.dataLength = v->back();
            break;
        case kSubIfds:
            if (auto v = reader.numbers(entry, 0, RawPreviewLimits::kMaxSubIfdsPerEntry))
                ifd.subIfds.insert(ifd.subIfds.end(), v->begin(), v->end());
            break;
        case kJpegOffset:
            if (auto v = reader.numbers(entry, 0, 1); v && !v->empty()) ifd.dataOffset = v->front();
            break;
        case kJpegLength:
            if (auto v = reader.numbers(entry, 0, 1); v && !v->empty()) ifd.dataLength = v->front();
            break;
        default:
            break;
        }
    }
    ifd.next = get32(block.data() + 2 + size_t{count} * TiffEntry::kSize, order);
    return ifd;
}

// Walks the directory chain from the first IFD, then the sub-IFDs in the order
// they were found. An offset seen before ends the walk (circular chains).
std::vector<RawIfd> walkIfds(RawPreviewSource& file, const TiffHeader& header, uint64_t base)
{
    std::vector<RawIfd> kept;
    std::unordered_set<uint64_t> walked;
    std::deque<uint32_t> pending;
    EntryReader reader(file, header.order);
    uint64_t at = header.firstIfd;
    while (kept.size() < RawPreviewLimits::kMaxIfds) {
        if (!walked.insert(at).second) break;
        std::array<uint8_t, 2> countBytes{};
        if (!file.readAt(base + at, countBytes.data(), countBytes.size())) break;
        const uint16_t count = get16(countBytes.data(), header.order);
        if (count == 0 || !reader.takeEntries(count)) break;
        std::vector<uint8_t> block(size_t{count} * TiffEntry::kSize + 6);
        if (!file.readAt(base + at, block.data(), block.size())) break;
        RawIfd ifd = decodeIfd(reader, header.order, block);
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
        std::array<uint8_t, TiffHeader::kSize> headerBytes{};
        if (!file.readAt(base, headerBytes.data(), headerBytes.size())) return false;
        const std::optional<TiffHeader> header = decodeHeader(headerBytes);
        if (!header) return false;

        const std::vector<RawIfd> ifds = walkIfds(file, *header, base);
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
