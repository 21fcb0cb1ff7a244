// The card model in process: APDU tables against a small card built here.
#include "cardemu/Card.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace CardEmu;

namespace
{

// The two names share their first five bytes, A0 00 00 01 02, and differ from the sixth on. The
// partial-name tests depend on this: those five bytes fit both DFs.
const Bytes kAppAid = FromHex("A0000001020304");
const Bytes kOtherAid = FromHex("A000000102FF");

// The content shows its own offset, up to the wrap at 256: in 300 bytes, byte 255 is FF, byte 256
// is 00 again and the last, byte 299, is 2B. A read at a wrong offset therefore shows up in the
// data.
Bytes Pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i & 0xFF);
    return b;
}

//  MF
//  ├── EF 0101 (SFI 1) "ABCDEFGH"
//  ├── DF 1000 "A0000001020304"
//  │   ├── EF 1001 (SFI 3) 300 bytes, byte i = i mod 256
//  │   ├── EF 1002 "PRIV": read after key 81, never updated
//  │   └── DF 1100
//  │       └── EF 1101 "ZZ"
//  └── DF 2000 "A000000102FF"
std::unique_ptr<Card> MakeTestCard()
{
    auto card = std::make_unique<Card>(FromHex("3B00"));
    FileSystem& fs = card->Fs();
    fs.AddEf(fs.Mf(), 0x0101, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, 1);
    // DF 1000 is added before DF 2000, and the prefix test expects the first match to be this one.
    // The reference is used again after further files were added, so it has to stay valid while
    // the tree grows.
    File& app = fs.AddDf(fs.Mf(), 0x1000, kAppAid);
    fs.AddEf(app, 0x1001, Pattern(300), 3);
    // AddEf hands back the new file so that its rules can be set afterwards. Reading asks for key
    // 81 to be verified; updating is refused whatever was verified.
    File& priv = fs.AddEf(app, 0x1002, {'P', 'R', 'I', 'V'});
    priv.read = AccessRule::Pin(0x81);
    priv.update = AccessRule::Never();
    File& sub = fs.AddDf(app, 0x1100);
    fs.AddEf(sub, 0x1101, {'Z', 'Z'});
    fs.AddDf(fs.Mf(), 0x2000, kOtherAid);
    return card;
}

// One exchange; `response` is the whole response in hex, or "* SW" for any data and that SW.
struct Step
{
    const char* apdu;
    const char* response;
};

// Steps run in order on one card, so selections, updates and pending data carry over from one to
// the next.
struct Script
{
    const char* name;
    std::vector<Step> steps;
};

// Expected and received bytes are both turned into plain hex before comparing: spaces in the
// tables do not matter and a mismatch prints readably. EXPECT lets the later steps run after a
// mismatch, and the trace names the script and step, counted from 1.
void RunScript(Card& card, const Script& script)
{
    for (std::size_t i = 0; i < script.steps.size(); ++i)
    {
        const Step& step = script.steps[i];
        Bytes got = card.Transmit(FromHex(step.apdu));
        std::string expected = step.response;
        SCOPED_TRACE(std::string(script.name) + " step " + std::to_string(i + 1) + ": " + step.apdu);
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with "* ". For "* 6103" the remaining "6103" is compared with the last two bytes of the
        // answer.
        if (expected.rfind("* ", 0) == 0)
        {
            // Guards the iterator arithmetic below, which needs two bytes to step back over.
            ASSERT_GE(got.size(), 2u);
            EXPECT_EQ(ToHex(Bytes(got.end() - 2, got.end()), '\0'), ToHex(FromHex(expected.substr(2)), '\0'));
        }
        else
        {
            EXPECT_EQ(ToHex(got, '\0'), ToHex(FromHex(expected), '\0'));
        }
    }
}

void RunAll(const std::vector<Script>& scripts, bool t0 = false, std::size_t chunk = 256)
{
    for (const auto& script : scripts)
    {
        // A new card for each script: what one selects, updates or verifies cannot help or spoil
        // the next.
        auto card = MakeTestCard();
        card->T0().enabled = t0;
        card->T0().chunk = chunk;
        RunScript(*card, script);
    }
}

} // namespace

