// The request identifier dialog: the identifier cleaned and normalised as it is typed,
// the password rule, the server chosen by prefix, and each way its request ends,
// against the enrolment test server.
#include "EnrolDialogFixture.h"
#include "EnrolServerFixture.h"
#include "Features.h"
#include "LogCapture.h"
#include "NetworkManager.h"
#include "QJavaCardManager.h"
#include "QPKCSManager.h"
#include "QWaitDialog.h"
#include "SelfEnrollment.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace
{
// Types into the request identifier dialog, presses its buttons and checks the state it ends in,
// against a local enrolment server. open() shows a fresh dialog, type() sends the keys, and
// request() does both, presses OK and runs events until the dialog finishes. A configured prefix
// key leads to the server address, so tests set those keys before pressing OK. Tests that expect a
// message box queue its answer first and read the box texts afterwards. The manager, the worker
// and the server last for the whole test, while the dialog is replaced by each open().
class SelfEnrollmentTest : public EnrolDialogFixture
{
  public:
    void type(const char* field, const QString& text) { QTest::keyClicks(edit(field), text); }
    QLineEdit* edit(const char* field) { return part<QLineEdit>(dialog.get(), field); }

  protected:
    void TearDown() override
    {
        // The dialog goes first, while the worker and window it was given still exist. The
        // time-out is set through a static call and outlives the fixture, so a test that shortens
        // it would affect later ones.
        dialog.reset();
        NetworkManager::setTransferTimeout(120000);
        EnrolDialogFixture::TearDown();
    }
    SelfEnrollment* open(Features* target = nullptr)
    {
        // The new dialog is built before the assignment destroys the old one, and pointers taken
        // from an earlier open() dangle afterwards.
        dialog = std::make_unique<SelfEnrollment>(target != nullptr ? target : &worker, &window);
        dialog->show();
        return dialog.get();
    }
    bool okEnabled() { return part<QPushButton>(dialog.get(), "okButton")->isEnabled(); }
    bool frameEnabled() { return part<QFrame>(dialog.get(), "dialogMainFrame")->isEnabled(); }

    // Types the order, presses OK and waits (events running) for the dialog's end.
    int request(const QString& orderID, const QString& password = QStringLiteral("demo123"))
    {
        open();
        type("reqId", orderID);
        type("password", password);
        EXPECT_TRUE(okEnabled()) << orderID.toStdString();
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        QTest::mouseClick(part<QPushButton>(dialog.get(), "okButton"), Qt::LeftButton);
        // wait() looks for a further signal, so it is skipped if finished came during the click;
        // otherwise it would sit out its 60 seconds and report a failure.
        if (finished.isEmpty() && !finished.wait(60000))
        {
            ADD_FAILURE() << "no end of the request for " << orderID.toStdString();
            return -1;
        }
        // The argument of finished is the dialog's result, 1 for accepted and 0 for rejected. The
        // dialog stays alive for the caller to inspect.
        return finished.first().first().toInt();
    }

    // The order of these members matters: the worker is given the manager's address, and as
    // members are destroyed in reverse, the dialog goes before the worker and the worker before
    // the manager.
    QPKCSManager manager;
    SelfEnrollFeatures worker{&manager};
    std::unique_ptr<SelfEnrollment> dialog;
    EnrolServerFixture server;
};

// One edit of the identifier and the state expected after it. The text left in the box and the
// value of requestIdentifier() are kept apart, since they can differ: 1234567890 against
// 12-3456-7890.
struct IdentifierCase
{
    const char* name;
    std::function<void(SelfEnrollmentTest*)> edit;
    const char* field;
    const char* stored;
    bool format;
    const char* balloon; // "-": hidden
    const char* icon;
    bool ok;
};

TEST_F(SelfEnrollmentTest, IdentifierIsCleanedNormalisedAndCheckedAtEveryEdit)
{
    auto typed = [](const char* text) { return [text](SelfEnrollmentTest* t) { t->type("reqId", text); }; };
    // The accepted forms are ten digits grouped 2-4-4 and eight grouped 4-4, and hyphens may be
    // left out while typing. Blanks and the letters used here do not stay in the box. A thirteenth
    // character after 12-3456-7890 is refused, whereas twenty pasted digits leave nineteen and
    // count as too long. 12-3456-789 has nine digits, fits neither form and is stored as it is.
    const IdentifierCase cases[] = {
        {"blanks", typed("12 3456 7890"), "1234567890", "12-3456-7890", true, "-", "correct", true},
        {"two and eight", typed("12-34567890"), "12-34567890", "12-3456-7890", true, "-", "correct", true},
        {"six and four", typed("123456-7890"), "123456-7890", "12-3456-7890", true, "-", "correct", true},
        {"eight digits", typed("12345678"), "12345678", "1234-5678", true, "-", "correct", true},
        {"four and four", typed("1234-5678"), "1234-5678", "1234-5678", true, "-", "correct", true},
        {"eleven unmatched", typed("12-3456-789"), "12-3456-789", "12-3456-789", false,
         "The format of RequestID is invalid", "wrong", false},
        {"thirteenth character", typed("12-3456-78901"), "12-3456-7890", "12-3456-7890", true, "-", "correct",
         true},
        {"twenty digits pasted",
         [](SelfEnrollmentTest* t)
         {
             QApplication::clipboard()->setText(QStringLiteral("12345678901234567890"));
             QTest::keyClick(t->edit("reqId"), Qt::Key_V, Qt::ControlModifier);
         },
         "1234567890123456789", "1234567890123456789", false, "The Request ID is too long.", "wrong", false},
        {"letters", typed("12ab3456cd7890"), "1234567890", "12-3456-7890", true, "-", "correct", true},
        {"emptied",
         [](SelfEnrollmentTest* t)
         {
             t->type("reqId", "12");
             QTest::keyClick(t->edit("reqId"), Qt::Key_Backspace);
             QTest::keyClick(t->edit("reqId"), Qt::Key_Backspace);
         },
         "", "", false, "The text box is empty.", "wrong", false},
    };
    for (const IdentifierCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SelfEnrollment* d = open();
        // A fresh dialog starts with the wrong icon and OK off, so a row that ends in correct
        // shows a real change.
        EXPECT_EQ(icon(d, "reqIdStatus"), "wrong");
        EXPECT_FALSE(okEnabled());
        // A good password goes in first, so that OK then depends on the identifier alone.
        type("password", "demo123");
        c.edit(this);
        EXPECT_EQ(edit("reqId")->text(), QString::fromLatin1(c.field));
        EXPECT_EQ(d->requestIdentifier(), QString::fromLatin1(c.stored));
        EXPECT_EQ(d->hasValidFormat(), c.format);
        EXPECT_EQ(balloonText(d), QString::fromLatin1(c.balloon));
        EXPECT_EQ(icon(d, "reqIdStatus"), QString::fromLatin1(c.icon));
        EXPECT_EQ(okEnabled(), c.ok);
    }
}

TEST_F(SelfEnrollmentTest, PasswordRuleAndItsBalloon)
{
    struct Case
    {
        const char* typed;
        int erased;
        const char* balloon;
        const char* icon;
        bool ok;
    };
    // Ten characters are accepted and eleven are too many. The empty case is reached by typing one
    // letter and erasing it, so the field has been edited before its balloon is read.
    const Case cases[] = {
        {"a", 1, "The password is empty.", "wrong", false},
        {"abcdefghij", 0, "-", "correct", true},
        {"abcdefghijk", 0, "The password is too long.", "wrong", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed);
        SelfEnrollment* d = open();
        type("reqId", "12 3456 7890");
        type("password", c.typed);
        for (int i = 0; i < c.erased; ++i)
            QTest::keyClick(edit("password"), Qt::Key_Backspace);
        EXPECT_EQ(balloonText(d), QString::fromLatin1(c.balloon));
        EXPECT_EQ(icon(d, "passwordStatus"), QString::fromLatin1(c.icon));
        EXPECT_EQ(okEnabled(), c.ok);
        // The field keeps what was typed, however long.
        EXPECT_EQ(edit("password")->text(),
                  QString::fromLatin1(c.typed).left(int(strlen(c.typed)) - c.erased));
    }
}

TEST_F(SelfEnrollmentTest, SubtitleNamesTheWorkflowAndTheProxyNoticeFollowsTheSetting)
{
    RenewalFeatures renewal(&manager);
    QJavaCardManager javaCards;
    PKCS11Features plain(&manager, &javaCards);
    // Each open() destroys the dialog before it, so the label is read within the same statement.
    // RenewalFeatures gives Renewal; the other two workers share one subtitle.
    EXPECT_EQ(part<QLabel>(open(&renewal), "subtitleLabel")->text(), "Renewal");
    EXPECT_EQ(part<QLabel>(open(&worker), "subtitleLabel")->text(), "Self enrollment");
    EXPECT_EQ(part<QLabel>(open(&plain), "subtitleLabel")->text(), "Self enrollment");
    EXPECT_EQ(part<QLabel>(dialog.get(), "titleLabel")->text(), "Login");
    EXPECT_TRUE(edit("reqId")->hasFocus());

    const std::pair<const char*, bool> notices[] = {{"", false}, {"1", false}, {"3", true}};
    for (const auto& notice : notices)
    {
        SCOPED_TRACE(notice.first);
        // Written before open(), so that the new dialog is built with the value in place. An empty
        // value and 1 leave the notice hidden, 3 shows it.
        ASSERT_EQ(
            writeUserSetting(QStringLiteral("Preferences/ProtocolType"), QString::fromLatin1(notice.first)),
            0u);
        QWidget* frame = part<QFrame>(open(), "dialogAlarmFrame");
        EXPECT_EQ(frame->isVisible(), notice.second);
        EXPECT_EQ(part<QLabel>(dialog.get(), "warningLabel")->text(),
                  "The Proxy configuration is active. To disable it go to the Preferences Menu.");
    }
}

TEST_F(SelfEnrollmentTest, OkChoosesTheServerByPrefix)
{
    ASSERT_TRUE(server.serve());
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, bool>> keys; // key, set to the server (else to nothing)
        const char* typed;
        const char* box;  // "" none
        const char* sent; // "" nothing sent
        // Zero marks the rows in which no server is found; getMode() is not compared for them.
        int mode;
    };
    // The first two characters of a ten-digit identifier pick the keys, and _CERT wins over _ACERT
    // when 12 has both. With 12_ACERT alone the mode is 2, but a box stops the request. Eight
    // digits, nine characters with the hyphen, use prefix 10 whatever they begin with: 1234-5678
    // is refused although 12_CERT is set, and 10_ACERT does not help it.
    const Case cases[] = {
        {"_CERT only", {{"PREFIXES_TEVRA/12_CERT", true}}, "12 3456 7890", "", "12-3456-7890", 1},
        {"_ACERT only",
         {{"PREFIXES_TEVRA/12_ACERT", true}},
         "12 3456 7891",
         "0 At the moment, it is not possible synchronize an attribute certificate in MacOSx e Linux",
         "",
         2},
        {"both",
         {{"PREFIXES_TEVRA/12_CERT", true}, {"PREFIXES_TEVRA/12_ACERT", true}},
         "12-34567892",
         "",
         "12-3456-7892",
         1},
        {"none",
         {{"PREFIXES_TEVRA/10_CERT", true}},
         "12 3456 7893",
         "2 Check the request id. Please try again.",
         "",
         0},
        {"nine, prefix 10", {{"PREFIXES_TEVRA/10_CERT", true}}, "12345678", "", "1234-5678", 1},
        {"nine, prefix 10 missing",
         {{"PREFIXES_TEVRA/12_CERT", true}, {"PREFIXES_TEVRA/10_ACERT", true}},
         "1234-5678",
         "2 Check the request id. Please try again.",
         "",
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The settings outlive a row, so keys left by the one before could decide this one.
        configurationSettings->remove(QStringLiteral("PREFIXES_TEVRA/12_CERT"));
        configurationSettings->remove(QStringLiteral("PREFIXES_TEVRA/12_ACERT"));
        configurationSettings->remove(QStringLiteral("PREFIXES_TEVRA/10_CERT"));
        configurationSettings->remove(QStringLiteral("PREFIXES_TEVRA/10_ACERT"));
        for (const auto& key : c.keys)
            set(key.first, key.second ? server.url() : QString());
        QMessageDialog::clearShownBoxes();
        if (c.box[0] != '\0')
            QMessageDialog::setNextAnswer(1);
        // Log text past this length is what the row itself caused.
        const QByteArray before = server.requestLog();

        if (c.sent[0] != '\0')
        {
            EXPECT_EQ(request(QString::fromLatin1(c.typed)), 1);
            EXPECT_TRUE(boxes().isEmpty()) << boxes().join('\n').toStdString();
            EXPECT_EQ(dialog->getMode(), c.mode);
            EXPECT_EQ(dialog->getServerUrl(), server.url());
            EXPECT_EQ(dialog->getPersonalData().getOrderID(), QString::fromLatin1(c.sent));
            EXPECT_EQ(worker.getManagementPass(), "demo123");
            const QByteArray added = server.requestLog().mid(before.size());
            EXPECT_TRUE(added.contains(QByteArray("GetRequestData reqid=") + c.sent + " status=200"))
                << added.toStdString();
            continue;
        }
        open();
        type("reqId", QString::fromLatin1(c.typed));
        type("password", "demo123");
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        // request() does not fit these rows: it waits for the dialog to end, and this one has to
        // stay open.
        QTest::mouseClick(part<QPushButton>(dialog.get(), "okButton"), Qt::LeftButton);
        EXPECT_EQ(boxes(), QStringList{QString::fromLatin1(c.box)});
        // Still open and editable; nothing went to the server.
        EXPECT_TRUE(finished.isEmpty());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(frameEnabled());
        EXPECT_TRUE(okEnabled());
        EXPECT_EQ(dialog->serverClient(), nullptr);
        EXPECT_EQ(server.requestLog(), before);
        if (c.mode != 0)
        {
            EXPECT_EQ(dialog->getMode(), c.mode);
        }
    }
}

// The keys of the shipped configuration's server section, read line by line.
QStringList shippedPrefixKeys()
{
    // The path comes from a macro. An unreadable file gives an empty list, which the caller turns
    // into a failure.
    QFile file(QStringLiteral(ZEDKA_SHIPPED_CONFIGURATION));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList keys;
    bool inSection = false;
    for (const QByteArray& raw : file.readAll().split('\n'))
    {
        const QString line = QString::fromUtf8(raw).trimmed();
        // Each line that starts with a bracket sets the flag anew, so keys under other sections
        // are left out. A line such as 12_CERT=x yields 12_CERT, and lines starting with a
        // semicolon are skipped.
        if (line.startsWith(QLatin1Char('[')))
            inSection = line == QLatin1String("[PREFIXES_TEVRA]");
        else if (inSection && line.contains(QLatin1Char('=')) && !line.startsWith(QLatin1Char(';')))
            keys << line.section(QLatin1Char('='), 0, 0).trimmed();
    }
    return keys;
}

TEST_F(SelfEnrollmentTest, EveryShippedPrefixIsTypedThroughToItsServer)
{
    ASSERT_TRUE(server.serve());
    const QStringList keys = shippedPrefixKeys();
    ASSERT_FALSE(keys.isEmpty());
    QStringList prefixes;
    // The shipped names with the test server's address: nothing leaves the machine.
    for (const QString& key : keys)
    {
        configurationSettings->insert(QStringLiteral("PREFIXES_TEVRA/") + key, server.url());
        const QString prefix = key.section(QLatin1Char('_'), 0, 0);
        // A prefix that has both a _CERT and an _ACERT key is tried once.
        if (!prefixes.contains(prefix))
            prefixes << prefix;
    }
    // Three spellings of one identifier must be stored alike: for prefix 12 they are 12-3456-7890,
    // 12 3456 7890 and 1234567890. Lower case matters for prefixes with letters, which have to
    // come back as the configuration writes them.
    for (const QString& prefix : prefixes)
        for (const QString& typed :
             {prefix + QStringLiteral("-3456-7890"), prefix.toLower() + QStringLiteral(" 3456 7890"),
              prefix + QStringLiteral("34567890")})
        {
            SCOPED_TRACE(typed.toStdString());
            const QString stored = prefix + QStringLiteral("-3456-7890");
            QMessageDialog::clearShownBoxes();
            // The test server knows no order of these: its fault ends the dialog.
            QMessageDialog::setNextAnswer(1);
            const QByteArray before = server.requestLog();
            request(typed);
            // Case and hyphens are levelled on both sides, and blanks are taken from the typed
            // text because the box drops them.
            EXPECT_EQ(edit("reqId")->text().toUpper().remove(QLatin1Char('-')),
                      typed.toUpper().remove(QLatin1Char('-')).remove(QLatin1Char(' ')));
            EXPECT_EQ(dialog->requestIdentifier(), stored);
            // Mode 1 goes with a _CERT key, so a shipped prefix that has just an _ACERT key would
            // fail here.
            EXPECT_EQ(dialog->getMode(), 1);
            EXPECT_EQ(dialog->getServerUrl(), server.url());
            const QByteArray added = server.requestLog().mid(before.size());
            EXPECT_TRUE(added.contains("GetRequestData reqid=" + stored.toLatin1())) << added.toStdString();
        }
    // Letters that begin no configured prefix still vanish, and a prefix missing its digits is no form.
    open();
    type("reqId", QStringLiteral("XQ12-3456-7890"));
    EXPECT_EQ(edit("reqId")->text(), QStringLiteral("12-3456-7890"));
    dialog.reset();
    open();
    type("reqId", prefixes.first() + QStringLiteral("-3456"));
    EXPECT_FALSE(dialog->hasValidFormat());
}

TEST_F(SelfEnrollmentTest, EveryEndOfTheRequestReachesTheDialog)
{
    ASSERT_TRUE(server.serve());
    server.pointAt({"PREFIXES_TEVRA/12_CERT", "PREFIXES_TEVRA/99_CERT"});
    struct Case
    {
        const char* name;
        const char* orderID;
        const char* password;
        int result;
        const char* box; // "" none
    };
    // The order number selects how the server fails, except in the first row, where the password
    // is wrong. Each row ends with result 0 and one box, whether the failure came as a SOAP fault,
    // a bare HTTP status or an empty body.
    const Case cases[] = {
        {"wrong password", "12-3456-7890", "wrong", 0,
         "2 The personalization password is not correct. Please, contact your RA for more "
         "information.\nError "
         "code 00023."},
        {"fault with HTTP 500", "99-0000-0001", "demo123", 0,
         "2 The server is not communicating. Server busy"},
        {"no statement", "99-0000-0003", "demo123", 0, "2 The issuer of the response is not valid."},
        {"plain 503", "99-0000-0004", "demo123", 0, "2 The server answered with an error (HTTP 503)."},
        {"empty reply", "99-0000-0005", "demo123", 0, "2 Unknown error. Reply isn't recognized."},
        {"not found", "99-0000-0006", "demo123", 0,
         "2 Please try again. If the error persists, contact your RA."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QMessageDialog::clearShownBoxes();
        if (c.box[0] != '\0')
            QMessageDialog::setNextAnswer(1);
        EXPECT_EQ(request(QString::fromLatin1(c.orderID), QString::fromLatin1(c.password)), c.result);
        EXPECT_EQ(boxes(), c.box[0] != '\0' ? QStringList{QString::fromLatin1(c.box)} : QStringList());
        EXPECT_FALSE(dialog->isVisible());
    }
}

TEST_F(SelfEnrollmentTest, AReplyHeldPastTheClientsTimeOutEndsTheDialog)
{
    ASSERT_TRUE(server.serve());
    server.pointAt({"PREFIXES_TEVRA/99_CERT"});
    // Only this request: the server never answers it.
    NetworkManager::setTransferTimeout(5000);
    QMessageDialog::setNextAnswer(1);
    EXPECT_EQ(request(QStringLiteral("99 0000 0007")), 0);
    EXPECT_EQ(boxes(), QStringList{"2 Time out Error"});
}

TEST_F(SelfEnrollmentTest, TheWaitOverlaysCancelEndsAHeldRequest)
{
    ASSERT_TRUE(server.serve());
    server.pointAt({"PREFIXES_TEVRA/99_CERT"});
    open();
    type("reqId", QStringLiteral("99 0000 0007"));
    type("password", QStringLiteral("demo123"));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QTest::mouseClick(part<QPushButton>(dialog.get(), "okButton"), Qt::LeftButton);
    // The server holds the request and never answers it.
    ASSERT_TRUE(waitForLogLine(server.logPath(), QStringLiteral("99-0000-0007")));
    auto* wait = dialog->findChild<QWaitDialog*>();
    ASSERT_NE(wait, nullptr);
    ASSERT_TRUE(wait->isVisible());
    auto* cancel = wait->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(finished.isEmpty());
    QMessageDialog::setNextAnswer(1);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // The end may come during the click or later from the event loop, so both are allowed for.
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(60000));
    EXPECT_EQ(finished.first().first().toInt(), 0);
    EXPECT_EQ(boxes(), QStringList{"2 Operation Canceled Error"});
}

TEST_F(SelfEnrollmentTest, AFaultAnsweredWithHttp200IsShownToo)
{
    // The same order brings this fault with HTTP 500 in the table of endings above; with status
    // 200 the box must read the same.
    ASSERT_TRUE(server.serve({QStringLiteral("--fault-status"), QStringLiteral("200")}));
    server.pointAt({"PREFIXES_TEVRA/99_CERT"});
    QMessageDialog::setNextAnswer(1);
    EXPECT_EQ(request(QStringLiteral("99 0000 0001")), 0);
    EXPECT_EQ(boxes(), QStringList{"2 The server is not communicating. Server busy"});
}

TEST_F(SelfEnrollmentTest, AnOrderIsAcceptedWithItsItemsInReplyOrder)
{
    ASSERT_TRUE(server.serve());
    server.pointAt({"PREFIXES_TEVRA/12_CERT"});
    const QString log = QDir(theme.path()).filePath(QStringLiteral("trace.log"));
    int result = -1;
    const QString trace = debugLogOf(log,
                                     [&]
                                     {
                                         setLogLevel(LOG_TRACE);
                                         result = request(QStringLiteral("12 3456 7894"));
                                     });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(boxes().isEmpty());
    const PersonalData data = dialog->getPersonalData();
    EXPECT_EQ(data.getOrderID(), "12-3456-7894");
    QStringList keys;
    for (const DataRequestMessage& item : data.getItems())
        keys << item.getKey();
    // The sequence follows the lists of the reply: certificate items, the other data, the terms,
    // OU and last the san items.
    EXPECT_EQ(keys.join(' '),
              "C O CN DN qobProductionstatus qobKeystore qobKeySize qobIsRenewal certType email "
              "city term1 term2 OU sanEmail sanUpn");
    EXPECT_EQ(data.valueOf(QStringLiteral("CN")), "Carla Dias");
    EXPECT_EQ(dialog->getPassword(), "demo123");
    EXPECT_TRUE(dialog->getCertificateChain().getCertsMY_List().isEmpty());

    // The identifier is logged, the password neither in clear nor in Base64.
    EXPECT_TRUE(trace.contains("Enter SelfEnrollment::on_okButton_clicked")) << trace.toStdString();
    // The identifier is logged without its hyphens. Finding these lines also shows that the trace
    // was captured; on an empty text the two password checks below would pass without proving
    // anything.
    EXPECT_TRUE(trace.contains("Initialization of connection with Quandel. OID = 1234567894"));
    EXPECT_FALSE(trace.contains("demo123"));
    EXPECT_FALSE(trace.contains(QString::fromLatin1(QByteArray("demo123").toBase64())));
}

TEST_F(SelfEnrollmentTest, AClientDestroyedWhileWaitingEndsTheDialogWithItsBox)
{
    ASSERT_TRUE(server.serve());
    server.pointAt({"PREFIXES_TEVRA/99_CERT"});
    open();
    type("reqId", "99 0000 0007");
    type("password", "demo123");
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QMessageDialog::setNextAnswer(1);
    QTest::mouseClick(part<QPushButton>(dialog.get(), "okButton"), Qt::LeftButton);
    // The client exists as soon as the click returns, so the request is pending from here on and
    // the frame is locked.
    ASSERT_NE(dialog->serverClient(), nullptr);
    EXPECT_FALSE(frameEnabled());
    // Waiting: Escape does not leave the reply without its dialog.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(finished.isEmpty());
    // Takes the client away from under the waiting dialog. No reply can come through it any more,
    // so the dialog has to notice the loss and end itself with 0 and a box.
    delete dialog->serverClient();
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(60000));
    EXPECT_EQ(finished.first().first().toInt(), 0);
    EXPECT_EQ(boxes(), QStringList{"2 The key or certificate is invalid."});
}

TEST_F(SelfEnrollmentTest, CancelRejectsAndTheDialogGoesQuietlyWithItsClient)
{
    ASSERT_TRUE(server.serve());
    server.pointAt({"PREFIXES_TEVRA/99_CERT"});
    open();
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QTest::mouseClick(part<QPushButton>(dialog.get(), "cancelButton"), Qt::LeftButton);
    // Without a request, Cancel ends the dialog within the click, so nothing has to be waited for.
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.first().first().toInt(), 0);

    // A dialog destroyed while its request waits shows nothing more.
    open();
    type("reqId", "99 0000 0007");
    type("password", "demo123");
    QTest::mouseClick(part<QPushButton>(dialog.get(), "okButton"), Qt::LeftButton);
    ASSERT_NE(dialog->serverClient(), nullptr);
    // Destroys the dialog with its request still pending. No answer is queued because no box may
    // come up, and the spy above belongs to the first dialog, so it says nothing about this one.
    dialog.reset();
    EXPECT_TRUE(boxes().isEmpty()) << boxes().join('\n').toStdString();
}
} // namespace
