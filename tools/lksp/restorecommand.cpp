// lksp restore DRIVE INDEX OUT: runs the FAT/exFAT analysis of the card and
// restores its found file number INDEX (counted from 0, in the order lksp
// fatscan lists them) to OUT.
// lksp restore DRIVE --restore-all DIR: restores every listed file that is
// not hidden into DIR as NNNNN-NAME (NNNNN its number, NAME its restore file
// name with control characters, backslashes and broken UTF-8 replaced by
// '_', so that finds of the same name do not replace one another and no
// card name can steer the terminal) and prints one tab-separated line per
// file:
//   number  size  restore-kind  output-name  ok|zero-filled N|error CODE
// where "zero-filled N": the file was restored, but N of its sectors could
// not be read and hold zeros (said on standard error too). The exit status
// is 0 when every file was restored whole, 1 otherwise; so too for a single
// restore whose file holds such sectors.
// A file that already exists (OUT, or a name in DIR) is never replaced: it
// is refused with code 80. Nothing is written to the card.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "lksprestore/archivefilecontrol.h"
#include "command.h"
#include "lkspfatrescue/fatrescue.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "rescueoutput.h"

namespace {
constexpr const char* kSource = "lksp";
constexpr uint32_t kLineOutputFolder = 60;
constexpr uint32_t kLineOutputFile = 61;
constexpr const char* kRestoreAll = "--restore-all";

void makeOutputFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder))
        throw LkIOException(lkErrorFromErrno(error ? error.value() : ENOTDIR, false), kSource, kLineOutputFolder);
}

// The number and restore name of a find, as one file name of DIR.
std::string numberedName(const ArchiveFileControl& control, uint32_t index)
{
    char number[16];
    std::snprintf(number, sizeof number, "%05u-", index);
    return number + safeComponentText(std::filesystem::path(control.getRestoreFileName(index)).filename().string());
}

// Creates the empty output file (mode 0600, no link followed) that the
// restore then fills, so that nothing already there is replaced.
void createNewOutput(const std::string& path)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0) {
        ::close(file);
        return;
    }
    const int error = errno;
    std::fprintf(stderr, "lksp restore: %s: %s\n", safeComponentText(path).c_str(), std::strerror(error));
    throw LkIOException(lkErrorFromErrno(error, false), kSource, kLineOutputFile);
}

// A restored file holding sectors the card could not give (saved as zeros)
// is no whole file: said on standard error; true for such a file.
bool reportZeroFilled(const ARCHIVE_FILE_INFO& record, const std::string& name)
{
    if (record.zeroFilled() == 0) return false;
    std::fprintf(stderr, "lksp restore: %s: %llu unreadable sectors restored as zeros\n", name.c_str(),
                 static_cast<unsigned long long>(record.zeroFilled()));
    return true;
}

int restoreAll(ArchiveFileControl& control, const ArchiveFileInfoList& records, const std::string& folder)
{
    makeOutputFolder(folder);
    control.setTempFolder(folder.c_str());
    int failed = 0;
    for (uint32_t index = 0; index < records.size(); ++index) {
        const ArchiveFileInfoPtr& record = records[index];
        if (!record || record->isHidden()) continue;
        std::string name = "-";
        std::string created;
        uint32_t code = LkError::None;
        try {
            name = numberedName(control, index);
            std::string path = (std::filesystem::path(folder) / name).string();
            createNewOutput(path);
            created = path;
            control.restoreFile(index, path);
        } catch (const LkIOException& error) {
            code = error.getErrorCode();
            // A file cut short would pass for a restored one.
            if (!created.empty()) ::unlink(created.c_str());
        }
        std::printf("%u\t%llu\t%u\t%s\t", index, static_cast<unsigned long long>(record->size()), record->kind(),
                    name.c_str());
        if (code != LkError::None) {
            std::printf("error %u\n", code);
            ++failed;
        } else if (reportZeroFilled(*record, name)) {
            std::printf("zero-filled %llu\n", static_cast<unsigned long long>(record->zeroFilled()));
            ++failed;
        } else {
            std::printf("ok\n");
        }
    }
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

int restore(const std::vector<std::string>& args)
{
    if (args.size() != 3) return 64;
    const bool all = args[1] == kRestoreAll;
    unsigned long long index = 0;
    if (!all && (!parseUnsigned(args[1], index) || index > UINT32_MAX)) return 64;

    const std::string& drive = args[0];
    const std::shared_ptr<LkSectorStream> card = openCard("restore", drive);
    const auto fatRescue = std::make_shared<FATRescue>(card, drive);
    fatRescue->analyzeRescueLevel();
    const ArchiveFileInfoListPtr records = fatRescue->getArchiveFileVector();

    ArchiveFileControl control;
    control.init(card, drive, nullptr, makeRestoreClusterMap(fatRescue), 0);
    control.setArchiveFileList(records);
    if (all) return records ? restoreAll(control, *records, args[2]) : 0;
    std::string path = args[2];
    createNewOutput(path);
    try {
        control.restoreFile(static_cast<uint32_t>(index), path);
    } catch (const LkIOException&) {
        // A file cut short (or left empty) would pass for a restored one.
        ::unlink(path.c_str());
        throw;
    }
    const ArchiveFileInfoPtr record = (*records)[static_cast<uint32_t>(index)];
    return record && reportZeroFilled(*record, safeComponentText(path)) ? 1 : 0;
}
}  // namespace

const LkspCommand kRestoreCommand{"restore", "DRIVE INDEX OUT | DRIVE --restore-all DIR", restore};
