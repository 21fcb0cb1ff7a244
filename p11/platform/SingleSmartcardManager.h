// The card manager of a slot made for one named reader: at most one card,
// shared through the card table; it answers reader questions as if the reader
// were always there.
#pragma once

#include "Prynn23Smartcard.h"
#include "Prynn23SmartcardDelegate.h"

namespace Prynn23Card
{
class CSingleSmartcardManager : public CPrynn23SmartcardDelegate
{
  public:
    explicit CSingleSmartcardManager(const CBinString& readerName);
    ~CSingleSmartcardManager() override;
    CSingleSmartcardManager(const CSingleSmartcardManager&) = delete;
    CSingleSmartcardManager& operator=(const CSingleSmartcardManager&) = delete;

    CBinString GetReaderName(unsigned long index) override;
    void PostModificationEvent(unsigned long index) override;
    // The historical bytes of the given ATR.
    bool GetATRHist(const CBinString& atr, unsigned long index, CBinString& historicalBytes) override;
    bool IsReaderUnavailable(unsigned long index) override;
    bool IsCardAbsent(unsigned long index) override;
    bool WasDisconnected(unsigned long index) override;
    void ForceDisconnect(unsigned long index) override;

    // Null when the manager already holds a card or the card table is full.
    virtual CPrynn23Smartcard* NewSmartcard();
    virtual bool Initialize();
    virtual void Finalize();
    virtual void DestroySmartcard();
    CPrynn23Smartcard* GetSmartcard() const { return mCard; }

  private:
    CBinString mReaderName;
    CPrynn23Smartcard* mCard;
};
} // namespace Prynn23Card
