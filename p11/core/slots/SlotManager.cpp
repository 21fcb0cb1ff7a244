/*
 * Keeps the readers of a slot manager with their slots, and answers requests by slot ID.
 * AppendReader stores a reader and links its slots into a ring that starts at m_firstSlot;
 * NextSlot walks that ring once round, and GetSlot finds an ID by that walk. The slot operations
 * look their slot up anew on each call and pass the arguments on. Above them, the global manager
 * picks the manager of the current login session, makes it on demand, and initialises it before a
 * slot list or an event wait.
 */
#include "SlotManager.h"

#include "Reader.h"
#include "Slot.h"

CSlotManager::~CSlotManager()
{
    // Members of a derived manager are already gone here, so a derived class whose readers still
    // use its members has to call DestroyAllReaders in its own destructor. The repeated call then
    // finds no reader and no slot and does nothing.
    DestroyAllReaders();
}

bool CSlotManager::Initialize()
{
    bool all = true;
    // Initialize stands left of the && so that a failed reader does not keep the later ones from
    // being initialised. Without readers the result is true.
    for (unsigned long i = 0; i < m_readerCount; ++i)
        all = m_readers[i]->Initialize() && all;
    return all;
}

void CSlotManager::Finalize()
{
    // Readers and slots stay in place with their numbers; only DestroyAllReaders removes them.
    for (unsigned long i = 0; i < m_readerCount; ++i)
        m_readers[i]->Finalize();
}

CK_RV CSlotManager::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    // Read before *count is overwritten with the result, and even for a null list, so the caller
    // has to set it in both cases.
    const CK_ULONG capacity = *count;
    CK_ULONG n = 0;
    for (CTokenSlot* slot = NextSlot(nullptr); slot; slot = NextSlot(slot))
    {
        // Presence is asked afresh on each call, so a count taken earlier with a null list may no
        // longer fit when a card has come in between.
        if (tokenPresent && !slot->IsTokenPresent())
            continue;
        // Counting goes on past the capacity: with five slots and room for three, three IDs are
        // written, *count becomes 5 and the result is CKR_BUFFER_TOO_SMALL.
        if (list && n < capacity)
            list[n] = slot->GetSlotID();
        ++n;
    }
    *count = n;
    return list && n > capacity ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, UnlockedWait)
{
    // A manager that can wait for events overrides this, as CPrynnSlotManager does.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CSlotManager::IsSlotPresent(CK_SLOT_ID slotID)
{
    return GetSlot(slotID) != nullptr;
}

void CSlotManager::AppendSlot(CTokenSlot* slot)
{
    if (!slot)
        return;
    if (!m_firstSlot)
    {
        // The first slot has to form a ring of its own, since Prev() on it is read as the last
        // slot from now on. Numbering continues from the ID it brings: an unnumbered slot, 0xCD00,
        // becomes 0xCD01.
        slot->Unlink();
        m_firstSlot = slot;
        // The first slot is its own predecessor.
        slot->SetSlotID(slot->GetSlotID() + 1);
        return;
    }
    // Read before the append, after which the new slot itself is the last one. With 0xCD01 as the
    // last ID, the new slot gets 0xCD02.
    const CK_SLOT_ID last = m_firstSlot->Prev()->GetSlotID();
    m_firstSlot->Append(slot);
    slot->SetSlotID(last + 1);
}

CTokenSlot* CSlotManager::GetSlot(CK_SLOT_ID slotID)
{
    // IDs are compared, not used as an index, so an ID outside the numbered range simply gives
    // null.
    for (CTokenSlot* slot = NextSlot(nullptr); slot; slot = NextSlot(slot))
        if (slot->GetSlotID() == slotID)
            return slot;
    return nullptr;
}

CTokenSlot* CSlotManager::NextSlot(CTokenSlot* slot)
{
    if (!slot)
        return m_firstSlot;
    // Every slot of the list was appended as a token slot.
    CTokenSlot* next = static_cast<CTokenSlot*>(slot->CSlot::Next());
    // The ring has no null end: coming back to the first slot ends the walk. A single slot is its
    // own successor, so it ends at once.
    return next == m_firstSlot ? nullptr : next;
}

CK_RV CSlotManager::GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info)
{
    // GetSlot gives null for an unknown ID, so IsSlotPresent must have held for it first. The same
    // goes for each forwarder down to DestroyMechanismClone.
    return GetSlot(slotID)->GetSlotInfo(info);
}

