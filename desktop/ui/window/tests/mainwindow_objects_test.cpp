// The objects page's delete, label and save actions and the digital-ID page's
// transfer and delete actions, over the fake module with the window's own worker;
// boxes answered through their seam, the login and label dialogs by the driver.
#include "CacheFixture.h"
#include "DrivenRun.h"
#include "FileDialogs.h"
#include "LogCapture.h"
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "QSystemCertificate.h"
#include "QWaitDialog.h"
#include "dunvale_vendor.h"

#include <QFile>
#include <QLabel>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_objects_test
{

namespace
{
// Runs the label, save, delete and transfer actions on a fake module that records its calls and
// can be told to refuse some. A test fills the fake first, because showObjectsWith() and
// showDigitalIDs() open the window and read the token at once. It then queues box answers and file
// names, and starts the action inside driven() with one text per expected dialog. The outcome is
// read from the status line, the dump of dialogs and waits, the call transcript and the token.
// Tests that loop over cases drop the window, reset the fake and take a new dump for each.
const CK_SLOT_ID slot = 0x1;
const QString login = QStringLiteral("QLoginDialog: type PINEdit=1234; press okButton");

// Made on first use and kept until the program ends, so pointers into these bytes stay good in the
// attribute templates.
const TestCertificates& certs()
{
    static const TestCertificates made;
    return made;
}

class WindowObjectsTest : public PagesFixture
{
  protected:
    void SetUp() override
    {
        PagesFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        QuietAnswers::reset();
        FileDialogs::setAnswersOnly(true);
    }
    void TearDown() override
    {
        QuietAnswers::reset();
        PagesFixture::TearDown();
    }

    // A public data object; a null label leaves CKA_LABEL out.
    CK_OBJECT_HANDLE dataObject(const char* label)
    {
        // Static, so that the address put into the attribute is still good after the function has
        // returned.
        static CK_BBOOL no = CK_FALSE;
        std::vector<CK_ATTRIBUTE> attributes{{CKA_PRIVATE, &no, sizeof no}};
        if (label != nullptr)
            attributes.push_back({CKA_LABEL, const_cast<char*>(label), CK_ULONG(std::strlen(label))});
        return addObject(slot, CKO_DATA, attributes);
    }
    // A public certificate object of this type.
    CK_OBJECT_HANDLE certificateObject(const char* label, const QByteArray& value, CK_ULONG type = CKC_X_509)
    {
        static CK_ULONG types[8];
        // Each type has a static place of its own: X.509, 0, goes to types[0] and type 2 to
        // types[2]. A later call with another type thus leaves the value behind an earlier
        // attribute alone. Types that are 8 apart would share a place.
        types[type & 7] = type;
        static CK_BBOOL no = CK_FALSE;
        std::vector<CK_ATTRIBUTE> attributes{
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_LABEL, const_cast<char*>(label), CK_ULONG(std::strlen(label))},
            {CKA_VALUE, const_cast<char*>(value.constData()), CK_ULONG(value.size())}};
        attributes.push_back({CKA_CERTIFICATE_TYPE, &types[type & 7], sizeof(CK_ULONG)});
        return addObject(slot, CKO_CERTIFICATE, attributes);
    }
    // The objects page of the token, with the line of `label` current.
    void showObjectsWith(const char* label)
    {
        // Opens the window and reads the token here, so what is to be listed has to be on the fake
        // before the call.
        MainWindow& w = openRead();
        w.show();
        selectSlot(slot);
        w.onMenu_Token_ListTokenObjects();
        auto* tree = child<QTreeWidget>("objectsTreeWidget");
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->text(1) == QString::fromUtf8(label))
            {
                tree->setCurrentItem(tree->topLevelItem(i));
                return;
            }
        // Reached when no line has the label. The test is marked failed but goes on, with nothing
        // selected by this function.
        ADD_FAILURE() << "no object line " << label;
    }
    // The digital-ID page with its first line current.
    void showDigitalIDs()
    {
        MainWindow& w = openRead();
        w.show();
        selectSlot(slot);
        w.on_digitalIDsRadioButton_clicked();
        // Leaves this function and not the test, and keeps the null item of an empty list from
        // being made current.
        ASSERT_GT(ids()->topLevelItemCount(), 0);
        ids()->setCurrentItem(ids()->topLevelItem(0));
    }
    // In this class ids() is the tree of digital IDs, not the menu's item ids as in the menu
    // tests.
    QTreeWidget* ids() { return child<QTreeWidget>("digitalIDsTreeWidget"); }
    // A login on one session counts for all of the application's sessions on that token, so an
    // action started after this asks for no PIN.
    void logInMainSession()
    {
        ASSERT_EQ(
            window->tokenManager()->login(window->mainSessionHandle(), CKU_USER, QStringLiteral("1234")), 0u);
    }
    DrivenRun driven(const QStringList& texts, const std::function<void()>& what)
    {
        DrivenRun run = runDriven(*window, *dump, texts, what);
        // A step left over means that a dialog named in the texts did not open, so the tests need
        // no separate check for that.
        EXPECT_EQ(run.stepsLeft, 0);
        EXPECT_FALSE(run.failed);
        return run;
    }
    QStringList lines(const char* kind) const { return dumpedLines(*dump, kind); }
    QString status() { return child<QLabel>("mainStatusLabel")->text(); }
    QStringList boxTexts() const
    {
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }
    QByteArray tokenAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        QVariant value;
        window->tokenManager()->getAttributeValue(window->mainSessionHandle(), object, type, &value);
        return value.toByteArray();
    }
    static QByteArray fileBytes(const QString& path)
    {
        QFile file(path);
        // A missing or unreadable file gives an empty array, which then differs from the expected
        // bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    // A case of a table starts with a fresh one.
    std::unique_ptr<DumpFile> dump = std::make_unique<DumpFile>();
};

