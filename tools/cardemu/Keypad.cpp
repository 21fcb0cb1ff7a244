#include "cardemu/Keypad.h"

#include <algorithm>

namespace CardEmu
{
namespace
{
// Fills one place that holds only pad bytes.
void Fill(Bytes& apdu, std::size_t at, std::size_t length, const std::string& pin)
{
    if (length == 0 || pin.size() > length)
        return;
    const std::uint8_t pad = apdu[at];
    if (pad != 0x00 && pad != 0xFF)
        return;
    if (!std::all_of(apdu.begin() + at, apdu.begin() + at + length, [&](std::uint8_t b) { return b == pad; }))
        return;
    std::copy(pin.begin(), pin.end(), apdu.begin() + at);
}
} // namespace

Bytes KeypadDevice::Typed(const Bytes& apdu) const
{
    // Short case 3 or 4 only: header, Lc, data (and perhaps Le).
    const bool proprietary = apdu.size() >= 6 && (apdu[0] & 0x80) != 0;
    const bool newValue = proprietary && apdu[1] == 0xF4;
    const bool initialize = proprietary && apdu[1] == 0xAE;
    if (apdu.size() < 6 || (apdu[1] != 0x20 && apdu[1] != 0x24 && !newValue && !initialize))
        return apdu;
    const std::size_t lc = apdu[4];
    if (lc == 0 || apdu.size() < 5 + lc)
        return apdu;
    Bytes typed = apdu;
    if (initialize)
    {
        // Lengths, tries, the SO PIN's place, three bytes: only where the lengths name that place.
        if (lc > 5 && (apdu[5] & 0x0F) == lc - 5)
            Fill(typed, 7, lc - 5, pin_);
    }
    else if (newValue)
    {
        // C2 L keyRef 00 00, then the value's place.
        if (lc > 5 && apdu[5] == 0xC2)
            Fill(typed, 10, lc - 5, pin_);
    }
    else if (apdu[1] == 0x20)
    {
        Fill(typed, 5, lc, pin_);
    }
    else if (lc % 2 == 0)
    {
        Fill(typed, 5, lc / 2, pin_);
        Fill(typed, 5 + lc / 2, lc / 2, pin_);
    }
    return typed;
}

} // namespace CardEmu