// READ BINARY shows which DF a SELECT ended in. P1 83 means short FID 3, a file that exists only
// in DF 1000 and starts 00 01; so "00 9000" proves that DF is current, and 6A82 that another one
// is. In the same way 81 reads "A" from the EF in the MF.
TEST(CardSelect, FindsFilesTheIsoWays)
{
    // The five bytes A000000102 fit both DF names and are expected to pick DF 1000, the one added
    // first; the six bytes A000000102FF fit DF 2000 alone. The last script reads "A" after a
    // SELECT that failed, to show that the EF chosen before it is still current.
    RunAll({
        {"EF by FID from the MF", {{"00A4000C020101", "9000"}, {"00B0000004", "41424344 9000"}}},
        {"MF by empty data", {{"00A4000C021000", "9000"}, {"00A4000C", "9000"}, {"00B0810002", "4142 9000"}}},
        {"MF by 3F00 from deep down",
         {{"00A4080C0410001100", "9000"}, {"00A4000C023F00", "9000"}, {"00B0810001", "41 9000"}}},
        {"unknown FID", {{"00A4000C024242", "6A82"}}},
        {"P1=00 finds a file beside the current DF",
         {{"00A4000C021000", "9000"}, {"00A4000C020101", "9000"}}},
        {"P1=00 finds the parent DF",
         {{"00A4080C0410001100", "9000"}, {"00A4000C021000", "9000"}, {"00B0830001", "00 9000"}}},
        {"child DF", {{"00A4010C021000", "9000"}, {"00B0830002", "0001 9000"}}},
        {"child DF refuses an EF", {{"00A4010C020101", "6A82"}}},
        {"P1=02 takes a child DF along a path", {{"00A4020C021000", "9000"}, {"00A4020C021100", "9000"}}},
        {"parent", {{"00A4080C0410001100", "9000"}, {"00A4030C", "9000"}, {"00B0830001", "00 9000"}}},
        {"the MF has no parent", {{"00A4030C", "6A82"}}},
        {"DF name, exact", {{"00A4040C07A0000001020304", "9000"}, {"00B0830002", "0001 9000"}}},
        {"DF name, exact beats an earlier prefix",
         {{"00A4040C06A000000102FF", "9000"}, {"00B0830001", "6A82"}}},
        {"DF name, first prefix match", {{"00A4040C05A000000102", "9000"}, {"00B0830001", "00 9000"}}},
        {"DF name unknown", {{"00A4040C05A0000009FF", "6A82"}}},
        {"path from the MF", {{"00A4080C0410001001", "9000"}, {"00B0000002", "0001 9000"}}},
        {"path from the MF with 3F00", {{"00A4080C063F0010001100", "9000"}, {"00A4020C021101", "9000"}}},
        {"path through an EF", {{"00A4080C0401011001", "6A82"}}},
        {"path from the current DF",
         {{"00A4010C021000", "9000"}, {"00A4090C0411001101", "9000"}, {"00B0000002", "5A5A 9000"}}},
        {"path of odd length", {{"00A4080C03100010", "6700"}}},
        {"FID of three bytes", {{"00A4000C03010101", "6700"}}},
        {"parent with data", {{"00A4030C021000", "6700"}}},
        {"unknown P1", {{"00A4050C021000", "6A86"}}},
        {"next occurrence", {{"00A4040E05A000000102", "6A86"}}},
        {"failed SELECT keeps the selection",
         {{"00A4000C020101", "9000"}, {"00A4000C024242", "6A82"}, {"00B0000001", "41 9000"}}},
    });
}

