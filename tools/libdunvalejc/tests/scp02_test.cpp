// The SCP02 computations against values worked out apart from this code (the
// openssl command line driven by a short script): key derivation, both
// cryptograms, the C-MAC of EXTERNAL AUTHENTICATE and of the next command.
#include <gtest/gtest.h>

#include <string>

#include "Scp02.h"

namespace
{
using Scp02::Bytes;

Bytes H(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

const Bytes kStatic = H("404142434445464748494A4B4C4D4E4F");
const Bytes kHost = H("0102030405060708");
const Bytes kCard = H("112233445566");
const std::uint16_t kSequence = 0x0001;
} // namespace

TEST(Scp02, SingleDesThroughTheFirstKeyHalf)
{
    // FIPS 81: key 0123456789ABCDEF, "Now is t".
    EXPECT_EQ(H("3FA40E8A984D4815"),
              Scp02::EncryptBlock(H("0123456789ABCDEF0000000000000000"), H("4E6F772069732074")));
}

TEST(Scp02, SessionKeysAndCryptograms)
{
    const Scp02::SessionKeys keys = Scp02::DeriveSessionKeys({kStatic, kStatic, kStatic}, kSequence);
    EXPECT_EQ(H("25C9794A1205FF244F5FA0378D2F8D59"), keys.enc);
    EXPECT_EQ(H("9BED98891580C3B245FE9EC58BFA8D2A"), keys.cmac);
    EXPECT_EQ(H("25457F0A6110A531"), Scp02::CardCryptogram(keys, kHost, kSequence, kCard));
    EXPECT_EQ(H("68DDB0E3DCFC5403"), Scp02::HostCryptogram(keys, kHost, kSequence, kCard));
    // A different counter is a different session.
    EXPECT_NE(keys.enc, Scp02::DeriveSessionKeys({kStatic, kStatic, kStatic}, 0x0002).enc);
}

TEST(Scp02, MacChainOfASession)
{
    const Scp02::SessionKeys keys = Scp02::DeriveSessionKeys({kStatic, kStatic, kStatic}, kSequence);
    Scp02::CMacChain chain(keys.cmac);
    EXPECT_EQ(H("D0E55172503C965E"), chain.Next(H("848201001068DDB0E3DCFC5403")));
    // The next command starts from the previous MAC, encrypted.
    EXPECT_EQ(H("04D684000ACAFE82092E1157E7EE78"), Scp02::WrapCommand(chain, H("00D6840002CAFE")));
}

TEST(Scp02, WrapRefusesWhatItCannotCarry)
{
    Scp02::CMacChain chain(H("9BED98891580C3B245FE9EC58BFA8D2A"));
    EXPECT_TRUE(Scp02::WrapCommand(chain, H("00D68400")).empty());
    EXPECT_TRUE(Scp02::WrapCommand(chain, H("00D6840003CAFE")).empty());
    Bytes full = H("80E40000F8");
    full.resize(5 + 0xF8, 0xA5);
    EXPECT_TRUE(Scp02::WrapCommand(chain, full).empty());
    full[4] = 0xF7;
    full.pop_back();
    EXPECT_EQ(5u + 0xFFu, Scp02::WrapCommand(chain, full).size());
    // A command without data carries the MAC alone.
    EXPECT_EQ(H("84E4000008").size() + 8u, Scp02::WrapCommand(chain, H("80E4000000")).size());
}

TEST(Scp02, InitUpdateAnswerRoundTrip)
{
    const Bytes answer = H("C0FFEE01000000000000"
                           "2002"
                           "0001"
                           "112233445566"
                           "25457F0A6110A531");
    auto parsed = Scp02::InitUpdateAnswer::Parse(answer);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(0x20, parsed->keyVersion);
    EXPECT_EQ(kSequence, parsed->sequenceCounter);
    EXPECT_EQ(kCard, parsed->cardChallenge);
    EXPECT_EQ(answer, parsed->Encode());
    EXPECT_FALSE(Scp02::InitUpdateAnswer::Parse(Bytes(answer.begin(), answer.end() - 1)).has_value());
}
