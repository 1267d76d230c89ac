// The finds one engine has settled, in the order it settled them: the
// engine's worker hands them in, the controller's stepping reads them.
#pragma once

#include <cstddef>
#include <mutex>

#include "lksprestore/findsink.h"

class ReceivedFinds final : public FindSink {
public:
    void settled(const ArchiveFileInfoPtr& find) override;

    // The finds received so far from position `from` on, as a copy, so that
    // the caller reads them while the engine goes on handing in more.
    ArchiveFileInfoList from(size_t from) const;

private:
    mutable std::mutex mutex_;
    ArchiveFileInfoList finds_;
};
