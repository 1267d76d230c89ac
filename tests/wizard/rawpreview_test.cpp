// The camera-raw preview finder on small TIFF files laid out by hand.
#include <gtest/gtest.h>

#include <fstream>

#include "rawimagehelper.h"
#include "scratchdir.h"
#include "tiffimage.h"

namespace {

// Builds small TIFF files in memory, runs the preview finder on them and checks which JPEG it
// picks by offset and length. A test places directories at fixed positions, links them through the
// next offset or a sub-IFD entry, and adds filler data so that the wanted ranges lie inside the
// file. The cases go from the header over strip values and the choice among several images to
// damaged files, where loops, huge counts and long chains must end the walk without harm. The last
// test takes the same path through a file on disk.
constexpr uint16_t kCompression = 259, kMake = 271, kModel = 272, kStripOffsets = 273, kStripByteCounts = 279,
                   kSubIfds = 330, kJpegOffset = 513, kJpegLength = 514;
constexpr uint16_t kJpeg = 6, kUncompressed = 1;

// The offset and length mean something only when found is true.
struct Found {
    bool found = false;
    uint64_t offset = 0;
    uint32_t length = 0;
};

Found find(const std::vector<uint8_t>& bytes)
{
    // The source is given a pointer to the caller's bytes, which have to stay alive and unchanged
    // until the search is over.
    MemoryRawPreviewSource source(bytes.data(), bytes.size());
    Found result;
    result.found = FindRawPreview(source, result.offset, result.length);
    return result;
}

// A directory holding one image: its compression, data offset and length.
std::vector<TiffField> image(uint16_t compression, uint32_t offset, uint32_t length)
{
    // Exactly three entries. The long-chain test relies on that number when it works out the
    // distance between directories.
    return {shortField(kCompression, compression), longField(kStripOffsets, offset),
            longField(kStripByteCounts, length)};
}

class RawPreviewByteOrder : public ::testing::TestWithParam<bool> {};

TEST_P(RawPreviewByteOrder, FindsTheLargerJpegThroughTheChainAndSubIfds)
{
    // The directory at 8 links on to the one at 200 and, as a sub-IFD, to the one at 300. The
    // search has to follow both links to compare the 100-byte JPEG with the 400-byte one.
    TiffImage tiff(GetParam());
    // IFD0: a small uncompressed thumbnail with a sub-IFD; IFD1 (next): JPEG
    // via JPEGInterchangeFormat; the sub-IFD: a larger JPEG via strips.
    std::vector<TiffField> ifd0 = image(kUncompressed, 1000, 50);
    ifd0.push_back(longField(kSubIfds, 300));
    tiff.ifd(8, ifd0, 200);
    tiff.ifd(200, {shortField(kCompression, kJpeg), longField(kJpegOffset, 2000), longField(kJpegLength, 100)});
    tiff.ifd(300, image(kJpeg, 3000, 400));
    // Makes the file reach 3400, so both JPEG ranges lie inside it and the smaller one loses by
    // its size, not by being out of range.
    tiff.data(3000, 400, 0xD8);

    const Found found = find(tiff.bytes());
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.offset, 3000u);
    EXPECT_EQ(found.length, 400u);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, RawPreviewByteOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST(RawPreviewHeader, RefusesAnythingButATiffHeader)
{
    TiffImage good(false);
    good.ifd(8, image(kJpeg, 100, 10));
    good.data(100, 10, 1);
    // The unchanged file must give a preview, or the refusals below could have some other cause
    // than the changed byte.
    ASSERT_TRUE(find(good.bytes()).found);

    // Bytes 0 and 1 hold the byte order, and byte 2 is the low byte of the number 42 in a
    // little-endian file. Each case spoils just one of them.
    struct Case {
        const char* name;
        size_t at;
        uint8_t byte;
    } cases[] = {{"byte order XX", 0, 'X'}, {"mixed order IM", 1, 'M'}, {"number 43", 2, 43}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good.bytes();
        bytes[c.at] = c.byte;
        EXPECT_FALSE(find(bytes).found) << c.name;
    }
    // A TIFF header takes 8 bytes, so 7 are too few to hold the offset of the first directory.
    EXPECT_FALSE(find(std::vector<uint8_t>(good.bytes().begin(), good.bytes().begin() + 7)).found) << "short header";
}

TEST(RawPreviewStrips, UsesTheLastStripOffsetAndTheLastByteCount)
{
    for (bool big : {false, true}) {
        TiffImage tiff(big);
        // Three LONG values take 12 bytes and do not fit into an entry, so the entries point to
        // lists at 100 and 120.
        tiff.ifd(8,
                 {shortField(kCompression, kJpeg), longsAt(kStripOffsets, 3, 100), longsAt(kStripByteCounts, 3, 120)});
        // Offsets 500, 600, 700 and counts 11, 22, 33: the expected preview is the last of each
        // list, 33 bytes at 700. The strips are neither added up nor joined.
        tiff.put32(100, 500), tiff.put32(104, 600), tiff.put32(108, 700);
        tiff.put32(120, 11), tiff.put32(124, 22), tiff.put32(128, 33);
        tiff.data(700, 33, 2);
        const Found found = find(tiff.bytes());
        EXPECT_TRUE(found.found);
        EXPECT_EQ(found.offset, 700u) << (big ? "MM" : "II");
        EXPECT_EQ(found.length, 33u) << (big ? "MM" : "II");
    }
}

TEST(RawPreviewStrips, ShortValuesInlineAndOutOfLine)
{
    TiffImage tiff(true);
    // Two SHORT offsets fit the entry itself; three SHORT counts do not.
    tiff.ifd(8, {shortField(kCompression, kJpeg), {kStripOffsets, 3, 2, 0}, {kStripByteCounts, 3, 3, 100}});
    // Has to come after the directory is written, which puts 0 into this field. The second entry
    // starts at 8 + 2 + 12 = 22 and its value field 8 bytes later, so the two offsets go to 30 and
    // 32.
    tiff.put16(22 + 8, 400), tiff.put16(22 + 10, 600);  // the second entry's value field (entry at 22)
    // Three SHORT values take 6 bytes, so they stand at 100. The last count, 70, goes with the
    // last offset, 600.
    tiff.put16(100, 5), tiff.put16(102, 6), tiff.put16(104, 70);
    tiff.data(600, 70, 3);
    const Found found = find(tiff.bytes());
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.offset, 600u);
    EXPECT_EQ(found.length, 70u);
}

