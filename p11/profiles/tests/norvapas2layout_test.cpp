// The Norvapas2 card's administration in process, over the emulated card: the
// lists its files and keys get, and what formatting's layout writer sends and
// leaves on the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "EmulatedCardTest.h"
#include "HostStatement.h"
#include "JavaCardV2Layout.h"
#include "Norvapas2Capabilities.h"
#include "Norvapas2Family.h"
#include "P15CardProfile.h"
#include "P15LayoutWriterNorvapas2.h"
#include "PcscTestSupport.h"
#include "Prynn23Smartcard.h"
#include "SmartcardLock.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Norvapas2Card.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace norvapas2layout_test
{

using namespace TarskCard;
using CardEmu::Bytes;
using cardtest::H;
using cardtest::Hex;
using cardtest::Registered;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
const char* const Reader = "Norvapas2 Layout Reader 0";

using bytestest::ToBytes;

bool Has(const std::string& hex, const std::string& part)
{
    return hex.find(part) != std::string::npos;
}

// SetUp makes a complete card with dataObjects data objects, connects to it, takes the card lock
// for the length of the test and then forgets the traffic so far. Tests act through card and check
// both the commands sent and the state left in the emulated applet.
class Norvapas2Layout : public cardtest::EmulatedCardTest<>
{
  protected:
    Norvapas2Layout() : EmulatedCardTest(Reader) {}

    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        static const bool registered =
            Registered<CCardCapabilities>(80, CNorvaPas2CardCapabilitiesFactoryFunction) &&
            Registered<CCardCommands>(80, CNorvapas2CommandsFactoryFunction);
        ASSERT_TRUE(registered);
        // Unlike the registrations above, this is done for each test, and before the card is
        // requested.
        jc2::RegisterFamilyPolicy(norvapas2::CardType, norvapas2::Policy());
        UseEmulator();
        CardEmu::FamilyInput input;
        input.appletStatement = ToBytes(Prynn23Card::GetAppletStatement());
        input.hostStatement = ToBytes(Prynn23Card::GetHostStatement());
        made = CardEmu::MakeNorvapas2Card(input, dataObjects);
        made.card->PowerOn();
        emulator->Insert(Reader, made.card);
        MakeCard();
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        ASSERT_EQ(card->GetCapabilities()->GetCardType(), 80);
        // Held in a member and not in a local variable, so the lock lasts through the test body
        // and not just through SetUp.
        lock = std::make_unique<CSmartcardLock>(card.get(), false, true, false, nullptr);
        ASSERT_TRUE(lock->OK());
        made.card->ClearReceivedCommands();
    }
    void TearDown() override
    {
        // The lock was made from the raw card pointer, so it is released while the emulator is
        // still there.
        lock.reset();
        DropEmulator();
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> out;
        for (const Bytes& apdu : made.card->ReceivedCommands())
            out.push_back(Hex(apdu));
        return out;
    }
    // The index of the first command after `from` that starts with prefix; -1 for none.
    int IndexOf(const std::string& prefix, int from = 0) const
    {
        // The command at index from is examined too. A from of -1 becomes a huge index, so the
        // loop does not run and the answer is -1 again.
        const std::vector<std::string> sent = Sent();
        for (size_t i = static_cast<size_t>(from); i < sent.size(); ++i)
            if (sent[i].compare(0, prefix.size(), prefix) == 0)
                return static_cast<int>(i);
        return -1;
    }
    RV VerifyUser() { return card->VerifyPIN(3, 15, CBinString("1234"), 0, false); }
    RV Destroy(const char* soPin, KeyRefCollection& refs, bool& rebuild)
    {
        CP15CardProfile profile;
        CP15LayoutWriterNorvapas2 writer(card.get());
        // Set to true whatever the caller passed, so a false seen afterwards can only come from
        // DestroyLayout.
        rebuild = true;
        return writer.DestroyLayout(nullptr, profile, CBinString(soPin), refs, rebuild);
    }

    // SetUp reads this when it makes the card. A derived fixture has to change it in its
    // constructor, since in a test body it would be too late.
    std::size_t dataObjects = 1;
    std::unique_ptr<CSmartcardLock> lock;
    CardEmu::FamilyCard made;
};

