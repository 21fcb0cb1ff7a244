// TokenInfo (5032): where the token takes its serial number, manufacturer and
// label from.
#pragma once

#include "BinString.h"
#include "SmartcardFile.h"

class CEFTokenInfo : public TarskCard::CSmartcardFile
{
  public:
    static constexpr unsigned short FileId = 0x5032;
    static constexpr unsigned char BlockNumber = 2;
    static constexpr size_t LabelLength = 32;

    explicit CEFTokenInfo(TarskCard::CSmartcard* card);

    // Reads the whole file and takes the three values from it; false when the
    // file cannot be read or is no TokenInfo (no SEQUENCE with an OCTET STRING
    // serial number); the values are then empty.
    bool GetTokenInfo();
    // Parses TokenInfo contents read elsewhere.
    void Parse(const CBinString& contents);

    // The serialNumber bytes as upper-case hexadecimal text.
    const CBinString& GetSerialNumber() const { return mSerialNumber; }
    const CBinString& GetManufacturerID() const { return mManufacturerID; }
    // Blank-padded or cut to LabelLength bytes; empty when the file has none.
    const CBinString& GetLabel() const { return mLabel; }

  private:
    CBinString mSerialNumber;
    CBinString mManufacturerID;
    CBinString mLabel;
};
