// The Java Card v2 applet's administration commands under their access-control lists, the write
// faults of the emulator (--refuse-write, --pull-after) and its state file (--state).
#include "cardemu/CardState.h"
#include "cardemu/DerBytes.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/WriteFaults.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace CardEmu;

namespace
{
// Drives an emulated card with raw command APDUs written as hex and compares the status words and
// data that come back. Jc2 builds and powers the card, Open and Verify prepare it, and Send and Sw
// pass single commands. The fault tests put WriteFaults in front of the same kind of card to
// refuse a chosen write or end the session after a chosen command, and the state tests save one
// card's contents and load them into another. Commands within a test often build on each other,
// because selection, verified PINs and created objects stay on the card between them.
const Bytes kAppletStatement(77, 0xA7);
const Bytes kHostStatement(60, 0x4C);
// An access list as it stands in command data behind its tag and the length 05. The lists in the
// administration rows end in 01, the reference of the SO PIN; this one ends in 02, the reference
// of the user PIN that the tests verify.
const std::string kUser = "0103020102";

Bytes Cmd(const std::string& hex)
{
    return FromHex(hex);
}

// An APDU with Lc from its data.
Bytes With(const std::string& header, const Bytes& data)
{
    // Lc is a single byte here, so the data must not exceed 255 bytes. The 60 bytes of
    // kHostStatement give Lc 3C.
    return FromHex(header) + Bytes{static_cast<std::uint8_t>(data.size())} + data;
}

Bytes Padded(const std::string& pin)
{
    Bytes b(pin.begin(), pin.end());
    // PINs travel as eight bytes filled up with zeros: "1234" becomes 31 32 33 34 00 00 00 00.
    // Anything beyond eight characters would be cut off.
    b.resize(8, 0x00);
    return b;
}

// A card in the reader: the demo token, or the applet as delivered.
struct Jc2
{
    // The factories also hand out the applet behind the card, so tests can look at tries, files
    // and keys directly instead of only through command answers.
    explicit Jc2(bool token = true)
    {
        if (token)
            card = MakeJc2Token(kAppletStatement, kHostStatement, Jc2Options(), false, &applet, 1024);
        else
            card = MakeJc2Card(kAppletStatement, kHostStatement, Jc2Options(), &applet);
        card->PowerOn();
    }
    Response Send(const Bytes& apdu) { return Response::Decode(card->Transmit(apdu)); }
    std::uint16_t Sw(const std::string& hex) { return Send(Cmd(hex)).sw; }
    // Selects the PKCS#15 application, hands it the host statement and only then selects the maker
    // applet, which is left selected for the commands that follow. It returns void because the
    // ASSERT macros leave the function with a plain return.
    void Open()
    {
        ASSERT_EQ(Send(With("00A40400", Pkcs15Aid())).sw, Sw::kOk);
        ASSERT_EQ(Send(With("00DA0100", kHostStatement)).sw, Sw::kOk);
        ASSERT_EQ(Send(With("00A40400", MakerAppletAid())).sw, Sw::kOk);
    }
    void Verify(std::uint8_t ref, const std::string& pin)
    {
        // The reference becomes P2: reference 2 gives the header 00200002, followed by Lc 08 and
        // the padded PIN.
        ASSERT_EQ(Send(With("002000" + ToHex({ref}, '\0'), Padded(pin))).sw, Sw::kOk);
    }
    std::shared_ptr<Jc2Applet> applet;
    std::shared_ptr<Card> card;
};

} // namespace

