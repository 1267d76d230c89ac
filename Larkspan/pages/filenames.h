// Names of found files: how a name read from the card becomes the text of its
// row, which new names a user may give a row, and the kind of a file by its
// extension.
#pragma once

#include <set>
#include <string>
#include <string_view>

// The parts of a file name, split the way the card's names are written: an
// optional drive ("a:"), a folder part up to the last '\' or '/', the base
// name and the extension (from the last '.', including it).
struct NameParts {
    std::string drive;
    std::string folder;
    std::string base;
    std::string extension;
};
NameParts SplitName(std::string_view name);

// Longest part of `text` of at most `bytes` bytes that ends on a whole UTF-8
// character.
std::string CutUtf8(std::string_view text, size_t bytes);

// True when `text` is well-formed UTF-8 (no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The row text of a name read from the card: only the base name and the
// extension are kept, so a drive or folder part never reaches the row; the
// characters \ / : * ? " < > | and control and direction characters become
// '_'. A base name that is not valid UTF-8 is dropped; such an extension
// becomes ".DAT".
std::string MakeRowName(std::string_view cardName);

// True when a base name can name a saved file: it is not empty and not made
// of dots only. A find without such a base is saved under a number.
bool IsUsableBaseName(std::string_view base);

// True when `name` is a camcorder clip's: five digits and ".MTS", case
// ignored.
bool IsClipName(std::string_view name);

// A name with its ASCII letters upper-cased: names that differ only so are
// one name on the cards' file systems.
std::string UpperCasedName(std::string text);

// The names of the rows of one rescue's list. A row is the name its file is
// saved under, so a find the rescue knows only by its type (a carved
// camcorder stream, a file found by its signature, a lost cluster chain)
// is listed under the number it is saved as: a camcorder stream under the
// next five-digit clip number no listed stream holds, any other find under
// the next eight-digit number no row holds. When the camcorder folder is
// rebuilt around the saved streams, each stream keeps the clip number it is
// saved under and every other name is replaced by one; then every stream
// is listed under a clip number of its own.
class ListNamer {
public:
    explicit ListNamer(bool streamsNumbered = false) : streamsNumbered_(streamsNumbered) {}

    // The row text of a find whose name on the card is `cardName`.
    std::string nameFor(std::string_view cardName);

private:
    std::string nextFree(const char* format, int& number, int limit, const std::string& extension);

    bool streamsNumbered_;
    std::set<std::string> listed_;  // upper-cased row texts
    int nextCounter_ = 1;
    int nextStream_ = 0;
};

// The verdict on a new row text typed by the user.
enum class RenameVerdict {
    Accept,
    RejectSilently,      // no text: the edit was cancelled
    ForbiddenCharacter,  // string 10222
    NotValidText,        // string 10228: control or direction characters, or broken UTF-8
    TooLong,             // string 10229: base name and extension above 127 bytes
};
RenameVerdict CheckRename(std::string_view text);
// The string id of a refusal, 0 for Accept and RejectSilently.
int RenameMessageId(RenameVerdict verdict);

// The keys the rename box swallows while a row's name is edited, and the
// characters they type on the keyboard layout they were chosen for: exactly
// the characters a file name may not hold. Other layouts put those
// characters on other keys, so the box swallows the characters themselves,
// whatever key types them, and lets every other character through.
struct RenameKey {
    int virtualKey;  // the key's code on that layout
    bool shift;      // with Shift held
    char typed;      // the character it types there
};
inline constexpr RenameKey kRenameSwallowedKeys[] = {
    {186, false, ':'}, {186, true, '*'}, {191, false, '/'}, {191, true, '?'}, {220, false, '\\'},
    {220, true, '|'},  {50, true, '"'},  {188, true, '<'},  {190, true, '>'},
};
// True when typing `c` in the rename box is swallowed.
bool IsSwallowedRenameCharacter(char32_t c);

// Kind of a found file by the extension of its name.
enum FileKind : int {
    KIND_IMAGE = 2,
    KIND_VIDEO = 3,  // MPEG or AVI
    KIND_AUDIO = 4,
    KIND_MOVIE = 5,   // MP4 or MOV
    KIND_STREAM = 6,  // MTS
    KIND_OTHER = 7,
};
FileKind GetFileKind(std::string_view fileName);
