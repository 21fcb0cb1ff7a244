// Where the library finds a card's static secure-channel keys: the card's own
// registry entry, named by its card key, else the machine's key set, else the
// keys of the card's entry among the known Java Cards. No key is built in.
#pragma once

#include <optional>

#include "Scp02.h"

namespace JcKeys
{
// HKEY_LOCAL_MACHINE, values "EncKey", "MacKey" and "DekKey" (16 bytes each).
extern const char* const kJavaCardKeyPath;
// Under kJavaCardKeyPath: one sub key per registered card, its card key in
// upper-case hexadecimal.
extern const char* const kCardsSubKey;

std::optional<Scp02::StaticKeys> FindStaticKeys(const Scp02::Bytes& cardKey);
} // namespace JcKeys
