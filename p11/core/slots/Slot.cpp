/*
 * Keeps a slot's mechanism prototypes in a ring that starts at m_mechanisms, and answers queries
 * and clone requests by walking it once round. Prototypes are appended first; operations then run
 * on clones made from them, and the slot's destructor deletes the prototypes. The token slot's
 * methods hand their arguments unchanged to CToken.
 */
#include "Slot.h"

CSlot::CSlot() = default;

CSlot::~CSlot()
{
    Unlink();
    DestroyAllMechanisms();
}

bool CSlot::Initialize()
{
    m_hadEvents = false;
    return true;
}

void CSlot::Finalize() {}

CK_RV CSlot::GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    // Read before it is overwritten with the total. With five prototypes and room for two, two
    // types are written, *count becomes 5 and the result is CKR_BUFFER_TOO_SMALL; a null list
    // gives 5 and CKR_OK.
    const CK_ULONG capacity = *count;
    CK_ULONG n = 0;
    if (CMechanism* mechanism = m_mechanisms)
    {
        do
        {
            if (list && n < capacity)
                list[n] = mechanism->GetType();
            ++n;
            mechanism = mechanism->Next();
        } while (mechanism != m_mechanisms);
    }
    *count = n;
    return list && n > capacity ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

namespace
{
// The first prototype of the type: the first one appended wins.
CMechanism* FindPrototype(CMechanism* first, CK_MECHANISM_TYPE type)
{
    if (CMechanism* mechanism = first)
    {
        do
        {
            if (mechanism->GetType() == type)
                return mechanism;
            mechanism = mechanism->Next();
        } while (mechanism != first);
    }
    return nullptr;
}
} // namespace

CK_RV CSlot::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    // For an unknown type *info is left untouched.
    CMechanism* prototype = FindPrototype(m_mechanisms, type);
    if (!prototype)
        return CKR_MECHANISM_INVALID;
    *info = prototype->GetMechanismInfo();
    return CKR_OK;
}

void CSlot::AppendMechanism(CMechanism* mechanism)
{
    if (!mechanism)
        return;
    if (!m_mechanisms)
    {
        // The first prototype must be a ring of its own, its own next and previous, because the
        // walks end only on coming back to it.
        mechanism->Unlink();
        m_mechanisms = mechanism;
    }
    else
        m_mechanisms->Append(mechanism);
}

// Null when the slot has no prototype of the type. The clone belongs to the caller, who gives it
// back through DestroyMechanismClone.
CMechanism* CSlot::CreateMechanismClone(CK_MECHANISM_TYPE type)
{
    CMechanism* prototype = FindPrototype(m_mechanisms, type);
    return prototype ? prototype->Clone() : nullptr;
}

void CSlot::DestroyMechanismClone(CMechanism* clone)
{
    if (!clone)
        return;
    clone->Clear();
    delete clone;
}

void CSlot::DestroyAllMechanisms()
{
    if (!m_mechanisms)
        return;
    // Deletes from the end: with A, B and C, first C, then B, until A is its own predecessor. This
    // relies on a prototype leaving the ring when it is destroyed.
    while (m_mechanisms->Prev() != m_mechanisms)
        delete m_mechanisms->Prev();
    delete m_mechanisms;
    m_mechanisms = nullptr;
}

CK_SLOT_ID CSlot::GetSlotID() const
{
    return m_slotID;
}

void CSlot::SetSlotID(CK_SLOT_ID slotID)
{
    m_slotID = slotID;
}

CK_RV CSlot::GetSlotInfo(CK_SLOT_INFO* info)
{
    *info = m_slotInfo.SLOT_INFO();
    return CKR_OK;
}

bool CSlot::HadEvents()
{
    // Reading clears the flag, so an event is reported to one caller only.
    const bool had = m_hadEvents;
    m_hadEvents = false;
    return had;
}

// The qualified name is needed here and in the methods below: a plain call would find this same
// method and recurse without end.
CK_RV CTokenSlot::GetTokenInfo(CK_TOKEN_INFO* info)
{
    return CToken::GetTokenInfo(info);
}

CK_RV CTokenSlot::CreateObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                               const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    return CToken::CreateObject(hSession, objectClass, keyType, pTemplate, ulCount, phObject);
}

CK_RV CTokenSlot::CreateKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                                CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return CToken::CreateKeyPair(hSession, keyType, pPublicTemplate, ulPublicCount, phPublicKey,
                                 pPrivateTemplate, ulPrivateCount, phPrivateKey);
}

// Running operations are not looked at here; CSessionManager::EndOperationsWithLostKeys ends those
// whose key is gone, so it has to follow this call and the unloads below.
CK_RV CTokenSlot::DestroyObject(CK_OBJECT_HANDLE hObject)
{
    return CToken::DestroyObject(hObject);
}

void CTokenSlot::UnloadSessionObjects(CK_SESSION_HANDLE hSession)
{
    CToken::UnloadSessionObjects(hSession);
}

void CTokenSlot::UnloadAllSessionObjects()
{
    CToken::UnloadAllSessionObjects();
}

CK_RV CTokenSlot::QueryObjects(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE** pphObjects,
                               CK_ULONG* pulFound)
{
    return CToken::QueryObjects(pTemplate, ulCount, pphObjects, pulFound);
}

CPkcs11Object* CTokenSlot::GetCryptokiObject(CK_OBJECT_HANDLE hObject)
{
    return CToken::GetCryptokiObject(hObject);
}

CK_RV CTokenSlot::CreatePrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                   const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phKey)
{
    return CToken::CreatePrivateKey(hSession, keyType, pTemplate, ulCount, phKey);
}
