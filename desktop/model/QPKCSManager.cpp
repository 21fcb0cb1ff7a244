/*
 * Wraps the library's slot, session, login and PIN calls so that callers pass Qt types and get
 * back the library's code, or 1 for a plain no. PINs travel through Utf8Secret, and labels go into
 * fixed fields padded with blanks. Two session sets under loginsMutex, fed by login and loggedIn,
 * let loginEnded tell a login that vanished from one the program ended. loginEnded does not ask
 * the library, so call loggedIn first for a fresh answer. The slot-level setPIN and the longer
 * initToken chain the single steps: open, log in, set the PIN, log out, close.
 */
#include "QPKCSManager.h"

#include "QSystemCertificate.h"

#include "Log.h"
#include "ResultCodes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace
{
const int logCategory = 8;
const char* const className = "QPKCSManager";

// A PIN's UTF-8 bytes for one library call, wiped when the call is over. An
// empty PIN still goes as a real pointer: the null form means the protected
// authentication path.
class Utf8Secret
{
  public:
    explicit Utf8Secret(const QString& text) : bytes(text.toUtf8()) {}
    ~Utf8Secret()
    {
        // A plain memset on a buffer about to be freed may be optimised away; OPENSSL_cleanse is
        // not.
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
    // A copy would share the QByteArray's buffer; data() in the destructor would then detach and
    // wipe a fresh duplicate, leaving the real bytes in memory.
    Utf8Secret(const Utf8Secret&) = delete;
    Utf8Secret& operator=(const Utf8Secret&) = delete;

    CK_UTF8CHAR_PTR data()
    {
        // The pointer leads into this object, so the object must outlive the library call.
        return bytes.isEmpty() ? &none : reinterpret_cast<CK_UTF8CHAR_PTR>(bytes.data());
    }
    // Counts bytes, not characters: the PIN "é1" has length 3.
    CK_ULONG length() const { return CK_ULONG(bytes.size()); }

  private:
    QByteArray bytes;
    CK_UTF8CHAR none = 0;
};

// The longest start of `text` that fits `size` bytes and ends on a whole character.
int utf8PrefixLength(const QByteArray& text, int size)
{
    // With size 32 and a two-byte "é" at bytes 31 and 32, n starts at 32, finds a continuation
    // byte there and steps back to 31, the lead byte, so 31 bytes are kept. Text that fits whole
    // skips the loop, as there is no byte at n to test.
    int n = qMin(size, text.size());
    while (n > 0 && n < text.size() && (quint8(text.at(n)) & 0xC0) == 0x80)
        --n;
    return n;
}
} // namespace

QPKCSManager::QPKCSManager() = default;

QPKCSManager::~QPKCSManager()
{
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    qDeleteAll(certificateCache);
    certificateCache.clear();
}

quint32 QPKCSManager::getInfo(CK_INFO* info)
{
    LogScope scope(logCategory, "getInfo", className);
    return C_GetInfo(info);
}

quint32 QPKCSManager::getSlotList(bool tokenPresent, QVector<CK_SLOT_ID>* slotList)
{
    LogScope scope(logCategory, "getSlotList", className);
    const CK_BBOOL present = tokenPresent ? CK_TRUE : CK_FALSE;
    CK_ULONG count = 0;
    // A null buffer asks for the count alone. With no slots the result is 0 and slotList stays
    // untouched.
    quint32 rv = C_GetSlotList(present, nullptr, &count);
    if (rv != 0 || count == 0)
        return rv;
    QVector<CK_SLOT_ID> read(static_cast<int>(count));
    // count goes in as the buffer's capacity and comes back as the number filled. If slots were
    // added since the first call, the library answers CKR_BUFFER_TOO_SMALL, and the caller gets
    // that code with slotList unchanged.
    rv = C_GetSlotList(present, read.data(), &count);
    if (rv != 0)
        return rv;
    // Never more than were allocated, whatever count the second call reports.
    for (CK_ULONG i = 0; i < count && i < CK_ULONG(read.size()); ++i)
        slotList->append(read.at(int(i)));
    return 0;
}

quint32 QPKCSManager::getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info)
{
    LogScope scope(logCategory, "getSlotInfo", className);
    return C_GetSlotInfo(slotID, info);
}

quint32 QPKCSManager::getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info)
{
    LogScope scope(logCategory, "getTokenInfo", className);
    const quint32 rv = C_GetTokenInfo(slotID, info);
    if (rv != CKR_TOKEN_NOT_RECOGNIZED)
        return rv;
    std::memset(info, 0, sizeof *info);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Token not recognized.";
    const QByteArray label = tr("Unknown Token").toUtf8();
    // PKCS#11 text fields are padded with blanks and have no terminator, so the blanks go in
    // first: "Unknown Token" takes 13 bytes and leaves 19. A longer translation is cut to fit.
    std::memset(info->label, ' ', sizeof info->label);
    std::memcpy(info->label, label.constData(), size_t(utf8PrefixLength(label, int(sizeof info->label))));
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memset(info->model, ' ', sizeof info->model);
    return 0;
}

