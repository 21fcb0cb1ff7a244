#include "CardTokenSlot.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "AuthenticationObjectEntry.h"
#include "CardCapabilities.h"
#include "CardKeyFiles.h"
#include "CardStatus.h"
#include "CredentialManager.h"
#include "KeptAnswers.h"
#include "DerCodec.h"
#include "EFDF.h"
#include "OsslContext.h"
#include "OsslDigestMethod.h"
#include "OsslRipemd160Rsa9796Dinsig.h"
#include "OsslSha2RsaPkcsPss.h"
#include "EFMultiFactorInfo.h"
#include "EFTokenInfo.h"
#include "EFUnusedSpace.h"
#include "P15Application.h"
#include "PinChangeNote.h"
#include "Prynn23Smartcard.h"
#include "SessionManager.h"
#include "SmartcardLock.h"
#include "dunvale_vendor.h"

namespace
{
const char* const InitialManufacturer = "Zorodizu & Duradevo DidU";
const char* const UnreadableReaderManufacturer = "Unable to determine reader manufacturer";
// The model prefix of cards whose TokenInfo carries zeros in place of a serial number.
const char* const ZeroSerialModel = "23840D07030700";
const char* const ZeroSerial = "0000000000000000";

// What tells one token from another in its token information: the serial number, and the
// manufacturer and label a formatting writes anew.
CBinString TokenIdentity(const CEFTokenInfo& tokenInfo)
{
    CBinString identity = tokenInfo.GetSerialNumber();
    identity += CBinString("/");
    identity += tokenInfo.GetManufacturerID();
    identity += CBinString("/");
    identity += tokenInfo.GetLabel();
    return identity;
}

void SetFlag(CK_FLAGS& flags, CK_FLAGS flag, bool on)
{
    if (on)
        flags |= flag;
    else
        flags &= ~flag;
}
} // namespace

CCardTokenSlot::CCardTokenSlot(CP15Application* application, bool exclusive)
    : m_exclusive(exclusive), m_application(application),
      m_card(application ? application->GetSmartcard() : nullptr)
{
    if (m_card)
    {
        m_readerIdentity = m_card->GetReaderIndex();
        m_slotInfo.description = m_card->GetReaderName();
    }
    m_slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_tokenInfo.manufacturer = InitialManufacturer;
    m_tokenInfo.flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    m_tokenInfo.maxSessionCount = CSessionManager::MaxSessions;
    m_tokenInfo.maxRwSessionCount = CSessionManager::MaxSessions;
    // Every card lock of the slot re-authenticates through its credential manager.
    if (AcquireCredMan(&m_credentialManager) == CKR_OK)
    {
        m_authenticator = m_credentialManager;
        m_credentialManager->SetPinChangeReader([this](CBinString& record)
                                                { return ReadUserPinChange(record); });
        m_credentialManager->SetPinRefusedTeller([this] { PinChangeNote::Renew(m_tokenInfo.serialNumber); });
        m_credentialManager->SetTokenChecker([this] { return ShowsSameToken(); });
    }
    if (m_card)
        m_card->AddListener(this);
}

CCardTokenSlot::~CCardTokenSlot()
{
    if (m_card)
    {
        m_card->RemoveListener(this);
        // The work left for the next write reaches the application, which goes with the slot.
        m_card->AtFirstUpdate(nullptr);
    }
    m_authenticator = nullptr;
    if (m_credentialManager)
        ReleaseCredMan(m_credentialManager);
}

bool CCardTokenSlot::IsSlotUnavailable()
{
    return m_card && m_card->IsReaderUnavailable();
}

void CCardTokenSlot::RefreshSlotInfo()
{
    SetFlag(m_slotInfo.flags, CKF_SLOT_UNAVAILABLE, IsSlotUnavailable());
    SetFlag(m_slotInfo.flags, CKF_TOKEN_PRESENT, IsTokenPresent());
    if (m_card && m_card->IsReaderPresent())
    {
        // Slots that show the same card compare descriptions from other threads:
        // the text is rewritten only when the reader's name changed.
        const CBinString name = m_card->GetReaderName();
        if (!(m_slotInfo.description == name))
            m_slotInfo.description = name;
        CBinString manufacturer;
        if (m_card->GetReaderManufacturer(manufacturer) == TarskCard::RV_OK)
            m_slotInfo.manufacturer = manufacturer;
        else
            m_slotInfo.manufacturer = UnreadableReaderManufacturer;
    }
}

CK_RV CCardTokenSlot::GetSlotInfo(CK_SLOT_INFO* info)
{
    RefreshSlotInfo();
    return CSlot::GetSlotInfo(info);
}

CK_RV CCardTokenSlot::GetTokenInfo(CK_TOKEN_INFO* info)
{
    // Within the call that recognised the token nothing reached the card since its refresh.
    const uint64_t call = CCardCallScope::Current();
    if (call == 0 || call != m_refreshedInCall)
    {
        // One transaction for both refreshes: their own locks only count inside it.
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        RefreshAuthenticationTokenInfo();
        RefreshFreeSpaceTokenInfo();
    }
    m_refreshedInCall = 0;
    // Flags half refreshed from a card that left are no token's.
    if (IsTokenTakenOut())
        return CKR_DEVICE_REMOVED;
    return CTokenSlot::GetTokenInfo(info);
}

bool CCardTokenSlot::IsTokenPresent()
{
    if (!m_card || m_card->IsCardAbsent())
    {
        // A card this process knew left the reader: what was noted for it is read from the card again.
        if (m_state >= Recognised)
            ForgetRememberedValues();
        m_state = Absent;
        return false;
    }
    if (m_state == Absent)
        m_state = Present;
    else if (m_state >= Recognised && m_card->WasDisconnected())
        m_state = Present;
    return m_state != Absent;
}

