// Reads of one file fail with EIO while an object of this class lives, as
// reads of a failing disk do: for the code that reads back from the disk
// what it wrote. The test executable's own pread takes the place of the C
// library's for every library it loads; reads of other files go on
// unchanged. One object at a time.
#pragma once

#include <string>

class FailingFileReads {
public:
    // `path` need not exist yet: reads of whatever file it names fail.
    explicit FailingFileReads(const std::string& path);
    ~FailingFileReads();
    FailingFileReads(const FailingFileReads&) = delete;
    FailingFileReads& operator=(const FailingFileReads&) = delete;
};
