// The test-card builder checked against the cards it makes: file bytes at the
// manifest's clusters, names and entries, geometry against sleuthkit's view,
// partition tables, fsck.fat, and the content tool the fixture script uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"
#include "testcard.h"
#include "testcontent.h"

namespace {
constexpr uint32_t kSector = 512;
constexpr uint64_t kMiB = 1 << 20;

struct CardCase {
    // Becomes the test-name suffix, so it must be unique in the table and hold nothing but
    // letters, digits and underscores, as gtest requires.
    const char* name;
    int fatType;
    uint64_t size;
    CardPartitioning partitioning;
    // Counted in 512-byte sectors; 0 for cards without a partition table and for WholeDiskMbr,
    // whose partition begins at sector 0.
    uint32_t partitionStart;
    // Compared with the partition table for Mbr cards alone; the other rows leave it 0.
    uint8_t partitionType;
};

const CardCase kCases[] = {
    {"Fat12Plain", 12, 4 * kMiB, CardPartitioning::None, 0, 0},
    {"Fat12WholeDiskMbr", 12, 4 * kMiB, CardPartitioning::WholeDiskMbr, 0, 0},
    {"Fat12Mbr2048Type01", 12, 4 * kMiB, CardPartitioning::Mbr, 2048, 0x01},
    {"Fat16Plain", 16, 32 * kMiB, CardPartitioning::None, 0, 0},
    {"Fat16WholeDiskMbr", 16, 32 * kMiB, CardPartitioning::WholeDiskMbr, 0, 0},
    {"Fat16Mbr2048Type04", 16, 32 * kMiB, CardPartitioning::Mbr, 2048, 0x04},
    {"Fat16Mbr8192Type06", 16, 32 * kMiB, CardPartitioning::Mbr, 8192, 0x06},
    {"Fat16Mbr2048Type0E", 16, 32 * kMiB, CardPartitioning::Mbr, 2048, 0x0E},
    {"Fat32Plain", 32, 64 * kMiB, CardPartitioning::None, 0, 0},
    {"Fat32WholeDiskMbr", 32, 64 * kMiB, CardPartitioning::WholeDiskMbr, 0, 0},
    {"Fat32Mbr2048Type0B", 32, 64 * kMiB, CardPartitioning::Mbr, 2048, 0x0B},
    {"Fat32Mbr8192Type0C", 32, 64 * kMiB, CardPartitioning::Mbr, 8192, 0x0C},
};

// gtest finds this by argument-dependent lookup and prints the case name in failures instead of a
// dump of the struct's bytes.
void PrintTo(const CardCase& card, std::ostream* out) { *out << card.name; }

const char* const kFolder = "DCIM/100TEST";
const std::string kLongName = "DCIM/100TEST/A long file name.jpeg";
const std::string kAccented = "DCIM/100TEST/Été à Paris.jpg";
const std::string kCjk = "DCIM/100TEST/日本語のファイル.txt";
const std::string kFragmented = "DCIM/100TEST/FRAG.MOV";
const std::string kHole = "DCIM/100TEST/HOLE.TMP";
// Deleted at the end, after every write, so their clusters keep their bytes.
const std::set<std::string> kDeletedLast = {"GONE.JPG", "OLD/ONE.JPG", "OLD/Two long.jpg", "OLD/DEEP/THREE.JPG"};

// Puts the same steps on each card, so the checks can rely on fixed names and counts. The two
// deletions must stay last: a later write could take the freed clusters, and the byte comparison
// of deleted files would fail. Adding or removing a file also changes the count of 13 that
// CardMatchesItsManifest asserts.
CardSpec standardSpec(const CardCase& card)
{
    CardSpec spec;
    spec.fatType = card.fatType;
    spec.sizeBytes = card.size;
    spec.partitioning = card.partitioning;
    spec.partitionStart = card.partitionStart;
    spec.partitionType = card.partitionType;
    spec.writeFile("README.TXT", 700)
        .makeFolder(kFolder)
        .writeFile("DCIM/100TEST/IMG_0001.JPG", 20000)
        .writeFile(kLongName, 9000)
        .writeFile(kAccented, 5000)
        .writeFile(kCjk, 3000)
        .writeFile("EMPTY.BIN", 0)
        .writeFragmented(kFragmented, 30000, kHole, "DCIM/100TEST/FENCE.TMP")
        .writeFile("GONE.JPG", 6000)
        .writeFile("OLD/ONE.JPG", 4000)
        .writeFile("OLD/Two long.jpg", 2600)
        .writeFile("OLD/DEEP/THREE.JPG", 1500)
        .deleteFile("GONE.JPG")
        .deleteFolder("OLD");
    return spec;
}

// The file's bytes read through the sector stream at its manifest clusters,
// one read per run of consecutive clusters.
std::vector<uint8_t> readAtClusters(LkSectorStream& stream, const CardGeometry& geometry, const CardFile& file)
{
    std::vector<uint8_t> bytes;
    for (const auto& [first, count] : clusterRuns(file.clusters)) {
        const uint32_t sectors = count * geometry.sectorsPerCluster;
        std::vector<uint8_t> run(size_t{sectors} * kSector);
        EXPECT_EQ(stream.ReadSector(run.data(), static_cast<uint32_t>(run.size()), geometry.clusterLba(first), sectors,
                                    false),
                  run.size());
        bytes.insert(bytes.end(), run.begin(), run.end());
    }
    // Cuts the slack after the file's end: with 2048-byte clusters a 700-byte file is read as 2048
    // bytes and trimmed to 700. The min keeps resize from padding with zeros, so a cluster list
    // that is too short shows up as a length mismatch.
    bytes.resize(std::min<size_t>(bytes.size(), file.size));
    return bytes;
}

// Also used on plain files copied out of a card. The result has exactly `length` bytes; whatever a
// short or failed read does not fill stays zero, so errors surface in the caller's comparison.
std::vector<uint8_t> readImage(const std::string& path, uint64_t offset, size_t length)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
}

