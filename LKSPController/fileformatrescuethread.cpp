#include "fileformatrescuethread.h"

#include <new>

#include "archivefilecontrol.h"
#include "fileformatrescuelines.h"
#include "fileformatrescue.h"
#include "lkspworker.h"

namespace {
constexpr const char* kSource = "fileformatrescuethread";
constexpr uint32_t kLineMemory = 60;
constexpr uint32_t kLineUnexpected = 62;

// Runs `job`; an error that ends it goes to `store` and becomes the exit value.
template <class Job, class Store>
uint32_t runWorker(Job job, Store store) noexcept
{
    auto fail = [&](const LkIOException& error) {
        try {
            store(error);
        } catch (...) {
        }
        return error.getErrorCode();
    };
    try {
        job();
        return LkspWorker::kExitNormal;
    } catch (const LkIOException& error) {
        return fail(error);
    } catch (const std::bad_alloc&) {
        return fail(LkIOException(LkError::NotEnoughMemory, kSource, kLineMemory));
    } catch (...) {
        return fail(LkIOException(LkError::UnexpectedException, kSource, kLineUnexpected));
    }
}
}  // namespace

FileFormatRescueThread::FileFormatRescueThread() = default;
FileFormatRescueThread::~FileFormatRescueThread() = default;

uint32_t FileFormatRescueThread::run(FileFormatRescueTheradParam param) noexcept
{
    const std::shared_ptr<FileFormatRescue> engine = std::move(param.fileFormatRescue);
    if (!engine) return LkspWorker::kExitNormal;
    return runWorker([&] { engine->execute(); }, [&](const LkIOException& error) { engine->setErrDetail(error); });
}

uint32_t FileFormatRescueThread::restoreFile(FileRestoreThreadParam param) noexcept
{
    if (!param.restoreFileInfo) return LkspWorker::kExitNormal;
    ArchiveFileControl& control = *param.restoreFileInfo;
    return runWorker(
        [&] {
            control.setCancel(0);
            control.setRestoreProgress(0);
            control.restoreFile(param.fileIndex, param.filePath);
        },
        [&](const LkIOException& error) {
            if (param.setErrDetail) param.setErrDetail(error);
        });
}
