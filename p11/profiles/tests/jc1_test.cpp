// The first applet's classes (card types 23 and 24) on the wire: which
// classes a card of each type gets, the commands and PIN templates they make,
// the key block, the public-key records of EF 4601 and what each answer of
// the card makes of them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppletStatement.h"
#include "CardDynamicMemory.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "DefaultCommands.h"
#include "EmulatedCardTest.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV1.h"
#include "P15LayoutWriterJavaCardV1.h"
#include "PcscTestSupport.h"
#include "ScriptedAnswers.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

using namespace TarskCard;
using CardEmu::Bytes;
using cardtest::Fill;
using cardtest::H;
using Prynn23Card::CPrynn23Smartcard;
using transporttest::Hex;
using transporttest::ToBytes;

namespace
{
const char* const Reader = "Jc1 Reader 0";
// The third byte is the card type: 18 hex is 24 here and 17 hex is 23 in the next string. Type()
// reads it back from that place, so the expected type follows from the parameter alone.
const char* const Type24Info = "00 00 18 84 8D 06 01 03 00 00";
const char* const Type23Info = "00 00 17 D1 81 00 00 03 00 00";

// Records what the device is handed instead of asking anybody for a PIN.
class RecordingDevice : public CAuthenticationDevice
{
  public:
    // The base gets null for both arguments. The three overrides answer by themselves and don't
    // call it.
    RecordingDevice() : CAuthenticationDevice(nullptr, nullptr) {}
    // The limits come as two plain bytes here, not as a structure, so they are copied one by one.
    // The other members of info, padded among them, keep what an earlier call left there.
    CIntrusivePtr<CTransportRetVal> InitPin(unsigned long h, const CBinString& b, unsigned char minLength,
                                            unsigned char maxLength) override
    {
        header = h;
        body = b;
        info.minLength = minLength;
        info.maxLength = maxLength;
        return Done();
    }
    CIntrusivePtr<CTransportRetVal> ChangePin(unsigned long h, const CBinString& b,
                                              struct_pin_info* i) override
    {
        return Keep(h, b, i);
    }
    CIntrusivePtr<CTransportRetVal> VerifyPin(unsigned long h, const CBinString& b,
                                              struct_pin_info* i) override
    {
        return Keep(h, b, i);
    }

    // Each call overwrites the record of the one before, so a test has to check these fields
    // before it makes the next call.
    unsigned long header = 0;
    CBinString body;
    struct_pin_info info;

  private:
    // Copies the structure, not its address, so a test can still read it once the caller's own
    // structure is gone. The pointer is dereferenced unchecked and must not be null.
    CIntrusivePtr<CTransportRetVal> Keep(unsigned long h, const CBinString& b, struct_pin_info* i)
    {
        header = h;
        body = b;
        info = *i;
        return Done();
    }
    static CIntrusivePtr<CTransportRetVal> Done()
    {
        // Code 0 with status 9000 lets the caller go on as if the card had accepted the PIN,
        // although no command is sent.
        return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(0, 0x9000));
    }
};

// CRT components of the given sizes, each counting up from its own first byte.
void FillCrt(CRsaPrK& key, size_t prime, size_t exponent, unsigned char start)
{
    // Counting bytes read differently forwards and backwards, so a component that was not reversed
    // shows up in a comparison; a constant fill would hide it. Values past FF wrap round to 00
    // through the cast.
    auto part = [](size_t n, unsigned char first)
    {
        CBinString s;
        unsigned char* p = s.SetLength(n);
        for (size_t i = 0; i < n; ++i)
            p[i] = static_cast<unsigned char>(first + i);
        return s;
    };
    key.mPrime1 = part(prime, start);
    // Each component starts one higher than the one before. With start 10 hex, prime 1 begins 10
    // 11 12 and prime 2 begins 11 12 13, so two swapped components don't compare equal.
    key.mPrime2 = part(prime, static_cast<unsigned char>(start + 1));
    key.mExponent1 = part(exponent, static_cast<unsigned char>(start + 2));
    key.mExponent2 = part(exponent, static_cast<unsigned char>(start + 3));
    key.mCoefficient = part(prime, static_cast<unsigned char>(start + 4));
}

