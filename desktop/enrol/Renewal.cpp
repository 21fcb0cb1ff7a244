/*
 * Drives a certificate renewal as a chain of slots, each of which starts the next step. Dialogs
 * give the digital ID, e-mail and passphrase; requests then set the passphrase, fetch the data,
 * and send the signed term. After that the worker makes the key pair, and its signals bring the
 * modulus or the PKCS #10 request back here to be sent. The keystore value separates the token
 * path from the file path. Failures and cancelled steps mostly end in replyError() or
 * closeThisWindow(), and the closing flag lets the end happen once.
 */
#include "Renewal.h"

#include "CertificateChain.h"
#include "EnrolmentLogin.h"
#include "Features.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "NetworkManager.h"
#include "OpenSslObjects.h"
#include "P12FolderStep.h"
#include "QDefineEmail.h"
#include "QDefinePassphrase.h"
#include "QImportP12FileDialog.h"
#include "token/QLoginDialog.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "QSelectDigitalIDDialog.h"
#include "token/QSelectTokenDialog.h"
#include "RenewalSignature.h"
#include "ResultCodes.h"
#include "ShowPersonalDataDialog.h"
#include "SoapRequestBuilder.h"
#include "SoftwareKeyFile.h"

#include <QVariant>
#include <QVector>
#include <QWidget>

namespace
{
const int logCategory = 14;
const char* const className = "Renewal";
// A keystore equal to this text selects the token path; other values lead to the PKCS #12 file
// path.
const char* const hardwareKeystore = "HW_KEYSTORE";

// Texts of the main window's wait overlay.
const int connectionWait = 1;
const int keyPairWait = 2;
const int passphraseWait = 4;
const int personalStoreWait = 5;

void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}
} // namespace

Renewal::Renewal(QPKCSManager* pkcsManager, Features* features, QObject* parent)
    : QObject(parent), pkcsManager(pkcsManager), features(features)
{
    LogScope scope(logCategory, "Renewal", className);
    // Queued signals and calls by name carry these types as run-time values. Without the
    // registration Qt could not copy them and would drop the call with a warning.
    qRegisterMetaType<CK_SESSION_HANDLE>("CK_SESSION_HANDLE");
    qRegisterMetaType<CK_TOKEN_INFO>("CK_TOKEN_INFO");
    qRegisterMetaType<CertificateChain>("CertificateChain");
    connect(features, &Features::connectQuandel, this, &Renewal::connQuandelCert);
    connect(features, &Features::closeThatWindow, this, &Renewal::closeThisWindow);
    connect(features, &Features::sendModulusToQuandel, this, &Renewal::sendModulus);
    connect(features, &Features::changeMessageDialog, this, &Renewal::changeMessageWithoutAppend);
    // A PKCS#12 file that could not be written keeps its key for another folder.
    connect(features, &Features::storeFailed, this, &Renewal::storeFailed);
    // The two signals share one slot and differ in its second argument: here it keeps its default,
    // for tokenBack it is true.
    connect(features, &Features::loginEnded, this,
            [this](CK_SESSION_HANDLE stepSession) { askLoginAgain(stepSession); });
    connect(features, &Features::tokenBack, this,
            [this](CK_SESSION_HANDLE stepSession) { askLoginAgain(stepSession, true); });
}

Renewal::~Renewal()
{
    // The sessions this renewal opened, logged in or not, go with it.
    for (CK_SESSION_HANDLE opened : qAsConst(sessions))
        pkcsManager->closeSession(opened);
    // Both are copies of their own (see the setters): this reaches the only buffers held here.
    wipeText(passphrase);
    wipeText(password);
    logAt(LOG_DEBUG, QStringLiteral("Renewal closed"));
}

void Renewal::setPassword(QString value)
{
    // The old buffer has to be wiped before the assignment lets go of it. ownCopy keeps a later
    // wipe away from the caller's string.
    wipeText(password);
    password = ownCopy(value);
}

void Renewal::setEmail(QString value)
{
    email = value;
}

