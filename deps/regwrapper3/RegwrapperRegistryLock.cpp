/*
 * Makes, locks and destroys the one pthread mutex behind the registry, and wraps it in an object
 * that counts the locks it holds. The static s_processLock creates the mutex when it is
 * constructed and destroys it at exit; callers reach it through Process() and pair each successful
 * LockRegistry with an UnlockRegistry.
 */
#include "RegwrapperRegistryLock.h"

#include <new>
#include <pthread.h>

using Regwrapper::ERROR_REGISTRY_MUTEX;
using Regwrapper::ERROR_SUCCESS;
using Regwrapper::LONG;

namespace
{
// Constant initialisation makes this null before any constructor runs, so the first creation can
// test it.
pthread_mutex_t* s_registryMutex = nullptr;
} // namespace

LONG OSCreateRegistryMutex(void** mutex)
{
    if (!mutex)
        return ERROR_REGISTRY_MUTEX;
    if (!s_registryMutex)
    {
        pthread_mutex_t* m = new (std::nothrow) pthread_mutex_t;
        if (!m)
            return ERROR_REGISTRY_MUTEX;
        if (pthread_mutex_init(m, nullptr) != 0)
        {
            delete m;
            return ERROR_REGISTRY_MUTEX;
        }
        s_registryMutex = m;
    }
    *mutex = s_registryMutex;
    return ERROR_SUCCESS;
}

LONG OSLockRegistryMutex(void* mutex)
{
    if (!mutex || pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) != 0)
        return ERROR_REGISTRY_MUTEX;
    return ERROR_SUCCESS;
}

LONG OSUnlockRegistryMutex(void* mutex)
{
    if (!mutex || pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) != 0)
        return ERROR_REGISTRY_MUTEX;
    return ERROR_SUCCESS;
}

LONG OSDestroyRegistryMutex(void* mutex)
{
    if (!mutex)
        return ERROR_REGISTRY_MUTEX;
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(mutex);
    if (pthread_mutex_destroy(m) != 0)
        return ERROR_REGISTRY_MUTEX;
    // Forgotten before the delete, so that a later create makes a new mutex instead of handing out
    // a freed one. A failed destroy returns earlier and leaves both in place.
    if (m == s_registryMutex)
        s_registryMutex = nullptr;
    delete m;
    return ERROR_SUCCESS;
}

namespace
{
RegwrapperRegistryLock s_processLock;
} // namespace

RegwrapperRegistryLock::RegwrapperRegistryLock() : m_mutex(nullptr), m_held(0)
{
    void* mutex = nullptr;
    if (OSCreateRegistryMutex(&mutex) == ERROR_SUCCESS)
        m_mutex = mutex;
}

RegwrapperRegistryLock::~RegwrapperRegistryLock()
{
    void* mutex = m_mutex;
    // Destroying a locked pthread mutex is undefined, so locks still counted are released first.
    for (; m_held > 0; --m_held)
        OSUnlockRegistryMutex(mutex);
    m_mutex = nullptr;
    if (mutex)
        OSDestroyRegistryMutex(mutex);
}

LONG RegwrapperRegistryLock::LockRegistry()
{
    if (!m_mutex)
        return ERROR_SUCCESS;
    LONG rc = OSLockRegistryMutex(m_mutex);
    if (rc == ERROR_SUCCESS)
        ++m_held;
    return rc;
}

LONG RegwrapperRegistryLock::UnlockRegistry()
{
    if (!m_mutex)
        return ERROR_SUCCESS;
    if (m_held == 0)
        return ERROR_REGISTRY_MUTEX;
    // The count drops while the mutex is still held, since another thread may lock and raise it
    // right after the release; a failed unlock puts it back.
    --m_held;
    LONG rc = OSUnlockRegistryMutex(m_mutex);
    if (rc != ERROR_SUCCESS)
        ++m_held;
    return rc;
}

RegwrapperRegistryLock& RegwrapperRegistryLock::Process()
{
    return s_processLock;
}
