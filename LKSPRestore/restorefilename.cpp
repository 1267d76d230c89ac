/*
 * Turns a name stored on the card into a single file name that a restore can create. It drops any
 * folders, splits the rest at the last dot and trims trailing spaces from both parts to decide
 * which form to use. A clash with an archive name or a missing part is repaired, while a name that
 * still cannot be used throws.
 */
#include "lksprestore/restorefilename.h"

#include <climits>
#include <strings.h>

#include "lksprestore/archivefile.h"
#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kSource = "archivefilecontrol";
constexpr uint32_t kLineUnsafeName = 410;
constexpr uint32_t kLineNameTooLong = 411;
constexpr const char* kWorkName = "LKSPWORK";
constexpr const char* kWorkExtension = ".BIN";

std::string_view trimTrailingSpaces(std::string_view text)
{
    const size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// Whether `name` is, ignoring case, the name of an archive this system keeps
// in its work folder, where restores without a path land too.
bool isArchiveName(const std::string& name)
{
    for (const char* pattern : {ArchiveFile::kAvchdPattern, ArchiveFile::kFatPattern, ArchiveFile::kSignaturePattern})
        if (::strcasecmp(name.c_str(), ArchiveFile::name(pattern).c_str()) == 0) return true;
    return false;
}
}  // namespace

std::string makeRestoreFileName(std::string_view storedName)
{
    // Both kinds of slash separate folders, so "DCIM\A.JPG" gives "A.JPG".
    const size_t separator = storedName.find_last_of("/\\");
    const std::string_view component =
        separator == std::string_view::npos ? storedName : storedName.substr(separator + 1);
    const size_t dot = component.rfind('.');
    const std::string_view namePart = dot == std::string_view::npos ? component : component.substr(0, dot);
    // The extension keeps its dot, so "CLIP." has the extension "." and does not count as having
    // none.
    const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : component.substr(dot);
    const std::string name(trimTrailingSpaces(namePart));
    const std::string trimmedExtension(trimTrailingSpaces(extension));

    std::string result;
    // Tested first and on the trimmed parts, so that padding with spaces cannot hide an archive
    // name. Otherwise ".JPG" becomes "LKSPWORK.JPG", a blank name "LKSPWORK.BIN" and "CLIP  "
    // becomes "CLIP"; a name with both parts keeps its spaces.
    if (isArchiveName(name + trimmedExtension))
        result = "~" + name + trimmedExtension;
    else if (name.empty())
        result = kWorkName + (trimmedExtension.empty() ? std::string(kWorkExtension) : trimmedExtension);
    else if (trimmedExtension.empty())
        result = name;
    else
        result = std::string(component);

    // The explicit length of 2 is needed to search for the null character too, as a plain C string
    // would end before it.
    if (result == "." || result == ".." || result.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        throw LkIOException(LkError::InvalidParameter, kSource, kLineUnsafeName);
    // Cut short, the name could be that of another file.
    if (result.size() > NAME_MAX) throw LkIOException(LkError::FilenameTooLong, kSource, kLineNameTooLong);
    return result;
}
