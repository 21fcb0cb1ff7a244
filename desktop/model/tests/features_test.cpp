// The token-operation worker: its small slots, the operations that need no
// token-side writing, and a run in a thread of its own.
#include "Features.h"
#include "ManagerFixture.h"
#include "TokenFixture.h"

#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

namespace
{
// Drives the token-operation worker on a fake PKCS #11 module and judges it by its signals and
// getters alone. A test first describes the slots it needs, then calls start() and builds a worker
// on the fixture's manager. Spies are attached before the call they watch, since a QSignalSpy
// records only what is emitted after it exists. Except in the last test, worker and test share one
// thread, so counts can be read right after the call. The last test moves the worker to a thread
// of its own, where calls are queued and answers must be waited for.
const CK_SLOT_ID slot = 0x1;

// The using-declarations make these base class members public here, so a test can plant a count of
// imported CA files or read the stored token info without running a real import. The last one
// inherits the constructors, which is why tests can pass a manager and a null second argument.
class TestFeatures : public PKCS11Features
{
  public:
    using Features::caCertsFiles;
    using Features::cn;
    using Features::failedCAFiles;
    using Features::importedCACount;
    using Features::tokenInfo;
    using PKCS11Features::PKCS11Features;
};

class FeaturesTest : public ManagerFixture
{
  protected:
    // Puts one present token into the fake module and then calls start(), so the slot and its
    // token info exist before the manager starts. Tests that use it do not call start()
    // themselves. The default PIN limits, 6 and 12, are the ones the rows with an initialised
    // token expect back.
    void token(const std::string& label, const std::string& model, CK_FLAGS flags, CK_ULONG minPin = 6,
               CK_ULONG maxPin = 12)
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        CK_TOKEN_INFO info = tokenInfo(label, model, flags);
        info.ulMinPinLen = minPin;
        info.ulMaxPinLen = maxPin;
        fake.SetTokenInfo(slot, &info);
        start();
    }
};

TEST_F(FeaturesTest, SlotEventsEndTheWaitOnlyForTheWorkersSlot)
{
    start();
    TestFeatures worker(&manager, nullptr);
    worker.setSlotID(7);
    QSignalSpy done(&worker, &Features::done);
    // The worker waits for slot 7, so an event for slot 8 must pass without a done().
    emit manager.slotsChanged(8, 0x10);
    EXPECT_EQ(done.count(), 0);
    // The status value makes no difference: five different ones, zero included, each give a
    // done(0).
    for (int status : {0, 0x10, 0x20, 0x40, 0x02})
        emit manager.slotsChanged(7, status);
    ASSERT_EQ(done.count(), 5);
    for (const auto& call : done)
        EXPECT_EQ(call.at(0).toInt(), 0);
}

TEST_F(FeaturesTest, ErrorStatusAndRenewalFlags)
{
    start();
    TestFeatures worker(&manager, nullptr);
    QSignalSpy done(&worker, &Features::done);
    worker.getErrorStatus(0);
    // The argument of done() is a success flag and runs opposite to the return code: code 0 gives
    // done(1), and 0xA0 gives done(0).
    worker.getErrorStatus(0xA0);
    ASSERT_EQ(done.count(), 2);
    EXPECT_EQ(done.at(0).at(0).toInt(), 1);
    EXPECT_EQ(done.at(1).at(0).toInt(), 0);

    struct Row
    {
        int value;
        bool renewal;
        bool normal;
    };
    // The renewal value is more than a yes or no. Both 1 and 2 count as a renewal, but only 1 is a
    // normal one; 0 and -1 are neither.
    for (const Row& row :
         {Row{0, false, false}, Row{1, true, true}, Row{2, true, false}, Row{-1, false, false}})
    {
        worker.setIsRenewal(row.value);
        EXPECT_EQ(worker.isRenewal(), row.renewal) << row.value;
        EXPECT_EQ(worker.isANormalRenewal(), row.normal) << row.value;
    }

    QSignalSpy emitted(&worker, &Features::emitError);
    worker.replyError(QStringLiteral("boom"));
    ASSERT_EQ(emitted.count(), 1);
    EXPECT_EQ(emitted.at(0).at(0).toString(), QStringLiteral("boom"));
}

