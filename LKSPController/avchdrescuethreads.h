// The two workers that run the AVCHD engine: the analysis (carving streams
// out of the free sectors) and the AVCHD folder rebuild around saved streams.
// Each takes its parameter by value, so it owns its share of the engine, and
// returns LkWorker::kExitNormal or the code of the error that ended it.
// The error is stored in the engine, where the controller's next step finds it;
// no exception leaves them.
#pragma once

#include <cstdint>

#include "lkspcontroller/rescuethreadparams.h"

uint32_t avchdAnalyzeThread(AvchdRescueThreadParam param) noexcept;
uint32_t avchdRestoreThread(AvchdRescueThreadParam param) noexcept;
