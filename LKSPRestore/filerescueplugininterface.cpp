#include "lksprestore/filerescueplugininterface.h"

#include <chrono>
#include <thread>

FileRescuePluginInterface::FileRescuePluginInterface() = default;

FileRescuePluginInterface::~FileRescuePluginInterface() = default;

void FileRescuePluginInterface::setDriveLetter(const char* drive)
{
    drive_ = drive ? drive : "";
    setCancelFlag(0);
}

void FileRescuePluginInterface::setRunningFileEnd(int running) { runningFileEnd_ = running; }

void FileRescuePluginInterface::setCancelFlag(int flag)
{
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
