// The token manager over the real token library, through pcscd and vpcd's
// readers: the Java Card v2 demo token in reader 0, the emulator's plain demo
// card in reader 1. Slots, labels, login, PIN changes (also on a write-protected
// token), and a thread blocked in the slot-event wait while others keep calling.
#include "ManagerPcscFixture.h"
#include "cardemu/CustomerFamilies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
TEST_F(ManagerPcsc, SlotsPresentFilterAndLabels)
{
    QVector<CK_SLOT_ID> all;
    ASSERT_EQ(manager.getSlotList(false, &all), 0u);
    EXPECT_EQ(all, (QVector<CK_SLOT_ID>{0xCD01, 0xCD02, 0xCD03, 0xCD04, 0xCD05}));
    QVector<CK_SLOT_ID> present;
    ASSERT_EQ(manager.getSlotList(true, &present), 0u);
    EXPECT_EQ(present, (QVector<CK_SLOT_ID>{0xCD01, 0xCD02}));

    CK_TOKEN_INFO info{};
    ASSERT_EQ(manager.getTokenInfo(0xCD01, &info), 0u);
    EXPECT_EQ(field(info.label, 32), padded("JC2 Demo Token", 32));
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
    // The plain card is no token the library recognises: the made-up answer.
    ASSERT_EQ(manager.getTokenInfo(0xCD02, &info), 0u);
    EXPECT_EQ(field(info.label, 32), padded("Unknown Token", 32));
    EXPECT_EQ(field(info.manufacturerID, 32), QByteArray(32, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(manager.tokenPresent(0xCD01), 0u);
    EXPECT_EQ(manager.tokenPresent(0xCD03), 1u);
}

TEST_F(ManagerPcsc, LoginAndPinChangeAndBack)
{
    EXPECT_EQ(userLogin("1234"), 0u);
    ASSERT_EQ(manager.setPIN(CK_SLOT_ID(0xCD01), CKU_USER, "1234", "2468"), 0u);
    EXPECT_EQ(userLogin("2468"), 0u);
    EXPECT_EQ(userLogin("1234"), quint32(CKR_PIN_INCORRECT));
    ASSERT_EQ(manager.setPIN(CK_SLOT_ID(0xCD01), CKU_USER, "2468", "1234"), 0u);
    EXPECT_EQ(userLogin("1234"), 0u);
}

TEST_F(ManagerPcsc, AWrongOldPinIsRefusedAndThePinStays)
{
    EXPECT_EQ(manager.setPIN(CK_SLOT_ID(0xCD01), CKU_USER, "1111", "2468"), quint32(CKR_PIN_INCORRECT));
    EXPECT_EQ(userLogin("2468"), quint32(CKR_PIN_INCORRECT));
    EXPECT_EQ(userLogin("1234"), 0u);
}

// A write-protected token opens no read-write session: the PIN change goes through a read-only
// one and the new PIN is the one that logs in.
TEST_F(ManagerPcsc, APinChangeOnAWriteProtectedToken)
{
    manager.finalize();
    initialised = false;
    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    CardEmu::FamilyInput input;
    input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    const CardEmu::FamilyCard ostrumpas = CardEmu::MakeOstrumpasFamily(input);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, ostrumpas.card));
    ASSERT_EQ(manager.initialize(QStringLiteral(DUNVALE_MODULE_PATH)), 0u);
    initialised = true;
    CK_TOKEN_INFO info{};
    ASSERT_EQ(manager.getTokenInfo(0xCD01, &info), 0u);
    ASSERT_NE(info.flags & CKF_WRITE_PROTECTED, 0u);
    EXPECT_EQ(userLogin("1234"), 0u);
    ASSERT_EQ(manager.setPIN(CK_SLOT_ID(0xCD01), CKU_USER, "1234", "5678"), 0u);
    EXPECT_EQ(userLogin("5678"), 0u);
    EXPECT_EQ(userLogin("1234"), quint32(CKR_PIN_INCORRECT));
}

// The slot-event thread as the program runs it: its wait blocks inside the
// library, which lets go of its serialisation there, so other threads list
// slots and log in meanwhile; a removal wakes it with its slot; finalize ends it.
TEST_F(ManagerPcsc, ABlockedWaitLetsOthersCallAndEndsWithFinalize)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CK_SLOT_ID> events;
    quint32 lastResult = 0;
    bool ended = false;
    std::thread waiter(
        [&]
        {
            for (;;)
            {
                CK_SLOT_ID slot = 0;
                const quint32 rv = manager.waitForSlotEvent(&slot);
                std::lock_guard<std::mutex> lock(mutex);
                lastResult = rv;
                if (rv != 0)
                {
                    ended = true;
                    changed.notify_all();
                    return;
                }
                events.push_back(slot);
                changed.notify_all();
            }
        });

    auto lister =
        std::async(std::launch::async,
                   [&]
                   {
                       for (int i = 0; i < 20; ++i)
                       {
                           QVector<CK_SLOT_ID> slotList;
                           if (manager.getSlotList(true, &slotList) != 0 || slotList.value(0) != 0xCD01)
                               return false;
                       }
                       return true;
                   });
    auto loginer = std::async(std::launch::async,
                              [&]
                              {
                                  for (int i = 0; i < 3; ++i)
                                      if (userLogin("1234") != 0)
                                          return false;
                                  return true;
                              });
    ASSERT_EQ(lister.wait_for(kHang), std::future_status::ready) << "listing slots stalled behind the wait";
    ASSERT_EQ(loginer.wait_for(kHang), std::future_status::ready) << "logging in stalled behind the wait";
    EXPECT_TRUE(lister.get());
    EXPECT_TRUE(loginer.get());

    size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        before = events.size();
        EXPECT_FALSE(ended);
    }
    ASSERT_NO_FATAL_FAILURE(RemoveCard(1));
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kHang,
                                     [&]
                                     {
                                         for (size_t i = before; i < events.size(); ++i)
                                             if (events[i] == 0xCD02)
                                                 return true;
                                         return ended;
                                     }));
        EXPECT_FALSE(ended) << "the wait ended with " << std::hex << lastResult;
    }
    EXPECT_EQ(manager.tokenPresent(0xCD02), 1u);

    EXPECT_EQ(manager.finalize(), 0u);
    initialised = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kHang, [&] { return ended; }));
        EXPECT_EQ(lastResult, quint32(CKR_CRYPTOKI_NOT_INITIALIZED));
    }
    waiter.join();
}
} // namespace
