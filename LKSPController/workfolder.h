// The work folder: "__Larkspan" in the system temporary folder, where the
// engines park found data in archive files and the wizard restores previews.
//
// The program runs as root and the temporary folder is shared, so the
// folder is used only when it is a real directory (not a link) owned by us
// with mode 0700, which nobody else can read or plant files in. Otherwise a
// fresh private folder is made beside it. Files opened here never follow a
// link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class WorkFolder {
public:
    static constexpr const char* kName = "__Larkspan";
    static constexpr size_t kScrubBlock = 16384;

    // Finds or makes the work folder under `tempFolder`: "__Larkspan" when it
    // is a private folder of `owner` (the effective user), else a new private
    // folder beside it. Raises LkIOException with the system's code when no
    // private folder can be made.
    WorkFolder(const std::filesystem::path& tempFolder, uid_t owner);
    // Under the system temporary folder, for the effective user.
    WorkFolder();
    // Removes a private fallback folder when it is empty; "__Larkspan" itself
    // stays.
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // The folder's path, ending with '/'.
    const std::string& path() const { return path_; }
    // True when "__Larkspan" was refused and a private folder made instead.
    bool isFallback() const { return fallback_; }
    // Makes the folder again, private, when it has gone since it was found
    // (a cleaner of the temporary folder may remove it during a long
    // session). Raises LkIOException with the system's code when the path
    // is no private folder of ours afterwards.
    void recreate() const;

    // Free bytes that we may use in the folder; raises LkIOException with
    // the system's code at `line` of `source` when they cannot be read.
    uint64_t freeBytes(const char* source, uint32_t line) const;

    // Overwrites each named file of the folder with a random pattern of
    // kScrubBlock bytes repeated to its size, then deletes it. Missing files,
    // links and files that cannot be written are passed over silently: the
    // scrub must never stop a rescue or the program's end.
    void scrub(const std::vector<std::string>& names) const;

    // True when `folder` is a directory, not a link, owned by `owner`, with
    // mode 0700 exactly.
    static bool isPrivateFolder(const std::filesystem::path& folder, uid_t owner);
    // Writes `pattern` over the whole of an existing regular file of the
    // folder; false when the file is missing, not regular or a write failed.
    bool overwrite(const std::string& name, const std::vector<uint8_t>& pattern) const;
    // A pattern of random bytes.
    static std::vector<uint8_t> randomPattern(size_t size);

private:
    std::string path_;
    uid_t owner_ = 0;
    bool fallback_ = false;
};
