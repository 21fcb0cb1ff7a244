// The registry mutex: one plain (non-recursive) mutex per process that every
// registry operation holds for its whole duration.
#pragma once

#include "Regwrapper.h"

// Each returns 0, or 416 when the mutex cannot be made, locked, unlocked or
// destroyed (also for a null mutex). OSCreateRegistryMutex hands out the same
// mutex to every caller until it is destroyed.
Regwrapper::LONG OSCreateRegistryMutex(void** mutex);
Regwrapper::LONG OSLockRegistryMutex(void* mutex);
Regwrapper::LONG OSUnlockRegistryMutex(void* mutex);
Regwrapper::LONG OSDestroyRegistryMutex(void* mutex);

class RegwrapperRegistryLock
{
  public:
    RegwrapperRegistryLock();
    ~RegwrapperRegistryLock();
    RegwrapperRegistryLock(const RegwrapperRegistryLock&) = delete;
    RegwrapperRegistryLock& operator=(const RegwrapperRegistryLock&) = delete;

    // Without a mutex (before the static initialiser ran, or after the
    // destructor) both do nothing and succeed.
    Regwrapper::LONG LockRegistry();
    Regwrapper::LONG UnlockRegistry();

    // The process-wide lock, made by a static initialiser.
    static RegwrapperRegistryLock& Process();

  private:
    void* m_mutex;
    unsigned m_held;
};
