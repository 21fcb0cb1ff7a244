// Wait dialogs live as long as their job: none is left behind, and none keeps its circle turning.
#include "Features.h"
#include "MainWindowFixture.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"

#include <QCoreApplication>
#include <QTest>

namespace
{
class WaitDialogLifetimeTest : public MainWindowFixture
{
  protected:
    // What is left once deferred deletions have run.
    QList<QWaitDialog*> waits()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChildren<QWaitDialog*>();
    }
};

TEST_F(WaitDialogLifetimeTest, AHundredJobsLeaveNoWaitDialogAndNoTurningCircle)
{
    MainWindow& w = open();
    w.show();
    // A slot the module does not know: the worker ends each job at once.
    w.workerObject()->setSlotID(0x99);
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_TRUE(w.startWorkerJob(w.workerObject(), "recycleToken", QStringLiteral("Recycling...")));
        EXPECT_EQ(w.currentWaitDialogObject(), nullptr) << i;
    }
    EXPECT_TRUE(waits().isEmpty());
    EXPECT_TRUE(w.findChildren<QWaitingCircle*>().isEmpty());
}

TEST_F(WaitDialogLifetimeTest, ANewWaitDialogReplacesTheOneBefore)
{
    MainWindow& w = open();
    w.show();
    w.newWaitDialog(1);
    w.startShow();
    QPointer<QWaitDialog> first = w.currentWaitDialogObject();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->waitingCircle()->isStarted());
    w.newWaitDialog(2);
    // The one before is closed at once, its circle stopped, and gone with the next deletions.
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isVisible());
    EXPECT_FALSE(first->waitingCircle()->isStarted());
    EXPECT_EQ(waits().size(), 1);
    EXPECT_EQ(first, nullptr);
    EXPECT_NE(w.currentWaitDialogObject(), nullptr);

    // Closing forgets the current one too.
    w.closeWaitDialog();
    EXPECT_EQ(w.currentWaitDialogObject(), nullptr);
    EXPECT_TRUE(waits().isEmpty());
}

TEST_F(WaitDialogLifetimeTest, ACloseStopsTheCircleAndAStartTurnsItAgain)
{
    QWidget parent;
    parent.resize(800, 600);
    parent.show();
    QWaitDialog wait(QStringLiteral("Working"), &parent, 1.0);
    wait.startShow();
    ASSERT_TRUE(wait.waitingCircle()->isStarted());
    const int before = wait.waitingCircle()->currentAngle();
    QTRY_VERIFY_WITH_TIMEOUT(wait.waitingCircle()->currentAngle() != before, 30000);
    wait.close();
    EXPECT_FALSE(wait.waitingCircle()->isStarted());
    const int stopped = wait.waitingCircle()->currentAngle();
    QTest::qWait(300);
    EXPECT_EQ(wait.waitingCircle()->currentAngle(), stopped);
    wait.startShow();
    EXPECT_TRUE(wait.waitingCircle()->isStarted());
}

TEST_F(WaitDialogLifetimeTest, TheRevocationAnswerClosesAndDeletesTheActiveWaitDialog)
{
    MainWindow& w = open();
    w.show();
    w.activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(w.isActiveWindow(), 30000);
    w.newWaitDialog(3);
    w.startShow();
    QPointer<QWaitDialog> wait = w.currentWaitDialogObject();
    ASSERT_TRUE(wait->isVisible());
    QMessageDialog::setNextAnswer(0);
    w.isACRevoked(false, QString());
    QMessageDialog::clearShownBoxes();
    EXPECT_EQ(w.currentWaitDialogObject(), nullptr);
    EXPECT_FALSE(wait->waitingCircle()->isStarted());
    EXPECT_TRUE(waits().isEmpty());
    EXPECT_EQ(wait, nullptr);
}
} // namespace