TEST_F(Norvapas2Layout, FilesAndKeysGetListsOfReferencesTwoAndThree)
{
    ASSERT_EQ(VerifyUser(), 0u);
    CJavaCardV2Layout layout(card.get());
    // A public object file: read by anyone, updated by the user or the SO, user first.
    BlockPath path;
    ASSERT_EQ(layout.CreateDataObject(H("01020304"), path, false), 0u);
    // 80E0 is the command that creates the file, and its data holds the access lists checked
    // below.
    const int create = IndexOf("80E0");
    ASSERT_GE(create, 0);
    // 01 00 is a list of length 0, so reading needs no PIN. The update list that follows has
    // length 6 and names reference 3 before 2.
    EXPECT_TRUE(Has(Sent()[create], "0100")) << Sent()[create];
    EXPECT_TRUE(Has(Sent()[create], "0106020103020102")) << Sent()[create];

    // Owner 1 gets a list with the user's reference only, while owner 0 gets the user's and the
    // SO's.
    const struct
    {
        unsigned char owner;
        const char* list;
    } keys[] = {{1, "0103020103"}, {0, "0106020103020102"}};
    for (const auto& key : keys)
    {
        made.card->ClearReceivedCommands();
        unsigned char ref = 0xFF;
        ASSERT_EQ(layout.GenerateKeyPair(key.owner, 1024, 0x02, ref), 0u);
        const int generate = IndexOf("8038");
        ASSERT_GE(generate, 0);
        const std::string apdu = Sent()[generate];
        EXPECT_TRUE(Has(apdu, key.list)) << apdu;
        // 02 01 01 would be a list entry for reference 1, and this family uses only 2 and 3.
        EXPECT_FALSE(Has(apdu, "020101")) << "no key reference 1 in " << apdu;
    }
}

TEST_F(Norvapas2Layout, TheImportBufferIsReadByTheSoOnlyWrittenPlainAndDeletedAfterTheImport)
{
    ASSERT_EQ(VerifyUser(), 0u);
    CPrKNorvapas2 file(card.get());
    // Forty filler bytes stand in for a wrapped key. The result of the import is therefore not
    // checked, only the commands and their order.
    file.mKeyBlob = cardtest::Fill(40, 0x8A);
    unsigned char ref = 0xFF;
    file.ImportPrivateKey(ref);
    const int create = IndexOf("80E0");
    ASSERT_GE(create, 0);
    const std::string createApdu = Sent()[create];
    EXPECT_TRUE(Has(createApdu, "AE09")) << createApdu;
    EXPECT_TRUE(Has(createApdu, "0103020102")) << "read by the SO: " << createApdu;
    EXPECT_TRUE(Has(createApdu, "0103020103")) << "written by the user: " << createApdu;
    // 89 is 80 plus short file identifier 9, which belongs to the buffer file AE09. The search
    // starts at the creation, so an earlier write would not count.
    const int write = IndexOf("00D689", create);
    EXPECT_GT(write, create) << "plain UPDATE BINARY of block 9";
    const int import = IndexOf("803C", create);
    ASSERT_GT(import, write);
    EXPECT_GT(IndexOf("80E4", import), import) << "the buffer goes after the import, whatever its result";
    for (const std::string& apdu : Sent())
        EXPECT_NE(apdu.substr(0, 4), "8050");
}

