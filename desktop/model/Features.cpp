/*
 * Holds the state of the worker's token run and the steps its operations share. Setters store the
 * parameters, the steps call the PKCS #11 and Java Card managers, and outcomes leave as signals,
 * with done(1) for success and done(0) for failure. For an initialization or a wipe,
 * getValuesToken first supplies what the dialog proposes, and initializeTokenError later turns the
 * result code into a box and ends the dialog. PIN, PUK and management password are held as
 * separate copies and wiped when replaced, on clear and on destruction. The subclasses at the end
 * differ in the managers they pass and their log lines.
 */
#include "Features.h"

#include "FailureCause.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "OpenSslObjects.h"
#include "QJavaCardManager.h"
#include "QPKCSManager.h"

namespace
{
const int logCategory = 8;
const char* const className = "Features";

void logAt(int level, const QString& text)
{
    // The configured level is a threshold: the lower it is, the more is written.
    if (logLevel() <= level)
        LogLine(level) << text;
}

// The one recycleCard failure that recycleToken gives a message of its own.
const quint32 javaCardTooOld = 0x800010FF;
} // namespace

Features::Features(QPKCSManager* pkcsManager, QJavaCardManager* javaCardManager)
    : pkcsManager(pkcsManager), javaCardManager(javaCardManager)
{
    LogScope scope(logCategory, "Features", className);
    // A queued signal copies its arguments by registered type name; without the registration Qt
    // cannot deliver it to a slot in another thread.
    qRegisterMetaType<CK_ULONG>("CK_ULONG");
    // dotokenlogin and the handle-taking operations cross threads under these names too.
    qRegisterMetaType<CK_SESSION_HANDLE>("CK_SESSION_HANDLE");
    qRegisterMetaType<CK_OBJECT_HANDLE>("CK_OBJECT_HANDLE");
    qRegisterMetaType<CK_TOKEN_INFO>("CK_TOKEN_INFO");
    qRegisterMetaType<CertificateChain>();
    qRegisterMetaType<QDigitalID>();
    clear();
    connect(pkcsManager, &QPKCSManager::slotsChanged, this, &Features::slotsChanged);
}

Features::~Features()
{
    logAt(LOG_DEBUG, QStringLiteral("Features was deleted."));
    wipeText(pin);
    wipeText(puk);
    wipeText(managementPass);
    releaseSoftwareKey();
    // Whichever way the run ended: a pair it made for nothing does not stay on the token.
    dropUnfinishedPair();
    // Closed only after the unfinished pair is dealt with: in PKCS #11, closing an application's
    // last session with a token also ends its login.
    for (CK_SESSION_HANDLE opened : qAsConst(keySessions))
        pkcsManager->closeSession(opened);
}

void Features::setSlotID(CK_SLOT_ID id)
{
    slotID = id;
}

void Features::setType(int value)
{
    type = value;
}

CK_SLOT_ID Features::getSlotID()
{
    return slotID;
}

void Features::setTokenInfo(CK_TOKEN_INFO info)
{
    tokenInfo = info;
}

CK_TOKEN_INFO Features::getTokenInfo()
{
    // Reads the token afresh into the member, so what setTokenInfo stored is replaced before the
    // copy is returned.
    pkcsManager->getTokenInfo(slotID, &tokenInfo);
    return tokenInfo;
}

void Features::setValuesBoxes(QString puk_, QString labelEdit_, QString pin_)
{
    // Copies of their own, so that wiping them reaches the only copy the worker holds.
    wipeText(puk);
    wipeText(pin);
    puk = ownCopy(puk_);
    labelEdit = labelEdit_;
    pin = ownCopy(pin_);
}

void Features::setCACertificatePath(QString path)
{
    caCertificatePath = path;
}

void Features::setCACertificateFiles(QStringList files)
{
    caCertsFiles = files;
}

void Features::setSession(CK_SESSION_HANDLE session)
{
    hSession = session;
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Session = " << quint64(session);
}

void Features::setStatus(int value)
{
    status = value;
}

void Features::setOrderID(QString value)
{
    orderID = value;
}

