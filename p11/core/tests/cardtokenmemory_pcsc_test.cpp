// The Java Card v2 demo token through pcscd and vpcd, as the card token slot and
// the card's dynamic memory meet it: its token fields and memory figures, object
// files made public and private, resized and deleted in DF 4302, a new
// identifier drawn only while the card says the file exists, and a TokenInfo
// that does not decode.
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AppletStatement.h"
#include "CardDynamicMemory.h"
#include "CardTokenSlot.h"
#include "CardTokenTestSupport.h"
#include "HostStatement.h"
#include "P15Application.h"
#include "PcscCardTest.h"
#include "cardemu/Jc2Applet.h"

namespace
{
using CardEmu::Bytes;

// Access list expected for reading a public object file, compared byte for byte with what the
// applet holds.
const Bytes kFree = {0x01, 0x00};
// Access list expected for updating either kind of object file, and for reading a private one.
const Bytes kSoOrUser = {0x01, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01};
constexpr unsigned short kObjectDf = 0x4302;

using tokentest::Field;
using tokentest::ToBytes;

// The mask drops the two low bits of the class byte, so 80 to 83 all count as the same command,
// while 84 does not.
bool IsCreateFile(const CardEmu::CountingCard::Seen& s)
{
    return (s.cla & 0xFC) == 0x80 && s.ins == 0xE0;
}

// D6 counts under any class byte, but E0 to E4 count only when the class has its top bit set: 80
// E4 is a write here, 00 E4 is not.
bool IsWrite(const CardEmu::CountingCard::Seen& s)
{
    return s.ins == 0xD6 || (s.ins >= 0xE0 && s.ins <= 0xE4 && (s.cla & 0x80) != 0);
}

class CardTokenMemory : public cardtest::PcscCardTest
{
  protected:
    // The order matters: the card lock goes first, then the memory object, then the slot before
    // the application it points to, and the base class's teardown last.
    void TearDown() override
    {
        // A failed assertion leaves a test early with the lock still held, so it is released here.
        if (locked)
            card->UnlockCardAccess(false);
        memory = nullptr;
        slot.reset();
        application.reset();
        cardtest::PcscCardTest::TearDown();
    }

    // The demo token in the first reader, recognised by a card token slot.
    void Start(const std::function<void(CardEmu::Pkcs15::Pkcs15Card&)>& change = {})
    {
        token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                      ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options(), false,
                                      &applet, 1024);
        // The change is made before insertion, so the slot's first read of the card already meets
        // the altered contents.
        if (change)
            change(*token);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
        application = std::make_unique<CP15Application>(card);
        slot = std::make_unique<CCardTokenSlot>(application.get(), true);
        bool anew = false;
        // Waits up to 50 times 100 ms, about five seconds. Recognition is asked for only once the
        // card is seen as present.
        for (int i = 0; i < 50 && !(slot->IsTokenPresent() && slot->IsTokenRecognized(anew)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The flag starts false, so a card that never shows up in the reader fails here too.
        ASSERT_TRUE(anew) << "the slot recognises the card";
    }
    // The card lock with the user PIN verified, and the card's dynamic memory.
    void UserSession()
    {
        ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
        // Set straight after locking, so that teardown releases the lock even if a later step of
        // this method fails.
        locked = true;
        ASSERT_EQ(card->SelectAID(Prynn23Card::Pkcs15ApplicationId(), 0), 0u);
        ASSERT_EQ(card->VerifyPIN(CardEmu::Jc2Applet::kUserPin, 8, CBinString("1234"), 0x00, false), 0u);
        memory = CCardDynamicMemory::Create(card);
        ASSERT_TRUE(memory);
        // Selection and PIN commands are dropped from the counts, leaving just what the test
        // itself causes.
        token->ClearCounts();
    }
    // Looks into the emulated file tree directly, under the token's lock, without sending a
    // command. Null means that the DF or the file is missing, which is how a deletion is seen.
    CardEmu::File* ObjectFile(unsigned short fid)
    {
        auto lock = token->Lock();
        CardEmu::File* df = applet->Maker()->Df().Child(kObjectDf);
        return df != nullptr ? df->Child(fid) : nullptr;
    }
    // Asks through the slot and not the emulator, so the figure is the one a PKCS #11 caller would
    // get.
    long FreeOnCard()
    {
        CK_TOKEN_INFO info{};
        slot->GetTokenInfo(&info);
        return static_cast<long>(info.ulFreePublicMemory);
    }

    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    std::unique_ptr<CP15Application> application;
    // Built on a raw pointer to the application, so it must be destroyed before it.
    std::unique_ptr<CCardTokenSlot> slot;
    CIntrusivePtr<CCardDynamicMemory> memory;
    bool locked = false;
};

TEST_F(CardTokenMemory, TokenFieldsAndTheCostOfATokenInfo)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CK_TOKEN_INFO info{};
    std::printf("APDUs from insertion to a recognised token: %zu\n", token->Count());
    // Recognition has its own commands; clearing them leaves the cost of a single call.
    token->ClearCounts();
    ASSERT_EQ(slot->GetTokenInfo(&info), CKR_OK);
    const std::size_t apdus = token->Count();
    const std::size_t memoryStatus = token->Count([](const CardEmu::CountingCard::Seen& s)
                                                  { return s.ins == 0xCA && s.p1 == 0x01 && s.p2 == 0x02; });
    RecordProperty("apdus_per_token_info", static_cast<int>(apdus));
    std::printf("APDUs per C_GetTokenInfo on the Java Card v2 demo token: %zu\n", apdus);
    // Exactly one request means the figures are neither cached from recognition nor fetched
    // separately for the four fields below.
    EXPECT_EQ(memoryStatus, 1u) << "the memory figures come from the card at every call";

