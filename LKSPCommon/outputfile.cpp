#include "lkspcommon/outputfile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "lkspcommon/fileio.h"
#include "lkspcommon/lkexception.h"

namespace {
constexpr mode_t kOwnerOnly = 0600;
constexpr size_t kVerifyChunk = size_t{1} << 20;
}  // namespace

// A running SHA-256: collisions by chance are out of the question, and the
// library computes it far faster than a card can be read.
class OutputFile::Digest {
public:
    using Value = std::array<unsigned char, EVP_MAX_MD_SIZE>;

    Digest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        if (context_) usable_ = EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    }
    void add(const uint8_t* data, size_t length)
    {
        if (usable_ && length > 0) usable_ = EVP_DigestUpdate(context_.get(), data, length) == 1;
    }
    // The digest of what was added; false when the library failed.
    bool finish(Value& value)
    {
        unsigned int length = 0;
        value.fill(0);
        return usable_ && EVP_DigestFinal_ex(context_.get(), value.data(), &length) == 1;
    }

    // The digest of bytes [0, size) of `fd`, read from the disk when `fromDisk`
    // (the cache is let go first); 0 or the error code.
    static uint32_t ofFile(int fd, uint64_t size, bool fromDisk, Value& value)
    {
        if (fromDisk) {
            if (::fdatasync(fd) != 0) return lkErrorFromErrno(errno, false);
            // Without the cached pages the read comes from the disk itself.
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        }
        Digest digest;
        std::vector<uint8_t> buffer(kVerifyChunk);
        for (uint64_t done = 0;;) {
            const IoResult read = readAll(fd, buffer.data(), buffer.size(), done);
            if (read.error != 0) return lkErrorFromErrno(read.error, false);
            if (read.done == 0) break;
            digest.add(buffer.data(), read.done);
            done += read.done;
            if (done > size) return LkError::WriteFault;
        }
        return digest.finish(value) ? LkError::None : LkError::NotEnoughMemory;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
    bool usable_ = false;
};

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() = default;
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

uint32_t OutputFile::create(const std::string& path)
{
    handle_.close();
    digest_.reset();
    position_ = 0;
    failed_ = false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) return lkErrorFromErrno(errno, false);
    handle_ = HandleManager(fd);
    return LkError::None;
}

uint32_t OutputFile::write(const uint8_t* data, size_t length)
{
    const IoResult written = writeAll(handle_.get(), data, length, position_);
    position_ += written.done;
    if (digest_) digest_->add(data, written.done);
    if (written.done < length) {
        failed_ = true;
        // A write that stores nothing without an error means no space is left.
        return written.error == 0 ? LkError::DiskFull : lkErrorFromErrno(written.error, false);
    }
    return LkError::None;
}

uint32_t OutputFile::readAt(uint8_t* data, size_t length, uint64_t offset)
{
    const IoResult read = readAll(handle_.get(), data, length, offset);
    if (read.done < length) {
        failed_ = true;
        return read.error == 0 ? LkError::HandleEof : lkErrorFromErrno(read.error, false);
    }
    return LkError::None;
}

uint32_t OutputFile::sync() { return ::fdatasync(handle_.get()) == 0 ? LkError::None : lkErrorFromErrno(errno, false); }

void OutputFile::keepDigest()
{
    if (!digest_) digest_ = std::make_unique<Digest>();
}

uint32_t OutputFile::verifyOnDisk()
{
    // Bytes written before the digest was kept are not vouched for.
    if (!digest_ || failed_) return LkError::WriteFault;
    Digest::Value written{}, onDisk{};
    if (!digest_->finish(written)) return LkError::NotEnoughMemory;
    digest_.reset();
    const uint32_t read = Digest::ofFile(handle_.get(), position_, true, onDisk);
    if (read != LkError::None) return read;
    return written == onDisk ? LkError::None : LkError::WriteFault;
}

uint32_t OutputFile::close() { return handle_.close() == 0 ? LkError::None : lkErrorFromErrno(errno, false); }

uint32_t OutputFile::verifyOnDisk(const std::string& path)
{
    HandleManager file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return lkErrorFromErrno(errno, false);
    Digest::Value cached{}, onDisk{};
    constexpr uint64_t kAnySize = UINT64_MAX;
    if (const uint32_t read = Digest::ofFile(file.get(), kAnySize, false, cached); read != LkError::None) return read;
    if (const uint32_t read = Digest::ofFile(file.get(), kAnySize, true, onDisk); read != LkError::None) return read;
    return cached == onDisk ? LkError::None : LkError::WriteFault;
}
