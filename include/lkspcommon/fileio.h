// Whole transfers on a file descriptor: the one place that retries a call
// the kernel interrupted (EINTR) and continues after a short transfer; and
// the one overwrite of a file's old content.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lkspcommon/lkspexport.h"

// How a whole transfer ended. `done` bytes moved; `error` is the errno of the
// call that failed, 0 when none did. `done` short of the length with no
// error means the file ended (a read) or a write stored nothing (on a
// regular file: no space left).
struct IoResult {
    size_t done = 0;
    int error = 0;
};

// Reads up to `length` bytes at `offset` (pread), until all are read, the
// file ends or a read fails.
LKSP_COMMON_EXPORT IoResult readAll(int fd, uint8_t* buffer, size_t length, uint64_t offset);
// The same at the descriptor's position (read).
LKSP_COMMON_EXPORT IoResult readAll(int fd, uint8_t* buffer, size_t length);
// Writes `length` bytes at `offset` (pwrite), until all are written, a write
// stores nothing or a write fails.
LKSP_COMMON_EXPORT IoResult writeAll(int fd, const uint8_t* data, size_t length, uint64_t offset);
// The same at the descriptor's position (write).
LKSP_COMMON_EXPORT IoResult writeAll(int fd, const uint8_t* data, size_t length);
// Writes `pattern` (not empty) again and again over bytes [0, size) of `fd`,
// then syncs the data to the disk, so that what the file held does not stay
// in blocks freed when it is removed. False when a write or the sync fails.
LKSP_COMMON_EXPORT bool overwriteAndSync(int fd, uint64_t size, const uint8_t* pattern, size_t patternBytes);
// Renames `from` to `to` unless `to` exists: 0, EEXIST when it does, or the
// errno of the rename. File systems whose rename cannot refuse to replace
// are checked for `to` first.
LKSP_COMMON_EXPORT int renameNoReplace(const char* from, const char* to);
