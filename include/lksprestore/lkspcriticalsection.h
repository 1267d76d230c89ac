// The re-entrant lock that guards an analyser's found-file list. Defined once,
// in the restore library. Only the analyser that owns it takes it: its finds
// reach the controller through a find sink, never through its list.
#pragma once

#include <mutex>

#include "lkspcommon/lkspexport.h"

class LKSP_RESTORE_EXPORT LKSPCriticalSection {
public:
    LKSPCriticalSection();
    virtual ~LKSPCriticalSection();
    LKSPCriticalSection(const LKSPCriticalSection&) = delete;
    LKSPCriticalSection& operator=(const LKSPCriticalSection&) = delete;

    void Lock();
    void Unlock();

private:
    std::recursive_mutex criticalSection_;
};

// Holds a critical section for one scope, so that an exception cannot leave
// it locked.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(LKSPCriticalSection& section) : section_(section) { section_.Lock(); }
    ~CriticalSectionLock() { section_.Unlock(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    LKSPCriticalSection& section_;
};
