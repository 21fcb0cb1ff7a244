#include "cardemu/WriteFaults.h"

#include <set>

namespace CardEmu
{

bool ChangesStoredContents(const Bytes& apdu)
{
    auto c = Command::Parse(apdu);
    if (!c)
        return false;
    switch (c->ins)
    {
    case 0xD6: // UPDATE BINARY, but not the volatile crypto buffer
        return (c->p1 & 0xF0) != 0xF0;
    case 0xD0: // WRITE BINARY
    case 0xDC: // UPDATE RECORD
    case 0xE2: // APPEND RECORD, or the applet's file resize
    case 0x24: // CHANGE REFERENCE DATA
    case 0x2C: // RESET RETRY COUNTER
    case 0xE0: // CREATE FILE
    case 0xE4: // DELETE FILE
    case 0x46: // GENERATE ASYMMETRIC KEY PAIR
        return true;
    default:
        break;
    }
    // The proprietary class (bit 8), whatever secure-messaging bits it carries.
    static const std::set<std::uint8_t> proprietary = {
        0xAE, 0x30, 0x31, 0x18, 0x36,       // card initialisation, PIN, fingerprint, key objects
        0x33, 0x06, 0x38, 0x39, 0x1E, 0x3C, // deletions, key objects and slots, key transfer
        0x3F, 0x52, 0x3D, 0x16, 0x3E,       // secure messaging, PIN policy, expiry, change lock
        0xF4};                              // ISO card key objects
    return (c->cla & 0x80) != 0 && proprietary.count(c->ins) != 0;
}

Bytes WriteFaults::Transmit(const Bytes& apdu)
{
    if (pulled_)
        return {};
    const bool lastCommand = ++commands_ == options_.pullAfterCommand;
    if (!ChangesStoredContents(apdu))
    {
        Bytes response = inner_.Transmit(apdu);
        if (lastCommand)
            Pull();
        return response;
    }
    const std::size_t n = ++writes_;
    if (n == options_.refuseWrite)
    {
        if (lastCommand)
            Pull();
        return {static_cast<std::uint8_t>(kMemoryFailure >> 8),
                static_cast<std::uint8_t>(kMemoryFailure & 0xFF)};
    }
    Bytes response = inner_.Transmit(apdu);
    if (onChange_)
        onChange_();
    if (n == options_.pullAfter || lastCommand)
        Pull();
    return response;
}

void WriteFaults::Pull()
{
    pulled_ = true;
    if (onPull_)
        onPull_();
}

} // namespace CardEmu
