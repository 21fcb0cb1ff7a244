// The default command set on the wire: each operation against the exact APDU
// bytes it sends and the result it makes of the card's answers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CommandBytesTestSupport.h"
#include "DefaultCommands.h"
#include "ScriptedCard.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace defaultcommands_test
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
// Runs each operation of the command set against a scripted card and compares the bytes that reach
// it, the return code and, where a row asks for it, the output. Most cases are table rows holding
// a lambda, the queued answers and the expected APDUs, and one parameterized body plays a row on
// its own new card and command object, so no row depends on another. Answers must be queued before
// the operation runs, and the sent bytes are read after it. Three separate tests at the end cover
// what a row cannot express: offsets over a full buffer, a second logical channel and the factory.
const uint16_t kTwoFiles[] = {0x5015, 0x4401};
// The first entry stands for the current directory. ReadBinarySkipsCurrentDF expects no select for
// it, only one for 4401, yet the path still counts as two entries and ends with the select of
// 3F00.
const uint16_t kCurrentThenFile[] = {BlockPath::CurrentDF, 0x4401};

// The first constructor argument is null and the capabilities pointer is empty, so rows run
// without either. The tests declare the card before the commands, so the commands object is
// released first, while the card behind its transport still exists.
CIntrusivePtr<CDefaultCommands> Commands(ScriptedCard& card)
{
    return CIntrusivePtr<CDefaultCommands>(
        new CDefaultCommands(nullptr, card.Transport(), CIntrusivePtr<CCardCapabilities>()));
}

// out: what the operation produced, in hexadecimal, when the row checks it.
typedef std::function<RV(CDefaultCommands&, std::string& out)> Operation;

