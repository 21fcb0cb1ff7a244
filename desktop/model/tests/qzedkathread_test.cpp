// The slot-event thread over the fake module: the flags of one run for each
// way a slot can change, the slot read at construction, runs that end without
// an event (failed wait, failed slot read, finalize), the inert operation, and
// a token pulled while another thread is inside a card call.
#include "ManagerFixture.h"
#include "QZedkaThread.h"
#include "dunvale_vendor.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace
{
const CK_FLAGS kPresent = CKF_TOKEN_PRESENT;
const CK_FLAGS kUnavailable = CKF_SLOT_UNAVAILABLE;

class SlotThread : public ManagerFixture
{
  protected:
    // Slot 0x1 with a token, 0x2 empty, 0x3 unavailable.
    void startWithThreeSlots()
    {
        fake.AddSlot(0x1, kPresent, "Reader with card", "Token");
        fake.AddSlot(0x2, 0, "Empty reader", nullptr);
        fake.AddSlot(0x3, kUnavailable, "UNAVAILABLE 3", nullptr);
        start();
    }
    // One run to its end.
    void runOnce(QZedkaThread& thread)
    {
        thread.start();
        ASSERT_TRUE(thread.wait(60000)) << "the run did not end";
    }
    // One slot event on `slot` and the run that handles it.
    void eventOn(QZedkaThread& thread, CK_SLOT_ID slot)
    {
        fake.InjectSlotEvent(slot);
        runOnce(thread);
    }
};

struct FlagsRow
{
    const char* name;
    CK_SLOT_ID slot;
    bool newSlot;   // added after the thread read the slots
    CK_FLAGS after; // the slot's flags at the event
    quint64 status;
};

void PrintTo(const FlagsRow& row, std::ostream* os)
{
    *os << row.name;
}

const FlagsRow flagsRows[] = {
    {"FirstSeenWithToken", 0x5, true, kPresent, 0x10},
    {"FirstSeenWithTokenAndUnavailable", 0x5, true, kPresent | kUnavailable, 0x12},
    {"FirstSeenEmpty", 0x5, true, 0, 0},
    {"PresentBeforeAndAfterIsChanged", 0x1, false, kPresent | CKF_HW_SLOT | CKF_REMOVABLE_DEVICE, 0x40},
    {"Removed", 0x1, false, 0, 0x20},
    {"RemovedAndUnavailable", 0x1, false, kUnavailable, 0x22},
    {"Inserted", 0x2, false, kPresent, 0x10},
    {"EmptyBeforeAndAfterIsZero", 0x2, false, CKF_HW_SLOT, 0},
    {"BecameUnavailable", 0x2, false, kUnavailable, 0x02},
    {"AvailableWithATokenInserted", 0x3, false, kPresent, 0x11},
    {"AvailableStillEmpty", 0x3, false, 0, 0x01},
    {"StillUnavailable", 0x3, false, kUnavailable, 0},
};

class Flags : public SlotThread, public ::testing::WithParamInterface<FlagsRow>
{
};

TEST_P(Flags, ComeFromTheOldAndNewSlotInformation)
{
    const FlagsRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWithThreeSlots());
    QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
    ASSERT_EQ(thread.slotInfos.keys(), (QList<CK_SLOT_ID>{0x1, 0x2, 0x3}));
    if (row.newSlot)
        fake.AddSlot(row.slot, row.after, "Late reader", "Late");
    else
        fake.SetSlotFlags(row.slot, row.after);
    ASSERT_NO_FATAL_FAILURE(eventOn(thread, row.slot));
    EXPECT_EQ(thread.lastResult, 0u);
    EXPECT_EQ(thread.slotID, row.slot);
    EXPECT_EQ(thread.status, row.status);
    EXPECT_EQ(thread.slotInfos.value(row.slot).flags, row.after) << "the map keeps the new information";
}

INSTANTIATE_TEST_SUITE_P(Rows, Flags, ::testing::ValuesIn(flagsRows),
                         [](const ::testing::TestParamInfo<FlagsRow>& info) { return info.param.name; });

TEST_F(SlotThread, RunsWithoutAnEventKeepTheLastFlags)
{
    ASSERT_NO_FATAL_FAILURE(startWithThreeSlots());
    QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
    fake.SetSlotFlags(0x1, 0);
    ASSERT_NO_FATAL_FAILURE(eventOn(thread, 0x1));
    ASSERT_EQ(thread.status, 0x20u);

    // A failed wait: nothing changes but the result.
    fake.SetResult("C_WaitForSlotEvent", CKR_DEVICE_ERROR);
    ASSERT_NO_FATAL_FAILURE(runOnce(thread));
    EXPECT_EQ(thread.lastResult, quint32(CKR_DEVICE_ERROR));
    EXPECT_EQ(thread.slotID, 0x1u);
    EXPECT_EQ(thread.status, 0x20u);
    fake.SetResult("C_WaitForSlotEvent", CKR_OK);

    // A failed slot read: the slot is the new one, its flags and the map stay.
    fake.SetSlotFlags(0x2, kPresent);
    fake.FailCall("C_GetSlotInfo", 1, CKR_DEVICE_ERROR, 0);
    ASSERT_NO_FATAL_FAILURE(eventOn(thread, 0x2));
    EXPECT_EQ(thread.lastResult, quint32(CKR_DEVICE_ERROR));
    EXPECT_EQ(thread.slotID, 0x2u);
    EXPECT_EQ(thread.status, 0x20u);
    EXPECT_EQ(thread.slotInfos.value(0x2).flags, 0u);

    // The next event of that slot is judged against what was last read.
    ASSERT_NO_FATAL_FAILURE(eventOn(thread, 0x2));
    EXPECT_EQ(thread.lastResult, 0u);
    EXPECT_EQ(thread.status, 0x10u);
}

