/*
 * Turns names read from the card into row texts, checks names typed by the user and sorts files
 * into kinds. SplitName is the base of all three: MakeRowName cleans the parts it returns,
 * CheckRename measures them and GetFileKind looks up the extension. ListNamer adds memory to this,
 * as its set of listed names and two running counters make each result depend on the calls before
 * it. One ListNamer therefore has to see the finds of a list in row order.
 */
#include "filenames.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <strings.h>

#include "lkspcommon/boundedcopy.h"
#include "lkspcommon/utf8text.h"

namespace {
// Longest base name or extension kept from a card name.
constexpr size_t kMaxPartBytes = 256;
// Longest base name plus extension a user may type.
constexpr size_t kMaxRenameBytes = 127;
// The numbers of the names given to finds without one.
constexpr int kMaxStreamNumber = 99999;
constexpr int kMaxCounterNumber = 99999999;

bool isForbidden(char c)
{
    switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return false;
    }
}

// A part of a card name made safe for a row: forbidden characters and those
// no file name may hold (controls, direction controls) become '_'. False when the part is not valid UTF-8.
bool sanitisePart(std::string_view part, std::string& out)
{
    out.clear();
    for (size_t at = 0; at < part.size();) {
        const Utf8Sequence character = readUtf8(part, at);
        // One broken sequence fails the whole part and leaves `out` half filled, so the caller
        // must replace it.
        if (!character.wellFormed) return false;
        if (!isNameCodePoint(character.codePoint) || (character.length == 1 && isForbidden(part[at])))
            out += '_';
        else
            out.append(part.substr(at, character.length));
        at += character.length;
    }
    return true;
}
}  // namespace

NameParts SplitName(std::string_view name)
{
    NameParts parts;
    // "a:\DCIM\X.MTS" splits into "a:", "\DCIM\", "X" and ".MTS".
    if (name.size() >= 2 && name[1] == ':') {
        parts.drive = name.substr(0, 2);
        name.remove_prefix(2);
    }
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string_view::npos) {
        parts.folder = name.substr(0, slash + 1);
        name.remove_prefix(slash + 1);
    }
    // Searched after the folder is cut off, so a dot in a folder name does not count. "a.tar.gz"
    // gives ".gz"; ".MTS" gives an empty base.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        parts.base = name;
    } else {
        parts.base = name.substr(0, dot);
        parts.extension = name.substr(dot);
    }
    return parts;
}

std::string CutUtf8(std::string_view text, size_t bytes)
{
    return std::string(text.substr(0, utf8PrefixLength(text, bytes)));
}

bool IsValidUtf8(std::string_view text) { return isValidUtf8(text); }

std::string MakeRowName(std::string_view cardName)
{
    const NameParts parts = SplitName(cardName);
    std::string base, extension;
    // The cut comes first and ends on a whole character, so it cannot itself break valid text.
    // Cleaning never makes a part longer.
    if (!sanitisePart(CutUtf8(parts.base, kMaxPartBytes), base)) base.clear();
    if (!sanitisePart(CutUtf8(parts.extension, kMaxPartBytes), extension)) extension = ".DAT";
    return base + extension;
}

bool IsClipName(std::string_view name)
{
    constexpr size_t kDigits = 5;
    // The length test has to come first: it keeps the five-digit range and the substr within the
    // name.
    return name.size() == kDigits + 4 &&
           std::all_of(name.begin(), name.begin() + kDigits, [](char c) { return c >= '0' && c <= '9'; }) &&
           strcasecmp(std::string(name.substr(kDigits)).c_str(), ".MTS") == 0;
}

