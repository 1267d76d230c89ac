// Helpers of the exFAT analyser tests: the committed exFAT cards decompressed
// once per test program, copies to damage, edits of their directory entries,
// and one analysis of a card as the facade runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "exfatfixture.h"
#include "lkspfatrescue/exfatrescue.h"
#include "scratchdir.h"

// Fixture NAME, decompressed on first use into a folder that lives as long as
// the test program. Tests never change it: they damage copies.
const ExfatFixture& sharedExfatFixture(const std::string& name);
// A copy of a fixture's image in `scratch`, with the same manifest.
ExfatFixture copyExfatFixture(const std::string& name, const ScratchDir& scratch, const std::string& copyName);

// Opens the card, runs the boot-record analysis and an exFAT analyser over
// its records.
struct ExfatAnalysis {
    std::shared_ptr<LkSectorStream> card;
    std::shared_ptr<ExFATRescue> rescue;
    E_RESCUE_LEVEL level = RESCUE_LEVEL_NONE;
    ArchiveFileInfoList records;  // a snapshot of the found-file list
};
ExfatAnalysis analyseExfatCard(const std::string& image);

// Byte-level edits of a card image file.
class ExfatImageEditor {
public:
    ExfatImageEditor(std::string image, const ExfatGeometry& geometry);

    std::vector<uint8_t> read(uint64_t offset, size_t length) const;
    void write(uint64_t offset, const std::vector<uint8_t>& bytes);
    uint64_t clusterOffset(uint32_t cluster) const;
    uint64_t clusterBytes() const;

    // Byte offset of the file entry set in the directory cluster whose Stream
    // Extension names `firstCluster`; throws when there is none.
    uint64_t entrySetOffset(uint32_t directoryCluster, uint32_t firstCluster) const;
    // Rewrites fields of a Stream Extension (the set's second entry).
    void setStreamFirstCluster(uint64_t setOffset, uint32_t firstCluster);
    void setStreamLengths(uint64_t setOffset, uint64_t length);
    // Recomputes the SetChecksum as the file system wrote it (deleted sets as
    // they were while live).
    void rewriteChecksum(uint64_t setOffset);
    // Zeroes every entry of a directory cluster whose type (in use or
    // deleted) is in `types`.
    void removeEntries(uint32_t directoryCluster, const std::vector<uint8_t>& types);

private:
    std::string image_;
    ExfatGeometry geometry_;
};

// The first `size` bytes of the clusters, read from the image file.
std::vector<uint8_t> readAlongClusters(const std::string& image, const ExfatGeometry& geometry,
                                       const std::vector<uint32_t>& clusters, uint64_t size);
// The bytes of an image file.
std::vector<uint8_t> readImageBytes(const std::string& image);
// The last path component.
std::string baseName(const std::string& path);
