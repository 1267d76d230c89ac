/*
 * Loads plug-in libraries from a folder and asks each for its plug-in object. load() checks the
 * folder, collects the matching names and passes them one by one to loadOne(), which checks the
 * file, opens it and looks up its entry points. A refusal is noted with its reason in refused_, so
 * one bad library does not keep the others from loading. handles_ and plugins_ grow together, one
 * entry each per accepted library, and unload() empties both.
 */
#include "lksprestore/pluginloader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "lksprestore/filerescueplugininterface.h"

namespace {
constexpr const char* kPluginSuffix = ".so";

// Why nobody but root or the program's own user can change this file or
// folder, or the reason when somebody can.
std::string writeProtectionFault(const struct stat& info)
{
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "owned by another user";
    // Mode 0775 is refused for its group write bit, while 0755 passes.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return {};
}

bool isPluginName(const std::string& name)
{
    const size_t suffix = std::strlen(kPluginSuffix);
    // The name must be longer than the suffix, so a file called just ".so" does not count.
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kPluginSuffix) == 0;
}

std::string lastDlError()
{
    // dlerror() gives null when no error is pending, and reading the text also clears it.
    const char* text = ::dlerror();
    return text ? text : "unknown loader error";
}
}  // namespace

PluginLoader::PluginLoader() = default;

PluginLoader::~PluginLoader() { unload(); }

std::filesystem::path PluginLoader::defaultFolder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // An empty path tells the caller that the folder is unknown; appending to it would give a
    // relative "plugin" that depends on the working directory.
    if (error || program.empty()) return {};
    return program.parent_path() / "plugin";
}

size_t PluginLoader::load(const std::filesystem::path& folder)
{
    // Plug-ins from earlier calls stay in the list, so the result counts only what this call
    // added.
    const size_t before = plugins_.size();
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        // A missing folder simply means that there are no plug-ins and is not reported.
        if (errno != ENOENT) refused_.push_back({folder.string(), std::strerror(errno)});
        return 0;
    }
    if (!S_ISDIR(info.st_mode)) {
        refused_.push_back({folder.string(), "not a folder"});
        return 0;
    }
    // Whoever can write the folder can swap a plug-in between the checks
    // of a file and its loading, so the folder is checked first.
    if (const std::string fault = writeProtectionFault(info); !fault.empty()) {
        refused_.push_back({folder.string(), fault});
        return 0;
    }

    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (isPluginName(name)) names.push_back(name);
    }
    // An error part way through the listing drops the names already collected, so nothing is
    // loaded from a folder read only in part.
    if (error) {
        refused_.push_back({folder.string(), error.message()});
        return 0;
    }
    // Directory order is unspecified; sorting makes the load order, and with it the order of
    // plugins_, the same on each run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) loadOne(folder / name);
    return plugins_.size() - before;
}

void PluginLoader::loadOne(const std::filesystem::path& file)
{
    const std::string name = file.filename().string();
    struct stat info {};
    // lstat() does not follow links, so a symbolic link fails the regular file test below whatever
    // it points to.
    if (::lstat(file.c_str(), &info) != 0) {
        refused_.push_back({name, std::strerror(errno)});
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        refused_.push_back({name, "not a regular file"});
        return;
    }
    if (const std::string fault = writeProtectionFault(info); !fault.empty()) {
        refused_.push_back({name, fault});
        return;
    }

    ::dlerror();
    // Never unmapped: records that the plug-in filled may outlive this
    // loader (see pluginloader.h).
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call into the plug-in.
    if (!handle) {
        refused_.push_back({name, lastDlError()});
        return;
    }
    // The same library reached twice (a second load of the folder) would
    // hand out the same object twice.
    if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) {
        ::dlclose(handle);
        // dlopen() returned the handle already held and raised its count; the close above gives
        // back only that extra count, so the first load stays valid.
        refused_.push_back({name, "already loaded"});
        return;
    }
    const auto getInstance = reinterpret_cast<GetPluginInstanceFunction>(::dlsym(handle, kGetPluginInstanceSymbol));
    if (!getInstance) {
        ::dlclose(handle);
        refused_.push_back({name, "no getPluginInstance"});
        return;
    }
    FileRescuePluginInterface* instance = nullptr;
    try {
        // An exception from the plug-in is treated like a null result, so it cannot break off the
        // loading of the rest.
        instance = getInstance();
    } catch (...) {
        instance = nullptr;
    }
    if (!instance) {
        ::dlclose(handle);
        refused_.push_back({name, "getPluginInstance gave no object"});
        return;
    }
    const auto fileVersion = reinterpret_cast<FileVersionFunction>(::dlsym(handle, kFileVersionSymbol));
    // The version is optional: a missing function or a null result is stored as an empty text.
    const char* version = fileVersion ? fileVersion() : nullptr;
    handles_.push_back(handle);
    plugins_.push_back({name, version ? version : "", instance});
}

void PluginLoader::unload()
{
    // The object pointers go before the handles of the libraries they came from, and the handles
    // are then closed in reverse order of loading.
    plugins_.clear();
    while (!handles_.empty()) {
        ::dlclose(handles_.back());
        handles_.pop_back();
    }
}
