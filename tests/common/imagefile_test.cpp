// The sector stream over real image files and loop devices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "lkspcommon/lkdrive.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"

namespace {
constexpr uint32_t kSector = 512;

// The engine's sequence is fixed by the standard, so one seed gives the same bytes on each run and
// a failure can be repeated. Each draw yields 32 bits, of which the low 8 are kept.
std::vector<uint8_t> randomBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the whole
// file is on hand when the caller opens it by path.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// Turns the outcome of an open into a value: 0 when OpenDrive returns, else the code it raised.
// Other exception types pass through and fail the test.
uint32_t openCode(LkSectorStream& stream, const std::string& path)
{
    try {
        stream.OpenDrive(path);
    } catch (const LkIOException& error) {
        return error.getErrorCode();
    }
    return 0;
}

class ImageFileTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. Members are destroyed in reverse order, so without this the
    // scratch folder would go while the stream still had a file in it open. A test may have closed
    // the stream already, so closing twice must be harmless.
    void TearDown() override { stream.CloseDrive(); }
    LkSectorStream stream;
    ScratchDir scratch;
};
}  // namespace

TEST_F(ImageFileTest, ReadsExactlyTheFileBytesAndNeverChangesTheImage)
{
    const std::string path = scratch.file("card.img");
    const std::vector<uint8_t> bytes = randomBytes(4096 * kSector + 100, 1);  // a tail shorter than a sector
    writeFile(path, bytes);
    // sha256sum prints 64 hex digits and then the file name; the digits alone are compared.
    const std::string before = runCommand({"sha256sum", path}).output.substr(0, 64);
    struct stat statBefore {};
    ::stat(path.c_str(), &statBefore);

    stream.OpenDrive(path);
    // The 100 bytes after the last full sector do not count: 4096 * 512 + 100 bytes give 4096
    // sectors.
    EXPECT_EQ(stream.available(), 4096u);
    EXPECT_EQ(stream.getNumberOfBytesPerSector(), kSector);
    std::mt19937 random(7);
    std::vector<uint8_t> buffer(64 * kSector);
    for (int i = 0; i < 200; ++i) {
        const uint32_t count = 1 + random() % 64;
        // The bound lets a run end exactly at the last sector: with count 64 the largest lba is
        // 4032, and 4032 + 64 = 4096.
        const uint64_t lba = random() % (4096 - count + 1);
        // The last argument alternates between strict and tolerant reading, which must give the
        // same bytes on a readable image.
        ASSERT_EQ(stream.ReadSector(buffer.data(), static_cast<uint32_t>(buffer.size()), lba, count, i % 2),
                  count * kSector);
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + count * kSector,
                               bytes.begin() + static_cast<long>(lba * kSector)));
    }
    // Closed before the second stat and hash, so that a change made while closing would show as
    // well.
    stream.CloseDrive();

    struct stat statAfter {};
    ::stat(path.c_str(), &statAfter);
    EXPECT_EQ(runCommand({"sha256sum", path}).output.substr(0, 64), before);
    // The hash alone would miss a rewrite with identical bytes; the modification time, down to the
    // nanosecond, shows it.
    EXPECT_EQ(statAfter.st_mtim.tv_sec, statBefore.st_mtim.tv_sec);
    EXPECT_EQ(statAfter.st_mtim.tv_nsec, statBefore.st_mtim.tv_nsec);
}

TEST_F(ImageFileTest, MissingPathAndFoldersAreRefused)
{
    EXPECT_EQ(openCode(stream, scratch.file("no-such-card.img")), LkError::FileNotFound);
    // A folder exists but is no medium, so it has a code of its own, apart from that of a missing
    // path.
    EXPECT_EQ(openCode(stream, scratch.path().string()), LkError::NotSupported);
    EXPECT_EQ(stream.IsOpen(), 0);
    try {
        // Describing a missing drive raises NotReady, while OpenDrive above raises FileNotFound
        // for the same path; callers that branch on the code must know which of the two they
        // called.
        LkDrive drive(scratch.file("no-such-card.img"));
        FAIL() << "a missing drive was described";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::NotReady);
    }
}

TEST_F(ImageFileTest, DriveFactsOfAnImage)
{
    const std::string path = scratch.file("card.img");
    writeFile(path, std::vector<uint8_t>(300 * kSector));
    const LkDrive drive(path);
    // The capacity is in bytes, not sectors: 300 * 512 = 153600.
    EXPECT_EQ(drive.getLogicalDriveCapacity(), 300u * kSector);
    EXPECT_NE(drive.getDeviceNumber(), 0u);
    // An image reports the same device number as the folder it lies in. The check for a nonzero
    // number above keeps two zeros from passing as agreement.
    EXPECT_EQ(drive.getDeviceNumber(), SysDrive(scratch.path().string()).getDeviceNumber());
    EXPECT_EQ(LkSystemVersionInfo().getVersion(), OS_LINUX);
}