void Renewal::setCertType(QString value)
{
    certType = value;
}

void Renewal::setKeystore(QString value)
{
    keystore = value;
}

void Renewal::setServerUrl(QString value)
{
    serverUrl = value;
}

// A new overlay, not shown yet, takes the shown one away: a question or a box of the
// renewal is not answered under a busy overlay.
void Renewal::clearWait()
{
    // Not followed by sig_startShow, unlike the calls that put up a wait text.
    emit sig_newWaitDialog(0);
}

QWidget* Renewal::mainWindow() const
{
    // Null if the parent is no widget; the dialogs then open without a parent.
    return qobject_cast<QWidget*>(parent());
}

asn1_tevra::pkcs6::Attributes Renewal::buildP7(QByteArray certificate)
{
    return RenewalSignature::buildP7(certificate);
}

// Makes the client for one request but does not start it: the caller first connects its reply
// signal, then calls initialize(). networkManager points to the latest client, from which
// completeReply(), importCertificates() and buildCertificates() read their results, so no other
// request may be sent in between.
NetworkManager* Renewal::send(const QByteArray& envelope, SoapRequestType requestType, const QString& orderID)
{
    networkManager = new NetworkManager(envelope, requestType, orderID, serverUrl, this);
    connect(networkManager, &NetworkManager::replyError, this, &Renewal::replyError);
    return networkManager;
}

// Replaces session only on success. The earlier session stays open and listed, and the destructor
// closes them all.
bool Renewal::openSession()
{
    CK_SESSION_HANDLE opened = 0;
    if (pkcsManager->openSession(slotID, &opened) != 0)
        return false;
    session = opened;
    sessions << opened;
    return true;
}

bool Renewal::selectToken()
{
    LogScope scope(logCategory, "selectToken", className);
    QSelectTokenDialog dialog(pkcsManager, false, true, mainWindow());
    if (dialog.exec() != 1)
    {
        // Nothing was sent yet: a first choice cancelled ends the renewal.
        if (!tokenChosen)
            closeThisWindow();
        return false;
    }
    session = dialog.getSelectedHSession();
    // A session taken over from the dialog is closed by this object; 0 stands for none and is not
    // listed.
    if (session != 0)
        sessions << session;
    slotID = dialog.getSelectedSlotID();
    // The worker has to use the same slot and session as this object, so both are passed on at
    // each choice.
    features->setSlotID(slotID);
    features->setSession(session);
    // From now on a cancelled choice returns false without closing, and the caller reports it.
    tokenChosen = true;
    return true;
}

void Renewal::selectDigitalID()
{
    LogScope scope(logCategory, "selectDigitalID", className);
    QSelectDigitalIDDialog dialog(pkcsManager, session, mainWindow());
    if (dialog.exec() != 1)
    {
        closeThisWindow();
        return;
    }
    certificateHandle = dialog.selectedCertificateHandle();
    QVariant value;
    // The certificate's content and the token's serial number are noted now, so that
    // loginAfterRemoval() can recognise both if the token is pulled and put back.
    if (pkcsManager->getAttributeValue(session, certificateHandle, CKA_VALUE, &value) == 0)
        certificateValue = value.toByteArray();
    chosenSerial = serialOf(slotID);
    // loggedIn() gives 0 for a session that is logged in. hadLogin later decides whether a PIN
    // prompt or an error speaks of a login that ended.
    hadLogin = pkcsManager->loggedIn(session, CKU_USER) == 0;
    // A normal renewal skips the e-mail dialog and keeps the address it was given.
    if (features->isANormalRenewal())
        definePassphrase();
    else
        defineEmail();
}

