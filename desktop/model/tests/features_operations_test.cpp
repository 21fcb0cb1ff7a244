// The worker's token operations over the fake module: initialisation and
// wiping, imports, deletions, labels, the contents report, saving objects,
// attribute certificates from the server, the transfer, and one queued run.
#include "QACertificate.h"
#include "QCertificate.h"
#include "ResultCodes.h"
#include "WorkerFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace
{
// Works on spies of messageDialogQuint32, whose argument 0 is the text and argument 1 the code.
// The text comes back as emitted, with its "%1" still in place, so callers compare it with the
// unfilled template.
QString expectOneMessage(QSignalSpy& spy, quint32 code)
{
    EXPECT_EQ(spy.count(), 1);
    // EXPECT_EQ records a failure but does not leave the function, so the count is tested again.
    // Without this an empty spy would be indexed out of range.
    if (spy.count() != 1)
        return QString();
    EXPECT_EQ(spy.at(0).at(1).value<quint32>(), code);
    return spy.at(0).at(0).toString();
}

int lastDone(const QSignalSpy& done)
{
    // The last `done` counts when there are several. The tests expect 0 or 1, so -1 keeps a
    // missing signal from passing as a reported failure.
    return done.isEmpty() ? -1 : done.last().at(0).toInt();
}

// Until `spy` holds `n` signals (60 s at most); short waits, so a signal that
// comes between the count and the wait is not missed.
bool waitFor(QSignalSpy& spy, int n)
{
    QElapsedTimer timer;
    timer.start();
    // The wait returns at the next signal or after 20 ms, whichever is first, and then the count
    // is read again. More than `n` signals also end the loop.
    while (spy.count() < n && timer.elapsed() < 60000)
        spy.wait(20);
    return spy.count() >= n;
}

// The attribute types of the template logged from `at` on, in order, each followed by ",".
std::string templateTypes(const std::string& text, size_t at)
{
    // Cuts out one logged call, from `at` up to and including the first ']', so that templates of
    // later calls are not read as part of this one.
    const std::string line = text.substr(at, text.find(']', at) + 1 - at);
    std::string types;
    // The scan starts at '[' and not at a blank, because the call has blanks before its template
    // too. After that each blank starts the next attribute, and its type runs up to the colon:
    // "[0x0:0300 0x1:01]" gives "0x0,0x1,".
    for (size_t p = line.find('['); p != std::string::npos; p = line.find(' ', p + 1))
        types += line.substr(p + 1, line.find(':', p) - p - 1) + ",";
    return types;
}

// Adds nothing to WorkerFixture; it gives these tests a suite name of their own and the
// parameterised fixtures below a common base.
class OperationsTest : public WorkerFixture
{
};

// --- initialisation and wiping -------------------------------------------------

struct InitRow
{
    const char* name;
    // The value for setType: 0 initialises the token, 1 wipes it. A wipe first checks the PUK with
    // an SO login, an initialisation leaves that to C_InitToken.
    int type;
    const char* puk;
    CK_RV initFault; // C_InitToken answers this (0: as modelled)
    int done;
    const char* text; // null: no message
    quint32 code;
    bool initialised; // C_InitToken reached the module
};

// GoogleTest finds this overload through the row's namespace and prints the name when a case
// fails. Without it the struct would be shown as raw bytes, pointers included.
void PrintTo(const InitRow& row, std::ostream* os)
{
    *os << row.name;
}

class InitializeTest : public OperationsTest, public ::testing::WithParamInterface<InitRow>
{
};

// One run of initializeToken for each row, checked from four sides: the signals, the calls that
// reached the module, the secrets left in the worker and the state of the token.
TEST_P(InitializeTest, OutcomeByKindPukAndModule)
{
    const InitRow& row = GetParam();
    startToken();
    if (row.initFault != CKR_OK)
        fake.SetResult("C_InitToken", row.initFault);
    TestWorker worker(&manager);
    worker.setSlotID(slot);
    worker.setType(row.type);
    // The order is PUK, label, new user PIN. The third value is the one read back from the fake as
    // the user's PIN below.
    worker.setValuesBoxes(QString::fromUtf8(row.puk), QStringLiteral("New Label"), QStringLiteral("5678"));
    // The spies have to be connected before the run. The worker lives in this thread and is called
    // directly, so its signals have been recorded by the time initializeToken returns and no
    // waiting is needed.
    QSignalSpy done(&worker, &Features::done);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    QSignalSpy list(&worker, &Features::messageDialogString);
    QSignalSpy appended(&worker, &Features::setMessage);
    // Call counts and the transcript start from this mark, which leaves out what the start of the
    // token and the setup did.
    fake.mark();
    worker.initializeToken();
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(lastDone(done), row.done);
    // These two signals belong to the import of CA certificates after an initialisation. No CA
    // files are set here, so both must stay silent in success and failure alike.
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(appended.count(), 0);
    if (row.text == nullptr)
        EXPECT_EQ(message.count(), 0);
    else
        EXPECT_EQ(expectOneMessage(message, row.code), QString::fromUtf8(row.text));
    // Tells a refusal before C_InitToken from one by C_InitToken. A wipe with the wrong PUK stops
    // at the SO login and must not reach the call that erases the token.
    EXPECT_EQ(calls("C_InitToken") == 1, row.initialised);
    // Whatever the outcome, the worker keeps neither secret.
    EXPECT_TRUE(worker.puk.isEmpty());
    EXPECT_TRUE(worker.pin.isEmpty());
    if (row.done == 1)
    {
        EXPECT_EQ(fake.userPin(slot), "5678");
        // Only the manager's own session for the first user PIN: none for importing.
        EXPECT_EQ(calls("C_OpenSession"), row.type == 1 ? 3 : 2) << fake.transcript();
        // The label field of CK_TOKEN_INFO has 32 characters, is padded with blanks and has no
        // terminating zero. The string is therefore built with an explicit length: 9 characters of
        // "New Label" and 23 blanks.
        CK_TOKEN_INFO info{};
        ASSERT_EQ(manager.getTokenInfo(slot, &info), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "New Label" + std::string(23, ' '));
    }
    // Holds for the failing rows too: a path that returns early must still close the sessions it
    // opened.
    EXPECT_EQ(fake.OpenSessions(), 0u);
}

// The rows with a fault name the answer C_InitToken is made to give. In "wipe_wrong_puk" nothing
// is forced: the fake itself refuses 11111111, since the other rows show 87654321 to be the right
// PUK.
INSTANTIATE_TEST_SUITE_P(
    Rows, InitializeTest,
    ::testing::Values(InitRow{"initialise", 0, "87654321", CKR_OK, 1, nullptr, 0, true},
                      InitRow{"wipe", 1, "87654321", CKR_OK, 1, nullptr, 0, true},
                      InitRow{"wipe_wrong_puk", 1, "11111111", CKR_OK, 0,
                              "Failed to wipe the token. Puk incorrect (0x%1).", CKR_PIN_INCORRECT, false},
                      InitRow{"initialise_pin_locked", 0, "87654321", CKR_PIN_LOCKED, 0,
                              "Failed to initialize the token. Pin blocked (0x%1).", CKR_PIN_LOCKED, true},
                      InitRow{"initialise_device_error", 0, "87654321", CKR_DEVICE_ERROR, 0,
                              "Failed to initialize the token: the token refused the operation (0x%1).",
                              CKR_DEVICE_ERROR, true}));

// A failure whose code hides its cause: the card left the reader or refused the write, or
// the token had nothing to wipe. The message says which, as it says a token out of memory.
struct HiddenCauseRow
{
    const char* name;
    int type;
    bool tokenGone; // the reader no longer reports the token when the call fails
    bool blank;     // the token reports itself not initialised
    // The module function whose next call answers `fault`; all other calls go on as modelled.
    const char* failing;
    CK_RV fault;
    const char* text;
};

void PrintTo(const HiddenCauseRow& row, std::ostream* os)
{
    *os << row.name;
}

class HiddenCauseTest : public OperationsTest, public ::testing::WithParamInterface<HiddenCauseRow>
{
};

// The faults are set after startToken, so the token comes up normally and only the operation meets
// them. Every row must end with exactly one message and a final done(0).
TEST_P(HiddenCauseTest, IsNamedInTheMessage)
{
    const HiddenCauseRow& row = GetParam();
    startToken();
    // Replaces the token's flags with the login flag alone. Neither the initialised flag nor the
    // user PIN flag is then set, which is how a blank token looks to the worker.
    if (row.blank)
        fake.SetTokenFlags(slot, CKF_LOGIN_REQUIRED, nullptr);
    // The 1 picks the next call of that function, and the closing 0 means the call has no effect
    // on the token. LabelChangeAnswersDone uses a closing 1 for a call that takes effect and still
    // answers a failure.
    fake.FailCall(row.failing, 1, row.fault, 0);
    // With no flags the slot no longer has CKF_TOKEN_PRESENT. This is what lets the worker tell a
    // pulled card from a refused write when both answer CKR_DEVICE_ERROR.
    if (row.tokenGone)
        fake.SetSlotFlags(slot, 0);
    TestWorker worker(&manager);
    worker.setSlotID(slot);
    worker.setType(row.type);
    worker.setValuesBoxes(QStringLiteral("87654321"), QStringLiteral("New Label"), QStringLiteral("5678"));
    QSignalSpy done(&worker, &Features::done);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    worker.initializeToken();
    EXPECT_EQ(expectOneMessage(message, row.fault), QString::fromUtf8(row.text));
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(lastDone(done), 0);
}

// The same code needs different words: CKR_DEVICE_ERROR means "removed" in the first row, where
// the slot is empty, and "refused the operation" in "wipe_write_refused", where the token is still
// there. CKR_DEVICE_REMOVED says enough by itself, so that row leaves the slot as it is. The last
// row makes sure that a plain wrong PUK keeps its own text.
INSTANTIATE_TEST_SUITE_P(
    Rows, HiddenCauseTest,
    ::testing::Values(
        HiddenCauseRow{"initialise_card_pulled", 0, true, false, "C_InitToken", CKR_DEVICE_ERROR,
                       "Failed to initialize the token: it was removed from the reader (0x%1). Insert it and "
                       "try again."},
        HiddenCauseRow{"wipe_card_pulled", 1, true, false, "C_OpenSession", CKR_TOKEN_NOT_PRESENT,
                       "Failed to wipe the token: it was removed from the reader (0x%1). Insert it and try "
                       "again."},
        HiddenCauseRow{"wipe_device_removed", 1, false, false, "C_Login", CKR_DEVICE_REMOVED,
                       "Failed to wipe the token: it was removed from the reader (0x%1). Insert it and try "
                       "again."},
        HiddenCauseRow{"wipe_blank_token", 1, false, true, "C_Login", CKR_USER_PIN_NOT_INITIALIZED,
                       "The token is already blank: there is nothing to wipe (0x%1). Use Initialize Token to "
                       "prepare it."},
        HiddenCauseRow{"wipe_write_refused", 1, false, false, "C_InitToken", CKR_DEVICE_ERROR,
                       "Failed to wipe the token: the token refused the operation (0x%1)."},
        HiddenCauseRow{"initialise_out_of_memory", 0, false, false, "C_InitToken", CKR_DEVICE_MEMORY,
                       "Failed to initialize the token: the token is out of memory (0x%1)."},
        HiddenCauseRow{"wipe_wrong_puk_keeps_its_text", 1, false, false, "C_Login", CKR_PIN_INCORRECT,
                       "Failed to wipe the token. Puk incorrect (0x%1)."}));

// Success only when the token reads back initialised with its user PIN; a wipe whose token
// opens no session goes to the initialisation, which checks the PUK itself.
struct ReadBackRow
{
    const char* name;
    int type;
    const char* puk;
    const char* fault; // "gone": the token information unreadable after the run, "no_session":
                       // the first session refused, "pin_write": the user PIN's write refused
    int done;
    const char* text; // the one box
};

void PrintTo(const ReadBackRow& row, std::ostream* os)
{
    *os << row.name;
}

class InitializeReadBackTest : public OperationsTest, public ::testing::WithParamInterface<ReadBackRow>
{
};

// Covers runs in which C_InitToken is reached but the end state is in doubt. A finished
// C_InitToken is not enough for done(1): the token information must be readable afterwards and
// show a user PIN.
TEST_P(InitializeReadBackTest, SuccessOnlyWhenTheTokenSaysSo)
{
    const ReadBackRow& row = GetParam();
    startToken();
    TestWorker worker(&manager);
    worker.setSlotID(slot);
    worker.setType(row.type);
    worker.setValuesBoxes(QString::fromUtf8(row.puk), QStringLiteral("New Label"), QStringLiteral("5678"));
    QSignalSpy done(&worker, &Features::done);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    // Copied into a std::string so that == compares the characters. On the bare pointers it would
    // compare addresses.
    const std::string fault = row.fault;
    // The fault meets the first C_GetTokenInfo after this point, which has to be the read-back. If
    // the run asked for the token information earlier, that call would use up the fault and the
    // read-back would succeed. In "pin_write" the 2 likewise counts writes: the initialisation
    // comes first, then the user PIN.
    if (fault == "gone")
        fake.FailCall("C_GetTokenInfo", 1, CKR_DEVICE_REMOVED, 0);
    else if (fault == "no_session")
        fake.FailCall("C_OpenSession", 1, CKR_DEVICE_ERROR, 0);
    else if (fault == "pin_write")
        fake.RefuseWrite(2, CKR_DEVICE_ERROR);
    fake.mark();
    worker.initializeToken();
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(lastDone(done), row.done);
    // Gathers the boxes of both signals, since the rows use either. messageError brings finished
    // text, messageDialogQuint32 a template whose "%1" is filled here in hexadecimal, so
    // CKR_PIN_INCORRECT reads 0xa0. Joined into one string, an unexpected second box fails the
    // comparison as well.
    QStringList boxes;
    for (const QList<QVariant>& e : error)
        boxes << e.at(0).toString();
    for (const QList<QVariant>& m : message)
        boxes << m.at(0).toString().arg(QString::number(m.at(1).value<quint32>(), 16));
    if (row.text == nullptr)
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
    else
        EXPECT_EQ(boxes.join('\n').toStdString(), row.text);
    // The PUK reaches the initialisation; no SO login comes before it when no session opened.
    const std::string calls = fake.transcript();
    // True for every row, the wrong PUK without a session included: there the refusal has to come
    // from C_InitToken itself.
    EXPECT_NE(calls.find("C_InitToken("), std::string::npos) << calls;
    if (fault == "no_session")
    {
        // When C_Login does not occur at all, find gives npos, the largest size_t, and the check
        // still passes. That is what the row with the wrong PUK relies on, as it may end without
        // any login.
        EXPECT_GT(calls.find("C_Login("), calls.find("C_InitToken(")) << calls;
    }
}

// The two rows without a session show that a wipe does not need its PUK check up front: with the
// right PUK it succeeds and shows no box, with the wrong one C_InitToken refuses it. The closing
// lambda names each case after its row instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Rows, InitializeReadBackTest,
    ::testing::Values(
        ReadBackRow{"initialised_token_gone", 0, "87654321", "gone", 0,
                    "The token was not initialized completely: it does not read back as initialized with a "
                    "user PIN. Insert it again and initialize it once more, with Wipe Token and the PUK you "
                    "chose when it shows as initialized."},
        ReadBackRow{"wiped_token_gone", 1, "87654321", "gone", 0,
                    "The token was not wiped completely: it does not read back as initialized with a user "
                    "PIN. Insert it again and wipe or initialize it once more."},
        ReadBackRow{"user_pin_write_refused", 0, "87654321", "pin_write", 0,
                    "Failed to initialize the token: the token refused the operation (0x30)."},
        ReadBackRow{"wipe_without_a_session", 1, "87654321", "no_session", 1, nullptr},
        ReadBackRow{"wipe_without_a_session_wrong_puk", 1, "11111111", "no_session", 0,
                    "Failed to wipe the token. Puk incorrect (0xa0)."}),
    [](const ::testing::TestParamInfo<ReadBackRow>& info) { return std::string(info.param.name); });

