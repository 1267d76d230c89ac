// The signature engine's archive file "FILE0001.BIN": found data back to
// back, no header. It is made anew for every rescue (an earlier one is
// removed first, so the new file is ours with mode 0600) and opened with
// O_NOFOLLOW, so a link planted in the work folder is never followed.
#pragma once

#include <cstdint>
#include <string>

#include "lkspcommon/handlemanager.h"

class SignatureArchive {
public:
    // Creates `folder`/`name`; a failure raises the system's code with
    // `createLine` of the engine's source.
    SignatureArchive(const std::string& folder, const std::string& name, uint32_t createLine);

    const std::string& name() const { return name_; }
    // Bytes written so far.
    uint64_t size() const { return size_; }
    // Appends; a failure raises the system's code with `line`.
    void append(const uint8_t* data, uint64_t length, uint32_t line);
    // Closes the file; a failed close (lost data) raises the system's code.
    void close(uint32_t line);

private:
    std::string name_;
    HandleManager file_;
    uint64_t size_ = 0;
};
