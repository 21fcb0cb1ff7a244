#include "cardemu/Apdu.h"

namespace CardEmu
{

std::uint8_t ChannelOf(std::uint8_t cla)
{
    // Further interindustry class (01xx xxxx) numbers channels 4 to 19.
    if ((cla & 0x40) != 0)
        return static_cast<std::uint8_t>(4 + (cla & 0x0F));
    return static_cast<std::uint8_t>(cla & 0x03);
}

std::uint8_t WithoutChannel(std::uint8_t cla)
{
    // Further interindustry layout (b6 secure messaging, b5 chaining) mapped onto the first one,
    // so that a handler registered for class 00 or 80 serves channels 4 to 19 as well.
    if ((cla & 0x40) != 0)
        return static_cast<std::uint8_t>((cla & 0x80) | (cla & 0x10) | ((cla & 0x20) != 0 ? 0x08 : 0x00));
    return static_cast<std::uint8_t>(cla & 0xFC);
}

std::optional<Command> Command::Parse(const Bytes& apdu)
{
    if (apdu.size() < 4)
        return std::nullopt;
    Command c;
    c.cla = apdu[0];
    c.ins = apdu[1];
    c.p1 = apdu[2];
    c.p2 = apdu[3];
    c.channel = ChannelOf(c.cla);
    c.claBase = WithoutChannel(c.cla);
    if (apdu.size() == 4)
        return c;
    if (apdu.size() == 5)
    {
        c.ne = apdu[4] == 0 ? 256 : apdu[4];
        return c;
    }
    std::size_t lc = apdu[4];
    if (lc == 0) // extended length
        return std::nullopt;
    if (apdu.size() != 5 + lc && apdu.size() != 6 + lc)
        return std::nullopt;
    c.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (apdu.size() == 6 + lc)
        c.ne = apdu.back() == 0 ? 256 : apdu.back();
    return c;
}

Bytes Response::Encode() const
{
    Bytes out = data;
    out.push_back(static_cast<std::uint8_t>(sw >> 8));
    out.push_back(static_cast<std::uint8_t>(sw & 0xFF));
    return out;
}

Response Response::Decode(const Bytes& raw)
{
    Response r;
    if (raw.size() < 2)
        return Response(Sw::kNoDiagnosis);
    r.data.assign(raw.begin(), raw.end() - 2);
    r.sw = static_cast<std::uint16_t>(raw[raw.size() - 2] << 8 | raw.back());
    return r;
}

} // namespace CardEmu