// Three files, three outcomes: root.pem is imported, inter.der is refused by the token and
// broken.pem cannot be parsed. The token itself is initialised by then, so the failures are
// reported but done still carries 1.
TEST_F(OperationsTest, CaFilesAfterInitialisationReportFailuresButStillSucceed)
{
    startToken();
    const QString root = write(QStringLiteral("root.pem"), certs().rootPem);
    const QString inter = write(QStringLiteral("inter.der"), certs().inter);
    const QString broken = write(QStringLiteral("broken.pem"), "not a certificate");
    // 59 letters and a slash make 60 characters, which the progress text must show in full before
    // its four dots. The folder is never created; the files come with the paths that write() gave
    // them.
    const QString folder = QString(59, QLatin1Char('f')) + QLatin1Char('/');
    TestWorker worker(&manager);
    worker.setSlotID(slot);
    worker.setType(0);
    worker.setCACertificatePath(folder);
    worker.setCACertificateFiles({root, inter, broken});
    worker.setValuesBoxes(QStringLiteral("87654321"), QStringLiteral("With CAs"), QStringLiteral("5678"));
    // The second certificate object the token is asked to make fails.
    fake.FailCall("C_CreateObject", 2, CKR_DEVICE_ERROR, 0);
    // All four signals matter here: `appended` takes the progress line, `message` the unreadable
    // file and `list` the files the token refused.
    QSignalSpy done(&worker, &Features::done);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    QSignalSpy list(&worker, &Features::messageDialogString);
    QSignalSpy appended(&worker, &Features::setMessage);
    worker.initializeToken();

    ASSERT_EQ(appended.count(), 1);
    EXPECT_EQ(appended.at(0).at(0).toString(),
              QStringLiteral("\r\nNow importing CA certificates from\n") + folder + QStringLiteral("...."));
    // Only broken.pem is behind this message. It gets a box of its own and is absent from the list
    // checked next, which names the certificates that could be read but not stored.
    EXPECT_EQ(
        expectOneMessage(message, ZEDKA_INVALID_FORMAT),
        QStringLiteral("Failed to import the Certificate. The format of the Certificate file is invalid "
                       "(0x%1)."));
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.at(0).at(0).toString(),
              QStringLiteral("Failed to import one or more certificate files:\n\n%1"));
    // The list shows the bare file name, although the worker was given the full path.
    EXPECT_EQ(list.at(0).at(1).toString(), QStringLiteral("inter.der"));
    EXPECT_EQ(lastDone(done), 1);
    // Counts what reached the token, so 1 of 3 files. The object count below confirms it on the
    // token itself, through a session without a login.
    EXPECT_EQ(worker.importedCACount, 1);
    const CK_SESSION_HANDLE s = session(slot, false);
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 1);
}