bool CCardTokenSlot::IsTokenConnectedAndRecognized(bool& recognisedAnew)
{
    if (m_state > Present && m_card && m_card->IsCardHandleStale(true))
        m_state = Present;
    // Reset by another program, the card is asked now whether it still shows this token: a lock
    // that finds another one lets the card go, and it is recognised anew below.
    if (m_state > Present && m_card && m_card->IsTokenUnchecked())
    {
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, true, m_authenticator);
        if (!lock.OK())
            m_state = Present;
    }
    return IsTokenRecognized(recognisedAnew);
}

bool CCardTokenSlot::IsTokenRecognized(bool& recognisedAnew)
{
    recognisedAnew = false;
    if (m_state != Present)
        return m_state >= Recognised;
    const TarskCard::RV request = m_card->RequestCard(3, m_exclusive);
    if (request != TarskCard::RV_OK && request != TarskCard::RV_ALREADY_CONNECTED)
        return false;
    const CIntrusivePtr<CCardCapabilities> capabilities = m_card->GetCapabilities();
    if (!capabilities || !capabilities->IsCardRecognized())
    {
        m_card->DisconnectButLeaveCard();
        return false;
    }
    m_state = Recognised;
    recognisedAnew = true;
    // An import cut short may have left a key in plain on the card: its deletion needs a PIN, so it
    // goes at the first login, or before the next write if that comes first. A creation cut before
    // its entry left an object file nothing names: it goes before the next write, which alone pays
    // for reading the directories.
    {
        const CIntrusivePtr<CRsaPrK> keyFile = CRsaPrK::Create(m_card);
        const auto bufferGone = std::make_shared<bool>(!keyFile);
        const auto filesGone = std::make_shared<bool>(false);
        CP15Application* const application = m_application;
        TarskCard::CSmartcard* const card = m_card;
        m_card->AtFirstUpdate(
            [keyFile, bufferGone, filesGone, application, card]
            {
                if (!*bufferGone)
                    *bufferGone = keyFile->RemoveLeftOverImportBuffer();
                if (!*filesGone && application && card->UpdateScope() != 0)
                    *filesGone = application->RemoveObjectFilesWithoutEntry();
                return *bufferGone && *filesGone;
            });
    }
    {
        // The token information and the authentication objects in one transaction.
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, true, m_authenticator);
        if (LoadTokenInfo())
        {
            if (LoadAuthenticationInfo())
            {
                m_state = Initialised;
                // What C_GetTokenInfo refreshes, in this transaction, where the card answers it
                // with queries the transport keeps for the call (memory status, PIN states): they
                // were just read, so a token information asked in the same call needs no
                // transaction of its own.
                if (capabilities->HasDynamicSpaceAllocation())
                {
                    RefreshAuthenticationTokenInfo();
                    RefreshFreeSpaceTokenInfo();
                    m_refreshedInCall = CCardCallScope::Current();
                }
            }
            else if (m_authenticationUnreadable)
            {
                // A formatting cut short: no one could log in, so the token is offered for formatting.
                m_tokenInfo.flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
                m_tokenInfo.label = "Blank Token";
            }
        }
    }
    LoadMechanismList();
    if (IsTokenTakenOut())
    {
        // The card left while it was read: what it showed of itself is no token (no blank one to
        // offer for formatting), and a card back in the reader is read anew.
        m_state = Present;
        recognisedAnew = false;
        return false;
    }
    return true;
}

bool CCardTokenSlot::IsTokenInitialized()
{
    return m_state == Initialised || m_state == Operational;
}

bool CCardTokenSlot::IsTokenOperational()
{
    if (m_state != Initialised)
        return m_state == Operational;
    UnloadAllTokenObjects();
    m_loadedClasses = 0;
    m_privateLoadedClasses = 0;
    m_secondPrivateKeys.reset();
    m_secondCertificates.reset();
    RefreshAuthenticationTokenInfo();
    m_state = Operational;
    return true;
}

bool CCardTokenSlot::LoadTokenInfo()
{
    TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, true, m_authenticator);
    if (!lock.OK())
        return false;
    m_tokenInfo.flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
    m_tokenInfo.serialNumber = "Unknown";
    m_tokenIdentity = CBinString();
    m_tokenInfo.manufacturer = "Dunvale";
    m_tokenInfo.model = CBinString();
    m_tokenInfo.label = "Blank Token";
    m_tokenInfo.minPinLen = 4;
    m_tokenInfo.maxPinLen = 8;
    m_lastChangeStamp = "bOgUs";

    const TarskCard::RV selected = m_card->SelectAID(CP15Application::GetAID(), CP15Application::ODF.fid);
    const CIntrusivePtr<CCardCapabilities> capabilities = m_card->GetCapabilities();
    if (!capabilities)
        return false;
    CBinString serial;
    const bool serialGiven = capabilities->GetSerialNumber(serial) == TarskCard::RV_OK;
    if (serialGiven)
        m_tokenInfo.serialNumber = BinToHex(serial);
    // The card's own, as it gave it when it was recognised: the token information's takes its place
    // in the capabilities below.
    if (capabilities != m_cardSerialOf)
    {
        m_cardSerialOf = capabilities;
        m_cardSerial = serialGiven ? m_tokenInfo.serialNumber : CBinString();
    }
    CBinString cardInfo;
    if (capabilities->GetCardInfo(cardInfo) == TarskCard::RV_OK && cardInfo.Length() == 10)
        m_tokenInfo.model = BinToHex(cardInfo.SubStr(2, 8));
    CEFMultiFactorInfo multiFactor(m_card);
    multiFactor.GetMultiFactorInfo();
    capabilities->SetMultiFactorInfo(multiFactor.GetInfo());

    if (selected != TarskCard::RV_OK || !m_application->LoadStructure())
        return false;
    CEFTokenInfo tokenInfo(m_card);
    if (!tokenInfo.GetTokenInfo())
        return false;
    m_tokenInfo.flags |= CKF_TOKEN_INITIALIZED;
    m_tokenIdentity = TokenIdentity(tokenInfo);
    const bool keepCardSerial = tokenInfo.GetSerialNumber() == CBinString(ZeroSerial) &&
                                m_tokenInfo.model.BeginsWith(ZeroSerialModel);
    if (!keepCardSerial)
    {
        m_tokenInfo.serialNumber = tokenInfo.GetSerialNumber();
        capabilities->OverwriteSerialNumber(HexToBin(tokenInfo.GetSerialNumber()));
    }
    m_tokenInfo.manufacturer = tokenInfo.GetManufacturerID();
    m_tokenInfo.label = tokenInfo.GetLabel();
    SetFlag(m_tokenInfo.flags, CKF_WRITE_PROTECTED, capabilities->CardIsReadOnly());
    return true;
}

