// The worker's side of enrolment and renewal: the order's key pair on the
// token, the returned certificates stored and tied to it, and a software key
// written with its certificates into a PKCS #12 file.
#include "Features.h"

#include "FailureCause.h"
#include "IssuerChain.h"
#include "KeptCertificate.h"
#include "Log.h"
#include "PendingKeyPairs.h"
#include "PKCS10.h"
#include "PKCS10Request.h"
#include "QCertificate.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"
#include "SoftwareKeyFile.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <QDir>

namespace
{
const int logCategory = 8;
const char* const className = "Features";
const int formatDer = 16;
// Chooses the branch of prepareCertificatesSW_UNIX that reads the user's own certificate. Another
// value, such as the 0 that getCertificateSW_UNIX passes, makes it build the CA stack instead.
const int endUserList = -1;
// storeCertificates_UNIX: the file was not made, the key is kept for another folder.
const CK_ULONG fileNotWritten = 2;

// A line is written when its level is at or above the current one. The text is built by the caller
// before the test, so its cost is paid even when nothing is logged.
void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// Gives the digits alone, for the message texts write the 0x themselves: CKR_USER_NOT_LOGGED_IN,
// 0x101, comes out as "101" and is shown as (0x101).
QString hex(quint32 code)
{
    return QString::number(code, 16);
}

// ERR_get_error takes the oldest entry off OpenSSL's error queue, so a second call gives the next
// entry and not the same one. Call it once for a failure, before other OpenSSL work adds to the
// queue.
QString openSslError()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return QString::fromLatin1(text);
}

QByteArray derOf(PKCS12* pkcs12)
{
    // A null pointer makes i2d_PKCS12 allocate the buffer itself. The bytes are copied into the
    // QByteArray before that buffer is freed, and an empty array is the sign of a failed encoding
    // that storeCertificates_UNIX tests for.
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(pkcs12, &out);
    if (length <= 0)
        return QByteArray();
    QByteArray der(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    return der;
}

// One attribute of a key read as bytes.
quint32 readBytes(QPKCSManager* manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  CK_ATTRIBUTE_TYPE type, QByteArray* bytes)
{
    QVariant value;
    const quint32 rv = manager->getAttributeValue(session, object, type, &value);
    *bytes = value.toByteArray();
    // The output is overwritten whatever the code says, so callers must go by the returned code
    // and not by what the array held before the call.
    return rv;
}
// The content octets of sha1WithRSAEncryption, 1.2.840.113549.1.1.5.
const unsigned char sha1WithRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};

certlib::CBinString binString(const QByteArray& bytes)
{
    // The length goes along explicitly: DER and key numbers may hold zero bytes, which would end a
    // plain C string too early.
    return certlib::CBinString(reinterpret_cast<const unsigned char*>(bytes.constData()),
                               size_t(bytes.size()));
}

QByteArray byteArray(const certlib::CBinString& bytes)
{
    // This QByteArray constructor copies, so the result may be taken from a temporary, as is done
    // with GetCertificationRequestInfo and GetCertificationRequest, and outlives it.
    return QByteArray(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)),
                      int(bytes.Length()));
}

// Subject and alternative names from the order's items; throws what the builders throw.
void fillNames(certlib::PKCS10Request& request, const QList<DataRequestMessage>& items, int level)
{
    PKCS10 pkcs10;
    logAt(level, QStringLiteral("Put RDN values in pkcs10 object."));
    request.SetSubject(pkcs10.MessageToRDN(items));
    logAt(level, QStringLiteral("Put SANS values in pkcs10 object."));
    request.SetSubjectAltName(pkcs10.MessageToSAN(items));
}

void logRequest(const QByteArray& der)
{
    logAt(LOG_DEBUG,
          QStringLiteral("P10 Request certificate Base64  = ") + QString::fromLatin1(der.toBase64()));
    logAt(LOG_DEBUG, QStringLiteral("P10 Request certificate HexaDec = ") + QString::fromLatin1(der.toHex()));
    logAt(LOG_DEBUG, QStringLiteral("P10 Request certificate size = %1").arg(der.size()));
}

// The removed token's codes: its session and its objects are gone with it.
bool tokenGone(quint32 rv)
{
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_REMOVED ||
           rv == CKR_TOKEN_NOT_PRESENT;
}

// An unsigned big-endian parameter of an RSA key.
QByteArray keyNumber(EVP_PKEY* key, const char* name)
{
    // EVP_PKEY_get_bn_param allocates the number because the pointer is null, and it has to be
    // freed here. The size is the shortest that holds the value, with no leading zero byte: 65537
    // gives the three bytes 01 00 01, a 2048-bit modulus gives 256. An empty array means the
    // parameter could not be read.
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &n) != 1)
        return QByteArray();
    QByteArray bytes(BN_num_bytes(n), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(n);
    return bytes;
}
} // namespace

// Entry of the token road, and also the step that runs again after a login lost during the search
// or the generation. The order matters: leftovers go first, then a kept certificate is tried, then
// the order's own pair is looked for, and a new pair is generated only when none of these settles
// the run. Each pass opens a session of its own.
void Features::keyPairInToken(bool isRenewal)
{
    LogScope scope(logCategory, "keyPairInToken", className);
    logAt(LOG_DEBUG, QStringLiteral("Request ID = %1").arg(orderID));
    if (pkcsManager->openSession(slotID, &hSession) != 0)
    {
        emit messageError(tr("Unable to contact token."));
        emit closeThatWindow();
        return;
    }
    keySessions << hSession;
    // Remembered so that sameTokenBack can tell, after a removal, whether the card now in the slot
    // is the one this run began with.
    runSerial = tokenSerial();
    // What a run cut short left of a pair it was generating goes first.
    dropPendingPairs();
    // A certificate issued before and kept: stored with its pair, not asked for again.
    if (storeKeptCertificateHW())
        return;
    const CK_OBJECT_HANDLE publicKey = pkcsManager->getPublicKey(hSession, modulus);
    const CK_OBJECT_HANDLE privateKeyHandle = pkcsManager->getPrivateKey(hSession, modulus);
    if (publicKey != 0 && privateKeyHandle != 0)
    {
        logAt(LOG_DEBUG, QStringLiteral("Exists key pair in token."));
        hPublicKey = publicKey;
        hPrivateKey = privateKeyHandle;
        // The order carries its modulus as base64 text, which is what the two searches above take.
        // pairModulus holds the raw bytes, the form in which the certificate's modulus is compared
        // later.
        pairModulus = QByteArray::fromBase64(modulus);
        if (status == OrderStatus::KeyPairSent)
        {
            emit messageError(
                tr("Your key pair is in token, but is not possible get certificate. If you have "
                   "any questions please, contact your RA."));
            emit closeThatWindow();
            return;
        }
        emit changeMessageDialog(tr("Get Certificate Chain..."));
        // An enrolment stops here with requestPassword and goes on when that is answered. A
        // renewal builds and signs its request at once.
        if (!isRenewal)
        {
            emit requestPassword();
            return;
        }
        getCertificateHW();
        return;
    }
    // Without the login the private key is out of sight: the pair may be there all the same.
    if (pkcsManager->loggedIn(hSession, CKU_USER) == 1 &&
        awaitLogin(CKR_USER_NOT_LOGGED_IN, [this, isRenewal] { keyPairInToken(isRenewal); }))
        return;
    logAt(LOG_DEBUG, QStringLiteral("Not key pair in token."));
    // The order is already tied to a modulus whose pair should be on the token. A newly generated
    // pair would have another modulus, so the run ends here instead of making one.
    if (status == OrderStatus::KeyPairExpected)
    {
        emit messageError(
            tr("You should have a key pair compatible in token. If you have any questions please, "
               "contact your RA."));
        emit closeThatWindow();
        return;
    }
    logAt(LOG_DEBUG, QStringLiteral("The key Pair will go generated in token."));
    generateKeyPairHW();
}

