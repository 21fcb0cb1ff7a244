// The maker's applets and the plain ISO card as recognition meets them: the
// statement exchange, the identity commands of each applet, the applet's own
// MF, and the log of what the card received.
#include "cardemu/MakerApplet.h"

#include <gtest/gtest.h>

using namespace CardEmu;

namespace
{
// The two differ in length and filler, so an answer that returned the wrong statement would not
// pass the comparisons.
const Bytes kAppletStatement(77, 0xA7);
const Bytes kHostStatement(60, 0x4C);

struct Emulated
{
    // applet has to be declared before card, since it is filled while card is being initialised
    // and would otherwise be reset to null afterwards.
    explicit Emulated(std::uint8_t type)
        : card(MakeMakerAppletCard(MakerAppletType(type, kAppletStatement, kHostStatement), &applet))
    {
        card->PowerOn();
    }
    // For a card without the maker's applets. Here applet stays null, so such a test may use only
    // card and Send.
    explicit Emulated(std::shared_ptr<Card> plain) : card(std::move(plain)) { card->PowerOn(); }
    Response Send(const Bytes& apdu) { return Response::Decode(card->Transmit(apdu)); }
    Response Send(const std::string& hex) { return Send(FromHex(hex)); }

    std::shared_ptr<MakerApplet> applet;
    std::shared_ptr<Card> card;
};

// The low bits of cla pick the logical channel, 0x00 for the basic one and 0x01 for channel 1. The
// closing 00 is Le and asks for the answer data that the tests inspect.
Bytes SelectByName(std::uint8_t cla, const Bytes& aid)
{
    return Bytes{cla, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(aid.size())} + aid + Bytes{0x00};
}

Bytes PutData(std::uint8_t cla, const Bytes& statement)
{
    return Bytes{cla, 0xDA, 0x01, 0x00, static_cast<std::uint8_t>(statement.size())} + statement +
           Bytes{0x00};
}
} // namespace

TEST(MakerApplet, TheStatementExchangeNamesTheAppletToSelect)
{
    Emulated e(25);
    Response first = e.Send(SelectByName(0x00, Pkcs15Aid()));
    EXPECT_EQ(first.sw, Sw::kOk);
    EXPECT_EQ(first.data, kAppletStatement);
    EXPECT_EQ(e.Send("00A4000C025031").sw, Sw::kFileNotFound) << "the statement selects nothing";

    Response put = e.Send(PutData(0x00, kHostStatement));
    EXPECT_EQ(put.sw, Sw::kOk);
    EXPECT_EQ(put.data, MakerAppletAid());
    // The AID comes from the card's own answer, as a host would take it. 6F opens the file control
    // information of a real selection, which tells it from the statement; at(0) throws if the
    // answer is empty.
    EXPECT_EQ(e.Send(SelectByName(0x00, put.data)).data.at(0), 0x6F);
    EXPECT_EQ(e.Send("00A4000C025031").sw, Sw::kOk) << "the applet's PKCS#15 files";

    // The host is known on this channel now: the application is selected at once.
    EXPECT_EQ(e.Send(SelectByName(0x00, Pkcs15Aid())).data.at(0), 0x6F);
    // Still one: the SELECT just above did not start another exchange.
    EXPECT_EQ(e.applet->AcceptedStatements(), 1u);

    // A new channel has to go through it again.
    ASSERT_EQ(e.Send("0070000001").data, Bytes{0x01});
    // Class byte 01 addresses the channel that MANAGE CHANNEL has just opened, and the acceptance
    // on channel 0 does not carry over to it.
    EXPECT_EQ(e.Send(SelectByName(0x01, Pkcs15Aid())).data, kAppletStatement);
    EXPECT_EQ(e.Send(PutData(0x01, kHostStatement)).data, MakerAppletAid());
}

TEST(MakerApplet, AWrongHostStatementIsRefused)
{
    Emulated e(23);
    ASSERT_EQ(e.Send(SelectByName(0x00, Pkcs15Aid())).data, kAppletStatement);
    Bytes wrong = kHostStatement;
    // Flips one bit of the last byte and keeps the length at 60, so only the content can be the
    // reason for the refusal.
    wrong.back() ^= 0x01;
    EXPECT_EQ(e.Send(PutData(0x00, wrong)).sw, Sw::kSecurityNotSatisfied);
    EXPECT_EQ(e.applet->RefusedStatements(), 1u);
    // The refusal ends the pending exchange. Even the right statement is then turned away until a
    // new SELECT by AID starts another.
    EXPECT_EQ(e.Send(PutData(0x00, kHostStatement)).sw, Sw::kInsNotSupported)
        << "no statement awaits an answer and no applet is selected";
}