// The answers are nested tag, length, value. In 6211 the length 11 hex is 17 bytes: 4 for the
// size, 3 for the descriptor, 4 for the FID, 3 for the short FID and 3 for the life cycle. Tag 88
// holds the short FID shifted left by three, so 1 becomes 08. The size 012C is 300.
TEST(CardSelect, AnswersControlParameters)
{
    // In the last script Le is 4, so the 19-byte template is cut to its first four bytes, still
    // with 9000.
    RunAll({
        {"FCP of a transparent EF",
         {{"00A4020402010100", "6211 80020008 820101 83020101 880108 8A0105 9000"}}},
        {"FCI of a named DF",
         {{"00A4040007A000000102030400", "6F13 820138 83021000 8407A0000001020304 8A0105 9000"}}},
        {"FCI of an EF: its size and descriptor only",
         {{"00A4020002010100", "6F07 80020008 820101 9000"},
          {"00A4020C021000", "9000"},
          {"00A4020002100100", "6F07 8002012C 820101 9000"}}},
        {"FMD", {{"00A4000802010100", "6400 9000"}}},
        {"Le shorter than the FCP", {{"00A4020402010104", "62118002 9000"}}},
    });
}

// With P1's top bit set, its low five bits are a short FID and P2 is the offset; with it clear, P1
// and P2 form a 15-bit offset. In the 300-byte file 012A is 298, the last two bytes, and 012D is
// 301, past the end.
TEST(CardBinary, ReadsAndUpdatesTransparentFiles)
{
    // The EF in the MF has eight bytes, which gives three answers near its end: 16 bytes from
    // offset 6 return two and 6282, offset 8 returns no data and 6282, offset 9 is 6B00. An update
    // of two bytes at offset 7 would need nine, so it gets 6A84, and the read after it shows that
    // byte 7 was not touched.
    RunAll({
        {"no current EF after reset", {{"00B0000004", "6986"}}},
        {"a DF leaves no current EF", {{"00A4000C021000", "9000"}, {"00B0000004", "6986"}}},
        {"short FID selects the EF", {{"00B0810004", "41424344 9000"}, {"00B0000404", "45464748 9000"}}},
        {"fewer bytes than Le at the end", {{"00B0810610", "4748 6282"}}},
        {"offset at the end", {{"00B0810801", "6282"}}},
        {"offset past the end", {{"00B0810901", "6B00"}}},
        {"15-bit offset",
         {{"00A4080C0410001001", "9000"}, {"00B0012A02", "2A2B 9000"}, {"00B0012D01", "6B00"}}},
        {"Le 00 reads 256 bytes", {{"00A4010C021000", "9000"}, {"00B0830000", "* 9000"}}},
        {"unknown short FID", {{"00B0850001", "6A82"}}},
        {"short FID with RFU bits", {{"00B0E10001", "6A86"}}},
        {"short FID 0", {{"00B0800001", "6A86"}}},
        {"READ BINARY with data", {{"00B000000100", "6700"}}},
        {"update then read", {{"00D6810202AABB", "9000"}, {"00B0810004", "4142AABB 9000"}}},
        {"update by current EF offset",
         {{"00A4000C020101", "9000"}, {"00D6000701FF", "9000"}, {"00B0000602", "47FF 9000"}}},
        {"update past the end", {{"00D6810702AABB", "6A84"}, {"00B0810701", "48 9000"}}},
        {"update at a bad offset", {{"00D6810901AA", "6B00"}}},
        {"update without data", {{"00D68100", "6700"}}},
        {"protected read", {{"00A4080C0410001002", "9000"}, {"00B0000004", "6982"}}},
        {"update never", {{"00A4080C0410001002", "9000"}, {"00D6000001AA", "6982"}}},
    });
}

// Reads in steps of 128: offsets 0 and 128 give full pieces with 9000, and offset 256 gives the
// remaining 300 - 256 = 44 bytes with 6282, which ends the loop.
TEST(CardBinary, ReadsALargeFileInPieces)
{
    auto card = MakeTestCard();
    ASSERT_EQ(card->Transmit(FromHex("00A4080C0410001001")), FromHex("9000"));
    Bytes all;
    for (std::size_t offset = 0;; offset += 0x80)
    {
        Bytes apdu{0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                   0x80};
        Response r = Response::Decode(card->Transmit(apdu));
        // Appended before the status is looked at, because the piece that reports the end of the
        // file carries data too.
        all.insert(all.end(), r.data.begin(), r.data.end());
        if (r.sw == Sw::kEndOfFile)
            break;
        ASSERT_EQ(r.sw, Sw::kOk);
        // Ends the test if the card never reports the end, where the loop would otherwise run on.
        ASSERT_LT(offset, 1000u);
    }
    EXPECT_EQ(all, Pattern(300));
}

