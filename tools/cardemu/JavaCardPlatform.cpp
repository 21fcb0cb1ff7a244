/*
 * Emulates a Java Card platform by registering command handlers on a Card that share one
 * JavaCardPlatform object. INITIALIZE UPDATE prepares a session for its logical channel, EXTERNAL
 * AUTHENTICATE opens it, and later commands with the secure messaging bit go through Secured,
 * which unwraps them and dispatches the plain command on the same card. The MAC chain links these
 * steps, so commands must arrive in the order the host computed them. GetData and Management
 * answer from the profile, and installing, reinstalling or terminating the applet changes that
 * profile or ends the sessions.
 */
#include "cardemu/JavaCardPlatform.h"

#include "libdunvalejc/CardManagementCommands.h"

#include <openssl/rand.h>

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kInsGetData = 0xCA;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint16_t kSwReferencedDataNotFound = 0x6A88;
constexpr std::uint16_t kSwAuthenticationFailed = 0x6300;

Bytes RandomBytes(std::size_t n)
{
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        out.assign(n, 0x5A);
    return out;
}
} // namespace

Scp02::StaticKeys TestStaticKeys()
{
    Bytes key(Scp02::kKeyLength);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0x40 + i);
    return {key, key, key};
}

// Byte 2 of the card information, 0x19, is card type 25, and the model string carries the same
// byte at index 2. In the capabilities, the last byte 04 is bit 16 + 5 = 21, counted from the top
// bit of the first byte after the 00 of unused bits.
JavaCardProfile DemoJavaCardProfile()
{
    JavaCardProfile p;
    p.cardInfo = {0x4A, 0x43, 0x19, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    p.chipId = {0xC0, 0xFF, 0xEE, 0x01};
    p.serial = {0x44, 0x56, 0x4A, 0x43, 0x00, 0x00, 0x25, 0x01};
    // Bit 21: secure messaging optional.
    p.capabilities = {0x03, 0x04, 0x00, 0x00, 0x00, 0x04};
    p.modelString = {'J', 'C', 0x19, '2', 'E', 'M', 'U', '1'};
    p.keys = TestStaticKeys();
    return p;
}

std::shared_ptr<JavaCardPlatform> JavaCardPlatform::Install(Card& card, JavaCardProfile profile)
{
    // The constructor is private, so std::make_shared cannot reach it. The handlers hold the
    // shared pointer, which keeps the platform alive as long as they exist.
    std::shared_ptr<JavaCardPlatform> p(new JavaCardPlatform(std::move(profile)));
    card.AddCommand(0x00, 0xFF, kInsGetData, [p](CommandContext& c) { return p->GetData(c); });
    card.AddCommand(Scp02::kClaGp, 0xFF, Scp02::kInsInitializeUpdate,
                    [p](CommandContext& c) { return p->InitializeUpdate(c); });
    // Value and mask are both the secure messaging bit, so the other class bits, such as a channel
    // number, do not matter.
    card.AddCommand(Scp02::kSecureMessagingBit, Scp02::kSecureMessagingBit, kAnyIns,
                    [p](CommandContext& c) { return p->Secured(c); });
    card.AddCommand(JcManagement::kCla, 0xFF, kAnyIns, [p](CommandContext& c) { return p->Management(c); });
    // The flag is read here once; PlainUpdate is not registered when it is off at this moment.
    if (p->profile_.requireSecureMessaging)
        card.AddCommand(0x00, 0xFF, kInsUpdateBinary, [p](CommandContext& c) { return p->PlainUpdate(c); });
    // A reset ends the sessions but leaves the sequence counter, so session keys derived
    // afterwards still use a new number.
    card.AddResetHook([p](Card&) { p->sessions_.fill(Session{}); });
    return p;
}

bool JavaCardPlatform::SessionOpen(std::uint8_t channel) const
{
    return sessions_.at(channel).state == Session::State::Authenticated;
}

std::optional<Response> JavaCardPlatform::GetData(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    const std::uint16_t tag = static_cast<std::uint16_t>(c.p1 << 8 | c.p2);
    const Bytes* value = nullptr;
    if (tag == JcManagement::kCardInfoTag)
        value = &profile_.cardInfo;
    else if (tag == JcManagement::kChipIdTag)
        value = &profile_.chipId;
    else if (tag == JcManagement::kCapabilitiesTag)
        value = &profile_.capabilities;
    else if (tag == JcManagement::kSerialNumberTag)
        value = &profile_.serial;
    else
        return std::nullopt;
    // Checked after the tag, so a GET DATA for a tag this platform does not know is passed on
    // whatever its data field holds.
    if (!c.data.empty())
        return Response(Sw::kWrongLength);
    if (!profile_.appletInstalled || value->empty())
        return Response(kSwReferencedDataNotFound);
    if (tag == JcManagement::kCardInfoTag)
        return Response(CardInformation(), Sw::kOk);
    return Response(*value, Sw::kOk);
}

Bytes JavaCardPlatform::CardInformation() const
{
    // The hook works on a copy: its changes show in the answer and the profile stays as it was.
    Bytes info = profile_.cardInfo;
    if (cardInfoHook_)
        cardInfoHook_(info);
    return info;
}

std::optional<Response> JavaCardPlatform::InitializeUpdate(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.data.size() != Scp02::kHostChallengeLength)
        return Response(Sw::kWrongLength);
    if (c.p2 != 0)
        return Response(Sw::kIncorrectP1P2);
    // P1 00 accepts whatever key version the profile has; another value must match it. Refusals up
    // to here leave a session already open on the channel untouched.
    if ((c.p1 != 0 && c.p1 != profile_.keyVersion) || !profile_.keys.Complete())
        return Response(kSwReferencedDataNotFound);

    Session& session = sessions_.at(c.channel);
    session = Session{};
    // One 16-bit counter serves all channels and is raised before use, so the first session gets
    // 1. The keys, the answer and both cryptograms must use this same number.
    session.sequenceCounter = ++sequenceCounter_;
    session.hostChallenge = c.data;
    session.cardChallenge = RandomBytes(Scp02::kCardChallengeLength);
    session.keys = Scp02::DeriveSessionKeys(profile_.keys, sequenceCounter_);

    Scp02::InitUpdateAnswer answer;
    answer.diversification = profile_.chipId;
    // The 4-byte chip identifier is filled up with zeros to the fixed length of the field.
    answer.diversification.resize(Scp02::kDiversificationLength, 0x00);
    answer.keyVersion = profile_.keyVersion;
    answer.sequenceCounter = sequenceCounter_;
    answer.cardChallenge = session.cardChallenge;
    answer.cardCryptogram =
        Scp02::CardCryptogram(session.keys, session.hostChallenge, sequenceCounter_, session.cardChallenge);
    session.state = Session::State::Initialized;
    return Response(answer.Encode(), Sw::kOk);
}

