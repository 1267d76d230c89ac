#include "tiffwalker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "cardrange.h"
#include "tiffstructure.h"
#include "tifftags.h"

namespace Tiff {
namespace {
// Directories walked per file, how deep pointers may nest, and how many
// offsets and counts are read per file: caps on the work a damaged or
// hostile file can cause, far above what cameras write.
constexpr size_t kMaxDirectories = 256;
constexpr int kMaxDepth = 6;
constexpr uint64_t kMaxValuesPerFile = uint64_t{1} << 22;

// Whether a structure must be whole for the file to count: the main chain,
// its sub-IFDs and EXIF IFD must; GPS, interoperability and maker-note
// structures are counted only where they lie in the range.
enum class Need { Required, Optional };

class Walker {
public:
    explicit Walker(CardRange& range) : range_(range) {}

    std::optional<Layout> run()
    {
        std::array<uint8_t, 12> head{};
        if (!range_.read(0, head.data(), std::min<uint64_t>(head.size(), range_.size()))) return std::nullopt;
        const std::optional<Header> header = parseHeader(head.data(), head.size());
        if (!header) return std::nullopt;
        layout_.canonRaw = head[8] == 'C' && head[9] == 'R' && head[10] == 2;
        const Structure file(range_, header->order, 0);
        if (!walkChain(file, file.positionOf(header->firstIfd), Need::Required, 0, true) || layout_.size <= kHeaderSize)
            return std::nullopt;
        return layout_;
    }

private:
    void reach(uint64_t end) { layout_.size = std::max(layout_.size, end); }

    // Walks the chain of directories from range position `at`; false when
    // a required structure lies past the range or the first IFD is unusable.
    // A directory that is chance bytes (a damaged next-IFD offset) ends the
    // chain, and so does one already walked.
    bool walkChain(const Structure& structure, uint64_t at, Need need, int depth, bool firstOfFile = false)
    {
        Directory directory;
        while (at != 0) {
            if (range_.stopRequested()) return false;
            if (visited_.size() >= kMaxDirectories || !visited_.insert(at).second) return !firstOfFile;
            switch (structure.directoryAt(at, directory)) {
            case Structure::Read::PastRange: return need == Need::Optional;
            case Structure::Read::NotADirectory: return !firstOfFile;
            case Structure::Read::Whole: break;
            }
            reach(directory.end);
            if (!walkEntries(structure, directory, need, depth, firstOfFile)) return false;
            firstOfFile = false;
            at = directory.nextIfd != 0 ? structure.positionOf(directory.nextIfd) : 0;
        }
        return true;
    }

    bool walkEntries(const Structure& structure, const Directory& directory, Need need, int depth, bool firstOfFile)
    {
        const auto find = [&](uint16_t tag) -> const Entry* {
            const auto found = std::find_if(directory.entries.begin(), directory.entries.end(),
                                            [tag](const Entry& entry) { return entry.tag == tag; });
            return found == directory.entries.end() ? nullptr : &*found;
        };
        for (const Entry& entry : directory.entries) {
            if (typeSize(entry.type) == 0) continue;
            if (!entry.valueInEntry() && structure.holdsValue(entry)) reach(entry.valueAt + entry.valueBytes());
            if (firstOfFile) noteFirstDirectory(structure, entry);
            if (!followPointer(structure, entry, need, depth)) return false;
        }
        return measureData(structure, find(kStripOffsets), find(kStripByteCounts), need) &&
               measureData(structure, find(kTileOffsets), find(kTileByteCounts), need) &&
               measureData(structure, find(kJpegOffset), find(kJpegLength), need);
    }

    void noteFirstDirectory(const Structure& structure, const Entry& entry)
    {
        if (entry.tag == kMake) layout_.make = structure.text(entry);
        if (entry.tag == kModel) layout_.model = structure.text(entry);
        if (entry.tag == kDngVersion) layout_.dng = true;
    }

