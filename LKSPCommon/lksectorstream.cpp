#include "lkspcommon/lksectorstream.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "filesectordevice.h"
#include "lkspcommon/lkexception.h"
#include "tolerantread.h"
#include "unreadableareas.h"

namespace {
constexpr const char* kSource = "lksectorstream";
constexpr uint32_t kLineNotOpen = 20;
constexpr uint32_t kLineSectorSize = 21;
constexpr uint32_t kLineBuffer = 22;
constexpr uint32_t kLinePastEnd = 23;
constexpr uint32_t kLineWriteDisabled = 24;
constexpr uint32_t kLineKnownUnreadable = 29;
constexpr uint32_t kLineGivesNothing = 30;
constexpr uint32_t kLineShortRead = 25;
}  // namespace

SectorDevice::~SectorDevice() = default;

void LkSectorStream::OpenDrive(const std::string& drive)
{
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        if (device_ && drive_ == drive) return;
    }
    OpenDevice(std::make_shared<FileSectorDevice>(drive), drive);
}

void LkSectorStream::OpenDevice(std::shared_ptr<SectorDevice> device, const std::string& drive)
{
    auto unreadable = std::make_shared<UnreadableAreas>();
    std::lock_guard<std::mutex> guard(deviceMutex_);
    device_ = std::move(device);
    unreadable_ = std::move(unreadable);
    drive_ = drive;
}

int LkSectorStream::IsOpen() const
{
    std::lock_guard<std::mutex> guard(deviceMutex_);
    return device_ ? 1 : 0;
}

void LkSectorStream::CloseDrive()
{
    std::lock_guard<std::mutex> guard(deviceMutex_);
    device_.reset();
    unreadable_.reset();
    drive_.clear();
}

std::string LkSectorStream::getDrive() const
{
    std::lock_guard<std::mutex> guard(deviceMutex_);
    return drive_;
}

void LkSectorStream::setWriteEnabled(bool enabled) { writeEnabled_ = enabled; }

bool LkSectorStream::isWriteEnabled() const { return writeEnabled_; }

LkSectorStream::OpenMedium LkSectorStream::medium() const
{
    std::lock_guard<std::mutex> guard(deviceMutex_);
    if (!device_) throw LkIOException(LkError::NotReady, kSource, kLineNotOpen);
    return {device_, unreadable_};
}

uint64_t LkSectorStream::available() const
{
    std::lock_guard<std::mutex> guard(deviceMutex_);
    return device_ ? device_->sectorCount() : 0;
}

uint32_t LkSectorStream::getNumberOfBytesPerSector() const
{
    std::lock_guard<std::mutex> guard(deviceMutex_);
    return device_ ? device_->sectorSize() : kWorkingSectorSize;
}

uint32_t LkSectorStream::getDefaultNumberOfBytesPerSector() const { return kWorkingSectorSize; }

void LkSectorStream::checkRange(const SectorDevice& device, uint32_t bytes, uint64_t lba, uint32_t count) const
{
    if (device.sectorSize() != kWorkingSectorSize) throw LkIOException(LkError::InvalidData, kSource, kLineSectorSize);
    if (static_cast<uint64_t>(count) * device.sectorSize() > bytes)
        throw LkIOException(LkError::InvalidParameter, kSource, kLineBuffer);
    const uint64_t sectors = device.sectorCount();
    if (lba >= sectors || count > sectors - lba) throw LkIOException(LkError::InvalidData, kSource, kLinePastEnd);
}