// Readers on eight threads while another thread closes and reopens the drive
// and opens other files (which take the freed descriptor numbers): every read
// either fails because the drive is closed or returns exactly the card's bytes.
TEST_F(ImageFileTest, ConcurrentReadersNeverSeeAnotherFile)
{
    const std::string card = scratch.file("card.img");
    const std::string other = scratch.file("other.img");
    const std::vector<uint8_t> bytes = randomBytes(2048 * kSector, 2);
    writeFile(card, bytes);
    // As long as the card but with other bytes, so a read through the wrong descriptor would
    // succeed and show as a mismatch instead of failing at the end of the file.
    writeFile(other, randomBytes(2048 * kSector, 3));
    stream.OpenDrive(card);

    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::atomic<int> goodReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            std::vector<uint8_t> buffer(8 * kSector);
            while (!stop) {
                // The largest lba is 2039, so the 8 sectors end within the 2048 of the card and no
                // read fails for its range.
                const uint64_t lba = random() % (2048 - 8);
                try {
                    stream.ReadSector(buffer.data(), static_cast<uint32_t>(buffer.size()), lba, 8, false);
                    if (!std::equal(buffer.begin(), buffer.end(), bytes.begin() + static_cast<long>(lba * kSector)))
                        ++mismatches;
                    // Counts completed reads, matching or not, so the wait below ends even if the
                    // bytes are wrong.
                    ++goodReads;
                } catch (const LkIOException& error) {
                    // NotReady is the expected answer between close and reopen; another code
                    // counts as a mismatch. The exception must be caught here, since one that
                    // leaves a thread's function ends the whole program.
                    if (error.getErrorCode() != LkError::NotReady) ++mismatches;
                }
            }
        });
    }
    std::thread reopener([&] {
        for (int i = 0; i < 300; ++i) {
            stream.CloseDrive();
            // The system hands out the lowest free descriptor number, so opening this between
            // close and reopen tends to reuse the card's. It stays open until the end of the
            // round, past the reopening.
            std::ifstream decoy(other, std::ios::binary);  // takes the freed descriptor number
            stream.OpenDrive(card);
        }
    });
    // The reopener ends with the drive open, so after this join the readers can reach the 2000
    // reads waited for next. On a drive left closed that wait would never end.
    reopener.join();
    while (goodReads < 2000) std::this_thread::yield();
    stop = true;
    // The readers use this function's locals by reference, so they must have ended before it
    // returns.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mismatches, 0);
}

TEST_F(ImageFileTest, LoopDeviceAgreesWithBlockdevAndTheImage)
{
    const std::string path = scratch.file("card.img");
    const std::vector<uint8_t> bytes = randomBytes(8192 * kSector, 4);
    writeFile(path, bytes);
    LoopDevice loop(path);
    if (!loop.attached()) GTEST_SKIP() << "no loop device on this machine";

    stream.OpenDrive(loop.path());
    // blockdev prints the size in 512-byte units followed by a newline, hence the newline added to
    // the stream's own figure.
    EXPECT_EQ(std::to_string(stream.available()) + "\n", runCommand({"blockdev", "--getsz", loop.path()}).output);
    EXPECT_EQ(std::to_string(stream.getNumberOfBytesPerSector()) + "\n",
              runCommand({"blockdev", "--getss", loop.path()}).output);
    std::mt19937 random(9);
    std::vector<uint8_t> buffer(16 * kSector);
    for (int i = 0; i < 100; ++i) {
        const uint64_t lba = random() % (8192 - 16);
        ASSERT_EQ(stream.ReadSector(buffer.data(), static_cast<uint32_t>(buffer.size()), lba, 16, false), 16 * kSector);
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes.begin() + static_cast<long>(lba * kSector)));
    }
    EXPECT_EQ(LkDrive(loop.path()).getLogicalDriveCapacity(), bytes.size());
}

TEST_F(ImageFileTest, LoopDeviceWith4096ByteSectorsIsNotRead)
{
    const std::string path = scratch.file("card4k.img");
    writeFile(path, randomBytes(1024 * 4096, 5));
    LoopDevice loop(path, 4096);
    if (!loop.attached()) GTEST_SKIP() << "no loop device on this machine";

    // Opening succeeds and the sector size can be asked for; the refusal comes with the first
    // read.
    stream.OpenDrive(loop.path());
    EXPECT_EQ(stream.getNumberOfBytesPerSector(), 4096u);
    std::vector<uint8_t> buffer(4096);
    try {
        // Sector 0 exists and the buffer holds a full 4096-byte sector, so neither range nor
        // buffer size can be the cause of the refusal.
        stream.ReadSector(buffer.data(), 4096, 0, 1, false);
        FAIL() << "a 4096-byte-sector medium was read";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::InvalidData);
    }
}
