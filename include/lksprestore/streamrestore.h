// Restoring a carved stream, as the found-file restore calls it for records
// of kind RESTORE_AVCHD: the engine that carved the stream writes it, so the
// restore needs only this interface and not the carving library itself.
#pragma once

#include <cstdint>

#include "lksprestore/archivefileinfo.h"

class StreamRestore {
public:
    virtual ~StreamRestore() = default;

    // Percent of the stream restore that runs now.
    virtual uint32_t getRestoreFileProgress() const = 0;
    // Writes the carved stream of `record` to `path`: `size` bytes of stream,
    // then padding. With `wipe` the stream's bytes on the card are zeroed
    // once the copy is complete. False when the copy stopped early; an error
    // is thrown.
    virtual bool restoreStreamFile(ArchiveFileInfoPtr record, const char* path, uint64_t size, int wipe) = 0;
};
