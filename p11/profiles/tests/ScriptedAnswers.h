// A card's answers scripted by INS for the profile tests that look at the wire.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cardemu/Bytes.h"

namespace profiletest
{
using CardEmu::Bytes;

// Once armed, answers by INS from its queues (9000 when a queue is empty)
// and records what it answered; before that the emulated applet answers.
struct Answers
{
    bool armed = false;
    std::map<unsigned char, std::deque<std::string>> byIns;
    std::vector<Bytes> seen;

    std::optional<Bytes> Answer(const Bytes& apdu)
    {
        if (!armed || apdu.size() < 4)
            return std::nullopt;
        seen.push_back(apdu);
        std::deque<std::string>& queue = byIns[apdu[1]];
        if (queue.empty())
            return Bytes{0x90, 0x00};
        const Bytes answer = CardEmu::FromHex(queue.front());
        queue.pop_front();
        return answer;
    }
    int Count(unsigned char ins) const
    {
        int n = 0;
        for (const Bytes& apdu : seen)
            n += apdu[1] == ins ? 1 : 0;
        return n;
    }
    const Bytes* Last(unsigned char ins) const
    {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if ((*it)[1] == ins)
                return &*it;
        return nullptr;
    }
};
} // namespace profiletest
