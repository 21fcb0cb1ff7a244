// Libraries, mutexes, threads, files, time, random bytes and the rest of the
// portability layer (the events are in OSEvents.cpp).
#include "OSLayer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <new>

// OSCreateThread and ToThread carry the id through a pointer-sized handle and back. A wider id
// would lose bits on the way, and the join or cancel would then act on a wrong id.
static_assert(sizeof(pthread_t) <= sizeof(OSTHREAD), "a thread id must fit in a handle");

namespace
{
// Storage behind OSLibraryName. The next OSSetLibraryName overwrites it in place, so a pointer
// read earlier then shows the new text.
char g_libraryName[128];

bool IsLibraryHandle(OSLIBRARY library)
{
    return library != nullptr && library != reinterpret_cast<void*>(-1);
}

pthread_t ToThread(OSTHREAD thread)
{
    return static_cast<pthread_t>(reinterpret_cast<uintptr_t>(thread));
}

// Maps a pthread error number to a PKCS#11 result. Only EINVAL means a bad mutex; EPERM, for
// instance, which a recursive mutex gives when a thread unlocks what it does not hold, becomes
// CKR_FUNCTION_FAILED.
CK_RV MutexResult(int rc)
{
    if (rc == 0)
        return CKR_OK;
    return rc == EINVAL ? CKR_MUTEX_BAD : CKR_FUNCTION_FAILED;
}
} // namespace