CK_RV CSlotManager::GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info)
{
    return GetSlot(slotID)->GetTokenInfo(info);
}

bool CSlotManager::IsTokenPresent(CK_SLOT_ID slotID)
{
    return GetSlot(slotID)->IsTokenPresent();
}

bool CSlotManager::IsTokenRecognized(CK_SLOT_ID slotID, bool& recognisedAnew)
{
    return GetSlot(slotID)->IsTokenRecognized(recognisedAnew);
}

bool CSlotManager::IsTokenConnectedAndRecognized(CK_SLOT_ID slotID, bool& recognisedAnew)
{
    return GetSlot(slotID)->IsTokenConnectedAndRecognized(recognisedAnew);
}

bool CSlotManager::IsTokenInitialized(CK_SLOT_ID slotID)
{
    return GetSlot(slotID)->IsTokenInitialized();
}

bool CSlotManager::IsTokenOperational(CK_SLOT_ID slotID)
{
    return GetSlot(slotID)->IsTokenOperational();
}

bool CSlotManager::IsTokenTakenOut(CK_SLOT_ID slotID)
{
    return GetSlot(slotID)->IsTokenTakenOut();
}

CK_RV CSlotManager::TakeLostLogin(CK_SLOT_ID slotID)
{
    return GetSlot(slotID)->TakeLostLogin();
}

void CSlotManager::NoticeEndedLogin(CK_SLOT_ID slotID)
{
    GetSlot(slotID)->NoticeEndedLogin();
}

bool CSlotManager::HasTokenLoginTimedOut(CK_SLOT_ID slotID)
{
    // CSlot does not declare this question or the next two; they need the token slot type that
    // GetSlot returns.
    return GetSlot(slotID)->HasTokenLoginTimedOut();
}

bool CSlotManager::IsTokenLoggedIn(CK_SLOT_ID slotID)
{
    return GetSlot(slotID)->IsTokenLoggedIn();
}

bool CSlotManager::IsLoginRequired(CK_SLOT_ID slotID)
{
    return GetSlot(slotID)->IsLoginRequired();
}

CK_RV CSlotManager::InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label)
{
    return GetSlot(slotID)->InitToken(pin, pinLen, label);
}

CK_RV CSlotManager::LoginSO(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    return GetSlot(slotID)->LoginSO(pin, pinLen);
}

CK_RV CSlotManager::LoginUser(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    return GetSlot(slotID)->LoginUser(pin, pinLen);
}

CK_RV CSlotManager::Logout(CK_SLOT_ID slotID)
{
    return GetSlot(slotID)->Logout();
}

CK_RV CSlotManager::InitPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    return GetSlot(slotID)->InitPIN(pin, pinLen);
}

CK_RV CSlotManager::SetSOPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                             CK_UTF8CHAR_PTR newPin, CK_ULONG newLen)
{
    return GetSlot(slotID)->SetSOPIN(oldPin, oldLen, newPin, newLen);
}

CK_RV CSlotManager::SetUserPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                               CK_UTF8CHAR_PTR newPin, CK_ULONG newLen)
{
    return GetSlot(slotID)->SetUserPIN(oldPin, oldLen, newPin, newLen);
}

CK_RV CSlotManager::SetSelectedPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                                   CK_UTF8CHAR_PTR newPin, CK_ULONG newLen)
{
    return GetSlot(slotID)->SetSelectedPIN(oldPin, oldLen, newPin, newLen);
}

void CSlotManager::SetCurrentUser(CK_SLOT_ID slotID, CK_USER_TYPE userType)
{
    GetSlot(slotID)->SetCurrentUser(userType);
}

CK_RV CSlotManager::SeedRandom(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len)
{
    return GetSlot(slotID)->SeedRandom(data, len);
}

