// lksp rebuild-avchd DEST STREAM...: rebuilds an AVCHD folder
// (DEST/PRIVATE/AVCHD/BDMV) around saved stream files. Prints one line per
// stream moved into the folder, oldest first ("00000.MTS SOURCE"), then the
// number of playlists; streams that were not taken stay where they are.
// A stream that is not there is refused (2) before anything is written; when
// no stream is taken the exit status is 13 (the data is invalid).
#include <cstdio>
#include <filesystem>

#include "command.h"
#include "lkspavchd/databasecreate.h"
#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kSource = "lksp";
constexpr uint32_t kLineMissingStream = 80;
constexpr uint32_t kLineNoStreamTaken = 81;

int rebuildAvchd(const std::vector<std::string>& args)
{
    if (args.size() < 2) return 64;
    const std::vector<std::string> streams(args.begin() + 1, args.end());
    for (const std::string& stream : streams) {
        std::error_code error;
        if (std::filesystem::is_regular_file(stream, error)) continue;
        std::fprintf(stderr, "lksp rebuild-avchd: %s is not a file\n", stream.c_str());
        throw LkIOException(LkError::FileNotFound, kSource, kLineMissingStream);
    }
    DatabaseCreate builder;
    builder.create(streams, args[0]);
    const std::vector<ST_CLIP_INFORMATION_FILE>& clips = builder.getClips();
    if (clips.empty()) {
        std::fprintf(stderr, "lksp rebuild-avchd: none of the streams is a camcorder stream\n");
        throw LkIOException(LkError::InvalidData, kSource, kLineNoStreamTaken);
    }
    for (auto clip = clips.rbegin(); clip != clips.rend(); ++clip)
        std::printf("%s %s\n", clip->targetName.c_str(), clip->sourcePath.c_str());
    std::printf("%u playlists\n", static_cast<unsigned>(builder.getPlayListCount()));
    std::fflush(stdout);
    return 0;
}
}  // namespace

const LkspCommand kRebuildAvchdCommand{"rebuild-avchd", "DEST STREAM...", rebuildAvchd};