// Makes the pair and hands over to reportNewPair. A failure is first offered to awaitLogin; only
// when that declines is a cause looked up and shown, and the workflow closed.
void Features::generateKeyPairHW()
{
    LogScope scope(logCategory, "generateKeyPairHW", className);
    emit changeMessageDialog(tr("Generating key pair..."));
    // The pair carries an ID of its own from its first write on: whatever a card pulled half
    // way keeps of it, the next run finds by that ID and removes.
    pendingId = PendingKeyPairs::newId();
    // Recorded before the generation, under the token's serial number and the order:
    // dropPendingPairs looks records up by the serial and uses the order to find a kept
    // certificate. A record that cannot be written is only logged, and the generation goes on.
    if (!PendingKeyPairs::remember(tokenSerial(), orderID, pendingId))
        logAt(LOG_WARN,
              QStringLiteral("The pair to be generated could not be recorded in ") + PendingKeyPairs::path());
    const quint32 rv = pkcsManager->generateKeyPair(hSession, CKM_RSA_PKCS_KEY_PAIR_GEN, cn, orderID, keySize,
                                                    &hPublicKey, &hPrivateKey, pendingId);
    if (rv != 0)
    {
        // The library forgets what it could not finish, though the card may keep part of it: the
        // record stays for the next run, which reads the card afresh.
        hPublicKey = hPrivateKey = 0;
        // The search runs again after the new login: it removes what the cut left, then makes the pair.
        if (awaitLogin(rv, [this] { keyPairInToken(renewal > 0); }))
            return;
        const FailureCause::Kind cause =
            tokenRemoved(rv) ? FailureCause::Kind::Removed : FailureCause::of(pkcsManager, slotID, rv);
        // The sentence still holds a placeholder for the code, or is empty when there is no text
        // for this cause. That is why the choice below has three ways: the removal, the plain text
        // with the code, and the sentence with the code put in.
        const QString said = FailureCause::sentence(tr("The key pair has not been generated"), cause);
        emit messageError(cause == FailureCause::Kind::Removed
                              ? tr("The token was removed while the key pair was generated (0x%1). Insert it "
                                   "again and start the enrolment again: what was left of the key pair is "
                                   "removed then.")
                                    .arg(hex(rv))
                          : said.isEmpty()
                              ? tr("The key pair has not been generated. Error: (0x%1)").arg(hex(rv))
                              : said.arg(hex(rv)));
        emit closeThatWindow();
        return;
    }
    // Set only after a generation that succeeded. From here until certificateSettled,
    // dropUnfinishedPair may destroy the two keys; a pair that was found on the token does not set
    // this flag and is left alone.
    pairMadeByRun = true;
    reportNewPair();
}

// Kept apart from the generation so that a login lost while reading repeats the reading alone.
// Running generateKeyPairHW again at this point would put a second pair on the token. Both values
// must be readable for the run to go on, though only the modulus is sent.
void Features::reportNewPair()
{
    QByteArray publicExponent;
    QByteArray keyModulus;
    quint32 read = readBytes(pkcsManager, hSession, hPublicKey, CKA_PUBLIC_EXPONENT, &publicExponent);
    if (read == 0)
        read = readBytes(pkcsManager, hSession, hPublicKey, CKA_MODULUS, &keyModulus);
    if (read != 0)
    {
        if (awaitLogin(read, [this] { reportNewPair(); }))
            return;
        emit messageDialogQuint32(
            tr("A value of the key pair can not be read (0x%1). Please contact your RA."), read);
        emit closeThatWindow();
        return;
    }
    // From now on resumeAfterLogin can find the pair again by this value, and
    // importEndUserCertificateHW has something to hold the issued certificate against. The server
    // gets the same bytes as base64.
    pairModulus = keyModulus;
    emit updateMainStatus(tr("Key pair generated with success!"));
    const QByteArray base64 = keyModulus.toBase64();
    emit sendModulusToQuandel(base64, orderID, managementPass);
    logAt(LOG_DEBUG, QStringLiteral("Modulus Public Key = %1").arg(QString::fromLatin1(base64)));
}

// The same gate as in keyPairInToken for a pair that was found: while the status is KeyPairSent
// there is no certificate to ask for, otherwise the password is requested next.
void Features::isPossibleGetCertificateHW()
{
    LogScope scope(logCategory, "isPossibleGetCertificateHW", className);
    if (status == OrderStatus::KeyPairSent)
    {
        emit messageError(tr("Your request is not yet available to continue the process. If you have any "
                             "questions please, contact your RA."));
        emit closeThatWindow();
        return;
    }
    emit changeMessageDialog(tr("Get Certificate Chain..."));
    emit requestPassword();
}

// Checks the certificate, then writes to the token, and runs from the top again after a new login.
// A fault of the certificate itself (none sent, unreadable, another key) ends the run with nothing
// kept. A failure of the token goes to awaitLogin first and then to keepIssuedCertificate, so that
// an issued certificate is not lost. storeKeptCertificateHW enters here too, with a chain read
// from its file.
void Features::importEndUserCertificateHW(CertificateChain resp)
{
    LogScope scope(logCategory, "importEndUserCertificateHW", className);
    const QList<QByteArray> items = resp.getCertsMY_List();
    if (items.isEmpty())
    {
        // Nothing came back: no success to report and no CA certificates to store.
        logAt(LOG_DEBUG, QStringLiteral("End user certificate didn't come."));
        emit messageError(tr("End user certificate not was received by Quandel"));
        emit closeThatWindow();
        return;
    }
    QCertificate certificate;
    quint32 result = ZEDKA_INVALID_FORMAT;
    // The first certificate that opens is taken and the rest are not looked at. With three items
    // of which the first is unreadable, the second ends the loop with result 0; only when none
    // opens does the last error code remain.
    for (const QByteArray& item : items)
    {
        result = certificate.open(QByteArray::fromBase64(item), formatDer);
        if (result == 0)
            break;
        logAt(LOG_ERROR,
              QStringLiteral("Failed to open your certificate (0x%1). Please contact your RA (0x%1)")
                  .arg(hex(result)));
    }
    if (result != 0)
    {
        emit messageDialogQuint32(
            tr("Failed to import your certificate. The format of the Certificate file is invalid (0x%1)."),
            result);
        emit closeThatWindow();
        return;
    }
    // Usually set already by keyPairInToken, reportNewPair or storeKeptCertificateHW. Only without
    // it is the modulus read from the public key, and it then stays for the later steps.
    if (pairModulus.isEmpty())
    {
        result = readBytes(pkcsManager, hSession, hPublicKey, CKA_MODULUS, &pairModulus);
        if (result != 0 && awaitLogin(
                               result, [this, resp] { importEndUserCertificateHW(resp); },
                               [this, resp] {
                                   keepIssuedCertificate(resp, tr("Reading your key pair on the token"),
                                                         CKR_USER_NOT_LOGGED_IN);
                               }))
            return;
        if (result != 0)
        {
            logAt(LOG_ERROR,
                  QStringLiteral("Unable to get information about the key pair previously generated "
                                 "(0x%1). Please contact your RA (0x%1)")
                      .arg(hex(result)));
            keepIssuedCertificate(resp, tr("Reading your key pair on the token"), result);
            return;
        }
    }
    // Compared byte for byte, raw modulus against raw modulus. This has to come before
    // configurationKeyHW, which would otherwise write the ID and subject of a foreign certificate
    // onto this pair.
    if (certificate.modulus() != pairModulus)
    {
        // Of no use to anybody here: neither stored nor kept.
        result = ZEDKA_END_USER_CERTIFICATE_INVALID;
        logAt(LOG_ERROR, QStringLiteral("The certificate the server sent is not for this key pair (0x%1)")
                             .arg(hex(result)));
        emit messageDialogQuint32(
            tr("The certificate the server sent is not for this key pair (0x%1). Please contact your RA."),
            result);
        emit closeThatWindow();
        return;
    }
    // Each write below runs again after a new login: the keys take the same ID again, and a
    // certificate already stored counts as stored.
    const auto again = [this, resp] { importEndUserCertificateHW(resp); };
    // Builds the give-up handler for one named step. The chain and the step's name are captured by
    // value, because the handler is stored by awaitLogin and may run after this call has returned.
    const auto keepFor = [this, resp](const QString& step)
    { return [this, resp, step] { keepIssuedCertificate(resp, step, CKR_USER_NOT_LOGGED_IN); }; };
    const quint32 login = pkcsManager->loggedIn(hSession, CKU_USER);
    // 1 is the answer "not logged in", no code of the token's.
    const quint32 loginRv = login == 1 ? quint32(CKR_USER_NOT_LOGGED_IN) : login;
    if (loginRv != 0)
    {
        if (!awaitLogin(loginRv, again, keepFor(tr("Checking the login on the token"))))
            keepIssuedCertificate(resp, tr("Checking the login on the token"), loginRv);
        return;
    }
    // The keys take the certificate's ID before the certificate goes on the token: a pair kept
    // for a retry has it too, and no certificate is ever there without its keys.
    result = configurationKeyHW(certificate.subjectData(), certificate.PKCS11ID());
    if (result != 0)
    {
        if (!awaitLogin(result, again, keepFor(tr("Tying your key pair to the certificate"))))
            keepIssuedCertificate(resp, tr("Tying your key pair to the certificate"), result);
        return;
    }
    // Its temporary ID is gone from the token: nothing left to remove. A pair an earlier run
    // made for a kept certificate has a record of that run, which the pass at the start of
    // this run left for it; a run that made its own pair had that pass already.
    if (!pendingId.isEmpty())
        PendingKeyPairs::forget(pendingId);
    else
        dropPendingPairs();
    result = pkcsManager->importCertificate(hSession, &certificate, certificate.subjectLabel(), false, true,
                                            nullptr);
    const bool wasThere = result == ZEDKA_ALREADY_PRESENT;
    if (result != 0 && !wasThere &&
        awaitLogin(result, again, keepFor(tr("Storing your certificate on the token"))))
        return;
    if (result != 0 && !wasThere)
    {
        logAt(LOG_ERROR, QStringLiteral("Failed to import your certificate (0x%1)").arg(hex(result)));
        keepIssuedCertificate(resp,
                              result == CKR_DEVICE_MEMORY
                                  ? tr("Storing your certificate (token out of memory)")
                                  : tr("Storing your certificate on the token"),
                              result);
        return;
    }
    // Set before the CA certificates are tried: the pair now belongs to a stored certificate, and
    // dropUnfinishedPair must leave it alone even if the rest of the chain fails.
    certificateSettled = true;
    logAt(LOG_INFO, QStringLiteral("User Certificate imported with success."));
    emit changeMessageDialog(tr("Importing CA Certificates..."));
    importCACertificatesHW(resp, wasThere ? tr("Your certificate is on token")
                                          : tr("Your certificate was imported successfully"));
}

