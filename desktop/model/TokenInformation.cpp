/*
 * Reads a token through the PKCS #11 manager and condenses it into texts, yes/no facts and one
 * state code. Refresh is the main path: it fetches the token info, lets Fill load credentials,
 * texts and sizes, and Fill has setFlags derive the facts; Refresh then refines the state. When
 * the token info cannot be read, the object is cleared and described from its slot. The object
 * owns its credential records, and the managers are used through plain pointers, so they must
 * outlive these calls.
 */
#include "TokenInformation.h"

#include "GuiUtilities.h"
#include "Log.h"
#include "QJavaCardManager.h"
#include "QPKCSManager.h"

#include <limits>
#include <memory>

namespace
{
const int logCategory = 8;
const char* const className = "TokenInformation";
const CK_ULONG roleSo = 1;
const CK_ULONG roleUser = 2;
const CK_ULONG roleSigner = 20;
const CK_ULONG roleAuthKey = 0x80000001;
const CK_ULONG firstFingerprint = 3;
const CK_ULONG lastFingerprint = 12;
const CK_ULONG credentialKindPin = 1;
const CK_ULONG defaultMinRsa = 768;
const CK_ULONG defaultMaxRsa = 1024;

// Model character `n`, counted from 1 over the raw blank-padded field.
char modelAt(const CK_TOKEN_INFO& info, int n)
{
    // The model field has 16 bytes and no terminator, so n must lie between 1 and 16, and
    // modelPair may start at 15 at the latest.
    return char(info.model[n - 1]);
}

bool modelPair(const CK_TOKEN_INFO& info, int n, const char* pair)
{
    return modelAt(info, n) == pair[0] && modelAt(info, n + 1) == pair[1];
}

bool oneOf(char c, const char* set)
{
    for (; *set != '\0'; ++set)
        if (c == *set)
            return true;
    return false;
}

// A member of the credential when the token has it, the token flag when it has not.
bool credentialOrFlag(const Credentials* credential, CK_BBOOL Credentials::*member, CK_FLAGS flags,
                      CK_FLAGS flag)
{
    // The credential wins whenever it exists, even if the token flag says otherwise; the flag is
    // just the fallback.
    return credential != nullptr ? credential->*member != CK_FALSE : (flags & flag) != 0;
}

void replace(Credentials*& slot, std::unique_ptr<Credentials> record)
{
    // Frees the record held before, so filling the same object again does not leak; deleting null
    // does nothing.
    delete slot;
    slot = record.release();
}
} // namespace

TokenInformation::TokenInformation(QPKCSManager* manager, QJavaCardManager* javaCardManager,
                                   CK_SLOT_ID slotID, int tokenFlags)
    : manager(manager), javaCardManager(javaCardManager)
{
    LogScope scope(logCategory, "TokenInformation", className);
    // Clear also resets slotID and state, so both are set after it. Its deletes are harmless here
    // because the credential pointers start as null.
    Clear();
    this->slotID = slotID;
    // A negative value means no flags are known and gives state 6. Otherwise bit 0, the
    // token-present bit, decides: 5 gives 1 (present but not read yet), 4 gives 0 (no token).
    state = tokenFlags < 0 ? 6 : quint32(tokenFlags & 1);
}

TokenInformation::~TokenInformation()
{
    dropCredentials();
}

void TokenInformation::dropCredentials()
{
    // qDeleteAll frees the records but leaves the pointers in the list, so the list is cleared as
    // well. The single pointers are nulled for the same reason: Clear and the destructor can both
    // come through here.
    qDeleteAll(fingerprints);
    fingerprints.clear();
    for (Credentials** record : {&authKey, &userPin, &soPin, &signerPin})
    {
        delete *record;
        *record = nullptr;
    }
}

