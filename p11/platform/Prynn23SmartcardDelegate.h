// What a card object asks its card manager about its reader, by reader index.
#pragma once

#include "BinString.h"

namespace Prynn23Card
{
class CPrynn23SmartcardDelegate
{
  public:
    virtual CBinString GetReaderName(unsigned long index) = 0;
    virtual void PostModificationEvent(unsigned long index) = 0;
    // The historical bytes of the card in the reader; false when there are none.
    virtual bool GetATRHist(const CBinString& atr, unsigned long index, CBinString& historicalBytes) = 0;
    virtual bool IsReaderUnavailable(unsigned long index) = 0;
    virtual bool IsCardAbsent(unsigned long index) = 0;
    // The ATR of the card the manager knows in the reader; false when it knows of none (the card
    // object then asks pcscd itself).
    virtual bool GetATR(unsigned long, CBinString&) { return false; }
    virtual bool WasDisconnected(unsigned long index) = 0;
    virtual void ForceDisconnect(unsigned long index) = 0;
    virtual ~CPrynn23SmartcardDelegate() = default;
};
} // namespace Prynn23Card
