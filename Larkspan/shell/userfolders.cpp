/*
 * Finds a user's home, documents and pictures folders from the password entry and the user-dirs
 * file, or from Qt when no other user started the program. userFoldersOf reads the home first,
 * since the other two are looked up in it or fall back to it. Failures do not throw on purpose
 * here: they show as empty text or an empty path, and the next fallback takes over.
 */
#include "userfolders.h"

#include <pwd.h>
#include <unistd.h>

#include <QStandardPaths>

#include <fstream>
#include <sstream>
#include <vector>

#include "lkspcommon/savedfileowner.h"

namespace fs = std::filesystem;

namespace {
// A user-dirs file is a few lines; a larger one is not read whole.
constexpr std::streamsize kMaxUserDirsBytes = 64 * 1024;

// Empty when the user has no entry or its home is not an absolute path.
fs::path homeOf(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes serve then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is no error: the call returns 0 and leaves `found` null. The strings of the
    // entry lie in `buffer`, so the path is copied out before it goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return fs::path(found->pw_dir).lexically_normal();
}

std::string readUserDirs(const fs::path& home)
{
    std::ifstream file(home / ".config" / "user-dirs.dirs", std::ios::binary);
    if (!file) return {};
    std::string text(static_cast<size_t>(kMaxUserDirsBytes), '\0');
    file.read(text.data(), kMaxUserDirsBytes);
    // A short file ends the read early; gcount tells how much of the buffer is real text.
    text.resize(static_cast<size_t>(file.gcount()));
    return text;
}

bool isFolder(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

fs::path userDir(const std::string& userDirs, const char* key, const char* fallback, const fs::path& home)
{
    // A folder named in the file is taken without asking whether it exists; only the fallback is
    // checked.
    if (const std::optional<fs::path> named = userDirFromText(userDirs, key, home)) return *named;
    const fs::path usual = home / fallback;
    return isFolder(usual) ? usual : home;
}

fs::path qtLocation(QStandardPaths::StandardLocation location)
{
    return fs::path(QStandardPaths::writableLocation(location).toStdString());
}
}  // namespace

std::optional<fs::path> userDirFromText(const std::string& text, const std::string& key, const fs::path& home)
{
    std::istringstream lines(text);
    std::optional<fs::path> found;
    for (std::string line; std::getline(lines, line);) {
        // The key must open the line, so commented or indented lines are passed over. A later
        // valid line replaces an earlier one.
        if (line.rfind(key + "=\"", 0) != 0) continue;
        // Skips the key, the equals sign and the quote: 17 + 2 = 19 for "XDG_DOCUMENTS_DIR".
        const size_t open = key.size() + 2;
        const size_t close = line.find('"', open);
        if (close == std::string::npos) continue;
        const std::string value = line.substr(open, close - open);
        fs::path folder;
        // The sixth character is checked so that "$HOMER/x" does not pass as the home.
        // "$HOME/Docs" leaves "Docs" to append, and a bare "$HOME" leaves nothing.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
            folder = home / fs::path(value.substr(std::min<size_t>(value.size(), 6)));
        else if (!value.empty() && value[0] == '/')
            folder = value;
        else
            continue;
        folder = folder.lexically_normal();
        // "$HOME/" means the folder is not set.
        found = folder == home.lexically_normal() || folder == home / "" ? std::nullopt : std::optional(folder);
    }
    return found;
}

UserFolders userFoldersOf(uid_t uid)
{
    UserFolders folders;
    folders.home = homeOf(uid);
    // Without a home all three paths stay empty.
    if (folders.home.empty()) return folders;
    const std::string userDirs = readUserDirs(folders.home);
    folders.documents = userDir(userDirs, "XDG_DOCUMENTS_DIR", "Documents", folders.home);
    folders.pictures = userDir(userDirs, "XDG_PICTURES_DIR", "Pictures", folders.home);
    return folders;
}

UserFolders invokingUserFolders()
{
    if (const std::optional<FileOwner> user = SavedFileOwner::invokingUser()) return userFoldersOf(user->uid);
    return {qtLocation(QStandardPaths::HomeLocation), qtLocation(QStandardPaths::DocumentsLocation),
            qtLocation(QStandardPaths::PicturesLocation)};
}
