/*
 * Presents a smart card in a reader as a PKCS #11 slot and token. The token climbs through the
 * states Absent, Present, Recognised, Initialised and Operational, and the IsToken... queries do
 * the climbing themselves: asking whether a card is recognised may connect to it and read its
 * token information. Removal, a lost connection or Invalidate puts the state back, so that the
 * next query starts over. Card access in the loading and memory methods runs under a
 * CSmartcardLock that carries the slot's authenticator. New objects are built in memory first, and
 * then either handed to the caller or passed to StoreOnCard, depending on whether they are token
 * objects.
 */
#include "CardTokenSlot.h"

#include "CardCapabilities.h"
#include "CardStatus.h"
#include "CredentialManager.h"
#include "EFMultiFactorInfo.h"
#include "EFTokenInfo.h"
#include "EFUnusedSpace.h"
#include "P15Application.h"
#include "Prynn23Smartcard.h"
#include "SessionManager.h"
#include "SmartcardLock.h"
#include "dunvale_vendor.h"

namespace
{
// Operations whose card side is not built yet answer this.
constexpr CK_RV NotYet = CKR_FUNCTION_NOT_SUPPORTED;

const char* const InitialManufacturer = "Zorodizu & Duradevo DidU";
const char* const UnreadableReaderManufacturer = "Unable to determine reader manufacturer";
// The model prefix of cards whose TokenInfo carries zeros in place of a serial number.
const char* const ZeroSerialModel = "23840D07030700";
// Sixteen hex digits, compared as text with the serial number of the TokenInfo.
const char* const ZeroSerial = "0000000000000000";

void SetFlag(CK_FLAGS& flags, CK_FLAGS flag, bool on)
{
    if (on)
        flags |= flag;
    else
        flags &= ~flag;
}
} // namespace

// Without an application there is no card either: m_card stays null, and the slot keeps the
// defaults set here.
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
        m_authenticator = m_credentialManager;
    // Registered last, when the members a notification could touch have been set.
    if (m_card)
        m_card->AddListener(this);
}

// Undoes the constructor in reverse: the card must stop notifying this slot before its parts go,
// and m_authenticator is dropped before the credential manager it points to is released.
CCardTokenSlot::~CCardTokenSlot()
{
    if (m_card)
        m_card->RemoveListener(this);
    m_authenticator = nullptr;
    if (m_credentialManager)
        ReleaseCredMan(m_credentialManager);
}

bool CCardTokenSlot::IsSlotUnavailable()
{
    return m_card && m_card->IsReaderUnavailable();
}