void Renewal::ShowDigitalIdsA1()
{
    LogScope scope(logCategory, "ShowDigitalIdsA1", className);
    QImportP12FileDialog dialog(mainWindow());
    if (dialog.exec() != 1)
    {
        closeThisWindow();
        return;
    }
    const QString path = dialog.getFilePath();
    // digitalID stays open as a member: sign_A1() signs with it several steps later.
    const quint32 rv = digitalID.open(path, dialog.getPassword());
    logAt(LOG_DEBUG, QStringLiteral("Digital ID file: ") + path);
    if (rv == 0)
    {
        if (features->isANormalRenewal())
            definePassphrase();
        else
            defineEmail();
        return;
    }
    QString text;
    switch (rv)
    {
    case ZEDKA_FILE_ACCESS_FAILED:
        text = tr("Failed to import the Digital ID. Cannot read from file (0x%1).");
        break;
    case ZEDKA_INVALID_FORMAT:
        text = tr("Failed to import the Digital ID. The format of the Digital ID file is invalid (0x%1).");
        break;
    case ZEDKA_WRONG_PASSWORD:
        text = tr("Failed to import the Digital ID. The Digital ID file needs a different password (0x%1).");
        break;
    default:
        text = tr("Failed to import the Digital ID (0x%1).");
        break;
    }
    // The code is put in as hexadecimal, in line with the 0x in the texts: 26 would read 0x1a.
    replyError(text.arg(rv, 0, 16));
}

void Renewal::defineEmail()
{
    LogScope scope(logCategory, "defineEmail", className);
    QDefineEmail dialog(email, certType, mainWindow());
    if (dialog.exec() != 1)
    {
        closeThisWindow();
        return;
    }
    // An empty answer keeps the address already set.
    if (!dialog.getEmail().isEmpty())
        email = dialog.getEmail();
    definePassphrase();
}

void Renewal::definePassphrase()
{
    LogScope scope(logCategory, "definePassphrase", className);
    QDefinePassphrase dialog(certType, mainWindow());
    if (dialog.exec() != 1)
    {
        closeThisWindow();
        return;
    }
    wipeText(passphrase);
    passphrase = ownCopy(dialog.getPassphrase());
    // The worker needs its own passphrase for the later steps that it runs itself.
    features->setManagement_pass(passphrase);
    sendPassphraseAndEmail();
}

void Renewal::sendPassphraseAndEmail()
{
    logAt(LOG_DEBUG, QStringLiteral("Send passphrase and email to Quandel."));
    emit sig_newWaitDialog(passphraseWait);
    emit sig_startShow();
    const QString orderID = features->getOrderID();
    // The old password authorises this request and the passphrase goes along as its replacement;
    // the requests after it carry the passphrase.
    NetworkManager* client =
        send(SoapRequestBuilder().definePasswordAndEmail(orderID, password, passphrase, email),
             SoapRequestType::DefinePasswordAndEmail, orderID);
    connect(client, &NetworkManager::definePassAndEmailReceived, this, &Renewal::Tevra_processDigest);
    client->initialize();
}

void Renewal::Tevra_processDigest()
{
    // The server took the passphrase as the order's password: a new start needs it, not the old one.
    features->setRestartNote(tr("This renewal has replaced the order's password with the passphrase you "
                                "defined: type that passphrase as the password when you start the renewal "
                                "again."));
    emit sig_newWaitDialog(passphraseWait);
    emit sig_startShow();
    const QString orderID = features->getOrderID();
    NetworkManager* client = send(SoapRequestBuilder().getRequestData(orderID, passphrase),
                                  SoapRequestType::GetRequestData, orderID);
    connect(client, &NetworkManager::personalDataReceived, this, &Renewal::completeReply);
    connect(client, &NetworkManager::dataToSign, this, &Renewal::getDataToSign);
    // A client destroyed while the renewal is open ends it through networkDestroyed(); once
    // closing is set, replyError() returns at once.
    connect(client, &QObject::destroyed, this, &Renewal::networkDestroyed);
    connect(client, &NetworkManager::closeWindow, this, &Renewal::closeThisWindow);
    client->initialize();
}

void Renewal::getDataToSign(QString text)
{
    // Has to arrive before completeReply() goes on to sign, because both signing paths read the
    // text from here.
    dataToSign = text;
    logAt(LOG_DEBUG, QStringLiteral("Data to sign: ") + text);
}

