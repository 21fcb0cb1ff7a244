/*
 * Plays the card side of a two-way statement exchange in front of a PKCS#15 application, next to
 * the applet's own commands. A SELECT by the PKCS#15 name shows the applet's statement and marks
 * the channel as waiting; a PUT DATA with the expected host statement marks the host as known and
 * selects the applet by its own name. From then on the PKCS#15 name selects the applet directly.
 * Both marks are kept per channel and cleared at a reset. Install must run first, since it sets
 * the platform and DF that the handlers use.
 */
#include "cardemu/MakerApplet.h"

#include "cardemu/CardImage.h"
#include "cardemu/ManageChannel.h"

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsPutData = 0xDA;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsOlderIdentity = 0xF6;
constexpr std::uint8_t kInsPinPolicy = 0x54;
constexpr std::uint8_t kInsUnwrap = 0x3C;
constexpr std::uint16_t kOdf = 0x5031;
constexpr std::uint16_t kTokenInfo = 0x5032;
constexpr std::uint16_t kPkcs15Df = 0x5015;

Bytes Text(const char* text)
{
    return Bytes(text, text + std::char_traits<char>::length(text));
}

Bytes Atr(const char* historical, std::uint8_t cardType)
{
    Bytes h = Text(historical);
    h.push_back(cardType);
    return MakeAtr(h, true);
}
} // namespace

Bytes Pkcs15Aid()
{
    return Bytes{0xA0, 0x00, 0x00, 0x00, 0x63} + Text("PKCS-15");
}

Bytes MakerAppletAid()
{
    return Bytes{0xF0} + Text("DUNVJC") + Bytes{0x01};
}

// The common values carry the type at fixed places: cardInfo byte 2, the last byte of chip id and
// serial, the first of the model string. Any type but 23 and 24 takes the default branch, so 25
// gives card information 00 00 19 63 02 00 00 0D 00 00.
MakerAppletIdentity MakerAppletType(std::uint8_t cardType, Bytes appletStatement, Bytes hostStatement)
{
    MakerAppletIdentity id;
    JavaCardProfile& p = id.platform;
    p.cardInfo = {0x00, 0x00, cardType, 0x63, 0x82, 0x00, 0x00, 0x0D, 0x00, 0x00};
    p.chipId = {0xC0, 0xFF, 0xEE, cardType};
    p.serial = {0x44, 0x56, 0x4A, 0x43, 0x00, 0x00, 0x00, cardType};
    p.modelString = Bytes{cardType} + Text("EMULATE");
    p.keys = TestStaticKeys();
    id.appletStatement = std::move(appletStatement);
    id.hostStatement = std::move(hostStatement);
    switch (cardType)
    {
    case 23:
        id.olderCommands = true;
        break;
    case 24:
        id.defaultSelected = true;
        id.keyUnwrap = true;
        id.pinPolicy = {0x01, 0x08};
        p.capabilities = {0x03, 0x03, 0x01, 0x00, 0x02};
        break;
    default:
        id.logicalChannels = true;
        id.pinPolicy = {0x01, 0x08};
        p.cardInfo[4] = 0x02;
        p.capabilities = {0x03, 0x04, 0x02, 0x00, 0x00, 0x84};
        break;
    }
    return id;
}

std::shared_ptr<MakerApplet> MakerApplet::Install(Card& card, MakerAppletIdentity identity)
{
    auto lock = card.Lock();
    std::shared_ptr<MakerApplet> a(new MakerApplet(std::move(identity)));
    a->platform_ = JavaCardPlatform::Install(card, a->identity_.platform);
    if (a->identity_.logicalChannels)
        AddManageChannel(card);

    File& df = card.InstallApplet(MakerAppletAid(), a);
    if (a->identity_.placeholderFiles)
    {
        card.Fs().AddEf(df, kOdf, Bytes(16, 0x00));
        card.Fs().AddEf(df, kTokenInfo, Bytes(32, 0x00));
    }
    a->df_ = &df;

    // The handlers keep a bare pointer; a shared one in the applet's own command table would make
    // the applet hold itself alive.
    MakerApplet* self = a.get();
    card.AddCommand(0x00, 0xFF, kInsSelect, [self](CommandContext& c) { return self->SelectPkcs15(c); });
    card.AddCommand(0x00, 0xFF, kInsPutData, [self](CommandContext& c) { return self->PutData(c); });
    a->AddCommand(0x00, 0xFF, kInsSelect, [self](CommandContext& c) { return self->SelectMf(c); });
    a->AddCommand(kClaProprietary, 0xFF, kAnyIns, [self](CommandContext& c) { return self->Older(c); });
    card.AddResetHook(
        [self](Card& c)
        {
            self->awaiting_.fill(false);
            self->known_.fill(false);
            if (self->identity_.defaultSelected)
                c.Channel(0).currentDf = self->df_;
        });
    // The hook just added has not run yet, so a fresh card gets its power-up selection here.
    if (a->identity_.defaultSelected)
        card.Channel(0).currentDf = &df;
    return a;
}

bool MakerApplet::Installed() const
{
    return platform_->Profile().appletInstalled;
}

