/*
 * Logs parsed commands on their way into the card and answers queries over that log. Transmit
 * appends and the queries read under one mutex, so counting may run beside a thread that is
 * sending.
 */
#include "cardemu/CountingCard.h"

namespace CardEmu
{

Bytes CountingCard::Transmit(const Bytes& apdu)
{
    // An APDU that does not parse is not logged but still reaches the card. The mutex is released
    // before the card answers.
    if (auto command = Command::Parse(apdu))
    {
        std::lock_guard<std::mutex> lock(seenMutex_);
        seen_.push_back(Seen{command->claBase, command->ins, command->p1, command->p2, command->data});
    }
    return Card::Transmit(apdu);
}

std::vector<CountingCard::Seen> CountingCard::Received() const
{
    std::lock_guard<std::mutex> lock(seenMutex_);
    return seen_;
}

std::size_t CountingCard::Count() const
{
    std::lock_guard<std::mutex> lock(seenMutex_);
    return seen_.size();
}

std::size_t CountingCard::Count(std::uint8_t ins) const
{
    return Count([ins](const Seen& s) { return s.ins == ins; });
}

std::size_t CountingCard::Count(const std::function<bool(const Seen&)>& which) const
{
    // The predicate runs with the mutex held, so it must not call back into this object's counting
    // methods.
    std::lock_guard<std::mutex> lock(seenMutex_);
    std::size_t n = 0;
    for (const Seen& s : seen_)
        n += which(s) ? 1 : 0;
    return n;
}

std::size_t CountingCard::CountSelects(std::uint16_t fid) const
{
    const Bytes wanted{static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid & 0xFF)};
    return Count([&](const Seen& s) { return s.ins == 0xA4 && s.p1 != 0x04 && s.data == wanted; });
}

void CountingCard::ClearCounts()
{
    std::lock_guard<std::mutex> lock(seenMutex_);
    seen_.clear();
}

} // namespace CardEmu