// The choice among JPEG images, with and without a "Canon" maker.
TEST(RawPreviewChoice, LargestJpegUnlessTheMakerIsCanon)
{
    constexpr uint32_t kSmall = 160, kBig = 1200, kRaw = 20000;
    // With Canon as the maker the 1200-byte JPEG is taken only when the 20000-byte raw image
    // stands beside it, and otherwise the 160-byte one. The maker has to match as a whole: "Canon
    // EOS" is treated like any other name.
    struct Case {
        const char* name;
        const char* make;
        bool withRawImage;
        uint32_t expected;
    } cases[] = {
        {"two JPEGs", "NIKON", false, kBig},
        {"Canon with a larger raw image", "Canon", true, kBig},
        {"Canon without a larger image", "Canon", false, kSmall},
        {"maker not exactly Canon", "Canon EOS", false, kBig},
    };
    for (const Case& c : cases) {
        TiffImage tiff(false);
        std::vector<TiffField> first = image(kJpeg, 1000, kSmall);
        first.push_back(tiff.text(kMake, 600, c.make));
        tiff.ifd(8, first, 100);
        // A next offset of 0 ends the chain, so without a raw image the walk stops here.
        tiff.ifd(100, image(kJpeg, 2000, kBig), c.withRawImage ? 200 : 0);
        if (c.withRawImage) tiff.ifd(200, image(kUncompressed, 4000, kRaw));
        // Reaches to 25000, past the end of the raw image at 4000 + 20000, so no candidate drops
        // out for lying outside the file.
        tiff.data(1000, kRaw + 4000, 0);
        const Found found = find(tiff.bytes());
        EXPECT_TRUE(found.found) << c.name;
        EXPECT_EQ(found.length, c.expected) << c.name;
    }
}

TEST(RawPreviewChoice, FirstOnATieAndNoneWithoutJpeg)
{
    TiffImage tiff(false);
    tiff.ifd(8, image(kJpeg, 1000, 64), 100);
    tiff.ifd(100, image(kJpeg, 2000, 64));
    tiff.data(1000, 1100, 0);
    // Both JPEGs are 64 bytes long. A later one has to be larger, not just as large, to replace
    // the first.
    EXPECT_EQ(find(tiff.bytes()).offset, 1000u);

    TiffImage plain(false);
    plain.ifd(8, image(kUncompressed, 1000, 64));
    plain.data(1000, 64, 0);
    EXPECT_FALSE(find(plain.bytes()).found);
}

TEST(RawPreviewSubIfds, ModelDslrA100HasItsSubIfdsSkipped)
{
    // The two models differ in one digit. For the first only the 100-byte JPEG of the main
    // directory is left, for the other the 500-byte one of the sub-IFD wins.
    for (const char* model : {"DSLR-A100", "DSLR-A200"}) {
        TiffImage tiff(false);
        std::vector<TiffField> ifd0 = image(kJpeg, 1000, 100);
        ifd0.push_back(tiff.text(kModel, 600, model));
        ifd0.push_back(longField(kSubIfds, 300));
        tiff.ifd(8, ifd0);
        tiff.ifd(300, image(kJpeg, 2000, 500));
        tiff.data(2000, 500, 0);
        const bool skipped = std::string(model) == "DSLR-A100";
        EXPECT_EQ(find(tiff.bytes()).length, skipped ? 100u : 500u) << model;
    }
}

