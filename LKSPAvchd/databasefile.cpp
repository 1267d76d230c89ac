#include "databasefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "lkspcommon/fileio.h"
#include "lkspcommon/lkexception.h"

using namespace databasefile_error;

namespace {
constexpr size_t kMaxPath = 260;  // joined paths stay below it, terminator included

[[noreturn]] void failWithErrno(int error, uint32_t line)
{
    throw LkIOException(lkErrorFromErrno(error, false), kSource, line);
}

bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
}  // namespace

void writeDatabaseFile(const std::string& folder, const std::string& name, std::span<const uint8_t> bytes)
{
    if (folder.empty() || !isPlainName(name)) throw LkIOException(LkError::PathCombineFailed, kSource, kLineJoin);
    const std::string path = (std::filesystem::path(folder) / name).string();
    if (path.size() >= kMaxPath) throw LkIOException(LkError::PathCombineFailed, kSource, kLineJoin);

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) failWithErrno(errno, kLineOpen);

    const IoResult written = writeAll(fd, bytes.data(), bytes.size());
    if (written.done < bytes.size()) {
        // A write that takes nothing on a regular file means no space.
        ::close(fd);
        failWithErrno(written.error != 0 ? written.error : ENOSPC, kLineWrite);
    }
    // The close can be the first to report that data did not reach the disk.
    if (::close(fd) != 0) failWithErrno(errno, kLineClose);
}