// --- digital IDs and certificates ----------------------------------------------

struct DigitalIdRow
{
    const char* name;
    int bits; // 0: no file
    const char* password;
    quint32 code; // 0: done(1)
    const char* text;
    // Checked in every row, so a refused import must not leave a certificate behind either.
    int certificatesAfter;
};

void PrintTo(const DigitalIdRow& row, std::ostream* os)
{
    *os << row.name;
}

class ImportDigitalIdTest : public OperationsTest, public ::testing::WithParamInterface<DigitalIdRow>
{
};

TEST_P(ImportDigitalIdTest, OutcomeAndObjects)
{
    const DigitalIdRow& row = GetParam();
    startToken();
    // The file is always protected with "secret", and row.password is only what the import tries.
    // With 0 bits the path is built but no file is written there.
    const QString file = row.bits == 0 ? path(QStringLiteral("absent.p12"))
                                       : digitalIdFile(QStringLiteral("id.p12"), row.bits, "secret");
    TestWorker worker(&manager);
    const CK_SESSION_HANDLE s = session(slot, true);
    // The transcript is searched for "session=0x1" further down, so the test depends on this
    // handle being 1.
    ASSERT_EQ(s, 1u);
    worker.setSession(s);
    QSignalSpy done(&worker, &Features::done);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    fake.mark();
    worker.importDigitalID(file, QStringLiteral("My ID"), QString::fromUtf8(row.password), false);
    ASSERT_EQ(done.count(), 1);
    if (row.code == 0)
    {
        EXPECT_EQ(lastDone(done), 1);
        EXPECT_EQ(message.count(), 0);
        const QVector<CK_OBJECT_HANDLE> keys = objectsOf(s, CKO_PRIVATE_KEY);
        // An ASSERT, because keys[0] is read below and would be out of range in an empty vector.
        ASSERT_EQ(keys.size(), 1);
        const QVector<CK_OBJECT_HANDLE> certificates = objectsOf(s, CKO_CERTIFICATE);
        ASSERT_EQ(certificates.size(), 1);
        // Key and certificate are tied by iD and subject, and carry the caller's label.
        EXPECT_EQ(attribute(s, keys[0], CKA_ID), attribute(s, certificates[0], CKA_ID));
        EXPECT_EQ(attribute(s, keys[0], CKA_SUBJECT), attribute(s, certificates[0], CKA_SUBJECT));
        EXPECT_EQ(attribute(s, keys[0], CKA_LABEL), QByteArray("My ID"));
        // The key's template: its attribute types in order, the last one false.
        const std::string text = fake.transcript();
        // The search text goes on into the value of the first attribute. The certificate is
        // created before the key, and on "C_CreateObject(" alone its call would be found instead.
        const size_t key = text.find("C_CreateObject(session=0x1, template=[0x0:0300");
        ASSERT_NE(key, std::string::npos) << text;
        // Pins the set of attributes as well as their order, so an attribute added to the key's
        // template, dropped from it or moved fails here.
        EXPECT_EQ(templateTypes(text, key),
                  "0x0,0x1,0x100,0x3,0x102,0x101,0x122,0x120,0x124,0x125,0x123,0x126,0x127,0x128,0x109,0x103,"
                  "0x105,0x108,0x107,0x2,0x162,");
        // The ten characters that end at the closing bracket: nine before it and the bracket
        // itself. They show that the last attribute is a single zero byte.
        EXPECT_EQ(text.substr(text.find(']', key) - 9, 10), " 0x162:00]");
    }
    else
    {
        EXPECT_EQ(lastDone(done), 0);
        EXPECT_EQ(expectOneMessage(message, row.code), QString::fromUtf8(row.text));
        EXPECT_EQ(objectsOf(s, CKO_PRIVATE_KEY).size(), 0);
    }
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), row.certificatesAfter);
}

// The failing sizes lie 8 bits outside the limits: 760 is just under 768 and 2056 just over 2048.
// The row with the wrong password uses a valid size, so that nothing but the password can fail.
INSTANTIATE_TEST_SUITE_P(
    Rows, ImportDigitalIdTest,
    ::testing::Values(
        DigitalIdRow{"rsa_2048", 2048, "secret", 0, nullptr, 1},
        DigitalIdRow{
            "wrong_password", 2048, "other", ZEDKA_WRONG_PASSWORD,
            "Failed to import the Digital ID. The Digital ID file needs a different password (0x%1).", 0},
        DigitalIdRow{"missing_file", 0, "secret", ZEDKA_FILE_ACCESS_FAILED,
                     "Failed to import the Digital ID. Cannot read from file (0x%1).", 0},
        DigitalIdRow{"key_too_short", 760, "secret", ZEDKA_KEY_TOO_SHORT,
                     "Failed to import the Digital ID. Key size is smaller than 768 bits (0x%1).", 0},
        DigitalIdRow{"key_too_long", 2056, "secret", ZEDKA_KEY_TOO_LONG,
                     "Failed to import the Digital ID. Key size is larger than 2048 bits (0x%1).", 0}));

// Four imports of one file in the same session: two that fail at the key, one that completes a
// lone certificate and one that is refused because the key is there. The order matters, since each
// step starts from the objects the one before it left.
TEST_F(OperationsTest, DigitalIdWhoseKeyIsAlreadyThereOrCannotBeMade)
{
    startToken();
    const QString file = digitalIdFile(QStringLiteral("id.p12"), 1024, "secret");
    TestWorker worker(&manager);
    const CK_SESSION_HANDLE s = session(slot, true);
    worker.setSession(s);
    QSignalSpy done(&worker, &Features::done);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);

    // The key cannot be made: the certificate this import made goes again.
    fake.FailCall("C_CreateObject", 2, CKR_DEVICE_MEMORY, 0);
    // The import creates the certificate first and the key second, so a fault on the second
    // C_CreateObject leaves a certificate without its key. The empty label makes the import
    // generate one.
    worker.importDigitalID(file, QString(), QStringLiteral("secret"), false);
    EXPECT_EQ(expectOneMessage(message, CKR_DEVICE_MEMORY),
              QStringLiteral("Failed to import the Digital ID. Token out of memory (0x%1)."));
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 0);
    // A key write the card refuses: said so, and the certificate goes the same way.
    message.clear();
    // A fault is used up by the call it hits, so it is set again for this import. The code differs
    // because the two failures have different texts.
    fake.FailCall("C_CreateObject", 2, CKR_DEVICE_ERROR, 0);
    worker.importDigitalID(file, QString(), QStringLiteral("secret"), false);
    EXPECT_EQ(expectOneMessage(message, CKR_DEVICE_ERROR),
              QStringLiteral("Failed to import the Digital ID: the token refused the operation (0x%1)."));
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 0);
    // What a pulled card keeps, the certificate alone, the next import completes with its key.
    QDigitalID cut;
    // Takes the certificate out of the same file and stores it through the manager. That leaves
    // the token as an import cut off between its two writes would.
    ASSERT_EQ(cut.open(file, QStringLiteral("secret")), 0u);
    QCertificate alone = cut.certificate();
    ASSERT_EQ(manager.importCertificate(s, &alone, QString(), false, true, nullptr), 0u);

    // Cleared because expectOneMessage and the count below look at this import alone.
    message.clear();
    worker.importDigitalID(file, QString(), QStringLiteral("secret"), false);
    EXPECT_EQ(message.count(), 0);
    const QVector<CK_OBJECT_HANDLE> keys = objectsOf(s, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1);
    // With no label given: subject label and issuer name.
    EXPECT_EQ(attribute(s, keys[0], CKA_LABEL), QByteArray("Holder - Intermediate"));

    const QVector<CK_OBJECT_HANDLE> certificates = objectsOf(s, CKO_CERTIFICATE);
    // Still one certificate: the import took up the one already there and did not add a second.
    // Its iD has to match the new key's, or the two would not be found as a pair.
    ASSERT_EQ(certificates.size(), 1);
    // Both iDs are kept from before the refused import, so that they can be compared with what the
    // token holds afterwards.
    const QByteArray keyId = attribute(s, keys[0], CKA_ID);
    const QByteArray certificateId = attribute(s, certificates[0], CKA_ID);
    EXPECT_EQ(keyId, certificateId);
    // The mark goes right before the refused import. The search for C_SetAttributeValue then
    // covers that import and not the three before it.
    fake.mark();
    worker.importDigitalID(file, QStringLiteral("Renamed"), QStringLiteral("secret"), false);
    EXPECT_EQ(
        expectOneMessage(message, ZEDKA_DIGITAL_ID_KEY_ON_TOKEN),
        QStringLiteral("Failed to import the Digital ID. Private Key already exist, the Digital ID has not "
                       "been imported (0x%1)."));
    // The refused import leaves the objects there as they were.
    EXPECT_EQ(fake.transcript().find("C_SetAttributeValue("), std::string::npos) << fake.transcript();
    EXPECT_EQ(attribute(s, keys[0], CKA_LABEL), QByteArray("Holder - Intermediate"));
    EXPECT_EQ(attribute(s, keys[0], CKA_ID), keyId);
    EXPECT_EQ(attribute(s, certificates[0], CKA_LABEL), QByteArray("Holder - Intermediate"));
    EXPECT_EQ(attribute(s, certificates[0], CKA_ID), certificateId);
    EXPECT_EQ(objectsOf(s, CKO_PRIVATE_KEY).size(), 1);
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 1);
    // One `done` for each import, with or without a message. Index 2 is the import that completed
    // the pair and index 3 the refused one.
    ASSERT_EQ(done.count(), 4);
    EXPECT_EQ(done.at(2).at(0).toInt(), 1);
    EXPECT_EQ(done.at(3).at(0).toInt(), 0);
}

