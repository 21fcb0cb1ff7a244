// The slot-event cycle as the main window runs it, under an event storm: the
// module flips tokens over five slots from a thread of its own while the GUI
// thread keeps calling the manager; the receiver reads the thread's members
// only between finished() and start(). Every event is handled once and the
// map ends equal to the module's slots. Run also under ThreadSanitizer, where
// a canary shows that a read during a run is still caught.
#include "ManagerFixture.h"
#include "QZedkaThread.h"
#include "dunvale_vendor.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace
{
const CK_SLOT_ID kSlots[] = {0x1, 0x2, 0x3, 0x4, 0x5};
const unsigned kStormEvents = 10000;

class Storm : public ManagerFixture
{
  protected:
    void startWithFiveSlots()
    {
        fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader 1", "Token 1");
        fake.AddSlot(0x2, 0, "Reader 2", nullptr);
        fake.AddSlot(0x3, CKF_TOKEN_PRESENT, "Reader 3", "Token 3");
        fake.AddSlot(0x4, CKF_SLOT_UNAVAILABLE, "UNAVAILABLE 4", nullptr);
        fake.AddSlot(0x5, 0, "Reader 5", nullptr);
        start();
    }
};

TEST_F(Storm, EveryEventOnceAndTheMapEqualsTheSlots)
{
    ASSERT_NO_FATAL_FAILURE(startWithFiveSlots());
    QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
    QEventLoop loop;
    unsigned handled = 0;
    std::set<quint64> statuses;
    bool badSlot = false;
    quint32 endResult = 0;
    QObject receiver;
    QObject::connect(&thread, &QThread::finished, &receiver,
                     [&]
                     {
                         if (thread.lastResult != 0)
                         {
                             endResult = thread.lastResult;
                             if (thread.lastResult == CKR_CRYPTOKI_NOT_INITIALIZED)
                             {
                                 loop.quit();
                                 return;
                             }
                         }
                         else
                         {
                             ++handled;
                             statuses.insert(thread.status);
                             badSlot |= !thread.slotInfos.contains(thread.slotID) || thread.slotID < 0x1 ||
                                        thread.slotID > 0x5;
                         }
                         thread.start(QThread::InheritPriority);
                     });

    // The GUI thread's own calls meanwhile.
    QTimer caller;
    unsigned calls = 0;
    QObject::connect(&caller, &QTimer::timeout,
                     [&]
                     {
                         QVector<CK_SLOT_ID> slotList;
                         CK_SLOT_INFO info{};
                         CK_SESSION_HANDLE session = 0;
                         manager.getSlotList(true, &slotList);
                         manager.getSlotInfo(kSlots[calls % 5], &info);
                         if (manager.openSession(kSlots[calls % 5], &session) == 0)
                             manager.closeSession(session);
                         ++calls;
                     });
    caller.start(0);

    std::atomic<bool> stormOver{false};
    fake.StartStorm(kSlots, 5, kStormEvents);
    std::thread stormWatch(
        [&]
        {
            fake.WaitStorm();
            stormOver = true;
        });
    // All events taken and handled: the thread waits again with nothing queued.
    QTimer drained;
    bool finalized = false;
    QObject::connect(&drained, &QTimer::timeout,
                     [&]
                     {
                         if (!finalized && stormOver && fake.PendingEvents() == 0 &&
                             fake.WaitersInside() == 1)
                         {
                             finalized = true;
                             EXPECT_EQ(manager.finalize(), 0u);
                         }
                     });
    drained.start(5);
    // Stuck, not slow: a loaded machine takes minutes for the storm, so only two minutes
    // without a handled event end the run.
    bool timedOut = false;
    unsigned lastHandled = 0;
    int idleSeconds = 0;
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, &receiver,
                     [&]
                     {
                         idleSeconds = handled == lastHandled ? idleSeconds + 1 : 0;
                         lastHandled = handled;
                         if (idleSeconds >= 120)
                         {
                             timedOut = true;
                             loop.quit();
                         }
                     });
    watchdog.start(1000);
    thread.start(QThread::InheritPriority);
    loop.exec();
    caller.stop();
    drained.stop();
    watchdog.stop();
    stormWatch.join();
    if (timedOut)
        manager.finalize();
    ASSERT_TRUE(thread.wait(60000));
    ASSERT_FALSE(timedOut) << handled << " events handled";

    EXPECT_EQ(handled, kStormEvents);
    EXPECT_EQ(endResult, quint32(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_FALSE(badSlot);
    EXPECT_GT(calls, 0u);
    for (quint64 status : statuses)
        EXPECT_TRUE((status & ~quint64(0x73)) == 0 && (status & 0x70) != 0x70 && (status & 0x03) != 0x03)
            << std::hex << status;
    for (CK_SLOT_ID id : kSlots)
    {
        CK_SLOT_INFO expected{};
        ASSERT_TRUE(fake.SlotInfo(id, &expected));
        ASSERT_TRUE(thread.slotInfos.contains(id));
        EXPECT_EQ(std::memcmp(&thread.slotInfos[id], &expected, sizeof expected), 0) << "slot " << id;
    }
}

#if defined(__SANITIZE_THREAD__)
// The suppression of Qt's internals must not hide our own races: a read of
// `status` while a run writes it is reported, and the report ends the child.
TEST_F(Storm, CanaryReadDuringARunIsReported)
{
    const std::string options = std::string(std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "") +
                                " halt_on_error=1 exitcode=66";
    setenv("TSAN_OPTIONS", options.c_str(), 1);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            startWithFiveSlots();
            QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
            std::atomic<bool> over{false};
            thread.start();
            std::thread watch(
                [&]
                {
                    thread.wait();
                    over.store(true, std::memory_order_relaxed);
                });
            fake.StartStorm(kSlots, 5, 1);
            // No finished() in between: this read races with the run's write.
            quint64 sum = 0;
            while (!over.load(std::memory_order_relaxed))
                sum += thread.status;
            watch.join();
            fake.WaitStorm();
            std::exit(sum == 0 ? 0 : 0);
        },
        ::testing::ExitedWithCode(66), "data race");
}
#endif
} // namespace
