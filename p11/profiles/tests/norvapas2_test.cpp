// The Norvapas2 family in process: which historical bytes it takes, what its
// detection sends and makes of the card's answers, its fixed answers, and the
// files its command set never writes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "EmulatedCardTest.h"
#include "FamilyPolicy.h"
#include "HostStatement.h"
#include "Norvapas2Capabilities.h"
#include "Norvapas2Family.h"
#include "PcscTestSupport.h"
#include "Prynn23Smartcard.h"
#include "ScriptedCard.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/CardImage.h"
#include "cardemu/MakerApplet.h"
#include "cardemu/Norvapas2Card.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace norvapas2_test
{

using namespace TarskCard;
using CardEmu::Bytes;
using cardtest::H;
using cardtest::Hex;
using cardtest::NoBlanks;
using cardtest::Registered;
using cardtest::ScriptedCard;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
// The fixture, Insert and Remove all use this one name, so the card is inserted in the reader that
// the smartcard object asks for.
const char* const Reader = "Norvapas2 Reader 0";
// Ten bytes in hex. Byte 2 is 0x19, which is 25, while the family's card type is 80, so the tests
// can tell the two numbers apart.
const char* const FixedInfo = "000019C1190000000000";

using bytestest::ToBytes;

// Passes the length explicitly, so 00 bytes inside the historical bytes do not end the value
// early. An empty vector gives length 0.
CBinString Bin(const Bytes& b)
{
    return CBinString(b.data(), b.size());
}

// Hands each row straight to the factory, without a reader or an emulated card. A null result
// means the factory leaves the card to other families.
TEST(Norvapas2Recognition, OnlyTheFamilysOwnHistoricalBytes)
{
    // The refused rows sit close to the accepted value: the last byte changed from 07 to 05, one
    // byte appended, one byte cut off. Together they require an exact match of length and content,
    // so neither a prefix comparison nor a shorter one would pass.
    const struct
    {
        const char* name;
        Bytes historical;
        bool taken;
    } rows[] = {
        {"the family's object identifier", CardEmu::FromHex("06082A841001876E0807"), true},
        {"last byte 05", CardEmu::FromHex("06082A841001876E0805"), false},
        {"one byte more", CardEmu::FromHex("06082A841001876E080700"), false},
        {"one byte less", CardEmu::FromHex("06082A841001876E08"), false},
        {"the maker's applet", {'D', 'u', 'n', 'v', 'a', 'l', 'e', 'J', 'C', 25}, false},
        {"a plain PKCS#15 card", {'D', 'u', 'n', 'v', 'a', 'l', 'e', 'P', '1', '5'}, false},
        {"none", {}, false},
    };
    for (const auto& row : rows)
    {
        // The transport is a null pointer, so the factory has to decide from the historical bytes
        // alone and must build its object without an exchange with the card.
        CIntrusivePtr<CCardCapabilities> caps =
            CNorvaPas2CardCapabilitiesFactoryFunction(Bin(row.historical), CIntrusivePtr<CTransportAPDU>());
        EXPECT_EQ(bool(caps), row.taken) << row.name;
        if (caps)
        {
            EXPECT_EQ(caps->GetCardType(), 80) << row.name;
            // The local pointer must be the only owner. A count of 2 would leave the object alive
            // after the pointer goes.
            EXPECT_EQ(caps->m_refCount, 1) << row.name;
        }
    }
}

// Detection against the maker's applet under the family's historical bytes.
class Norvapas2Detection : public cardtest::EmulatedCardTest<>
{
  protected:
    Norvapas2Detection() : EmulatedCardTest(Reader) {}

    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        // Being static, the registration runs once per process although SetUp runs before each
        // test. If it fails, the stored false makes the assertion below fail for every later test
        // of this fixture too.
        static const bool registered =
            Registered<CCardCapabilities>(80, CNorvaPas2CardCapabilitiesFactoryFunction) &&
            Registered<CCardCommands>(80, CNorvapas2CommandsFactoryFunction);
        ASSERT_TRUE(registered);
        UseEmulator();
        MakeCard();
    }
    void TearDown() override { DropEmulator(); }
    // Returned by value, so a test can change capabilities, serial number or selection state in
    // its own copy before passing it to Recognise.
    static CardEmu::MakerAppletIdentity Identity()
    {
        return CardEmu::MakerAppletType(25, ToBytes(Prynn23Card::GetAppletStatement()),
                                        ToBytes(Prynn23Card::GetHostStatement()));
    }
    // Builds a fresh card from the identity, inserts it and runs detection through RequestCard.
    // The pointer returned is borrowed from the smartcard object, so use it before the card is
    // disconnected or another one is recognised. A failed request is only recorded here, which is
    // why callers assert that the pointer is not null.
    CCardCapabilities* Recognise(const CardEmu::MakerAppletIdentity& identity)
    {
        emulated = CardEmu::MakeMakerAppletCard(identity);
        // The applet behind the card is the maker's type 25. Only the historical bytes in this ATR
        // make it look like a Norvapas2 card, so they must be set before the card is powered on
        // and inserted.
        emulated->SetAtr(CardEmu::MakeAtr(CardEmu::Norvapas2Historical(), true));
        emulated->PowerOn();
        emulator->Insert(Reader, emulated);
        EXPECT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        return card->GetCapabilities().get();
    }
    // Lists the commands in the order the card got them, as hex. Recognise replaces the emulated
    // card each time, so the list begins with the exchanges of the latest detection.
    std::vector<std::string> Received() const
    {
        std::vector<std::string> out;
        for (const Bytes& apdu : emulated->ReceivedCommands())
            out.push_back(Hex(apdu));
        return out;
    }

    std::shared_ptr<CardEmu::Card> emulated;
};

