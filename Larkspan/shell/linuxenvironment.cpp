#include "linuxenvironment.h"

#include "lkspcommon/lkdrive.h"
#include "lkspcommon/savedfileowner.h"
#include "userfolders.h"

#include <QDir>

#include <sys/statvfs.h>
#include <unistd.h>

bool LinuxEnvironment::isSupportedSystem() const { return LkSystemVersionInfo().getVersion() == OS_LINUX; }

bool LinuxEnvironment::isAdministrator() const { return ::geteuid() == 0; }

std::optional<uint64_t> LinuxEnvironment::freeBytes(const std::string& path) const
{
    struct statvfs facts {};
    if (::statvfs(path.c_str(), &facts) != 0) {
        return std::nullopt;
    }
    // Blocks available to an ordinary caller, like the free bytes available
    // to the caller on the system the program was first written for.
    return static_cast<uint64_t>(facts.f_bavail) * facts.f_frsize;
}

std::string LinuxEnvironment::tempPath() const { return QDir::tempPath().toStdString(); }

std::string LinuxEnvironment::documentsPath() const
{
    // Under sudo or pkexec the user's, not root's: root's home is closed to the user.
    return invokingUserFolders().documents.string();
}

std::optional<uid_t> LinuxEnvironment::invokingUser() const
{
    const std::optional<FileOwner> user = SavedFileOwner::invokingUser();
    return user ? std::optional<uid_t>(user->uid) : std::nullopt;
}
