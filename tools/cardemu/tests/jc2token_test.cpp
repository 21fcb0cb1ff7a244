// The Java Card v2 demo token as the library's initialisation leaves such a
// card: its files, lists and block numbers, the object values in DF 4302, its
// identity, and the applet's file commands (80 E0, E2, E4) with the free
// memory following them.
#include "cardemu/Jc2Applet.h"

#include <gtest/gtest.h>

#include <algorithm>

// Own names: this file shares a translation unit with others in unity builds.
namespace jc2token_test
{

using namespace CardEmu;

namespace
{
// The token is built with these two statements, and Open has to send exactly kHostStatement, so a
// changed length or filler byte must be changed here and nowhere else.
const Bytes kAppletStatement(77, 0xA7);
const Bytes kHostStatement(60, 0x4C);
// The access lists are compared as raw bytes, so the order of the entries inside a list counts as
// well. The second byte gives the length of the rest: 0 in kFree, 3 in kSo and 6 in kSoOrUser,
// which holds two entries of three bytes.
const Bytes kFree = {0x01, 0x00};
const Bytes kSo = {0x01, 0x03, 0x02, 0x01, 0x01};
const Bytes kSoOrUser = {0x01, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01};
constexpr std::uint16_t kObjectDf = 0x4302;

// Builds a command without an Le byte.
Bytes Apdu(std::uint8_t cla, std::uint8_t ins, std::uint16_t p1p2, const Bytes& data)
{
    Bytes out{cla, ins, static_cast<std::uint8_t>(p1p2 >> 8), static_cast<std::uint8_t>(p1p2 & 0xFF)};
    // Without data the command is the bare four-byte header. The length goes into one byte, so the
    // data may hold at most 255 bytes.
    if (!data.empty())
        out = out + Bytes{static_cast<std::uint8_t>(data.size())} + data;
    return out;
}

// Big-endian, as P1 P2, file identifiers and sizes are sent: 0x4001 becomes 40 01. Bits above the
// low sixteen are dropped.
Bytes Two(std::size_t v)
{
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}

// CREATE FILE data of an EF as the library sends it.
Bytes EfControl(std::uint8_t block, std::size_t size, const Bytes& read, const Bytes& update)
{
    // The list lengths are taken from the lists themselves. For block 32, size 0x40 and kFree for
    // reading, the data is 10 01 20, 11 01 02, 12 02 00 40, 04 02 01 00, and then the update list
    // under 05.
    return Bytes{0x10, 0x01, block, 0x11, 0x01, 0x02, 0x12, 0x02} + Two(size) +
           Bytes{0x04, static_cast<std::uint8_t>(read.size())} + read +
           Bytes{0x05, static_cast<std::uint8_t>(update.size())} + update;
}

// A freshly made, powered card for one test. The tests drive it by APDU through Send and look at
// the result through applet and App, which ask for no PIN.
struct Token
{
    Token() : card(MakeJc2Token(kAppletStatement, kHostStatement, Jc2Options(), false, &applet, 1024))
    {
        card->PowerOn();
    }
    Response Send(const Bytes& apdu) { return Response::Decode(card->Transmit(apdu)); }
    // The statement exchange, then the applet; optionally a PIN verified.
    void Open(std::uint8_t pinRef = 0, const std::string& pin = "")
    {
        // The order is fixed: the SELECT starts the exchange, PUT DATA answers it, and only then
        // is the applet selected. A failed ASSERT leaves just this method, so a caller that
        // depends on the login wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(Send(Apdu(0x00, 0xA4, 0x0400, Pkcs15Aid())).sw, Sw::kOk);
        ASSERT_EQ(Send(Apdu(0x00, 0xDA, 0x0100, kHostStatement)).sw, Sw::kOk);
        ASSERT_EQ(Send(Apdu(0x00, 0xA4, 0x0400, MakerAppletAid())).sw, Sw::kOk);
        if (pinRef != 0)
        {
            Bytes padded(pin.begin(), pin.end());
            // The PIN is sent as eight bytes filled up with 00, so "1234" goes out as 31 32 33 34
            // 00 00 00 00. A text longer than eight characters would be cut here.
            padded.resize(8, 0x00);
            ASSERT_EQ(Send(Apdu(0x00, 0x20, pinRef, padded)).sw, Sw::kOk);
        }
    }
    std::uint16_t Select(std::uint16_t fid) { return Send(Apdu(0x00, 0xA4, 0x0000, Two(fid))).sw; }
    long Free()
    {
        // The first two bytes of the answer are the free memory, high byte first: 40 00 gives
        // 0x4000, or 16384 bytes. The size is checked before the bytes are read, and -1 stands for
        // a refused or short answer, which no real amount can equal.
        const Response r = Send(FromHex("00CA010200"));
        return r.sw == Sw::kOk && r.data.size() >= 2 ? r.data[0] << 8 | r.data[1] : -1;
    }
    File& App() { return applet->Maker()->Df(); }