// Returns every value to its starting point but keeps the two manager pointers, so the object can
// be refreshed again. The defaults are not all false: loginRequired, loginPossible, modelNotC0 and
// noUtilityLabel start as true.
void TokenInformation::Clear()
{
    LogScope scope(logCategory, "Clear", className);
    dropCredentials();
    label = QStringLiteral("Blank Token");
    manufacturerID.clear();
    model.clear();
    serialNumber.clear();
    tokenLabel.clear();
    modelNotC0 = true;
    model04 = false;
    fingerprintNotWritable = false;
    protectedAuthenticationPath = false;
    hasFingerprints = false;
    userPinProtectedPath = false;
    hasUserPinCredential = false;
    fingerprintsWritable = false;
    loginRequired = true;
    writeProtected = false;
    userPinCountLow = false;
    userPinFinalTry = false;
    userPinLocked = false;
    soPinCountLow = false;
    soPinFinalTry = false;
    userPinHasTimeout = false;
    soPinLocked = false;
    userPinToBeChanged = false;
    utilityModel = false;
    hasSignerPin = false;
    noUtilityLabel = true;
    modelPatternA = false;
    modelPatternB = false;
    initialized = false;
    userPinInitialized = false;
    filled = false;
    blocked = false;
    model18or19 = false;
    model19 = false;
    model33 = false;
    loginPossible = true;
    authKeyInitialized = false;
    totalPublicMemory = freePublicMemory = totalPrivateMemory = freePrivateMemory = 0;
    minPinLen = maxPinLen = 0;
    minRsaKeySize = maxRsaKeySize = 0;
    slotID = 0;
    state = 5;
}

void TokenInformation::Fill(CK_SLOT_ID slotID, CK_TOKEN_INFO tokenInfo)
{
    LogScope scope(logCategory, "Fill", className);
    qDeleteAll(fingerprints);
    fingerprints.clear();

    for (CK_ULONG role : {roleSo, roleUser, roleSigner, roleAuthKey})
    {
        // The unique_ptr frees the record when GetInfo fails and the loop moves on.
        auto record = std::make_unique<Credentials>(manager);
        if (!record->GetInfo(slotID, role))
            continue;
        if (role == roleSo)
            replace(soPin, std::move(record));
        else if (role == roleUser)
            replace(userPin, std::move(record));
        else if (role == roleAuthKey)
            replace(authKey, std::move(record));
        else
        {
            // Any signer credential sets the flag, but its record is kept only when it is a PIN;
            // otherwise it is freed at the end of this pass.
            hasSignerPin = true;
            if (record->credentialKind == credentialKindPin)
                replace(signerPin, std::move(record));
        }
    }
    for (CK_ULONG role = firstFingerprint; role <= lastFingerprint; ++role)
    {
        auto record = std::make_unique<Credentials>(manager);
        // Fingerprint roles are taken as consecutive, so the first one without an answer ends the
        // search. If 3 and 4 answer and 5 does not, the list holds two and 6 is not asked.
        if (!record->GetInfo(slotID, role))
            break;
        fingerprints.append(record.release());
    }

    // Token texts are fixed-size fields without a terminator, so the size goes along with each.
    label = tokenLabel = fromFixedUtf8(tokenInfo.label, int(sizeof tokenInfo.label));
    manufacturerID = fromFixedUtf8(tokenInfo.manufacturerID, int(sizeof tokenInfo.manufacturerID));
    model = fromFixedUtf8(tokenInfo.model, int(sizeof tokenInfo.model));
    serialNumber = fromFixedUtf8(tokenInfo.serialNumber, int(sizeof tokenInfo.serialNumber));

    // Must follow the credential loops and the label: the facts are derived from both.
    setFlags(tokenInfo);

    totalPublicMemory = tokenInfo.ulTotalPublicMemory;
    freePublicMemory = tokenInfo.ulFreePublicMemory;
    totalPrivateMemory = tokenInfo.ulTotalPrivateMemory;
    freePrivateMemory = tokenInfo.ulFreePrivateMemory;
    minPinLen = tokenInfo.ulMinPinLen;
    maxPinLen = tokenInfo.ulMaxPinLen;
    this->slotID = slotID;
    filled = true;
    state = 2;

    CK_MECHANISM_INFO rsa{};
    if (manager->getMechanismInfo(slotID, CKM_RSA_PKCS, &rsa) == 0)
    {
        minRsaKeySize = rsa.ulMinKeySize;
        maxRsaKeySize = rsa.ulMaxKeySize;
    }
    else
    {
        // Without mechanism info for CKM_RSA_PKCS, the key size range falls back to 768 to 1024
        // bits.
        minRsaKeySize = defaultMinRsa;
        maxRsaKeySize = defaultMaxRsa;
    }

    CK_SESSION_HANDLE session = 0;
    if (manager->openSession(slotID, &session) == 0)
        manager->closeSession(session);
}

