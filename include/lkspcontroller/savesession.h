// Saving a list of finds into a destination, the way the wizard and lksp
// both do it: files up to 5 MiB are copied at once, larger ones on the
// background restore worker while the session polls; then, when asked, the
// AVCHD folder is rebuilt around the saved camcorder streams. The client
// names each copy and hears of every copy, failure and progress through
// callbacks.
//
// Each file is copied under a partial name beside its own (partialPathFor)
// and takes its own name only once the copy is whole, never replacing a
// file that is there: a run that ends in the middle of a copy (killed, or
// the machine down) leaves no cut file under a found file's name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lkspcommon/lkexception.h"
#include "lkspcontroller/sessioncontroller.h"

// Files larger than this are copied on the background restore worker.
inline constexpr uint64_t kBackgroundCopyLimit = uint64_t{5} << 20;

// One find on its way to the destination.
struct SaveItem {
    size_t position = 0;  // in the list given to the session
    unsigned index = 0;   // the controller's index of the find
    ArchiveFileInfoPtr record;
    std::string path;     // empty until named
    std::string partial;  // what the copy is written to until it is whole
    bool stream = false;  // a camcorder stream kept for the AVCHD folder
};

// What a failed file leaves the session to do.
enum class AfterFailure {
    Stop,  // save nothing more
    Skip,  // go on with the next file
    Keep,  // the copy is whole (only its aftermath failed): count it as saved
};

struct SaveEvents {
    // Runs before each copy and each poll (the wizard handles its events).
    std::function<void()> pump = [] {};
    std::function<void(int ms)> sleep;
    // Asked before each file and while the AVCHD folder is rebuilt.
    std::function<bool()> stopRequested = [] { return false; };
    // Asked while a background copy runs; when it says stop, the copy is
    // cancelled and, unless it had ended whole, its partial file removed.
    // A partial file is also removed when a failure skips or stops.
    std::function<bool()> stopCopy = [] { return false; };
    // The path `item` is saved to; may throw LkIOException.
    std::function<std::string(const SaveItem& item)> pathFor;
    std::function<void(const SaveItem& item)> saved = [](const SaveItem&) {};
    std::function<void(const SaveItem& item, uint32_t percent)> copyProgress = [](const SaveItem&, uint32_t) {};
    // Once per file that could not be saved; `item.path` may be empty.
    std::function<AfterFailure(const SaveItem& item, const LkIOException& error)> failed;
    std::function<void(uint32_t analysed, uint32_t count, uint32_t output)> avchdProgress = [](uint32_t, uint32_t,
                                                                                               uint32_t) {};
};

// The client's error source and lines for failures that are not the
// controller's own.
struct SaveLines {
    const char* source;
    uint32_t unexpected;       // anything but LkIOException while saving a file
    uint32_t noRecord;         // a listed index with no record
    uint32_t avchdUnexpected;  // anything but LkIOException in the AVCHD step
    uint32_t moveIntoPlace;    // a whole copy that could not take its own name
};

struct SaveOutcome {
    size_t processed = 0;              // files saved or kept
    std::vector<std::string> streams;  // the saved camcorder streams
    bool stopped = false;              // a stop came before the list's end
    bool failed = false;               // a failure stopped the list
};

class LKSP_CONTROLLER_EXPORT SaveSession {
public:
    // `pollMs`: the pause between polls of a background copy or the AVCHD
    // step. `collectStreams`: camcorder streams are set apart for the AVCHD
    // folder.
    SaveSession(SessionController& controller, SaveLines lines, int pollMs, bool collectStreams);

    // Saves the finds `indexes` in order.
    SaveOutcome saveAll(const std::vector<unsigned>& indexes, const SaveEvents& events);

    // The partial name a copy to `path` is written under: a hidden name in
    // the same folder, made from the record's index, never a found file's.
    static std::string partialPathFor(const std::string& path, unsigned index);

    // Rebuilds the AVCHD folder in `folder` around `streams`; a stop
    // request cancels it. Throws LkIOException.
    void rebuildAvchd(const std::string& folder, const std::vector<std::string>& streams, const SaveEvents& events);

private:
    // Whether the saved `item` goes into the AVCHD folder.
    bool collectsForFolder(const SaveItem& item) const;
    // False when a stop ended the copy before it was whole.
    bool copy(SaveItem& item, const SaveEvents& events);
    bool waitForBackgroundCopy(const SaveItem& item, const SaveEvents& events);
    // Gives the whole copy its own name; throws LkIOException.
    void moveIntoPlace(const SaveItem& item) const;

    SessionController& controller_;
    SaveLines lines_;
    int pollMs_;
    bool collectStreams_;
};
