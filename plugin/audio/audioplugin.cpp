// The audio plug-in: finds AVI and WAV (RIFF), MIDI and MP3 files by their
// first sector and measures them on the card.
#include <optional>
#include <vector>

#include "audioformats.h"
#include "formatplugin.h"
#include "lkspcommon/lkspexport.h"

namespace LkAudio {
namespace {
class AudioPlugin : public FormatPlugin {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return recognise(sector, bytesPerSector) ? 1 : 0;
    }

protected:
    std::optional<FoundFile> measure(CardRange& range) override
    {
        const std::vector<uint8_t> head = headOf(range);
        const std::optional<AudioKind> kind = recognise(head.data(), static_cast<uint32_t>(head.size()));
        if (!kind) return std::nullopt;
        const uint64_t size = LkAudio::measure(*kind, range);
        if (size == 0) return std::nullopt;
        return FoundFile{size, extensionOf(*kind)};
    }
};
}  // namespace
}  // namespace LkAudio

LKSP_PLUGIN_EXPORT FileRescuePluginInterface* getPluginInstance()
{
    static LkAudio::AudioPlugin plugin;
    return &plugin;
}
