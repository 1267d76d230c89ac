// One worker slot of the controller: empty, or holding the worker last
// started in it. A slot is refilled only once its worker has ended, so two
// workers never share one slot's engine; a worker that does not end when
// asked keeps its slot until someone joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "lkspworker.h"

class WorkerSlot {
public:
    WorkerSlot();
    // Joins a worker that still runs: everything it touches is shared with
    // it, but its engine's owner expects it gone.
    ~WorkerSlot();
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;

    // Waits for the previous worker to end, then runs `procedure` on a new
    // thread. Returns 0, or the system's error code when no thread could be
    // started (the slot is then empty).
    [[nodiscard]] uint32_t start(std::function<uint32_t()> procedure);

    // True while the worker runs; a slot whose worker has ended is emptied.
    bool isRunning();
    // True while the slot holds a worker, ended or not.
    bool isOccupied() const { return worker_ != nullptr; }
    // Waits up to `timeoutMs`; empties the slot and returns true when the
    // worker has ended (or the slot was empty), false when it still runs.
    bool waitFor(uint32_t timeoutMs);
    // Waits for the worker to end, however long it takes, and empties the slot.
    void join();

private:
    std::unique_ptr<LkspWorker> worker_;
};
