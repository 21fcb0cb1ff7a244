// Slots made by C_CreateSlot: IDs 44656 to 45055, each with its own one-reader
// slot manager and mutex, and the look-ups that give the frame a slot manager and
// a mutex for any slot ID.
#ifndef DUNVALE_CREATEDSLOTS_H
#define DUNVALE_CREATEDSLOTS_H

#include "pkcs11.h"

#include <condition_variable>
#include <mutex>

class CSlotManager;
class CSingleSlotManager;

constexpr CK_SLOT_ID FirstCreatedSlotID = 44656;
constexpr CK_SLOT_ID LastCreatedSlotID = 45055;

inline bool IsCreatedSlotID(CK_SLOT_ID slotID)
{
    return slotID >= FirstCreatedSlotID && slotID <= LastCreatedSlotID;
}

// Attribute-value-invalid is what a slot ID that names no created slot gets.
constexpr CK_RV CreatedSlotUnknown = CKR_ATTRIBUTE_VALUE_INVALID;

// A created slot: its own mutex (null when none was made) and its one-reader
// slot manager. Calls running on the slot hold a use of it from their look-up
// to their return; the context is destroyed only once no use is left.
class CSessionSlotContext
{
  public:
    // reader: 4 bytes the library skips, then the reader name up to a backslash
    // or its end.
    CSessionSlotContext(const CK_BYTE* reader, CK_SLOT_ID slotID, CK_CREATEMUTEX createMutex);
    // Finalises and destroys the slot manager.
    ~CSessionSlotContext();
    CSessionSlotContext(const CSessionSlotContext&) = delete;
    CSessionSlotContext& operator=(const CSessionSlotContext&) = delete;

    CK_VOID_PTR Mutex() const { return m_mutex; }
    CSingleSlotManager* Manager() const { return m_manager; }
    // Destroys the slot's mutex with the application's callback.
    void DestroyMutex(CK_DESTROYMUTEX destroyMutex);

    void AddUse();
    void DropUse();
    void WaitUntilUnused();

    // Scope guard over the table of created slots.
    class CMutex
    {
      public:
        CMutex();
        ~CMutex();
        CMutex(const CMutex&) = delete;
        CMutex& operator=(const CMutex&) = delete;
    };

  private:
    CK_VOID_PTR m_mutex = nullptr;
    CSingleSlotManager* m_manager = nullptr;
    std::mutex m_useLock;
    std::condition_variable m_unused;
    unsigned long m_uses = 0;
};

// A use of the created slot of that ID while the slot is in use; nothing for
// any other ID. The call frame holds one for its slot, sharing for each twin.
class CSessionSlotUse
{
  public:
    explicit CSessionSlotUse(CK_SLOT_ID slotID);
    ~CSessionSlotUse();
    CSessionSlotUse(const CSessionSlotUse&) = delete;
    CSessionSlotUse& operator=(const CSessionSlotUse&) = delete;

  private:
    CSessionSlotContext* m_context = nullptr;
};

// A new context in the lowest free entry: 0x2 when all 400 are taken.
CK_RV NewSessionSlotContext(const CK_BYTE* reader, CK_SLOT_ID* slotID, CK_CREATEMUTEX createMutex);
// 0x13 when the ID names no created slot in use. Unlinks the slot, waits for
// the calls running on it, closes its sessions with closeSessions, then
// destroys it.
CK_RV DeleteSessionSlotContext(CK_SLOT_ID slotID, CK_DESTROYMUTEX destroyMutex,
                               void (*closeSessions)(CK_SLOT_ID));

// Slot preparation of C_Initialize and its undoing; each runs under the
// initialisation mutex.
void InitializeSessionSlotContexts();
void FinalizeSessionSlotContexts();
// A forked child leaves its parent's table lock alone (a parent thread may have
// held it at the fork); its next initialisation makes one of its own.
void ForgetInheritedSlotContexts();
// Finalisation, once no call is admitted, unlinks every created slot (waiting
// for any use still left) before any session goes; then their own mutexes are
// destroyed, and FinalizeSessionSlotContexts destroys the contexts.
void DetachSessionSlotContexts();
void DestroySessionSlotMutexes(CK_DESTROYMUTEX destroyMutex);

CSlotManager* SlotManagerForSlotID(CK_SLOT_ID slotID);
CK_VOID_PTR MutexForSlotID(CK_SLOT_ID slotID);

// Every slot that shows the same token as slotID, the slot itself included:
// equal slot descriptions (the reader name) and card objects of the same OS
// login session. *count is the capacity on entry and the number found on
// return; false when a non-null list was too short (no sharing then).
bool FindMatchingSlotIDs(CK_SLOT_ID slotID, CK_SLOT_ID* list, CK_ULONG* count);
// The login state of from's token is shared with to's.
bool CopySlotCredentials(CK_SLOT_ID from, CK_SLOT_ID to);
// The frame calls FindMatchingSlotIDs with this many entries.
constexpr CK_ULONG MatchingSlotCapacity = 128;

#endif
