// A file the engines write (a restored file or stream, or the AVCHD archive):
// created anew, never through a symbolic link, readable by its owner only,
// written at a running position with short writes retried. Failures are
// returned as the system's error codes (a full disk is 112) so that each
// caller raises them under its own source name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "handlemanager.h"
#include "lkspexport.h"

class LKSP_COMMON_EXPORT OutputFile {
public:
    // Creates `path` (replacing a file that is there) for reading and
    // writing; 0 or the error code.
    uint32_t create(const std::string& path);
    // Writes at the running position and moves it on; 0 or the error code.
    uint32_t write(const uint8_t* data, size_t length);
    // Reads `length` bytes at `offset`; 0 or the error code (38 when the
    // file ends first).
    uint32_t readAt(uint8_t* data, size_t length, uint64_t offset);
    // Flushes the written data to the disk; 0 or the error code.
    uint32_t sync();
    // Closes the file; 0 or the error code of the close.
    uint32_t close();

    uint64_t position() const { return position_; }
    // Whether a write or read has failed since the file was created.
    bool failed() const { return failed_; }

private:
    HandleManager handle_;
    uint64_t position_ = 0;
    bool failed_ = false;
};