// --- edit a label ----------------------------------------------------------------

TEST_F(WindowObjectsTest, ALabelChangeLogsInFirstAndReachesTheTokenAsUtf8)
{
    tokenWithPin(slot, "Token");
    const CK_OBJECT_HANDLE object = dataObject("Greeting");
    showObjectsWith("Greeting");
    // Emptied so that the text checked at the end can come from this action alone.
    child<QLabel>("mainStatusLabel")->clear();
    fake.mark();
    const DrivenRun run = driven(
        {login,
         QString::fromUtf8("QEditLabelDialog: clear labelEdit; type labelEdit=Grüße Road; press okButton")},
        [this] { window->onMenu_Object_EditLabel(); });
    EXPECT_EQ(run.shown(2, QStringLiteral("edit")), QStringList{"Greeting"});
    EXPECT_TRUE(run.dump.contains(QStringLiteral("WAIT\tThe label is being edited.")));
    EXPECT_TRUE(run.dump.contains(QStringLiteral("RESULT\tQEditLabelDialog\t1")));
    EXPECT_EQ(status(), QStringLiteral("Object label is changed successfully."));
    const QByteArray utf8 = QString::fromUtf8("Grüße Road").toUtf8();
    EXPECT_EQ(tokenAttribute(object, CKA_LABEL), utf8);
    const std::string calls = fake.transcript();
    // 0x3 is CKA_LABEL. The new label is looked for as the hex of its 12 UTF-8 bytes, in which ü
    // is c3bc and ß is c39f.
    EXPECT_NE(calls.find("template=[0x3:" + utf8.toHex().toStdString() + "]"), std::string::npos) << calls;
    // find() gives npos, the largest value, when nothing matches, so a missing C_Login fails this
    // comparison too.
    EXPECT_LT(calls.find("C_Login("), calls.find("C_SetAttributeValue("));
    EXPECT_EQ(rows("objectsTreeWidget"), std::vector<std::string>{"Data Object|Grüße Road|No"});
}

TEST_F(WindowObjectsTest, ARefusedLoginOpensNoLabelDialog)
{
    tokenWithPin(slot, "Token");
    dataObject("Greeting");
    showObjectsWith("Greeting");
    fake.mark();
    const DrivenRun run =
        driven({"QLoginDialog: press cancelButton"}, [this] { window->onMenu_Object_EditLabel(); });
    // The login dialog is the one dialog that opened; the label dialog would have made it two.
    EXPECT_EQ(run.titles().size(), 1);
    EXPECT_EQ(fake.transcript().find("C_SetAttributeValue("), std::string::npos);
}

