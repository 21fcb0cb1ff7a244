// The Telmarpas2 profile (card type 78) on the wire: recognition by the
// historical bytes, what detection makes of the card's answers, the card's own
// file identifiers, the refused writes, and the signature PIN asked before
// every use of key 2.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppletStatement.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "CredentialRecords.h"
#include "DefaultCommands.h"
#include "EmulatedCardTest.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "P15Generators.h"
#include "PcscTestSupport.h"
#include "ScriptedAnswers.h"
#include "Telmarpas2.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace telmarpas2_test
{

using namespace TarskCard;
using CardEmu::Bytes;
using cardtest::Fill;
using cardtest::H;
using Prynn23Card::CPrynn23Smartcard;
using transporttest::Hex;
using transporttest::ToBytes;

namespace
{
// Runs the type 78 profile against an emulated card and judges it by the APDUs that reach the link
// as well as by return values. The fixture builds an emulated applet, gives it an ATR that the
// recogniser accepts, lets detection choose the command class, and then arms a shared script that
// records commands and supplies answers by instruction byte. Tests clear that record before a step
// and read it back afterwards, so a refused operation can be shown to have sent nothing.
// Recognition and PIN padding need no card and are tested by direct calls.
const char* const Reader = "Telmarpas2 Reader 0";

// An ATR of protocol T=0 whose historical bytes are the text.
Bytes AtrWith(const std::string& historical)
{
    // The second ATR byte holds the number of historical bytes in its low four bits and flags for
    // interface bytes in its high four. The text must therefore stay at 15 characters or fewer:
    // nine give 3B 09 and then the text, while sixteen would read as a flag and a count of zero.
    // With T=0 alone no check byte follows.
    Bytes atr{0x3B, static_cast<unsigned char>(historical.size())};
    atr.insert(atr.end(), historical.begin(), historical.end());
    return atr;
}

// Answers each PIN entry from its list and counts the entries.
struct ScriptedAuthenticator : CCredentialAuthenticator
{
    // Consumed from the front, one per PIN entry; once the list is empty every further entry
    // succeeds.
    std::deque<RV> answers;
    std::vector<unsigned char> refs;
    std::vector<unsigned long> lengths;
    std::vector<std::string> labels;
    // Must be set before the first entry if labels are to be checked; without it an empty label is
    // recorded.
    CIntrusivePtr<CTransportAPDU> transport;

    RV AuthenticateCredential(unsigned char keyRef, unsigned long length, const void* pin) override
    {
        refs.push_back(keyRef);
        // A PIN handed over by the caller is recorded as 0xFFFF, so a test that expects length 15
        // also proves that the PIN was left for the authenticator to obtain.
        lengths.push_back(pin == nullptr ? length : 0xFFFF);
        // The label is read during the call, because what matters is what a dialog opened at this
        // moment would show.
        const CBinString label = transport ? transport->GetCardLabel() : CBinString();
        const unsigned char* p = label;
        labels.push_back(std::string(reinterpret_cast<const char*>(p), label.Length()));
        if (answers.empty())
            return RV_OK;
        const RV rv = answers.front();
        answers.pop_front();
        return rv;
    }
};

// The match is on the whole text: the rows include one character too few, one too many, a wrong
// last digit and no text at all. A rejected card yields a null pointer, not an object that reports
// itself unrecognised.
TEST(Telmarpas2Recognition, OnlyTheTwoNineCharacterTextsAreTheCard)
{
    const struct
    {
        const char* historical;
        bool card;
    } rows[] = {
        {"952850131", true},  {"952850132", true},   {"95285013", false},
        {"952850133", false}, {"9528501310", false}, {"", false},
    };
    for (const auto& row : rows)
    {
        CIntrusivePtr<CCardCapabilities> capabilities =
            CTelmarpas2CardCapabilitiesFactoryFunction(CBinString(row.historical), nullptr);
        EXPECT_EQ(capabilities.get() != nullptr, row.card) << row.historical;
        if (capabilities)
        {
            EXPECT_EQ(capabilities->GetCardType(), 78) << row.historical;
            EXPECT_TRUE(capabilities->IsCardRecognized());
            EXPECT_TRUE(capabilities->HasDynamicSpaceAllocation());
            EXPECT_TRUE(capabilities->MarksPublicCertificatesAsPrivate());
            EXPECT_FALSE(capabilities->HasKeyUpdateRSACRT());
            EXPECT_FALSE(capabilities->HasOnCardKeyWrap());
            EXPECT_FALSE(capabilities->HasDynamicKeyAllocation());
        }
    }
    // Registered for type 78, before the catch-all that takes any card.
    EXPECT_EQ(CCardCommands::Registry().Find(78), CTelmarpas2CommandsFactoryFunction);
    // All three registries are checked because each is looked up by the card type separately; a
    // missing entry in one would leave type 78 with only part of its profile.
    EXPECT_EQ(CCardAuthentication::Registry().Find(78), CCardAuthenticationTelmarpas2FactoryFunction);
    EXPECT_EQ(CCardCapabilities::Registry().Find(78), CTelmarpas2CardCapabilitiesFactoryFunction);
}

class Telmarpas2Card : public cardtest::EmulatedCardTest<>
{
  protected:
    Telmarpas2Card() : EmulatedCardTest(Reader) {}

    // The order matters. The responder is set and the card object made before the emulated card is
    // inserted, and the script is armed only after RequestCard has finished, so a test's script
    // starts after detection. Options must be complete on entry, since the applet is built from
    // them here.
    void Start(CardEmu::Jc2Options options)
    {
        pcsctest::UsePrivateRegistry();
        // Being static, the registration runs once in the process although several tests call
        // Start; the assertion then checks the stored result in each of them.
        static const bool registered =
            cardtest::Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
            cardtest::Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction);
        ASSERT_TRUE(registered);
        UseEmulator();
        // The lambda holds its own shared pointer, so the script stays alive as long as the
        // responder does, whatever happens to the fixture.
        auto answers = script;
        emulator->SetResponder([answers](const Bytes& apdu) { return answers->Answer(apdu); });
        MakeCard();
        std::shared_ptr<CardEmu::Card> emulated = CardEmu::MakeJc2Card(
            ToBytes(Prynn23Card::GetAppletStatement()), ToBytes(Prynn23Card::GetHostStatement()), options);
        emulated->SetAtr(AtrWith("952850131"));
        emulator->Insert(Reader, emulated);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
        ASSERT_EQ(card->GetCapabilities()->GetCardType(), 78);
        commands = card->GetCommands();
        ASSERT_NE(dynamic_cast<CTelmarpas2Commands*>(commands.get()), nullptr);
        script->armed = true;
    }
    // The commands and the card are released before the default link is put back, so they are gone
    // by the time the emulator is replaced. Testing the emulator as well as the previous link
    // covers a run where there was no earlier link: the default is then reset to null.
    void TearDown() override
    {
        commands = nullptr;
        card.reset();
        if (previous || emulator)
            CTransportLink::ReplaceDefault(previous);
    }
    // Returns copies in the order sent, so back() is the latest command with that instruction. It
    // reads the second byte unchecked and so relies on recorded commands having at least two
    // bytes.
    std::vector<Bytes> Sent(unsigned char ins) const
    {
        std::vector<Bytes> out;
        for (const Bytes& apdu : script->seen)
            if (apdu[1] == ins)
                out.push_back(apdu);
        return out;
    }

    std::shared_ptr<profiletest::Answers> script = std::make_shared<profiletest::Answers>();
    CIntrusivePtr<CCardCommands> commands;
};

TEST_F(Telmarpas2Card, DetectionKeepsTheCardsIdentityAndLeavesSecureMessagingOff)
{
    CardEmu::Jc2Options options;
    // Ten bytes, counted from zero: byte 4 is 02, whose top bit is clear, and byte 9 is 00, the
    // one expected to change.
    options.cardInfo = CardEmu::FromHex("00 00 19 C1 02 00 00 0D 00 00");
    options.capabilityBits = {16, 21, 22};
    Start(options);
    CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    CBinString info, serial;
    ASSERT_EQ(capabilities->GetCardInfo(info), RV_OK);
    // Byte 4's top bit clear: byte 9 becomes C0.
    EXPECT_EQ(Hex(ToBytes(info)), "000019C10200000D00C0");
    EXPECT_EQ(capabilities->GetSerialNumber(serial), RV_OK);
    EXPECT_EQ(serial.Length(), 8u);
    EXPECT_TRUE(capabilities->HasSHA2());
    EXPECT_FALSE(capabilities->IsSMOptional());
    EXPECT_FALSE(capabilities->IsSMMandantory());
}

TEST_F(Telmarpas2Card, ShortCardInformationIsAbsent)
{
    CardEmu::Jc2Options options;
    // Nine bytes, one short of the ten in the previous test. The return code is left unchecked;
    // the rule tested is that the caller gets an empty value instead of a truncated one.
    options.cardInfo = CardEmu::FromHex("00 00 19 C1 82 00 00 0D 00");
    Start(options);
    CBinString info;
    card->GetCapabilities()->GetCardInfo(info);
    EXPECT_EQ(info.Length(), 0u);
}

TEST_F(Telmarpas2Card, FilesAreSelectedByTheCardsIdentifiersAndNothingIsWritten)
{
    Start(CardEmu::Jc2Options());
    const struct
    {
        unsigned short requested, selected;
    } rows[] = {{0x4400, 0x4000}, {0x4401, 0x4400}, {0x4404, 0x4100}, {0x8404, 0x4200},
                {0x4407, 0x4500}, {0x4408, 0x4300}, {0x4300, 0x4300}, {0x5031, 0x5031}};
    for (const auto& row : rows)
    {
        unsigned long size = 0;
        // The result is ignored because only the SELECT sent is of interest. Its file identifier
        // follows the five header bytes, high byte first, at positions 5 and 6.
        commands->SelectEF(row.requested, size);
        ASSERT_FALSE(Sent(0xA4).empty());
        const Bytes select = Sent(0xA4).back();
        ASSERT_GE(select.size(), 7u);
        EXPECT_EQ((select[5] << 8) | select[6], row.selected) << std::hex << row.requested;
    }

    // Cleared so that the later emptiness check covers the four writes alone. It rules out a
    // SELECT as well as an UPDATE BINARY: the decision is made from the path, before any command
    // goes out. The first two rows report success all the same, and the path of three identifiers
    // is refused although it also ends in 4300.
    script->seen.clear();
    const uint16_t deep[] = {0x3F00, 0x5015, 0x4300};
    const struct
    {
        const char* name;
        BlockPath path;
        RV rv;
    } writes[] = {
        {"public object space", BlockPath(0x4300, 0), RV_OK},
        {"authentication objects", BlockPath(0x4408, 0), RV_OK},
        {"three identifiers", BlockPath(deep, 3, 0, 0, 4), RV_CARD_ERROR},
        {"token information", BlockPath(0x5032, 0), RV_CARD_ERROR},
    };
    for (const auto& w : writes)
        EXPECT_EQ(commands->UpdateBinary(w.path, H("01020304"), false), w.rv) << w.name;
    EXPECT_TRUE(script->seen.empty());

    // Certificate files are read from their start, the blocks after the first following on from
    // there; other files from the offset asked.
    const struct
    {
        unsigned short fid;
        unsigned offset;
        // The order of the rows is part of the test. For 4503 the starting offset 20 is taken off
        // each block: 228 goes out as 208 and 436 as 416. For 45FF a first read at 20 goes out as
        // 0, but after a read at 0 the same request goes out as 20. 4600 is not shifted.
        unsigned sent;
    } reads[] = {{0x4503, 20, 0}, {0x4503, 228, 208}, {0x4503, 436, 416}, {0x45FF, 20, 0},
                 {0x45FF, 0, 0},  {0x45FF, 20, 20},   {0x4600, 20, 20},   {0x4600, 228, 228}};
    for (const auto& r : reads)
    {
        script->byIns[0xB0] = {"0102 9000"};
        CBinString out;
        commands->ReadBinary(BlockPath(r.fid, 0, r.offset, 2), out, true);
        ASSERT_FALSE(Sent(0xB0).empty());
        const Bytes sent = Sent(0xB0).back();
        // READ BINARY carries its offset in P1 and P2, high byte first, so 208 appears as 00 D0.
        EXPECT_EQ(r.sent, static_cast<unsigned>(sent[2] << 8 | sent[3]))
            << std::hex << r.fid << " at " << r.offset;
    }
}

TEST_F(Telmarpas2Card, KeyTwoIsUsedOnlyAfterTheSignaturePinEachTime)
{
    Start(CardEmu::Jc2Options());
    const CBinString tokenInfo = GenerateTokenInfo(H("0102030405060708"), CBinString("Telmar Card"), false);
    ScriptedAuthenticator authenticator;
    authenticator.transport = card->GetTransport();
    // The script is disarmed while the lock is taken, so that locking stays outside the scripted
    // exchange, and armed again for the signatures.
    script->armed = false;
    ASSERT_EQ(card->LockCardAccess(true, true, &authenticator), RV_OK);
    script->armed = true;

    // A SHA-1 DigestInfo: 15 bytes of header, ending in 04 14 for a 20-byte string, followed by 20
    // bytes of AA, 35 bytes in all.
    const std::string digestInfo = "3021300906052B0E03021A05000414" + std::string(40, 'A');
    const struct
    {
        const char* name;
        unsigned char key;
        std::deque<RV> answers;
        size_t entries;
        bool signs;
    } rows[] = {
        {"key 1 asks nothing", 1, {}, 0, true},
        {"right PIN", 2, {RV_OK}, 1, true},
        {"wrong, then right", 2, {RV_PIN_INCORRECT, RV_OK}, 2, true},
        {"cancelled", 2, {19}, 1, false},
        {"blocked", 2, {RV_AUTH_BLOCKED}, 1, false},
        {"no such PIN", 2, {RV_DATA_NOT_FOUND}, 1, false},
    };
    for (const auto& row : rows)
    {
        script->seen.clear();
        // The token information answers the file read from which the label is taken. The signature
        // answer is 256 hex digits, that is 128 bytes, and then the success status.
        script->byIns[0xB0] = {Hex(ToBytes(tokenInfo)) + "9000"};
        script->byIns[0x2A] = {std::string(256, '5') + "9000"};
        authenticator.answers = row.answers;
        authenticator.refs.clear();
        authenticator.labels.clear();
        authenticator.lengths.clear();
        CBinString signature;
        EXPECT_EQ(commands->SignPKCS(row.key, H(digestInfo), signature), row.signs) << row.name;
        EXPECT_EQ(authenticator.refs.size(), row.entries) << row.name;
        for (size_t i = 0; i < authenticator.refs.size(); ++i)
        {
            EXPECT_EQ(authenticator.refs[i], 3) << row.name;
            EXPECT_EQ(authenticator.lengths[i], 15u) << row.name;
            // The dialog shows the token's label.
            EXPECT_EQ(authenticator.labels[i], "Telmar Card") << row.name;
        }
        EXPECT_EQ(Sent(0x2A).size(), row.signs ? 1u : 0u) << row.name;
        if (!row.signs)
        {
            // Instruction 22 sets up the security environment. Its absence shows that the PIN is
            // asked before the key is even prepared, not just before the signature command.
            EXPECT_TRUE(Sent(0x22).empty()) << row.name;
        }
    }

    // Every other private-key use of key 2 asks too: one entry per use.
    const struct
    {
        const char* name;
        std::function<bool(CBinString&)> use;
    } uses[] = {
        {"stored SHA-1 hash", [&](CBinString& out) { return commands->SignSHA1PKCSNoData(2, out); }},
        {"raw", [&](CBinString& out) { return commands->SignRaw(2, Fill(128, 1), out); }},
        {"decryption", [&](CBinString& out) { return commands->RSADecryptPKCS(2, Fill(128, 1), out); }},
    };
    for (const auto& u : uses)
    {
        script->seen.clear();
        script->byIns[0xB0] = {Hex(ToBytes(tokenInfo)) + "9000"};
        authenticator.refs.clear();
        // One refusal is enough here: a single entry and no 2A command prove that the operation
        // asked first and stopped on the answer.
        authenticator.answers = {19};
        CBinString out;
        EXPECT_FALSE(u.use(out)) << u.name;
        EXPECT_EQ(authenticator.refs.size(), 1u) << u.name;
        EXPECT_TRUE(Sent(0x2A).empty()) << u.name;
    }
    // Pairs with LockCardAccess above, while the authenticator passed to it is still in scope.
    card->UnlockCardAccess(false);
}

TEST(Telmarpas2Authentication, PinEntryAsksForAtLeastFiveCharacters)
{
    // Stands in for the reader and keeps what it is given, so the padding and the limits can be
    // checked without a card. The PIN information is copied because the pointer is only known to
    // be valid during the call.
    struct Device : CAuthenticationDevice
    {
        Device() : CAuthenticationDevice(nullptr, nullptr) {}
        CIntrusivePtr<CTransportRetVal> VerifyPin(unsigned long h, const CBinString& b,
                                                  struct_pin_info* i) override
        {
            header = h;
            body = b;
            info = *i;
            return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(0, 0x9000));
        }
        unsigned long header = 0;
        CBinString body;
        struct_pin_info info;
    };
    CCardAuthenticationTelmarpas2 authentication(nullptr);
    CIntrusivePtr<Device> device(new Device);
    const unsigned char pin[] = {'1', '2', '3', '4', '5'};
    authentication.VerifyPin(device, 2, 15, 0x00, pin, sizeof pin);
    // The four header bytes in one number: class 00, instruction 20 (VERIFY), P1 00 and P2 02, the
    // PIN reference passed in.
    EXPECT_EQ(device->header, 0x00200002u);
    // Five digits followed by ten zero bytes. The literal is 16 bytes long and is cut to the 15
    // asked for.
    EXPECT_EQ(device->body, H("31323334350000000000000000000000").SubStr(0, 15));
    EXPECT_EQ(device->info.minLength, 5u);
    EXPECT_EQ(device->info.maxLength, 15u);
    // Without a PIN the body is padding alone, here eight bytes of FF, and the minimum of five
    // still applies. The cast is there because FF does not fit a signed char.
    authentication.VerifyPin(device, 3, 8, static_cast<char>(0xFF));
    EXPECT_EQ(device->body, Fill(8, 0xFF));
    EXPECT_EQ(device->info.minLength, 5u);
}
} // namespace

} // namespace telmarpas2_test
