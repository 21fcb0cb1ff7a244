// The worker's token operations: initialisation and wiping, imports, deletions,
// labels, the contents report, attribute certificates from the server, the
// digital-ID transfer and saving objects to files. Each reports by signals only.
#include "Features.h"

#include "FailureCause.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QACertificate.h"
#include "QCertificate.h"
#include "QOSManager.h"
#include "QPKCSManager.h"
#include "QSystemCertificate.h"
#include "ResultCodes.h"
#include "SystemCertificates.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace
{
// Goes, with className, into the LogScope that opens the operations below.
const int logCategory = 8;
const char* const className = "Features";
// Handed to cacheCertificates after this code has changed what the token holds: by the CA
// certificates after an initialisation, or by a label that went in despite an error answer.
const int tokenChanged = 0x40;
// Accompanies the open calls that parse bytes from memory, either a decoded server item or a
// CKA_VALUE read from the token. The opens that take a file path don't pass it.
const int formatDer = 16;
// The preset result of deleteDigitalID. It is what the user sees when the lookup never reaches the
// deletion, so it must stay different from 0, which means success.
const quint32 certificateNotFound = 0xFFFFFFFF;

// Writes the text only when its level is at or above the current log level. The caller has built
// the text by then in either case, so the test saves the writing and not the formatting.
void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}
} // namespace

namespace
{
// Initialised with a user PIN, as the token itself reports after the run.
bool readsBackInitialised(QPKCSManager* manager, CK_SLOT_ID slot)
{
    // Zeroed first, so that the log line below shows flags of 0 rather than stray memory if the
    // call fails without filling the structure.
    CK_TOKEN_INFO info{};
    const quint32 rv = manager->getTokenInfo(slot, &info);
    logAt(LOG_INFO, QStringLiteral("Token flags after the initialisation: 0x%1 (0x%2)")
                        .arg(QString::number(info.flags, 16), QString::number(rv, 16)));
    // Both bits are needed, hence the comparison with the whole mask instead of a test for
    // non-zero. The mask is 0x400 | 0x8 = 0x408: flags of 0x40D leave 0x408 and pass, while 0x405
    // leaves 0x400, a token without a user PIN, and fails.
    const CK_FLAGS wanted = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    return rv == 0 && (info.flags & wanted) == wanted;
}

// Overwrites a secret's characters before letting it go.
void forget(QString& secret)
{
    // fill without a size keeps the length, so the whole text is replaced by zeros. It has to come
    // before clear, which drops the buffer and leaves nothing to overwrite.
    secret.fill(QChar(0));
    secret.clear();
}
} // namespace