void CCardTokenSlot::RefreshFreeSpaceTokenInfo()
{
    if (!m_card)
        return;
    const CIntrusivePtr<CCardCapabilities> capabilities = m_card->GetCapabilities();
    if (capabilities && capabilities->HasDynamicSpaceAllocation())
    {
        m_tokenInfo.totalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        m_tokenInfo.freePublicMemory = CK_UNAVAILABLE_INFORMATION;
        m_tokenInfo.totalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        m_tokenInfo.freePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        const CIntrusivePtr<CCardStatus> status = CCardStatus::Create(m_card);
        if (!status)
            return;
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock.OK())
            return;
        unsigned long totalPublic = 0, freePublic = 0, totalPrivate = 0, freePrivate = 0;
        if (!status->GetMemoryStatus(totalPublic, freePublic, totalPrivate, freePrivate))
            return;
        m_tokenInfo.totalPublicMemory = totalPublic;
        m_tokenInfo.freePublicMemory = freePublic;
        m_tokenInfo.totalPrivateMemory = totalPrivate;
        m_tokenInfo.freePrivateMemory = freePrivate;
        return;
    }

    CEFUnusedSpace* unused = m_application ? m_application->GetUnusedSpace() : nullptr;
    if (!unused)
        return;
    if (unused->IsInvalid())
    {
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock.OK())
            return;
        if (unused->IsPresent() && !unused->ReloadEntries())
            return;
    }
    auto available = [unused](unsigned short fid) -> CK_ULONG
    {
        const CEFUnusedSpace::CFID* file = unused->GetFID(fid);
        return file ? static_cast<CK_ULONG>(file->AvailableMemory()) : CK_UNAVAILABLE_INFORMATION;
    };
    m_tokenInfo.freePublicMemory = available(CP15Application::PublicObjects.fid);
    m_tokenInfo.freePrivateMemory = available(CP15Application::PrivateObjects.fid);

    TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return;
    auto total = [this](unsigned short fid) -> CK_ULONG
    {
        unsigned long size = 0;
        if (m_card->SelectEF(fid, size) != TarskCard::RV_OK || size == 0)
            return CK_UNAVAILABLE_INFORMATION;
        return size;
    };
    m_tokenInfo.totalPublicMemory = total(CP15Application::PublicObjects.fid);
    m_tokenInfo.totalPrivateMemory = total(CP15Application::PrivateObjects.fid);
}

void CCardTokenSlot::Invalidate(const CBinString& reason)
{
    // A card this process knew left or was reset: no value in memory or noted outlives it.
    if (m_state >= Recognised)
        ForgetRememberedValues();
    m_refreshedInCall = 0;
    UnloadAllTokenObjects();
    m_loadedClasses = 0;
    m_privateLoadedClasses = 0;
    UnloadAllSessionObjects();
    if (m_credentialManager)
        m_credentialManager->Clear();
    DestroyAllMechanisms();
    m_state = Absent;
    m_secondPrivateKeys.reset();
    m_secondCertificates.reset();
    m_leftOversRemoved = false;
    m_leftPrivateKeysDeleted = false;
    // Removed or reset: whatever the stamp says next, the directories are read anew.
    m_followedStamp = CBinString();
    m_stampKnown = false;
    if (m_application)
        m_application->Invalidate(reason);
}