TEST_F(FeaturesTest, ClearResetsTheOperationValuesButKeepsFilesAndTokenInfo)
{
    start();
    TestFeatures worker(&manager, nullptr);
    worker.setSlotID(5);
    worker.setSession(9);
    worker.setType(1);
    worker.setKeySize(2048);
    worker.setValuesBoxes(QStringLiteral("puk"), QStringLiteral("label"), QStringLiteral("pin"));
    worker.setCN(QStringLiteral("cn"));
    worker.setCACertificateFiles({QStringLiteral("a.pem")});
    worker.setOrderID(QStringLiteral("order"));
    CK_TOKEN_INFO info{};
    info.flags = 0x400;
    worker.setTokenInfo(info);
    // Slot, session, type and CN go back to zero or empty, while CA files, order iD and token info
    // survive. Code that reuses a worker after clear() therefore still sees the earlier files;
    // getValuesToken() is what drops them.
    worker.clear();
    EXPECT_EQ(worker.getSlotID(), 0u);
    EXPECT_EQ(worker.getSession(), 0u);
    EXPECT_EQ(worker.getType(), 0);
    EXPECT_TRUE(worker.getCN().isEmpty());
    EXPECT_EQ(worker.getCACertificateFiles(), QStringList{QStringLiteral("a.pem")});
    EXPECT_EQ(worker.getOrderID(), QStringLiteral("order"));
    EXPECT_EQ(worker.tokenInfo.flags, 0x400u);
}

TEST_F(FeaturesTest, TheManagementPasswordIsHeldInABufferOfItsOwnUntilTheClear)
{
    start();
    TestFeatures worker(&manager, nullptr);
    // Copies of a QString share one buffer until one of them is written to, so a plain assignment
    // in the setter would leave both pointers below equal. Equal text at different addresses shows
    // that the setter made a deep copy.
    const QString typed = QString::fromLatin1("s3cret-pass");
    worker.setManagement_pass(typed);
    const QString held = worker.getManagementPass();
    EXPECT_EQ(held, typed);
    // Shared with the field it came from, the worker's wipe could not reach it.
    EXPECT_NE(held.constData(), typed.constData());
    worker.clear();
    EXPECT_TRUE(worker.getManagementPass().isEmpty());
}

TEST_F(FeaturesTest, TokenLoginAsksOnlyWhenTheUserIsNotLoggedIn)
{
    fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
    start();
    TestFeatures worker(&manager, nullptr);
    QSignalSpy login(&worker, &Features::dotokenlogin);
    QSignalSpy close(&worker, &Features::closeThatWindow);
    QSignalSpy error(&worker, &Features::messageError);

    // No session with this handle was opened, so the worker reports an error and closes the window
    // instead of asking for a PIN. The counts in this test add up over its three phases.
    worker.setSession(0xBAD);
    worker.doTokenLogin();
    EXPECT_EQ(error.count(), 1);
    EXPECT_EQ(close.count(), 1);
    EXPECT_EQ(login.count(), 0);

    // An open session without a login makes the worker ask for one, handing over the session
    // handle. The window stays open meanwhile, so the close count remains 1.
    const CK_SESSION_HANDLE plain = session(slot, false);
    worker.setSession(plain);
    worker.doTokenLogin();
    ASSERT_EQ(login.count(), 1);
    EXPECT_EQ(login.at(0).at(0).value<CK_SESSION_HANDLE>(), plain);
    EXPECT_EQ(close.count(), 1);

    // With the user logged in there is nothing to ask: the window closes at once, and neither a
    // second login request nor another error follows.
    manager.login(plain, CKU_USER, QStringLiteral("1234"));
    worker.doTokenLogin();
    EXPECT_EQ(login.count(), 1);
    EXPECT_EQ(close.count(), 2);
    EXPECT_EQ(error.count(), 1);
}

struct ValuesRow
{
    const char* name;
    CK_FLAGS flags;
    int minimum;
    int maximum;
    const char* label;
    const char* warning; // null: none
};

// GoogleTest finds this overload by argument type; without it a failing row would be printed as
// raw bytes.
void PrintTo(const ValuesRow& row, std::ostream* os)
{
    *os << row.name;
}

class ValuesTest : public FeaturesTest, public ::testing::WithParamInterface<ValuesRow>
{
};

