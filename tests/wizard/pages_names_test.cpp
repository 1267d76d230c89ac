// Size texts, row names from card names, the renaming rules, file kinds and
// the names files are saved under.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "filenames.h"
#include "runcommand.h"
#include "savenaming.h"
#include "scratchdir.h"
#include "sizetext.h"

namespace fs = std::filesystem;

namespace {
struct SizeCase {
    uint64_t bytes;
    const char* text;
};

const SizeCase kSizeCases[] = {
    {0, "0KB"},
    {5, "  5 Byte"},
    {1023, "1023 Byte"},
    {1024, "1.000 KB"},
    {1536, "1.500 KB"},
    {1048575, "1023.999 KB"},  // 1023.99902... rounds down at three decimals
    {1048576, "1.000 MB"},
    {1073741823, "1024.000 MB"},
    {1073741824, "1.000 GB"},
    {UINT64_C(16) << 40, "16384.000 GB"},
};

void expectSizeTexts()
{
    for (const SizeCase& c : kSizeCases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes << " bytes";
}

// Restores the C locale when a test that switched it ends, pass or fail.
struct LocaleGuard {
    ~LocaleGuard()
    {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
    }
};
}  // namespace

TEST(SizeText, ThresholdsAndRounding) { expectSizeTexts(); }

// Under a Dutch locale printf writes a decimal comma; the size texts keep the
// point. The locale is compiled into a scratch folder, so no root is needed.
TEST(SizeText, KeepsThePointUnderADutchLocale)
{
    ScratchDir scratch;
    std::string errors;
    const CommandResult built =
        runCommand({"localedef", "-i", "nl_NL", "-f", "UTF-8", scratch.file("nl_NL.UTF-8")}, &errors);
    if (built.status != 0 && !fs::exists(scratch.path() / "nl_NL.UTF-8" / "LC_NUMERIC"))
        GTEST_SKIP() << "localedef cannot build nl_NL.UTF-8 (package locales missing?)";
    LocaleGuard guard;
    setenv("LOCPATH", scratch.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "nl_NL.UTF-8"), nullptr);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale did not take effect";
    expectSizeTexts();
}

TEST(SizeText, MinutesAndSeconds)
{
    EXPECT_EQ(FormatMinutesSeconds(125, "min.", "sec."), "02min. 05sec.");
    EXPECT_EQ(FormatMinutesSeconds(250, "min.", "sec."), "04min. 10sec.");
    EXPECT_EQ(FormatMinutesSeconds(0, "min.", "sec."), "00min. 00sec.");
    EXPECT_EQ(FormatMinutesSeconds(90 * 60, "min.", "sec."), "90min. 00sec.");  // not capped at 59
}

