/*
 * Runs an enrolment as a chain of slots: each step ends by sending a request, asking the user or
 * queueing a call to the worker, and the answer starts the next step. The token is chosen and
 * validated by the server, initialised if blank and logged in; from then on the worker's signals
 * drive the run, and control returns to it after each server answer. All steps share the flag
 * ended. A modal dialog runs its own event loop, so after one the code checks that the controller
 * still exists and has not ended before it goes on.
 */
#include "SEHardware.h"

#include "CertificateChain.h"
#include "CertificatePassword.h"
#include "EnrolmentLogin.h"
#include "Features.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "NetworkManager.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "SoapRequestBuilder.h"
#include "token/QInitTokenDialog.h"
#include "token/QLoginDialog.h"
#include "token/QSelectTokenDialog.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace
{
const int logCategory = 1;
const char* const className = "SEHardware";

// Initialised, or locked: such a token goes to the login, never to initialisation.
const CK_FLAGS tokenInUse = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED;

void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// These cross into and out of the worker's thread in queued calls.
void registerQueuedTypes()
{
    // The initialiser of a local static runs once, so further controllers register nothing again.
    // The names must be spelt as in the signals and in Q_ARG, because queued calls look the types
    // up by name.
    static const bool registered = []
    {
        qRegisterMetaType<CK_SESSION_HANDLE>("CK_SESSION_HANDLE");
        qRegisterMetaType<CK_TOKEN_INFO>("CK_TOKEN_INFO");
        qRegisterMetaType<CertificateChain>("CertificateChain");
        return true;
    }();
    Q_UNUSED(registered)
}

void wipe(QString& secret)
{
    // Overwrites the characters before the buffer is let go; clear alone would release it with the
    // secret still in it.
    secret.fill(QChar(0));
    secret.clear();
}

QString serialOf(const CK_TOKEN_INFO& info)
{
    // The text fields of CK_TOKEN_INFO have a fixed width, are padded with blanks and have no
    // terminating zero, so the length must come from sizeof.
    return fromFixedUtf8(info.serialNumber, int(sizeof info.serialNumber));
}

QString modelOf(const CK_TOKEN_INFO& info)
{
    return fromFixedUtf8(info.model, int(sizeof info.model));
}

QString manufacturerOf(const CK_TOKEN_INFO& info)
{
    return fromFixedUtf8(info.manufacturerID, int(sizeof info.manufacturerID));
}
} // namespace

SEHardware::SEHardware(QPKCSManager* manager, Features* worker, QWaitDialog*, QString url, QObject* parent)
    : QObject(parent), pkcsManager(manager), worker(worker), serverUrl(std::move(url))
{
    LogScope scope(logCategory, "SEHardware", className);
    registerQueuedTypes();
    // Copied once, here: sendTokenInfoToQuandel sends this value, so the worker must hold the
    // password before the controller is built.
    managementPassword = worker->getManagementPass();
    // The worker lives in its own thread: these arrive queued.
    connect(worker, &Features::requestPassword, this, &SEHardware::requestPasswordCert);
    connect(worker, &Features::dotokenlogin, this, &SEHardware::doTokenLogin);
    connect(worker, &Features::connectQuandel, this, &SEHardware::connQuandelCert);
    connect(worker, &Features::closeThatWindow, this, &SEHardware::closeThisWindow);
    connect(worker, &Features::sendModulusToQuandel, this, &SEHardware::sendModulus);
    connect(worker, &Features::changeMessageDialog, this, &SEHardware::changeMessageWithoutAppend);
    connect(worker, &Features::loginEnded, this, &SEHardware::askLoginAgain);
    connect(worker, &Features::tokenBack, this, &SEHardware::askLoginAfterRemoval);
}

SEHardware::~SEHardware()
{
    wipe(certificatePassword);
    wipe(managementPassword);
}

QWidget* SEHardware::ownerWidget() const
{
    // Gives null when the parent is no widget; the dialogs then open without an owner.
    return qobject_cast<QWidget*>(parent());
}

