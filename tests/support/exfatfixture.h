// The committed exFAT test cards (tests/fixtures/exfat/NAME.img.gz with
// NAME.manifest, made by tests/fixtures/make-exfat-fixtures, whose header
// describes the manifest format): decompressed into a scratch folder, with
// their manifests parsed.
//
//   ScratchDir scratch;
//   const ExfatFixture fixture = loadExfatFixture("exfat-default", scratch);
//   LkSectorStream card;
//   card.OpenDrive(fixture.image);
//   fixture.file("DCIM/100EXFAT/MOV_0001.MP4").clusters ...
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "scratchdir.h"

struct ExfatGeometry {
    uint64_t fatLba = 0;
    uint64_t heapLba = 0;  // LBA of cluster 2
    uint32_t sectorsPerCluster = 0;
    uint32_t clusterCount = 0;
    uint32_t rootCluster = 0;

    uint64_t clusterLba(uint32_t cluster) const { return heapLba + (uint64_t{cluster} - 2) * sectorsPerCluster; }
};

struct ExfatFixtureFile {
    bool deleted = false;
    std::string path;  // '/'-separated, no leading slash, UTF-8
    uint64_t size = 0;
    std::string sha256;
    uint32_t firstCluster = 0;       // from the stream entry; 0 for an empty file
    std::vector<uint32_t> clusters;  // where the data lies, in file order
    bool noFatChain = false;         // the stream entry's NoFatChain flag
    uint64_t seed = 0;               // content seed (testcontent.h)
    uint32_t tagId = 0;

    std::vector<uint8_t> content() const;
};

struct ExfatFixtureFolder {
    bool deleted = false;
    std::string path;
    uint32_t firstCluster = 0;
    std::vector<uint32_t> clusters;
    bool noFatChain = false;
};

struct ExfatFixture {
    std::string image;  // the decompressed image
    ExfatGeometry geometry;
    std::vector<ExfatFixtureFile> files;
    std::vector<ExfatFixtureFolder> folders;

    // Throws when the manifest lists no such file.
    const ExfatFixtureFile& file(const std::string& path) const;
};

// The committed fixtures' names, sorted ("exfat-32k", "exfat-align4k", ...).
std::vector<std::string> exfatFixtureNames();

// Decompresses fixture NAME into `scratch` and parses its manifest. Throws
// std::runtime_error when either is missing or the manifest is malformed.
ExfatFixture loadExfatFixture(const std::string& name, const ScratchDir& scratch);

// Parses a manifest; `image` is left empty.
ExfatFixture parseExfatManifest(std::istream& manifest);
