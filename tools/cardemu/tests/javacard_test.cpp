// The emulated Java Card platform: identity data, the SCP02 channel as the card
// checks it, the support library's management commands, and MANAGE CHANNEL.
#include "cardemu/CardImage.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/ManageChannel.h"
#include "libdunvalejc/CardManagementCommands.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace CardEmu;

namespace
{
const Bytes kHostChallenge = FromHex("0102030405060708");

struct Platform
{
    explicit Platform(JavaCardProfile profile = DemoJavaCardProfile())
    {
        AddManageChannel(*card);
        platform = JavaCardPlatform::Install(*card, std::move(profile));
    }
    Response Send(const std::string& hex) { return Send(FromHex(hex)); }
    Response Send(const Bytes& apdu) { return Response::Decode(card->Transmit(apdu)); }

    std::unique_ptr<Card> card = Demo::MakeCard();
    std::shared_ptr<JavaCardPlatform> platform;
};

// The host's side of a channel, as the support library computes it.
struct Host
{
    Scp02::SessionKeys keys;
    Scp02::CMacChain chain;
    Bytes hostCryptogram;
    std::uint8_t level = Scp02::kSecurityLevelCMac;
};

// INITIALIZE UPDATE on `cla`'s channel; checks the card's cryptogram.
template <class Bench>
Host Initialize(Bench& p, std::uint8_t cla, const Scp02::StaticKeys& keys = TestStaticKeys())
{
    Bytes command{cla, 0x50, 0x00, 0x00, 0x08};
    command.insert(command.end(), kHostChallenge.begin(), kHostChallenge.end());
    command.push_back(0x00);
    Response r = p.Send(command);
    EXPECT_EQ(Sw::kOk, r.sw);
    auto answer = Scp02::InitUpdateAnswer::Parse(r.data);
    EXPECT_TRUE(answer.has_value());
    Host h;
    if (!answer)
        return h;
    EXPECT_EQ(Scp02::kScpIdentifier, answer->scp);
    h.keys = Scp02::DeriveSessionKeys(keys, answer->sequenceCounter);
    EXPECT_EQ(Scp02::CardCryptogram(h.keys, kHostChallenge, answer->sequenceCounter, answer->cardChallenge),
              answer->cardCryptogram);
    h.hostCryptogram =
        Scp02::HostCryptogram(h.keys, kHostChallenge, answer->sequenceCounter, answer->cardChallenge);
    h.chain = Scp02::CMacChain(h.keys.cmac);
    return h;
}

Bytes ExternalAuthenticate(Host& h, std::uint8_t cla)
{
    Bytes command{static_cast<std::uint8_t>(0x84 | (cla & 0x03)), 0x82, h.level, 0x00, 0x10};
    command.insert(command.end(), h.hostCryptogram.begin(), h.hostCryptogram.end());
    Bytes macInput = command;
    macInput[0] = 0x84;
    const Bytes mac = h.chain.Next(macInput);
    command.insert(command.end(), mac.begin(), mac.end());
    return command;
}

// A plain command wrapped for `channel` (the MAC covers the class byte without it)
// at the host's security level.
Bytes Wrapped(Host& h, const Bytes& plain, std::uint8_t channel = 0)
{
    Bytes w = h.level == Scp02::kSecurityLevelCDecryptionCMac ? Scp02::WrapCommand(h.chain, plain, h.keys.enc)
                                                              : Scp02::WrapCommand(h.chain, plain);
    w[0] = static_cast<std::uint8_t>(w[0] | channel);
    return w;
}

Bytes Wrapped(Host& h, const std::string& plain, std::uint8_t channel = 0)
{
    return Wrapped(h, FromHex(plain), channel);
}

std::string ScratchHead(Platform& p)
{
    const Bytes& d = p.card->Fs().Find({Demo::kAppDf, Demo::kScratchEf})->data();
    return ToHex(Bytes(d.begin(), d.begin() + 4), '\0');
}

void SelectApplication(Platform& p, std::uint8_t channel = 0)
{
    Bytes aid = Demo::Aid();
    Bytes select{channel, 0xA4, 0x04, 0x0C, static_cast<std::uint8_t>(aid.size())};
    select.insert(select.end(), aid.begin(), aid.end());
    ASSERT_EQ(Sw::kOk, p.Send(select).sw);
}
} // namespace