CK_RV CSlotManager::GenerateRandom(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len)
{
    return GetSlot(slotID)->GenerateRandom(data, len);
}

CK_RV CSlotManager::CreateObject(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass,
                                 CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                 CK_OBJECT_HANDLE_PTR phObject)
{
    return GetSlot(slotID)->CreateObject(hSession, objectClass, keyType, pTemplate, ulCount, phObject);
}

CK_RV CSlotManager::CreateKeyPair(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                  const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                                  CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return GetSlot(slotID)->CreateKeyPair(hSession, keyType, pPublicTemplate, ulPublicCount, phPublicKey,
                                          pPrivateTemplate, ulPrivateCount, phPrivateKey);
}

CK_RV CSlotManager::CreatePrivateKey(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                     const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                     CK_OBJECT_HANDLE_PTR phKey)
{
    return GetSlot(slotID)->CreatePrivateKey(hSession, keyType, pTemplate, ulCount, phKey);
}

CPkcs11Object* CSlotManager::GetObject(CK_SLOT_ID slotID, CK_OBJECT_HANDLE hObject)
{
    return GetSlot(slotID)->GetCryptokiObject(hObject);
}

CK_RV CSlotManager::DestroyObject(CK_SLOT_ID slotID, CK_OBJECT_HANDLE hObject)
{
    return GetSlot(slotID)->DestroyObject(hObject);
}

void CSlotManager::UnloadSessionObjects(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession)
{
    GetSlot(slotID)->UnloadSessionObjects(hSession);
}

void CSlotManager::UnloadAllSessionObjects(CK_SLOT_ID slotID)
{
    GetSlot(slotID)->UnloadAllSessionObjects();
}

CK_RV CSlotManager::QueryObjects(CK_SLOT_ID slotID, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                 CK_OBJECT_HANDLE** pphObjects, CK_ULONG* pulFound)
{
    return GetSlot(slotID)->QueryObjects(pTemplate, ulCount, pphObjects, pulFound);
}

CK_RV CSlotManager::GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    return GetSlot(slotID)->GetMechanismList(list, count);
}

CK_RV CSlotManager::GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    return GetSlot(slotID)->GetMechanismInfo(type, info);
}

CMechanism* CSlotManager::CreateMechanismClone(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type)
{
    return GetSlot(slotID)->CreateMechanismClone(type);
}

void CSlotManager::DestroyMechanismClone(CK_SLOT_ID slotID, CMechanism* clone)
{
    // The clone is handed back to the slot rather than deleted here, so the caller has to keep the
    // slot ID along with it.
    GetSlot(slotID)->DestroyMechanismClone(clone);
}

void CSlotManager::AppendReader(CReader* reader)
{
    if (!reader)
        return;
    // The array is of fixed size: the 40th reader goes to index 39, and the next one is refused.
    if (m_readerCount >= MaxReaders)
    {
        // Refused: it and its slots go at once rather than linger unowned.
        for (unsigned long i = 0; i < reader->GetSlotCount(); ++i)
            delete reader->GetSlot(i);
        // Deleted last, because the loop reaches the slots through the reader.
        delete reader;
        return;
    }
    m_readers[m_readerCount++] = reader;
    // Slots join in the reader's own order, so they get consecutive IDs: with one slot per reader,
    // the third reader's slot is 0xCD03.
    for (unsigned long i = 0; i < reader->GetSlotCount(); ++i)
        AppendSlot(reader->GetSlot(i));
}

void CSlotManager::DestroyAllReaders()
{
    // Readers go first, the last one appended leading, and their slots after them through the
    // ring. A slot's destructor therefore must not use its reader.
    while (m_readerCount > 0)
    {
        --m_readerCount;
        delete m_readers[m_readerCount];
        m_readers[m_readerCount] = nullptr;
    }
    if (!m_firstSlot)
        return;
    // Each deleted slot unlinks itself, which moves Prev() back by one; without that the loop
    // would meet a freed slot. Of three slots the third goes, then the second, until the first is
    // its own predecessor.
    while (m_firstSlot->CSlot::Prev() != m_firstSlot)
        delete m_firstSlot->CSlot::Prev();
    delete m_firstSlot;
    m_firstSlot = nullptr;
}