bool CCardTokenSlot::LoadAuthenticationInfo()
{
    m_authenticationUnreadable = false;
    if (!m_credentialManager || !m_application)
        return false;
    TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, true, m_authenticator);
    if (!lock.OK())
        return false;
    // From here a failure is the card's files, not its availability.
    m_authenticationUnreadable = true;
    CEFAuthenticationObjectsDF* aodf = m_application->GetAuthenticationObjectsDF();
    if (!aodf || !aodf->ReloadEntries())
        return false;
    StartFollowingStamp(true);
    // A card recognised again (reconnected, not replaced) starts from no
    // credentials: adding to those of the last recognition would double them.
    ClearAuthenticationInfo();
    m_credentialManager->SwitchCard(m_card);
    m_soPinReference = 0;
    m_soPinMinLength = m_soPinMaxLength = 0;
    m_userPinMinLength = m_userPinMaxLength = 0;

    unsigned long tokenMin = m_tokenInfo.minPinLen;
    unsigned long tokenMax = m_tokenInfo.maxPinLen;
    const CIntrusivePtr<CCardCapabilities> capabilities = m_card->GetCapabilities();
    if (aodf->NumEntries() > 0)
    {
        tokenMin = tokenMax = 0;
        for (unsigned i = 0; i < aodf->NumEntries(); ++i)
        {
            CAuthenticationObjectEntry* entry = aodf->GetAuthenticationEntry(i);
            if (!entry)
                continue;
            if (!AddAuthenticationEntry(entry, capabilities && capabilities->IsBioCard()))
                return false;
            if (entry->IsSoPin())
            {
                m_soPinMinLength = entry->MinPinLen();
                m_soPinMaxLength = entry->MaxPinLen();
            }
            else if (entry->IsUserPin())
            {
                tokenMin = m_userPinMinLength = entry->MinPinLen();
                tokenMax = m_userPinMaxLength = entry->MaxPinLen();
            }
            else if (entry->IsAFalsePin())
            {
                tokenMin = 4;
                tokenMax = 8;
            }
        }
    }
    m_credentialManager->PinCredentialMinMaxRange(tokenMin, tokenMax);
    m_tokenInfo.minPinLen = tokenMin;
    m_tokenInfo.maxPinLen = tokenMax;
    if (m_userPinMinLength == 0)
        m_userPinMinLength = tokenMin;
    if (m_soPinMinLength == 0)
        m_soPinMinLength = tokenMin;
    if (m_userPinMaxLength == 0)
        m_userPinMaxLength = tokenMax;
    if (m_soPinMaxLength == 0)
        m_soPinMaxLength = tokenMax;
    if (!m_credentialManager->ReloadScenarios())
        return false;
    m_authenticationUnreadable = false;
    return true;
}

bool CCardTokenSlot::ClearAuthenticationInfo()
{
    if (!m_credentialManager)
        return false;
    m_credentialManager->Clear();
    return true;
}

bool CCardTokenSlot::AddAuthenticationEntry(CAuthenticationObjectEntry* entry, bool bioCard)
{
    if (entry->IsSoPin())
    {
        m_soPinReference = static_cast<unsigned char>(entry->GetKeyReference());
        return m_credentialManager->AddCredential(0, entry);
    }
    const CBinString& label = entry->GetLabel();
    if (label == CBinString("System Pin"))
        return true;
    if (label == CBinString("User FingerPrint") && !bioCard)
        return true;
    unsigned long user = 1;
    if (label == CBinString("Challenge Response Key") || label == CBinString("SO Challenge Response Key"))
        user = 0;
    else if (label == CBinString("Signer Pin"))
        user = 2;
    return m_credentialManager->AddCredential(user, entry);
}

void CCardTokenSlot::RefreshAuthenticationTokenInfo()
{
    if (!m_credentialManager || !m_card)
        return;
    auto lock =
        std::make_unique<TarskCard::CSmartcardLock>(m_card, false, m_exclusive, false, m_authenticator);
    // A lock that found the login gone (the PIN changed or blocked elsewhere) dropped it: the flags
    // are read under the next one, which no longer relies on it.
    if (!lock->OK() && m_credentialManager->HasLostLogin())
        lock =
            std::make_unique<TarskCard::CSmartcardLock>(m_card, false, m_exclusive, false, m_authenticator);
    if (!lock->OK())
        return;
    CPapCredentialManager& manager = *m_credentialManager;
    manager.RefreshCredentialInfo();
    manager.EndLoginOnBlockedPin();
    CK_FLAGS& flags = m_tokenInfo.flags;
    SetFlag(flags, CKF_PROTECTED_AUTHENTICATION_PATH,
            manager.ScenariosBiometricsPap(1) || manager.ScenariosPinPap(1));
    SetFlag(flags, CKF_USER_PIN_INITIALIZED, manager.ScenariosInitialized(1));
    SetFlag(flags, CKF_USER_PIN_TO_BE_CHANGED, manager.ScenariosExpired(1));
    SetFlag(flags, CKF_USER_PIN_COUNT_LOW, manager.ScenariosCountLow(1));
    SetFlag(flags, CKF_USER_PIN_FINAL_TRY, manager.ScenariosFinalTry(1));
    SetFlag(flags, CKF_USER_PIN_LOCKED, manager.ScenariosLocked(1));
    SetFlag(flags, CKF_SO_PIN_COUNT_LOW, manager.ScenariosCountLow(0));
    SetFlag(flags, CKF_SO_PIN_FINAL_TRY, manager.ScenariosFinalTry(0));
    SetFlag(flags, CKF_SO_PIN_LOCKED, manager.ScenariosLocked(0));
}

