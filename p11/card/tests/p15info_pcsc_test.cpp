// The PKCS#15 information files of the emulator's PKCS#15 token through
// pcscd, the card's own command set and the application object: TokenInfo as
// the token reads it, and the application's free-space map kept in step with
// the object files when the card refuses a write.
#include <deque>
#include <mutex>

#include "BytesTestSupport.h"
#include "CardTestSupport.h"
#include "DefaultCommands.h"
#include "EFAOPDF.h"
#include "EFMultiFactorInfo.h"
#include "EFTokenInfo.h"
#include "EFUnusedSpace.h"
#include "P15Application.h"
#include "PcscCardTest.h"
#include "SmartcardLock.h"
#include "cardemu/Pkcs15Image.h"

using namespace cardtest;
using CardEmu::operator+;
using TarskCard::BlockPath;

namespace
{
using bytestest::ToBytes;

// Copies by length and not up to a 00, so padding and embedded zero bytes take part in the
// comparisons.
std::string TextOf(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

// The emulator's PKCS#15 token, with multi-factor information, and a hook
// that answers the next UPDATE BINARY commands with the status words given.
struct P15Card
{
    P15Card()
    {
        CardEmu::Pkcs15::Description description = CardEmu::Pkcs15::Demo();
        // One A1 element of 6 content bytes, holding two OCTET STRINGs; the first test expects
        // these eight bytes back unchanged.
        description.multiFactorInfo = {0xA1, 0x06, 0x04, 0x01, 0x81, 0x04, 0x01, 0x82};
        card = CardEmu::Pkcs15::MakeCard(description);
        // The handler captures this, so the P15Card has to stay in place for as long as its card
        // answers commands. Returning no value leaves the command to the card's normal handling,
        // while returning a Response replaces that handling, and the file keeps its bytes.
        card->AddCommand(0x00, 0xFF, 0xD6,
                         [this](CardEmu::CommandContext&) -> std::optional<CardEmu::Response>
                         {
                             std::lock_guard<std::mutex> hold(mutex);
                             if (refusals.empty())
                                 return std::nullopt;
                             const uint16_t sw = refusals.front();
                             // Taken off before it is looked at, so a 0000 uses up its place too.
                             // With {0000, 6A84} the first write passes, the second is refused,
                             // and the third passes because the queue is empty.
                             refusals.pop_front();
                             if (sw == 0)
                                 return std::nullopt;
                             return CardEmu::Response(sw);
                         });
    }

    // 0000 lets one command through.
    void Refuse(std::initializer_list<uint16_t> sws)
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Replaces whatever an earlier call left in the queue; an empty list turns the refusals
        // off.
        refusals.assign(sws);
    }

    // Every file of the application, in order.
    std::vector<Bytes> Image()
    {
        std::vector<Bytes> out;
        // Copies the bytes of each file, so that the result is a snapshot which later writes to
        // the card cannot change.
        for (const auto& file : card->Fs().Find({CardEmu::Pkcs15::kAppDf})->children())
            out.push_back(file->data());
        return out;
    }
    // Refers to the live contents of the file. A caller that wants to compare before and after has
    // to copy them, as the test does with the map.
    const Bytes& FileData(uint16_t fid) { return card->Ef(fid).data(); }

    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> card;
    std::mutex mutex;
    std::deque<uint16_t> refusals;
};

// Each test gets its own fixture and with it a newly made card, so files written and PINs verified
// in one test do not carry over to the next. The test body runs with the application selected and
// the card lock held.
class P15InfoOnCard : public PcscCardTest
{
  protected:
    // The registrations initialise a static, so they run once per process however many tests call
    // this; a repeated call just checks the stored result.
    void Prepare() override
    {
        // The test family's recognition with the card's own command set.
        static const bool registered = CCardCapabilities::Register(0, Recognize) &&
                                       CCardCommands::Register(0, CDefaultCommandsFactoryFunction);
        ASSERT_TRUE(registered);
    }
    void SetUp() override
    {
        PcscCardTest::SetUp();
        // A fatal failure or a skip in the base class returns from its SetUp alone, so without
        // this check the code below would go on with no usable card.
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, emulated.card));
        ASSERT_EQ(RequestUntil(0), 0u);
        app = std::make_unique<CP15Application>(card);
        // Taken before the application is selected and kept in a member, so that it lasts through
        // the test body and not just through SetUp.
        lock = std::make_unique<TarskCard::CSmartcardLock>(card, true, true, false, nullptr);
        ASSERT_TRUE(lock->OK());
        ASSERT_EQ(app->SelectApplication(), 0u);
    }
    void TearDown() override
    {
        // The lock and the application were both built on the card, so they go before the base
        // class takes its side down, in the reverse of the order in which they were made.
        lock.reset();
        app.reset();
        PcscCardTest::TearDown();
    }

    P15Card emulated;
    std::unique_ptr<CP15Application> app;
    std::unique_ptr<TarskCard::CSmartcardLock> lock;
};

// InstallValue sets the offset of the path it is given, and ReleaseValue takes that same path to
// free the bytes. Each value therefore needs a path of its own.
BlockPath PublicObjects()
{
    return BlockPath(CardEmu::Pkcs15::kPublicObjects, 4, 0, 0);
}
} // namespace

