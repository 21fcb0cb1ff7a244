// A card that remembers every command that reached its contacts, so that tests can say what an
// operation cost on the card ("one SELECT and two READ BINARY, then nothing").
#pragma once

#include "cardemu/Card.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace CardEmu
{

class CountingCard : public Card
{
  public:
    using Card::Card;

    struct Seen
    {
        std::uint8_t cla = 0;
        std::uint8_t ins = 0;
        std::uint8_t p1 = 0;
        std::uint8_t p2 = 0;
        Bytes data;
    };

    // Every APDU, as received (GET RESPONSE included), before the card answers it.
    Bytes Transmit(const Bytes& apdu) override;

    std::vector<Seen> Received() const;
    std::size_t Count() const;
    std::size_t Count(std::uint8_t ins) const;
    std::size_t Count(const std::function<bool(const Seen&)>& which) const;
    // SELECT commands whose data is `fid` (by FID, any P1).
    std::size_t CountSelects(std::uint16_t fid) const;
    void ClearCounts();

  private:
    mutable std::mutex seenMutex_;
    std::vector<Seen> seen_;
};

} // namespace CardEmu
