// The token library's binding of the Java Card support library: loading by
// name, required and optional entries, and uses shared between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "JavaCardLibrary.h"
#include "JavaCardSupport.h"
#include "TransportTestSupport.h"

using transporttest::SupportLibrary;

// The binding calls what the library defines.
static_assert(std::is_same_v<decltype(&::JC_IsAJavaCard), jclib::JC_IsAJavaCard_t>);
// A function looked up by name brings no type with it, so a signature changed on one side only
// would still load and then be called wrongly. Comparing the types makes that a build error.
static_assert(std::is_same_v<decltype(&::JC_GetCardModelString), jclib::JC_GetCardModelString_t>);
static_assert(std::is_same_v<decltype(&::JC_InitCardApp), jclib::JC_InitCardApp_t>);
static_assert(std::is_same_v<decltype(&::JC_ReinstallCardApp), jclib::JC_ReinstallCardApp_t>);
static_assert(std::is_same_v<decltype(&::JC_AcquireSecureChannelContextEx1),
                             jclib::JC_AcquireSecureChannelContextEx1_t>);
static_assert(std::is_same_v<decltype(&::JC_ConstructInitUpdate), jclib::JC_ConstructInitUpdate_t>);
static_assert(std::is_same_v<decltype(&::JC_ConstructExtAuth), jclib::JC_ConstructExtAuth_t>);
static_assert(std::is_same_v<decltype(&::JC_Wrap), jclib::JC_Wrap_t>);

namespace
{
// An entry is null while it is unbound. This is not the opposite of NoEntryBound: when only
// JC_Wrap is missing, both return false.
bool AllEntriesBound()
{
    return jclib::JC_IsAJavaCard && jclib::JC_GetCardModelString && jclib::JC_InitCardApp &&
           jclib::JC_ReinstallCardApp && jclib::JC_AcquireSecureChannelContextEx1 &&
           jclib::JC_ConstructInitUpdate && jclib::JC_ConstructExtAuth && jclib::JC_Wrap;
}

bool NoEntryBound()
{
    return !jclib::JC_IsAJavaCard && !jclib::JC_GetCardModelString && !jclib::JC_InitCardApp &&
           !jclib::JC_ReinstallCardApp && !jclib::JC_AcquireSecureChannelContextEx1 &&
           !jclib::JC_ConstructInitUpdate && !jclib::JC_ConstructExtAuth && !jclib::JC_Wrap;
}
} // namespace

TEST(JavaCardLibrary, WithoutTheLibraryNothingIsBound)
{
    SupportLibrary none;
    EXPECT_FALSE(jclib::LoadJavaCardHandlingLibrary());
    EXPECT_TRUE(NoEntryBound());
    // The failed load took no use, so this unload has none to end and must leave the entries
    // unbound.
    jclib::UnloadJavaCardHandlingLibrary();
    EXPECT_TRUE(NoEntryBound());
}

TEST(JavaCardLibrary, TheLastUseUnloads)
{
    SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_TRUE(library.Loaded());
    ASSERT_TRUE(jclib::LoadJavaCardHandlingLibrary());
    EXPECT_TRUE(AllEntriesBound());
    // Uses are counted: the second load makes two, the first unload leaves one and the entries
    // stay, and the second unload leaves none.
    ASSERT_TRUE(jclib::LoadJavaCardHandlingLibrary());
    jclib::UnloadJavaCardHandlingLibrary();
    EXPECT_TRUE(AllEntriesBound());
    jclib::UnloadJavaCardHandlingLibrary();
    EXPECT_TRUE(NoEntryBound());
}

TEST(JavaCardLibrary, AKeptLibraryStaysUntilFinalized)
{
    SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_TRUE(jclib::LoadJavaCardHandlingLibrary());
    jclib::KeepJavaCardHandlingLibrary();
    jclib::UnloadJavaCardHandlingLibrary();
    EXPECT_TRUE(AllEntriesBound());
    // Another load and unload shows that keeping lasts, and is not used up by the first unload
    // that would have ended the last use.
    ASSERT_TRUE(jclib::LoadJavaCardHandlingLibrary());
    jclib::UnloadJavaCardHandlingLibrary();
    EXPECT_TRUE(AllEntriesBound());
    jclib::FinalizeJavaCardHandlingLibrary();
    EXPECT_TRUE(NoEntryBound());
}

TEST(JavaCardLibrary, SecureChannelEntriesAreOptional)
{
    SupportLibrary library(DUNVALEJC_WITHOUT_WRAP_LIBRARY);
    ASSERT_TRUE(library.Loaded());
    ASSERT_TRUE(jclib::LoadJavaCardHandlingLibrary());
    EXPECT_NE(nullptr, jclib::JC_IsAJavaCard);
    EXPECT_NE(nullptr, jclib::JC_ConstructExtAuth);
    // Loading succeeds without this entry, so a caller has to test it for null before calling it,
    // even after a successful load.
    EXPECT_EQ(nullptr, jclib::JC_Wrap);
    // The bindings belong to the whole process, so a use left open here would carry over into the
    // next test.
    jclib::UnloadJavaCardHandlingLibrary();
}

// Threads that use the library while others end their uses never find the
// entries gone under them.
TEST(JavaCardLibrary, UsesOfOtherThreadsKeepItLoaded)
{
    SupportLibrary library(DUNVALEJC_LIBRARY);
    // The threads only count their failures, and the one assertion is made after they have ended.
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&missing]
            {
                for (int n = 0; n < 200; ++n)
                {
                    if (!jclib::LoadJavaCardHandlingLibrary())
                    {
                        ++missing;
                        // A failed load took no use; unloading here would end one that belongs to
                        // another thread.
                        continue;
                    }
                    // Starting from 0 exposes a call that reports success without setting the
                    // context.
                    uint64_t context = 0;
                    if (jclib::JC_AcquireSecureChannelContextEx1 == nullptr ||
                        jclib::JC_AcquireSecureChannelContextEx1(&context) != 0 || context == 0)
                        ++missing;
                    // This runs after a miss too, so that each successful load is matched by one
                    // unload.
                    jclib::UnloadJavaCardHandlingLibrary();
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, missing.load());
    // Up to 800 loads, 200 in each of 4 threads, have been paired with unloads by now, so a single
    // use counted wrongly would leave entries bound.
    EXPECT_TRUE(NoEntryBound());
}