// The token answers the first write CKR_USER_NOT_LOGGED_IN: another program ended the login
// (it changed the PIN). The PIN is asked for again, saying why, and the write goes on: no box.
TEST_F(WindowObjectsTest, AWriteWhoseLoginEndedAsksForThePinAgainAndGoesOn)
{
    const struct
    {
        const char* name;
        bool digitalIDs;   // on the digital-ID page, else on the objects page's "Greeting"
        QStringList steps; // before the login asked again
        std::function<void(MainWindow&)> act;
        QString status;
    } cases[] = {
        {"edit label",
         false,
         {"QEditLabelDialog: clear labelEdit; type labelEdit=Other; press okButton"},
         [](MainWindow& w) { w.onMenu_Object_EditLabel(); },
         "Object label is changed successfully."},
        {"delete object",
         false,
         {},
         [](MainWindow& w) { w.onMenu_Object_DeleteObject(); },
         "Object deleted successfully."},
        {"delete digital ID",
         true,
         {},
         [](MainWindow& w) { w.onMenu_DigitalIDs_DeleteDigitalID(); },
         "The Digital ID was deleted successfully from the token."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The window goes first, as its sessions belong to the fake that is reset next.
        window.reset();
        fake.Reset();
        QuietAnswers::reset();
        dump = std::make_unique<DumpFile>();
        tokenWithPin(slot, "Token");
        const CK_OBJECT_HANDLE object = dataObject("Greeting");
        if (c.digitalIDs)
        {
            // Added before the page is shown, which is when the token's certificates are read.
            fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "Leaf");
            showDigitalIDs();
        }
        else
            showObjectsWith("Greeting");
        // Logged in beforehand, so the action starts without asking. The login step further down
        // is then used up by the refused write and by nothing earlier.
        logInMainSession();
        child<QLabel>("mainStatusLabel")->clear();
        // Counted with the window open and before the action, so the comparison at the end covers
        // just the session the action opens.
        const size_t sessions = fake.OpenSessions();
        fake.RefuseWrite(1, CKR_USER_NOT_LOGGED_IN);
        // A deletion asks first.
        QMessageDialog::setNextAnswer(1);
        fake.mark();
        // The login comes last: the label dialog is filled in first, and the refusal follows when
        // its text is written.
        const DrivenRun run = driven(c.steps + QStringList{login}, [&] { c.act(*window); });
        // Failure boxes carry their code in hex, as in the transfer and delete tests below, while
        // the questions before a deletion do not. No text with 0x means that the refusal was not
        // shown as an error.
        EXPECT_EQ(boxTexts().filter(QStringLiteral("0x")), QStringList())
            << qPrintable(boxTexts().join('\n'));
        EXPECT_FALSE(run.dump.filter(QStringLiteral("the PIN was changed in another program")).isEmpty())
            << qPrintable(run.dump.join('\n'));
        EXPECT_EQ(status(), c.status);
        const std::string calls = fake.transcript();
        EXPECT_NE(calls.find("C_Login("), std::string::npos) << calls;
        if (c.digitalIDs)
            EXPECT_EQ(ids()->topLevelItemCount(), 0);
        else if (c.steps.isEmpty())
            EXPECT_EQ(rows("objectsTreeWidget"), std::vector<std::string>());
        else
            EXPECT_EQ(tokenAttribute(object, CKA_LABEL), QByteArray("Other"));
        // The action's own session is gone with it.
        EXPECT_EQ(fake.OpenSessions(), sessions);
        window.reset();
    }
}

// A refused login after the token ended it writes nothing and says nothing more.
TEST_F(WindowObjectsTest, ARefusedLoginAfterTheLoginEndedWritesNothing)
{
    tokenWithPin(slot, "Token");
    const CK_OBJECT_HANDLE object = dataObject("Greeting");
    showObjectsWith("Greeting");
    logInMainSession();
    child<QLabel>("mainStatusLabel")->clear();
    fake.RefuseWrite(1, CKR_USER_NOT_LOGGED_IN);
    // The dialogs open in this order: the label is typed first, and the refused write then brings
    // up the login. The cancelled login ends the label dialog with result 0, as checked below.
    const DrivenRun run = driven({"QEditLabelDialog: clear labelEdit; type labelEdit=Other; press okButton",
                                  "QLoginDialog: press cancelButton"},
                                 [this] { window->onMenu_Object_EditLabel(); });
    EXPECT_EQ(boxTexts(), QStringList());
    EXPECT_NE(window->tokenManager()->loggedIn(window->mainSessionHandle(), CKU_USER), 0u);
    EXPECT_TRUE(run.dump.contains(QStringLiteral("RESULT\tQEditLabelDialog\t0")));
    EXPECT_EQ(status(), QString());
    EXPECT_EQ(tokenAttribute(object, CKA_LABEL), QByteArray("Greeting"));
}

