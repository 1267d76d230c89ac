// One worker slot of the controller: empty, or holding the worker last
// started in it. A worker that does not end when asked is abandoned: it runs
// on, detached, on the engine its procedure holds, and its owner gives that
// slot's engine up for a new one, so two workers never share an engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "lkspcommon/lkspworker.h"

class WorkerSlot {
public:
    WorkerSlot();
    // Abandons a worker that still runs; nobody waits for it.
    ~WorkerSlot();
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;

    // Runs `procedure` on a new thread (a previous worker that still runs is
    // abandoned). Returns 0, or the system's error code when no thread could be
    // started (the slot is then empty).
    [[nodiscard]] uint32_t start(std::function<uint32_t()> procedure);

    // True while the worker runs; a slot whose worker has ended is emptied.
    bool isRunning();
    // True while the slot holds a worker, ended or not.
    bool isOccupied() const { return worker_ != nullptr; }
    // Waits up to `timeoutMs`; empties the slot and returns true when the
    // worker has ended (or the slot was empty), false when it still runs.
    bool waitFor(uint32_t timeoutMs);
    // Empties the slot without waiting; true when its worker still ran and
    // now runs on detached.
    bool abandon();

private:
    std::unique_ptr<LkWorker> worker_;
};