QString Features::getOrderID()
{
    return orderID;
}

void Features::setCN(QString value)
{
    cn = value;
}

QString Features::getCN()
{
    return cn;
}

void Features::setKeySize(int value)
{
    keySize = value;
}

void Features::setIsRenewal(int value)
{
    renewal = value;
}

bool Features::isRenewal()
{
    return renewal > 0;
}

// Only the value 1 counts here, while isRenewal takes every positive value: 2 is a renewal but not
// a normal one.
bool Features::isANormalRenewal()
{
    return renewal == 1;
}

void Features::setManagement_pass(QString pass)
{
    // Wiped before the assignment, which would only let go of the old buffer with the password
    // still in it.
    wipeText(managementPass);
    managementPass = ownCopy(pass);
}

QString Features::getManagementPass()
{
    return managementPass;
}

void Features::setFolderPath(QString path)
{
    folderPath = path;
}

void Features::setListDataRequestMessage(QList<DataRequestMessage> list)
{
    drmList = list;
}

void Features::setModulusByQuandel(QByteArray mod)
{
    modulus = mod;
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Quandel sent modulus = " << QString::fromLatin1(mod);
}

// Resets the run's handles, key and texts. The session handle is forgotten here, not closed. The
// order ID, the renewal value and the data request list are kept, and so are the CA certificate
// choices, which getValuesToken empties.
void Features::clear()
{
    slotID = 0;
    hSession = 0;
    hPublicKey = 0;
    hPrivateKey = 0;
    type = 0;
    // A software key not yet in its file goes with the rest of the run's state.
    releaseSoftwareKey();
    keySize = 0;
    wipeText(pin);
    wipeText(puk);
    labelEdit.clear();
    cn.clear();
    wipeText(managementPass);
    folderPath.clear();
}

// Any event of the worker's slot ends the dialog waiting on it.
void Features::slotsChanged(CK_ULONG eventSlot, int)
{
    if (eventSlot == slotID)
        emit done(0);
}

void Features::getErrorStatus(uint error)
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << QStringLiteral("Status error (0x%1)").arg(error, 0, 16);
    // The meaning turns round here: error 0 gives done(1), and any other code, such as 0xA0, gives
    // done(0).
    emit done(error != 0 ? 0 : 1);
}

void Features::replyError(QString error)
{
    emit emitError(error);
}

void Features::doTokenLogin()
{
    LogScope scope(logCategory, "doTokenLogin", className);
    CK_SESSION_INFO info{};
    // Checks the session before the login, so that a dead session is reported instead of leading
    // to a PIN request.
    if (pkcsManager->getSessionInfo(hSession, &info) != 0)
    {
        emit messageError(tr("Session failed."));
        emit closeThatWindow();
        return;
    }
    // A result of 0 means the user is logged in. Otherwise the login is left to the receiver of
    // dotokenlogin, and the window is not closed from here.
    if (pkcsManager->loggedIn(hSession, CKU_USER) != 0)
    {
        emit dotokenlogin(hSession);
        return;
    }
    logAt(LOG_DEBUG, QStringLiteral("The user is already authenticated."));
    emit closeThatWindow();
}

