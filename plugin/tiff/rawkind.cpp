#include "rawkind.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace Tiff {
namespace {
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
}

// Sony wrote SR2 on the DSC-R1 only and SRF on the DSC-F828 and DSC-V3;
// every later Sony camera writes ARW.
const char* sonyExtension(std::string_view model)
{
    if (startsWithNoCase(model, "DSC-R1")) return "SR2";
    if (startsWithNoCase(model, "DSC-F828") || startsWithNoCase(model, "DSC-V3")) return "SRF";
    return "ARW";
}
}  // namespace

const char* extensionOf(const Layout& layout)
{
    if (layout.canonRaw) return "CR2";
    // A DNG keeps the camera's maker name but is no maker raw.
    if (layout.dng) return "TIF";
    if (startsWithNoCase(layout.make, "NIKON")) return "NEF";
    if (startsWithNoCase(layout.make, "SONY")) return sonyExtension(layout.model);
    return "TIF";
}
}  // namespace Tiff