quint32 QPKCSManager::waitForSlotEvent(CK_SLOT_ID* slotID)
{
    LogScope scope(logCategory, "waitForSlotEvent", className);
    // Flags of 0 make this block until some slot changes, so call it from a thread that may stall.
    return C_WaitForSlotEvent(0, slotID, nullptr);
}

quint32 QPKCSManager::openSession(CK_SLOT_ID slotID, CK_SESSION_HANDLE* session)
{
    LogScope scope(logCategory, "openSession", className);
    const quint32 rv = C_OpenSession(slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
    // A write-protected token opens read-only sessions only; its PINs still change in them.
    if (rv != CKR_TOKEN_WRITE_PROTECTED)
        return rv;
    return C_OpenSession(slotID, CKF_SERIAL_SESSION, nullptr, nullptr, session);
}

bool QPKCSManager::opensReadWrite(CK_SLOT_ID slotID)
{
    LogScope scope(logCategory, "opensReadWrite", className);
    CK_SESSION_HANDLE session = 0;
    if (openSession(slotID, &session) != 0)
        return false;
    CK_SESSION_INFO info{};
    // A successful open proves nothing, since openSession falls back to read-only and still
    // returns 0; the session's own flags decide.
    const bool readWrite = getSessionInfo(session, &info) == 0 && (info.flags & CKF_RW_SESSION) != 0;
    closeSession(session);
    return readWrite;
}

quint32 QPKCSManager::closeSession(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "closeSession", className);
    {
        // Forgotten before the close, because the library may reuse the handle and a new session
        // must not inherit old marks. The inner block frees the mutex before the token is called.
        std::lock_guard<std::mutex> guard(loginsMutex);
        userLoginsSeen.remove(session);
        userLoginsEnded.remove(session);
    }
    return C_CloseSession(session);
}

quint32 QPKCSManager::closeAllSessions(CK_SLOT_ID slotID)
{
    LogScope scope(logCategory, "closeAllSessions", className);
    // Rare (a token initialised or wiped): every session seen is forgotten, none lost its login.
    forgetLogins();
    return C_CloseAllSessions(slotID);
}

void QPKCSManager::forgetLogins()
{
    // Clears the marks for sessions on all slots; login and loggedIn put them back for sessions
    // still logged in.
    std::lock_guard<std::mutex> guard(loginsMutex);
    userLoginsSeen.clear();
    userLoginsEnded.clear();
}

quint32 QPKCSManager::getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info)
{
    LogScope scope(logCategory, "getSessionInfo", className);
    return C_GetSessionInfo(session, info);
}

CK_SLOT_ID QPKCSManager::sessionSlotID(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "sessionSlotID", className);
    CK_SESSION_INFO info{};
    return C_GetSessionInfo(session, &info) == 0 ? info.slotID : 0;
}

quint32 QPKCSManager::loggedIn(CK_SESSION_HANDLE session, CK_USER_TYPE userType)
{
    LogScope scope(logCategory, "loggedIn", className);
    CK_SESSION_INFO info{};
    const quint32 rv = C_GetSessionInfo(session, &info);
    if (rv != 0)
        return rv;
    const bool user = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
    {
        // The module reads a login it knows ended as gone at once: a session seen logged in that
        // reads public without our logout lost its login under the program.
        std::lock_guard<std::mutex> guard(loginsMutex);
        // Runs whichever userType was asked. For session 7, a login puts 7 in the seen set; the
        // first public reading moves it to the ended set; further public readings leave it there
        // until a login is seen again.
        if (user)
        {
            userLoginsSeen.insert(session);
            userLoginsEnded.remove(session);
        }
        else if (userLoginsSeen.remove(session) != 0)
            userLoginsEnded.insert(session);
    }
    switch (userType)
    {
    case CKU_USER:
        return user ? 0 : 1;
    case CKU_SO:
        return info.state == CKS_RW_SO_FUNCTIONS ? 0 : 1;
    default:
        return 1;
    }
}

quint32 QPKCSManager::login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const QString& pin)
{
    LogScope scope(logCategory, "login", className);
    if (logLevel() <= LOG_DEBUG)
    {
        LogLine(LOG_DEBUG) << "User Login";
        LogLine(LOG_DEBUG) << QStringLiteral("Session = %1").arg(session);
    }
    Utf8Secret bytes(pin);
    const quint32 rv = C_Login(session, userType, bytes.data(), bytes.length());
    // An already-logged-in answer counts too, because PKCS#11 shares a login among the program's
    // sessions on a token, so another session may have made it.
    if (userType == CKU_USER && (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN))
    {
        std::lock_guard<std::mutex> guard(loginsMutex);
        userLoginsSeen.insert(session);
        userLoginsEnded.remove(session);
    }
    return rv;
}

