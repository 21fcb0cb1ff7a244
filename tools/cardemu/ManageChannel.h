// MANAGE CHANNEL (ISO 7816-4 INS 70) on the emulated card: open the lowest free
// channel (P1 00, P2 00, one byte back) or a named one (P2 = number), close
// one (P1 80, P2 = number, or 00 for the channel the command came on).
#pragma once

#include "cardemu/Card.h"

namespace CardEmu
{
// Channels beyond `highest` are never opened (basic-class cards number 1 to 3).
void AddManageChannel(Card& card, std::uint8_t highest = 3);
} // namespace CardEmu