    EXPECT_EQ(Field(info.label, sizeof info.label), "JC2 Demo Token");
    EXPECT_EQ(Field(info.manufacturerID, sizeof info.manufacturerID), "Dunvale");
    EXPECT_EQ(Field(info.model, sizeof info.model), "19C10400000D0000");
    EXPECT_EQ(Field(info.serialNumber, sizeof info.serialNumber), "4A43320000000001");
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_EQ(info.ulTotalPublicMemory, 0x7FFFu);
    EXPECT_EQ(info.ulTotalPrivateMemory, 0x7FFFu);
    EXPECT_EQ(info.ulFreePublicMemory, 0x4000u);
    EXPECT_EQ(info.ulFreePrivateMemory, 0x4000u);
}

TEST_F(CardTokenMemory, ObjectFilesPublicAndPrivateResizedAndDeleted)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Taken before any file exists, as the baseline for the comparison after both rows have
    // deleted theirs.
    const long before = FreeOnCard();
    ASSERT_NO_FATAL_FAILURE(UserSession());

    const struct
    {
        const char* name;
        bool isPrivate;
        const Bytes& read;
    } rows[] = {{"public", false, kFree}, {"private", true, kSoOrUser}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const CBinString data("object value of forty bytes, more or so");
        TarskCard::BlockPath path;
        ASSERT_EQ(memory->CreateDataObjectEF(data, row.isPrivate, path), 0u);
        ASSERT_EQ(path.count, 3u);
        EXPECT_EQ(path.fids[0], TarskCard::BlockPath::CurrentDF);
        EXPECT_EQ(path.fids[1], kObjectDf);
        EXPECT_EQ(path.length, data.Length());
        const unsigned short fid = path.fids[2];
        CardEmu::File* ef = ObjectFile(fid);
        ASSERT_NE(ef, nullptr);
        EXPECT_EQ(ef->data(), ToBytes(data));
        EXPECT_EQ(*applet->ReadList(*ef), row.read);
        // The same list in both rows: a public object is free to read but not to change.
        EXPECT_EQ(*applet->UpdateList(*ef), kSoOrUser);

        // Growing takes card memory; a size the file has room for already is answered 6A80
        // and taken as done. Each resize by a dynamic-memory object of its own: one leaves
        // the EF selected until it goes.
        const struct
        {
            unsigned long size;
            // The second row asks for 64 bytes in a file of 96: the path then says 64 while the
            // file on the card stays at 96.
            std::size_t onCard;
        } resizes[] = {{96, 96}, {64, 96}};
        for (const auto& r : resizes)
        {
            SCOPED_TRACE(r.size);
            memory = CCardDynamicMemory::Create(card);
            EXPECT_EQ(memory->ResizeEF(path, r.size, row.isPrivate), 0u);
            EXPECT_EQ(path.length, r.size);
            EXPECT_EQ(ObjectFile(fid)->data().size(), r.onCard);
        }
        memory = CCardDynamicMemory::Create(card);
        // 0x8100 is 33024 bytes, above the 0x7FFF total that the token reports. The deletion below
        // also shows that the refused resize leaves the file in place.
        EXPECT_NE(memory->ResizeEF(path, 0x8100, row.isPrivate), 0u) << "too large for the applet";

        EXPECT_EQ(memory->DeleteEF(fid), 0u);
        EXPECT_EQ(ObjectFile(fid), nullptr);
    }
    card->UnlockCardAccess(false);
    // Cleared so that teardown does not unlock a second time.
    locked = false;
    EXPECT_EQ(FreeOnCard(), before) << "deleted files give their memory back";
}

