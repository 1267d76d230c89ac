// FAT12/16/32 directory entries: the decoder of one 32-byte entry, and the
// evaluation that decides whether an entry names a file worth listing
// (long-name collection and checksum, deleted and escaped first bytes, the
// cluster and size tests, and the repair of names that are no legal file
// name).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lkspfatrescue/directoryentrydatamanager.h"

using FatEntryBytes = std::span<uint8_t, kFatDirectoryEntrySize>;
using ConstFatEntryBytes = std::span<const uint8_t, kFatDirectoryEntrySize>;

// One 32-byte directory entry, decoded.
struct FatDirectoryEntry {
    enum Offset : size_t {
        kName = 0,
        kExtension = 8,
        kAttribute = 11,
        kLongNameChecksum = 13,  // long-name entries
        kFirstClusterHigh = 20,  // FAT32 only
        kFirstClusterLow = 26,
        kFileSize = 28,
    };
    static constexpr size_t kNameSize = 8;
    static constexpr size_t kExtensionSize = 3;
    static constexpr uint8_t kAttributeVolume = 0x08;
    static constexpr uint8_t kAttributeDirectory = 0x10;
    static constexpr uint8_t kAttributeLongName = 0x0F;  // all four low bits
    static constexpr uint8_t kDeletedMark = 0xE5;        // first name byte of a deleted entry
    static constexpr uint8_t kEscapedE5 = 0x05;          // a name byte 0xE5 as stored
    // A long-name entry carries 13 UTF-16 units at these byte offsets.
    static constexpr size_t kLongNameUnits = 13;
    static constexpr std::array<size_t, kLongNameUnits> kLongNameUnitOffsets{1,  3,  5,  7,  9,  14, 16,
                                                                             18, 20, 22, 24, 28, 30};

    std::array<uint8_t, kNameSize> name{};
    std::array<uint8_t, kExtensionSize> extension{};
    uint8_t attribute = 0;
    uint8_t longNameChecksum = 0;
    uint16_t firstClusterHigh = 0;
    uint16_t firstClusterLow = 0;
    uint32_t fileSize = 0;

    static FatDirectoryEntry decode(ConstFatEntryBytes bytes);
    static std::array<char16_t, kLongNameUnits> longNameUnits(ConstFatEntryBytes bytes);

    bool isLongName() const { return (attribute & kAttributeLongName) == kAttributeLongName; }
    bool isDeleted() const { return name[0] == kDeletedMark; }
    // High word x 65536 + low word on FAT32, the low word alone otherwise.
    uint32_t firstCluster(bool fat32) const;
    // The "." or ".." entry of a directory cluster (name and extension only).
    bool isDotEntry() const;
    bool isDotDotEntry() const;
    // The checksum that long-name entries carry of their short entry's 11
    // stored name bytes: rotate the sum right by one bit, add the byte.
    static uint8_t shortNameChecksum(std::span<const uint8_t, kNameSize + kExtensionSize> stored);
};

// The short name a found file is listed under: the stored name and
// extension without trailing spaces, a deleted entry's first byte as the
// letter E, escaped bytes 0x05 back to 0xE5, "NAME.EXT" (or "NAME" without an
// extension), decoded from code page 850 to UTF-8.
std::string listedShortName(ConstFatEntryBytes entry);

// Whether a name read from a card can be used as a file name as it is: not
// empty, not made of dots and spaces alone, and free of control characters
// and of the characters \ / : * ? " < > |. Decides on the bytes alone; no
// file is touched.
int isCreatableFileName(std::string_view name);

// Walks entries in directory order, collecting long names, and judges each
// file entry. One evaluator per pass: the long-name state carries from one
// entry to the next, also across directory buffers.
class FatEntryEvaluator {
public:
    enum Mode : int {
        kLiveEntries = 1,
        kDeletedEntries = 2,
        kAllEntries = 3,
        kMarkerFile = 4,  // is the entry "MEMSTICK.IND" with cluster 0 and size 0?
    };

    // `lastCluster`: the highest cluster a file may start at; `fat32` tells
    // whether entries carry the high word of their first cluster.
    FatEntryEvaluator(uint32_t lastCluster, bool fat32) : lastCluster_(lastCluster), fat32_(fat32) {}

    // 1 when the entry is a file entry that the mode accepts (or, in the
    // marker mode, the marker file). A long-name entry is collected and
    // answers 0. In every mode but the marker mode, a file entry whose name
    // is no legal file name is repaired in place: the name bytes become 0
    // when the extension alone is usable, the extension bytes 0 when the
    // name alone is, else the name becomes empty with the extension "DAT";
    // a deleted entry keeps its deleted mark.
    int checkDirectoryEntry(FatEntryBytes entry, int mode);

    // The pending long name in UTF-8; empty when there is none.
    std::string getLongFileName() const;
    void clearLongName();

private:
    bool hasPendingLongName() const { return longNameBuffer_[0] != 0; }
    void collectLongName(ConstFatEntryBytes entry, uint8_t checksum);
    // The checksum the stored name had before deletion: the deleted mark
    // stands where the first character of the upper-cased long name was.
    uint8_t checksumOfStoredName(const FatDirectoryEntry& entry) const;

    static constexpr size_t kLongNameBufferUnits = 260;

    uint32_t lastCluster_;
    bool fat32_;
    std::array<char16_t, kLongNameBufferUnits> longNameBuffer_{};  // the last unit stays 0
    uint8_t longNameChecksum_ = 0;
};
