// The work folder: "__Larkspan" in the system temporary folder, where the
// engines park found data in archive files and the wizard restores previews.
//
// The program runs as root and the temporary folder is shared, so the
// folder is used only when it is a real directory (not a link) owned by us
// with mode 0700, which nobody else can read or plant files in. Otherwise a
// fresh private folder is made beside it.
//
// Several rescues may run at once (two tools, or a tool beside the wizard),
// and each scrubs its archives at its start and end. So each controller
// works in a run folder of its own inside the private folder, made with a
// random name and locked while it lives; a scrub touches only that folder.
// A run folder whose lock is free belongs to a run that has died, and its
// leftovers are scrubbed by the next one.
//
// Whoever owns the temporary folder can rename entries in it, so after the
// first check nothing is reached by its name again: the run folder is
// opened once and every file in it is reached through that descriptor
// (openat, unlinkat, and the path "/proc/self/fd/N/" handed to the engines,
// which the kernel resolves through the descriptor, not the name).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lkspcommon/handlemanager.h"

class WorkFolder {
public:
    static constexpr const char* kName = "__Larkspan";
    static constexpr const char* kRunPrefix = "run.";
    static constexpr size_t kScrubBlock = 16384;

    // Finds or makes the work folder under `tempFolder`: "__Larkspan" when it
    // is a private folder of `owner` (the effective user), else a new private
    // folder beside it; then makes and locks a run folder inside it and
    // scrubs what dead runs left. Raises LkIOException with the system's
    // code when no private folder can be made.
    WorkFolder(const std::filesystem::path& tempFolder, uid_t owner);
    // Under the system temporary folder, for the effective user.
    WorkFolder();
    // Removes the run folder when it is empty (removeIfEmpty).
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // The run folder as a path through its descriptor, ending with '/'.
    const std::string& path() const { return path_; }
    // The private folder that holds the run folders, by name, ending with '/'.
    const std::string& folder() const { return folder_; }
    // The run folder by name, ending with '/' (for messages and tests).
    std::string runFolder() const { return folder_ + runName_ + "/"; }
    // True when "__Larkspan" was refused and a private folder made instead.
    bool isFallback() const { return fallback_; }
    // Makes the private folder and a run folder again when the run folder
    // has gone since it was made (a cleaner of the temporary folder may
    // remove it during a long session); path() stays as it was and names the
    // new one (the new folder takes the old one's descriptor).
    // Raises LkIOException when the private folder's name now holds no
    // private folder of ours.
    void recreate();
    // True when the run folder has been removed since it was made.
    bool isGone() const;
    // Removes the run folder when it is empty, and a private fallback folder
    // when that is empty then; "__Larkspan" itself stays. For the end of the
    // run, and for a process that ends at once without running destructors.
    void removeIfEmpty() const;
    // Keeps the run folder's descriptor (and so its lock and path()) valid
    // while held: a worker left running after its controller has gone holds
    // one, so that its path never comes to mean another folder.
    std::shared_ptr<const void> lifetime() const { return runDir_; }

    // Free bytes that we may use in the folder; raises LkIOException with
    // the system's code at `line` of `source` when they cannot be read.
    uint64_t freeBytes(const char* source, uint32_t line) const;

    // Overwrites each named file of the run folder with a random pattern of
    // kScrubBlock bytes repeated to its size, then deletes it. Missing files,
    // links and files that cannot be written are passed over silently: the
    // scrub must never stop a rescue or the program's end.
    void scrub(const std::vector<std::string>& names) const;

    // True when `folder` is a directory, not a link, owned by `owner`, with
    // mode 0700 exactly.
    static bool isPrivateFolder(const std::filesystem::path& folder, uid_t owner);
    // Writes `pattern` over the whole of an existing regular file of the
    // run folder; false when the file is missing, not regular or a write
    // failed.
    bool overwrite(const std::string& name, const std::vector<uint8_t>& pattern) const;
    // A pattern of random bytes.
    static std::vector<uint8_t> randomPattern(size_t size);

private:
    void openRunFolder(uid_t owner);
    void scrubDeadRuns(uid_t owner) const;

    HandleManager baseDir_;
    std::shared_ptr<HandleManager> runDir_;
    std::string folder_;
    std::string runName_;
    std::string path_;
    uid_t owner_ = 0;
    bool fallback_ = false;
};