void CCardTokenSlot::LoadMechanismList()
{
    DestroyAllMechanisms();
    unsigned long minBits = 768;
    unsigned long maxBits = 2048;
    if (const CIntrusivePtr<CCardStatus> status = CCardStatus::Create(m_card))
        status->GetKeyRange(minBits, maxBits);
    const CIntrusivePtr<CCardCapabilities> caps = m_card ? m_card->GetCapabilities() : nullptr;
    auto can = [&caps](bool (CCardCapabilities::*ask)()) { return caps && (caps.get()->*ask)(); };

    CardMech::CardAccess access;
    access.card = m_card;
    access.exclusive = m_exclusive;
    access.authenticator = m_authenticator;
    access.keyStillThere = [this](const CPkcs11Object& key) { return KeyEntryStillThere(key); };
    using CardMech::CAllPurposeRsa;
    auto rsa = [&](CK_MECHANISM_TYPE type, const OsslDigestMethod* digest, CK_ULONG max = 0)
    {
        CAllPurposeRsa* mechanism = new CAllPurposeRsa(type, digest, minBits, max ? max : maxBits, access);
        AppendMechanism(mechanism);
        return mechanism;
    };

    // A raw or OAEP decryption needs the whole block the private key gives: a card without a raw
    // private-key operation only hands back what its PKCS #1 padding held.
    const CK_FLAGS blockDecryption = can(&CCardCapabilities::HasRawCipher) ? 0 : CKF_DECRYPT | CKF_UNWRAP;
    rsa(CKM_RSA_PKCS, nullptr);
    rsa(CKM_RSA_X_509, nullptr)->Withhold(blockDecryption);
    rsa(CKM_RSA_PKCS_OAEP, nullptr)->Withhold(blockDecryption);
    rsa(CKM_MD5_RSA_PKCS, OsslMd5());
    rsa(CKM_SHA1_RSA_PKCS, OsslSha1());
    rsa(CKM_SHA224_RSA_PKCS, OsslSha224());
    rsa(CKM_SHA256_RSA_PKCS, OsslSha256());
    rsa(CKM_SHA384_RSA_PKCS, OsslSha384());
    rsa(CKM_SHA512_RSA_PKCS, OsslSha512());
    rsa(CKM_RIPEMD160_RSA_PKCS, OsslRipemd160());
    for (CK_MECHANISM_TYPE type = CKM_RSA_PKCS_NODATA; type <= CKM_RIPEMD160_RSA_PKCS_NODATA; ++type)
        rsa(type, nullptr);
    if (can(&CCardCapabilities::CanSignRipemd160Rsa9796Dinsig))
        rsa(CKM_RIPEMD160_RSA_9796_DINSIG, EVP_ripemd160WithRsa9796Dinsig());
    const struct
    {
        CK_MECHANISM_TYPE type;
        const OsslDigestMethod* (*digest)();
        bool (CCardCapabilities::*ask)();
    } pss[] = {
        {CKM_SHA1_RSA_PKCS_PSS, EVP_sha1WithRsaPkcsPss, &CCardCapabilities::CanSignSha1RsaPkcsPss},
        {CKM_SHA224_RSA_PKCS_PSS, EVP_sha224WithRsaPkcsPss, &CCardCapabilities::CanSignSha224RsaPkcsPss},
        {CKM_SHA256_RSA_PKCS_PSS, EVP_sha256WithRsaPkcsPss, &CCardCapabilities::CanSignSha256RsaPkcsPss},
        {CKM_SHA384_RSA_PKCS_PSS, EVP_sha384WithRsaPkcsPss, &CCardCapabilities::CanSignSha384RsaPkcsPss},
        {CKM_SHA512_RSA_PKCS_PSS, EVP_sha512WithRsaPkcsPss, &CCardCapabilities::CanSignSha512RsaPkcsPss},
        {CKM_RSA_PKCS_PSS, nullptr, &CCardCapabilities::CanSignRsaPkcsPss},
    };
    for (const auto& p : pss)
    {
        if (can(p.ask))
            rsa(p.type, p.digest ? p.digest() : nullptr);
    }
    AppendMechanism(new CardMech::CPrynnKeyPairGenRSA(minBits, maxBits, access, this));
    for (CK_MECHANISM_TYPE type :
         {CKM_RC2_KEY_GEN, CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC2_CBC_PAD, CKM_RC4_KEY_GEN, CKM_RC4,
          CKM_DES_KEY_GEN, CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN})
        AppendMechanism(CreateOsslMechanism(type));
    using CardMech::CCardDESCipher;
    AppendMechanism(new CCardDESCipher(CKM_DES_ECB, CKK_DES, 8, 8, OsslCipherRef("DES-ECB"), access));
    AppendMechanism(new CCardDESCipher(CKM_DES_CBC, CKK_DES, 8, 8, OsslCipherRef("DES-CBC"), access));
    AppendMechanism(
        new CCardDESCipher(CKM_DES3_ECB, CKK_DES3, 16, 24, OsslCipherRef("DES-EDE3-ECB"), access));
    AppendMechanism(
        new CCardDESCipher(CKM_DES3_CBC, CKK_DES3, 16, 24, OsslCipherRef("DES-EDE3-CBC"), access));
    AppendMechanism(CreateOsslMechanism(CKM_DES_CBC_PAD));
    if (can(&CCardCapabilities::HasOnCardKeyUnwrap))
        AppendMechanism(new CardMech::CCardWrappingDes(OsslCipherRef("DES-EDE3-CBC"), access, this));
    else
        AppendMechanism(CreateOsslMechanism(CKM_DES3_CBC_PAD));
    for (CK_MECHANISM_TYPE type :
         {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_RIPEMD160})
        AppendMechanism(CreateOsslMechanism(type));
}

bool CCardTokenSlot::PinLengthFits(CK_UTF8CHAR_PTR pin, CK_ULONG len, unsigned long long min,
                                   unsigned long long max)
{
    return !pin || (len >= min && len <= max);
}

