/*
 * Keeps PINs with their tries and runs VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER
 * against them. The values and counters live here in a map by key reference, while the verified
 * state lives in the card. Wrong is the shared path for a failed VERIFY or CHANGE. PINs have to be
 * added with AddPin or read by LoadStatement before the commands can find them.
 */
#include "cardemu/PinCommands.h"

#include <algorithm>

namespace CardEmu
{
namespace
{
constexpr int kInsVerify = 0x20;
constexpr int kInsChange = 0x24;
constexpr int kInsReset = 0x2C;
constexpr std::uint16_t kBlocked = 0x6983;

// Only the low four bits carry the count: 2 tries left give 63C2.
std::uint16_t TriesStatus(int tries)
{
    return static_cast<std::uint16_t>(0x63C0 | (tries & 0x0F));
}
} // namespace

PinCommands::PinCommands(Card& card) : card_(card)
{
    card.AddCommand(0x00, 0xFF, kInsVerify, [this](CommandContext& c) { return Verify(c); });
    card.AddCommand(0x00, 0xFF, kInsChange, [this](CommandContext& c) { return Change(c); });
    card.AddCommand(0x00, 0xFF, kInsReset, [this](CommandContext& c) { return Reset(c); });
}

// Replaces an earlier entry whole, its unblocker included, so UnblockWith has to come after it;
// without an entry UnblockWith throws.
void PinCommands::AddPin(std::uint8_t keyRef, const Bytes& value, int tries, const Bytes& puk)
{
    auto lock = card_.Lock();
    pins_[keyRef] = Pin{value, puk, tries, tries, std::nullopt};
}

void PinCommands::UnblockWith(std::uint8_t keyRef, std::uint8_t by)
{
    auto lock = card_.Lock();
    pins_.at(keyRef).unblocker = by;
}

void PinCommands::SetPin(std::uint8_t keyRef, const Bytes& value)
{
    auto lock = card_.Lock();
    pins_.at(keyRef).value = value;
}

int PinCommands::TriesLeft(std::uint8_t keyRef) const
{
    auto lock = card_.Lock();
    auto it = pins_.find(keyRef);
    return it == pins_.end() ? -1 : it->second.triesLeft;
}

void PinCommands::SaveState(std::ostream& out) const
{
    auto lock = card_.Lock();
    for (const auto& [ref, pin] : pins_)
        out << "ipin " << unsigned(ref) << ' ' << pin.maxTries << ' ' << pin.triesLeft << ' '
            << StateHex(pin.value) << ' ' << StateHex(pin.puk) << '\n';
}

bool PinCommands::LoadStatement(const std::string& keyword, std::istream& in)
{
    // Reads into a copy first, so a line that breaks off midway changes no PIN.
    unsigned ref = 0;
    Pin read{};
    if (keyword != "ipin" || !(in >> ref >> read.maxTries >> read.triesLeft) || ref > 0xFF ||
        !ReadStateHex(in, read.value) || !ReadStateHex(in, read.puk))
        return false;
    auto lock = card_.Lock();
    Pin& pin = pins_[static_cast<std::uint8_t>(ref)];
    // Who unblocks it is the card's make, not its contents.
    read.unblocker = pin.unblocker;
    pin = read;
    return true;
}

Response PinCommands::Wrong(std::uint8_t keyRef, Pin& pin)
{
    // A wrong value also drops an earlier verification. The last try answers 6983 at once, not
    // 63C0.
    card_.SetVerified(keyRef, false);
    if (pin.triesLeft > 0)
        --pin.triesLeft;
    return Response(pin.triesLeft == 0 ? kBlocked : TriesStatus(pin.triesLeft));
}

std::optional<Response> PinCommands::Verify(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 != 0x00)
        return Response(Sw::kIncorrectP1P2);
    auto it = pins_.find(c.p2);
    if (it == pins_.end())
        return Response(0x6A88);
    Pin& pin = it->second;
    if (c.data.empty())
        return Response(ctx.card.IsVerified(c.p2) ? Sw::kOk : TriesStatus(pin.triesLeft));
    // Tested before the comparison, so that even the right PIN is refused once no try is left.
    if (pin.triesLeft == 0)
        return Response(kBlocked);
    if (c.data != pin.value)
        return Wrong(c.p2, pin);
    pin.triesLeft = pin.maxTries;
    ctx.card.SetVerified(c.p2, true);
    return Response(Sw::kOk);
}

std::optional<Response> PinCommands::Change(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    auto it = pins_.find(c.p2);
    if (c.p1 != 0x00 || it == pins_.end())
        return Response(it == pins_.end() ? std::uint16_t(0x6A88) : Sw::kIncorrectP1P2);
    Pin& pin = it->second;
    if (pin.triesLeft == 0)
        return Response(kBlocked);
    // Old and new value come joined and are split at the stored length: with 4 bytes stored, 12
    // bytes of data mean a new PIN of 8. Data that cannot hold both costs no try.
    const std::size_t oldLength = pin.value.size();
    if (c.data.size() <= oldLength)
        return Response(Sw::kWrongLength);
    if (!std::equal(pin.value.begin(), pin.value.end(), c.data.begin()))
        return Wrong(c.p2, pin);
    pin.value.assign(c.data.begin() + static_cast<std::ptrdiff_t>(oldLength), c.data.end());
    pin.triesLeft = pin.maxTries;
    ctx.card.SetVerified(c.p2, true);
    return Response(Sw::kOk);
}

std::optional<Response> PinCommands::Reset(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    auto it = pins_.find(c.p2);
    if (c.p1 != 0x00 || it == pins_.end())
        return Response(Sw::kIncorrectP1P2);
    Pin& pin = it->second;
    const auto unblocker = pin.unblocker ? pins_.find(*pin.unblocker) : pins_.end();
    // The unblocking PIN's value is looked up at each command, so a change of it counts at once;
    // pin.puk serves when there is none.
    const Bytes& puk = unblocker != pins_.end() ? unblocker->second.value : pin.puk;
    if (puk.empty())
        return Response(Sw::kIncorrectP1P2);
    // The length test comes first, since std::equal reads puk.size() bytes from the data.
    if (c.data.size() <= puk.size() || !std::equal(puk.begin(), puk.end(), c.data.begin()))
        return Response(TriesStatus(0));
    pin.value.assign(c.data.begin() + static_cast<std::ptrdiff_t>(puk.size()), c.data.end());
    pin.triesLeft = pin.maxTries;
    return Response(Sw::kOk);
}

} // namespace CardEmu
