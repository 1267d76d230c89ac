// The video plug-in: finds ISO base media files (MP4, MOV) and MPEG program
// streams (MPG) by walking their top-level structure.
#include <optional>

#include "formatplugin.h"
#include "isomedia.h"
#include "lkspcommon/lkspexport.h"
#include "programstream.h"

namespace {
class VideoPlugin : public FormatPlugin {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return IsoMedia::isFileStart(sector, bytesPerSector) || ProgramStream::isFileStart(sector, bytesPerSector) ? 1
                                                                                                                   : 0;
    }

protected:
    std::optional<FoundFile> measure(CardRange& range) override
    {
        if (std::optional<FoundFile> file = IsoMedia::walk(range)) return file;
        return ProgramStream::walk(range);
    }
};
}  // namespace

LKSP_PLUGIN_EXPORT FileRescuePluginInterface* getPluginInstance()
{
    static VideoPlugin plugin;
    return &plugin;
}
