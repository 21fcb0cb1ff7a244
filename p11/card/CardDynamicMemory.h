// Files made, resized and deleted on cards that allocate space per object.
#pragma once

#include "BinString.h"
#include "BlockPath.h"
#include "CardRegistry.h"
#include "TransportRetVal.h"
#include "IntrusivePtr.h"
#include "Prynn23Smartcard.h"

#include <utility>
#include <vector>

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

    // The object files the directories name: a new object file takes none of them, and a file the
    // card type hands out for objects that none of them is was left by a creation cut before its
    // entry, as the card got pulled.
    void SetNamedFiles(std::vector<unsigned short> fids) { mNamed = std::move(fids); }
    // Deletes those left files; RV_OK when none is left.
    virtual TarskCard::RV RemoveUnnamedFiles() { return TarskCard::RV_OK; }

  protected:
    Prynn23Card::CPrynn23Smartcard* mCard;
    std::vector<unsigned short> mNamed;
};
