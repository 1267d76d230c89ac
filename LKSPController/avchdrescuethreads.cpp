#include "avchdrescuethreads.h"

#include <new>

#include "avchdrescue.h"
#include "lkspworker.h"

namespace {
constexpr const char* kSource = "avchdrescuethreads";
constexpr uint32_t kLineMemory = 30;
constexpr uint32_t kLineUnexpected = 31;

// The engine stores its own LkIOExceptions; anything else is stored here,
// or the poll would take a failed analysis for a finished one.
template <typename Job>
uint32_t runAvchdWorker(const AvchdRescueThreadParam& param, Job job) noexcept
{
    AvchdRescue* engine = param.avchdRescue.get();
    if (!engine) return LkspWorker::kExitNormal;
    auto fail = [engine](const LkIOException& error) {
        engine->setErrDetail(error);
        return error.getErrorCode();
    };
    try {
        job(*engine);
        return LkspWorker::kExitNormal;
    } catch (const LkIOException& error) {
        return error.getErrorCode();
    } catch (const std::bad_alloc&) {
        return fail(LkIOException(LkError::NotEnoughMemory, kSource, kLineMemory));
    } catch (...) {
        return fail(LkIOException(LkError::UnexpectedException, kSource, kLineUnexpected));
    }
}
}  // namespace

uint32_t avchdAnalyzeThread(AvchdRescueThreadParam param) noexcept
{
    return runAvchdWorker(param, [&param](AvchdRescue& engine) { engine.analyzeStreamFile(param.spaceBitmap); });
}

uint32_t avchdRestoreThread(AvchdRescueThreadParam param) noexcept
{
    return runAvchdWorker(param, [&param](AvchdRescue& engine) {
        engine.restoreAvchd(param.streamFiles ? *param.streamFiles : std::vector<std::string>{});
    });
}