// Not just a read: IsTokenPresent moves the token state, so asking for slot information can notice
// a removed card.
void CCardTokenSlot::RefreshSlotInfo()
{
    SetFlag(m_slotInfo.flags, CKF_SLOT_UNAVAILABLE, IsSlotUnavailable());
    SetFlag(m_slotInfo.flags, CKF_TOKEN_PRESENT, IsTokenPresent());
    // With the reader gone the last description and manufacturer stay as they were.
    if (m_card && m_card->IsReaderPresent())
    {
        m_slotInfo.description = m_card->GetReaderName();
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
    RefreshAuthenticationTokenInfo();
    RefreshFreeSpaceTokenInfo();
    return CTokenSlot::GetTokenInfo(info);
}

// Updates the state from what the card connection reports. Nothing is unloaded here; objects of an
// earlier card go when IsTokenOperational next leaves Initialised, or in Invalidate.
bool CCardTokenSlot::IsTokenPresent()
{
    if (!m_card || m_card->IsCardAbsent())
    {
        m_state = Absent;
        return false;
    }
    // A card that was disconnected after being recognised may be another one by now, so it falls
    // back to Present and has to be recognised again.
    if (m_state == Absent)
        m_state = Present;
    else if (m_state >= Recognised && m_card->WasDisconnected())
        m_state = Present;
    return m_state != Absent;
}

// A stale handle sets the state back to Present, so the call below recognises the card anew at
// once and reports it through recognisedAnew.
bool CCardTokenSlot::IsTokenConnectedAndRecognized(bool& recognisedAnew)
{
    if (m_state > Present && m_card && m_card->IsCardHandleStale(true))
        m_state = Present;
    return IsTokenRecognized(recognisedAnew);
}

// Does the work only in the state Present; otherwise it answers from the state without touching
// the card. recognisedAnew is true just for the call that made the step, which tells the caller
// that earlier token information has been replaced.
bool CCardTokenSlot::IsTokenRecognized(bool& recognisedAnew)
{
    recognisedAnew = false;
    if (m_state != Present)
        return m_state >= Recognised;
    // m_card needs no check here: the places that set Present have checked it. A card that is
    // already connected counts as success.
    const TarskCard::RV request = m_card->RequestCard(3, m_exclusive);
    if (request != TarskCard::RV_OK && request != TarskCard::RV_ALREADY_CONNECTED)
        return false;
    const CIntrusivePtr<CCardCapabilities> capabilities = m_card->GetCapabilities();
    if (!capabilities || !capabilities->IsCardRecognized())
    {
        // The state stays Present, so the next query tries again.
        m_card->DisconnectButLeaveCard();
        return false;
    }
    m_state = Recognised;
    recognisedAnew = true;
    // Both loads must succeed for Initialised, and the token information comes first. A failure
    // still leaves the card recognised and the answer true, so a blank card shows up as a token.
    if (LoadTokenInfo() && LoadAuthenticationInfo())
        m_state = Initialised;
    LoadMechanismList();
    return true;
}

bool CCardTokenSlot::IsTokenInitialized()
{
    return m_state == Initialised || m_state == Operational;
}

// Takes the single step from Initialised to Operational; in any other state it only reports.
bool CCardTokenSlot::IsTokenOperational()
{
    if (m_state != Initialised)
        return m_state == Operational;
    // Objects left from before must go together with the records of loaded classes; if those
    // stayed set, the classes would count as loaded with no objects behind them.
    UnloadAllTokenObjects();
    m_loadedClasses = 0;
    m_privateLoadedClasses = 0;
    RefreshAuthenticationTokenInfo();
    m_state = Operational;
    return true;
}

// Fills the token information in stages: defaults of a blank token, then what the card itself
// tells, then the TokenInfo file. A false return leaves the stages reached so far in place, so a
// card without a readable structure still shows its serial number and model.
bool CCardTokenSlot::LoadTokenInfo()
{
    // Held to the end of the method, so that the selection and the reads after it belong together.
    TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, true, m_authenticator);
    if (!lock.OK())
        return false;
    m_tokenInfo.flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
    m_tokenInfo.serialNumber = "Unknown";
    m_tokenInfo.manufacturer = "Dunvale";
    m_tokenInfo.model = CBinString();
    m_tokenInfo.label = "Blank Token";
    m_tokenInfo.minPinLen = 4;
    m_tokenInfo.maxPinLen = 8;
    m_lastChangeStamp = "bOgUs";

    // The result is kept and judged only further down, because the serial number and card
    // information are wanted even when the application cannot be selected.
    const TarskCard::RV selected = m_card->SelectAID(CP15Application::GetAID(), CP15Application::ODF.fid);
    const CIntrusivePtr<CCardCapabilities> capabilities = m_card->GetCapabilities();
    if (!capabilities)
        return false;
    CBinString serial;
    if (capabilities->GetSerialNumber(serial) == TarskCard::RV_OK)
        m_tokenInfo.serialNumber = BinToHex(serial);
    CBinString cardInfo;
    // Bytes 2 to 9 of the ten become a model text of 16 hex digits. With any other length the
    // model stays empty.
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
    // The card's own serial number is kept only when both hold: the TokenInfo has all zeros and
    // the model starts with the prefix. The prefix has 14 digits, so the last of the eight model
    // bytes may differ. An empty model fails the test, and the TokenInfo's serial number is then
    // taken.
    const bool keepCardSerial = tokenInfo.GetSerialNumber() == CBinString(ZeroSerial) &&
                                m_tokenInfo.model.BeginsWith(ZeroSerialModel);
    if (!keepCardSerial)
    {
        m_tokenInfo.serialNumber = tokenInfo.GetSerialNumber();
        // The capabilities get the same number in binary, so that both places agree.
        capabilities->OverwriteSerialNumber(HexToBin(tokenInfo.GetSerialNumber()));
    }
    m_tokenInfo.manufacturer = tokenInfo.GetManufacturerID();
    m_tokenInfo.label = tokenInfo.GetLabel();
    SetFlag(m_tokenInfo.flags, CKF_WRITE_PROTECTED, capabilities->CardIsReadOnly());
    return true;
}

