// Test cards: FAT12/16/32 images made at test time with mkfs.fat and mtools
// (no root needed), with a manifest of what went where.
//
//   CardSpec spec;
//   spec.fatType = 32;
//   spec.sizeBytes = 64 << 20;
//   spec.partitioning = CardPartitioning::Mbr;
//   spec.partitionType = 0x0C;
//   spec.makeFolder("DCIM/100TEST").writeFile("DCIM/100TEST/IMG_0001.JPG",
//   70000).deleteFile("DCIM/100TEST/IMG_0001.JPG"); const CardManifest card = buildTestCard(spec,
//   scratch.file("card.img")); card.file("DCIM/100TEST/IMG_0001.JPG").clusters ...
//
// Every file's content is the tagged content of testcontent.h, keyed by its
// path and its seed (spec.seed + the number of files written before it),
// except a file written with `writeFileBytes`, which holds the bytes given
// (a real stream or picture that a test wants to find again on the card).
//
// Allocation: mtools gives a FAT12/16 file the first free clusters, so a file
// written after a deletion fills the hole. On FAT32 it carries on after the
// last cluster it allocated (the FSInfo hint), so deleted files stay intact
// until the card wraps round; `rewindAllocation` clears the hint so that the
// next file starts at the first free cluster again.
//
// Fragmented on purpose: `writeFragmented(D, size, B, C)` writes B (half of
// D's size) and C (one sector) behind whatever is on the card, deletes B,
// rewinds the allocation and writes D, which fills B's hole and goes on
// behind C. The build fails unless D really ends up in two or more runs, so
// pick a size of at least three clusters. B is listed as deleted and not
// intact (D overwrote it).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum class CardPartitioning {
    None,          // the volume starts at sector 0 (mkfs.fat -C)
    WholeDiskMbr,  // the volume starts at sector 0 and its boot sector holds a
                   // partition table with one entry spanning the disk (--mbr=y)
    Mbr,           // sector 0 is a partition table with one partition at
                   // partitionStart of type partitionType; the volume fills it
};

struct CardStep {
    enum class Kind { WriteFile, MakeFolder, DeleteFile, DeleteFolder, RewindAllocation };
    Kind kind = Kind::WriteFile;
    std::string path;           // '/'-separated, no leading slash
    uint64_t size = 0;          // WriteFile
    bool mustFragment = false;  // WriteFile: fail unless the file lies in 2+ runs
    // WriteFile: the file's bytes instead of the tagged content (size is then theirs).
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

struct CardSpec {
    int fatType = 16;                // 12, 16 or 32; the build fails when mkfs.fat made another
    uint64_t sizeBytes = 32u << 20;  // the whole image, a multiple of 1 KiB
    uint32_t sectorsPerCluster = 0;  // 0: mkfs.fat's choice
    uint32_t rootEntries = 0;        // FAT12/16 root directory entries (mkfs.fat -r); 0: mkfs.fat's choice
    bool alignData = true;           // false: mkfs.fat -a, so that the root keeps exactly rootEntries
    CardPartitioning partitioning = CardPartitioning::None;
    uint32_t partitionStart = 2048;  // Mbr only
    uint8_t partitionType = 0x06;    // Mbr only
    uint64_t seed = 1;
    std::vector<CardStep> steps;

    // Missing parent folders of a written file or made folder are made first.
    CardSpec& writeFile(const std::string& path, uint64_t size);
    CardSpec& writeFileBytes(const std::string& path, std::vector<uint8_t> bytes);
    CardSpec& makeFolder(const std::string& path);
    CardSpec& deleteFile(const std::string& path);    // mdel
    CardSpec& deleteFolder(const std::string& path);  // mdeltree
    CardSpec& rewindAllocation();
    CardSpec& writeFragmented(const std::string& path, uint64_t size, const std::string& holeFile,
                              const std::string& fenceFile);
};

struct CardGeometry {
    int fatType = 0;              // from the cluster count, as every FAT reader decides it
    uint64_t partitionStart = 0;  // LBA of the volume's boot sector
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t rootEntryCount = 0;  // FAT12/16; 0 on FAT32
    uint32_t rootCluster = 0;     // FAT32; 0 on FAT12/16
    uint32_t fsInfoSector = 0;    // FAT32, counted from the boot sector
    uint64_t volumeSectors = 0;
    uint32_t clusterCount = 0;
    uint64_t firstDataSector = 0;  // LBA in the image of cluster 2

    uint64_t fatLba(uint32_t copy) const { return partitionStart + reservedSectors + uint64_t{copy} * sectorsPerFat; }
    uint64_t rootDirectoryLba() const { return fatLba(fatCount); }  // FAT12/16
    uint64_t clusterLba(uint32_t cluster) const
    {
        return firstDataSector + (uint64_t{cluster} - 2) * sectorsPerCluster;
    }
};

struct CardFile {
    std::string path;       // as written
    std::string shortName;  // the stored 8.3 name, "NAME.EXT" (no dot without an extension), from code page 850
    uint8_t caseFlags = 0;  // the entry's byte 12: 0x08 name shown in lower case, 0x10 extension
    std::string longName;   // the long name mtools stored, empty when none
    uint64_t size = 0;
    uint64_t seed = 0;   // the content seed
    uint32_t tagId = 0;  // contentTagId(path, seed); 0 for given bytes, which carry no tags
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // the given bytes of writeFileBytes, else null
    std::string sha256;
    std::vector<uint32_t> clusters;  // in file order, read with mshowfat right after writing
    uint64_t entryOffset = 0;        // byte offset in the image of its 8.3 entry as written; a file
                                     // written after its deletion may reuse the slot
    bool deleted = false;            // deleted by a later step
    bool intact = true;              // every cluster still held the file's bytes when the build ended

    std::vector<uint8_t> content() const;
    bool contiguous() const;
};

struct CardFolder {
    std::string path;
    std::vector<uint32_t> clusters;  // as made (one cluster; a folder grows as files are added)
    bool deleted = false;
};

struct CardManifest {
    std::string image;
    CardGeometry geometry;
    std::vector<CardFile> files;  // every file ever written, in the order written
    std::vector<CardFolder> folders;

    // The last file written under `path`; throws when there is none.
    const CardFile& file(const std::string& path) const;
    // The image as mtools names it: "IMAGE" or "IMAGE@@BYTE_OFFSET".
    std::string mtoolsImage() const;
};

// Builds the card in `image` (replaced when it exists). Throws
// std::runtime_error with the tool's message when a step fails.
CardManifest buildTestCard(const CardSpec& spec, const std::string& image);

// Runs of consecutive clusters: (first cluster, count), in list order.
std::vector<std::pair<uint32_t, uint32_t>> clusterRuns(const std::vector<uint32_t>& clusters);

constexpr uint64_t kToImageEnd = std::numeric_limits<uint64_t>::max();
// Overwrites sectors with zeros; throws when the range passes the image's end.
void zeroSectors(const std::string& image, uint64_t firstLba, uint64_t count);
// Copies `count` sectors from `firstLba` (the whole image by default) into a
// new image; runs of zeros stay holes, so copies of sparse cards stay small.
void copyImage(const std::string& from, const std::string& to, uint64_t firstLba = 0, uint64_t count = kToImageEnd);
