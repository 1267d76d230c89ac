// The rescue-time estimate of the signature engine and where it takes the
// clock and the card's free space from.
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <memory>
#include <new>

#include "fileformatrescuelines.h"
#include "fileformatrescue.h"
#include "lksectorstream.h"
#include "readspeedprobe.h"
#include "rescuetimeestimate.h"

namespace {
uint64_t monotonicMilliseconds()
{
    using namespace std::chrono;
    // A steady clock, since a change of the system time during the probe would distort the
    // measured speed.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The folder where the block device `drive` is mounted; empty when it is
// not a mounted device (an image file, an unmounted card).
std::string mountPointOf(const std::string& drive)
{
    struct stat device{};
    // An empty result makes mountedFreeSpace fail, and the estimate then works from the sector
    // count alone.
    if (::stat(drive.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) return {};
    std::unique_ptr<FILE, int (*)(FILE*)> mounts(::setmntent("/proc/self/mounts", "r"), ::endmntent);
    if (!mounts) return {};
    struct mntent entry{};
    char text[4096];
    while (::getmntent_r(mounts.get(), &entry, text, sizeof text)) {
        struct stat source{};
        // Device numbers are compared, not names, because the mount table may list the same device
        // under another path, such as a link.
        if (::stat(entry.mnt_fsname, &source) == 0 && S_ISBLK(source.st_mode) && source.st_rdev == device.st_rdev)
            return entry.mnt_dir;
    }
    return {};
}

// Leaves both output values untouched when it returns false.
bool mountedFreeSpace(const std::string& drive, uint64_t& freeBytes, uint64_t& totalBytes)
{
    const std::string folder = mountPointOf(drive);
    struct statvfs info{};
    if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0) return false;
    // Block counts are in units of f_frsize and are widened first, so the product is formed in 64
    // bits. f_bavail leaves out blocks reserved for privileged users.
    freeBytes = uint64_t{info.f_bavail} * info.f_frsize;
    totalBytes = uint64_t{info.f_blocks} * info.f_frsize;
    return true;
}
}  // namespace

RescueTimeSources RescueTimeSources::system()
{
    return {monotonicMilliseconds, mountedFreeSpace};
}

// Gathers the sector count, free space and measured speed, then leaves the arithmetic to
// estimateRescueSeconds. Running out of memory becomes an LkIOException, which the controller's
// getRescueTime turns into "no estimate".
uint64_t FileFormatRescue::getRescueTime()
{
    try {
        const std::string drive = getDriveLetter();
        RescueTimeInputs inputs;
        inputs.sectors = getAvailableSector(drive);
        inputs.bytesPerSector = bytesPerSector();
        inputs.haveFreeSpace =
            rescueTimeSources_.freeSpace && rescueTimeSources_.freeSpace(drive, inputs.freeBytes, inputs.totalBytes);
        // The clock falls back to the monotonic one when no source is set, whereas a missing
        // free-space source just means no file-system figures.
        ReadSpeedProbe probe(drive, inputs.bytesPerSector,
                             rescueTimeSources_.tickCount ? rescueTimeSources_.tickCount : monotonicMilliseconds);
        inputs.sectorsInProbe = probe.measure();
        return estimateRescueSeconds(inputs);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kFileFormatRescueSource, FileFormatRescueLine::kRescueTimeMemory);
    }
}
