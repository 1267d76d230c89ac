/*
 * Picks the path each saved file gets. reserve() has to come before the first nextPath(), since
 * counterName() only skips names already in reserved_. nextPath() checks the disk but creates no
 * file, so the caller writes each file before asking for the next path; otherwise two equal rows
 * get the same one.
 */
#include "savenaming.h"

#include <strings.h>

#include <cstdio>

#include "destinationfolders.h"
#include "filenames.h"

namespace fs = std::filesystem;

namespace {
// Full paths stay below this length, as on the systems the cards come from.
constexpr size_t kMaxPathLength = 260;
// A longer extension is dropped from a counter name.
constexpr size_t kMaxCounterExtension = 4;
// One folder holds the numbers 100 to 4000, as 100 + 3901 - 1 = 4000.
constexpr int kMpoPerFolder = 3901;
constexpr int kFirstMpoFolder = 100;
constexpr int kFirstMpoNumber = 100;

bool equalsIgnoringCase(const std::string& text, const char* word) { return strcasecmp(text.c_str(), word) == 0; }
}  // namespace

SaveNamer::SaveNamer(fs::path folder, bool avchdWanted, size_t shownLength)
    : folder_(std::move(folder)), shownLength_(shownLength), avchdWanted_(avchdWanted)
{
}

SaveNamer::SaveNamer(fs::path folder, bool avchdWanted) : SaveNamer(folder, avchdWanted, folder.string().size()) {}

void SaveNamer::reserve(const std::vector<std::string>& rowNames)
{
    for (const std::string& row : rowNames) {
        const NameParts parts = SplitName(row);
        reserved_.insert(UpperCasedName(parts.base + parts.extension));
    }
}

std::string SaveNamer::counterName(const std::string& extension)
{
    // counter_ moves on for refused names too. With 00000001.JPG reserved, the first name for
    // ".jpg" is 00000002.jpg.
    for (;;) {
        char number[16];
        std::snprintf(number, sizeof number, "%08d", counter_++);
        std::string name = number + extension;
        if (!reserved_.contains(UpperCasedName(name))) return name;
    }
}

fs::path SaveNamer::nextPath(const std::string& rowName)
{
    const NameParts parts = SplitName(rowName);
    const std::string& base = parts.base;
    const std::string& extension = parts.extension;
    const std::string whole = base + extension;
    // The 1 stands for the separator. With a shown length of 200, a name of 58 characters makes
    // 259 and passes; one of 59 makes 260 and gets a counter name.
    const bool usable = IsUsableBaseName(base) && shownLength_ + 1 + whole.size() < kMaxPathLength;

    std::string name;
    // A file named MPO would stand where the folder MPO has to be made.
    if (usable && ((avchdWanted_ && equalsIgnoringCase(whole, "PRIVATE")) || equalsIgnoringCase(whole, "MPO")))
        name = counterName(extension);
    else if (usable)
        name = whole;
    else
        name = counterName(extension.size() > kMaxCounterExtension ? std::string() : extension);
    fs::path path = folder_ / name;
    while (PathExists(path)) path = folder_ / counterName(extension);

    if (equalsIgnoringCase(extension, ".MPO")) {
        // Counted from 0, picture 3900 becomes MPO/100/DSC04000.MPO, and picture 3901 starts
        // MPO/101 with DSC00100.MPO.
        const int inFolder = mpoCount_ % kMpoPerFolder;
        if (inFolder == 0) {
            char subfolder[16];
            std::snprintf(subfolder, sizeof subfolder, "%03d", mpoCount_ / kMpoPerFolder + kFirstMpoFolder);
            mpoFolder_ = folder_ / "MPO" / subfolder;
            std::error_code error;
            if (!PathExists(mpoFolder_)) fs::create_directories(mpoFolder_, error);
        }
        char picture[32];
        std::snprintf(picture, sizeof picture, "DSC0%04d.MPO", inFolder + kFirstMpoNumber);
        path = mpoFolder_ / picture;
        ++mpoCount_;
    }
    return path;
}
