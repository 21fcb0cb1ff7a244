// The token manager's mechanisms, signing, digests and key-pair generation.
#include "QPKCSManager.h"

#include "Log.h"
#include "ResultCodes.h"

#include <algorithm>
#include <vector>

namespace
{
const int logCategory = 8;
const char* const className = "QPKCSManager";

// The DER start of a PKCS #1 v1.5 DigestInfo for SHA-1.
const char sha1DigestInfoPrefix[] = "\x30\x21\x30\x09\x06\x05\x2B\x0E\x03\x02\x1A\x05\x00\x04\x14";
// Counted by hand because the prefix contains a zero byte, where strlen would stop, and sizeof
// would add the literal's terminator.
const size_t sha1DigestInfoPrefixLength = 15;
const size_t sha1Length = 20;

// The mechanism points into the parameter string and does not copy it, so the string must outlive
// the mechanism and stay unchanged meanwhile. The non-const reference also keeps a temporary from
// being passed. An empty parameter becomes a null pointer with length 0.
CK_MECHANISM mechanismOf(CK_MECHANISM_TYPE type, std::string& parameter)
{
    return CK_MECHANISM{type, parameter.empty() ? nullptr : &parameter[0], CK_ULONG(parameter.size())};
}

// The PKCS #11 calls take non-const byte pointers, which is why the callers work on their own
// copies of const input. The pointer holds until the string is changed.
CK_BYTE* bytesOf(std::string& data)
{
    return reinterpret_cast<CK_BYTE*>(&data[0]);
}

void logSignError(quint32 rv)
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << QStringLiteral("Error signing the data (0x%1)").arg(resultCodeText(rv));
}
} // namespace

quint32 QPKCSManager::getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    LogScope scope(logCategory, "getMechanismInfo", className);
    return C_GetMechanismInfo(slotID, type, info);
}

// Looks for the type in the slot's mechanism list and then, if flags are given, requires every one
// of them: asking for CKF_SIGN and CKF_VERIFY fails on a mechanism that only signs. Flags of 0 ask
// for mere presence. A library error on the way counts as not supported.
bool QPKCSManager::IsMechanismSupported(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_FLAGS flags)
{
    LogScope scope(logCategory, "IsMechanismSupported", className);
    CK_ULONG count = 0;
    if (C_GetMechanismList(slotID, nullptr, &count) != 0 || count == 0)
        return false;
    // The first call gave only the count; the second takes that count as the capacity of the list
    // and overwrites it with the number of entries.
    std::vector<CK_MECHANISM_TYPE> list(count, 0);
    if (C_GetMechanismList(slotID, list.data(), &count) != 0)
        return false;
    // Only what was allocated: a count grown since the first call names no more.
    const auto end = list.begin() + long(std::min<CK_ULONG>(count, list.size()));
    if (std::find(list.begin(), end, type) == end)
        return false;
    if (flags == 0)
        return true;
    CK_MECHANISM_INFO info{};
    return C_GetMechanismInfo(slotID, type, &info) == 0 && (info.flags & flags) == flags;
}

// Passes the caller's templates through unchanged; the overload below builds its own for a key
// pair stored on the token.
quint32 QPKCSManager::generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                      CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                                      CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                                      CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    LogScope scope(logCategory, "generateKeyPair", className);
    return C_GenerateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount,
                             publicKey, privateKey);
}