void Renewal::completeReply()
{
    LogScope scope(logCategory, "completeReply", className);
    // A copy, so the dialog and the worker do not depend on the client, which the next send()
    // replaces.
    PersonalData data = networkManager->personalData;
    clearWait();
    ShowPersonalDataDialog dialog(&data, true, mainWindow());
    if (dialog.exec() != 1)
    {
        closeThisWindow();
        return;
    }
    // Handed over after the user accepted the data, and before signing starts.
    features->setListDataRequestMessage(data.getItems());
    if (keystore == QLatin1String(hardwareKeystore))
        doTokenLogin();
    else
        sign_A1();
}

QByteArray Renewal::serialOf(CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info{};
    if (pkcsManager->getTokenInfo(slot, &info) != 0)
        return QByteArray();
    // The field has a fixed width, is padded with blanks and has no terminating zero, hence the
    // explicit size. "12345" followed by blanks becomes "12345". A failed query gives an empty
    // array, which loginAfterRemoval() takes as no token.
    return QByteArray(reinterpret_cast<const char*>(info.serialNumber), int(sizeof info.serialNumber))
        .trimmed();
}

// Goes on only with the token chosen at the start: the serial number must match and the
// certificate must be found again. The checks run from left to right, so no session is opened on a
// different token. Each failure has already been reported when this returns false, so the caller
// just stops.
bool Renewal::loginAfterRemoval()
{
    LogScope scope(logCategory, "loginAfterRemoval", className);
    const QByteArray back = serialOf(slotID);
    if (back.isEmpty() || back != chosenSerial || certificateValue.isEmpty() || !openSession())
    {
        replyError(Features::removedStoppedText(true));
        return false;
    }
    // The certificate comes back under a handle of its own.
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    // Class and complete content together identify the certificate; a label could occur twice.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                             {CKA_VALUE, certificateValue.data(), CK_ULONG(certificateValue.size())}};
    QVector<CK_OBJECT_HANDLE> found;
    if (pkcsManager->findObjects(session, search, 2, &found) != 0 || found.isEmpty())
    {
        replyError(Features::removedStoppedText(true));
        return false;
    }
    certificateHandle = found.first();
    // The worker still holds the session that went with the token.
    features->setSession(session);
    QLoginDialog login(pkcsManager, session, mainWindow());
    login.setTokenRemoved();
    if (login.exec() != 1)
    {
        replyError(Features::removedStoppedText(true));
        return false;
    }
    hadLogin = true;
    return true;
}

void Renewal::doTokenLogin()
{
    LogScope scope(logCategory, "doTokenLogin", className);
    // The chosen token left while a dialog waited (its session went with it): a token back in
    // the reader is asked for the PIN saying so, one still out ends the renewal saying so.
    CK_SESSION_INFO chosen{};
    // Without a session there is nothing to lose: the code stays 0 and the normal way below opens
    // one.
    const quint32 lost = session != 0 ? pkcsManager->getSessionInfo(session, &chosen) : 0;
    if (lost == CKR_SESSION_HANDLE_INVALID || lost == CKR_DEVICE_REMOVED || lost == CKR_TOKEN_NOT_PRESENT ||
        lost == CKR_SESSION_CLOSED)
    {
        logAt(LOG_INFO, QStringLiteral("The token left while the renewal waited (0x%1).").arg(lost, 0, 16));
        if (loginAfterRemoval())
            sign_A3();
        return;
    }
    if (!openSession())
    {
        replyError(tr("Unable to contact token."));
        return;
    }
    CK_SESSION_INFO info{};
    if (pkcsManager->getSessionInfo(session, &info) != 0)
    {
        replyError(tr("Session failed."));
        return;
    }
    // In PKCS #11 a login counts for all sessions an application has on the token, so the new
    // session may be logged in already.
    if (pkcsManager->loggedIn(session, CKU_USER) != 0)
    {
        if (ensureLogin())
            sign_A3();
        else if (hadLogin)
            replyError(Features::loginStoppedText(true));
        else
        {
            // The user declined the first login: that is a choice, not an error, so the renewal
            // closes without a box.
            emit showTokensWidget();
            closeThisWindow();
        }
        return;
    }
    logAt(LOG_DEBUG, QStringLiteral("The user is already authenticated."));
    hadLogin = true;
    if (keystore == QLatin1String(hardwareKeystore))
        sign_A3();
    else
        sign_A1();
}