void TokenInformation::setFlags(const CK_TOKEN_INFO& info)
{
    const CK_FLAGS flags = info.flags;
    // False only when the model ends in "C0" or "c0" at characters 15 and 16.
    modelNotC0 = !(oneOf(modelAt(info, 15), "Cc") && modelAt(info, 16) == '0');
    model18or19 = modelPair(info, 1, "18") || modelPair(info, 1, "19");
    model19 = modelPair(info, 1, "19");
    model33 = modelPair(info, 1, "33");
    model04 = modelPair(info, 11, "04") && !model19 && !model33;
    // Characters 2 and 3 are free, and 4 and 5 may differ: "Cxx01T" matches.
    modelPatternA = modelAt(info, 1) == 'C' && oneOf(modelAt(info, 4), "01") &&
                    oneOf(modelAt(info, 5), "01") && oneOf(modelAt(info, 6), "TU");
    // Here characters 4 and 5 must be equal: "xxT00U" matches, "xxT01U" does not.
    modelPatternB = modelAt(info, 3) == 'T' && (modelPair(info, 4, "00") || modelPair(info, 4, "11")) &&
                    modelAt(info, 6) == 'U';
    utilityModel = modelPatternA || modelPatternB;

    fingerprintNotWritable = false;
    bool usableFingerprint = false;
    for (const Credentials* fingerprint : fingerprints)
    {
        // One fingerprint that is not writable marks them all, while one usable fingerprint is
        // enough. With no fingerprints fingerprintsWritable comes out true, so read it together
        // with hasFingerprints.
        fingerprintNotWritable = fingerprintNotWritable || fingerprint->notWritable != CK_FALSE;
        usableFingerprint =
            usableFingerprint || (!fingerprint->locked && !fingerprint->expired && fingerprint->initialized);
    }
    hasFingerprints = !fingerprints.isEmpty();
    fingerprintsWritable = !fingerprintNotWritable;
    protectedAuthenticationPath = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    userPinProtectedPath = userPin != nullptr && userPin->protectedAuthenticationPath != CK_FALSE;
    hasUserPinCredential = userPin != nullptr;
    loginRequired = (flags & CKF_LOGIN_REQUIRED) != 0;
    writeProtected = (flags & CKF_WRITE_PROTECTED) != 0;
    userPinCountLow = credentialOrFlag(userPin, &Credentials::countLow, flags, CKF_USER_PIN_COUNT_LOW);
    userPinFinalTry = credentialOrFlag(userPin, &Credentials::finalTry, flags, CKF_USER_PIN_FINAL_TRY);
    userPinLocked = credentialOrFlag(userPin, &Credentials::locked, flags, CKF_USER_PIN_LOCKED);
    soPinCountLow = credentialOrFlag(soPin, &Credentials::countLow, flags, CKF_SO_PIN_COUNT_LOW);
    soPinFinalTry = credentialOrFlag(soPin, &Credentials::finalTry, flags, CKF_SO_PIN_FINAL_TRY);
    userPinHasTimeout = userPin != nullptr && userPin->hasTimeout;
    soPinLocked = credentialOrFlag(soPin, &Credentials::locked, flags, CKF_SO_PIN_LOCKED);
    userPinToBeChanged = credentialOrFlag(userPin, &Credentials::expired, flags, CKF_USER_PIN_TO_BE_CHANGED);
    // False only for a utility model whose label contains "Utility" in exactly this case.
    noUtilityLabel = !(utilityModel && label.contains(QStringLiteral("Utility"), Qt::CaseSensitive));
    initialized = (flags & CKF_TOKEN_INITIALIZED) != 0;
    userPinInitialized =
        credentialOrFlag(userPin, &Credentials::initialized, flags, CKF_USER_PIN_INITIALIZED);
    authKeyInitialized = authKey != nullptr && authKey->initialized != CK_FALSE;
    // A usable fingerprint allows login even while the user PIN is locked, expired or not set.
    loginPossible = usableFingerprint || (!userPinLocked && !userPinToBeChanged && userPinInitialized);
    // A locked user PIN alone blocks a token with the utility label; on others the SO PIN must be
    // locked too.
    blocked = userPinLocked && (noUtilityLabel ? soPinLocked : true);
}

