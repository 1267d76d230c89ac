/*
 * Saves a chosen set of finds one after another and can then rebuild an AVCHD folder from the
 * streams among them. Each find is copied under a partial name in its destination folder and
 * renamed once the copy is whole. Small files are copied in the call, larger ones by the
 * controller's worker, which is polled here. The event callbacks choose paths, show progress, ask
 * for stops and decide what follows a failure.
 */
#include "lkspcontroller/savesession.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "lkspcommon/fileio.h"

namespace {
// Runs `step`; anything thrown other than LkIOException becomes one with
// code 0xE0000001 at `line`, so that every failure is reported the same way.
template <typename F>
void runAsLkIO(const char* source, uint32_t line, F step)
{
    try {
        step();
    } catch (const LkIOException&) {
        throw;
    } catch (...) {
        throw LkIOException(ERR_UNEXPECTED_EXCEPTION, source, line);
    }
}
}  // namespace

SaveSession::SaveSession(SessionController& controller, SaveLines lines, int pollMs, bool collectStreams)
    : controller_(controller), lines_(lines), pollMs_(pollMs), collectStreams_(collectStreams)
{
}

// `processed` counts finds saved or kept after a failure, not skipped ones. A stop asked for by
// the user sets `stopped`, while a failure answered with Stop sets `failed`.
SaveOutcome SaveSession::saveAll(const std::vector<unsigned>& indexes, const SaveEvents& events)
{
    SaveOutcome outcome;
    for (size_t position = 0; position < indexes.size() && !outcome.stopped; ++position) {
        if (events.stopRequested()) {
            outcome.stopped = true;
            break;
        }
        SaveItem item;
        item.position = position;
        item.index = indexes[position];
        bool whole = true;
        try {
            runAsLkIO(lines_.source, lines_.unexpected, [&] {
                item.record = controller_.getArchiveFileInfo(item.index);
                if (!item.record) throw LkIOException(LkError::InvalidParameter, lines_.source, lines_.noRecord);
                item.path = events.pathFor(item);
                // Set before the copy starts, so the failure branch knows which file to remove. It
                // is still empty when the record or the path could not be had, and then nothing is
                // deleted.
                item.partial = partialPathFor(item.path, item.index);
                events.pump();
                whole = copy(item, events);
                if (!whole) return;
                moveIntoPlace(item);
                item.stream = collectsForFolder(item);
                events.saved(item);
            });
        } catch (const LkIOException& error) {
            const AfterFailure after = events.failed(item, error);
            if (after == AfterFailure::Keep) {
                // The copy is whole: it takes its name, or stays whole under
                // its partial one when even that fails.
                try {
                    moveIntoPlace(item);
                } catch (const LkIOException&) {
                    item.path = item.partial;
                }
            } else if (!item.partial.empty()) {
                // A file cut short would pass for a rescued one.
                ::unlink(item.partial.c_str());
            }
            if (after == AfterFailure::Stop) {
                outcome.failed = true;
                break;
            }
            if (after == AfterFailure::Skip) continue;
            // The failure may have come before this was worked out above, so it is asked again
            // with the path the file really has now.
            item.stream = collectsForFolder(item);
        }
        if (!whole) {
            outcome.stopped = true;
            break;
        }
        if (item.stream) outcome.streams.push_back(item.path);
        ++outcome.processed;
    }
    return outcome;
}

bool SaveSession::collectsForFolder(const SaveItem& item) const
{
    // A piece of a recording is no whole clip: it stays where it was saved.
    return collectStreams_ && item.record && !item.record->isIncomplete() &&
           controller_.IsAvchdStreamFile(item.index, item.path);
}

// Returns false only when the user stopped a background copy before it was whole, and the partial
// file is then removed. Failures leave as exceptions and are cleaned up in saveAll.
bool SaveSession::copy(SaveItem& item, const SaveEvents& events)
{
    if (item.record->size() <= kBackgroundCopyLimit) {
        controller_.saveFile(item.index, item.partial, 0);
        return true;
    }
    controller_.saveFile(item.index, item.partial, 1);
    if (waitForBackgroundCopy(item, events)) return true;
    ::unlink(item.partial.c_str());
    return false;
}

// "/out/a.jpg" with index 7 gives "/out/.saving-00007.part". The same folder keeps the final
// rename within one directory, and the index keeps the partial names of different finds apart.
std::string SaveSession::partialPathFor(const std::string& path, unsigned index)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    char name[32];
    std::snprintf(name, sizeof name, ".saving-%05u.part", index);
    return folder + name;
}

void SaveSession::moveIntoPlace(const SaveItem& item) const
{
    const int error = renameNoReplace(item.partial.c_str(), item.path.c_str());
    if (error != 0) throw LkIOException(lkErrorFromErrno(error, false), lines_.source, lines_.moveIntoPlace);
}

// The controller's progress call throws the worker's error once it has ended, so a failed copy
// leaves this loop as an exception.
bool SaveSession::waitForBackgroundCopy(const SaveItem& item, const SaveEvents& events)
{
    for (;;) {
        events.pump();
        // Read before the progress: a copy at 100% whose worker has not
        // ended yet is waited for, so that the next copy finds it idle.
        const bool running = controller_.isFileRestoreRunning() != 0;
        const uint32_t percent = controller_.getRestoreFileProgress();
        events.copyProgress(item, percent);
        if (!running && percent >= 100) return true;
        if (events.stopCopy()) {
            controller_.cancel();
            // The copy may have ended whole just before the cancel.
            return controller_.isSavedFileComplete() == 1;
        }
        events.sleep(pollMs_);
    }
}

// Starts the rebuild and polls until both percentages reach 100. The worker gets its own copy of
// the stream list, so it does not depend on the caller's vector.
void SaveSession::rebuildAvchd(const std::string& folder, const std::vector<std::string>& streams,
                               const SaveEvents& events)
{
    runAsLkIO(lines_.source, lines_.avchdUnexpected, [&] {
        controller_.restoreAvchd(folder, std::make_shared<std::vector<std::string>>(streams));
        bool cancelSent = false;
        for (;;) {
            events.pump();
            uint32_t analysed = 0, count = 0, output = 0;
            controller_.getRestoreAvchdProgress(analysed, count, output);
            events.avchdProgress(analysed, count, output);
            // The cancel is sent once and polling goes on, because the worker still has to wind
            // down; the controller reports 100 for both figures after it has ended.
            if (!cancelSent && events.stopRequested()) {
                controller_.cancelRestoreAvchd();
                cancelSent = true;
            }
            if (analysed >= 100 && output >= 100) return;
            events.sleep(pollMs_);
        }
    });
}
