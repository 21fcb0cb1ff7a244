// The card manager of the slot managers that show every PC/SC reader: the
// reader list with its monitor, and one card object per reader index, shared
// through the card table with every other manager of the session.
#pragma once

#include <memory>

#include "CardTable.h"
#include "Prynn23Smartcard.h"
#include "Prynn23SmartcardDelegate.h"
#include "ReaderList.h"

namespace Prynn23Card
{
class CMultiSmartcardManager : public CPrynn23SmartcardDelegate
{
  public:
    CMultiSmartcardManager();
    // With a reader list of the caller's choice (another monitor, for one).
    explicit CMultiSmartcardManager(std::unique_ptr<CReaderList> readers);
    ~CMultiSmartcardManager() override;
    CMultiSmartcardManager(const CMultiSmartcardManager&) = delete;
    CMultiSmartcardManager& operator=(const CMultiSmartcardManager&) = delete;

    CBinString GetReaderName(unsigned long index) override;
    // Nothing: the monitor sees modifications by itself.
    void PostModificationEvent(unsigned long index) override;
    // The reader list's ATR of the index (the given one is not used).
    bool GetATRHist(const CBinString& atr, unsigned long index, CBinString& historicalBytes) override;
    bool IsReaderUnavailable(unsigned long index) override;
    bool IsCardAbsent(unsigned long index) override;
    bool GetATR(unsigned long index, CBinString& atr) override;
    bool WasDisconnected(unsigned long index) override;
    void ForceDisconnect(unsigned long index) override;
    virtual void Finalize();

    bool Initialize();
    bool GetReaderCount(unsigned long& count);
    // The card object of the reader index (found in the card table or made);
    // null for an index beyond the table or when the card table is full.
    CPrynn23Smartcard* NewSmartcard(unsigned long index);
    CPrynn23Smartcard* GetSmartcard(unsigned long index) const;
    void DestroyAllSmartcards();
    bool GetReaderEvent(unsigned long& index);
    bool WaitForReaderEvent(unsigned long& index);
    CReaderList& Readers() { return *mReaders; }

  private:
    std::unique_ptr<CReaderList> mReaders;
    CPrynn23Smartcard* mCards[MaxCards] = {};
};
} // namespace Prynn23Card
