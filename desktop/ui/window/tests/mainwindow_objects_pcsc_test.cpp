// A label changed and a digital ID deleted on the Java Card v2 demo token, over the
// real token library, pcscd and the emulator.
#include "DrivenRun.h"
#include "FileDialogs.h"
#include "PcscDigitalId.h"
#include "QDigitalID.h"
#include "QMessageDialog.h"
#include "WindowPcscFixture.h"

#include <QLabel>
#include <QTreeWidget>

#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_objects_pcsc_test
{

namespace
{
// Runs two menu actions on an emulated card and checks each result twice, in the window's lists
// and by searching the token itself. openDemo() inserts the card before it opens the window and
// makes the demo token's line current. A test then picks an item with select() and starts the
// action inside driven(), which plays one text per expected dialog. Answers for message boxes are
// queued beforehand, because the boxes open while the action runs.
const CK_SLOT_ID demoSlot = 0xcd01;
const QString login = QStringLiteral("QLoginDialog: type PINEdit=1234; press okButton");

class ObjectsPcsc : public WindowPcsc
{
  protected:
    void SetUp() override
    {
        WindowPcsc::SetUp();
        QuietAnswers::reset();
        FileDialogs::setAnswersOnly(true);
    }
    // The answers are cleared on both sides of a test, so one left unused cannot answer a box of
    // the next.
    void TearDown() override
    {
        QuietAnswers::reset();
        WindowPcsc::TearDown();
    }
    // An ASSERT in here leaves this function and not the test, so the callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE again.
    void openDemo()
    {
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, demoToken()));
        ASSERT_NO_FATAL_FAILURE(open({"Menus/DigitalIDsMenu", "Actions/ListTokenObjectsAction",
                                      "Actions/EditLabelAction", "Actions/DeleteDigitalIDAction"}));
        window->show();
        auto* tree = window->findChild<QTreeWidget*>("tokensTreeWidget");
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == demoSlot)
                tree->setCurrentItem(tree->topLevelItem(i));
    }
    // Makes the line of `tree` whose column `column` reads `text` current.
    bool select(const char* tree, int column, const QString& text)
    {
        auto* widget = window->findChild<QTreeWidget*>(QString::fromLatin1(tree));
        for (int i = 0; widget != nullptr && i < widget->topLevelItemCount(); ++i)
            if (widget->topLevelItem(i)->text(column) == text)
            {
                widget->setCurrentItem(widget->topLevelItem(i));
                return true;
            }
        return false;
    }
    // A step left over means that an expected dialog did not open. The checks are EXPECTs because
    // ASSERT cannot be used in a function that returns a value.
    DrivenRun driven(const QStringList& texts, const std::function<void()>& what)
    {
        const DrivenRun run = runDriven(dump, window.get(), window->workerObject(), texts, what, 120);
        EXPECT_FALSE(run.guardFired);
        EXPECT_EQ(run.stepsLeft, 0);
        return run;
    }
    QString status() { return window->findChild<QLabel*>("mainStatusLabel")->text(); }

    DumpFile dump;
};

TEST_F(ObjectsPcsc, TheDataObjectsLabelChangesAfterTheLogin)
{
    ASSERT_NO_FATAL_FAILURE(openDemo());
    window->onMenu_Token_ListTokenObjects();
    ASSERT_TRUE(select("objectsTreeWidget", 1, QStringLiteral("Greeting")));
    const QString road = QString::fromUtf8("Grüße Road");
    const DrivenRun run =
        driven({login, "QEditLabelDialog: clear labelEdit; type labelEdit=" + road + "; press okButton"},
               [this] { window->onMenu_Object_EditLabel(); });
    // The label dialog is the second to open, after the login, and starts out with the label the
    // object has.
    EXPECT_EQ(run.shown(2, QStringLiteral("edit")), QStringList{"Greeting"});
    EXPECT_TRUE(run.dump.contains(QStringLiteral("RESULT\tQEditLabelDialog\t1")));
    EXPECT_EQ(status(), QStringLiteral("Object label is changed successfully."));
    CK_OBJECT_CLASS data = CKO_DATA;
    // The search template holds bare pointers, so the bytes need a variable that outlives the
    // call. The ten characters make 12 bytes, as ü and ß take two each in UTF-8.
    const QByteArray utf8 = road.toUtf8();
    const QByteArray old("Greeting");
    EXPECT_EQ(
        countObjects(demoSlot, {{CKA_CLASS, &data, sizeof data},
                                {CKA_LABEL, const_cast<char*>(utf8.constData()), CK_ULONG(utf8.size())}}),
        1);
    // Together with the count of 1 above, this tells a changed label from a second object made
    // beside the old one.
    EXPECT_EQ(countObjects(demoSlot, {{CKA_CLASS, &data, sizeof data},
                                      {CKA_LABEL, const_cast<char*>(old.constData()), CK_ULONG(old.size())}}),
              0);
    EXPECT_TRUE(select("objectsTreeWidget", 1, road));
}

