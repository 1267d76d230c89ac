// The destination checks of page 6 in their order, the numbered folders, the
// write test with its path limits, and how mounts and disks are told apart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "destinationcheck.h"
#include "destinationfolders.h"
#include "scratchdir.h"
#include "lkspcommon/storagefacts.h"

namespace fs = std::filesystem;

namespace {
void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string deviceText(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

dev_t deviceOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_dev;
}

// A machine of the test's own: a mount table and a sysfs tree in a scratch
// folder, and the folders the checks run on.
class DestinationTest : public ::testing::Test {
protected:
    DestinationTest()
        : root_(fs::canonical(scratch_.path())),
          mountInfo_(root_ / "mountinfo"),
          sysRoot_(root_ / "sys"),
          home_(root_ / "home"),
          image_(root_ / "card.img"),
          facts_(mountInfo_, sysRoot_)
    {
        fs::create_directories(home_);
        writeText(image_, std::string(4096, '\0'));
        writeText(mountInfo_, "");
    }

    void addMount(const fs::path& point, const std::string& device, const std::string& type, const std::string& source)
    {
        std::ofstream(mountInfo_, std::ios::app)
            << "40 1 " << device << " / " << point.string() << " rw - " << type << " " << source << " rw\n";
    }

    // A loop device (7:5) backed by the card image, mounted at `point`.
    void mountImageAt(const fs::path& point)
    {
        fs::create_directories(point);
        addMount(point, "7:5", "vfat", "/dev/loop5");
        writeText(sysRoot_ / "dev/block/7:5/loop/backing_file", image_.string() + "\n");
    }

    DestinationVerdict check(const std::string& savePath, const std::string& folder, uint64_t bytes = 0,
                             bool avchd = true)
    {
        const DestinationChecker checker(facts_, [this](const std::string& path) {
            asked_ = path;
            return answerYes_;
        });
        return checker.check({savePath, folder, image_.string(), avchd, bytes});
    }

    ScratchDir scratch_;
    fs::path root_, mountInfo_, sysRoot_, home_, image_;
    StorageFacts facts_;
    bool answerYes_ = true;
    std::optional<std::string> asked_;
};
}  // namespace

TEST_F(DestinationTest, RefusalsInTheirOrder)
{
    mountImageAt(root_ / "media/CARD");
    addMount(root_ / "net", "0:50", "nfs4", "server:/export");
    addMount(root_ / "disc", "11:0", "iso9660", "/dev/sr0");
    fs::create_directories(root_ / "net");
    fs::create_directories(root_ / "disc");
    fs::create_directory_symlink(root_ / "media/CARD", home_ / "card-link");
    fs::create_directory_symlink(root_ / "net", home_ / "net-link");
    writeText(root_ / "plainfile", "x");

    const struct {
        std::string savePath;
        std::string folder;
        int messageId;
    } cases[] = {
        {"", "", 10203},
        {"/", "", 10204},  // a lone "/" keeps its separator
        {home_.string() + "/", "", 10204},
        {home_.string(), "../../media/CARD", 10205},  // climbing out of the save path
        {home_.string(), "./photos", 10205},
        {home_.string() + "/../media", "CARD", 10207},
        {(root_ / "media/CARD").string(), "photos", 10208},
        {home_.string(), "card-link", 10208},           // a link onto the card is followed
        {home_.string(), "card-link/DCIM/new", 10208},  // below it, not yet existing
        {(root_ / "media").string(), "CARD/", 10208},
        {home_.string(), "net-link", 10223},
        {(root_ / "net").string(), "photos", 10223},
        {(root_ / "disc").string(), "photos", 10223},
        {(root_ / "plainfile/below").string(), "photos", 10207},  // cannot be created
    };
    for (const auto& c : cases) {
        const DestinationVerdict verdict = check(c.savePath, c.folder);
        EXPECT_EQ(verdict.messageId, c.messageId) << c.savePath << " + " << c.folder;
        EXPECT_FALSE(verdict.passed());
    }
    EXPECT_TRUE(fs::is_empty(root_ / "media/CARD")) << "nothing may be written onto the card";
}

TEST_F(DestinationTest, RemovesTrailingSeparatorsAndKeepsTheTexts)
{
    const DestinationVerdict verdict = check(home_.string() + "//", "Rescued/");
    EXPECT_TRUE(verdict.passed()) << verdict.messageId;
    EXPECT_EQ(verdict.savePath, home_.string());
    EXPECT_EQ(verdict.saveFolder, "Rescued");
    EXPECT_EQ(verdict.destination, home_ / "Rescued");
    // The write test leaves the destination folder, and nothing in it.
    EXPECT_TRUE(fs::is_directory(home_ / "Rescued"));
    EXPECT_TRUE(fs::is_empty(home_ / "Rescued"));
}