TEST(Jc1KeyBlock, EveryKeySizeFillsThreeHundredSixtySixBytesLeastSignificantByteFirst)
{
    // The header is a count of the bytes after it, tag and length pairs, then a two-byte padding
    // length. For 1024 bits 0C is 12, each prime takes 40 hex (64) and each exponent 50 hex (16
    // zeros and 64 bytes). The sum is 13 + 64 + 64 + 80 + 80 + 64 = 365, which leaves 1 byte of
    // padding. For 720 bits it is 13 + 45 + 45 + 61 + 61 + 45 = 270, which leaves 96, or 60 hex.
    const struct
    {
        const char* name;
        size_t prime, exponent;
        const char* head;
        size_t padding;
    } rows[] = {
        {"1024 bits", 64, 64, "0C914092409450955097400001", 1},
        {"720 bits", 45, 45, "0C912D922D943D953D972D0060", 96},
    };
    for (const auto& row : rows)
    {
        // No card is needed, because the block is built from the key's components alone.
        CPrKJavaCardV1 key(nullptr);
        FillCrt(key, row.prime, row.exponent, 0x10);
        const CBinString block = jc1::PrivateKeyBlock(key, true);
        ASSERT_EQ(block.Length(), 366u) << row.name;
        EXPECT_EQ(Hex(block.SubStr(0, 13)), row.head) << row.name;
        // Prime 1 reversed first; exponent 1 after 16 zero bytes.
        EXPECT_EQ(block.SubStr(13, row.prime), key.mPrime1.Reverse()) << row.name;
        // Exponent 1 follows the 13 header bytes and both primes: at 141 for the 1024-bit row and
        // at 103 for the 720-bit row.
        const size_t e1 = 13 + 2 * row.prime;
        EXPECT_EQ(block.SubStr(e1, 16), Fill(16, 0)) << row.name;
        EXPECT_EQ(block.SubStr(e1 + 16, row.exponent), key.mExponent1.Reverse()) << row.name;
        EXPECT_EQ(block.SubStr(366 - row.padding), Fill(row.padding, 0)) << row.name;
    }
    // Plain form: modulus, then the private exponent after 16 zero bytes.
    CPrKJavaCardV1 plain(nullptr);
    // Constant fills are enough here, as only the total length and the header are checked. 7 + 128
    // + 144 = 279 bytes leave 87 of the 366 for padding, which is 57 hex.
    plain.mModulus = Fill(128, 0xC1);
    plain.mPrivateExponent = Fill(128, 0xD1);
    const CBinString block = jc1::PrivateKeyBlock(plain, false);
    ASSERT_EQ(block.Length(), 366u);
    // 90 80, 93 90 (16 zero bytes and the exponent), 00 and 87 padding bytes.
    EXPECT_EQ(Hex(block.SubStr(0, 7)), "06908093900057");
    // Components that cannot fit make no block.
    CPrKJavaCardV1 huge(nullptr);
    // Five components of 200 bytes make 1000 bytes before any header. The answer is then an empty
    // block, so a caller has to test the length before sending.
    FillCrt(huge, 200, 200, 0);
    EXPECT_EQ(jc1::PrivateKeyBlock(huge, true).Length(), 0u);
}