struct CertificateRow
{
    const char* name;
    const char* file; // made by the test: leaf.der, ac.der, junk.txt; anything else is missing
    bool twice;       // imported once before
    quint32 code;
    const char* text;
};

void PrintTo(const CertificateRow& row, std::ostream* os)
{
    *os << row.name;
}

class ImportCertificateTest : public OperationsTest, public ::testing::WithParamInterface<CertificateRow>
{
};

TEST_P(ImportCertificateTest, OutcomeByFile)
{
    const CertificateRow& row = GetParam();
    startToken();
    // All three files are written for every row and the row picks one by name. "absent.der" is
    // never written, which makes it the missing file.
    write(QStringLiteral("leaf.der"), certs().leaf);
    write(QStringLiteral("ac.der"), certs().attribute);
    write(QStringLiteral("junk.txt"), "neither kind");
    TestWorker worker(&manager);
    const CK_SESSION_HANDLE s = session(slot, true);
    worker.setSession(s);
    const QString file = path(QString::fromUtf8(row.file));
    // This first import runs before the spies exist, so its signals are not counted and the checks
    // below see the second import alone.
    if (row.twice)
        worker.importCertificate(file, false);
    QSignalSpy done(&worker, &Features::done);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    worker.importCertificate(file, false);
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(lastDone(done), row.code == 0 ? 1 : 0);
    if (row.code == 0)
        EXPECT_EQ(message.count(), 0);
    else
        EXPECT_EQ(expectOneMessage(message, row.code), QString::fromUtf8(row.text));
}

// The text names the kind of certificate that was recognised: a repeated ac.der is called an
// Attribute Certificate. A file that is neither kind is reported as a plain Certificate.
INSTANTIATE_TEST_SUITE_P(
    Rows, ImportCertificateTest,
    ::testing::Values(
        CertificateRow{"certificate", "leaf.der", false, 0, nullptr},
        CertificateRow{"attribute_certificate", "ac.der", false, 0, nullptr},
        CertificateRow{"certificate_again", "leaf.der", true, ZEDKA_ALREADY_PRESENT,
                       "Failed to import the Certificate. Certificate already exist (0x%1)."},
        CertificateRow{"attribute_certificate_again", "ac.der", true, ZEDKA_ALREADY_PRESENT,
                       "Failed to import the Attribute Certificate. Certificate already exist (0x%1)."},
        CertificateRow{
            "neither", "junk.txt", false, ZEDKA_INVALID_FORMAT,
            "Failed to import the Certificate. The format of the Certificate file is invalid (0x%1)."},
        CertificateRow{"missing", "absent.der", false, ZEDKA_FILE_ACCESS_FAILED,
                       "Failed to import the Certificate. Cannot read from file (0x%1)."}));

// Imports a leaf with its chain onto a token that already has the root. The expected result is two
// new objects, the intermediate and then the leaf, with the root untouched.
TEST_F(OperationsTest, ChainGoesOnRootFirstAndLeavesWhatIsThere)
{
    startToken();
    const CK_SESSION_HANDLE s = session(slot, true);
    addCertificate(slot, certs().root, "old label");
    // The stack [intermediate, root]: its second certificate goes first.
    auto x509 = [](const QByteArray& der)
    {
        // d2i_X509 moves the pointer it is given past the data it read, so it gets a copy and not
        // the array's own pointer. The returned certificate belongs to the caller.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
        return d2i_X509(nullptr, &p, der.size());
    };
    // The stack takes over the two certificates pushed onto it. The leaf stays outside, in an
    // X509Ptr of its own.
    STACK_OF(X509)* stack = sk_X509_new_null();
    sk_X509_push(stack, x509(certs().inter));
    sk_X509_push(stack, x509(certs().root));
    X509Ptr leafX509(x509(certs().leaf));
    QCertificate leaf;
    ASSERT_EQ(leaf.open(leafX509.get(), stack), 0u);
    // Frees the stack and both its certificates before the import. `leaf` must have taken what it
    // needs of the chain in open(), as nothing of the stack may be used after this.
    sk_X509_pop_free(stack, X509_free);
    fake.mark();
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(manager.importCertificate(s, &leaf, QStringLiteral("Mine"), true, true, &made), 0u);
    EXPECT_NE(made, 0u);
    const std::string text = fake.transcript();
    const size_t first = text.find("C_CreateObject(");
    const size_t second = text.find("C_CreateObject(", first + 1);
    // The root already there is left alone; the rest goes on.
    EXPECT_EQ(text.find("C_SetAttributeValue("), std::string::npos) << text;
    // Together with the next check this allows exactly two C_CreateObject calls: a second one
    // exists and no third follows.
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.find("C_CreateObject(", second + 1), std::string::npos) << text;
    // The intermediate first, under its generated label; then the leaf under the caller's.
    EXPECT_NE(text.find(QByteArray("Intermediate - Root").toHex().toStdString(), first), std::string::npos);
    // The transcript shows values in hexadecimal, so the label is searched for in that form. Lying
    // after the first call and before the second, it must belong to the first object created.
    EXPECT_LT(text.find(QByteArray("Intermediate - Root").toHex().toStdString(), first), second);
    EXPECT_NE(text.find(QByteArray("Mine").toHex().toStdString(), second), std::string::npos);
    // One string checks three things at once: the number of certificates, their order and that the
    // root kept "old label".
    QByteArray labels;
    for (CK_OBJECT_HANDLE h : objectsOf(s, CKO_CERTIFICATE))
        labels += attribute(s, h, CKA_LABEL) + ";";
    EXPECT_EQ(labels, QByteArray("old label;Intermediate - Root;Mine;"));
}