TEST_F(DestinationTest, MissingSavePathIsCreatedOnlyWhenTheUserAgrees)
{
    const std::string missing = (home_ / "new/deeper").string();
    answerYes_ = false;
    DestinationVerdict verdict = check(missing, "Rescued");
    EXPECT_TRUE(verdict.declined);
    EXPECT_EQ(verdict.messageId, 0);
    EXPECT_EQ(asked_, missing);
    EXPECT_FALSE(fs::exists(home_ / "new"));

    answerYes_ = true;
    verdict = check(missing, "Rescued");
    EXPECT_TRUE(verdict.passed());
    EXPECT_TRUE(fs::is_directory(home_ / "new/deeper/Rescued"));
}

TEST_F(DestinationTest, NotEnoughFreeSpace)
{
    const auto free = StorageFacts::freeBytes(home_);
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(check(home_.string(), "Rescued", *free + (uint64_t{1} << 40)).messageId, 10209);
    EXPECT_TRUE(check(home_.string(), "Rescued", 1).passed());
}

TEST_F(DestinationTest, AllNumberedFoldersTaken)
{
    const fs::path destination = home_ / "Rescued";
    for (int n = 1; n <= 9999; ++n) fs::create_directories(destination / FolderNumberText(n));
    EXPECT_EQ(NextFolderNumber(destination), kNoFreeFolderNumber);
    EXPECT_EQ(check(home_.string(), "Rescued").messageId, 10205);
    fs::remove(destination / "0042");
    EXPECT_EQ(NextFolderNumber(destination), 42);
    EXPECT_TRUE(check(home_.string(), "Rescued").passed());
}

// The qualified destination may hold 215 characters with AVCHD rescue on and
// 241 with it off; 216 and 242 are refused with 10237, which names it.
TEST_F(DestinationTest, QualifiedLengthLimits)
{
    const fs::path base = home_;
    const auto folderOfLength = [&](size_t total) { return std::string(total - base.string().size() - 1, 'f'); };
    const struct {
        size_t length;
        bool avchd;
        bool passes;
    } cases[] = {{215, true, true}, {216, true, false}, {241, false, true}, {242, false, false}};
    for (const auto& c : cases) {
        const std::string folder = folderOfLength(c.length);
        const DestinationVerdict verdict = check(base.string(), folder, 0, c.avchd);
        EXPECT_EQ(verdict.passed(), c.passes) << c.length << (c.avchd ? " with" : " without") << " AVCHD";
        if (!c.passes) {
            EXPECT_EQ(verdict.messageId, 10237);
            EXPECT_EQ(verdict.qualified, (base / folder).string());
            EXPECT_FALSE(fs::exists(base / folder)) << "a refused destination is not created";
        }
    }
}

// The typed text is held to 260 characters even where it leads somewhere
// short: here through a link with a long name.
TEST_F(DestinationTest, TypedTextAbove260IsRefusedBeforeItIsQualified)
{
    fs::create_directories(root_ / "s");
    const fs::path link = home_ / std::string(200, 'l');
    fs::create_directory_symlink(root_ / "s", link);
    const std::string folder(260 - link.string().size(), 'f');  // link + "/" + folder: 261
    const DestinationVerdict refused = check(link.string(), folder, 0, false);
    EXPECT_EQ(refused.messageId, 10237);
    EXPECT_FALSE(fs::exists(root_ / "s" / folder));
    const DestinationVerdict passed = check(link.string(), folder.substr(1), 0, false);  // 260
    EXPECT_TRUE(passed.passed()) << passed.messageId;
    EXPECT_EQ(passed.destination, root_ / "s" / folder.substr(1));
}

TEST(DestinationFolders, NextNumberAndText)
{
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "Rescued";
    EXPECT_EQ(NextFolderText(folder), "0001");
    for (int n = 1; n <= 7; ++n) fs::create_directories(folder / FolderNumberText(n));
    EXPECT_EQ(NextFolderNumber(folder), 8);
    EXPECT_EQ(NextFolderText(folder), "0008");
    // A file of that name counts as taken too, and so does a dangling link.
    std::ofstream(folder / "0008") << "x";
    fs::create_symlink(folder / "nowhere", folder / "0009");
    EXPECT_EQ(NextFolderNumber(folder), 10);
}

TEST(DestinationFolders, CreateDirectoryTree)
{
    ScratchDir scratch;
    EXPECT_TRUE(CreateDirectoryTree(scratch.path() / "a/b/c/"));
    EXPECT_TRUE(fs::is_directory(scratch.path() / "a/b/c"));
    EXPECT_TRUE(CreateDirectoryTree(scratch.path() / "a/b/c")) << "existing levels are fine";
    std::ofstream(scratch.path() / "file") << "x";
    EXPECT_FALSE(CreateDirectoryTree(scratch.path() / "file/d"));
    EXPECT_FALSE(CreateDirectoryTree(""));
}