TEST(RawPreviewSubIfds, SeveralSubIfdsAreWalkedInOrderAfterTheChain)
{
    TiffImage tiff(false);
    std::vector<TiffField> ifd0 = image(kUncompressed, 1000, 10);
    // One entry with two offsets, kept at 80 and 84, clear of the first directory, which ends at
    // 62. Only the second leads to the larger JPEG, so a finder that read just one would return
    // 2000.
    ifd0.push_back(longsAt(kSubIfds, 2, 80));
    tiff.put32(80, 300), tiff.put32(84, 400);
    tiff.ifd(8, ifd0);
    tiff.ifd(300, image(kJpeg, 2000, 50));
    tiff.ifd(400, image(kJpeg, 3000, 90));
    tiff.data(3000, 90, 0);
    EXPECT_EQ(find(tiff.bytes()).offset, 3000u);
}

// Chains that point back: each directory is walked once and what was found
// before the loop still counts.
TEST(RawPreviewDamage, CircularChainsEndTheWalk)
{
    // An offset of 8 points back to the first directory, whether it is given as the next directory
    // or as a sub-IFD.
    struct Case {
        const char* name;
        uint32_t ifd0Next, ifd1Next;
        bool ifd1SubIfdToIfd0;
    } cases[] = {
        {"IFD pointing at itself", 8, 0, false},
        {"two IFDs pointing at each other", 100, 8, false},
        {"sub-IFD pointing back at its parent", 100, 0, true},
    };
    for (const Case& c : cases) {
        TiffImage tiff(false);
        tiff.ifd(8, image(kJpeg, 1000, 40), c.ifd0Next);
        std::vector<TiffField> ifd1 = image(kJpeg, 2000, 80);
        if (c.ifd1SubIfdToIfd0) ifd1.push_back(longField(kSubIfds, 8));
        tiff.ifd(100, ifd1, c.ifd1Next);
        tiff.data(1000, 1100, 0);
        const Found found = find(tiff.bytes());
        EXPECT_TRUE(found.found) << c.name;
        // When the first directory points at itself the second is never reached, which leaves the
        // 40-byte JPEG. In the other cases the 80-byte one is found before the loop closes.
        EXPECT_EQ(found.length, c.ifd0Next == 8 ? 40u : 80u) << c.name;
    }
}

// Lengths and offsets that reach beyond the file yield no preview rather than
// a huge buffer; one that ends exactly at the end of the file is used.
TEST(RawPreviewDamage, PreviewMustLieInsideTheFile)
{
    // The file is 1200 bytes long, so 1000 + 200 just fits and 1000 + 201 does not. 0xFFFFFFF0 +
    // 0x20 is 0x10 in 32 bits, which would pass as inside the file, so the sum needs a wider type.
    struct Case {
        const char* name;
        uint32_t offset, length;
        bool found;
    } cases[] = {
        {"ends at the end of the file", 1000, 200, true},
        {"one byte past the end", 1000, 201, false},
        {"length of 4 GiB - 1", 1000, 0xFFFFFFFFu, false},
        {"offset past the end", 0xFFFFFF00u, 16, false},
        {"offset + length wraps 32 bits", 0xFFFFFFF0u, 0x20, false},
        {"length 0", 1000, 0, false},
    };
    for (const Case& c : cases) {
        TiffImage tiff(false);
        tiff.ifd(8,
                 {shortField(kCompression, kJpeg), longField(kJpegOffset, c.offset), longField(kJpegLength, c.length)});
        tiff.data(1000, 200, 0xAB);
        MemoryRawPreviewSource source(tiff.bytes().data(), tiff.bytes().size());
        // A refused preview comes back as an empty buffer.
        EXPECT_EQ(ReadRawPreview(source).size(), c.found ? 200u : 0u) << c.name;
    }
}

// Counts far beyond the file are never used to size a buffer; such entries are
// passed over and the rest of the directory still counts.
TEST(RawPreviewDamage, HugeCountsArePassedOver)
{
    TiffImage tiff(false);
    // 0x40000000 values of 4 bytes make 2^32 bytes, which is 0 in 32 bits, so a size worked out
    // that way would look harmless. The second strip offset entry must also leave the 1000 read
    // from the first one in place.
    tiff.ifd(8, {shortField(kCompression, kJpeg),
                 longField(kStripOffsets, 1000),
                 longField(kStripByteCounts, 100),
                 longsAt(kSubIfds, 0xFFFFFFFFu, 500),
                 {kMake, 2, 0xFFFFFFFFu, 600},
                 longsAt(kStripOffsets, 0x40000000u, 700)});
    tiff.data(1000, 100, 0);
    const Found found = find(tiff.bytes());
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.offset, 1000u);
}

