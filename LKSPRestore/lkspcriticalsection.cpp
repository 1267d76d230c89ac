/*
 * Forwards Lock and Unlock to the wrapped lock; each Lock needs a matching Unlock.
 */
#include "lksprestore/lkspcriticalsection.h"

LKSPCriticalSection::LKSPCriticalSection() = default;
LKSPCriticalSection::~LKSPCriticalSection() = default;

void LKSPCriticalSection::Lock() { criticalSection_.lock(); }

void LKSPCriticalSection::Unlock() { criticalSection_.unlock(); }
