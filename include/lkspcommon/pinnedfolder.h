// A folder held open while files are saved into it. The folder's path is
// looked at once: everything made in it afterwards is made relative to the
// open descriptor, so that the path swapped for a symbolic link (or for
// another folder) during the save changes nothing. The folder is locked
// (flock on the descriptor) while it is held, so that a second save that
// would take the same folder finds it held and refuses it.
#pragma once

#include <string>

#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkspexport.h"

class LKSP_COMMON_EXPORT PinnedFolder {
public:
    PinnedFolder() = default;

    // Opens the folder `path`, whose last component must not be a link, and
    // takes its lock. 0, EWOULDBLOCK when another holder has the lock, or the
    // errno of the open.
    int open(const std::string& path);
    // Makes the folder `name` (mode `mode`, umask applied) inside the open
    // folder `parent` and opens it as open() does. 0, EEXIST when the name is
    // taken, or the errno.
    int makeInside(int parent, const std::string& name, mode_t mode);

    int fd() const { return handle_.get(); }

    // A path that names `relative` inside the open folder whatever becomes of
    // the folder's own path, for the code that takes paths (the engines and
    // the plug-ins write through paths): /proc/self/fd/N/RELATIVE, which the
    // kernel resolves through the open descriptor as openat would. Without
    // `relative`, the folder itself ("/proc/self/fd/N").
    std::string pathOf(const std::string& relative = {}) const;
    // Whether `path` was given by pathOf: then the part below the folder.
    bool isInside(const std::string& path, std::string& relative) const;

    // Whether the folder holds no entry; false also when it cannot be read.
    bool isEmpty() const;
    // Where the folder is now (what its descriptor resolves to).
    std::string currentPath() const;

private:
    int takeLock();

    HandleManager handle_;
};