// A token like the demo card: the module's key pair and its certificate under iD 45.
TEST_F(OperationsTest, RefusedImportsLeaveTheTokenAsItWas)
{
    // The objects are put straight into the fake, past the manager, so the starting state does not
    // depend on the import code under test.
    startToken();
    PKeyPtr key = testKey();
    ASSERT_NE(key, nullptr);
    X509Ptr certificate = certificateFor(key.get(), "Demo", 45);
    const QByteArray der = derBy([&](unsigned char** out) { return i2d_X509(certificate.get(), out); });
    fake.AddKeyPair(slot, "\x45", 1, "Demo Key");
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    const char id = 0x45;
    const char label[] = "Demo Certificate";
    const QByteArray subject = derBy(
        [&](unsigned char** out) { return i2d_X509_NAME(X509_get_subject_name(certificate.get()), out); });
    // The entries only point to the locals above, which therefore have to outlive the AddObject
    // call. The casts are needed because pValue is a pointer to non-const. sizeof label - 1 leaves
    // out the terminating zero.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_ID, const_cast<char*>(&id), 1},
        {CKA_LABEL, const_cast<char*>(label), sizeof label - 1},
        {CKA_SUBJECT, const_cast<char*>(subject.constData()), CK_ULONG(subject.size())},
        {CKA_VALUE, const_cast<char*>(der.constData()), CK_ULONG(der.size())}};
    // The 7 is the number of entries in the array above and must follow it when one is added or
    // removed.
    const CK_OBJECT_HANDLE present = fake.AddObject(slot, attributes, 7);
    const CK_SESSION_HANDLE s = session(slot, true);
    // value(0) gives 0 when there is no key, where an index would be out of range. 0 is the
    // invalid handle in PKCS#11, so the next line catches it.
    const CK_OBJECT_HANDLE privateKey = objectsOf(s, CKO_PRIVATE_KEY).value(0);
    ASSERT_NE(privateKey, 0u);
    // A total over three classes, compared again at the end. It would also reveal a public key
    // added or lost, which the separate checks on the certificate and the private key would miss.
    const int objects = objectsOf(s, CKO_CERTIFICATE).size() + objectsOf(s, CKO_PRIVATE_KEY).size() +
                        objectsOf(s, CKO_PUBLIC_KEY).size();

    // The demo's own certificate again, and a digital ID over its key whose certificate is new.
    QCertificate again;
    // 16 stands for DER, as in the saving rows below, where encoding 16 writes the value's bytes
    // unchanged.
    ASSERT_EQ(again.open(der, 16), 0u);
    // Same key, but another subject and serial number. The certificate is therefore new to the
    // token and only the key can be the reason for the refusal.
    X509Ptr other = certificateFor(key.get(), "Other", 46);
    // The null is for further certificates, and the zeros leave the algorithms, iteration counts
    // and key usage to OpenSSL's defaults. The structure belongs to this test and is freed once
    // its bytes are in the file.
    PKCS12* p12 = PKCS12_create("pw", "ID", key.get(), other.get(), nullptr, 0, 0, 0, 0, 0);
    const QString file = write(QStringLiteral("other.p12"),
                               derBy([p12](unsigned char** out) { return i2d_PKCS12(p12, out); }));
    PKCS12_free(p12);
    QDigitalID digitalID;
    ASSERT_EQ(digitalID.open(file, QStringLiteral("pw")), 0u);

    fake.mark();
    // Both imports carry a new label, so a refusal that still renamed the existing object would
    // show below. Each has to be decided before the first write to the token.
    EXPECT_EQ(manager.importCertificate(s, &again, QStringLiteral("New Label"), false, true, nullptr),
              quint32(ZEDKA_ALREADY_PRESENT));
    EXPECT_EQ(manager.importDigitalID(s, &digitalID, QStringLiteral("New Label"), false),
              quint32(ZEDKA_DIGITAL_ID_KEY_ON_TOKEN));
    const std::string text = fake.transcript();
    EXPECT_EQ(text.find("C_SetAttributeValue("), std::string::npos) << text;
    EXPECT_EQ(text.find("C_CreateObject("), std::string::npos) << text;
    // The attributes are read back in addition to the search of the transcript, which covers only
    // the two calls it looks for.
    EXPECT_EQ(attribute(s, present, CKA_ID), QByteArray(1, id));
    EXPECT_EQ(attribute(s, present, CKA_LABEL), QByteArray(label));
    EXPECT_EQ(attribute(s, present, CKA_SUBJECT), subject);
    EXPECT_EQ(attribute(s, privateKey, CKA_ID), QByteArray(1, id));
    EXPECT_EQ(attribute(s, privateKey, CKA_LABEL), QByteArray("Demo Key"));
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size() + objectsOf(s, CKO_PRIVATE_KEY).size() +
                  objectsOf(s, CKO_PUBLIC_KEY).size(),
              objects);
}

struct AttributeChangeRow
{
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    CK_RV moduleAnswer;
    quint32 result;
    // Whether the manager reads the certificates again after the change. It does so for a
    // successful write of the label or the value, and not for CKA_PRIVATE or a failed write.
    bool cacheRead;
};

void PrintTo(const AttributeChangeRow& row, std::ostream* os)
{
    *os << row.name;
}

class AttributeChangeTest : public OperationsTest, public ::testing::WithParamInterface<AttributeChangeRow>
{
};

TEST_P(AttributeChangeTest, ResultAndCacheByAttribute)
{
    const AttributeChangeRow& row = GetParam();
    startToken();
    const CK_SESSION_HANDLE s = session(slot, true);
    const CK_OBJECT_HANDLE cert =
        fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "a");
    if (row.moduleAnswer != CKR_OK)
        fake.FailCall("C_SetAttributeValue", 1, row.moduleAnswer, 0);
    fake.mark();
    // The same zero byte is written whatever the attribute is. What it does to the certificate is
    // of no interest here, only the result code and the cache read that may follow.
    CK_BBOOL value = CK_FALSE;
    CK_ATTRIBUTE attribute = {row.type, &value, 1};
    EXPECT_EQ(manager.setAttributeValue(s, cert, &attribute, 1), row.result);
    // The cache reads the token in a session of its own.
    EXPECT_EQ(calls("C_OpenSession") == 1, row.cacheRead) << fake.transcript();
}

// The manager passes the module's codes on with one exception in these rows: CKR_HOST_MEMORY comes
// back as CKR_DEVICE_MEMORY, while CKR_ATTRIBUTE_READ_ONLY stays as it is.
INSTANTIATE_TEST_SUITE_P(Rows, AttributeChangeTest,
                         ::testing::Values(AttributeChangeRow{"label", CKA_LABEL, CKR_OK, 0, true},
                                           AttributeChangeRow{"value", CKA_VALUE, CKR_OK, 0, true},
                                           AttributeChangeRow{"private_only", CKA_PRIVATE, CKR_OK, 0, false},
                                           AttributeChangeRow{"host_memory", CKA_LABEL, CKR_HOST_MEMORY,
                                                              CKR_DEVICE_MEMORY, false},
                                           AttributeChangeRow{"refused", CKA_LABEL, CKR_ATTRIBUTE_READ_ONLY,
                                                              CKR_ATTRIBUTE_READ_ONLY, false}));

TEST_F(OperationsTest, LabelFieldIsBlankPaddedAndCutAtAWholeCharacter)
{
    startToken();
    // 31 ASCII letters and a two-byte letter: the letter does not fit and is left out whole.
    const QString label = QString(31, QLatin1Char('a')) + QChar(0x00E9);
    fake.mark();
    ASSERT_EQ(manager.initToken(slot, QStringLiteral("87654321"), label), 0u);
    // The field has 32 bytes. 31 letters and the two-byte one would need 33, so the last letter
    // goes and one blank (hex 20) fills the field. Cutting at 32 bytes would leave half a
    // character.
    const std::string field = QByteArray(31, 'a').toHex().toStdString() + "20";
    EXPECT_NE(fake.transcript().find("label=" + field + ")"), std::string::npos) << fake.transcript();
    // Shows that a wrong PUK comes back from initToken as the module's own code.
    EXPECT_EQ(manager.initToken(slot, QStringLiteral("00000000"), QStringLiteral("x")),
              quint32(CKR_PIN_INCORRECT));
}

// --- deletions, labels, the report and saving ----------------------------------

TEST_F(OperationsTest, DeletingObjectsAndDigitalIds)
{
    startToken();
    TestWorker worker(&manager);
    const CK_SESSION_HANDLE s = session(slot, true);
    QDigitalID id;
    ASSERT_EQ(id.open(digitalIdFile(QStringLiteral("id.p12"), 1024, "pw"), QStringLiteral("pw")), 0u);
    ASSERT_EQ(manager.importDigitalID(s, &id, QString(), false), 0u);
    // A certificate without a key, added directly to the fake. It is the target for deleteObject,
    // so the digital ID stays whole for the second half of the test.
    const CK_OBJECT_HANDLE data =
        fake.AddCertificate(slot, certs().root.constData(), size_t(certs().root.size()), "x");
    QSignalSpy status(&worker, &Features::updateMainStatus);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    QSignalSpy closed(&worker, &Features::closeWaitDialog);
    QSignalSpy shown(&worker, &Features::showDigitalIDs);

    worker.setSession(s);
    worker.deleteObject(data);
    // The same handle again on purpose: the object is gone by now, so this call takes the failing
    // path. The two calls together give one status, one message and two closes, as the wait dialog
    // must close either way.
    worker.deleteObject(data);
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Object deleted successfully."));
    EXPECT_EQ(expectOneMessage(message, CKR_OBJECT_HANDLE_INVALID),
              QStringLiteral("Failed to delete object (0x%1)."));
    EXPECT_EQ(closed.count(), 2);

    QSystemCertificate record;
    // The digest is the only field filled in, so deleteDigitalID has to find the certificate and
    // its key on the token by that alone.
    record.digest = id.certificate().digest(1);
    worker.deleteDigitalID(&record);
    EXPECT_EQ(status.last().at(0).toString(),
              QStringLiteral("The Digital ID was deleted successfully from the token."));
    EXPECT_EQ(shown.count(), 1);
    EXPECT_EQ(closed.count(), 3);
    // The caller's session stays open: it may have to log in again and run the deletion once more.
    EXPECT_EQ(manager.sessionExist(s), 0u);
    manager.closeSession(s);

    // A new session after the old one was closed, so these counts show what the token itself
    // holds.
    const CK_SESSION_HANDLE again = session(slot, true);
    EXPECT_EQ(objectsOf(again, CKO_CERTIFICATE).size(), 0);
    EXPECT_EQ(objectsOf(again, CKO_PRIVATE_KEY).size(), 0);
    message.clear();
    worker.setSession(again);
    worker.deleteDigitalID(&record);
    // With nothing left that has this digest the deletion answers 0xFFFFFFFF, which is not one of
    // the module's codes. The digital IDs are not shown again, but the wait dialog still closes
    // and the session stays open.
    EXPECT_EQ(expectOneMessage(message, 0xFFFFFFFFu),
              QStringLiteral("Failed to delete the Digital ID from the token (0x%1)."));
    EXPECT_EQ(shown.count(), 1);
    EXPECT_EQ(closed.count(), 4);
    EXPECT_EQ(manager.sessionExist(again), 0u);
    manager.closeSession(again);
}

