// The default command set against the emulated ISO card through pcscd: RSA
// keys made on the card, signatures checked with OpenSSL, decipher round
// trips, PIN tries, counters, key objects and the crypto buffer.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "BytesTestSupport.h"
#include "DefaultCommands.h"
#include "SCardTable.h"
#include "TransportTestSupport.h"
#include "cardemu/CardImage.h"
#include "cardemu/IsoCrypto.h"
#include "cardemu/PinCommands.h"
#include "cardemu/bench/PcscBenchTest.h"

using namespace TarskCard;
using CardEmu::Bytes;

namespace
{
const unsigned char kPinRef = 0x81;
const unsigned char kPadLength = 8;
// Must match the 0xFF with which SetUp fills the PIN stored on the card, or the right PIN would
// compare as wrong.
const char kPadByte = '\xFF';
const unsigned char kSigningKey = 0x01;
const unsigned char kLongKey = 0x02;
const uint16_t kCounterEf = 0x4110;
const unsigned char kCounterSfi = 7;

using bytestest::ToBytes;

using bytestest::FromBytes;

// Lets unique_ptr free the key even when a failed ASSERT leaves the test early.
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey PublicKey(const Bytes& der)
{
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a copy. It
    // returns null for input it can't parse, which is why callers assert the key before use.
    const unsigned char* p = der.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

Bytes Sha256(const Bytes& data)
{
    // EVP_Digest writes the full digest without checking the room, so the buffer is sized to the
    // 32 bytes of SHA-256 beforehand.
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

Bytes Sha1(const Bytes& data)
{
    Bytes out(20);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

// Takes the message, not its hash: OpenSSL hashes it again, so a signature the card made from a
// ready hash verifies only if hash, padding and key all agree. A mismatch gives 0 and an error may
// give a negative value, hence the comparison with 1.
bool OpenSslVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& signature)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
               1;
}

// Encrypts with PKCS #1 v1.5 padding, first asking for the output size and then filling the
// buffer. Any failure gives an empty result. The padding is random, so two calls with the same
// plain text give different cryptograms.
Bytes EncryptPkcs1(EVP_PKEY* key, const Bytes& plain)
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                               EVP_PKEY_CTX_free);
    size_t n = 0;
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
        return {};
    Bytes out(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plain.data(), plain.size()) != 1)
        return {};
    out.resize(n);
    return out;
}

// Reader 0 answers T=1, reader 1 T=0 (61xx and GET RESPONSE, 6Cxx).
class DefaultCommandsPcsc : public CardEmu::Bench::PcscBenchTest, public ::testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        PcscBenchTest::SetUp();
        // A fatal failure or skip in the base SetUp only returns from that function, so it has to
        // be checked here before going on without a working reader.
        if (HasFatalFailure() || IsSkipped())
            return;
        // Fills the table of PC/SC functions that TearDown empties again; it comes before the
        // transport connects.
        HookupStaticSCard();
        const bool t0 = GetParam();
        card = CardEmu::Demo::MakeCard(t0);
        pins = std::make_unique<CardEmu::PinCommands>(*card);
        Bytes pin{'1', '2', '3', '4'};
        // Gives 31 32 33 34 FF FF FF FF, the same eight bytes that Verify("1234") builds from its
        // length and pad byte.
        pin.resize(kPadLength, 0xFF);
        pins->AddPin(kPinRef, pin, 3);
        crypto = std::make_unique<CardEmu::IsoCrypto>(*card);
        crypto->GenerateKey(kSigningKey, 1024);
        crypto->RequirePin(kSigningKey, kPinRef);
        // The PIN state is dropped on selecting the application, so a test has to verify the PIN
        // after the SelectAID at the end of SetUp.
        crypto->ForgetPinOnApplicationSelect(kPinRef);
        CardEmu::File* app = card->Fs().Find({CardEmu::Demo::kAppDf});
        ASSERT_NE(app, nullptr);
        // The counter is eight bytes, high byte first: 01 00 at the end makes 256.
        card->Fs().AddEf(*app, kCounterEf, {0, 0, 0, 0, 0, 0, 0x01, 0x00}, kCounterSfi);
        ASSERT_NO_FATAL_FAILURE(InsertCard(t0 ? 1 : 0, card));

        // The recorder wraps the real PC/SC link, so commands are noted and still reach the card.
        recorder = std::make_shared<transporttest::RecordingLink>(std::make_shared<CPcscTransportLink>());
        transport = new CTransportAPDU(ReaderName(t0 ? 1 : 0).c_str(), recorder);
        ASSERT_EQ(0u, transport->Connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
        // Both protocols are offered, so the reader decides. Without this check a T=0 run could
        // quietly be a second T=1 run.
        ASSERT_EQ(t0 ? DWORD(SCARD_PROTOCOL_T0) : DWORD(SCARD_PROTOCOL_T1), transport->GetActiveProtocol());
        commands = new CDefaultCommands(nullptr, transport, CIntrusivePtr<CCardCapabilities>());
        ASSERT_EQ(0u, commands->SelectAID(FromBytes(CardEmu::Demo::Aid())));
        // Drops the SELECT of the set-up, so that Sent() begins with the commands of the test.
        recorder->Clear();
    }
    void TearDown() override
    {
        // The command set goes first, then the transport it was built on, both before the function
        // table is emptied and the base class takes down the bench.
        commands = nullptr;
        transport = nullptr;
        scard = SCardFunctionTable{};
        PcscBenchTest::TearDown();
    }

    RV Verify(const char* pin) { return commands->VerifyPIN(kPinRef, kPadLength, CBinString(pin), kPadByte); }
    // The command set's own commands: the transport's GET RESPONSE left out.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        // GET RESPONSE shows up under T=0 only. Dropping it lets one list of expected commands
        // serve both protocols; the search at position 0 compares just the start of the command.
        for (const std::string& c : recorder->Commands())
            if (c.rfind("00C00000", 0) != 0)
                sent.push_back(c);
        return sent;
    }

    // Declared before pins and crypto, which were built on this card, so that it is destroyed
    // after them.
    std::shared_ptr<CardEmu::Card> card;
    std::unique_ptr<CardEmu::PinCommands> pins;
    std::unique_ptr<CardEmu::IsoCrypto> crypto;
    std::shared_ptr<transporttest::RecordingLink> recorder;
    CIntrusivePtr<CTransportAPDU> transport;
    CIntrusivePtr<CDefaultCommands> commands;
};