TEST(Jc2Administration, InitialisationAndAuthenticationObjectsFollowTheirLists)
{
    Jc2 t(false);
    t.Open();
    // The applet as delivered has no memory status until it is initialised.
    EXPECT_EQ(t.Sw("00CA010200"), 0x6A88);
    const struct
    {
        const char* what;
        std::string apdu;
        std::uint16_t sw;
        std::string data;
    } steps[] = {
        {"a PIN before initialisation needs the SO", "8030 0348 07 0305 0103020101 01", 0x6982, ""},
        {"SO PIN cut short", "80AE0000 04 48 03 3837", 0x6A80, ""},
        {"initialisation: SO PIN 8 bytes, 3 tries, 6 RSA slots",
         "80AE0000 0D 48 03 3837363534333231 40 06 0C", 0x9000, ""},
        {"only once", "80AE0000 0D 48 03 3837363534333231 40 06 0C", 0x6985, ""},
        {"memory status after it", "00CA010200", 0x9000, "400006000101"},
        {"PIN still needs the SO verified", "8030 0348 07 0305 0103020101 01", 0x6982, ""},
        {"VERIFY SO", "00200001 08 3837363534333231", 0x9000, ""},
        {"CREATE PIN: 3 tries, lengths 4..8, administered by the SO", "8030 0348 07 0305 0103020101 01",
         0x9000, "02"},
        {"CREATE FINGERPRINT hybrid", "8031 0502 07 0905 0103020101 01", 0x9000, "03"},
        {"CREATE FINGERPRINT with P2 03 is refused", "8031 0503 07 0905 0103020101 01", 0x6A86, ""},
        {"CREATE AUTH KEY", "8036 8301 07 0A05 0103020101 01", 0x9000, "04"},
        {"a PIN without its list", "8030 0348 00", 0x6A80, ""},
        {"four objects now", "00CA010200", 0x9000, "400006000404"},
        {"the new PIN has no value until its administrators set one", "00200002 08 3132333400000000", 0x63C2,
         ""},
        {"00 24 01: new value", "00240102 08 3132333400000000", 0x9000, ""},
        {"VERIFY the new PIN", "00200002 08 3132333400000000", 0x9000, ""},
        {"DELETE AUTH OBJ fingerprint", "80330003", 0x9000, ""},
        {"a deleted object is gone", "80330003", 0x6A88, ""},
        {"applet version", "00CA010300", 0x9000, "02010000"},
        {"secure messaging off, by the SO", "803F0000", 0x9000, ""},
    };
    // The rows are one session, so their order matters: the CREATE rows succeed only after VERIFY
    // SO, and objects are numbered in the order they are made. In the memory status the last two
    // bytes go from 0101 to 0404, one object plus the PIN, the fingerprint and the key. The new
    // PIN has 3 tries, so the first failed VERIFY answers 63C2, two left.
    for (const auto& s : steps)
    {
        const Response r = t.Send(Cmd(s.apdu));
        EXPECT_EQ(r.sw, s.sw) << s.what;
        // Response data is compared only for rows that state some; the other rows check the status
        // word alone.
        if (!s.data.empty())
        {
            EXPECT_EQ(ToHex(r.data, '\0'), s.data) << s.what;
        }
    }
    // Deleting object 3 must leave its neighbours as they were: the PIN under 2 and the
    // authentication key under 4.
    EXPECT_EQ(t.applet->State(2), 0x01);
    EXPECT_EQ(t.applet->TriesLeft(4), 3);
}

TEST(Jc2Administration, SoOnlyCommandsRefuseTheUser)
{
    Jc2 t;
    t.Open();
    t.Verify(Jc2Applet::kUserPin, "1234");
    for (const char* apdu : {"8030 0348 07 0305 0103020101 01", "8031 0501 07 0905 0103020101 01",
                             "8036 0301 07 0A05 0103020101 01", "80330002", "803F0000"})
        EXPECT_EQ(t.Sw(apdu), Sw::kSecurityNotSatisfied) << apdu;
    // One of the refused commands was the deletion of object 2, so its tries are read to show that
    // the refusal came before any change.
    EXPECT_EQ(t.applet->TriesLeft(2), 3) << "the user PIN is still there";
}

TEST(WriteFaults, CommandsThatChangeStoredContents)
{
    const struct
    {
        const char* apdu;
        bool changes;
    } cases[] = {
        {"00D6000002AABB", true},
        {"00D6FF0002AABB", false}, // the crypto buffer is volatile
        {"00D6F10002AABB", false},
        {"0CD6000002AABB", true},
        {"00B0000010", false},
        {"0020000108 3132333400000000", false},
        {"0024000210 31323334000000003132333400000000", true},
        {"80E0AE09 02 1001", true},
        {"80E2000002 0100", true},
        {"80E40000 02 AE09", true},
        {"80380000 01 00", true},
        {"00460001", true},
        {"803A010100", false},
        {"80390001", true},
        {"801E0001", true},
        {"803C0300 01 00", true},
        {"80AE0000 01 00", true},
        {"803F0100", true},
        {"00CA010200", false},
        {"00A4000002AE09", false},
        {"80340002", false},
        {"8052020102 0102", true},
        {"842A9E9A 02 0102", false},
    };
    // No card is involved: the answer comes from the command bytes alone. The rows therefore cover
    // the same instruction with different parameters, such as D6 with P1 00 against FF and F1, and
    // with class 0C as well as 00.
    for (const auto& c : cases)
        EXPECT_EQ(ChangesStoredContents(FromHex(c.apdu)), c.changes) << c.apdu;
}

