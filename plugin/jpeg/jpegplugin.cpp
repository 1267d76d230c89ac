// The JPEG plug-in: recognises JPEG pictures and multi-picture files on the
// card and finds their true size.
#include <optional>

#include "formatplugin.h"
#include "jpegwalker.h"
#include "lkspcommon/lkspexport.h"

namespace {
class JpegPlugin : public FormatPlugin {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return Jpeg::startsJpeg(sector, bytesPerSector) ? 1 : 0;
    }

protected:
    std::optional<FoundFile> measure(CardRange& range) override
    {
        const std::optional<Jpeg::FoundFile> found = Jpeg::findFile(range);
        if (!found) return std::nullopt;
        return FoundFile{found->size, found->multiPicture ? "MPO" : "JPG"};
    }
};
}  // namespace

LKSP_PLUGIN_EXPORT FileRescuePluginInterface* getPluginInstance()
{
    static JpegPlugin plugin;
    return &plugin;
}