TEST(CardBinary, PinStateOpensTheProtectedFileUntilReset)
{
    auto card = MakeTestCard();
    const Bytes select = FromHex("00A4080C0410001002");
    const Bytes read = FromHex("00B0000004");
    ASSERT_EQ(card->Transmit(select), FromHex("9000"));
    EXPECT_EQ(card->Transmit(read), FromHex("6982"));
    // Sets the state directly, as this card has no VERIFY command. The file stays selected, so the
    // same read now succeeds.
    card->SetVerified(0x81, true);
    EXPECT_EQ(card->Transmit(read), FromHex("50524956 9000"));
    card->SetVerified(0x82, true);
    card->Reset();
    EXPECT_FALSE(card->IsVerified(0x81));
    // Selected again so that the refusal below comes from the lost PIN state: without a current EF
    // the read would answer 6986, not 6982.
    ASSERT_EQ(card->Transmit(select), FromHex("9000"));
    EXPECT_EQ(card->Transmit(read), FromHex("6982"));
}

// Each command has one thing wrong, and the status tells which: 6E00 for the class, 6D00 for the
// instruction in a known class. The class bits have answers of their own: 0C asks for secure
// messaging, 10 for chaining, 01 for channel 1 and 41 for channel 5, neither of them open.
TEST(CardClass, RefusesWhatItDoesNotKnow)
{
    RunAll({
        {"proprietary class", {{"80A4000C020101", "6E00"}}},
        {"class FF", {{"FFCA000000", "6E00"}}},
        {"unknown instruction", {{"0020008104 31323334", "6D00"}}},
        {"secure messaging", {{"0CB0810004", "6882"}}},
        {"command chaining", {{"10D6810001AA", "6884"}}},
        {"closed channel", {{"01B0810004", "6881"}}},
        {"closed further channel", {{"41B0810004", "6881"}}},
        {"too short", {{"00A4", "6700"}}},
        {"Lc larger than the data", {{"00A4000C030101", "6700"}}},
        {"extended length", {{"00B00000000100", "6700"}}},
        {"GET RESPONSE with nothing pending", {{"00C0000010", "6985"}}},
    });
}

// The number after 61 is how many bytes wait. Selecting DF 1000 by name makes a template of 19
// bytes plus tag and length, 21 or 15 hex, hence 6115; the EF's template has 19 in all, hence
// 6113. Fetching 16 of those leaves three and gives 6103.
TEST(CardT0, HoldsBackDataForGetResponse)
{
    // A GET RESPONSE or READ BINARY that asks for more than there is gets 6C and the right length,
    // and the data stay available for the repeat. The warning 6282 of a short read is held back
    // until the data are fetched. Any other command in between drops what was waiting.
    RunAll(
        {
            {"case 4 answered with 61xx",
             {{"00A4040007A0000001020304", "6115"},
              {"00C0000015", "6F13 820138 83021000 8407A0000001020304 8A0105 9000"}}},
            {"GET RESPONSE asks too much",
             {{"00A40204020101", "6113"}, {"00C0000020", "6C13"}, {"00C0000013", "* 9000"}}},
            {"GET RESPONSE in two parts",
             {{"00A40204020101", "6113"},
              {"00C0000010", "* 6103"},
              {"00C0000003", "8A0105 9000"},
              {"00C0000001", "6985"}}},
            {"another command drops the pending data",
             {{"00A40204020101", "6113"}, {"00B0000001", "41 9000"}, {"00C0000013", "6985"}}},
            {"no Le: 61xx and the final SW after the data",
             {{"00B08106", "6102"}, {"00C0000002", "4748 6282"}}},
            {"case 2 with the right Le", {{"00B0810004", "41424344 9000"}}},
            {"case 2 with too large Le", {{"00B0810010", "6C08"}, {"00B0810008", "4142434445464748 9000"}}},
            {"case 2 with Le past the end", {{"00B0810604", "6C02"}, {"00B0810602", "4748 9000"}}},
            {"no data, no 61xx", {{"00A4000C020101", "9000"}, {"00D6000001AA", "9000"}}},
            {"errors pass unchanged", {{"00A4040007A0000001020399", "6A82"}}},
        },
        true);
}

