/*
 * Answers for a token slot from the reader list alone. The constructor sets the starting contents
 * of m_slotInfo, and GetSlotInfo brings its flags and name up to date before handing over to the
 * base class. Everything that needs a token is turned down without reading its arguments: the
 * state queries give false, and the PIN, random and object calls return CKR_TOKEN_NOT_RECOGNIZED.
 * The list is borrowed and may be null, which the reader queries test before using it.
 */
#include "ReaderTokenSlot.h"

#include "ReaderList.h"

namespace
{
// Whatever reaches the token of a card that is no token.
constexpr CK_RV NoToken = CKR_TOKEN_NOT_RECOGNIZED;
} // namespace

// The index is the slot's entry in the list and is used for each later query, so the list must
// outlive the slot.
CReaderTokenSlot::CReaderTokenSlot(CReaderList* readers, unsigned long index, const CBinString& readerName)
    : m_readers(readers), m_index(index)
{
    m_slotInfo.description = readerName;
    m_slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
}

bool CReaderTokenSlot::IsReaderUnavailable()
{
    // Without a list the answer is false, so such a slot is never flagged as unavailable.
    return m_readers && m_readers->IsReaderUnavailable(m_index);
}

CK_RV CReaderTokenSlot::GetSlotInfo(CK_SLOT_INFO* info)
{
    if (IsReaderUnavailable())
        m_slotInfo.flags |= CKF_SLOT_UNAVAILABLE;
    else
        m_slotInfo.flags &= ~CKF_SLOT_UNAVAILABLE;
    // m_slotInfo persists between calls, so each bit must be cleared as well as set. With a card
    // in, the first call sets CKF_TOKEN_PRESENT; once the card is pulled, the next call clears it,
    // while CKF_REMOVABLE_DEVICE and CKF_HW_SLOT stay.
    if (IsTokenPresent())
        m_slotInfo.flags |= CKF_TOKEN_PRESENT;
    else
        m_slotInfo.flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    // A reader plugged in later takes over a placeholder's entry and name.
    if (m_readers)
        m_slotInfo.description = m_readers->GetReaderName(m_index);
    return CSlot::GetSlotInfo(info);
}

bool CReaderTokenSlot::IsTokenPresent()
{
    return !m_readers || !m_readers->IsCardAbsent(m_index);
}

bool CReaderTokenSlot::IsTokenRecognized(bool& recognisedAnew)
{
    // The output is written even though the answer is false, so the caller never reads an unset
    // variable.
    recognisedAnew = false;
    return false;
}

bool CReaderTokenSlot::IsTokenConnectedAndRecognized(bool& recognisedAnew)
{
    return IsTokenRecognized(recognisedAnew);
}

bool CReaderTokenSlot::IsTokenInitialized()
{
    return false;
}

bool CReaderTokenSlot::IsTokenOperational()
{
    return false;
}

CK_RV CReaderTokenSlot::InitToken(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::LoginSO(CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::LoginUser(CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NoToken;
}

void CReaderTokenSlot::SetCurrentUser(CK_USER_TYPE) {}

CK_RV CReaderTokenSlot::Logout()
{
    // This matches IsTokenLoggedIn, which is always false here: there is no login to end.
    return CKR_USER_NOT_LOGGED_IN;
}

CK_RV CReaderTokenSlot::InitPIN(CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::SetSOPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::SetUserPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::SetSelectedPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::SeedRandom(CK_BYTE_PTR, CK_ULONG)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::GenerateRandom(CK_BYTE_PTR, CK_ULONG)
{
    return NoToken;
}

bool CReaderTokenSlot::HasProtectedAuthenticationPath()
{
    return false;
}

CK_ULONG CReaderTokenSlot::GetDeviceError()
{
    return 0;
}

bool CReaderTokenSlot::CopySlotCredentials(CTokenSlot*)
{
    return false;
}

void CReaderTokenSlot::LoadTokenObjects(CK_OBJECT_CLASS, bool) {}

bool CReaderTokenSlot::IsLoginRequired()
{
    return false;
}

bool CReaderTokenSlot::HasTokenLoginTimedOut()
{
    return false;
}

bool CReaderTokenSlot::IsTokenLoggedIn()
{
    return false;
}

// The object pointer is left untouched, so callers must test the code before using it; the same
// holds for both pointers of NewKeyPair and for NewPrivateKey.
CK_RV CReaderTokenSlot::NewObject(CK_SESSION_HANDLE, CK_OBJECT_CLASS, CK_KEY_TYPE, const CK_ATTRIBUTE*,
                                  CK_ULONG, std::unique_ptr<CPkcs11Object>&)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::NewKeyPair(CK_SESSION_HANDLE, CK_KEY_TYPE, const CK_ATTRIBUTE*, CK_ULONG,
                                   std::unique_ptr<CPkcs11Object>&, const CK_ATTRIBUTE*, CK_ULONG,
                                   std::unique_ptr<CPkcs11Object>&)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::NewPrivateKey(CK_SESSION_HANDLE, CK_KEY_TYPE, const CK_ATTRIBUTE*, CK_ULONG,
                                      std::unique_ptr<CPkcs11Object>&)
{
    return NoToken;
}

CK_RV CReaderTokenSlot::DestroyTokenObject(CPkcs11Object*)
{
    return NoToken;
}