TEST(Jc1Records, AFullRecordIsOneHundredFiftyFiveBytesAndDecodesBack)
{
    CPuKJavaCardV1 key(nullptr);
    key.mModulus = Fill(128, 0xA5);
    // With a first byte of its own the modulus is no longer the same in both directions: reversed
    // in the record, C0 must come last. A plain fill of A5 would pass even without the reversal.
    key.mModulus = H("C0") + key.mModulus.SubStr(1);
    key.mPublicExponent = H("010001");
    // With both flags set the record is whole. L counts from n to the padding byte: 1 + 8 + 1 +
    // 128 + 4 + 1 = 143, or 8F hex. The 10 bytes before n and the 2 of the trailer bring it to
    // 155.
    const CBinString record = key.Encode(0x84, true, true);
    ASSERT_EQ(record.Length(), 155u);
    // Slot, L = 143, h1..h5, L | 8000, n = 8, descriptors, slot.
    EXPECT_EQ(Hex(record.SubStr(0, 20)), "84008F0000000900808F08010110801304000184");
    EXPECT_EQ(record.SubStr(20, 128), key.mModulus.Reverse());
    // Exponent 00 01 00 01 reversed, one padding byte, the trailer.
    EXPECT_EQ(Hex(record.SubStr(148, 7)), "01000100000300");

    // A fresh object shows that the values come from the record. Decoding also drops the zero that
    // encoding put before the exponent, so 00 01 00 01 is 01 00 01 again.
    CPuKJavaCardV1 back(nullptr);
    unsigned char slot = 0;
    ASSERT_TRUE(back.Decode(record, slot));
    EXPECT_EQ(slot, 0x84);
    EXPECT_EQ(back.mModulus, key.mModulus);
    EXPECT_EQ(Hex(back.mPublicExponent), "010001");

    // The head written before a generation: header, descriptors and slot only.
    CPuKJavaCardV1 placeholder(nullptr);
    // Clear gives the key a size without a value, enough for the descriptors: 10 80 for 128 bytes
    // of modulus and 13 04 for 4 of exponent. There is no padding descriptor, so n is 6 and L is 1
    // + 6 + 1 + 128 + 4 = 140, or 8C hex. The result is 18 bytes long.
    placeholder.Clear(1024);
    EXPECT_EQ(Hex(placeholder.Encode(0x85, false, false)), "85008C00000009"
                                                           "00808C"
                                                           "0601011080130485");
}

TEST(Jc1Records, ShortOrOverrunningRecordsAreRefusedAndLeaveTheKeyAlone)
{
    CPuKJavaCardV1 key(nullptr);
    key.mModulus = Fill(4, 0x77);
    // Each row breaks off at a later point. The first has 10 bytes and no n, the second promises 8
    // descriptor bytes and brings 4, the third declares 80 hex (128) bytes of modulus and brings
    // 2.
    const struct
    {
        const char* name;
        const char* record;
    } rows[] = {
        {"under eleven bytes", "8400 8F 0000000900 808F"},
        {"descriptors past the end", "8400 8F 0000000900 808F 08 0101 1080"},
        {"modulus past the end", "8400 8F 0000000900 808F 06 0101 1080 1304 84 0102"},
    };
    for (const auto& row : rows)
    {
        // The marker 55 and the preset modulus show that Decode checks the lengths before it
        // stores anything; a refused record must not leave the key half changed.
        unsigned char slot = 0x55;
        EXPECT_FALSE(key.Decode(H(row.record), slot)) << row.name;
        EXPECT_EQ(slot, 0x55) << row.name;
        EXPECT_EQ(key.mModulus, Fill(4, 0x77)) << row.name;
    }
    // Most significant first when h4 is not 9; leading zeros of the exponent go.
    unsigned char slot = 0;
    // The descriptors set the lengths: 10 02 takes C1 C2 as the modulus, and 13 05 takes five
    // exponent bytes, of which the two leading zeros are dropped. The record has no trailer and is
    // still accepted.
    ASSERT_TRUE(key.Decode(H("84 0011 0000000000 8011 06 0101 1002 1305 84 C1C2 0000010001"), slot));
    EXPECT_EQ(Hex(key.mModulus), "C1C2");
    EXPECT_EQ(Hex(key.mPublicExponent), "010001");
}