TEST_P(ValuesTest, StartingValuesOfTheInitialisationDialog)
{
    const ValuesRow& row = GetParam();
    token("Work Token", "JC2-MODEL", row.flags);
    TestFeatures worker(&manager, nullptr);
    worker.setSlotID(slot);
    // The name becomes the suggested label of a token that has none yet. Space and dot each turn
    // into an underscore, while letters, digits and the existing underscore stay, which gives
    // Ana_Maria_Silva_1.
    worker.setCN(QStringLiteral("Ana Maria.Silva_1"));
    worker.setCACertificatePath(QStringLiteral("/ca"));
    worker.setCACertificateFiles({QStringLiteral("/ca/one.pem")});
    QSignalSpy limits(&worker, &Features::tokenInfoPinValues);
    QSignalSpy label(&worker, &Features::tokenLabel);
    QSignalSpy warning(&worker, &Features::messageErrorPIN);
    QSignalSpy model(&worker, &Features::tokenModel);
    worker.getValuesToken();
    // Asking for the starting values also forgets the CA selection of an earlier run, both the
    // path and the files.
    EXPECT_TRUE(worker.getCACertificateFiles().isEmpty());
    EXPECT_TRUE(worker.getCACertificatePath().isEmpty());
    ASSERT_EQ(limits.count(), 1);
    EXPECT_EQ(limits.at(0).at(0).toInt(), row.minimum);
    EXPECT_EQ(limits.at(0).at(1).toInt(), row.maximum);
    ASSERT_EQ(label.count(), 1);
    EXPECT_EQ(label.at(0).at(0).toString(), QString::fromUtf8(row.label));
    if (row.warning == nullptr)
        EXPECT_EQ(warning.count(), 0);
    else
    {
        ASSERT_EQ(warning.count(), 1);
        EXPECT_EQ(warning.at(0).at(0).toString(), QString::fromUtf8(row.warning));
    }
    ASSERT_EQ(model.count(), 1);
    EXPECT_EQ(model.at(0).at(0).toString(), QStringLiteral("JC2-MODEL"));
}

const char* const finalTry =
    "The PUK has previously been entered incorrectly.\nWARNING: You have only 1 attempt left!";
const char* const countLow =
    "The PUK has previously been entered incorrectly.\nWARNING: Repeated login failures may lock the token!";

// An initialised token keeps its own label and its limits of 6 to 12. Without that flag the same
// token yields 4 to 15 and the label made from the CN. When both PUK flags are set, only the
// final-try warning is sent, so the more urgent text wins. The count_low row has no initialised
// flag and shows that the warning does not depend on it.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ValuesTest,
    ::testing::Values(ValuesRow{"initialised", CKF_TOKEN_INITIALIZED, 6, 12, "Work Token", nullptr},
                      ValuesRow{"uninitialised", 0, 4, 15, "Ana_Maria_Silva_1", nullptr},
                      ValuesRow{"both_warnings",
                                CKF_TOKEN_INITIALIZED | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW, 6, 12,
                                "Work Token", finalTry},
                      ValuesRow{"count_low", CKF_SO_PIN_COUNT_LOW, 4, 15, "Ana_Maria_Silva_1", countLow}));

struct ErrorRow
{
    int type;
    uint code;
    const char* text;
};

// The type is written before std::hex, because the hex setting stays on the stream for the numbers
// that follow.
void PrintTo(const ErrorRow& row, std::ostream* os)
{
    *os << "type " << row.type << " code " << std::hex << row.code;
}

class InitializeErrorTest : public FeaturesTest, public ::testing::WithParamInterface<ErrorRow>
{
};

TEST_P(InitializeErrorTest, TextFollowsKindAndCode)
{
    const ErrorRow& row = GetParam();
    start();
    TestFeatures worker(&manager, nullptr);
    worker.setType(row.type);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    QSignalSpy done(&worker, &Features::done);
    // The %1 stays in the text and the code travels as the second argument, so the receiver of the
    // signal has to put the two together. A done(0) follows to report the failure.
    worker.initializeTokenError(row.code);
    ASSERT_EQ(message.count(), 1);
    EXPECT_EQ(message.at(0).at(0).toString(), QString::fromUtf8(row.text));
    EXPECT_EQ(message.at(0).at(1).toUInt(), row.code);
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(done.at(0).at(0).toInt(), 0);
}

// Type 1 selects the wipe wording and speaks of the PUK; types 0 and 2 share the initialise
// wording and speak of the PIN. Code 0xA4 says Pin blocked for both kinds.
INSTANTIATE_TEST_SUITE_P(
    Codes, InitializeErrorTest,
    ::testing::Values(ErrorRow{1, 0xA0, "Failed to wipe the token. Puk incorrect (0x%1)."},
                      ErrorRow{0, 0xA0, "Failed to initialize the token. Pin incorrect (0x%1)."},
                      ErrorRow{1, 0xA1, "Failed to wipe the token. Puk invalid (0x%1)."},
                      ErrorRow{0, 0xA1, "Failed to initialize the token. Pin invalid (0x%1)."},
                      ErrorRow{1, 0xA4, "Failed to wipe the token. Pin blocked (0x%1)."},
                      ErrorRow{0, 0xA4, "Failed to initialize the token. Pin blocked (0x%1)."},
                      ErrorRow{1, 0x30, "Failed to wipe the token. Device error (0x%1)."},
                      ErrorRow{2, 0x30, "Failed to initialize the token. Device error (0x%1)."}));