std::string UpperCasedName(std::string text)
{
    // toupper is undefined for negative values, which bytes above 127 can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool IsUsableBaseName(std::string_view base) { return base.find_first_not_of('.') != std::string_view::npos; }

std::string ListNamer::nameFor(std::string_view cardName)
{
    std::string name = MakeRowName(cardName);
    const NameParts parts = SplitName(name);
    const bool stream = GetFileKind(parts.extension) == KIND_STREAM;
    // The first "00012.MTS" keeps its name; a second one, or "00012.mts", is renumbered. Without
    // streamsNumbered_, a usable name is kept even when it is already listed.
    const bool renumbered = stream && streamsNumbered_ && (!IsClipName(name) || listed_.contains(UpperCasedName(name)));
    if (renumbered || !IsUsableBaseName(parts.base)) {
        // `parts` holds copies, so its extension outlives the clearing of `name`.
        name.clear();
        if (stream) name = nextFree("%05d", nextStream_, kMaxStreamNumber, parts.extension);
        // Also the fallback for a stream once the five-digit numbers are used up.
        if (name.empty()) name = nextFree("%08d", nextCounter_, kMaxCounterNumber, parts.extension);
    }
    // Kept names are recorded as well, so that later numbers pass over them.
    listed_.insert(UpperCasedName(name));
    return name;
}

std::string ListNamer::nextFree(const char* format, int& number, int limit, const std::string& extension)
{
    // `number` is the caller's counter, so a search resumes where the last one ended. With
    // "00000.MTS" listed, the first stream gets "00001.MTS" and the counter stands at 2.
    // Extensions share a counter: 00000001.JPG may be followed by 00000002.PNG.
    for (; number <= limit; ++number) {
        char digits[16];
        std::snprintf(digits, sizeof digits, format, number);
        std::string name = digits + extension;
        if (!listed_.contains(UpperCasedName(name))) {
            ++number;
            return name;
        }
    }
    return {};
}

RenameVerdict CheckRename(std::string_view text)
{
    if (text.empty()) return RenameVerdict::RejectSilently;
    // With ':' and both slashes refused here, SplitName finds no drive or folder below, and base
    // plus extension is the whole text.
    for (char c : text)
        if (isForbidden(c)) return RenameVerdict::ForbiddenCharacter;
    const NameParts parts = SplitName(text);
    // Counted in bytes: 64 two-byte letters make 128 and are refused.
    if (parts.base.size() + parts.extension.size() > kMaxRenameBytes) return RenameVerdict::TooLong;
    for (size_t at = 0; at < text.size();) {
        const Utf8Sequence character = readUtf8(text, at);
        if (!character.wellFormed || !isNameCodePoint(character.codePoint)) return RenameVerdict::NotValidText;
        at += character.length;
    }
    return RenameVerdict::Accept;
}

bool IsSwallowedRenameCharacter(char32_t c)
{
    // The table and isForbidden hold the same nine characters; a change to one has to be made in
    // the other.
    for (const RenameKey& key : kRenameSwallowedKeys)
        if (c == static_cast<unsigned char>(key.typed)) return true;
    return false;
}

int RenameMessageId(RenameVerdict verdict)
{
    switch (verdict) {
    case RenameVerdict::ForbiddenCharacter: return 10222;
    case RenameVerdict::NotValidText: return 10228;
    case RenameVerdict::TooLong: return 10229;
    default: return 0;
    }
}

FileKind GetFileKind(std::string_view fileName)
{
    const std::string extension = SplitName(fileName).extension;
    if (extension.empty()) return KIND_OTHER;
    // A name ending in "." leaves an empty suffix, which matches no entry and gives KIND_OTHER.
    const std::string suffix = extension.substr(1);
    struct Entry {
        const char* suffix;
        FileKind kind;
    };
    static constexpr std::array<Entry, 24> kKinds{{
        {"BMP", KIND_IMAGE}, {"JPG", KIND_IMAGE},  {"GIF", KIND_IMAGE}, {"PNG", KIND_IMAGE},  {"TIF", KIND_IMAGE},
        {"JPE", KIND_IMAGE}, {"JPEG", KIND_IMAGE}, {"MPO", KIND_IMAGE}, {"THM", KIND_IMAGE},  {"ICO", KIND_IMAGE},
        {"NEF", KIND_IMAGE}, {"ARW", KIND_IMAGE},  {"SR2", KIND_IMAGE}, {"SRF", KIND_IMAGE},  {"CR2", KIND_IMAGE},
        {"MPG", KIND_VIDEO}, {"MPE", KIND_VIDEO},  {"AVI", KIND_VIDEO}, {"MP3", KIND_AUDIO},  {"MID", KIND_AUDIO},
        {"WAV", KIND_AUDIO}, {"MP4", KIND_MOVIE},  {"MOV", KIND_MOVIE}, {"MTS", KIND_STREAM},
    }};
    // The whole suffix is compared, ignoring case, which is why JPE and JPEG each have an entry.
    for (const Entry& entry : kKinds)
        if (strcasecmp(entry.suffix, suffix.c_str()) == 0) return entry.kind;
    return KIND_OTHER;
}
