/*
 * Encodes every described PIN again and overwrites the AODF in place, without changing the file's
 * size or the stored description.
 */
#include "cardemu/Pkcs15PinDates.h"

#include <algorithm>
#include <stdexcept>

namespace CardEmu::Pkcs15
{
void SetPinLastChange(Pkcs15Card& card, std::uint8_t reference, const std::string& text)
{
    Bytes aodf;
    bool found = false;
    for (Pin pin : card.Describe().pins)
    {
        if (pin.reference == reference)
        {
            pin.lastChange = text;
            found = true;
        }
        aodf = aodf + PinEntry(pin);
    }
    if (!found)
        throw std::invalid_argument("Pkcs15 image: no PIN with that reference");
    aodf.push_back(0x00);
    Bytes& data = card.Ef(kAodf).data();
    if (aodf.size() > data.size())
        throw std::invalid_argument("Pkcs15 image: the AODF has no room for the date");
    // Zero the whole file first, or a shorter encoding would leave a tail of old entries after its
    // 00 end byte.
    std::fill(data.begin(), data.end(), 0x00);
    std::copy(aodf.begin(), aodf.end(), data.begin());
}
} // namespace CardEmu::Pkcs15
