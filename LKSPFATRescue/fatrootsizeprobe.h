// The size of the root directory of a FAT12/16 volume whose boot sector is
// gone. The root lies right behind the FAT copies and cluster 2 right behind
// the root, so its size decides where every cluster lies. The volume's own
// structures can tell: the first cluster of a subdirectory listed in the root
// begins with its "." entry naming itself and its ".." entry naming the root
// (cluster 0). The probe looks for those entries behind every root size the
// card could have and keeps the one they confirm. A root without
// subdirectories can still be confirmed by its files: the first cluster of
// a picture, a film or a sound begins with its kind's header, and only the
// true root size and cluster size put every such file's header in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class LkSectorStream;

class FatRootSizeProbe {
public:
    enum class Verdict {
        Confirmed,     // the root's subdirectories, or its files' headers, lie where this size puts them
        Unconfirmed,   // nothing to check against; the size is the best guess
        Contradicted,  // subdirectories exist, but no root size (and cluster size) puts them in place
    };
    struct Result {
        Verdict verdict = Verdict::Unconfirmed;
        uint32_t rootEntries = 0;
        uint32_t sectorsPerCluster = 0;
    };

    // The largest root the probe considers, in sectors (4096 entries).
    static constexpr uint32_t kMaxRootSectors = 256;
    // The root size taken when nothing tells: what formatters write on cards.
    static constexpr uint32_t kDefaultRootEntries = 512;

    // `rootLBA`: the first sector behind the FAT copies; `lastSector`: the
    // card's last readable sector.
    FatRootSizeProbe(LkSectorStream& stream, uint64_t rootLBA, uint64_t lastSector);

    // Tries the guessed cluster size first, then every other power of two up
    // to 128 sectors. Codes 2 and 21 pass on; other read failures count as
    // no evidence.
    Result probe(uint32_t guessedSectorsPerCluster);

private:
    struct Subdirectory {
        uint32_t entryIndex;  // position in the root
        uint32_t cluster;
        bool deleted;
    };
    // A live file of the root whose kind has a header the check knows.
    struct HeaderFile {
        uint32_t entryIndex;
        uint32_t cluster;
        std::string extension;
    };

    void readRootRegion();
    void collectSubdirectories();
    // Root sizes in sectors (1 .. kMaxRootSectors) behind which the
    // subdirectory's first cluster begins with its dot entries.
    std::vector<bool> matchingRootSizes(const Subdirectory& subdirectory, uint32_t sectorsPerCluster);
    Result bestFor(uint32_t sectorsPerCluster);
    // The one root size and cluster size that put the headers of the most
    // files in place, at least half of them; Unconfirmed when none or more
    // than one do.
    Result byFileHeaders();
    uint32_t sizeByZeroTail() const;
    // Reads what the card has of the run; false when nothing could be read.
    bool readRun(uint64_t lba, uint32_t sectors, std::vector<uint8_t>& buffer);

    LkSectorStream& stream_;
    uint64_t rootLBA_;
    uint64_t lastSector_;
    std::vector<uint8_t> root_;  // kMaxRootSectors sectors from rootLBA (zeros where the card ends)
    uint32_t endIndex_ = 0;      // index of the first entry that ends the directory (first byte 0)
    bool endFound_ = false;
    std::vector<Subdirectory> subdirectories_;
    std::vector<HeaderFile> headerFiles_;
};
