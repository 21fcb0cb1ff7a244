// Tests of the built module as an application sees it: loaded with dlopen and
// called only through its function list.
#pragma once

#include "Pkcs11Extensions.h"
#include "PrivateRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <future>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace moduletest
{
inline bool IsLoaded()
{
    void* handle = dlopen(DUNVALE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

class Module
{
  public:
    Module()
    {
        handle = dlopen(DUNVALE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        if (get && get(&list) != CKR_OK)
            list = nullptr;
    }
    ~Module() { Unload(); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void Unload()
    {
        if (handle)
            dlclose(handle);
        handle = nullptr;
        list = nullptr;
    }

    const CK_DUNVALE_FUNCTION_LIST* Extended() const
    {
        return reinterpret_cast<const CK_DUNVALE_FUNCTION_LIST*>(list);
    }

    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR list = nullptr;
};

// GCC's AddressSanitizer runtime takes no lock of its allocator around fork(): a
// child forked while another thread allocates can hang in its first malloc. Tests
// that fork a process whose library threads run skip themselves in that build; the
// normal build runs them.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_FORK_WITH_THREADS_UNDER_ASAN()                                                                  \
    GTEST_SKIP() << "the sanitizer runtime cannot fork while other threads allocate"
#else
#define SKIP_FORK_WITH_THREADS_UNDER_ASAN()                                                                  \
    do                                                                                                       \
    {                                                                                                        \
    } while (false)
#endif

// Runs body in a child process that has nothing of the module loaded yet; a
// hang or a crash there fails the test instead of the test program.
inline void RunInChild(const std::function<void()>& body)
{
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        alarm(30);
        body();
        fflush(nullptr);
        // exit, not _exit: the leak checker of the sanitizer build runs at exit.
        exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A blocking C_WaitForSlotEvent that fails the test, rather than hanging it,
// when no event comes; finalisation then releases the waiter.
inline CK_RV WaitForSlotEvent(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID* slot)
{
    auto waited =
        std::async(std::launch::async, [f, slot] { return f->C_WaitForSlotEvent(0, slot, nullptr); });
    if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    {
        ADD_FAILURE() << "no slot event";
        f->C_Finalize(nullptr);
    }
    return waited.get();
}

// A blocking C_WaitForSlotEvent in a thread of its own, for tests that look
// at when it returns.
inline std::future<CK_RV> StartSlotWaiter(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID& slot)
{
    return std::async(std::launch::async, [f, &slot] { return f->C_WaitForSlotEvent(0, &slot, nullptr); });
}

// The slot list, with or without the slots that show no token.
// The private key of iD 45 (the demo token's and the families' signing key) in the session.
inline CK_RV FindKey45(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& key)
{
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_BYTE id = 0x45;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, &id, 1}};
    CK_ULONG found = 0;
    const CK_RV rv = f->C_FindObjectsInit(session, find, 2);
    if (rv != CKR_OK)
        return rv;
    f->C_FindObjects(session, &key, 1, &found);
    f->C_FindObjectsFinal(session);
    return found == 1 ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

// C_SignInit and C_Sign of a short message with CKM_SHA256_RSA_PKCS: the first answer that is not
// CKR_OK.
inline CK_RV SignOnce(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
{
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK)
        return rv;
    CK_BYTE data[] = {'s', 'i', 'g', 'n', 'e', 'd'};
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    return f->C_Sign(session, data, sizeof data, signature, &length);
}

inline std::vector<CK_SLOT_ID> SlotList(CK_FUNCTION_LIST_PTR f, CK_BBOOL tokenPresent)
{
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_GetSlotList(tokenPresent, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(f->C_GetSlotList(tokenPresent, slots.data(), &count), CKR_OK);
    slots.resize(count);
    return slots;
}

inline CK_SLOT_INFO SlotInfo(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    EXPECT_EQ(f->C_GetSlotInfo(slot, &info), CKR_OK);
    return info;
}

// A blank-padded PKCS#11 text without its padding.
inline std::string Text(const CK_UTF8CHAR* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

struct Call
{
    const char* name;
    std::function<CK_RV(CK_FUNCTION_LIST_PTR)> run;
};

struct FixedCall
{
    Call call;
    CK_RV expected;
};
} // namespace moduletest

#define CALL(fn, ...)                                                                                        \
    moduletest::Call                                                                                         \
    {                                                                                                        \
#fn, [&](CK_FUNCTION_LIST_PTR l) { return l->fn(__VA_ARGS__); }                                      \
    }
