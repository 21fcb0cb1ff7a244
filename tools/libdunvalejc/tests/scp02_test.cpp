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

// Security level 03, worked out with the openssl command line alone (two-key
// triple DES K1 K2 as des-ede3 with K1 K2 K1). C-MAC: des-ede3-cbc under
// K1 K1 K1 over all but the last block of the padded MAC input, then under
// K1 K2 K1 over the last, the chained IV being the previous MAC under
// des-ede3-cbc K1 K1 K1 (zero for EXTERNAL AUTHENTICATE). Cryptogram:
// des-ede3-cbc with a zero IV, under the S-ENC key, of data | 80 00 .. 00.
TEST(Scp02, WrapWithCDecryptionEnciphersTheDataAfterTheMac)
{
    const Scp02::SessionKeys keys = Scp02::DeriveSessionKeys({kStatic, kStatic, kStatic}, kSequence);
    Scp02::CMacChain chain(keys.cmac);
    EXPECT_EQ(H("E7C458FDB3B7B373"), chain.Next(H("848203001068DDB0E3DCFC5403")));
    // VERIFY with PIN 1234 in a 16-byte field: the MAC is over the plain data
    // (Lc 18), the cryptogram replaces it (Lc 20).
    EXPECT_EQ(H("0420000220"
                "BEB90A7C4C3BC74605A0458A3AF7DAA394D04E086950DE31"
                "91BF154E0A9AE75F"),
              Scp02::WrapCommand(chain, H("002000021031323334000000000000000000000000"), keys.enc));
}

TEST(Scp02, CDecryptionRoundTripAndPadding)
{
    const Bytes enc = H("25C9794A1205FF244F5FA0378D2F8D59");
    struct Case
    {
        const char* data;
        std::size_t cryptogram;
    };
    for (const Case& c : {Case{"CA", 8}, Case{"CAFE0123456789", 8}, Case{"CAFE012345678980", 16},
                          Case{"00000000000000000000000000000000", 24}})
    {
        SCOPED_TRACE(c.data);
        const Bytes cryptogram = Scp02::EncipherData(enc, H(c.data));
        EXPECT_EQ(c.cryptogram, cryptogram.size());
        EXPECT_EQ(H(c.data), Scp02::DecipherData(enc, cryptogram));
    }
    // Not whole blocks, or padding that is not 80 00 .. within the last block.
    EXPECT_FALSE(Scp02::DecipherData(enc, H("BEB90A7C4C3BC7")).has_value());
    EXPECT_FALSE(Scp02::DecipherData(enc, {}).has_value());
    for (const char* padded : {"CAFE000000000000", "CAFE800000000001", "8000000000000000CAFE000000000000",
                               "CAFE800000000000"
                               "0000000000000000"})
    {
        SCOPED_TRACE(padded);
        // EncipherData pads once more; CBC's leading blocks do not depend on
        // what follows, so the cipher of these blocks as they stand is its head.
        const Bytes raw = H(padded);
        const Bytes all = Scp02::EncipherData(enc, raw);
        ASSERT_EQ(raw.size() + 8, all.size());
        EXPECT_FALSE(Scp02::DecipherData(enc, Bytes(all.begin(), all.end() - 8)).has_value());
    }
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

TEST(Scp02, WrapWithCDecryptionRefusesWhatItCannotCarry)
{
    const Bytes enc = H("25C9794A1205FF244F5FA0378D2F8D59");
    Scp02::CMacChain chain(H("9BED98891580C3B245FE9EC58BFA8D2A"));
    EXPECT_TRUE(Scp02::WrapCommand(chain, H("00D68400"), enc).empty());
    EXPECT_TRUE(Scp02::WrapCommand(chain, H("00D6840003CAFE"), enc).empty());
    // 239 bytes pad to 240, and with the MAC fill Lc 248; 240 would need 256.
    Bytes full = H("80E40000F0");
    full.resize(5 + 0xF0, 0xA5);
    EXPECT_TRUE(Scp02::WrapCommand(chain, full, enc).empty());
    full[4] = 0xEF;
    full.pop_back();
    const Bytes wrapped = Scp02::WrapCommand(chain, full, enc);
    ASSERT_EQ(5u + 248u, wrapped.size());
    EXPECT_EQ(0xF8, wrapped[4]);
    // A command without data carries the MAC alone.
    EXPECT_EQ(H("84E4000008").size() + 8u, Scp02::WrapCommand(chain, H("80E4000000"), enc).size());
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