TEST(WriteFaults, RefusedWriteChangesNothingAndPullEndsTheCard)
{
    Jc2 t;
    t.Open();
    t.Verify(Jc2Applet::kUserPin, "1234");
    // The first write is the third command: SELECT and VERIFY come before it.
    WriteFaults refusing(*t.card, WriteFaultOptions{2, 3});
    int changes = 0;
    bool pulled = false;
    refusing.OnChange([&] { ++changes; });
    refusing.OnPull([&] { pulled = true; });
    auto send = [&](const std::string& hex) { return Response::Decode(refusing.Transmit(FromHex(hex))).sw; };
    ASSERT_EQ(send("00A40000024302"), Sw::kOk);
    const std::string create = "80E00A01 18 100120 110102 12020004 0405 " + kUser + " 0505 " + kUser;
    const std::string create2 = "80E00A02 18 100120 110102 12020004 0405 " + kUser + " 0505 " + kUser;
    EXPECT_EQ(send(create), Sw::kOk);
    // The second write: the wrapper answers with a memory failure, and the file tree is then
    // inspected directly to see that 0A02 was not made.
    EXPECT_EQ(send(create2), kMemoryFailure);
    EXPECT_EQ(t.applet->Maker()->Df().Child(0x4302)->Child(0x0A02), nullptr) << "refused: nothing made";
    EXPECT_EQ(send("00A40000020A01"), Sw::kOk);
    EXPECT_EQ(send("00B0000004"), Sw::kOk) << "selections and reads are not counted";
    // The selection of 0A01 moved away from the directory, so 4302 is selected again for 0A02 to
    // be created where the check below looks for it.
    ASSERT_EQ(send("00A40000024302"), Sw::kOk);
    EXPECT_FALSE(pulled);
    EXPECT_EQ(send(create2), Sw::kOk) << "the third write goes through, then the card leaves";
    EXPECT_TRUE(pulled);
    EXPECT_NE(t.applet->Maker()->Df().Child(0x4302)->Child(0x0A02), nullptr);
    // The raw answer is examined because a pulled card returns no bytes at all, not even a status
    // word to decode.
    EXPECT_TRUE(refusing.Transmit(FromHex("00B0000004")).empty()) << "no answer from a pulled card";
    // The refused attempt counts as a write but not as a change: three CREATE commands were sent
    // and two of them took effect.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(refusing.Writes(), 3u);
}

// Counted over every command, reads and selections too: the card leaves right after the N-th,
// whether it wrote or not, and answers nothing after.
TEST(WriteFaults, PullAfterCommandCountsEveryCommand)
{
    const std::string create = "80E00A01 18 100120 110102 12020004 0405 " + kUser + " 0505 " + kUser;
    const std::vector<std::string> commands = {"00A40000024302", "00CA010300", create, "00A40000020A01",
                                               "00B0000004"};
    for (std::size_t n = 1; n <= commands.size(); ++n)
    {
        SCOPED_TRACE("pulled after command " + std::to_string(n));
        // Each round needs a card of its own, since the one before ends pulled.
        Jc2 t;
        t.Open();
        t.Verify(Jc2Applet::kUserPin, "1234");
        WriteFaultOptions options;
        options.pullAfterCommand = n;
        WriteFaults faults(*t.card, options);
        std::size_t pulledAt = 0;
        // The count is taken inside the callback, which shows that the N-th command is already
        // included when the card leaves.
        faults.OnPull([&] { pulledAt = faults.Commands(); });
        for (std::size_t i = 0; i < commands.size(); ++i)
        {
            const Bytes answer = faults.Transmit(FromHex(commands[i]));
            // The index starts at 0, so command i is number i + 1. With n = 2 the first two are
            // answered and the remaining three come back empty.
            EXPECT_EQ(answer.empty(), i >= n) << commands[i];
        }
        EXPECT_EQ(pulledAt, n);
        EXPECT_TRUE(faults.Pulled());
        // Only the third command writes. With n = 2 it is still sent, but to a pulled card, and
        // the write count stays 0.
        EXPECT_EQ(faults.Writes(), n >= 3 ? 1u : 0u);
    }
}