// The end of the token road when a certificate was issued but could not be stored. It writes the
// whole chain to a file for the order, names the failed step with its cause, and closes the
// workflow in either case, so callers have nothing more to do than return.
void Features::keepIssuedCertificate(const CertificateChain& resp, const QString& step, quint32 rv)
{
    const QString path = KeptCertificate::keep(orderID, resp);
    logAt(LOG_ERROR, QStringLiteral("%1 failed (0x%2); the issued certificate was kept in %3")
                         .arg(step, hex(rv), path.isEmpty() ? QStringLiteral("no file") : path));
    const FailureCause::Kind cause =
        tokenRemoved(rv) ? FailureCause::Kind::Removed : FailureCause::of(pkcsManager, slotID, rv);
    // Calling arg on an empty string leaves it empty, and the isEmpty test below relies on that. A
    // removal and an ended login replace the sentence with their own texts; the plain text with
    // the code comes last.
    QString failed = FailureCause::sentence(tr("%1 failed").arg(step), cause).arg(hex(rv));
    if (cause == FailureCause::Kind::Removed)
        failed = tr("%1 failed: the token was removed (0x%2).").arg(step, hex(rv));
    else if (rv == CKR_USER_NOT_LOGGED_IN)
        failed = tr("%1 failed: your login to the token ended (0x%2).").arg(step, hex(rv));
    else if (failed.isEmpty())
        failed = tr("%1 failed (0x%2).").arg(step, hex(rv));
    // Without a file certificateSettled stays as it was. A pair made by this run then still counts
    // as unfinished and may be removed, since no certificate waits for it.
    if (path.isEmpty())
    {
        emit messageError(
            failed + QLatin1Char(' ') +
            tr("The certificate the server issued could not be kept either. Please contact your "
               "RA."));
    }
    else
    {
        // The pair stays with it: the next run of the order stores the two together.
        certificateSettled = true;
        emit messageError(failed + QLatin1Char(' ') +
                          tr("The certificate the server issued for you was kept in \"%1\". Start the "
                             "enrolment of this order again with the same token to store it there.")
                              .arg(QDir::toNativeSeparators(path)));
    }
    emit closeThatWindow();
}

// Tells whether a failed step has been taken over. On true the caller must return at once: the
// step is either stored to run after the next login or already given up. On false nothing was
// stored and the caller reports the failure itself. It takes over when the login is gone or when
// the same token left and came back; a failure with the login still in place is declined.
bool Features::awaitLogin(quint32 rv, std::function<void()> again, std::function<void()> giveUp)
{
    // Set only while importCACertificatesHW makes its last pass after a refused login. Its
    // failures are then counted there instead of asking the user once more.
    if (giveUpLogin)
        return false;
    // The token left under the step, or while a dialog waited, and is back: the step runs again
    // on a new session once the user has logged in there.
    CK_SESSION_HANDLE back = 0;
    // CKR_USER_NOT_LOGGED_IN is never examined as a removal. For other codes a token that left
    // counts only if it is back in the slot; without that, or with the login still there, the code
    // is an ordinary failure for the caller.
    if (rv != CKR_USER_NOT_LOGGED_IN && tokenRemoved(rv))
    {
        back = sameTokenBack();
        if (back == 0)
            return false;
        logAt(LOG_INFO, QStringLiteral("The token left under the step and is back (0x%1).").arg(hex(rv)));
        hSession = back;
    }
    else if (rv != CKR_USER_NOT_LOGGED_IN && pkcsManager->loggedIn(hSession, CKU_USER) != 1)
        return false;
    else
        logAt(LOG_INFO, QStringLiteral("The token ended the login under the step (0x%1).").arg(hex(rv)));
    lossByRemoval = back != 0;
    // Both handlers must be in place before the limit is tested and the signals go out:
    // abandonAfterLogin uses abandonStep, and a directly connected slot may call resumeAfterLogin
    // before the emit returns.
    resumeStep = std::move(again);
    abandonStep = std::move(giveUp);
    // The user keeps being asked only while the login holds for a while.
    if (++loginsAsked > 3)
    {
        // The first three losses each ask for a login; the fourth makes the counter 4 and ends
        // here. The answer is still true, since the give-up handler or the message below it has
        // finished the run.
        abandonAfterLogin();
        return true;
    }
    if (lossByRemoval)
        emit tokenBack(hSession);
    else
        emit loginEnded(hSession);
    return true;
}

// To be called once the user is logged in on hSession. It finds the key handles again and then
// runs the step that awaitLogin stored.
void Features::resumeAfterLogin()
{
    LogScope scope(logCategory, "resumeAfterLogin", className);
    // Taken out of the member before it runs, because the step may lose the login again and have
    // awaitLogin store a new one. Clearing the member after the call would wipe that new step.
    const std::function<void()> step = std::move(resumeStep);
    resumeStep = nullptr;
    abandonStep = nullptr;
    // The private objects went with the old login and come back under new handles.
    if (!pairModulus.isEmpty())
    {
        const QByteArray base64 = pairModulus.toBase64();
        const CK_OBJECT_HANDLE publicKey = pkcsManager->getPublicKey(hSession, base64);
        const CK_OBJECT_HANDLE privateKeyHandle = pkcsManager->getPrivateKey(hSession, base64);
        // The handles are replaced together or not at all. If one key is not found, the old
        // handles stay and the step meets the token's own answer to them.
        if (publicKey != 0 && privateKeyHandle != 0)
        {
            hPublicKey = publicKey;
            hPrivateKey = privateKeyHandle;
        }
    }
    if (step)
        step();
}

