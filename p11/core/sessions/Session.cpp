/*
 * Plain data of one session: it takes no lock and frees no clone, so CSessionManager calls it
 * under its own lock, or after taking it out of the table, and destroys the clones itself.
 */
#include "Session.h"

CSession::CSession(CK_SLOT_ID slotID, CK_STATE state, CK_FLAGS flags)
    : m_slotID(slotID), m_state(state), m_flags(flags)
{
}

CSession::~CSession() = default;

void CSession::GetSessionInfo(CK_SESSION_INFO* info) const
{
    info->slotID = m_slotID;
    info->state = m_state;
    info->flags = m_flags;
    info->ulDeviceError = m_deviceError;
}

void CSession::FindObjectsInit(const CK_OBJECT_HANDLE* handles, CK_ULONG count)
{
    m_find.assign(handles, handles + count);
    // Reversed so that pop_back serves the first handle first: 5, 7, 9 is kept as 9, 7, 5, and
    // FindObjects with max 2 gives 5 and 7, then 9.
    m_find = std::vector<CK_OBJECT_HANDLE>(m_find.rbegin(), m_find.rend());
    m_findActive = true;
}

void CSession::FindObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG* found)
{
    *found = 0;
    while (!m_find.empty() && *found < max)
    {
        handles[(*found)++] = m_find.back();
        m_find.pop_back();
    }
}

void CSession::FindObjectsFinal()
{
    m_find.clear();
    m_find.shrink_to_fit();
    m_findActive = false;
}

void CSession::SetMechanism(CMechanism* mechanism, CK_OBJECT_HANDLE key)
{
    m_mechanism = mechanism;
    // A nonzero key handle thus means that a clone is held.
    m_mechanismKey = mechanism ? key : 0;
}

void CSession::SetDigestMechanism(CMechanism* mechanism)
{
    m_digestMechanism = mechanism;
}

void CSession::SetWrapMechanism(CMechanism* mechanism, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappedKey)
{
    m_wrapMechanism = mechanism;
    m_wrapMechanismKey = mechanism ? key : 0;
    m_wrappedKey = mechanism ? wrappedKey : 0;
}
