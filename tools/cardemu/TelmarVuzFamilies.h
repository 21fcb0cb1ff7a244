// Two customer cards of the emulator's --family table that run the Java Card v2
// applet: Telmarpas2 (telmarpas2) and VuzCard (vuzcard).
#pragma once

#include "cardemu/Families.h"

#include <cstdint>

namespace CardEmu
{
constexpr std::uint8_t kTelmarpas2UserPin = 2;
constexpr std::uint8_t kTelmarpas2SignerPin = 3;
constexpr std::uint8_t kTelmarpas2SigningKey = 2;

// Historical bytes "952850131"; the token "telmarpas2" in the DF 5015 under the card's own
// directory identifiers; "User Pin" 2 ("12345") and "Signer Pin" 3 ("54321"), 15 bytes padded
// with 00; key pairs 1 (iD 45, the user PIN's) and 2 (iD 46, the signer PIN's) with their
// certificates, flagged private yet readable without a PIN, at offset 0 of EFs 4501 and 4502
// (CDF paths with index and length). Each verification of PIN 3 allows one private-key operation with key 2.
FamilyCard MakeTelmarpas2Family(const FamilyInput& input);
// Historical bytes "ABCDVuz1"; the token "vuzcard" with SO PIN 2 ("87654321") and user PIN 3
// ("1234"), 15 bytes padded with 00; key pair 0 (iD 45) and its certificate.
FamilyCard MakeVuzCardFamily(const FamilyInput& input);
} // namespace CardEmu
