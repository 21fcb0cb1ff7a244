/*
 * Answers command APDUs from a tree of files and a table of handlers. Transmit records and parses
 * the raw bytes; Process checks the channel, then either continues a held-back response or lets
 * Dispatch ask the handlers and ShapeForT0 fit the result to the reader. The built-in handlers
 * find a file, move the selection through MakeCurrent, and for binary reads and updates test the
 * access rule before touching data. Selection and pending data belong to one channel, while
 * verified key references are shared by all. The mutex is recursive because handlers run with it
 * held and call locking methods again.
 */
#include "cardemu/Card.h"

#include <algorithm>
#include <functional>

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsGetResponse = 0xC0;

// Big-endian file identifier, so 3F 00 gives 0x3F00. Two bytes are read from `at`, so callers
// check the length first.
std::uint16_t Fid(const Bytes& data, std::size_t at)
{
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

// Secure messaging and command chaining bits of an interindustry class byte.
bool ClassAsksSm(std::uint8_t cla)
{
    // Classes 00 to 1F carry secure messaging in the bits 0x0C, classes 40 to 7F in the single bit
    // 0x20. So 0C and 60 both ask for it, while the proprietary 84 does not.
    if ((cla & 0xE0) == 0x00)
        return (cla & 0x0C) != 0;
    if ((cla & 0xC0) == 0x40)
        return (cla & 0x20) != 0;
    return false;
}

bool ClassAsksChaining(std::uint8_t cla)
{
    return (cla & 0x80) == 0 && (cla & 0x10) != 0;
}

bool IsSuccessOrWarning(std::uint16_t sw)
{
    return sw == Sw::kOk || (sw >> 8) == 0x62 || (sw >> 8) == 0x63;
}

// Visits a file before its children, so an applet on an outer DF is called before those nested
// below it. An applet object installed on two DFs is called twice.
void ForEachApplet(File& f, const std::function<void(Applet&)>& fn)
{
    if (f.applet)
        fn(*f.applet);
    for (const auto& c : f.children())
        ForEachApplet(*c, fn);
}
} // namespace

void CommandTable::Add(std::uint8_t cla, std::uint8_t claMask, int ins, Handler handler)
{
    // Appended at the end; Dispatch walks the entries backwards to ask the newest first.
    entries_.push_back(Entry{cla, claMask, ins, std::move(handler)});
}

Card::Card(Bytes atr) : atr_(std::move(atr))
{
    // Registered first and therefore asked last, which lets later AddCommand calls override them.
    // The lambdas hold `this`, so the card must stay at one address.
    commands_.Add(0x00, 0xFF, kInsSelect, [this](CommandContext& c) { return Select(c); });
    commands_.Add(0x00, 0xFF, kInsReadBinary, [this](CommandContext& c) { return ReadBinary(c); });
    commands_.Add(0x00, 0xFF, kInsUpdateBinary, [this](CommandContext& c) { return UpdateBinary(c); });
    for (std::size_t i = 0; i < kChannels; ++i)
    {
        channels_[i].open = i == 0;
        channels_[i].currentDf = &fs_.Mf();
    }
}

Bytes Card::Atr()
{
    auto lock = Lock();
    return atr_;
}

void Card::SetAtr(Bytes atr)
{
    auto lock = Lock();
    atr_ = std::move(atr);
}

void Card::PowerOn()
{
    auto lock = Lock();
    ClearVolatileState();
}

void Card::PowerOff()
{
    auto lock = Lock();
    ClearVolatileState();
}

void Card::Reset()
{
    auto lock = Lock();
    ClearVolatileState();
}

// Runs with the lock held by the caller. Keys and channels are cleared before applets and then
// hooks are called, so these callbacks start from channel 0 open at the MF and the other channels
// closed.
void Card::ClearVolatileState()
{
    verified_.clear();
    for (std::size_t i = 0; i < kChannels; ++i)
    {
        channels_[i] = ChannelState{};
        channels_[i].open = i == 0;
        channels_[i].currentDf = &fs_.Mf();
    }
    ForEachApplet(fs_.Mf(), [this](Applet& a) { a.OnReset(*this); });
    // The loop runs over a copy, so a hook may register another one; that one is first called at
    // the next reset.
    auto hooks = resetHooks_;
    for (auto& hook : hooks)
        hook(*this);
}