// Each request has its own answer signature, so signal and slot come in as SIGNAL and SLOT
// strings. They are matched only at run time: an argument list that differs, say (bool) against
// (bool, QString), compiles but leaves the answer unheard.
void SEHardware::send(const QByteArray& body, SoapRequestType requestType, const QString& orderID,
                      const char* answer, const char* answerSlot)
{
    emit sig_newWaitDialog(1);
    emit sig_startShow();
    // Moves on to the newest client; earlier ones are not deleted here and belong to this
    // controller as their parent. importCertificates reads the chain through this pointer, so no
    // other request may be sent between the certificate answer and that step.
    client = new NetworkManager(body, requestType, orderID, serverUrl, this);
    connect(client, SIGNAL(replyError(QString)), this, SLOT(replyError(QString)));
    connect(client, answer, this, answerSlot);
    // An address that is no https fails at once: everything is connected before.
    client->initialize();
}

QSet<QString> SEHardware::tokensPresent(QPKCSManager* manager)
{
    QSet<QString> present;
    QVector<CK_SLOT_ID> slotList;
    // Zero means success for the manager's calls. If the list can't be read the set stays empty,
    // which updateTokens takes as the start tokens being gone, unless none were set.
    if (manager->getSlotList(true, &slotList) != 0)
        return present;
    for (CK_SLOT_ID each : qAsConst(slotList))
    {
        // A slot whose token can't be read is left out and so counts as missing. Serial ABC in
        // slot 2 gives "2/ABC"; the same card moved to slot 3 gives "3/ABC" and no longer matches.
        CK_TOKEN_INFO info{};
        if (manager->getTokenInfo(each, &info) == 0)
            present.insert(QString::number(each) + QLatin1Char('/') + serialOf(info));
    }
    return present;
}

void SEHardware::updateTokens()
{
    LogScope scope(logCategory, "updateTokens", className);
    if (ended)
        return;
    // A card pulled while the run's first dialogs waited is told, not met with an empty chooser
    // nor replaced by whatever card is left.
    const bool startTokenGone = !tokensPresent(pkcsManager).contains(startTokens);
    // The first pass that misses a token only notes it and queues a second one. That pass reads
    // the readers afresh, so a card put back in the meantime lets the run go on as usual.
    if (startTokenGone && !tokenGoneSeen)
    {
        // Asked from the event loop: the caller is still starting the run, which ends with this
        // controller.
        tokenGoneSeen = true;
        QTimer::singleShot(0, this, &SEHardware::updateTokens);
        return;
    }
    // Built even when it is not shown, because it counts the ready tokens and supplies the slot in
    // either case.
    QSelectTokenDialog chooser(pkcsManager, true, false, ownerWidget());
    if (startTokenGone && chooser.nReadyTokens() == 0)
    {
        logAt(LOG_INFO, QStringLiteral("The token of the run was removed before it was chosen."));
        fail(Features::removedStoppedText(false));
        return;
    }
    // With one ready token and none missing the chooser's own selection is taken unasked. Two
    // ready tokens, or one left after another was pulled, are put to the user.
    if (chooser.nReadyTokens() != 1 || startTokenGone)
    {
        // The controller may be deleted while exec runs. The pointer then turns null and must be
        // tested before ended or any other member is read.
        QPointer<SEHardware> alive(this);
        const int result = chooser.exec();
        if (!alive || ended)
            return;
        if (result != 1)
        {
            logAt(LOG_INFO, QStringLiteral("User canceled operation to select token."));
            closeThisWindow();
            return;
        }
        logAt(LOG_INFO, QStringLiteral("User confirmed operation."));
    }
    slot = chooser.getSelectedSlotID();
    worker->setSlotID(slot);
    pkcsManager->openSession(slot, &hSession);
    worker->setSession(hSession);
    sendTokenInfoToQuandel();
}

void SEHardware::sendTokenInfoToQuandel()
{
    LogScope scope(logCategory, "sendTokenInfoToQuandel", className);
    if (ended)
        return;
    CK_TOKEN_INFO info{};
    // A failed read reports three empty fields, never what a half-filled record holds.
    if (pkcsManager->getTokenInfo(slot, &info) != 0)
        info = CK_TOKEN_INFO{};
    const QString orderID = worker->getOrderID();
    send(SoapRequestBuilder().validateToken(orderID, managementPassword, serialOf(info), modelOf(info),
                                            manufacturerOf(info)),
         SoapRequestType::ValidateToken, orderID, SIGNAL(tokenInfoReceived(bool, QString)),
         SLOT(isUnitialized(bool, QString)));
}