// Ends a step whose login did not come back. Steps with an issued certificate in hand brought a
// handler, which keeps that certificate and closes the workflow. Steps without one, such as the
// generation or the signing of the request, get the general text, and leftPairNote tries to remove
// the pair this run made.
void Features::abandonAfterLogin()
{
    LogScope scope(logCategory, "abandonAfterLogin", className);
    const std::function<void()> giveUp = std::move(abandonStep);
    resumeStep = nullptr;
    abandonStep = nullptr;
    if (giveUp)
    {
        giveUp();
        return;
    }
    emit messageError((lossByRemoval ? removedStoppedText(renewal > 0) : loginStoppedText(renewal > 0)) +
                      leftPairNote());
    emit closeThatWindow();
}

QString Features::loginStoppedText(bool renewal)
{
    return renewal
               ? tr("Your login to the token ended (for example, the PIN was changed in another program), "
                    "and the renewal stopped there. Start it again and log in with the token's current "
                    "PIN.")
               : tr("Your login to the token ended (for example, the PIN was changed in another program), "
                    "and the enrolment stopped there. Start it again and log in with the token's current "
                    "PIN.");
}

QString Features::removedStoppedText(bool renewal)
{
    return renewal ? tr("The token was removed from the reader during the renewal, and the renewal stopped "
                        "there. Start it again with the token in its reader.")
                   : tr("The token was removed from the reader during the enrolment, and the enrolment "
                        "stopped there. Start it again with the token in its reader.");
}

// True means the run has been taken over, whatever came of it: importEndUserCertificateHW does its
// own reporting. False lets keyPairInToken go on with its ordinary search, and the kept file stays
// where it is, so it can still be used with the token that holds its pair.
bool Features::storeKeptCertificateHW()
{
    CertificateChain kept;
    QByteArray keptModulus;
    if (!KeptCertificate::load(orderID, &kept, &keptModulus))
        return false;
    const QByteArray base64 = keptModulus.toBase64();
    const CK_OBJECT_HANDLE publicKey = pkcsManager->getPublicKey(hSession, base64);
    const CK_OBJECT_HANDLE privateKey = pkcsManager->getPrivateKey(hSession, base64);
    if (publicKey == 0 || privateKey == 0)
    {
        logAt(LOG_INFO, QStringLiteral(
                            "A certificate was kept for this order, but its key pair is not on this token."));
        return false;
    }
    logAt(LOG_INFO, QStringLiteral("The certificate kept for this order is stored with its key pair."));
    hPublicKey = publicKey;
    hPrivateKey = privateKey;
    // Together with the two handles this puts the run in the state it would have after finding its
    // own pair, so the import can compare, tie and store without knowing where the chain came
    // from.
    pairModulus = keptModulus;
    emit changeMessageDialog(tr("Storing the certificate kept from the last try..."));
    importEndUserCertificateHW(kept);
    return true;
}

// Writes the certificate's ID and subject on both keys; applications find the key of a certificate
// by the shared CKA_ID. The arguments are taken by value because CK_ATTRIBUTE wants pointers to
// writable data. If the private key fails after the public one was written, the first error is
// returned, and a repeated call writes the same values to both again.
quint32 Features::configurationKeyHW(QByteArray subjectData, QByteArray pkcsID)
{
    LogScope scope(logCategory, "configurationKeyHW", className);
    logAt(LOG_DEBUG, QStringLiteral("ID = %1").arg(QString::fromLatin1(pkcsID.toBase64())));
    logAt(LOG_DEBUG, QStringLiteral("Subject Data = %1").arg(QString::fromLatin1(subjectData.toBase64())));
    for (CK_OBJECT_HANDLE key : {hPublicKey, hPrivateKey})
    {
        // Both attributes go in one call for each key. The arrays they point into must live until
        // setAttributeValue returns.
        CK_ATTRIBUTE attributes[] = {{CKA_ID, pkcsID.data(), CK_ULONG(pkcsID.size())},
                                     {CKA_SUBJECT, subjectData.data(), CK_ULONG(subjectData.size())}};
        const quint32 rv = pkcsManager->setAttributeValue(hSession, key, attributes, 2);
        if (rv != 0)
        {
            logAt(LOG_ERROR, QStringLiteral("Cannot write object contents (0x%1)").arg(hex(rv)));
            return rv;
        }
    }
    // Read back for the log alone. The codes of these two reads are not looked at and do not
    // change the result.
    QByteArray id;
    QByteArray subject;
    readBytes(pkcsManager, hSession, hPublicKey, CKA_ID, &id);
    readBytes(pkcsManager, hSession, hPublicKey, CKA_SUBJECT, &subject);
    logAt(LOG_DEBUG, QStringLiteral("Public Key - ID = %1").arg(QString::fromLatin1(id.toBase64())));
    logAt(LOG_DEBUG,
          QStringLiteral("Public key - SUBJECT = %1").arg(QString::fromLatin1(subject.toBase64())));
    return 0;
}

// Runs when the user's certificate is already on the token, so nothing that fails here takes that
// back. The text in stored is shown only if all goes well; an incomplete chain gets one message
// that says the certificate can be used and what is missing.
void Features::importCACertificatesHW(CertificateChain resp, const QString& stored)
{
    LogScope scope(logCategory, "importCACertificatesHW", className);
    QList<QByteArray> items = resp.getCertsCA_List();
    items += resp.getCertsROOT_List();
    // The kept file is dropped only when nothing is left to do. This lambda refers to locals and
    // is used inside this call only, unlike the handlers given to awaitLogin, which copy what they
    // need.
    const auto succeeded = [&](const QString& chainLine)
    {
        KeptCertificate::forget(orderID);
        if (!stored.isEmpty())
            emit updateMainStatus(stored);
        if (!chainLine.isEmpty())
            emit updateMainStatus(chainLine);
        emit closeThatWindow();
    };
    // A reply without CA certificates counts as a success: the status line of the user's
    // certificate is shown and none about a chain.
    if (items.isEmpty())
    {
        succeeded(QString());
        return;
    }
    QCertificate user;
    if (!resp.getCertsMY_List().isEmpty())
        user.open(QByteArray::fromBase64(resp.getCertsMY_List().first()), formatDer);
    // Sorts what the server sent, starting from the user's certificate: those that lead upwards
    // from it are stored below, while the others are only logged and named if the chain turns out
    // incomplete.
    const IssuerChain chain(user, items);
    logChainLeftovers(chain);
    QStringList missing;
    bool removed = false;
    bool loginLost = false;
    for (QCertificate certificate : chain.certificates())
    {
        const QString name = IssuerChain::nameOf(certificate);
        // Asked anew for each certificate, since the login can end between two of them. A lost
        // login becomes an ordinary code here and takes the same way through awaitLogin and the
        // list of missing ones as a failed import.
        quint32 result = pkcsManager->loggedIn(hSession, CKU_USER);
        // 1 is the answer "not logged in", no code of the token's.
        if (result == 1)
            result = CKR_USER_NOT_LOGGED_IN;
        if (result == 0)
            result = pkcsManager->importCertificate(hSession, &certificate, QString(), false, true, nullptr);
        if (result == 0 || result == ZEDKA_ALREADY_PRESENT)
        {
            logAt(LOG_INFO, QStringLiteral("CA Certificate on the token: ") + name);
            continue;
        }
        // The list runs again after the new login; those already stored count as stored. Without
        // it, the rest is kept as any other failure.
        if (awaitLogin(
                result, [this, resp, stored] { importCACertificatesHW(resp, stored); },
                [this, resp, stored]
                {
                    // Makes awaitLogin decline during this second pass, so the loop runs to its
                    // end, collects what cannot be stored and keeps it in the file. It is set back
                    // afterwards so that later steps can ask for a login again.
                    giveUpLogin = true;
                    importCACertificatesHW(resp, stored);
                    giveUpLogin = false;
                }))
            return;
        logAt(LOG_ERROR, QStringLiteral("Failed to import the CA Certificate (0x%1)").arg(hex(result)));
        // Both values go in through one arg call, which fills the places in one pass. A
        // certificate name that holds "%2" is therefore not taken for the place of the code.
        missing << QStringLiteral("%1 (0x%2)").arg(name, hex(result));
        // The cause seen first names the whole failure. After a lost login removed is no longer
        // set, and the slot is not asked either. If the removal came first, it wins below because
        // it is tested before loginLost.
        loginLost = loginLost || result == CKR_USER_NOT_LOGGED_IN;
        removed = removed || (!loginLost && tokenRemoved(result));
    }
    // Two separate conditions: the server sent every issuer up to the top, and each of them is on
    // the token. Either can fail without the other, and the message below has parts for both.
    if (chain.isComplete() && missing.isEmpty())
    {
        succeeded(tr("Your certificate chain was imported successfully"));
        return;
    }
    // The user's certificate stays: it is valid without them. What is missing is kept with it
    // for the order's next run, which stores only that.
    const QString kept = missing.isEmpty() ? QString() : KeptCertificate::keep(orderID, resp);
    // Only the server's list was short here, and all it sent is on the token. Another run with the
    // kept file would have nothing to store, so the file goes.
    if (missing.isEmpty())
        KeptCertificate::forget(orderID);
    QString text =
        tr("Your certificate is on the token and can be used, but its certificate chain is not complete.");
    if (removed)
        text += QLatin1Char('\n') +
                tr("The token was removed before these CA certificates were stored on it: %1.")
                    .arg(missing.join(QStringLiteral("; ")));
    else if (loginLost)
        text += QLatin1Char('\n') +
                tr("Your login to the token ended before these CA certificates were stored on it: %1.")
                    .arg(missing.join(QStringLiteral("; ")));
    else if (!missing.isEmpty())
        text += QLatin1Char('\n') + tr("These CA certificates could not be stored on the token: %1.")
                                        .arg(missing.join(QStringLiteral("; ")));
    if (!missing.isEmpty() && !kept.isEmpty())
        text += QLatin1Char('\n') +
                (removed ? tr("They were kept with your certificate in \"%1\". Insert the token again and "
                              "start the enrolment of this order again to store them.")
                         : tr("They were kept with your certificate in \"%1\". Start the enrolment of this "
                              "order again with the same token to store them."))
                    .arg(QDir::toNativeSeparators(kept));
    else if (!missing.isEmpty())
        text += QLatin1Char('\n') + tr("They could not be kept either. Please contact your RA.");
    if (!chain.isComplete())
        text += QLatin1Char('\n') + incompleteChainText(chain);
    logAt(LOG_ERROR, QStringLiteral("The certificate chain is not complete; kept in %1")
                         .arg(kept.isEmpty() ? QStringLiteral("no file") : kept));
    emit messageError(text);
    emit closeThatWindow();
}

