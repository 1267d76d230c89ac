// Runs an outside tool (mkfs.fat, mtools, losetup, ...) without a shell.
#pragma once

#include <string>
#include <vector>

struct CommandResult {
    int status = -1;     // exit status, or -1 when it did not run or ended by a signal
    std::string output;  // standard output
};

// Runs argv[0] (searched in PATH) with the arguments; standard error is kept
// in `errors` when given, else passed through.
CommandResult runCommand(const std::vector<std::string>& argv, std::string* errors = nullptr);

// Whether a tool can be found in PATH.
bool haveTool(const std::string& name);

// A loop device over an image file, detached when it goes away. Needs root;
// `attached()` is false when the machine gives no loop device.
class LoopDevice {
public:
    // `readOnly`: a device that refuses every write, like a write-protected card.
    LoopDevice(const std::string& image, unsigned sectorSize = 512, bool readOnly = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool attached() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
