// Created slots: the table of 400 entries under its own mutex, the slots'
// contexts and the look-ups that give the frame a manager and a mutex.
#include "CreatedSlots.h"

#include "OSLayer.h"
#include "SCardStatic.h"
#include "Slot.h"
#include "SlotManager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{
constexpr CK_ULONG TableSize = LastCreatedSlotID - FirstCreatedSlotID + 1;

// Creating and Closing entries count as empty for every look-up; neither is
// handed out again until its context is stored or destroyed.
enum class EntryState
{
    Empty,
    Creating,
    InUse,
    Closing
};

struct Entry
{
    EntryState state;
    CSessionSlotContext* context;
};

// Plain statics: nothing of the library may need a static destructor.
OSMUTEX tableMutex = nullptr;
Entry table[TableSize];

Entry& EntryOf(CK_SLOT_ID slotID)
{
    return table[slotID - FirstCreatedSlotID];
}

// The context of a created slot in use; call with the table mutex held.
CSessionSlotContext* ContextInUse(CK_SLOT_ID slotID)
{
    if (!IsCreatedSlotID(slotID))
        return nullptr;
    const Entry& entry = EntryOf(slotID);
    return entry.state == EntryState::InUse ? entry.context : nullptr;
}

// The contexts of which the calling thread holds a use; plain so that no
// thread-exit destructor keeps the library from unloading. A thread holds one
// per nested frame and one per twin it shares with.
constexpr unsigned MaxUsesPerThread = 16;
thread_local CSessionSlotContext* usedByThread[MaxUsesPerThread];
thread_local unsigned usedByThreadCount = 0;

bool HeldByThread(const CSessionSlotContext* context)
{
    return std::find(usedByThread, usedByThread + usedByThreadCount, context) !=
           usedByThread + usedByThreadCount;
}

// What a look-up finds: a slot in use, or one being destroyed that waits for
// the calling thread, whose call found it before it was unlinked and goes on
// with it to its end. Call with the table mutex held.
CSessionSlotContext* ContextForCaller(CK_SLOT_ID slotID)
{
    if (!IsCreatedSlotID(slotID))
        return nullptr;
    const Entry& entry = EntryOf(slotID);
    if (entry.state == EntryState::InUse)
        return entry.context;
    if (entry.state == EntryState::Closing && HeldByThread(entry.context))
        return entry.context;
    return nullptr;
}

// Takes the entry out of use: look-ups find nothing from now on.
CSessionSlotContext* Unlink(CK_SLOT_ID slotID)
{
    CSessionSlotContext::CMutex lock;
    CSessionSlotContext* context = ContextInUse(slotID);
    if (context)
        EntryOf(slotID).state = EntryState::Closing;
    return context;
}

void Release(CK_SLOT_ID slotID)
{
    CSessionSlotContext::CMutex lock;
    EntryOf(slotID) = Entry{EntryState::Empty, nullptr};
}

// Whether PC/SC knows a reader of that name, with or without a card.
bool IsKnownReader(const std::string& name)
{
    CSCardContext context;
    if (CSCardStatic::EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATE state{};
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rv = CSCardStatic::GetStatusChange(context, 0, &state, 1);
    CSCardStatic::ReleaseContext(context);
    return rv == SCARD_S_SUCCESS && !(state.dwEventState & SCARD_STATE_UNKNOWN);
}
} // namespace

CSessionSlotContext::CMutex::CMutex()
{
    if (tableMutex)
        OSLockMutex(tableMutex);
}

CSessionSlotContext::CMutex::~CMutex()
{
    if (tableMutex)
        OSUnlockMutex(tableMutex);
}

CSessionSlotContext::CSessionSlotContext(const CK_BYTE* reader, CK_SLOT_ID slotID, CK_CREATEMUTEX createMutex)
{
    // A failed call leaves the mutex null: the slot then runs under the API mutex.
    if (createMutex && createMutex(&m_mutex) != CKR_OK)
        m_mutex = nullptr;
    const char* text = reinterpret_cast<const char*>(reader) + 4;
    const char* backslash = std::strchr(text, '\\');
    const std::string name(text, backslash ? static_cast<size_t>(backslash - text) : std::strlen(text));
    // A name that PC/SC does not know gives no manager: the slot's check answers
    // that the slot is invalid, not that its token cannot be recognised.
    if (!IsKnownReader(name))
        return;
    m_manager = new (std::nothrow) CSingleSlotManager(name.c_str(), slotID);
    // A reader without a card gives a manager without a token; the check fails then.
    if (m_manager)
        m_manager->Initialize();
}