QString Features::incompleteChainText(const IssuerChain& chain)
{
    QStringList leftOut = chain.leftOut();
    // Unreadable certificates have no name to show, so they add one general entry however many
    // there are: two left out by name and three unreadable make a list of three.
    if (chain.unreadable() > 0)
        leftOut << tr("a certificate that cannot be read");
    QCertificate top = chain.top();
    QString text = tr("The server sent no certificate that issues %1.").arg(IssuerChain::nameOf(top));
    if (!leftOut.isEmpty())
        text += QLatin1Char('\n') + tr("These certificates from the server do not issue your certificate and "
                                       "were left out: %1.")
                                        .arg(leftOut.join(QStringLiteral("; ")));
    return text;
}

// Leftovers are logged even when the chain is complete. They are no failure by themselves and
// reach the user only through incompleteChainText.
void Features::logChainLeftovers(const IssuerChain& chain)
{
    if (chain.unreadable() > 0)
        logAt(LOG_WARN, QStringLiteral("CA certificates from the server that cannot be read: %1")
                            .arg(chain.unreadable()));
    if (!chain.leftOut().isEmpty())
        logAt(LOG_WARN,
              QStringLiteral("Left out of the chain: ") + chain.leftOut().join(QStringLiteral("; ")));
}

// Answers with a new session on the token this run began with, or 0 if it is not back. The caller
// has to make the new session the run's own and have the user log in there.
CK_SESSION_HANDLE Features::sameTokenBack()
{
    // Only a card the library has seen leave and come back has lost the run's session; a removal
    // it has not seen yet is no card back.
    CK_SESSION_INFO old{};
    const quint32 lost = pkcsManager->getSessionInfo(hSession, &old);
    if (lost != CKR_SESSION_HANDLE_INVALID && lost != CKR_SESSION_CLOSED)
        return 0;
    CK_SLOT_INFO slot{};
    // tokenSerial gives an empty value when the token cannot be read. An empty runSerial would
    // then match any such token, so it is refused before the comparison.
    if (runSerial.isEmpty() || pkcsManager->getSlotInfo(slotID, &slot) != 0 ||
        !(slot.flags & CKF_TOKEN_PRESENT) || tokenSerial() != runSerial)
        return 0;
    CK_SESSION_HANDLE session = 0;
    if (pkcsManager->openSession(slotID, &session) != 0)
        return 0;
    keySessions << session;
    return session;
}

// More than a text: it first tries to remove the pair this run made, and has something to say only
// if a part of it stays. The text begins with a blank because it is appended to a message. A
// second call gives nothing, as the first one has cleared pairMadeByRun.
QString Features::leftPairNote()
{
    if (!pairMadeByRun || certificateSettled || dropUnfinishedPair())
        return QString();
    return QLatin1Char(' ') +
           tr("The key pair this enrolment made (label \"%1\", ID %2) stays on the token without a "
              "certificate; the next enrolment on this token removes it.")
               .arg(cn, QString::fromLatin1(pendingId.toHex()));
}

// Destroys both keys of a pair that got no certificate. True means nothing of the run's pair is
// left, which includes the case that there was none or that it belongs to a certificate by now.
bool Features::dropUnfinishedPair()
{
    if (!pairMadeByRun || certificateSettled)
        return true;
    // Cleared before the attempt, so there is only one per pair. Whatever stays is then found
    // through the record in PendingKeyPairs and not by this run.
    pairMadeByRun = false;
    bool gone = true;
    quint32 failed = 0;
    for (CK_OBJECT_HANDLE key : {hPrivateKey, hPublicKey})
    {
        if (key == 0)
            continue;
        const quint32 rv = pkcsManager->destroyObject(hSession, key);
        gone = gone && rv == 0;
        // The first code is the one examined below. The second key is still tried after a failure,
        // so that as little as possible stays behind.
        if (rv != 0 && failed == 0)
            failed = rv;
        logAt(rv == 0 ? LOG_INFO : LOG_WARN,
              QStringLiteral("The key pair made by this run was removed (0x%1)").arg(hex(rv)));
    }
    // Otherwise the next run on the token removes it by its ID.
    if (gone && !pendingId.isEmpty())
        PendingKeyPairs::forget(pendingId);
    // The token's own PIN time-out logged the user out (a private key is out of reach without the
    // login): the key stays until the next run logs in, and the user learns it is there.
    // The code the removal got (an object handle the token no longer shows, say) is not what
    // happened: the login is.
    if (!gone && !pendingId.isEmpty() && !tokenGone(failed) && pkcsManager->loggedIn(hSession, CKU_USER) != 0)
        emit updateMainStatus(
            tr("The key pair this enrolment made could not be removed from the token: your login to "
               "the token ended. The next enrolment on this token removes it."));
    return gone;
}

QByteArray Features::tokenSerial()
{
    CK_TOKEN_INFO info{};
    if (pkcsManager->getTokenInfo(slotID, &info) != 0)
        return QByteArray();
    // The serial number is a fixed field of 16 characters, filled up with blanks and not ended by
    // a zero. It is therefore read by its size and trimmed: "1234" and twelve blanks become
    // "1234".
    return QByteArray(reinterpret_cast<const char*>(info.serialNumber), int(sizeof info.serialNumber))
        .trimmed();
}