// Takes the memory figures from one of two sources: the card status for cards that allocate space
// dynamically, else the unused-space records and the sizes of the object files. There is no result
// to return; a failure shows only in the figures.
void CCardTokenSlot::RefreshFreeSpaceTokenInfo()
{
    if (!m_card)
        return;
    const CIntrusivePtr<CCardCapabilities> capabilities = m_card->GetCapabilities();
    if (capabilities && capabilities->HasDynamicSpaceAllocation())
    {
        // Set before anything can fail, so that an early return leaves "unavailable" and not
        // figures from an earlier call.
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
    // Only invalidated records are read again, under a lock that ends with this block; valid ones
    // cost no card access.
    if (unused->IsInvalid())
    {
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock.OK())
            return;
        if (unused->IsPresent() && !unused->ReloadEntries())
            return;
    }
    // A file without a record gives "unavailable", which differs from 0, a full file.
    auto available = [unused](unsigned short fid) -> CK_ULONG
    {
        const CEFUnusedSpace::CFID* file = unused->GetFID(fid);
        return file ? static_cast<CK_ULONG>(file->AvailableMemory()) : CK_UNAVAILABLE_INFORMATION;
    };
    m_tokenInfo.freePublicMemory = available(CP15Application::PublicObjects.fid);
    m_tokenInfo.freePrivateMemory = available(CP15Application::PrivateObjects.fid);

    // The free figures are already stored, so a refused lock leaves them fresh and only the totals
    // as they were.
    TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return;
    // Selecting the file reports its size. A failed selection and a size of 0 both count as
    // unknown.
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

// Forgets everything tied to the card: token and session objects, credentials, mechanisms and the
// application's data. With the state at Absent, a card still in the reader goes through Present
// and recognition again on the next queries.
void CCardTokenSlot::Invalidate(const CBinString& reason)
{
    UnloadAllTokenObjects();
    m_loadedClasses = 0;
    m_privateLoadedClasses = 0;
    UnloadAllSessionObjects();
    if (m_credentialManager)
        m_credentialManager->Clear();
    DestroyAllMechanisms();
    m_state = Absent;
    if (m_application)
        m_application->Invalidate(reason);
}

bool CCardTokenSlot::LoadAuthenticationInfo()
{
    // The authentication objects are not read yet, so a token is shown but
    // never opened.
    return false;
}

void CCardTokenSlot::RefreshAuthenticationTokenInfo() {}

void CCardTokenSlot::LoadMechanismList() {}

CK_RV CCardTokenSlot::InitToken(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
{
    return NotYet;
}

CK_RV CCardTokenSlot::LoginSO(CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NotYet;
}

CK_RV CCardTokenSlot::LoginUser(CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NotYet;
}

void CCardTokenSlot::SetCurrentUser(CK_USER_TYPE) {}

// Agrees with IsTokenLoggedIn, which reports no login.
CK_RV CCardTokenSlot::Logout()
{
    return CKR_USER_NOT_LOGGED_IN;
}

CK_RV CCardTokenSlot::InitPIN(CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NotYet;
}

CK_RV CCardTokenSlot::SetSOPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NotYet;
}

CK_RV CCardTokenSlot::SetUserPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NotYet;
}

CK_RV CCardTokenSlot::SetSelectedPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NotYet;
}

CK_RV CCardTokenSlot::SeedRandom(CK_BYTE_PTR, CK_ULONG)
{
    return NotYet;
}

