// The hardware self-enrolment from the self-enrolment button over the fake module and
// the enrolment test server: each road's dialogs, the requests the server received,
// the boxes and status lines, and then the overlay closed, the controller gone after
// one turn of the event loop with no signal after its close, and no run left.
#include "DrivenRun.h"
#include "EnrolServerFixture.h"
#include "EnrolmentRun.h"
#include "Features.h"
#include "KeptCertificate.h"
#include "Log.h"
#include "NetworkManager.h"
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "SEHardware.h"
#include "dunvale_vendor.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_sehardware_test
{

namespace
{
// The token sits in slot 1, never in slot 0, because a run with no token chosen asks for slot 0
// and has to miss it. The two-token bench also fills slot + 1.
const CK_SLOT_ID slot = 0x1;
// The password that goes with the order. The string is written out again in passwordGiven, so both
// have to change together or the CertificatePassword dialog gets a different one.
const char* const password = "demo123";
// Six characters, inside the 4 to 8 that token() announces as PIN lengths. The log is searched for
// this text, so a new value must not be something that turns up in a log by chance.
const char* const newPin = "Qx7Zr5";
const char* const puk = "87654321";
// Sixteen characters, exactly the width of the serial field in CK_TOKEN_INFO. One more would make
// the memcpy in token() run into the next member of the structure.
const char* const serial = "4A43320000000001";
// Shorter than its 16-byte field, so the token carries it padded with blanks. The rows expect it
// back without them, which checks that the padding is cut before the value is sent.
const char* const model = "JC2 Model";
const char* const manufacturer = "Dunvale";

// Orders of the rows beside the test server's error roads.
const char* const ready = "12-3456-7890";
// The status of an order is the fourth column of its row in startServer(). It decides how far a
// run gets once the token is accepted.
const char* const notReady = "12-3456-7001";    // status 1
const char* const keyRequired = "12-3456-7003"; // status 3
const char* const keyKnown = "12-3456-7002";    // status 2, the fake's key pair the server's

// A step names a dialog, then its actions separated by semicolons. Both arguments go to one arg()
// call, so %1 becomes the PUK in its two places and %2 the new PIN in its two.
const QString pinPageValues =
    QStringLiteral("QInitTokenDialog: type PUKEdit=%1; type confirmPUKEdit=%1; type newPINEdit=%2; type "
                   "confirmNewPINEdit=%2; press okButton")
        .arg(QLatin1String(puk), QLatin1String(newPin));
// The %1 stays open here and each row fills it with the PIN its token has at that point: 1234 for
// a token prepared as initialised, newPin after the run has initialised it.
const QString loginWith = QStringLiteral("QLoginDialog: type PINEdit=%1; press okButton");
const QString loginCancel = QStringLiteral("QLoginDialog: press cancelButton");
// More than an expected text: the parameterised tests compare a row's box with it to decide
// whether to shorten the client's time-out. A row spelling the text differently would wait for the
// normal time-out.
const char* const timedOut = "Time out Error";
const QString boxOk = QStringLiteral("QMessageDialog: press okButton");
const QString passwordGiven = QStringLiteral("CertificatePassword: type lineEdit=demo123; press okButton");
const QString passwordCancel = QStringLiteral("CertificatePassword: press cancelButton");

// One request as the server recorded it: its action and its fields (Base64 ones decoded).
struct Recorded
{
    // Taken from the name attribute of the request's action element. It is empty for a request
    // that does not parse and for the blank record that first() returns, so callers test it before
    // they look at the fields.
    QString action;
    QStringList fields; // "name=value", in the envelope's order
    // The raw bytes of the reply file stored beside the request, empty when that file cannot be
    // opened.
    QByteArray reply;
};

// The test key of the fake module: its modulus as the token gives it.
std::string text(const QStringList& list)
{
    // Lists are compared as one string, so that a failure prints both sides readably: the items A
    // and B become A|B, and an empty list becomes an empty string.
    return list.join(QLatin1Char('|')).toStdString();
}

// Gives the modulus as big-endian bytes without leading zeros, 256 of them for a 2048-bit key. A
// PEM that cannot be read gives an empty array instead of an error, so a comparison with it fails
// later and not here.
QByteArray fakeKeyModulus(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    // The PEM has to be unencrypted: with no callback and no passphrase OpenSSL would ask for one
    // on the terminal and the test would hang. The key holds its own copy of the numbers, so the
    // BIO can be freed at once.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    BIGNUM* n = nullptr;
    QByteArray bytes;
    // n has to be null going in: OpenSSL then allocates the number itself and the caller frees it.
    // A non-null pointer would be taken as a number to fill.
    if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1)
    {
        bytes.resize(BN_num_bytes(n));
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    }
    // Both free functions accept null, so a key that did not load leaves by the same path as one
    // that did.
    BN_free(n);
    EVP_PKEY_free(key);
    return bytes;
}

// What the controller of a road did, from its first signal to its end.
class ControllerWatch : public QObject
{
  public:
    // The filter sees children added from now on. The watch therefore has to exist before the
    // button is pressed, and a second run needs a new watch.
    explicit ControllerWatch(QObject* window) { window->installEventFilter(this); }

    // A QPointer turns null when its object is destroyed. That is how expectEnded() tells a
    // deleted controller from one that has merely closed.
    QPointer<SEHardware> controller;
    // Names in the order the signals arrived. Nothing is removed, so a signal that follows
    // closeThis shows up as a wrong last entry.
    QStringList signalNames;
    // Polled by drive(). It stays true once set, so a watch reused for a second run would end that
    // run's wait before it had done anything.
    bool closed = false;
    bool tokensShown = false;

    // The first controller is kept and later calls are ignored while it lives. This matters for
    // controllerFor(), which calls in directly: the queued call from the event filter may then
    // arrive for the same object, and connecting twice would record every signal twice.
    void watch(SEHardware* c)
    {
        if (controller != nullptr || c == nullptr)
            return;
        controller = c;
        // A local lambda, so the slots below capture a copy of it. The watch is the context object
        // of each connection, which drops them when the watch is replaced.
        auto note = [this](const char* name) { signalNames << QString::fromLatin1(name); };
        connect(c, &SEHardware::updateMainStatus, this, [note] { note("updateMainStatus"); });
        connect(c, &SEHardware::showTokensWidget, this,
                [this, note]
                {
                    tokensShown = true;
                    note("showTokensWidget");
                });
        connect(c, &SEHardware::sig_changeMessageWithoutAppend, this,
                [note] { note("sig_changeMessageWithoutAppend"); });
        connect(c, &SEHardware::sig_changeMessage, this, [note] { note("sig_changeMessage"); });
        connect(c, &SEHardware::sig_startShow, this, [note] { note("sig_startShow"); });
        connect(c, &SEHardware::sig_startExec, this, [note] { note("sig_startExec"); });
        connect(c, &SEHardware::sig_newWaitDialog, this, [note] { note("sig_newWaitDialog"); });
        connect(c, &SEHardware::closeThis, this,
                [this, note]
                {
                    closed = true;
                    note("closeThis");
                });
    }

  protected:
    // The controller is made inside the button's slot: it is watched from the first
    // turn of an event loop after that, before any dialog of it can be answered.
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Qt sends ChildAdded from the QObject constructor of the child, before the derived
        // constructor has run. A qobject_cast to SEHardware would still fail at this moment, hence
        // the queued call.
        if (event->type() == QEvent::ChildAdded)
        {
            // The child may be deleted before the queued call runs. The QPointer is null by then,
            // the cast gives null, and watch() returns without touching anything.
            QPointer<QObject> child = static_cast<QChildEvent*>(event)->child();
            QMetaObject::invokeMethod(
                this, [this, child] { watch(qobject_cast<SEHardware*>(child.data())); },
                Qt::QueuedConnection);
        }
        // False passes the event on, so the window handles its children as it would without the
        // watch.
        return false;
    }
};

