// lksp avchd DRIVE OUTDIR: carves the camcorder streams out of the whole
// card (every sector taken as free), restores each into OUTDIR as
// NNNNN.MTS and prints one line per stream: key LBA, size, file name, found
// state and restore kind.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "lkspavchd/avchdrescue.h"
#include "command.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspavchd/spacebitmap.h"

namespace {
constexpr const char* kSource = "lksp";
constexpr uint32_t kLineOutputFolder = 40;

void makeOutputFolder(const std::string& folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0 || (errno == EEXIST && std::filesystem::is_directory(folder))) return;
    throw LkIOException(lkErrorFromErrno(errno, false), kSource, kLineOutputFolder);
}

int avchd(const std::vector<std::string>& args)
{
    if (args.size() != 2) return 64;
    const std::shared_ptr<LkSectorStream> card = openCard("avchd", args[0]);
    makeOutputFolder(args[1]);

    AvchdRescue rescue(card);
    // The streams are restored from the card, so no archive is written.
    rescue.setOperatorMode(1);
    rescue.setArchiveFileInfo(0, 1);
    rescue.analyzeStreamFile(std::make_shared<CSpaceBitmap>(card->available()));
    const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();
    if (!records) return 0;
    unsigned number = 0;
    for (const ArchiveFileInfoPtr& record : *records) {
        char name[16];
        std::snprintf(name, sizeof name, "%05u.MTS", ++number);
        const std::string path = (std::filesystem::path(args[1]) / name).string();
        rescue.restoreStreamFile(record, path.c_str(), record->size(), 0);
        // The restore refuses a record without a stream place.
        const uint64_t key = record->streamPlace()->streamKey;
        std::printf("%llu %llu %s %u %u\n", static_cast<unsigned long long>(key),
                    static_cast<unsigned long long>(record->size()), name, record->howFound(), record->kind());
    }
    std::fflush(stdout);
    return 0;
}
}  // namespace

const LkspCommand kAvchdCommand{"avchd", "DRIVE OUTDIR", avchd};
