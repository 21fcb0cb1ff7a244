// NORVApas (type 77) and Ostrumpas (type 76) without a card reader: which
// historical bytes each recognises, what their capabilities answer, and the
// exact APDUs of their command sets' edge cases over a scripted card.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "NORVApas.h"
#include "Ostrumpas.h"
#include "ScriptedCard.h"

using namespace TarskCard;
using cardtest::Fill;
using cardtest::H;
using cardtest::NoBlanks;
using cardtest::Repeat;
using cardtest::ScriptedCard;

namespace
{
// Twelve bytes, hence the length 0C in the rows that select it. It has to stand above the row
// tables, which join it into their strings during static initialisation, in order of definition.
const std::string kPkcs15 = "A000000063504B43532D3135";

TEST(CustomerFamilies, RecognitionByHistoricalBytes)
{
    // The near misses differ from a recognised value in the last byte, by one byte too many or by
    // one too few, so a comparison of only a prefix would fail here.
    const struct
    {
        const char* historical;
        int norvapas; // card type answered, 0 for none
        int ostrumpas;
    } rows[] = {
        {"06082A841001876E0805", 77, 0},  {"06082A841001876E0807", 0, 0}, // the Norvapas2 card
        {"06082A841001876E080500", 0, 0},                                 // an eleventh byte
        {"06082A841001876E08", 0, 0},     {"060860841001876F0602", 0, 76},
        {"060860841001876F0603", 0, 0},   {"", 0, 0},
    };
    for (const auto& row : rows)
    {
        const CBinString bytes = H(row.historical);
        // Both factories see every row, which also shows that neither family claims the other's
        // card. A null transport is enough because recognition goes by the bytes alone.
        const CIntrusivePtr<CCardCapabilities> n = CNORVApasCardCapabilitiesFactoryFunction(bytes, nullptr);
        const CIntrusivePtr<CCardCapabilities> o = COstrumpasCardCapabilitiesFactoryFunction(bytes, nullptr);
        // A null pointer is turned into 0, so an expected 0 means that no object was made.
        EXPECT_EQ(row.norvapas, n ? n->GetCardType() : 0) << row.historical;
        EXPECT_EQ(row.ostrumpas, o ? o->GetCardType() : 0) << row.historical;
    }
}

TEST(CustomerFamilies, CapabilityAnswers)
{
    // Freshly made and given no capability bits, so the table holds what each family answers
    // before a card has reported anything.
    CIntrusivePtr<CCardCapabilities> n(new CNORVApasCardCapabilities);
    CIntrusivePtr<CCardCapabilities> o(new COstrumpasCardCapabilities);
    const struct
    {
        const char* name;
        // Takes the base class by reference, so one question can be put to both families through
        // the virtual methods.
        std::function<bool(CCardCapabilities&)> ask;
        bool norvapas;
        bool ostrumpas;
    } rows[] = {
        {"IsCardRecognized", [](CCardCapabilities& c) { return c.IsCardRecognized(); }, true, true},
        {"HasOnCardKeyWrap", [](CCardCapabilities& c) { return c.HasOnCardKeyWrap(); }, true, false},
        {"HasDynamicKeyAllocation", [](CCardCapabilities& c) { return c.HasDynamicKeyAllocation(); }, true,
         false},
        {"HasDynamicSpaceAllocation", [](CCardCapabilities& c) { return c.HasDynamicSpaceAllocation(); },
         true, true},
        {"MarksPublicCertificatesAsPrivate",
         [](CCardCapabilities& c) { return c.MarksPublicCertificatesAsPrivate(); }, true, true},
        {"HasOnCardKeyPairing", [](CCardCapabilities& c) { return c.HasOnCardKeyPairing(); }, false, false},
        {"HasAuthenticationObjectsInMF",
         [](CCardCapabilities& c) { return c.HasAuthenticationObjectsInMF(); }, false, false},
        {"HasLogicalChannels", [](CCardCapabilities& c) { return c.HasLogicalChannels(); }, false, false},
        {"IsAppletBasedCard", [](CCardCapabilities& c) { return c.IsAppletBasedCard(); }, false, false},
        {"IsSMOptional", [](CCardCapabilities& c) { return c.IsSMOptional(); }, false, false},
        {"IsSMMandantory", [](CCardCapabilities& c) { return c.IsSMMandantory(); }, false, false},
        {"HasRawDESSupport", [](CCardCapabilities& c) { return c.HasRawDESSupport(); }, false, false},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(row.norvapas, row.ask(*n)) << "NORVApas " << row.name;
        EXPECT_EQ(row.ostrumpas, row.ask(*o)) << "Ostrumpas " << row.name;
    }
}

TEST(CustomerFamilies, OnlyTheFirst21CapabilityBitsCount)
{
    // The rows read as a bit string: 03, length 04, a count of unused bits, then three bytes
    // numbered from the highest bit. Thus 80 is bit 0 (bio), C0 adds bit 1 (print scan), 08 in the
    // last byte is bit 20, the last one that counts, and 07 there is bits 21 to 23.
    const struct
    {
        const char* bits;
        bool bio;
        bool printScan;
        bool pss;
    } rows[] = {
        {"03040380 0000", true, false, false},
        {"030403C0 0000", true, true, false},
        {"03040000 0008", false, false, true},
        // Bits 21 to 23 (secure messaging, DES) are not read.
        {"03040000 0007", false, false, false},
    };
    for (const auto& row : rows)
    {
        // A new object for each row, so that bits set by one row cannot show up in the next.
        CIntrusivePtr<CNORVApasCardCapabilities> caps(new CNORVApasCardCapabilities);
        // Stops the test on a refusal, since the answers below would then say nothing about the
        // row's bits.
        ASSERT_TRUE(caps->ApplyCapabilityBits(H(row.bits))) << row.bits;
        EXPECT_EQ(row.bio, caps->IsBioCard()) << row.bits;
        EXPECT_EQ(row.printScan, caps->HasPrintScanMOC()) << row.bits;
        EXPECT_EQ(row.pss, caps->CanSignRsaPkcsPss()) << row.bits;
        // Holds for every row, but it is the last one, with bits 21 to 23 set, that puts it to the
        // test.
        EXPECT_FALSE(caps->IsSMOptional() || caps->IsSMMandantory() || caps->HasRawDESSupport()) << row.bits;
    }
    CIntrusivePtr<CNORVApasCardCapabilities> caps(new CNORVApasCardCapabilities);
    // Begins with 04 02 where the accepted rows begin with 03 04, and must be refused rather than
    // read as having no bits set.
    EXPECT_FALSE(caps->ApplyCapabilityBits(H("0402 0000")));
}

// Runs one command and gives its result; an operation may also leave the bytes it produced in out,
// as hex.
typedef std::function<RV(CCardCommands&, std::string& out)> Operation;

// One command with the card's scripted answers, the exact APDUs it must send and the result it
// must give. An empty APDU list is a demand too: nothing may reach the card.
struct Row
{
    const char* name;
    Operation op;
    std::vector<std::string> answers; // 9000 after them
    // Blanks are only for reading and are removed before the comparison.
    std::vector<std::string> apdus;
    RV rv;
};

std::string Out(const CBinString& value)
{
    return cardtest::Hex(value);
}

// Some commands answer only true or false; this gives them a result that fits the table's column.
RV Flag(bool ok)
{
    return ok ? RV_OK : RV_CARD_ERROR;
}

// Returning to the master file takes two selects, 3F00 and then 5015, and the second decides: 6A82
// then 9000 succeeds, 9000 then 6A82 is file not found. Input of 256 bytes is split at 128, so the
// offsets are 00 and 80. PINs are fitted to the requested length: "1234" at 8 gains four zero
// bytes, "1234567890" loses its last two characters, and "1234" at 15 gains eleven zero bytes.
const Row kNorvapasRows[] = {
    {"EveryReturnToTheMasterFileEndsIn5015",
     [](CCardCommands& c, std::string&) { return c.SelectFID(0x3F00); },
     {"6A82", "9000"},
     {"00A4000C 02 3F00", "00A4000C 02 5015"},
     RV_OK},
    {"AMissingDf5015DecidesTheSelection",
     [](CCardCommands& c, std::string&) { return c.SelectMF(); },
     {"9000", "6A82"},
     {"00A4000C 02 3F00", "00A4000C 02 5015"},
     RV_FILE_NOT_FOUND},
    {"OtherFilesAreOneSelect",
     [](CCardCommands& c, std::string&) { return c.SelectFID(0x5031); },
     {},
     {"00A4000C 02 5031"},
     RV_OK},
    {"ApplicationSelectWithoutStatementAndItsAnswerIgnored",
     [](CCardCommands& c, std::string&) { return c.SelectAID(H(kPkcs15)); },
     {"6A82"},
     {"00A40400 0C " + kPkcs15 + " 00", "00A4000C 02 3F00", "00A4000C 02 5015"},
     RV_OK},
    {"BufferOf256BytesInTwoChunks",
     [](CCardCommands& c, std::string&) { return c.WriteCryptoInputBuffer(Fill(256, 0xB1)); },
     {},
     {"00D6FF00 80 " + Repeat("B1", 128), "00D6FF80 80 " + Repeat("B1", 128)},
     RV_OK},
    {"BufferAbove256IsRefusedUnsent",
     [](CCardCommands& c, std::string&) { return c.WriteCryptoInputBuffer(Fill(257, 0xB1)); },
     {},
     {},
     RV_INPUT_TOO_LONG},
    {"EmptyBufferSendsNothing",
     [](CCardCommands& c, std::string&) { return c.WriteCryptoInputBuffer(CBinString()); },
     {},
     {},
     RV_OK},
    {"DecryptionOf256BytesThroughTheBuffer",
     [](CCardCommands& c, std::string& out)
     {
         // Too long for one command of this kind: the key is set first, the input goes to the
         // buffer in two halves, and the last command carries only 00000100, which is 256, the
         // input's length.
         CBinString result;
         const RV rv = Flag(c.RSARawDecrypt(3, Fill(256, 0xC2), result));
         out = Out(result);
         return rv;
     },
     {},
     {"002241B8 06 840103800100", "00D6FF00 80 " + Repeat("C2", 128), "00D6FF80 80 " + Repeat("C2", 128),
      "802A8086 04 00000100 00"},
     RV_OK},
    {"DecryptionOf128BytesInOneCommand",
     [](CCardCommands& c, std::string&)
     {
         // At 128 bytes the input travels in the command itself. The length 81 is 129: one leading
         // 00 and the 128 bytes.
         CBinString result;
         return Flag(c.RSADecryptPKCS(3, Fill(128, 0xC1), result));
     },
     {},
     {"002241B8 06 840103800102", "002A8086 81 00" + Repeat("C1", 128) + " 00"},
     RV_OK},
    {"NewPinPaddedToTheLength",
     [](CCardCommands& c, std::string&) { return c.UpdatePIN(3, 8, CBinString("1234"), 0, 3); },
     {},
     {"00240103 08 3132333400000000"},
     RV_OK},
    {"NewPinCutToTheLength",
     [](CCardCommands& c, std::string&) { return c.UpdatePIN(3, 8, CBinString("1234567890"), 0, 3); },
     {},
     {"00240103 08 3132333435363738"},
     RV_OK},
    {"VerifyIsTheIsoCommandEvenWithBitsForSecureMessaging",
     [](CCardCommands& c, std::string&) { return c.VerifyPIN(3, 15, CBinString("1234"), 0); },
     {},
     {"00200003 0F 31323334 0000000000000000000000"},
     RV_OK},
    {"NoPinPolicies",
     [](CCardCommands& c, std::string&)
     {
         // Only there to receive an answer; the refusal must come without a command being sent.
         CBinString value;
         return c.GetPINPolicyParameter(3, 1, value);
     },
     {},
     {},
     RV_NOT_SUPPORTED},
    {"NoStoredHashSignatures",
     [](CCardCommands& c, std::string&)
     {
         // The command answers a bool, so the row itself turns false into RV_NOT_SUPPORTED. The
         // empty APDU list is what shows that the card was not asked.
         CBinString value;
         return c.SignSHA256PKCSNoData(0, value) ? RV_OK : RV_NOT_SUPPORTED;
     },
     {},
     {},
     RV_NOT_SUPPORTED},
    {"NoCapabilityQuery",
     [](CCardCommands& c, std::string&) { return c.GetAppletCapability(1); },
     {},
     {},
     RV_NOT_SUPPORTED},
};

// Two directory identifiers are exchanged for the card's own, 4404 for 4100 and 4408 for 4300, and
// others pass unchanged. After an application select the last of three selects decides, so two
// 6A82 answers followed by 9000 succeed. PIN values are sent as eight bytes whatever length is
// asked for: six characters gain two FF bytes, and "4321" asked for at 15 gains four.
const Row kOstrumpasRows[] = {
    {"CdfIsTheCardsOwn4100",
     [](CCardCommands& c, std::string&)
     {
         // Required by the call as an output; the row checks only the command and its result.
         unsigned long size = 0;
         return c.SelectEF(0x4404, size);
     },
     {},
     {"00A40200 02 4100 00"},
     RV_OK},
    {"AodfIsTheCardsOwn4300",
     [](CCardCommands& c, std::string&)
     {
         unsigned long size = 0;
         return c.SelectEF(0x4408, size);
     },
     {},
     {"00A40200 02 4300 00"},
     RV_OK},
    {"SkdfUnchanged",
     [](CCardCommands& c, std::string&)
     {
         unsigned long size = 0;
         return c.SelectEF(0x4403, size);
     },
     {},
     {"00A40200 02 4403 00"},
     RV_OK},
    {"OtherFilesUnchanged",
     [](CCardCommands& c, std::string&)
     {
         unsigned long size = 0;
         return c.SelectEF(0x8400, size);
     },
     {},
     {"00A40200 02 8400 00"},
     RV_OK},
    {"ApplicationSelectAnswersWithSelect5015",
     [](CCardCommands& c, std::string&) { return c.SelectAID(H(kPkcs15)); },
     {"6A82", "6A82"},
     {"00A40400 0C " + kPkcs15 + " 00", "00A4000C 02 3F00", "00A4000C 02 5015"},
     RV_OK},
    {"AodfWriteByItsOneIdentifierIsDoneUnsent",
     [](CCardCommands& c, std::string&) { return c.UpdateBinary(BlockPath(0x4408, 8), H("01"), false); },
     {},
     {},
     RV_OK},
    {"CardsAodfIdentifierToo",
     [](CCardCommands& c, std::string&) { return c.UpdateBinary(BlockPath(0x4300, 8), H("01"), false); },
     {},
     {},
     RV_OK},
    {"AnyOtherWriteIsRefusedUnsent",
     [](CCardCommands& c, std::string&)
     {
         // The path ends in the AODF but has three identifiers. Only a path of that one identifier
         // is reported as written, so this one is refused.
         const uint16_t fids[] = {0x3F00, 0x5015, 0x4408};
         return c.UpdateBinary(BlockPath(fids, 3, 8, 0, 1), H("01"), false);
     },
     {},
     {},
     RV_CARD_ERROR},
    {"TokenInfoWriteRefusedUnsent",
     [](CCardCommands& c, std::string&) { return c.UpdateBinary(BlockPath(0x5032, 2), H("01"), false); },
     {},
     {},
     RV_CARD_ERROR},
    {"VerifySixCharactersAsEightBytes",
     [](CCardCommands& c, std::string&)
     { return c.VerifyPIN(2, 6, CBinString("123456"), static_cast<char>(0xFF)); },
     {},
     {"00200002 08 313233343536FFFF"},
     RV_OK},
    {"ChangeCutsANewPinOf12BytesToEight",
     [](CCardCommands& c, std::string&)
     {
         // Asks for twelve bytes and gets eight: the old PIN is four characters and four FF bytes,
         // the new one keeps "abcdefgh" and loses "ijkl". Together they make the 16 bytes of
         // length 10.
         return c.ChangePIN(2, 12, CBinString("1234"), static_cast<char>(0xFF), CBinString("abcdefghijkl"),
                            static_cast<char>(0xFF), false);
     },
     {},
     {"00240002 10 31323334FFFFFFFF 6162636465666768"},
     RV_OK},
    {"NewValueOfEightBytes",
     [](CCardCommands& c, std::string&)
     { return c.UpdatePIN(2, 15, CBinString("4321"), static_cast<char>(0xFF), 3); },
     {},
     {"00240102 08 34333231FFFFFFFF"},
     RV_OK},
};

// Points into the constant tables above, which live as long as the program, so cases can be copied
// freely by the test framework.
struct Case
{
    const Row* row;
    bool norvapas;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages; without it the struct would appear as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.row->name;
}

// Built by walking both tables, so a row added to either becomes a test without a count to update.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const Row& row : kNorvapasRows)
        cases.push_back({&row, true});
    for (const Row& row : kOstrumpasRows)
        cases.push_back({&row, false});
    return cases;
}

