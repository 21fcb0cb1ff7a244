/* Operating-system portability layer of the token library.
   Every function named OS... is exported with C linkage. Results are PKCS#11
   numbers so that the mutex functions can serve directly as the mutex callbacks
   of CK_C_INITIALIZE_ARGS: CKR_OK (0), CKR_FUNCTION_FAILED (6),
   CKR_ARGUMENTS_BAD (7), CKR_MUTEX_BAD (0x1A0). */
#ifndef DUNVALE_OSLAYER_H
#define DUNVALE_OSLAYER_H

#include "pkcs11.h"

#include <stdio.h>
#include <time.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define DUNVALE_OS_EXPORT __attribute__((visibility("default")))

/* Time-out value meaning "no limit". */
#define OS_INFINITE 0xFFFFFFFFUL
/* Index reported by a wait that timed out (all bits set). */
#define OS_WAIT_TIMEOUT_INDEX ((CK_ULONG)-1)

#ifdef __cplusplus
extern "C"
{
#endif

    /* A recursive mutex; plain void* so that the functions match CK_CREATEMUTEX and friends. */
    typedef void* OSMUTEX;
    typedef struct OSEventObject* OSEVENT;
    /* The POSIX thread id of a thread made by OSCreateThread. Never dereferenced. */
    typedef struct OSThreadObject* OSTHREAD;
    /* A dlopen handle. */
    typedef void* OSLIBRARY;
    typedef void* (*OSTHREADSTART)(void* argument);

    /* Copy of the name set by OSSetLibraryName (at most 127 characters), or null. */
    extern DUNVALE_OS_EXPORT const char* OSLibraryName;
    /* Non-zero while the token library is being unloaded. Written only by the unload
       path, when no other thread of the library runs. */
    extern DUNVALE_OS_EXPORT unsigned char OSLibraryTerminating;

    /* Libraries. A null handle or (void*)-1 (the "not loaded" mark some callers keep)
       is never handed to the loader: dlsym would read them as RTLD_DEFAULT/RTLD_NEXT. */
    DUNVALE_OS_EXPORT CK_RV OSLoadLibrary(const char* fileName, OSLIBRARY* library);
    DUNVALE_OS_EXPORT CK_RV OSFreeLibrary(OSLIBRARY library);
    DUNVALE_OS_EXPORT void OSFreeLibraryAndExitThread(OSLIBRARY library, CK_ULONG exitValue);
    DUNVALE_OS_EXPORT void* OSGetProcAddress(OSLIBRARY library, const char* name);
    DUNVALE_OS_EXPORT CK_RV OSSetLibraryName(const char* name);

    /* Mutexes: recursive; lock as often as you unlock from the same thread. */
    DUNVALE_OS_EXPORT CK_RV OSCreateMutex(OSMUTEX* mutex);
    DUNVALE_OS_EXPORT CK_RV OSCreateNamedMutex(OSMUTEX* mutex, const char* name);
    DUNVALE_OS_EXPORT CK_RV OSCreateGlobalMutex(OSMUTEX* mutex, const char* name, bool* existed);
    DUNVALE_OS_EXPORT CK_RV OSDestroyMutex(OSMUTEX mutex);
    DUNVALE_OS_EXPORT CK_RV OSLockMutex(OSMUTEX mutex);
    DUNVALE_OS_EXPORT CK_RV OSUnlockMutex(OSMUTEX mutex);
    DUNVALE_OS_EXPORT CK_RV OSDestroyNamedMutex(OSMUTEX mutex);
    DUNVALE_OS_EXPORT CK_RV OSLockNamedMutex(OSMUTEX mutex);
    DUNVALE_OS_EXPORT CK_RV OSUnlockNamedMutex(OSMUTEX mutex);

    /* Threads. A thread must be waited for (OSWaitForThreadTimeout or OSDestroyThread)
       exactly once. */
    DUNVALE_OS_EXPORT CK_RV OSCreateThread(OSTHREAD* thread, OSTHREADSTART start, void* argument);
    DUNVALE_OS_EXPORT CK_RV OSDestroyThread(OSTHREAD thread, CK_ULONG timeoutMs);
    DUNVALE_OS_EXPORT CK_RV OSWaitForThreadTimeout(OSTHREAD thread, CK_ULONG timeoutMs);
    DUNVALE_OS_EXPORT void OSExitThread(CK_ULONG exitValue);
    DUNVALE_OS_EXPORT CK_ULONG OSGetCurrentProcessId(void);
    DUNVALE_OS_EXPORT CK_ULONG OSGetCurrentThreadId(void);

    /* Win32-style events. A signal releases the waits present at that moment; what a
       wait was given stays given even if the event is reset before it runs. A set of
       an auto-reset event releases exactly one wait, or leaves the event signalled.
       Waits for all look only at the states, so a pulse does not release them. */
    DUNVALE_OS_EXPORT CK_RV OSCreateEvent(OSEVENT* event);
    DUNVALE_OS_EXPORT CK_RV OSCreateEventAutoReset(OSEVENT* event);
    DUNVALE_OS_EXPORT CK_RV OSOpenGlobalEvent(OSEVENT* event, const char* name);
    DUNVALE_OS_EXPORT CK_RV OSCreateGlobalEvent(OSEVENT* event, const char* name);
    /* Safe while woken waits are still leaving the event: the memory goes when the
       last of them has unlinked. A wait still blocked on it ends with failure (unless
       another of its events is signalled). The handle must not be used afterwards. */
    DUNVALE_OS_EXPORT CK_RV OSDestroyEvent(OSEVENT event);
    DUNVALE_OS_EXPORT CK_RV OSSetEvent(OSEVENT event);
    DUNVALE_OS_EXPORT CK_RV OSResetEvent(OSEVENT event);
    DUNVALE_OS_EXPORT CK_RV OSPulseEvent(OSEVENT event);
    /* Wait for any of the events; the lowest signalled index wins. */
    DUNVALE_OS_EXPORT CK_RV OSWaitForEvents(const OSEVENT* events, CK_ULONG count, CK_ULONG* index);
    /* As OSWaitForEvents; when the time runs out: CKR_OK with OS_WAIT_TIMEOUT_INDEX.
       A time-out of 0 only looks; OS_INFINITE waits without limit. */
    DUNVALE_OS_EXPORT CK_RV OSWaitForEventsTimeout(const OSEVENT* events, CK_ULONG count, CK_ULONG timeoutMs,
                                                   CK_ULONG* index);

    /* Files. */
    DUNVALE_OS_EXPORT FILE* OSFileOpen(const char* path, const char* mode);
    /* Appends the text (without its terminating zero) to a regular file, creating it
       with mode 0600; refuses symbolic links and other non-regular files. */
    DUNVALE_OS_EXPORT CK_RV OSFileAppend(const char* path, const char* text);
    /* Always 0 on this platform. */
    DUNVALE_OS_EXPORT CK_RV OSFileExists(const char* path);
    DUNVALE_OS_EXPORT void OSShowMessage(const char* caption, const char* text);
    /* Always CKR_FUNCTION_FAILED on this platform. */
    DUNVALE_OS_EXPORT CK_RV OSSpawnProcess(const char* path, const char* arguments);

    /* Time, randomness, sleeping, sessions. */
    DUNVALE_OS_EXPORT CK_RV OSGmTime(struct tm* out, time_t value);
    DUNVALE_OS_EXPORT CK_RV OSLocalTime(struct tm* out, time_t value);
    /* CKR_OK with the buffer full of random bytes from OpenSSL's generator (also for a
       null buffer or a length of 0, which do nothing). CKR_FUNCTION_FAILED when the
       generator fails: the buffer is zeroed and must not be used, and the caller fails
       the operation that needed the bytes. There is no weaker fallback. */
    DUNVALE_OS_EXPORT CK_RV OSGenerateRandom(void* buffer, CK_ULONG length);
    DUNVALE_OS_EXPORT void OSSleep(CK_ULONG milliseconds);
    /* The caller's login session: always 0 and not remote on this platform. */
    DUNVALE_OS_EXPORT CK_ULONG OSGetCurrentSessionId(bool* remote);

    /* Writes "v0:<pid>:" and the formatted text to standard output, without a line end. */
    void log_printf_v0(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}

/* The event engine behind the exported event functions. */
namespace oslayer
{
// Result of WaitForMultipleObjects besides an index.
constexpr long WaitFailed = -1;
constexpr long WaitTimedOut = -2;

OSEVENT CreateEvent(bool manualReset);
void DestroyEvent(OSEVENT event);
void SetEvent(OSEVENT event);
void ResetEvent(OSEVENT event);
void PulseEvent(OSEVENT event);
// Wait for any (lowest signalled index) or for all (result 0) of the events.
long WaitForMultipleObjects(unsigned long count, const OSEVENT* events, bool waitAll,
                            unsigned long timeoutMs);
// Number of waits now registered on the event (for diagnostics and tests).
unsigned long WaiterCount(OSEVENT event);
// Tests only: called by a wait after it found nothing signalled, just before it sleeps.
void SetBeforeSleepHook(void (*hook)());
} // namespace oslayer
#endif

#endif