// Steps on the session's MAC chain by one command, so it must run exactly once for each wrapped
// command. The session parameter is reset on failure, and callers must not count on its keys after
// an empty result.
std::optional<Bytes> JavaCardPlatform::Unwrap(Session& session, const Command& command)
{
    const Bytes& d = command.data;
    if (d.size() < Scp02::kMacLength)
    {
        session = Session{};
        return std::nullopt;
    }
    const auto body = d.end() - static_cast<std::ptrdiff_t>(Scp02::kMacLength);
    std::optional<Bytes> plain = Bytes(d.begin(), body);
    // EXTERNAL AUTHENTICATE arrives here with level 0, so its cryptogram is not deciphered even
    // when it asks for level 03. An empty data field has nothing to decipher.
    if (session.securityLevel == Scp02::kSecurityLevelCDecryptionCMac && !plain->empty())
        plain = Scp02::DecipherData(session.keys.enc, *plain);
    // The length byte under the MAC has to hold the plain data and the MAC together, at most 255;
    // with the 8-byte MAC of SCP02 that leaves 247 bytes of data.
    if (!plain || plain->size() + Scp02::kMacLength > 0xFF)
    {
        session = Session{};
        return std::nullopt;
    }
    // The MAC covers the modified header (no channel number, Lc counting the
    // MAC) and the plain data.
    Bytes input = *plain;
    const std::uint8_t header[] = {command.claBase, command.ins, command.p1, command.p2,
                                   static_cast<std::uint8_t>(plain->size() + Scp02::kMacLength)};
    // Five plain bytes give a length byte of 5 + 8 = 0D here, even if they travelled as a longer
    // padded cryptogram.
    input.insert(input.begin(), std::begin(header), std::end(header));
    if (!Scp02::SameMac(session.chain.Next(input), Bytes(body, d.end())))
    {
        session = Session{};
        return std::nullopt;
    }
    return plain;
}

