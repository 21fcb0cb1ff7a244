// The digital-ID choice over the fake module: which certificates are listed, what a
// failing read shows, how slot events rebuild the list, and whole handles.
#include "FakeModule.h"
#include "InputDialogFixture.h"
#include "LogCapture.h"
#include "QPKCSManager.h"
#include "QSelectDigitalIDDialog.h"

#include <QComboBox>
#include <QPushButton>

#include <string>

namespace
{
// Drives the digital-ID dialog against a fake PKCS#11 module, in which certificates, keys, failing
// reads and slot events can be arranged at will. A test adds its objects, calls start() to load
// the module, open a session and log in, and then builds the dialog, which fills its list during
// construction. Later changes to the fake reach the list when the manager emits slotsChanged. The
// checks cover the combo box, the OK button, the selected handle, the message boxes and the log.
const CK_SLOT_ID slot = 0x1;
const CK_SLOT_ID otherSlot = 0x2;

// The level of the log line whose text is `text`, or nothing.
QString levelOf(const QString& log, const QString& text)
{
    // The bracket and blank before the text keep a longer message with the same ending from
    // matching. left(7) is the level, as [ WARN] and [DEBUG] are both seven characters long.
    for (const QString& line : log.split(QLatin1Char('\n')))
        if (line.endsWith(QStringLiteral("] ") + text + QLatin1Char(' ')))
            return line.left(7);
    return QString();
}

class SelectDigitalIDTest : public InputDialogFixture
{
  protected:
    void SetUp() override
    {
        InputDialogFixture::SetUp();
        ASSERT_TRUE(fake.ok());
        fake.Reset();
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        fake.AddSlot(otherSlot, CKF_TOKEN_PRESENT, "Other reader", "Other Token");
    }
    void TearDown() override
    {
        // Zero means that there is no session to close: start() never opened one, or the test lost
        // it with its token. The module is finalised while the fake still exists.
        if (session != 0)
            manager.closeSession(session);
        manager.finalize();
        InputDialogFixture::TearDown();
    }
    // A failed assert leaves this function but not the test that called it, so the test body would
    // run on without a session or login.
    void start()
    {
        ASSERT_EQ(manager.initialize(fake.path()), 0u);
        ASSERT_EQ(manager.openSession(slot, &session), 0u);
        ASSERT_EQ(manager.login(session, CKU_USER, QStringLiteral("1234")), 0u);
    }
    // A public certificate object with this label and iD (its value is never read here).
    CK_OBJECT_HANDLE certificate(const std::string& label, const std::string& id, CK_SLOT_ID on = slot)
    {
        return fake.AddCertificateWithId(on, "certificate of " + label, label, id);
    }
    // A certificate with the private key of its iD: a digital ID.
    CK_OBJECT_HANDLE digitalID(const std::string& label, const std::string& id)
    {
        const CK_OBJECT_HANDLE handle = certificate(label, id);
        // The key pair gets the same iD bytes as the certificate, which is what ties the two
        // together. It goes to slot, the default of certificate() as well.
        fake.AddKeyPair(slot, id.data(), id.size(), label.c_str());
        return handle;
    }
    static QComboBox* combo(QDialog& dialog)
    {
        return dialog.findChild<QComboBox*>(QStringLiteral("digitalIDsComboBox"));
    }
    static bool okEnabled(QDialog& dialog)
    {
        return dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->isEnabled();
    }
    static QStringList labels(QDialog& dialog)
    {
        QStringList texts;
        for (int i = 0; i < combo(dialog)->count(); ++i)
            texts << combo(dialog)->itemText(i);
        return texts;
    }

