/*
 * Turns raw directory entries into names and decides which of them count as rescuable files.
 * FatEntryEvaluator has to see entries in directory order: long-name entries build up a buffer and
 * a checksum, and the file entry after them drops that name unless its own checksum agrees. A name
 * that could not be created as a file is then repaired in the entry's bytes, and the mode picks
 * the marker file, live entries, deleted entries or both. listedShortName reads names through the
 * same storedNameOf but changes nothing.
 */
#include "lkspfatrescue/fatdirectoryentry.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lkspcommon/fieldview.h"
#include "nameconversion.h"

namespace {
constexpr std::string_view kMarkerFileName = "MEMSTICK.IND";
constexpr std::string_view kRepairExtension = "DAT";
constexpr std::string_view kForbiddenNameCharacters = "\\/:*?\"<>|";

// The stored name and extension as the entry evaluation reads them.
struct StoredName {
    std::string name;
    std::string extension;
    bool deleted = false;

    std::string full() const { return extension.empty() ? name : name + "." + extension; }
};

// A name field up to its first zero byte, without trailing spaces.
template <size_t N>
std::string fieldText(const std::array<uint8_t, N>& field)
{
    const auto end = std::find(field.begin(), field.end(), 0);
    std::string text(field.begin(), end);
    // For a field of spaces only the search gives npos, and npos + 1 wraps to 0, so the whole text
    // is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Steps shared by the evaluation and the listed name: trailing spaces cut, a
// deleted entry's first byte read as E, escaped bytes 0x05 read as 0xE5.
StoredName storedNameOf(const FatDirectoryEntry& entry)
{
    StoredName stored{fieldText(entry.name), fieldText(entry.extension)};
    if (!stored.name.empty() && static_cast<uint8_t>(stored.name[0]) == FatDirectoryEntry::kDeletedMark) {
        stored.deleted = true;
        stored.name[0] = 'E';
    }
    // Has to follow the deleted check: a live name stored with 0x05 in front becomes 0xE5 here and
    // would otherwise pass for a deleted one.
    for (std::string* text : {&stored.name, &stored.extension})
        std::replace(text->begin(), text->end(), static_cast<char>(FatDirectoryEntry::kEscapedE5),
                     static_cast<char>(FatDirectoryEntry::kDeletedMark));
    return stored;
}

// Upper case as a short name stores it, for the letters code page 850 has.
char32_t upperCase(char32_t c)
{
    if (c >= U'a' && c <= U'z') return c - 0x20;
    // For example 0xE9 becomes 0xC9; 0xF7 is the division sign and has no capital.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // Latin-1 small letters
    return c;
}
}  // namespace

FatDirectoryEntry FatDirectoryEntry::decode(ConstFatEntryBytes bytes)
{
    FatDirectoryEntry entry;
    std::copy_n(bytes.begin() + kName, kNameSize, entry.name.begin());
    std::copy_n(bytes.begin() + kExtension, kExtensionSize, entry.extension.begin());
    entry.attribute = bytes[kAttribute];
    entry.longNameChecksum = bytes[kLongNameChecksum];
    entry.firstClusterHigh = fieldLE<uint16_t, kFirstClusterHigh>(bytes);
    entry.firstClusterLow = fieldLE<uint16_t, kFirstClusterLow>(bytes);
    entry.fileSize = fieldLE<uint32_t, kFileSize>(bytes);
    return entry;
}

std::array<char16_t, FatDirectoryEntry::kLongNameUnits> FatDirectoryEntry::longNameUnits(ConstFatEntryBytes bytes)
{
    std::array<char16_t, kLongNameUnits> units{};
    // fieldLE takes the offset as a template argument, so the units are read through an expanded
    // index sequence instead of a loop.
    [&]<size_t... Unit>(std::index_sequence<Unit...>)
    {
        ((units[Unit] = fieldLE<uint16_t, kLongNameUnitOffsets[Unit]>(bytes)), ...);
    }
    (std::make_index_sequence<kLongNameUnits>{});
    return units;
}

// Outside FAT32 the high half is ignored. On FAT32, high 1 and low 2 give 65538.
uint32_t FatDirectoryEntry::firstCluster(bool fat32) const
{
    return fat32 ? uint32_t{firstClusterHigh} << 16 | firstClusterLow : firstClusterLow;
}

bool FatDirectoryEntry::isDotEntry() const
{
    return std::memcmp(name.data(), ".       ", kNameSize) == 0 && std::memcmp(extension.data(), "   ", 3) == 0;
}

bool FatDirectoryEntry::isDotDotEntry() const
{
    return std::memcmp(name.data(), "..      ", kNameSize) == 0 && std::memcmp(extension.data(), "   ", 3) == 0;
}

// Rotates the sum right by one bit, then adds the next byte modulo 256: after 0x41 the sum is
// 0x41, and 0x42 makes it 0xA0 + 0x42 = 0xE2. The bytes are taken as stored, padding included.
uint8_t FatDirectoryEntry::shortNameChecksum(std::span<const uint8_t, kNameSize + kExtensionSize> stored)
{
    uint8_t sum = 0;
    for (const uint8_t byte : stored) sum = static_cast<uint8_t>(((sum & 1) << 7 | sum >> 1) + byte);
    return sum;
}

std::string listedShortName(ConstFatEntryBytes entry)
{
    return dosNameToUtf8(storedNameOf(FatDirectoryEntry::decode(entry)).full());
}

int isCreatableFileName(std::string_view name)
{
    if (name.find_first_not_of(". ") == std::string_view::npos) return 0;  // also the empty name
    for (const char c : name) {
        // The cast keeps bytes from 0x80 up out of the control range where char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || kForbiddenNameCharacters.find(c) != std::string_view::npos)
            return 0;
    }
    return 1;
}

int FatEntryEvaluator::checkDirectoryEntry(FatEntryBytes bytes, int mode)
{
    const FatDirectoryEntry entry = FatDirectoryEntry::decode(bytes);
    if (entry.isLongName()) {
        // A different checksum means that another file's name begins, so the parts collected so
        // far are dropped.
        if (entry.longNameChecksum != longNameChecksum_) clearLongName();
        collectLongName(bytes, entry.longNameChecksum);
        return 0;
    }
    if (entry.attribute & (FatDirectoryEntry::kAttributeVolume | FatDirectoryEntry::kAttributeDirectory)) {
        clearLongName();
        return 0;
    }
    const uint32_t first = entry.firstCluster(fat32_);
    // The marker is an empty file without clusters. The other modes need data to rescue: a size
    // above 0 and a first cluster from 2 to lastCluster_.
    if (mode == kMarkerFile) {
        if (first != 0 || entry.fileSize != 0) return 0;
    } else if (first < 2 || first > lastCluster_ || entry.fileSize == 0) {
        return 0;
    }
    // Drops a name that belongs to another entry, for instance one whose file entry returned just
    // above and left it collected.
    if (hasPendingLongName() && checksumOfStoredName(entry) != longNameChecksum_) clearLongName();

    const StoredName stored = storedNameOf(entry);
    const std::string full = stored.full();
    // A deleted entry reads as starting with E, so it cannot match the marker. Returning here also
    // leaves the bytes unrepaired.
    if (mode == kMarkerFile) return full == kMarkerFileName ? 1 : 0;
    if (full.empty()) return 0;

    // Keeps the usable half: a good extension stays and the name is zeroed, else a good name stays
    // and the extension is zeroed, else the name is zeroed and the extension becomes DAT. Of
    // A?B.TXT only TXT remains. stored still holds the name as read.
    if (!isCreatableFileName(full)) {
        std::string keptName;  // what stays of the name after the repair
        // The dummy name in front makes the result depend on the extension's characters alone.
        if (!stored.extension.empty() && isCreatableFileName("dummy." + stored.extension)) {
            std::fill_n(bytes.begin() + FatDirectoryEntry::kName, FatDirectoryEntry::kNameSize, 0);
        } else if (isCreatableFileName(stored.name)) {
            std::fill_n(bytes.begin() + FatDirectoryEntry::kExtension, FatDirectoryEntry::kExtensionSize, 0);
            keptName = stored.name;
        } else {
            std::fill_n(bytes.begin() + FatDirectoryEntry::kName, FatDirectoryEntry::kNameSize, 0);
            std::copy(kRepairExtension.begin(), kRepairExtension.end(), bytes.begin() + FatDirectoryEntry::kExtension);
        }
        // Zeroing the name would lose the deleted mark, so it is set again. A kept name EBC ends
        // as 0xE5, B, C and five zero bytes; with no kept name, the bytes after the mark are 0.
        if (stored.deleted) {
            bytes[FatDirectoryEntry::kName] = FatDirectoryEntry::kDeletedMark;
            for (size_t i = 1; i < FatDirectoryEntry::kNameSize; ++i)
                bytes[FatDirectoryEntry::kName + i] = i < keptName.size() ? static_cast<uint8_t>(keptName[i]) : 0;
        }
    }

    switch (mode) {
    case kLiveEntries: return stored.deleted ? 0 : 1;
    case kDeletedEntries: return stored.deleted ? 1 : 0;
    default: return 1;
    }
}

// Gives what has been collected up to the last checkDirectoryEntry call, so read it before passing
// in the next entry.
std::string FatEntryEvaluator::getLongFileName() const
{
    return wideToMultiByte(withInnerNulsReplaced(std::u16string_view(longNameBuffer_.data(), longNameBuffer_.size())));
}

void FatEntryEvaluator::clearLongName()
{
    longNameBuffer_.fill(0);
    longNameChecksum_ = 0;
}

// Long-name entries come last part first: each one moves what was collected
// up by 13 units and goes in front. Units pushed past the buffer's end are
// dropped; its last unit is never written, so the name stays terminated.
void FatEntryEvaluator::collectLongName(ConstFatEntryBytes entry, uint8_t checksum)
{
    constexpr size_t kUnits = FatDirectoryEntry::kLongNameUnits;
    // Source and target overlap and the move goes upward, so the copy runs from the back. A part
    // at units 0 to 12 moves to 13 to 25 when the part before it arrives.
    std::copy_backward(longNameBuffer_.begin(), longNameBuffer_.end() - 1 - kUnits, longNameBuffer_.end() - 1);
    const auto units = FatDirectoryEntry::longNameUnits(entry);
    std::copy(units.begin(), units.end(), longNameBuffer_.begin());
    longNameChecksum_ = checksum;
}

// Deletion overwrote the first byte, so it is rebuilt from the collected long name: r gives R, a
// character without a code page byte gives an underscore, and 0xE5 returns to its stored form
// 0x05.
uint8_t FatEntryEvaluator::checksumOfStoredName(const FatDirectoryEntry& entry) const
{
    std::array<uint8_t, FatDirectoryEntry::kNameSize + FatDirectoryEntry::kExtensionSize> stored{};
    std::copy(entry.name.begin(), entry.name.end(), stored.begin());
    std::copy(entry.extension.begin(), entry.extension.end(), stored.begin() + FatDirectoryEntry::kNameSize);
    if (entry.isDeleted()) {
        const uint8_t original = dosByteOf(upperCase(longNameBuffer_[0])).value_or('_');
        stored[0] = original == FatDirectoryEntry::kDeletedMark ? FatDirectoryEntry::kEscapedE5 : original;
    }
    return FatDirectoryEntry::shortNameChecksum(stored);
}
