// The one object through which the program reaches tokens: slots, tokens,
// sessions, login and PINs over the library binding. It keeps no session or
// slot state of its own, only which sessions it saw logged in (to tell a login
// that ended under the program); yes/no answers are 0 for yes, 1 for no, or
// the library's error code.
#pragma once

#include "QPKCS.h"

#include <QByteArray>
#include <QSet>
#include <QVariant>
#include <QVector>

#include <mutex>
#include <string>

class QACertificate;
class QCertificate;
class QDigitalID;
class QSystemCertificate;
class QSystemACertificate;

class QPKCSManager : public QPKCS
{
    Q_OBJECT

  public:
    QPKCSManager();
    // The certificate cache goes before the library binding.
    ~QPKCSManager() override;

    quint32 getInfo(CK_INFO* info);
    quint32 getSlotList(bool tokenPresent, QVector<CK_SLOT_ID>* slotList);
    quint32 getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info);
    quint32 getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info);
    quint32 waitForSlotEvent(CK_SLOT_ID* slotID);

    quint32 openSession(CK_SLOT_ID slotID, CK_SESSION_HANDLE* session);
    // Whether the slot's token opens read-write sessions: a security officer logs in only in one,
    // so without them no PUK can be used.
    bool opensReadWrite(CK_SLOT_ID slotID);
    quint32 closeSession(CK_SESSION_HANDLE session);
    quint32 closeAllSessions(CK_SLOT_ID slotID);
    quint32 getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info);
    CK_SLOT_ID sessionSlotID(CK_SESSION_HANDLE session);
    quint32 loggedIn(CK_SESSION_HANDLE session, CK_USER_TYPE userType);
    // Whether the session's user login, seen here, read as gone at the last look without a logout
    // of the program's own (another program changed the PIN, the PIN time-out passed).
    bool loginEnded(CK_SESSION_HANDLE session);

    quint32 login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const QString& pin);
    quint32 logout(CK_SESSION_HANDLE session);
    quint32 initPIN(CK_SESSION_HANDLE session, const QString& pin);
    quint32 setPIN(CK_SESSION_HANDLE session, const QString& oldPin, const QString& newPin);
    quint32 setPIN(CK_SLOT_ID slotID, CK_USER_TYPE userType, const QString& oldPin, const QString& newPin);

    quint32 tokenPresent(CK_SLOT_ID slotID);
    quint32 sessionExist(CK_SESSION_HANDLE session);

    // Objects, attributes and key look-up. Lists are appended to; a handle of 0 means none.
    quint32 findObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                        QVector<CK_OBJECT_HANDLE>* objects);
    quint32 findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                        CK_ULONG* count);
    quint32 findObjectsByClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, bool publicOnly,
                               QVector<CK_OBJECT_HANDLE>* objects);
    quint32 findObjectsByAccess(CK_SESSION_HANDLE session, bool publicOnly,
                                QVector<CK_OBJECT_HANDLE>* objects);
    quint32 getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                              CK_ULONG count);
    quint32 getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                              QVariant* value);
    quint32 getObjectHandle(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_OBJECT_HANDLE* object);
    quint32 getAttributeForFirstObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                                       CK_ATTRIBUTE_TYPE type, QVariant* value);
    quint32 findCertificate(const QByteArray& digest, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* object,
                            CK_OBJECT_CLASS objectClass);
    CK_OBJECT_HANDLE findKeyCerificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
    CK_OBJECT_HANDLE findCertificateKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate);
    CK_OBJECT_HANDLE getPublicKey(CK_SESSION_HANDLE session, const QByteArray& modulus);
    CK_OBJECT_HANDLE getPrivateKey(CK_SESSION_HANDLE session, const QByteArray& modulus);
    quint32 importPublicKey(CK_SESSION_HANDLE session, const QByteArray& modulus, const QByteArray& exponent,
                            CK_OBJECT_HANDLE* object);
    quint32 verify_signature();

    // Mechanisms, signing, digests and key pairs.
    quint32 getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
    bool IsMechanismSupported(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_FLAGS flags);
    static QString getMechanismName(CK_MECHANISM_TYPE type);
    quint32 generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                            CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                            CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
    quint32 generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, const QString& label,
                            const QString& subject, int bits, CK_OBJECT_HANDLE* publicKey,
                            CK_OBJECT_HANDLE* privateKey, const QByteArray& id = QByteArray());
    quint32 signInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    quint32 signUpdate(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length);
    quint32 signFinal(CK_SESSION_HANDLE session, CK_BYTE* signature, CK_ULONG* length);
    quint32 sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
                 CK_ULONG* signatureLength);
    // The signature, or empty on any failure (one ERROR line); `result` takes the code of the
    // call that failed (0 when none did and still no signature came).
    std::string sign(CK_SESSION_HANDLE session, CK_SLOT_ID slotID, CK_OBJECT_HANDLE key,
                     const std::string& data, CK_MECHANISM_TYPE type, const std::string& parameter,
                     quint32* result = nullptr);
    // The digest, or empty on any failure.
    std::string Digest(CK_SESSION_HANDLE session, const std::string& data, CK_MECHANISM_TYPE type,
                       const std::string& parameter);

    // The token certificate cache (QPKCSManagerCertificates.cpp). Records are kept in slot
    // order; look-ups hand out the cache's own records, enumerateCertificates copies.
    quint32 cacheCertificates(CK_SLOT_ID slotID, int status, CK_TOKEN_INFO* tokenInfo = nullptr);
    quint32 enumerateCertificates(QVector<QSystemCertificate*>* list);
    void findCACertificate(QSystemCertificate* record, QVector<QSystemCertificate*>& chain);
    void findCACertificate(QSystemACertificate* record, QVector<QSystemCertificate*>& chain);
    QSystemCertificate* findCertificate(const QByteArray& sha1);
    // Holds the cache still while a caller works with the records it handed out.
    std::unique_lock<std::recursive_mutex> lockCertificateCache()
    {
        return std::unique_lock<std::recursive_mutex>(cacheMutex);
    }

    // Writing to a token (QPKCSManagerTokenObjects.cpp): after every success the slot's
    // certificate cache is read again. 0x80001005 and 0x80001011 mean already there.
    quint32 importCertificate(CK_SESSION_HANDLE session, QCertificate* certificate, const QString& label,
                              bool importCA, bool updateCache, CK_OBJECT_HANDLE* object);
    quint32 importDigitalID(CK_SESSION_HANDLE session, QDigitalID* digitalID, const QString& label,
                            bool importCA);
    quint32 importAttrCertificate(CK_SESSION_HANDLE session, QACertificate* attributeCertificate,
                                  const QString& label, bool updateCache, CK_OBJECT_HANDLE* object);
    quint32 initToken(CK_SLOT_ID slotID, const QString& soPin, const QString& label);
    quint32 initToken(CK_SLOT_ID slotID, const QString& soPin, const QString& label, const QString& userPin);
    quint32 setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                              CK_ULONG count);
    quint32 destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    quint32 deleteCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate);
    // The token contents report (QPKCSManagerDump.cpp).
    quint32 dumpTokenObjects(CK_SESSION_HANDLE session, const QString& fileName);

  signals:
    void slotsChanged(CK_ULONG slotID, int status);

  private:
    void forgetLogins();

    // Sessions seen logged in as the user, and those whose login ended since.
    std::mutex loginsMutex;
    QSet<CK_SESSION_HANDLE> userLoginsSeen;
    QSet<CK_SESSION_HANDLE> userLoginsEnded;
    // The GUI thread reads the cache while the worker's object operations refresh it.
    std::recursive_mutex cacheMutex;
    QVector<QSystemCertificate*> certificateCache;
};
