#include "workerslot.h"

#include <utility>

WorkerSlot::WorkerSlot() = default;

WorkerSlot::~WorkerSlot() { join(); }

uint32_t WorkerSlot::start(std::function<uint32_t()> procedure)
{
    join();
    auto worker = std::make_unique<LkspWorker>();
    const uint32_t code = worker->start(std::move(procedure));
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

void WorkerSlot::join()
{
    if (!worker_) return;
    // LkspWorker waits with a time-out only; a day per round is "forever".
    constexpr uint32_t kRoundMs = 24u * 3600u * 1000u;
    while (!worker_->wait(kRoundMs)) {
    }
    worker_.reset();
}
