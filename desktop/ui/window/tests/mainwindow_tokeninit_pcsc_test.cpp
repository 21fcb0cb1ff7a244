// Initialising, wiping and recycling through the wizard over the real token library,
// pcscd and the emulated maker's applet, the wizard answered by the dialog driver.
#include "OpenSslFixtures.h"
#include "DrivenRun.h"
#include "Features.h"
#include "FileDialogs.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "WindowDump.h"
#include "WindowPcscFixture.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

namespace
{
// Each test puts an emulated card in reader 0, opens the window on it and plays scripted steps
// into the dialogs that a menu action raises. The outcome is read from several sides: the dump of
// what the dialogs showed, the status texts collected since opening, the token line, and the
// card's own content through sessions of the window's manager. openOn must come first, since the
// helpers need the open window and the status list is filled by the connection made there.
const CK_SLOT_ID slot = 0xcd01;

class TokenInitPcsc : public WindowPcsc
{
  protected:
    void SetUp() override
    {
        WindowPcsc::SetUp();
        ASSERT_TRUE(dir.isValid());
    }

    // The window over the card in reader 0, its line selected, the status line followed.
    void openOn(std::shared_ptr<CardEmu::Card> card)
    {
        // The card goes in before the window opens, so the first reading already finds it. The
        // ASSERT macros leave only this function, which is why callers wrap openOn in
        // ASSERT_NO_FATAL_FAILURE too.
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, std::move(card)));
        ASSERT_NO_FATAL_FAILURE(
            open({"Actions/InitializeTokenAction", "Actions/WipeTokenAction", "Actions/RecycleTokenAction"}));
        window->show();
        ASSERT_EQ(window->selectedSlotID(), slot);
        // Connected last, so the texts of opening and selecting stay out of the list and a test
        // can compare the whole list with what its action produced. The label is read when the
        // signal arrives, which keeps each text even if a later one replaces it.
        QObject::connect(
            window.get(), &MainWindow::mainStatusChanged, window.get(),
            [this] { statuses << window->findChild<QLabel*>(QStringLiteral("mainStatusLabel"))->text(); });
    }
    DrivenRun driven(const QStringList& steps, const std::function<void()>& what)
    {
        return runDriven(*window, dump, steps, what);
    }
    // The token line once the reading the action asked for is done.
    QString lineAfterRefill()
    {
        // The spy exists before the timer is checked, so a pass that ends during the wait is
        // counted. A timer id of 0 means no reading is pending, and waiting would then only run
        // into the 60 second limit.
        QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
        if (window->refreshTimerId() != 0)
        {
            EXPECT_TRUE(passes.wait(60000));
        }
        // value(0) gives an empty string when the tree has no line, so the caller's comparison
        // fails instead of the test crashing.
        return tokenLines(*window).value(0);
    }
    // A session of the window's own manager: the certificates' issuers and a user login.
    QStringList issuers()
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        // EXPECT is used because ASSERT contains a plain return, which does not compile in a
        // function that returns a value.
        EXPECT_EQ(manager->openSession(slot, &session), 0u);
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
        QVector<CK_OBJECT_HANDLE> found;
        manager->findObjects(session, search, 1, &found);
        QStringList out;
        for (CK_OBJECT_HANDLE handle : found)
        {
            QVariant issuer;
            manager->getAttributeValue(session, handle, CKA_ISSUER, &issuer);
            // Hex of the raw issuer bytes makes the comparison with issuerOf exact, byte for byte,
            // and printable when it fails.
            out << QString::fromLatin1(issuer.toByteArray().toHex());
        }
        manager->closeSession(session);
        // Sorted because the order in which the token returns its objects is not part of the
        // check; caFolder sorts its expected list in the same way.
        out.sort();
        return out;
    }
    quint32 userLogin(const QString& pin)
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(manager->openSession(slot, &session), 0u);
        // The login result is handed back as it is, 0 meaning accepted. A successful login is
        // undone before the session closes, so the next check does not start logged in.
        const quint32 rv = manager->login(session, CKU_USER, pin);
        if (rv == 0)
            manager->logout(session);
        manager->closeSession(session);
        return rv;
    }
    static QString issuerOf(X509* certificate)
    {
        const X509_NAME* name = X509_get_issuer_name(certificate);
        const unsigned char* der = nullptr;
        size_t length = 0;
        // The DER bytes belong to the name inside the certificate and must not be freed here. The
        // QByteArray constructor copies them before they are turned into hex.
        X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(der), int(length)).toHex());
    }
    // A folder of two CA certificates, one of them twice, and a text file named like one.
    QString caFolder(QStringList& expectedIssuers)
    {
        PKeyPtr keyOne = makeKey();
        PKeyPtr keyTwo = makeKey();
        X509Ptr one = makeCertificate("Init Root One", keyOne.get(), nullptr, nullptr, 51, true);
        X509Ptr two = makeCertificate("Init Root Two", keyTwo.get(), nullptr, nullptr, 52, true);
        const QString folder = dir.filePath(QStringLiteral("ca"));
        EXPECT_TRUE(QDir().mkpath(folder));
        // The file object is local to the lambda, so its destructor flushes and closes each file
        // before the wizard gets to read the folder.
        const auto write = [&](const char* name, const QByteArray& bytes)
        {
            QFile file(folder + QLatin1Char('/') + QLatin1String(name));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        write("a.crt", pemOf(one.get()));
        // With a null output pointer i2d_X509 allocates the buffer itself, and the caller must
        // release it with OPENSSL_free. QByteArray has taken its own copy by then.
        unsigned char* der = nullptr;
        const int length = i2d_X509(one.get(), &der);
        write("b.DER", QByteArray(reinterpret_cast<const char*>(der), length));
        OPENSSL_free(der);
        write("c.cer", pemOf(two.get()));
        write("notes.crt", "some notes\n");
        // Four files, but two issuers: a.crt and b.DER hold the same certificate, once as PEM and
        // once as DER, and notes.crt holds no certificate at all. An import that kept the
        // duplicate would give three entries and fail the comparison.
        expectedIssuers = QStringList{issuerOf(one.get()), issuerOf(two.get())};
        expectedIssuers.sort();
        return folder;
    }

    QuietAnswers answers;
    QTemporaryDir dir;
    DumpFile dump;
    // Status texts in the order they appeared since openOn connected the signal.
    QStringList statuses;
};

