// A card's entry among the known Java Cards, as the desktop program writes it
// when it registers an unknown card: HKEY_LOCAL_MACHINE
// "SOFTWARE\Dunvale\Morvane\2.0\Java Card\Cards\<card key in hexadecimal>", or the
// same under 1.0.9 when the 2.0 one is missing. Every look-up reads the registry
// file anew, so a card registered while a program holds this library is known at
// its next examination.
#pragma once

#include <optional>
#include <string>

#include "Regwrapper.h"
#include "Scp02.h"

namespace JcEntry
{
constexpr std::size_t kModelLength = 8;

// The card key as key names spell it (upper-case; key names match in any case).
std::string KeyName(const Scp02::Bytes& cardKey);

// Three 16-byte binary values of an open key as ENC, MAC and DEK; nothing
// unless all three are there.
std::optional<Scp02::StaticKeys> ReadKeys(Regwrapper::HKEY key, const char* enc, const char* mac,
                                          const char* dek);

// The card type (the low byte of "AppletType") and the first seven bytes of
// "Name", blank-padded; nothing without an entry or without "AppletType".
std::optional<Scp02::Bytes> Model(const Scp02::Bytes& cardKey);

// "AE key", "MAC key" and "KEK key" as ENC, MAC and DEK; nothing unless all
// three are there with 16 bytes each.
std::optional<Scp02::StaticKeys> Keys(const Scp02::Bytes& cardKey);
} // namespace JcEntry
