// What the Java Card v2 applet tells about its resources, and the files of its
// dynamic directory 4302 that hold one object value each.
#pragma once

#include "CardDynamicMemory.h"
#include "CardStatus.h"

class CCardStatusJavaCardV2 : public CCardStatus
{
  public:
    using CCardStatus::CCardStatus;

    bool GetKeyRange(unsigned long& minBits, unsigned long& maxBits) override;
    // Both totals are 7FFF; both free figures are the applet's free memory.
    bool GetMemoryStatus(unsigned long& totalPublic, unsigned long& freePublic, unsigned long& totalPrivate,
                         unsigned long& freePrivate) override;
    bool GetNumRsaKeys(unsigned long& count) override;
    // The profile's RSA key count; with a key-reference map, also its
    // credential scenarios from the card's multi-factor information.
    bool GetCurrentProfileInformation(CP15CardProfile& profile, unsigned char cardProfileInfo[13]) override;

    static constexpr unsigned long TotalMemory = 0x7FFF;
};

class CCardDynamicMemoryJavaCardV2 : public CCardDynamicMemory
{
  public:
    using CCardDynamicMemory::CCardDynamicMemory;
    // A resized file stays selected until the object goes.
    ~CCardDynamicMemoryJavaCardV2() override;

    TarskCard::RV CreateDataObjectEF(const CBinString& content, bool isPrivate,
                                     TarskCard::BlockPath& path) override;
    TarskCard::RV CreateCertificateObjectEF(const CBinString& content, bool isPrivate,
                                            TarskCard::BlockPath& path) override;
    TarskCard::RV ResizeEF(TarskCard::BlockPath& path, unsigned long newSize, bool isPrivate) override;
    TarskCard::RV DeleteEF(unsigned short fid) override;
    TarskCard::RV RemoveUnnamedFiles() override;

  private:
    bool mResizePending = false;
};

CIntrusivePtr<CCardStatus> CCardStatusJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CCardDynamicMemory>
CCardDynamicMemoryJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
