// What a card family tells about the card's resources: key sizes, memory, key
// slots and the card profile kept on the card.
#pragma once

#include "CardRegistry.h"
#include "IntrusivePtr.h"
#include "Prynn23Smartcard.h"

// The card profile record (the card models define it).
class CP15CardProfile;

class CCardStatus : public CRefCounted, public CCardObjectFactories<CCardStatus>
{
  public:
    explicit CCardStatus(Prynn23Card::CPrynn23Smartcard* card) : mCard(card) {}
    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }

    virtual bool GetKeyRange(unsigned long& minBits, unsigned long& maxBits) = 0;
    virtual bool GetMemoryStatus(unsigned long& totalPublic, unsigned long& freePublic,
                                 unsigned long& totalPrivate, unsigned long& freePrivate) = 0;
    virtual bool GetNumRsaKeys(unsigned long& count) = 0;
    virtual bool GetCurrentProfileInformation(CP15CardProfile& profile,
                                              unsigned char cardProfileInfo[13]) = 0;

  protected:
    Prynn23Card::CPrynn23Smartcard* mCard;
};
