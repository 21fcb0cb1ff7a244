// Card images: the text format, the demo card and the ATRs.
#include "cardemu/CardImage.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace CardEmu;

namespace
{
Bytes Send(Card& card, const char* apdu)
{
    return card.Transmit(FromHex(apdu));
}
} // namespace

TEST(CardImage, TextImageBuildsTheCard)
{
    std::istringstream text(R"(# a test image
atr 3B 02 41 42
t0 chunk 4
df 3F00/5000 aid A000000063   # named DF
ef 5000/5001 sfi 1 size 6 data 010203
ef 3F00/5000/5002 data CAFE read pin 0x81 update never
df 5000/5100
ef 5000/5100/5101 data 00 update always read never
)");
    auto card = ParseCardImage(text, "test.img");
    EXPECT_EQ(card->Atr(), FromHex("3B024142"));
    EXPECT_TRUE(card->T0().enabled);
    EXPECT_EQ(card->T0().chunk, 4u);
    EXPECT_EQ(Send(*card, "00A4040C05A000000063"), FromHex("9000"));
    EXPECT_EQ(Send(*card, "00B0810006"), FromHex("010203000000 9000")); // padded to its size
    File* priv = card->Fs().Find({0x5000, 0x5002});
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->data(), FromHex("CAFE"));
    EXPECT_EQ(priv->read.kind, AccessRule::Kind::Verified);
    EXPECT_EQ(priv->read.ref, 0x81);
    EXPECT_EQ(priv->update.kind, AccessRule::Kind::Never);
    File* deep = card->Fs().Find({0x5000, 0x5100, 0x5101});
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->read.kind, AccessRule::Kind::Never);
    EXPECT_EQ(deep->update.kind, AccessRule::Kind::Always);
}

TEST(CardImage, ErrorsNameTheLine)
{
    struct Case
    {
        const char* text;
        const char* where;
        const char* what;
    };
    const Case cases[] = {
        {"ef 4100/4101 data 00", "img:1:", "parent DF"},
        {"df 4100\nef 4100/4101 sfi 31", "img:2:", "sfi"},
        {"ef 4101 size 2 data 112233", "img:1:", "longer"},
        {"\n\nbogus", "img:3:", "unknown statement"},
        {"ef 41 data 00", "img:1:", "4-digit"},
        {"ef 4101 read maybe", "img:1:", "access rule"},
        {"ef 4101 data", "img:1:", "value missing"},
        {"ef 4101 colour red", "img:1:", "unknown EF attribute"},
        {"ef 4101 data 0G", "img:1:", "hex"},
        {"ef 4101 size ten", "img:1:", "stoul"},
        {"atr 3B", "img:1:", "2 to 33"},
        {"ef 4101\nef 4101", "img:2:", "already used"},
        {"t0 chunk 300", "img:1:", "chunk"},
        {"df 3F00", "img:1:", "no file below the MF"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        try
        {
            ParseCardImage(in, "img");
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            std::string msg = e.what();
            EXPECT_EQ(msg.rfind(c.where, 0), 0u) << msg;
            EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
        }
    }
    EXPECT_THROW(LoadCardImage("/nonexistent/card.img"), std::runtime_error);
}

TEST(CardImage, AtrsFollowTheirProtocol)
{
    Bytes t1 = MakeAtr({0x41, 0x42, 0x43}, true);
    EXPECT_EQ(t1, FromHex("3B 83 01 41 42 43 C2"));
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < Demo::AtrT1().size(); ++i)
        x ^= Demo::AtrT1()[i];
    EXPECT_EQ(x, 0) << "check byte";
    EXPECT_EQ(MakeAtr({0x41}, false), FromHex("3B 01 41"));
    EXPECT_EQ(Demo::AtrT0().size(), 2 + Demo::Historical().size());
}

TEST(CardImage, DemoCardHoldsWhatItsConstantsSay)
{
    auto card = Demo::MakeCard();
    EXPECT_FALSE(card->T0().enabled);
    EXPECT_EQ(card->Atr(), Demo::AtrT1());
    // EF.DIR names the application; selecting that name reaches the application DF.
    Response dir = Response::Decode(Send(*card, "00B0810000"));
    Bytes aid = Demo::Aid();
    ASSERT_GE(dir.data.size(), 4 + aid.size());
    EXPECT_EQ(Bytes(dir.data.begin() + 4, dir.data.begin() + 4 + static_cast<std::ptrdiff_t>(aid.size())),
              aid);
    Bytes select = FromHex("00A4040C") + Bytes{static_cast<std::uint8_t>(aid.size())} + aid;
    ASSERT_EQ(card->Transmit(select), FromHex("9000"));
    Response large = Response::Decode(Send(*card, "00B0820000"));
    ASSERT_EQ(large.data.size(), 256u);
    EXPECT_EQ(large.data[255], 0xFF);
    EXPECT_EQ(Send(*card, "00B0012B01"), FromHex("2B 9000"));
    EXPECT_EQ(Send(*card, "00A4020C024103"), FromHex("9000"));
    EXPECT_EQ(Send(*card, "00B0000001"), FromHex("6982"));
    EXPECT_EQ(Send(*card, "00A4020C024105"), FromHex("9000"));
    EXPECT_EQ(Send(*card, "00D6000001FF"), FromHex("6982"));
    EXPECT_EQ(Send(*card, "00D6840002AAAA"), FromHex("9000"));

    auto t0 = Demo::MakeCard(true);
    EXPECT_TRUE(t0->T0().enabled);
    EXPECT_EQ(t0->Atr(), Demo::AtrT0());
}
