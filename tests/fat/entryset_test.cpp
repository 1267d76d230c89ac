// exFAT entry sets and names: the directory index, the entry-set checks, long
// and short names in UTF-8, on hand-built sets and on the committed exFAT
// cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lkspfatrescue/directoryentrydatacontrolex.h"
#include "lkspfatrescue/directoryentrydatamanager.h"
#include "directoryentrydatamanagerex.h"
#include "lkspfatrescue/exfatentries.h"
#include "exfatfixture.h"
#include "faultsectordevice.h"
#include "nameconversion.h"
#include "scratchdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests how exFAT directory data is cut into entry sets, how a set is judged and read, and how its
// name becomes long and short UTF-8 text. Most sets are built by hand: a FileSet describes one,
// makeFileSet lays out its 32-byte entries and stamps the checksum, and a test then spoils chosen
// bytes. The bytes go to a DirectoryEntryDataControlEx directly, or through
// DirectoryEntryDataManagerEx, which indexes a whole directory. The last test walks the exFAT
// fixture images with a small reader of its own and compares the sets found with each manifest. A
// check may shorten the set it runs on, so strict and lenient verdicts are mostly taken on
// separate copies.
constexpr uint32_t kAccepted = DirectoryEntryDataControlEx::kAccepted;
constexpr uint32_t kNoData = DirectoryEntryDataControlEx::kNoData;
constexpr uint32_t kInconsistent = DirectoryEntryDataControlEx::kInconsistent;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Little-endian, as exFAT stores its numbers: 0xBC05 written at offset 2 becomes the bytes 05 BC,
// just as they stand in the live set from the card below. The caller must have sized the buffer,
// because nothing is appended.
void putU16(Bytes& bytes, size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void putU32(Bytes& bytes, size_t offset, uint32_t value)
{
    putU16(bytes, offset, static_cast<uint16_t>(value));
    putU16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

// Built from two 32-bit halves, low half first, so 5,000,000,000 (0x12A05F200) is stored as
// 2A05F200 and then 1, each half in little-endian order.
void putU64(Bytes& bytes, size_t offset, uint64_t value)
{
    putU32(bytes, offset, static_cast<uint32_t>(value));
    putU32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

Bytes fromHex(const std::string& hex)
{
    // Two digits make one byte. The bound i + 1 < size drops a single digit left at the end, and
    // std::stoi throws when a pair does not start with a hex digit.
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Entry sets copied from a card written by the exFAT file system: a live
// "IMG_0001.JPG" (checksum 0xBC05) and a deleted "deleted 削除.jpg" (0x988F,
// written while it was live; only the in-use bits were cleared since).
const Bytes kLiveSetFromCard = fromHex(
    "850205bc20000000f426915df426915df426915d000080808000000000000000"
    "c003000ccba60000060000000000000000000000060000000600000000000000"
    "c10049004d0047005f0030003000300031002e004a0050004700000000000000");
const Bytes kDeletedSetFromCard = fromHex(
    "05028f9820000000f426915df426915df426915d646480808000000000000000"
    "4003000ea8fe00000500000000000000000000001f0000000500000000000000"
    "4100640065006c00650074006500640020004a5264962e006a00700067000000");

// The defaults describe a set that passes the strict check, so a test names only the field it
// wants to differ. The setters return the object itself, which lets calls be chained on a
// temporary inside the call to makeFileSet.
struct FileSet {
    std::u16string name = u"photo.jpg";
    // Kept apart from the name so that a set can lie about its length, for example 255 for the
    // nine units of "short.txt".
    std::optional<uint8_t> nameLength;  // the name's length when not given
    uint32_t firstCluster = 5;
    uint64_t dataLength = 70000;
    uint64_t validDataLength = 70000;
    uint8_t flags = 0x03;  // allocation possible, no FAT chain
    uint16_t attributes = 0x20;

    FileSet& named(std::u16string value)
    {
        name = std::move(value);
        return *this;
    }
    FileSet& withNameLength(uint8_t value)
    {
        nameLength = value;
        return *this;
    }
    FileSet& startingAt(uint32_t cluster)
    {
        firstCluster = cluster;
        return *this;
    }
    FileSet& withLengths(uint64_t data, uint64_t valid)
    {
        dataLength = data;
        validDataLength = valid;
        return *this;
    }
    FileSet& withFlags(uint8_t value)
    {
        flags = value;
        return *this;
    }
    FileSet& withAttributes(uint16_t value)
    {
        attributes = value;
        return *this;
    }
};

// Stores the EntrySetChecksum of a live set in its primary entry.
void stamp(Bytes& set) { putU16(set, 2, entrySetChecksum(set, false)); }

// Lays out a live set: the file entry at 0, the Stream Extension at 32 and the name entries from
// 64 on. Offsets 40, 52 and 56 are therefore bytes 8, 20 and 24 of the Stream Extension.
Bytes makeFileSet(const FileSet& spec)
{
    // Rounds up to whole entries of 15 UTF-16 units: 9 units need one entry, 30 need two, and an
    // empty name needs none, which leaves a set of 64 bytes.
    const size_t nameEntries = (spec.name.size() + 14) / 15;
    Bytes set((2 + nameEntries) * 32, 0);
    set[0] = ExFatEntryType::File;
    // SecondaryCount leaves out the primary itself: the Stream Extension plus the name entries, so
    // 2 for "photo.jpg".
    set[1] = static_cast<uint8_t>(1 + nameEntries);
    putU16(set, 4, spec.attributes);
    set[32] = ExFatEntryType::StreamExtension;
    set[33] = spec.flags;
    // The field is one byte, so a longer name wraps: 285 units are stored as 29. An explicit
    // nameLength is written as given.
    set[35] = spec.nameLength.value_or(static_cast<uint8_t>(spec.name.size()));
    putU64(set, 40, spec.validDataLength);
    putU32(set, 52, spec.firstCluster);
    putU64(set, 56, spec.dataLength);
    for (size_t i = 0; i < spec.name.size(); ++i) {
        // Unit 15 is the first of the second name entry: 64 + 32 * 1 = 96, and its two bytes go to
        // 98, behind the type and flag bytes of that entry.
        const size_t entry = 64 + 32 * (i / 15);
        set[entry] = ExFatEntryType::FileName;
        putU16(set, entry + 2 + 2 * (i % 15), spec.name[i]);
    }
    // Comes last because the checksum covers the name and the stream fields written above.
    stamp(set);
    return set;
}

// The set as deletion leaves it: every entry's in-use bit cleared.
Bytes deletedSet(Bytes set)
{
    // Only the first byte of each entry changes, 0x85 to 0x05 for instance. The stored checksum
    // stays that of the live set, which is what a deleted set is checked against.
    for (size_t i = 0; i < set.size(); i += 32) set[i] &= 0x7F;
    return set;
}

// Puts the cluster and the length at the same offsets for any type, so a test can show that the
// type alone decides whether they are given out.
Bytes singleEntry(uint8_t type, uint32_t firstCluster, uint64_t dataLength)
{
    Bytes entry(32, 0);
    entry[0] = type;
    putU32(entry, 20, firstCluster);
    putU64(entry, 24, dataLength);
    return entry;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Returns the set unchecked. Tests that call checkEntrySet need a set that is not const, since an
// accepted set may lose entries.
DirectoryEntryDataControlEx setOf(Bytes bytes)
{
    DirectoryEntryDataControlEx set;
    set.setEntrySet(std::move(bytes));
    return set;
}

// Whether `text` is well-formed UTF-8 (it survives a round trip unchanged
// and holds no replacement character).
bool isWellFormedUtf8(const std::string& text)
{
    // The second condition is needed because U+FFFD itself survives the round trip. Without it, a
    // name already damaged and repaired with a replacement character would pass as well-formed.
    return wideToMultiByte(multiByteToWide(text)) == text && text.find(kReplacement) == std::string::npos;
}

std::u16string repeated(std::u16string_view unit, size_t times)
{
    std::u16string text;
    for (size_t i = 0; i < times; ++i) text += unit;
    return text;
}

std::string repeatedText(std::string_view unit, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i) text += unit;
    return text;
}

}  // namespace

// Each lone surrogate becomes one U+FFFD, so two surrogates in the wrong order give two of them.
// Text that was repaired or cut at a NUL cannot be widened back to its source, hence roundTrips.
TEST(NameConversion, TurnsUtf16IntoUtf8)
{
    struct Case {
        const char* what;
        std::u16string wide;
        std::string utf8;
        bool roundTrips;
    };
    // In the byte-order mark case the literal is split before the letter a, because a hex escape
    // takes every hex digit that follows and would swallow that letter.
    const Case cases[] = {
        {"ascii", u"IMG_0001.JPG", "IMG_0001.JPG", true},
        {"accented", u"Café crème.doc", "Café crème.doc", true},
        {"CJK, 3 bytes a unit", u"日本語のファイル名.txt", "日本語のファイル名.txt", true},
        {"surrogate pair, 4 bytes", u"party 🎉.png", "party 🎉.png", true},
        {"empty", u"", "", true},
        {"lone high surrogate", std::u16string{u'a', 0xD800, u'b'}, "a" + kReplacement + "b", false},
        {"lone low surrogate", std::u16string{u'a', 0xDC00}, "a" + kReplacement, false},
        {"high surrogate at the end", std::u16string{0xD83C}, kReplacement, false},
        {"pair in the wrong order", std::u16string{0xDF89, 0xD83C}, kReplacement + kReplacement, false},
        {"two high surrogates then a pair", std::u16string{0xD83C, 0xD83C, 0xDF89}, kReplacement + "🎉", false},
        {"stops at NUL", std::u16string{u'a', 0, u'b'}, "a", false},
        {"byte-order mark and noncharacters kept", std::u16string{0xFEFF, u'a', 0xFFFE, 0xFFFF},
         "\xEF\xBB\xBF"
         "a\xEF\xBF\xBE\xEF\xBF\xBF",
         true},
        {"long name with a lone surrogate in the middle",
         repeated(u"日本", 100) + std::u16string{0xDC00} + repeated(u"🎉", 40),
         repeatedText("日本", 100) + kReplacement + repeatedText("🎉", 40), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wideToMultiByte(c.wide), c.utf8);
        if (c.roundTrips) {
            EXPECT_EQ(multiByteToWide(c.utf8), c.wide);
        }
    }
}

// One replacement stands for each longest piece that could still have begun a character. E6 97 is
// a good start cut short and gives one, while ED cannot be followed by A0, so ED A0 80 gives
// three. The character after the broken piece must survive, as the x and z cases show.
TEST(NameConversion, ReplacesInvalidUtf8SequencesWhenWidening)
{
    const std::u16string fffd(1, 0xFFFD);
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string wide;
    };
    const Case cases[] = {
        {"overlong NUL", "\xC0\x80", fffd + fffd},
        {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"cut at the end", "a\xE6\x97", u"a" + fffd},
        {"cut before ASCII", "\xE6\x97x", fffd + u"x"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"stray continuation", "\x80z", fffd + u"z"},
        {"stops at NUL", std::string("a\0b", 3), u"a"},
        {"long text broken in the middle", repeatedText("日本", 100) + "\xE6\x97" + repeatedText("🎉", 40),
         repeated(u"日本", 100) + fffd + repeated(u"🎉", 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(multiByteToWide(c.utf8), c.wide);
    }
}

// A stem of up to 8 bytes and an extension of up to 3 stay as they are. Otherwise the stem is cut
// to 6 bytes and gets ~1. The lengths are UTF-8 bytes and a cut steps back to a whole character:
// "aaaaaé" has 7 bytes, byte 6 falls inside the é, and "aaaaa~1" is left.
TEST(ShortFileName, MakesEightDotThreeNamesCutOnWholeCharacters)
{
    struct Case {
        std::string longName;
        std::string shortName;
    };
    const Case cases[] = {
        {"IMG_0001.JPG", "IMG_0001.JPG"},
        {"Holiday photo.jpeg", "Holida~1.jpe"},
        {"readme.", "readme~1"},
        {"a.b.c", "ab~1.c"},
        {"report.final.docx", "report~1.doc"},
        {"abc..", "abc~1"},
        {"a.b.", "a~1.b"},
        {"", ""},
        {".", "~1"},
        {"a[1]=b;c,d.txt", "a1bcd~1.txt"},
        {"x\"y/z\\w:v.t", "xyzwv~1.t"},
        {"LONGNAME1.TXT", "LONGNA~1.TXT"},
        // Accented letters take 2 bytes: cuts step back to a whole letter.
        {"Café.doc", "Café.doc"},
        {"aaaaaé b.txt", "aaaaa~1.txt"},
        {"Crème brûlée.jpg", "Crème~1.jpg"},
        {"notes.abé", "notes~1.ab"},
        // CJK characters take 3 bytes: 6 bytes hold two, and so do 8.
        {"日本語のファイル名.txt", "日本~1.txt"},
        {"写真.jpeg", "写真~1.jpe"},
        {"a日本語.txt", "a日~1.txt"},
        {"a.日本", "a~1.日"},
        // A character outside the BMP takes 4 bytes.
        {"🎉🎉.png", "🎉🎉.png"},
        {"🎉🎉🎉.png", "🎉~1.png"},
        {"a.🎉", "a~1"},
        // Invalid UTF-8 becomes U+FFFD (3 bytes) before the cut.
        {"a\xED\xA0\x80.jpg", "a" + kReplacement + "~1.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longName);
        const std::string shortName = makeShortFileName(c.longName);
        EXPECT_EQ(shortName, c.shortName);
        // A piece of a character would come back from the round trip as U+FFFD, so a difference
        // here means that a cut fell inside one.
        EXPECT_EQ(wideToMultiByte(multiByteToWide(shortName)), shortName) << "a cut inside a character";
    }
}

// An exFAT name is limited in UTF-16 units, a file name on disk in bytes. The 255 units of the CJK
// case grow to 251 * 3 + 4 = 757 bytes, far beyond NAME_MAX, while the 255 bytes of the ASCII case
// just fit.
TEST(LongFileName, LongNamesAreCutIntoRecordFieldsOnWholeCharacters)
{
    struct Case {
        const char* what;
        std::u16string name;  // 255 units or just under: all the 17 name entries hold
        size_t bytes;         // of its UTF-8 form
    };
    const Case cases[] = {
        {"ascii", repeated(u"a", 251) + u".jpg", 255},
        {"accented", repeated(u"é", 251) + u".jpg", 506},
        {"CJK", repeated(u"語", 251) + u".jpg", 757},
        {"emoji", repeated(u"🎉", 125) + u".jpg", 504},
        {"lone surrogates", repeated(std::u16string(1, 0xD800), 251) + u".jpg", 757},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DirectoryEntryDataControlEx set = setOf(makeFileSet(FileSet().named(c.name)));
        const std::string longName = set.getLongFileName();
        EXPECT_EQ(longName.size(), c.bytes);

        // The record is made as the exFAT walk makes it: a long name too long
        // for a file name is cut in its stem, so that its extension stays.
        const std::string shortName = makeShortFileName(longName);
        const ARCHIVE_FILE_INFO record(FindNames{shortName, longName}, 0, FOUND_EXFAT_FAT_BITMAP, ClusterPlace{},
                                       std::make_shared<ClusterList>());
        const std::string kept(record.longName());
        // Guards the unsigned subtraction in the next step: with fewer than 4 bytes, kept.size() -
        // 4 would wrap to a huge count.
        ASSERT_GE(kept.size(), 4u);
        const std::string stem = kept.substr(0, kept.size() - 4);
        EXPECT_EQ(kept.substr(stem.size()), ".jpg");
        // The kept stem must be a plain prefix of the full name: characters may be lost at its
        // end, but none may be changed.
        EXPECT_EQ(longName.compare(0, stem.size(), stem), 0);
        EXPECT_LE(kept.size(), size_t{NAME_MAX});
        // A cut on whole characters may waste up to 3 bytes. With emoji of 4 bytes, 62 of them and
        // ".jpg" make 252, and one more would make 256. A name shorter than that bound may lose
        // nothing.
        EXPECT_GE(kept.size(), std::min<size_t>(c.bytes, NAME_MAX - 3));
        EXPECT_EQ(wideToMultiByte(multiByteToWide(kept)), kept) << "a cut inside a character";
        // Twelve bytes are 8 for the stem, one for the dot and 3 for the extension.
        EXPECT_LE(std::string_view(record.shortName()).size(), 12u);
        EXPECT_NE(std::string_view(record.shortName()).find(".jpg"), std::string_view::npos);
    }
}

// Uses sets the file system wrote itself, so that makeFileSet and the checksum code cannot merely
// agree with each other on a shared mistake.
TEST(EntrySetChecksum, MatchesSetsWrittenByTheFileSystem)
{
    EXPECT_EQ(entrySetChecksum(kLiveSetFromCard, false), 0xBC05);
    EXPECT_EQ(entrySetChecksum(kDeletedSetFromCard, true), 0x988F);
    // The flag makes the sum count the in-use bits as still set. Without it the cleared bits of
    // the three entries change the result, so a deleted set would not match its stored checksum.
    EXPECT_NE(entrySetChecksum(kDeletedSetFromCard, false), 0x988F);

    DirectoryEntryDataControlEx live = setOf(kLiveSetFromCard);
    EXPECT_EQ(live.checkEntrySet(0), kAccepted);
    EXPECT_EQ(live.getLongFileName(), "IMG_0001.JPG");
    EXPECT_EQ(makeShortFileName(live.getLongFileName()), "IMG_0001.JPG");

    DirectoryEntryDataControlEx deleted = setOf(kDeletedSetFromCard);
    EXPECT_EQ(deleted.entryType(), 0x05u);
    EXPECT_EQ(deleted.checkEntrySet(0), kAccepted);
    EXPECT_EQ(deleted.getLongFileName(), "deleted 削除.jpg");
    // The space is dropped before the cut, so the first 6 bytes are "delete" and no byte of the
    // CJK characters is reached.
    EXPECT_EQ(makeShortFileName(deleted.getLongFileName()), "delete~1.jpg");
    EXPECT_EQ(deleted.getFirstCluster(), 31u);
    EXPECT_EQ(deleted.getDataLength(), 5u);
}

TEST(EntrySetFields, ReadsFileSetsAndSingleEntries)
{
    // Each value differs from the FileSet default, so a field read from the wrong place shows up.
    // The length of 5,000,000,000 does not fit in 32 bits and would expose a truncated read.
    const DirectoryEntryDataControlEx chained = setOf(makeFileSet(FileSet()
                                                                      .named(u"clip.mts")
                                                                      .startingAt(77)
                                                                      .withLengths(5'000'000'000ULL, 5'000'000'000ULL)
                                                                      .withFlags(0x01)
                                                                      .withAttributes(0x21)));
    EXPECT_EQ(chained.entryType(), ExFatEntryType::File);
    EXPECT_EQ(chained.getFirstCluster(), 77u);
    EXPECT_EQ(chained.getDataLength(), 5'000'000'000ULL);
    EXPECT_EQ(chained.getFileAttributes(), 0x21);
    // Flags 0x01 leave the no-FAT-chain bit clear, so the chain is in use. The directory below has
    // 0x03 and must report 0.
    EXPECT_EQ(chained.isUsingFatChain(), 1);
    EXPECT_EQ(chained.getStreamExtensionEntry().nameLength, 8);

    const DirectoryEntryDataControlEx deletedDirectory =
        setOf(deletedSet(makeFileSet(FileSet().named(u"DCIM").withFlags(0x03).withAttributes(0x10))));
    EXPECT_EQ(deletedDirectory.entryType(), 0x05u);
    EXPECT_EQ(deletedDirectory.getFileAttributes(), ExFatFileEntry::kDirectoryAttribute);
    EXPECT_EQ(deletedDirectory.isUsingFatChain(), 0);
    EXPECT_EQ(deletedDirectory.getLongFileName(), "DCIM");

    // Every entry below stores first cluster 9 and length 4096; only the
    // bitmap and the up-case table give them out.
    struct Single {
        // The raw first byte. Types the code does not know, here 0x90 and 0x00, are all reported
        // as Unknown, whereas expectedType equals the byte for the others.
        uint8_t type;
        uint32_t expectedType;
        bool givesPlace;
    };
    const Single singles[] = {
        {0x81, 0x81, true},
        {0x01, 0x01, true},
        {0x82, 0x82, true},
        {0x02, 0x02, true},
        {0x83, 0x83, false},
        {0xA1, 0xA1, false},
        {0xC0, 0xC0, false},
        {0x90, ExFatEntryType::Unknown, false},
        {0x00, ExFatEntryType::Unknown, false},
    };
    for (const Single& s : singles) {
        SCOPED_TRACE(static_cast<int>(s.type));
        const DirectoryEntryDataControlEx entry = setOf(singleEntry(s.type, 9, 4096));
        EXPECT_EQ(entry.entryType(), s.expectedType);
        EXPECT_EQ(entry.getFirstCluster(), s.givesPlace ? 9u : 0u);
        EXPECT_EQ(entry.getDataLength(), s.givesPlace ? 4096u : 0u);
        EXPECT_EQ(entry.getFileAttributes(), 0);
        EXPECT_EQ(entry.isUsingFatChain(), 0);
        EXPECT_EQ(entry.getLongFileName(), "");
    }
}

TEST(EntrySetFields, ShortAndLyingSetsNeverReadOutsideTheirBytes)
{
    // Too short for a Stream Extension: zero fields.
    Bytes cut = makeFileSet(FileSet());
    // Leaves the file entry whole and only 8 bytes of the Stream Extension. The primary can still
    // be read, with its count of 2, while every field of the partial entry must read as zero.
    cut.resize(40);
    const DirectoryEntryDataControlEx shortSet = setOf(cut);
    EXPECT_EQ(shortSet.getFileEntry().secondaryCount, 2);
    EXPECT_EQ(shortSet.getStreamExtensionEntry().dataLength, 0u);
    EXPECT_EQ(shortSet.getFirstCluster(), 0u);
    EXPECT_EQ(shortSet.getLongFileName(), "");
    EXPECT_EQ(setOf({}).getFileEntry().secondaryCount, 0);
    EXPECT_EQ(setOf({}).entryType(), ExFatEntryType::Unknown);

    struct Case {
        const char* what;
        Bytes set;
        std::string longName;
    };
    Bytes cutName = makeFileSet(FileSet().named(u"abcdefghijklmnopqrstuvwxyz"));
    // The 26 letters take two name entries. Ten bytes less leave 22 of the second, which is then
    // ignored as a whole, so the name ends after 15 letters.
    cutName.resize(cutName.size() - 10);  // the last name entry is no longer whole
    // The name takes the smaller of the stored length and what the whole name entries hold. The
    // zero units that pad "short.txt" are not turned into characters, whereas a NUL with text
    // behind it becomes an underscore.
    const Case cases[] = {
        {"name length beyond the name entries", makeFileSet(FileSet().named(u"short.txt").withNameLength(255)),
         "short.txt"},
        {"name length 0", makeFileSet(FileSet().named(u"unseen.txt").withNameLength(0)), ""},
        {"name length shorter than the entries", makeFileSet(FileSet().named(u"abcdefghij").withNameLength(3)), "abc"},
        // A NUL does not end the name: what follows it (an extension) stays.
        {"NUL inside the name", makeFileSet(FileSet().named(std::u16string{u'a', u'b', 0, u'c'})), "ab_c"},
        {"last name entry cut", cutName, "abcdefghijklmno"},
        {"no name entries", makeFileSet(FileSet().named(u"").withNameLength(200)), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DirectoryEntryDataControlEx set = setOf(c.set);
        EXPECT_EQ(set.getLongFileName(), c.longName);
        // An empty long name must give an empty short name, not a bare "~1".
        EXPECT_EQ(makeShortFileName(set.getLongFileName()).empty(), c.longName.empty());
    }
}

// Passing 0 asks for the strict check, which wants the checksum, the count, the entry types and
// the lengths to agree. Passing 1 tolerates those faults. Neither accepts a set without a usable
// place, that is with a first cluster below 2 or a length of 0.
TEST(CheckEntrySet, StrictAndLenientVerdicts)
{
    const Bytes twoNameEntries = makeFileSet(FileSet().named(u"thirty chars of name, two ents"));
    const Bytes validThree = makeFileSet(FileSet().named(u"IMG_0002.JPG"));
    Bytes extraEntry = validThree;  // SecondaryCount 2, one stray File Name entry behind
    extraEntry.insert(extraEntry.end(), validThree.begin() + 64, validThree.end());

    Bytes badChecksum = validThree;
    // Byte 70 is the low byte of the third name unit, so "IMG" becomes "IMF". The set is not
    // stamped again, which leaves the checksum as its only fault.
    badChecksum[70] ^= 1;
    Bytes deletedStreamInLiveSet = validThree;
    deletedStreamInLiveSet[32] = 0x40;
    // Stamped again so that the strict check has to reject the set for its mixed in-use bits and
    // not for a stale checksum. The set with the wrong count is stamped for the same reason.
    stamp(deletedStreamInLiveSet);
    Bytes countBeyondEntries = validThree;  // claims one entry more than it holds
    countBeyondEntries[1] = 3;
    stamp(countBeyondEntries);
    Bytes tooManySecondaries = makeFileSet(FileSet().named(repeated(u"x", 19 * 15)));  // 20 secondaries
    Bytes trailingBytes = validThree;
    // 96 bytes grow to 106. The 10 extra bytes do not make a whole entry and must be dropped on
    // acceptance.
    trailingBytes.resize(trailingBytes.size() + 10, 0xAB);
    Bytes primaryOnly(validThree.begin(), validThree.begin() + 32);

    struct Case {
        const char* what;
        Bytes set;
        uint32_t strict;
        uint32_t lenient;
        size_t strictEntries;  // entries kept after a strict accept
    };
    const Case cases[] = {
        {"live set", validThree, kAccepted, kAccepted, 3},
        {"deleted set, checksum written while live", deletedSet(validThree), kAccepted, kAccepted, 3},
        {"deleted set of two name entries", deletedSet(twoNameEntries), kAccepted, kAccepted, 4},
        {"more entries than the count: strict drops them", extraEntry, kAccepted, kAccepted, 3},
        {"valid length below data length", makeFileSet(FileSet().withLengths(70000, 4096)), kInconsistent, kAccepted,
         0},
        {"first cluster 0", makeFileSet(FileSet().startingAt(0)), kNoData, kNoData, 0},
        {"first cluster 1", makeFileSet(FileSet().startingAt(1)), kNoData, kNoData, 0},
        {"no data", makeFileSet(FileSet().withLengths(0, 0)), kNoData, kNoData, 0},
        {"checksum wrong", badChecksum, kInconsistent, kAccepted, 0},
        {"deleted Stream Extension in a live set", deletedStreamInLiveSet, kInconsistent, kAccepted, 0},
        {"count beyond the entries held", countBeyondEntries, kInconsistent, kAccepted, 0},
        {"more than 18 secondaries", tooManySecondaries, kInconsistent, kAccepted, 0},
        {"bytes after the last whole entry", trailingBytes, kAccepted, kAccepted, 3},
        {"primary only", primaryOnly, kNoData, kNoData, 0},
        {"empty", {}, kNoData, kNoData, 0},
        {"bitmap entry", singleEntry(0x81, 2, 960), kNoData, kNoData, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DirectoryEntryDataControlEx strict = setOf(c.set);
        EXPECT_EQ(strict.checkEntrySet(0), c.strict);
        if (c.strict == kAccepted) {
            // A strict accept cuts the set to its SecondaryCount plus one: the set with a stray
            // name entry shrinks from 4 entries to 3.
            EXPECT_EQ(strict.entrySet().size(), c.strictEntries * 32);
            EXPECT_EQ(strict.entryType(), static_cast<uint32_t>(c.set[0]));
        } else {
            // Because of this, a caller can try the lenient check on the same object after a
            // strict rejection.
            EXPECT_EQ(strict.entrySet(), c.set) << "a rejected set keeps its bytes";
        }
        // Starts from the original bytes, since a strict accept above may already have removed
        // entries.
        DirectoryEntryDataControlEx lenient = setOf(c.set);
        EXPECT_EQ(lenient.checkEntrySet(1), c.lenient);
        if (c.lenient == kAccepted) {
            // The lenient check keeps each whole entry whatever the count says: the stray name
            // entry stays, and 106 bytes become 106 / 32 * 32 = 96.
            EXPECT_EQ(lenient.entrySet().size(), c.set.size() / 32 * 32);
        }
    }
}

// The index goes by entry types, not by SecondaryCount: the long run has a count of 0 in its
// primary and still yields a set of 19 entries. An end mark does not stop the walk, because
// deleted sets may lie behind it.
TEST(DirectoryIndex, CutsDirectoryDataIntoEntrySets)
{
    const Bytes fileSet = makeFileSet(FileSet().named(u"a.jpg"));
    const Bytes nameAtFirstPosition = singleEntry(0x85, 0, 0);
    Bytes nameEntry(32, 0);
    nameEntry[0] = 0xC1;
    Bytes longRun = joined({singleEntry(0x85, 0, 0), singleEntry(0xC0, 9, 100)});
    // Makes 22 entries in all: the primary, the Stream Extension and 20 names. The set stops after
    // 18 secondaries, the 3 names left over belong to nothing, and the next set starts at 22 * 32
    // = 704.
    for (int i = 0; i < 20; ++i) longRun = joined({longRun, nameEntry});
    Bytes mixedBits = makeFileSet(FileSet().named(u"mixed.txt"));
    mixedBits[32] = 0x40;
    Bytes claimsMore = makeFileSet(FileSet().named(u"thirty chars of name, two ents"));
    // Cuts the set from 4 entries to 3 while its primary still claims 3 secondaries. The index
    // must give out the entries that are there.
    claimsMore.resize(3 * 32);  // the card ends after the first name entry

    struct Case {
        const char* what;
        Bytes data;
        std::vector<std::pair<uint32_t, uint32_t>> sets;  // {offset, entries}
    };
    const Case cases[] = {
        {"end mark then a deleted set", joined({Bytes(32, 0), deletedSet(fileSet)}), {{32, 3}}},
        {"name entry right after the file entry", joined({nameAtFirstPosition, nameEntry, fileSet}), {{0, 1}, {64, 3}}},
        {"at most 18 secondaries", joined({longRun, fileSet}), {{0, 19}, {22 * 32, 3}}},
        {"a second Stream Extension ends the set",
         joined({fileSet, singleEntry(0xC0, 0, 0), fileSet}),
         {{0, 3}, {128, 3}}},
        {"in-use bits need not match", mixedBits, {{0, 3}}},
        {"set runs past the end of the data", joined({fileSet, claimsMore}), {{0, 3}, {96, 3}}},
        {"cut slot at the end is not indexed", joined({fileSet, Bytes{0x85, 1, 2}}), {{0, 3}}},
        {"unknown and other entries skipped",
         joined({singleEntry(0x83, 0, 0), singleEntry(0xA0, 0, 0), singleEntry(0xE1, 0, 0), singleEntry(0x90, 0, 0),
                 fileSet}),
         {{128, 3}}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DirectoryEntryDataManagerEx directory;
        EXPECT_FALSE(directory.isParsed());
        directory.setDirectoryData(c.data);
        // Parsed means that data was given, not that sets were found: the empty directory counts
        // as parsed too.
        EXPECT_TRUE(directory.isParsed());
        ASSERT_EQ(directory.entrySets().size(), c.sets.size());
        for (uint32_t i = 0; i < c.sets.size(); ++i) {
            EXPECT_EQ(directory.entrySets().at(i).offset, c.sets[i].first);
            EXPECT_EQ(directory.entrySets().at(i).entryCount, c.sets[i].second);
            DirectoryEntryDataControlEx set;
            ASSERT_TRUE(directory.getEntrySet(i, set));
            const auto begin = c.data.begin() + c.sets[i].first;
            EXPECT_EQ(set.entrySet(), Bytes(begin, begin + 32 * c.sets[i].second));
        }
        DirectoryEntryDataControlEx beyond;
        EXPECT_FALSE(directory.getEntrySet(static_cast<uint32_t>(c.sets.size()), beyond));
        // The largest index is tried as well because a bounds check that adds one to it would wrap
        // to 0.
        EXPECT_FALSE(directory.getEntrySet(UINT32_MAX, beyond));
    }
}

TEST(DirectoryIndex, SetsCutShortByTheIndexAreCheckedSafely)
{
    // A name entry right after the primary makes a one-entry set, which has
    // no data; a set the card cuts short is inconsistent but lenient-usable.
    Bytes nameAtFirstPosition = singleEntry(0x85, 0, 0);
    // The primary claims a secondary that the index did not give it, since a Stream Extension has
    // to come first. With no place to read from, both checks answer kNoData.
    nameAtFirstPosition[1] = 1;
    Bytes nameEntry(32, 0);
    nameEntry[0] = 0xC1;
    Bytes claimsMore = makeFileSet(FileSet().named(u"thirty chars of name, two ents"));
    claimsMore.resize(3 * 32);
    DirectoryEntryDataManagerEx directory;
    directory.setDirectoryData(joined({nameAtFirstPosition, nameEntry, claimsMore}));
    DirectoryEntryDataControlEx first;
    ASSERT_TRUE(directory.getEntrySet(0, first));
    EXPECT_EQ(first.checkEntrySet(0), kNoData);
    EXPECT_EQ(first.checkEntrySet(1), kNoData);
    DirectoryEntryDataControlEx cut;
    ASSERT_TRUE(directory.getEntrySet(1, cut));
    // The strict check runs first on this object and rejects it, which leaves the bytes as they
    // were for the name and for the lenient check that follow.
    EXPECT_EQ(cut.checkEntrySet(0), kInconsistent);
    EXPECT_EQ(cut.getLongFileName(), "thirty chars of");
    EXPECT_EQ(cut.checkEntrySet(1), kAccepted);
}

// The first entry of a kind in directory order wins, live or deleted: with 0x01 at cluster 6 ahead
// of 0x81 at cluster 9, the bitmap is at 6. A directory counts as having both only when each kind
// is present.
TEST(DirectoryIndex, FindsTheFirstBitmapAndUpcaseEntriesInAnyState)
{
    const Bytes fileSet = makeFileSet(FileSet());
    struct Case {
        const char* what;
        Bytes data;
        bool root;
        std::optional<uint32_t> bitmapCluster;
        std::optional<uint32_t> upcaseCluster;
        size_t fileSets;
    };
    const Case cases[] = {
        {"live root", joined({singleEntry(0x83, 0, 0), singleEntry(0x81, 2, 960), singleEntry(0x82, 3, 5836), fileSet}),
         true, 2, 3, 1},
        {"deleted, in the other order, behind a file set",
         joined(
             {fileSet, singleEntry(0x02, 7, 5836), Bytes(32, 0), singleEntry(0x01, 6, 960), singleEntry(0x81, 9, 1)}),
         true, 6, 7, 1},
        {"bitmap only", joined({singleEntry(0x81, 2, 960), fileSet}), false, 2, std::nullopt, 1},
        {"up-case only", singleEntry(0x82, 3, 5836), false, std::nullopt, 3, 0},
        {"neither", fileSet, false, std::nullopt, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DirectoryEntryDataManagerEx directory;
        directory.setDirectoryData(c.data);
        EXPECT_EQ(directory.hasBitmapAndUpcase(), c.root);
        // Filled with a file set at cluster 5 beforehand, so that a failed lookup is seen to clear
        // its output instead of leaving the old set in it.
        DirectoryEntryDataControlEx bitmap = setOf(fileSet);
        EXPECT_EQ(directory.getAllocationBitmapEntry(bitmap), c.bitmapCluster.has_value());
        EXPECT_EQ(bitmap.getFirstCluster(), c.bitmapCluster.value_or(0));
        if (!c.bitmapCluster) {
            EXPECT_EQ(bitmap.entryType(), ExFatEntryType::Unknown);
        }
        DirectoryEntryDataControlEx upcase = setOf(fileSet);
        EXPECT_EQ(directory.getUpcaseTableEntry(upcase), c.upcaseCluster.has_value());
        EXPECT_EQ(upcase.getFirstCluster(), c.upcaseCluster.value_or(0));
        EXPECT_EQ(directory.entrySets().size(), c.fileSets);
    }
}

// 512 bytes times 4 sectors are 2048 bytes, or 64 entries of 32. The write through entry(63) shows
// that an entry is a view into the cluster buffer and not a copy, and entry(64) is the first one
// out of range.
TEST(FatDirectoryBuffer, HoldsOneZeroFilledClusterOfEntries)
{
    DirectoryEntryDataManager buffer(512, 4);
    EXPECT_EQ(buffer.clusterBuffer().size(), 2048u);
    EXPECT_EQ(buffer.entryCount(), 64u);
    for (uint8_t byte : buffer.clusterBuffer()) ASSERT_EQ(byte, 0);
    buffer.entry(63)[0] = 0xE5;
    EXPECT_EQ(buffer.clusterBuffer()[63 * 32], 0xE5);
    EXPECT_THROW(buffer.entry(64), std::out_of_range);
    // FAT12/16 root area: 32 sectors of the working sector size.
    const DirectoryEntryDataManager root(4096, 32);
    EXPECT_EQ(root.entryCount(), 4096u);
}

namespace {

// An exFAT image read through its boot sector: just enough to follow
// directories from the root without the analyser.
class ExFatImage {
public:
    // The image is moved into its member before the body runs, because readU32 reads from that
    // member. Both sizes are stored as powers of two: shifts of 9 and 3 give sectors of 512 bytes
    // and clusters of 4096. An image too short to hold the shifts falls back to 512-byte sectors,
    // one to a cluster.
    explicit ExFatImage(std::vector<uint8_t> image) : image_(std::move(image))
    {
        fatOffset_ = readU32(80);
        heapOffset_ = readU32(88);
        clusterCount_ = readU32(92);
        rootCluster_ = readU32(96);
        bytesPerSector_ = uint32_t{1} << (image_.size() > 109 ? image_[108] : 9);
        clusterBytes_ = bytesPerSector_ << (image_.size() > 109 ? image_[109] : 0);
    }

    uint32_t rootCluster() const { return rootCluster_; }
    uint32_t clusterCount() const { return clusterCount_; }

    // A directory's clusters: along the FAT chain, or `length` bytes of
    // contiguous clusters.
    std::vector<uint8_t> read(uint32_t first, uint64_t length, bool fatChain) const
    {
        std::vector<uint32_t> clusters;
        if (fatChain) {
            // Valid clusters run from 2 to clusterCount_ + 1, so the end mark as well as a zero
            // entry stops the walk. The size limit ends a chain that loops back on itself. The
            // length plays no part here.
            for (uint32_t c = first; c >= 2 && c < clusterCount_ + 2 && clusters.size() <= clusterCount_;
                 c = fatEntry(c))
                clusters.push_back(c);
        } else {
            // Rounds up to whole clusters, so 5 bytes still read one full cluster and the caller
            // gets its trailing bytes too.
            for (uint64_t i = 0; i < (length + clusterBytes_ - 1) / clusterBytes_; ++i)
                clusters.push_back(static_cast<uint32_t>(first + i));
        }
        std::vector<uint8_t> data;
        for (uint32_t c : clusters) {
            // The heap starts with cluster 2. With a heap offset of 24 sectors, 512-byte sectors
            // and 4096-byte clusters, cluster 5 lies at 12288 + 3 * 4096 = 24576. The products are
            // taken in 64 bits so that they do not wrap on large volumes.
            const uint64_t offset = uint64_t{heapOffset_} * bytesPerSector_ + uint64_t{c - 2} * clusterBytes_;
            // Stops at the first cluster outside the image and returns what was read before it.
            // The offset of a cluster below 2 has wrapped by now, so it must not be used.
            if (c < 2 || offset + clusterBytes_ > image_.size()) break;
            data.insert(data.end(), image_.begin() + static_cast<long>(offset),
                        image_.begin() + static_cast<long>(offset + clusterBytes_));
        }
        return data;
    }

private:
    uint32_t readU32(uint64_t offset) const
    {
        // Reading past the end gives 0, which also ends a FAT chain, as 0 is not a valid cluster.
        if (offset + 4 > image_.size()) return 0;
        // The top byte is made unsigned before the shift, since a value of 0x80 or more would
        // otherwise be shifted into the sign bit of an int.
        return image_[offset] | image_[offset + 1] << 8 | image_[offset + 2] << 16 |
               static_cast<uint32_t>(image_[offset + 3]) << 24;
    }
    uint32_t fatEntry(uint32_t cluster) const
    {
        return readU32(uint64_t{fatOffset_} * bytesPerSector_ + 4 * uint64_t{cluster});
    }

    std::vector<uint8_t> image_;
    uint32_t fatOffset_ = 0;
    uint32_t heapOffset_ = 0;
    uint32_t clusterCount_ = 0;
    uint32_t rootCluster_ = 0;
    uint32_t bytesPerSector_ = 0;
    uint32_t clusterBytes_ = 0;
};

struct FoundSet {
    DirectoryEntryDataControlEx set;  // as indexed, before any check
    std::string path;
    bool live = false;  // in use, in a folder that is in use
};

// Every file entry set of the image, live and deleted, reached from the root
// through live and deleted folders; `root` gets the root directory.
std::vector<FoundSet> collectEntrySets(const ExFatImage& image, DirectoryEntryDataManagerEx& root)
{
    struct Pending {
        std::string prefix;
        bool live;
        std::vector<uint8_t> data;
    };
    std::vector<FoundSet> found;
    std::deque<Pending> queue;
    // The boot sector gives the root a first cluster but no length, so the root is read along its
    // FAT chain and the 0 passed here is ignored.
    queue.push_back({"", true, image.read(image.rootCluster(), 0, true)});
    bool isRoot = true;
    while (!queue.empty()) {
        DirectoryEntryDataManagerEx directory;
        directory.setDirectoryData(std::move(queue.front().data));
        const std::string prefix = queue.front().prefix;
        const bool folderLive = queue.front().live;
        // The prefix and the live flag are copied first because this destroys the element they
        // came from. New folders go to the back of the queue, so the walk goes level by level.
        queue.pop_front();
        DirectoryEntryDataControlEx set;
        for (uint32_t index = 0; directory.getEntrySet(index, set); ++index) {
            // A set in use inside a deleted folder counts as deleted, and so does everything
            // further below it, since the flag is handed on with each folder.
            FoundSet entry{set, prefix + set.getLongFileName(), folderLive && set.entryType() == ExFatEntryType::File};
            if (set.getFileAttributes() & ExFatFileEntry::kDirectoryAttribute)
                queue.push_back({entry.path + "/", entry.live,
                                 image.read(set.getFirstCluster(), set.getDataLength(), set.isUsingFatChain() == 1)});
            // Moved only after the folder was queued, because the queue takes its prefix from
            // entry.path.
            found.push_back(std::move(entry));
        }
        // The first directory taken from the queue is the root. It is copied out so that the
        // caller can ask it for the bitmap and the up-case table.
        if (isRoot) root = directory;
        isRoot = false;
    }
    return found;
}

// Returns the first match in walk order, or null when there is none. The pointer goes into the
// caller's vector and holds only while that vector is unchanged.
const FoundSet* findSet(const std::vector<FoundSet>& sets, const std::string& path)
{
    for (const FoundSet& set : sets)
        if (set.path == path) return &set;
    return nullptr;
}

}  // namespace

// The committed exFAT cards: files and folders written by the exFAT file
// system, some deleted, named in ASCII, accented letters and CJK characters;
// their manifests say what each holds.
TEST(EntrySetsOnACard, LiveAndDeletedSetsCheckAndNameAsTheCardWasWritten)
{
    // Exact short names for some paths only; files not listed here still go through the general
    // checks on length and encoding. In the last one, Ü, n, ï and c take 2 + 1 + 2 + 1 = 6 bytes,
    // so the stem is cut right behind the c.
    const std::map<std::string, std::string> expectedShortNames = {
        {"DCIM/100EXFAT/IMG_0001.JPG", "IMG_0001.JPG"},
        {"DCIM/100EXFAT/A rather long file name that needs four name entries.jpeg", "Arathe~1.jpe"},
        {"DCIM/100EXFAT/日本語のファイル名.jpg", "日本~1.jpg"},
        {"DCIM/100EXFAT/Été à Paris, crème brûlée.png", "Été~1.png"},
        {"OLD/Ünïcödé twö.jpg", "Ünïc~1.jpg"},
    };
    const std::vector<std::string> fixtures = exfatFixtureNames();
    // Without this the loop would run zero times and the test would pass having checked nothing.
    ASSERT_FALSE(fixtures.empty());
    for (const std::string& name : fixtures) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        const ExfatFixture card = loadExfatFixture(name, scratch);
        const ExFatImage image(FaultSectorDevice::loadImage(card.image));

        DirectoryEntryDataManagerEx root;
        const std::vector<FoundSet> sets = collectEntrySets(image, root);
        ASSERT_TRUE(root.hasBitmapAndUpcase());
        DirectoryEntryDataControlEx bitmap;
        ASSERT_TRUE(root.getAllocationBitmapEntry(bitmap));
        // One bit for each cluster, rounded up to whole bytes: 100 clusters need (100 + 7) / 8 =
        // 13 bytes.
        EXPECT_EQ(bitmap.getDataLength(), (uint64_t{card.geometry.clusterCount} + 7) / 8);
        DirectoryEntryDataControlEx upcase;
        ASSERT_TRUE(root.getUpcaseTableEntry(upcase));
        EXPECT_GE(upcase.getFirstCluster(), 2u);

        size_t fileSets = 0;
        for (const FoundSet& found : sets) fileSets += (found.set.getFileAttributes() & 0x10) == 0;
        // The loop below finds each file of the manifest among the sets; equal counts show in
        // addition that the walk turned up no file the manifest does not list.
        EXPECT_EQ(fileSets, card.files.size());
        size_t deletedAccepted = 0;
        for (const ExfatFixtureFile& file : card.files) {
            SCOPED_TRACE(file.path);
            const FoundSet* found = findSet(sets, file.path);
            // Has to be an ASSERT, since the lines after it follow the pointer.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->live, !file.deleted);
            EXPECT_EQ(found->set.getDataLength(), file.size);
            EXPECT_EQ(found->set.getFirstCluster(), file.firstCluster);
            EXPECT_EQ(found->set.isUsingFatChain(), file.noFatChain ? 0 : 1);
            // The stored length counts UTF-16 units while the long name is UTF-8, so the name is
            // widened before it is measured: "日本" has 6 bytes but 2 units.
            EXPECT_EQ(found->set.getStreamExtensionEntry().nameLength,
                      multiByteToWide(found->set.getLongFileName()).size());
            // Deleted sets check against the checksum written while they
            // were live; an empty file has no data either way.
            DirectoryEntryDataControlEx strict = found->set;
            EXPECT_EQ(strict.checkEntrySet(0), file.size == 0 ? kNoData : kAccepted);
            DirectoryEntryDataControlEx lenient = found->set;
            EXPECT_EQ(lenient.checkEntrySet(1), file.size == 0 ? kNoData : kAccepted);
            if (file.deleted && file.size != 0) ++deletedAccepted;

            const std::string shortName = makeShortFileName(found->set.getLongFileName());
            EXPECT_TRUE(isWellFormedUtf8(shortName));
            EXPECT_LE(shortName.size(), 12u);
            const auto expected = expectedShortNames.find(file.path);
            if (expected != expectedShortNames.end()) {
                EXPECT_EQ(shortName, expected->second);
            }
        }
        // Makes sure that each card really put a deleted file with data through both checks, so
        // that a fixture without one cannot pass unnoticed.
        EXPECT_GT(deletedAccepted, 0u);
        for (const ExfatFixtureFolder& folder : card.folders) {
            SCOPED_TRACE(folder.path);
            const FoundSet* found = findSet(sets, folder.path);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->live, !folder.deleted);
            EXPECT_EQ(found->set.getFirstCluster(), folder.firstCluster);
        }
    }
}