CK_RV CCardTokenSlot::GenerateRandom(CK_BYTE_PTR, CK_ULONG)
{
    return NotYet;
}

bool CCardTokenSlot::HasProtectedAuthenticationPath()
{
    return (m_tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
}

// 0 stands for no error as well as for no card or no transport.
CK_ULONG CCardTokenSlot::GetDeviceError()
{
    if (!m_card)
        return 0;
    const CIntrusivePtr<CTransportAPDU> transport = m_card->GetTransport();
    return transport ? transport->GetDeviceError() : 0;
}

// Works only between two card slots that both have a credential manager; the cast also turns a
// null or another kind of slot into false.
bool CCardTokenSlot::CopySlotCredentials(CTokenSlot* other)
{
    CCardTokenSlot* otherSlot = dynamic_cast<CCardTokenSlot*>(other);
    if (!otherSlot || !m_credentialManager || !otherSlot->m_credentialManager)
        return false;
    return m_credentialManager->CopyCredentials(otherSlot->m_credentialManager);
}

void CCardTokenSlot::LoadTokenObjects(CK_OBJECT_CLASS, bool) {}

bool CCardTokenSlot::IsLoginRequired()
{
    return (m_tokenInfo.flags & CKF_LOGIN_REQUIRED) == m_tokenInfo.flags;
}

bool CCardTokenSlot::HasTokenLoginTimedOut()
{
    return false;
}

bool CCardTokenSlot::IsTokenLoggedIn()
{
    return false;
}

// Builds the object into a local pointer, so the caller's object is set only on success with a
// session object. A token object is not handed back: StoreOnCard gets a plain pointer, and the
// built object is freed on return.
CK_RV CCardTokenSlot::NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                                const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                std::unique_ptr<CPkcs11Object>& object)
{
    std::unique_ptr<CPkcs11Object> made;
    // Relies on CKR_OK being 0: any other value enters the branch and is returned as it is.
    if (CK_RV rv = BuildObject(hSession, objectClass, keyType, pTemplate, ulCount, made))
        return rv;
    if (made->IsTokenObject())
        return IsTokenLoggedIn() ? StoreOnCard(made.get()) : CKR_USER_NOT_LOGGED_IN;
    object = std::move(made);
    return CKR_OK;
}

CK_RV CCardTokenSlot::NewKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                 const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                 std::unique_ptr<CPkcs11Object>& publicKey,
                                 const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                                 std::unique_ptr<CPkcs11Object>& privateKey)
{
    std::unique_ptr<CPkcs11Object> madePublic, madePrivate;
    if (CK_RV rv = BuildKeyPair(hSession, keyType, pPublicTemplate, ulPublicCount, madePublic,
                                pPrivateTemplate, ulPrivateCount, madePrivate))
        return rv;
    // One token object in the pair is enough to keep both halves from being handed out as session
    // objects.
    if (madePublic->IsTokenObject() || madePrivate->IsTokenObject())
        return StoreOnCard(madePrivate.get());
    // Both pointers are set together at the very end, so the caller never receives half a pair.
    publicKey = std::move(madePublic);
    privateKey = std::move(madePrivate);
    return CKR_OK;
}

CK_RV CCardTokenSlot::NewPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                    std::unique_ptr<CPkcs11Object>& object)
{
    std::unique_ptr<CPkcs11Object> made;
    if (CK_RV rv = BuildPrivateKey(hSession, keyType, pTemplate, ulCount, made))
        return rv;
    // As in NewObject, ownership stays here for a token object, and the caller's pointer is left
    // untouched.
    if (made->IsTokenObject())
        return StoreOnCard(made.get());
    object = std::move(made);
    return CKR_OK;
}

CK_RV CCardTokenSlot::StoreOnCard(CPkcs11Object*)
{
    // Writing objects into the card's directories comes with the object life cycle.
    return NotYet;
}

CK_RV CCardTokenSlot::DestroyTokenObject(CPkcs11Object*)
{
    return NotYet;
}