// The 21 bytes leave in pieces of 8, 8 and 5. 61xx names only the next piece, so it says 08 while
// 21 bytes wait, and asking for 16 gives 6C08 although more than 16 are there.
TEST(CardT0, ChunkForcesChainsOfGetResponse)
{
    RunAll({{"chunks of 8",
             {{"00A4040007A0000001020304", "6108"},
              {"00C0000010", "6C08"},
              {"00C0000008", "6F13820138830210 6108"},
              {"00C0000008", "008407A000000102 6105"},
              {"00C0000005", "03048A0105 9000"}}}},
           true, 8);
}

// A handler either answers or returns nullopt to pass the command on. The newest is asked first
// and the built-in command last, which is how the second handler can replace READ BINARY for a
// single P1.
TEST(CardCommands, AddedCommandsExtendAndOverride)
{
    auto card = MakeTestCard();
    // A proprietary GET DATA, and a READ BINARY override that only takes P1 = 7F.
    card->AddCommand(0x80, 0xFF, 0xCA,
                     [](CommandContext& c) -> std::optional<Response> {
                         // Echoes the parsed fields as data, so the script sees what reached the
                         // handler: 80CA9F7F00 gives 9F, 7F and channel 00.
                         return Response(Bytes{c.apdu.p1, c.apdu.p2, c.apdu.channel}, Sw::kOk);
                     });
    card->AddCommand(0x00, 0xFF, 0xB0,
                     [](CommandContext& c) -> std::optional<Response>
                     {
                         if (c.apdu.p1 != 0x7F)
                             return std::nullopt;
                         return Response(Bytes{0xEE}, Sw::kOk);
                     });
    RunScript(*card, {"registry",
                      {{"80CA9F7F00", "9F7F00 9000"},
                       {"80CB000000", "6D00"},    // the class is known now
                       {"00B07F0001", "EE 9000"}, // the newer handler first
                       {"00B0810001", "41 9000"}, // it declines, the built-in answers
                       {"81CA000000", "6881"}}});
    // Class 81 was refused with 6881 while channel 1 was closed. Once it is open, the handler
    // registered for class 80 answers: the channel bits are taken out of the class before matching
    // and arrive as c.apdu.channel, the 01 at the end.
    ASSERT_TRUE(card->OpenChannel(1));
    RunScript(*card, {"channel in the class byte", {{"81CA010200", "010201 9000"}}});
}

// A handler for any instruction can undo a wrapping, run the plain command through Dispatch and
// wrap the answer. 0CA4 with data 0010 becomes a SELECT of 1000, and Le 3 becomes 2, as the tag
// takes one of the three bytes.
TEST(CardCommands, WildcardHandlerUnwrapsAndPassesOn)
{
    auto card = MakeTestCard();
    // A toy secure messaging: class 0C for any INS, data travel reversed, answers gain a tag 99
    // (which Le makes room for).
    card->AddCommand(0x0C, 0xFF, kAnyIns,
                     [](CommandContext& c) -> std::optional<Response>
                     {
                         Command inner = c.apdu;
                         // Both class fields are cleared, so Dispatch finds the plain command and
                         // does not come back to this handler.
                         inner.cla = inner.claBase = 0x00;
                         inner.data.assign(c.apdu.data.rbegin(), c.apdu.data.rend());
                         if (inner.ne)
                             --*inner.ne;
                         Response r = c.card.Dispatch(inner, c.channel);
                         // Put in front of errors too, hence "99 6D00". Class 08 does not match
                         // this handler and gets the card's bare 6882.
                         r.data.insert(r.data.begin(), 0x99);
                         return r;
                     });
    RunScript(*card, {"wrapped",
                      {{"0CA4000C020010", "99 9000"},
                       {"0CB0830003", "99 0001 9000"},
                       {"0C20000000", "99 6D00"},
                       {"08B0000002", "6882"}}});
}