// Runs in a fixed order: close the sessions, prove the PUK when wiping, initialise, read the state
// back, then import the CA certificates with the new PIN. A refused PUK stops it before anything
// on the token changes. The exits through initializeTokenError pass on the result code, 0
// included, whereas a failed read-back reports for itself with a message and done(0).
void Features::initializeToken()
{
    LogScope scope(logCategory, "initializeToken", className);
    // Nothing reads the PUK and PIN after this operation, whatever its outcome.
    struct Forget
    {
        // A reference to the object itself, so the destructor wipes the members and not copies.
        // Being a local object, it does so on the early returns too. The PIN can't go sooner,
        // because the CA import still logs in with it.
        Features& owner;
        ~Forget()
        {
            forget(owner.puk);
            forget(owner.pin);
        }
    } forgetSecrets{*this};
    // PKCS#11 refuses to initialise a token while a session is open on it. The later steps
    // therefore open short-lived sessions of their own instead of using hSession.
    pkcsManager->closeAllSessions(slotID);
    if (type == 1)
    {
        // Wiping proves the current PUK first. A half-formatted token opens no session:
        // then the initialisation itself is what checks the PUK.
        CK_SESSION_HANDLE session = 0;
        if (pkcsManager->openSession(slotID, &session) == 0)
        {
            // The login serves only as a test of the PUK. The session is closed right after it,
            // whatever the answer, because an open one would block initToken below; closing the
            // last session also ends the login.
            const quint32 rv = pkcsManager->login(session, CKU_SO, puk);
            pkcsManager->closeSession(session);
            if (rv != 0)
            {
                // Without this the count of an earlier run would still stand when the refusal is
                // reported.
                importedCACount = 0;
                initializeTokenError(rv);
                return;
            }
        }
        else
        {
            logAt(LOG_INFO, QStringLiteral("No session on the token: the PUK goes to the initialisation."));
        }
    }
    // When the PUK could not be tried beforehand, a wrong one shows up here as a non-zero result
    // and is reported at the end of the method.
    const quint32 result = pkcsManager->initToken(slotID, puk, labelEdit, pin);
    // Both CA results are reset before the read-back and the import, so an exit from here on can't
    // leave the figures of an earlier run behind.
    importedCACount = 0;
    failedCAFiles.clear();
    // Only a reported success is checked against the token. A failure code skips both this and the
    // CA import and goes straight to initializeTokenError.
    if (result == 0 && !readsBackInitialised(pkcsManager, slotID))
    {
        // The card may have gone during the last writes with every call answered: only the
        // token's own state tells.
        emit messageError(type == 1 ? tr("The token was not wiped completely: it does not read back as "
                                         "initialized with a user PIN. Insert it again and wipe or "
                                         "initialize it once more.")
                                    : tr("The token was not initialized completely: it does not read back "
                                         "as initialized with a user PIN. Insert it again and initialize it "
                                         "once more, with Wipe Token and the PUK you chose when it shows as "
                                         "initialized."));
        // This path does not go through initializeTokenError, so it has to signal the end of the
        // operation itself.
        emit done(0);
        return;
    }
    // The CA import is an extra on a token that is already initialised. Its failures never alter
    // result, so the initialisation still counts as successful when certificates could not be
    // stored.
    if (result == 0 && !caCertsFiles.isEmpty())
    {
        emit setMessage(QStringLiteral("\r\n") +
                        tr("Now importing CA certificates from\n%1.").arg(elideText(caCertificatePath, 60)));
        CK_SESSION_HANDLE session = 0;
        if (pkcsManager->openSession(slotID, &session) == 0)
        {
            // The PIN is the one initToken has just set, not one the token had before.
            if (pkcsManager->login(session, CKU_USER, pin) == 0)
            {
                // The loop walks a constant copy, so a change to the member list meanwhile can't
                // disturb it. Qt shares the data, which makes the copy cheap.
                const QStringList files = caCertsFiles;
                for (const QString& file : files)
                {
                    QCertificate certificate;
                    const quint32 read = certificate.open(file);
                    if (read == ZEDKA_INVALID_FORMAT)
                        emit messageDialogQuint32(tr("Failed to import the Certificate. The format of the "
                                                     "Certificate file is invalid (0x%1)."),
                                                  read);
                    if (read != 0)
                        continue;
                    if (pkcsManager->importCertificate(session, &certificate, QString(), false, false,
                                                       nullptr) == 0)
                    {
                        ++importedCACount;
                    }
                    else
                    {
                        // The separator goes in only from the second name on: if a.cer and b.cer
                        // are refused, the text becomes "a.cer, b.cer", with no comma at either
                        // end.
                        if (!failedCAFiles.isEmpty())
                            failedCAFiles += QStringLiteral(", ");
                        failedCAFiles += QFileInfo(file).fileName();
                    }
                }
                // Done once after the loop rather than per file, and while the session is still
                // open and logged in.
                pkcsManager->cacheCertificates(slotID, tokenChanged);
                pkcsManager->logout(session);
            }
            pkcsManager->closeSession(session);
        }
    }
    initializeTokenError(result);
}