void Features::getValuesToken()
{
    LogScope scope(logCategory, "getValuesToken", className);
    // The CA certificates chosen for an earlier operation must not be imported in this one.
    caCertificatePath.clear();
    caCertsFiles.clear();
    CK_TOKEN_INFO info{};
    // Zeroed again after a failure, so no flag is set and the token is treated below as not
    // initialized.
    if (pkcsManager->getTokenInfo(slotID, &info) != 0)
        info = CK_TOKEN_INFO{};
    if (info.flags & CKF_TOKEN_INITIALIZED)
    {
        emit tokenInfoPinValues(int(info.ulMinPinLen), int(info.ulMaxPinLen));
        // PKCS #11 text fields have a fixed size, padded with blanks and without a terminating
        // zero, so the length has to be passed.
        emit tokenLabel(fromFixedUtf8(info.label, int(sizeof(info.label))));
    }
    else
    {
        emit tokenInfoPinValues(4, 15);
        // A token made for an order proposes the order's common name.
        for (QChar& c : cn)
            if (!c.isLetterOrNumber() && c != QLatin1Char('_'))
                c = QLatin1Char('_');
        // The loop changed cn itself, so getCN gives this form from now on: "Web Server-1" becomes
        // "Web_Server_1". Letters outside ASCII are kept, because Qt counts them as letters.
        emit tokenLabel(cn);
    }
    // Tested before the low count because a token may set both flags, and the last attempt needs
    // the stronger warning.
    if (info.flags & CKF_SO_PIN_FINAL_TRY)
        emit messageErrorPIN(
            tr("The PUK has previously been entered incorrectly.\nWARNING: You have only 1 attempt left!"));
    else if (info.flags & CKF_SO_PIN_COUNT_LOW)
        emit messageErrorPIN(tr("The PUK has previously been entered incorrectly.\nWARNING: Repeated login "
                                "failures may lock the token!"));
    emit tokenModel(fromFixedUtf8(info.model, int(sizeof(info.model))));
}

void Features::initializeTokenError(uint error)
{
    LogScope scope(logCategory, "initializeTokenError", className);
    logAt(LOG_INFO, QStringLiteral("Initialize error = %1").arg(error));
    if (error == 0)
    {
        // A CA file that could not be imported does not undo the initialization: the failed files
        // are named and the dialog still ends with success.
        if (importedCACount != caCertsFiles.size())
            emit messageDialogString(tr("Failed to import one or more certificate files:\n\n%1"),
                                     failedCAFiles);
        emit done(1);
        return;
    }
    // Type 1 words the messages for a wipe; every other type words them for an initialization.
    const bool wipe = type == 1;
    QString text;
    // Picks a text from the code alone. The cause found afterwards may replace it, which matters
    // most for the default case, where "Device error" stands for many codes.
    switch (error)
    {
    case CKR_PIN_INCORRECT:
        text = wipe ? tr("Failed to wipe the token. Puk incorrect (0x%1).")
                    : tr("Failed to initialize the token. Pin incorrect (0x%1).");
        break;
    case CKR_PIN_INVALID:
        text = wipe ? tr("Failed to wipe the token. Puk invalid (0x%1).")
                    : tr("Failed to initialize the token. Pin invalid (0x%1).");
        break;
    case CKR_PIN_LOCKED:
        text = wipe ? tr("Failed to wipe the token. Pin blocked (0x%1).")
                    : tr("Failed to initialize the token. Pin blocked (0x%1).");
        break;
    default:
        text = wipe ? tr("Failed to wipe the token. Device error (0x%1).")
                    : tr("Failed to initialize the token. Device error (0x%1).");
        break;
    }
    // What a code hides: the card left the reader or refused a write, or there was nothing to wipe.
    const FailureCause::Kind cause = FailureCause::of(pkcsManager, slotID, error);
    // Filled only in the last branch below, where its flags are looked at only if the read
    // succeeded. That branch comes last because a removed token cannot be asked, and it applies to
    // a wipe only.
    CK_TOKEN_INFO token{};
    if (cause == FailureCause::Kind::Removed)
        text = wipe ? tr("Failed to wipe the token: it was removed from the reader (0x%1). Insert it and "
                         "try again.")
                    : tr("Failed to initialize the token: it was removed from the reader (0x%1). Insert it "
                         "and try again.");
    else if (cause != FailureCause::Kind::Other)
        text = FailureCause::sentence(
            wipe ? tr("Failed to wipe the token") : tr("Failed to initialize the token"), cause);
    else if (wipe && pkcsManager->getTokenInfo(slotID, &token) == 0 && !(token.flags & CKF_TOKEN_INITIALIZED))
        text = tr("The token is already blank: there is nothing to wipe (0x%1). Use Initialize Token to "
                  "prepare it.");
    // The text still carries %1; the code travels beside it for the receiver to fill in.
    emit messageDialogQuint32(text, error);
    emit done(0);
}

