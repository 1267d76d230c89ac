// The wizard's one error policy for code the event loop calls: what a handler
// lets out ends that handler, never the program, and is written to the error
// log with the number of the place that caught it.
#pragma once

#include "errorpart.h"
#include "lkspcommon/lkexception.h"

// Where caught errors are reported: the main dialog's error log (tests put a
// recorder in its place).
class ErrorLogWriter {
public:
    virtual ~ErrorLogWriter() = default;

    // Appends a report of `error`, caught at place `part`; never throws.
    virtual void WriteErrorLog(int part, const LkIOException& error) = 0;
    // A report of an exception of another type (part 1001, code 0); never throws.
    virtual void WriteUnknownErrorLog() = 0;
};

// The fence of the wizard's handlers: runs `action` where nothing may pass on
// (a handler the event loop calls) and writes what it throws to `log`: an
// LkIOException with `part`, anything else as an unknown error (part 1001,
// code 0). True when the action ended normally.
template <typename Action>
bool runLogged(ErrorLogWriter& log, int part, Action&& action) noexcept
{
    try {
        action();
        return true;
    } catch (const LkIOException& error) {
        log.WriteErrorLog(part, error);
    } catch (...) {
        log.WriteUnknownErrorLog();
    }
    return false;
}