TEST_F(CardTokenMemory, AnIdentifierInUseIsDrawnAgainOtherRefusalsEndIt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(UserSession());
    const struct
    {
        const char* name;
        std::vector<std::uint16_t> answers;
        bool made;
        // Refusals plus the final attempt: two 6A89 answers and one success make three, whereas
        // another refusal ends it at one.
        std::size_t creates;
    } rows[] = {
        {"6A89 twice: a third identifier", {0x6A89, 0x6A89}, true, 3},
        {"6A86: no new draw", {0x6A86}, false, 1},
        {"6A84: no new draw", {0x6A84}, false, 1},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row uses up its queued answers, so none is left to disturb the next row.
        applet->FailNextCreates(row.answers);
        token->ClearCounts();
        TarskCard::BlockPath path;
        const TarskCard::RV rv = memory->CreateDataObjectEF(CBinString("value"), false, path);
        EXPECT_EQ(rv == 0, row.made);
        EXPECT_EQ(token->Count(IsCreateFile), row.creates);
        // The file identifier travels in P1 and P2, and a set merges repeats: three creates with
        // one identifier drawn twice would give a size of two.
        std::set<Bytes> fids;
        for (const auto& seen : token->Received())
        {
            if (IsCreateFile(seen))
                fids.insert(Bytes{seen.p1, seen.p2});
        }
        EXPECT_EQ(fids.size(), row.creates) << "each draw names another file";
        if (row.made)
        {
            EXPECT_NE(ObjectFile(path.fids[2]), nullptr);
        }
        else
        {
            // After a refused create, no value may be written to whatever file is selected.
            EXPECT_EQ(token->Count([](const CardEmu::CountingCard::Seen& s) { return s.ins == 0xD6; }), 0u);
        }
    }
}

TEST_F(CardTokenMemory, AnUndecodableTokenInfoIsABlankTokenAndNothingIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(Start(
        [](CardEmu::Pkcs15::Pkcs15Card& t)
        {
            Bytes& contents = t.Ef(CardEmu::Pkcs15::kTokenInfo).data();
            // Zeroing first keeps the file's size and leaves no remains of the old contents behind
            // the seven bytes copied in.
            std::fill(contents.begin(), contents.end(), 0x00);
            const Bytes broken = {0x30, 0x05, 0x02, 0x09, 0x01, 0xFF, 0xFF};
            std::copy(broken.begin(), broken.end(), contents.begin());
        }));
    CK_TOKEN_INFO info{};
    // The call still succeeds: broken contents show up as a blank, uninitialised token and not as
    // an error.
    ASSERT_EQ(slot->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(Field(info.label, sizeof info.label), "Blank Token");
    EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_FALSE(slot->IsTokenInitialized());
    // The counts were not cleared in this test, so this covers recognition as well as the calls
    // above.
    EXPECT_EQ(token->Count(IsWrite), 0u) << "reading a token writes nothing to it";
}
} // namespace