// The policy registry is shared by the whole process. Registering before each case and removing
// afterwards keeps the NORVApas policy from reaching tests that expect none.
class CustomerCommandBytes : public ::testing::TestWithParam<Case>
{
  protected:
    void SetUp() override { jc2::RegisterFamilyPolicy(NORVApas::CardType, NORVApas::Policy()); }
    void TearDown() override { jc2::DeregisterFamilyPolicy(NORVApas::CardType); }
};

// Scripts the card, builds the family's command set, runs the row's operation and compares the
// full traffic. The script is loaded before the command set is built, so a command sent during
// construction would use up an answer and show in the comparison.
TEST_P(CustomerCommandBytes, SendsExactlyTheseApdus)
{
    const Row& row = *GetParam().row;
    transporttest::SupportLibrary none;
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    card.Script(row.answers);
    CIntrusivePtr<CCardCommands> commands;
    if (GetParam().norvapas)
    {
        CIntrusivePtr<CNORVApasCardCapabilities> caps(new CNORVApasCardCapabilities);
        // Capability bits 21 to 23 set on the card change nothing.
        caps->ApplyCapabilityBits(H("03040000 0007"));
        // This family gets its capabilities with the extra bits already applied, so each of its
        // rows also shows that they do not switch on secure messaging.
        commands = CNORVApasCommandsFactoryFunction(nullptr, card.Transport(), caps.get());
    }
    else
    {
        commands = COstrumpasCommandsFactoryFunction(
            nullptr, card.Transport(), CIntrusivePtr<CCardCapabilities>(new COstrumpasCardCapabilities));
    }
    std::string out;
    EXPECT_EQ(row.rv, row.op(*commands, out));
    std::vector<std::string> apdus;
    for (const std::string& a : row.apdus)
        apdus.push_back(NoBlanks(a));
    // Compares the whole list, so an additional, missing or reordered command fails even when the
    // result is right.
    EXPECT_EQ(apdus, card.Sent());
}

