// What formatting needs of the Java Card v2 applet: the applet as the support
// library installs it (blank), its file system present only once INITIALIZE
// CARD made the SO PIN, DELETE FILE 3F00, and card information that tells a
// personalised applet from one fresh from the factory. The applet counts as
// initialised while it has a memory status: INITIALIZE CARD gives it one, and
// deleting the SO PIN takes the applet back to its state as delivered.
#include "cardemu/Jc2Applet.h"

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kPersonalised = 0x80;
} // namespace

bool Jc2Applet::Initialized() const
{
    return !memoryStatus_.empty() && maker_->Platform()->Profile().appletInstalled;
}

void Jc2Applet::AddFormatHooks(Card& card)
{
    const JavaCardProfile& profile = maker_->Platform()->Profile();
    personalised_ = profile.cardInfo.size() > 4 && (profile.cardInfo[4] & kPersonalised) != 0;
    maker_->SetMfPresence([this] { return MfPresent(); });
    // Without an active applet the MF is asked for at the card: the applet's file system is not there yet.
    card.AddCommand(0x00, 0xFF, kInsSelect,
                    [this](CommandContext& ctx) -> std::optional<Response>
                    {
                        const Command& c = ctx.apdu;
                        const bool mf = c.p1 == 0x00 && (c.data.empty() || c.data == Bytes{0x3F, 0x00});
                        if (!mf || MfPresent())
                            return std::nullopt;
                        return Response(Sw::kFileNotFound);
                    });
    maker_->Platform()->SetInstallHook([this] { Wipe(); });
    if (options_.applicationDf != 0)
        maker_->AddCommand(0x00, 0xFF, kInsSelect, [this](CommandContext& c) { return SelectNearby(c); });
    maker_->Platform()->SetCardInfoHook(
        [this](Bytes& info)
        {
            if (info.size() > 4)
                info[4] = static_cast<std::uint8_t>(personalised_ ? (info[4] | kPersonalised)
                                                                  : (info[4] & ~kPersonalised));
        });
}

void Jc2Applet::Wipe()
{
    File& mf = maker_->Df();
    while (!mf.children().empty())
        RemoveFile(*mf.children().front());
    ClearState();
    personalised_ = false;
}

std::optional<Response> Jc2Applet::DeleteMf(CommandContext& ctx)
{
    if (!Allows(ctx.apdu.channel, Jc2Acl::Only(options_.soPin)))
        return Response(Sw::kSecurityNotSatisfied);
    File& mf = maker_->Df();
    File* kept = options_.applicationDf != 0 ? mf.Child(options_.applicationDf) : nullptr;
    for (File* df : {&mf, kept})
    {
        if (df == nullptr)
            continue;
        std::vector<File*> gone;
        for (const auto& child : df->children())
            if (child.get() != kept)
                gone.push_back(child.get());
        for (File* file : gone)
            RemoveFile(*file);
    }
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::SelectNearby(CommandContext& ctx) const
{
    const Command& c = ctx.apdu;
    const File* df = ctx.channel.currentDf;
    if (c.p1 != 0x00 || c.data.size() != 2 || df == nullptr)
        return std::nullopt;
    const std::uint16_t fid = static_cast<std::uint16_t>(c.data[0] << 8 | c.data[1]);
    const File* parent = df->parent();
    if (fid == kMfFid || df->Child(fid) != nullptr || df->fid() == fid || (parent && parent->fid() == fid))
        return std::nullopt;
    return Response(Sw::kFileNotFound);
}

} // namespace CardEmu

namespace CardEmu
{
std::size_t Jc2Applet::BlockLength(std::uint8_t keyRef, const Pin& pin) const
{
    const std::size_t created = pin.lengths & 0x0F;
    const bool own = keyRef != options_.soPin || options_.applicationDf != 0;
    return pin.kind == 0 && own && created != 0 ? created : options_.pinLength;
}
} // namespace CardEmu

namespace CardEmu
{
const Bytes* Jc2Applet::DfList(const File& df) const
{
    auto it = dfLists_.find(&df);
    return it == dfLists_.end() ? nullptr : &it->second;
}
} // namespace CardEmu