// Bits count from the most significant bit of the first byte after the tag, the length and the
// unused-bits byte. In 03 04 03 800000 the length is 4 and 3 bits are unused, which leaves 24 - 3
// = 21 bits, and 80 sets bit 0 alone.
TEST_F(Norvapas2Detection, TheCapabilityBitsAsTheFamilyReadsThem)
{
    using Query = std::function<bool(CCardCapabilities&)>;
    const Query bio = [](CCardCapabilities& c) { return c.IsBioCard(); };
    const Query printScan = [](CCardCapabilities& c) { return c.HasPrintScanMOC(); };
    const Query hybrid = [](CCardCapabilities& c) { return c.HasHybrid2MOC(); };
    const Query challenge = [](CCardCapabilities& c) { return c.HasChallengeResponseAuth(); };
    const Query min1024 = [](CCardCapabilities& c) { return c.HasPublicKeySizeMin1024(); };
    const Query pss = [](CCardCapabilities& c) { return c.CanSignSha256RsaPkcsPss(); };
    const Query sha2 = [](CCardCapabilities& c) { return c.HasSHA2(); };
    const Query smOptional = [](CCardCapabilities& c) { return c.IsSMOptional(); };
    const Query smMandatory = [](CCardCapabilities& c) { return c.IsSMMandantory(); };
    const Query des = [](CCardCapabilities& c) { return c.HasRawDESSupport(); };
    // Further values worked out: C4 80 is 1100 0100 1000 0000, so bits 0, 1, 5 and 8 are set. A
    // last byte of 8E is 1000 1110, which sets bits 16, 20, 21 and 22, and 07 sets 21, 22 and 23.
    // The cut row announces 5 bytes but only 4 follow, so none of its bits may count, though C4
    // would set bit 0.
    const struct
    {
        const char* name;
        const char* bits; // empty: the card refuses the read
        // A query that stands in neither list is not checked for that row.
        std::vector<Query> yes;
        std::vector<Query> no;
    } rows[] = {
        {"21 bits, only bit 0: a bio card without print-scan or hybrid matching",
         "03 04 03 800000",
         {bio},
         {printScan, hybrid}},
        {"bits 0 and 1 keep print-scan matching", "03 04 03 C00000", {bio, printScan}, {hybrid}},
        {"bits 21 to 23 are not the family's", "03 04 00 000007", {}, {smOptional, smMandatory, des}},
        {"bits 16 and 20 with 21 and 22", "03 04 00 00008E", {sha2, pss}, {smOptional, smMandatory}},
        {"16 bits: a missing bit reads 0",
         "03 03 00 C480",
         {bio, printScan, challenge, min1024},
         {pss, sha2}},
        {"a cut BIT STRING sets nothing", "03 05 00 C48000", {}, {bio, challenge, min1024}},
        {"no answer: the defaults", "", {}, {bio, printScan, challenge, sha2}},
    };
    for (const auto& row : rows)
    {
        CardEmu::MakerAppletIdentity identity = Identity();
        // The rows are written with blanks to keep tag, length and bits apart, and these are
        // removed before the hex is parsed.
        identity.platform.capabilities = CardEmu::FromHex(NoBlanks(row.bits));
        CCardCapabilities* caps = Recognise(identity);
        ASSERT_NE(caps, nullptr) << row.name;
        EXPECT_EQ(caps->GetCardType(), 80) << row.name;
        // The number in the failure message is the position in the row's list, counted from 0.
        for (size_t i = 0; i < row.yes.size(); ++i)
            EXPECT_TRUE(row.yes[i](*caps)) << row.name << ", expected true #" << i;
        for (size_t i = 0; i < row.no.size(); ++i)
            EXPECT_FALSE(row.no[i](*caps)) << row.name << ", expected false #" << i;
        // Disconnecting first and then removing the card frees the reader name for the next row's
        // card, so no capabilities carry over from one row to the next.
        card->DisconnectAndResetCard();
        emulator->Remove(Reader);
    }
}