namespace
{
// Counts the calls the card makes into an applet, so a test can check when and how often each one
// comes.
class CountingApplet : public Applet
{
  public:
    int selected = 0;
    int deselected = 0;
    int resets = 0;
    void OnSelect(Card&, std::uint8_t) override { ++selected; }
    void OnDeselect(Card&, std::uint8_t) override { ++deselected; }
    void OnReset(Card&) override { ++resets; }
};
} // namespace

TEST(CardCommands, AppletAnswersWhileItsDfIsSelected)
{
    auto card = MakeTestCard();
    auto applet = std::make_shared<CountingApplet>();
    // VERIFY that accepts "1234" for key 81.
    applet->AddCommand(0x00, 0xFF, 0x20,
                       [](CommandContext& c) -> std::optional<Response>
                       {
                           // Refuses both another key reference and another PIN with 63C0. Only
                           // the right pair sets key 81, which the file below asks for.
                           if (c.apdu.p2 != 0x81 || c.apdu.data != Bytes{'1', '2', '3', '4'})
                               return Response(0x63C0);
                           c.card.SetVerified(0x81, true);
                           return Response(Sw::kOk);
                       });
    const Bytes aid = FromHex("D27600000101");
    File& df = card->InstallApplet(aid, applet);
    // The rule is set on the file AddEf returns, before any command can reach it.
    card->Fs().AddEf(df, 0x0001, {'P'}).read = AccessRule::Pin(0x81);

    // The same VERIFY is sent before, during and after the selection: the card knows it only while
    // the applet's DF or a file below it is selected, and answers 6D00 otherwise.
    RunScript(*card, {"before selection", {{"002000810431323334", "6D00"}}});
    RunScript(*card, {"selected",
                      {{"00A4040C06D27600000101", "9000"},
                       {"00A4020C020001", "9000"}, // an EF below keeps the applet active
                       {"00B0000001", "6982"},
                       {"002000810439393939", "63C0"},
                       {"002000810431323334", "9000"},
                       {"00B0000001", "50 9000"}}});
    // Still 1 after the EF below was selected: moving about inside the DF is not a new selection.
    EXPECT_EQ(applet->selected, 1);
    RunScript(*card, {"another DF", {{"00A4000C021000", "9000"}, {"002000810431323334", "6D00"}}});
    EXPECT_EQ(applet->deselected, 1);
    card->PowerOff();
    // The applet hears of the power-off although another DF is current by then, and the PIN state
    // is gone with it.
    EXPECT_EQ(applet->resets, 1);
    EXPECT_FALSE(card->IsVerified(0x81));
}

// Each channel has its own current DF: channel 1 moves to DF 1000 and finds short FID 3, while
// channel 0 stays in the MF and gets 6A82. In class 41 the low four bits count from 4, so it means
// channel 4 + 1 = 5.
TEST(CardCommands, ChannelsKeepTheirOwnSelection)
{
    auto card = MakeTestCard();
    ASSERT_TRUE(card->OpenChannel(1));
    ASSERT_TRUE(card->OpenChannel(5));
    // Refused because the channel is open already; channel 0 is the basic one and cannot be opened
    // at all.
    EXPECT_FALSE(card->OpenChannel(1));
    EXPECT_FALSE(card->OpenChannel(0));
    RunScript(*card, {"two channels",
                      {{"01A4000C021000", "9000"},
                       {"01B0830001", "00 9000"},
                       {"00B0830001", "6A82"},    // channel 0 still has the MF
                       {"41B0810001", "41 9000"}, // channel 5, further interindustry class
                       {"02B0810001", "6881"}}});
    card->CloseChannel(1);
    RunScript(*card, {"closed again", {{"01B0810001", "6881"}}});
    // Channel 5 was left open on purpose, so that the refusal after the reset shows who closed it.
    card->Reset();
    RunScript(*card, {"reset closes the others", {{"41B0810001", "6881"}, {"00B0810001", "41 9000"}}});
}