INSTANTIATE_TEST_SUITE_P(Table, CustomerCommandBytes, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest needs unique names of letters, digits and underscores.
                             // Row names must therefore keep to these and be unique within their
                             // table; the prefix separates the two families.
                             return std::string(info.param.norvapas ? "NORVApas_" : "Ostrumpas_") +
                                    info.param.row->name;
                         });

TEST(CustomerFamilies, NorvapasKeyReferencesStartAtTwoAndThree)
{
    // Done by hand because this test does not use the fixture, and before the command set is made,
    // whose references are expected to come from the policy.
    jc2::RegisterFamilyPolicy(NORVApas::CardType, NORVApas::Policy());
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    CIntrusivePtr<CNORVApasCommands> commands(new CNORVApasCommands(
        nullptr, card.Transport(), CIntrusivePtr<CCardCapabilities>(new CNORVApasCardCapabilities)));
    // Index 0 stays 0. Numbers 1 and 2 start on the family's references 2 and 3, and number 3
    // keeps its own value, so 2 and 3 both lead to 3.
    EXPECT_EQ(0, commands->KeyRefs().refs[0]);
    EXPECT_EQ(2, commands->KeyRefs().refs[1]);
    EXPECT_EQ(3, commands->KeyRefs().refs[2]);
    EXPECT_EQ(3, commands->KeyRefs().refs[3]);
    jc2::DeregisterFamilyPolicy(NORVApas::CardType);
}
} // namespace