// Opens the file with its password and imports it only if that worked, so a single rv carries the
// failure of either step into the switch. Success ends with done(1); a failure sends its message
// first and then done(0).
void Features::importDigitalID(QString digitalIDFilePath, QString label, QString password,
                               bool importCACheckBox)
{
    LogScope scope(logCategory, "importDigitalID", className);
    QDigitalID digitalID;
    // Asked for before the import, while the session should still be good. If the token is pulled
    // out during the write, the session goes with it, and FailureCause below still needs the slot
    // to find that out.
    const CK_SLOT_ID slot = pkcsManager->sessionSlotID(hSession);
    quint32 rv = digitalID.open(digitalIDFilePath, password);
    if (rv == 0)
        rv = pkcsManager->importDigitalID(hSession, &digitalID, label, importCACheckBox);
    if (rv == 0)
    {
        emit done(1);
        return;
    }
    QString text;
    switch (rv)
    {
    case CKR_DEVICE_MEMORY:
        text = tr("Failed to import the Digital ID. Token out of memory (0x%1).");
        break;
    case ZEDKA_INVALID_FORMAT:
        text = tr("Failed to import the Digital ID. The format of the Digital ID file is invalid (0x%1).");
        break;
    case ZEDKA_FILE_ACCESS_FAILED:
        text = tr("Failed to import the Digital ID. Cannot read from file (0x%1).");
        break;
    case ZEDKA_ALREADY_PRESENT:
        text = tr("Failed to import the Digital ID. Digital ID or Certificate already exist (0x%1).");
        break;
    case ZEDKA_PRIVATE_KEY_ON_TOKEN:
        text = tr("Failed to import the Digital ID. Private Key already exist (0x%1).");
        break;
    case ZEDKA_DIGITAL_ID_KEY_ON_TOKEN:
        text = tr("Failed to import the Digital ID. Private Key already exist, the Digital ID has not been "
                  "imported (0x%1).");
        break;
    case ZEDKA_KEY_TOO_SHORT:
        text = tr("Failed to import the Digital ID. Key size is smaller than 768 bits (0x%1).");
        break;
    case ZEDKA_KEY_TOO_LONG:
        text = tr("Failed to import the Digital ID. Key size is larger than 2048 bits (0x%1).");
        break;
    case ZEDKA_WRONG_PASSWORD:
        text = tr("Failed to import the Digital ID. The Digital ID file needs a different password (0x%1).");
        break;
    default:
    {
        // Codes without a text of their own are traced to a cause through the slot. A removed
        // token gets its own advice, other causes get the general sentence.
        const FailureCause::Kind cause = FailureCause::of(pkcsManager, slot, rv);
        if (cause == FailureCause::Kind::Removed)
            // What the token kept is taken up by the next import of the same file.
            text =
                tr("Failed to import the Digital ID: the token was removed from the reader (0x%1). Insert it "
                   "and import the Digital ID again: a certificate of it left on the token without its key "
                   "is completed then.");
        else
            text = FailureCause::sentence(tr("Failed to import the Digital ID"), cause);
        // An empty sentence means no cause could be named. The plain text with the code then takes
        // its place, so the dialog is never blank.
        if (text.isEmpty())
            text = tr("Failed to import the Digital ID (0x%1).");
        break;
    }
    }
    emit messageDialogQuint32(text, rv);
    emit done(0);
}