// --- delete an object ------------------------------------------------------------

TEST_F(WindowObjectsTest, DeletingAnObjectAsksThenLogsInAndDestroysIt)
{
    // 0 declines the question and 1 accepts it. Just the second round goes on to a login and a
    // write.
    for (int answer : {0, 1})
    {
        SCOPED_TRACE(answer);
        window.reset();
        fake.Reset();
        QuietAnswers::reset();
        dump = std::make_unique<DumpFile>();
        tokenWithPin(slot, "Token");
        // A second object, to show that the selected one is destroyed and the other stays listed.
        dataObject("Keep me");
        const CK_OBJECT_HANDLE object = dataObject("Greeting");
        showObjectsWith("Greeting");
        fake.mark();
        QMessageDialog::setNextAnswer(answer);
        // A declined question must not lead to a login, so no step is given for one.
        const DrivenRun run = driven(answer == 1 ? QStringList{login} : QStringList{},
                                     [this] { window->onMenu_Object_DeleteObject(); });
        EXPECT_EQ(boxTexts(),
                  QStringList{"Are you sure you want to delete the object with the label 'Greeting'"});
        // The list is read again either way.
        EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 1);
        const std::string calls = fake.transcript();
        if (answer == 0)
        {
            EXPECT_TRUE(lines("WAIT").isEmpty());
            EXPECT_EQ(calls.find("C_DestroyObject("), std::string::npos);
            EXPECT_EQ(rows("objectsTreeWidget").size(), 2u);
            continue;
        }
        EXPECT_EQ(lines("WAIT"), QStringList{"WAIT\tObject is being deleted."});
        ASSERT_NE(calls.find("C_DestroyObject(session=0x"), std::string::npos) << calls;
        EXPECT_LT(calls.find("C_Login("), calls.find("C_DestroyObject("));
        // The closing bracket belongs to the search: without it the handle 0x1 would also be found
        // in 0x12.
        EXPECT_NE(calls.find(", object=0x" + QByteArray::number(qulonglong(object), 16).toStdString() + ")"),
                  std::string::npos);
        EXPECT_EQ(status(), QStringLiteral("Object deleted successfully."));
        EXPECT_EQ(rows("objectsTreeWidget"), std::vector<std::string>{"Data Object|Keep me|No"});
        window.reset();
    }
}

// --- save an object --------------------------------------------------------------

