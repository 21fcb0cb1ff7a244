/*
 * Routes slot queries to one slot manager per operating system session and supplies the answers
 * for a system without readers. CGlobalSlotManager looks up the caller's session in m_managers,
 * makes a CNoReaderSlotManager on first use, initialises it and passes the call on. CSlotManager
 * gives the base answers: an empty slot list and false to the questions about a slot or its token.
 * CNoReaderSlotManager adds a blocking wait, which its Finalize ends through the m_stop event.
 */
#include "SlotManager.h"

#include "CallFrame.h"

CSlotManager::~CSlotManager() = default;

bool CSlotManager::Initialize()
{
    return true;
}

void CSlotManager::Finalize() {}

CK_RV CSlotManager::GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR count)
{
    *count = 0;
    return CKR_OK;
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CSlotManager::IsSlotPresent(CK_SLOT_ID)
{
    return false;
}

bool CSlotManager::IsTokenPresent(CK_SLOT_ID)
{
    return false;
}

bool CSlotManager::IsTokenRecognized(CK_SLOT_ID, bool& recognisedAnew)
{
    recognisedAnew = false;
    return false;
}

bool CSlotManager::IsTokenConnectedAndRecognized(CK_SLOT_ID, bool& recognisedAnew)
{
    recognisedAnew = false;
    return false;
}

bool CSlotManager::IsTokenInitialized(CK_SLOT_ID)
{
    return false;
}

bool CSlotManager::IsTokenOperational(CK_SLOT_ID)
{
    return false;
}

bool CSlotManager::HasTokenLoginTimedOut(CK_SLOT_ID)
{
    return false;
}

CNoReaderSlotManager::CNoReaderSlotManager()
{
    // The result is not checked here; instead each use of m_stop tests it first. Without the event
    // the manager still works but cannot block.
    OSCreateEvent(&m_stop);
}

CNoReaderSlotManager::~CNoReaderSlotManager()
{
    if (m_stop)
        OSDestroyEvent(m_stop);
}

bool CNoReaderSlotManager::Initialize()
{
    // exchange returns the old value, so only the first call after construction or Finalize resets
    // the event. Later calls, which come with every slot list request, leave it alone.
    if (!m_initialized.exchange(true) && m_stop)
        OSResetEvent(m_stop);
    return true;
}

void CNoReaderSlotManager::Finalize()
{
    m_initialized = false;
    // Wakes a thread blocked in WaitForSlotEvent.
    if (m_stop)
        OSSetEvent(m_stop);
}

CK_RV CNoReaderSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR)
{
    // No reader has an event to report; a blocking wait lasts until finalisation.
    if ((flags & CKF_DONT_BLOCK) || !m_stop)
        return CKR_NO_EVENT;
    // The API mutex is released during the wait; if it were held, the finalising call that sets
    // m_stop could not get in. With flags 0 the caller waits here, while CKF_DONT_BLOCK has
    // already returned CKR_NO_EVENT.
    P11WaitUnlocked(
        [this]
        {
            CK_ULONG index = 0;
            OSWaitForEvents(&m_stop, 1, &index);
        });
    // The wait ends because the manager was finalised, so the caller is told that the library is
    // no longer initialised.
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}

CGlobalSlotManager::CGlobalSlotManager()
{
    m_info.manufacturer = CBinString("Dunvale");
    m_info.libraryDescription = CBinString("Cryptographic Token Interface");
    m_info.libraryVersion = CVersion(3, 0);
}

CGlobalSlotManager::~CGlobalSlotManager()
{
    // The map owns its managers, so pointers handed out by GetSlotManager end with this object.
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
    // A new manager is made only for an ID at or above m_nextSessionId. Once session 3 has one,
    // the mark is 4: session 3 is still found, session 5 gets its own, and session 2 gets null,
    // which GetSlotList turns into CKR_FUNCTION_FAILED.
    if (!create || sessionId < m_nextSessionId)
        return nullptr;
    m_nextSessionId = sessionId + 1;
    CSlotManager* manager = new CNoReaderSlotManager;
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
    // The manager is handed out without being initialised, unlike in GetSlotList and
    // WaitForSlotEvent.
    return *out ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CGlobalSlotManager::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    CSlotManager* manager = GetCurrentSessionSlotManager(true);
    // Initialising on each request covers a manager just made by the lookup; for one already
    // initialised it changes nothing.
    if (!manager || !manager->Initialize())
        return CKR_FUNCTION_FAILED;
    return manager->GetSlotList(tokenPresent, list, count);
}

CK_RV CGlobalSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
{
    CSlotManager* manager = GetCurrentSessionSlotManager(true);
    if (!manager || !manager->Initialize())
        return CKR_FUNCTION_FAILED;
    return manager->WaitForSlotEvent(flags, slot);
}

bool CGlobalSlotManager::Initialize()
{
    CSlotManager* manager = GetCurrentSessionSlotManager(false);
    // Having no manager yet counts as success, since the first slot list or wait call makes and
    // initialises one.
    return manager ? manager->Initialize() : true;
}

void CGlobalSlotManager::Finalize()
{
    // Only the calling session's manager is finalised, and none is made for the purpose. It stays
    // in the map, so a later Initialize finds it again.
    if (CSlotManager* manager = GetCurrentSessionSlotManager(false))
        manager->Finalize();
}