bool QPKCSManager::loginEnded(CK_SESSION_HANDLE session)
{
    std::lock_guard<std::mutex> guard(loginsMutex);
    return userLoginsEnded.contains(session);
}

quint32 QPKCSManager::logout(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "logout", className);
    // Our own logout: no login seen so far ended under the program.
    forgetLogins();
    // Called after the sets are emptied: in the other order, a loggedIn between the two steps
    // would take this logout for a lost login.
    return C_Logout(session);
}

quint32 QPKCSManager::initPIN(CK_SESSION_HANDLE session, const QString& pin)
{
    LogScope scope(logCategory, "initPIN", className);
    Utf8Secret bytes(pin);
    return C_InitPIN(session, bytes.data(), bytes.length());
}

quint32 QPKCSManager::setPIN(CK_SESSION_HANDLE session, const QString& oldPin, const QString& newPin)
{
    LogScope scope(logCategory, "setPIN", className);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "The PIN will be changed now.";
    Utf8Secret oldBytes(oldPin);
    Utf8Secret newBytes(newPin);
    return C_SetPIN(session, oldBytes.data(), oldBytes.length(), newBytes.data(), newBytes.length());
}

quint32 QPKCSManager::setPIN(CK_SLOT_ID slotID, CK_USER_TYPE userType, const QString& oldPin,
                             const QString& newPin)
{
    LogScope scope(logCategory, "setPIN", className);
    CK_SESSION_HANDLE session = 0;
    const quint32 opened = openSession(slotID, &session);
    if (opened != 0)
        return opened;
    const quint32 loginResult = login(session, userType, oldPin);
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << QStringLiteral("Login result (0x%1)").arg(resultCodeText(loginResult));
    quint32 result = loginResult;
    // An expired PIN is let through because changing it is the way out of that state. Other login
    // failures skip the change and are returned as they are.
    if (loginResult == 0 || loginResult == CKR_PIN_EXPIRED)
    {
        result = setPIN(session, oldPin, newPin);
        if (result != 0)
        {
            if (logLevel() <= LOG_ERROR)
                LogLine(LOG_ERROR)
                    << QStringLiteral("Error when doing set PIN (0x%1)").arg(resultCodeText(result));
        }
        else if (logLevel() <= LOG_DEBUG)
        {
            LogLine(LOG_DEBUG) << "Pin was set successfully";
        }
        // The codes of logout and closeSession are dropped, so result still tells how the PIN
        // change went.
        logout(session);
    }
    closeSession(session);
    return result;
}

quint32 QPKCSManager::initToken(CK_SLOT_ID slotID, const QString& soPin, const QString& label)
{
    LogScope scope(logCategory, "initToken", className);
    Utf8Secret pin(soPin);
    // A label longer than the field is cut at a whole character, never mid-sequence.
    const QByteArray text = label.toUtf8();
    CK_UTF8CHAR field[32];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, text.constData(), size_t(utf8PrefixLength(text, int(sizeof field))));
    // PKCS#11 refuses this while the program has a session open on the token, so close those
    // first.
    const quint32 rv = C_InitToken(slotID, pin.data(), pin.length(), field);
    if (rv == 0)
        cacheCertificates(slotID, 0x40);
    return rv;
}

quint32 QPKCSManager::initToken(CK_SLOT_ID slotID, const QString& soPin, const QString& label,
                                const QString& userPin)
{
    LogScope scope(logCategory, "initToken", className);
    quint32 rv = initToken(slotID, soPin, label);
    if (rv != 0)
        return rv;
    CK_SESSION_HANDLE session = 0;
    rv = openSession(slotID, &session);
    if (rv != 0)
        return rv;
    // Only the security officer can set the first user PIN, and only in a read-write session. A
    // failure from here on leaves the token initialised but without that PIN.
    rv = login(session, CKU_SO, soPin);
    if (rv == 0)
    {
        rv = initPIN(session, userPin);
        logout(session);
    }
    closeSession(session);
    return rv;
}

quint32 QPKCSManager::tokenPresent(CK_SLOT_ID slotID)
{
    LogScope scope(logCategory, "tokenPresent", className);
    CK_SLOT_INFO info{};
    const quint32 rv = C_GetSlotInfo(slotID, &info);
    if (rv != 0)
        return rv;
    return (info.flags & CKF_TOKEN_PRESENT) ? 0 : 1;
}

quint32 QPKCSManager::sessionExist(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "sessionExist", className);
    CK_SESSION_INFO info{};
    // Folds every error into 1, so a removed token and a closed session read alike. As 0 means
    // yes, a bare truth test on the result is reversed.
    return C_GetSessionInfo(session, &info) == 0 ? 0 : 1;
}
