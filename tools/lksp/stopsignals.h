// SIGINT and SIGTERM for lksp rescue. Both are blocked in every thread and
// taken by a watcher thread of their own, so that they reach the run however
// busy its threads are, a read that hangs included:
//  - the first asks the run to stop (stopRequested), which it does as a
//    cancel at the same moment would;
//  - the second ends the process at once, after the last steps the run has
//    set (scrub the work files, hand the saved files to the user); so does
//    the first when the run shows no sign of life for kStuckRunSeconds
//    after it (a read that hangs on the run's own thread), so that a stop
//    always ends the run within seconds.
// Once stopped, the run ends the process by the signal that stopped it.
#pragma once

#include <functional>

class StopSignals {
public:
    // Longer than a cancel waits for the workers that do not end (5 s).
    static constexpr int kStuckRunSeconds = 7;

    // Blocks the two signals in the calling thread, and so in every thread
    // it starts later, and starts the watcher. Once per process, before any
    // other thread starts.
    static void watch();

    // The run's sign of life, given by its loops at every pass.
    static void alive();

    // While one lives, the run is in a step that does not read the card
    // (hashing what was saved, scrubbing the work folder): however long it
    // takes, it is not taken for a run that hangs.
    class OffCardStep {
    public:
        OffCardStep();
        ~OffCardStep();
        OffCardStep(const OffCardStep&) = delete;
        OffCardStep& operator=(const OffCardStep&) = delete;
    };

    // True once a signal asked the run to stop.
    static bool stopRequested();
    // The number of signals taken so far.
    static int count();
    // The signal that asked the run to stop; 0 while none came.
    static int signal();

    // What the second signal runs on the watcher thread before it ends the
    // process; replaced by each call, removed by an empty function.
    static void setLastSteps(std::function<void()> steps);

    // Parks the calling thread for good while the second signal ends the
    // process, so that the run does nothing more meanwhile (no file saved
    // or named after the last steps have looked); returns at once otherwise.
    static void holdIfEnding();

    // Sends `signal` to the process and waits until the watcher has taken
    // it, so that the caller sees it as it would a signal from outside.
    static void raiseAndWait(int signal);

    // Ends the process by the signal that stopped the run, as that signal
    // would have; returns when none came.
    static void endByStopSignal();
};