TEST(CardModel, ParsesShortApdus)
{
    struct Case
    {
        const char* apdu;
        bool ok;
        std::size_t lc;
        // No value means that the command had no Le byte; a Le of 00 is stored as 256.
        std::optional<std::size_t> ne;
        std::uint8_t channel;
        std::uint8_t claBase;
    };
    // Class 8F has channel 3 in its low two bits and keeps 8C. From 40 up the low four bits count
    // from 4, so 4F is channel 4 + 15 = 19. In 7F the secure messaging bit 20 moves to 08 and
    // chaining stays 10, giving 18. The four refused ones are a header cut short, one data byte
    // where Lc says two, a byte too many after Le, and an extended length.
    const Case cases[] = {
        {"00A40000", true, 0, std::nullopt, 0, 0x00},
        {"00B0000000", true, 0, 256, 0, 0x00},
        {"03B0000010", true, 0, 16, 3, 0x00},
        {"8FA40000023F00", true, 2, std::nullopt, 3, 0x8C},
        {"4FA40000023F0000", true, 2, 256, 19, 0x00},
        {"7FA40000", true, 0, std::nullopt, 19, 0x18},
        {"C5CA00000A", true, 0, 10, 9, 0x80},
        {"00A400", false, 0, std::nullopt, 0, 0},
        {"00A40000023F", false, 0, std::nullopt, 0, 0},
        {"00A40000023F000000", false, 0, std::nullopt, 0, 0},
        {"00A4000000000200", false, 0, std::nullopt, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.apdu);
        auto cmd = Command::Parse(FromHex(c.apdu));
        // Ends the test on a mismatch, as the fields below could not be compared. For the refused
        // cases the other columns are fillers.
        ASSERT_EQ(cmd.has_value(), c.ok);
        if (!cmd)
            continue;
        EXPECT_EQ(cmd->data.size(), c.lc);
        EXPECT_EQ(cmd->ne, c.ne);
        EXPECT_EQ(cmd->channel, c.channel);
        EXPECT_EQ(cmd->claBase, c.claBase);
    }
}

// Each call breaks one rule of the tree and has to throw. The last one shows the limit of the FID
// rule: 1001 is taken in DF 1000, yet free in DF 1100 below it.
TEST(CardModel, BuildersRefuseClashes)
{
    auto card = MakeTestCard();
    FileSystem& fs = card->Fs();
    // Find follows a list of FIDs down from the MF and returns a pointer.
    File& app = *fs.Find({0x1000});
    EXPECT_THROW(fs.AddEf(app, 0x1001, {}), std::invalid_argument);     // FID taken
    EXPECT_THROW(fs.AddEf(app, 0x1003, {}, 3), std::invalid_argument);  // SFI taken
    EXPECT_THROW(fs.AddEf(app, 0x1003, {}, 31), std::invalid_argument); // SFI range
    // 3F00 is the MF's own identifier, so no other file may take it.
    EXPECT_THROW(fs.AddEf(app, 0x3F00, {}), std::invalid_argument);
    EXPECT_THROW(fs.AddDf(app, 0x1200, kAppAid), std::invalid_argument); // name taken
    // One byte more than the 16 a DF name may have.
    EXPECT_THROW(fs.AddDf(app, 0x1200, Bytes(17, 1)), std::invalid_argument);
    EXPECT_THROW(fs.AddEf(*fs.Find({0x0101}), 0x0102, {}), std::invalid_argument); // parent is an EF
    EXPECT_NO_THROW(fs.AddEf(*fs.Find({0x1000, 0x1100}), 0x1001, {}));             // same FID, other DF
}

TEST(CardModel, HexRoundTripAndErrors)
{
    // Space, colon and hyphen may stand between bytes, and letters may be of either case. Within a
    // byte a separator is an error, which is why "0 0" is among the bad texts, next to odd digit
    // counts and a letter that is no hex digit.
    EXPECT_EQ(FromHex("00 a1:FF-10"), (Bytes{0x00, 0xA1, 0xFF, 0x10}));
    EXPECT_EQ(ToHex({0x00, 0xA1, 0xFF}), "00 A1 FF");
    EXPECT_EQ(ToHex({0x00, 0xA1}, '\0'), "00A1");
    for (const char* bad : {"0", "0G", "0 0", "123"})
        EXPECT_THROW(FromHex(bad), std::invalid_argument) << bad;
}