bool Features::tokenRemoved(quint32 rv)
{
    if (rv == 0)
        return false;
    if (tokenGone(rv))
        return true;
    // Other codes too come with a card that left: the slot tells.
    CK_SLOT_INFO slot{};
    // If the slot itself cannot be asked, the answer is no removal, and the code is treated as any
    // other failure.
    return pkcsManager->getSlotInfo(slotID, &slot) == 0 && !(slot.flags & CKF_TOKEN_PRESENT);
}

void Features::dropPendingPairs()
{
    // Private keys are seen only after the login: without it, half a pair would go.
    if (!PendingKeyPairs::any() || pkcsManager->loggedIn(hSession, CKU_USER) != 0)
        return;
    // Only the records of the token now in the slot are worked on. Pairs recorded for other tokens
    // wait until those are inserted.
    for (const PendingKeyPairs::Pending& pending : PendingKeyPairs::of(tokenSerial()))
    {
        // A key of the certificate kept for its order waits for that order's next run.
        CertificateChain kept;
        QByteArray keptModulus;
        // The result needs no test: without a kept certificate the modulus stays empty, and then
        // no object of this record is spared below.
        KeptCertificate::load(pending.order, &kept, &keptModulus);
        QByteArray id = pending.id;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE search[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, id.data(), CK_ULONG(id.size())}};
        QVector<CK_OBJECT_HANDLE> objects;
        // A failed search says nothing about what is on the card, so the record stays for a later
        // run.
        if (pkcsManager->findObjects(hSession, search, 2, &objects) != 0)
            continue;
        bool left = false;
        for (CK_OBJECT_HANDLE object : objects)
        {
            QByteArray objectModulus;
            if (!keptModulus.isEmpty() &&
                readBytes(pkcsManager, hSession, object, CKA_MODULUS, &objectModulus) == 0 &&
                objectModulus == keptModulus)
            {
                left = true;
                continue;
            }
            const quint32 rv = pkcsManager->destroyObject(hSession, object);
            logAt(rv == 0 ? LOG_INFO : LOG_WARN,
                  QStringLiteral("A key left by a generation cut short was removed (0x%1)").arg(hex(rv)));
            left = left || rv != 0;
        }
        // The record goes only when no object with this ID remains. If one of two keys was
        // destroyed and the other was not, it stays. An empty search result also clears it: the
        // pair is gone, or configurationKeyHW has given it the ID of its certificate.
        if (!left)
            PendingKeyPairs::forget(pending.id);
    }
}

// The software road after the server's reply. The user's certificate is prepared first, because
// the CA stack is built upwards from it. A certificate for another key does not stop the run: the
// flag makes storeCertificates_UNIX write key and certificates side by side, and reportStored
// tells the user.
void Features::getCertificateSW_UNIX(CertificateChain certs, QString passPKCS12)
{
    LogScope scope(logCategory, "getCertificateSW_UNIX", className);
    softwareNote.clear();
    softwareKeyMismatch = false;
    if (certs.myIsEmpty())
    {
        logAt(LOG_ERROR, QStringLiteral("End user certificate not was received by Quandel."));
        emit messageError(tr("End user certificate not was received by Quandel"));
        emit closeThatWindow();
        return;
    }
    if (prepareCertificatesSW_UNIX(endUserList, certs.getCertsMY_List()) != 0)
    {
        releaseSoftwareKey();
        emit messageError(tr("The certificate the server sent cannot be read. Please contact your RA."));
        emit closeThatWindow();
        return;
    }
    // What the CA lists hold never stops the key from reaching its file: the chain is what of
    // them issues the certificate.
    prepareCertificatesSW_UNIX(0, certs.getCertsCA_List() + certs.getCertsROOT_List());
    if (privateKey != nullptr && X509_check_private_key(endUserCertificate, privateKey) != 1)
    {
        // The failed comparison leaves an entry in OpenSSL's error queue. Left there, openSslError
        // would report it as the cause of some later, unrelated failure.
        ERR_clear_error();
        logAt(LOG_ERROR, QStringLiteral("The certificate the server sent is not for this key pair."));
        softwareKeyMismatch = true;
    }
    reportStored(storeCertificates_UNIX(passPKCS12));
}

// The second try after storeFailed. It relies on what the first one left in place: the key, the
// user's certificate, the CA stack and the mismatch flag. The password comes in again because it
// is not kept, and folderPath is read anew.
void Features::storeCertificatesAgain(QString passPKCS12)
{
    LogScope scope(logCategory, "storeCertificatesAgain", className);
    reportStored(storeCertificates_UNIX(passPKCS12));
}

// Turns the result of a write into what the user sees. For a file that was not written the window
// stays open, and the note and the mismatch flag are kept for the next try; the other results end
// the workflow and clear both.
void Features::reportStored(CK_ULONG result)
{
    if (result == fileNotWritten)
    {
        // The workflow goes on: the user chooses another folder.
        emit storeFailed(notWrittenText);
        return;
    }
    const QString written = QDir::toNativeSeparators(writtenPath);
    // A failed library call comes first, then the wrong key, then the incomplete chain, so only
    // the gravest is shown. A plain success needs no message here: storeCertificates_UNIX has
    // already sent its status line.
    if (result != 0)
        emit messageError(tr("Error in OpenSSL Library"));
    else if (softwareKeyMismatch)
        emit messageError(tr("The certificate the server sent is not for your key. Your key and the "
                             "certificates the server sent were written to \"%1\", so that nothing is "
                             "lost, but they do not make a digital ID that can be used. Please contact "
                             "your RA.")
                              .arg(written));
    else if (!softwareNote.isEmpty())
        emit messageError(tr("Your digital ID was written to \"%1\", but its certificate chain is not "
                             "complete.")
                              .arg(written) +
                          QLatin1Char('\n') + softwareNote);
    softwareNote.clear();
    softwareKeyMismatch = false;
    emit closeThatWindow();
}

// Fills endUserCertificate or caStack from base64 items, replacing what an earlier call left
// there. The CA branch reads endUserCertificate to find the issuers, so the end-user list has to
// be prepared first. Returns 0 on success and 1 on failure.
CK_ULONG Features::prepareCertificatesSW_UNIX(int flagCertType, QByteArrayList list)
{
    LogScope scope(logCategory, "prepareCertificatesSW_UNIX", className);
    logAt(LOG_DEBUG, QStringLiteral("Flag of certificate type = %1").arg(flagCertType));
    for (const QByteArray& item : list)
        logAt(LOG_DEBUG, QStringLiteral("Certificate = %1").arg(QString::fromLatin1(item)));
    if (flagCertType == endUserList)
    {
        // DER or PEM, as the token road reads it; its bytes stay as the CA signed them.
        X509_free(endUserCertificate);
        // Nulled at once, because the early return below would otherwise leave a freed pointer for
        // releaseSoftwareKey to free again.
        endUserCertificate = nullptr;
        QCertificate certificate;
        if (list.isEmpty() || certificate.open(QByteArray::fromBase64(list.first()), formatDer) != 0)
        {
            logAt(LOG_ERROR,
                  QStringLiteral("Error loading end user certificate into memory. ") + openSslError());
            return 1;
        }
        // The member gets a copy of its own, which has to outlive the local certificate object and
        // is freed in releaseSoftwareKey.
        endUserCertificate = X509_dup(certificate.getX509());
        return endUserCertificate != nullptr ? 0 : 1;
    }
    sk_X509_pop_free(caStack, X509_free);
    caStack = sk_X509_new_null();
    if (caStack == nullptr)
    {
        logAt(LOG_ERROR, QStringLiteral("Error creating STACK_OF(X509) structure. ") + openSslError());
        return 1;
    }
    QCertificate user;
    user.open(endUserCertificate, nullptr);
    const IssuerChain chain(user, list);
    logChainLeftovers(chain);
    for (QCertificate certificate : chain.certificates())
    {
        X509* copy = X509_dup(certificate.getX509());
        // The stack takes ownership only if the push succeeds, so a copy that was not taken is
        // freed here; X509_free accepts the null of a failed copy. One lost CA certificate is
        // logged and the others are still added.
        if (copy == nullptr || sk_X509_push(caStack, copy) <= 0)
        {
            logAt(LOG_DEBUG, QStringLiteral("Error: ") + openSslError());
            X509_free(copy);
        }
    }
    // The note is made only when the server sent CA certificates that do not complete the chain.
    // An empty list leaves it empty, and reportStored then has nothing to add.
    if (!chain.isComplete() && !list.isEmpty())
        softwareNote = incompleteChainText(chain);
    return 0;
}