std::string toolOutput(std::vector<std::string> argv)
{
    // The UTF-8 locale lets the tools handle the accented and Japanese names. Three entries go in
    // front, which is why the tool's own name is argv[3] below.
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"});
    std::string errors;
    const CommandResult result = runCommand(argv, &errors);
    EXPECT_EQ(result.status, 0) << argv[3] << ": " << errors << result.output;
    return result.output;
}

// The pattern needs one capture group of digits. The first match in the text counts; without a
// match the test is marked failed and 0 is returned, so the caller's remaining checks still run.
uint64_t numberAfter(const std::string& text, const std::string& pattern)
{
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        ADD_FAILURE() << "no '" << pattern << "' in:\n" << text;
        return 0;
    }
    return std::stoull(match[1]);
}

class TestCardTest : public ::testing::TestWithParam<CardCase> {
protected:
    // Declared before the stream so that it is destroyed after it: members go in reverse order,
    // and the image lives in this directory. gtest makes a new fixture for each case, so cards
    // don't share files.
    ScratchDir scratch;
    LkSectorStream stream;
};
}  // namespace

// One test per card: building it takes most of the time.
TEST_P(TestCardTest, CardMatchesItsManifest)
{
    const CardCase& param = GetParam();
    const CardManifest card = buildTestCard(standardSpec(param), scratch.file("card.img"));
    const CardGeometry& geometry = card.geometry;
    EXPECT_EQ(geometry.fatType, param.fatType);
    EXPECT_EQ(geometry.partitionStart, param.partitionStart);
    // Ten writeFile steps plus the three files of writeFragmented. Deleted files stay in the
    // manifest, so they count too.
    ASSERT_EQ(card.files.size(), 13u);

    stream.OpenDrive(card.image);
    for (const CardFile& file : card.files) {
        SCOPED_TRACE(file.path);
        const bool hole = file.path == kHole;
        // The hole is deleted while the fragmented file is being made, the others at the end; both
        // must be marked deleted, but the hole alone loses its content.
        EXPECT_EQ(file.deleted, hole || kDeletedLast.count(file.path) == 1);
        EXPECT_EQ(file.intact, !hole);
        // Size divided by cluster size, rounded up. With 2048-byte clusters, 700 bytes give (700 +
        // 2047) / 2048 = 1, and the empty file gives 2047 / 2048 = 0 clusters.
        EXPECT_EQ(file.clusters.size(),
                  (file.size + geometry.sectorsPerCluster * kSector - 1) / (geometry.sectorsPerCluster * kSector));
        if (hole) continue;  // the fragmented file took its clusters
        // Runs for deleted files as well, since their clusters were not reused. EXPECT_TRUE on ==
        // keeps a failure from printing thousands of bytes.
        EXPECT_TRUE(readAtClusters(stream, geometry, file) == file.content());

        // The recorded 8.3 entry is the file's: first cluster and size, and
        // the deletion mark once deleted.
        const std::vector<uint8_t> entry = readImage(card.image, file.entryOffset, 32);
        // A directory entry splits the first cluster in two little-endian halves: the high one at
        // bytes 20-21, the low one at 26-27. High 0x0001 and low 0x0002 give 0x00010002, cluster
        // 65538.
        const uint32_t firstCluster =
            static_cast<uint32_t>(entry[20] | entry[21] << 8) << 16 | (entry[26] | entry[27] << 8);
        // An empty file owns no cluster, and its entry must hold 0 there.
        EXPECT_EQ(firstCluster, file.clusters.empty() ? 0 : file.clusters.front());
        // Little-endian size: 20000 is 0x4E20, stored as 20 4E 00 00. The cast keeps the shift by
        // 24 out of signed int and makes the whole comparison unsigned.
        EXPECT_EQ(entry[28] | entry[29] << 8 | entry[30] << 16 | static_cast<uint32_t>(entry[31]) << 24, file.size);
        EXPECT_EQ(entry[0] == 0xE5, file.deleted);
    }
    EXPECT_FALSE(card.file(kFragmented).contiguous());
    EXPECT_GT(clusterRuns(card.file(kFragmented).clusters).size(), 1u);

    // A name that already fits upper-case 8.3 gets no long-name entry, hence the empty longName.
    EXPECT_EQ(card.file("DCIM/100TEST/IMG_0001.JPG").shortName, "IMG_0001.JPG");
    EXPECT_EQ(card.file("DCIM/100TEST/IMG_0001.JPG").longName, "");
    // Spaces are dropped, the base is cut to six characters plus ~1, and the extension is cut from
    // JPEG to JPE.
    EXPECT_EQ(card.file(kLongName).shortName, "ALONGF~1.JPE");
    EXPECT_EQ(card.file(kLongName).longName, "A long file name.jpeg");
    EXPECT_EQ(card.file(kAccented).shortName, "ÉTÉÀPA~1.JPG");
    EXPECT_EQ(card.file(kAccented).longName, "Été à Paris.jpg");
    EXPECT_EQ(card.file(kCjk).longName, "日本語のファイル.txt");

    // Live files copied back out by mtools hash to the manifest's sha256.
    std::vector<std::string> copyOut = {"mcopy", "-n", "-i", card.mtoolsImage()};
    for (const CardFile& file : card.files)
        if (!file.deleted) copyOut.push_back("::/" + file.path);
    // mcopy drops the folders and puts the files side by side here, so the last path components of
    // the live files must differ from each other.
    const std::filesystem::path out = scratch.path() / "out";
    std::filesystem::create_directory(out);
    copyOut.push_back(out.string());
    toolOutput(copyOut);
    for (const CardFile& file : card.files) {
        if (file.deleted) continue;
        const std::string copied = (out / std::filesystem::path(file.path).filename()).string();
        // Reading the copy at its actual size means that a missing or extra byte changes the hash.
        EXPECT_EQ(sha256Hex(readImage(copied, 0, std::filesystem::file_size(copied))), file.sha256) << file.path;
    }

    // sleuthkit's view of the volume.
    const std::string fsstat = toolOutput({"fsstat", "-o", std::to_string(geometry.partitionStart), card.image});
    EXPECT_NE(fsstat.find("File System Type: FAT" + std::to_string(param.fatType)), std::string::npos);
    EXPECT_EQ(numberAfter(fsstat, R"(Cluster Size: (\d+))"), geometry.sectorsPerCluster * kSector);
    // fsstat counts sectors from the start of the volume, while firstDataSector counts from the
    // start of the card: a cluster area at 100 in a partition at 2048 is card sector 2148.
    EXPECT_EQ(numberAfter(fsstat, R"(\*\* Cluster Area: (\d+))") + geometry.partitionStart, geometry.firstDataSector);

    if (param.partitioning != CardPartitioning::None) {
        const std::string mmls = toolOutput({"mmls", card.image});
        // Room for six characters such as "(0x0c)" and the terminating null.
        char type[8];
        std::snprintf(type, sizeof type, "(0x%02x)",
                      param.partitioning == CardPartitioning::Mbr ? param.partitionType : 0);
        // Slot 000:000 is the first entry of the first table, which skips the rows for metadata
        // and unallocated space. The groups are start, end and length in sectors.
        const std::regex row(R"(\d+:\s+000:000\s+(\d+)\s+(\d+)\s+(\d+)\s+.*)");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(mmls, match, row)) << mmls;
        EXPECT_EQ(std::stoull(match[1]), param.partitionStart);
        // The partition must reach the card's last sector, and mmls gives an inclusive end: a 4
        // MiB card has 8192 sectors, so the end is 8191.
        EXPECT_EQ(std::stoull(match[2]), param.size / kSector - 1);
        if (param.partitioning == CardPartitioning::Mbr) {
            EXPECT_NE(match[0].str().find(type), std::string::npos) << mmls;
        }
    }

    // fsck.fat reads a volume from sector 0, so a partition is copied out.
    std::string volume = card.image;
    if (geometry.partitionStart != 0) {
        volume = scratch.file("volume.img");
        copyImage(card.image, volume, geometry.partitionStart);
    }
    std::string errors;
    // With -n fsck.fat changes nothing, and it exits with 0 when it finds no errors.
    const CommandResult fsck = runCommand({"fsck.fat", "-n", volume}, &errors);
    EXPECT_EQ(fsck.status, 0) << fsck.output << errors;
}

