// The TIFF plug-in: finds TIFF files and the camera raw files built like
// them (CR2, NEF, ARW, SR2, SRF) and measures them by their structure.
#include <optional>
#include <vector>

#include "lkspcommon/fieldview.h"
#include "formatplugin.h"
#include "lkspcommon/lkspexport.h"
#include "rawkind.h"
#include "tiffstructure.h"
#include "tiffwalker.h"

namespace {
// NewSubfileType (254) to SubIFDs (330): the tags that describe an image.
constexpr uint16_t kFirstImageTag = 254;
constexpr uint16_t kLastImageTag = 330;

class TiffPlugin : public FormatPlugin {
public:
    // The header and, where the first IFD starts in this sector, a sound
    // entry count, mostly known field types, and a tag of the image itself
    // (NewSubfileType to SubIFDs): the headers inside a file, such as a
    // Nikon maker note's, open directories of other tags only.
    int checkFileHeader(const uint8_t* sector, uint32_t bytesPerSector) override
    {
        const std::optional<Tiff::Header> header = Tiff::parseHeader(sector, bytesPerSector);
        if (!header) return 0;
        const auto number16 = [&](uint64_t at) { return field<uint16_t, 0>(viewAt<2>(sector + at), header->order); };
        const uint64_t first = header->firstIfd;
        if (first + 2 > bytesPerSector) return 1;
        const uint32_t count = number16(first);
        if (count == 0 || count > Tiff::kMaxEntries) return 0;
        uint32_t seen = 0;
        uint32_t known = 0;
        bool imageTag = false;
        for (uint64_t entry = first + 2; seen < count && entry + 12 <= bytesPerSector; entry += 12, ++seen) {
            if (Tiff::typeSize(number16(entry + 2)) != 0) ++known;
            const uint16_t tag = number16(entry);
            imageTag = imageTag || (tag >= kFirstImageTag && tag <= kLastImageTag);
        }
        return known * 2 >= seen && (seen == 0 || imageTag) ? 1 : 0;
    }

protected:
    std::optional<FoundFile> measure(CardRange& range) override
    {
        const std::optional<Tiff::Layout> layout = Tiff::walk(range);
        if (!layout) return std::nullopt;
        return FoundFile{layout->size, Tiff::extensionOf(*layout)};
    }
};
}  // namespace

LKSP_PLUGIN_EXPORT FileRescuePluginInterface* getPluginInstance()
{
    static TiffPlugin plugin;
    return &plugin;
}
