/*
 * Serves reads from an in-memory image and applies the faults a test has set. A read first counts
 * against the read limit, then is matched by sector against the failing ranges and short-read
 * marks, and last is cut at the image's end. One mutex covers the fault maps and the copying, so
 * shrinkTo() cannot resize the image in the middle of a read.
 */
#include "faultsectordevice.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "lkspcommon/lkexception.h"

// A partial last sector is not counted, though readAt() still serves its bytes.
FaultSectorDevice::FaultSectorDevice(std::vector<uint8_t> image, uint32_t sectorSize)
    : image_(std::move(image)), sectorSize_(sectorSize), sectorCount_(image_.size() / sectorSize)
{
}

std::vector<uint8_t> FaultSectorDevice::loadImage(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void FaultSectorDevice::failSectors(uint64_t first, uint64_t count, uint32_t code)
{
    std::lock_guard<std::mutex> guard(faultMutex_);
    failures_[first] = {first + count, code};
}

void FaultSectorDevice::shortReadAt(uint64_t lba)
{
    std::lock_guard<std::mutex> guard(faultMutex_);
    shortReads_[lba] = true;
}

void FaultSectorDevice::failAfterReads(uint64_t reads, uint32_t code)
{
    // The code is stored before the limit, so a reader that sees the new limit also finds its
    // code.
    failAfterCode_ = code;
    failAfter_ = reads;
}

void FaultSectorDevice::shrinkTo(uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(faultMutex_);
    if (bytes < image_.size()) image_.resize(bytes);
}

void FaultSectorDevice::fail(uint32_t code, uint32_t line)
{
    ++failedReads_;
    if (failureDelay_.count() > 0) std::this_thread::sleep_for(failureDelay_);
    throw LkIOException(code, "faultsectordevice", line);
}

size_t FaultSectorDevice::readAt(uint8_t* buffer, size_t length, uint64_t offset)
{
    // Earlier and failed reads count too: with a limit of 3, the device's fourth read fails.
    if (reads_++ >= failAfter_) fail(failAfterCode_, 1);
    const uint64_t first = offset / sectorSize_;
    // Rounded up: 1024 bytes at offset 512 with 512-byte sectors touch sectors 1 and 2, so end is
    // 3.
    const uint64_t end = (offset + length + sectorSize_ - 1) / sectorSize_;
    uint32_t failedWith = 0;
    {
        std::lock_guard<std::mutex> guard(faultMutex_);
        // A range starting at or before the read can only be the previous entry, as ranges do not
        // overlap; otherwise the next one counts if it starts before end.
        auto failure = failures_.upper_bound(first);
        if (failure != failures_.begin() && std::prev(failure)->second.end > first)
            failedWith = std::prev(failure)->second.code;
        else if (failure != failures_.end() && failure->first < end)
            failedWith = failure->second.code;
        const auto cut = shortReads_.lower_bound(first);
        if (cut != shortReads_.end() && cut->first < end) length = (cut->first - first) * sectorSize_;
        if (failedWith == 0) {
            if (offset >= image_.size()) return 0;
            length = std::min<uint64_t>(length, image_.size() - offset);
            std::memcpy(buffer, image_.data() + offset, length);
            return length;
        }
    }
    // Raised after the lock is released, so a delayed failure does not hold up other readers.
    fail(failedWith, 2);
}

void FaultSectorDevice::writeAt(const uint8_t* buffer, size_t length, uint64_t offset)
{
    ++writes_;
    if (offset > image_.size() || length > image_.size() - offset)
        throw LkIOException(LkError::InvalidParameter, "faultsectordevice", 3);
    std::memcpy(image_.data() + offset, buffer, length);
}
