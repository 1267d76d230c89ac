#include "rescueoutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "lkspcommon/boundedcopy.h"
#include "lkspcommon/fileio.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkexception.h"
#include "lksprestore/restorefilename.h"
#include "lkspcommon/savedfileowner.h"
#include "lkspcommon/utf8text.h"

namespace {
namespace fs = std::filesystem;

constexpr const char* kSource = "lksp";
constexpr uint32_t kLineFolder = 110;
constexpr uint32_t kLineFolderNotEmpty = 111;
constexpr uint32_t kLineFolderTooLong = 112;
constexpr uint32_t kLineReserve = 113;
constexpr uint32_t kLineHash = 114;
constexpr uint32_t kLineManifest = 115;
constexpr uint32_t kLineFolderHeld = 116;

// Room the folder must leave in a path: "4294967295-" plus a short name and
// the longest extension kept when a name is shortened.
constexpr size_t kMaxKeptExtension = 16;
constexpr size_t kMinNameRoom = 11 + 5 + kMaxKeptExtension;
// A restore name that makeRestoreFileName refuses (".." and the like).
constexpr const char* kFallbackName = "LKSPWORK.BIN";
constexpr size_t kHashChunk = 1 << 20;

[[noreturn]] void fail(uint32_t code, uint32_t line, const char* what, const std::string& folder)
{
    std::fprintf(stderr, "lksp rescue: %s: %s\n", folder.c_str(), what);
    throw LkIOException(code, kSource, line);
}

// Whether the sequence of `length` bytes at `text[at]` may stand in a file
// name: well-formed, a name character, and no backslash.
bool isNameSequence(std::string_view text, size_t at, size_t length)
{
    if (length == 0) return false;
    const char32_t codePoint = readUtf8(text, at).codePoint;
    return codePoint != '\\' && isNameCodePoint(codePoint);
}

std::string sha256OfFile(const std::string& path)
{
    HandleManager file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) throw LkIOException(lkErrorFromErrno(errno, false), kSource, kLineHash);
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineHash);
    std::vector<unsigned char> buffer(kHashChunk);
    for (;;) {
        const IoResult got = readAll(file.get(), buffer.data(), buffer.size());
        if (got.error != 0) throw LkIOException(lkErrorFromErrno(got.error, false), kSource, kLineHash);
        if (got.done == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), got.done);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

void writeText(int fd, const std::string& text)
{
    const IoResult put = writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (put.done < text.size())
        throw LkIOException(lkErrorFromErrno(put.error != 0 ? put.error : ENOSPC, false), kSource, kLineManifest);
}

// `name` cut to at most `limit` bytes on a whole UTF-8 character; a short
// extension is kept.
std::string shortened(const std::string& name, size_t limit)
{
    if (name.size() <= limit) return name;
    const size_t dot = name.rfind('.');
    const bool keepExtension = dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension;
    const std::string extension = keepExtension ? name.substr(dot) : std::string();
    const std::string stem = keepExtension ? name.substr(0, dot) : name;
    return stem.substr(0, utf8PrefixLength(stem, limit - extension.size())) + extension;
}

// The restore name of a stored name; one too long for a file name is made
// from the stored name cut to fit, one refused as unsafe is the fallback.
std::string restoreName(std::string_view storedName)
{
    try {
        try {
            return makeRestoreFileName(storedName);
        } catch (const LkIOException& error) {
            if (error.getErrorCode() != LkError::FilenameTooLong) throw;
            const size_t separator = storedName.find_last_of("/\\");
            const std::string component(separator == std::string_view::npos ? storedName
                                                                            : storedName.substr(separator + 1));
            return makeRestoreFileName(shortened(component, NAME_MAX));
        }
    } catch (const LkIOException&) {
        return kFallbackName;
    }
}

HandleManager createNew(int folder, const std::string& name, uint32_t line)
{
    HandleManager file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) throw LkIOException(lkErrorFromErrno(errno, false), kSource, line);
    return file;
}
}  // namespace

std::string safeComponentText(std::string_view text)
{
    std::string safe;
    safe.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = wellFormedUtf8Length(text, at);
        if (!isNameSequence(text, at, length)) {
            safe += '_';
            at += length == 0 ? 1 : length;
        } else {
            safe.append(text.substr(at, length));
            at += length;
        }
    }
    return safe;
}