void Card::AddCommand(std::uint8_t cla, std::uint8_t claMask, int ins, Handler handler)
{
    auto lock = Lock();
    commands_.Add(cla, claMask, ins, std::move(handler));
}

File& Card::InstallApplet(const Bytes& aid, std::shared_ptr<Applet> applet, std::uint16_t fid)
{
    auto lock = Lock();
    File& df = fs_.AddDf(fs_.Mf(), fid, aid);
    df.applet = std::move(applet);
    return df;
}

void Card::AddResetHook(std::function<void(Card&)> hook)
{
    auto lock = Lock();
    resetHooks_.push_back(std::move(hook));
}

void Card::SetVerified(std::uint8_t keyRef, bool verified)
{
    auto lock = Lock();
    if (verified)
        verified_.insert(keyRef);
    else
        verified_.erase(keyRef);
}

bool Card::IsVerified(std::uint8_t keyRef) const
{
    auto lock = Lock();
    return verified_.count(keyRef) != 0;
}

bool Card::Allows(const AccessRule& rule) const
{
    switch (rule.kind)
    {
    case AccessRule::Kind::Always:
        return true;
    case AccessRule::Kind::Never:
        return false;
    case AccessRule::Kind::Verified:
        return IsVerified(rule.ref);
    }
    // A kind outside the three cases is refused.
    return false;
}

// Refuses channel 0, numbers from kChannels up and channels already open. The new channel starts
// at the MF with no current EF and nothing pending, whatever the other channels have selected.
bool Card::OpenChannel(std::uint8_t channel)
{
    auto lock = Lock();
    if (channel == 0 || channel >= kChannels || channels_[channel].open)
        return false;
    channels_[channel] = ChannelState{};
    channels_[channel].open = true;
    channels_[channel].currentDf = &fs_.Mf();
    return true;
}

void Card::CloseChannel(std::uint8_t channel)
{
    auto lock = Lock();
    if (channel == 0 || channel >= kChannels || !channels_[channel].open)
        return;
    // Called before the state is wiped, so the applet can still see what was selected here.
    // Verified key references survive the close, as they are not kept per channel.
    if (auto applet = ActiveApplet(channels_[channel]))
        applet->OnDeselect(*this, channel);
    channels_[channel] = ChannelState{};
    channels_[channel].currentDf = &fs_.Mf();
}

// Climbs from the current DF to the root, so the nearest applet hides those further up. The
// returned pointer shares ownership and keeps the applet alive for the caller even if a handler
// replaces it on its DF.
std::shared_ptr<Applet> Card::ActiveApplet(const ChannelState& channel) const
{
    for (File* f = channel.currentDf; f != nullptr; f = f->parent())
        if (f->applet)
            return f->applet;
    return nullptr;
}

Bytes Card::Transmit(const Bytes& apdu)
{
    {
        // Recorded before parsing, so malformed APDUs show up in ReceivedCommands as well.
        auto lock = Lock();
        received_.push_back(apdu);
    }
    auto command = Command::Parse(apdu);
    if (!command)
        return Response(Sw::kWrongLength).Encode();
    return Process(*command).Encode();
}

std::vector<Bytes> Card::ReceivedCommands() const
{
    auto lock = Lock();
    return received_;
}

void Card::ClearReceivedCommands()
{
    auto lock = Lock();
    received_.clear();
}

Response Card::Process(const Command& command)
{
    auto lock = Lock();
    if (command.cla == 0xFF)
        return Response(Sw::kClaNotSupported);
    if (command.channel >= kChannels || !channels_[command.channel].open)
        return Response(Sw::kChannelNotSupported);
    ChannelState& channel = channels_[command.channel];
    // Caught before any table is consulted, so a handler cannot take over GET RESPONSE in this
    // class.
    if (command.claBase == 0x00 && command.ins == kInsGetResponse)
        return GetResponse(command, channel);
    // Any other command gives up data not yet fetched. A GET RESPONSE after it gets 6985 unless
    // this command leaves new data behind.
    channel.pending.reset();
    return ShapeForT0(command, channel, Dispatch(command, channel));
}

