// The card-independent view of a card: listeners told when the card in the
// reader is no longer the same, the card lock and the file operations the
// PKCS#15 layer is built on.
#pragma once

#include <functional>
#include <mutex>

#include "BinString.h"
#include "BlockPath.h"
#include "TransportRetVal.h"
#include "CredentialAuthenticator.h"

namespace TarskCard
{
class CSmartcardListener
{
  public:
    virtual void Invalidate(const CBinString& readerName) = 0;
    virtual ~CSmartcardListener() = default;
};

class CSmartcard
{
  public:
    static constexpr unsigned MaxListeners = 40;

    CSmartcard();
    virtual ~CSmartcard();
    CSmartcard(const CSmartcard&) = delete;
    CSmartcard& operator=(const CSmartcard&) = delete;

    virtual RV LockCardAccess(bool wait, bool skipPinVerification,
                              CCredentialAuthenticator* authenticator) = 0;
    virtual RV UnlockCardAccess(bool postModification) = 0;
    virtual bool IsCardAccessLocked() = 0;
    virtual RV SelectMF() = 0;
    virtual RV SelectEF(const BlockPath& path, unsigned long& size) = 0;
    virtual RV ReadBinary(const BlockPath& path, CBinString& data, bool selected) = 0;
    virtual RV UpdateBinary(const BlockPath& path, const CBinString& data, bool selected) = 0;
    virtual RV ReadCounter(const BlockPath& path, unsigned long& value) = 0;
    virtual RV DecreaseCounter(const BlockPath& path) = 0;
    virtual RV GetReaderManufacturer(CBinString& text) = 0;
    // A file read in a folder of the master file: whether the card is still in that folder from
    // the read before (its return to the master file not sent yet), and the return such a read
    // makes, which may wait for the next command. A card that cannot tell selects it each time.
    virtual bool ResumeInFolder(unsigned short) { return false; }
    virtual RV SelectMFFromFolder(unsigned short) { return SelectMF(); }

    // The slot index, or MaxListeners when every slot is taken. A listener
    // already present keeps its slot: a second entry would outlive its removal.
    unsigned AddListener(CSmartcardListener* listener);
    // The slot index that held it, or the number of slots in use when absent.
    unsigned RemoveListener(CSmartcardListener* listener);
    void Invalidate(const CBinString& readerName);
    unsigned ListenerSlotsInUse();

    // Card locks for update, counted by CSmartcardLock while the card is held. Other processes
    // may have written the card since this one last read it: a file changed inside such a lock is
    // read again first, once per lock (UpdateScope tells one lock from the next; 0 outside).
    void EnterUpdate();
    void LeaveUpdate();
    // Work that must come before anything else is written (what an earlier process left half
    // done): run inside the next outermost lock for update, and again at the next one until it
    // answers true.
    void AtFirstUpdate(std::function<bool()> task);
    // Runs that work now, if any waits, inside the caller's lock: a login gives it the rights it
    // may lack before. Kept for the next update when it answers false.
    void RunFirstUpdateTask();
    unsigned long UpdateScope() const { return mUpdateDepth ? mUpdateSerial : 0; }

  protected:
    // The card object's one lock within the process: held for the whole card
    // lock and around every single operation, so threads of one process, which
    // a PC/SC transaction does not keep apart, take turns on the card.
    std::recursive_mutex& CardMutex() { return mCardMutex; }

  private:
    std::recursive_mutex mCardMutex;
    CSmartcardListener* mListeners[MaxListeners];
    unsigned mListenerCount;
    unsigned mUpdateDepth = 0;
    unsigned long mUpdateSerial = 0;
    std::function<bool()> mFirstUpdateTask;
};
} // namespace TarskCard