    FakeModule fake;
    QPKCSManager manager;
    CK_SESSION_HANDLE session = 0;
    QTemporaryDir logDir;
};

TEST_F(SelectDigitalIDTest, ACertificateWithoutTheKeyOfItsIdIsLeftOutWithAWarning)
{
    const CK_OBJECT_HANDLE ana = digitalID("Ana Souza", "\x01");
    certificate("Lone Certificate", "\x02");
    // A key whose iD no certificate carries makes no digital ID either.
    fake.AddKeyPair(slot, "\x03", 1, "Stray key");
    start();
    std::unique_ptr<QSelectDigitalIDDialog> dialog;
    const QString log =
        debugLogOf(logDir.filePath(QStringLiteral("log.txt")),
                   [&] { dialog = std::make_unique<QSelectDigitalIDDialog>(&manager, session, &window); });
    // A pair, a lone certificate and a lone key were added, and just the pair makes an item.
    EXPECT_EQ(labels(*dialog), QStringList({QStringLiteral("Ana Souza")}));
    EXPECT_EQ(dialog->count(), 1);
    EXPECT_EQ(dialog->selectedCertificateHandle(), ana);
    EXPECT_TRUE(okEnabled(*dialog));
    EXPECT_EQ(levelOf(log, QStringLiteral("Certificate \"Lone Certificate\" is not a DigitalID.")),
              QLatin1String("[ WARN]"))
        << qPrintable(log);
    EXPECT_EQ(levelOf(log, QStringLiteral("DigitalIDs in combobox 1")), QLatin1String("[DEBUG]"))
        << qPrintable(log);
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
}

TEST_F(SelectDigitalIDTest, TwoDigitalIdsOfOneLabelAreTwoItemsToldApartByHandle)
{
    const CK_OBJECT_HANDLE first = digitalID("Same", "\x01");
    const CK_OBJECT_HANDLE second = digitalID("Same", "\x02");
    start();
    QSelectDigitalIDDialog dialog(&manager, session, &window);
    EXPECT_EQ(labels(dialog), QStringList({QStringLiteral("Same"), QStringLiteral("Same")}));
    EXPECT_EQ(dialog.selectedCertificateHandle(), first);
    // With equal labels the text cannot tell the items apart, so the index is moved and the handle
    // has to follow it.
    combo(dialog)->setCurrentIndex(1);
    EXPECT_EQ(dialog.selectedCertificateHandle(), second);
    EXPECT_NE(first, second);
}

TEST_F(SelectDigitalIDTest, AnUnreadableLabelShowsItsCodeAndTheOthersAreStillListed)
{
    const CK_OBJECT_HANDLE broken = digitalID("Broken", "\x01");
    const CK_OBJECT_HANDLE fine = digitalID("Fine", "\x02");
    // CKR_DEVICE_ERROR is 0x30 in PKCS#11, the code expected in both the box and the log.
    fake.FailAttribute(broken, CKA_LABEL, CKR_DEVICE_ERROR);
    start();
    // Queued before the dialog is built, because the box comes up during construction.
    QMessageDialog::setNextAnswer(1);
    std::unique_ptr<QSelectDigitalIDDialog> dialog;
    const QString log =
        debugLogOf(logDir.filePath(QStringLiteral("log.txt")),
                   [&] { dialog = std::make_unique<QSelectDigitalIDDialog>(&manager, session, &window); });
    EXPECT_EQ(boxTexts(), QStringList({QStringLiteral("It was not possible get a Digital ID (0x30).")}));
    EXPECT_TRUE(log.contains(QLatin1String("Error when trying to find the value (0x30).")))
        << qPrintable(log);
    EXPECT_EQ(labels(*dialog), QStringList({QStringLiteral("Fine")}));
    EXPECT_EQ(dialog->selectedCertificateHandle(), fine);
}

TEST_F(SelectDigitalIDTest, WithoutDigitalIdsOnlyCancelIsLeft)
{
    certificate("Lone Certificate", "\x02");
    start();
    QSelectDigitalIDDialog dialog(&manager, session, &window);
    EXPECT_EQ(dialog.count(), 0);
    EXPECT_FALSE(okEnabled(dialog));
    // A press on the disabled OK does nothing; the next turn is escaped.
    EXPECT_EQ(drive(dialog, {"QSelectDigitalIDDialog: press okButton"}), QDialog::Rejected);
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
}

TEST_F(SelectDigitalIDTest, APulledTokenEmptiesTheListForGood)
{
    digitalID("Ana Souza", "\x01");
    start();
    QSelectDigitalIDDialog dialog(&manager, session, &window);
    dialog.show();
    ASSERT_EQ(dialog.count(), 1);
    fake.PullToken(slot);
    emit manager.slotsChanged(slot, 0x20);
    EXPECT_EQ(dialog.count(), 0);
    EXPECT_FALSE(okEnabled(dialog));
    // Back in the reader, the token is no longer the session's.
    fake.ChangeSlot(slot, CKF_TOKEN_PRESENT);
    emit manager.slotsChanged(slot, 0x10);
    EXPECT_EQ(dialog.count(), 0);
    EXPECT_FALSE(okEnabled(dialog));
    // The session went with the token, so TearDown must not close it.
    session = 0;
}

TEST_F(SelectDigitalIDTest, AnEventOnAnotherSlotRebuildsTheListAndSelectsTheFirstItem)
{
    const CK_OBJECT_HANDLE first = digitalID("First", "\x01");
    digitalID("Second", "\x02");
    start();
    QSelectDigitalIDDialog dialog(&manager, session, &window);
    combo(dialog)->setCurrentIndex(1);
    // Added after the dialog was built, so Third can appear through a rebuild alone. The selection
    // was moved to 1 before, so index 0 below shows that it was reset.
    digitalID("Third", "\x03");
    emit manager.slotsChanged(otherSlot, 0x10);
    EXPECT_EQ(labels(dialog),
              QStringList({QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third")}));
    EXPECT_EQ(combo(dialog)->currentIndex(), 0);
    EXPECT_EQ(dialog.selectedCertificateHandle(), first);
    EXPECT_TRUE(okEnabled(dialog));
}

// Two certificates whose handles agree in their low 32 bits: the one chosen is the
// one returned, not the other.
TEST_F(SelectDigitalIDTest, AHandleAboveTwoToTheThirtySecondIsReturnedWhole)
{
    const CK_OBJECT_HANDLE low = 0x10;
    // The cast comes before the shift, because shifting a 32-bit int by 32 is undefined. The
    // result is 0x100000010, whose low 32 bits are 0x10: cut to that width, it would equal the
    // handle of Low ID.
    const CK_OBJECT_HANDLE high = (CK_OBJECT_HANDLE(1) << 32) | low;
    fake.SetObjectHandleBase(low);
    // Confirms that the certificate, and not one of its keys, received the base handle.
    ASSERT_EQ(digitalID("Low ID", "\x01"), low);
    fake.SetObjectHandleBase(high);
    ASSERT_EQ(digitalID("High ID", "\x02"), high);
    start();
    QSelectDigitalIDDialog dialog(&manager, session, &window);
    EXPECT_EQ(drive(dialog, {"QSelectDigitalIDDialog: pick digitalIDsComboBox=High ID; press okButton"}),
              QDialog::Accepted);
    EXPECT_EQ(dialog.selectedCertificateHandle(), high);
    EXPECT_TRUE(
        dump->lines().contains(QStringLiteral("ITEM\t1\tdigitalIDsComboBox\t1\tHigh ID\t0x100000010")));
    EXPECT_TRUE(dump->lines().contains(QStringLiteral("RESULT\tQSelectDigitalIDDialog\t1")));
}
} // namespace