CGlobalSlotManager::CGlobalSlotManager()
{
    // Only the values for GetInfo are set here; no session manager is made until one is asked for
    // with create.
    m_info.manufacturer = CBinString("Dunvale");
    m_info.libraryDescription = CBinString("Cryptographic Token Interface");
    m_info.libraryVersion = CVersion(DUNVALE_VERSION_MAJOR, DUNVALE_VERSION_MINOR);
}

CGlobalSlotManager::~CGlobalSlotManager()
{
    // The map holds plain pointers, so each manager is deleted by hand and takes its readers and
    // slots along.
    for (auto& entry : m_managers)
        delete entry.second;
}

CK_RV CGlobalSlotManager::GetInfo(CK_INFO_PTR info) const
{
    *info = m_info.INFO();
    return CKR_OK;
}

CSlotManager* CGlobalSlotManager::GetCurrentSessionSlotManager(CK_ULONG sessionId, bool create)
{
    auto found = m_managers.find(sessionId);
    if (found != m_managers.end())
        return found->second;
    // A manager is made only for an ID not below m_nextSessionId. Once session 2 has got one, the
    // bound is 3, and session 1 without a manager gets null even with create.
    if (!create || sessionId < m_nextSessionId)
        return nullptr;
    m_nextSessionId = sessionId + 1;
    // The new manager is not initialised here; that is left to the callers.
    CSlotManager* manager = new CPrynnSlotManager;
    m_managers[sessionId] = manager;
    return manager;
}

CSlotManager* CGlobalSlotManager::GetCurrentSessionSlotManager(bool create)
{
    return GetCurrentSessionSlotManager(OSGetCurrentSessionId(nullptr), create);
}

CK_RV CGlobalSlotManager::GetSlotManager(CSlotManager** out)
{
    if (!out)
        return CKR_FUNCTION_FAILED;
    *out = GetCurrentSessionSlotManager(true);
    // Null comes back when the session's ID lies below the bound and has no manager. The manager
    // handed out has not been initialised by this call.
    return *out ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CGlobalSlotManager::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    CSlotManager* manager = GetCurrentSessionSlotManager(true);
    // Initialize runs on every request, not just the first, so a manager's Initialize has to bear
    // repetition.
    if (!manager || !manager->Initialize())
        return CKR_FUNCTION_FAILED;
    return manager->GetSlotList(tokenPresent, list, count);
}

CK_RV CGlobalSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, UnlockedWait waitUnlocked)
{
    CSlotManager* manager = GetCurrentSessionSlotManager(true);
    if (!manager || !manager->Initialize())
        return CKR_FUNCTION_FAILED;
    return manager->WaitForSlotEvent(flags, slot, waitUnlocked);
}

bool CGlobalSlotManager::Initialize()
{
    // Nothing is created here: without a manager there is nothing that could fail, and the first
    // slot list or event wait makes one.
    CSlotManager* manager = GetCurrentSessionSlotManager(false);
    return manager ? manager->Initialize() : true;
}

void CGlobalSlotManager::Finalize()
{
    // The manager stays in the map after this, so the next request finds the same one and
    // initialises it again.
    if (CSlotManager* manager = GetCurrentSessionSlotManager(false))
        manager->Finalize();
}

void CGlobalSlotManager::SetSessionSlotManager(CK_ULONG sessionId, CSlotManager* manager)
{
    // A reference into the map: a new session ID gets a null entry first, and deleting null does
    // nothing.
    CSlotManager*& entry = m_managers[sessionId];
    // Setting the same manager again must not delete it, or the entry would point to freed memory.
    if (entry != manager)
        delete entry;
    entry = manager;
    // The bound only rises: session 5 moves it to 6, and setting session 0 afterwards leaves it
    // there.
    if (sessionId >= m_nextSessionId)
        m_nextSessionId = sessionId + 1;
}
