// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The source tree, for committed fixtures.
std::filesystem::path sourceDir();
// The folder of the built program, libraries and tools.
std::filesystem::path binDir();
