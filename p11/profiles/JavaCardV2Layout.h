// Administrative commands of the Java Card v2 applet, built on the stack over
// the card object by the classes that manage the card's structure.
#pragma once

#include "Prynn23Smartcard.h"

class CJavaCardV2Layout
{
  public:
    // The machine's PIN policies, one sub-key per policy name.
    static const char* const PoliciesKeyPath;

    explicit CJavaCardV2Layout(Prynn23Card::CPrynn23Smartcard* card) : mCard(card) {}

    // Copies the named policy from the registry into the PIN's policy
    // parameters, as far as the applet's policy version for the PIN carries
    // them. 0 for an empty name or a PIN that takes no policy; 23 without PIN
    // policies on the card; 25 when the policy is not in the registry.
    TarskCard::RV SetPINPolicy(unsigned char keyRef, const char* policyName);

    // GET DATA 01 02: free bytes, RSA key-pair slots, authentication objects.
    // An answer of fewer than 6 bytes is a failure (2) with the outputs untouched.
    TarskCard::RV GetMemoryStatus(unsigned long& free, unsigned char& rsaKeys, unsigned char& unused,
                                  unsigned char& authObjects, unsigned char& authObjectsToo);
    TarskCard::RV CreateEF(unsigned short fid, unsigned char block, unsigned short size,
                           const CBinString& readAcl, const CBinString& updateAcl);
    TarskCard::RV DeleteEF(unsigned short fid);
    // Of the current EF. 6A80 for a size below 8000 is taken as done: the
    // applet answers so when the file already has room.
    TarskCard::RV ResizeEF(unsigned short size);
    // A new EF in the dynamic directory 4302 holding data; path gets its
    // path. A new identifier is drawn only while the card says it exists
    // (6A89), at most MaxIdentifierDraws times.
    TarskCard::RV CreateDataObject(const CBinString& data, TarskCard::BlockPath& path, bool isPrivate);
    TarskCard::RV CreateCertificateObject(const CBinString& data, TarskCard::BlockPath& path, bool isPrivate)
    {
        return CreateDataObject(data, path, isPrivate);
    }

    static constexpr unsigned short DynamicDF = 0x4302;
    static constexpr unsigned char ObjectBlock = 32;
    static constexpr unsigned MaxIdentifierDraws = 16;

  private:
    Prynn23Card::CPrynn23Smartcard* mCard;
};