TEST(DestinationFolders, WriteTestLeavesOnlyTheDestination)
{
    ScratchDir scratch;
    const fs::path destination = scratch.path() / "made/Rescued";
    std::string qualified;
    EXPECT_EQ(CheckDestinationWritable(destination.string(), true, qualified), WriteTestResult::Writable);
    EXPECT_EQ(qualified, destination.string());
    EXPECT_TRUE(fs::is_directory(destination));
    EXPECT_TRUE(fs::is_empty(destination));

    std::ofstream(scratch.path() / "blocker") << "x";
    EXPECT_EQ(CheckDestinationWritable((scratch.path() / "blocker/Rescued").string(), true, qualified),
              WriteTestResult::CannotWrite);
}

TEST(MountTable, ParsesAndPicksTheDeepestMount)
{
    const std::string text =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "60 27 0:51 / /mnt/my\\040share rw shared:40 master:2 - cifs //srv/share rw\n"
        "61 27 8:17 / /mnt rw - vfat /dev/sdb1 rw\n"
        "62 27 8:33 / /mnt rw - exfat /dev/sdc1 rw\n"  // stacked on the one before
        "garbage line\n"
        "63 27 8:1 / /media/usb rw no-separator\n";
    const auto entries = ParseMountInfo(text);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[2].mountPoint, "/mnt/my share");
    EXPECT_EQ(entries[2].fileSystemType, "cifs");
    EXPECT_EQ(entries[2].device, makedev(0, 51));

    ScratchDir scratch;
    const fs::path table = scratch.path() / "mountinfo";
    writeText(table, text);
    const StorageFacts facts(table, scratch.path() / "sys");
    EXPECT_EQ(facts.mountOf("/mnt/my share/photos")->fileSystemType, "cifs");
    EXPECT_EQ(facts.mountOf("/mnt/my sharex")->source, "/dev/sdc1") << "the latest of stacked mounts";
    EXPECT_EQ(facts.mountOf("/mntx")->mountPoint, "/") << "prefixes match whole components";
    EXPECT_EQ(facts.kindOf("/mnt/my share/a"), StorageKind::Remote);
    EXPECT_EQ(facts.kindOf("/home"), StorageKind::Local);
}

// A block device as the rescued drive: the destination's file system lies on
// a partition of it. Needs some block device node to stand for the card
// (creating one needs root); its number is then described in a fake sysfs.
TEST(StorageFactsDisk, PartitionOfTheRescuedDiskIsTheSameDrive)
{
    std::optional<fs::path> disk;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev", error))
        if (entry.is_block_file()) {
            disk = entry.path();
            break;
        }
    if (!disk) GTEST_SKIP() << "no block device node to stand for the card";
    struct stat diskInfo {};
    ASSERT_EQ(::stat(disk->c_str(), &diskInfo), 0);

    ScratchDir scratch;
    const fs::path here = fs::canonical(scratch.path());
    const fs::path sys = here / "sys";
    // The scratch folder's own device is described as partition 1 of the card.
    const fs::path diskFolder = sys / "devices/card";
    writeText(diskFolder / "dev", deviceText(diskInfo.st_rdev) + "\n");
    writeText(diskFolder / "part1/partition", "1\n");
    fs::create_directories(sys / "dev/block");
    fs::create_directory_symlink(diskFolder / "part1", sys / "dev/block" / deviceText(deviceOf(here)));
    writeText(here / "mountinfo", "");

    const StorageFacts facts(here / "mountinfo", sys);
    EXPECT_TRUE(facts.isOnDrive(here, disk->string()));
    const StorageFacts plainSys(here / "mountinfo", here / "nosys");
    EXPECT_FALSE(plainSys.isOnDrive(here, disk->string()));
}

