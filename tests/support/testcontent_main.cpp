// lksp-testcontent: the test-card file content (testcontent.h) for scripts.
//   lksp-testcontent KEY SIZE SEED       writes the content to standard output
//   lksp-testcontent --tag-id KEY SEED   prints the tag id in decimal
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testcontent.h"

namespace {
// Base 0 lets a number be decimal, 0x hex or octal with a leading 0. The whole text must be
// consumed, and errno, cleared beforehand, reveals overflow. A leading minus is refused because
// strtoull would wrap it into a large unsigned value.
bool parseNumber(const char* text, uint64_t& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// A write to a pipe may take part of the data, so the loop goes on from where it stopped; an
// interrupted call is simply repeated.
bool writeAll(const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

int usage()
{
    std::fputs("usage: lksp-testcontent KEY SIZE SEED | --tag-id KEY SEED\n", stderr);
    return 2;
}
}  // namespace

int main(int argc, char** argv)
{
    uint64_t seed = 0;
    if (argc == 4 && std::string(argv[1]) == "--tag-id") {
        if (!parseNumber(argv[3], seed)) return usage();
        std::printf("%u\n", contentTagId(argv[2], seed));
        return 0;
    }
    uint64_t size = 0;
    if (argc != 4 || !parseNumber(argv[2], size) || !parseNumber(argv[3], seed)) return usage();
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> chunk;
    // The chunk is a multiple of the block size, so no block is computed twice. A size of 0 writes
    // nothing and succeeds.
    for (uint64_t offset = 0; offset < size; offset += kChunk) {
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset)));
        fillContent(chunk.data(), chunk.size(), offset, argv[1], seed);
        if (!writeAll(chunk.data(), chunk.size())) return 1;
    }
    return 0;
}
