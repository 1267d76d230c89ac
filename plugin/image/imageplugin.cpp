// The image plug-in: finds PNG, GIF, BMP and ICO files by walking their
// structure on the card.
#include <optional>
#include <vector>

#include "formatplugin.h"
#include "imageformats.h"
#include "lkspcommon/lkspexport.h"

namespace {
class ImagePlugin : public FormatPlugin {
public:
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        return ImageFormats::recognise(sector, bytesPerSector) ? 1 : 0;
    }

protected:
    // The format is recognised again because checkFileHeader answers only 1 or 0 and stores no
    // kind. The kind then selects both the structure walk and the extension, so the two cannot
    // disagree.
    std::optional<FoundFile> measure(CardRange& range) override
    {
        const std::vector<uint8_t> head = headOf(range);
        const std::optional<ImageFormats::Kind> kind =
            ImageFormats::recognise(head.data(), static_cast<uint32_t>(head.size()));
        if (!kind) return std::nullopt;
        const std::optional<uint64_t> size = ImageFormats::measure(*kind, range);
        if (!size) return std::nullopt;
        return FoundFile{*size, ImageFormats::extension(*kind)};
    }
};
}  // namespace

LKSP_PLUGIN_EXPORT FileRescuePluginInterface* getPluginInstance()
{
    // Built on the first call and shared by every later one; the caller gets a pointer to a static
    // object and must not delete it.
    static ImagePlugin plugin;
    return &plugin;
}