TEST(JavaCardPlatform, IdentityDataObjects)
{
    Platform p;
    const JavaCardProfile& profile = p.platform->Profile();
    EXPECT_EQ(Response(profile.cardInfo, Sw::kOk).Encode(), p.card->Transmit(FromHex("00CA01010A")));
    EXPECT_EQ(Response(profile.chipId, Sw::kOk).Encode(), p.card->Transmit(FromHex("00CA010304")));
    EXPECT_EQ(Response(profile.capabilities, Sw::kOk).Encode(), p.card->Transmit(FromHex("00CA010500")));
    EXPECT_EQ(Sw::kWrongLength, p.Send("00CA01010101").sw);
    // Other tags are someone else's: the card does not know them.
    EXPECT_EQ(Sw::kInsNotSupported, p.Send("00CA010200").sw);
}

TEST(JavaCardPlatform, SecuredCommandsAreCheckedAndPassedOn)
{
    JavaCardProfile profile = DemoJavaCardProfile();
    profile.requireSecureMessaging = true;
    Platform p(profile);
    SelectApplication(p);
    EXPECT_EQ(Sw::kSecurityNotSatisfied, p.Send("00D6840002CAFE").sw);

    Host h = Initialize(p, 0x80);
    EXPECT_EQ(Sw::kOk, p.Send(ExternalAuthenticate(h, 0x80)).sw);
    EXPECT_TRUE(p.platform->SessionOpen(0));
    EXPECT_EQ(Sw::kOk, p.Send(Wrapped(h, "00D6840002CAFE")).sw);
    // The next MAC chains on the previous one.
    EXPECT_EQ(Sw::kOk, p.Send(Wrapped(h, "00D6840202BEEF")).sw);
    EXPECT_EQ("CAFEBEEF", ScratchHead(p));
    // The inner command's answer comes back as it is.
    EXPECT_EQ(Sw::kWrongOffset, p.Send(Wrapped(h, "00D684FF02CAFE")).sw);
    EXPECT_EQ(3u, p.platform->AcceptedWraps());
}