TEST_F(WindowObjectsTest, SavingTakesTheEncodingFromTheFilterAndTheNameAsTyped)
{
    tokenWithPin(slot, "Token");
    certificateObject("Mine", certs().leaf);
    showObjectsWith("Mine");
    // demo.pem is written as PEM text. The two others, one of them without an extension, get the
    // certificate's bytes unchanged.
    const struct
    {
        const char* name;
        bool der;
    } cases[] = {{"demo.cer", true}, {"demo.pem", false}, {"plain", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new dump per case, because the list of waits is compared as a whole and would
        // otherwise grow with each save.
        dump = std::make_unique<DumpFile>();
        child<QLabel>("mainStatusLabel")->clear();
        const QString target = dir.filePath(QString::fromLatin1(c.name));
        FileDialogs::setNextFileName(target);
        driven({}, [this] { window->onMenu_Object_SaveObject(); });
        EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Save Certificate"));
        EXPECT_EQ(FileDialogs::lastFilter(),
                  QStringLiteral("Certificate File (*.cer);;Certificate File (*.pem)"));
        // The name proposed to the chooser is the object's label, Mine.
        EXPECT_EQ(FileDialogs::lastFolder(), QStringLiteral("Mine"));
        EXPECT_EQ(lines("WAIT"), QStringList{"WAIT\tSaving the object..."});
        EXPECT_EQ(status(), QStringLiteral("Object is saved successfully."));
        const QByteArray written = fileBytes(target);
        if (c.der)
            EXPECT_EQ(written, certs().leaf);
        else
            EXPECT_TRUE(written.startsWith("-----BEGIN CERTIFICATE-----")) << written.left(40).constData();
    }
    // Used as typed: no extension was added to the last name.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("plain.cer"))));
}

TEST_F(WindowObjectsTest, TheProposedNameIsTheLabelOrItsStandIns)
{
    tokenWithPin(slot, "Token");
    const CK_OBJECT_HANDLE unreadable = certificateObject("Unreadable", certs().leaf);
    certificateObject("", certs().inter);
    showObjectsWith("Unreadable");
    fake.FailAttribute(unreadable, CKA_LABEL, CKR_ATTRIBUTE_SENSITIVE);
    // A cancelled chooser ends the action.
    FileDialogs::setNextFileName(QString());
    driven({}, [this] { window->onMenu_Object_SaveObject(); });
    EXPECT_EQ(FileDialogs::lastFolder(), QStringLiteral("Unknown Label"));
    // No wait was shown, so no save was started after the cancelled chooser.
    EXPECT_TRUE(lines("WAIT").isEmpty());

    auto* tree = child<QTreeWidget>("objectsTreeWidget");
    // Finds the certificate whose label is empty: the list shows unspecified for it, and the same
    // word is proposed as file name.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(1) == QLatin1String("unspecified"))
            tree->setCurrentItem(tree->topLevelItem(i));
    FileDialogs::setNextFileName(QString());
    driven({}, [this] { window->onMenu_Object_SaveObject(); });
    EXPECT_EQ(FileDialogs::lastFolder(), QStringLiteral("unspecified"));
}

TEST_F(WindowObjectsTest, NoCertificateTypeSavesAsX509AndAnUnknownTypeRunsNoJob)
{
    tokenWithPin(slot, "Token");
    const CK_OBJECT_HANDLE typelessObject = certificateObject("Typeless", certs().leaf);
    // Type 2 is neither X.509 (0) nor an X.509 attribute certificate (1). The object is still
    // listed, but saving it has to stop before a job starts.
    certificateObject("Other", certs().leaf, 2);
    showObjectsWith("Typeless");
    // Listed as a certificate, then without a type when the action reads it.
    fake.FailAttribute(typelessObject, CKA_CERTIFICATE_TYPE, CKR_ATTRIBUTE_TYPE_INVALID);
    const QString typeless = dir.filePath(QStringLiteral("typeless.cer"));
    FileDialogs::setNextFileName(typeless);
    driven({}, [this] { window->onMenu_Object_SaveObject(); });
    EXPECT_EQ(fileBytes(typeless), certs().leaf);

    dump = std::make_unique<DumpFile>();
    auto* tree = child<QTreeWidget>("objectsTreeWidget");
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(1) == QLatin1String("Other"))
            tree->setCurrentItem(tree->topLevelItem(i));
    const QString target = dir.filePath(QStringLiteral("other.cer"));
    FileDialogs::setNextFileName(target);
    // The action runs inside the log capture, and the unexpected type shows up there and not in a
    // file or a wait.
    const QString log = debugLogOf(dir.filePath(QStringLiteral("save.log")),
                                   [this] { driven({}, [this] { window->onMenu_Object_SaveObject(); }); });
    EXPECT_TRUE(log.contains(QLatin1String("The type received is unexpected (0x2)."))) << qPrintable(log);
    EXPECT_TRUE(lines("WAIT").isEmpty());
    EXPECT_FALSE(QFile::exists(target));
}

// --- the digital-ID page ---------------------------------------------------------

