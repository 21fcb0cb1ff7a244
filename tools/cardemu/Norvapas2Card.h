// The Norvapas2 customer card: the maker's Java Card v2 applet under the
// historical bytes 06 08 2A 84 10 01 87 6E 08 07 holding its issuer's token
// "norvapas2". The applet answers the type-25 card information and sets the
// capability bits 21 to 23, yet knows no INITIALIZE UPDATE (6D00): nothing can
// go under secure messaging. SO PIN on key reference 2 ("87654321"), user PIN
// on 3 ("1234"), both 15 bytes on the card padded with 00, the user PIN set anew
// only after the SO PIN; RSA key pairs on key references 0 and 1 with their
// certificates (iD 45 and 46), a public data object, one triple-DES key in the
// SKDF (key reference 20 hex); byte 2 of the memory status counts the key slots
// in use.
#pragma once

#include "cardemu/Families.h"
#include "cardemu/Jc2Applet.h"

#include <memory>

namespace CardEmu
{

constexpr std::uint8_t kNorvapas2SoPin = 2;
constexpr std::uint8_t kNorvapas2UserPin = 3;
constexpr std::uint8_t kNorvapas2SecretKeyRef = 0x20;

// The card's historical bytes.
Bytes Norvapas2Historical();

// The card of `dunvale-cardemu --family norvapas2`; the family sets its own applet options over the given
// ones.
FamilyCard MakeNorvapas2Card(const FamilyInput& input);
// The same with that many public data objects (the first one repeated under other labels).
FamilyCard MakeNorvapas2Card(const FamilyInput& input, std::size_t dataObjects);

} // namespace CardEmu