bool Renewal::ensureLogin()
{
    if (pkcsManager->loggedIn(session, CKU_USER) == 0)
    {
        hadLogin = true;
        return true;
    }
    QLoginDialog login(pkcsManager, session, mainWindow());
    // Set before exec(), so the prompt can say that an earlier login ended.
    if (hadLogin)
        login.setLoginEnded();
    const bool loggedIn = login.exec() == 1;
    // Once true it stays true, even if this prompt is cancelled.
    hadLogin = hadLogin || loggedIn;
    return loggedIn;
}

// Answers a worker step that lost its login. The result of the prompt goes back to the worker
// through EnrolmentLogin::answer, whether the PIN was given or not.
void Renewal::askLoginAgain(CK_SESSION_HANDLE stepSession, bool removed)
{
    LogScope scope(logCategory, "askLoginAgain", className);
    if (closing)
        return;
    clearWait();
    EnrolmentLogin::answer(features,
                           EnrolmentLogin::askAgain(pkcsManager, stepSession, mainWindow(), removed));
}

void Renewal::sign_A3()
{
    LogScope scope(logCategory, "sign_A3", className);
    const RenewalSignature::Outcome outcome =
        RenewalSignature::signA3(dataToSign, pkcsManager, session, certificateHandle, features);
    if (!outcome.ok())
    {
        // The token ended the login under the signature (its key is out of sight without it): the
        // PIN is asked for again and the term signed again.
        if (pkcsManager->loggedIn(session, CKU_USER) == 1 && ++signLogins <= 3)
        {
            // signLogins counts across the nested calls of sign_A3(). Counting from 0, the first
            // three lost logins bring a prompt and the fourth falls through to the error below.
            if (EnrolmentLogin::askAgain(pkcsManager, session, mainWindow()))
                sign_A3();
            else
                replyError(Features::loginStoppedText(true));
            return;
        }
        replyError(outcome.error);
        return;
    }
    signedData = outcome.signedData;
    Tevra_validateTerm();
}

void Renewal::sign_A1()
{
    LogScope scope(logCategory, "sign_A1", className);
    // There is no login to lose with a file, so a failure ends the renewal without a second try.
    const RenewalSignature::Outcome outcome = RenewalSignature::signA1(dataToSign, digitalID);
    if (!outcome.ok())
    {
        replyError(outcome.error);
        return;
    }
    signedData = outcome.signedData;
    Tevra_validateTerm();
}

void Renewal::Tevra_validateTerm()
{
    logAt(LOG_DEBUG, QStringLiteral("Send signature to Quandel."));
    emit sig_newWaitDialog(connectionWait);
    emit sig_startShow();
    const QString orderID = features->getOrderID();
    // The signed term goes out with the order number and the passphrase that the server accepted
    // in the first request.
    NetworkManager* client = send(SoapRequestBuilder().validateSignatureTerm(
                                      orderID, passphrase, QByteArray::fromStdString(signedData)),
                                  SoapRequestType::ValidateSignatureTerm, orderID);
    connect(client, &NetworkManager::replyValidateTerm, this, &Renewal::resultValidateTerm);
    client->initialize();
}

void Renewal::resultValidateTerm(bool result, QString msg)
{
    LogScope scope(logCategory, "resultValidateTerm", className);
    logAt(LOG_DEBUG, result ? QStringLiteral("Validate term: true") : QStringLiteral("Validate term: false"));
    if (!result)
    {
        replyError(msg);
        return;
    }
    clearWait();
    if (!features->isANormalRenewal())
    {
        // Watching starts before the question, since the token can be pulled while it waits for an
        // answer. A normal renewal asks nothing and leaves slotWatch unset.
        slotWatch = connect(pkcsManager, &QPKCSManager::slotsChanged, this, &Renewal::slotsChanged);
        if (QMessageDialog::showQuestion(tr("Start issuing process?"), mainWindow(), nullptr) != 1)
        {
            closeThisWindow();
            return;
        }
    }
    generateKeyPair();
}