INSTANTIATE_TEST_SUITE_P(Cards, TestCardTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CardCase>& info) { return std::string(info.param.name); });

TEST(TestCardBuilder, RefusesCardsItCannotMakeAsAsked)
{
    ScratchDir scratch;
    struct Case {
        const char* what;
        CardSpec spec;
        // Part of the expected exception text. It tells which step refused the card, so a case
        // cannot pass by failing for another reason.
        const char* message;
    };
    CardSpec tooSmallForFat32;
    tooSmallForFat32.fatType = 32;
    tooSmallForFat32.sizeBytes = 4 * kMiB;
    CardSpec fat16TooFewClusters;
    fat16TooFewClusters.fatType = 16;
    fat16TooFewClusters.sizeBytes = 4 * kMiB;
    // 4 MiB is 8192 sectors, so at most 1024 clusters of 8 sectors, below the 4085 that FAT16
    // needs.
    fat16TooFewClusters.sectorsPerCluster = 8;
    CardSpec cannotFragment;
    cannotFragment.fatType = 12;
    cannotFragment.sizeBytes = 4 * kMiB;
    cannotFragment.writeFragmented("D.BIN", 600, "B.BIN", "C.BIN");  // one cluster: nothing to split
    CardSpec partitionTooLate = cannotFragment;
    // Keeps the FAT12 type and the 4 MiB size but drops the fragmenting step, which would
    // otherwise add a second cause of failure.
    partitionTooLate.steps.clear();
    partitionTooLate.partitioning = CardPartitioning::Mbr;
    // The first sector past the end, as the card's sectors run from 0 to 8191.
    partitionTooLate.partitionStart = 8192;
    CardSpec deleteUnknown = partitionTooLate;
    // The start of 8192 is still in the copied spec; without partitioning it must not be what
    // stops the build, since the expected message comes from mdel.
    deleteUnknown.partitioning = CardPartitioning::None;
    deleteUnknown.deleteFile("NONE.BIN");
    CardSpec sameNameTwice = partitionTooLate;
    sameNameTwice.partitioning = CardPartitioning::None;
    // FAT names ignore case, so the second write collides with the first.
    sameNameTwice.writeFile("photo.jpg", 10).writeFile("PHOTO.JPG", 10);
    const Case cases[] = {{"FAT32 on 4 MiB", tooSmallForFat32, "does not fit its"},
                          {"FAT16 of too few clusters", fat16TooFewClusters, "mkfs.fat"},
                          {"fragment of one cluster", cannotFragment, "D.BIN was to be fragmented"},
                          {"partition past the card", partitionTooLate, "partition start"},
                          {"deleting a file never written", deleteUnknown, "mdel"},
                          {"a name the card already holds", sameNameTwice, "mcopy"}};
    for (const Case& c : cases) {
        try {
            buildTestCard(c.spec, scratch.file("card.img"));
            ADD_FAILURE() << c.what << ": built";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
        }
    }
}

