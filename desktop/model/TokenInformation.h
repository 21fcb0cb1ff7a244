// One token's state as the program shows it: the texts and numbers of its
// CK_TOKEN_INFO, its PIN credentials, derived yes/no facts and a state code.
// Made for one slot, refreshed, read and deleted; never kept, never copied.
#pragma once

#include "Credentials.h"

#include <QList>
#include <QString>

class QJavaCardManager;
class QPKCSManager;

class TokenInformation
{
  public:
    TokenInformation(QPKCSManager* manager, QJavaCardManager* javaCardManager, CK_SLOT_ID slotID,
                     int tokenFlags);
    ~TokenInformation();
    TokenInformation(const TokenInformation&) = delete;
    TokenInformation& operator=(const TokenInformation&) = delete;

    void Clear();
    void Refresh(CK_SLOT_ID slotID);
    void Fill(CK_SLOT_ID slotID, CK_TOKEN_INFO tokenInfo);
    qint64 GetDaysPinStillValid();
    quint32 GetAppletInfo(CK_SLOT_ID slotID, quint32 infoType, void* buffer, quint32* length);

    bool isStateNoToken() const { return state == 0; }
    bool isStateUnreadable() const { return state == 1; }
    bool isStateReady() const { return state == 2; }
    bool isStateBlank() const { return state == 3; }
    bool isStateBlocked() const { return state == 4; }
    bool isStateCleared() const { return state == 5; }
    bool isStateNoInfo() const { return state == 6; }
    bool isStatePinExpired() const { return state == 7; }

    QPKCSManager* manager = nullptr;
    QJavaCardManager* javaCardManager = nullptr;
    QString label;
    QString manufacturerID;
    QString model;
    QString serialNumber;
    QString tokenLabel;
    bool modelNotC0 = true;
    bool model04 = false;
    bool fingerprintNotWritable = false;
    bool protectedAuthenticationPath = false;
    bool hasFingerprints = false;
    bool userPinProtectedPath = false;
    bool hasUserPinCredential = false;
    bool fingerprintsWritable = false;
    bool loginRequired = true;
    bool writeProtected = false;
    bool userPinCountLow = false;
    bool userPinFinalTry = false;
    bool userPinLocked = false;
    bool soPinCountLow = false;
    bool soPinFinalTry = false;
    bool userPinHasTimeout = false;
    bool soPinLocked = false;
    bool userPinToBeChanged = false;
    bool utilityModel = false;
    bool hasSignerPin = false;
    bool noUtilityLabel = true;
    bool modelPatternA = false;
    bool modelPatternB = false;
    bool initialized = false;
    bool userPinInitialized = false;
    bool filled = false;
    bool blocked = false;
    bool model18or19 = false;
    bool model19 = false;
    bool model33 = false;
    bool loginPossible = true;
    bool authKeyInitialized = false;
    CK_ULONG totalPublicMemory = 0;
    CK_ULONG freePublicMemory = 0;
    CK_ULONG totalPrivateMemory = 0;
    CK_ULONG freePrivateMemory = 0;
    CK_ULONG minPinLen = 0;
    CK_ULONG maxPinLen = 0;
    CK_ULONG minRsaKeySize = 0;
    CK_ULONG maxRsaKeySize = 0;
    CK_SLOT_ID slotID = 0;
    QList<Credentials*> fingerprints;
    Credentials* authKey = nullptr;
    Credentials* userPin = nullptr;
    Credentials* soPin = nullptr;
    Credentials* signerPin = nullptr;
    quint32 state = 5;

    // The token lists its credentials and no SO PIN among them: it has no PUK at all, so
    // nothing here can unblock its PIN (its issuer can).
    bool hasNoPuk() const;

  private:
    void dropCredentials();
    void setFlags(const CK_TOKEN_INFO& tokenInfo);
};