TEST_P(DefaultCommandsPcsc, SignaturesVerifyWithOpenSSL)
{
    const Bytes message{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    CBinString sig;
    EXPECT_FALSE(commands->SignSHA256PKCS(kSigningKey, FromBytes(Sha256(message)), sig))
        << "no PIN verified yet";
    // 6982 means that the security status is not satisfied: the card refused for want of the PIN,
    // not because of the key or the data.
    EXPECT_EQ(0x6982, transport->GetLastResult()->GetStatusWord());

    ASSERT_EQ(0u, Verify("1234"));
    // Removes the VERIFY from the record, which would otherwise make the count three.
    recorder->Clear();
    ASSERT_TRUE(commands->SignSHA256PKCS(kSigningKey, FromBytes(Sha256(message)), sig));
    EXPECT_EQ(2u, Sent().size()) << "MSE and INTERNAL AUTHENTICATE";

    // The card's public key as the card gives it, and as OpenSSL checks with it.
    CBinString pub;
    ASSERT_EQ(0u, commands->ReadPublicKey(kSigningKey, pub));
    const Bytes modulus = crypto->Modulus(kSigningKey);
    const Bytes answer = ToBytes(pub);
    ASSERT_GT(answer.size(), modulus.size());
    // 7F 49 opens the public key template with 81 88, a length of 136. Inside it, 81 81 80
    // announces a modulus of 128 bytes, which therefore starts at offset 7 and leaves five bytes
    // of the template after it.
    EXPECT_EQ(transporttest::Hex(Bytes{0x7F, 0x49, 0x81, 0x88, 0x81, 0x81, 0x80}),
              transporttest::Hex(Bytes(answer.begin(), answer.begin() + 7)));
    EXPECT_EQ(modulus, Bytes(answer.begin() + 7, answer.begin() + 7 + 128));
    Pkey key = PublicKey(crypto->PublicKeyDer(kSigningKey));
    ASSERT_TRUE(key);
    EXPECT_TRUE(OpenSslVerifies(key.get(), EVP_sha256(), message, ToBytes(sig)));

    // The hash-template route: PSO HASH and COMPUTE DIGITAL SIGNATURE, then PSO VERIFY on the card.
    CBinString sig1;
    ASSERT_TRUE(commands->SignSHA1PKCS(kSigningKey, FromBytes(Sha1(message)), sig1));
    EXPECT_TRUE(OpenSslVerifies(key.get(), EVP_sha1(), message, ToBytes(sig1)));
    EXPECT_TRUE(commands->VerifySHA1PKCS(kSigningKey, FromBytes(Sha1(message)), sig1));
    // One flipped bit must be enough to fail, which shows that the card really checks the
    // signature and does not just accept the command.
    Bytes bad = ToBytes(sig1);
    bad[5] ^= 0x01;
    EXPECT_FALSE(commands->VerifySHA1PKCS(kSigningKey, FromBytes(Sha1(message)), FromBytes(bad)));
}

TEST_P(DefaultCommandsPcsc, DecipherRoundTrips)
{
    ASSERT_EQ(0u, Verify("1234"));
    Pkey key = PublicKey(crypto->PublicKeyDer(kSigningKey));
    ASSERT_TRUE(key);
    const Bytes secret{0x10, 0x20, 0x30, 0x40, 0x50};

    CBinString plain;
    ASSERT_TRUE(commands->RSADecryptPKCS(kSigningKey, FromBytes(EncryptPkcs1(key.get(), secret)), plain));
    EXPECT_EQ(secret, ToBytes(plain));

    // Enciphered by the card with the public key, deciphered by the card with the private one.
    CBinString cryptogram;
    ASSERT_TRUE(commands->RSAEncryptPKCS(kSigningKey, FromBytes(secret), cryptogram));
    EXPECT_EQ(128u, cryptogram.Length());
    CBinString back;
    ASSERT_TRUE(commands->RSADecryptPKCS(kSigningKey, cryptogram, back));
    EXPECT_EQ(secret, ToBytes(back));

    // Raw: the PKCS #1 block comes back whole.
    CBinString block;
    ASSERT_TRUE(commands->RSARawDecrypt(kSigningKey, FromBytes(EncryptPkcs1(key.get(), secret)), block));
    const Bytes raw = ToBytes(block);
    ASSERT_EQ(128u, raw.size());
    EXPECT_EQ(0x00, raw[0]);
    EXPECT_EQ(0x02, raw[1]);
    // The block is 00 02, then padding without zeros, a 00 and the secret. With five bytes of
    // secret, 120 of the 128 bytes are padding.
    EXPECT_EQ(secret, Bytes(raw.end() - 5, raw.end()));
}

TEST_P(DefaultCommandsPcsc, RsaTwoThousandFortyEightIsRefusedBeforeSending)
{
    crypto->GenerateKey(kLongKey, 2048);
    ASSERT_EQ(0u, Verify("1234"));
    Pkey key = PublicKey(crypto->PublicKeyDer(kLongKey));
    ASSERT_TRUE(key);
    const Bytes cryptogram = EncryptPkcs1(key.get(), Bytes{1, 2, 3});
    // A cryptogram is as long as the modulus: 2048 bits give 256 bytes, one more than the 255 that
    // a short command can carry.
    ASSERT_EQ(256u, cryptogram.size());
    recorder->Clear();
    CBinString plain;
    EXPECT_FALSE(commands->RSADecryptPKCS(kLongKey, FromBytes(cryptogram), plain));
    EXPECT_EQ(RV_INPUT_TOO_LONG, commands->Decipher(kLongKey, FromBytes(cryptogram), plain, 0));
    EXPECT_TRUE(Sent().empty()) << "not even the MSE reaches the card";
}

TEST_P(DefaultCommandsPcsc, WrongPinCountsDownThenBlocks)
{
    EXPECT_EQ(RV_PIN_INCORRECT, Verify("0000"));
    // The last digit of 63Cx is the number of tries left: 2 after the first wrong PIN, 1 after the
    // second. The third uses up the last try and is answered with 6983 at once.
    EXPECT_EQ(0x63C2, transport->GetLastResult()->GetStatusWord());
    EXPECT_EQ(RV_PIN_INCORRECT, Verify("1111"));
    EXPECT_EQ(0x63C1, transport->GetLastResult()->GetStatusWord());
    EXPECT_EQ(RV_AUTH_BLOCKED, Verify("2222"));
    EXPECT_EQ(0x6983, transport->GetLastResult()->GetStatusWord());
    EXPECT_EQ(RV_AUTH_BLOCKED, Verify("1234")) << "the right PIN no longer helps";
    EXPECT_EQ(0, pins->TriesLeft(kPinRef));
}

TEST_P(DefaultCommandsPcsc, SelectingTheApplicationEndsTheLogin)
{
    ASSERT_EQ(0u, Verify("1234"));
    CBinString sig;
    ASSERT_TRUE(commands->SignPKCS(kSigningKey, FromBytes(Bytes(35, 0x11)), sig));
    // Both signing calls have the same input, so only this selection can explain why the second is
    // refused.
    ASSERT_EQ(0u, commands->SelectAID(FromBytes(CardEmu::Demo::Aid())));
    EXPECT_FALSE(commands->SignPKCS(kSigningKey, FromBytes(Bytes(35, 0x11)), sig));
    EXPECT_EQ(0x6982, transport->GetLastResult()->GetStatusWord());
}

TEST_P(DefaultCommandsPcsc, FilesAndCounters)
{
    // The 300-byte EF: its size from the FCI, then two chunks, the first as large as a short Le
    // short of 00 asks.
    const uint16_t path[] = {BlockPath::CurrentDF, CardEmu::Demo::kLargeEf};
    CBinString data;
    ASSERT_EQ(0u, commands->ReadBinary(BlockPath(path, 2, 0, 0, BlockPath::All), data, false));
    ASSERT_EQ(300u, data.Length());
    // The last byte is at index 299, and 299 - 256 = 43 = 0x2B, so the second chunk was joined at
    // the right place.
    EXPECT_EQ(0x2B, static_cast<const unsigned char*>(data)[299]);
    // SELECT of 4102 with the FCI returned, 254 bytes (FE) from offset 0, the remaining 46 (2E)
    // from offset 00FE, and at the end a SELECT of the master file 3F00 that asks for no answer.
    const std::vector<std::string> expected = {"00A40200024102", "00B00000FE", "00B000FE2E", "00A4000C023F00"};
    std::vector<std::string> sent = Sent();
    for (std::string& s : sent)
        s = s.substr(0, 14);
    // The commands were cut to seven bytes, enough for a SELECT with its two-byte file identifier,
    // so a trailing Le does not matter.
    EXPECT_EQ(expected, sent);

    // The read ended with the master file selected, so the application has to be selected again
    // before its counter can be reached.
    ASSERT_EQ(0u, commands->SelectAID(FromBytes(CardEmu::Demo::Aid())));
    unsigned long value = 0;
    ASSERT_EQ(0u, commands->ReadCounter(BlockPath(kCounterEf, kCounterSfi), value));
    EXPECT_EQ(256u, value);
    // The counter is now addressed without its short identifier. Going from 256 to 255 turns 01 00
    // into 00 FF, so the decrease has to borrow across a byte.
    ASSERT_EQ(0u, commands->DecreaseCounter(BlockPath(kCounterEf, 0)));
    ASSERT_EQ(0u, commands->ReadCounter(BlockPath(kCounterEf, 0), value));
    EXPECT_EQ(255u, value);
}

TEST_P(DefaultCommandsPcsc, KeysChallengesAndTheCryptoBuffer)
{
    CBinString challenge, again;
    ASSERT_EQ(0u, commands->GetChallenge(challenge));
    ASSERT_EQ(0u, commands->GetChallenge(again));
    EXPECT_EQ(8u, challenge.Length());
    // Equal answers would point to a repeated challenge; for eight random bytes chance is
    // negligible.
    EXPECT_NE(challenge, again);

    CBinString modulus;
    ASSERT_EQ(0u, commands->GeneratePublicKeyPair(0x03, 1024, modulus));
    EXPECT_EQ(crypto->Modulus(0x03), ToBytes(modulus));

    Bytes value(200);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(0u, commands->InstallKey(0x05, FromBytes(Bytes{0xAB, 0xCD}), FromBytes(value)));
    EXPECT_EQ(value, crypto->InstalledKey(0x05));
    // The two given header bytes reach the card filled up with zeros to twelve.
    Bytes header{0xAB, 0xCD};
    header.resize(12, 0x00);
    EXPECT_EQ(header, crypto->LastKeyHeader());
    // The new PIN arrives through the same path as a key object, padded with FF to eight bytes
    // like the PIN in Verify.
    ASSERT_EQ(0u, commands->UpdatePIN(0x06, kPadLength, CBinString("4321"), kPadByte, 0));
    EXPECT_EQ(Bytes({'4', '3', '2', '1', 0xFF, 0xFF, 0xFF, 0xFF}), crypto->InstalledKey(0x06));

    // A secret wrapped for the card's key goes through the crypto buffer and is unwrapped there.
    ASSERT_EQ(0u, Verify("1234"));
    Pkey key = PublicKey(crypto->PublicKeyDer(kSigningKey));
    ASSERT_TRUE(key);
    const Bytes secret(24, 0x5C);
    recorder->Clear();
    ASSERT_EQ(0u, commands->UnwrapSecretKey(kSigningKey, FromBytes(EncryptPkcs1(key.get(), secret))));
    EXPECT_EQ(secret, crypto->UnwrappedKey(kSigningKey));
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    // The 128-byte cryptogram (80) fits into a single UPDATE BINARY. The command after it carries
    // no data, so the card has to take the cryptogram from the buffer.
    EXPECT_EQ("00D6F00080", sent[0].substr(0, 10));
    EXPECT_EQ("803C0001", sent[1]);
}

// Runs every test of the fixture twice: false uses reader 0 with T=1, true uses reader 1 with T=0,
// and the suffix of the test name tells which.
INSTANTIATE_TEST_SUITE_P(Protocols, DefaultCommandsPcsc, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "T0" : "T1"; });
} // namespace
