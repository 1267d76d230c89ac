#include "databasefolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lkspcommon/fileio.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkexception.h"

using namespace databasefolder_error;

namespace {
constexpr size_t kMaxPath = 260;  // joined paths stay below it, terminator included
constexpr mode_t kOwnerOnlyFolder = 0700;
constexpr mode_t kOwnerOnlyFile = 0600;
constexpr size_t kCopyBlock = 1 << 20;

[[noreturn]] void fail(int error, uint32_t line) { throw LkIOException(lkErrorFromErrno(error, false), kSource, line); }

std::string joinPath(const std::string& folder, const std::string& name)
{
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Creates the folder `path` unless it exists. `own`: the folder belongs to
// the tree we build, so it must be a real folder, not a link to elsewhere.
void ensureFolder(const std::string& path, bool own)
{
    if (::mkdir(path.c_str(), kOwnerOnlyFolder) == 0) return;
    const int error = errno;
    struct stat status {};
    if (error != EEXIST) fail(error, kLineFolder);
    if ((own ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status)) != 0) fail(errno, kLineFolder);
    if (S_ISLNK(status.st_mode)) fail(ELOOP, kLineFolder);
    if (!S_ISDIR(status.st_mode)) fail(ENOTDIR, kLineFolder);
}

void copyContents(int from, int to)
{
    std::vector<uint8_t> buffer(kCopyBlock);
    for (;;) {
        const IoResult read = readAll(from, buffer.data(), buffer.size());
        if (read.error != 0) fail(read.error, kLineMove);
        const IoResult written = writeAll(to, buffer.data(), read.done);
        // A write that takes nothing on a regular file means no space.
        if (written.done < read.done) fail(written.error != 0 ? written.error : ENOSPC, kLineMove);
        if (read.done < buffer.size()) return;
    }
}

// The move across file systems: the copy is complete and on disk before the
// source goes.
void copyAndDelete(const std::string& source, const std::string& target)
{
    HandleManager in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) fail(errno, kLineMove);
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) fail(errno, kLineMove);
    if (!S_ISREG(status.st_mode)) fail(EINVAL, kLineMove);
    HandleManager out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFile));
    if (out.get() < 0) fail(errno, kLineMove);
    try {
        copyContents(in.get(), out.get());
        if (::fsync(out.get()) != 0) fail(errno, kLineMove);
        if (out.close() != 0) fail(errno, kLineMove);
    } catch (...) {
        out.close();
        ::unlink(target.c_str());
        throw;
    }
    in.close();
    if (::unlink(source.c_str()) != 0) fail(errno, kLineMove);
}
}  // namespace

void makeDatabaseFolder(const std::string& base, const std::string& relative, std::string& folder)
{
    if (base.empty() || relative.empty() || relative.front() == '/')
        throw LkIOException(LkError::PathCombineFailed, kSource, kLineFolderJoin);
    const std::string joined = joinPath(base, relative);
    if (joined.size() >= kMaxPath) throw LkIOException(LkError::PathCombineFailed, kSource, kLineFolderJoin);
    // Every folder on the way, the destination's own included.
    const size_t ownFrom = joined.size() - relative.size();
    for (size_t end = joined.find('/', 1); end != std::string::npos; end = joined.find('/', end + 1))
        ensureFolder(joined.substr(0, end), end > ownFrom);
    if (joined.back() != '/') ensureFolder(joined, true);
    folder = joined;
}

void moveStreamFile(const std::string& source, const std::string& folder, const std::string& targetName)
{
    if (folder.empty() || !isPlainName(targetName))
        throw LkIOException(LkError::PathCombineFailed, kSource, kLineMoveJoin);
    const std::string target = joinPath(folder, targetName);
    if (target.size() >= kMaxPath) throw LkIOException(LkError::PathCombineFailed, kSource, kLineMoveJoin);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    const int error = errno;
    // Another file system, or one that cannot rename without replacing.
    if (error == EXDEV || error == EINVAL || error == ENOSYS) {
        copyAndDelete(source, target);
        return;
    }
    fail(error, kLineMove);
}
