#include "avchdrescuethreads.h"

#include "lkspavchd/avchdrescue.h"
#include "lkspcommon/keptcarddata.h"
#include "lkspcommon/lkspworker.h"

namespace {
constexpr const char* kSource = "avchdrescuethreads";
constexpr uint32_t kLineMemory = 30;
constexpr uint32_t kLineUnexpected = 31;

// The engine stores its own LkIOExceptions; anything else is stored here,
// or the controller's step would take a failed analysis for a finished one.
template <typename Job>
uint32_t runAvchdWorker(const AvchdRescueThreadParam& param, Job job) noexcept
{
    AvchdRescue* engine = param.avchdRescue.get();
    if (!engine) return LkWorker::kExitNormal;
    return runFenced(
        {kSource, kLineMemory, kLineUnexpected}, [&] { job(*engine); },
        [engine](const LkIOException& error) { engine->setErrDetail(error); }, false);
}
}  // namespace

uint32_t avchdAnalyzeThread(AvchdRescueThreadParam param) noexcept
{
    const uint32_t code =
        runAvchdWorker(param, [&param](AvchdRescue& engine) { engine.analyzeStreamFile(param.spaceBitmap); });
    if (param.keptStreamData) param.keptStreamData->discard();
    return code;
}

uint32_t avchdRestoreThread(AvchdRescueThreadParam param) noexcept
{
    return runAvchdWorker(param, [&param](AvchdRescue& engine) {
        engine.restoreAvchd(param.streamFiles ? *param.streamFiles : std::vector<std::string>{});
    });
}