void Renewal::slotsChanged(CK_ULONG changed, int)
{
    const CK_SLOT_ID current = pkcsManager->sessionSlotID(session);
    // A slot that is known and differs from the changed one is ignored. If the session no longer
    // leads to a slot, current is 0 and the event counts as a change of our token.
    if (current != 0 && current != changed)
        return;
    tokenRemoved = true;
    logAt(LOG_DEBUG, QStringLiteral("The token that signed the data was removed, please enter a token ..."));
}

void Renewal::generateKeyPair()
{
    LogScope scope(logCategory, "generateKeyPair", className);
    if (keystore == QLatin1String(hardwareKeystore))
    {
        // tokenChosen is already true on this path, so a cancelled selectToken() does not close
        // the renewal and the box below can tell why it ends.
        if (tokenRemoved && !selectToken())
        {
            replyError(
                tr("You did not select a token, you will have to start the whole process over again."));
            return;
        }
        if (!tokenLogin())
        {
            replyError(loginFailure);
            return;
        }
        // From here the worker uses the token, and a late slot event must not mark it as removed.
        // Disconnecting an unset connection does nothing.
        disconnect(slotWatch);
        emit sig_newWaitDialog(keyPairWait);
        emit sig_startShow();
        // Queued, so this slot returns to the event loop before the worker begins.
        QMetaObject::invokeMethod(features, "keyPairInToken", Qt::QueuedConnection, Q_ARG(bool, true));
        return;
    }
    // A unique connection: a second pass through here would otherwise send the request twice.
    connect(features, &Features::SESW_UNIX_p10, this, &Renewal::sendP10, Qt::UniqueConnection);
    emit sig_newWaitDialog(personalStoreWait);
    emit sig_startShow();
    QMetaObject::invokeMethod(features, "generateKeyPairSW_UNIX");
}

bool Renewal::tokenLogin()
{
    LogScope scope(logCategory, "tokenLogin", className);
    // Holds the reason for the next possible failure; generateKeyPair() shows it when this method
    // returns false. It is replaced below, once the token has answered.
    loginFailure = tr("Unable to contact token.");
    if (!openSession())
    {
        logAt(LOG_ERROR, QStringLiteral("Unable to contact token"));
        return false;
    }
    CK_SESSION_INFO info{};
    if (pkcsManager->getSessionInfo(session, &info) != 0)
    {
        logAt(LOG_ERROR, QStringLiteral("Session failed."));
        return false;
    }
    // A login not given is no token out of reach.
    loginFailure = hadLogin ? Features::loginStoppedText(true)
                            : tr("The renewal stopped: the new key pair is made on the token only after "
                                 "you log in.");
    return ensureLogin();
}

void Renewal::sendModulus(QByteArray modulus, QString orderID, QString passphraseOfKey)
{
    logAt(LOG_DEBUG, QStringLiteral("Renewal - Send key modulus to Quandel."));
    emit sig_newWaitDialog(connectionWait);
    emit sig_startShow();
    // Order number and passphrase are those the worker sent with the modulus, not the members of
    // this class.
    NetworkManager* client = send(SoapRequestBuilder().associateKeyPair(orderID, passphraseOfKey, modulus),
                                  SoapRequestType::AssociateKeyPair, orderID);
    connect(client, &NetworkManager::replyModulusKey, this, &Renewal::receivedResultModulus);
    client->initialize();
}

void Renewal::receivedResultModulus(bool result, QString msg)
{
    if (!result)
    {
        replyError(msg);
        return;
    }
    // The worker fetches the certificate once the server has accepted the modulus.
    QMetaObject::invokeMethod(features, "getCertificateHW", Qt::QueuedConnection);
}