extern "C"
{
    const char* OSLibraryName = nullptr;
    unsigned char OSLibraryTerminating = 0;

    // RTLD_NOW resolves the library's undefined functions during the load, so a missing one fails
    // here and not at some later call. After a failed load the caller's handle is null, which
    // OSFreeLibrary and OSGetProcAddress both tolerate.
    CK_RV OSLoadLibrary(const char* fileName, OSLIBRARY* library)
    {
        if (!fileName || !library)
            return CKR_ARGUMENTS_BAD;
        *library = dlopen(fileName, RTLD_NOW);
        if (!*library)
        {
            dlerror(); // drop the loader's text so that it does not show up in a later query
            return CKR_FUNCTION_FAILED;
        }
        return CKR_OK;
    }

    // Succeeds without doing anything for a handle that marks "not loaded", so cleanup code can
    // call it whether or not the load worked.
    CK_RV OSFreeLibrary(OSLIBRARY library)
    {
        if (IsLibraryHandle(library))
            dlclose(library);
        return CKR_OK;
    }

    // The thread must not hold the last reference to the library that contains
    // this function: dlclose would unmap the code it returns to.
    void OSFreeLibraryAndExitThread(OSLIBRARY library, CK_ULONG exitValue)
    {
        // Has to come first, because pthread_exit does not return.
        OSFreeLibrary(library);
        pthread_exit(reinterpret_cast<void*>(exitValue));
    }

    void* OSGetProcAddress(OSLIBRARY library, const char* name)
    {
        if (!IsLibraryHandle(library) || !name)
            return nullptr;
        // A symbol whose address is null is reported just like a missing one. The dlerror call
        // discards the loader's text, as in OSLoadLibrary.
        void* address = dlsym(library, name);
        if (!address)
            dlerror();
        return address;
    }

    CK_RV OSSetLibraryName(const char* name)
    {
        if (!name || !*name)
        {
            OSLibraryName = nullptr;
            return CKR_OK;
        }
        // strncpy writes no terminator when the name fills the space, hence the explicit zero
        // below. A name of 200 characters is cut to its first 127.
        std::strncpy(g_libraryName, name, sizeof g_libraryName - 1);
        g_libraryName[sizeof g_libraryName - 1] = '\0';
        OSLibraryName = g_libraryName;
        return CKR_OK;
    }

    CK_RV OSCreateMutex(OSMUTEX* mutex)
    {
        if (!mutex)
            return CKR_ARGUMENTS_BAD;
        *mutex = nullptr;
        // The handle is the address of this heap object, which stays in place until OSDestroyMutex
        // deletes it. The nothrow form turns a lack of memory into a result code, since an
        // exception must not reach C callers.
        auto* m = new (std::nothrow) pthread_mutex_t;
        if (!m)
            return CKR_FUNCTION_FAILED;
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        // Without this type, a thread that locks again what it already holds could block on
        // itself.
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        const int rc = pthread_mutex_init(m, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (rc != 0)
        {
            delete m;
            return CKR_FUNCTION_FAILED;
        }
        *mutex = m;
        return CKR_OK;
    }

    // The name is ignored: two calls with the same name give two unrelated mutexes, each private
    // to this process.
    CK_RV OSCreateNamedMutex(OSMUTEX* mutex, const char*)
    {
        return OSCreateMutex(mutex);
    }

    // Each call makes a new mutex, so existed is always reported as false, even when the creation
    // then fails.
    CK_RV OSCreateGlobalMutex(OSMUTEX* mutex, const char*, bool* existed)
    {
        if (existed)
            *existed = false;
        return OSCreateMutex(mutex);
    }

    CK_RV OSDestroyMutex(OSMUTEX mutex)
    {
        if (!mutex)
            return CKR_MUTEX_BAD;
        auto* m = static_cast<pthread_mutex_t*>(mutex);
        // A thread still inside its unlock (or holding the mutex) finishes first.
        if (pthread_mutex_lock(m) == 0)
            pthread_mutex_unlock(m);
        // From here on the handle is dead. The caller must make sure that no other thread is about
        // to lock it, because the storage is freed next.
        pthread_mutex_destroy(m);
        delete m;
        return CKR_OK;
    }

    CK_RV OSLockMutex(OSMUTEX mutex)
    {
        if (!mutex)
            return CKR_MUTEX_BAD;
        return MutexResult(pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)));
    }

    CK_RV OSUnlockMutex(OSMUTEX mutex)
    {
        if (!mutex)
            return CKR_MUTEX_BAD;
        return MutexResult(pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)));
    }

    CK_RV OSDestroyNamedMutex(OSMUTEX mutex)
    {
        return OSDestroyMutex(mutex);
    }

    CK_RV OSLockNamedMutex(OSMUTEX mutex)
    {
        return OSLockMutex(mutex);
    }

    CK_RV OSUnlockNamedMutex(OSMUTEX mutex)
    {
        return OSUnlockMutex(mutex);
    }

    CK_RV OSCreateThread(OSTHREAD* thread, OSTHREADSTART start, void* argument)
    {
        if (!thread || !start)
            return CKR_ARGUMENTS_BAD;
        // The id goes to the caller only after a successful start, so a failure leaves *thread as
        // it was. The new thread may already be running before *thread is written, so it must not
        // rely on finding its own handle there.
        pthread_t id;
        if (pthread_create(&id, nullptr, start, argument) != 0)
            return CKR_FUNCTION_FAILED;
        *thread = reinterpret_cast<OSTHREAD>(static_cast<uintptr_t>(id));
        return CKR_OK;
    }

    CK_RV OSDestroyThread(OSTHREAD thread, CK_ULONG)
    {
        if (!thread)
            return CKR_FUNCTION_FAILED;
        // Cancelling is only a request, which by default takes effect when the thread reaches a
        // cancellation point. ESRCH means that the thread has already ended; the join below is
        // still needed to release it.
        const int rc = pthread_cancel(ToThread(thread));
        if (rc != 0 && rc != ESRCH)
            return CKR_FUNCTION_FAILED;
        return OSWaitForThreadTimeout(thread, OS_INFINITE);
    }

    // The time-out is not applied: a thread that is still running is waited for.
    CK_RV OSWaitForThreadTimeout(OSTHREAD thread, CK_ULONG)
    {
        if (!thread)
            return CKR_FUNCTION_FAILED;
        // The thread's exit value is dropped, so whatever was passed to OSExitThread does not
        // reach the waiter.
        const int rc = pthread_join(ToThread(thread), nullptr);
        return rc == 0 || rc == ESRCH ? CKR_OK : CKR_FUNCTION_FAILED;
    }

    void OSExitThread(CK_ULONG exitValue)
    {
        pthread_exit(reinterpret_cast<void*>(exitValue));
    }

    CK_ULONG OSGetCurrentProcessId(void)
    {
        return static_cast<CK_ULONG>(getpid());
    }

    // This is the pthread id, the same number that the handle from OSCreateThread holds for this
    // thread, and not the kernel's thread id.
    CK_ULONG OSGetCurrentThreadId(void)
    {
        return static_cast<CK_ULONG>(pthread_self());
    }

    FILE* OSFileOpen(const char* path, const char* mode)
    {
        if (!path || !mode)
            return nullptr;
        return std::fopen(path, mode);
    }

    // The library lives inside other programs, so the process umask is left alone;
    // the file is the user's own (0600). O_NONBLOCK keeps a FIFO from blocking the
    // open, and anything but a regular file is refused.
    CK_RV OSFileAppend(const char* path, const char* text)
    {
        if (!path || !text)
            return CKR_ARGUMENTS_BAD;
        // O_APPEND puts each write at the current end of the file, even if others append too.
        // O_CLOEXEC keeps the descriptor out of programs that the host process starts. The mode
        // counts only when the file is created; an existing file keeps its own.
        const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0)
            return CKR_FUNCTION_FAILED;
        struct stat info;
        bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        const char* p = text;
        // For anything but a regular file nothing is left to write, so the loop is skipped and
        // control still reaches the close.
        size_t left = ok ? std::strlen(text) : 0;
        while (left > 0)
        {
            // A write may take only part of the text: if 60 of 100 bytes go out, p moves on by 60
            // and 40 are left. A later failure does not take back what has already been appended.
            const ssize_t written = write(fd, p, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
            {
                ok = false;
                break;
            }
            p += written;
            left -= static_cast<size_t>(written);
        }
        // Some file systems report a failed write only at close, so its result counts too.
        if (close(fd) != 0)
            ok = false;
        return ok ? CKR_OK : CKR_FUNCTION_FAILED;
    }

    CK_RV OSFileExists(const char*)
    {
        return CKR_OK;
    }

    void OSShowMessage(const char*, const char*) {}

    CK_RV OSSpawnProcess(const char*, const char*)
    {
        return CKR_FUNCTION_FAILED;
    }

    CK_RV OSGmTime(struct tm* out, time_t value)
    {
        if (!out)
            return CKR_ARGUMENTS_BAD;
        return gmtime_r(&value, out) ? CKR_OK : CKR_FUNCTION_FAILED;
    }

    CK_RV OSLocalTime(struct tm* out, time_t value)
    {
        if (!out)
            return CKR_ARGUMENTS_BAD;
        return localtime_r(&value, out) ? CKR_OK : CKR_FUNCTION_FAILED;
    }

    CK_RV OSGenerateRandom(void* buffer, CK_ULONG length)
    {
        if (!buffer || length == 0)
            return CKR_OK;
        auto* p = static_cast<unsigned char*>(buffer);
        for (CK_ULONG done = 0; done < length;)
        {
            // RAND_bytes takes an int length, so larger requests are split: 3000000000 bytes
            // become chunks of 2147483647 and 852516353.
            const int chunk = static_cast<int>(length - done > INT_MAX ? INT_MAX : length - done);
            if (RAND_bytes(p + done, chunk) != 1)
            {
                // The error queue belongs to the thread and is shared with the host program's own
                // OpenSSL calls, which would otherwise find this failure there.
                ERR_clear_error();
                // Clears the whole buffer, including chunks that were filled before the failure.
                std::memset(buffer, 0, length);
                return CKR_FUNCTION_FAILED;
            }
            done += static_cast<CK_ULONG>(chunk);
        }
        return CKR_OK;
    }

    void OSSleep(CK_ULONG milliseconds)
    {
        // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps the nanoseconds below one
        // second, as nanosleep demands.
        timespec left{static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * 1000000L};
        // When a signal interrupts the sleep, nanosleep stores the time still to go in left, so
        // the next round sleeps only the rest.
        while (nanosleep(&left, &left) != 0 && errno == EINTR)
        {
        }
    }

    CK_ULONG OSGetCurrentSessionId(bool* remote)
    {
        if (remote)
            *remote = false;
        return 0;
    }

    void log_printf_v0(const char* format, ...)
    {
        std::printf("v0:%d:", static_cast<int>(getpid()));
        va_list arguments;
        va_start(arguments, format);
        std::vprintf(format, arguments);
        va_end(arguments);
        // The text need not end in a newline, so without the flush it could stay in the buffer.
        std::fflush(stdout);
    }
}