// Which mounts count as network storage: the kernel's network file systems,
// FUSE clients of network storage by their type, and FUSE mounts whose source
// is a URL; local FUSE file systems do not.
TEST(MountTable, NetworkStorageBehindFuseIsRemote)
{
    const struct {
        const char* type;
        const char* source;
        bool network;
    } cases[] = {
        {"nfs4", "srv:/export", true},
        {"cifs", "//srv/share", true},
        {"fuse.gvfsd-fuse", "gvfsd-fuse", true},
        {"fuse.curlftpfs", "curlftpfs#ftp://host/", true},
        {"fuse.smbnetfs", "smbnetfs", true},
        {"fuse.sshfs", "user@host:/home", true},
        {"fuse.rclone", "remote:", true},
        {"fuse.s3fs", "s3fs", true},
        {"fuse", "http://dav.example/files", true},
        {"fuse.davfs2", "dav", true},
        {"fuse.fusefat", "fusefat", false},
        {"fuse.bindfs", "/home/user", false},
        {"fuseblk", "/dev/sdb1", false},
        {"ext4", "/dev/sda1", false},
    };
    ScratchDir scratch;
    std::string table;
    int id = 30;
    for (const auto& c : cases) {
        EXPECT_EQ(isNetworkMount(c.type, c.source), c.network) << c.type << " " << c.source;
        table += std::to_string(id) + " 1 0:" + std::to_string(id) + " / /mnt/m" + std::to_string(id) + " rw - " +
                 c.type + " " + c.source + " rw\n";
        ++id;
    }
    writeText(scratch.path() / "mountinfo", table);
    const StorageFacts facts(scratch.path() / "mountinfo", scratch.path() / "sys", scratch.path() / "proc");
    id = 30;
    for (const auto& c : cases) {
        const fs::path inside = "/mnt/m" + std::to_string(id++) + "/saved";
        EXPECT_EQ(facts.kindOf(inside), c.network ? StorageKind::Remote : StorageKind::Local) << c.type;
    }
}

// A FUSE file system served from the card: its source names the card, or
// the process that serves it (the one whose /dev/fuse descriptor names the
// mount's connection) holds the card open. Where no serving process can be
// seen, a FUSE mount of a FAT or exFAT file system is taken for the card's
// while the card holds such a file system.
TEST(StorageFactsFuse, AMountServedFromTheCardIsTheCard)
{
    ScratchDir scratch;
    const fs::path here = fs::canonical(scratch.path());
    const fs::path card = here / "card.img";
    const fs::path other = here / "other.img";
    std::string fatBoot(512, '\0');
    fatBoot[0] = '\xEB';
    fatBoot[11] = 0x00, fatBoot[12] = 0x02;  // 512 bytes a sector
    fatBoot[13] = 4;                         // sectors a cluster
    fatBoot[16] = 2;                         // FATs
    fatBoot[510] = '\x55', fatBoot[511] = '\xAA';
    writeText(card, fatBoot);
    writeText(other, fatBoot);
    const fs::path blank = here / "blank.img";
    writeText(blank, std::string(512, '\0'));
    // A partitioned card: an MBR whose first partition is FAT32 (LBA).
    std::string mbr(512, '\0');
    mbr[446 + 4] = 0x0C;
    mbr[510] = '\x55', mbr[511] = '\xAA';
    const fs::path partitioned = here / "partitioned.img";
    writeText(partitioned, mbr);
    const fs::path mount = here / "mnt";
    fs::create_directories(mount);

    const struct {
        const char* name;
        const char* type;
        std::string source;
        const char* servedFile;  // the file the serving process holds, or none
        fs::path drive;
        bool onCard;
    } cases[] = {
        {"SourceNamesTheCard", "fuse.anyfs", card.string(), nullptr, card, true},
        {"ServerHoldsTheCard", "fuse.anyfs", "anyfs", "card.img", card, true},
        {"ServerHoldsAnotherImage", "fuse.fusefat", "fusefat", "other.img", card, false},
        {"NoServerSeenFatMountFatCard", "fuse.fusefat", "fusefat", nullptr, card, true},
        {"NoServerSeenFatMountBlankCard", "fuse.fusefat", "fusefat", nullptr, blank, false},
        {"NoServerSeenExfatMountPartitionedCard", "fuse.exfat", "exfat", nullptr, partitioned, true},
        {"NoServerSeenOtherFuse", "fuse.bindfs", "bindfs", nullptr, card, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = here / c.name;
        writeText(root / "mountinfo", "40 1 0:77 / " + mount.string() + " rw - " + c.type + " " + c.source + " rw\n");
        const fs::path process = root / "proc" / "4242";
        fs::create_directories(process / "fd");
        // Another process that holds the card but serves nothing.
        fs::create_directories(root / "proc" / "17" / "fd");
        fs::create_symlink(card, root / "proc" / "17" / "fd" / "3");
        if (c.servedFile) {
            fs::create_symlink("/dev/fuse", process / "fd" / "5");
            writeText(process / "fdinfo" / "5", "pos:\t0\nflags:\t0100002\nfuse_connection:\t77\n");
            fs::create_symlink(here / c.servedFile, process / "fd" / "6");
        }
        const StorageFacts facts(root / "mountinfo", root / "sys", root / "proc");
        EXPECT_EQ(facts.isOnDrive(mount, c.drive.string()), c.onCard);
        EXPECT_EQ(judgeDestination(facts, mount / "saved", c.drive.string()),
                  c.onCard ? DestinationStorage::OnRescuedDrive : DestinationStorage::Usable);
    }
}
