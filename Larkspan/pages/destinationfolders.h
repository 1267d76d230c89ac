// Folders under the destination: the numbered output folders (0001 to 9999),
// creating a folder with every missing level, and the write test that runs
// before anything is saved.
#pragma once

#include <filesystem>
#include <string>

#include "lkspcommon/pinnedfolder.h"

// Longest destination text (Save Path, separator, Save Folder) as typed, and
// the longest qualified destination: with room for "/NNNN/" plus a
// 12-character name within 260, and 26 characters less when the AVCHD
// folders (PRIVATE/AVCHD/BDMV/STREAM) may be built inside it.
inline constexpr size_t kMaxDestinationText = 260;
inline constexpr size_t kMaxQualifiedDestination = 241;
inline constexpr size_t kMaxQualifiedDestinationAvchd = 215;

// Returned by NextFolderNumber when 0001 to 9999 are all taken.
inline constexpr int kNoFreeFolderNumber = 10000;

// True when `path` names anything, a dangling symbolic link included.
bool PathExists(const std::filesystem::path& path);

// The first n from 1 to 9999 for which folder/NNNN does not exist;
// kNoFreeFolderNumber when all do.
int NextFolderNumber(const std::filesystem::path& folder);
// "%04d" of a folder number.
std::string FolderNumberText(int number);
// The text of NextFolderNumber, or "0001" when `folder` does not exist.
std::string NextFolderText(const std::filesystem::path& folder);

// Makes the next free numbered folder under `destination` (made first when
// missing) and holds it open and locked in `claimed`, so that the save goes
// into the folder this call made whatever becomes of its path; a number
// taken meanwhile is passed over. The folder is root's while the save runs
// (mode 0755), to be handed to the user at its end. 0, with `number` set, or
// the errno (EEXIST when every number is taken).
int ClaimNumberedFolder(const std::filesystem::path& destination, PinnedFolder& claimed, int& number);

// Creates `path` and every missing folder above it, each handed to the user
// who started the program (savedfileowner.h). The levels made before a
// failure stay. False for an empty path or when a level cannot be made.
bool CreateDirectoryTree(const std::filesystem::path& path);

enum class WriteTestResult {
    Writable = 0,
    CannotWrite = 1,  // string 10205
    PathTooLong = 2,  // string 10237
};

// Tries to write into a new numbered folder under `destination` (Save Path
// joined with Save Folder): the destination is created when missing (and
// stays when the test passes), the numbered folder and the test file in it
// are always removed again. `qualified` receives the qualified destination,
// which the message of PathTooLong names.
WriteTestResult CheckDestinationWritable(const std::string& destination, bool avchdWanted, std::string& qualified);