std::optional<Response> JavaCardPlatform::ExternalAuthenticate(CommandContext& ctx, Session& session)
{
    const Command& c = ctx.apdu;
    if (session.state != Session::State::Initialized)
        return Response(Sw::kConditionsNotSatisfied);
    if (c.data.size() != Scp02::kCryptogramLength + Scp02::kMacLength)
        return Response(Sw::kWrongLength);
    // The host may ask for less than C-DECRYPTION, as a card allows.
    if ((c.p1 != Scp02::kSecurityLevelCMac && c.p1 != Scp02::kSecurityLevelCDecryptionCMac) || c.p2 != 0)
        return Response(Sw::kIncorrectP1P2);
    // The chain starts afresh with this command's MAC, and the first wrapped command continues
    // from it.
    session.chain = Scp02::CMacChain(session.keys.cmac);
    if (!Unwrap(session, c))
        return Response(Sw::kSecurityNotSatisfied);
    const Bytes host(c.data.begin(), c.data.begin() + Scp02::kCryptogramLength);
    const Bytes expected = Scp02::HostCryptogram(session.keys, session.hostChallenge, session.sequenceCounter,
                                                 session.cardChallenge);
    if (!Scp02::SameMac(host, expected))
    {
        session = Session{};
        return Response(kSwAuthenticationFailed);
    }
    // Set only after both the MAC and the host cryptogram matched; from the next command on,
    // Unwrap follows this level.
    session.securityLevel = c.p1;
    session.state = Session::State::Authenticated;
    return Response(Sw::kOk);
}

std::optional<Response> JavaCardPlatform::Secured(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    Session& session = sessions_.at(c.channel);
    // EXTERNAL AUTHENTICATE carries the secure messaging bit too but comes before the session is
    // open, so it branches off here and is not counted as a wrap.
    if (c.claBase == (Scp02::kClaGp | Scp02::kSecureMessagingBit) && c.ins == Scp02::kInsExternalAuthenticate)
        return ExternalAuthenticate(ctx, session);
    std::optional<Bytes> plain;
    if (session.state == Session::State::Authenticated)
        plain = Unwrap(session, c);
    if (!plain)
    {
        ++refusedWraps_;
        return Response(Sw::kSecurityNotSatisfied);
    }
    ++acceptedWraps_;
    Command inner = c;
    // With the bit cleared the inner command no longer matches this handler, so Dispatch does not
    // come back here.
    inner.cla = static_cast<std::uint8_t>(c.cla & ~Scp02::kSecureMessagingBit);
    inner.claBase = static_cast<std::uint8_t>(c.claBase & ~Scp02::kSecureMessagingBit);
    inner.data = std::move(*plain);
    // PlainUpdate lets UPDATE BINARY through only while this is set, so it must surround the
    // dispatch and be cleared right after.
    unwrapping_ = true;
    Response r = ctx.card.Dispatch(inner, ctx.channel);
    unwrapping_ = false;
    return r;
}

std::optional<Response> JavaCardPlatform::PlainUpdate(CommandContext&)
{
    if (unwrapping_)
        return std::nullopt;
    return Response(Sw::kSecurityNotSatisfied);
}

std::optional<Response> JavaCardPlatform::Management(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    JavaCardProfile& p = profile_;
    switch (c.ins)
    {
    case JcManagement::kInsStatus:
        return Response(Bytes{0x01, static_cast<std::uint8_t>(p.appletInstalled ? 1 : 0)}, Sw::kOk);
    case JcManagement::kInsInstallApplet:
        if (p.appletInstalled)
            return Response(Sw::kConditionsNotSatisfied);
        p.appletInstalled = true;
        if (installHook_)
            installHook_();
        return Response(Sw::kOk);
    case JcManagement::kInsReinstallApplet:
        if (!p.appletInstalled)
            return Response(Sw::kConditionsNotSatisfied);
        // Installing anew ends the secure channels on every logical channel, before the hook runs.
        sessions_.fill(Session{});
        if (installHook_)
            installHook_();
        return Response(Sw::kOk);
    case JcManagement::kInsCardKey:
        if (p.chipId.empty() || p.cardInfo.empty())
            return Response(kSwReferencedDataNotFound);
        return Response(p.chipId + CardInformation(), Sw::kOk);
    case JcManagement::kInsModelString:
        if (p.modelString.empty())
            return Response(kSwReferencedDataNotFound);
        return Response(p.modelString, Sw::kOk);
    case JcManagement::kInsAppletInfo:
        if (c.p1 != 1)
            return Response(Sw::kIncorrectP1P2);
        return Response(Bytes{p.recyclesUsed, p.recycleLimit}, Sw::kOk);
    case JcManagement::kInsTerminateApplet:
        // With a limit of 10, termination works while 0 to 8 recycles are used and is refused at
        // 9, so the count stops one short of the limit.
        if (!p.appletInstalled || p.recyclesUsed + 1 >= p.recycleLimit)
            return Response(Sw::kConditionsNotSatisfied);
        p.appletInstalled = false;
        ++p.recyclesUsed;
        sessions_.fill(Session{});
        return Response(Sw::kOk);
    default:
        return std::nullopt;
    }
}

} // namespace CardEmu