TEST(RowName, FromCardNames)
{
    const struct {
        std::string card;
        std::string row;
    } cases[] = {
        {"IMG_0001.JPG", "IMG_0001.JPG"},
        {"a:b?.jpg", "b_.jpg"},  // "a:" is a drive part and never reaches the row
        {"x*y.JPG", "x_y.JPG"},
        {"DCIM\\100\\P1.JPG", "P1.JPG"},  // folder parts are dropped
        {"../../etc/passwd", "passwd"},
        {"tab\there.jpg", "tab_here.jpg"},  // control characters become '_'
        {std::string("nul\x01.jp\x7fg"), "nul_.jp_g"},
        {"a\"<>|.txt", "a____.txt"},
        {"x.\xff\xfe", "x.DAT"},                  // broken UTF-8 in the extension
        {"\xc3(bad.jpg", ".jpg"},                 // broken UTF-8 in the base name
        {"caf\xc3\xa9.jpg", "caf\xc3\xa9.jpg"},   // valid UTF-8 stays
        {"\xc2\x85next.jpg", "_next.jpg"},        // a C1 control character (U+0085)
        {"photo\u202Egpj.exe", "photo_gpj.exe"},  // a direction control would show "exe.jpg"
        {"a\u2066b\u200F.jpg", "a_b_.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeRowName(c.card), c.row) << c.card;
}

TEST(RowName, LongPartsAreCutOnWholeCharacters)
{
    // 200 two-byte characters: the base name is cut to 256 bytes, which must
    // not split the 129th character.
    std::string base;
    for (int i = 0; i < 200; ++i) base += "\xc3\xa9";
    const std::string row = MakeRowName(base + ".jpg");
    EXPECT_EQ(row, base.substr(0, 256) + ".jpg");
    EXPECT_TRUE(IsValidUtf8(row));
    // An odd byte budget steps back to the start of the character.
    EXPECT_EQ(CutUtf8("a\xc3\xa9", 2), "a");
    EXPECT_EQ(CutUtf8("a\xc3\xa9", 3), "a\xc3\xa9");
}

TEST(Rename, Verdicts)
{
    const std::string base120(120, 'b');
    const struct {
        std::string text;
        RenameVerdict verdict;
        int messageId;
    } cases[] = {
        {"", RenameVerdict::RejectSilently, 0},
        {"holiday.jpg", RenameVerdict::Accept, 0},
        {"a<b.jpg", RenameVerdict::ForbiddenCharacter, 10222},
        {"a/b.jpg", RenameVerdict::ForbiddenCharacter, 10222},
        {"a\\b.jpg", RenameVerdict::ForbiddenCharacter, 10222},
        {"c:x.jpg", RenameVerdict::ForbiddenCharacter, 10222},
        {"x\ny.jpg", RenameVerdict::NotValidText, 10228},
        {std::string("x\x1by.jpg"), RenameVerdict::NotValidText, 10228},
        {"x\xffy.jpg", RenameVerdict::NotValidText, 10228},
        {"\xed\xa0\x80.jpg", RenameVerdict::NotValidText, 10228},  // an encoded surrogate
        {base120 + ".abcdefg", RenameVerdict::TooLong, 10229},     // 120 + 8 = 128
        {base120 + ".abcdef", RenameVerdict::Accept, 0},           // 127
        {"\xc3\xa9t\xc3\xa9.jpg", RenameVerdict::Accept, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckRename(c.text), c.verdict) << c.text;
        EXPECT_EQ(RenameMessageId(CheckRename(c.text)), c.messageId) << c.text;
    }
}

TEST(FileKindByName, Extensions)
{
    const struct {
        const char* name;
        FileKind kind;
    } cases[] = {
        {"A.JPG", KIND_IMAGE}, {"a.jpeg", KIND_IMAGE},        {"b.mpo", KIND_IMAGE},  {"c.Cr2", KIND_IMAGE},
        {"d.MPG", KIND_VIDEO}, {"e.avi", KIND_VIDEO},         {"f.wav", KIND_AUDIO},  {"g.MID", KIND_AUDIO},
        {"h.MOV", KIND_MOVIE}, {"i.mp4", KIND_MOVIE},         {"j.MTS", KIND_STREAM}, {"k.txt", KIND_OTHER},
        {"NOEXT", KIND_OTHER}, {"dir.jpg\\file", KIND_OTHER}, {".jpg", KIND_IMAGE},
    };
    for (const auto& c : cases) EXPECT_EQ(GetFileKind(c.name), c.kind) << c.name;
}

TEST(SaveNames, NamingTable)
{
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "0001";
    fs::create_directories(folder);
    const auto touch = [](const fs::path& path) { std::ofstream(path) << "x"; };

    SaveNamer namer(folder, true);
    // A name that is free keeps it; duplicates take the counter.
    const fs::path first = namer.nextPath("IMG_0001.JPG");
    EXPECT_EQ(first, folder / "IMG_0001.JPG");
    touch(first);
    EXPECT_EQ(namer.nextPath("IMG_0001.JPG"), folder / "00000001.JPG");
    touch(folder / "00000001.JPG");
    EXPECT_EQ(namer.nextPath("IMG_0001.JPG"), folder / "00000002.JPG");

    const struct {
        const char* row;
        const char* saved;
    } cases[] = {
        {".jpg", "00000003.jpg"},  // empty base: counter, extension kept
        {".jpeg", "00000004"},     // extension above 4 characters dropped
        {"private", "00000005"},   // reserved for the camcorder folder
        {"PRIVATE", "00000006"},
        {"mpo", "00000007"},
        {"...", "00000008."},              // dots only
        {"a:holiday.jpg", "holiday.jpg"},  // the drive part is ignored
        {"notes", "notes"},
    };
    for (const auto& c : cases) EXPECT_EQ(namer.nextPath(c.row), folder / c.saved) << c.row;

    // Without AVCHD rescue "private" is an ordinary name.
    SaveNamer plain(folder, false);
    EXPECT_EQ(plain.nextPath("private"), folder / "private");
}

// A find the rescue knows only by its type is listed under the number it is
// saved as; numbers already listed are passed over, case ignored.
TEST(ListNames, FindsWithoutANameAreListedUnderTheirSavedNumber)
{
    const struct {
        const char* card;
        const char* row;
    } sequence[] = {
        {"00000.MTS", "00000.MTS"},        // a camcorder's own name is kept
        {".MTS", "00001.MTS"},             // a carved stream: the next free clip number
        {".mts", "00002.mts"},             //
        {".JPG", "00000001.JPG"},          // a signature find: eight digits
        {"00000002.jpg", "00000002.jpg"},  // a card name that looks like a number
        {".JPG", "00000003.JPG"},          // passes that number over
        {".DAT", "00000004.DAT"},          // a lost cluster chain
        {"IMG_0001.JPG", "IMG_0001.JPG"},
        {"...", "00000005."},  // dots only are no name
        {".jpeg", "00000006.jpeg"},
        {"a:b?.jpg", "b_.jpg"},  // named finds keep the row rules
    };
    ListNamer namer;
    for (const auto& c : sequence) EXPECT_EQ(namer.nameFor(c.card), c.row) << c.card;

    // When the camcorder folder is rebuilt every stream gets a clip number of
    // its own: it keeps its clip name when no stream listed before has it.
    const struct {
        const char* card;
        const char* row;
    } rebuilt[] = {
        {"E0009.MTS", "00000.MTS"},  // a deleted camcorder file's damaged name
        {"00000.MTS", "00001.MTS"},  // taken already
        {"00005.mts", "00005.mts"},  // a clip name of its own
        {".MTS", "00002.MTS"},      {"00000001.MTS", "00003.MTS"}, {"IMG_0001.JPG", "IMG_0001.JPG"},
    };
    ListNamer numbered(true);
    for (const auto& c : rebuilt) EXPECT_EQ(numbered.nameFor(c.card), c.row) << c.card;
}

// A listed number is the saved name: the counter of duplicates passes over
// the names of rows still to come.
TEST(SaveNames, CounterPassesOverTheNamesOfRowsToCome)
{
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "0001";
    fs::create_directories(folder);
    const std::vector<std::string> rows = {"IMG_0001.JPG", "IMG_0001.JPG", "00000001.jpg", "00000003.JPG", ".JPG"};
    SaveNamer namer(folder, false);
    namer.reserve(rows);
    std::vector<fs::path> saved;
    for (const std::string& row : rows) {
        saved.push_back(namer.nextPath(row));
        std::ofstream(saved.back()) << row;
    }
    EXPECT_EQ(saved, (std::vector<fs::path>{folder / "IMG_0001.JPG", folder / "00000002.JPG", folder / "00000001.jpg",
                                            folder / "00000003.JPG", folder / "00000004.JPG"}));
}

TEST(SaveNames, TooLongForTheFolderTakesTheCounter)
{
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "0001";
    const std::string prefix = folder.string() + "/";
    // Full path of 259 characters is allowed, 260 is not.
    const std::string fits(259 - prefix.size() - 4, 'n');
    const std::string tooLong(260 - prefix.size() - 4, 'n');
    SaveNamer namer(folder, false);
    EXPECT_EQ(namer.nextPath(fits + ".JPG"), folder / (fits + ".JPG"));
    EXPECT_EQ(namer.nextPath(tooLong + ".JPG"), folder / "00000001.JPG");
}

TEST(SaveNames, MpoPicturesFill3901PerFolder)
{
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "0001";
    fs::create_directories(folder);
    SaveNamer namer(folder, true);
    EXPECT_EQ(namer.nextPath("3D.MPO"), folder / "MPO" / "100" / "DSC00100.MPO");
    EXPECT_TRUE(fs::is_directory(folder / "MPO" / "100"));
    fs::path last;
    for (int i = 2; i <= 3901; ++i) last = namer.nextPath("x.mpo");
    EXPECT_EQ(last, folder / "MPO" / "100" / "DSC04000.MPO");
    EXPECT_EQ(namer.nextPath("x.MPO"), folder / "MPO" / "101" / "DSC00100.MPO");  // the 3902nd
    EXPECT_TRUE(fs::is_directory(folder / "MPO" / "101"));
    EXPECT_EQ(namer.mpoCount(), 3902);
}