uint32_t LkSectorStream::ReadSector(uint8_t* buffer, uint32_t bytes, uint64_t lba, uint32_t count, bool tolerant)
{
    if (count == 0) return 0;
    const OpenMedium open = medium();
    checkRange(*open.device, bytes, lba, count);
    const std::shared_ptr<const std::vector<KeptSectors>> kept = keptFor(open.device);
    if (!kept) return readFromMedium(open, buffer, lba, count, tolerant);
    // Kept sectors and sectors from the medium in turn, each part whole.
    const uint32_t sectorSize = open.device->sectorSize();
    uint32_t done = 0;
    while (done < count) {
        uint32_t taken = 0;
        for (const KeptSectors& source : *kept) {
            taken = source.take(lba + done, count - done, buffer + size_t{done} * sectorSize, sectorSize);
            if (taken > 0) break;
        }
        done += taken;
        if (done == count) break;
        if (taken > 0) continue;  // the next sectors may be held by another source
        uint64_t nextKept = UINT64_MAX;
        for (const KeptSectors& source : *kept) nextKept = std::min(nextKept, source.nextHeld(lba + done));
        auto part = static_cast<uint32_t>(std::min<uint64_t>(count - done, nextKept - (lba + done)));
        // Held but not taken (the kept file failed): the medium gives the rest.
        if (part == 0) part = count - done;
        readFromMedium(open, buffer + size_t{done} * sectorSize, lba + done, part, tolerant);
        done += part;
    }
    return count * sectorSize;
}

namespace {
// The innermost zero-fill count of the calling thread; each links to the one
// it was made inside.
thread_local LkSectorStream::ZeroFillCount* innermostZeroFillCount = nullptr;
}  // namespace

LkSectorStream::ZeroFillCount::ZeroFillCount(const LkSectorStream& card) : card_(&card), outer_(innermostZeroFillCount)
{
    innermostZeroFillCount = this;
}

LkSectorStream::ZeroFillCount::~ZeroFillCount() { innermostZeroFillCount = outer_; }

void LkSectorStream::countZeroFilled(uint64_t sectors) const
{
    if (sectors == 0) return;
    for (ZeroFillCount* count = innermostZeroFillCount; count; count = count->outer_)
        if (count->card_ == this) count->sectors_ += sectors;
}

uint32_t LkSectorStream::readFromMedium(const OpenMedium& open, uint8_t* buffer, uint64_t lba, uint32_t count,
                                        bool tolerant)
{
    SectorDevice& medium = *open.device;
    UnreadableAreas& unreadable = *open.unreadable;
    const uint32_t sectorSize = medium.sectorSize();
    if (tolerant) {
        const TolerantRead::Result read = TolerantRead(medium, unreadable, bytesRead_).read(buffer, lba, count);
        countZeroFilled(read.zeroFilled);
        showObserver(lba, buffer, count);
        return count * sectorSize;
    }
    // An area already found unreadable fails without asking the medium again.
    if (unreadable.meets(lba, count)) throw LkIOException(LkError::InvalidFunction, kSource, kLineKnownUnreadable);
    const size_t length = static_cast<size_t>(count) * sectorSize;
    const auto failedRead = [&] {
        unreadable.noteFailedRead(count);
        if (unreadable.givesNothing()) throw LkIOException(LkError::CardGivesNothing, kSource, kLineGivesNothing);
    };
    size_t got = 0;
    try {
        got = medium.readAt(buffer, length, lba * sectorSize);
    } catch (const LkIOException& error) {
        if (isMediumGone(error.getErrorCode())) throw;
        failedRead();
        throw;
    }
    // A read that comes back short failed, as a card that fails those
    // sectors: the card (or image) shrank under the rescue.
    if (got < length) {
        failedRead();
        throw LkIOException(LkError::InvalidFunction, kSource, kLineShortRead);
    }
    unreadable.noteData();
    bytesRead_.fetch_add(got, std::memory_order_relaxed);
    showObserver(lba, buffer, count);
    return static_cast<uint32_t>(got);
}

std::shared_ptr<const std::vector<KeptSectors>> LkSectorStream::keptFor(
    const std::shared_ptr<SectorDevice>& medium) const
{
    if (writeEnabled_ || medium->sectorSize() != kWorkingSectorSize) return nullptr;
    std::lock_guard<std::mutex> guard(observerMutex_);
    if (observer_ || keptFrom_.lock() != medium) return nullptr;
    return kept_;
}

bool LkSectorStream::tryReadSector(uint8_t* buffer, uint32_t bytes, uint64_t lba, uint32_t count, bool tolerant)
{
    try {
        ReadSector(buffer, bytes, lba, count, tolerant);
        return true;
    } catch (const LkIOException& error) {
        if (isMediumGone(error.getErrorCode())) throw;
        return false;
    }
}