CK_RV CCardTokenSlot::Login(unsigned long user, CK_FLAGS mustChange, unsigned long long min,
                            unsigned long long max, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    if (m_tokenInfo.flags & mustChange)
        return CKR_PIN_EXPIRED;
    if (!PinLengthFits(pin, len, min, max))
        return CKR_PIN_LEN_RANGE;
    const CK_RV rv =
        UnderCardLock(false,
                      [&]
                      {
                          // What the card records of the PIN now, in this lock: the later
                          // locks send it again only while the card shows the same.
                          CBinString pinChange, note;
                          const bool pinChangeRead = user == 1 && ReadUserPinChange(pinChange, &note);
                          const CK_RV result =
                              m_credentialManager->Authenticate(m_card, m_tokenInfo.label, user, pin, len);
                          if (result == CKR_OK && pinChangeRead)
                              m_credentialManager->NotePinChange(pinChange);
                          if (result == CKR_OK && user == 1)
                              m_loginNote = pinChangeRead ? std::optional<CBinString>(note) : std::nullopt;
                          TellIfPinBlocked(user, result);
                          // What waits for the first write (a key in plain an import cut
                          // short left) goes as soon as a PIN allows its deletion, write
                          // or not.
                          if (result == CKR_OK)
                              m_card->RunFirstUpdateTask();
                          return result;
                      });
    // A login that failed after the card took the PIN (the card pulled before its end) leaves the
    // token logged out, as its sessions are: no private object stays in reach.
    if (rv != CKR_OK && m_credentialManager && m_credentialManager->IsAuthenticated(user))
        ForgetLogin(user);
    return rv;
}

bool CCardTokenSlot::ReadUserPinChange(CBinString& record, CBinString* note)
{
    if (!m_application)
        return false;
    // Through the stamp's read: read once a lock, and fresh for what follows in the same lock.
    m_application->ReadChangeStamp();
    const CEFAuthenticationObjectsDF* aodf = m_application->GetAuthenticationObjectsDF();
    if (!aodf || !aodf->IsLoaded())
        return false;
    record = CBinString();
    for (unsigned i = 0; i < aodf->NumEntries(); ++i)
    {
        const CAuthenticationObjectEntry* entry = aodf->GetAuthenticationEntry(i);
        if (entry && entry->IsUserPin())
        {
            record = entry->GetLastChange();
            break;
        }
    }
    // What the card cannot say (an entry without a date, a card that writes nothing) this user's
    // processes tell each other, at no cost to the card.
    const CBinString noted = PinChangeNote::Read(m_tokenInfo.serialNumber, m_card ? m_card->LockSerial() : 0);
    record += CBinString("/");
    record += noted;
    if (note)
        *note = noted;
    return true;
}

bool CCardTokenSlot::ShowsSameToken()
{
    CEFTokenInfo tokenInfo(m_card);
    return (tokenInfo.GetTokenInfo() ? TokenIdentity(tokenInfo) : CBinString()) == m_tokenIdentity;
}

CK_RV CCardTokenSlot::TakeLostLogin()
{
    const CK_RV lost = m_credentialManager ? m_credentialManager->TakeLostLogin() : CKR_OK;
    if (lost != CKR_OK)
    {
        UnloadOnLogout();
        m_privateLoadedClasses = 0;
    }
    return lost;
}

void CCardTokenSlot::UnloadAllPrivateTokenObjects()
{
    CTokenSlot::UnloadAllPrivateTokenObjects();
    m_privateLoadedClasses = 0;
}

void CCardTokenSlot::ForgetLogin(unsigned long user)
{
    m_credentialManager->DropAuthentication(user);
    UnloadOnLogout();
    m_privateLoadedClasses = 0;
}

CK_RV CCardTokenSlot::UnderCardLock(bool forUpdate, const std::function<CK_RV()>& operation, bool skipPin)
{
    if (!m_credentialManager || !m_card)
        return CKR_DEVICE_ERROR;
    TarskCard::CSmartcardLock lock(m_card, forUpdate, m_exclusive, skipPin, m_authenticator);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    return operation();
}

CK_RV CCardTokenSlot::LoginSO(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    return Login(0, CKF_SO_PIN_TO_BE_CHANGED, m_soPinMinLength, m_soPinMaxLength, pin, pinLen);
}

CK_RV CCardTokenSlot::LoginUser(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    // A PIN the token says is not set would only spend the card's tries. Another process may have
    // set it since the flags were read: asked again before the answer.
    if (!(m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED))
    {
        RefreshAuthenticationTokenInfo();
        if (!(m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED))
            return CKR_USER_PIN_NOT_INITIALIZED;
    }
    return Login(1, CKF_USER_PIN_TO_BE_CHANGED, m_userPinMinLength, m_userPinMaxLength, pin, pinLen);
}

void CCardTokenSlot::SetCurrentUser(CK_USER_TYPE userType)
{
    if (m_credentialManager)
        m_credentialManager->SetCurrentUser(userType);
}

CK_RV CCardTokenSlot::Logout()
{
    return UnderCardLock(
        false,
        [this]
        {
            const unsigned long user = m_credentialManager->GetUser();
            if (!m_credentialManager->IsAuthenticated(user))
                return CKR_USER_NOT_LOGGED_IN;
            m_credentialManager->DropAuthentication(user);
            // Selecting the MF and then the application again makes the card
            // forget the PIN verified on this channel.
            m_card->SelectMF();
            m_card->SelectAID(CP15Application::GetAID(), 0);
            UnloadOnLogout();
            m_privateLoadedClasses = 0;
            return static_cast<CK_RV>(CKR_OK);
        },
        true);
}

bool CCardTokenSlot::IsTokenLoggedIn()
{
    return m_credentialManager && m_credentialManager->IsAuthenticated(m_credentialManager->GetUser());
}

bool CCardTokenSlot::HasTokenLoginTimedOut()
{
    return m_credentialManager &&
           m_credentialManager->HasAuthenticationTimedOut(m_credentialManager->GetUser());
}