Response Card::Dispatch(const Command& command, ChannelState& channel)
{
    auto lock = Lock();
    CommandContext ctx{*this, command, channel};
    bool classKnown = false;
    // Copies, so that a handler may register commands or swap applets while it runs.
    auto ask = [&](std::vector<CommandTable::Entry> entries) -> std::optional<Response>
    {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        {
            if (!it->MatchesClass(command.claBase))
                continue;
            // Noted even if the INS differs or the handler declines. A known class without an
            // answer ends in 6D00; an unknown one ends in 6882, 6884 or 6E00, depending on its
            // class bits.
            classKnown = true;
            if (!it->MatchesIns(command.ins))
                continue;
            if (auto r = it->handler(ctx))
                return r;
        }
        return std::nullopt;
    };
    if (auto applet = ActiveApplet(channel))
        if (auto r = ask(applet->Commands().Entries()))
            return *r;
    if (auto r = ask(commands_.Entries()))
        return *r;
    if (classKnown)
        return Response(Sw::kInsNotSupported);
    if (ClassAsksSm(command.cla))
        return Response(Sw::kSmNotSupported);
    if (ClassAsksChaining(command.cla))
        return Response(Sw::kChainingNotSupported);
    return Response(Sw::kClaNotSupported);
}

Response Card::ShapeForT0(const Command& command, ChannelState& channel, Response response)
{
    if (!t0_.enabled)
    {
        // Never more than the reader asked for.
        if (command.ne && response.data.size() > *command.ne)
            response.data.resize(*command.ne);
        return response;
    }
    if (response.data.empty())
        return response;
    // The reader sent no data but gave an Le, so it can be told the exact length and repeat the
    // command. Reading a 37-byte EF with Le 00 gives 6C25, and the repeat with Le 25 passes. A
    // length of 256 becomes 6C00. The handler runs again for the repeat, and nothing is kept
    // pending. Data under an error status goes out as it is.
    if (command.data.empty() && command.ne)
    {
        if (response.data.size() == *command.ne || !IsSuccessOrWarning(response.sw))
            return response;
        return Response(
            static_cast<std::uint16_t>(0x6C00 | (std::min<std::size_t>(response.data.size(), 256) & 0xFF)));
    }
    // The clamp keeps a chunk of 0 from announcing nothing to fetch, and a chunk above 256 from
    // exceeding what one count byte can express (00 stands for 256).
    std::size_t chunk = std::clamp<std::size_t>(t0_.chunk, 1, 256);
    std::size_t announced = std::min(response.data.size(), chunk);
    // The handler's status waits with the data and is only sent with the last piece.
    channel.pending = std::move(response);
    return Response(static_cast<std::uint16_t>(0x6100 | (announced & 0xFF)));
}

// Hands out the pending data piece by piece. With 300 bytes and a chunk of 256, ShapeForT0
// announces 6100; fetching 256 returns 612C for the 44 left, and fetching those returns the stored
// status. Asking for fewer bytes than announced is fine and leaves the rest pending.
Response Card::GetResponse(const Command& command, ChannelState& channel)
{
    if (!channel.pending)
        return Response(Sw::kConditionsNotSatisfied);
    if (!command.data.empty())
    {
        // Unexpected data or parameters drop the response, while an Le that is too large, below,
        // keeps it.
        channel.pending.reset();
        return Response(Sw::kWrongLength);
    }
    if (command.p1 != 0 || command.p2 != 0)
    {
        channel.pending.reset();
        return Response(Sw::kIncorrectP1P2);
    }
    std::size_t chunk = std::clamp<std::size_t>(t0_.chunk, 1, 256);
    Bytes& rest = channel.pending->data;
    std::size_t now = std::min(rest.size(), chunk);
    std::size_t ne = command.NeOr256();
    if (ne > now) // the data stays pending for the retry
        return Response(static_cast<std::uint16_t>(0x6C00 | (now & 0xFF)));
    Response out(Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(ne)), Sw::kOk);
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(ne));
    if (rest.empty())
    {
        out.sw = channel.pending->sw;
        channel.pending.reset();
    }
    else
    {
        out.sw = static_cast<std::uint16_t>(0x6100 | (std::min(rest.size(), chunk) & 0xFF));
    }
    return out;
}

