// Changes a PIN's last-change time on a card that is in use, as another
// program's PIN change or object creation would: the AODF is written again
// from the image's PINs with the one date replaced.
#pragma once

#include "cardemu/Pkcs15Image.h"

#include <cstdint>
#include <string>

namespace CardEmu::Pkcs15
{
// text: GeneralizedTime text, or any bytes a test wants the card to hold;
// empty removes the date. Throws std::invalid_argument for an unknown reference.
void SetPinLastChange(Pkcs15Card& card, std::uint8_t reference, const std::string& text);
} // namespace CardEmu::Pkcs15