TEST_F(SlotThread, ConstructionReadsEverySlotItCan)
{
    ASSERT_NO_FATAL_FAILURE(startWithThreeSlots());
    fake.FailCall("C_GetSlotInfo", 2, CKR_DEVICE_ERROR, 0);
    QZedkaThread skipping(&manager, WAIT_FOR_SLOT_CHANGE);
    EXPECT_EQ(skipping.slotInfos.keys(), (QList<CK_SLOT_ID>{0x1, 0x3}));
    EXPECT_EQ(skipping.slotInfos.value(0x3).flags, kUnavailable);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(skipping.slotInfos.value(0x1).slotDescription), 16),
              "Reader with card");

    // Without a slot list the map is empty: a present token reads as inserted.
    fake.SetResult("C_GetSlotList", CKR_DEVICE_ERROR);
    QZedkaThread empty(&manager, WAIT_FOR_SLOT_CHANGE);
    fake.SetResult("C_GetSlotList", CKR_OK);
    EXPECT_TRUE(empty.slotInfos.isEmpty());
    ASSERT_NO_FATAL_FAILURE(eventOn(empty, 0x1));
    EXPECT_EQ(empty.status, 0x10u);
}

TEST_F(SlotThread, AnotherOperationCallsNothing)
{
    ASSERT_NO_FATAL_FAILURE(startWithThreeSlots());
    QZedkaThread thread(&manager, 1);
    fake.InjectSlotEvent(0x1);
    ASSERT_NO_FATAL_FAILURE(runOnce(thread));
    EXPECT_EQ(fake.transcript(), "");
    EXPECT_TRUE(thread.slotInfos.isEmpty());
    EXPECT_EQ(thread.slotID, 0u);
    EXPECT_EQ(thread.status, 0u);
    EXPECT_NE(thread.lastResult, 0u);
}

TEST_F(SlotThread, FinalizeUnderAWaitEndsTheRunWith0x190)
{
    ASSERT_NO_FATAL_FAILURE(startWithThreeSlots());
    fake.SetFinalizeWakeDelay(50);
    QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
    thread.start();
    ASSERT_TRUE(fake.waitForWaiters(1));
    EXPECT_EQ(manager.finalize(), 0u);
    ASSERT_TRUE(thread.wait(60000));
    EXPECT_EQ(thread.lastResult, quint32(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_EQ(thread.slotID, 0u);
    EXPECT_EQ(thread.status, 0u);
}

// A card call held inside the library while the token leaves: the call
// answers "device removed" and the thread reports the removal.
struct PulledRow
{
    const char* name;
    const char* held;
};

void PrintTo(const PulledRow& row, std::ostream* os)
{
    *os << row.name;
}

class Pulled : public SlotThread, public ::testing::WithParamInterface<PulledRow>
{
};

TEST_P(Pulled, DuringACardCall)
{
    ASSERT_NO_FATAL_FAILURE(startWithThreeSlots());
    const CK_OBJECT_HANDLE key = fake.AddKeyPair(0x1, "\x45", 1, "Key");
    const CK_SESSION_HANDLE s = session(0x1, true);
    QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
    thread.start();
    fake.HoldNext(GetParam().held);
    fake.mark();
    const bool signing = std::string(GetParam().held) == "C_Sign";
    auto call =
        std::async(std::launch::async,
                   [&]
                   {
                       if (signing)
                           return manager.sign(s, 0x1, key, "data", CKM_SHA1_RSA_PKCS, std::string()).size();
                       QVector<CK_OBJECT_HANDLE> objects;
                       return size_t(manager.findObjectsByAccess(s, false, &objects));
                   });
    ASSERT_TRUE(fake.WaitHeld(60000));
    fake.PullToken(0x1);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const size_t result = call.get();
    ASSERT_TRUE(thread.wait(60000));
    const std::string transcript = fake.transcript();
    if (signing)
    {
        EXPECT_EQ(result, 0u) << "no signature";
        EXPECT_NE(transcript.find("signature=null, len=0) -> 0x32"), std::string::npos) << transcript;
    }
    else
    {
        EXPECT_EQ(result, size_t(CKR_DEVICE_REMOVED));
        // The watching thread's own calls may fall between the two lines.
        const size_t found = transcript.find("C_FindObjects(session=0x1, max=1) -> 0x32\n");
        ASSERT_NE(found, std::string::npos) << transcript;
        EXPECT_NE(transcript.find("C_FindObjectsFinal(session=0x1) -> 0xb3\n", found), std::string::npos)
            << transcript;
    }
    EXPECT_EQ(thread.lastResult, 0u);
    EXPECT_EQ(thread.slotID, 0x1u);
    EXPECT_EQ(thread.status, 0x20u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Pulled,
                         ::testing::Values(PulledRow{"HeldSign", "C_Sign"},
                                           PulledRow{"HeldFindObjects", "C_FindObjects"}),
                         [](const ::testing::TestParamInfo<PulledRow>& info) { return info.param.name; });
} // namespace
