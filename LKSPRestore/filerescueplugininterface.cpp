/*
 * Keeps the state a plug-in shares with its caller: the drive, the card, and the cancel and
 * running flags. The card is guarded by a mutex, while cancelling works by raising one flag and
 * polling the other.
 */
#include "lksprestore/filerescueplugininterface.h"

#include <chrono>
#include <thread>

#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kSource = "filerescueplugininterface";
constexpr uint32_t kLineNoCard = 20;
}  // namespace

FileRescuePluginInterface::FileRescuePluginInterface() = default;

FileRescuePluginInterface::~FileRescuePluginInterface() = default;

void FileRescuePluginInterface::setDriveLetter(const char* drive)
{
    drive_ = drive ? drive : "";
    // Clears a cancel left over from an earlier run.
    setCancelFlag(0);
}

void FileRescuePluginInterface::setCard(std::shared_ptr<LkSectorStream> card)
{
    std::lock_guard<std::mutex> guard(cardMutex_);
    card_ = std::move(card);
}

std::shared_ptr<LkSectorStream> FileRescuePluginInterface::getCard() const
{
    std::lock_guard<std::mutex> guard(cardMutex_);
    if (!card_) throw LkIOException(LkError::NotReady, kSource, kLineNoCard);
    // The caller gets its own reference, so the card stays alive even if setCard() replaces it
    // meanwhile.
    return card_;
}

void FileRescuePluginInterface::setRunningFileEnd(int running) { runningFileEnd_ = running; }

void FileRescuePluginInterface::setCancelFlag(int flag)
{
    // Set before the wait, so that running work can see the request and finish; values other than
    // 1 return without waiting.
    cancelFlag_ = flag;
    if (flag != 1) return;
    // The waiting is bounded: a plug-in that never clears the flag must not
    // hang the caller's cancel.
    for (int check = 0; check < kCancelWaitChecks; ++check) {
        if (getRunningFileEnd() != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kCancelWaitMilliseconds));
    }
}

int FileRescuePluginInterface::getCancelFlag() const { return cancelFlag_; }

int FileRescuePluginInterface::getRunningFileEnd() const { return runningFileEnd_; }
