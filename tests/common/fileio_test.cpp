// Whole reads and writes: a file that ends early, transfers that arrive in
// pieces or are interrupted by a signal, and a destination that is full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lkspcommon/fileio.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/outputfile.h"

namespace {
std::vector<uint8_t> pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// A temporary file holding `bytes`, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes)
    {
        const char* folder = std::getenv("TMPDIR");
        path_ = std::string(folder ? folder : "/tmp") + "/fileio_test_XXXXXX";
        handle_ = HandleManager(::mkstemp(path_.data()));
        EXPECT_EQ(writeAll(handle_.get(), bytes.data(), bytes.size(), 0).done, bytes.size());
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    int fd() const { return handle_.get(); }

private:
    std::string path_;
    HandleManager handle_;
};

void ignoreSignal(int) {}
}  // namespace

TEST(FileIo, ReadAllStopsWhereTheFileEnds)
{
    const std::vector<uint8_t> bytes = pattern(10000);
    const TempFile file(bytes);
    struct Case {
        uint64_t offset;
        size_t length;
        size_t done;
    };
    for (const Case& c : {Case{0, 10000, 10000}, Case{4000, 4000, 4000}, Case{9000, 4000, 1000}, Case{10000, 10, 0},
                          Case{20000, 10, 0}}) {
        std::vector<uint8_t> got(c.length, 0xEE);
        const IoResult result = readAll(file.fd(), got.data(), c.length, c.offset);
        EXPECT_EQ(result.error, 0) << c.offset;
        ASSERT_EQ(result.done, c.done) << c.offset;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.done, bytes.begin() + c.offset)) << c.offset;
    }
}

// A pipe hands over what its writer has written so far: the read goes on
// until every byte came, also across a signal that interrupts it.
TEST(FileIo, ReadAllContinuesAfterShortAndInterruptedReads)
{
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: a blocked read ends with EINTR
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    HandleManager readEnd(ends[0]), writeEnd(ends[1]);
    const std::vector<uint8_t> bytes = pattern(3000);
    const pthread_t reader = ::pthread_self();
    std::thread writer([&] {
        for (size_t piece = 0; piece < 3; ++piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(writeAll(writeEnd.get(), bytes.data() + piece * 1000, 1000).done, 1000u);
        }
    });
    std::vector<uint8_t> got(bytes.size());
    const IoResult result = readAll(readEnd.get(), got.data(), got.size());
    writer.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.done, bytes.size());
    EXPECT_EQ(got, bytes);
}

TEST(FileIo, FailuresCarryTheirErrno)
{
    const std::vector<uint8_t> bytes = pattern(4096);
    HandleManager full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (full.get() >= 0) {
        const IoResult result = writeAll(full.get(), bytes.data(), bytes.size());
        EXPECT_EQ(result.error, ENOSPC);
        EXPECT_EQ(result.done, 0u);
    }
    std::vector<uint8_t> got(16);
    EXPECT_EQ(readAll(-1, got.data(), got.size(), 0).error, EBADF);
    EXPECT_EQ(writeAll(-1, bytes.data(), bytes.size(), 0).error, EBADF);
}

// The overwrite covers every byte of the file with the pattern repeated, the
// last copy cut where the file ends, and leaves the file's size as it was.
TEST(FileIo, OverwriteCoversTheWholeFileWithThePatternRepeated)
{
    const std::vector<uint8_t> fill = {0xA1, 0xB2, 0xC3};
    for (const size_t size : {size_t{0}, size_t{2}, size_t{3}, size_t{10000}}) {
        SCOPED_TRACE(size);
        const TempFile file(pattern(size));
        ASSERT_TRUE(overwriteAndSync(file.fd(), size, fill.data(), fill.size()));
        std::vector<uint8_t> got(size + 1, 0);
        ASSERT_EQ(readAll(file.fd(), got.data(), got.size(), 0).done, size);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(got[i], fill[i % fill.size()]) << "byte " << i;
    }
    const TempFile file(pattern(10));
    EXPECT_FALSE(overwriteAndSync(file.fd(), 10, fill.data(), 0)) << "an empty pattern overwrites nothing";
    EXPECT_FALSE(overwriteAndSync(-1, 10, fill.data(), fill.size())) << "a write that fails is told";
}

// An output file proven before the card's copy of it is zeroed: the bytes
// read back from the disk must be those written; a file changed behind the
// writer's back, or written before its digest was kept, is not vouched for.
TEST(OutputFileVerify, VouchesOnlyForExactlyWhatWasWritten)
{
    const char* folder = std::getenv("TMPDIR");
    const std::string path = std::string(folder ? folder : "/tmp") + "/outputfile_verify_" + std::to_string(::getpid());
    const std::vector<uint8_t> bytes = pattern(3 * 1024 * 1024 + 17);
    const struct {
        const char* name;
        bool keepDigest;
        std::function<void()> meddle;
        uint32_t expected;
    } cases[] = {
        {"Untouched", true, [] {}, LkError::None},
        {"NoDigestKept", false, [] {}, LkError::WriteFault},
        {"ByteChanged", true,
         [&] {
             HandleManager other(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
             const uint8_t changed = static_cast<uint8_t>(bytes[1000] ^ 0xFF);
             ASSERT_EQ(writeAll(other.get(), &changed, 1, 1000).done, 1u);
         },
         LkError::WriteFault},
        {"Appended", true,
         [&] {
             HandleManager other(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
             ASSERT_EQ(writeAll(other.get(), bytes.data(), 1).done, 1u);
         },
         LkError::WriteFault},
        {"CutShort", true, [&] { ASSERT_EQ(::truncate(path.c_str(), 4096), 0); }, LkError::WriteFault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFile file;
        ASSERT_EQ(file.create(path), LkError::None);
        if (c.keepDigest) file.keepDigest();
        ASSERT_EQ(file.write(bytes.data(), 4096), LkError::None);
        ASSERT_EQ(file.write(bytes.data() + 4096, bytes.size() - 4096), LkError::None);
        c.meddle();
        EXPECT_EQ(file.verifyOnDisk(), c.expected);
        EXPECT_EQ(file.close(), LkError::None);
        // A file someone else wrote is read before and after its flush.
        EXPECT_EQ(OutputFile::verifyOnDisk(path), LkError::None);
    }
    EXPECT_NE(OutputFile::verifyOnDisk(path + ".missing"), LkError::None);
    ::unlink(path.c_str());
}