    // Follows the entries that point at further directories.
    bool followPointer(const Structure& structure, const Entry& entry, Need need, int depth)
    {
        if (depth >= kMaxDepth) return true;
        switch (entry.tag) {
        case kSubIfds:
        case kExifIfd: return walkEach(structure, entry, need, depth);
        case kGpsIfd:
        case kInteroperabilityIfd:
        case kSonyPrivateIfd: return walkEach(structure, entry, Need::Optional, depth);
        case kNikonPreviewIfd:
            // Only in the Nikon maker note, the one structure with an origin of its own.
            return structure.origin() == 0 || walkEach(structure, entry, Need::Optional, depth);
        case kMakerNote: walkMakerNote(structure, entry, depth); return true;
        default: return true;
        }
    }

    bool walkEach(const Structure& structure, const Entry& entry, Need need, int depth)
    {
        const std::optional<std::vector<uint64_t>> offsets = valuesOf(structure, entry);
        if (!offsets) return need == Need::Optional || !structure.valueCutOff(entry);
        for (const uint64_t offset : *offsets) {
            if (visited_.size() >= kMaxDirectories) break;
            if (offset >= kHeaderSize && !walkChain(structure, structure.positionOf(offset), need, depth + 1))
                return false;
        }
        return true;
    }

    // Image data: pairs of offsets and byte counts. Data past the range
    // means the file is cut short where it is required.
    bool measureData(const Structure& structure, const Entry* offsetsEntry, const Entry* lengthsEntry, Need need)
    {
        if (!offsetsEntry || !lengthsEntry) return true;
        const std::optional<std::vector<uint64_t>> offsets = valuesOf(structure, *offsetsEntry);
        const std::optional<std::vector<uint64_t>> lengths = valuesOf(structure, *lengthsEntry);
        if (!offsets || !lengths)
            return need == Need::Optional ||
                   !(structure.valueCutOff(*offsetsEntry) || structure.valueCutOff(*lengthsEntry));
        for (size_t i = 0; i < std::min(offsets->size(), lengths->size()); ++i) {
            if ((*lengths)[i] == 0) continue;
            const uint64_t start = structure.positionOf((*offsets)[i]);
            if (structure.holds(start, (*lengths)[i]))
                reach(start + (*lengths)[i]);
            else if (need == Need::Required)
                return false;
        }
        return true;
    }

    // The maker note's bytes count as a value; its IFDs are walked where
    // the maker's layout is known: a header of its own (Nikon), a directory
    // after a signature (Sony), or a directory at its start (Canon, Sony).
    void walkMakerNote(const Structure& structure, const Entry& entry, int depth)
    {
        std::array<uint8_t, 18> head{};
        if (entry.valueBytes() < head.size() || !structure.holds(entry.valueAt, head.size()) ||
            !range_.read(entry.valueAt, head.data(), head.size()))
            return;
        const auto startsWith = [&](const char* signature, size_t length) {
            return std::memcmp(head.data(), signature, length) == 0;
        };
        if (startsWith("Nikon\0\x02", 7)) {
            const std::optional<Header> own = parseHeader(head.data() + 10, kHeaderSize);
            if (!own) return;
            const Structure note(range_, own->order, entry.valueAt + 10);
            walkChain(note, note.positionOf(own->firstIfd), Need::Optional, depth + 1);
        } else if (startsWith("SONY DSC \0\0\0", 12) || startsWith("SONY CAM \0\0\0", 12)) {
            walkChain(structure, entry.valueAt + 12, Need::Optional, depth + 1);
        } else if (makerStartsWith("Canon") || makerStartsWith("SONY")) {
            walkChain(structure, entry.valueAt, Need::Optional, depth + 1);
        }
    }

    // The entry's offsets or counts while the file's budget of values lasts;
    // past it the entry counts as damaged.
    std::optional<std::vector<uint64_t>> valuesOf(const Structure& structure, const Entry& entry)
    {
        if (entry.count > kMaxValuesPerFile - valuesRead_) return std::nullopt;
        valuesRead_ += entry.count;
        return structure.integers(entry);
    }

    bool makerStartsWith(const char* prefix) const { return layout_.make.rfind(prefix, 0) == 0; }

    CardRange& range_;
    std::set<uint64_t> visited_;
    uint64_t valuesRead_ = 0;
    Layout layout_;
};
}  // namespace

std::optional<Layout> walk(CardRange& range) { return Walker(range).run(); }

}  // namespace Tiff
