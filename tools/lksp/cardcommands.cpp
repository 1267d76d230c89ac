// lksp info DRIVE: the medium's geometry.
// lksp read DRIVE LBA COUNT: raw sectors to standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "command.h"
#include "lkspcommon/fileio.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
// Prints a drive's geometry or copies its raw sectors to standard output. Both commands open the
// stream directly instead of through openCard, so its refusals of empty drives and other sector
// sizes do not apply here. Failures leave as LkIOException, which main turns into a message and
// exit status.
constexpr const char* kSource = "lksp";
constexpr uint32_t kLineSectorSize = 20;
constexpr uint32_t kLineStdout = 21;
// Sectors read per call: large runs keep a card read at its own speed.
constexpr uint32_t kSectorsPerRead = 2048;

int info(const std::vector<std::string>& args)
{
    if (args.size() != 1) return 64;
    LkSectorStream stream;
    stream.OpenDrive(args[0]);
    const uint32_t sectorSize = stream.getNumberOfBytesPerSector();
    const uint64_t sectors = stream.available();
    std::printf("drive: %s\nsector size: %u\nsector count: %llu\ncapacity: %llu\n", args[0].c_str(), sectorSize,
                static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(sectors * sectorSize));
    // Flushed before the sector size check, so the geometry is already out when an unusual size
    // ends the command with an error.
    std::fflush(stdout);
    if (sectorSize != stream.getDefaultNumberOfBytesPerSector())
        throw LkIOException(LkError::InvalidData, kSource, kLineSectorSize);
    return 0;
}

void writeToStdout(const uint8_t* data, size_t length)
{
    const IoResult written = writeAll(STDOUT_FILENO, data, length);
    if (written.done < length) throw LkIOException(lkErrorFromErrno(written.error, false), kSource, kLineStdout);
}

int read(const std::vector<std::string>& args)
{
    unsigned long long lba = 0, count = 0;
    if (args.size() != 3 || !parseUnsigned(args[1], lba) || !parseUnsigned(args[2], count)) return 64;
    LkSectorStream stream;
    stream.OpenDrive(args[0]);
    const uint32_t sectorSize = stream.getNumberOfBytesPerSector();
    // The cast makes the product size_t; with 512-byte sectors the buffer is 1 MiB.
    std::vector<uint8_t> buffer(static_cast<size_t>(kSectorsPerRead) * sectorSize);
    while (count > 0) {
        // The comparison is made in 64 bits before narrowing, so a huge count is not cut. A count
        // of 5000 gives runs of 2048, 2048 and 904.
        const uint32_t run = count < kSectorsPerRead ? static_cast<uint32_t>(count) : kSectorsPerRead;
        const uint32_t got = stream.ReadSector(buffer.data(), static_cast<uint32_t>(buffer.size()), lba, run, false);
        // Written before the length check, so the bytes of a short read still reach the output
        // ahead of the error.
        writeToStdout(buffer.data(), got);
        if (got < run * sectorSize) throw LkIOException(LkError::NotReady, kSource, kLineStdout);
        lba += run;
        count -= run;
    }
    return 0;
}
}  // namespace

const LkspCommand kInfoCommand{"info", "DRIVE", info};
const LkspCommand kReadCommand{"read", "DRIVE LBA COUNT", read};
