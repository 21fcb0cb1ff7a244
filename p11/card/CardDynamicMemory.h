// Files made, resized and deleted on cards that allocate space per object.
#pragma once

#include "BinString.h"
#include "BlockPath.h"
#include "CardRegistry.h"
#include "TransportRetVal.h"
#include "IntrusivePtr.h"
#include "Prynn23Smartcard.h"

class CCardDynamicMemory : public CRefCounted, public CCardObjectFactories<CCardDynamicMemory>
{
  public:
    explicit CCardDynamicMemory(Prynn23Card::CPrynn23Smartcard* card) : mCard(card) {}
    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }

    virtual TarskCard::RV CreateDataObjectEF(const CBinString& content, bool isPrivate,
                                             TarskCard::BlockPath& path) = 0;
    virtual TarskCard::RV CreateCertificateObjectEF(const CBinString& content, bool isPrivate,
                                                    TarskCard::BlockPath& path) = 0;
    virtual TarskCard::RV ResizeEF(TarskCard::BlockPath& path, unsigned long newSize, bool isPrivate) = 0;
    virtual TarskCard::RV DeleteEF(unsigned short fid) = 0;

  protected:
    Prynn23Card::CPrynn23Smartcard* mCard;
};