// Creates both keys as token objects, so they outlast the session. The private key is marked
// private and sensitive, which means the token will not reveal its secret parts in plain form.
quint32 QPKCSManager::generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, const QString& label,
                                      const QString& subject, int bits, CK_OBJECT_HANDLE* publicKey,
                                      CK_OBJECT_HANDLE* privateKey, const QByteArray& id)
{
    LogScope scope(logCategory, "generateKeyPair", className);
    // The templates store pointers, not copies, so these byte arrays and the locals below must
    // stay alive and unchanged until C_GenerateKeyPair returns.
    QByteArray labelBytes = label.toUtf8();
    QByteArray subjectBytes = subject.toUtf8();
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << QStringLiteral(" Key pair 'Subject' value = %1").arg(subject);
    CK_MECHANISM mechanism = {type, nullptr, 0};
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG modulusBits = CK_ULONG(bits);
    const CK_ATTRIBUTE label_ = {CKA_LABEL, labelBytes.data(), CK_ULONG(labelBytes.size())};
    const CK_ATTRIBUTE subject_ = {CKA_SUBJECT, subjectBytes.data(), CK_ULONG(subjectBytes.size())};
    const CK_ATTRIBUTE bits_ = {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits};
    QByteArray idBytes = id;
    const CK_ATTRIBUTE id_ = {CKA_ID, idBytes.data(), CK_ULONG(idBytes.size())};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_ENCRYPT, &yes, sizeof yes},
                                     label_,
                                     subject_,
                                     bits_,
                                     id_};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      label_,
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SENSITIVE, &yes, sizeof yes},
                                      {CKA_DECRYPT, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      subject_,
                                      bits_,
                                      {CKA_UNWRAP, &yes, sizeof yes},
                                      id_};
    // The ID goes last, and only when there is one.
    const CK_ULONG withId = id.isEmpty() ? 0 : 1;
    // The public template has 7 entries before the ID and the private one 10, so with an ID the
    // counts are 8 and 11. A new attribute must go in before id_ and raise the matching number, or
    // the last entry is cut off.
    const quint32 rv = C_GenerateKeyPair(session, &mechanism, publicTemplate, 7 + withId, privateTemplate,
                                         10 + withId, publicKey, privateKey);
    if (rv == 0 && logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "The key pair was generated successfully.";
    return rv;
}

// Opens a signing operation on the session. It is followed either by one sign call with all the
// data, or by signUpdate for each part and then signFinal.
quint32 QPKCSManager::signInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    LogScope scope(logCategory, "signInit", className);
    return C_SignInit(session, mechanism, key);
}

quint32 QPKCSManager::signUpdate(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length)
{
    LogScope scope(logCategory, "signUpdate", className);
    return C_SignUpdate(session, part, length);
}

// Ends the operation begun by signInit. As the library defines it, a null signature only asks for
// the length and keeps the operation open.
quint32 QPKCSManager::signFinal(CK_SESSION_HANDLE session, CK_BYTE* signature, CK_ULONG* length)
{
    LogScope scope(logCategory, "signFinal", className);
    return C_SignFinal(session, signature, length);
}

quint32 QPKCSManager::sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
                           CK_ULONG* signatureLength)
{
    LogScope scope(logCategory, "sign", className);
    return C_Sign(session, data, length, signature, signatureLength);
}