void TokenInformation::Refresh(CK_SLOT_ID slotID)
{
    LogScope scope(logCategory, "Refresh", className);
    CK_TOKEN_INFO tokenInfo{};
    if (manager->getTokenInfo(slotID, &tokenInfo) != 0)
    {
        // Clearing first keeps the previous token's data from showing. If the slot cannot be read
        // either, the object stays in state 5 with slotID 0.
        Clear();
        CK_SLOT_INFO slotInfo{};
        if (manager->getSlotInfo(slotID, &slotInfo) != 0)
            return;
        this->slotID = slotID;
        // A token that is present but gave no info is unreadable (1); an empty slot is 0. The
        // label then shows the slot's description.
        state = (slotInfo.flags & CKF_TOKEN_PRESENT) ? 1 : 0;
        label = fromFixedUtf8(slotInfo.slotDescription, int(sizeof slotInfo.slotDescription));
        return;
    }
    Fill(slotID, tokenInfo);
    // Fill has set state 2, and the checks run from weaker to stronger: blocked hides an expired
    // PIN, and an uninitialized token overrides both. With 0 days left the state becomes 7, with 1
    // day it stays 2.
    if (blocked)
        state = 4;
    else if (GetDaysPinStillValid() <= 0)
        state = 7;
    if (!(tokenInfo.flags & CKF_TOKEN_INITIALIZED))
    {
        state = 3;
        label = QStringLiteral("Blank Token");
    }
    this->slotID = slotID;
}

bool TokenInformation::hasNoPuk() const
{
    // Needs at least one other credential as proof that the token lists them; a token that reports
    // none gives false, as does an object not yet filled.
    return filled && soPin == nullptr && (hasUserPinCredential || hasSignerPin || authKey != nullptr);
}

qint64 TokenInformation::GetDaysPinStillValid()
{
    LogScope scope(logCategory, "GetDaysPinStillValid", className);
    if (userPin != nullptr && userPin->validityKnown)
        return userPin->daysValid;
    // Unknown validity counts as unlimited, so Refresh does not report such a PIN as expired.
    return std::numeric_limits<qint64>::max();
}

quint32 TokenInformation::GetAppletInfo(CK_SLOT_ID slotID, quint32 infoType, void* buffer, quint32* length)
{
    LogScope scope(logCategory, "GetAppletInfo", className);
    // Info types 0 to 2 are accepted, and the Java Card library must be present and recent enough;
    // otherwise nothing is asked of the slot.
    if (javaCardManager == nullptr || infoType > 2 ||
        javaCardManager->get_VersionJavaCard() < QJavaCardWrapper::kAppletInfoVersion)
        return ZEDKA_APPLET_INFO_NOT_AVAILABLE;
    CK_SLOT_INFO slotInfo{};
    if (manager->getSlotInfo(slotID, &slotInfo) != 0)
        return ZEDKA_APPLET_INFO_NOT_AVAILABLE;
    // The applet call finds its card by reader name, not slot number, so the slot description is
    // converted. The local array keeps the bytes alive during the call.
    const QByteArray readerName =
        fromFixedUtf8(slotInfo.slotDescription, int(sizeof slotInfo.slotDescription)).toLatin1();
    return javaCardManager->getAppletInfo(readerName.constData(), infoType, buffer, length);
}