TEST_F(TokenInitPcsc, ABlankAppletIsInitialisedWithItsCaCertificates)
{
    ASSERT_NO_FATAL_FAILURE(openOn(blankApplet()));
    QStringList expected;
    const QString folder = caFolder(expected);
    // One string is played per step, its commands separated by semicolons. The second step presses
    // nextButton before it chooses the folder, so the choice is made on the page that follows the
    // PIN values, and the third step finishes the wizard.
    const DrivenRun run = driven(
        {QStringLiteral("QInitTokenDialog: type labelEdit=Fresh; press nextButton"),
         QStringLiteral(
             "QInitTokenDialog: type PUKEdit=Qs8Vw3Ty; type confirmPUKEdit=Qs8Vw3Ty; type "
             "newPINEdit=Mn4Rt6; type confirmNewPINEdit=Mn4Rt6; press nextButton; choose fileButton=") +
             folder,
         QStringLiteral("QInitTokenDialog: press okButton")},
        [&] { window->onMenu_Token_InitializeToken(); });
    EXPECT_EQ(run.stepsLeft, 0);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Token is initialized successfully.")});
    // The folder's four files must appear as two rows, one per distinct certificate.
    const QStringList rows = dumpedLines(dump, "ROW");
    EXPECT_EQ(rows.size(), 2) << rows.join('\n').toStdString();
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    EXPECT_TRUE(lineAfterRefill().endsWith(QStringLiteral("\tFresh\toperational")));
    EXPECT_EQ(issuers(), expected);
    // The new PIN is tried on the card itself, so a success text without a changed card would not
    // be enough.
    EXPECT_EQ(userLogin(QStringLiteral("Mn4Rt6")), 0u);
}

