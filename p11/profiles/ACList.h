// Access-control lists of the Java Card v2 applet: a security condition in the
// applet's own encoding, 01 L then per entry 02 n and the n key references that
// must all be verified; the condition holds when any entry does. Files, PINs,
// keys and fingerprints the applet creates carry them. Also the card's
// multi-factor information (which credentials together make a user login) and
// the per-card map from authentication-object numbers to key references.
#pragma once

#include "BinString.h"
#include "JavaCardV2Commands.h"
#include "Prynn23Smartcard.h"
#include "SecurityCondition.h"

namespace jc2
{
class CACList : public CSecurityCondition
{
  public:
    static constexpr unsigned char ListTag = 0x01;
    static constexpr unsigned char EntryTag = 0x02;
    static constexpr unsigned char SecurityOfficer = 1;
    static constexpr unsigned char User = 2;

    // False, with out unchanged, when the entries take more than 255 bytes.
    bool EncodeJC2ACL(CBinString& out) const;

    // The security officer alone.
    static CBinString SO();
    // The entries of the multi-factor information; the user PIN alone when it
    // names none or cannot be decoded, never the empty list of free access.
    static CBinString USER(const CBinString& multiFactorInfo);
    // USER's entries, then the security officer.
    static CBinString SO_OR_USER(const CBinString& multiFactorInfo);

  private:
    static CACList UserCondition(const CBinString& multiFactorInfo);
    static CBinString Encoded(const CACList& list);
};

// The card's multi-factor information (a DER SecurityCondition) from its
// capabilities; 04 01 02, the user PIN alone, when they hold none.
void GetMultiFactorInfo(Prynn23Card::CPrynn23Smartcard* card, CBinString& out);

// The key-reference map of the card's Java Card v2 command set; null when the
// card has none.
KeyRefMap* jc2map(Prynn23Card::CPrynn23Smartcard* card);
} // namespace jc2
