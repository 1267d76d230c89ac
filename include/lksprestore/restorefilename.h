// The name a found file is restored under when the caller gives no path. The
// name a card stores is raw card text; what comes out is always one path
// component that stays inside the folder it is joined to.
#pragma once

#include <string>
#include <string_view>

#include "lkspcommon/lkspexport.h"

// From the stored name only the last component's name part and extension
// are used (a directory part, '/' or '\\', is dropped), with trailing spaces
// cut from both:
//   - the name of one of our archive files (any case) gets a "~" in front,
//     so a restore never replaces an archive;
//   - no name part: "LKSPWORK" plus the extension, or "LKSPWORK.BIN";
//   - no extension: the name part;
//   - else the last component as stored.
// A result of "." or "..", or one holding '/' or a NUL, raises LkIOException
// 87; one longer than a file name may be, 206.
LKSP_RESTORE_EXPORT std::string makeRestoreFileName(std::string_view storedName);