TEST_F(Norvapas2Detection, TheCardInformationIsTheFamilysWhateverTheCardSays)
{
    // An empty vector keeps what Identity supplies, a single 0 is a marker for clearing the value
    // so that the card refuses the read, and other bytes replace the serial number. The marker
    // means a row cannot ask for a serial number made of one 00 byte.
    const struct
    {
        const char* name;
        std::vector<uint8_t> info;
        std::vector<uint8_t> serial;
        const char* expectedSerial;
    } rows[] = {
        {"the applet's type-25 information", {}, {}, "44564A4300000019"},
        {"card information refused", {0}, {1, 2, 3, 4, 5, 6, 7, 8}, "0102030405060708"},
        {"serial number refused", {}, {0}, ""},
    };
    for (const auto& row : rows)
    {
        CardEmu::MakerAppletIdentity identity = Identity();
        if (row.info == std::vector<uint8_t>{0})
            identity.platform.cardInfo.clear();
        if (row.serial == std::vector<uint8_t>{0})
            identity.platform.serial.clear();
        else if (!row.serial.empty())
            identity.platform.serial = row.serial;
        CCardCapabilities* caps = Recognise(identity);
        ASSERT_NE(caps, nullptr) << row.name;
        CBinString info, serial;
        // The answer is FixedInfo in each row, also where the card refused to give its own
        // information, so it cannot come from the card.
        EXPECT_EQ(caps->GetCardInfo(info), 0u) << row.name;
        EXPECT_EQ(Hex(info), FixedInfo) << row.name;
        CardInfo fields{};
        EXPECT_EQ(caps->GetCardInfo(&fields), 0u) << row.name;
        // The structure's cardType carries 0x19, or 25, as byte 2 of the fixed information does.
        // Code that needs the family has to ask GetCardType, which gives 80.
        EXPECT_EQ(fields.cardType, 0x19) << row.name;
        EXPECT_EQ(caps->GetCardType(), 80) << row.name << ": not byte 2 of the card information";
        // The call returns 0 even in the row where the card refuses its serial number, and the
        // value is then empty. A caller has to look at the value and not only at the return code.
        EXPECT_EQ(caps->GetSerialNumber(serial), 0u) << row.name;
        EXPECT_EQ(Hex(serial), row.expectedSerial) << row.name;
        card->DisconnectAndResetCard();
        emulator->Remove(Reader);
    }
}

// Compares the complete traffic of two detections, so a command added, dropped or moved in
// detection makes this test fail.
TEST_F(Norvapas2Detection, SelectsTheApplicationOnlyWhenTheObjectDirectoryIsNotThere)
{
    // 3C is the length byte of the command, 60 in decimal, and the host statement follows it. A
    // statement of another size would need another byte here.
    const std::string host = "3C" + Hex(Prynn23Card::GetHostStatement());
    // To an applet found selected the host statement goes without an exchange.
    const std::string statement = "00DA0100" + host;
    // Selects file 5031, the PKCS#15 object directory, and asks for no data back. Whether this
    // succeeds decides if the application has to be selected by name.
    const std::string selectOdf = "00A4000C025031";
    const std::vector<std::string> reads = {"00CA010008", "00CA01010A", "00CA010500"};
    CardEmu::MakerAppletIdentity identity = Identity();
    ASSERT_NE(Recognise(identity), nullptr);
    // The applet is not selected yet, so the 5031 selection fails. Detection then selects the
    // PKCS#15 application by its identifier, sends the host statement with a trailing 00 length
    // byte, and returns to the master file 3F00 before the reads.
    std::vector<std::string> expected = {selectOdf, "00A404000CA000000063504B43532D313500",
                                         "00DA0100" + host + "00", "00A4000C023F00"};
    expected.insert(expected.end(), reads.begin(), reads.end());
    EXPECT_EQ(Received(), expected) << "no PIN-policy probe, no model look-up";
    card->DisconnectAndResetCard();
    emulator->Remove(Reader);

    // Now the applet is already selected when the card powers on, so the 5031 selection succeeds.
    // Both the selection by name and the one of 3F00 fall away, and the statement goes without the
    // trailing 00.
    identity.defaultSelected = true;
    ASSERT_NE(Recognise(identity), nullptr);
    expected = {selectOdf, statement};
    expected.insert(expected.end(), reads.begin(), reads.end());
    EXPECT_EQ(Received(), expected);
}