// The parameter is the card information the emulated applet reports, so each test below runs
// against a card of either type.
class Jc1Card : public cardtest::EmulatedCardTest<::testing::TestWithParam<const char*>>
{
  protected:
    Jc1Card() : EmulatedCardTest(Reader) {}

    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        // Static, because SetUp runs again for every test and parameter while the factories need
        // registering just once per process.
        static const bool registered =
            cardtest::Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
            cardtest::Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction);
        ASSERT_TRUE(registered);
        UseEmulator();
        // The responder captures its own shared pointer rather than the fixture, so the script
        // stays alive as long as the emulator may still call it.
        auto answers = script;
        emulator->SetResponder([answers](const Bytes& apdu) { return answers->Answer(apdu); });
        MakeCard();
        CardEmu::Jc2Options options;
        options.cardInfo = CardEmu::FromHex(GetParam());
        emulator->Insert(Reader, CardEmu::MakeJc2Card(ToBytes(Prynn23Card::GetAppletStatement()),
                                                      ToBytes(Prynn23Card::GetHostStatement()), options));
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        // Armed last, once the card has been requested and recognised. The tests count commands
        // from here on and expect, for instance, exactly one A4 for one SelectAID.
        script->armed = true;
    }
    void TearDown() override { DropEmulator(); }
    unsigned char Type() const { return CardEmu::FromHex(GetParam())[2]; }
    // The APDUs of one INS, in order.
    std::vector<Bytes> Sent(unsigned char ins) const
    {
        // Returns copies, which stay valid when a test clears script->seen or sends more. Several
        // tests don't clear it, so their counts go on from the commands sent before.
        std::vector<Bytes> out;
        for (const Bytes& apdu : script->seen)
            if (apdu[1] == ins)
                out.push_back(apdu);
        return out;
    }

    std::shared_ptr<profiletest::Answers> script = std::make_shared<profiletest::Answers>();
};