// Moves the channel to `target`; an EF also makes its parent the current DF. OnDeselect comes
// after the move and only if the active applet changed, so selecting another file of the same
// application is silent. OnSelect needs the applet's own DF as target: it is repeated when that DF
// is selected again, and not called when an EF inside it is selected directly.
void Card::MakeCurrent(ChannelState& channel, std::uint8_t number, File* target)
{
    auto before = ActiveApplet(channel);
    if (target->IsDf())
    {
        channel.currentDf = target;
        channel.currentEf = nullptr;
    }
    else
    {
        channel.currentDf = target->parent();
        channel.currentEf = target;
    }
    if (before && before != ActiveApplet(channel))
        before->OnDeselect(*this, number);
    if (target->IsDf() && target->applet)
        target->applet->OnSelect(*this, number);
}

std::optional<Response> Card::Select(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    ChannelState& ch = ctx.channel;
    const Bytes& d = c.data;
    if ((c.p2 & 0xF3) != 0) // only "first or only occurrence", and no proprietary answer forms
        return Response(Sw::kIncorrectP1P2);

    // Follows two-byte identifiers downwards and gives null if one is missing or an EF stands
    // before the end of the path. With nothing to follow it returns its start, so the path 3F00
    // alone selects the MF.
    auto walk = [&](File* from, std::size_t start) -> File*
    {
        for (std::size_t i = start; i < d.size(); i += 2)
        {
            if (from == nullptr || !from->IsDf())
                return nullptr;
            from = from->Child(Fid(d, i));
        }
        return from;
    };

    File* target = nullptr;
    switch (c.p1)
    {
    case 0x00: // MF, DF or EF by FID
    {
        if (d.empty())
        {
            target = &fs_.Mf();
            break;
        }
        if (d.size() != 2)
            return Response(Sw::kWrongLength);
        std::uint16_t fid = Fid(d, 0);
        File* df = ch.currentDf;
        File* parent = df->parent();
        // The order settles equal identifiers: the MF, then a child, the current DF itself, its
        // parent and last its siblings. A child thus hides a sibling with the same identifier.
        if (fid == kMfFid)
            target = &fs_.Mf();
        else if (File* child = df->Child(fid))
            target = child;
        else if (df->fid() == fid)
            target = df;
        else if (parent != nullptr && parent->fid() == fid)
            target = parent;
        else if (parent != nullptr)
            target = parent->Child(fid);
        break;
    }
    case 0x01: // child DF
    case 0x02: // EF under the current DF
    {
        if (d.size() != 2)
            return Response(Sw::kWrongLength);
        File* child = ch.currentDf->Child(Fid(d, 0));
        // A child of the other kind counts as not found.
        if (child != nullptr && child->IsDf() == (c.p1 == 0x01))
            target = child;
        break;
    }
    case 0x03: // parent DF
        if (!d.empty())
            return Response(Sw::kWrongLength);
        target = ch.currentDf->parent();
        break;
    case 0x04: // DF name
        if (d.empty() || d.size() > 16)
            return Response(Sw::kWrongLength);
        target = fs_.FindByName(d);
        break;
    case 0x08: // path from the MF
    case 0x09: // path from the current DF
    {
        if (d.empty() || d.size() % 2 != 0)
            return Response(Sw::kWrongLength);
        if (c.p1 == 0x08)
            target = walk(&fs_.Mf(), Fid(d, 0) == kMfFid ? 2 : 0);
        else
            target = walk(ch.currentDf, 0);
        break;
    }
    default:
        return Response(Sw::kIncorrectP1P2);
    }
    // Returns before MakeCurrent, so a failed SELECT leaves the earlier selection in place.
    if (target == nullptr)
        return Response(Sw::kFileNotFound);

    MakeCurrent(ch, c.channel, target);

    switch (c.p2 & 0x0C)
    {
    case 0x00: // FCI: the control parameters inside an FCI template
    {
        Bytes fcp = target->Fcp();
        Bytes fci{0x6F};
        // Only the leading tag byte is exchanged; the length and contents of the control
        // parameters are reused.
        fci.insert(fci.end(), fcp.begin() + 1, fcp.end());
        return Response(fci, Sw::kOk);
    }
    case 0x04:
        return Response(target->Fcp(), Sw::kOk);
    case 0x08:
        return Response(Bytes{0x64, 0x00}, Sw::kOk);
    default:
        return Response(Sw::kOk);
    }
}

