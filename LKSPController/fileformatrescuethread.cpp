#include "lkspcontroller/fileformatrescuethread.h"

#include "lksprestore/archivefilecontrol.h"
#include "lkspsignature/fileformatrescue.h"
#include "lkspcommon/keptcarddata.h"
#include "lkspcommon/lkspworker.h"

namespace {
constexpr const char* kSource = "fileformatrescuethread";
constexpr uint32_t kLineMemory = 60;
constexpr uint32_t kLineUnexpected = 62;

constexpr WorkerFenceSite kSite{kSource, kLineMemory, kLineUnexpected};
}  // namespace

FileFormatRescueThread::FileFormatRescueThread() = default;
FileFormatRescueThread::~FileFormatRescueThread() = default;

uint32_t FileFormatRescueThread::run(FileFormatRescueThreadParam param) noexcept
{
    const std::shared_ptr<FileFormatRescue> engine = std::move(param.fileFormatRescue);
    if (!engine) return LkWorker::kExitNormal;
    const uint32_t code = runFenced(
        kSite, [&] { engine->execute(); }, [&](const LkIOException& error) { engine->setErrDetail(error); });
    if (param.keptCardData) param.keptCardData->discard();
    return code;
}

uint32_t FileFormatRescueThread::restoreFile(FileRestoreThreadParam param) noexcept
{
    if (!param.restoreFileInfo) return LkWorker::kExitNormal;
    ArchiveFileControl& control = *param.restoreFileInfo;
    return runFenced(
        kSite,
        [&] {
            control.setCancel(0);
            control.setRestoreProgress(0);
            control.restoreFile(param.fileIndex, param.filePath);
        },
        [&](const LkIOException& error) {
            if (param.setErrDetail) param.setErrDetail(error);
        });
}
