// lksp: the command-line door to the rescue engines, for tests, benchmarks
// and debugging. Errors of the engines end it with their code (or 1 when the
// code does not fit an exit status) and a line on standard error.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "command.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr int kBadArguments = 64;
constexpr const char* kSource = "lksp";
constexpr uint32_t kLineSectorSize = 10;
constexpr uint32_t kLineUnusableDrive = 11;
constexpr uint32_t kLineNoWholeSector = 12;

const LkspCommand* const kCommands[] = {&kInfoCommand,  &kReadCommand,         &kBootCommand,    &kFatScanCommand,
                                        &kAvchdCommand, &kRebuildAvchdCommand, &kRestoreCommand, &kRescueCommand};

// What `drive` names when it can be neither a card nor a card image, with the
// code it is refused with; nothing when it may be one (or is missing, which
// the open reports). Judged before the open: opening a character device (a
// tape, a terminal) may do something of its own, and opening a FIFO waits
// for a writer.
struct UnusableDrive {
    const char* what;
    uint32_t code;
};

std::optional<UnusableDrive> unusableDrive(const std::string& drive)
{
    struct stat info {};
    if (::stat(drive.c_str(), &info) != 0) return std::nullopt;
    if (S_ISDIR(info.st_mode)) return UnusableDrive{"is a folder", LkError::NotSupported};
    if (S_ISFIFO(info.st_mode)) return UnusableDrive{"is a FIFO", LkError::NotSupported};
    if (S_ISCHR(info.st_mode)) return UnusableDrive{"is a character device", LkError::NotSupported};
    if (S_ISSOCK(info.st_mode)) return UnusableDrive{"is a socket", LkError::NotSupported};
    if (S_ISREG(info.st_mode) && info.st_size == 0) return UnusableDrive{"is empty (0 bytes)", LkError::NotReady};
    return std::nullopt;
}

int usage()
{
    std::fprintf(stderr, "usage: lksp COMMAND ARGS...\n");
    for (const LkspCommand* command : kCommands) std::fprintf(stderr, "  lksp %s %s\n", command->name, command->usage);
    return kBadArguments;
}
}  // namespace

void openCard(LkSectorStream& stream, const char* command, const std::string& drive)
{
    if (const std::optional<UnusableDrive> unusable = unusableDrive(drive)) {
        std::fprintf(stderr, "lksp %s: %s %s, not a card or a card image\n", command, drive.c_str(), unusable->what);
        throw LkIOException(unusable->code, kSource, kLineUnusableDrive);
    }
    stream.OpenDrive(drive);
    // An image smaller than one sector, or a reader without a card (a block
    // device of size 0), has nothing to read: refused before anything is made.
    if (stream.available() == 0) {
        stream.CloseDrive();
        std::fprintf(stderr, "lksp %s: %s holds no whole sector (no card, or an image under 512 bytes)\n", command,
                     drive.c_str());
        throw LkIOException(LkError::NotReady, kSource, kLineNoWholeSector);
    }
    const uint32_t sectorSize = stream.getNumberOfBytesPerSector();
    if (sectorSize == stream.getDefaultNumberOfBytesPerSector()) return;
    std::fprintf(stderr, "lksp %s: %s has %u-byte sectors; only %u-byte sectors can be analysed\n", command,
                 drive.c_str(), sectorSize, stream.getDefaultNumberOfBytesPerSector());
    throw LkIOException(LkError::InvalidData, kSource, kLineSectorSize);
}

std::shared_ptr<LkSectorStream> openCard(const char* command, const std::string& drive)
{
    auto card = std::make_shared<LkSectorStream>();
    openCard(*card, command, drive);
    return card;
}

bool parseUnsigned(const std::string& text, unsigned long long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    for (const LkspCommand* command : kCommands) {
        if (std::strcmp(argv[1], command->name) != 0) continue;
        const std::vector<std::string> args(argv + 2, argv + argc);
        try {
            const int status = command->run(args);
            if (status == kBadArguments) std::fprintf(stderr, "usage: lksp %s %s\n", command->name, command->usage);
            return status;
        } catch (const LkIOException& error) {
            std::fprintf(stderr, "lksp %s: error %u: %s (%s, line %u)\n", command->name, error.getErrorCode(),
                         error.toString(), error.getErrorFileName(), error.getErrorLineNo());
            return error.getErrorCode() < 256 ? static_cast<int>(error.getErrorCode()) : 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "lksp %s: %s\n", command->name, error.what());
            return 1;
        }
    }
    return usage();
}
