// The folders of the user who started the program, for every default that
// names one (the destination of saved files, the folder dialog's start and
// side bar). The program runs as root through sudo or pkexec: its own home
// and documents folder are root's, which the user cannot open, so under
// either the folders are those of the invoking user, read from that user's
// password entry and the user's own XDG user-dirs file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

struct UserFolders {
    std::filesystem::path home;       // empty when the user has none
    std::filesystem::path documents;  // the user's documents folder
    std::filesystem::path pictures;   // the user's pictures folder
};

// The invoking user's folders under sudo or pkexec; this process's own
// otherwise.
UserFolders invokingUserFolders();

// The folders of the user `uid`: the home of its password entry, documents
// and pictures from HOME/.config/user-dirs.dirs where it names them, else
// HOME/Documents and HOME/Pictures when they exist, else the home itself.
UserFolders userFoldersOf(uid_t uid);

// One folder of a user-dirs.dirs text (`key` such as "XDG_DOCUMENTS_DIR"),
// "$HOME" replaced by `home`; none when the key is missing, its value is not
// "$HOME/..." or an absolute path, or it names the home itself.
std::optional<std::filesystem::path> userDirFromText(const std::string& text, const std::string& key,
                                                     const std::filesystem::path& home);
