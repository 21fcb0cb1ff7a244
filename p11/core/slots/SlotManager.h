// Slot managers: every slot-level question of the frame is answered by slot ID.
// A manager owns its readers and their token slots; the slots are numbered from
// 0xCD01 in the order in which readers were appended.
#ifndef DUNVALE_SLOTMANAGER_H
#define DUNVALE_SLOTMANAGER_H

#include "Info.h"
#include "OSLayer.h"
#include "pkcs11.h"

#include <functional>
#include <map>
#include <memory>

class CMechanism;
class CPkcs11Object;
class CReader;
class CReaderList;
namespace Prynn23Card
{
class CMultiSmartcardManager;
class CSingleSmartcardManager;
} // namespace Prynn23Card
class CSlot;
class CTokenSlot;

// Runs the blocking wait of C_WaitForSlotEvent: the call frame's, which gives
// the call's mutex back meanwhile. CKR_OK when the call goes on, else what it
// returns.
using UnlockedWait = CK_RV (*)(const std::function<void()>& wait);

class CSlotManager
{
  public:
    static constexpr unsigned long MaxReaders = 40;

    CSlotManager() = default;
    virtual ~CSlotManager();
    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    virtual bool Initialize();
    virtual void Finalize();
    // Sets *count to the number of slots that count (every slot, or those with a
    // token when tokenPresent); writes what fits into a non-null list.
    virtual CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    virtual CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, UnlockedWait waitUnlocked);
    virtual bool IsSlotPresent(CK_SLOT_ID slotID);
    virtual void AppendSlot(CTokenSlot* slot);
    virtual CTokenSlot* GetSlot(CK_SLOT_ID slotID);
    // Null gives the first slot; the slot after the last is null.
    virtual CTokenSlot* NextSlot(CTokenSlot* slot);

    // The operations below forward to the slot of that ID; the frame has made
    // sure that it exists.
    virtual CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info);
    virtual CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info);
    virtual bool IsTokenPresent(CK_SLOT_ID slotID);
    virtual bool IsTokenRecognized(CK_SLOT_ID slotID, bool& recognisedAnew);
    virtual bool IsTokenConnectedAndRecognized(CK_SLOT_ID slotID, bool& recognisedAnew);
    virtual bool IsTokenInitialized(CK_SLOT_ID slotID);
    virtual bool IsTokenOperational(CK_SLOT_ID slotID);
    bool IsTokenTakenOut(CK_SLOT_ID slotID);
    CK_RV TakeLostLogin(CK_SLOT_ID slotID);
    void NoticeEndedLogin(CK_SLOT_ID slotID);
    virtual bool HasTokenLoginTimedOut(CK_SLOT_ID slotID);
    virtual bool IsTokenLoggedIn(CK_SLOT_ID slotID);
    virtual bool IsLoginRequired(CK_SLOT_ID slotID);
    virtual CK_RV InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label);
    virtual CK_RV LoginSO(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
    virtual CK_RV LoginUser(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
    virtual CK_RV Logout(CK_SLOT_ID slotID);
    virtual CK_RV InitPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
    virtual CK_RV SetSOPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                           CK_ULONG newLen);
    virtual CK_RV SetUserPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                             CK_UTF8CHAR_PTR newPin, CK_ULONG newLen);
    virtual CK_RV SetSelectedPIN(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                                 CK_UTF8CHAR_PTR newPin, CK_ULONG newLen);
    virtual void SetCurrentUser(CK_SLOT_ID slotID, CK_USER_TYPE userType);
    virtual CK_RV SeedRandom(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len);
    virtual CK_RV GenerateRandom(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len);
    virtual CK_RV CreateObject(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass,
                               CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject);
    virtual CK_RV CreateKeyPair(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                                CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE_PTR phPrivateKey);
    virtual CK_RV CreatePrivateKey(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                   const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phKey);
    // The slot's GetCryptokiObject: null for a handle the slot does not know.
    virtual CPkcs11Object* GetObject(CK_SLOT_ID slotID, CK_OBJECT_HANDLE hObject);
    virtual CK_RV DestroyObject(CK_SLOT_ID slotID, CK_OBJECT_HANDLE hObject);
    virtual void UnloadSessionObjects(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession);
    virtual void UnloadAllSessionObjects(CK_SLOT_ID slotID);
    virtual CK_RV QueryObjects(CK_SLOT_ID slotID, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE** pphObjects, CK_ULONG* pulFound);
    virtual CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    virtual CK_RV GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
    virtual CMechanism* CreateMechanismClone(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type);
    virtual void DestroyMechanismClone(CK_SLOT_ID slotID, CMechanism* clone);

    // Takes ownership of the reader and its slots. A manager holds at most 40
    // readers: a further reader is destroyed with its slots at once.
    void AppendReader(CReader* reader);
    unsigned long GetReaderCount() const { return m_readerCount; }
    // index below GetReaderCount().
    CReader* GetReader(unsigned long index) const { return m_readers[index]; }
    void DestroyAllReaders();

  private:
    CReader* m_readers[MaxReaders] = {};
    unsigned long m_readerCount = 0;
    CTokenSlot* m_firstSlot = nullptr;
};