// The order matters here: memory status, SO PIN, new user PIN, and only then the deletions. The
// searches start from the index found before, so a step done too early fails the test.
TEST_F(Norvapas2Layout, DestroyLayoutEmptiesTheCardUnderTheSoPin)
{
    KeyRefCollection refs;
    bool rebuild = true;
    ASSERT_EQ(Destroy("87654321", refs, rebuild), 0u);
    EXPECT_FALSE(rebuild);
    // The whole object is compared, so besides these three values the other fields must still be
    // as the constructor left them.
    KeyRefCollection expected;
    expected.padLength = 15;
    expected.soPinRef = 2;
    expected.userPinRef = 3;
    EXPECT_EQ(0, std::memcmp(&refs, &expected, sizeof refs));

    const std::vector<std::string> sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "00CA010206") << "the memory status first";
    // 0F announces 15 bytes: the eight digits of the SO PIN and seven 00 bytes. An index above 0
    // means that the memory status went ahead of it.
    const int verify = IndexOf("002000020F");
    ASSERT_GT(verify, 0);
    EXPECT_EQ(sent[verify], "002000020F"
                            "3837363534333231"
                            "00000000000000")
        << "the SO PIN padded to 15 with 00";
    const int update = IndexOf("00240103", verify);
    ASSERT_GT(update, verify);
    // The first ten hex digits are the five header bytes, and the new PIN follows. It has to fill
    // all 15 bytes without a 00, because 00 is the padding byte and would look like the end of a
    // shorter PIN.
    const Bytes pin = CardEmu::FromHex(sent[update].substr(10));
    EXPECT_EQ(pin.size(), 15u) << sent[update];
    EXPECT_EQ(std::count(pin.begin(), pin.end(), 0x00), 0) << "no 00 in the random PIN";
    EXPECT_GT(IndexOf("80E4", update), update) << "files deleted after the PIN update";
    EXPECT_GT(IndexOf("80390000", update), update) << "key pair 0";
    EXPECT_GT(IndexOf("80390001", update), update) << "key pair 1";
    // Looks into the emulated applet itself, because a delete command that was sent could still
    // have been refused.
    EXPECT_TRUE(made.applet->Crypto().RsaKeyRefs().empty());
    // TokenInfo 5032, AODF 4408 and SKDF 4403 must survive, so no delete command may name them.
    for (const std::string& apdu : sent)
        EXPECT_FALSE(apdu.compare(0, 4, "80E4") == 0 &&
                     (Has(apdu, "5032") || Has(apdu, "4408") || Has(apdu, "4403")))
            << apdu;
    EXPECT_NE(VerifyUser(), 0u) << "the old user PIN is gone";
}

// In both cases the call fails before anything on the card changes. With a wrong SO PIN the two
// key pairs and the user PIN remain, and rebuild is still set to false.
TEST_F(Norvapas2Layout, DestroyLayoutStopsAtAWrongSoPinOrAMissingMemoryStatus)
{
    KeyRefCollection refs;
    bool rebuild = true;
    EXPECT_NE(Destroy("11111111", refs, rebuild), 0u);
    EXPECT_FALSE(rebuild);
    EXPECT_EQ(IndexOf("00A4"), -1) << "no directory read, nothing selected";
    EXPECT_EQ(IndexOf("0024"), -1);
    EXPECT_EQ(made.applet->Crypto().RsaKeyRefs().size(), 2u);
    EXPECT_EQ(VerifyUser(), 0u) << "the user PIN unchanged";

    made.card->ClearReceivedCommands();
    // With an empty memory status the first read gives nothing to work with. The exact comparison
    // below shows that the call ends after that single command.
    made.applet->SetMemoryStatus({});
    EXPECT_NE(Destroy("87654321", refs, rebuild), 0u);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00CA010206"})) << "not even the SO PIN";
}

TEST_F(Norvapas2Layout, DestroyLayoutWithoutKeyPairsDeletesNone)
{
    // Cleared after SetUp, so the files and PINs are still those of a complete card and only the
    // key pairs are gone.
    made.applet->Crypto().ClearKeys();
    KeyRefCollection refs;
    bool rebuild = true;
    ASSERT_EQ(Destroy("87654321", refs, rebuild), 0u);
    // The prefix leaves out the pair number, so a delete for any key pair would be found.
    EXPECT_EQ(IndexOf("8039"), -1);
    EXPECT_GE(IndexOf("00240103"), 0) << "the user PIN still goes";
}
// More objects than any fixed list would hold: every one goes.
class Norvapas2LayoutSeventyObjects : public Norvapas2Layout
{
  protected:
    Norvapas2LayoutSeventyObjects() { dataObjects = 68; }
};

TEST_F(Norvapas2LayoutSeventyObjects, DestroyLayoutDeletesEveryObjectFile)
{
    // Holds the emulated card's lock while counting the children of directory 4302. It is released
    // on return, before DestroyLayout sends commands to the same card.
    auto objectFiles = [this]()
    {
        auto hold = made.card->Lock();
        return made.applet->Maker()->Df().Child(0x4302)->children().size();
    };
    const size_t before = objectFiles();
    // Taken before the layout is destroyed, while the directories still list the objects: 2 + 68 =
    // 70.
    EXPECT_EQ(CP15LayoutWriterNorvapas2::ObjectFiles(card.get()).size(), 70u)
        << "two certificates, 68 data objects";
    KeyRefCollection refs;
    bool rebuild = true;
    ASSERT_EQ(Destroy("87654321", refs, rebuild), 0u);
    // Compares the drop and not the final count, so other files in the same directory do not
    // disturb the check.
    EXPECT_EQ(before - objectFiles(), 70u);
}
} // namespace

} // namespace norvapas2layout_test
