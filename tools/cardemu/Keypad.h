// A FINREAD-like reader in front of a card: the PIN typed on its keypad goes
// into a VERIFY (20), CHANGE REFERENCE DATA (24), the maker's new PIN value
// (80 F4 01 00 C2) or its INITIALIZE CARD (80 AE) whose PIN places hold only
// pad bytes (all 00 or all FF). VERIFY has one place, its data; CHANGE two, the
// halves of its data; a new value one, after its five bytes of C2 L keyRef 00
// 00; INITIALIZE CARD the SO PIN's, after its lengths and tries byte, the low
// half of the lengths being its length. The PIN is laid over
// the start of the place, whose length stays; a place too short for it is left
// alone.
#pragma once

#include "cardemu/Card.h"

#include <string>

namespace CardEmu
{

class KeypadDevice : public Device
{
  public:
    KeypadDevice(Device& inner, std::string pin) : inner_(inner), pin_(std::move(pin)) {}

    Bytes Atr() override { return inner_.Atr(); }
    void PowerOn() override { inner_.PowerOn(); }
    void PowerOff() override { inner_.PowerOff(); }
    void Reset() override { inner_.Reset(); }
    Bytes Transmit(const Bytes& apdu) override { return inner_.Transmit(Typed(apdu)); }

    // The command as the card gets it.
    Bytes Typed(const Bytes& apdu) const;

  private:
    Device& inner_;
    std::string pin_;
};

} // namespace CardEmu
