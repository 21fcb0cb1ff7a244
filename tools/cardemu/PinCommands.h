// PINs with retry counters for the emulated card: VERIFY (INS 20), CHANGE
// REFERENCE DATA (24) and RESET RETRY COUNTER (2C) of class 00, each on P2 =
// the PIN's key reference. A correct PIN sets the key reference verified in the
// card's security state and restores the tries; a wrong one costs a try (63Cx,
// 6983 once none is left). VERIFY without data asks for the state (9000 when
// verified, else 63Cx). The counters survive resets, as on a real card.
#pragma once

#include "cardemu/Card.h"

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace CardEmu
{

class PinCommands
{
  public:
    // Registers the commands on `card`, which must outlive the registration's use.
    explicit PinCommands(Card& card);

    // The PIN value as the card compares it (padding included); `puk` unblocks it with 2C.
    void AddPin(std::uint8_t keyRef, const Bytes& value, int tries = 3, const Bytes& puk = {});
    // Changes the value behind the host's back (another application changed it).
    void SetPin(std::uint8_t keyRef, const Bytes& value);
    // 2C on keyRef takes the value the PIN at `by` holds then (the Java Card v1 applet's SO PIN), not
    // a PUK of its own.
    void UnblockWith(std::uint8_t keyRef, std::uint8_t by);
    int TriesLeft(std::uint8_t keyRef) const;

    // Values and tries, for a card whose state file keeps them ("ipin" lines); LoadStatement reads
    // one back, false when it is not one or does not read.
    void SaveState(std::ostream& out) const;
    bool LoadStatement(const std::string& keyword, std::istream& in);

  private:
    struct Pin
    {
        Bytes value;
        Bytes puk;
        int maxTries;
        int triesLeft;
        std::optional<std::uint8_t> unblocker;
    };
    std::optional<Response> Verify(CommandContext& ctx);
    std::optional<Response> Change(CommandContext& ctx);
    std::optional<Response> Reset(CommandContext& ctx);
    Response Wrong(std::uint8_t keyRef, Pin& pin);

    Card& card_;
    std::map<std::uint8_t, Pin> pins_;
};

} // namespace CardEmu