CSessionSlotContext::~CSessionSlotContext()
{
    if (m_manager)
        m_manager->Finalize();
    delete m_manager;
}

void CSessionSlotContext::DestroyMutex(CK_DESTROYMUTEX destroyMutex)
{
    if (m_mutex && destroyMutex)
        destroyMutex(m_mutex);
    m_mutex = nullptr;
}

void CSessionSlotContext::AddUse()
{
    std::lock_guard<std::mutex> lock(m_useLock);
    ++m_uses;
}

void CSessionSlotContext::DropUse()
{
    std::lock_guard<std::mutex> lock(m_useLock);
    if (--m_uses == 0)
        m_unused.notify_all();
}

void CSessionSlotContext::WaitUntilUnused()
{
    std::unique_lock<std::mutex> lock(m_useLock);
    m_unused.wait(lock, [this] { return m_uses == 0; });
}

CSessionSlotUse::CSessionSlotUse(CK_SLOT_ID slotID)
{
    if (!IsCreatedSlotID(slotID))
        return;
    CSessionSlotContext::CMutex lock;
    m_context = ContextForCaller(slotID);
    if (!m_context)
        return;
    // Beyond the thread's capacity the use still keeps the context alive, it
    // only is not found again once the slot is being destroyed.
    m_context->AddUse();
    if (usedByThreadCount < MaxUsesPerThread)
        usedByThread[usedByThreadCount++] = m_context;
}

CSessionSlotUse::~CSessionSlotUse()
{
    if (!m_context)
        return;
    // Uses end in the reverse order of their start.
    if (usedByThreadCount > 0 && usedByThread[usedByThreadCount - 1] == m_context)
        --usedByThreadCount;
    m_context->DropUse();
}