// Tries the file as a certificate first and, only if its format is refused, as an attribute
// certificate. Other errors, such as an unreadable file, skip the second attempt because the
// format was not the problem.
void Features::importCertificate(QString digitalIDFilePath, bool importCACheckBox)
{
    LogScope scope(logCategory, "importCertificate", className);
    QString prefix = tr("Failed to import the Certificate. ");
    QCertificate certificate;
    quint32 rv = certificate.open(digitalIDFilePath);
    if (rv == 0)
    {
        logAt(LOG_DEBUG, QStringLiteral("It will import certificate"));
        rv = pkcsManager->importCertificate(hSession, &certificate, QString(), importCACheckBox, true,
                                            nullptr);
    }
    else if (rv == ZEDKA_INVALID_FORMAT)
    {
        // If this open fails as well, rv keeps ZEDKA_INVALID_FORMAT from the first attempt and
        // prefix still speaks of a certificate. Once it succeeds, both change, so a later error
        // names the attribute certificate.
        QACertificate attributeCertificate;
        // A file that is no attribute certificate either is a bad certificate file.
        if (attributeCertificate.open(digitalIDFilePath) == 0)
        {
            prefix = tr("Failed to import the Attribute Certificate. ");
            logAt(LOG_DEBUG, QStringLiteral("It will import attribute certificate"));
            rv =
                pkcsManager->importAttrCertificate(hSession, &attributeCertificate, QString(), true, nullptr);
        }
    }
    if (rv == 0)
    {
        emit done(1);
        return;
    }
    QString text;
    switch (rv)
    {
    case ZEDKA_FILE_ACCESS_FAILED:
        text = tr("Cannot read from file (0x%1).");
        break;
    case ZEDKA_ALREADY_PRESENT:
        text = tr("Certificate already exist (0x%1).");
        break;
    case ZEDKA_INVALID_FORMAT:
        text = tr("The format of the Certificate file is invalid (0x%1).");
        break;
    case CKR_DEVICE_MEMORY:
        text = tr("Token out of memory (0x%1).");
        break;
    default:
        text = tr("(0x%1).");
        break;
    }
    // The switch supplies only the second half of the message. The %1 stays in the text and the
    // code travels beside it as a separate argument.
    emit messageDialogQuint32(prefix + text, rv);
    emit done(0);
}

// The handle must belong to the token behind hSession. The wait dialog is told to close after
// either outcome, as in the other operations that end with closeWaitDialog.
void Features::deleteObject(CK_OBJECT_HANDLE hObject)
{
    LogScope scope(logCategory, "deleteObject", className);
    const quint32 rv = pkcsManager->destroyObject(hSession, hObject);
    if (rv == 0)
    {
        const QString text = tr("Object deleted successfully.");
        logAt(LOG_INFO, text);
        emit updateMainStatus(text);
    }
    else
    {
        emit messageDialogQuint32(tr("Failed to delete object (0x%1)."), rv);
    }
    emit closeWaitDialog();
}

// Finds the certificate on the token by its digest and deletes through the handle found, so the
// system record only serves as a search key. The list is refreshed only after a success.
void Features::deleteDigitalID(QSystemCertificate* pSystemCertificate)
{
    LogScope scope(logCategory, "deleteDigitalID", className);
    CK_OBJECT_HANDLE handle = 0;
    // Stays in place when the record is null or the lookup fails, and the error then shows this
    // value rather than the lookup's own code. The null test comes first in the condition because
    // the digest is read right after it.
    quint32 rv = certificateNotFound;
    if (pSystemCertificate != nullptr &&
        pkcsManager->findCertificate(pSystemCertificate->digest, hSession, &handle, CKO_CERTIFICATE) == 0)
        rv = pkcsManager->deleteCertificate(hSession, handle);
    if (rv == 0)
    {
        emit updateMainStatus(tr("The Digital ID was deleted successfully from the token."));
        emit showDigitalIDs();
    }
    else
    {
        emit messageDialogQuint32(tr("Failed to delete the Digital ID from the token (0x%1)."), rv);
    }
    emit closeWaitDialog();
}