// Runs event loop turns until `done` holds, up to `ms`.
bool waitUntil(const std::function<bool()>& done, int ms = 140000)
{
    // The condition is tested before the first turn, so one that already holds returns true
    // without running any events.
    QElapsedTimer clock;
    clock.start();
    while (!done())
    {
        // The clock is read between turns, so the wait can overrun the limit by a turn of about 20
        // ms, and by however long a handler or a nested dialog holds that turn.
        if (clock.hasExpired(ms))
            return false;
        // A real nested loop is needed here, since queued signals, timers and network replies are
        // delivered by it; a plain sleep would leave the run standing still. The loop is also the
        // timer's context, so a late time-out cannot reach a loop that is gone.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// What the roads share. A test starts the server, puts its token in the fake module, opens the
// window and then runs enrol() for the whole road from the button, or drive() with controllerFor()
// for a single step. Afterwards it compares dialogs, boxes, requests and status lines, and calls
// expectEnded().
class HardwareEnrolmentTest : public PagesFixture
{
  protected:
    // The environment is redirected before the log starts and before any test opens the window, so
    // that settings looked up from then on come from the temporary directory.
    void SetUp() override
    {
        PagesFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        // The user settings (a proxy among them) are this test's own, not the machine user's.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        {
            // The old value is stored before it is overwritten. qgetenv gives a null array for an
            // unset variable and an empty one for a variable set to nothing, and TearDown()
            // depends on that difference.
            savedEnvironment.emplace_back(name, qgetenv(name));
            QDir(dir.path()).mkpath(QString::fromLatin1(name));
            qputenv(name, QFile::encodeName(dir.filePath(QString::fromLatin1(name))));
        }
        logPath = dir.filePath(QStringLiteral("zedka.log"));
        // Trace is the level expectNoSecretInLog() needs: it looks for a trace line first, and a
        // quieter log would fail that check.
        ASSERT_EQ(startLogging(LOG_MODE_EXPERT, LOG_TYPE_FILE, LOG_TRACE, logPath), 0u);
        // The time-out is reached through static functions, so a change made by one test would
        // carry over to the next one in the process.
        savedTimeout = NetworkManager::transferTimeout();
    }
    void TearDown() override
    {
        // The window goes first, while the log, the time-out and the environment are still this
        // test's own. Destroyed later, it would run its last code under the restored settings.
        window.reset();
        NetworkManager::setTransferTimeout(savedTimeout);
        stopLogging();
        setLogType(LOG_TYPE_OFF);
        setLogLevel(LOG_INFO);
        for (const auto& saved : savedEnvironment)
        {
            // Null means the variable did not exist. Writing an empty value back instead would
            // leave it set, which programs can treat differently from unset.
            if (saved.second.isNull())
                qunsetenv(saved.first);
            else
                qputenv(saved.first, saved.second);
        }
        PagesFixture::TearDown();
    }

    // The server with the rows' orders; every prefix points at it.
    void startServer(const QStringList& options = {})
    {
        // One row per order, its fields separated by tabs: the order, the subject, the keystore
        // and the status are the first four. The last row goes on with 2048 and the Base64 modulus
        // of the fake's test key, which is how the server comes to know that key.
        QByteArray rows;
        QTextStream out(&rows);
        out << ready << "\tAna Souza:7\tHW_KEYSTORE\t2\t0\n";
        out << notReady << "\tAna Souza:7\tHW_KEYSTORE\t1\t0\n";
        out << keyRequired << "\tAna Souza:7\tHW_KEYSTORE\t3\t0\n";
        out << keyKnown << "\tAna Souza:7\tHW_KEYSTORE\t2\t0\t2048\t" << modulus().toBase64() << '\n';
        // QTextStream keeps its own buffer. Without the flush, rows could still be short or empty
        // when serve() is given them on the next line.
        out.flush();
        // An ASSERT in a helper leaves just the helper. When the server does not start, the test
        // itself goes on and fails again at its later checks.
        ASSERT_TRUE(server.serve(options, rows));
        // The two prefixes match the first two digits of the order numbers in use: 12 for the rows
        // written above and 99 for the server's error roads.
        server.pointAt({"PREFIXES_TEVRA/12_CERT", "PREFIXES_TEVRA/99_CERT"});
    }

    // The expected value for the reported key pair, for the CKA_ID of the stored objects and for
    // the key of the fourth order. All rest on the fake generating this one test key each time.
    QByteArray modulus() const { return fakeKeyModulus(fake.testKeyPem()); }

    // A token whose information carries a serial, model and maker, with its user-PIN object.
    void token(CK_SLOT_ID id, CK_FLAGS flags)
    {
        fake.AddSlot(id, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        CK_TOKEN_INFO info{};
        // PKCS#11 pads the text fields of CK_TOKEN_INFO with blanks and does not end them with a
        // null. So each field is filled with blanks first and the text copied over it without its
        // terminator; the zeros left by the initialiser would not be a valid form.
        std::memset(info.label, ' ', sizeof info.label);
        std::memset(info.model, ' ', sizeof info.model);
        std::memset(info.manufacturerID, ' ', sizeof info.manufacturerID);
        std::memset(info.serialNumber, ' ', sizeof info.serialNumber);
        std::memcpy(info.label, "Fake Token", 10);
        std::memcpy(info.model, model, std::strlen(model));
        std::memcpy(info.manufacturerID, manufacturer, std::strlen(manufacturer));
        std::memcpy(info.serialNumber, serial, std::strlen(serial));
        // The flags choose the road: none leads to the initialisation dialog, a locked user PIN to
        // the unlock message, and an initialised user PIN to the login.
        info.flags = flags;
        info.ulMinPinLen = 4;
        info.ulMaxPinLen = 8;
        fake.SetTokenInfo(id, &info);
        pinObject(id);
    }
    void pinObject(CK_SLOT_ID id)
    {
        // Three tries left, so the PIN object describes a PIN that is not blocked. This is apart
        // from token() because the blank-token row has to add the object a second time.
        CK_ULONG tries = 3;
        CK_ATTRIBUTE attribute{CKA_TRIES_REMAINING, &tries, sizeof tries};
        fake.AddCredential(id, CKAID_USER_PIN, &attribute, 1);
    }

    // Opens the window on the fake module and starts recording. It comes after the tokens are in
    // place and before anything that starts a run, since both the status list and the controller
    // watch begin here.
    MainWindow& openShown()
    {
        MainWindow& w = openRead();
        // Dialogs are overlays: they show only over a shown window.
        w.show();
        QObject::connect(&w, &MainWindow::mainStatusChanged, &w,
                         [this]
                         {
                             auto* label = child<QLabel>("mainStatusLabel");
                             // isVisibleTo() asks whether the label would show within its window,
                             // so the answer does not depend on the window itself. A text equal to
                             // the last one recorded is dropped, as the signal can come more than
                             // once for one message: A, A, B is kept as A, B.
                             if (label->isVisibleTo(label->window()) &&
                                 (statuses.isEmpty() || statuses.last() != label->text()))
                                 statuses << label->text();
                         });
        // Made last, just before the caller starts a run, so that the controller created by that
        // run is the one it picks up.
        watch = std::make_unique<ControllerWatch>(&w);
        return w;
    }

    // `what` with the driver answering from `steps`, until the controller has closed;
    // then one turn for deferred deletes.
    DrivenRun drive(const QStringList& steps, const std::function<void()>& what)
    {
        // The driver answers dialogs while the function below waits in its own event loop. The
        // wait has to be inside that function, because a run continues by events after the
        // button's slot has returned.
        const DrivenRun run = runDriven(
            dump, window.get(), nullptr, steps,
            [&]
            {
                what();
                EXPECT_TRUE(waitUntil([this] { return watch->closed; })) << "the controller never closed";
            },
            // A dialog left open past this is ended, under any load.
            150);
        // Three separate failures: the guard had to end the run, a step did not fit what was
        // shown, or steps were left because an expected dialog never came. Each prints the whole
        // dump, the quickest way to see where the run left its road.
        EXPECT_FALSE(run.guardFired) << run.dump.join('\n').toStdString();
        EXPECT_FALSE(run.failed) << run.dump.join('\n').toStdString();
        EXPECT_EQ(run.stepsLeft, 0) << run.dump.join('\n').toStdString();
        // Deletions asked for with deleteLater() wait for an event loop, and none runs here any
        // more. Delivering them by hand lets expectEnded() demand that the controller is gone;
        // without this line it could still be alive.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return run;
    }

    // The self-enrolment button with the order `orderID`, its personal data confirmed.
    DrivenRun enrol(const char* orderID, const QStringList& steps)
    {
        // The two dialogs before the hardware part are the same on each road, so they are answered
        // here. Rows list what follows, and their expected dialogs have the same two names put in
        // front.
        const QStringList all =
            QStringList{QStringLiteral("SelfEnrollment: type reqId=%1; type password=%2; press okButton")
                            .arg(QLatin1String(orderID), QLatin1String(password)),
                        QStringLiteral("ShowPersonalDataDialog: press okButton")} +
            steps;
        return drive(all, [this] { window->on_selfEnrollRadioButton_clicked(); });
    }

    // A controller made as the button makes it, for an order the worker already holds.
    SEHardware* controllerFor(const char* orderID)
    {
        // The worker gets its order number and password directly, so no SelfEnrollment dialog
        // appears and no GetRequestData is sent. A test using this sees the requests of the single
        // step it starts.
        auto* run = new EnrolmentRun(new SelfEnrollFeatures(window->tokenManager()), window.get());
        run->worker()->setOrderID(QLatin1String(orderID));
        run->worker()->setManagement_pass(QLatin1String(password));
        auto* c = new SEHardware(window->tokenManager(), run->worker(), nullptr, server.url(), window.get());
        run->adoptController(c);
        MainWindow* w = window.get();
        // Connections by SIGNAL and SLOT strings are matched at run time. After a rename they
        // still compile and just print a warning, and the tests through this helper would then
        // miss a closing or a message.
        QObject::connect(c, SIGNAL(closeThis()), w, SLOT(closeWaitDialog()));
        QObject::connect(c, SIGNAL(showTokensWidget()), w, SLOT(showTokens()));
        QObject::connect(c, SIGNAL(sig_startShow()), w, SLOT(startShow()));
        QObject::connect(c, SIGNAL(sig_newWaitDialog(int)), w, SLOT(newWaitDialog(int)));
        QObject::connect(c, SIGNAL(sig_changeMessage(QString)), w, SLOT(setMessageAppend(QString)));
        // Watched at once, without waiting for the queued call of the event filter: the caller
        // uses the controller before the next turn of the event loop, and signals sent in that
        // time would be missed.
        watch->watch(c);
        return c;
    }

    // The ends every road shares.
    void expectEnded()
    {
        // Relies on the deferred deletes that drive() delivers before it returns, so this is to be
        // called after drive() or enrol().
        EXPECT_TRUE(watch->controller.isNull()) << "the controller is still there";
        ASSERT_FALSE(watch->signalNames.isEmpty());
        // Last in the list and, by the next check, present exactly once: nothing was signalled
        // after the close and the close was not repeated.
        EXPECT_EQ(watch->signalNames.last(), QStringLiteral("closeThis"));
        EXPECT_EQ(watch->signalNames.count(QStringLiteral("closeThis")), 1);
        EXPECT_EQ(window->currentWaitDialogObject(), nullptr);
        // Wait dialogs may still exist as hidden children. The check is that none is left visible
        // over the window.
        for (QWaitDialog* wait : window->findChildren<QWaitDialog*>())
            EXPECT_FALSE(wait->isVisible());
        EXPECT_EQ(window->liveRuns(), 0);
        EXPECT_EQ(window->findChildren<SEHardware*>().size(), 0);
    }

    static QStringList turns(const DrivenRun& run)
    {
        // A TURN line has its parts separated by tabs, and the part with index 2 is the dialog's
        // name. The names come in the order in which the dialogs were answered.
        QStringList names;
        for (const QString& line : run.dump)
            if (line.startsWith(QLatin1String("TURN\t")))
                names << line.section(QLatin1Char('\t'), 2, 2);
        return names;
    }
    static QStringList boxes(const DrivenRun& run)
    {
        // Without an end index section() returns everything from part 3 on, so a message that
        // itself contains a tab stays whole.
        QStringList texts;
        for (const QString& line : run.dump)
            if (line.startsWith(QLatin1String("BOX\t")))
                texts << line.section(QLatin1Char('\t'), 3);
        return texts;
    }

    // The requests in the order the server took them.
    QVector<Recorded> recorded() const
    {
        // The files are read again at each call, so the list grows while a run is going on; the
        // cancel test polls it that way. Requests of earlier runs in the same test stay in it.
        QVector<Recorded> list;
        for (const QString& name : server.requestFiles())
        {
            QFile file(server.requestPath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QDomDocument document;
            // False turns namespace processing off, so tagName() gives the names just as they are
            // written. Content that does not parse leaves an empty document and so a record with
            // an empty action.
            document.setContent(file.readAll(), false);
            Recorded r;
            const QDomElement action =
                document.elementsByTagName(QStringLiteral("action")).item(0).toElement();
            r.action = action.attribute(QStringLiteral("name"));
            for (QDomElement e = action.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            {
                // Every request carries the client's statement; the server's own tests check it.
                if (e.tagName() == QLatin1String("statement"))
                    continue;
                const QString text = e.text();
                // The tag's name decides: fields beginning with token are decoded to text, the
                // others kept as sent. The key pair's modulus is also Base64 but stays encoded, so
                // the tests compare it with an encoded value.
                const bool base64 = e.tagName().startsWith(QLatin1String("token"));
                r.fields << e.tagName() + QLatin1Char('=') +
                                (base64 ? QString::fromUtf8(QByteArray::fromBase64(text.toLatin1())) : text);
            }
            // Cutting four characters removes the ending of the request's name: a.xml has its
            // reply in a-reply.xml.
            QFile reply(server.requestPath(name.chopped(4) + QStringLiteral("-reply.xml")));
            if (reply.open(QIODevice::ReadOnly))
                r.reply = reply.readAll();
            list << r;
        }
        return list;
    }
    QStringList actions() const
    {
        QStringList names;
        for (const Recorded& r : recorded())
            names << r.action;
        return names;
    }
    // The first request of `action`; an empty action when there was none.
    Recorded first(const QString& action) const
    {
        for (const Recorded& r : recorded())
            if (r.action == action)
                return r;
        return Recorded();
    }

    // The token's objects of a class, private ones included.
    int objectsOf(CK_OBJECT_CLASS objectClass)
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        // Minus one cannot be mistaken for a count, so a session that does not open fails a
        // comparison with 0 as well as one with 3.
        if (manager->openSession(slot, &session) != 0)
            return -1;
        // Private objects are found only by a logged-in user. The result is left unchecked because
        // a user still logged in from the run makes the call return an error, although the search
        // then works.
        manager->login(session, CKU_USER, QStringLiteral("1234"));
        QVector<CK_OBJECT_HANDLE> found;
        manager->findObjectsByClass(session, objectClass, false, &found);
        manager->closeSession(session);
        return found.size();
    }
    // A complete pair counts as 2, one object of each class, and a pair that was removed as 0.
    int keyObjects() { return objectsOf(CKO_PUBLIC_KEY) + objectsOf(CKO_PRIVATE_KEY); }

    QString logText() const
    {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    void expectNoSecretInLog(const QStringList& secrets)
    {
        const QString log = logText();
        // An empty or unreadable log would pass the searches below without proving anything.
        // Requiring a trace line first shows that the log was written at the level where the
        // detail is.
        EXPECT_TRUE(log.contains(QLatin1String("[TRACE]")));
        for (const QString& secret : secrets)
        {
            EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
            // The token fields travel as Base64, so a value could reach the log in that form too.
            // This finds the secret encoded on its own, not as a part of a longer encoded text.
            EXPECT_FALSE(log.contains(QString::fromLatin1(secret.toUtf8().toBase64())))
                << secret.toStdString();
        }
    }

    QuietAnswers answers;
    QTemporaryDir dir;
    QString logPath;
    int savedTimeout = 0;
    // The names are string literals from SetUp(), so the stored pointers stay valid until
    // TearDown() uses them.
    std::vector<std::pair<const char*, QByteArray>> savedEnvironment;
    EnrolServerFixture server;
    // One dump for the whole test: a second run appends to the first one's lines, and turns() and
    // boxes() then return both.
    DumpFile dump;
    // Filled by the connection made in openShown(). A test with two runs clears it in between.
    QStringList statuses;
    std::unique_ptr<ControllerWatch> watch;
    QStringList lateTexts;
};

// How a row's token and order stand before the button is pressed.
enum class Bench
{
    OneToken,
    // Neither token has a user PIN, which does not matter here: the run ends at the chooser before
    // either is used.
    TwoTokens,
    NoToken,
    UserPinLocked,
    SoPinLocked,
    Blank,
    // The slot holds a token but C_GetTokenInfo fails for it, so there is no serial, model or
    // maker to report.
    NotRecognised,
    LoggedIn,
    KeyOnToken,
    // The refusal is for one slot and one call. The run has its ValidateToken accepted and fails
    // when it opens its session.
    SessionRefused,
    SessionInfoFails,
};

// One road as data: what is prepared, what the driver types, and what must come out. A new row
// lists the steps and the dialogs separately, and they have to agree: each step answers one
// dialog.
struct Row
{
    const char* name;
    Bench bench;
    const char* orderID;
    QStringList steps;     // after the personal data
    QStringList turns;     // the dialogs after the personal data
    QStringList actions;   // the server's requests after GetRequestData
    QStringList boxes;     // in order
    QStringList statuses;  // shown in this order, others between them allowed
    bool tokensShown;      // back on the token page
    bool emptyTokenFields; // ValidateToken with empty serial, model and maker
};

// GoogleTest finds this by the type's namespace and prints the row's name in its messages. Without
// it a failing row would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// Preparation is in two halves around the opening of the window: prepare() sets up what the window
// finds on the token, arm() what must change only after that.
class HardwareRoadTest : public HardwareEnrolmentTest, public ::testing::WithParamInterface<Row>
{
  protected:
    void prepare(Bench bench)
    {
        switch (bench)
        {
        case Bench::OneToken:
        case Bench::LoggedIn:
        case Bench::SessionRefused:
        case Bench::SessionInfoFails:
            token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
            break;
        case Bench::KeyOnToken:
            token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
            fake.AddKeyPair(slot, "\x45", 1, "Order Key");
            break;
        case Bench::TwoTokens:
            token(slot, CKF_TOKEN_INITIALIZED);
            // With a second token in the next slot the program cannot settle on one by itself, so
            // the chooser appears.
            token(slot + 1, CKF_TOKEN_INITIALIZED);
            break;
        case Bench::NoToken:
            break;
        case Bench::UserPinLocked:
            token(slot, CKF_USER_PIN_LOCKED);
            break;
        case Bench::SoPinLocked:
            token(slot, CKF_SO_PIN_LOCKED);
            break;
        case Bench::Blank:
            token(slot, 0);
            break;
        case Bench::NotRecognised:
            token(slot, 0);
            // The refusal comes after token() has filled the slot. The token is present, but its
            // information cannot be read from the start.
            fake.RefuseSlotCall("C_GetTokenInfo", slot, CKR_TOKEN_NOT_RECOGNIZED);
            break;
        }
    }
    // What happens once the window is open and before the button.
    void arm(Bench bench, MainWindow& w)
    {
        if (bench == Bench::LoggedIn)
        {
            selectSlot(slot);
            ASSERT_EQ(w.tokenManager()->login(w.mainSessionHandle(), CKU_USER, QStringLiteral("1234")), 0u);
        }
        // Refused after the window is open, so that opening it meets a working module and the
        // failure falls on the run's own session.
        if (bench == Bench::SessionRefused)
            fake.RefuseSlotCall("C_OpenSession", slot, CKR_DEVICE_ERROR);
        if (bench == Bench::SessionInfoFails)
            fake.SetResult("C_GetSessionInfo", CKR_DEVICE_ERROR);
        if (bench == Bench::Blank)
            // The fake's initialisation takes the PIN object with the other objects; a card keeps it.
            QObject::connect(
                &w, &MainWindow::mainStatusChanged, &w,
                [this]
                {
                    // Slots run in the order they were connected, and the one in openShown() was
                    // connected first. The new text is therefore already in the list when this one
                    // looks.
                    if (statuses.contains(QStringLiteral("Token is initialized successfully.")) &&
                        !pinRestored)
                    {
                        // The success line stays in the list, so the condition would hold again at
                        // each later status. The flag keeps the PIN object from being added more
                        // than once.
                        pinRestored = true;
                        pinObject(slot);
                    }
                });
    }
    bool pinRestored = false;
};

// The order of the steps matters: the time-out is set before any request is made, the token is
// there before the window opens, and the late faults are set after it. Then one button press runs
// the road, and its traces are compared from the outside in: dialogs, requests, boxes, statuses,
// end.
TEST_P(HardwareRoadTest, RunsToItsEnd)
{
    const Row& row = GetParam();
    // The silent server's request ends on the client's own time-out; the others keep theirs.
    if (row.boxes.contains(QLatin1String(timedOut)))
        NetworkManager::setTransferTimeout(10000);
    startServer();
    prepare(row.bench);
    MainWindow& w = openShown();
    arm(row.bench, w);
    const DrivenRun run = enrol(row.orderID, row.steps);

    EXPECT_EQ(text(turns(run)), text(QStringList({"SelfEnrollment", "ShowPersonalDataDialog"}) + row.turns));
    EXPECT_EQ(text(actions()), text(QStringList{"GetRequestData"} + row.actions));
    EXPECT_EQ(text(boxes(run)), text(row.boxes));
    // The expected lines must appear in this order, with others allowed between them. For a shown
    // list of A, X, B and an expected A, B, the first search stops at 0, and the second starts
    // there and stops at 2.
    int at = 0;
    for (const QString& status : row.statuses)
    {
        at = statuses.indexOf(status, at);
        EXPECT_GE(at, 0) << status.toStdString() << " in " << statuses.join('|').toStdString();
        // A failed search leaves -1, which indexOf() would read as a start counted from the end of
        // the list. Stopping here keeps one missing line from giving misleading results for the
        // rest.
        if (at < 0)
            break;
    }
    EXPECT_EQ(watch->tokensShown, row.tokensShown);
    expectEnded();

    const Recorded validate = first(QStringLiteral("ValidateToken"));
    // Roads cancelled at the chooser send no such request. Whether it should have been sent is
    // already decided by the comparison of the actions above; this checks its content when there
    // is one.
    if (!validate.action.isEmpty())
    {
        const bool empty = row.emptyTokenFields;
        EXPECT_EQ(text(validate.fields),
                  text({"customerid=", "orderid=", QStringLiteral("reqid=") + row.orderID,
                        "passphrase=********", QStringLiteral("tokenSerial=") + (empty ? "" : serial),
                        QStringLiteral("tokenModel=") + (empty ? "" : model),
                        QStringLiteral("tokenManufacturer=") + (empty ? "" : manufacturer)}));
    }
    // The same holds for this request: it is checked on the roads that make a new key and skipped
    // on those that end earlier.
    const Recorded associate = first(QStringLiteral("AssociateKeyPair"));
    if (!associate.action.isEmpty())
    {
        // The new key's modulus: the fake makes its test key.
        EXPECT_EQ(text(associate.fields),
                  text({QStringLiteral("reqid=") + row.orderID, "passphrase=********",
                        QStringLiteral("keypairid=") + QString::fromLatin1(modulus().toBase64())}));
    }
    expectNoSecretInLog({QLatin1String(password), QLatin1String(newPin)});
}

const char* const noCertificates = "Unknown error. Reply isn't recognized.";
const char* const unableToContact = "Unable to contact token.";
const char* const sessionFailed = "Session failed.";
const char* const notYet = "Your request is not yet available to continue the process. If you have any "
                           "questions please, contact your "
                           "RA.";
const char* const keyNeeded =
    "You should have a key pair compatible in token. If you have any questions please, contact your RA.";

// Roads that end before any key is made. A run cancelled at the chooser sends no ValidateToken, as
// no token was picked. After that request, a cancelled dialog or a locked PIN leads back to the
// token page, while a session that cannot be used ends with a box and does not.
INSTANTIATE_TEST_SUITE_P(Tokens, HardwareRoadTest,
                         ::testing::Values(Row{"two_tokens_chooser_cancelled",
                                               Bench::TwoTokens,
                                               ready,
                                               {"QSelectTokenDialog: press cancelButton"},
                                               {"QSelectTokenDialog"},
                                               {},
                                               {},
                                               {},
                                               false,
                                               false},
                                           Row{"no_token_chooser_cancelled",
                                               Bench::NoToken,
                                               ready,
                                               {"QSelectTokenDialog: press cancelButton"},
                                               {"QSelectTokenDialog"},
                                               {},
                                               {},
                                               {},
                                               false,
                                               false},
                                           // No PIN is asked for: the box says how to unlock it.
                                           Row{"user_pin_locked_says_how_to_unlock",
                                               Bench::UserPinLocked,
                                               ready,
                                               {boxOk},
                                               {"QMessageDialog"},
                                               {"ValidateToken"},
                                               {"The PIN of the token is locked. Unlock it with the PUK "
                                                "under Manage PIN/PUK."},
                                               {},
                                               true,
                                               false},
                                           Row{"so_pin_locked_goes_to_login",
                                               Bench::SoPinLocked,
                                               ready,
                                               {loginCancel},
                                               {"QLoginDialog"},
                                               {"ValidateToken"},
                                               {},
                                               {},
                                               true,
                                               false},
                                           Row{"blank_token_initialised_then_login",
                                               Bench::Blank,
                                               ready,
                                               {pinPageValues, loginCancel},
                                               {"QInitTokenDialog", "QLoginDialog"},
                                               {"ValidateToken"},
                                               {},
                                               {"Token is initialized successfully."},
                                               true,
                                               false},
                                           Row{"blank_token_initialisation_cancelled",
                                               Bench::Blank,
                                               ready,
                                               {"QInitTokenDialog: press cancelButton"},
                                               {"QInitTokenDialog"},
                                               {"ValidateToken"},
                                               {},
                                               {},
                                               true,
                                               false},
                                           Row{"unrecognised_token_reported_empty_then_wizard",
                                               Bench::NotRecognised,
                                               ready,
                                               {"QInitTokenDialog: press cancelButton"},
                                               {"QInitTokenDialog"},
                                               {"ValidateToken"},
                                               {},
                                               {},
                                               true,
                                               true},
                                           Row{"login_cancelled",
                                               Bench::OneToken,
                                               ready,
                                               {loginCancel},
                                               {"QLoginDialog"},
                                               {"ValidateToken"},
                                               {},
                                               {},
                                               true,
                                               false},
                                           Row{"session_not_opened",
                                               Bench::SessionRefused,
                                               ready,
                                               {boxOk},
                                               {"QMessageDialog"},
                                               {"ValidateToken"},
                                               {unableToContact},
                                               {},
                                               false,
                                               false},
                                           Row{"session_information_unreadable",
                                               Bench::SessionInfoFails,
                                               ready,
                                               {boxOk},
                                               {"QMessageDialog"},
                                               {"ValidateToken"},
                                               {sessionFailed},
                                               {},
                                               false,
                                               false}));

// What the order's status makes of a token without the right key. With status 1 the key is made
// and reported before the box says to wait. With status 3 nothing is made and AssociateKeyPair is
// missing. The blank token logs in with newPin, which its initialisation has just set.
INSTANTIATE_TEST_SUITE_P(
    KeyPairs, HardwareRoadTest,
    ::testing::Values(Row{"status_1_ends_after_the_key_is_accepted",
                          Bench::OneToken,
                          notReady,
                          {loginWith.arg(QLatin1String("1234")), boxOk},
                          {"QLoginDialog", "QMessageDialog"},
                          {"ValidateToken", "AssociateKeyPair"},
                          {notYet},
                          {"Key pair generated with success!", "Connection with Quandel was successful."},
                          false,
                          false},
                      Row{"status_3_without_the_key_ends",
                          Bench::OneToken,
                          keyRequired,
                          {loginWith.arg(QLatin1String("1234")), boxOk},
                          {"QLoginDialog", "QMessageDialog"},
                          {"ValidateToken"},
                          {keyNeeded},
                          {},
                          false,
                          false},
                      Row{"blank_token_initialised_and_logged_in_makes_the_key",
                          Bench::Blank,
                          notReady,
                          {pinPageValues, loginWith.arg(QLatin1String(newPin)), boxOk},
                          {"QInitTokenDialog", "QLoginDialog", "QMessageDialog"},
                          {"ValidateToken", "AssociateKeyPair"},
                          {notYet},
                          {"Token is initialized successfully.", "Key pair generated with success!",
                           "Connection with Quandel was successful."},
                          false,
                          false}));

// The order number selects the server's refusal, each falling on a certain request, so the list of
// actions ends with the one refused. In the expected boxes the doubled backslash stands for a
// backslash and an n, the way the dump writes a line break to keep a box on one line.
INSTANTIATE_TEST_SUITE_P(ServerRefusals, HardwareRoadTest,
                         ::testing::Values(Row{"validate_token_refused",
                                               Bench::OneToken,
                                               "99-0000-0011",
                                               {boxOk},
                                               {"QMessageDialog"},
                                               {"ValidateToken"},
                                               {"The token inserted in reader was not registered to receive "
                                                "the certificate.\\nError code 00020."},
                                               {},
                                               false,
                                               false},
                                           Row{"associate_key_pair_refused",
                                               Bench::OneToken,
                                               "99-0000-0012",
                                               {loginWith.arg(QLatin1String("1234")), boxOk},
                                               {"QLoginDialog", "QMessageDialog"},
                                               {"ValidateToken", "AssociateKeyPair"},
                                               {"Error in personalization. Please, contact your RA for more "
                                                "information.\\nError code 00019: Key pair refused"},
                                               {"Key pair generated with success!"},
                                               false,
                                               false},
                                           Row{"import_without_certificates",
                                               Bench::OneToken,
                                               "99-0000-0010",
                                               {loginWith.arg(QLatin1String("1234")), passwordGiven, boxOk},
                                               {"QLoginDialog", "CertificatePassword", "QMessageDialog"},
                                               {"ValidateToken", "AssociateKeyPair", "ImportPKCS10"},
                                               {noCertificates},
                                               {"Connection with Quandel was successful."},
                                               false,
                                               false},
                                           Row{"import_never_answered",
                                               Bench::OneToken,
                                               "99-0000-0013",
                                               {loginWith.arg(QLatin1String("1234")), passwordGiven, boxOk},
                                               {"QLoginDialog", "CertificatePassword", "QMessageDialog"},
                                               {"ValidateToken", "AssociateKeyPair", "ImportPKCS10"},
                                               {"Time out Error"},
                                               {"Connection with Quandel was successful."},
                                               false,
                                               false}));

// The already-logged-in user: no login dialog, the key made and accepted; the certificate
// password cancelled ends the run with no ImportPKCS10 and no box.
TEST_F(HardwareEnrolmentTest, ALoggedInUserSeesNoLoginDialog)
{
    startServer();
    token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    MainWindow& w = openShown();
    // The login below uses the window's main session, so the token's slot has to be selected
    // before it.
    selectSlot(slot);
    ASSERT_EQ(w.tokenManager()->login(w.mainSessionHandle(), CKU_USER, QStringLiteral("1234")), 0u);
    // One step only: a login dialog, had it appeared, would have no answer prepared for it and the
    // run would fail.
    const DrivenRun run = enrol(ready, {passwordCancel});
    EXPECT_EQ(text(turns(run)), "SelfEnrollment|ShowPersonalDataDialog|CertificatePassword");
    EXPECT_TRUE(logText().contains(QLatin1String("The user is already authenticated.")));
    EXPECT_EQ(text(actions()), "GetRequestData|ValidateToken|AssociateKeyPair");
    EXPECT_TRUE(boxes(run).isEmpty());
    EXPECT_FALSE(watch->tokensShown);
    expectEnded();
}

// The whole road: login, key pair made and reported, certificate password, request
// signed on the token and sent, and the returned certificates on the token tied to
// the new keys.
TEST_F(HardwareEnrolmentTest, AnInitialisedTokenGetsItsCertificateAndChain)
{
    startServer();
    token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    MainWindow& w = openShown();
    const DrivenRun run = enrol(ready, {loginWith.arg(QLatin1String("1234")), passwordGiven});

    EXPECT_EQ(text(turns(run)), "SelfEnrollment|ShowPersonalDataDialog|QLoginDialog|CertificatePassword");
    EXPECT_TRUE(boxes(run).isEmpty()) << text(boxes(run));
    // Compared as a whole list, unlike in the parameterised rows: an extra status line on the
    // successful road fails here.
    EXPECT_EQ(text(statuses),
              "Key pair generated with success!|Connection with Quandel was successful.|Your "
              "certificate was imported successfully|Your certificate chain was imported successfully");
    QStringList waits;
    for (const QString& line : run.dump)
        if (line.startsWith(QLatin1String("WAIT\t")))
            waits << line.section(QLatin1Char('\t'), 1);
    EXPECT_TRUE(waits.contains(QStringLiteral("Connection with Quandel..."))) << text(waits);
    EXPECT_TRUE(waits.contains(QStringLiteral("Verifying if a key pair is in your token..."))) << text(waits);
    expectEnded();

    // An ASSERT, because the checks below read the fields of the import request by position and
    // mean nothing if it was not sent.
    ASSERT_EQ(text(actions()), "GetRequestData|ValidateToken|AssociateKeyPair|ImportPKCS10");
    const Recorded import = first(QStringLiteral("ImportPKCS10"));
    // Six fields once recorded() has left out the statement. Index 2 is not compared; the two
    // before it and the three after it are.
    ASSERT_EQ(import.fields.size(), 6);
    EXPECT_EQ(text(import.fields.mid(0, 2)),
              text({QStringLiteral("reqid=") + ready, "persoPassphrase=********"}));
    EXPECT_EQ(text(import.fields.mid(3)),
              text({QStringLiteral("tokenSerial=") + serial, QStringLiteral("tokenModel=") + model,
                    QStringLiteral("tokenManufacturer=") + manufacturer}));
    // The server issued a certificate: the request was signed with the order password
    // as its persoPassphrase (the server refuses any other).
    EXPECT_TRUE(import.reply.contains("type=\"endUser\"")) << import.reply.toStdString();

    // On the token: the certificate and both keys under the SHA-1 of the modulus, with
    // the certificate's subject, and the two CA certificates.
    QPKCSManager* manager = w.tokenManager();
    // A session of the test's own. Login state belongs to the application and not to one session
    // in PKCS#11, so the private key can be found here after the run's login without logging in
    // again.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(manager->openSession(slot, &session), 0u);
    // Computed from the fake's key and not read from the token, so that an ID that is consistent
    // on the token but wrong is still caught.
    const QByteArray id = QCryptographicHash::hash(modulus(), QCryptographicHash::Sha1);
    // An attribute that cannot be read comes back as an empty array, which then fails the
    // comparison with the ID or the subject.
    auto attribute = [&](CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        QVariant value;
        manager->getAttributeValue(session, object, type, &value);
        return value.toByteArray();
    };
    QVector<CK_OBJECT_HANDLE> certificates;
    manager->findObjectsByClass(session, CKO_CERTIFICATE, false, &certificates);
    // One certificate for the user and two for the chain. The count also shows that none was
    // stored twice.
    ASSERT_EQ(certificates.size(), 3);
    QByteArray subject;
    // Only the user's certificate may carry the key's ID. A CA certificate stored under it would
    // make this 2 and could be taken for the user's own.
    int withId = 0;
    for (CK_OBJECT_HANDLE certificate : certificates)
        if (attribute(certificate, CKA_ID) == id)
        {
            ++withId;
            subject = attribute(certificate, CKA_SUBJECT);
        }
    EXPECT_EQ(withId, 1);
    EXPECT_TRUE(subject.contains("Ana Souza:7"));
    for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
    {
        QVector<CK_OBJECT_HANDLE> keys;
        manager->findObjectsByClass(session, keyClass, false, &keys);
        ASSERT_EQ(keys.size(), 1) << keyClass;
        // Compared as hex so that a failure prints readable text and not raw bytes.
        EXPECT_EQ(attribute(keys[0], CKA_ID).toHex(), id.toHex()) << keyClass;
        EXPECT_EQ(attribute(keys[0], CKA_SUBJECT).toHex(), subject.toHex()) << keyClass;
    }
    manager->closeSession(session);
    expectNoSecretInLog({QLatin1String(password)});
}

// The order's key pair already on the token: no AssociateKeyPair, the password at once,
// and the certificate of that key imported.
TEST_F(HardwareEnrolmentTest, TheOrdersKeyOnTheTokenSkipsAssociateKeyPair)
{
    startServer();
    token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    // The key is on the token under an ID of one byte, not the SHA-1 of its modulus. The run has
    // to recognise it by the modulus the server names.
    fake.AddKeyPair(slot, "\x45", 1, "Order Key");
    openShown();
    // Set after the key and the window are in place, just before the run whose calls are searched
    // below.
    fake.mark();
    const DrivenRun run = enrol(keyKnown, {loginWith.arg(QLatin1String("1234")), passwordGiven});
    EXPECT_EQ(text(turns(run)), "SelfEnrollment|ShowPersonalDataDialog|QLoginDialog|CertificatePassword");
    EXPECT_EQ(text(actions()), "GetRequestData|ValidateToken|ImportPKCS10");
    EXPECT_EQ(fake.transcript().find("C_GenerateKeyPair"), std::string::npos);
    EXPECT_TRUE(boxes(run).isEmpty()) << text(boxes(run));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Your certificate chain was imported successfully")))
        << text(statuses);
    expectEnded();
}

// The user's certificate refused by the token: one box naming the step and the file that
// keeps the issued certificate, no success line, the pair kept; the same order's next run
// stores the kept certificate with that pair, without asking the server for another.
TEST_F(HardwareEnrolmentTest, ARefusedCertificateWriteIsKeptForTheNextRun)
{
    startServer();
    token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    MainWindow& w = openShown();
    // The token's writes: the key pair, the ID of its two keys, then the user's certificate.
    fake.RefuseWrite(4, CKR_DEVICE_ERROR);
    const DrivenRun run = enrol(ready, {loginWith.arg(QLatin1String("1234")), passwordGiven, boxOk});
    const QStringList shown = boxes(run);
    ASSERT_EQ(shown.size(), 1) << text(shown);
    EXPECT_TRUE(shown[0].startsWith(QLatin1String("Storing your certificate on the token failed (0x30).")))
        << text(shown);
    // The path follows from the order number alone, which is how a later run for the same order
    // can find the file.
    const QString kept = KeptCertificate::pathFor(QLatin1String(ready));
    EXPECT_TRUE(shown[0].contains(kept)) << text(shown);
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_FALSE(statuses.contains(QStringLiteral("Your certificate was imported successfully")))
        << text(statuses);
    expectEnded();
    // Zero, not two: after the user's certificate is refused the chain is not written either.
    EXPECT_EQ(objectsOf(CKO_CERTIFICATE), 0);
    EXPECT_EQ(keyObjects(), 2);

    // The old watch already has closed set and holds the first run's signals. With it drive()
    // would return at once and expectEnded() would count two closings.
    watch = std::make_unique<ControllerWatch>(&w);
    statuses.clear();
    // The first run did generate a pair. The mark separates it from the second, so the search for
    // C_GenerateKeyPair below covers the second run alone.
    fake.mark();
    // No steps are given beyond the order and the personal data, so a login, a password dialog or
    // a box in this run would find no answer.
    const DrivenRun again = enrol(ready, {});
    // The dump holds both runs: no box after the first run's.
    EXPECT_EQ(boxes(again), shown) << text(boxes(again));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Your certificate chain was imported successfully")))
        << text(statuses);
    expectEnded();
    // The server's record covers both runs: the first four requests are the old run's, the last
    // two the new one's. The second has no AssociateKeyPair and no ImportPKCS10.
    EXPECT_EQ(text(actions()),
              "GetRequestData|ValidateToken|AssociateKeyPair|ImportPKCS10|GetRequestData|ValidateToken");
    EXPECT_EQ(fake.transcript().find("C_GenerateKeyPair"), std::string::npos);
    // Once the certificate is on the token its file is removed, so a third run would not find it
    // again.
    EXPECT_FALSE(QFile::exists(kept));
    EXPECT_EQ(objectsOf(CKO_CERTIFICATE), 3);
    EXPECT_EQ(keyObjects(), 2);
}

// No certificate came for the pair the run made: the pair goes with the run.
TEST_F(HardwareEnrolmentTest, ThePairOfARunWithoutCertificateIsRemoved)
{
    startServer();
    token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    openShown();
    const DrivenRun run = enrol("99-0000-0010", {loginWith.arg(QLatin1String("1234")), passwordGiven, boxOk});
    EXPECT_EQ(text(boxes(run)), noCertificates);
    expectEnded();
    EXPECT_EQ(text(actions()), "GetRequestData|ValidateToken|AssociateKeyPair|ImportPKCS10");
    // The run reached ImportPKCS10, so a pair had been made and reported; zero objects means both
    // halves were taken away again. This differs from the refused write above, where a certificate
    // exists and the pair must stay.
    EXPECT_EQ(keyObjects(), 0);
}

// Each request's failures reach the controller as the client's error: one box with its
// text, and the end (no wait overlay left over the window for good).
struct FaultRow
{
    // Each row joins one request with one way for it to fail. The order number picks the failure
    // on the server, and the options can change how it is sent, such as the HTTP status of a
    // fault.
    const char* name;
    const char* action;
    const char* orderID;
    QStringList serverOptions;
    const char* box;
};

// Declared for this type as well, so that failures name the row.
void PrintTo(const FaultRow& row, std::ostream* os)
{
    *os << row.name;
}

// Adds nothing to its bases; TEST_P needs a fixture that has both the helpers and the parameter.
class RequestFaultTest : public HardwareEnrolmentTest, public ::testing::WithParamInterface<FaultRow>
{
};

TEST_P(RequestFaultTest, EndsWithOneBox)
{
    const FaultRow& row = GetParam();
    startServer(row.serverOptions);
    // Nothing comes back from the silent server: the client's own time-out ends the request.
    if (QLatin1String(row.box) == QLatin1String(timedOut))
        NetworkManager::setTransferTimeout(10000);
    token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    MainWindow& w = openShown();
    const QString action = QLatin1String(row.action);
    // drive() and not enrol(): the step is started on a controller made by hand, so one box is the
    // only dialog and one action the whole record of the server.
    const DrivenRun run = drive(
        {boxOk},
        [&]
        {
            SEHardware* c = controllerFor(row.orderID);
            // Each branch enters the controller where it sends the named request. With one token
            // present updateTokens() needs no chooser and goes on to ValidateToken. The last
            // branch serves ImportPKCS10, so a row with a misspelt action would end up there and
            // fail on the comparison of actions.
            if (action == QLatin1String("ValidateToken"))
                c->updateTokens();
            else if (action == QLatin1String("AssociateKeyPair"))
                c->sendModulus(modulus().toBase64(), QLatin1String(row.orderID), QLatin1String(password));
            else
                c->connQuandelCert(QByteArray("request"), QLatin1String(row.orderID), CK_TOKEN_INFO{});
        });
    EXPECT_EQ(text(turns(run)), "QMessageDialog");
    EXPECT_EQ(text(boxes(run)), row.box);
    EXPECT_EQ(text(actions()), row.action);
    EXPECT_FALSE(watch->tokensShown);
    expectEnded();
    EXPECT_EQ(w.liveRuns(), 0);
}

// The wait overlay over a server request offers Cancel while the request is pending;
// pressing it ends the request and the run with one box.
TEST_F(HardwareEnrolmentTest, TheServerWaitsCancelEndsTheRequestAndTheRun)
{
    startServer();
    token(slot, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    MainWindow& w = openShown();
    // Kept outside the lambda and checked after the run, so the test also fails when an ASSERT
    // inside leaves the lambda early.
    bool offered = false;
    const DrivenRun run =
        drive({boxOk},
              [&]
              {
                  controllerFor("99-0000-0007")->updateTokens();
                  // Looked up straight after the call, with no event loop turn between: the
                  // overlay has to be up by the time updateTokens() returns.
                  QWaitDialog* wait = w.currentWaitDialogObject();
                  ASSERT_NE(wait, nullptr);
                  auto* cancel = wait->findChild<QPushButton*>(QStringLiteral("cancelButton"));
                  ASSERT_NE(cancel, nullptr);
                  // Read before the click, because the overlay is closed by the time the run is
                  // over.
                  offered = wait->isVisible() && cancel->isVisible();
                  // Cancel once the server holds the request, not before it arrives.
                  ASSERT_TRUE(QTest::qWaitFor(
                      [&] { return actions().contains(QStringLiteral("ValidateToken")); }, 60000));
                  // The time-out is left as it was in this test, and the expected text is the one
                  // for a cancel, so a request that merely ran out of time would not pass.
                  QTest::mouseClick(cancel, Qt::LeftButton);
              });
    EXPECT_TRUE(offered);
    EXPECT_EQ(text(turns(run)), "QMessageDialog");
    EXPECT_EQ(text(boxes(run)), "Operation Canceled Error");
    EXPECT_EQ(text(actions()), "ValidateToken");
    expectEnded();
    EXPECT_EQ(w.liveRuns(), 0);
}

// One text for both fault rows of a request: the fault is read from the reply's content, so it
// must come out the same with HTTP 500 and with 200.
const char* const busy = "The server is not communicating. Server busy";
// A plain-text 503 is reported once, by its status.
const char* const http503 = "The server answered with an error (HTTP 503).";

// Three requests times four failures, twelve rows. The end of the order number selects the
// failure: 0001 a fault, 0004 a plain 503, 0007 silence. A further request needs its four rows and
// a branch in the test's lambda.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFaultTest,
    ::testing::Values(
        FaultRow{"validate_fault_500", "ValidateToken", "99-0000-0001", {}, busy},
        FaultRow{"validate_fault_200", "ValidateToken", "99-0000-0001", {"--fault-status", "200"}, busy},
        FaultRow{"validate_plain_503", "ValidateToken", "99-0000-0004", {}, http503},
        FaultRow{"validate_silence", "ValidateToken", "99-0000-0007", {}, timedOut},
        FaultRow{"associate_fault_500", "AssociateKeyPair", "99-0000-0001", {}, busy},
        FaultRow{"associate_fault_200", "AssociateKeyPair", "99-0000-0001", {"--fault-status", "200"}, busy},
        FaultRow{"associate_plain_503", "AssociateKeyPair", "99-0000-0004", {}, http503},
        FaultRow{"associate_silence", "AssociateKeyPair", "99-0000-0007", {}, timedOut},
        FaultRow{"import_fault_500", "ImportPKCS10", "99-0000-0001", {}, busy},
        FaultRow{"import_fault_200", "ImportPKCS10", "99-0000-0001", {"--fault-status", "200"}, busy},
        FaultRow{"import_plain_503", "ImportPKCS10", "99-0000-0004", {}, http503},
        FaultRow{"import_silence", "ImportPKCS10", "99-0000-0007", {}, timedOut}));

// A token whose information cannot be read is reported with three empty fields, never
// with what a half-filled record holds; the server accepting it, the second read fails.
TEST_F(HardwareEnrolmentTest, UnreadableTokenInformationIsReportedEmpty)
{
    startServer();
    // The token is there but is never selected. The empty fields expected below therefore also
    // show that nothing was taken from another slot.
    token(slot, CKF_TOKEN_INITIALIZED);
    openShown();
    // No token chosen: slot 0 is none of the module's.
    const DrivenRun run = drive({boxOk}, [&] { controllerFor(ready)->sendTokenInfoToQuandel(); });
    EXPECT_EQ(text(boxes(run)), "Token isn't recognized.");
    // The request was sent and accepted although the fields were empty; the box comes from the
    // step after it. An ASSERT, since the field check below needs the request.
    ASSERT_EQ(text(actions()), "ValidateToken");
    EXPECT_EQ(text(first(QStringLiteral("ValidateToken")).fields),
              text({"customerid=", "orderid=", QStringLiteral("reqid=") + ready, "passphrase=********",
                    "tokenSerial=", "tokenModel=", "tokenManufacturer="}));
    expectEnded();
}

// The worker may close more than once and its messages may trail its close: queued behind
// the first close, they reach a controller that has ended and do nothing.
TEST_F(HardwareEnrolmentTest, LateWorkerSignalsAfterTheCloseReachNothing)
{
    startServer();
    token(slot, CKF_TOKEN_INITIALIZED);
    openShown();
    const DrivenRun run =
        drive({},
              [&]
              {
                  SEHardware* c = controllerFor(ready);
                  Features* worker = window->findChild<EnrolmentRun*>()->worker();
                  // The window is the context here, so the connection depends on neither the test
                  // body nor the watch. The texts go to a member because the slot can run after
                  // this lambda has returned.
                  QObject::connect(c, &SEHardware::sig_changeMessageWithoutAppend, window.get(),
                                   [this](const QString& text) { lateTexts << text; });
                  // Runs the function in the thread the worker lives in, as the worker's own code
                  // would. All four signals are sent in one go, so the last three are already on
                  // their way when the first close is handled.
                  QMetaObject::invokeMethod(worker,
                                            [worker]
                                            {
                                                emit worker->closeThatWindow();
                                                emit worker->closeThatWindow();
                                                emit worker->changeMessageDialog(QStringLiteral("late"));
                                                emit worker->requestPassword();
                                            });
              });
    EXPECT_EQ(text(turns(run)), "");
    // The whole list is one name: the second close was not passed on, and neither the message nor
    // the password request caused a signal.
    EXPECT_EQ(text(watch->signalNames), "closeThis");
    EXPECT_TRUE(lateTexts.isEmpty());
    // No request was sent either, so the late password request did not start the import.
    EXPECT_TRUE(actions().isEmpty());
    expectEnded();
}
} // namespace

} // namespace mainwindow_sehardware_test