TEST(JavaCardPlatform, ATamperedOrReplayedWrapEndsTheSession)
{
    struct Case
    {
        const char* name;
        std::function<Bytes(Host&)> command;
    };
    const Case cases[] = {
        {"MAC changed",
         [](Host& h)
         {
             Bytes w = Wrapped(h, "00D6840002CAFE");
             w.back() ^= 0x80;
             return w;
         }},
        {"data changed",
         [](Host& h)
         {
             Bytes w = Wrapped(h, "00D6840002CAFE");
             w[5] ^= 0x01;
             return w;
         }},
        {"header changed",
         [](Host& h)
         {
             Bytes w = Wrapped(h, "00D6840002CAFE");
             w[3] = 0x01;
             return w;
         }},
        {"MAC chained on another command",
         [](Host& h)
         {
             Scp02::CMacChain fresh(h.keys.cmac);
             fresh.Next({});
             return Scp02::WrapCommand(fresh, FromHex("00D6840002CAFE"));
         }},
        {"MAC cut off", [](Host&) { return FromHex("04D6840002CAFE"); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Platform p;
        SelectApplication(p);
        Host h = Initialize(p, 0x80);
        ASSERT_EQ(Sw::kOk, p.Send(ExternalAuthenticate(h, 0x80)).sw);
        EXPECT_EQ(Sw::kSecurityNotSatisfied, p.Send(c.command(h)).sw);
        EXPECT_EQ("00000000", ScratchHead(p));
        EXPECT_FALSE(p.platform->SessionOpen(0));
        EXPECT_EQ(1u, p.platform->RefusedWraps());
        // Nothing goes through afterwards, however well made.
        EXPECT_EQ(Sw::kSecurityNotSatisfied, p.Send(Wrapped(h, "00D6840002CAFE")).sw);
    }
}

TEST(JavaCardPlatform, ExternalAuthenticateChecksTheHost)
{
    Platform p;
    Host none;
    none.hostCryptogram = Bytes(8, 0);
    none.chain = Scp02::CMacChain(Bytes(16, 0));
    EXPECT_EQ(Sw::kConditionsNotSatisfied, p.Send(ExternalAuthenticate(none, 0x80)).sw);

    Host h = Initialize(p, 0x80);
    h.hostCryptogram[0] ^= 0x01;
    EXPECT_EQ(0x6300, p.Send(ExternalAuthenticate(h, 0x80)).sw);
    EXPECT_FALSE(p.platform->SessionOpen(0));

    Host again = Initialize(p, 0x80);
    Bytes badMac = ExternalAuthenticate(again, 0x80);
    badMac.back() ^= 0x01;
    EXPECT_EQ(Sw::kSecurityNotSatisfied, p.Send(badMac).sw);
    EXPECT_FALSE(p.platform->SessionOpen(0));
    EXPECT_EQ(2u, p.platform->SequenceCounter());
}

TEST(JavaCardPlatform, EachLogicalChannelHasItsOwnSession)
{
    Platform p;
    ASSERT_EQ(Response(Bytes{0x01}, Sw::kOk).Encode(), p.card->Transmit(FromHex("0070000001")));
    SelectApplication(p, 1);
    Host h = Initialize(p, 0x81);
    ASSERT_EQ(Sw::kOk, p.Send(ExternalAuthenticate(h, 0x81)).sw);
    EXPECT_TRUE(p.platform->SessionOpen(1));
    EXPECT_FALSE(p.platform->SessionOpen(0));
    EXPECT_EQ(Sw::kSecurityNotSatisfied, p.Send(FromHex("04D684000ACAFE0000000000000000")).sw);
    EXPECT_EQ(Sw::kOk, p.Send(Wrapped(h, "00D6840002CAFE", 1)).sw);
    EXPECT_EQ("CAFE0000", ScratchHead(p));
    // A reset ends every session.
    p.card->Reset();
    EXPECT_FALSE(p.platform->SessionOpen(1));
}

TEST(JavaCardPlatform, InitializeUpdateRefusals)
{
    Platform p;
    EXPECT_EQ(Sw::kWrongLength, p.Send("805000000401020304").sw);
    EXPECT_EQ(Sw::kIncorrectP1P2, p.Send("80500001080102030405060708").sw);
    EXPECT_EQ(0x6A88, p.Send("80501100080102030405060708").sw);
    EXPECT_EQ(Sw::kOk, p.Send("80502000080102030405060708").sw);
}

TEST(JavaCardPlatform, ManagementCommands)
{
    JavaCardProfile profile = DemoJavaCardProfile();
    profile.recyclesUsed = 8;
    Platform p(profile);
    using namespace JcManagement;
    auto send = [&p](std::uint8_t ins, std::uint8_t p1 = 0, int le = -1)
    {
        Bytes c{kCla, ins, p1, 0x00};
        if (le >= 0)
            c.push_back(static_cast<std::uint8_t>(le));
        return p.Send(c);
    };
    EXPECT_EQ(Response(Bytes{0x01, 0x01}, Sw::kOk).Encode(), send(kInsStatus, 0, 2).Encode());
    EXPECT_EQ(Sw::kConditionsNotSatisfied, send(kInsInstallApplet, 25).sw);
    EXPECT_EQ(Sw::kOk, send(kInsReinstallApplet).sw);
    EXPECT_EQ(Response(profile.modelString, Sw::kOk).Encode(), send(kInsModelString, 0, 8).Encode());
    EXPECT_EQ(Response(Bytes{8, 10}, Sw::kOk).Encode(), send(kInsAppletInfo, 1, 2).Encode());

    const Bytes cardKey = Response(profile.chipId + profile.cardInfo, Sw::kOk).Encode();
    EXPECT_EQ(cardKey, send(kInsCardKey, 0, kCardKeyLength).Encode());

    EXPECT_EQ(Sw::kOk, send(kInsTerminateApplet).sw);
    EXPECT_EQ(Response(Bytes{0x01, 0x00}, Sw::kOk).Encode(), send(kInsStatus, 0, 2).Encode());
    EXPECT_EQ(0x6A88, p.Send("00CA01010A").sw);
    // The card manager still tells the card key.
    EXPECT_EQ(cardKey, send(kInsCardKey, 0, kCardKeyLength).Encode());
    EXPECT_EQ(Sw::kConditionsNotSatisfied, send(kInsReinstallApplet).sw);
    EXPECT_EQ(Sw::kOk, send(kInsInstallApplet, 25).sw);
    // The last recycle the limit allows has been used.
    EXPECT_EQ(Sw::kConditionsNotSatisfied, send(kInsTerminateApplet).sw);
    EXPECT_EQ(Response(Bytes{9, 10}, Sw::kOk).Encode(), send(kInsAppletInfo, 1, 2).Encode());
}

TEST(JavaCardPlatform, AnUnregisteredCardHasAChipOfItsOwnAndNamesNoModel)
{
    Jc2Options options;
    options.noApplet = true;
    const JavaCardProfile standard = Jc2Applet::Identity({}, {}, options).platform;
    options.unregistered = true;
    const JavaCardProfile unregistered = Jc2Applet::Identity({}, {}, options).platform;
    EXPECT_NE(standard.chipId, unregistered.chipId);
    EXPECT_EQ(standard.cardInfo, unregistered.cardInfo);
    EXPECT_FALSE(unregistered.appletInstalled);

    Platform p(unregistered);
    EXPECT_EQ(0x6A88, p.Send("B0E6000008").sw);
    EXPECT_EQ(Response(unregistered.chipId + unregistered.cardInfo, Sw::kOk).Encode(),
              p.Send("B0EC00000E").Encode());
}

TEST(ManageChannel, OpensTheLowestFreeChannelAndClosesByNumber)
{
    Card card(Demo::AtrT1());
    AddManageChannel(card);
    auto send = [&card](const std::string& hex) { return Response::Decode(card.Transmit(FromHex(hex))); };
    EXPECT_EQ(Bytes{0x01}, send("0070000001").data);
    EXPECT_EQ(Bytes{0x02}, send("0070000001").data);
    EXPECT_EQ(Sw::kOk, send("00708001").sw);
    EXPECT_FALSE(card.Channel(1).open);
    EXPECT_EQ(Bytes{0x01}, send("0070000001").data);
    EXPECT_EQ(Bytes{0x03}, send("0070000001").data);
    EXPECT_EQ(Sw::kFunctionNotSupported, send("0070000001").sw);
    EXPECT_EQ(Sw::kOk, send("02708000").sw);
    EXPECT_FALSE(card.Channel(2).open);
    EXPECT_EQ(0x6A88, send("00708002").sw);
    EXPECT_EQ(Sw::kIncorrectP1P2, send("00708000").sw);
}

namespace
{
// The Java Card v2 demo token with secure messaging offered, its application
// selected after the statement exchange.
struct Jc2Bench
{
    Jc2Bench()
    {
        Jc2Options options;
        options.secureMessaging = SecureMessaging::Optional;
        card = MakeJc2Token(kAppletStatement, kHostStatement, options, false, &applet, 1024);
        card->PowerOn();
        // The statement exchange, then the applet.
        EXPECT_EQ(Sw::kOk, Send(SelectByAid(Pkcs15Aid())).sw);
        EXPECT_EQ(Sw::kOk, Send(FromHex("00DA01003C") + kHostStatement).sw);
        EXPECT_EQ(Sw::kOk, Send(SelectByAid(MakerAppletAid())).sw);
    }
    static Bytes SelectByAid(const Bytes& aid)
    {
        return FromHex("00A40400") + Bytes{static_cast<std::uint8_t>(aid.size())} + aid;
    }
    Response Send(const Bytes& apdu) { return Response::Decode(card->Transmit(apdu)); }
    JavaCardPlatform& JcPlatform() { return *applet->Maker()->Platform(); }
    // A channel at security level 03.
    Host Open()
    {
        Host h = Initialize(*this, 0x80);
        h.level = Scp02::kSecurityLevelCDecryptionCMac;
        EXPECT_EQ(Sw::kOk, Send(ExternalAuthenticate(h, 0x80)).sw);
        return h;
    }
    // The import DF's buffer file (block 9), made with the user PIN verified.
    void MakeImportBuffer()
    {
        Host h = Open();
        ASSERT_EQ(Sw::kOk, Send(Wrapped(h, kVerifyUser)).sw);
        ASSERT_EQ(Sw::kOk, Send(FromHex("00A4000002AE09")).sw);
        ASSERT_EQ(Sw::kOk,
                  Send(FromHex("80E0AE0918 100109 110102 12020040 0405 0103020101 0505 0103020102")).sw);
    }
    Bytes ImportBuffer()
    {
        auto lock = card->Lock();
        const File* ef = applet->Maker()->Df().Child(0xAE09)->Child(0xAE09);
        return ef != nullptr ? ef->data() : Bytes();
    }

    static inline const Bytes kAppletStatement = Bytes(77, 0xA7);
    static inline const Bytes kHostStatement = Bytes(60, 0x4C);
    // VERIFY of the user PIN 1234, padded to the card's 8 bytes.
    static inline const Bytes kVerifyUser = FromHex("00200002083132333400000000");
    std::shared_ptr<Jc2Applet> applet;
    std::shared_ptr<Pkcs15::Pkcs15Card> card;
};

// 64 bytes bound for the import buffer, a private key's stand-in.
Bytes KeyBytes()
{
    Bytes key(64);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xD0 ^ i);
    return key;
}
} // namespace

TEST(JavaCardPlatform, LevelThreeDeciphersWhatItPassesOn)
{
    Jc2Bench b;
    {
        Host h = b.Open();
        const Bytes wrapped = Wrapped(h, Jc2Bench::kVerifyUser);
        // The PIN travels enciphered.
        EXPECT_EQ(std::search(wrapped.begin(), wrapped.end(), Jc2Bench::kVerifyUser.begin() + 5,
                              Jc2Bench::kVerifyUser.begin() + 9),
                  wrapped.end());
        EXPECT_EQ(Sw::kOk, b.Send(wrapped).sw);
        // The applet compared what the card deciphered: a wrong PIN counts.
        EXPECT_EQ(0x63C2, b.Send(Wrapped(h, "00200002083939393900000000")).sw);
        EXPECT_EQ(Sw::kOk, b.Send(Wrapped(h, Jc2Bench::kVerifyUser)).sw);
    }
    ASSERT_NO_FATAL_FAILURE(b.MakeImportBuffer());
    Host h = b.Open();
    const Bytes key = KeyBytes();
    const Bytes write = FromHex("00D6890040") + key;
    const Bytes wrapped = Wrapped(h, write);
    EXPECT_EQ(std::search(wrapped.begin(), wrapped.end(), key.begin(), key.begin() + 8), wrapped.end());
    EXPECT_EQ(5u + 72u + 8u, wrapped.size());
    EXPECT_EQ(Sw::kOk, b.Send(wrapped).sw);
    EXPECT_EQ(key, b.ImportBuffer());
    auto lock = b.card->Lock();
    EXPECT_EQ(5u, b.JcPlatform().AcceptedWraps());
    EXPECT_EQ(0u, b.JcPlatform().RefusedWraps());
}

TEST(JavaCardPlatform, LevelThreeRefusesATamperedCryptogramOrPadding)
{
    const Bytes write = FromHex("00D6890040") + KeyBytes();
    struct Case
    {
        const char* name;
        std::function<Bytes(Host&)> command;
    };
    const Case cases[] = {
        {"cryptogram changed",
         [&](Host& h)
         {
             Bytes w = Wrapped(h, write);
             w[5 + 20] ^= 0x01;
             return w;
         }},
        {"last cryptogram block changed",
         [&](Host& h)
         {
             Bytes w = Wrapped(h, write);
             w[w.size() - 9] ^= 0x01;
             return w;
         }},
        {"cryptogram cut by a block",
         [&](Host& h)
         {
             Bytes w = Wrapped(h, write);
             w.erase(w.begin() + 5, w.begin() + 13);
             w[4] = static_cast<std::uint8_t>(w[4] - 8);
             return w;
         }},
        {"sent in the clear with a good MAC",
         [&](Host& h)
         {
             Host level1 = h;
             level1.level = Scp02::kSecurityLevelCMac;
             return Wrapped(level1, write);
         }},
        {"padding wrong under a good MAC",
         [&](Host& h)
         {
             // The data's whole blocks with no 80 00 .. after them: under CBC, the
             // head of what EncipherData makes of the data.
             Bytes w = Wrapped(h, write);
             const Bytes cryptogram = Scp02::EncipherData(h.keys.enc, KeyBytes());
             std::copy(cryptogram.begin(), cryptogram.begin() + 64, w.begin() + 5);
             w.erase(w.begin() + 5 + 64, w.begin() + 5 + 72);
             w[4] = 64 + 8;
             return w;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Jc2Bench b;
        ASSERT_NO_FATAL_FAILURE(b.MakeImportBuffer());
        const Bytes before = b.ImportBuffer();
        Host h = b.Open();
        EXPECT_EQ(Sw::kSecurityNotSatisfied, b.Send(c.command(h)).sw);
        EXPECT_EQ(before, b.ImportBuffer());
        {
            auto lock = b.card->Lock();
            EXPECT_FALSE(b.JcPlatform().SessionOpen(0));
            EXPECT_EQ(1u, b.JcPlatform().RefusedWraps());
        }
        // Nothing goes through afterwards, however well made.
        EXPECT_EQ(Sw::kSecurityNotSatisfied, b.Send(Wrapped(h, write)).sw);
    }
}