TEST_F(P15InfoOnCard, TheTokenTakesItsSerialNumberAndLabelFromTokenInfo)
{
    CEFTokenInfo info(card);
    ASSERT_TRUE(info.GetTokenInfo());
    EXPECT_EQ(TextOf(info.GetSerialNumber()), "1020304050607080");
    // The text has 15 characters, and 17 blanks fill the label up to 32.
    EXPECT_EQ(TextOf(info.GetLabel()), "Emulated PKCS15" + std::string(17, ' '));
    EXPECT_EQ(TextOf(info.GetManufacturerID()), "Dunvale");

    CEFMultiFactorInfo factors(card);
    ASSERT_TRUE(factors.GetMultiFactorInfo());
    EXPECT_EQ(HexOf(ToBytes(factors.GetInfo())), "A106040181040182");

    CEFAOPDF policy(card);
    ASSERT_TRUE(policy.GetAuthObjectPolicyInfo());
    EXPECT_EQ(policy.GetPolicy(), 300);
    ASSERT_EQ(card->VerifyPIN(0x82, 8, CBinString("1234"), static_cast<char>(0xFF), true), 0u);
    ASSERT_TRUE(policy.UpdateAuthObjectPolicyInfo(600));
    // A second object has to fetch the policy from the card, so 600 here shows that the file
    // changed and not just the state of the writer.
    CEFAOPDF reader(card);
    ASSERT_TRUE(reader.GetAuthObjectPolicyInfo());
    EXPECT_EQ(reader.GetPolicy(), 600);
}

TEST_F(P15InfoOnCard, RefusedWritesLeaveTheCardAsItWas)
{
    CEFUnusedSpace& space = *app->GetUnusedSpace();
    ASSERT_TRUE(space.ReloadEntries());
    ASSERT_NE(space.GetFID(CardEmu::Pkcs15::kPublicObjects), nullptr);
    // Both numbers are taken before the first write. The offsets and the free space checked
    // further down are measured against them.
    const uint64_t freeFrom = space.GetFID(CardEmu::Pkcs15::kPublicObjects)->GetFirstFSB()->GetOffset();
    const uint64_t available = space.GetFID(CardEmu::Pkcs15::kPublicObjects)->AvailableMemory();

    // The order of the rows matters: the first relies on the card itself refusing the write
    // because no PIN has been verified, and the loop verifies the PIN straight after it. The other
    // two get their status words from the hook.
    struct Case
    {
        const char* name;
        std::initializer_list<uint16_t> refusals;
        CK_RV expected;
    } cases[] = {
        {"no user PIN yet", {}, CKR_USER_NOT_LOGGED_IN},
        {"out of memory on the value", {0x6A84}, CKR_DEVICE_ERROR},
        {"not logged in on the value", {0x6982}, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case& c : cases)
    {
        const std::vector<Bytes> before = emulated.Image();
        emulated.Refuse(c.refusals);
        BlockPath refused = PublicObjects();
        EXPECT_EQ(space.InstallValue(refused, CBinString("a value")), c.expected) << c.name;
        // Compares every file of the application, so neither the object file nor the free-space
        // map may have changed.
        EXPECT_EQ(emulated.Image(), before) << c.name;
        if (c.refusals.size() == 0)
        {
            ASSERT_EQ(card->VerifyPIN(0x82, 8, CBinString("1234"), static_cast<char>(0xFF), true), 0u);
        }
    }

    BlockPath first = PublicObjects();
    ASSERT_EQ(space.InstallValue(first, CBinString("first value")), CKR_OK);
    // The refused attempts took no space: the first value that succeeds still lands at the start
    // of the free block.
    EXPECT_EQ(first.offset, freeFrom);

    // The value goes through, the map does not: the card's map still lists
    // those bytes as free, and the next value goes there.
    const Bytes map = emulated.FileData(CardEmu::Pkcs15::kUnusedSpace);
    // InstallValue writes the value first and the map second, so 0000 lets the value pass and 6A84
    // meets the map.
    emulated.Refuse({0x0000, 0x6A84});
    BlockPath lost = PublicObjects();
    EXPECT_EQ(space.InstallValue(lost, CBinString("lost")), CKR_DEVICE_ERROR);
    EXPECT_EQ(emulated.FileData(CardEmu::Pkcs15::kUnusedSpace), map);

    BlockPath second = PublicObjects();
    ASSERT_EQ(space.InstallValue(second, CBinString("second value")), CKR_OK);
    // "first value" is 11 bytes long. The four bytes of "lost" were written at this same offset
    // and are now overwritten, so the map in memory gave them back as well.
    EXPECT_EQ(second.offset, freeFrom + 11);
    const Bytes& objects = emulated.FileData(CardEmu::Pkcs15::kPublicObjects);
    // 23 is the 11 bytes of the first value plus the 12 of the second, with no gap between them.
    EXPECT_EQ(HexOf(Bytes(objects.begin() + freeFrom, objects.begin() + freeFrom + 23)),
              HexOf("first valuesecond value"));

    // Released values join the free space around them on the card.
    ASSERT_EQ(space.ReleaseValue(first), CKR_OK);
    // After the first release, the second value still separates 11 free bytes from the rest;
    // releasing it closes that gap.
    ASSERT_EQ(space.ReleaseValue(second), CKR_OK);
    CEFUnusedSpace reader(card);
    ASSERT_TRUE(reader.ReloadEntries());
    EXPECT_EQ(reader.GetFID(CardEmu::Pkcs15::kPublicObjects)->AvailableMemory(), available);
    // The first block is as large as all the free space together, so the released bytes were
    // merged into one block and not listed as separate pieces.
    EXPECT_EQ(reader.GetFID(CardEmu::Pkcs15::kPublicObjects)->GetFirstFSB()->GetSize(), available);
}
