// Files and folders saved for the user belong to that user.
//
// The programs run as root (through sudo or pkexec), so whatever they create
// is root's, with the private modes they use for their own files. What they
// save for the user is handed to the user who started them, with the modes a
// new file of that user gets: 0666 for a file and 0777 for a folder, less the
// umask (0644 and 0755 under the usual 022).
//
// The user is the one named by PKEXEC_UID (group: that user's primary group),
// else by SUDO_UID and SUDO_GID, else the owner of the destination folder (or
// of its nearest existing parent). Ownership changes only when running as
// root; the modes change in every case.
//
// A saved tree may lie in a folder the user can write to, so nothing here
// follows a symbolic link: every change is made on a descriptor opened
// without following one, and links, devices and other special files are
// left as they are.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "lkspcommon/lkspexport.h"

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

class LKSP_COMMON_EXPORT SavedFileOwner {
public:
    // Looks up one environment variable; null when it is not set.
    using Environment = std::function<const char*(const char*)>;

    // The owner for what is saved under `destination`, from the process's
    // environment, umask and user.
    static SavedFileOwner forDestination(const std::filesystem::path& destination);
    // The same with the environment, the umask and the running user given.
    static SavedFileOwner forDestination(const std::filesystem::path& destination, const Environment& environment,
                                         mode_t umask, bool runningAsRoot);

    // The user who started the program through pkexec (PKEXEC_UID, with that
    // user's primary group) or sudo (SUDO_UID and SUDO_GID); none otherwise.
    static std::optional<FileOwner> invokingUser(const Environment& environment);
    static std::optional<FileOwner> invokingUser();

    SavedFileOwner(std::optional<FileOwner> owner, mode_t umask, bool runningAsRoot);

    // The user files are handed to; none when no user could be found.
    const std::optional<FileOwner>& owner() const { return owner_; }
    mode_t fileMode() const { return 0666 & ~umask_; }
    mode_t folderMode() const { return 0777 & ~umask_; }

    // Hands the file or folder `path` over: its mode, and its owner when
    // running as root. A link or a special file is left alone (true); false
    // when `path` cannot be opened or changed.
    bool handOver(const std::filesystem::path& path) const;
    // Hands `folder` and everything under it over; false when any part failed
    // (the rest is still handed over).
    bool handOverTree(const std::filesystem::path& folder) const;

private:
    bool handOverOpened(int fd, bool folder) const;
    bool handOverEntries(int folderFd, int depth) const;

    std::optional<FileOwner> owner_;
    mode_t umask_;
    bool root_;
};

// The umask of this process, read without changing it (the "Umask" line of
// /proc/self/status); 022 when it cannot be read.
mode_t processUmask();
