// Loads the file-format plug-ins of one folder: every "*.so" in it, in
// sorted name order, each through dlopen(RTLD_NOW | RTLD_LOCAL |
// RTLD_NODELETE). A plug-in stays mapped until the program ends, even after
// its loader is gone: what it made lives on in the host's records (shared
// pointers whose control block and deleter are the plug-in's own code), and
// releasing such a record must never reach unmapped code. The program
// runs as root, so only files that nobody else can change are loaded: the
// folder and the file must belong to root or to the effective user and be
// writable by their owner alone, and the file must be a regular file, not a
// link. A library that fails to load, lacks getPluginInstance or returns a
// null object is refused, and the others are used.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lkspcommon/lkspexport.h"

class FileRescuePluginInterface;

struct LoadedPlugin {
    std::string fileName;                           // the bare file name
    std::string version;                            // its LkFileVersion(), empty when it has none
    FileRescuePluginInterface* instance = nullptr;  // owned by the library; never deleted
};

struct RefusedPlugin {
    std::string fileName;  // the bare file name, or the folder's path when the folder was refused
    std::string reason;
};

class LKSP_RESTORE_EXPORT PluginLoader {
public:
    PluginLoader();
    // Releases every library, the last loaded first.
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // The "plugin" folder beside the running program, found through
    // /proc/self/exe (never the current folder); empty when that link cannot
    // be read.
    static std::filesystem::path defaultFolder();

    // Loads the plug-ins of `folder` after those already loaded; returns how
    // many it added. A missing folder adds none and is not an error.
    size_t load(const std::filesystem::path& folder);
    // Releases every library; the instances must not be used afterwards
    // (their code stays mapped for the records the plug-ins made).
    void unload();

    const std::vector<LoadedPlugin>& plugins() const { return plugins_; }
    const std::vector<RefusedPlugin>& refused() const { return refused_; }

private:
    void loadOne(const std::filesystem::path& file);

    std::vector<LoadedPlugin> plugins_;
    std::vector<void*> handles_;  // one per plug-in, in load order
    std::vector<RefusedPlugin> refused_;
};