CK_RV CCardTokenSlot::InitPIN(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    if (!PinLengthFits(pin, pinLen, m_userPinMinLength, m_userPinMaxLength))
        return CKR_PIN_LEN_RANGE;
    // A PIN the token had keeps a readable record whatever a cut leaves of its rewrite: its new value
    // is the answer, as for a change. A PIN made here needs the whole of its new record.
    const bool newPin = (m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) == 0;
    const CK_RV rv = UnderCardLock(true,
                                   [&]
                                   {
                                       const CK_RV enrolled = m_credentialManager->Enroll(
                                           m_card, m_tokenInfo.label, 1, pin, pinLen);
                                       if (enrolled == CKR_OK)
                                           TellPinChanged();
                                       return newPin ? WholeOnCard(enrolled) : enrolled;
                                   });
    RefreshAuthenticationTokenInfo();
    return rv;
}

CK_RV CCardTokenSlot::SetSOPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                               CK_ULONG newLen)
{
    if (!PinLengthFits(oldPin, oldLen, m_soPinMinLength, m_soPinMaxLength) ||
        !PinLengthFits(newPin, newLen, m_soPinMinLength, m_soPinMaxLength))
        return CKR_PIN_LEN_RANGE;
    return UnderCardLock(true,
                         [&]
                         {
                             const CIntrusivePtr<CCardCapabilities> capabilities = m_card->GetCapabilities();
                             if (capabilities && capabilities->HasGlobalPin())
                                 m_card->SelectMF();
                             // The card holds the new PIN: that is the answer, whatever became of its
                             // record (a record only, whose old entries a cut leaves readable).
                             return m_credentialManager->Change(m_card, m_tokenInfo.label, 0, oldPin, oldLen,
                                                                newPin, newLen);
                         });
}

CK_RV CCardTokenSlot::SetUserPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                                 CK_ULONG newLen)
{
    // A PIN that must be changed may be shorter than the limit the card asks of a new one.
    const unsigned long long min = (m_tokenInfo.flags & CKF_USER_PIN_TO_BE_CHANGED) ? 0 : m_userPinMinLength;
    if (!PinLengthFits(oldPin, oldLen, min, m_userPinMaxLength) ||
        !PinLengthFits(newPin, newLen, min, m_userPinMaxLength))
        return CKR_PIN_LEN_RANGE;
    return ChangePin(1, oldPin, oldLen, newPin, newLen);
}

CK_RV CCardTokenSlot::SetSelectedPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                                     CK_ULONG newLen)
{
    unsigned long user = 1;
    CK_ULONG role = 0;
    if (SelectedCredentialRole(role))
    {
        if (role == CKAID_SO_PIN)
            user = 0;
        else if (role == CKAID_SIGNER_PIN)
            user = 2;
    }
    const unsigned long long min = user == 0 ? m_soPinMinLength : m_userPinMinLength;
    const unsigned long long max = user == 0 ? m_soPinMaxLength : m_userPinMaxLength;
    if (!PinLengthFits(newPin, newLen, min, max) || !PinLengthFits(oldPin, oldLen, 0, max))
        return CKR_PIN_LEN_RANGE;
    return ChangePin(user, oldPin, oldLen, newPin, newLen);
}

bool CCardTokenSlot::SelectedCredentialRole(CK_ULONG& role)
{
    CK_BBOOL selected = CK_TRUE;
    CK_OBJECT_CLASS objectClass = CKO_AUTHENTICATION_OBJECT;
    CK_ATTRIBUTE query[] = {{CKA_CRED_SELECTED, &selected, sizeof selected},
                            {CKA_CLASS, &objectClass, sizeof objectClass}};
    CK_OBJECT_HANDLE* handles = nullptr;
    CK_ULONG found = 0;
    if (QueryObjectsInternal(query, 2, &handles, &found) != CKR_OK || found == 0 || !handles)
        return false;
    CPkcs11Object* object = GetCryptokiObject(handles[0]);
    if (!object)
        return false;
    CK_ATTRIBUTE read = {CKA_CRED_ROLE, &role, sizeof role};
    return object->GetAttributeValueViaStorage(&read, 1) == CKR_OK && read.ulValueLen == sizeof role;
}

CK_RV CCardTokenSlot::ChangePin(unsigned long user, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                                CK_UTF8CHAR_PTR newPin, CK_ULONG newLen)
{
    const CK_RV rv = UnderCardLock(true,
                                   [&]
                                   {
                                       m_card->SelectAID(CP15Application::GetAID(), 0);
                                       const CK_RV changed = m_credentialManager->Change(
                                           m_card, m_tokenInfo.label, user, oldPin, oldLen, newPin, newLen);
                                       if (user == 1 && changed == CKR_OK)
                                           TellPinChanged();
                                       TellIfPinBlocked(user, changed);
                                       // As for the SO PIN: the new PIN is what the card holds.
                                       return changed;
                                   });
    RefreshAuthenticationTokenInfo();
    return rv;
}

CK_RV CCardTokenSlot::WholeOnCard(CK_RV rv) const
{
    // A new PIN's record in the AODF is written after the PIN, in pieces: a card that left half way
    // may hold a part of it, which only a check of the card put back tells.
    return rv == CKR_OK && CardTakenOut() ? CKR_DEVICE_REMOVED : rv;
}

