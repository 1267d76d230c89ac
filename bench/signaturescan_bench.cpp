// Throughput of the signature scan with every real plug-in loaded, beside a
// plain sequential read of the same image, from a cold page
// cache and from the page cache.
//
//   build/bench/signaturescan_bench [MiB]   (default 512)
//
// The image is pseudo-random data (what compressed pictures and video look
// like to a header check) with a JPEG or PNG signature every 8 MiB, so that
// the plug-ins also look closer at some sectors and try to carve there. A
// scan bound by reading runs near the plain read; the page-cache figures
// show what the plug-ins' header checks cost beside a read from memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lkspsignature/fileformatrescue.h"
#include "lkspcommon/lksectorstream.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kRun = 1 << 20;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void makeImage(const std::string& path, uint64_t bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) std::exit(2);
    std::vector<uint8_t> block(kRun);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    static const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    static const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (uint64_t done = 0; done < bytes; done += kRun) {
        for (size_t i = 0; i < kRun; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        // One header every 8 MiB, alternating.
        if ((done / kRun) % 8 == 0) {
            if ((done / kRun) % 16 == 0)
                std::memcpy(block.data(), jpeg, sizeof jpeg);
            else
                std::memcpy(block.data(), png, sizeof png);
        }
        if (std::fwrite(block.data(), 1, kRun, out) != kRun) std::exit(2);
    }
    std::fclose(out);
}

// Drops the image's pages from the page cache (they are clean).
void dropCache(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double plainRead(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(2);
    std::vector<uint8_t> buffer(kRun);
    uint64_t total = 0;
    const auto start = Clock::now();
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<uint64_t>(got);
    const double seconds = secondsSince(start);
    ::close(fd);
    return static_cast<double>(total) / (1 << 20) / seconds;
}

double scan(const std::string& path, const fs::path& plugins, const fs::path& archiveFolder, size_t& loaded,
            size_t& hits, size_t& found)
{
    FileFormatRescue engine(plugins);
    loaded = engine.getPluginVector().size();
    const auto card = std::make_shared<LkSectorStream>();
    card->OpenDrive(path);
    engine.setCard(card);
    engine.setDriveLetter(path);
    engine.setArchiveFolder(archiveFolder.c_str());
    engine.setCancel(0);
    const auto start = Clock::now();
    engine.execute();
    const double seconds = secondsSince(start);
    hits = engine.getHeaderList().size();
    const auto records = engine.getArchiveFileVector();
    found = records ? records->size() : 0;
    card->CloseDrive();
    return static_cast<double>(fs::file_size(path)) / (1 << 20) / seconds;
}
}  // namespace

int main(int argc, char** argv)
{
    const uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const fs::path folder = fs::temp_directory_path() / ("lksp-scanbench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string image = (folder / "card.img").string();
    makeImage(image, mebibytes << 20);

    // Below the page cache may sit a cache of its own (a virtual disk's on its
    // host) that the first reads fill, so the cold figures alternate the two
    // readers and keep the best of two rounds.
    double coldRead = 0;
    double coldScan = 0;
    size_t loaded = 0;
    size_t hits = 0;
    size_t found = 0;
    for (int round = 0; round < 2; ++round) {
        dropCache(image);
        coldRead = std::max(coldRead, plainRead(image));
        dropCache(image);
        coldScan = std::max(coldScan, scan(image, LKSP_PLUGIN_DIR, folder, loaded, hits, found));
    }
    const double warmRead = plainRead(image);
    const double warmScan = scan(image, LKSP_PLUGIN_DIR, folder, loaded, hits, found);

    std::printf("image %llu MiB, %zu plug-ins, %zu header hits, %zu files carved\n",
                static_cast<unsigned long long>(mebibytes), loaded, hits, found);
    std::printf("                 cold cache    page cache\n");
    std::printf("plain read     %8.1f MB/s %8.1f MB/s\n", coldRead, warmRead);
    std::printf("signature scan %8.1f MB/s %8.1f MB/s\n", coldScan, warmScan);
    fs::remove_all(folder);
    return 0;
}