std::optional<Response> MakerApplet::SelectPkcs15(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (!Installed() || c.p1 != 0x04 || c.data != Pkcs15Aid())
        return std::nullopt;
    // The statement is shown only for P2 00 while the host is unknown on this channel; otherwise,
    // or without a statement, the selection goes through at once.
    if (c.p2 == 0x00 && !identity_.appletStatement.empty() && !known_.at(c.channel))
    {
        awaiting_.at(c.channel) = true;
        return Response(identity_.appletStatement, Sw::kOk);
    }
    // The applet answers to both names.
    Command alias = c;
    // With the name exchanged, the nested Dispatch does not match Pkcs15Aid() here again, which
    // would recurse without end. P2 and Le stay as sent, so the answer takes the form the host
    // asked for.
    alias.data = MakerAppletAid();
    return ctx.card.Dispatch(alias, ctx.channel);
}

// Takes the command while this channel awaits the host's statement or has the applet selected, and
// declines it otherwise. In the second case a match only marks the host as known.
std::optional<Response> MakerApplet::PutData(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (!Installed() || c.p1 != 0x01 || c.p2 != 0x00)
        return std::nullopt;
    bool& awaiting = awaiting_.at(c.channel);
    const bool active = ctx.card.ActiveApplet(ctx.channel).get() == this;
    if (!awaiting && !active)
        return std::nullopt;
    if (c.data != identity_.hostStatement)
    {
        // A wrong statement ends the wait: unless the applet is active, the host has to start over
        // with the SELECT.
        awaiting = false;
        ++refused_;
        return Response(Sw::kSecurityNotSatisfied);
    }
    ++accepted_;
    known_.at(c.channel) = true;
    if (!awaiting)
        return Response(Sw::kOk);
    awaiting = false;
    // The applet that took the host statement is the selected one; the answer names it too.
    Command select = c;
    // P1 04 selects by name and P2 0C asks for no data, so only the status of the nested SELECT
    // counts; a failure is handed back as it is.
    select.ins = kInsSelect;
    select.p1 = 0x04;
    select.p2 = 0x0C;
    select.data = MakerAppletAid();
    select.ne.reset();
    const Response selected = ctx.card.Dispatch(select, ctx.channel);
    if (selected.sw != Sw::kOk)
        return selected;
    return Response(MakerAppletAid(), Sw::kOk);
}

void MakerApplet::OnSelect(Card&, std::uint8_t channel)
{
    for (auto& hook : channelHooks_)
        hook(channel);
}

void MakerApplet::OnDeselect(Card&, std::uint8_t channel)
{
    for (auto& hook : channelHooks_)
        hook(channel);
}

// The applet keeps a file system of its own: its MF is the applet's DF.
std::optional<Response> MakerApplet::SelectMf(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    const bool mf = c.p1 == 0x00 && (c.data.empty() || c.data == Bytes{0x3F, 0x00});
    if (!mf)
        return std::nullopt;
    if (mfPresent_ && !mfPresent_())
        return Response(Sw::kFileNotFound);
    ctx.channel.currentDf = df_;
    // An EF selected earlier must not stay current once the DF has changed.
    ctx.channel.currentEf = nullptr;
    if ((c.p2 & 0x0C) == 0x0C)
        return Response(Sw::kOk);
    // The FCP's single tag byte is replaced by 6F; its length and contents follow unchanged.
    Bytes fci{0x6F};
    const Bytes fcp = df_->Fcp();
    fci.insert(fci.end(), fcp.begin() + 1, fcp.end());
    return Response(fci, Sw::kOk);
}

std::optional<Response> MakerApplet::Older(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (!Installed())
        return std::nullopt;
    switch (c.ins)
    {
    case kInsOlderIdentity:
        if (!identity_.olderCommands)
            return std::nullopt;
        if (c.p1 != 0x00 || c.p2 > 0x01)
            return Response(Sw::kIncorrectP1P2);
        return Response(c.p2 == 0x01 ? identity_.platform.cardInfo : identity_.platform.serial, Sw::kOk);
    case kInsPinPolicy:
        if (identity_.pinPolicy.empty())
            return std::nullopt;
        return Response(identity_.pinPolicy, Sw::kOk);
    case kInsUnwrap:
        // Nothing in the crypto buffer to unwrap.
        return identity_.keyUnwrap ? std::optional<Response>(Response(Sw::kWrongLength)) : std::nullopt;
    default:
        return std::nullopt;
    }
}

std::shared_ptr<Card> MakePlainIsoCard()
{
    auto card = std::make_shared<Card>(MakeAtr(Text("ISO7816-PKCS15"), true));
    FileSystem& fs = card->Fs();
    File& df = fs.AddDf(fs.Mf(), kPkcs15Df, Pkcs15Aid());
    fs.AddEf(df, kOdf, Bytes(16, 0x00));
    fs.AddEf(df, kTokenInfo, Bytes(32, 0x00));
    return card;
}

std::shared_ptr<Card> MakeMakerAppletCard(const MakerAppletIdentity& identity,
                                          std::shared_ptr<MakerApplet>* applet)
{
    // The type for the ATR is read back from byte 2 of the card information; a shorter one gives
    // 0.
    const std::uint8_t type = identity.platform.cardInfo.size() > 2 ? identity.platform.cardInfo[2] : 0;
    auto card = std::make_shared<Card>(Atr("DunvaleJC", type));
    auto installed = MakerApplet::Install(*card, identity);
    if (applet)
        *applet = installed;
    return card;
}

} // namespace CardEmu
