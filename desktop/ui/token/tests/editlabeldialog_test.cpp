// The label dialog over the fake module with a worker in a thread of its own: what
// the field shows, what reaches the token, slot events, and the label's bytes kept
// alive for a write the module holds.
#include "DrivenDialogFixture.h"
#include "Features.h"
#include "QEditLabelDialog.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <cstring>

// Own names: this file shares a translation unit with others in unity builds.
namespace editlabeldialog_test
{

namespace
{
const CK_SLOT_ID slot = 0x1;

class EditLabelDialogTest : public DrivenDialogFixture
{
  protected:
    void SetUp() override
    {
        DrivenDialogFixture::SetUp();
        addToken(slot, "Token");
        addToken(0x2, "Other");
        start();
        hSession = session(slot, true);
        // No slot of its own: the slot events tested are the dialog's, not the worker's done(0).
        worker = new SelfEnrollFeatures(&manager);
        worker->moveToThread(&thread);
        thread.start();
    }
    void TearDown() override
    {
        // A write a failed case left held must not keep the thread from ending.
        fake.ReleaseHeld();
        thread.quit();
        thread.wait();
        delete worker;
        DrivenDialogFixture::TearDown();
    }
    // A public data object; a null label leaves CKA_LABEL out.
    CK_OBJECT_HANDLE dataObject(const char* label)
    {
        static CK_BBOOL yes = CK_TRUE;
        static CK_BBOOL no = CK_FALSE;
        static CK_OBJECT_CLASS data = CKO_DATA;
        std::vector<CK_ATTRIBUTE> attributes{
            {CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &no, sizeof no}};
        if (label != nullptr)
            attributes.push_back({CKA_LABEL, const_cast<char*>(label), CK_ULONG(std::strlen(label))});
        return fake.AddObject(slot, attributes.data(), CK_ULONG(attributes.size()));
    }
    QByteArray label(CK_OBJECT_HANDLE object)
    {
        QVariant value;
        manager.getAttributeValue(hSession, object, CKA_LABEL, &value);
        return value.toByteArray();
    }
    template <typename T> static T* part(QDialog& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    CK_SESSION_HANDLE hSession = 0;
    QThread thread;
    Features* worker = nullptr;
};

TEST_F(EditLabelDialogTest, TheFieldShowsTheLabelOrNothingWhenItCannotBeRead)
{
    const CK_OBJECT_HANDLE greeting = dataObject("Greeting");
    const CK_OBJECT_HANDLE unlabelled = dataObject(nullptr);
    const CK_OBJECT_HANDLE refused = dataObject("Secret name");
    fake.FailAttribute(refused, CKA_LABEL, CKR_ATTRIBUTE_SENSITIVE);
    const struct
    {
        CK_OBJECT_HANDLE object;
        const char* shown;
    } cases[] = {{greeting, "Greeting"}, {unlabelled, ""}, {refused, ""}, {0xDEAD, ""}};
    for (const auto& c : cases)
    {
        QEditLabelDialog dialog(worker, &manager, hSession, c.object, &window);
        EXPECT_EQ(part<QLineEdit>(dialog, "labelEdit")->text(), QString::fromUtf8(c.shown)) << c.object;
    }
    QEditLabelDialog dialog(worker, &manager, hSession, greeting, &window);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Dialog"));
    EXPECT_EQ(part<QLabel>(dialog, "titleLabel")->text(), QStringLiteral("Edit Label"));
    EXPECT_EQ(part<QFrame>(dialog, "dialogMainFrame")->maximumWidth(), 290);
    EXPECT_EQ(part<QLineEdit>(dialog, "labelEdit")->height(), 27);
    EXPECT_TRUE(part<QPushButton>(dialog, "okButton")->isDefault());
}

TEST_F(EditLabelDialogTest, OkSendsTheTypedTextAsUtf8WithoutATerminatingZero)
{
    const struct
    {
        const char* typed; // UTF-8
    } cases[] = {{""}, {"Plain"}, {"Grüße"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.typed);
        const CK_OBJECT_HANDLE object = dataObject("Before");
        QEditLabelDialog dialog(worker, &manager, hSession, object, &window);
        fake.mark();
        const QString typed = QString::fromUtf8(c.typed);
        const int result =
            drive(dialog,
                  {typed.isEmpty()
                       ? QStringLiteral("QEditLabelDialog: clear labelEdit; press okButton")
                       : "QEditLabelDialog: clear labelEdit; type labelEdit=" + typed + "; press okButton"},
                  worker);
        EXPECT_EQ(result, 1);
        const QByteArray bytes(c.typed);
        EXPECT_EQ(label(object), bytes);
        const std::string calls = fake.transcript();
        EXPECT_NE(calls.find("template=[0x3:" + bytes.toHex().toStdString() + "])"), std::string::npos)
            << calls;
    }
}

TEST_F(EditLabelDialogTest, ASlotEventOfItsTokenOrAGoneSessionClosesItWithZero)
{
    const CK_OBJECT_HANDLE object = dataObject("Greeting");
    const struct
    {
        const char* name;
        CK_SLOT_ID eventSlot;
        bool closeSession;
        bool closes;
    } cases[] = {{"its token", slot, false, true},
                 {"another token", 0x2, false, false},
                 {"session gone", 0x2, true, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE own = session(slot, false);
        QEditLabelDialog dialog(worker, &manager, own, object, &window);
        bool stillOpen = false;
        QTimer::singleShot(0, &dialog,
                           [&]
                           {
                               if (c.closeSession)
                                   manager.closeSession(own);
                               emit manager.slotsChanged(c.eventSlot, 0);
                               stillOpen = dialog.isVisible();
                               if (stillOpen)
                                   dialog.reject();
                           });
        dialog.show();
        EXPECT_EQ(dialog.exec(), 0);
        EXPECT_EQ(stillOpen, !c.closes);
        if (!c.closeSession)
            manager.closeSession(own);
        EXPECT_EQ(label(object), QByteArray("Greeting"));
    }
}

// The worker, busy when its token had an event, answers that event with done(0)
// before it runs the write: the dialog ends with 0 while the write is still to come,
// and the write (held in the module) reads the label through its pointer after that.
TEST_F(EditLabelDialogTest, TheLabelBytesOutliveAWriteThatRunsAfterTheDialogHasEnded)
{
    const CK_OBJECT_HANDLE object = dataObject("Greeting");
    worker->setSlotID(slot);
    QSemaphore busy;
    QMetaObject::invokeMethod(
        worker, [&busy] { busy.acquire(); }, Qt::QueuedConnection);
    emit manager.slotsChanged(slot, 0);
    QEditLabelDialog dialog(worker, &manager, hSession, object, &window);
    fake.HoldNext("C_SetAttributeValue");
    bool released = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout,
                     [&]
                     {
                         // OK was pressed: the write is queued behind the event's answer.
                         if (!released && dialog.result() == 0 && !dialog.isVisible())
                         {
                             released = true;
                             busy.release();
                         }
                         if (fake.WaitHeld(0) == 0)
                             return;
                         poll.stop();
                         fake.ReleaseHeld();
                     });
    poll.start(10);
    // The driver is not told of the worker: it would wait for the blocked worker before its turn.
    const int result =
        drive(dialog, {"QEditLabelDialog: clear labelEdit; type labelEdit=Held Road; press okButton"});
    poll.stop();
    if (!released)
        busy.release();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(label(object), QByteArray("Held Road"));
}
} // namespace

} // namespace editlabeldialog_test
