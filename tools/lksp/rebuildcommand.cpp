// lksp rebuild-avchd DEST STREAM...: rebuilds an AVCHD folder
// (DEST/PRIVATE/AVCHD/BDMV) around saved stream files. Prints one line per
// stream moved into the folder, oldest first ("00000.MTS SOURCE"), then the
// number of playlists; streams that were not taken stay where they are.
#include <cstdio>

#include "command.h"
#include "databasecreate.h"

namespace {
int rebuildAvchd(const std::vector<std::string>& args)
{
    if (args.size() < 2) return 64;
    const std::vector<std::string> streams(args.begin() + 1, args.end());
    DatabaseCreate builder;
    builder.create(streams, args[0]);
    const std::vector<ST_CLIP_INFORMATION_FILE>& clips = builder.getClips();
    for (auto clip = clips.rbegin(); clip != clips.rend(); ++clip)
        std::printf("%s %s\n", clip->targetName.c_str(), clip->sourcePath.c_str());
    std::printf("%u playlists\n", static_cast<unsigned>(builder.getPlayListCount()));
    std::fflush(stdout);
    return 0;
}
}  // namespace

const LkspCommand kRebuildAvchdCommand{"rebuild-avchd", "DEST STREAM...", rebuildAvchd};