TEST_F(TokenInitPcsc, AWipeNeedsTheRightPuk)
{
    ASSERT_NO_FATAL_FAILURE(openOn(demoToken()));
    const QString before = tokenLines(*window).value(0);
    ASSERT_TRUE(before.endsWith(QStringLiteral("\tJC2 Demo Token\toperational"))) << before.toStdString();
    // The token must hold a certificate at the start, otherwise the empty list after the wipe
    // would prove nothing.
    ASSERT_FALSE(issuers().isEmpty());
    // The steps in `after` follow the wizard's own two. A refused wipe needs one more to close the
    // message box, while an accepted one needs none.
    const auto wipe = [&](const char* puk, const QStringList& after)
    {
        return driven(
            QStringList{QStringLiteral("QInitTokenDialog: press nextButton"),
                        QStringLiteral("QInitTokenDialog: type PUKEdit=%1; type newPINEdit=1234; type "
                                       "confirmNewPINEdit=1234; press okButton")
                            .arg(QLatin1String(puk))} +
                after,
            [&] { window->onMenu_Token_WipeToken(); });
    };

    DrivenRun run = wipe("11111111", {QStringLiteral("QMessageDialog: press okButton")});
    EXPECT_EQ(run.stepsLeft, 0);
    QStringList boxes;
    for (const QString& line : dumpedLines(dump, "BOX"))
        boxes << line.section(QLatin1Char('\t'), 3);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Failed to wipe the token. Puk incorrect (0xa0).")});
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_FALSE(issuers().isEmpty()) << "the token is unchanged";

    // The same window and card are used again, which shows that the refused attempt blocks
    // neither. The status list was still empty, so it must now hold this one text alone.
    run = wipe("87654321", {});
    EXPECT_EQ(run.stepsLeft, 0);
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Token is wiped successfully.")});
    EXPECT_TRUE(issuers().isEmpty());
    EXPECT_EQ(userLogin(QStringLiteral("1234")), 0u);
}

TEST_F(TokenInitPcsc, ALockedDemoTokenIsRecycledAndTheWizardFollows)
{
    ASSERT_NO_FATAL_FAILURE(openOn(demoToken()));
    // Both PINs locked by wrong tries.
    QPKCSManager* manager = window->tokenManager();
    // Every try uses a session of its own, and the loop stops at the first CKR_PIN_LOCKED. The
    // bound of 20 keeps a card that never locks from looping forever; the assertion after the loop
    // then fails.
    for (const CK_USER_TYPE user : {CKU_USER, CKU_SO})
    {
        quint32 rv = 0;
        for (int i = 0; i < 20 && rv != CKR_PIN_LOCKED; ++i)
        {
            CK_SESSION_HANDLE session = 0;
            ASSERT_EQ(manager->openSession(slot, &session), 0u);
            rv = manager->login(session, user, QStringLiteral("99999999"));
            manager->closeSession(session);
        }
        ASSERT_EQ(rv, quint32(CKR_PIN_LOCKED)) << user;
    }
    // Answers the recycle question in advance, so it takes no step from the driver and both steps
    // below go to the wizard.
    QMessageDialog::setNextAnswer(1);
    const DrivenRun run = driven(
        {QStringLiteral("QInitTokenDialog: clear labelEdit; type labelEdit=Recycled; press nextButton"),
         QStringLiteral("QInitTokenDialog: type PUKEdit=Qs8Vw3Ty; type confirmPUKEdit=Qs8Vw3Ty; type "
                        "newPINEdit=Mn4Rt6; type confirmNewPINEdit=Mn4Rt6; press okButton")},
        [&] { window->onMenu_Token_RecycleToken(); });
    EXPECT_EQ(run.stepsLeft, 0);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(dumpedLines(dump, "WAIT").value(0), QStringLiteral("WAIT\tToken is being recycled."));
    const QStringList turns = dumpedLines(dump, "TURN");
    // Must be an ASSERT, because first() on an empty list is undefined. Two turns match the two
    // wizard steps.
    ASSERT_EQ(turns.size(), 2);
    EXPECT_TRUE(turns.first().contains(QLatin1String("QInitTokenDialog")));
    // The order matters: the recycling is reported before the wizard that follows it has finished.
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("The token was recycled successfully."),
                                     QStringLiteral("Token is initialized successfully.")}));
    EXPECT_EQ(QMessageDialog::shownBoxes().size(), 1) << "the question only";
    // A wait dialog may still exist as a child of the window, so visibility is checked and not
    // absence.
    for (QWaitDialog* wait : window->findChildren<QWaitDialog*>())
        EXPECT_FALSE(wait->isVisible());
    const QString line = lineAfterRefill();
    EXPECT_TRUE(line.endsWith(QStringLiteral("\tRecycled\toperational"))) << line.toStdString();
    EXPECT_TRUE(issuers().isEmpty()) << "the demo token's certificate went with the applet";
    EXPECT_EQ(userLogin(QStringLiteral("Mn4Rt6")), 0u);
}
} // namespace
