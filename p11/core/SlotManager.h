// Slot managers: every slot-level question of the frame is answered by slot ID.
// The base class holds no slots; managers over readers derive from it.
#ifndef DUNVALE_SLOTMANAGER_H
#define DUNVALE_SLOTMANAGER_H

#include "Info.h"
#include "OSLayer.h"
#include "pkcs11.h"

#include <atomic>
#include <map>

class CSlotManager
{
  public:
    CSlotManager() = default;
    virtual ~CSlotManager();
    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    virtual bool Initialize();
    virtual void Finalize();
    // Sets *count to the number of slots that count (every slot, or those with a
    // token when tokenPresent); writes what fits into a non-null list.
    virtual CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    virtual CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot);
    virtual bool IsSlotPresent(CK_SLOT_ID slotID);
    virtual bool IsTokenPresent(CK_SLOT_ID slotID);
    virtual bool IsTokenRecognized(CK_SLOT_ID slotID, bool& recognisedAnew);
    virtual bool IsTokenConnectedAndRecognized(CK_SLOT_ID slotID, bool& recognisedAnew);
    virtual bool IsTokenInitialized(CK_SLOT_ID slotID);
    virtual bool IsTokenOperational(CK_SLOT_ID slotID);
    virtual bool HasTokenLoginTimedOut(CK_SLOT_ID slotID);
};

// The manager of one OS login session while no reader is known: no slots, no
// reader events; a blocking wait for a slot event ends when the manager is
// finalised.
class CNoReaderSlotManager : public CSlotManager
{
  public:
    CNoReaderSlotManager();
    ~CNoReaderSlotManager() override;

    bool Initialize() override;
    void Finalize() override;
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot) override;

  private:
    std::atomic<bool> m_initialized{false};
    // Manual reset: signalled from finalisation to the next initialisation.
    OSEVENT m_stop = nullptr;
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
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot);
    bool Initialize();
    void Finalize();

  private:
    CInfo m_info;
    // Owned. A member rather than a static: nothing of the library may need a
    // static destructor, since the unload routine may run after them at exit.
    std::map<CK_ULONG, CSlotManager*> m_managers;
    CK_ULONG m_nextSessionId = 0;
};

extern CGlobalSlotManager* globalSlotManager;

#endif
