// The Java Card v2 command set, authentication and access-control lists on the
// wire: each operation against the exact APDU bytes it sends and its result,
// with the applet offering no secure messaging, offering it, and requiring it.
// Without the Java Card support library a command the rule secures fails (21)
// and nothing goes out in plain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ACList.h"
#include "AppletStatement.h"
#include "CardAuthenticationJavaCardV2.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "ScriptedCard.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace jc2commands_test
{

using namespace TarskCard;
using cardtest::Fill;
using cardtest::H;
using cardtest::Hex;
using cardtest::NoBlanks;
using cardtest::Repeat;
using cardtest::ScriptedCard;

namespace
{
// The enumerators double as indexes: kSmNames, Row::outcome and the secured arrays further down
// are read with them, so their order and the count of three must change together.
enum Sm
{
    SmNone,
    SmOffered,
    SmRequired,
};
// Indexed by Sm. The text also becomes a suffix of the generated test names, so it may hold only
// letters, digits and underscores.
const char* const kSmNames[] = {"SmNone", "SmOffered", "SmRequired"};

// The applet's capability bits: PIN policies, optionally even INS bytes only,
// and secure messaging offered (21) or required (22).
CIntrusivePtr<CCardCapabilities> Capabilities(Sm sm, bool evenIns = false)
{
    CIntrusivePtr<CJavaCardCapabilities> caps(new CJavaCardCapabilities);
    // Laid out as a DER BIT STRING: tag 03, length 04, no unused bits, then three bytes of flags
    // counted from the most significant bit. The flags start at bits[3], so 0x02 in bits[4] is bit
    // 14, and 0x04 and 0x02 in bits[5] are bits 16+5=21 and 16+6=22.
    unsigned char bits[] = {0x03, 0x04, 0x00, 0x00, 0x02, 0x00};
    // Bit 13, added to the bit 14 already set in the same byte, which makes it 0x06.
    if (evenIns)
        bits[4] |= 0x04;
    // Offered and required set different bits and never both, so a required case does not also
    // announce bit 21.
    if (sm == SmOffered)
        bits[5] |= 0x04;
    if (sm == SmRequired)
        bits[5] |= 0x02;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(caps->ApplyCapabilityBits(CBinString(bits, sizeof bits)));
    return CIntrusivePtr<CCardCapabilities>(caps.get());
}

// Runs one command and gives back its return value. An operation that produces data writes it as
// hex into out; the others leave the string empty.
typedef std::function<RV(CJavaCardV2Commands&, std::string& out)> Operation;

// One expectation per secure-messaging setting.
struct Outcome
{
    // Hex, one string for each command in the order sent. Blanks are only for reading and are
    // stripped before the comparison. An empty list demands that nothing reaches the card.
    std::vector<std::string> apdus;
    RV rv;
    std::string out = "-"; // "-": not checked
};

struct Row
{
    // Becomes part of the generated test name, so it must be unique in the table and a valid
    // identifier.
    const char* name;
    Operation op;
    std::vector<std::string> answers; // scripted answers; 9000 after them
    // Read with the Sm value as index, so a row must list its outcomes in exactly this order; a
    // forgotten one would be value-initialised or fail to compile rather than be reported by name.
    Outcome outcome[3];               // none, offered, required
    // Kept last with a default so that a row leaves it out unless it needs the even-INS applet, as
    // the expiry row expecting 80160002 does.
    bool evenIns = false;
};

struct Case
{
    // Points into kRows, which lives as long as the program, so copying a Case is cheap and the
    // pointer stays valid.
    const Row* row;
    Sm sm;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the parameter would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.row->name << "/" << kSmNames[c.sm];
}

// The same bytes whatever the setting.
Outcome Same(std::vector<std::string> apdus, RV rv, std::string out = "-")
{
    // Builds a single outcome. A row still has to state one for each setting, so a command that is
    // never secured repeats the call three times, while a secured one pairs it with
    // kUnsentNoLibrary.
    return Outcome{std::move(apdus), rv, std::move(out)};
}

// Secured: refused unsent without the support library.
const Outcome kUnsentNoLibrary{{}, RV_NO_JAVACARD_LIBRARY};

// Takes the bytes from the applet statement itself, but the rows spell out its length: 4D in the
// SELECT that echoes it as an AID. A statement of any size but 77 bytes fails that row.
std::string StatementHex()
{
    return Hex(Prynn23Card::GetAppletStatement());
}

// The PUT DATA rows give the length as 3C, so they hold only while the host statement is 60 bytes.
std::string HostHex()
{
    return Hex(Prynn23Card::GetHostStatement());
}

// A path through two files, for the row that tests the offset limit.
const uint16_t kTwoFiles[] = {0x5015, 0x4401};

// The PKCS#15 application identifier, 12 bytes long, hence the 0C in the SELECT below.
const std::string kPkcs15 = "A000000063504B43532D3135";
// Selection by name (P1 04), with a trailing 00 asking for whatever the applet returns. Strings at
// this scope are initialised in order of definition, so this must stay after kPkcs15 and before
// kRows, which copies it.
const std::string kSelectPkcs15 = "00A40400 0C " + kPkcs15 + " 00";

// Long writes go out in pieces of 128 bytes. For the 300-byte update the first piece names the
// file in P1, 80 plus short identifier 9 giving 89, with offset 0; the next ones carry the offset
// alone, 0080 and 0100, and the last holds 300-256=44 bytes (2C). The crypto input buffer works
// likewise from FF00, where 256 bytes fill exactly two pieces and 257 are refused before the first
// goes out.
const Row kRows[] = {
    // Selection: the statement exchange.
    {"SelectAnsweredByTheStatementSendsTheHostStatement",
     [](CJavaCardV2Commands& c, std::string&) { return c.SelectAID(H(kPkcs15)); },
     {StatementHex() + "9000", "F044554E564A4301 9000"},
     {Same({kSelectPkcs15, "00DA0100 3C " + HostHex() + " 00"}, 0),
      Same({kSelectPkcs15, "00DA0100 3C " + HostHex() + " 00"}, 0),
      Same({kSelectPkcs15, "00DA0100 3C " + HostHex() + " 00"}, 0)}},
    {"SelectRefusedHostStatementFailsTheSelection",
     [](CJavaCardV2Commands& c, std::string&) { return c.SelectAID(H(kPkcs15)); },
     {StatementHex() + "9000", "6982"},
     {Same({kSelectPkcs15, "00DA0100 3C " + HostHex() + " 00"}, RV_SECURITY_STATUS),
      Same({kSelectPkcs15, "00DA0100 3C " + HostHex() + " 00"}, RV_SECURITY_STATUS),
      Same({kSelectPkcs15, "00DA0100 3C " + HostHex() + " 00"}, RV_SECURITY_STATUS)}},
    {"SelectAnsweredWithAnFciIsComplete",
     [](CJavaCardV2Commands& c, std::string&) { return c.SelectAID(H(kPkcs15)); },
     {"6F03 820138 9000"},
     {Same({kSelectPkcs15}, 0), Same({kSelectPkcs15}, 0), Same({kSelectPkcs15}, 0)}},
    {"SelectWithAnEmptyAnswerIsComplete",
     [](CJavaCardV2Commands& c, std::string&) { return c.SelectAID(H(kPkcs15)); },
     {"9000"},
     {Same({kSelectPkcs15}, 0), Same({kSelectPkcs15}, 0), Same({kSelectPkcs15}, 0)}},
    {"SelectOtherAnswerIsTheApplicationToSelect",
     [](CJavaCardV2Commands& c, std::string&) { return c.SelectAID(H(kPkcs15)); },
     {"F044554E564A4301 9000"},
     {Same({kSelectPkcs15, "00A40400 08 F044554E564A4301 00"}, 0),
      Same({kSelectPkcs15, "00A40400 08 F044554E564A4301 00"}, 0),
      Same({kSelectPkcs15, "00A40400 08 F044554E564A4301 00"}, 0)}},
    {"SelectStatementWrongInOneByteIsTakenAsAnAid",
     [](CJavaCardV2Commands& c, std::string&) { return c.SelectAID(H(kPkcs15)); },
     {"00" + StatementHex().substr(2) + "9000"},
     {Same({kSelectPkcs15, "00A40400 4D 00" + StatementHex().substr(2) + " 00"}, 0),
      Same({kSelectPkcs15, "00A40400 4D 00" + StatementHex().substr(2) + " 00"}, 0),
      Same({kSelectPkcs15, "00A40400 4D 00" + StatementHex().substr(2) + " 00"}, 0)}},

    // PINs.
    {"VerifyPadsTheFourBytePinToEight",
     [](CJavaCardV2Commands& c, std::string&) { return c.VerifyPIN(2, 8, CBinString("1234"), 0); },
     {},
     {Same({"00200002 08 3132333400000000"}, 0), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"VerifyWithoutPadLengthSendsThePinAlone",
     [](CJavaCardV2Commands& c, std::string&) { return c.VerifyPIN(2, 0, CBinString("1234"), 0); },
     {},
     {Same({"00200002 04 31323334"}, 0), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"VerifyCutsATenBytePinToEight",
     [](CJavaCardV2Commands& c, std::string&) { return c.VerifyPIN(2, 8, CBinString("1234567890"), 0); },
     {},
     {Same({"00200002 08 3132333435363738"}, 0), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"VerifyOfAnEmptyPinIsRefusedUnsent",
     [](CJavaCardV2Commands& c, std::string&) { return c.VerifyPIN(2, 0, CBinString(), 0); },
     {},
     {Same({}, RV_NOTHING_TO_SEND), Same({}, RV_NOTHING_TO_SEND), Same({}, RV_NOTHING_TO_SEND)}},
    {"VerifyWrongPinWithTriesLeft",
     [](CJavaCardV2Commands& c, std::string&) { return c.VerifyPIN(2, 8, CBinString("9999"), 0); },
     {"63C2"},
     {Same({"00200002 08 3939393900000000"}, RV_PIN_INCORRECT), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"VerifyBlocked",
     [](CJavaCardV2Commands& c, std::string&) { return c.VerifyPIN(2, 8, CBinString("9999"), 0); },
     {"6983"},
     {Same({"00200002 08 3939393900000000"}, RV_AUTH_BLOCKED), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"VerifyWrongLength",
     [](CJavaCardV2Commands& c, std::string&) { return c.VerifyPIN(2, 8, CBinString("9999"), 0); },
     {"6700"},
     {Same({"00200002 08 3939393900000000"}, RV_PIN_WRONG_LENGTH), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"ChangeWithoutPadLengthSendsBothBackToBack",
     [](CJavaCardV2Commands& c, std::string&)
     { return c.ChangePIN(2, 0, CBinString("1234"), 0, CBinString("56789"), 0, false); },
     {},
     {Same({"00240002 09 313233343536373839"}, 0), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"ChangePadsEachWithItsOwnByte",
     [](CJavaCardV2Commands& c, std::string&)
     { return c.ChangePIN(1, 8, CBinString("1234"), 0, CBinString("5678"), static_cast<char>(0xFF), false); },
     {},
     {Same({"00240001 10 3132333400000000 35363738FFFFFFFF"}, 0), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"ChangeOfEmptyPinsIsRefusedUnsent",
     [](CJavaCardV2Commands& c, std::string&)
     { return c.ChangePIN(2, 0, CBinString(), 0, CBinString(), 0, false); },
     {},
     {Same({}, RV_NOTHING_TO_SEND), Same({}, RV_NOTHING_TO_SEND), Same({}, RV_NOTHING_TO_SEND)}},
    {"NewValueIsAlwaysPadded",
     [](CJavaCardV2Commands& c, std::string&) { return c.UpdatePIN(2, 8, CBinString("4321"), 0, 3); },
     {"6982"},
     {Same({"00240102 08 3433323100000000"}, RV_SECURITY_STATUS), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"NewValueOfLengthZeroSendsNoData",
     [](CJavaCardV2Commands& c, std::string&) { return c.UpdatePIN(2, 0, CBinString("4321"), 0, 3); },
     {},
     {Same({"00240102"}, 0), kUnsentNoLibrary, kUnsentNoLibrary}},
    {"ExpireUsesInstruction3D",
     [](CJavaCardV2Commands& c, std::string&) { return c.ExpirePIN(2); },
     {},
     {Same({"803D0002"}, 0), Same({"803D0002"}, 0), Same({"803D0002"}, 0)}},
    {"ExpireOnAnEvenInsAppletUsesInstruction16",
     [](CJavaCardV2Commands& c, std::string&) { return c.ExpirePIN(2); },
     {},
     {Same({"80160002"}, 0), Same({"80160002"}, 0), Same({"80160002"}, 0)},
     true},
    {"PolicyParameterIsReadWithThePresetLength",
     [](CJavaCardV2Commands& c, std::string& out)
     {
         // The length set here is an input: it becomes the expected length, the 01 that ends
         // 80540210 01. P1 is the PIN number 2 and P2 the parameter number 16, written as 10.
         CBinString value;
         value.SetLength(1);
         const RV rv = c.GetPINPolicyParameter(2, 16, value);
         // Taken whatever rv says, so the row checks the value and the return code independently.
         out = Hex(value);
         return rv;
     },
     {"05 9000"},
     {Same({"80540210 01"}, 0, "05"), Same({"80540210 01"}, 0, "05"), Same({"80540210 01"}, 0, "05")}},
    {"PolicyParameterWriteDropsTheAnswer",
     [](CJavaCardV2Commands& c, std::string&) { return c.SetPINPolicyParameter(2, 64, H("616263")); },
     {"0102 9000"},
     {Same({"80520240 03 616263 00"}, 0), Same({"80520240 03 616263 00"}, 0),
      Same({"80520240 03 616263 00"}, 0)}},
    {"PolicyParameterUnknownToTheAppletIsNotMapped",
     [](CJavaCardV2Commands& c, std::string&) { return c.SetPINPolicyParameter(2, 18, H("01")); },
     {"6A86"},
     {Same({"80520212 01 01 00"}, RV_WRONG_PARAMETERS), Same({"80520212 01 01 00"}, RV_WRONG_PARAMETERS),
      Same({"80520212 01 01 00"}, RV_WRONG_PARAMETERS)}},

    // Capability query and crypto input buffer.
    {"CapabilityQuerySendsTheNumberAsTwoBytes",
     [](CJavaCardV2Commands& c, std::string&) { return c.GetAppletCapability(1); },
     {"6A88"},
     {Same({"00CA0108 02 0001"}, RV_DATA_NOT_FOUND), Same({"00CA0108 02 0001"}, RV_DATA_NOT_FOUND),
      Same({"00CA0108 02 0001"}, RV_DATA_NOT_FOUND)}},
    {"CryptoBufferOf256BytesTakesTwoCommands",
     [](CJavaCardV2Commands& c, std::string&) { return c.WriteCryptoInputBuffer(Fill(256, 0xA5)); },
     {},
     {Same({"00D6FF00 80 " + Repeat("A5", 128), "00D6FF80 80 " + Repeat("A5", 128)}, 0),
      Same({"00D6FF00 80 " + Repeat("A5", 128), "00D6FF80 80 " + Repeat("A5", 128)}, 0), kUnsentNoLibrary}},
    {"CryptoBufferOf257BytesIsRefusedUnsent",
     [](CJavaCardV2Commands& c, std::string&) { return c.WriteCryptoInputBuffer(Fill(257, 0xA5)); },
     {},
     {Same({}, RV_INPUT_TOO_LONG), Same({}, RV_INPUT_TOO_LONG), Same({}, RV_INPUT_TOO_LONG)}},
    {"CryptoBufferOfNothingSendsNothing",
     [](CJavaCardV2Commands& c, std::string&) { return c.WriteCryptoInputBuffer(CBinString()); },
     {},
     {Same({}, 0), Same({}, 0), Same({}, 0)}},

    // Files.
    {"UpdateOfTheKeyImportBufferIsSecuredWheneverOffered",
     [](CJavaCardV2Commands& c, std::string&)
     { return c.UpdateBinary(BlockPath(0x4609, 9, 0, 300), Fill(300, 0x11), false); },
     {},
     {Same({"00D68900 80 " + Repeat("11", 128), "00D60080 80 " + Repeat("11", 128),
            "00D60100 2C " + Repeat("11", 44)},
           0),
      kUnsentNoLibrary, kUnsentNoLibrary}},
    {"UpdateOfAnotherFileIsSecuredOnlyWhenRequired",
     [](CJavaCardV2Commands& c, std::string&)
     { return c.UpdateBinary(BlockPath(0x4401, 17, 0, 4), H("CAFE0123"), false); },
     {},
     {Same({"00D69100 04 CAFE0123"}, 0), Same({"00D69100 04 CAFE0123"}, 0), kUnsentNoLibrary}},
    {"UpdateLongerThanThePathIsRefusedUnsent",
     [](CJavaCardV2Commands& c, std::string&)
     { return c.UpdateBinary(BlockPath(0x4609, 9, 0, 2), H("CAFE0123"), false); },
     {},
     {Same({}, RV_INPUT_TOO_LONG), Same({}, RV_INPUT_TOO_LONG), Same({}, RV_INPUT_TOO_LONG)}},
    {"UpdateBeyondOffset7FFFIsRefusedUnsent",
     [](CJavaCardV2Commands& c, std::string&)
     {
         // The path allows 256 bytes, so the data length alone is acceptable and the refusal must
         // come from the offset. The first 128 bytes would end at 7FFF, but the second piece would
         // start at 8000, where the top bit of P1 means a short file identifier instead of an
         // offset. Nothing is sent, so the whole range is checked before the first piece.
         BlockPath path(kTwoFiles, 2, 0, 0x7F80, 256);
         return c.UpdateBinary(path, Fill(256, 0x22), false);
     },
     {},
     {Same({}, RV_INPUT_TOO_LONG), Same({}, RV_INPUT_TOO_LONG), Same({}, RV_INPUT_TOO_LONG)}},
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    // Must be a reference: the address of row is stored in the case, and the address of a loop
    // copy would dangle.
    for (const Row& row : kRows)
        for (Sm sm : {SmNone, SmOffered, SmRequired})
            cases.push_back(Case{&row, sm});
    return cases;
}

// Empty, because the fixture only carries the parameter type; the card and the commands are built
// anew inside each test.
class Jc2CommandBytes : public ::testing::TestWithParam<Case>
{
};

TEST_P(Jc2CommandBytes, SendsExactlyTheseApdus)
{
    // Each case runs one operation on a fresh card under one setting, then compares the return
    // value, the commands sent and, where the row asks for it, the data read.
    const Row& row = *GetParam().row;
    const Sm sm = GetParam().sm;
    // No support library: a secured command cannot go out at all.
    transporttest::SupportLibrary none;
    // Stands in for the card: it gives the scripted answers in turn and records the commands it
    // receives.
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    card.Script(row.answers);
    // The capabilities are built for this case alone, since they decide whether the command must
    // be secured.
    CIntrusivePtr<CJavaCardV2Commands> commands(
        new CJavaCardV2Commands(nullptr, card.Transport(), Capabilities(sm, row.evenIns)));
    std::string out;
    const Outcome& expected = row.outcome[sm];
    // The operation runs inside this comparison, so the checks on the sent commands and on out
    // have to follow it.
    EXPECT_EQ(expected.rv, row.op(*commands, out));
    std::vector<std::string> apdus;
    for (const std::string& a : expected.apdus)
        apdus.push_back(NoBlanks(a));
    // Compares the whole list, so an extra, missing or reordered command fails as surely as a
    // wrong byte.
    EXPECT_EQ(apdus, card.Sent());
    if (expected.out != "-")
    {
        EXPECT_EQ(NoBlanks(expected.out), out);
    }
}

// Names look like VerifyBlocked_SmOffered, so a failing setting can be picked out with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Table, Jc2CommandBytes, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.row->name) + "_" + kSmNames[info.param.sm]; });

// A secured PIN command that fails before the card sees it must not take an
// older command's status word for the PIN's state.
TEST(Jc2SecureMessagingRule, AFailedChannelDoesNotReadAsABlockedPin)
{
    transporttest::SupportLibrary none;
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    // One answer only: it goes to the direct command below and leaves 6983 as the last status word
    // the transport has seen.
    card.Script({"6983"});
    // Offering is enough here, because PIN commands are secured as soon as the applet offers it.
    CIntrusivePtr<CJavaCardV2Commands> commands(
        new CJavaCardV2Commands(nullptr, card.Transport(), Capabilities(SmOffered)));
    // Sent through the transport directly, so the securing rule of the command set does not apply
    // and it reaches the card. The header packs CLA, INS, P1 and P2 into one number: 00 20 00 02.
    EXPECT_EQ(RV_AUTH_BLOCKED, card.Transport()->TransmitChannel(0x00200002, H("01")));
    // Were the old 6983 consulted, this would return RV_AUTH_BLOCKED again and tell the user that
    // a working PIN is blocked.
    EXPECT_EQ(RV_NO_JAVACARD_LIBRARY, commands->VerifyPIN(2, 8, CBinString("1234"), 0));
}

TEST(Jc2SecureMessagingRule, WhichCommandsAreSecured)
{
    // File 4609 with short identifier 9: the one update target in this table that is secured once
    // offered.
    const BlockPath importBuffer(0x4609, 9);
    const BlockPath other(0x4401, 17);
    const uint16_t twoFiles[] = {0x5015, 0x4609};
    // Ends in the same file 4609 with the same short identifier 9, but is reached through two
    // files. The rule does not take it for the import buffer, so it is secured only when required.
    const BlockPath longPath(twoFiles, 2, 9, 0, BlockPath::All);
    // Tests the decision directly, without sending anything, so a wrong entry here can be told
    // from a fault in a command's own bytes.
    const struct
    {
        jc2::ESecuredCommand command;
        // Null for commands that are not about a file.
        const BlockPath* path;
        // Indexed by Sm: none, offered, required.
        bool secured[3];
    } rows[] = {
        {jc2::SM_PIN, nullptr, {false, true, true}},
        {jc2::SM_INITIALIZE_CARD, nullptr, {false, true, true}},
        {jc2::SM_UPDATE_BINARY, &importBuffer, {false, true, true}},
        {jc2::SM_UPDATE_BINARY, &other, {false, false, true}},
        {jc2::SM_UPDATE_BINARY, &longPath, {false, false, true}},
        {jc2::SM_CRYPTO_BUFFER, nullptr, {false, false, true}},
        // A secret key's value goes like the key import buffer, never plain once offered.
        {jc2::SM_KEY_VALUE, nullptr, {false, true, true}},
        {jc2::SM_PLAIN, nullptr, {false, false, false}},
    };
    for (const auto& row : rows)
        for (Sm sm : {SmNone, SmOffered, SmRequired})
            EXPECT_EQ(row.secured[sm], jc2::IsSecured(Capabilities(sm).get(), row.command, row.path))
                << "command " << row.command << " " << kSmNames[sm];
    // Without capabilities nothing counts as secured, not even a PIN command, and the null pointer
    // is not dereferenced.
    EXPECT_FALSE(jc2::IsSecured(nullptr, jc2::SM_PIN));
}

// The authentication object, with a card object over the scripted card.
struct AuthRow
{
    const char* name;
    // Unlike Operation, gives back the transport result object, since this layer reports status
    // words instead of RV codes.
    std::function<CIntrusivePtr<CTransportRetVal>(CCardAuthenticationJavaCardV2&, std::string& out)> op;
    std::vector<std::string> answers;
    std::vector<std::string> apdus;
    // Not necessarily from the card. Rows that send nothing expect a value made locally: FFFF for
    // an unsupported operation, 6700 for a length that cannot be sent. A state answer that is too
    // short turns the card's 9000 into 6F00.
    uint16_t statusWord;
    std::string out = "-";
};

void PrintTo(const AuthRow& r, std::ostream* os)
{
    *os << r.name;
}

// Maximum tries, tries remaining, then three digits for initialised, expired and change disabled.
// A state of 03 02 82 reads as 3/2/111, and 03 02 01 as 3/2/100.
std::string StatusText(const CredentialStatus& s)
{
    return std::to_string(s.maxTries) + "/" + std::to_string(s.triesRemaining) + "/" +
           std::to_string(s.initialized) + std::to_string(s.expired) + std::to_string(s.changeDisabled);
}

CIntrusivePtr<CTransportRetVal> Status(CCardAuthenticationJavaCardV2& a, std::string& out)
{
    CredentialStatus s;
    // Preset to a value the scripted states do not contain. If a failed query wrote anything into
    // the counters, the expected 9/9/000 would no longer match.
    s.maxTries = 9;
    s.triesRemaining = 9;
    CIntrusivePtr<CTransportRetVal> r = a.GetStatus(2, s);
    // Recorded after failures too, which is how the rows show that the status was left untouched.
    out = StatusText(s);
    return r;
}

// The hex form of what Template makes, n bytes of 5A, for the expected commands. The two must use
// the same byte.
std::string Bytes55(size_t n)
{
    return Repeat("5A", n);
}

CBinString Template(size_t n)
{
    return Fill(n, 0x5A);
}

// Enrolment sends pieces of 240 bytes with P1 00 for the first, 01 for a middle one and 02 for the
// last. The last is always separate: 200 bytes go as one piece plus an empty 02, 500 as
// 240+240+20. Verification sends one byte plus whole 55-byte records first, and the rest only if
// the card answers 6200: 40 bytes split as 1+39, 300 as 221+79 with 221=1+4*55. For 55 bytes the
// first part would be 56, so it is held to 55 and no second command follows.
const AuthRow kAuthRows[] = {
    {"StateByte82IsInitialisedExpiredAndLocked", Status, {"030282 9000"}, {"80340002 03"}, 0x9000, "3/2/111"},
    {"StateByte00IsNothing", Status, {"030300 9000"}, {"80340002 03"}, 0x9000, "3/3/000"},
    {"StateByte01IsInitialisedOnly", Status, {"030201 9000"}, {"80340002 03"}, 0x9000, "3/2/100"},
    {"AShortStateIsAFailureAndChangesNothing", Status, {"0302 9000"}, {"80340002 03"}, 0x6F00, "9/9/000"},
    {"AnUnknownPinLeavesTheStatus", Status, {"6A88"}, {"80340002 03"}, 0x6A88, "9/9/000"},
    {"DisableChangeAnswered6200Reads9000",
     [](CCardAuthenticationJavaCardV2& a, std::string&) { return a.DisableChange(2); },
     {"6200"},
     {"803E0002"},
     0x9000},
    {"ExpireUsesInstruction3D",
     [](CCardAuthenticationJavaCardV2& a, std::string&) { return a.Expire(2); },
     {},
     {"803D0002"},
     0x9000},
    {"UnExpireIsNotSupportedAndSendsNothing",
     [](CCardAuthenticationJavaCardV2& a, std::string&) { return a.UnExpire(2); },
     {},
     {},
     0xFFFF},
    {"StagedEnrolmentIsNotSupported",
     [](CCardAuthenticationJavaCardV2& a, std::string&) { return a.EnrollFingerprintInit(nullptr, 3); },
     {},
     {},
     0xFFFF},
    {"EnrolmentOf200BytesEndsWithAnEmptyFinalPiece",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     { return a.EnrollFingerprint(nullptr, 3, Template(200), 200); },
     {},
     {"80240003 C8 " + Bytes55(200), "80240203"},
     0x9000},
    {"EnrolmentOf500BytesTakesThreePieces",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     { return a.EnrollFingerprint(nullptr, 3, Template(500), 500); },
     {},
     {"80240003 F0 " + Bytes55(240), "80240103 F0 " + Bytes55(240), "80240203 14 " + Bytes55(20)},
     0x9000},
    {"EnrolmentOfNothingIsNotSupported",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     { return a.EnrollFingerprint(nullptr, 3, Template(1), 0); },
     {},
     {},
     0xFFFF},
    {"VerificationOf40BytesStopsWhenTheCardHasEnough",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     { return a.VerifyFingerprint(nullptr, 3, Template(40), 40); },
     {},
     {"80200003 01 5A"},
     0x9000},
    {"VerificationOf40BytesGoesOnWhenTheCardAsks",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     { return a.VerifyFingerprint(nullptr, 3, Template(40), 40); },
     {"6200"},
     {"80200003 01 5A", "80200103 27 " + Bytes55(39)},
     0x9000},
    {"VerificationOf300BytesSendsFourRecordsFirst",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     { return a.VerifyFingerprint(nullptr, 3, Template(300), 300); },
     {"6200"},
     {"80200003 DD " + Bytes55(221), "80200103 4F " + Bytes55(79)},
     0x9000},
    {"VerificationOfWholeRecordsNeverSendsPastTheTemplate",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     { return a.VerifyFingerprint(nullptr, 3, Template(55), 55); },
     {"6200"},
     {"80200003 37 " + Bytes55(55)},
     0x6200},
    {"ChallengeOfEightBytes",
     [](CCardAuthenticationJavaCardV2& a, std::string& out)
     {
         // Passed in empty: the eight bytes asked for (Le 08) come from the method, not from a
         // preset length as with the PIN policy parameter.
         CBinString c;
         CIntrusivePtr<CTransportRetVal> r = a.GetChallenge(4, c);
         out = Hex(c);
         return r;
     },
     {"0102030405060708 9000"},
     {"00840104 08"},
     0x9000,
     "0102030405060708"},
    {"WitnessChallengeOf28Bytes",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     {
         // The script is empty, so the card answers a bare 9000 and only the request is checked:
         // Le 1C is 28 bytes.
         CBinString c;
         return a.GetWitnessChallenge(4, c);
     },
     {},
     {"00840204 1C"},
     0x9000},
    {"ResponseIsSentAsItIs",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     {
         const unsigned char response[] = {0xAB, 0xCD};
         // The 6300 from the card must come back as it is, and the two bytes go out without
         // padding.
         return a.VerifyResponse(4, response, sizeof response);
     },
     {"6300"},
     {"00820004 02 ABCD"},
     0x6300},
    {"AResponseTooLongIsRefusedUnsentNotReadAsTheLastSuccess",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     {
         // 300 bytes exceed the 255 that a short command can carry. The test body has just run a
         // successful command, so returning the transport's last status would wrongly report the
         // response as accepted.
         const std::vector<unsigned char> response(300, 0x11);
         return a.VerifyResponse(4, response.data(), response.size());
     },
     {},
     {},
     0x6700},
    {"PublicTemplateIsReadWhole",
     [](CCardAuthenticationJavaCardV2& a, std::string& out)
     {
         // Starts with a byte that is not in the answer, to show that the result replaces the old
         // content instead of being added to it.
         CBinString t = H("FF");
         CIntrusivePtr<CTransportRetVal> r = a.GetPublicTemplate(3, t);
         out = Hex(t);
         return r;
     },
     {"A1A2 9000"},
     {"802F0003 00"},
     0x9000,
     "A1A2"},
    {"VerifyThroughTheDevicePadsThePin",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     {
         // Shares the card's transport, so the device's commands land in the same record of sent
         // commands. It is given no capabilities, and the PIN is expected in plain.
         CIntrusivePtr<CAuthenticationDevice> device(
             new CAuthenticationDevice(a.GetCard()->GetTransport(), CIntrusivePtr<CCardCapabilities>()));
         const unsigned char pin[] = {'1', '2', '3', '4'};
         // PIN 2, padded to 8 bytes with 00: the four digits are followed by four zero bytes.
         return a.VerifyPin(device, 2, 8, 0, pin, sizeof pin);
     },
     {},
     {"00200002 08 3132333400000000"},
     0x9000},
    {"VerifyThroughTheDeviceOfNoBytesIsRefusedUnsent",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     {
         CIntrusivePtr<CAuthenticationDevice> device(
             new CAuthenticationDevice(a.GetCard()->GetTransport(), CIntrusivePtr<CCardCapabilities>()));
         // No PIN bytes and a pad length of 0 leave nothing to send, which is reported as a wrong
         // length.
         return a.VerifyPin(device, 2, 0, 0);
     },
     {},
     {},
     0x6700},
    {"ChangeThroughTheDeviceLeavesPlacesForBothPins",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     {
         CIntrusivePtr<CAuthenticationDevice> device(
             new CAuthenticationDevice(a.GetCard()->GetTransport(), CIntrusivePtr<CCardCapabilities>()));
         // No PIN is supplied, only the layout: four places filled with FF for the old PIN and
         // four with 00 for the new one, 8 bytes in all.
         return a.ChangePin(device, 2, 4, static_cast<char>(0xFF), 0);
     },
     {},
     {"00240002 08 FFFFFFFF00000000"},
     0x9000},
    {"InitialisationThroughTheDeviceNamesThePin",
     [](CCardAuthenticationJavaCardV2& a, std::string&)
     {
         CIntrusivePtr<CAuthenticationDevice> device(
             new CAuthenticationDevice(a.GetCard()->GetTransport(), CIntrusivePtr<CCardCapabilities>()));
         // The PIN number travels in the data, not in P2. In C2 07 02 00 00 FF FF FF FF the 07
         // counts the seven bytes after it, 02 is the PIN, and the four FF are the places for its
         // value.
         return a.InitPin(device, 2, 4, static_cast<char>(0xFF));
     },
     {},
     {"80F40100 09 C2070200 00FFFFFFFF"},
     0x9000},
};

class Jc2AuthenticationBytes : public ::testing::TestWithParam<AuthRow>
{
};

TEST_P(Jc2AuthenticationBytes, SendsExactlyTheseApdus)
{
    // Secure messaging plays no part in this table: each row runs once, on a card object built
    // over the scripted transport.
    const AuthRow& row = GetParam();
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    // Declared before the objects that take its address, so it is destroyed after them; the same
    // holds for smartcard and auth.
    cardtest::TestDelegate delegate(ScriptedCard::Reader);
    Prynn23Card::CPrynn23Smartcard smartcard(&delegate, 0, card.Transport());
    CIntrusivePtr<CCardAuthenticationJavaCardV2> auth(new CCardAuthenticationJavaCardV2(&smartcard));
    // The last command before the operation succeeded: a result not of this command would read 9000.
    ASSERT_EQ(0u, card.Transport()->SignalChannel(0x00000000));
    // Drops the setup command from the record, which would otherwise show up as the first command
    // of every row.
    card.ClearSent();
    // Only now, because the setup command would have used up the first scripted answer.
    card.Script(row.answers);
    std::string out;
    CIntrusivePtr<CTransportRetVal> result = row.op(*auth, out);
    // Fatal on purpose: the next line dereferences the result.
    ASSERT_TRUE(result);
    EXPECT_EQ(row.statusWord, result->GetStatusWord());
    std::vector<std::string> apdus;
    for (const std::string& a : row.apdus)
        apdus.push_back(NoBlanks(a));
    EXPECT_EQ(apdus, card.Sent());
    if (row.out != "-")
    {
        EXPECT_EQ(NoBlanks(row.out), out);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Jc2AuthenticationBytes, ::testing::ValuesIn(kAuthRows),
                         [](const ::testing::TestParamInfo<AuthRow>& info)
                         { return std::string(info.param.name); });

TEST(Jc2Authentication, MethodsAreThePinAloneWithoutHybridMatchOnCard)
{
    cardtest::TestDelegate delegate(ScriptedCard::Reader);
    ScriptedCard card;
    Prynn23Card::CPrynn23Smartcard smartcard(&delegate, 0, card.Transport());
    CCardAuthenticationJavaCardV2 plain(&smartcard);
    // Tests for equality, so an additional method such as a fingerprint would fail it too.
    EXPECT_EQ(CCardAuthenticationJavaCardV2::MethodsPin, plain.GetMethods());
}

// Access-control lists, in the applet's encoding.
struct AclRow
{
    const char* name;
    // A function, so that the list is encoded while its test runs and not while the table is
    // initialised.
    std::function<CBinString()> make;
    std::string bytes;
};

void PrintTo(const AclRow& r, std::ostream* os)
{
    *os << r.name;
}

// The encoding is 01, the total length, then one entry for each alternative: 02, a count, and that
// many references. In the conditions, A1 joins references that must all be met and A2 lists
// alternatives. A1 over 02 and 0A gives the single entry 02 02 02 0A; adding the officer's entry
// 02 01 01 makes 4+3=7 bytes, hence 01 07. A2 over 02 and 01 gives two entries, 3+3=6. Conditions
// that are empty, undecodable or name nobody fall back to user PIN 02.
const AclRow kAclRows[] = {
    {"SecurityOfficer", [] { return jc2::CACList::SO(); }, "0103020101"},
    {"UserOfNoInformation", [] { return jc2::CACList::USER(CBinString()); }, "0103020102"},
    {"UserOfUndecodableInformation", [] { return jc2::CACList::USER(H("0500")); }, "0103020102"},
    // A condition that names nobody must not become the free list 01 00 (or an empty entry).
    {"UserOfAConditionNamingNobody", [] { return jc2::CACList::USER(H("A0030401 01")); }, "0103020102"},
    {"UserOfAnAlternativeNamingNobody", [] { return jc2::CACList::USER(H("A2050401 01A000")); },
     "0103020102"},
    {"UserOfTheDefault", [] { return jc2::CACList::USER(H("040102")); }, "0103020102"},
    {"UserWithAuthenticationKey", [] { return jc2::CACList::USER(H("A106 040102 04010A")); },
     "010402 02020A"},
    {"SoOrUserOfNoInformation", [] { return jc2::CACList::SO_OR_USER(CBinString()); }, "0106020102 020101"},
    {"SoOrUserWithAuthenticationKey", [] { return jc2::CACList::SO_OR_USER(H("A106 040102 04010A")); },
     "010702 02020A 020101"},
    {"UserOrSoAlternatives", [] { return jc2::CACList::USER(H("A206 040102 040101")); }, "0106020102 020101"},
};

class Jc2AccessControlLists : public ::testing::TestWithParam<AclRow>
{
};

TEST_P(Jc2AccessControlLists, Encode)
{
    EXPECT_EQ(NoBlanks(GetParam().bytes), Hex(GetParam().make()));
}

INSTANTIATE_TEST_SUITE_P(Table, Jc2AccessControlLists, ::testing::ValuesIn(kAclRows),
                         [](const ::testing::TestParamInfo<AclRow>& info)
                         { return std::string(info.param.name); });

TEST(Jc2AccessControlList, TheLargestConditionFits)
{
    jc2::CACList list;
    const unsigned char refs[] = {1, 2, 3, 4, 5, 6, 7};
    // Eight entries of seven references each; every one must be accepted.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(list.AddACE(refs, 7));
    // Filled beforehand, so the length check below also shows that encoding overwrites the buffer.
    CBinString out = H("EE");
    ASSERT_TRUE(list.EncodeJC2ACL(out));
    // Two header bytes, then for each entry its tag, its count and seven references: 2+8*9=74. The
    // content length of 72 still fits in a single length byte.
    EXPECT_EQ(2u + 8u * 9u, out.Length());
}

TEST(Jc2MultiFactorInfo, DefaultsToTheUserPin)
{
    CBinString out = H("EE");
    // A null first argument must still yield a usable condition, and the old content of out must
    // be gone.
    jc2::GetMultiFactorInfo(nullptr, out);
    EXPECT_EQ("040102", Hex(out));
}

TEST(Jc2KeyRefMap, StartsAsTheIdentity)
{
    ScriptedCard card;
    // Both command sets use the same transport, so any sharing of references between them would
    // show below.
    CIntrusivePtr<CJavaCardV2Commands> one(
        new CJavaCardV2Commands(nullptr, card.Transport(), Capabilities(SmNone)));
    CIntrusivePtr<CJavaCardV2Commands> two(
        new CJavaCardV2Commands(nullptr, card.Transport(), Capabilities(SmNone)));
    // Until something is remapped, each reference stands for itself.
    for (unsigned i = 0; i < jc2::KeyRefMap::Size; ++i)
        EXPECT_EQ(i, one->KeyRefs().refs[i]);
    // Each card keeps its own references.
    one->KeyRefs().refs[2] = 0x10;
    // Still the initial value: a map shared between the objects would give 0x10 here, and one
    // card's remapping would redirect another card's commands to the wrong key.
    EXPECT_EQ(2, two->KeyRefs().refs[2]);
}
} // namespace

} // namespace jc2commands_test