void Features::dumpTokenObjects(QString filePath)
{
    LogScope scope(logCategory, "dumpTokenObjects", className);
    // Qt returns the thread id as a pointer-like handle, which arg does not format as a number;
    // the cast makes it one.
    logAt(LOG_INFO, QStringLiteral("Thread %1").arg(quintptr(QThread::currentThreadId())));
    const quint32 rv = pkcsManager->dumpTokenObjects(hSession, filePath);
    if (rv == 0)
        emit updateMainStatus(tr("The token contents have been dumped successfully."));
    else
        emit messageDialogQuint32(tr("Failed to save (0x%1)."), rv);
    emit closeWaitDialog();
}

// The attribute is passed by value, but that copies only the structure: the bytes behind pValue
// must stay valid until the method returns, since they are read again after a failed write. An
// error answer is not taken as final; the label is read back, and if it matches, the operation
// counts as done.
void Features::editLabel(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE attribute)
{
    LogScope scope(logCategory, "editLabel", className);
    // Read before the write, because a token removed during it takes the session along, while the
    // recovery below still needs the slot.
    const CK_SLOT_ID slot = pkcsManager->sessionSlotID(hSession);
    const quint32 rv = pkcsManager->setAttributeValue(hSession, hObject, &attribute, 1);
    if (rv != 0)
    {
        // A write cut short after the label itself went in has still changed it.
        QVariant label;
        // A PKCS#11 value has a length and no terminating zero, so the length is given explicitly.
        // The comparison then covers exactly those bytes: a label cut short on the token does not
        // pass for the wanted one.
        const QByteArray wanted(static_cast<const char*>(attribute.pValue), int(attribute.ulValueLen));
        if (pkcsManager->getAttributeValue(hSession, hObject, CKA_LABEL, &label) == 0 &&
            label.toByteArray() == wanted)
        {
            logAt(LOG_INFO,
                  QStringLiteral("The label was changed, though the write answered 0x%1").arg(rv, 0, 16));
            pkcsManager->cacheCertificates(slot, tokenChanged);
            emit done(1);
            return;
        }
        // The dialog has closed by then: without this the label just stays as it was.
        const FailureCause::Kind cause = FailureCause::of(pkcsManager, slot, rv);
        QString text = FailureCause::sentence(tr("Failed to change the label"), cause);
        if (cause == FailureCause::Kind::Removed)
            text += QLatin1Char(' ') + tr("The new label may have been written before it left: look at the "
                                          "label when the token is back in the reader.");
        emit messageDialogQuint32(text.isEmpty() ? tr("Failed to change the label (0x%1).") : text, rv);
        emit done(0);
        return;
    }
    emit done(1);
}

