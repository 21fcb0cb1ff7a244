// The built module in a host program that exports names of its own (linked with
// -rdynamic): names the module also exports must not take the place of the
// module's own definitions, and the threads the module makes are counted
// through the host's pthread_create.
#include "ModuleTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>

namespace
{
std::atomic<int> hostInitializeCalls{0};
std::atomic<int> hostLockCalls{0};
std::atomic<int> threadsMade{0};
} // namespace

// Same names as the module's exports; a module that bound its own calls to
// these would be left without its mutexes, registrars and PC/SC table.
extern "C"
{
    __attribute__((visibility("default"))) void Initialize()
    {
        ++hostInitializeCalls;
    }

    __attribute__((visibility("default"))) CK_RV OSLockMutex(void*)
    {
        ++hostLockCalls;
        return CKR_GENERAL_ERROR;
    }

    // Larger than the module's table, so that a module writing into it does no harm
    // beyond what the test sees.
    __attribute__((visibility("default"))) unsigned char scard[4096];

    __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                              void* (*start)(void*), void* argument)
    {
        using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
        static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
        ++threadsMade;
        return real(thread, attr, start, argument);
    }
}

namespace
{
using moduletest::IsLoaded;
using moduletest::Module;

const bool privateRegistry = moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE);

constexpr unsigned char Poison = 0x5A;

class HostSymbols : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        ASSERT_FALSE(IsLoaded());
        std::memset(scard, Poison, sizeof scard);
        hostInitializeCalls = 0;
        hostLockCalls = 0;
        module = std::make_unique<Module>();
        ASSERT_NE(module->list, nullptr) << dlerror();
        f = module->list;
    }
    void TearDown() override
    {
        module.reset();
        EXPECT_FALSE(IsLoaded());
    }

    CK_ULONG SlotCount()
    {
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
        return count;
    }

    std::unique_ptr<Module> module;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

TEST_F(HostSymbols, TheModuleCallsItsOwnInitializeOsFunctionsAndScardTable)
{
    const CK_C_INITIALIZE_ARGS osLocking = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    ASSERT_EQ(f->C_Initialize(const_cast<CK_C_INITIALIZE_ARGS*>(&osLocking)), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    // The PC/SC table the module binds is its own: the readers (here the five
    // placeholders of the test double) are listed.
    EXPECT_EQ(SlotCount(), 5u);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);

    EXPECT_EQ(hostInitializeCalls, 0);
    EXPECT_EQ(hostLockCalls, 0);
    size_t touched = 0;
    for (unsigned char b : scard)
        touched += b != Poison;
    EXPECT_EQ(touched, 0u);
}

// An application that may not have threads made for it gets its refusal before
// the reader-state monitor starts, also when a slot manager survives from an
// earlier initialisation.
TEST_F(HostSymbols, NoThreadIsMadeWhenTheApplicationForbidsThreads)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const int before = threadsMade;
    EXPECT_EQ(SlotCount(), 5u);
    // The check is only worth something while building the readers makes a thread.
    ASSERT_GT(threadsMade, before);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);

    CK_C_INITIALIZE_ARGS noThreads{};
    noThreads.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    const int refused = threadsMade;
    EXPECT_EQ(f->C_Initialize(&noThreads), CKR_NEED_TO_CREATE_THREADS);
    EXPECT_EQ(threadsMade, refused);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(SlotCount(), 5u);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}
} // namespace
