// The authentication-object policy file (AE0B): one INTEGER, the
// authentication time-out of the user PIN.
#pragma once

#include <cstdint>

#include "BinString.h"
#include "SmartcardFile.h"

class CEFAOPDF : public TarskCard::CSmartcardFile
{
  public:
    static constexpr unsigned short FileId = 0xAE0B;
    static constexpr unsigned char BlockNumber = 11;

    explicit CEFAOPDF(TarskCard::CSmartcard* card);

    // The DER INTEGER of value.
    static CBinString GenerateContent(int32_t value);

    // Reads the file and takes the INTEGER at its start; a file that starts
    // with anything else leaves the policy as it was. False when the file
    // cannot be read.
    bool GetAuthObjectPolicyInfo();
    // Sets the policy and writes it; true when the card took it.
    bool UpdateAuthObjectPolicyInfo(int32_t value);
    // -1 until a read finds a value.
    int32_t GetPolicy() const { return mPolicy; }

  private:
    int32_t mPolicy;
};