void Renewal::connQuandelCert(QByteArray p10, QString orderID, CK_TOKEN_INFO tokenInfo)
{
    logAt(LOG_DEBUG, QStringLiteral("Will communicate with the Quandel, to obtain the certificate chain."));
    emit sig_newWaitDialog(connectionWait);
    emit sig_startShow();
    // The token's text fields have a fixed width and no terminating zero, so the size of each
    // array is passed along.
    const QString serial = fromFixedUtf8(tokenInfo.serialNumber, int(sizeof tokenInfo.serialNumber));
    const QString model = fromFixedUtf8(tokenInfo.model, int(sizeof tokenInfo.model));
    const QString manufacturer =
        fromFixedUtf8(tokenInfo.manufacturerID, int(sizeof tokenInfo.manufacturerID));
    NetworkManager* client = send(
        SoapRequestBuilder().importPKCS10(p10.toBase64(), orderID, passphrase, serial, model, manufacturer),
        SoapRequestType::ImportPKCS10, orderID);
    connect(client, &NetworkManager::certificateReceived, this, &Renewal::importCertificates);
    client->initialize();
}

void Renewal::importCertificates()
{
    emit sig_changeMessage(tr("\nImporting User Certificate..."));
    // The chain is copied into the queued call, which therefore does not depend on the client
    // still being there.
    QMetaObject::invokeMethod(features, "importEndUserCertificateHW", Qt::QueuedConnection,
                              Q_ARG(CertificateChain, networkManager->certificateChain));
}

void Renewal::sendP10(QByteArray p10, QString orderID)
{
    emit sig_newWaitDialog(connectionWait);
    emit sig_startShow();
    // A software key has no token, so serial number, model and manufacturer stay empty.
    NetworkManager* client = send(SoapRequestBuilder().importPKCS10(p10.toBase64(), orderID, passphrase,
                                                                    QString(), QString(), QString()),
                                  SoapRequestType::ImportPKCS10, orderID);
    connect(client, &NetworkManager::certificateReceived, this, &Renewal::buildCertificates);
    client->initialize();
}

void Renewal::buildCertificates()
{
    LogScope scope(logCategory, "buildCertificates", className);
    clearWait();
    // Kept as a member because storeFailed() may need the same step again after this slot has
    // returned.
    folderStep =
        std::make_unique<P12FolderStep>(features, SoftwareKeyFile::fileName(features->getCN()), mainWindow());
    if (!folderStep->choose())
    {
        closeThisWindow();
        return;
    }
    QMetaObject::invokeMethod(features, "getCertificateSW_UNIX",
                              Q_ARG(CertificateChain, networkManager->certificateChain),
                              Q_ARG(QString, folderStep->password()));
    // The password is already in the call's arguments, so the copy kept by the step can go.
    folderStep->forgetPassword();
}

void Renewal::storeFailed(QString message)
{
    clearWait();
    // Without a folder step there is no other folder to offer, and the renewal ends. If again()
    // returns true, the worker has been asked to store once more and this object stays open.
    if (folderStep == nullptr || !folderStep->again(message))
        closeThisWindow();
}

void Renewal::changeMessageWithoutAppend(QString text)
{
    emit sig_changeMessageWithoutAppend(text);
}

void Renewal::networkDestroyed()
{
    replyError(tr("The key or certificate is invalid."));
}

void Renewal::replyError(QString error)
{
    // After the first end, late replies and destroyed clients bring no further box.
    if (closing)
        return;
    clearWait();
    // Once the server has taken the new passphrase, the note tells the user which password a new
    // start needs; before that it adds nothing.
    const QString note = features->restartNote();
    QMessageDialog::showError(note.isEmpty() ? error : error + QLatin1Char(' ') + note, mainWindow(),
                              nullptr);
    closeThisWindow();
}

void Renewal::closeThisWindow()
{
    if (closing)
        return;
    // Set before the signal, so a receiver that leads back here finds the work done.
    closing = true;
    emit closeThis();
    // Slots of this object, and dialogs they hold, may still be on the stack; deletion waits for
    // the event loop.
    deleteLater();
}
