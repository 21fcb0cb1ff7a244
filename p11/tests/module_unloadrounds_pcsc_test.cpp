// The module loaded, used and unloaded with dlclose without C_Finalize, round after round in one
// process, as a host that drops a module without finalising it does: every round finds the token,
// and the process keeps no more threads or descriptors than before the first round.
#include "ModuleTestSupport.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <string>
#include <thread>

// Own names: this file shares a translation unit with others in unity builds.
namespace module_unloadrounds_pcsc_test
{

namespace
{
using moduletest::Module;

const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
constexpr CK_SLOT_ID Slot = 0xCD01;
constexpr int Rounds = 100;

std::size_t Entries(const char* directory)
{
    std::size_t n = 0;
    if (DIR* dir = opendir(directory))
    {
        while (const dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

struct Held
{
    std::size_t threads;
    std::size_t descriptors;
};

Held Now()
{
    return {Entries("/proc/self/task"), Entries("/proc/self/fd")};
}

class UnloadRounds : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(
            InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                                CardEmu::FromHex(DUNVALE_HOST_STATEMENT),
                                                CardEmu::Jc2Options(), false, nullptr, 1024)));
    }

    // One load: the token found, a session, a search, then dlclose with no C_Finalize.
    void Round(int round)
    {
        Module module;
        ASSERT_NE(module.list, nullptr) << "round " << round;
        CK_FUNCTION_LIST_PTR f = module.list;
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK) << "round " << round;
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK) << "round " << round;
        ASSERT_EQ(count, 1u) << "round " << round << ": the token's slot";
        ASSERT_EQ(slots[0], Slot);
        CK_TOKEN_INFO info;
        ASSERT_EQ(f->C_GetTokenInfo(Slot, &info), CKR_OK) << "round " << round;
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(f->C_OpenSession(Slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK)
            << "round " << round;
        CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
        CK_ATTRIBUTE filter{CKA_CLASS, &certificate, sizeof certificate};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        ASSERT_EQ(f->C_FindObjectsInit(session, &filter, 1), CKR_OK);
        ASSERT_EQ(f->C_FindObjects(session, found, 4, &n), CKR_OK);
        ASSERT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        EXPECT_GE(n, 1u) << "round " << round;
        module.Unload();
    }
};

TEST_F(UnloadRounds, AModuleUnloadedWithoutFinalizeKeepsNothingOfItsRound)
{
    // The first round loads what stays for the process (the PC/SC library, OpenSSL's tables).
    ASSERT_NO_FATAL_FAILURE(Round(0));
    const Held before = Now();
    for (int round = 1; round < Rounds; ++round)
        ASSERT_NO_FATAL_FAILURE(Round(round));
    // A thread the unload ended may still be leaving the process's list.
    Held after = Now();
    for (int wait = 0; wait < 200 && after.threads > before.threads; ++wait)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = Now();
    }
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.descriptors, before.descriptors);
}
} // namespace

} // namespace module_unloadrounds_pcsc_test