    // Must stay declared before card. The constructor fills applet while it initialises card, and
    // members are initialised in declaration order, so the other way round applet would be reset
    // to null afterwards.
    std::shared_ptr<Jc2Applet> applet;
    std::shared_ptr<Pkcs15::Pkcs15Card> card;
};
} // namespace

// Reads the file tree directly, so the card needs no statement exchange and no PIN here.
TEST(Jc2DemoToken, FilesSitAtTheirBlockNumbersWithTheWritersLists)
{
    Token t;
    const struct
    {
        std::uint16_t fid;
        std::uint8_t block;
        const Bytes& update;
    } rows[] = {
        {0x5031, 1, kSo},        {0x5032, 2, kSo},        {0xAE0A, 10, kSo},       {0xAE0B, 11, kSoOrUser},
        {0x4400, 16, kSoOrUser}, {0x4401, 17, kSoOrUser}, {0x4403, 19, kSoOrUser}, {0x4404, 20, kSoOrUser},
        {0x4407, 23, kSoOrUser}, {0x4408, 24, kSoOrUser},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(ToHex(Two(row.fid), '\0'));
        const File* ef = t.App().Child(row.fid);
        ASSERT_NE(ef, nullptr);
        // For the block numbers in this table, 1 to 24, the short identifier equals the block
        // number. Block 32 does not fit one, as the create test shows.
        EXPECT_EQ(ef->sfi(), row.block);
        // The lists come back as pointers, so a missing one has to end the test before it is
        // dereferenced.
        ASSERT_NE(t.applet->ReadList(*ef), nullptr);
        EXPECT_EQ(*t.applet->ReadList(*ef), kFree);
        EXPECT_EQ(*t.applet->UpdateList(*ef), row.update);
    }
    // Objects get files of their own: no UnusedSpace, no space or key-count files.
    for (std::uint16_t absent : {0x5033, 0x4300, 0x4301, 0x4601, 0x4604, 0x4607})
        EXPECT_EQ(t.App().Child(absent), nullptr) << ToHex(Two(absent), '\0');
    ASSERT_NE(t.App().Child(kObjectDf), nullptr);
    EXPECT_TRUE(t.App().Child(kObjectDf)->IsDf());
    ASSERT_NE(t.App().Child(0xAE09), nullptr);
    EXPECT_TRUE(t.App().Child(0xAE09)->IsDf());
    EXPECT_EQ(t.card->Written(0xAE0A), (Bytes{0x04, 0x01, 0x02}));
}

TEST(Jc2DemoToken, ObjectValuesLieInDf4302UnderTheirOwnLists)
{
    Token t;
    // A reference into the card, so it is valid only as long as t lives.
    const Pkcs15::Description& d = t.card->Describe();
    const File& objects = *t.App().Child(kObjectDf);
    // Each row sets two sources side by side: where the card says it put the value, and the bytes
    // the description gave it. The loop then compares both with the file and with the directory
    // entries.
    const struct
    {
        const char* name;
        Pkcs15::Placement at;
        Bytes value;
    } rows[] = {
        {"public key", t.card->PublicKeyValue(0), d.keys.at(0).key.publicKey},
        {"certificate", t.card->CertificateValue(0), d.certificates.at(0).der},
        {"data object", t.card->DataObjectValue(0), d.dataObjects.at(0).value},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.at.df, kObjectDf);
        EXPECT_EQ(row.at.offset, 0u);
        const File* ef = objects.Child(row.at.fid);
        ASSERT_NE(ef, nullptr);
        EXPECT_EQ(ef->data(), row.value);
        EXPECT_EQ(*t.applet->ReadList(*ef), kFree);
        // An OCTET STRING of six bytes, three identifiers of two bytes each. An object in file
        // 0x0101 would be named by 04 06 3F FF 43 02 01 01.
        EXPECT_EQ(*t.applet->UpdateList(*ef), kSoOrUser);
        // The directory entry names the value by 3FFF 4302 fid.
        const Bytes path = Bytes{0x04, 0x06, 0x3F, 0xFF, 0x43, 0x02} + Two(row.at.fid);
        // The three directories are joined so that one search serves each kind of object, without
        // the row having to say which directory lists it.
        const Bytes& directories =
            t.card->Written(0x4401) + t.card->Written(0x4404) + t.card->Written(0x4407);
        EXPECT_NE(std::search(directories.begin(), directories.end(), path.begin(), path.end()),
                  directories.end());
    }
}

