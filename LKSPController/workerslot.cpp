/*
 * Keeps at most one worker in worker_, where null means an empty slot; isRunning and waitFor empty
 * it themselves once they see that the worker has ended.
 */
#include "lkspcontroller/workerslot.h"

#include <utility>

WorkerSlot::WorkerSlot() = default;

WorkerSlot::~WorkerSlot() { abandon(); }

uint32_t WorkerSlot::start(std::function<uint32_t()> procedure)
{
    abandon();
    auto worker = std::make_unique<LkWorker>();
    const uint32_t code = worker->start(std::move(procedure));
    // A failed start leaves the slot empty, since abandon has already cleared it.
    if (code == 0) worker_ = std::move(worker);
    return code;
}

bool WorkerSlot::isRunning()
{
    if (!worker_) return false;
    if (worker_->isRunning()) return true;
    worker_.reset();
    return false;
}

bool WorkerSlot::waitFor(uint32_t timeoutMs)
{
    if (!worker_) return true;
    if (!worker_->wait(timeoutMs)) return false;
    worker_.reset();
    return true;
}

bool WorkerSlot::abandon()
{
    // Asked before the reset, because the answer goes with the worker.
    const bool running = isRunning();
    // LkWorker detaches a thread that still runs.
    worker_.reset();
    return running;
}