void SEHardware::isUnitialized(bool result, QString msg)
{
    LogScope scope(logCategory, "isUnitialized", className);
    if (ended)
        return;
    if (!result)
    {
        fail(msg);
        return;
    }
    // Read again and not kept from the request, since the decision needs the flags the token has
    // after the server's answer.
    CK_TOKEN_INFO info{};
    if (pkcsManager->getTokenInfo(slot, &info) != 0)
    {
        fail(tr("Token isn't recognized."));
        return;
    }
    // One of the three bits is enough. Flags 0x40D masked with 0x440400 leave 0x400, so that token
    // goes to the login; a blank one with 0x005 leaves 0 and goes to the wizard.
    if (info.flags & tokenInUse)
    {
        doTokenLogin(hSession);
        return;
    }
    worker->setType(QInitTokenDialog::Initialize);
    clearWaitOverlay();
    QInitTokenDialog wizard(QInitTokenDialog::Initialize, worker, true, ownerWidget());
    QPointer<SEHardware> alive(this);
    const int accepted = wizard.exec();
    if (!alive || ended)
        return;
    if (accepted == 1)
    {
        emit updateMainStatus(tr("Token is initialized successfully."));
        doTokenLogin(hSession);
        return;
    }
    // Declining the initialisation is no error: the run ends without a box, and showTokensWidget
    // goes out before closeThis.
    emit showTokensWidget();
    closeThisWindow();
}

void SEHardware::doTokenLogin(CK_SESSION_HANDLE)
{
    LogScope scope(logCategory, "doTokenLogin", className);
    if (ended)
        return;
    // The handle given may be from before an initialisation: a session of our own.
    CK_SESSION_HANDLE session = 0;
    if (pkcsManager->openSession(slot, &session) != 0)
    {
        fail(tr("Unable to contact token."));
        return;
    }
    CK_SESSION_INFO sessionInfo{};
    if (pkcsManager->getSessionInfo(session, &sessionInfo) != 0)
    {
        fail(tr("Session failed."));
        return;
    }
    // Non-zero means not logged in. PKCS#11 shares the login among all sessions an application has
    // on a token, so even the session just opened may need no PIN.
    if (pkcsManager->loggedIn(session, CKU_USER) != 0)
    {
        clearWaitOverlay();
        QLoginDialog login(pkcsManager, session, ownerWidget());
        QPointer<SEHardware> alive(this);
        const int result = login.exec();
        if (!alive || ended)
            return;
        if (result != 1)
        {
            emit showTokensWidget();
            closeThisWindow();
            return;
        }
    }
    else
    {
        logAt(LOG_DEBUG, QStringLiteral("The user is already authenticated."));
    }
    emit sig_newWaitDialog(2);
    emit sig_startShow();
    // Queued, so the key search runs in the worker's thread and this slot returns at once. The
    // method is found by its name at run time; renaming it in the worker would break the step
    // without a compile error.
    QMetaObject::invokeMethod(worker, "keyPairInToken", Qt::QueuedConnection, Q_ARG(bool, false));
}

void SEHardware::askLoginAgain(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "askLoginAgain", className);
    askLogin(session, false);
}

void SEHardware::askLoginAfterRemoval(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "askLoginAfterRemoval", className);
    askLogin(session, true);
}

void SEHardware::askLogin(CK_SESSION_HANDLE session, bool removed)
{
    if (ended)
        return;
    clearWaitOverlay();
    QPointer<SEHardware> alive(this);
    const bool loggedIn = EnrolmentLogin::askAgain(pkcsManager, session, ownerWidget(), removed);
    if (!alive || ended)
        return;
    // Removing a token closes its sessions, so the handle from updateTokens is void and the new
    // one replaces it, whatever the outcome of the login.
    if (removed)
        hSession = session;
    // The worker is answered for a refused login too; only a run that has ended leaves it without
    // an answer from here.
    EnrolmentLogin::answer(worker, loggedIn);
}

void SEHardware::sendModulus(QByteArray modulus, QString orderID, QString passphrase)
{
    LogScope scope(logCategory, "sendModulus", className);
    if (ended)
        return;
    logAt(LOG_DEBUG, QStringLiteral("SEHardware - Send key modulus to Quandel."));
    // The order and passphrase come with the worker's signal and not from this object.
    // receivedResultModulus then either stops the run or hands it back to the worker.
    send(SoapRequestBuilder().associateKeyPair(orderID, passphrase, modulus),
         SoapRequestType::AssociateKeyPair, orderID, SIGNAL(replyModulusKey(bool, QString)),
         SLOT(receivedResultModulus(bool, QString)));
}