TEST(Jc2DemoToken, IdentityKeysAndMemoryStatus)
{
    Token t;
    // No PIN is given, so the two GET DATA answers below are also shown to need none.
    t.Open();
    const Response info = t.Send(FromHex("00CA010100"));
    EXPECT_EQ(info.data, FromHex("000019C18400000D0000"));
    // The leading 40 00 is the free memory that Token::Free reads, 16384 bytes on an untouched
    // token.
    EXPECT_EQ(t.Send(FromHex("00CA010200")).data, FromHex("400020000202"));
    EXPECT_EQ(t.card->Written(0x5032),
              Pkcs15::TokenInfo(FromHex("4A43320000000001"), "Dunvale", "JC2 Demo Token"));
    // The key pair sits at key reference 0, guarded by the user PIN, for the applet's own use.
    const Pkcs15::KeyPair& key = t.card->Describe().keys.at(0);
    EXPECT_EQ(key.keyReference, 0);
    EXPECT_EQ(key.id, Bytes{0x45});
    ASSERT_NE(t.applet->PrivateKey(0), nullptr);
    EXPECT_EQ(*t.applet->PrivateKey(0), key.key.privateKey);
    // Only reference 0 is taken, so the next one has to give null.
    EXPECT_EQ(t.applet->PrivateKey(1), nullptr);
    // SO PIN 1 with its last change, user PIN 2.
    const Bytes& aodf = t.card->Written(0x4408);
    // The labels and the time lie in the DER as plain characters, so a text search finds them
    // without parsing the entries.
    const std::string text(aodf.begin(), aodf.end());
    EXPECT_NE(text.find("SO Pin"), std::string::npos);
    EXPECT_NE(text.find("User Pin"), std::string::npos);
    EXPECT_NE(text.find("20260101120000Z"), std::string::npos);
}

TEST(Jc2DemoToken, FileCommandsInTheObjectDf)
{
    // The two differ only in the read list. Both need the SO or the user for updates, and both ask
    // for 0x40 bytes.
    const Bytes privateFile = EfControl(32, 0x40, kSoOrUser, kSoOrUser);
    const Bytes publicFile = EfControl(32, 0x40, kFree, kSoOrUser);
    // The free memory is 0x4000 bytes, so the row asking for 0x4001 is too large by a single byte.
    // A refused row must take nothing, and an accepted one takes exactly the file's size with no
    // overhead.
    const struct
    {
        const char* name;
        std::uint8_t pin; // verified before; 0 for none
        std::uint16_t fid;
        Bytes control;
        std::uint16_t sw;
        long taken; // bytes the free memory loses
    } rows[] = {
        {"a private file by the user", 2, 0x0200, privateFile, Sw::kOk, 0x40},
        {"a public file by the SO", 1, 0x0200, publicFile, Sw::kOk, 0x40},
        {"without a PIN the DF's list refuses", 0, 0x0200, publicFile, Sw::kSecurityNotSatisfied, 0},
        {"an identifier in use", 2, 0x0101, publicFile, 0x6A89, 0},
        {"more than the free memory", 2, 0x0200, EfControl(32, 0x4001, kFree, kSoOrUser),
         Sw::kNotEnoughMemory, 0},
        {"control data cut short", 2, 0x0200, Bytes{0x10, 0x01, 0x20, 0x11}, Sw::kWrongData, 0},
    };
    // Each row gets a token of its own, because several rows create 0200 and the second of them
    // would otherwise meet the file left by the first.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Token t;
        // For PIN 0 the text is passed but not used, as Open then skips VERIFY.
        ASSERT_NO_FATAL_FAILURE(t.Open(row.pin, row.pin == 1 ? "87654321" : "1234"));
        const long before = t.Free();
        ASSERT_EQ(t.Select(kObjectDf), Sw::kOk);
        EXPECT_EQ(t.Send(Apdu(0x80, 0xE0, row.fid, row.control)).sw, row.sw);
        // Checked before the refused rows leave the loop, so that they too prove the memory
        // unchanged.
        EXPECT_EQ(before - t.Free(), row.taken);
        if (row.sw != Sw::kOk)
            continue;
        const File* ef = t.App().Child(kObjectDf)->Child(row.fid);
        ASSERT_NE(ef, nullptr);
        EXPECT_EQ(ef->data().size(), 0x40u);
        EXPECT_EQ(ef->sfi(), 0) << "block 32 is no short identifier";
        EXPECT_EQ(*t.applet->ReadList(*ef), row.control == privateFile ? kSoOrUser : kFree);
    }
}