TEST(TestCardBuilder, Fat32WithoutRewindKeepsDeletedFilesAndFat16RefillsTheirHoles)
{
    ScratchDir scratch;
    for (const int fatType : {16, 32}) {
        CardSpec spec;
        spec.fatType = fatType;
        spec.sizeBytes = (fatType == 32 ? 64 : 32) * kMiB;
        // C.BIN is as large as the freed A.BIN, so it could fit in the same place. FAT32 keeps a
        // next-free hint, which moves allocation on past the hole; FAT16 has none, and the search
        // finds A.BIN's clusters first.
        spec.writeFile("A.BIN", 8000).writeFile("B.BIN", 8000).deleteFile("A.BIN").writeFile("C.BIN", 8000);
        const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
        EXPECT_EQ(card.file("A.BIN").intact, fatType == 32) << fatType;
        EXPECT_EQ(card.file("C.BIN").clusters.front() == card.file("A.BIN").clusters.front(), fatType == 16) << fatType;
    }
}

TEST(TestCardImages, ZeroSectorsAndCopyImageTouchExactlyTheirRange)
{
    ScratchDir scratch;
    CardSpec spec;
    spec.fatType = 16;
    spec.partitioning = CardPartitioning::Mbr;
    spec.writeFile("DATA.BIN", 300000);
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    const uint64_t imageBytes = spec.sizeBytes;
    const std::vector<uint8_t> before = readImage(card.image, 0, imageBytes);

    const std::string copy = scratch.file("copy.img");
    copyImage(card.image, copy);
    EXPECT_TRUE(readImage(copy, 0, imageBytes) == before);
    struct stat copyStat {};
    ASSERT_EQ(::stat(copy.c_str(), &copyStat), 0);
    // st_blocks counts 512-byte units actually allocated, so a sparse copy takes far less than its
    // apparent size.
    EXPECT_LT(uint64_t(copyStat.st_blocks) * 512, imageBytes / 4);  // the zeros stayed holes

    const std::string part = scratch.file("part.img");
    copyImage(card.image, part, 2048, 100);
    EXPECT_TRUE(readImage(part, 0, 100 * kSector) ==
                std::vector<uint8_t>(before.begin() + 2048 * kSector, before.begin() + 2148 * kSector));
    EXPECT_EQ(std::filesystem::file_size(part), 100u * kSector);

    const uint64_t first = card.geometry.clusterLba(card.file("DATA.BIN").clusters.front()) + 3;
    // Two sectors from the last one run one past the end, which must throw rather than make the
    // image longer.
    EXPECT_THROW(zeroSectors(card.image, imageBytes / kSector - 1, 2), std::runtime_error);
    zeroSectors(card.image, first, 70);
    const std::vector<uint8_t> after = readImage(card.image, 0, imageBytes);
    // Walks the entire image, so a stray write outside the 70 sectors is caught too, and stops at
    // the first wrong sector.
    for (uint64_t lba = 0; lba < imageBytes / kSector; ++lba) {
        const bool zeroed = lba >= first && lba < first + 70;
        const auto at = after.begin() + static_cast<long>(lba * kSector);
        const bool same = std::equal(at, at + kSector, before.begin() + static_cast<long>(lba * kSector));
        const bool allZero = std::all_of(at, at + kSector, [](uint8_t b) { return b == 0; });
        if (zeroed ? !allZero : !same) FAIL() << "sector " << lba;
    }
}

