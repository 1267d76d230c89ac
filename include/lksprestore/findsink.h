// Where an engine hands each find once it is settled, that is, once it may
// be listed. The controller gives every engine of a rescue a sink of its own
// and lists finds from what the sinks received, in the order each engine
// settled them; it never reads or locks an engine's own list for that. An
// engine without a sink (a command that prints the engine's own list) hands
// nothing on.
#pragma once

#include "lksprestore/archivefileinfo.h"

class FindSink {
public:
    virtual ~FindSink() = default;

    // Called from the engine's worker, after the find was settled and will
    // not be changed by that engine's writer again.
    virtual void settled(const ArchiveFileInfoPtr& find) = 0;
};