CK_RV CCardTokenSlot::UpdateLastChangePinDate()
{
    const CIntrusivePtr<CCardCapabilities> capabilities = m_card ? m_card->GetCapabilities() : nullptr;
    if (capabilities && capabilities->CardIsReadOnly())
        return CKR_OK;
    CEFAuthenticationObjectsDF* aodf = m_application ? m_application->GetAuthenticationObjectsDF() : nullptr;
    if (!aodf || !aodf->ReloadEntries())
        return CKR_FUNCTION_FAILED;
    for (unsigned i = 0; i < aodf->NumEntries(); ++i)
    {
        CAuthenticationObjectEntry* entry = aodf->GetAuthenticationEntry(i);
        if (!entry || !entry->IsUserPin())
            continue;
        const CBinString before = entry->GetLastChange();
        entry->SetLastChange(GeneralizedTimeEncodeValueNow());
        const CK_RV rv = aodf->UpdateEntries();
        // The entry keeps what the card holds when the write is refused.
        if (rv != CKR_OK)
            entry->SetLastChange(before);
        return rv;
    }
    return CKR_FUNCTION_FAILED;
}

void CCardTokenSlot::TellIfPinBlocked(unsigned long user, CK_RV result)
{
    // The processes logged in with it send it no more, and those whose card keeps their login on a
    // channel of their own learn of it at their next lock.
    if (user == 1 && result == CKR_PIN_LOCKED)
        PinChangeNote::Renew(m_tokenInfo.serialNumber);
}

void CCardTokenSlot::TellPinChanged()
{
    UpdateLastChangePinDate();
    // Whatever the card kept of the date: the other processes of this user read the note before
    // they send the PIN they remember.
    PinChangeNote::Renew(m_tokenInfo.serialNumber);
    // This process goes on with the PIN it set: what it reads now is no change to it. Read back,
    // for a card whose entries keep no date.
    if (CEFAuthenticationObjectsDF* aodf =
            m_application ? m_application->GetAuthenticationObjectsDF() : nullptr)
        aodf->Invalidate();
    CBinString shown, note;
    if (ReadUserPinChange(shown, &note))
    {
        m_credentialManager->NotePinChange(shown);
        m_loginNote = note;
    }
}

void CCardTokenSlot::NoticeEndedLogin()
{
    if (!m_credentialManager || !m_credentialManager->IsAuthenticated(1) || !m_loginNote)
        return;
    if (!(PinChangeNote::Read(m_tokenInfo.serialNumber) == *m_loginNote))
        m_credentialManager->EndUserLogin();
}

CK_RV CCardTokenSlot::InitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label32)
{
    if (WriteProtected())
        return CKR_TOKEN_WRITE_PROTECTED;
    // The card takes at most 15 bytes, whatever the token maximum says.
    if (pin && (pinLen < m_tokenInfo.minPinLen || pinLen > 15))
        return CKR_PIN_LEN_RANGE;
    if (!m_card || !m_application)
        return CKR_DEVICE_ERROR;
    CK_RV rv = CKR_DEVICE_ERROR;
    {
        auto lock =
            std::make_unique<TarskCard::CSmartcardLock>(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock->OK())
        {
            if (m_state == Absent)
                return CKR_DEVICE_REMOVED;
            m_state = Present;
            bool anew = false;
            if (!IsTokenRecognized(anew))
                return CKR_DEVICE_ERROR;
            lock = std::make_unique<TarskCard::CSmartcardLock>(m_card, false, m_exclusive, false,
                                                               m_authenticator);
            if (!lock->OK())
                return CKR_DEVICE_ERROR;
        }
        rv = m_application->Format(m_authenticator, pin, pinLen, label32);
        // A card taken out half way is not a faulty device: it goes back in and formats again.
        if (rv != CKR_OK && rv != CKR_PIN_INCORRECT && rv != CKR_PIN_LOCKED && CardTakenOut())
            rv = CKR_DEVICE_REMOVED;
    }
    // The next access reconnects and recognises the card as it is now; a new layout invalidated
    // the card's listeners, this slot among them, though the card stayed in the reader.
    m_card->DisconnectAndUnpowerCard();
    if (m_state == Absent)
        m_state = Present;
    return rv;
}

CK_RV CCardTokenSlot::SeedRandom(CK_BYTE_PTR, CK_ULONG)
{
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

CK_RV CCardTokenSlot::GenerateRandom(CK_BYTE_PTR data, CK_ULONG len)
{
    if (!m_card)
        return CKR_DEVICE_ERROR;
    TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    CK_ULONG filled = 0;
    CBinString challenge;
    // An empty challenge ends the loop: the card gives no lower bound on its length.
    while (filled < len && m_card->GetChallenge(challenge) == TarskCard::RV_OK && challenge.Length() > 0)
    {
        const CK_ULONG n = std::min<CK_ULONG>(len - filled, challenge.Length());
        memcpy(data + filled, static_cast<const unsigned char*>(challenge), n);
        filled += n;
    }
    return filled == len ? CKR_OK : CKR_DEVICE_ERROR;
}

bool CCardTokenSlot::HasProtectedAuthenticationPath()
{
    return (m_tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
}

CK_ULONG CCardTokenSlot::GetDeviceError()
{
    if (!m_card)
        return 0;
    const CIntrusivePtr<CTransportAPDU> transport = m_card->GetTransport();
    return transport ? transport->GetDeviceError() : 0;
}

bool CCardTokenSlot::CopySlotCredentials(CTokenSlot* other)
{
    CCardTokenSlot* otherSlot = dynamic_cast<CCardTokenSlot*>(other);
    if (!otherSlot || !m_credentialManager || !otherSlot->m_credentialManager)
        return false;
    return m_credentialManager->CopyCredentials(otherSlot->m_credentialManager);
}

bool CCardTokenSlot::IsLoginRequired()
{
    return (m_tokenInfo.flags & CKF_LOGIN_REQUIRED) == m_tokenInfo.flags;
}