TEST_F(WindowObjectsTest, TransferAsksChoosesATokenOnlyAmongSeveralAndEndsWithTheLinuxAnswer)
{
    const QString notAvailable = QStringLiteral("Failed to transfer the Digital ID (0x80001006).");
    const QString caQuestion =
        QStringLiteral("Should the CA Certificates belong to the Digital ID be imported?");
    for (int tokens : {1, 2})
    {
        SCOPED_TRACE(tokens);
        window.reset();
        fake.Reset();
        QuietAnswers::reset();
        dump = std::make_unique<DumpFile>();
        tokenWithPin(slot, "Token");
        if (tokens == 2)
            tokenWithPin(0x2, "Second");
        fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "Leaf");
        showDigitalIDs();
        // Logged in on each token involved, so that no login dialog comes between the questions
        // and the token choice can be counted alone.
        ASSERT_EQ(
            window->tokenManager()->login(window->mainSessionHandle(), CKU_USER, QStringLiteral("1234")), 0u);
        CK_SESSION_HANDLE second = 0;
        if (tokens == 2)
        {
            // Kept open until the end of the round: PKCS#11 drops a login when the application
            // closes its last session on the token.
            ASSERT_EQ(window->tokenManager()->openSession(0x2, &second), 0u);
            ASSERT_EQ(window->tokenManager()->login(second, CKU_USER, QStringLiteral("1234")), 0u);
        }
        const size_t sessions = fake.OpenSessions();
        // One answer for each box in the order they open: the transfer question, the question
        // about CA certificates and the failure message.
        for (int answer : {1, 1, 1})
            QMessageDialog::setNextAnswer(answer);
        const DrivenRun run =
            driven(tokens == 2 ? QStringList{"QSelectTokenDialog: press okButton"} : QStringList{},
                   [this] { window->onMenu_DigitalIDs_TransferDigitalIDtoToken(); });
        const QStringList texts = boxTexts();
        // Stops the test before the texts are indexed if fewer boxes were shown.
        ASSERT_EQ(texts.size(), 3);
        // Compared up to the expiration date, which depends on the certificate made for this run.
        EXPECT_TRUE(texts[0].startsWith(
            QStringLiteral("Are you sure you want to transfer the digital ID:\nIssued to: Leaf\nIssued By: "
                           "Intermediate\nExpiration Date: ")))
            << qPrintable(texts[0]);
        EXPECT_EQ(texts[1], caQuestion);
        EXPECT_EQ(texts[2], notAvailable);
        // Counts driven dialogs, not message boxes. With one token there is nothing to choose and
        // the count is 0; with two it is the token dialog alone.
        EXPECT_EQ(run.titles().size(), tokens == 2 ? 1 : 0);
        EXPECT_EQ(lines("WAIT"), QStringList{"WAIT\tDigital ID is being transferred."});
        EXPECT_EQ(fake.OpenSessions(), sessions);
        if (second != 0)
            window->tokenManager()->closeSession(second);
        window.reset();
    }
}

TEST_F(WindowObjectsTest, TransferWithoutARecordOrASessionEndsEarly)
{
    tokenWithPin(slot, "Token");
    fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "Leaf");
    openRead();
    window->show();
    // No line of the digital-ID page is current: nothing is asked.
    window->onMenu_DigitalIDs_TransferDigitalIDtoToken();
    window->onMenu_DigitalIDs_DeleteDigitalID();
    EXPECT_TRUE(boxTexts().isEmpty());
    // Closed here because showDigitalIDs() opens a window of its own.
    window.reset();

    showDigitalIDs();
    // Refused once the page is filled, so the refusal meets the session of the action and not the
    // reading of the list.
    fake.RefuseSlotCall("C_OpenSession", slot, CKR_TOKEN_NOT_PRESENT);
    for (int answer : {1, 0, 1})
        QMessageDialog::setNextAnswer(answer);
    driven({}, [this] { window->onMenu_DigitalIDs_TransferDigitalIDtoToken(); });
    // value(2) is an empty text when fewer than three boxes came up, so the check fails without
    // reading past the end.
    EXPECT_EQ(boxTexts().value(2), QStringLiteral("Unable to contact token."));
    EXPECT_TRUE(lines("WAIT").isEmpty());

    // A refused login leaves no session of the action's open.
    fake.RefuseSlotCall("C_OpenSession", slot, CKR_OK);
    // Clears the boxes and answers of the first half, so the next two answers meet the next two
    // questions.
    QuietAnswers::reset();
    // Taken with the refusal lifted, just before the action opens its session; the same number
    // afterwards shows that the cancelled login closed it.
    const size_t sessions = fake.OpenSessions();
    for (int answer : {1, 0})
        QMessageDialog::setNextAnswer(answer);
    driven({"QLoginDialog: press cancelButton"},
           [this] { window->onMenu_DigitalIDs_TransferDigitalIDtoToken(); });
    EXPECT_EQ(fake.OpenSessions(), sessions);
    EXPECT_TRUE(lines("WAIT").isEmpty());
}