// Takes the items one by one. A bad or refused item is only logged and the loop goes on, while a
// missing login ends the whole run, as it would stop the remaining items too. Of three items, one
// unreadable, one already present and one imported, stored ends at 1 and the singular message is
// sent.
void Features::storeACertificates(CertificateChain resp)
{
    LogScope scope(logCategory, "storeACertificates", className);
    const QList<QByteArray> items = resp.getCertsMY_List();
    if (items.isEmpty())
    {
        logAt(LOG_DEBUG, QStringLiteral("Attribute Certificate didn't come."));
        emit closeThatWindow();
        return;
    }
    int stored = 0;
    QACertificate attributeCertificate;
    for (const QByteArray& item : items)
    {
        // The items arrive as Base64 text and are decoded before parsing. The same object is
        // opened anew for each one.
        const quint32 opened = attributeCertificate.open(QByteArray::fromBase64(item), formatDer);
        if (opened != 0)
        {
            logAt(LOG_DEBUG, QStringLiteral("Failed to open the Attribute Certificate. Invalid format (0x%1)")
                                 .arg(opened, 0, 16));
            continue;
        }
        // Checked per item and not once up front, since the login can be lost between two writes.
        const quint32 login = pkcsManager->loggedIn(hSession, CKU_USER);
        if (login != 0)
        {
            emit messageDialogQuint32(
                tr("Failed to import the Attribute Certificate. Login error... (0x%1)."), login);
            // The synchronisation's wait closes on this signal only.
            emit closeThatWindow();
            return;
        }
        const quint32 rv =
            pkcsManager->importAttrCertificate(hSession, &attributeCertificate, QString(), false, nullptr);
        if (rv == 0)
        {
            logAt(LOG_INFO, QStringLiteral("Attribute Certificate imported with success."));
            ++stored;
            continue;
        }
        QString text;
        switch (rv)
        {
        case CKR_DEVICE_MEMORY:
            text = QStringLiteral("Failed to import the Attribute Certificate. Token out of memory (0x");
            break;
        case ZEDKA_INVALID_FORMAT:
            text = QStringLiteral("Failed to import the Attribute Certificate. The format of the "
                                  "Certificate file is invalid (0x");
            break;
        case ZEDKA_FILE_ACCESS_FAILED:
            text = QStringLiteral("Failed to import the Attribute Certificate. Cannot read from file (0x");
            break;
        case ZEDKA_ALREADY_PRESENT:
            text =
                QStringLiteral("Failed to import the Attribute Certificate. Certificate already exist (0x");
            break;
        default:
            text = QStringLiteral("Failed to import the Attribute Certificate (0x");
            break;
        }
        // The texts above end in an open "(0x", completed here: CKR_DEVICE_MEMORY, which is 0x31,
        // gives "(0x31)".
        logAt(LOG_DEBUG, text + QString::number(rv, 16) + QLatin1Char(')'));
    }
    // Items that were already on the token do not count as stored, so a repeated run that brings
    // nothing new ends with the first message.
    if (stored == 0)
        emit messageInformation(tr("No certificates were found to synchronize."));
    else if (stored == 1)
        emit messageInformation(tr("Synchronized %1 new certificate successfully").arg(1));
    else
        emit messageInformation(tr("Synchronized %1 new certificates successfully").arg(stored));
    emit closeThatWindow();
}

// The record must not be null: its digest is read even when no CA certificates are wanted. One rv
// runs through the search and the import, so a failed search skips the import and lands in the
// same switch.
void Features::transferDigitalID(QSystemCertificate* pSystemCertificate, bool importCACertificates)
{
    LogScope scope(logCategory, "transferDigitalID", className);
    // Holds borrowed pointers that are not deleted here. It stays empty when importCACertificates
    // is false, and both loops over it then do nothing.
    QVector<QSystemCertificate*> caRecords;
    // The records of the chain stay the cache's; held still while they are read.
    auto cacheLock = pkcsManager->lockCertificateCache();
    if (importCACertificates)
        SystemCertificates::enumerateSystemCACertificates(pSystemCertificate->digest, caRecords, pkcsManager);
    logAt(LOG_DEBUG, QStringLiteral("Find System Digital ID\u00b4s."));
    QDigitalID digitalID;
    QByteArray digest = pSystemCertificate->digest;
    quint32 rv = QOSManager::findSystemDigitalID(digest);
    if (rv == 0)
    {
        for (QSystemCertificate* record : caRecords)
        {
            logAt(LOG_DEBUG, QStringLiteral("Add certificates."));
            digitalID.addCACertificate(record->certificate->getX509());
        }
        rv = pkcsManager->importDigitalID(hSession, &digitalID, pSystemCertificate->label,
                                          importCACertificates);
    }
    logAt(LOG_DEBUG, QStringLiteral("Size of systemCACertificates = %1").arg(caRecords.size()));
    for (QSystemCertificate* record : caRecords)
        logAt(LOG_DEBUG, QStringLiteral("CA Certificate Label = %1").arg(record->label));
    // Released only after the last use of the chain records, including their labels for the log,
    // and before the signals, so that a directly connected slot does not run while the cache is
    // locked.
    cacheLock.unlock();

    switch (rv)
    {
    case 0:
        emit updateMainStatus(tr("The Digital ID was transferred successfully."));
        emit showDigitalIDs();
        break;
    case CKR_DEVICE_MEMORY:
        emit messageDialogQuint32(tr("Failed to transfer the Digital ID. Token out of memory (0x%1)."), rv);
        break;
    case ZEDKA_KEY_NOT_EXPORTABLE:
        emit messageDialogQuint32(
            tr("Failed to transfer the Digital ID. The private key belonging to the Digital "
               "ID is non-exportable (0x%1)."),
            rv);
        break;
    case ZEDKA_NO_PRIVATE_KEY:
        emit messageDialogQuint32(
            tr("Failed to transfer the Digital ID. There is no private key for this certificate (0x%1)."),
            rv);
        break;
    default:
        emit messageDialogQuint32(tr("Failed to transfer the Digital ID (0x%1)."), rv);
        break;
    }
    emit closeWaitDialog();
}