// Deleting a certificate normally takes its key along. Here two certificates share one key, and
// removing the key with the second would make the first useless.
TEST_F(OperationsTest, DeletingACertificateWhoseKeyHasAnotherCertificateKeepsTheKey)
{
    startToken();
    const CK_SESSION_HANDLE s = session(slot, true);
    QDigitalID id;
    ASSERT_EQ(id.open(digitalIdFile(QStringLiteral("id.p12"), 1024, "pw"), QStringLiteral("pw")), 0u);
    ASSERT_EQ(manager.importDigitalID(s, &id, QString(), false), 0u);
    // A second certificate of the same key and subject, another serial.
    PKCS12* p12 = nullptr;
    {
        // The key exists only inside the digital ID file, so the file is read again and unpacked
        // to sign another certificate with that key. d2i_PKCS12 moves `p`, which is why it is a
        // local of this block.
        const QByteArray der = fileBytes(path(QStringLiteral("id.p12")));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
        p12 = d2i_PKCS12(nullptr, &p, der.size());
    }
    EVP_PKEY* key = nullptr;
    X509* first = nullptr;
    // PKCS12_parse hands the key and the certificate over to the caller, so both are freed below.
    // The key has to stay until certificateFor has used it.
    ASSERT_EQ(PKCS12_parse(p12, "pw", &key, &first, nullptr), 1);
    PKCS12_free(p12);
    X509Ptr second = certificateFor(key, "Holder", 78);
    EVP_PKEY_free(key);
    X509_free(first);
    QCertificate other;
    ASSERT_EQ(other.open(derOf(second.get()), 16), 0u);
    ASSERT_EQ(manager.importCertificate(s, &other, QString(), false, true, nullptr), 0u);
    ASSERT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 2);

    CK_OBJECT_HANDLE handle = 0;
    // Looks the handle up by digest, because the two certificates share key and subject and only
    // the digest surely picks the new one.
    ASSERT_EQ(manager.findCertificate(other.digest(1), s, &handle, CKO_CERTIFICATE), 0u);
    EXPECT_EQ(manager.deleteCertificate(s, handle), 0u);
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 1);
    EXPECT_EQ(objectsOf(s, CKO_PRIVATE_KEY).size(), 1);
}

TEST_F(OperationsTest, LabelChangeAnswersDone)
{
    startToken();
    TestWorker worker(&manager);
    const CK_SESSION_HANDLE s = session(slot, true);
    const CK_OBJECT_HANDLE cert =
        fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "a");
    worker.setSession(s);
    // Both signals in the order they come: a failure is said before the dialog closes.
    QStringList seen;
    // Both slots run directly in this thread and add to one list, which keeps the order between
    // the two signals. Separate spies would lose it.
    QObject::connect(&worker, &Features::done, [&](int v) { seen << QStringLiteral("done %1").arg(v); });
    QObject::connect(&worker, &Features::messageDialogQuint32,
                     [&](const QString& text, quint32 code) { seen << text.arg(code, 0, 16); });
    char label[] = "Renamed";
    worker.editLabel(cert, CK_ATTRIBUTE{CKA_LABEL, label, 7});
    // 0xDEAD is not the handle of an object on the token, so the module's own refusal, 0x82, comes
    // through.
    worker.editLabel(0xDEAD, CK_ATTRIBUTE{CKA_LABEL, label, 7});
    // A card that wants a login first.
    fake.FailCall("C_SetAttributeValue", 1, CKR_USER_NOT_LOGGED_IN, 0);
    // The lengths 3 and 4 would store "Ren" and "Rena". A refused write that reached the token all
    // the same would therefore show when the label is compared with "Renamed" below.
    worker.editLabel(cert, CK_ATTRIBUTE{CKA_LABEL, label, 3});
    // A card that refuses the write says so in words.
    fake.FailCall("C_SetAttributeValue", 1, CKR_DEVICE_ERROR, 0);
    worker.editLabel(cert, CK_ATTRIBUTE{CKA_LABEL, label, 4});
    EXPECT_EQ(attribute(s, cert, CKA_LABEL), QByteArray("Renamed"));
    // A write that took effect though it answered a failure is no failure.
    char other[] = "Other";
    // The closing 1 lets the write take effect although the call answers CKR_DEVICE_ERROR. The
    // answer alone is then not enough, and the label on the token must decide: done(1) and no
    // message.
    fake.FailCall("C_SetAttributeValue", 1, CKR_DEVICE_ERROR, 1);
    worker.editLabel(cert, CK_ATTRIBUTE{CKA_LABEL, other, 5});
    EXPECT_EQ(attribute(s, cert, CKA_LABEL), QByteArray("Other"));
    worker.editLabel(cert, CK_ATTRIBUTE{CKA_LABEL, label, 7});
    // Nine entries for six calls: the three failures give a message and then done 0, the three
    // successes done 1 alone. The codes are in hexadecimal, as the slot above formats them.
    EXPECT_EQ(seen, QStringList({"done 1", "Failed to change the label (0x82).", "done 0",
                                 "Failed to change the label (0x101).", "done 0",
                                 "Failed to change the label: the token refused the operation (0x30).",
                                 "done 0", "done 1", "done 1"}));
    EXPECT_EQ(attribute(s, cert, CKA_LABEL), QByteArray("Renamed"));
    // The cache follows the new label.
    QSystemCertificate* record = manager.findCertificate(sha1Of(certs().leaf));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->label, QStringLiteral("Renamed"));
}

TEST_F(OperationsTest, ReportOfAnEmptyToken)
{
    startToken();
    TestWorker worker(&manager);
    worker.setSession(session(slot, true));
    QSignalSpy status(&worker, &Features::updateMainStatus);
    QSignalSpy closed(&worker, &Features::closeWaitDialog);
    worker.dumpTokenObjects(path(QStringLiteral("report.txt")));
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(),
              QStringLiteral("The token contents have been dumped successfully."));
    EXPECT_EQ(closed.count(), 1);
    // The whole file is compared byte for byte. It has five sections in a fixed order, each with
    // its heading between two lines of 80 equals signs, and a section is written even when it has
    // nothing to list.
    QByteArray expected;
    for (const char* name : {"Data object", "Certificate", "Public key", "Private key", "Secret key"})
        expected += QByteArray(80, '=') + "\nDumping all objects of type \"" + name + "\"\n" +
                    QByteArray(80, '=') + "\nNo objects of this type were found.\n\n";
    EXPECT_EQ(fileBytes(path(QStringLiteral("report.txt"))), expected);
}

TEST_F(OperationsTest, ReportLinesByKind)
{
    startToken();
    const std::string id = "45";
    fake.AddKeyPair(slot, id.data(), id.size(), "Pair");
    const CK_ULONG dataClass = CKO_DATA;
    const CK_BBOOL no = CK_FALSE;
    const CK_BBOOL yes = CK_TRUE;
    // One byte more than a row of the dump holds, so the value breaks after 16 bytes and leaves
    // "Q" on a second row. The blank, hex 20, appears as a dot in the text column.
    const char value[] = "ABCDEFGHIJKLMNO Q"; // 17 bytes with a blank
    const char date[] = "20261215";
    const char label[] = "  Spaced  ";
    // Several entries are at the edge on purpose: the label has blanks around it, the end date
    // gives only 4 of its 8 characters and the object iD is empty. The report must trim the first,
    // leave the second's places blank and print the third with nothing after its colon.
    const CK_ATTRIBUTE data[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&dataClass), sizeof dataClass},
                                 {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                                 {CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), 1},
                                 {CKA_LABEL, const_cast<char*>(label), 10},
                                 {CKA_VALUE, const_cast<char*>(value), 17},
                                 {CKA_START_DATE, const_cast<char*>(date), 8},
                                 {CKA_END_DATE, const_cast<char*>(date), 4},
                                 {CKA_OBJECT_ID, nullptr, 0}};
    fake.AddObject(slot, data, 8);
    // The same object once more, because the line of dashes is only written between two objects of
    // one section.
    fake.AddObject(slot, data, 8);
    TestWorker worker(&manager);
    const CK_SESSION_HANDLE s = session(slot, true);
    worker.setSession(s);
    ASSERT_EQ(manager.dumpTokenObjects(s, path(QStringLiteral("r.txt"))), 0u);
    const QString report = QString::fromUtf8(fileBytes(path(QStringLiteral("r.txt"))));
    // Each text is searched for on its own, so the order of the attributes is left open. The
    // modulus size appears in both forms: hexadecimal 800 is 2048.
    for (const char* line :
         {"CKA_PRIVATE: FALSE\n", "CKA_LABEL: \n    \"Spaced\"\n",
          "CKA_VALUE: \n     41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 20    ABCDEFGHIJKLMNO.\n"
          "     51                                                 Q\n",
          "CKA_START_DATE: 2026-12-15\n", "CKA_END_DATE:     -  -  \n", "CKA_OBJECT_ID: \n",
          "CKA_KEY_TYPE: CKK_RSA\n", "CKA_MODULUS_BITS: 00000800 (2048)\n", "CKA_SIGN: TRUE\n"})
        EXPECT_TRUE(report.contains(QString::fromUtf8(line))) << line << "\n" << report.toStdString();
    // The sensitive private exponent stays out; the public key shows its exponent.
    EXPECT_FALSE(report.contains(QStringLiteral("CKA_PRIVATE_EXPONENT")));
    EXPECT_TRUE(report.contains(QStringLiteral("CKA_PUBLIC_EXPONENT: \n     01 00 01 ")));
    EXPECT_FALSE(report.contains(QStringLiteral("CKA_CLASS")));
    // The two data objects are parted by a line of dashes.
    EXPECT_EQ(report.count(QString(80, QLatin1Char('-')) + QLatin1Char('\n')), 1);
    // Certificates and secret keys are the two empty sections, as the token holds data objects and
    // one key pair.
    EXPECT_EQ(report.count(QStringLiteral("No objects of this type were found.")), 2);

    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    // The folder does not exist, so the file cannot be created. This failure goes through the
    // worker, as the message is the worker's part and the manager only returns a code.
    worker.dumpTokenObjects(path(QStringLiteral("no/such/folder/r.txt")));
    EXPECT_EQ(expectOneMessage(message, ZEDKA_FILE_ACCESS_FAILED), QStringLiteral("Failed to save (0x%1)."));
}

