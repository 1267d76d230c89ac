/*
 * Picks, tests and makes the numbered folders that saved files go into. CheckDestinationWritable
 * comes first: it resolves the typed path, makes a numbered folder and a file in it, then takes
 * both away again. ClaimNumberedFolder later searches anew and makes the folder that is kept, so
 * the number tested is not reserved. Both create a missing destination through
 * CreateDirectoryTree.
 */
#include "destinationfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "lkspcommon/savedfileowner.h"

namespace fs = std::filesystem;

namespace {
constexpr int kLastFolderNumber = 9999;
constexpr const char* kTestFileName = "LKSPDMMY.tmp";

// rmdir refuses a folder that still holds anything, so this clean-up cannot take files with it.
bool removeFolder(const fs::path& path) { return ::rmdir(path.c_str()) == 0; }
}  // namespace

bool PathExists(const fs::path& path)
{
    // lstat looks at a link itself, not its target. Any failure, a denied lookup included, counts
    // as "does not exist".
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string FolderNumberText(int number)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d", number);
    return text;
}

int NextFolderNumber(const fs::path& folder)
{
    // Gaps are filled: with 0001 and 0003 present the result is 2.
    for (int number = 1; number <= kLastFolderNumber; ++number)
        if (!PathExists(folder / FolderNumberText(number))) return number;
    return kNoFreeFolderNumber;
}

std::string NextFolderText(const fs::path& folder)
{
    if (!PathExists(folder)) return FolderNumberText(1);
    return FolderNumberText(NextFolderNumber(folder));
}

int ClaimNumberedFolder(const fs::path& destination, PinnedFolder& claimed, int& number)
{
    constexpr mode_t kSavingFolderMode = 0755;
    if (!PathExists(destination)) CreateDirectoryTree(destination);
    // The result of CreateDirectoryTree is not looked at, because a missing level makes this open
    // fail and its errno is returned.
    const HandleManager parent(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return errno;
    for (number = NextFolderNumber(destination); number <= kLastFolderNumber; ++number) {
        // Only EEXIST moves on to the next number; success (0) and every other error end the
        // search.
        const int error = claimed.makeInside(parent.get(), FolderNumberText(number), kSavingFolderMode);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

bool CreateDirectoryTree(const fs::path& path)
{
    if (path.empty()) return false;
    // Taken before anything is made: the owner of the nearest existing folder
    // when no invoking user is named.
    const SavedFileOwner owner = SavedFileOwner::forDestination(path);
    fs::path level;
    for (const fs::path& part : path.lexically_normal()) {
        level /= part;
        // "/a/b/" splits into "/", "a", "b" and an empty last part; the first and last need no
        // mkdir.
        if (part.empty() || part == level.root_path()) continue;
        if (::mkdir(level.c_str(), 0777) == 0) {
            owner.handOver(level);
            continue;
        }
        struct stat info {};
        // stat follows links, so a link to a folder is accepted as a level.
        if (errno != EEXIST || ::stat(level.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return true;
}

WriteTestResult CheckDestinationWritable(const std::string& destinationText, bool avchdWanted, std::string& qualified)
{
    std::error_code error;
    qualified = fs::absolute(destinationText, error).lexically_normal().string();
    if (error) return WriteTestResult::CannotWrite;
    if (destinationText.size() > kMaxDestinationText) return WriteTestResult::PathTooLong;
    while (qualified.size() > 1 && qualified.back() == '/') qualified.pop_back();
    // A path of 220 bytes passes without AVCHD (limit 241) but not with it (limit 215).
    if (qualified.size() > (avchdWanted ? kMaxQualifiedDestinationAvchd : kMaxQualifiedDestination))
        return WriteTestResult::PathTooLong;

    const fs::path destination = qualified;
    bool created = false;
    if (!PathExists(destination)) {
        if (!CreateDirectoryTree(destination)) return WriteTestResult::CannotWrite;
        created = true;
    }
    const auto undoDestination = [&] {
        // Only the last level is removed; parents made along with it stay.
        if (created) removeFolder(destination);
    };
    const fs::path numbered = destination / NextFolderText(destination);
    if (!PathExists(numbered) && ::mkdir(numbered.c_str(), 0777) != 0) {
        undoDestination();
        return WriteTestResult::CannotWrite;
    }
    const fs::path testFile = numbered / kTestFileName;
    const int fd = ::open(testFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        removeFolder(numbered);
        undoDestination();
        return WriteTestResult::CannotWrite;
    }
    ::close(fd);
    ::unlink(testFile.c_str());
    // The file has to be gone first, or rmdir would fail.
    removeFolder(numbered);
    return WriteTestResult::Writable;
}
