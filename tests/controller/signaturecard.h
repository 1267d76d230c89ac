// Helpers of the signature-engine tests: a plug-in folder made of built test
// plug-ins, raw cards in memory with files placed at chosen sectors, and a
// run of the engine over a card the test opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "faultsectordevice.h"
#include "lkspsignature/fileformatrescue.h"

// A plug-in folder holding copies of built plug-ins under chosen names.
class PluginFolder {
public:
    // `plugins`: (name in the folder, built file in the test plug-in folder or an absolute path).
    PluginFolder(const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& plugins);
    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// A card without file system: zeros with files written at chosen sectors.
class RawCard {
public:
    explicit RawCard(uint64_t sectors) : image_(sectors * 512, 0) {}
    RawCard& place(uint64_t lba, const std::vector<uint8_t>& bytes, uint64_t byteOffset = 0);
    uint64_t lastSector() const { return image_.size() / 512 - 1; }
    // Opens `card` on a memory device holding the image; the device stays
    // reachable for fault injection and read counts.
    std::shared_ptr<FaultSectorDevice> open(LkSectorStream& card,
                                            const std::string& drive = "memory:signature-card") const;
    const std::vector<uint8_t>& image() const { return image_; }

private:
    std::vector<uint8_t> image_;
};

// A test-format file holding `payloadSize` bytes of a simple pattern.
std::vector<uint8_t> testFormatFile(uint32_t payloadSize, uint32_t flags = 0, uint8_t seed = 1);

// The bytes an archive record points at.
std::vector<uint8_t> archivedBytes(const std::filesystem::path& folder, const ARCHIVE_FILE_INFO& record);

// Sets what the controller sets before a rescue (the card among it); execute comes next.
void prepareEngine(FileFormatRescue& engine, std::shared_ptr<LkSectorStream> card,
                   const std::filesystem::path& archiveFolder, const std::string& drive);

// Records of a result list, in order; empty when there is no list.
std::vector<ARCHIVE_FILE_INFO> recordsOf(const ArchiveFileInfoListPtr& list);