TEST_F(WindowObjectsTest, DeletingADigitalIdSaysAFailedSessionAndClosesItsOwnOnARefusedLogin)
{
    tokenWithPin(slot, "Token");
    fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "Leaf");
    showDigitalIDs();
    fake.RefuseSlotCall("C_OpenSession", slot, CKR_TOKEN_NOT_PRESENT);
    // The first answer accepts the deletion, the second closes the failure message.
    for (int answer : {1, 1})
        QMessageDialog::setNextAnswer(answer);
    driven({}, [this] { window->onMenu_DigitalIDs_DeleteDigitalID(); });
    ASSERT_EQ(boxTexts().size(), 2);
    EXPECT_TRUE(boxTexts()[0].startsWith(
        QStringLiteral("Are you sure you want to delete the digital ID from the token:\nIssued to: Leaf\n")));
    // 0xe0 is CKR_TOKEN_NOT_PRESENT, the code the refused C_OpenSession gave.
    EXPECT_EQ(boxTexts()[1], QStringLiteral("Failed to delete the Digital ID from the token (0xe0)."));

    fake.RefuseSlotCall("C_OpenSession", slot, CKR_OK);
    QuietAnswers::reset();
    const size_t sessions = fake.OpenSessions();
    QMessageDialog::setNextAnswer(1);
    driven({"QLoginDialog: press cancelButton"}, [this] { window->onMenu_DigitalIDs_DeleteDigitalID(); });
    EXPECT_EQ(fake.OpenSessions(), sessions);
    EXPECT_TRUE(lines("WAIT").isEmpty());
    // The digital ID is still listed, as nothing was deleted.
    EXPECT_EQ(ids()->topLevelItemCount(), 1);
}

// The worker is kept busy while the page is filled again: the job must read its own copy.
TEST_F(WindowObjectsTest, ThePageRefilledBeforeTheDeletionRunsLeavesTheJobItsRecord)
{
    tokenWithPin(slot, "Token");
    fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "Leaf");
    fake.AddCertificate(slot, certs().inter.constData(), size_t(certs().inter.size()), "Inter");
    showDigitalIDs();
    // With the login done, no dialog stands between the confirmed question and the wait.
    logInMainSession();
    ids()->setCurrentItem(ids()->topLevelItem(1));
    // Copied now, since refilling the page replaces the items and leaves nothing to ask later.
    const QString deleted = ids()->topLevelItem(1)->text(3);
    // Starts at zero, so acquire() holds the worker until someone releases it. The blocking call
    // is queued on the worker's thread before the action starts, and the deletion has to line up
    // behind it.
    QSemaphore busy;
    QMetaObject::invokeMethod(
        window->workerObject(), [&busy] { busy.acquire(); }, Qt::QueuedConnection);
    // Once the wait is up: the page read again, then the worker let go.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout,
                     [&]
                     {
                         // Polls until the wait is visible, which means that the deletion has been
                         // handed over while the worker is still held. The timer ticks on this
                         // thread, in the event loop that runs during the action.
                         if (window->currentWaitDialogObject() == nullptr ||
                             !window->currentWaitDialogObject()->isVisible())
                             return;
                         poll.stop();
                         // Replaces the tree's lines, and with them the record the selected line
                         // pointed at, before the worker is let go.
                         window->showDigitalIDs();
                         busy.release();
                     });
    poll.start(10);
    QMessageDialog::setNextAnswer(1);
    driven({}, [this] { window->onMenu_DigitalIDs_DeleteDigitalID(); });
    busy.release(); // never left holding the worker
    EXPECT_EQ(status(), QStringLiteral("The Digital ID was deleted successfully from the token."));
    ASSERT_EQ(ids()->topLevelItemCount(), 1);
    // The remaining line has another label than the one noted before, so the job deleted the ID
    // chosen at the start and not whatever the refilled page had current.
    EXPECT_NE(ids()->topLevelItem(0)->text(3), deleted);
}
} // namespace

} // namespace mainwindow_objects_test
