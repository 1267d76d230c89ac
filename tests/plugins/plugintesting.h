// What the plug-in tests share: a plug-in library loaded by path, random
// card bytes, files made by ffmpeg, an in-memory card handed to a plug-in,
// and one analysis over it.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "faultsectordevice.h"
#include "lksprestore/filerescueplugininterface.h"
#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"

namespace PluginTesting {
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSector = 512;

inline uint64_t sectorsOf(uint64_t bytes) { return (bytes + kSector - 1) / kSector; }

inline Bytes randomBytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A format-1 MIDI file with `tracks` tracks, track n holding 40 + 30n notes.
inline Bytes makeMidi(uint16_t tracks)
{
    const auto putBE32 = [](Bytes& out, uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
    };
    Bytes file{'M', 'T', 'h', 'd'};
    putBE32(file, 6);
    for (uint16_t value : {uint16_t{1}, tracks, uint16_t{96}}) {
        file.push_back(static_cast<uint8_t>(value >> 8));
        file.push_back(static_cast<uint8_t>(value));
    }
    for (uint16_t track = 0; track < tracks; ++track) {
        Bytes events;
        for (int note = 0; note < 40 + track * 30; ++note) {
            const uint8_t pitch = static_cast<uint8_t>(60 + note % 12);
            events.insert(events.end(), {0x00, 0x90, pitch, 0x40, 0x30, 0x80, pitch, 0x00});
        }
        events.insert(events.end(), {0x00, 0xFF, 0x2F, 0x00});
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        putBE32(file, static_cast<uint32_t>(events.size()));
        file.insert(file.end(), events.begin(), events.end());
    }
    return file;
}

// The file ffmpeg writes from a lavfi source with the given output options;
// empty when ffmpeg fails or is missing.
inline Bytes makeWithFfmpeg(const std::string& source, const std::vector<std::string>& options, const std::string& name)
{
    if (!haveTool("ffmpeg")) return {};
    const ScratchDir scratch;
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-threads", "1", scratch.file(name)});
    std::string errors;
    if (runCommand(argv, &errors).status != 0) return {};
    return readFile(scratch.file(name));
}

// A plug-in library, open while the object lives.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const std::string& path) : library_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (!library_) return;
        const auto entry = reinterpret_cast<GetPluginInstanceFunction>(::dlsym(library_, kGetPluginInstanceSymbol));
        if (entry) plugin_ = entry();
    }
    ~LoadedPlugin()
    {
        if (library_) ::dlclose(library_);
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    FileRescuePluginInterface* get() const { return plugin_; }
    FileRescuePluginInterface* operator->() const { return plugin_; }

private:
    void* library_;
    FileRescuePluginInterface* plugin_ = nullptr;
};

// Opens a card on `device` under `drive` and hands it to `plugin`, as the
// signature engine does before each search; returns the card.
inline std::shared_ptr<LkSectorStream> handCard(FileRescuePluginInterface& plugin, std::shared_ptr<SectorDevice> device,
                                                const std::string& drive)
{
    auto card = std::make_shared<LkSectorStream>();
    card->OpenDevice(std::move(device), drive);
    plugin.setCard(card);
    return card;
}

// Hands `plugin` a card holding `image` under `drive`; the device stays
// reachable for fault injection and read counts.
inline std::shared_ptr<FaultSectorDevice> installCard(FileRescuePluginInterface& plugin, Bytes image,
                                                      const std::string& drive)
{
    image.resize(sectorsOf(image.size()) * kSector);
    auto device = std::make_shared<FaultSectorDevice>(std::move(image), kSector);
    handCard(plugin, device, drive);
    return device;
}

// The plug-in's answer for a header hit at `startLba` with the range ending
// at `endLba`; null when it found nothing. `result`, when given, gets what
// analyzeFileFormat returned.
inline std::shared_ptr<LK_FILE_FORMAT_INFO> analyze(FileRescuePluginInterface& plugin, uint64_t startLba,
                                                    uint64_t endLba, uint64_t lastLba, int* result = nullptr)
{
    auto find = std::make_shared<LK_FILE_FORMAT_INFO>();
    find->startLBA = startLba;
    find->endLBA = endLba;
    find->lastLBA = lastLba;
    find->bytesPerSector = kSector;
    FileFormatInfoList finds{find};
    const int answer = plugin.analyzeFileFormat(finds);
    if (result) *result = answer;
    return answer == 1 ? find : nullptr;
}
}  // namespace PluginTesting