// The lists read as 01, a length, then one entry 02 01 per PIN reference. 0103020103 names
// reference 3, the user, and 0106020103020102 names 3 and then 2, the SO, with the length grown
// from 3 to 6.
TEST_F(Norvapas2Detection, ListsFromTheFamilysReferencesAndPinsPlainWhateverTheBits)
{
    CardEmu::MakerAppletIdentity identity = Identity();
    // The last byte 06 is 0000 0110, so bits 21 and 22 are set. The family must ignore both when
    // it verifies a PIN.
    identity.platform.capabilities = CardEmu::FromHex("0304000000 06"); // offered and required
    ASSERT_NE(Recognise(identity), nullptr);
    // A multi-factor condition of the card's own changes nothing.
    card->GetCapabilities()->SetMultiFactorInfo(H("040102"));
    EXPECT_EQ(Hex(jc2::UserList(card.get())), "0103020103");
    EXPECT_EQ(Hex(jc2::SoOrUserList(card.get())), "0106020103020102") << "user first";
    EXPECT_EQ(Hex(jc2::SoList(card.get())), "0103020102");

    // Drops the detection traffic, so that what Received returns below comes from VerifyPIN alone.
    emulated->ClearReceivedCommands();
    // Reference 3, padded to 15 bytes with 00: the four digits 31 32 33 34 are followed by eleven
    // 00 bytes, and the length byte is 0F. The result is not looked at, since the test is about
    // the bytes sent.
    card->VerifyPIN(3, 15, CBinString("1234"), 0x00, false);
    const std::vector<std::string> sent = Received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "002000030F313233340000000000000000000000") << "plain, not wrapped";
    // 80 50 is INITIALIZE UPDATE, the command that starts a GlobalPlatform secure channel. It must
    // not turn up before the PIN either.
    for (const std::string& apdu : sent)
        EXPECT_NE(apdu.substr(0, 4), "8050") << "no secure channel opened";
}

TEST(Norvapas2Capabilities, FixedAnswers)
{
    // Constructed directly, with no card and no detection, so the answers below are those the
    // class gives before capability bits have been read.
    CNorvaPas2CardCapabilities caps;
    using Query = std::pair<const char*, std::function<bool(CCardCapabilities&)>>;
    // Each query is paired with its name, because a failure inside the loop would otherwise not
    // show which answer was wrong.
    const Query yes[] = {
        {"IsCardRecognized", [](CCardCapabilities& c) { return c.IsCardRecognized(); }},
        {"IsAppletBasedCard", [](CCardCapabilities& c) { return c.IsAppletBasedCard(); }},
        {"HasDynamicKeyAllocation", [](CCardCapabilities& c) { return c.HasDynamicKeyAllocation(); }},
        {"HasDynamicSpaceAllocation", [](CCardCapabilities& c) { return c.HasDynamicSpaceAllocation(); }},
        {"CanSignRipemd160Rsa9796Dinsig",
         [](CCardCapabilities& c) { return c.CanSignRipemd160Rsa9796Dinsig(); }}};
    const Query no[] = {
        {"HasPinExpiration", [](CCardCapabilities& c) { return c.HasPinExpiration(); }},
        {"HasGlobalPin", [](CCardCapabilities& c) { return c.HasGlobalPin(); }},
        {"HasDefaultPIN", [](CCardCapabilities& c) { return c.HasDefaultPIN(); }},
        {"HasRawCipher", [](CCardCapabilities& c) { return c.HasRawCipher(); }},
        {"HasPublicKeyOperations", [](CCardCapabilities& c) { return c.HasPublicKeyOperations(); }},
        {"HasLogicalChannels", [](CCardCapabilities& c) { return c.HasLogicalChannels(); }},
        {"HasKeyUpdateRSACRT", [](CCardCapabilities& c) { return c.HasKeyUpdateRSACRT(); }},
        {"HasKeyUpdateRSA", [](CCardCapabilities& c) { return c.HasKeyUpdateRSA(); }},
        {"HasOnCardKeyUnwrap", [](CCardCapabilities& c) { return c.HasOnCardKeyUnwrap(); }},
        {"HasOnCardKeyWrap", [](CCardCapabilities& c) { return c.HasOnCardKeyWrap(); }},
        {"HasOnCardKeyPairing", [](CCardCapabilities& c) { return c.HasOnCardKeyPairing(); }},
        {"HasAuthenticationObjectsInMF",
         [](CCardCapabilities& c) { return c.HasAuthenticationObjectsInMF(); }},
        {"MarksPublicCertificatesAsPrivate",
         [](CCardCapabilities& c) { return c.MarksPublicCertificatesAsPrivate(); }},
        {"NeedsDataObjectDirectoryFileReloadAfterSuccesfulAuthentication", [](CCardCapabilities& c)
         { return c.NeedsDataObjectDirectoryFileReloadAfterSuccesfulAuthentication(); }},
        {"RequiresSecureChannelForFileCreation",
         [](CCardCapabilities& c) { return c.RequiresSecureChannelForFileCreation(); }},
        {"HasFormat2PINblock", [](CCardCapabilities& c) { return c.HasFormat2PINblock(); }},
        {"IsSMOptional", [](CCardCapabilities& c) { return c.IsSMOptional(); }},
        {"IsSMMandantory", [](CCardCapabilities& c) { return c.IsSMMandantory(); }},
        {"HasRawDESSupport", [](CCardCapabilities& c) { return c.HasRawDESSupport(); }}};
    for (const Query& q : yes)
        EXPECT_TRUE(q.second(caps)) << q.first;
    for (const Query& q : no)
        EXPECT_FALSE(q.second(caps)) << q.first;
    EXPECT_EQ(Hex(CNorvaPas2CardCapabilities::FixedCardInfo()), FixedInfo);
}