uint32_t LkSectorStream::readDefect(uint8_t* buffer, uint32_t bytes, uint64_t lba, uint32_t count)
{
    if (count == 0) return 0;
    const OpenMedium open = medium();
    checkRange(*open.device, bytes, lba, count);
    const TolerantRead::Result read = TolerantRead(*open.device, *open.unreadable, bytesRead_).read(buffer, lba, count);
    countZeroFilled(read.zeroFilled);
    showObserver(lba, buffer, count);
    return read.goodBytes;
}

std::vector<std::pair<uint64_t, uint64_t>> LkSectorStream::unreadableSectors(uint64_t lba, uint64_t count) const
{
    std::shared_ptr<UnreadableAreas> unreadable;
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        unreadable = unreadable_;
    }
    if (!unreadable) return {};
    return unreadable->within(lba, count);
}

void LkSectorStream::setReadObserver(ReadObserver observer)
{
    std::shared_ptr<const ReadObserver> installed;
    if (observer) installed = std::make_shared<const ReadObserver>(std::move(observer));
    std::lock_guard<std::mutex> guard(observerMutex_);
    observer_ = std::move(installed);
}

void LkSectorStream::setKeptSectors(std::vector<KeptSectors> kept)
{
    std::erase_if(kept, [](const KeptSectors& source) { return !source.data; });
    std::shared_ptr<const std::vector<KeptSectors>> installed;
    if (!kept.empty()) installed = std::make_shared<const std::vector<KeptSectors>>(std::move(kept));
    std::shared_ptr<SectorDevice> medium;
    {
        std::lock_guard<std::mutex> guard(deviceMutex_);
        medium = device_;
    }
    std::shared_ptr<const std::vector<KeptSectors>> released;  // dropped after the lock
    std::lock_guard<std::mutex> guard(observerMutex_);
    released = std::exchange(kept_, std::move(installed));
    keptFrom_ = medium;
}

void LkSectorStream::showObserver(uint64_t lba, const uint8_t* data, uint32_t sectors) const
{
    if (sectors == 0) return;
    std::shared_ptr<const ReadObserver> observer;
    {
        std::lock_guard<std::mutex> guard(observerMutex_);
        observer = observer_;
    }
    if (observer) (*observer)(lba, data, sectors);
}

uint32_t LkSectorStream::WriteSector(const uint8_t* buffer, uint32_t bytes, uint64_t lba, uint32_t count, double*)
{
    if (!writeEnabled_) throw LkIOException(LkError::AccessDenied, kSource, kLineWriteDisabled);
    if (count == 0) return 0;
    const std::shared_ptr<SectorDevice> medium = device();
    checkRange(*medium, bytes, lba, count);
    const size_t length = static_cast<size_t>(count) * medium->sectorSize();
    medium->writeAt(buffer, length, lba * medium->sectorSize());
    return static_cast<uint32_t>(length);
}

uint64_t LkSectorStream::ComputeAvailableLastSector() const
{
    const uint64_t sectors = available();
    return sectors == 0 ? 0 : sectors - 1;
}

uint64_t LkSectorStream::SearchAvailableLastSector()
{
    const std::shared_ptr<SectorDevice> medium = device();
    const uint32_t sectorSize = medium->sectorSize();
    const uint64_t sectors = medium->sectorCount();
    if (sectors == 0) return 0;
    std::vector<uint8_t> sector(sectorSize);
    auto readable = [&](uint64_t lba) {
        try {
            return medium->readAt(sector.data(), sectorSize, lba * sectorSize) == sectorSize;
        } catch (const LkIOException& error) {
            if (isMediumGone(error.getErrorCode())) throw;
            return false;
        }
    };
    // Step down from the end in doubling strides until a sector reads, then
    // bisect between that sector and the failing one above it.
    uint64_t bad = sectors;  // the first LBA known not to read (or the end)
    uint64_t stride = 1;
    uint64_t good = 0;
    bool found = false;
    while (bad > 0) {
        const uint64_t probe = bad > stride ? bad - stride : 0;
        if (readable(probe)) {
            good = probe;
            found = true;
            break;
        }
        bad = probe;
        stride *= 2;
    }
    if (!found) return 0;
    while (bad - good > 1) {
        const uint64_t middle = good + (bad - good) / 2;
        if (readable(middle))
            good = middle;
        else
            bad = middle;
    }
    return good;
}