// Signs the data in one go and returns the raw signature, which may contain zero bytes. Each
// failure path returns an empty string, so callers need to test for that. The steps are an
// optional hash on the token, signInit, a C_Sign call for the length and a second one for the
// signature.
std::string QPKCSManager::sign(CK_SESSION_HANDLE session, CK_SLOT_ID slotID, CK_OBJECT_HANDLE key,
                               const std::string& data, CK_MECHANISM_TYPE type, const std::string& parameter,
                               quint32* result)
{
    LogScope scope(logCategory, "sign", className);
    quint32 ignored = 0;
    // Binds rv to the caller's variable when there is one, so later assignments to rv report
    // straight to the caller.
    quint32& rv = result != nullptr ? *result : ignored;
    rv = 0;
    std::string bytes = data;
    std::string mechanismParameter = parameter;
    CK_MECHANISM mechanism = mechanismOf(type, mechanismParameter);
    // A token that only signs pre-hashed data: hash on the token, sign the DigestInfo.
    if (type == CKM_SHA1_RSA_PKCS && parameter.empty() &&
        !IsMechanismSupported(slotID, CKM_SHA1_RSA_PKCS, CKF_SIGN) &&
        IsMechanismSupported(slotID, CKM_RSA_PKCS, CKF_SIGN) &&
        IsMechanismSupported(slotID, CKM_SHA_1, CKF_DIGEST))
    {
        // Has to finish before signInit, as it runs its own digest operation on the same session.
        const std::string digest = Digest(session, data, CKM_SHA_1, std::string());
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "Digest = "
                               << QString::fromLatin1(QByteArray::fromStdString(digest).toHex());
        // Without a whole digest the prefix alone would be signed as if it were one.
        if (digest.size() != sha1Length)
        {
            if (logLevel() <= LOG_ERROR)
                LogLine(LOG_ERROR) << QStringLiteral(
                    "Error signing the data: the token gave no SHA-1 digest");
            return std::string();
        }
        // The signed block is 15 prefix bytes plus 20 digest bytes, 35 in all. CKM_RSA_PKCS adds
        // the padding but no hash and no DigestInfo, so both must already be in the data.
        bytes = std::string(sha1DigestInfoPrefix, sha1DigestInfoPrefixLength) + digest;
        mechanism = CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0};
    }
    rv = signInit(session, &mechanism, key);
    if (rv != 0)
    {
        if (logLevel() <= LOG_ERROR)
            LogLine(LOG_ERROR)
                << QStringLiteral("Error signing the data in signInit (0x%1)").arg(resultCodeText(rv));
        return std::string();
    }
    // With a null signature C_Sign reports the length and leaves the operation active, so the
    // second call needs no new signInit.
    CK_ULONG length = 0;
    rv = C_Sign(session, bytesOf(bytes), CK_ULONG(bytes.size()), nullptr, &length);
    if (rv != 0 || length == 0)
    {
        logSignError(rv);
        return std::string();
    }
    std::string signature(length, '\0');
    // Goes in as the size of the buffer and comes back as the number of bytes written; length
    // keeps the original size for the check below.
    CK_ULONG returned = length;
    rv = C_Sign(session, bytesOf(bytes), CK_ULONG(bytes.size()), bytesOf(signature), &returned);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << QStringLiteral("Sign (0x%1)").arg(resultCodeText(rv));
    // A length beyond the buffer would only be padding: a failure, as the library broke its word.
    if (rv == 0 && returned > length)
        rv = CKR_BUFFER_TOO_SMALL;
    if (rv != 0)
    {
        logSignError(rv);
        return std::string();
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Size Sign Before Rezise = " << int(signature.size());
    // The first length may be an upper bound: if it was 72 and 70 bytes were written, the two
    // trailing zero bytes must not stay in the signature.
    signature.resize(returned);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Size Sign After Resize = " << int(signature.size());
    return signature;
}

// Hashes the data on the token with the same length-then-value pair of calls as sign. An empty
// string stands for failure, whichever step failed; sign relies on this when it compares the size
// with sha1Length.
std::string QPKCSManager::Digest(CK_SESSION_HANDLE session, const std::string& data, CK_MECHANISM_TYPE type,
                                 const std::string& parameter)
{
    LogScope scope(logCategory, "Digest", className);
    std::string bytes = data;
    std::string mechanismParameter = parameter;
    CK_MECHANISM mechanism = mechanismOf(type, mechanismParameter);
    const quint32 init = C_DigestInit(session, &mechanism);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Size data to sign = " << int(data.size());
    if (init != 0)
        return std::string();
    CK_ULONG length = 0;
    if (C_Digest(session, bytesOf(bytes), CK_ULONG(bytes.size()), nullptr, &length) != 0 || length == 0)
        return std::string();
    std::string digest(length, '\0');
    CK_ULONG returned = length;
    // A length beyond the buffer is refused, since resize would otherwise fill the digest up with
    // zero bytes.
    if (C_Digest(session, bytesOf(bytes), CK_ULONG(bytes.size()), bytesOf(digest), &returned) != 0 ||
        returned > length)
        return std::string();
    digest.resize(returned);
    return digest;
}
