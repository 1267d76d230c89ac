// What the start-up checks ask of the machine, behind an interface so that
// tests can play any machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

class StartupEnvironment {
public:
    virtual ~StartupEnvironment() = default;
    // The running system is one the program supports.
    virtual bool isSupportedSystem() const = 0;
    // The program runs with administrator rights (effective user 0).
    virtual bool isAdministrator() const = 0;
    // Bytes available to the program on the file system of `path`; nothing
    // when the query fails.
    virtual std::optional<uint64_t> freeBytes(const std::string& path) const = 0;
    // The system temporary folder.
    virtual std::string tempPath() const = 0;
    // The user's documents folder; empty when there is none.
    virtual std::string documentsPath() const = 0;
    // The user who started the program through sudo or pkexec; none when it
    // runs for itself.
    virtual std::optional<uid_t> invokingUser() const = 0;
};

// Free bytes the work folder needs: 256 MiB.
inline constexpr uint64_t kMinimumFreeBytes = 268435456;
