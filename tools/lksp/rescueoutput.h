// The output folder of `lksp rescue`: the names the saved files get there,
// the reservation of each name, and the manifest of what the folder holds.
//
// Names read from a card are outside input. Each becomes exactly one path
// component of the folder: "NNNNN-NAME", NNNNN the record's index and NAME
// its restore file name (makeRestoreFileName) with control characters
// (direction controls such as U+202E too), backslashes and bytes that are no
// UTF-8 replaced by '_', its name part
// shortened (on a whole character, the extension kept) when the full path
// would pass the 259 characters a background save accepts. A file that is
// already there is never replaced.
//
// The folder is opened once, when it is taken, and held open: every file and
// folder the run makes in it (the saves, the AVCHD folder, the manifest) is
// made through that descriptor, so that the folder's path swapped for a link
// during the run changes nothing. While a run holds it, the folder is locked:
// a second run that would take the same folder refuses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "lkspcommon/pinnedfolder.h"

class RescueOutputFolder {
public:
    // The longest output path; a background save refuses longer ones.
    static constexpr size_t kMaxPath = 259;
    static constexpr const char* kManifestName = "manifest.txt";

    // Creates `folder` (mode 0700; its parent must exist) or takes an
    // existing empty one, and locks it. A folder that holds anything already,
    // is no folder (a link too), is held by another run, or is too long to
    // hold a saved name raises LkIOException (80, 3, 170 or 206; the
    // system's code when it cannot be made or read), with a line on standard
    // error that says which.
    explicit RescueOutputFolder(const std::string& folder);

    // The absolute folder, without a trailing slash, as it was when taken.
    const std::string& path() const { return path_; }
    // Where the folder is now (it may have been moved).
    std::string currentPath() const { return folder_.currentPath(); }
    // The path through which `relative` (the folder itself when empty) is
    // reached inside the held folder (PinnedFolder::pathOf).
    std::string pinnedPath(const std::string& relative = {}) const { return folder_.pathOf(relative); }
    // A path given by pinnedPath as the user knows it: under path().
    std::string shownPath(const std::string& pinned) const;

    // The output file name of record `index`, whose stored name (long name,
    // else short name) is `storedName`.
    std::string fileNameFor(uint32_t index, std::string_view storedName) const;

    // The path the output file `name` is saved to (pinnedPath); a name that
    // is taken raises LkIOException 80. The save never replaces a file.
    std::string reserve(const std::string& name) const;

    // Writes the manifest: one line "SHA256  RELATIVE/PATH" (the format of
    // sha256sum) for every regular file under the folder, sorted by path,
    // so that the same rescue gives the same manifest; a file named in
    // `zeroFilled` is preceded by the comment "# N unreadable sectors saved
    // as zeros: RELATIVE/PATH". Returns its path; empty, and no manifest
    // written, when the folder holds no file.
    std::string writeManifest(const std::map<std::string, uint64_t>& zeroFilled = {}) const;

    // Hands the folder and all it holds to the user who started the command
    // (through sudo or pkexec; else the owner of the folder's parent), with
    // the modes of that user's new files (savedfileowner.h). False, with a
    // line on standard error, when some part could not be handed over.
    bool handToInvokingUser() const;

private:
    PinnedFolder folder_;
    std::string path_;
};

// `text` with every character that is a control character (a direction
// control too) or a backslash, and every byte that is not part of a
// well-formed UTF-8 sequence, replaced by '_'.
std::string safeComponentText(std::string_view text);