TEST(Jc2DemoToken, ResizeGrowsOnlyAndDeleteGivesTheMemoryBack)
{
    Token t;
    ASSERT_NO_FATAL_FAILURE(t.Open(2, "1234"));
    ASSERT_EQ(t.Select(kObjectDf), Sw::kOk);
    // Taken before the file exists, so the differences below cover its creation and its growth
    // together.
    const long start = t.Free();
    ASSERT_EQ(t.Send(Apdu(0x80, 0xE0, 0x0200, EfControl(32, 0x40, kFree, kSoOrUser))).sw, Sw::kOk);
    // The resize command carries only the new size and acts on the current EF, so the file has to
    // be selected first.
    ASSERT_EQ(t.Select(0x0200), Sw::kOk);
    // The rows run in order on one file that starts at 0x40 bytes, and each relies on the size the
    // row before it left.
    const struct
    {
        std::size_t size;
        std::uint16_t sw;
        std::size_t after;
    } resizes[] = {
        {0x80, Sw::kOk, 0x80},          // grows
        {0x80, Sw::kWrongData, 0x80},   // has the room already
        {0x20, Sw::kWrongData, 0x80},   // never shrinks
        {0x8000, Sw::kWrongData, 0x80}, // too large for the applet
    };
    // The reference is good only until the DELETE below removes the file, so nothing after that
    // may use ef.
    File& ef = *t.App().Child(kObjectDf)->Child(0x0200);
    for (const auto& row : resizes)
    {
        SCOPED_TRACE(row.size);
        EXPECT_EQ(t.Send(Apdu(0x80, 0xE2, 0x0000, Two(row.size))).sw, row.sw);
        EXPECT_EQ(ef.data().size(), row.after);
    }
    // Growing from 0x40 to 0x80 takes only the 0x40 bytes added. With the 0x40 from the creation
    // that makes 0x80, and the refused resizes add nothing.
    EXPECT_EQ(start - t.Free(), 0x80);

    // DELETE names the file by the identifier in its data, not by the current selection.
    EXPECT_EQ(t.Send(Apdu(0x80, 0xE4, 0x0000, Two(0x0200))).sw, Sw::kOk);
    EXPECT_EQ(t.App().Child(kObjectDf)->Child(0x0200), nullptr);
    EXPECT_EQ(t.Free(), start);
    EXPECT_EQ(t.Send(FromHex("00B0000001")).sw, Sw::kNoCurrentEf) << "the deleted file is no longer current";
    EXPECT_EQ(t.Send(Apdu(0x80, 0xE4, 0x0000, Two(0x0200))).sw, Sw::kFileNotFound);
}

TEST(Jc2DemoToken, ForcedCreateAnswersComeFirstAndMakeNothing)
{
    Token t;
    ASSERT_NO_FATAL_FAILURE(t.Open(2, "1234"));
    ASSERT_EQ(t.Select(kObjectDf), Sw::kOk);
    // Each CREATE FILE uses up one of the forced answers in the order given, so the first gets
    // 6A89, the second 6A86 and the third is carried out.
    t.applet->FailNextCreates({0x6A89, 0x6A86});
    const Bytes control = EfControl(32, 0x10, kFree, kSoOrUser);
    EXPECT_EQ(t.Send(Apdu(0x80, 0xE0, 0x0200, control)).sw, 0x6A89);
    EXPECT_EQ(t.Send(Apdu(0x80, 0xE0, 0x0200, control)).sw, 0x6A86);
    EXPECT_EQ(t.App().Child(kObjectDf)->Child(0x0200), nullptr);
    // The same command as the two before it: its success shows that the forced refusals left
    // neither the file nor the identifier in use.
    EXPECT_EQ(t.Send(Apdu(0x80, 0xE0, 0x0200, control)).sw, Sw::kOk);
}

TEST(Jc2DemoToken, DeleteFindsAFileBelowTheCurrentDf)
{
    Token t;
    ASSERT_NO_FATAL_FAILURE(t.Open(2, "1234"));
    ASSERT_EQ(t.Select(kObjectDf), Sw::kOk);
    ASSERT_EQ(t.Send(Apdu(0x80, 0xE0, 0x0200, EfControl(32, 0x10, kFree, kSoOrUser))).sw, Sw::kOk);
    // Back in the application, as the library leaves it after making an object file.
    ASSERT_EQ(t.Send(FromHex("00A4000C023F00")).sw, Sw::kOk);
    // The current DF is now the application, while 0200 lies one level down in 4302. The command
    // still gives just the two-byte identifier and no path.
    EXPECT_EQ(t.Send(Apdu(0x80, 0xE4, 0x0000, Two(0x0200))).sw, Sw::kOk);
    EXPECT_EQ(t.App().Child(kObjectDf)->Child(0x0200), nullptr);
}

} // namespace jc2token_test
