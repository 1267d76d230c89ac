// A file the engines write (a restored file or stream, or the AVCHD archive):
// created anew, never through a symbolic link, readable by its owner only,
// written at a running position with short writes retried. Failures are
// returned as the system's error codes (a full disk is 112) so that each
// caller raises them under its own source name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkspexport.h"

class LKSP_COMMON_EXPORT OutputFile {
public:
    OutputFile();
    ~OutputFile();
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;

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

    // From now on keeps a digest of every byte written, for verifyOnDisk.
    // Called before the first write of a file whose copy must be proven
    // (operator mode, where the card's copy is zeroed afterwards).
    void keepDigest();
    // Flushes the file to the disk, lets the cache go and reads it back:
    // 0 when the file holds exactly the bytes written since keepDigest,
    // code 29 when it holds anything else, or the error code of the flush or
    // the read.
    uint32_t verifyOnDisk();
    // Flushes the file `path` to the disk and checks that reading it back
    // from the disk gives the bytes the system held for it before (those its
    // writer left): 0, code 29 when they differ, or the error code of the
    // open, flush or read. For a file someone else wrote (a plug-in's
    // rebuild), before the card's copy is zeroed.
    static uint32_t verifyOnDisk(const std::string& path);

    uint64_t position() const { return position_; }
    // Whether a write or read has failed since the file was created.
    bool failed() const { return failed_; }

private:
    class Digest;

    HandleManager handle_;
    std::unique_ptr<Digest> digest_;  // of what was written; only when kept
    uint64_t position_ = 0;
    bool failed_ = false;
};