TEST(TestContent, TagsNameFileAndBlockAndTheToolWritesTheSameBytes)
{
    const std::string key = "DCIM/100TEST/日本語のファイル.txt";
    // 2660 bytes: five full blocks and a last one of 100 bytes, which must still carry a readable
    // tag.
    const std::vector<uint8_t> content = fileContent(key, 5 * 512 + 100, 7);
    for (uint32_t block = 0; block < 6; ++block) {
        const auto tag = readContentTag(content.data() + block * 512, content.size() - block * 512);
        ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(tag->tagId, contentTagId(key, 7));
        EXPECT_EQ(tag->blockIndex, block);
    }
    EXPECT_NE(contentTagId(key, 7), contentTagId(key, 8));
    EXPECT_NE(content, fileContent(key, content.size(), 8));
    // Offset 40 is not a block start, so no tag may be recognised there.
    EXPECT_FALSE(readContentTag(content.data() + 40, 512).has_value());
    // Any slice equals the same bytes of the whole content.
    std::vector<uint8_t> slice(1000);
    // Bytes 700 to 1699 begin inside block 1 and end inside block 3, so the slice starts and stops
    // mid-block and crosses two block borders.
    fillContent(slice.data(), slice.size(), 700, key, 7);
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), content.begin() + 700));

    const std::string tool = (binDir().parent_path() / "tests" / "lksp-testcontent").string();
    const CommandResult written = runCommand({tool, key, std::to_string(content.size()), "7"});
    EXPECT_EQ(written.status, 0);
    // Passing both end iterators makes a length difference fail as well. The cast is needed
    // because char may be signed, and bytes from 0x80 up would then compare unequal.
    EXPECT_TRUE(std::equal(content.begin(), content.end(), written.output.begin(), written.output.end(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
    EXPECT_EQ(runCommand({tool, "--tag-id", key, "7"}).output, std::to_string(contentTagId(key, 7)) + "\n");

    ScratchDir scratch;
    const std::string path = scratch.file("content");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sha256sum opens it.
    std::ofstream(path, std::ios::binary)
        .write(written.output.data(), static_cast<std::streamsize>(written.output.size()));
    EXPECT_EQ(runCommand({"sha256sum", path}).output.substr(0, 64), sha256Hex(content));
    EXPECT_EQ(sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
