// The file-system steps of the AVCHD folder rebuild besides writing its
// files (writeDatabaseFile): creating the folder tree under the destination
// and moving a saved stream file into the STREAM folder.
#pragma once

#include <cstdint>
#include <string>

namespace databasefolder_error {
inline constexpr const char* kSource = "databasecreate";
inline constexpr uint32_t kLineMoveJoin = 112;    // folder and target name cannot be joined
inline constexpr uint32_t kLineMove = 119;        // the move fails (an existing target: 80)
inline constexpr uint32_t kLineFolderJoin = 133;  // base and relative path cannot be joined
inline constexpr uint32_t kLineFolder = 137;      // a folder cannot be created
}  // namespace databasefolder_error

// Joins `base` and the relative folder path `relative` ("PRIVATE/AVCHD/BDMV/",
// "/"-separated, ending in "/") into `folder`, and creates every folder of
// it that is missing (mode 0700). The joined path must stay below 260
// characters (ERR_PATH_COMBINE_FAILED, never cut). A folder of `relative`
// that exists as anything but a real folder (a file, a symbolic link) is
// refused.
void makeDatabaseFolder(const std::string& base, const std::string& relative, std::string& folder);

// Moves the file `source` to `targetName` in `folder`. An existing target
// is never replaced: the move fails with 80 and both files stay. Across file
// systems the file is copied (created exclusively, synced) and the source
// deleted only once the copy is complete; a failed copy is removed again.
void moveStreamFile(const std::string& source, const std::string& folder, const std::string& targetName);