// The manager that shows every PC/SC reader of the machine, one slot each. Its
// readers are built at the first C_GetSlotList or C_WaitForSlotEvent.
class CPrynnSlotManager : public CSlotManager
{
  public:
    CPrynnSlotManager();
    // For tests: a reader list over a monitor of the caller's choice.
    explicit CPrynnSlotManager(std::unique_ptr<CReaderList> readers);
    ~CPrynnSlotManager() override;

    bool Initialize() override;
    void Finalize() override;
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, UnlockedWait waitUnlocked) override;

    // One reader event, waited for through wait (null: polled), marks the slots
    // of that reader.
    CK_RV GetReaderEvent(UnlockedWait wait);
    // The first marked slot, after one reader event.
    CK_RV GetSlotEvent(UnlockedWait wait, CK_SLOT_ID* slot);

  private:
    // The reader list and one card object per reader.
    std::unique_ptr<Prynn23Card::CMultiSmartcardManager> m_cards;
    CReaderList* m_readers = nullptr;
    bool m_initialized = false;
};

// The one-reader manager behind a slot made by C_CreateSlot: its one slot has
// the created slot's ID.
class CSingleSlotManager : public CSlotManager
{
  public:
    CSingleSlotManager(const char* readerName, CK_SLOT_ID createdSlotID);
    ~CSingleSlotManager() override;

    bool Initialize() override;
    void Finalize() override;
    // The slot of reader 0, or null when there is no reader.
    CTokenSlot* GetTokenSlot();

  private:
    bool m_initialized = false;
    CK_SLOT_ID m_createdSlotID;
    CBinString m_readerName;
    std::unique_ptr<Prynn23Card::CSingleSmartcardManager> m_cards;
};

// The process-wide slot manager: the CK_INFO values and one manager per OS login
// session (on this platform always session 0).
class CGlobalSlotManager
{
  public:
    CGlobalSlotManager();
    virtual ~CGlobalSlotManager();
    CGlobalSlotManager(const CGlobalSlotManager&) = delete;
    CGlobalSlotManager& operator=(const CGlobalSlotManager&) = delete;

    CK_RV GetInfo(CK_INFO_PTR info) const;
    CSlotManager* GetCurrentSessionSlotManager(CK_ULONG sessionId, bool create);
    CSlotManager* GetCurrentSessionSlotManager(bool create);
    CK_RV GetSlotManager(CSlotManager** out);
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, UnlockedWait waitUnlocked);
    bool Initialize();
    void Finalize();

    // Test seam: the manager of an OS login session, in place of the one that
    // would be made (the previous one is destroyed). Takes ownership.
    void SetSessionSlotManager(CK_ULONG sessionId, CSlotManager* manager);

  private:
    CInfo m_info;
    // Owned. A member rather than a static: nothing of the library may need a
    // static destructor, since the unload routine may run after them at exit.
    std::map<CK_ULONG, CSlotManager*> m_managers;
    CK_ULONG m_nextSessionId = 0;
};

extern CGlobalSlotManager* globalSlotManager;

#endif