CK_RV NewSessionSlotContext(const CK_BYTE* reader, CK_SLOT_ID* slotID, CK_CREATEMUTEX createMutex)
{
    CK_ULONG index = 0;
    {
        CSessionSlotContext::CMutex lock;
        while (index < TableSize && table[index].state != EntryState::Empty)
            ++index;
        if (index == TableSize)
            return CKR_HOST_MEMORY;
        table[index].state = EntryState::Creating;
    }
    *slotID = FirstCreatedSlotID + index;
    // Built outside the table mutex: it talks to pcscd.
    CSessionSlotContext* context = new (std::nothrow) CSessionSlotContext(reader, *slotID, createMutex);
    CSessionSlotContext::CMutex lock;
    table[index] = context ? Entry{EntryState::InUse, context} : Entry{EntryState::Empty, nullptr};
    return context ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV DeleteSessionSlotContext(CK_SLOT_ID slotID, CK_DESTROYMUTEX destroyMutex,
                               void (*closeSessions)(CK_SLOT_ID))
{
    CSessionSlotContext* context = Unlink(slotID);
    if (!context)
        return CreatedSlotUnknown;
    // Calls that found the slot before it was unlinked finish on it first; the
    // slot's handles are invalid for every later call.
    context->WaitUntilUnused();
    closeSessions(slotID);
    context->DestroyMutex(destroyMutex);
    delete context;
    Release(slotID);
    return CKR_OK;
}

void InitializeSessionSlotContexts()
{
    CSCardStatic::Initialize();
    // Made only when missing, so that no path can make it twice.
    if (!tableMutex)
        OSCreateMutex(&tableMutex);
    if (globalSlotManager)
        globalSlotManager->Initialize();
}

void DetachSessionSlotContexts()
{
    std::vector<CSessionSlotContext*> detached;
    {
        CSessionSlotContext::CMutex lock;
        for (Entry& entry : table)
        {
            if (entry.state != EntryState::InUse)
                continue;
            entry.state = EntryState::Closing;
            detached.push_back(entry.context);
        }
    }
    for (CSessionSlotContext* context : detached)
        context->WaitUntilUnused();
}

void DestroySessionSlotMutexes(CK_DESTROYMUTEX destroyMutex)
{
    std::vector<CSessionSlotContext*> contexts;
    {
        CSessionSlotContext::CMutex lock;
        for (Entry& entry : table)
            if (entry.context)
                contexts.push_back(entry.context);
    }
    // Outside the table mutex: a call takes its slot's mutex before the table's.
    for (CSessionSlotContext* context : contexts)
        context->DestroyMutex(destroyMutex);
}

void FinalizeSessionSlotContexts()
{
    if (globalSlotManager)
        globalSlotManager->Finalize();
    {
        CSessionSlotContext::CMutex lock;
        for (Entry& entry : table)
        {
            if (entry.state == EntryState::Creating)
                continue;
            delete entry.context;
            entry = Entry{EntryState::Empty, nullptr};
        }
    }
    if (tableMutex)
        OSDestroyMutex(tableMutex);
    tableMutex = nullptr;
    CSCardStatic::Finalize();
}

void ForgetInheritedSlotContexts()
{
    // The parent's contexts and table lock are left as they are: a parent
    // thread may have held them at the fork.
    static std::vector<void*>* const inherited = new std::vector<void*>;
    if (tableMutex)
        inherited->push_back(tableMutex);
    tableMutex = nullptr;
    for (Entry& entry : table)
    {
        if (entry.context)
            inherited->push_back(entry.context);
        entry = Entry{EntryState::Empty, nullptr};
    }
}

CSlotManager* SlotManagerForSlotID(CK_SLOT_ID slotID)
{
    if (IsCreatedSlotID(slotID))
    {
        CSessionSlotContext::CMutex lock;
        CSessionSlotContext* context = ContextForCaller(slotID);
        return context ? context->Manager() : nullptr;
    }
    CSlotManager* manager = nullptr;
    if (!globalSlotManager || globalSlotManager->GetSlotManager(&manager) != CKR_OK)
        return nullptr;
    return manager;
}

CK_VOID_PTR MutexForSlotID(CK_SLOT_ID slotID)
{
    if (!IsCreatedSlotID(slotID))
        return nullptr;
    CSessionSlotContext::CMutex lock;
    CSessionSlotContext* context = ContextForCaller(slotID);
    return context ? context->Mutex() : nullptr;
}

namespace
{
CTokenSlot* TokenSlotOf(CK_SLOT_ID slotID)
{
    CSlotManager* manager = SlotManagerForSlotID(slotID);
    return manager ? manager->GetSlot(slotID) : nullptr;
}

// Every card object of this platform belongs to OS login session 0, so the
// reader name alone tells two slots of one token.
bool ShowSameToken(CTokenSlot* a, CTokenSlot* b)
{
    return a && b && a->SlotInfo().description == b->SlotInfo().description;
}
} // namespace

bool FindMatchingSlotIDs(CK_SLOT_ID slotID, CK_SLOT_ID* list, CK_ULONG* count)
{
    const CK_ULONG capacity = *count;
    CK_ULONG n = 0;
    auto add = [&](CK_SLOT_ID id)
    {
        if (list && n < capacity)
            list[n] = id;
        ++n;
    };
    CTokenSlot* own = TokenSlotOf(slotID);
    {
        CSessionSlotContext::CMutex lock;
        for (CK_SLOT_ID id = FirstCreatedSlotID; id <= LastCreatedSlotID; ++id)
        {
            CSessionSlotContext* context = ContextInUse(id);
            if (context && context->Manager() && ShowSameToken(own, context->Manager()->GetTokenSlot()))
                add(id);
        }
    }
    if (list && n > capacity)
    {
        *count = n;
        return false;
    }
    CSlotManager* readers = nullptr;
    if (!globalSlotManager || globalSlotManager->GetSlotManager(&readers) != CKR_OK)
        return false;
    for (CTokenSlot* slot = readers->NextSlot(nullptr); slot; slot = readers->NextSlot(slot))
        if (ShowSameToken(own, slot))
            add(slot->GetSlotID());
    *count = n;
    return !(list && n > capacity);
}

bool CopySlotCredentials(CK_SLOT_ID from, CK_SLOT_ID to)
{
    if (from == to)
        return true;
    CTokenSlot* source = TokenSlotOf(from);
    CTokenSlot* target = TokenSlotOf(to);
    return source && target && source->CopySlotCredentials(target);
}