void SEHardware::receivedResultModulus(bool result, QString msg)
{
    LogScope scope(logCategory, "receivedResultModulus", className);
    if (ended)
        return;
    if (!result)
    {
        fail(msg);
        return;
    }
    emit updateMainStatus(tr("Connection with Quandel was successful."));
    // No connection type is given: Qt chooses a queued call because the worker belongs to another
    // thread.
    QMetaObject::invokeMethod(worker, "isPossibleGetCertificateHW");
}

void SEHardware::requestPasswordCert()
{
    LogScope scope(logCategory, "requestPasswordCert", className);
    if (ended)
        return;
    clearWaitOverlay();
    CertificatePassword dialog(ownerWidget());
    QPointer<SEHardware> alive(this);
    const int accepted = dialog.exec();
    if (!alive || ended)
        return;
    if (accepted != 1)
    {
        closeThisWindow();
        return;
    }
    // Kept in a member because it is needed only later, when connQuandelCert builds the
    // certificate request; it must be set before the worker is started below.
    certificatePassword = dialog.getPassword();
    QMetaObject::invokeMethod(worker, "getCertificateHW", Qt::QueuedConnection);
}

void SEHardware::connQuandelCert(QByteArray p10, QString orderID, CK_TOKEN_INFO tokenInfo)
{
    LogScope scope(logCategory, "connQuandelCert", className);
    if (ended)
        return;
    logAt(LOG_DEBUG, QStringLiteral("Will communicate with the Quandel, to obtain the certificate chain."));
    // The PKCS#10 request arrives as raw bytes and is turned into Base64 for the message. The
    // token fields are those the worker sent along, not a new reading of the slot.
    send(SoapRequestBuilder().importPKCS10(p10.toBase64(), orderID, certificatePassword, serialOf(tokenInfo),
                                           modelOf(tokenInfo), manufacturerOf(tokenInfo)),
         SoapRequestType::ImportPKCS10, orderID, SIGNAL(certificateReceived()), SLOT(importCertificates()));
}

void SEHardware::importCertificates()
{
    LogScope scope(logCategory, "importCertificates", className);
    if (ended || client == nullptr)
        return;
    emit sig_changeMessage(tr("\nImporting User Certificate..."));
    // The chain is read here, in the GUI thread, and copied into the queued call, so the worker
    // need not touch the client.
    QMetaObject::invokeMethod(worker, "importEndUserCertificateHW", Qt::QueuedConnection,
                              Q_ARG(CertificateChain, client->certificateChain));
}

void SEHardware::replyError(QString error)
{
    LogScope scope(logCategory, "replyError", className);
    fail(error);
}

void SEHardware::fail(const QString& text)
{
    if (ended)
        return;
    // Nothing goes on while the box is up: a second error of the same reply finds the
    // workflow ended.
    ended = true;
    clearWaitOverlay();
    QPointer<SEHardware> alive(this);
    QMessageDialog::showError(text, ownerWidget(), nullptr);
    if (!alive)
        return;
    emit closeThis();
    // Deferred, because the call may come from a signal of a client that is this object's child;
    // deleting at once would destroy the sender while it is still emitting.
    deleteLater();
}

void SEHardware::clearWaitOverlay()
{
    // The overlay in its place is not shown: the question is not asked under a busy spinner.
    emit sig_newWaitDialog(0);
}

void SEHardware::closeThisWindow()
{
    LogScope scope(logCategory, "closeThisWindow", className);
    // The worker may close more than once (a failed login check, then its end).
    if (ended)
        return;
    // Set before the signal, so that a slot of closeThis that calls back in finds the run ended
    // and can't close it twice.
    ended = true;
    emit closeThis();
    deleteLater();
}

// The overlay relays: nothing reaches the main window once the workflow has ended.
void SEHardware::changeMessage(QString text)
{
    if (!ended)
        emit sig_changeMessage(text);
}

void SEHardware::changeMessageWithoutAppend(QString text)
{
    if (!ended)
        emit sig_changeMessageWithoutAppend(text);
}

void SEHardware::startShow()
{
    if (!ended)
        emit sig_startShow();
}

void SEHardware::startExec()
{
    if (!ended)
        emit sig_startExec();
}