TEST_P(Jc1Card, TheCardGetsTheFamilysObjectsAndTheCrtKeyForm)
{
    ASSERT_EQ(card->GetCapabilities()->GetCardType(), Type());
    EXPECT_NE(dynamic_cast<CJavaCardV1Commands*>(card->GetCommands().get()), nullptr);
    // The created object is a temporary that lives to the end of the statement, so the raw pointer
    // is good for this comparison and must not be kept.
    EXPECT_NE(dynamic_cast<CCardAuthenticationJavaCardV1*>(CCardAuthentication::Create(card.get()).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<CCardStatusJavaCardV1*>(CCardStatus::Create(card.get()).get()), nullptr);
    CIntrusivePtr<CRsaPrK> privateKey = CRsaPrK::Create(card.get());
    ASSERT_NE(dynamic_cast<CPrKJavaCardV1*>(privateKey.get()), nullptr);
    EXPECT_TRUE(privateKey->IsCrt());
    // 84 is the first slot. Slots count up from it, and the record of slot s starts at offset 1 +
    // 155 * (s - 84 hex).
    EXPECT_EQ(privateKey->DefaultKID(), 0x84);
    EXPECT_NE(dynamic_cast<CPuKJavaCardV1*>(CRsaPuK::Create(card.get()).get()), nullptr);
    // These two factories answer null for this family, so code that asks for either object has to
    // check before using it.
    EXPECT_EQ(CSKey::Create(card.get()).get(), nullptr);
    EXPECT_EQ(CCardDynamicMemory::Create(card.get()).get(), nullptr);
}

TEST_P(Jc1Card, SelectionAsksForTheFciAndInternalAuthenticateReportsConditionsAsWrongLength)
{
    CIntrusivePtr<CCardCommands> commands = card->GetCommands();
    EXPECT_EQ(commands->SelectAID(H("A000000063504B43532D3135")), RV_OK);
    ASSERT_EQ(Sent(0xA4).size(), 1u);
    // P2 of 00 asks for the file control information, and 0C is the length of the 12-byte
    // application identifier.
    EXPECT_EQ(Hex(Sent(0xA4)[0]).substr(0, 10), "00A404000C");

    script->byIns[0x88] = {"6985"};
    // The length of the output buffer on entry sets how many bytes are asked for: 4 zero bytes
    // become the closing Le of 04. An empty buffer would be a different request.
    CBinString out = Fill(4, 0);
    commands->InternalAuthenticate(H("0102"), out);
    ASSERT_EQ(Sent(0x88).size(), 1u);
    // Le is what out held on entry.
    EXPECT_EQ(Hex(Sent(0x88)[0]), "0088100002010204");
    // The card said 6985, but the transport's last result reads 6700. The translation is therefore
    // visible to whoever looks at the last result later.
    EXPECT_EQ(card->GetTransport()->GetLastResult()->GetStatusWord(), 0x6700);
}

TEST_P(Jc1Card, PinTriesComeFromTheNibblesAndABlockedPinReadsAsSuccessWithNoneLeft)
{
    CCardAuthenticationJavaCardV1 authentication(card.get());
    // The answer byte holds the maximum in its high nibble and the tries left in its low one, so
    // 32 is 3 and 2. A blocked PIN answers 63C0 without that byte: only the tries left are set, to
    // 0, and the maximum stays as it was.
    const struct
    {
        const char* name;
        const char* answer;
        unsigned long maxTries, left;
        uint16_t sw;
    } rows[] = {
        {"three, two left", "32 9000", 3, 2, 0x9000},
        {"blocked", "63C0", 9, 0, 0x9000},
        {"no counter byte", "9000", 9, 9, 0x6F00},
        {"refused", "6A88", 9, 9, 0x6A88},
    };
    for (const auto& row : rows)
    {
        script->byIns[0xF2] = {row.answer};
        CredentialStatus status;
        // The preset nines show which fields an answer leaves alone. A success without the counter
        // byte changes neither and is turned into 6F00, so a caller can't take old figures for new
        // ones.
        status.maxTries = 9;
        status.triesRemaining = 9;
        CCardAuthentication::Result result = authentication.GetStatus(0x82, status);
        EXPECT_EQ(Hex(Sent(0xF2).back()), "80F2008201") << row.name;
        EXPECT_EQ(status.maxTries, row.maxTries) << row.name;
        EXPECT_EQ(status.triesRemaining, row.left) << row.name;
        EXPECT_EQ(result->GetStatusWord(), row.sw) << row.name;
    }
}

TEST_P(Jc1Card, PinTemplatesAreEightBytesWhateverLengthTheCallerGives)
{
    CCardAuthenticationJavaCardV1 authentication(card.get());
    CIntrusivePtr<RecordingDevice> device(new RecordingDevice);
    // The arrays have no terminating zero, so the length has to be passed beside them.
    const unsigned char four[] = {'1', '2', '3', '4'};
    const unsigned char ten[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

    // The length of 15 reaches neither the template nor the limits: four digits are filled up with
    // the pad byte FF to eight, and the device is told 4 to 8.
    authentication.VerifyPin(device, 0x82, 15, static_cast<char>(0xFF), four, sizeof four);
    EXPECT_EQ(device->header, 0x00200082u);
    EXPECT_EQ(Hex(device->body), "31323334FFFFFFFF");
    EXPECT_EQ(device->info.minLength, 4u);
    EXPECT_EQ(device->info.maxLength, 8u);
    EXPECT_TRUE(device->info.padded);

    // A longer PIN is cut to its first eight digits, so 0123456789 goes out as 01234567.
    authentication.VerifyPin(device, 0x83, 4, 0x00, ten, sizeof ten);
    EXPECT_EQ(Hex(device->body), "3031323334353637");

    // Without a PIN the template is just the pad byte eight times; the length of 2 given here
    // doesn't shorten it.
    authentication.VerifyPin(device, 0x82, 2, 0x00);
    EXPECT_EQ(Hex(device->body), "0000000000000000");

    // The body is two templates in a row, the old PIN's and the new one's, each filled with its
    // own pad byte: first 00, then FF.
    authentication.ChangePin(device, 0x82, 4, 0x00, static_cast<char>(0xFF));
    EXPECT_EQ(device->header, 0x00240082u);
    EXPECT_EQ(Hex(device->body), "0000000000000000FFFFFFFFFFFFFFFF");
    EXPECT_EQ(device->info.maxLength, 8u);

    authentication.InitPin(device, 0x82, 4, static_cast<char>(0xFF));
    EXPECT_EQ(device->header, 0x80F40100u);
    // C2, a length, the slot and a two-byte offset, the same frame that carries a key block on
    // import. The length 0B is 3 for slot and offset plus 8 for the PIN.
    EXPECT_EQ(Hex(device->body), "C20B820000FFFFFFFFFFFFFFFF");
    EXPECT_EQ(device->info.minLength, 4u);
    EXPECT_EQ(device->info.maxLength, 8u);

    // What the applet does not offer answers without a command.
    script->seen.clear();
    CBinString out;
    for (CCardAuthentication::Result result :
         {authentication.Expire(0x82), authentication.UnExpire(0x82), authentication.DisableChange(0x82),
          authentication.GetChallenge(0x82, out), authentication.GetWitnessChallenge(0x82, out),
          authentication.VerifyFingerprint(device, 0x82), authentication.GetPublicTemplate(0x82, out)})
    {
        EXPECT_EQ(result->GetPcscCode(), 0x80100001u);
        EXPECT_EQ(result->GetStatusWord(), 0xFFFF);
    }
    EXPECT_EQ(authentication.EnrollMergeCount(), 0u);
    EXPECT_TRUE(script->seen.empty());
}

TEST_P(Jc1Card, ImportSendsTheKeyBlockInPiecesOfOneHundredTwentyThree)
{
    CPrKJavaCardV1 key(card.get());
    FillCrt(key, 64, 64, 0x20);
    unsigned char slot = 0x85;
    ASSERT_TRUE(key.ImportPrivateKey(slot));
    // 366 bytes go out as 123 + 123 + 120, at offsets 0, 7B hex (123) and F6 hex (246). A full
    // piece with its 5 frame bytes makes 128 data bytes, or 80 hex; the last makes 125, or 7D hex,
    // and its inner length is 120 + 3 = 7B hex.
    const std::vector<Bytes> sent = Sent(0xF4);
    ASSERT_EQ(sent.size(), 3u);
    // Tag C2, the piece's length plus 3, the slot, the piece's offset.
    EXPECT_EQ(Hex(sent[0]).substr(0, 20), "80F4010080C27E850000");
    EXPECT_EQ(Hex(sent[1]).substr(0, 20), "80F4010080C27E85007B");
    EXPECT_EQ(Hex(sent[2]).substr(0, 20), "80F401007DC27B8500F6");
    const CBinString block = jc1::PrivateKeyBlock(key, true);
    EXPECT_EQ(Hex(sent[2]).substr(20), Hex(block.SubStr(246)));

    // The first piece is accepted and the second refused. The import stops there without sending
    // the third, so the count rises from 3 to 5.
    script->byIns[0xF4] = {"9000", "6A84"};
    EXPECT_FALSE(key.ImportPrivateKey(slot));
    EXPECT_EQ(Sent(0xF4).size(), 5u);
}

TEST_P(Jc1Card, RecordsAreReadAtTheirSlotsOffsetAndTheSlotCountFromByteZero)
{
    CPuKJavaCardV1 source(nullptr);
    source.mModulus = Fill(128, 0x3C);
    source.mPublicExponent = H("010001");
    const CBinString record = source.Encode(0x85, true, true);

    CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    CPuKJavaCardV1 key(card.get());
    // Both ways of reading are scripted, since the card's capabilities decide which one is taken.
    // READ BINARY brings the 155 bytes as 128 and 27, F0 brings them in one answer.
    script->byIns[0xB0] = {Hex(record.SubStr(0, 128)) + "9000", Hex(record.SubStr(128)) + "9000"};
    script->byIns[0xF0] = {Hex(record) + "9000"};
    ASSERT_TRUE(key.ReadPublicKey(0x85));
    EXPECT_EQ(key.mModulus, source.mModulus);
    EXPECT_EQ(Hex(key.mPublicExponent), "010001");
    if (capabilities->HasOnCardKeyUnwrap())
    {
        // The key slot itself: 80 F0 9C 00 with the slot.
        ASSERT_EQ(Sent(0xF0).size(), 1u);
        EXPECT_EQ(Hex(Sent(0xF0)[0]).substr(0, 12), "80F09C000185");
    }
    else
    {
        // Offset 156 of EF 4601 (block 25).
        ASSERT_FALSE(Sent(0xB0).empty());
        // 99 hex is 80 for a short file identifier plus 19 hex for the file, and 9C hex is 156:
        // the count byte and the one record before slot 85.
        EXPECT_EQ(Hex(Sent(0xB0)[0]).substr(0, 8), "00B0999C");
    }

    // Replaces whatever answers of the first part were not used up on the path that was not taken;
    // otherwise the count would be read from a record.
    script->byIns[0xB0] = {"06 9000"};
    unsigned long count = 0;
    CCardStatusJavaCardV1 status(card.get());
    ASSERT_TRUE(status.GetNumRsaKeys(count));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(Hex(Sent(0xB0).back()), "00B0990001");
    unsigned long low = 0, high = 0;
    EXPECT_TRUE(status.GetKeyRange(low, high));
    EXPECT_EQ(low, 1024u);
    EXPECT_EQ(high, 1024u);
    // Preset so that the sum of 28 shows the figures unchanged after the call has failed. A caller
    // must not use them without looking at the result.
    unsigned long figures[4] = {7, 7, 7, 7};
    EXPECT_FALSE(status.GetMemoryStatus(figures[0], figures[1], figures[2], figures[3]));
    EXPECT_EQ(figures[0] + figures[1] + figures[2] + figures[3], 28u);
}

TEST_P(Jc1Card, GenerationWritesTheHeadFirstAndLeavesThePlaceholderWhenTheCardRefuses)
{
    CPuKJavaCardV1 generated(nullptr);
    generated.mModulus = Fill(128, 0x5A);
    generated.mPublicExponent = H("010001");
    const struct
    {
        const char* name;
        const char* generateAnswer;
        bool ok;
        unsigned char modulusByte;
    } rows[] = {
        {"generated", "9000", true, 0x5A},
        {"refused", "6A84", false, 0xFF},
    };
    for (const auto& row : rows)
    {
        script->seen.clear();
        script->byIns[0x46] = {row.generateAnswer};
        // The finished key is fetched through F0 on both types. The answer is ready in the refused
        // row too, where the expected byte FF shows that it was not used.
        script->byIns[0xF0] = {Hex(generated.Encode(0x84, true, true)) + "9000"};
        CPuKJavaCardV1 key(card.get());
        EXPECT_EQ(key.GenerateKeyPair(1024, 0x84), row.ok) << row.name;
        const std::vector<Bytes> writes = Sent(0xD6);
        ASSERT_GE(writes.size(), 2u) << row.name;
        // The head: 18 bytes at offset 1 of EF 4601 (by its short identifier).
        EXPECT_EQ(Hex(writes[0]).substr(0, 16), "00D699011284008C") << row.name;
        ASSERT_EQ(Sent(0x46).size(), 1u) << row.name;
        // P2 is the slot, and the two data bytes 04 00 are the key size, 1024 bits.
        EXPECT_EQ(Hex(Sent(0x46)[0]), "0046008402"
                                      "0400")
            << row.name;
        // The whole record follows: 128 bytes then 27.
        ASSERT_EQ(writes.size(), 3u) << row.name;
        EXPECT_EQ(writes[1][4], 0x80) << row.name;
        // Skips the 5 bytes of the command header and the 20 before the modulus. FF is the filler
        // Clear leaves in the modulus, so a refused generation ends with a whole record that holds
        // no real key.
        EXPECT_EQ(writes[1][5 + 20], row.modulusByte) << row.name;
        EXPECT_EQ(writes[2][4], 27) << row.name;
    }
}

// Only the whole record a finished generation, import or unwrapping writes last tells a finished key:
// its entries are what a cut generation left otherwise. A record that cannot be read tells nothing.
TEST_P(Jc1Card, OnlyTheSlotsWholeRecordTellsAFinishedKey)
{
    CPuKJavaCardV1 key(nullptr);
    key.mModulus = Fill(128, 0x5A);
    key.mPublicExponent = H("010001");
    const std::string whole = Hex(key.Encode(0x84, true, true));
    const std::string otherSlot = Hex(key.Encode(0x85, true, true));
    const std::string head = Hex(key.Encode(0x84, false, false));
    key.Clear(1024);
    const std::string placeholder = Hex(key.Encode(0x84, true, true));
    // Pads with zeros to the length of a full record, 310 digits, as the file reads behind a short
    // entry: the head's 36 digits get 274 zeros. The text given must not be longer, or the
    // unsigned difference wraps.
    const auto record = [](const std::string& hex)
    { return hex + std::string(2 * 155 - hex.size(), '0') + "9000"; };
    const struct
    {
        const char* name;
        std::string answer;
        bool unfinished;
    } rows[] = {
        {"whole", record(whole), false},
        {"the head alone", record(head), true},
        {"the placeholder of a refused generation", record(placeholder), true},
        {"never written", record(""), true},
        {"another slot's", record(otherSlot), true},
        {"unreadable", "6A82", false},
    };
    for (const auto& row : rows)
    {
        script->seen.clear();
        script->byIns[0xB0] = {row.answer};
        CPuKJavaCardV1 reader(card.get());
        // False covers both a whole record and one that could not be read, so it is no proof that
        // the slot holds a usable key.
        EXPECT_EQ(reader.IsUnfinished(0x84), row.unfinished) << row.name;
        // Slot 84's record: offset 1 of EF 4601.
        ASSERT_EQ(Sent(0xB0).size(), 1u) << row.name;
        EXPECT_EQ(Hex(Sent(0xB0)[0]).substr(0, 8), "00B09901") << row.name;
    }
}

TEST_P(Jc1Card, UnwrappingFillsTheBufferThenTheSlotAndBringsTheRecordUpToDate)
{
    CPuKJavaCardV1 unwrapped(nullptr);
    // 96 bytes are a 768-bit key, so the record takes its size from the unwrapped key and not from
    // a fixed 1024 bits.
    unwrapped.mModulus = Fill(96, 0x6B);
    unwrapped.mPublicExponent = H("03");
    script->byIns[0xF0] = {Hex(unwrapped.Encode(0x86, true, true)) + "9000"};
    CPrKJavaCardV1 key(card.get());
    unsigned char slot = 0x86;
    // 200 wrapped bytes are written to the buffer as 128 and 72, at offsets 00 and 80 hex. The 3C
    // command then carries no data and names just the slot.
    ASSERT_TRUE(key.UnwrapPrivateKey(Fill(200, 0x11), slot));
    ASSERT_EQ(Sent(0x3C).size(), 1u);
    EXPECT_EQ(Hex(Sent(0x3C)[0]), "803C0286");
    const std::vector<Bytes> writes = Sent(0xD6);
    // Two buffer pieces, then the record at offset 311.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(Hex(writes[0]).substr(0, 8), "00D6F000");
    EXPECT_EQ(Hex(writes[1]).substr(0, 8), "00D6F080");
    // Offset 311 is 1 + 2 * 155, too large for one byte of P2, so the start of the record is
    // looked for anywhere in the command and not behind a header of fixed length.
    EXPECT_NE(Hex(writes[2]).find(Hex(unwrapped.Encode(0x86, true, true).SubStr(0, 20))), std::string::npos);

    script->seen.clear();
    script->byIns[0x3C] = {"6A80"};
    // When the card refuses to unwrap, the call fails before the key's record is fetched.
    EXPECT_FALSE(key.UnwrapPrivateKey(Fill(10, 0x11), slot));
    EXPECT_TRUE(Sent(0xF0).empty());
}

INSTANTIATE_TEST_SUITE_P(Types, Jc1Card, ::testing::Values(Type23Info, Type24Info));
} // namespace