TEST_F(FeaturesTest, SuccessReportsFailedCAFilesOnlyWhenSomeWereNotImported)
{
    start();
    TestFeatures worker(&manager, nullptr);
    QSignalSpy list(&worker, &Features::messageDialogString);
    QSignalSpy done(&worker, &Features::done);
    worker.initializeTokenError(0);
    EXPECT_EQ(list.count(), 0);
    // Two files were chosen and one was imported, so the shortfall brings up the list of failed
    // files. The operation itself still counts as a success, and the second done() carries 1 like
    // the first.
    worker.caCertsFiles = QStringList{QStringLiteral("a.pem"), QStringLiteral("b.pem")};
    worker.importedCACount = 1;
    worker.failedCAFiles = QStringLiteral("b.pem");
    worker.initializeTokenError(0);
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.at(0).at(0).toString(),
              QStringLiteral("Failed to import one or more certificate files:\n\n%1"));
    EXPECT_EQ(list.at(0).at(1).toString(), QStringLiteral("b.pem"));
    ASSERT_EQ(done.count(), 2);
    EXPECT_EQ(done.at(0).at(0).toInt(), 1);
    EXPECT_EQ(done.at(1).at(0).toInt(), 1);
}

TEST_F(FeaturesTest, RecycleOfAnUnreadableSlotOnlyClosesTheWait)
{
    start();
    TestFeatures worker(&manager, nullptr);
    // Slot 0x99 was not added to the fake module, so there is no token to read. The wait dialog
    // must still be closed, or it would stay up with no operation behind it.
    worker.setSlotID(0x99);
    QSignalSpy close(&worker, &Features::closeWaitDialog);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    QSignalSpy status(&worker, &Features::updateMainStatus);
    worker.recycleToken();
    EXPECT_EQ(close.count(), 1);
    EXPECT_EQ(message.count(), 0);
    EXPECT_EQ(status.count(), 0);
}

TEST_F(FeaturesTest, SignWithoutSessionReportsOnce)
{
    start();
    TestFeatures worker(&manager, nullptr);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy close(&worker, &Features::closeThatWindow);
    // No session was set on this worker. The caller gets an empty signature, and the reason
    // arrives once, through messageError.
    EXPECT_TRUE(worker.sign(1, "data", CKM_SHA1_RSA_PKCS).empty());
    ASSERT_EQ(error.count(), 1);
    EXPECT_EQ(error.at(0).at(0).toString(), QStringLiteral("Failed! Session not open."));
    EXPECT_EQ(close.count(), 1);
}

TEST_F(FeaturesTest, RunsInItsOwnThreadAndAnswersQueued)
{
    token("Work Token", "M", CKF_TOKEN_INITIALIZED);
    QThread thread;
    auto* worker = new SelfEnrollFeatures(&manager);
    // A failed ASSERT returns from the test early, so the clean-up sits in a destructor. The
    // thread has to stop before the worker is deleted, and before the QThread itself is destroyed,
    // which must not happen while it runs. The spies are declared later and so are gone before the
    // worker is.
    struct Stop
    {
        QThread& thread;
        Features* worker;
        ~Stop()
        {
            thread.quit();
            thread.wait();
            delete worker;
        }
    } stop{thread, worker};
    worker->moveToThread(&thread);
    thread.start();
    // Set before the queued call is posted, so the slot is in place when getValuesToken() runs in
    // the other thread.
    worker->setSlotID(slot);
    QSignalSpy label(worker, &Features::tokenLabel);
    QSignalSpy done(worker, &Features::done);
    ASSERT_TRUE(QMetaObject::invokeMethod(worker, "getValuesToken", Qt::QueuedConnection));
    // The worker may answer before the spy starts waiting.
    ASSERT_TRUE(label.count() > 0 || label.wait(5000));
    EXPECT_EQ(label.at(0).at(0).toString(), QStringLiteral("Work Token"));
    // A slot event reaches the worker in its thread through the manager's signal.
    emit manager.slotsChanged(slot, 0x20);
    ASSERT_TRUE(done.count() > 0 || done.wait(5000));
    EXPECT_EQ(done.at(0).at(0).toInt(), 0);
    // invokeMethod looks the name up in the meta-object and returns false when it finds none. The
    // true result for getValuesToken above therefore shows that it can be called by name.
    EXPECT_FALSE(QMetaObject::invokeMethod(worker, "noSuchOperation", Qt::QueuedConnection));
}
} // namespace
