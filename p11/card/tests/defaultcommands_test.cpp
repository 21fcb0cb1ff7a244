// The default command set on the wire: each operation against the exact APDU
// bytes it sends and the result it makes of the card's answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DefaultCommands.h"
#include "ScriptedCard.h"

using namespace TarskCard;
using cardtest::ScriptedCard;

namespace
{
CBinString H(const std::string& hex)
{
    return transporttest::Bin(hex);
}

std::string Hex(const CBinString& s)
{
    return transporttest::Hex(s);
}

std::string Repeat(const std::string& hexByte, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += hexByte;
    return s;
}

CBinString Fill(size_t n, unsigned char b)
{
    CBinString s;
    s.Pad(n, b);
    return s;
}

std::string NoBlanks(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

const uint16_t kTwoFiles[] = {0x5015, 0x4401};
const uint16_t kCurrentThenFile[] = {BlockPath::CurrentDF, 0x4401};

CIntrusivePtr<CDefaultCommands> Commands(ScriptedCard& card)
{
    return CIntrusivePtr<CDefaultCommands>(
        new CDefaultCommands(nullptr, card.Transport(), CIntrusivePtr<CCardCapabilities>()));
}

// out: what the operation produced, in hexadecimal, when the row checks it.
typedef std::function<RV(CDefaultCommands&, std::string& out)> Operation;

struct Row
{
    const char* name;
    Operation op;
    std::vector<std::string> answers; // scripted card answers, in order; 9000 after them
    std::vector<std::string> apdus;   // exactly what reaches the card
    RV rv;
    std::string out = "-"; // "-": not checked
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

RV Read(CDefaultCommands& c, const BlockPath& path, bool selected, std::string& out)
{
    CBinString data;
    const RV rv = c.ReadBinary(path, data, selected);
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
    ASSERT_TRUE(card.Connected());
    card.Script(row.answers);
    CIntrusivePtr<CDefaultCommands> commands = Commands(card);
    std::string out;
    EXPECT_EQ(row.rv, row.op(*commands, out));
    std::vector<std::string> expected;
    for (const std::string& a : row.apdus)
        expected.push_back(NoBlanks(a));
    EXPECT_EQ(expected, card.Sent());
    if (row.out != "-")
    {
        EXPECT_EQ(NoBlanks(row.out), out);
    }
}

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
     {Repeat("11", 128) + "9000", Repeat("22", 128) + "9000", Repeat("33", 44) + "9000"},
     {"00B08300 80", "00B00080 80", "00B00100 2C"},
     0,
     Repeat("11", 128) + Repeat("22", 128) + Repeat("33", 44)},
    {"ReadBinaryShortEfShortAnswerEndsTheRead",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 3, 0, 300), false, out); },
     {"0102 6282"},
     {"00B08300 80"},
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
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 0, 0, 200), true, out); },
     {Repeat("AA", 128) + "9000", "BBBBBB 6282"},
     {"00B00000 80", "00B00080 48"},
     0,
     Repeat("AA", 128) + "BBBBBB"},
    {"ReadBinaryEmptyChunkEndsTheRead",
     [](CDefaultCommands& c, std::string& out) { return Read(c, BlockPath(0x4401, 0, 0, 1000), true, out); },
     {Repeat("AA", 10) + "9000", "9000"},
     {"00B00000 80", "00B0000A 80"},
     0,
     Repeat("AA", 10)},
    {"ReadBinaryUnknownSizeReadsToTheEnd",
     [](CDefaultCommands& c, std::string& out)
     { return Read(c, BlockPath(0x4401, 0, 0, BlockPath::All), false, out); },
     {"6F0E 80020123 820101 83024401 8A0105 9000", Repeat("AA", 128) + "9000", "BB 6282"},
     {"00A40200 02 4401 00", "00B00000 80", "00B00080 80"},
     0,
     Repeat("AA", 128) + "BB"},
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
    {"UpdateBinaryChunkFailureBackToMF",
     [](CDefaultCommands& c, std::string&)
     { return c.UpdateBinary(BlockPath(kTwoFiles, 2, 0, 0x10, 10), H("AB"), true); },
     {"6982"},
     {"00D60010 01 AB", "00A4000C 02 3F00"},
     RV_SECURITY_STATUS},
    {"ReadCounterSelectsWithoutShortEf",
     [](CDefaultCommands& c, std::string& out)
     {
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

INSTANTIATE_TEST_SUITE_P(Files, DefaultCommandBytes, ::testing::ValuesIn(kFileRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST(DefaultCommands, ChannelGoesIntoCLAExceptForReadCounter)
{
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    card.Script({"02 9000"});
    ASSERT_TRUE(card.Transport()->OpenChannel());
    card.ClearSent();
    CIntrusivePtr<CDefaultCommands> commands = Commands(card);
    card.Script({"9000", "0000000000000001 9000"});
    EXPECT_EQ(0u, commands->SelectMF());
    unsigned long v = 0;
    EXPECT_EQ(0u, commands->ReadCounter(BlockPath(0x0101, 1), v));
    EXPECT_EQ(1u, v);
    const std::vector<std::string> expected = {"02A4000C023F00", "00B2010C08"};
    EXPECT_EQ(expected, card.Sent());
}

TEST(DefaultCommands, RegisteredFactoryMakesTheDefaultSet)
{
    ScriptedCard card;
    CIntrusivePtr<CCardCommands> made =
        CDefaultCommandsFactoryFunction(nullptr, card.Transport(), CIntrusivePtr<CCardCapabilities>());
    ASSERT_TRUE(made);
    EXPECT_NE(nullptr, dynamic_cast<CDefaultCommands*>(made.get()));
    EXPECT_EQ(0, made->GetCardType());
}
} // namespace