TEST(CardState, ContentsGoBackIntoACardBuiltTheSameWay)
{
    Jc2 before;
    before.Open();
    before.Verify(Jc2Applet::kUserPin, "1234");
    // A new object file, a generated key pair, a changed PIN and a deleted data object value.
    ASSERT_EQ(before.Sw("00A40000024302"), Sw::kOk);
    ASSERT_EQ(before.Sw("80E00777 18 100120 110102 12020004 0405 " + kUser + " 0505 " + kUser), Sw::kOk);
    ASSERT_EQ(before.Sw("00A40000020777"), Sw::kOk);
    ASSERT_EQ(before.Sw("00D6000004 CAFEBABE"), Sw::kOk);
    File& objects = *before.applet->Maker()->Df().Child(0x4302);
    const std::uint16_t dropped = objects.children().front()->fid();
    // The new file 0777 was selected last, so the directory has to be selected again before one of
    // its children is deleted by its two-byte id, high byte first.
    ASSERT_EQ(before.Sw("00A40000024302"), Sw::kOk);
    ASSERT_EQ(before
                  .Send(With("80E40000",
                             {static_cast<std::uint8_t>(dropped >> 8), static_cast<std::uint8_t>(dropped)}))
                  .sw,
              Sw::kOk);
    const Response pair =
        before.Send(Cmd("80380000 15 2002 0400 2101 0F 0605 " + kUser + " 0705 " + kUser + " 01"));
    ASSERT_EQ(pair.sw, Sw::kOk);
    ASSERT_EQ(pair.data.size(), 1u);
    // The single byte answered above is the key's number. It goes into P2 here and later picks the
    // same key in PublicKeyDer on both cards.
    ASSERT_EQ(before.Sw("004600" + ToHex(pair.data, '\0')), Sw::kOk);
    const Bytes publicKey = before.applet->Crypto().PublicKeyDer(pair.data[0]);
    ASSERT_FALSE(publicKey.empty());
    // The data is the old PIN and then the new one, eight bytes each, hence Lc 10: "1234" becomes
    // "4444".
    ASSERT_EQ(before.Sw("00240002 10 3132333400000000 3434343400000000"), Sw::kOk);
    std::stringstream saved;
    SaveCardState(*before.card, before.applet.get(), saved);

    Jc2 after;
    std::istringstream in(saved.str());
    LoadCardState(*after.card, after.applet.get(), in);
    std::stringstream again;
    // Saved again before any command reaches the second card, so a difference in the text can only
    // come from loading or saving.
    SaveCardState(*after.card, after.applet.get(), again);
    EXPECT_EQ(again.str(), saved.str());

    after.Open();
    // Succeeds only if the changed PIN was carried over, because a newly built token starts with
    // "1234".
    after.Verify(Jc2Applet::kUserPin, "4444");
    ASSERT_EQ(after.Sw("00A40000024302"), Sw::kOk);
    EXPECT_EQ(
        after.Sw("00A4000002" +
                 ToHex({static_cast<std::uint8_t>(dropped >> 8), static_cast<std::uint8_t>(dropped)}, '\0')),
        Sw::kFileNotFound);
    ASSERT_EQ(after.Sw("00A40000020777"), Sw::kOk);
    EXPECT_EQ(after.Send(Cmd("00B0000004")).data, FromHex("CAFEBABE"));
    ASSERT_NE(after.applet->PrivateKey(0), nullptr);
    EXPECT_EQ(*after.applet->PrivateKey(0), *before.applet->PrivateKey(0)) << "the key made at start";
    EXPECT_EQ(after.Send(Cmd("00CA010200")).data, before.Send(Cmd("00CA010200")).data);
    EXPECT_EQ(after.applet->Crypto().PublicKeyDer(pair.data[0]), publicKey) << "the generated key pair";
}

TEST(CardState, BrokenStatementsNameTheirLine)
{
    Jc2 t;
    const char* broken[] = {"ef 3F00/9999/0001 0 always always 00", "ef 5015 0 sometimes always 00",
                            "pin 1 0 0", "nonsense 1"};
    for (const char* text : broken)
    {
        std::istringstream in(std::string("# comment\n") + text + "\n");
        try
        {
            LoadCardState(*t.card, t.applet.get(), in, "S");
            ADD_FAILURE() << text;
        }
        catch (const std::runtime_error& e)
        {
            // rfind with start position 0 tests for a prefix: the message must begin with the name
            // passed to LoadCardState, then the line number.
            EXPECT_EQ(std::string(e.what()).rfind("S:2: ", 0), 0u) << e.what();
        }
    }
}