struct SaveRow
{
    const char* name;
    bool attributeObject;
    // 0 saves as a certificate and 1 as an attribute certificate; other values are refused.
    int type;
    // 16 writes DER and 32 writes PEM.
    uint encoding;
    bool good; // false: the file-access message
};

void PrintTo(const SaveRow& row, std::ostream* os)
{
    *os << row.name;
}

class SaveObjectTest : public OperationsTest, public ::testing::WithParamInterface<SaveRow>
{
};

TEST_P(SaveObjectTest, WritesTheValueInTheChosenEncoding)
{
    const SaveRow& row = GetParam();
    startToken();
    const QByteArray der = row.attributeObject ? certs().attribute : certs().leaf;
    const CK_OBJECT_HANDLE object = fake.AddCertificate(slot, der.constData(), size_t(der.size()), "saved");
    TestWorker worker(&manager);
    worker.setSession(session(slot, true));
    QSignalSpy status(&worker, &Features::updateMainStatus);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeWaitDialog);
    const QString file = path(QStringLiteral("out.cer"));
    worker.saveObject(object, file, QVariant(row.type), row.encoding);
    EXPECT_EQ(closed.count(), 1);
    if (!row.good)
    {
        // A refused type ends in the same text as a file that cannot be opened, with the path
        // after a blank line.
        ASSERT_EQ(error.count(), 1);
        EXPECT_EQ(error.at(0).at(0).toString(),
                  QStringLiteral("Unable to save object. Cannot access file (0x80001004).\r\n\r\n") + file);
        return;
    }
    // If the status is missing, the text of the first error is added to the failure. The emptiness
    // is tested first because at(0) on an empty spy would be out of range.
    ASSERT_EQ(status.count(), 1) << (error.isEmpty() ? "" : error.at(0).at(0).toString().toStdString());
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Object is saved successfully."));
    const QByteArray written = fileBytes(file);
    // DER must be the object's value unchanged. For PEM only the first line is checked, which
    // differs by kind.
    if (row.encoding == 16)
        EXPECT_EQ(written, der);
    else
        EXPECT_TRUE(written.startsWith(row.attributeObject ? "-----BEGIN ATTRIBUTE CERTIFICATE-----"
                                                           : "-----BEGIN CERTIFICATE-----"));
}

INSTANTIATE_TEST_SUITE_P(Rows, SaveObjectTest,
                         ::testing::Values(SaveRow{"certificate_der", false, 0, 16, true},
                                           SaveRow{"certificate_pem", false, 0, 32, true},
                                           SaveRow{"attribute_der", true, 1, 16, true},
                                           SaveRow{"attribute_pem", true, 1, 32, true},
                                           SaveRow{"other_type", false, 7, 16, false}));

TEST_F(OperationsTest, SavingReportsUnreadableObjectsWrongKindsAndUnwritableFiles)
{
    startToken();
    const CK_OBJECT_HANDLE object =
        fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "saved");
    TestWorker worker(&manager);
    worker.setSession(session(slot, true));
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeWaitDialog);

    // An object that cannot be read is reported through messageDialogQuint32 with a code. The two
    // saves after it fail later, at the file and at the format, and report through messageError.
    worker.saveObject(0xDEAD, path(QStringLiteral("a.cer")), QVariant(0), 16);
    EXPECT_EQ(expectOneMessage(message, CKR_OBJECT_HANDLE_INVALID),
              QStringLiteral("Unable to save object. Cannot read object contents (0x%1)."));

    const QString unwritable = path(QStringLiteral("missing/b.cer"));
    worker.saveObject(object, unwritable, QVariant(0), 16);
    // An X.509 value read as an attribute certificate.
    worker.saveObject(object, path(QStringLiteral("c.cer")), QVariant(1), 16);
    ASSERT_EQ(error.count(), 2);
    EXPECT_EQ(error.at(0).at(0).toString(),
              QStringLiteral("Unable to save object. Cannot access file (0x80001004).\r\n\r\n") + unwritable);
    // Only the start is compared, so the code at the end of this text is left open.
    EXPECT_TRUE(error.at(1).at(0).toString().startsWith(
        QStringLiteral("Failed to save the Attribute Certificate. The format of the Attribute Certificate "
                       "file is invalid (0x")));
    // Three saves and three closes: the wait dialog goes away at whichever stage a save fails.
    EXPECT_EQ(closed.count(), 3);
}

TEST_F(OperationsTest, AFailedSaveLeavesAnExistingTargetAsItWasAndRemovesANewOne)
{
    startToken();
    const QByteArray garbage("not a certificate at all");
    const CK_OBJECT_HANDLE bad =
        fake.AddCertificate(slot, garbage.constData(), size_t(garbage.size()), "bad");
    TestWorker worker(&manager);
    worker.setSession(session(slot, true));
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy status(&worker, &Features::updateMainStatus);
    QSignalSpy closed(&worker, &Features::closeWaitDialog);
    const struct
    {
        const char* name;
        int type;
    } cases[] = {{"certificate", 0}, {"attribute_certificate", 1}, {"other_type", 5}};
    // The value parses neither as a certificate nor as an attribute certificate, and type 5 is
    // refused whatever the value. Each case is tried on an existing file with 16 and on a new one
    // with 32.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        error.clear();
        const QString existing = write(QStringLiteral("existing-%1.cer").arg(c.name), "keep these bytes");
        worker.saveObject(bad, existing, QVariant(c.type), 16);
        EXPECT_EQ(error.count(), 1);
        EXPECT_EQ(fileBytes(existing), QByteArray("keep these bytes"));
        const QString fresh = path(QStringLiteral("fresh-%1.cer").arg(c.name));
        worker.saveObject(bad, fresh, QVariant(c.type), 32);
        // The spy is cleared once for each case and not between its two saves, so the count here
        // includes the save before.
        EXPECT_EQ(error.count(), 2);
        EXPECT_FALSE(QFile::exists(fresh));
    }
    EXPECT_EQ(status.count(), 0);
    // Three cases with two saves each.
    EXPECT_EQ(closed.count(), 6);

    // A good value replaces what an existing target held.
    const CK_OBJECT_HANDLE good =
        fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "good");
    const QString replaced = write(QStringLiteral("replaced.cer"), "old bytes");
    // Shows the other side of the rule: once the value is good, the old content is replaced
    // completely and nothing of "old bytes" stays.
    worker.saveObject(good, replaced, QVariant(0), 16);
    EXPECT_EQ(fileBytes(replaced), certs().leaf);
    EXPECT_EQ(status.count(), 1);
}

TEST_F(OperationsTest, ATargetThatCannotBeMadeGivesTheFileAccessMessageWithThePath)
{
    startToken();
    const CK_OBJECT_HANDLE object =
        fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "saved");
    TestWorker worker(&manager);
    worker.setSession(session(slot, true));
    QSignalSpy error(&worker, &Features::messageError);
    QSignalSpy closed(&worker, &Features::closeWaitDialog);
    // A folder that is a file: no user, root included, may write below it.
    const QString blocker = write(QStringLiteral("blocker"), "a file");
    const QString target = blocker + QStringLiteral("/out.cer");
    worker.saveObject(object, target, QVariant(0), 16);
    ASSERT_EQ(error.count(), 1);
    EXPECT_EQ(error.at(0).at(0).toString(),
              QStringLiteral("Unable to save object. Cannot access file (0x80001004).\r\n\r\n") + target);
    EXPECT_EQ(closed.count(), 1);
    // The file standing in the way must not have been turned into a folder or rewritten by the
    // attempt.
    EXPECT_EQ(fileBytes(blocker), QByteArray("a file"));
}

// --- the transfer and attribute certificates from the server -------------------

