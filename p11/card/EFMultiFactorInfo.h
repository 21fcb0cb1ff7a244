// The multi-factor information file (AE0A): the security condition a user
// must satisfy, one DER element that the card's capabilities hand on to the
// credential manager.
#pragma once

#include "BinString.h"
#include "SmartcardFile.h"

class CEFMultiFactorInfo : public TarskCard::CSmartcardFile
{
  public:
    static constexpr unsigned short FileId = 0xAE0A;
    static constexpr unsigned char BlockNumber = 10;

    explicit CEFMultiFactorInfo(TarskCard::CSmartcard* card);

    // Reads the file and keeps its first DER element; false when the file
    // cannot be read (the element is then empty).
    bool GetMultiFactorInfo();
    const CBinString& GetInfo() const { return mInfo; }

  private:
    CBinString mInfo;
};