TEST(MakerApplet, EachTypeTellsItsIdentityItsOwnWay)
{
    // For type 24 the unwrap command answers a wrong length where the others do not know the
    // instruction: 80 3C 00 00 is sent without data, so the code tells that the command exists.
    const struct
    {
        std::uint8_t type;
        std::uint16_t olderInfo; // 80 F6 00 01
        std::uint16_t getDataSerial;
        std::uint16_t pinPolicy; // 80 54 01 01
        std::uint16_t unwrap;    // 80 3C 00 00
        std::uint16_t channel;   // MANAGE CHANNEL
    } cases[] = {
        {23, Sw::kOk, Sw::kOk, Sw::kInsNotSupported, Sw::kInsNotSupported, Sw::kInsNotSupported},
        {24, Sw::kInsNotSupported, Sw::kOk, Sw::kOk, Sw::kWrongLength, Sw::kInsNotSupported},
        {25, Sw::kInsNotSupported, Sw::kOk, Sw::kOk, Sw::kInsNotSupported, Sw::kOk},
    };
    for (const auto& c : cases)
    {
        Emulated e(c.type);
        // Type 24 is selected at power-up; the others are selected as the library does.
        if (c.type != 24)
        {
            e.Send(SelectByName(0x00, Pkcs15Aid()));
            // The inner Send runs first, and its answer is the AID that the outer SELECT uses.
            e.Send(SelectByName(0x00, e.Send(PutData(0x00, kHostStatement)).data));
        }
        EXPECT_EQ(e.Send("00A4000C025031").sw, Sw::kOk) << int(c.type);
        Response info = e.Send("80F600010A");
        EXPECT_EQ(info.sw, c.olderInfo) << int(c.type);
        // Only type 23 answers this older command. The others return no data, so reading the type
        // at index 2 has to stay inside the condition.
        if (info.sw == Sw::kOk)
        {
            EXPECT_EQ(info.data.at(2), c.type);
            EXPECT_EQ(e.Send("80F6000008").data, e.applet->Identity().platform.serial);
        }
        Response serial = e.Send("00CA010008");
        EXPECT_EQ(serial.sw, c.getDataSerial) << int(c.type);
        // The last byte of the serial number is the applet type, so type 25 ends in 19 hex.
        EXPECT_EQ(serial.data, (Bytes{0x44, 0x56, 0x4A, 0x43, 0x00, 0x00, 0x00, c.type}));
        EXPECT_EQ(e.Send("8054010100").sw, c.pinPolicy) << int(c.type);
        // SELECT MF stays in the applet, which keeps answering.
        EXPECT_EQ(e.Send("00A4000C023F00").sw, Sw::kOk);
        // Sent after SELECT MF on purpose: the type's own answer shows that the applet is still
        // the one selected.
        EXPECT_EQ(e.Send("803C0000").sw, c.unwrap) << int(c.type);
        EXPECT_EQ(e.Send("0070000001").sw, c.channel) << int(c.type);
    }
}

TEST(MakerApplet, APlainIsoCardAnswersNoneOfTheAppletsCommands)
{
    Emulated e(MakePlainIsoCard());
    EXPECT_EQ(e.Send(SelectByName(0x00, Pkcs15Aid())).data.at(0), 0x6F);
    EXPECT_EQ(e.Send("00A4000C025031").sw, Sw::kOk);
    // Class 80 is refused as a class, while the commands below use class 00, which the card
    // accepts, and so fail by their instruction.
    EXPECT_EQ(e.Send("80F600010A").sw, Sw::kClaNotSupported);
    EXPECT_EQ(e.Send("00CA01010A").sw, Sw::kInsNotSupported);
    EXPECT_EQ(e.Send(PutData(0x00, kHostStatement)).sw, Sw::kInsNotSupported);
}

TEST(MakerApplet, TheCardKeepsWhatItReceived)
{
    Emulated e(24);
    e.Send("00CA010108");
    e.Send("803C0000");
    // The log keeps whole commands in order of arrival, refused ones included: type 24 answers
    // 803C0000 with a wrong length. Powering on leaves no entry.
    EXPECT_EQ(e.card->ReceivedCommands(), (std::vector<Bytes>{FromHex("00CA010108"), FromHex("803C0000")}));
    e.card->ClearReceivedCommands();
    EXPECT_TRUE(e.card->ReceivedCommands().empty());
}