TEST_F(OperationsTest, TransferIsNotAvailableAndLeavesTheCacheAlone)
{
    startToken();
    addCertificate(slot, certs().root, "root");
    addCertificate(slot, certs().inter, "inter");
    addCertificate(slot, certs().leaf, "leaf");
    // Fills the cache, which findCertificate below reads. Without this the lookup could find no
    // record to hand to the transfer.
    ASSERT_EQ(manager.cacheCertificates(slot, 0x10), 0u);
    TestWorker worker(&manager);
    worker.setSession(session(slot, true));
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    QSignalSpy closed(&worker, &Features::closeWaitDialog);
    QSignalSpy shown(&worker, &Features::showDigitalIDs);
    for (bool withCAs : {false, true})
    {
        message.clear();
        // Looked up again in each round, which also shows that the first attempt left the record
        // in the cache.
        QSystemCertificate* record = manager.findCertificate(sha1Of(certs().leaf));
        ASSERT_NE(record, nullptr);
        fake.mark();
        worker.transferDigitalID(record, withCAs);
        EXPECT_EQ(expectOneMessage(message, ZEDKA_NOT_SUPPORTED),
                  QStringLiteral("Failed to transfer the Digital ID (0x%1)."));
        // The refusal comes before anything is created on the token, with and without the CA
        // certificates.
        EXPECT_EQ(calls("C_CreateObject"), 0);
    }
    EXPECT_EQ(closed.count(), 2);
    EXPECT_EQ(shown.count(), 0);
    EXPECT_EQ(listed().size(), 3u);
}

TEST_F(OperationsTest, AttributeCertificatesFromTheServer)
{
    startToken();
    // A second attribute certificate of the same holder.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certs().leaf.constData());
    X509Ptr leaf(d2i_X509(nullptr, &p, certs().leaf.size()));
    p = reinterpret_cast<const unsigned char*>(certs().inter.constData());
    X509Ptr inter(d2i_X509(nullptr, &p, certs().inter.size()));
    AcPtr second = makeAttributeCertificate(leaf.get(), inter.get(), certs().interKey.get(), 991);
    CertificateChain chain;
    // The chain takes each certificate as the base64 text of its DER bytes.
    chain.setCertsMY_List(certs().attribute.toBase64());
    chain.setCertsMY_List("bm90IGFuIEFD"); // skipped: not an attribute certificate
    chain.setCertsMY_List(derOf(second.get()).toBase64());

    TestWorker worker(&manager);
    const CK_SESSION_HANDLE s = session(slot, false);
    worker.setSession(s);
    QSignalSpy info(&worker, &Features::messageInformation);
    QSignalSpy message(&worker, &Features::messageDialogQuint32);
    QSignalSpy closed(&worker, &Features::closeThatWindow);

    // Not logged in: the message and the close that ends the synchronisation's wait; no summary.
    worker.storeACertificates(chain);
    // The missing login is reported once, with the code 1, and not once for each certificate in
    // the chain.
    EXPECT_EQ(expectOneMessage(message, 1),
              QStringLiteral("Failed to import the Attribute Certificate. Login error... (0x%1)."));
    EXPECT_EQ(info.count(), 0);
    EXPECT_EQ(closed.count(), 1);

    // Logs in on the session the worker already has, so the same worker can run again without a
    // new setSession.
    ASSERT_EQ(manager.login(s, CKU_USER, QStringLiteral("1234")), 0u);
    QACertificate first;
    ASSERT_EQ(first.open(certs().attribute, 16), 0u);
    // Stores the first certificate beforehand. Of the two valid entries in the chain only the
    // second is then new, which gives "1 new certificate" in the first summary.
    ASSERT_EQ(manager.importAttrCertificate(s, &first, QString(), false, nullptr), 0u);
    worker.storeACertificates(chain);
    worker.storeACertificates(chain);
    worker.storeACertificates(CertificateChain());
    // Three runs since the login give two summaries, so one of them ends without any. Each run
    // still closes the window, and with the refused one before the login that makes four.
    ASSERT_EQ(info.count(), 2);
    EXPECT_EQ(info.at(0).at(0).toString(), QStringLiteral("Synchronized 1 new certificate successfully"));
    EXPECT_EQ(info.at(1).at(0).toString(), QStringLiteral("No certificates were found to synchronize."));
    EXPECT_EQ(closed.count(), 4);
    // The repeated run added no duplicates, and the entry that is not an attribute certificate
    // stored nothing.
    EXPECT_EQ(objectsOf(s, CKO_CERTIFICATE).size(), 2);
}

TEST_F(OperationsTest, AttributeCertificateObjectTemplate)
{
    startToken();
    const CK_SESSION_HANDLE s = session(slot, true);
    QACertificate ac;
    ASSERT_EQ(ac.open(certs().attribute, 16), 0u);
    // No friendly name and no entity name: the holder's base certificate names it.
    ASSERT_TRUE(ac.getFriendlyName().isEmpty());
    ASSERT_TRUE(ac.getHolder_entityName().isEmpty());
    ASSERT_FALSE(ac.getHolder_baseCertificateID().isEmpty());
    fake.mark();
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(manager.importAttrCertificate(s, &ac, QStringLiteral("ignored"), false, &made), 0u);
    const std::string text = fake.transcript();
    const size_t at = text.find("C_CreateObject(");
    ASSERT_NE(at, std::string::npos);
    // The template has these six attributes in this order. The label is one of them even though
    // the caller's label is not used.
    EXPECT_EQ(templateTypes(text, at), "0x0,0x1,0x80,0x84,0x3,0x11,");
    // The label "ignored" passed above must not appear; an attribute certificate is named by its
    // own content.
    EXPECT_EQ(attribute(s, made, CKA_LABEL), ac.getHolder_baseCertificateID().toLocal8Bit());
    EXPECT_EQ(attribute(s, made, CKA_VALUE), certs().attribute);
    QVariant type;
    ASSERT_EQ(manager.getAttributeValue(s, made, CKA_CERTIFICATE_TYPE, &type), 0u);
    EXPECT_EQ(type.toULongLong(), qulonglong(CKC_X_509_ATTR_CERT));
    // No cache refresh was asked for: no session of the cache's own.
    EXPECT_EQ(calls("C_OpenSession"), 0);
    // The second import is refused even though no label is given and the fourth argument differs,
    // so the certificate's content alone decides that it is there.
    EXPECT_EQ(manager.importAttrCertificate(s, &ac, QString(), true, nullptr),
              quint32(ZEDKA_ALREADY_PRESENT));
}

// --- one queued run in the worker's thread -------------------------------------

TEST_F(OperationsTest, OperationsRunQueuedInTheWorkersThread)
{
    startToken();
    const QString file = digitalIdFile(QStringLiteral("id.p12"), 1024, "pw");
    const QString report = path(QStringLiteral("q.txt"));
    QThread thread;
    // Has no parent, as a QObject with a parent cannot be moved to another thread. The Stop object
    // below deletes it.
    auto* worker = new TestWorker(&manager);
    // Ends the thread on every way out of the test, including the return inside a failed ASSERT.
    // The worker is deleted only after wait(), when no slot of it can be running any more. Being
    // declared before the spies, it is destroyed after them.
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
    // Called directly while the worker still belongs to this thread. From the start of the thread
    // on, the test reaches it through queued calls only.
    worker->setSession(session(slot, true));
    worker->moveToThread(&thread);
    thread.start();
    QSignalSpy done(worker, &Features::done);
    QSignalSpy closed(worker, &Features::closeWaitDialog);
    // Both queue at once; the worker runs them one after the other, in this order.
    ASSERT_TRUE(QMetaObject::invokeMethod(worker, "importDigitalID", Qt::QueuedConnection,
                                          Q_ARG(QString, file), Q_ARG(QString, QStringLiteral("Queued")),
                                          Q_ARG(QString, QStringLiteral("pw")), Q_ARG(bool, false)));
    ASSERT_TRUE(
        QMetaObject::invokeMethod(worker, "dumpTokenObjects", Qt::QueuedConnection, Q_ARG(QString, report)));
    // The import answers with `done` and the report with closeWaitDialog. Waiting for the first
    // close therefore waits for both calls, and the next line confirms that the import had
    // finished by then.
    ASSERT_TRUE(waitFor(closed, 1));
    ASSERT_EQ(done.count(), 1);
    // A handle crosses under its registered name.
    const CK_OBJECT_HANDLE cert =
        fake.AddCertificate(slot, certs().root.constData(), size_t(certs().root.size()), "gone");
    QSignalSpy status(worker, &Features::updateMainStatus);
    ASSERT_TRUE(QMetaObject::invokeMethod(worker, "deleteObject", Qt::QueuedConnection,
                                          Q_ARG(CK_OBJECT_HANDLE, cert)));
    ASSERT_TRUE(waitFor(closed, 2));
    // Checked without a wait of its own, so deleteObject has to emit the status before it closes
    // the wait dialog.
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("Object deleted successfully."));
    EXPECT_EQ(done.at(0).at(0).toInt(), 1);
    // The label stands in the report only if the import was complete when the report began, which
    // proves the order of the two queued calls.
    EXPECT_TRUE(QString::fromUtf8(fileBytes(report)).contains(QStringLiteral("\"Queued\"")));
}
} // namespace