void Features::recycleToken()
{
    LogScope scope(logCategory, "recycleToken", className);
    CK_SLOT_INFO info{};
    // When the slot cannot be read there is no reader name to work with, and only the wait dialog
    // is closed.
    if (pkcsManager->getSlotInfo(slotID, &info) == 0)
    {
        // The slot description serves as the reader's name for the Java Card side. The local
        // variable keeps the bytes alive while constData() is in use.
        const QByteArray reader =
            fromFixedUtf8(info.slotDescription, int(sizeof(info.slotDescription))).toLatin1();
        // Without a Java Card manager the code becomes CKR_FUNCTION_NOT_SUPPORTED, which ends in
        // the general "not recycled" message below.
        const quint32 result = javaCardManager != nullptr ? javaCardManager->recycleCard(reader.constData())
                                                          : quint32(CKR_FUNCTION_NOT_SUPPORTED);
        if (result == 0)
        {
            emit updateMainStatus(tr("The token was recycled successfully."));
            // A recycled token goes straight on to initialization, which the receiver of this
            // signal starts.
            emit signal_initializeToken();
        }
        else if (result == javaCardTooOld)
            emit messageDialogQuint32(
                tr("The token was not recycled because the javacard version is minor than 6 (0x%1)."),
                result);
        else
            emit messageDialogQuint32(tr("The token was not recycled (0x%1)."), result);
    }
    // Outside the if, so the wait dialog closes on success, on failure and when the slot could not
    // be read.
    emit closeWaitDialog();
}

std::string Features::sign(CK_OBJECT_HANDLE privateKey, std::string dataToSign,
                           CK_MECHANISM_TYPE mechanismType, quint32* result)
{
    LogScope scope(logCategory, "sign", className);
    // Returns before the token is called, so *result is not written here. A caller has to take the
    // empty string as the failure, not the code alone.
    if (hSession == 0)
    {
        emit messageError(tr("Failed! Session not open."));
        emit closeThatWindow();
        return std::string();
    }
    CK_SESSION_INFO info{};
    pkcsManager->getSessionInfo(hSession, &info);
    // The slot comes from the session's own info instead of slotID, which another thread may have
    // set to a different slot since the session was opened.
    const std::string signature = pkcsManager->sign(hSession, info.slotID, privateKey, dataToSign,
                                                    mechanismType, std::string(), result);
    if (!signature.empty() && logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Signature = " << QByteArray::fromStdString(signature).toHex();
    return signature;
}

// The one subclass that takes a Java Card manager, and so the one through which recycleToken can
// reach a card.
PKCS11Features::PKCS11Features(QPKCSManager* pkcsManager, QJavaCardManager* javaCardManager)
    : Features(pkcsManager, javaCardManager)
{
    logAt(LOG_DEBUG, QStringLiteral("PKCS11Features was initialized."));
}

// Runs before the base destructor, so this line is logged before the secrets are wiped and the
// sessions closed.
PKCS11Features::~PKCS11Features()
{
    logAt(LOG_DEBUG, QStringLiteral("PKCS11Features was deleted."));
}

// Passes no Java Card manager, so recycleToken on this worker reports failure without touching the
// card.
SelfEnrollFeatures::SelfEnrollFeatures(QPKCSManager* pkcsManager) : Features(pkcsManager, nullptr)
{
    logAt(LOG_DEBUG, QStringLiteral("SelfEnrollFeatures was initialized."));
}

SelfEnrollFeatures::~SelfEnrollFeatures()
{
    logAt(LOG_DEBUG, QStringLiteral("SelfEnrollFeatures was deleted."));
}

// Like the self-enrolment worker, it has no Java Card manager. Being this type does not mark the
// run as a renewal: isRenewal depends on setIsRenewal.
RenewalFeatures::RenewalFeatures(QPKCSManager* pkcsManager) : Features(pkcsManager, nullptr)
{
    logAt(LOG_DEBUG, QStringLiteral("RenewalFeatures was initialized."));
}

RenewalFeatures::~RenewalFeatures()
{
    logAt(LOG_DEBUG, QStringLiteral("RenewalFeatures was deleted."));
}
