/*
 * Covers a regular file's content with one repeated pseudo-random block and then unlinks its path,
 * reporting only whether the path is gone.
 */
#include "tempfilewipe.h"

#include "lkspcommon/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <random>

void OverwriteWithRandomBytes(const std::string& path)
{
    // The bytes only have to hide the old content, not be unpredictable.
    std::array<uint8_t, kWipeBlockSize> block{};
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    for (uint8_t& byte : block) byte = static_cast<uint8_t>(generator());

    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // The type and length come from the open descriptor, so they describe the very file that is
    // written.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        overwriteAndSync(fd, static_cast<uint64_t>(st.st_size), block.data(), block.size());
    ::close(fd);
}

bool DeleteFileIfPresent(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool WipeAndDelete(const std::string& path)
{
    // This has to come before the unlink, because it opens the file by its path.
    OverwriteWithRandomBytes(path);
    return DeleteFileIfPresent(path);
}
