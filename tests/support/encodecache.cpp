/*
 * Runs a command whose last argument is its output file and returns that file's bytes, keeping
 * them in the folder named by LKSP_ENCODE_CACHE when it is set. A kept result is found by a hash
 * of the command, and then nothing is run. Trouble with storing a result does not fail the call; a
 * failing command does.
 */
#include "encodecache.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "runcommand.h"
#include "sha256.h"

namespace {
std::vector<uint8_t> readFile(const std::filesystem::path& path)
{
    // A missing file and an empty one both come back empty, which callers take as no result.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> run(const std::vector<std::string>& argv)
{
    std::string errors;
    if (runCommand(argv, &errors).status != 0) throw std::runtime_error(argv.front() + " failed: " + errors);
    std::vector<uint8_t> output = readFile(argv.back());
    if (output.empty()) throw std::runtime_error(argv.front() + " wrote nothing to " + argv.back());
    return output;
}

// The key: every argument but the output file's folder, which differs from
// test to test while its name (and so the format a tool picks by it) counts.
std::string keyOf(const std::vector<std::string>& argv)
{
    std::string command;
    // The NUL after each argument keeps "ab", "c" and "a", "bc" from giving the same key.
    for (size_t i = 0; i + 1 < argv.size(); ++i) command += argv[i] + '\0';
    command += std::filesystem::path(argv.back()).filename().string();
    return sha256Hex(reinterpret_cast<const uint8_t*>(command.data()), command.size());
}
}  // namespace

std::vector<uint8_t> cachedCommandOutput(const std::vector<std::string>& argv)
{
    if (argv.size() < 2) throw std::invalid_argument("no output file in the command");
    const char* folder = std::getenv("LKSP_ENCODE_CACHE");
    if (!folder || !*folder) return run(argv);

    const std::filesystem::path kept = std::filesystem::path(folder) / keyOf(argv);
    std::vector<uint8_t> output = readFile(kept);
    if (!output.empty()) return output;
    output = run(argv);
    // Tests run in parallel: the file appears whole or not at all.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // The process id keeps parallel tests off each other's partial file, and staying in the same
    // folder lets the rename be atomic.
    const std::filesystem::path partial = kept.string() + "." + std::to_string(::getpid());
    bool written = false;
    {
        std::ofstream out(partial, std::ios::binary);
        out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
        // Closing first flushes the buffer, so a full disk shows up in fail().
        out.close();
        written = !out.fail();
    }
    // When another test has stored the same key meanwhile, the rename replaces its file.
    if (written) std::filesystem::rename(partial, kept, ignored);
    if (!written || ignored) std::filesystem::remove(partial, ignored);
    return output;
}