// Filled by aggregate initialisation, so the field order is the order of values in the tables. The
// output stays last because it has a default and rows may leave it off.
struct Row
{
    // Becomes the end of the googletest case name, so it has to be unique within its table and
    // made of letters, digits and underscores only.
    const char* name;
    Operation op;
    std::vector<std::string> answers; // scripted card answers, in order; 9000 after them
    std::vector<std::string> apdus;   // exactly what reaches the card
    // 0 is success. Rows built on Ok() hold 0 or 1 here, not a code from the card.
    RV rv;
    // The marker cannot be an empty string, because an empty result is itself checked:
    // ReadBinaryNothingToRead expects "".
    std::string out = "-"; // "-": not checked
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing case would print the raw bytes of the row.
void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

// Shared by the read rows. With selected true no select comes first, unless the length is All and
// the size has to be learned. Pieces are 254 bytes: 300 bytes go as FE and 2E, the second at
// offset 00FE. Short EF 3 puts 83 (80 + 3) in P1 of the first piece only, and later pieces use
// plain offsets. After 6700 the same offset is asked again with 80, and 128-byte pieces follow:
// 128 + 128 + 44. An empty piece or 6282 ends the read with success, keeping the data so far.
RV Read(CDefaultCommands& c, const BlockPath& path, bool selected, std::string& out)
{
    CBinString data;
    const RV rv = c.ReadBinary(path, data, selected);
    // Taken whatever the return code is. The failing read rows leave their output unchecked, so
    // they make no promise about data read before the failure.
    out = Hex(data);
    return rv;
}

class DefaultCommandBytes : public ::testing::TestWithParam<Row>
{
};

TEST_P(DefaultCommandBytes, SendsExactlyTheseApdus)
{
    const Row& row = GetParam();
    ScriptedCard card;
    // A fatal assertion leaves the test body here, so a card that did not connect gives one clear
    // failure and not a list of byte differences.
    ASSERT_TRUE(card.Connected());
    card.Script(row.answers);
    CIntrusivePtr<CDefaultCommands> commands = Commands(card);
    std::string out;
    // Not fatal, so the bytes sent are still compared when the return code is wrong, and those
    // usually show the reason.
    EXPECT_EQ(row.rv, row.op(*commands, out));
    std::vector<std::string> expected;
    for (const std::string& a : row.apdus)
        expected.push_back(NoBlanks(a));
    // Compares whole lists, so count and order matter as well as content. An empty list in a row
    // therefore proves that the operation was refused before anything was sent.
    EXPECT_EQ(expected, card.Sent());
    if (row.out != "-")
    {
        // Only the expected text loses its blanks. The operation's output is compared as it is, so
        // lambdas must produce it without any.
        EXPECT_EQ(NoBlanks(row.out), out);
    }
}

// A two-entry path ends with a select of 3F00 after success, after a failed select or piece, and
// when there is nothing to transfer; a one-entry path leaves the selection alone. Offsets stop at
// 7FFF because the top bit of P1 marks a short EF. A read meets that limit on the way: at 7FFF it
// gets one byte, then refuses the next piece. An update checks first: 256 bytes at 7F80 would put
// the second piece at 8000, so nothing is sent, not even the select of 3F00.
const Row kFileRows[] = {
    {"SelectMF", [](CDefaultCommands& c, std::string&) { return c.SelectMF(); }, {}, {"00A4000C 02 3F00"}, 0},
    {"SelectFIDNotFound",
     [](CDefaultCommands& c, std::string&) { return c.SelectFID(0x5031); },
     {"6A82"},
     {"00A4000C 02 5031"},
     RV_FILE_NOT_FOUND},
    {"SelectAID",
     [](CDefaultCommands& c, std::string&) { return c.SelectAID(H("A000000063504B43532D3135")); },
     {},
     {"00A4040C 0C A000000063504B43532D3135"},
     0},
    {"SelectEFLearnsSizeFromFCI",
     [](CDefaultCommands& c, std::string& out)
     {
         // The size comes from object 80 in the 6F template: 80 02 0123 gives 0x0123 = 291. P2 is
         // 00 and an Le follows so that the card returns this template; the plain selects use P2
         // 0C and get only a status.
         unsigned long size = 0;
         const RV rv = c.SelectEF(0x4401, size);
         out = std::to_string(size);
         return rv;
     },
     {"6F07 80020123 820101 9000"},
     {"00A40200 02 4401 00"},
     0,
     "291"},
    {"SelectEFOtherFCILeavesSizeUnknown",
     [](CDefaultCommands& c, std::string& out)
     {
         // The same object 80 is present, but 83 and 8A follow it, and a template of this form is
         // not used for the size. The select still succeeds, and ~0UL tells the caller that the
         // size is unknown. ReadBinaryUnknownSizeReadsToTheEnd shows the effect: full pieces of FE
         // are requested until the card answers 6282.
         unsigned long size = 0;
         const RV rv = c.SelectEF(0x4401, size);
         out = size == ~0UL ? "unknown" : std::to_string(size);
         return rv;
     },
     {"6F0E 80020123 820101 83024401 8A0105 9000"},
     {"00A40200 02 4401 00"},
     0,
     "unknown"},
    {"ReadBinaryShortEfSplits300Bytes",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 3, 0, 300), false, out); },
     {Repeat("11", 254) + "9000", Repeat("22", 46) + "9000"},
     {"00B08300 FE", "00B000FE 2E"},
     0,
     Repeat("11", 254) + Repeat("22", 46)},
    // A card that takes no Le of 254 is read in pieces of 128, from the first refused one on.
    {"ReadBinaryShortEfWrongLengthReadsIn128BytePieces",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 3, 0, 300), false, out); },
     {"6700", Repeat("11", 128) + "9000", Repeat("22", 128) + "9000", Repeat("33", 44) + "9000"},
     {"00B08300 FE", "00B08300 80", "00B00080 80", "00B00100 2C"},
     0,
     Repeat("11", 128) + Repeat("22", 128) + Repeat("33", 44)},
    {"ReadBinaryWrongLengthReadsIn128BytePieces",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 0, 0, 300), true, out); },
     {"6700", Repeat("11", 128) + "9000", Repeat("22", 128) + "9000", Repeat("33", 44) + "9000"},
     {"00B00000 FE", "00B00000 80", "00B00080 80", "00B00100 2C"},
     0,
     Repeat("11", 128) + Repeat("22", 128) + Repeat("33", 44)},
    {"ReadBinaryShortEfShortAnswerEndsTheRead",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 3, 0, 300), false, out); },
     {"0102 6282"},
     {"00B08300 FE"},
     0,
     "0102"},
    {"ReadBinaryLearnsSizeOnTwoFilePath",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(kTwoFiles, 2, 0, 0, BlockPath::All), false, out); },
     {"9000", "6F07 80020005 820101 9000", "0102030405 9000"},
     {"00A40200 02 5015 00", "00A40200 02 4401 00", "00B00000 05", "00A4000C 02 3F00"},
     0,
     "0102030405"},
    {"ReadBinarySkipsCurrentDF",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(kCurrentThenFile, 2, 0, 2, BlockPath::All), false, out); },
     {"6F07 80020004 820101 9000", "0304 9000"},
     {"00A40200 02 4401 00", "00B00002 02", "00A4000C 02 3F00"},
     0,
     "0304"},
    {"ReadBinaryAllSelectedStillSelectsForTheSize",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(0x4401, 0, 0, BlockPath::All), true, out); },
     {"6F07 80020003 820101 9000", "AABBCC 9000"},
     {"00A40200 02 4401 00", "00B00000 03"},
     0,
     "AABBCC"},
    {"ReadBinary6282ChunkAppendsAndEnds",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 0, 0, 400), true, out); },
     {Repeat("AA", 254) + "9000", "BBBBBB 6282"},
     {"00B00000 FE", "00B000FE 92"},
     0,
     Repeat("AA", 254) + "BBBBBB"},
    {"ReadBinaryEmptyChunkEndsTheRead",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 0, 0, 1000), true, out); },
     {Repeat("AA", 10) + "9000", "9000"},
     {"00B00000 FE", "00B0000A FE"},
     0,
     Repeat("AA", 10)},
    {"ReadBinaryUnknownSizeReadsToTheEnd",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(0x4401, 0, 0, BlockPath::All), false, out); },
     {"6F0E 80020123 820101 83024401 8A0105 9000", Repeat("AA", 254) + "9000", "BB 6282"},
     {"00A40200 02 4401 00", "00B00000 FE", "00B000FE FE"},
     0,
     Repeat("AA", 254) + "BB"},
    {"ReadBinaryChunkFailureBackToMF",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(kTwoFiles, 2, 0, 0, 4), false, out); },
     {"9000", "9000", "6982"},
     {"00A40200 02 5015 00", "00A40200 02 4401 00", "00B00000 04", "00A4000C 02 3F00"},
     RV_SECURITY_STATUS},
    {"ReadBinarySelectFailureBackToMF",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(kTwoFiles, 2, 0, 0, 4), false, out); },
     {"9000", "6A82"},
     {"00A40200 02 5015 00", "00A40200 02 4401 00", "00A4000C 02 3F00"},
     RV_FILE_NOT_FOUND},
    {"ReadBinaryShortEfFailureLeavesSelection",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 3, 0, 10), false, out); },
     {"6A82"},
     {"00B08300 0A"},
     RV_FILE_NOT_FOUND},
    {"ReadBinaryOffsetBeyondP1P2Refused",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(0x4401, 0, 0x7FFF, 4), true, out); },
     {"AA 9000"},
     {"00B07FFF 04"},
     RV_INPUT_TOO_LONG},
    {"ReadBinaryNothingToRead",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(kTwoFiles, 2, 0, 0, 0), false, out); },
     {},
     {"00A4000C 02 3F00"},
     0,
     ""},
    {"UpdateBinaryEmptyDataStillBackToMF",
     [](CDefaultCommands& c, std::string&)
     { return c.UpdateBinary(BlockPath(kTwoFiles, 2, 0, 0, 10), CBinString(), true); },
     {},
     {"00A4000C 02 3F00"},
     0},
    {"UpdateBinaryLongerThanPath",
     [](CDefaultCommands& c, std::string&)
     { return c.UpdateBinary(BlockPath(0x4401, 0, 0, 2), H("010203"), false); },
     {},
     {},
     RV_INPUT_TOO_LONG},
    {"UpdateBinaryShortEfThenOffset",
     [](CDefaultCommands& c, std::string&)
     { return c.UpdateBinary(BlockPath(0x4401, 2, 4, 200), Fill(130, 0x55), false); },
     {},
     {"00D68204 80" + Repeat("55", 128), "00D60084 02 5555"},
     0},
    {"UpdateBinarySelectsByFID",
     [](CDefaultCommands& c, std::string&)
     { return c.UpdateBinary(BlockPath(kTwoFiles, 2, 0, 0, 10), H("AB"), false); },
     {},
     {"00A4000C 02 5015", "00A4000C 02 4401", "00D60000 01 AB", "00A4000C 02 3F00"},
     0},
    {"UpdateBinaryWhoseLastPieceIsBeyond7FFFSendsNothing",
     [](CDefaultCommands& c, std::string&)
     { return c.UpdateBinary(BlockPath(kTwoFiles, 2, 0, 0x7F80, 256), Fill(256, 0x22), false); },
     {},
     {},
     RV_INPUT_TOO_LONG},
    {"UpdateBinaryChunkFailureBackToMF",
     [](CDefaultCommands& c, std::string&)
     { return c.UpdateBinary(BlockPath(kTwoFiles, 2, 0, 0x10, 10), H("AB"), true); },
     {"6982"},
     {"00D60010 01 AB", "00A4000C 02 3F00"},
     RV_SECURITY_STATUS},
    {"ReadCounterSelectsWithoutShortEf",
     [](CDefaultCommands& c, std::string& out)
     {
         // Short EF 0 means the file has to be selected by its identifier first. Record 1 is then
         // read with P2 04, the current file, and the eight bytes are taken as a big-endian
         // number: 0x1234 = 4660.
         unsigned long v = 0;
         const RV rv = c.ReadCounter(BlockPath(0x0101, 0), v);
         out = std::to_string(v);
         return rv;
     },
     {"9000", "0000000000001234 9000"},
     {"00A40200 02 0101 00", "00B20104 08"},
     0,
     "4660"},
    {"ReadCounterWrongLength",
     [](CDefaultCommands& c, std::string&)
     {
         // With a short EF no select is needed, since the number sits in the upper five bits of
         // P2: 1 * 8 + 4 = 0C. Two bytes instead of eight are a card error even though the status
         // is 9000. DecreaseCounter below shifts the same way but in P1: 5 * 8 = 28 hexadecimal.
         unsigned long v = 0;
         return c.ReadCounter(BlockPath(0x0101, 1), v);
     },
     {"1234 9000"},
     {"00B2010C 08"},
     RV_CARD_ERROR},
    {"DecreaseCounterByShortEf",
     [](CDefaultCommands& c, std::string&) { return c.DecreaseCounter(BlockPath(0x0101, 5)); },
     {},
     {"80302800 06 C10400000001 00"},
     0},
};

