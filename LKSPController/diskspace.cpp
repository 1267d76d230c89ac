#include "diskspace.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "lkspcommon/lkexception.h"

uint64_t freeBytesAt(const std::string& folder, const char* source, uint32_t line)
{
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) throw LkIOException(lkErrorFromErrno(errno, false), source, line);
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}
