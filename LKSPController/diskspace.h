// Free space of the file system that holds a folder.
#pragma once

#include <cstdint>
#include <string>

// Bytes that an unprivileged writer may still use in the file system of
// `folder` (the root's reserve is left out, as a full disk is near anyway).
// Raises LkIOException with the system's code at `line` of `source`.
uint64_t freeBytesAt(const std::string& folder, const char* source, uint32_t line);