RescueOutputFolder::RescueOutputFolder(const std::string& folder)
{
    // A link given as the folder is taken for the folder it names; from the
    // open on, no link is followed.
    std::error_code error;
    const fs::path resolved = fs::canonical(folder, error);
    const std::string target = error ? folder : resolved.string();
    if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)
        fail(lkErrorFromErrno(errno, false), kLineFolder, "cannot make the output folder", folder);
    // Held from here on: a second run that takes the same folder, new or
    // empty, finds it locked and refuses it before it saves anything.
    if (const int openError = folder_.open(target); openError != 0) {
        if (openError == EWOULDBLOCK)
            fail(LkError::Busy, kLineFolderHeld, "the output folder is in use by another run", folder);
        fail(openError == ELOOP || openError == ENOTDIR ? LkError::PathNotFound : lkErrorFromErrno(openError, false),
             kLineFolder, "not a folder", folder);
    }
    if (!folder_.isEmpty())
        fail(LkError::FileExists, kLineFolderNotEmpty, "the output folder must be new or empty", folder);
    path_ = folder_.currentPath();
    if (path_.empty()) fail(LkError::PathNotFound, kLineFolder, "cannot resolve the output folder", folder);
    if (path_.size() + 1 + kMinNameRoom > kMaxPath)
        fail(LkError::FilenameTooLong, kLineFolderTooLong, "the output folder's path is too long", folder);
    // A folder that cannot be written is found now, not after the whole
    // scan. An unnamed file leaves nothing behind; a file system that has no
    // such files is left to the first save.
    HandleManager probe(::openat(folder_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (probe.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR)
        fail(lkErrorFromErrno(errno, false), kLineFolder, "cannot write into the output folder", folder);
}

std::string RescueOutputFolder::fileNameFor(uint32_t index, std::string_view storedName) const
{
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%05u-", index);
    const size_t room =
        std::min<size_t>(NAME_MAX, kMaxPath - path_.size() - 1) - std::char_traits<char>::length(prefix);
    return prefix + shortened(safeComponentText(restoreName(storedName)), room);
}

std::string RescueOutputFolder::shownPath(const std::string& pinned) const
{
    std::string relative;
    if (!folder_.isInside(pinned, relative)) return pinned;
    return relative.empty() ? path_ : path_ + "/" + relative;
}

std::string RescueOutputFolder::reserve(const std::string& name) const
{
    struct stat taken {};
    if (::fstatat(folder_.fd(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
        throw LkIOException(LkError::FileExists, kSource, kLineReserve);
    return folder_.pathOf(name);
}

std::string RescueOutputFolder::writeManifest(const std::map<std::string, uint64_t>& zeroFilled) const
{
    const std::string root = folder_.pathOf();
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.symlink_status().type() != fs::file_type::regular) continue;
        const std::string relative = entry.path().lexically_relative(root).string();
        if (relative != kManifestName) files.push_back(relative);
    }
    // An empty manifest would fail its own check (sha256sum -c finds no
    // line to check): a folder without files gets none.
    if (files.empty()) return {};
    std::sort(files.begin(), files.end());
    std::string text;
    for (const std::string& relative : files) {
        if (const auto zeros = zeroFilled.find(relative); zeros != zeroFilled.end())
            text += "# " + std::to_string(zeros->second) + " unreadable sectors saved as zeros: " + relative + "\n";
        text += sha256OfFile(folder_.pathOf(relative)) + "  " + relative + "\n";
    }
    const std::string path = path_ + "/" + kManifestName;
    HandleManager manifest = createNew(folder_.fd(), kManifestName, kLineManifest);
    try {
        writeText(manifest.get(), text);
        if (manifest.close() != 0) throw LkIOException(lkErrorFromErrno(errno, false), kSource, kLineManifest);
    } catch (const LkIOException&) {
        // A manifest cut short would vouch for less than the folder holds.
        ::unlinkat(folder_.fd(), kManifestName, 0);
        std::fprintf(stderr, "lksp rescue: %s: the manifest could not be written\n", path.c_str());
        throw;
    }
    return path;
}

bool RescueOutputFolder::handToInvokingUser() const
{
    const SavedFileOwner owner = SavedFileOwner::forDestination(fs::path(path_).parent_path());
    if (owner.handOverTree(folder_.pathOf("."))) return true;
    std::fprintf(stderr, "lksp rescue: %s: not everything could be handed to user %ld\n", path_.c_str(),
                 owner.owner() ? static_cast<long>(owner.owner()->uid) : -1L);
    return false;
}