// The prefix keeps the tables apart, so a row name may appear again in another table.
INSTANTIATE_TEST_SUITE_P(Files, DefaultCommandBytes, ::testing::ValuesIn(kFileRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// Brings operations that return bool into the RV column. The 1 only says that the operation
// returned false; the card's status is not visible in such rows.
RV Ok(bool ok)
{
    return ok ? 0 : 1;
}

// Pad length 0 sends a PIN as given; otherwise it is filled or cut to that length, so "1234" with
// 8 gains four FF and "1234567890" loses its last two digits. 63C2 means incorrect, but 63C0, with
// no tries left, counts as blocked like 6983. Key data goes in commands of at most 128 bytes: the
// 14-byte C10C header leaves 112 for C2, which is number, two-byte offset and 109 key bytes. The
// next piece starts at offset 006D = 109, and pieces without the header carry 123 bytes.
const Row kPinAndKeyRows[] = {
    {"VerifyPINAsGiven",
     [](CDefaultCommands& c, std::string&) { return c.VerifyPIN(0x81, 0, CBinString("1234"), '\xFF'); },
     {},
     {"00200081 04 31323334"},
     0},
    {"VerifyPINPaddedWrong",
     [](CDefaultCommands& c, std::string&) { return c.VerifyPIN(0x81, 8, CBinString("1234"), '\xFF'); },
     {"63C2"},
     {"00200081 08 31323334FFFFFFFF"},
     RV_PIN_INCORRECT},
    {"VerifyPINCutToPadLengthBlocked",
     [](CDefaultCommands& c, std::string&) { return c.VerifyPIN(0x81, 8, CBinString("1234567890"), '\xFF'); },
     {"6983"},
     {"00200081 08 3132333435363738"},
     RV_AUTH_BLOCKED},
    {"VerifyPINLastTryGone",
     [](CDefaultCommands& c, std::string&) { return c.VerifyPIN(0x81, 8, CBinString("0000"), '\xFF'); },
     {"63C0"},
     {"00200081 08 30303030FFFFFFFF"},
     RV_AUTH_BLOCKED},
    {"VerifyPINWrongLength",
     [](CDefaultCommands& c, std::string&) { return c.VerifyPIN(1, 0, CBinString("12"), 0); },
     {"6700"},
     {"00200001 02 3132"},
     RV_PIN_WRONG_LENGTH},
    {"VerifyPINSecurityStatusPassesThrough",
     [](CDefaultCommands& c, std::string&) { return c.VerifyPIN(1, 0, CBinString("12"), 0); },
     {"6982"},
     {"00200001 02 3132"},
     RV_SECURITY_STATUS},
    {"ChangePINPadsBoth",
     [](CDefaultCommands& c, std::string&)
     { return c.ChangePIN(2, 4, CBinString("12"), 0x00, CBinString("98765"), '\xFF', false); },
     {"6A80"},
     {"00240002 08 31320000 39383736"},
     RV_PIN_WRONG_LENGTH},
    {"SetPINAlwaysBroughtToPadLength",
     [](CDefaultCommands& c, std::string&)
     { return c.SetPIN(3, 3, CBinString("12"), '\xEE', 0, CBinString("3456"), 0, true); },
     {},
     {"002C0003 06 3132EE 333435"},
     0},
    // Without data the PIN commands would be the card's status query (9000 after a login).
    {"VerifyEmptyPINUnpaddedIsRefusedUnsent",
     [](CDefaultCommands& c, std::string&) { return c.VerifyPIN(0x81, 0, CBinString(), '\xFF'); },
     {},
     {},
     RV_NOTHING_TO_SEND},
    {"VerifyEmptyPINPaddedGoesAsPadBytes",
     [](CDefaultCommands& c, std::string&) { return c.VerifyPIN(0x81, 4, CBinString(), '\xFF'); },
     {"63C1"},
     {"00200081 04 FFFFFFFF"},
     RV_PIN_INCORRECT},
    {"ChangeEmptyPINsUnpaddedIsRefusedUnsent",
     [](CDefaultCommands& c, std::string&)
     { return c.ChangePIN(2, 0, CBinString(), 0, CBinString(), 0, false); },
     {},
     {},
     RV_NOTHING_TO_SEND},
    {"SetPINWithPadLengthZeroIsRefusedUnsent",
     [](CDefaultCommands& c, std::string&)
     { return c.SetPIN(3, 0, CBinString("12"), '\xEE', 0, CBinString("3456"), 0, true); },
     {},
     {},
     RV_NOTHING_TO_SEND},
    {"InstallKeyHeaderOnly",
     [](CDefaultCommands& c, std::string&) { return c.InstallKey(9, H("0102")); },
     {},
     {"80F40000 0E C10C 010200000000000000000000"},
     0},
    {"InstallKeyValueInPieces",
     [](CDefaultCommands& c, std::string&) { return c.InstallKey(7, H("AA"), Fill(200, 0x01)); },
     {},
     {"80F40000 80 C10C AA0000000000000000000000 C270 07 0000" + Repeat("01", 109),
      "80F40000 60 C25E 07 006D" + Repeat("01", 91)},
     0},
    {"InstallKeyStopsAtFirstFailure",
     [](CDefaultCommands& c, std::string&) { return c.InstallKey(7, H("AA"), Fill(400, 0x01)); },
     {"9000", "6A84"},
     {"80F40000 80 C10C AA0000000000000000000000 C270 07 0000" + Repeat("01", 109),
      "80F40000 80 C27E 07 006D" + Repeat("01", 123)},
     RV_NOT_ENOUGH_MEMORY},
    {"InstallPINPadsThenInstalls",
     [](CDefaultCommands& c, std::string&)
     { return c.InstallPIN(1, 6, H("0102"), CBinString("12"), '\xFF'); },
     {},
     {"80F40000 19 C10C 010200000000000000000000 C209 01 0000 3132FFFFFFFF"},
     0},
    {"UpdatePINPadsAndUpdates",
     [](CDefaultCommands& c, std::string&) { return c.UpdatePIN(1, 6, CBinString("12"), '\xFF', 0); },
     {},
     {"80F40100 0B C209 01 0000 3132FFFFFFFF"},
     0},
    {"UpdateKeyIn123BytePieces",
     [](CDefaultCommands& c, std::string&) { return c.UpdateKey(4, Fill(124, 0x0A)); },
     {},
     {"80F40100 80 C27E 04 0000" + Repeat("0A", 123), "80F40100 06 C204 04 007B 0A"},
     0},
    {"ExpirePINSendsNothing", [](CDefaultCommands& c, std::string&) { return c.ExpirePIN(1); }, {}, {}, 0},
    {"PINPolicyNotOffered",
     [](CDefaultCommands& c, std::string&)
     {
         // Checks two calls in one row. If reading and setting disagree the lambda returns 0,
         // which cannot match the expected RV_NOT_SUPPORTED, so the row fails.
         CBinString v;
         const RV get = c.GetPINPolicyParameter(1, 1, v);
         return get == c.SetPINPolicyParameter(1, 1, H("01")) ? get : 0;
     },
     {},
     {},
     RV_NOT_SUPPORTED},
    {"AppletCapabilityNotOffered",
     [](CDefaultCommands& c, std::string&) { return c.GetAppletCapability(1); },
     {},
     {},
     RV_NOT_SUPPORTED},
    {"GetChallenge",
     [](CDefaultCommands& c, std::string& out)
     {
         // The caller gives no length: the command always asks for eight bytes.
         CBinString v;
         const RV rv = c.GetChallenge(v);
         out = Hex(v);
         return rv;
     },
     {"0102030405060708 9000"},
     {"00840000 08"},
     0,
     "0102030405060708"},
};

INSTANTIATE_TEST_SUITE_P(PinsAndKeys, DefaultCommandBytes, ::testing::ValuesIn(kPinAndKeyRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// P1 of the environment command is 41 for signing and decrypting and 81 for enciphering, while P2
// names the template: A4, AA, B6 or B8. In the templates built here 84 carries the key reference
// for signing and decrypting, 83 the one for verifying and enciphering, and 80 the algorithm byte.
// Key sizes are sent in bits, so 1024 is 0400.
const Row kCryptoRows[] = {
    {"GenerateKeyPair",
     [](CDefaultCommands& c, std::string&) { return c.GeneratePublicKeyPair(0x11, 1024); },
     {},
     {"00460011 02 0400"},
     0},
    {"GenerateKeyPairReturningPublic1024",
     [](CDefaultCommands& c, std::string& out)
     {
         // Asking for the public key changes P1 from 00 to 80 and adds an Le of the modulus
         // length: 1024 / 8 = 128 = 80 hexadecimal.
         CBinString v;
         const RV rv = c.GeneratePublicKeyPair(0x11, 1024, v);
         out = Hex(v);
         return rv;
     },
     {"C0FFEE 9000"},
     {"00468011 02 0400 80"},
     0,
     "C0FFEE"},
    {"GenerateKeyPairReturningPublic2048AsksForAll",
     [](CDefaultCommands& c, std::string&)
     {
         // 2048 / 8 = 256 does not fit the single Le byte. 00 stands for 256 in a short APDU, so
         // the card may still return everything.
         CBinString v;
         return c.GeneratePublicKeyPair(0x11, 2048, v);
     },
     {},
     {"00468011 02 0800 00"},
     0},
    {"ReadPublicKey",
     [](CDefaultCommands& c, std::string& out)
     {
         // The last two bytes of an answer are the status, with or without a blank before them, so
         // 8103010001 is the data.
         CBinString v;
         const RV rv = c.ReadPublicKey(0x11, v);
         out = Hex(v);
         return rv;
     },
     {"81030100019000"},
     {"80F09C00 01 11 00"},
     0,
     "8103010001"},
    {"MSEForVerifyUses81",
     [](CDefaultCommands& c, std::string&)
     { return c.ManageSecurityEnvironment(MSE_CONFIDENTIALITY, H("830101"), true); },
     {},
     {"002281B8 03 830101"},
     0},
    {"MSEHashTemplateAlways41",
     [](CDefaultCommands& c, std::string&)
     { return c.ManageSecurityEnvironment(MSE_HASH, H("800112"), true); },
     {},
     {"002241AA 03 800112"},
     0},
    {"SignPKCSByInternalAuthenticate",
     [](CDefaultCommands& c, std::string& out)
     {
         // Two steps: the environment command sets key and algorithm, then INTERNAL AUTHENTICATE
         // signs the input. The input goes out unchanged, so the caller supplies any DigestInfo
         // itself, unlike in the SHA-256 and SHA-512 rows that follow.
         CBinString sig;
         const bool ok = c.SignPKCS(0x21, H("3021"), sig);
         out = Hex(sig);
         return Ok(ok);
     },
     {"9000", "5151 9000"},
     {"002241A4 06 840121800102", "00881000 02 3021 00"},
     0,
     "5151"},
    {"SignSHA256PKCSPrefixesDigestInfo",
     [](CDefaultCommands& c, std::string&)
     {
         // The 19-byte DigestInfo prefix comes before the hash, so Lc is 19 + 32 = 51 = 33
         // hexadecimal.
         CBinString sig;
         return Ok(c.SignSHA256PKCS(0x21, Fill(32, 0x07), sig));
     },
     {},
     {"002241A4 06 840121800102",
      "00881000 33 3031300D060960864801650304020105000420" + Repeat("07", 32) + "00"},
     0},
    {"SignSHA512PKCSPrefixesDigestInfo",
     [](CDefaultCommands& c, std::string&)
     {
         // Same path with the SHA-512 prefix, which differs in its lengths and in the last byte of
         // the identifier: 19 + 64 = 83 = 53 hexadecimal.
         CBinString sig;
         return Ok(c.SignSHA512PKCS(0x21, Fill(64, 0x07), sig));
     },
     {},
     {"002241A4 06 840121800102",
      "00881000 53 3051300D060960864801650304020305000440" + Repeat("07", 64) + "00"},
     0},
    {"SignSHA1PKCSStopsAtFailingMSE",
     [](CDefaultCommands& c, std::string&)
     {
         // SHA-1 uses template B6 and not INTERNAL AUTHENTICATE. The failed environment command
         // ends the operation, so no hash is sent and the card cannot sign with a key selected
         // earlier.
         CBinString sig;
         return Ok(c.SignSHA1PKCS(0x21, Fill(20, 0x07), sig));
     },
     {"6A88"},
     {"002241B6 06 840121800112"},
     1},
    {"SignMD5PKCSByHashAndCDS",
     [](CDefaultCommands& c, std::string& out)
     {
         // Three commands in a fixed order: set key and algorithm, hand over the hash as object
         // 90, then request the signature. The last one has no data field because it works on the
         // hash the card already holds. Lc of the second is 2 + 16 = 18 = 12 hexadecimal.
         CBinString sig;
         const bool ok = c.SignMD5PKCS(0x21, H("00112233445566778899AABBCCDDEEFF"), sig);
         out = Hex(sig);
         return Ok(ok);
     },
     {"9000", "9000", "ABCD 9000"},
     {"002241B6 06 840121800132", "002A90A0 12 9010 00112233445566778899AABBCCDDEEFF", "002A9E9A 00"},
     0,
     "ABCD"},
    {"SignRIPEMD160ISO9796DINSIG",
     [](CDefaultCommands& c, std::string&)
     {
         // Same three steps with another algorithm byte. The verify rows below replace the last
         // one by a command carrying the signature in object 9E. A signature of 128 bytes needs
         // the long length form 81 80, so Lc becomes 3 + 128 = 131 = 83 hexadecimal. The hash
         // length is not checked there: a single byte goes out as 9001AB.
         CBinString sig;
         return Ok(c.SignRIPEMD160ISO9796DINSIG(0x21, Fill(20, 0x0F), sig));
     },
     {},
     {"002241B6 06 840121800121", "002A90A0 16 9014" + Repeat("0F", 20), "002A9E9A 00"},
     0},
    {"VerifyRIPEMD160ISO9796DINSIG",
     [](CDefaultCommands& c, std::string&)
     { return Ok(c.VerifyRIPEMD160ISO9796DINSIG(0x31, H("AB"), H("CDEF"))); },
     {},
     {"002241B6 06 830131800121", "002A90A0 03 9001AB", "002A00A8 04 9E02CDEF"},
     0},
    {"VerifySHA1PKCSLongSignatureLength",
     [](CDefaultCommands& c, std::string&) { return Ok(c.VerifySHA1PKCS(0x31, H("AB"), Fill(128, 0x5A))); },
     {"9000", "9000", "6A80"},
     {"002241B6 06 830131800112", "002A90A0 03 9001AB", "002A00A8 83 9E8180" + Repeat("5A", 128)},
     1},
    {"RSADecryptPKCSSendsPaddingIndicator",
     [](CDefaultCommands& c, std::string& out)
     {
         // A padding indicator of 00 goes in front of the cryptogram, so three bytes are sent with
         // Lc 04. The answer is plain data and is returned whole.
         CBinString v;
         const bool ok = c.RSADecryptPKCS(0x21, H("C0FFEE"), v);
         out = Hex(v);
         return Ok(ok);
     },
     {"9000", "414243 9000"},
     {"002241B8 06 840121800102", "002A8086 04 00C0FFEE 00"},
     0,
     "414243"},
    {"RSAEncryptPKCSDropsFirstByte",
     [](CDefaultCommands& c, std::string& out)
     {
         // In this direction the card puts the extra byte in front of its answer. It is removed,
         // so 00CAFE becomes CAFE and can be handed back to decryption, which adds its own.
         CBinString v;
         const bool ok = c.RSAEncryptPKCS(0x22, H("0102"), v);
         out = Hex(v);
         return Ok(ok);
     },
     {"9000", "00CAFE 9000"},
     {"002281B8 06 830122800102", "002A8680 02 0102 00"},
     0,
     "CAFE"},
    {"EncipherGivesFirstByte",
     [](CDefaultCommands& c, std::string& out)
     {
         // The byte cut from the answer is not lost: a caller that passes a pointer receives it. A
         // value of 7 cannot be confused with the initial 0.
         CBinString v;
         unsigned char first = 0;
         const RV rv = c.Encipher(H("03"), v, &first);
         out = std::to_string(first) + ":" + Hex(v);
         return rv;
     },
     {"07BEEF 9000"},
     {"002A8680 01 03 00"},
     0,
     "7:BEEF"},
    {"SignRawByProprietaryDecipher",
     [](CDefaultCommands& c, std::string&)
     {
         // A single command with class byte 80 and the key reference in P2, so no environment
         // command precedes it. The data gets no indicator byte.
         CBinString v;
         return Ok(c.SignRaw(0x21, H("0001FF"), v));
     },
     {},
     {"802A0021 03 0001FF 00"},
     0},
    {"Decipher82LikeMode81",
     [](CDefaultCommands& c, std::string&)
     {
         // Mode 82 still sends the indicator 00 in front of the data, which makes Lc 02 for one
         // byte of input.
         CBinString v;
         return c.Decipher(1, H("01"), v, 0x82);
     },
     {},
     {"002A8086 02 0001 00"},
     0},
    {"DecipherMode83NotOffered",
     [](CDefaultCommands& c, std::string&)
     {
         // The mode is checked before the command is built, so an unsupported one never reaches
         // the card.
         CBinString v;
         return c.Decipher(1, H("01"), v, 0x83);
     },
     {},
     {},
     RV_NOT_SUPPORTED},
    {"Decipher255BytesWithIndicatorRefusedUnsent",
     [](CDefaultCommands& c, std::string&)
     {
         // The limit counts the indicator byte: 255 + 1 = 256 is more than the one-byte Lc can
         // express, so 254 bytes is the most that fits.
         CBinString v;
         return c.Decipher(1, Fill(255, 0x01), v, 0x81);
     },
     {},
     {},
     RV_INPUT_TOO_LONG},
    {"Decipher2048BitCryptogramRefusedUnsent",
     [](CDefaultCommands& c, std::string&)
     {
         CBinString v;
         return c.Decipher(1, Fill(256, 0x01), v, 0x81);
     },
     {},
     {},
     RV_INPUT_TOO_LONG},
    {"RSADecryptPKCSOf2048BitCryptogramSendsNothing",
     [](CDefaultCommands& c, std::string&)
     {
         // The length is checked before the environment command, so a refused cryptogram also
         // leaves the card's current key and algorithm as they were.
         CBinString v;
         return Ok(c.RSADecryptPKCS(1, Fill(256, 0x01), v));
     },
     {},
     {},
     1},
    {"RawDecipherOf256BytesRefusedUnsent",
     [](CDefaultCommands& c, std::string&)
     {
         // 256 bytes exceed the one-byte Lc on their own, so this refusal does not depend on an
         // indicator being added.
         CBinString v;
         return Ok(c.RSARawDecrypt(1, Fill(256, 0x01), v));
     },
     {},
     {},
     1},
    {"CryptoBufferPieces",
     [](CDefaultCommands& c, std::string&) { return c.WriteCryptoInputBuffer(Fill(300, 0x09)); },
     {},
     {"00D6F000 80" + Repeat("09", 128), "00D6F080 80" + Repeat("09", 128), "00D6F100 2C" + Repeat("09", 44)},
     0},
    {"CryptoBufferEmptySendsNothing",
     [](CDefaultCommands& c, std::string&) { return c.WriteCryptoInputBuffer(CBinString()); },
     {},
     {},
     0},
    {"CryptoBufferOverTwelveBitsRefusedUnsent",
     [](CDefaultCommands& c, std::string&) { return c.WriteCryptoInputBuffer(Fill(4097, 0x09)); },
     {},
     {},
     RV_INPUT_TOO_LONG},
    {"UnwrapSecretKey",
     [](CDefaultCommands& c, std::string&) { return c.UnwrapSecretKey(0x05, H("1122")); },
     {},
     {"00D6F000 02 1122", "803C0005"},
     0},
    {"UnwrapAuthKeyStopsAtBufferFailure",
     [](CDefaultCommands& c, std::string&) { return c.UnwrapAuthKey(0x05, H("1122")); },
     {"6982"},
     {"00D6F000 02 1122"},
     RV_SECURITY_STATUS},
    {"NotOfferedSendNothing",
     [](CDefaultCommands& c, std::string&)
     {
         // The chain stops at the first call that returns true, so a failure does not tell which
         // one it was, and the calls after it have not run. Success needs all of them to return
         // false and the list of sent commands to stay empty.
         CBinString v;
         const bool any = c.SignPSS(1, H("01"), v, 0x250, 20) || c.SignSHA256PSS(1, H("01"), v, 20) ||
                          c.SignSHA1PKCSNoData(1, v) || c.RSADecryptOAEP(1, H("01"), v) ||
                          c.RSARawEncrypt(1, H("01"), v) || c.RSAEncryptOAEP(1, H("01"), v) ||
                          c.DESEncrypt(1, H("01"), v, true, nullptr) ||
                          c.DESDecrypt(1, H("01"), v, true, nullptr) || c.VerifyRawRSA(1, H("01"), H("01")) ||
                          c.VerifySHA256PKCS(1, H("01"), H("01")) ||
                          c.VerifySHA256PSS(1, H("01"), H("01"), 20);
         return Ok(!any);
     },
     {},
     {},
     0},
};

INSTANTIATE_TEST_SUITE_P(Crypto, DefaultCommandBytes, ::testing::ValuesIn(kCryptoRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The buffer offset takes the lower twelve bits of P1 and P2, below a fixed F. Pieces of 128 bytes
// fill it exactly: 32 * 128 = 4096, with the last piece at 0F80. A further piece would need 1000,
// which does not fit; a wrapped offset would overwrite data already written.
TEST(DefaultCommands, CryptoBufferOffsetsNeverWrap)
{
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    CIntrusivePtr<CDefaultCommands> commands = Commands(card);
    ASSERT_EQ(0u, commands->WriteCryptoInputBuffer(Fill(CDefaultCommands::CryptoBufferMax, 0x09)));
    const std::vector<std::string> sent = card.Sent();
    ASSERT_EQ(32u, sent.size());
    // A set drops duplicates, so 32 entries for 32 commands mean that no offset was used twice.
    // Eight hexadecimal digits cover CLA, INS, P1 and P2.
    std::set<std::string> headers;
    for (const std::string& apdu : sent)
        headers.insert(apdu.substr(0, 8));
    EXPECT_EQ(32u, headers.size());
    EXPECT_EQ("00D6FF80", sent.back().substr(0, 8));
}

TEST(DefaultCommands, ChannelGoesIntoCLAExceptForReadCounter)
{
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    // The answer to opening a channel is its number, here 2, which later shows up as CLA 02.
    card.Script({"02 9000"});
    ASSERT_TRUE(card.Transport()->OpenChannel());
    // Opening the channel reached the card as a command too. It is dropped here so that the final
    // comparison sees only the two operations.
    card.ClearSent();
    CIntrusivePtr<CDefaultCommands> commands = Commands(card);
    card.Script({"9000", "0000000000000001 9000"});
    EXPECT_EQ(0u, commands->SelectMF());
    unsigned long v = 0;
    EXPECT_EQ(0u, commands->ReadCounter(BlockPath(0x0101, 1), v));
    EXPECT_EQ(1u, v);
    // The select carries the channel in its class byte while the counter read keeps 00. These
    // strings are compared directly, without NoBlanks, so they must be written without blanks.
    const std::vector<std::string> expected = {"02A4000C023F00", "00B2010C08"};
    EXPECT_EQ(expected, card.Sent());
}

// Looks only at the object made, so no answers are scripted. The factory returns the base type,
// and the dynamic_cast shows which class is behind it.
TEST(DefaultCommands, RegisteredFactoryMakesTheDefaultSet)
{
    ScriptedCard card;
    CIntrusivePtr<CCardCommands> made =
        CDefaultCommandsFactoryFunction(nullptr, card.Transport(), CIntrusivePtr<CCardCapabilities>());
    // Fatal, because the lines below dereference the pointer.
    ASSERT_TRUE(made);
    EXPECT_NE(nullptr, dynamic_cast<CDefaultCommands*>(made.get()));
    EXPECT_EQ(0, made->GetCardType());
}
} // namespace

} // namespace defaultcommands_test