TEST_F(ObjectsPcsc, DeletingAnImportedDigitalIdRemovesItsCertificateAndKey)
{
    ASSERT_NO_FATAL_FAILURE(openDemo());
    // A digital ID made by OpenSSL, put on the token through the manager.
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* cert = certificate("Road User", key, nullptr, key, 7);
    PKCS12* p12 = PKCS12_create("road-pw", "Road User", key, cert, nullptr, 0, 0, 0, 0, 0);
    // Worked out while the key still exists; it is the ID by which both objects are found on the
    // token later.
    const QByteArray id = pkcs11Id(key);
    X509_free(cert);
    EVP_PKEY_free(key);
    ASSERT_NE(p12, nullptr);
    QDigitalID digitalID;
    const quint32 opened = digitalID.open(p12, QStringLiteral("road-pw"));
    PKCS12_free(p12);
    ASSERT_EQ(opened, 0u);
    QPKCSManager* manager = window->tokenManager();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(manager->openSession(demoSlot, &session), 0u);
    ASSERT_EQ(manager->login(session, CKU_USER, QStringLiteral("1234")), 0u);
    ASSERT_EQ(manager->importDigitalID(session, &digitalID, QStringLiteral("Road ID"), false), 0u);
    // A PKCS#11 login holds for all of the application's sessions on a token. Logging out here
    // makes the deletion ask for the PIN, which the login step given to driven() relies on.
    manager->logout(session);
    manager->closeSession(session);
    // Seen logged in, so that the private key counts.
    auto withId = [&]
    {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(manager->openSession(demoSlot, &s), 0u);
        const quint32 rv = manager->login(s, CKU_USER, QStringLiteral("1234"));
        // The window may still be logged in when this runs after the deletion. That is accepted,
        // and the logout below is done just for a login made here, so the state is left as it was
        // found.
        EXPECT_TRUE(rv == 0 || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        // No class is given, so the certificate and the private key match the one ID.
        CK_ATTRIBUTE search{CKA_ID, const_cast<char*>(id.constData()), CK_ULONG(id.size())};
        QVector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(manager->findObjects(s, &search, 1, &found), 0u);
        if (rv == 0)
            manager->logout(s);
        manager->closeSession(s);
        return found.size();
    };
    ASSERT_EQ(withId(), 2); // the certificate and the private key

    window->on_digitalIDsRadioButton_clicked();
    ASSERT_TRUE(select("digitalIDsTreeWidget", 3, QStringLiteral("Road ID")));
    // Queued before the action starts, since the question comes up inside it.
    QMessageDialog::setNextAnswer(1);
    driven({login}, [this] { window->onMenu_DigitalIDs_DeleteDigitalID(); });
    EXPECT_TRUE(QMessageDialog::shownBoxes().value(0).text.startsWith(QStringLiteral(
        "Are you sure you want to delete the digital ID from the token:\nIssued to: Road User\n")));
    EXPECT_EQ(dumpedLines(dump, "WAIT"), QStringList{"WAIT\tDigital ID is being deleted."});
    EXPECT_EQ(status(), QStringLiteral("The Digital ID was deleted successfully from the token."));
    EXPECT_FALSE(select("digitalIDsTreeWidget", 3, QStringLiteral("Road ID")));
    EXPECT_EQ(withId(), 0);
}
} // namespace

} // namespace mainwindow_objects_pcsc_test
