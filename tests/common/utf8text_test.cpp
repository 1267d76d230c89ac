// The UTF-8 decoder that every check, cut and conversion of text shares.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "lkspcommon/boundedcopy.h"
#include "lkspcommon/utf8text.h"

namespace {

// Checks the decoder one sequence at a time from a table, then the encoder and the length-limited
// cut, and last the file name copy. A broken sequence is expected to report how many bytes to step
// over, so a caller can go on behind it, while a well-formed one also gives its code point.
TEST(Utf8Text, ReadsCharactersAndTheLongestValidStartOfBrokenOnes)
{
    struct Case {
        const char* what;
        std::string text;
        Utf8Sequence expected;
    };
    // The NUL case needs the counted constructor, since a plain literal would end at the zero byte
    // and give an empty text. The literal cut before ASCII is split because a hex escape would
    // otherwise take the A as another digit.
    const Case cases[] = {
        {"ASCII", "A", {1, true, U'A'}},
        {"NUL", std::string(1, '\0'), {1, true, 0}},
        {"two bytes", "\xC3\xA9", {2, true, U'\u00E9'}},
        {"three bytes", "\xE6\x97\xA5", {3, true, U'\u65E5'}},
        {"four bytes", "\xF0\x9F\x8E\x89", {4, true, U'\U0001F389'}},
        {"last code point", "\xF4\x8F\xBF\xBF", {4, true, U'\U0010FFFF'}},
        {"stray continuation", "\x80", {1, false}},
        {"overlong lead", "\xC0\x80", {1, false}},
        {"lead past the range", "\xF5\x80\x80\x80", {1, false}},
        {"overlong three bytes", "\xE0\x9F\xBF", {1, false}},
        {"encoded surrogate", "\xED\xA0\x80", {1, false}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {1, false}},
        {"cut at the end", "\xE6\x97", {2, false}},
        {"cut before ASCII",
         "\xF0\x9F\x8E"
         "A",
         {3, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Utf8Sequence got = readUtf8(c.text, 0);
        EXPECT_EQ(got.length, c.expected.length);
        EXPECT_EQ(got.wellFormed, c.expected.wellFormed);
        EXPECT_EQ(got.codePoint, c.expected.codePoint);
        // Broken input gives 0 here, unlike `readUtf8`, which still gives the length of the bad
        // part: 2 for the three-byte character cut at the end.
        EXPECT_EQ(wellFormedUtf8Length(c.text, 0), c.expected.wellFormed ? c.expected.length : 0);
        EXPECT_EQ(isValidUtf8(c.text), c.expected.wellFormed && c.expected.length == c.text.size());
    }
    EXPECT_EQ(wellFormedUtf8Length("A", 1), 0u) << "past the text";
}

TEST(Utf8Text, EncodesAndCutsOnWholeCharacters)
{
    std::string text;
    for (const char32_t c : {U'A', U'\u00E9', U'\u65E5', U'\U0001F389'}) appendUtf8(text, c);
    // The characters start at bytes 0, 1, 3 and 6 of 10, which the limits below rely on: 2 and 9
    // fall inside a character and go back to its start, while 6 is already a boundary.
    EXPECT_EQ(text, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\x89");
    EXPECT_EQ(utf8PrefixLength(text, 100), text.size());
    EXPECT_EQ(utf8PrefixLength(text, 2), 1u) << "inside the two-byte character";
    EXPECT_EQ(utf8PrefixLength(text, 6), 6u);
    EXPECT_EQ(utf8PrefixLength(text, 9), 6u) << "inside the four-byte character";
}

// A name from the card copied into a record's name field: one too long for
// the field or for a file name loses bytes of its stem, never its
// extension, and is cut on a whole character.
TEST(Utf8Text, FileNamesTooLongKeepTheirExtension)
{
    const auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    const struct {
        std::string name;
        std::string endsWith;
        bool cut;
    } cases[] = {
        {repeated("é", 251) + ".jpg", ".jpg", true},
        {repeated("a", 300) + ".JPG", ".JPG", true},
        {repeated("€", 90) + ".jpeg", ".jpeg", true},
        {"short.jpg", "short.jpg", false},
        {repeated("a", 255), "", false},
        // No extension worth keeping: cut as text.
        {repeated("a", 300), "", true},
        {"x." + repeated("b", 300), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 24));
        // Larger than `NAME_MAX` plus the terminator, so filling the field alone would break the
        // length check below.
        char field[260];
        copyFileName(field, c.name);
        const std::string copied(field);
        // The copy may end up shorter than the limit: with 255 bytes, ".jpg" leaves 251 for the
        // stem, and whole two-byte characters fill only 250.
        EXPECT_LE(copied.size(), static_cast<size_t>(NAME_MAX));
        EXPECT_TRUE(isValidUtf8(copied));
        // The size is compared first so that the subtraction cannot wrap around.
        EXPECT_TRUE(copied.size() >= c.endsWith.size() &&
                    copied.compare(copied.size() - c.endsWith.size(), c.endsWith.size(), c.endsWith) == 0)
            << copied;
        EXPECT_EQ(copied != c.name, c.cut) << copied;
        if (!c.cut) continue;
        // Without the extension, what is left must be a prefix of the original name, so bytes may
        // go only from the stem's end.
        const std::string stem = c.endsWith.empty() ? copied : copied.substr(0, copied.size() - c.endsWith.size());
        EXPECT_EQ(c.name.compare(0, stem.size(), stem), 0) << "the stem's start is kept";
    }
}
}  // namespace