// Returns 0 when the file is written, 1 when no PKCS #12 could be made, and fileNotWritten when
// only the file failed. The first two release the key and the certificates. The third keeps them,
// since storeCertificatesAgain needs them.
CK_ULONG Features::storeCertificates_UNIX(QString passPKCS12)
{
    LogScope scope(logCategory, "storeCertificates_UNIX", className);
    if (privateKey == nullptr || endUserCertificate == nullptr)
    {
        // Nothing to write: the key or the certificate never came, or the key was discarded.
        logAt(LOG_ERROR,
              QStringLiteral("Error generating a valid PKCS12 certificate. Error = no key or certificate"));
        releaseSoftwareKey();
        return 1;
    }
    logAt(LOG_DEBUG, QStringLiteral("Key's type: %1").arg(EVP_PKEY_get_base_id(privateKey)));
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(endUserCertificate), subject, sizeof subject);
    logAt(LOG_DEBUG, QStringLiteral("Certificate Name = %1").arg(QString::fromUtf8(subject)));

    QByteArray password = passPKCS12.toLocal8Bit();
    const QByteArray friendlyName = cn.toLocal8Bit();
    PKCS12* pkcs12 = nullptr;
    if (!softwareKeyMismatch)
    {
        // With both a key and a certificate given, PKCS12_create ties them together and refuses a
        // pair that does not match, which is why a mismatch takes the other branch. The zeros
        // choose the library's default algorithms and iteration counts and set no key usage.
        pkcs12 = PKCS12_create(password.constData(), friendlyName.constData(), privateKey, endUserCertificate,
                               caStack, 0, 0, 0, 0, 0);
    }
    else
    {
        // The certificate does not belong to the key: both go in, neither tied to the other.
        STACK_OF(X509)* all = sk_X509_new_null();
        // The list only borrows its certificates: they still belong to endUserCertificate and
        // caStack, so sk_X509_free below frees the list and not its entries. With two CA
        // certificates it holds three. Without a caStack the count is -1 and the loop does not
        // run.
        bool listed = all != nullptr && sk_X509_push(all, endUserCertificate) > 0;
        for (int i = 0; listed && i < sk_X509_num(caStack); ++i)
            listed = sk_X509_push(all, sk_X509_value(caStack, i)) > 0;
        if (listed)
            pkcs12 = PKCS12_create(password.constData(), friendlyName.constData(), privateKey, nullptr, all,
                                   0, 0, 0, 0, 0);
        sk_X509_free(all);
    }
    // Overwrites the byte copy of the password once the library has used it. It has to stay after
    // both PKCS12_create calls, which read from this buffer.
    OPENSSL_cleanse(password.data(), size_t(password.size()));
    QByteArray der;
    if (pkcs12 != nullptr)
        der = derOf(pkcs12);
    PKCS12_free(pkcs12);
    // Covers both a PKCS12_create that failed and an encoding that gave no bytes. Another folder
    // would not help against either, so the key is released and no further try is offered.
    if (der.isEmpty())
    {
        logAt(LOG_ERROR,
              QStringLiteral("Error generating a valid PKCS12 certificate. Error = ") + openSslError());
        releaseSoftwareKey();
        return 1;
    }
    // Neither the folder nor the name change here: a failed file is tried again in
    // another folder under the same name.
    const QString path = folderPath + SoftwareKeyFile::fileName(cn);
    // The path is a plain join, with no separator added between folderPath and the file name.
    logAt(LOG_DEBUG, QStringLiteral("Folder Path and name P12 file - %1").arg(path));
    QString reason;
    const SoftwareKeyFile::Written written = SoftwareKeyFile::writeNew(path, der, &reason);
    // A refused folder, a name already taken or a full disk: the box names what happened.
    notWrittenText =
        tr("Your digital ID could not be written to \"%1\": %2.").arg(QDir::toNativeSeparators(path), reason);
    // Neither of the two returns below releases anything: the key exists nowhere else yet, and the
    // next try has to find it in place.
    if (written == SoftwareKeyFile::Written::NotCreated)
    {
        logAt(LOG_ERROR,
              QStringLiteral("Error cant open pkcs12 certificate file for writing (permission). Error = ") +
                  reason);
        return fileNotWritten;
    }
    if (written == SoftwareKeyFile::Written::NotWritten)
    {
        logAt(LOG_ERROR, QStringLiteral("Error writing PKCS12 certificate. Error = ") + reason);
        return fileNotWritten;
    }
    logAt(LOG_DEBUG, QStringLiteral("Writing PKCS12 certificate SUCCESSFULLY."));
    writtenPath = path;
    if (!softwareKeyMismatch)
        emit updateMainStatus(
            tr("The process finished successfully. Your p12 file is in the path that you have chosen."));
    releaseSoftwareKey();
    return 0;
}

// The free functions used here accept null and each pointer is nulled after it, so this can be
// called at any point of the software road and more than once. The stack is freed together with
// the certificates it owns, and BN_clear_free overwrites the number before freeing it.
void Features::releaseSoftwareKey()
{
    X509_free(endUserCertificate);
    endUserCertificate = nullptr;
    EVP_PKEY_free(privateKey);
    privateKey = nullptr;
    sk_X509_pop_free(caStack, X509_free);
    caStack = nullptr;
    BN_clear_free(exponent);
    exponent = nullptr;
}

