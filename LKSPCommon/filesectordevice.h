// A block device or disk image file as a sector device.
#pragma once

#include <mutex>
#include <string>

#include "lkspcommon/handlemanager.h"
#include "lkspcommon/sectordevice.h"

class FileSectorDevice : public SectorDevice {
public:
    // Opens `path` for reading only; code 2 when it is missing, 50 when it is
    // neither a block device nor a regular file.
    explicit FileSectorDevice(const std::string& path);

    uint32_t sectorSize() const override { return sectorSize_; }
    uint64_t sectorCount() const override { return sectorCount_; }
    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override;
    void writeAt(const uint8_t* buffer, size_t length, uint64_t offset) override;

private:
    int writeHandle();

    const std::string path_;
    HandleManager readHandle_;
    bool blockDevice_ = false;
    uint32_t sectorSize_ = 0;
    uint64_t sectorCount_ = 0;
    std::mutex writeMutex_;
    HandleManager writeHandle_;
};