// The command set over a scripted card: what an update sends.
TEST(Norvapas2Commands, TheIssuersFilesAreNeverWritten)
{
    // 3FFF stands for the current directory in an ISO 7816-4 path. The path ends in 5032 but does
    // not start with it, so the write goes through.
    const uint16_t tokenInfoBelowCurrent[] = {0x3FFF, 0x5032};
    // Here 5032 comes first and 4404 after it, and the write is still withheld. The two paths
    // together show that the first identifier decides.
    const uint16_t tokenInfoFirst[] = {0x5032, 0x4404};
    // A nonzero second argument of the path goes out as a short file identifier, with 80 added: 4
    // gives 00D684 and 9 gives 00D689, without a selection. With 0 the file is selected first, and
    // 3F00 is selected again afterwards. AODF and SKDF have short identifiers too, and are
    // withheld all the same.
    const struct
    {
        const char* name;
        BlockPath path;
        CBinString data;
        // The complete expected traffic. An empty list means that nothing at all may reach the
        // card, not even a selection.
        std::vector<std::string> apdus;
    } rows[] = {
        {"TokenInfo", BlockPath(0x5032, 0, 0, 4), H("CAFE0123"), {}},
        {"TokenInfo with more data than the path holds", BlockPath(0x5032, 0, 0, 2), H("CAFE0123"), {}},
        {"TokenInfo first in a longer path", BlockPath(tokenInfoFirst, 2, 0, 0, 4), H("CAFE0123"), {}},
        {"AODF", BlockPath(0x4408, 8, 0, 4), H("CAFE0123"), {}},
        {"SKDF", BlockPath(0x4403, 3, 0, 4), H("CAFE0123"), {}},
        {"3FFF/5032 is another file",
         BlockPath(tokenInfoBelowCurrent, 2, 0, 0, 4),
         H("CAFE0123"),
         {"00A4000C025032", "00D6000004CAFE0123", "00A4000C023F00"}},
        {"CDF", BlockPath(0x4404, 4, 0, 4), H("CAFE0123"), {"00D6840004CAFE0123"}},
        {"key import buffer, plain", BlockPath(0xAE09, 9, 0, 4), H("CAFE0123"), {"00D6890004CAFE0123"}},
    };
    for (const auto& row : rows)
    {
        // A new scripted card for each row, so Sent holds the commands of that row only.
        ScriptedCard scripted;
        ASSERT_TRUE(scripted.Connected());
        CIntrusivePtr<CCardCommands> commands = CNorvapas2CommandsFactoryFunction(
            nullptr, scripted.Transport(), CIntrusivePtr<CCardCapabilities>(new CNorvaPas2CardCapabilities));
        // Withheld writes return 0 just like real ones. Callers updating these files carry on as
        // usual, so a 0 from here does not prove that the card was written.
        EXPECT_EQ(commands->UpdateBinary(row.path, row.data, false), 0u) << row.name;
        EXPECT_EQ(scripted.Sent(), row.apdus) << row.name;
    }
}
} // namespace

} // namespace norvapas2_test