// Builds the certificate request for the pair on the token: the public key is read from it, the
// names come from the order, and the token signs the result. A lost login starts the whole
// function again, since nothing has been written or sent before the final signal.
void Features::getCertificateHW()
{
    LogScope scope(logCategory, "getCertificateHW", className);
    // A token taken out (or put back) since the key-pair step: its session is gone.
    const auto unreadable = [this](quint32 rv, const QString& text)
    {
        emit messageDialogQuint32((tokenRemoved(rv)
                                       ? tr("The token was removed during the enrolment (0x%1). Start "
                                            "the enrolment again with the token in its reader.")
                                       : text) +
                                      leftPairNote(),
                                  rv);
        emit closeThatWindow();
    };
    QByteArray keyModulus;
    quint32 read = readBytes(pkcsManager, hSession, hPublicKey, CKA_MODULUS, &keyModulus);
    if (read != 0 && awaitLogin(read, [this] { getCertificateHW(); }))
        return;
    if (read != 0)
    {
        logAt(LOG_WARN, QStringLiteral("Error when trying to find the value of the MODULUS."));
        unreadable(read, tr("Cannot read contents of the 'modulus' object (0x%1). Please contact your RA."));
        return;
    }
    logAt(LOG_DEBUG, QStringLiteral("Get attribute value of the modulus. Modulus = %1").arg(CKA_MODULUS));
    QByteArray publicExponent;
    read = readBytes(pkcsManager, hSession, hPublicKey, CKA_PUBLIC_EXPONENT, &publicExponent);
    if (read != 0 && awaitLogin(read, [this] { getCertificateHW(); }))
        return;
    if (read != 0)
    {
        logAt(LOG_WARN, QStringLiteral("Error when trying to find the value of the PUBLIC EXPONENT."));
        unreadable(read, tr("Cannot read contents of the 'exponent' object (0x%1). Please contact your RA."));
        return;
    }
    try
    {
        certlib::PKCS10Request request;
        fillNames(request, drmList, LOG_DEBUG);
        logAt(LOG_DEBUG,
              QStringLiteral("Value of exponent = ") + QString::fromLatin1(publicExponent.toHex()));
        logAt(LOG_DEBUG, QStringLiteral("Size of exponent = %1").arg(publicExponent.size()));
        request.SetPublicKey(binString(keyModulus), binString(publicExponent));
        // These are the exact bytes the signature covers. The names and the public key must be set
        // before this call and not changed after it, or the signature would no longer fit the
        // request.
        const QByteArray info = byteArray(request.GetCertificationRequestInfo());
        logAt(LOG_DEBUG, QStringLiteral("Data to sign =") + QString::fromLatin1(info.toBase64()));
        logAt(LOG_DEBUG, QStringLiteral("Size data to sign = %1").arg(info.size()));
        if (hSession == 0)
        {
            emit messageError(tr("Failed! Session not open."));
            emit closeThatWindow();
            return;
        }
        CK_SESSION_INFO sessionInfo{};
        pkcsManager->getSessionInfo(hSession, &sessionInfo);
        quint32 signRv = 0;
        // The token gets the whole data and not a digest, because CKM_SHA1_RSA_PKCS does both the
        // hashing and the padding. An empty result is the sign of failure, and signRv tells the
        // reason.
        const std::string signature =
            pkcsManager->sign(hSession, sessionInfo.slotID, hPrivateKey, info.toStdString(),
                              CKM_SHA1_RSA_PKCS, std::string(), &signRv);
        if (signature.empty())
        {
            logAt(LOG_ERROR, QStringLiteral("The signature is wrong (0x%1)").arg(hex(signRv)));
            // The same request is signed again after the new login.
            if (awaitLogin(signRv, [this] { getCertificateHW(); }))
                return;
            // The token's answer, not the RA's matter.
            if (signRv == 0)
            {
                emit messageError(tr("The token gave no signature for your certificate request."));
                emit closeThatWindow();
                return;
            }
            // The step is named together with its cause where there is a text for it. As above,
            // the code is not put in here, since unreadable passes it along.
            const QString said =
                FailureCause::sentence(tr("Signing your certificate request on the token failed"),
                                       FailureCause::of(pkcsManager, slotID, signRv));
            unreadable(signRv, said.isEmpty()
                                   ? tr("Signing your certificate request on the token failed (0x%1).")
                                   : said);
            return;
        }
        const QByteArray signatureBytes = QByteArray::fromStdString(signature);
        logAt(LOG_DEBUG,
              QStringLiteral("Signature BASE64 = ") + QString::fromLatin1(signatureBytes.toBase64()));
        // The algorithm named in the request must be the one the token signed with, SHA-1 with
        // RSA. A change of the mechanism needs a change of these bytes too.
        request.SetSignature(certlib::CBinString(sha1WithRsa, sizeof sha1WithRsa), binString(signatureBytes));
        const QByteArray der = byteArray(request.GetCertificationRequest());
        logRequest(der);
        CK_TOKEN_INFO info_{};
        pkcsManager->getTokenInfo(slotID, &info_);
        emit connectQuandel(der, orderID, info_);
    }
    catch (const std::exception& e)
    {
        // A bad order item or an encoding failure: the request cannot be sent, and the
        // workflow must not wait for it.
        logAt(LOG_ERROR, QStringLiteral("Error try generating P10 ") + QString::fromUtf8(e.what()));
        emit messageError(QString::fromUtf8(e.what()));
        emit closeThatWindow();
    }
}

// Makes a key in memory and a request signed with it. After the signal the key stays in privateKey
// until the certificates arrive and storeCertificates_UNIX has written it to a file. Each failure
// on the way releases it and closes the workflow.
void Features::generateKeyPairSW_UNIX()
{
    LogScope scope(logCategory, "generateKeyPairSW_UNIX", className);
    // A run before may have left its key; this order gets a new one.
    releaseSoftwareKey();
    // Common end for failures of OpenSSL: the details go to the log, the user gets a general text.
    // The line is complete before the call, so reading the error queue comes before anything is
    // released.
    const auto fail = [this](const QString& line)
    {
        logAt(LOG_ERROR, line);
        releaseSoftwareKey();
        emit messageError(tr("Error in OpenSSL Library"));
        emit closeThatWindow();
    };
    exponent = BN_new();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (exponent == nullptr || ctx == nullptr)
    {
        // Frees the context that may have been made although the exponent failed; null is
        // accepted. The exponent is a member and is freed through fail.
        EVP_PKEY_CTX_free(ctx);
        fail(QStringLiteral("Error in initalization of the variables = ") + openSslError());
        return;
    }
    // The chain stops at the first call that fails. The size and the exponent can be set only
    // after EVP_PKEY_keygen_init, and EVP_PKEY_keygen makes a new key object because
    // releaseSoftwareKey has left privateKey null. RSA_F4 is 65537.
    const bool generated = BN_set_word(exponent, RSA_F4) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
                           EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, keySize) == 1 &&
                           EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent) == 1 &&
                           EVP_PKEY_keygen(ctx, &privateKey) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!generated)
    {
        fail(QStringLiteral("rsa_generate_private_key: key generation failed = ") + openSslError());
        return;
    }
    logAt(LOG_DEBUG, QStringLiteral("rsa_generate_private_key: key generation was accept SUCCESSFULLY."));
    // The context took a copy of the exponent (the set1 call), so the member is no longer needed.
    // The value sent in the request is read back from the key itself.
    BN_clear_free(exponent);
    exponent = nullptr;

    const QByteArray n = keyNumber(privateKey, OSSL_PKEY_PARAM_RSA_N);
    const QByteArray e = keyNumber(privateKey, OSSL_PKEY_PARAM_RSA_E);
    logAt(LOG_DEBUG, QStringLiteral("Modulus = ") + QString::fromLatin1(n.toBase64()));
    logAt(LOG_DEBUG, QStringLiteral("Public Exponent = ") + QString::fromLatin1(e.toBase64()));
    QByteArray der;
    try
    {
        certlib::PKCS10Request request;
        logAt(LOG_TRACE, QStringLiteral("Created object pkcs10Request."));
        fillNames(request, drmList, LOG_TRACE);
        logAt(LOG_TRACE, QStringLiteral("Set public key in pkcs10 object."));
        request.SetPublicKey(binString(n), binString(e));
        const certlib::CBinString info = request.GetCertificationRequestInfo();
        logAt(LOG_DEBUG, QStringLiteral("Size data to sign = %1").arg(info.Length()));
        logAt(LOG_DEBUG, QStringLiteral("The data will sign with private key."));

        // SHA-1 with RSA PKCS #1 v1.5, the signature as long as the modulus.
        QByteArray signature(EVP_PKEY_get_size(privateKey), '\0');
        // Goes in as the room in the buffer and comes back as the length written. A 2048-bit key
        // gives 256 for both, and the buffer is then cut to what was written.
        size_t length = size_t(signature.size());
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        const bool signedInfo = md != nullptr &&
                                EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, privateKey) == 1 &&
                                EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()),
                                               &length, info, info.Length()) == 1;
        EVP_MD_CTX_free(md);
        // The context is already freed on both ways. This return leaves through fail, so the key
        // goes too and no request is sent.
        if (!signedInfo)
        {
            fail(QStringLiteral("Problem with hash build or The hash has not been signed."));
            return;
        }
        signature.resize(int(length));
        logAt(LOG_DEBUG, QStringLiteral("The hash was generated and signed SUCCESSFULLY."));
        logAt(LOG_DEBUG, QStringLiteral("Signature = ") + QString::fromLatin1(signature.toBase64()));
        logAt(LOG_DEBUG, QStringLiteral("SignatureLen = %1").arg(signature.size()));
        request.SetSignature(certlib::CBinString(sha1WithRsa, sizeof sha1WithRsa), binString(signature));
        logAt(LOG_DEBUG, QStringLiteral("Get PKCS10 request."));
        der = byteArray(request.GetCertificationRequest());
    }
    catch (const std::exception& error)
    {
        // The order's items do not make a request: nothing to send, no key to keep.
        logAt(LOG_ERROR, QStringLiteral("Error try generating P10 ") + QString::fromUtf8(error.what()));
        releaseSoftwareKey();
        emit messageError(QString::fromUtf8(error.what()));
        emit closeThatWindow();
        return;
    }
    logRequest(der);
    logAt(LOG_INFO, QStringLiteral("Waiting...Get certificates."));
    // The request goes out while privateKey stays behind: getCertificateSW_UNIX checks the
    // returned certificate against it. Starting another generation before that would replace the
    // key and leave that certificate without its match.
    emit SESW_UNIX_p10(der, orderID);
}
