// lksp fatscan DRIVE [--archive DIR LIMIT]: the FAT12/16/32 or exFAT analysis
// of a card, the analyser chosen as the FAT rescue facade chooses it. Prints "level: N", "records: N", then one
// tab-separated line per found file (a line "note: TEXT" comes first when the FAT12/16/32 analysis says why it gave a
// FAT volume level 0):
//   state  kind  size  first-cluster  clusters  archive-offset  name  long-name
// (archive-offset "-" for a record that is not in the archive; control
// characters in names as \xNN). With --archive the listed files are copied
// into DIR/FAT0001.BIN, at most LIMIT bytes, before the records are printed,
// and "archived: N", "left on card: N", "failed: N", "zero-filled: N" follow
// the level; the last counts the files archived with sectors the card could
// not give (saved as zeros), each also named on standard error, and makes
// the exit status 1. An existing DIR/FAT0001.BIN is never replaced: it is
// refused with code 80 before the card is read.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lkspfatrescue/analyzerfactory.h"
#include "lksprestore/archivefile.h"
#include "lkspfatrescue/bootrecordanalysis.h"
#include "command.h"
#include "lkspfatrescue/exfatrescue.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspfatrescue/stdfatrescue.h"

namespace {
constexpr const char* kSource = "lksp";
constexpr uint32_t kLineArchiveExists = 70;
constexpr uint32_t kLineArchiveFolder = 71;

// The folder must be there before the card is read. The archive writer
// replaces its archive; one that is already there may be another run's, or
// anything else of the user's.
void checkArchiveFolder(const std::string& folder)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        std::fprintf(stderr, "lksp fatscan: %s is not a folder\n", folder.c_str());
        throw LkIOException(LkError::PathNotFound, kSource, kLineArchiveFolder);
    }
    const std::string path = folder + "/" + ArchiveFile::name(ArchiveFile::kFatPattern);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return;
    std::fprintf(stderr, "lksp fatscan: %s already exists\n", path.c_str());
    throw LkIOException(LkError::FileExists, kSource, kLineArchiveExists);
}

// Control characters of card names would break the line format.
std::string printable(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void printRecord(const ARCHIVE_FILE_INFO& record)
{
    const std::optional<ArchivedCopy> copy = record.archivedCopy();
    const ClusterList empty;
    const ClusterList& clusters = record.clusters() ? *record.clusters() : empty;
    const std::string offset = copy ? std::to_string(copy->offset) : "-";
    std::printf("%u\t%u\t%llu\t%u\t%zu\t%s\t%s\t%s\n", record.howFound(), record.kind(),
                static_cast<unsigned long long>(record.size()), clusters.empty() ? 0u : clusters.front(),
                clusters.size(), offset.c_str(), printable(record.shortName()).c_str(),
                printable(record.longName()).c_str());
}

// Prints what an analyser's analysis found, after its archive writing when
// an archive folder is given.
template <typename Analyser>
int report(Analyser& rescue, E_RESCUE_LEVEL level, const std::string* archiveFolder, unsigned long long limit)
{
    std::printf("level: %u\n", level);
    if (archiveFolder) {
        rescue.setTempFolder(archiveFolder->c_str());
        rescue.setArchiveFileInfo(static_cast<uint32_t>(limit), 1);
        rescue.execute(1);
        const FATArchiveWriter::Summary summary = rescue.getArchiveSummary();
        std::printf("archived: %u\nleft on card: %u\nfailed: %u\n", summary.archived, summary.leftOnCard,
                    summary.failed);
    }
    const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();
    unsigned zeroFilled = 0;
    if (archiveFolder && records) {
        for (const ArchiveFileInfoPtr& record : *records) {
            if (!record || record->zeroFilled() == 0) continue;
            ++zeroFilled;
            std::fprintf(stderr, "lksp fatscan: %s: %llu unreadable sectors archived as zeros\n",
                         printable(record->longName()[0] ? record->longName() : record->shortName()).c_str(),
                         static_cast<unsigned long long>(record->zeroFilled()));
        }
        std::printf("zero-filled: %u\n", zeroFilled);
    }
    std::printf("records: %zu\n", records ? records->size() : 0);
    if (records)
        for (const ArchiveFileInfoPtr& record : *records) printRecord(*record);
    std::fflush(stdout);
    return zeroFilled == 0 ? 0 : 1;
}

void printNote(const StdFATRescue& rescue)
{
    const std::string note = rescue.getAnalysisNote();
    if (!note.empty()) std::printf("note: %s\n", note.c_str());
}

int fatscan(const std::vector<std::string>& args)
{
    const bool archive = args.size() == 4 && args[1] == "--archive";
    if (args.size() != 1 && !archive) return 64;
    unsigned long long limit = 0;
    if (archive && (!parseUnsigned(args[3], limit) || limit > UINT32_MAX)) return 64;
    const std::string* archiveFolder = archive ? &args[2] : nullptr;
    if (archiveFolder) checkArchiveFolder(*archiveFolder);

    const std::shared_ptr<LkSectorStream> card = openCard("fatscan", args[0]);
    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
    BootRecordAnalysis analysis(*card);
    uint32_t found = BootRecordAnalysis::kNothingUsable;
    try {
        found = analysis.analyze(mbr, pbr, bsr);
    } catch (const LkIOException& error) {
        // An unsupported partition type, a medium of another sector size or
        // an unreadable boot record: nothing usable, as for the facade.
        if (!meansNothingUsable(error.getErrorCode())) throw;
        std::printf("level: 0\nrecords: 0\n");
        return 0;
    }

    // The analysers the facade would run, in its order; the last one's
    // result is reported whatever its level.
    const std::vector<FileSystemKind> kinds = analyzersToRun(found);
    for (size_t i = 0; i < kinds.size(); ++i) {
        const bool last = i + 1 == kinds.size();
        if (kinds[i] == FileSystemKind::Fat) {
            StdFATRescue rescue(card, mbr, pbr);
            const E_RESCUE_LEVEL level = rescue.analyzeRescueLevel();
            printNote(rescue);
            if (level != RESCUE_LEVEL_NONE || last) return report(rescue, level, archiveFolder, limit);
        } else {
            ExFATRescue rescue(card, mbr, bsr);
            const E_RESCUE_LEVEL level = rescue.analyzeRescueLevel();
            if (level != RESCUE_LEVEL_NONE || last) return report(rescue, level, archiveFolder, limit);
        }
    }
    return 0;  // not reached: analyzersToRun names at least one analyser
}
}  // namespace

const LkspCommand kFatScanCommand{"fatscan", "DRIVE [--archive DIR LIMIT]", fatscan};