// Reads the value from the token, checks that the target can be written, parses the bytes as the
// kind named by type and only then saves them in the requested encoding. The parse is the gate:
// bytes that do not pass it never reach the file.
void Features::saveObject(CK_OBJECT_HANDLE hObject, QString filePath, QVariant type, uint enconding)
{
    LogScope scope(logCategory, "saveObject", className);
    // The code is filled in here because messageError takes a finished text. The path is appended
    // after that, so a "%1" inside a file name is not mistaken for the placeholder.
    const QString fileAccess = tr("Unable to save object. Cannot access file (0x%1).")
                                   .arg(QString::number(ZEDKA_FILE_ACCESS_FAILED, 16)) +
                               QStringLiteral("\r\n\r\n%1").arg(filePath);
    QVariant value;
    const quint32 read = pkcsManager->getAttributeValue(hSession, hObject, CKA_VALUE, &value);
    if (read != 0)
    {
        emit messageDialogQuint32(tr("Unable to save object. Cannot read object contents (0x%1)."), read);
        emit closeWaitDialog();
        return;
    }
    // Writability is checked without emptying the target: an existing file keeps its
    // bytes until the value is known to be a certificate.
    QFile file(filePath);
    // Must be asked before the open below, since Append creates a missing file and the answer
    // would then be true in either case.
    const bool existed = file.exists();
    if (!file.open(QIODevice::Append))
    {
        emit messageError(fileAccess);
        emit closeWaitDialog();
        return;
    }
    // save is given the path and not this QFile, so the trial handle is closed before the target
    // is written.
    file.close();
    const QByteArray bytes = value.toByteArray();
    // Set only after a save that returned 0. An unknown type or a failed parse leaves it false and
    // leads to the clean-up at the end.
    bool saved = false;
    switch (type.toInt())
    {
    case 0:
    {
        QCertificate certificate;
        const quint32 opened = certificate.open(bytes, formatDer);
        if (opened != 0)
            emit messageError(
                tr("Failed to save the Certificate. The format of the Certificate file is invalid "
                   "(0x%1).")
                    .arg(QString::number(opened, 16)));
        else if (certificate.save(filePath, false, int(enconding)) != 0)
            emit messageError(fileAccess);
        else
            saved = true;
        break;
    }
    case 1:
    {
        QACertificate attributeCertificate;
        const quint32 opened = attributeCertificate.open(bytes, formatDer);
        if (opened != 0)
            emit messageError(tr("Failed to save the Attribute Certificate. The format of the Attribute "
                                 "Certificate file is invalid (0x%1).")
                                  .arg(QString::number(opened, 16)));
        else if (attributeCertificate.save(filePath, int(enconding)) != 0)
            emit messageError(fileAccess);
        else
            saved = true;
        break;
    }
    default:
        emit messageError(fileAccess);
        break;
    }
    // The trial open has left an empty file at a new path, so after a failure that file is
    // removed. A file that was there beforehand is not deleted.
    if (saved)
        emit updateMainStatus(tr("Object is saved successfully."));
    else if (!existed)
        file.remove();
    emit closeWaitDialog();
}