// The walk is bounded by directories and by entries, so that a small file of
// chained or overlapping directories cannot keep the finder busy for long.
TEST(RawPreviewDamage, LongChainsAreWalkedOnlySoFar)
{
    // previewAt counts from 0, so kMaxIfds - 1 is the last directory still walked and kMaxIfds the
    // first one beyond.
    struct Case {
        const char* name;
        size_t previewAt;  // position of the JPEG directory in the chain
        bool found;
    } cases[] = {
        {"preview in directory 10", 10, true},
        {"preview in the last directory walked", RawPreviewLimits::kMaxIfds - 1, true},
        {"preview past the directory limit", RawPreviewLimits::kMaxIfds, false},
    };
    for (const Case& c : cases) {
        TiffImage tiff(false);
        // The size of one directory: 2 bytes for the number of entries, three entries of 12 and 4
        // for the next offset, 42 in all. Directory 10 therefore starts at 8 + 42 * 10 = 428.
        constexpr uint32_t kStep = 2 + 3 * 12 + 4;
        // Lies behind the longest chain, so the filler data cannot overwrite a directory.
        const uint32_t dataAt = 8 + kStep * static_cast<uint32_t>(RawPreviewLimits::kMaxIfds + 2);
        for (size_t i = 0; i <= c.previewAt; ++i) {
            const uint32_t at = 8 + kStep * static_cast<uint32_t>(i);
            const bool last = i == c.previewAt;
            tiff.ifd(at, image(last ? kJpeg : kUncompressed, dataAt, 16), last ? 0 : at + kStep);
        }
        tiff.data(dataAt, 16, 0);
        EXPECT_EQ(find(tiff.bytes()).found, c.found) << c.name;
    }
}

TEST(RawPreviewDamage, EntryBudgetEndsTheWalk)
{
    // 65535 is the largest number of entries a directory can state, and such a directory takes 2 +
    // 786420 + 4 = 786426 bytes.
    constexpr uint32_t kFull = 65535, kBlock = 2 + kFull * 12 + 4;
    const size_t fullDirs = RawPreviewLimits::kMaxEntries / kFull;  // directories that fit the budget whole
    // What the full directories leave of the budget. The last directory uses it up exactly in one
    // case and goes over by a single entry in the other.
    const size_t room = RawPreviewLimits::kMaxEntries - fullDirs * kFull;
    struct Case {
        const char* name;
        uint32_t lastEntries;
        bool found;
    } cases[] = {{"last directory fits the budget", static_cast<uint32_t>(room), true},
                 {"last directory exceeds the budget", static_cast<uint32_t>(room + 1), false}};
    // The resize below would cut off the fields of the JPEG if fewer than three entries were left.
    ASSERT_GE(room, 3u);
    for (const Case& c : cases) {
        TiffImage tiff(true);
        uint32_t at = 8;
        for (size_t i = 0; i < fullDirs; ++i, at += kBlock) {
            tiff.put16(at, kFull);  // entries of tag 0, passed over
            tiff.put32(at + 2 + kFull * 12, at + kBlock);
        }
        std::vector<TiffField> last = image(kJpeg, 16, 8);
        // The JPEG's fields stay in front and the padding follows. One entry too many therefore
        // makes the walk refuse the directory as a whole, not just its last entry.
        last.resize(c.lastEntries, TiffField{0, 0, 0, 0});
        tiff.ifd(at, last);
        EXPECT_EQ(find(tiff.bytes()).found, c.found) << c.name;
    }
}

TEST(RawPreviewFile, ReadsTheBytesOfAFileAndNothingOfAMissingOne)
{
    ScratchDir dir;
    TiffImage tiff(true);
    tiff.ifd(8, image(kJpeg, 100, 4));
    // Written big-endian, so the bytes stand in the file as FF D8 FF E0, in the order checked
    // below.
    tiff.put32(100, 0xFFD8FFE0u);
    {
        // The inner block closes the stream, so the bytes are written out before the file is read
        // back.
        std::ofstream out(dir.file("IMG_0001.CR2"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(tiff.bytes().data()),
                  static_cast<std::streamsize>(tiff.bytes().size()));
    }
    EXPECT_EQ(ReadRawPreview(dir.file("IMG_0001.CR2")), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}));
    // A path that cannot be read gives an empty result, the same as a file without a preview.
    EXPECT_TRUE(ReadRawPreview(dir.file("missing.CR2")).empty());
    EXPECT_TRUE(ReadRawPreview(dir.path().string()).empty()) << "a folder";
}

}  // namespace