// With bit 8 of P1 set, the low five bits name the EF and P2 alone is the offset: 82 10 means
// short identifier 2, offset 16. Otherwise P1 and P2 form a 15-bit offset into the current EF: 01
// 2C means 300. A returned status means failure, and nullopt means `ef` and `offset` are set.
std::optional<Response> Card::TargetEf(CommandContext& ctx, File*& ef, std::size_t& offset)
{
    const Command& c = ctx.apdu;
    if ((c.p1 & 0x80) != 0)
    {
        std::uint8_t sfi = c.p1 & 0x1F;
        if ((c.p1 & 0x60) != 0 || sfi == 0)
            return Response(Sw::kIncorrectP1P2);
        ef = ctx.channel.currentDf->ChildBySfi(sfi);
        if (ef == nullptr)
            return Response(Sw::kFileNotFound);
        // Done before the caller tests access, so even a refused read or update leaves this EF
        // current.
        MakeCurrent(ctx.channel, c.channel, ef);
        offset = c.p2;
        return std::nullopt;
    }
    ef = ctx.channel.currentEf;
    if (ef == nullptr)
        return Response(Sw::kNoCurrentEf);
    offset = static_cast<std::size_t>((c.p1 & 0x7F) << 8 | c.p2);
    return std::nullopt;
}

std::optional<Response> Card::ReadBinary(CommandContext& ctx)
{
    if (!ctx.apdu.data.empty())
        return Response(Sw::kWrongLength);
    File* ef = nullptr;
    std::size_t offset = 0;
    if (auto status = TargetEf(ctx, ef, offset))
        return status;
    if (!Allows(ef->read))
        return Response(Sw::kSecurityNotSatisfied);
    const Bytes& data = ef->data();
    // An offset equal to the size passes and reads zero bytes. A larger one must stop here, or the
    // unsigned subtraction below would wrap.
    if (offset > data.size())
        return Response(Sw::kWrongOffset);
    std::size_t ne = ctx.apdu.NeOr256();
    std::size_t n = std::min(ne, data.size() - offset);
    auto from = data.begin() + static_cast<std::ptrdiff_t>(offset);
    // Offset 30 in a 37-byte EF with Ne 256 returns 7 bytes and 6282; with Ne 7 the same bytes
    // come with 9000.
    return Response(Bytes(from, from + static_cast<std::ptrdiff_t>(n)), n < ne ? Sw::kEndOfFile : Sw::kOk);
}

std::optional<Response> Card::UpdateBinary(CommandContext& ctx)
{
    const Bytes& in = ctx.apdu.data;
    if (in.empty())
        return Response(Sw::kWrongLength);
    File* ef = nullptr;
    std::size_t offset = 0;
    if (auto status = TargetEf(ctx, ef, offset))
        return status;
    if (!Allows(ef->update))
        return Response(Sw::kSecurityNotSatisfied);
    Bytes& data = ef->data();
    if (offset > data.size())
        return Response(Sw::kWrongOffset);
    // An update overwrites in place and never grows the EF: at offset 30 of 32 bytes, two bytes
    // fit and three do not. The test precedes the copy, so a refused update changes nothing.
    if (in.size() > data.size() - offset)
        return Response(Sw::kNotEnoughMemory);
    std::copy(in.begin(), in.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    return Response(Sw::kOk);
}

} // namespace CardEmu
