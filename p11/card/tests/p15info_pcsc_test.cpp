// The PKCS#15 information files of an emulated card through pcscd: TokenInfo
// as the token reads it, and the free-space map kept in step with the object
// files when the card refuses a write.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "CardTestSupport.h"
#include "EFAOPDF.h"
#include "EFMultiFactorInfo.h"
#include "EFTokenInfo.h"
#include "EFUnusedSpace.h"
#include "MultiSmartcardManager.h"
#include "P15Generators.h"
#include "SCardStatic.h"
#include "cardemu/bench/PcscBenchTest.h"

using namespace cardtest;
using Prynn23Card::CPrynn23Smartcard;
using CardEmu::operator+;
using TarskCard::BlockPath;

namespace
{
const Bytes P15Aid = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const char* const Serial = "0102030405060708";
const char* const Label = "Emulated PKCS#15 token";

Bytes ToBytes(const CBinString& s)
{
    const unsigned char* p = s;
    return Bytes(p, p + s.Length());
}

// A PKCS#15 application with its information files and two object files of
// 256 bytes; the private one is written only after the user PIN.
struct P15Card : EmulatedCard
{
    static constexpr uint16_t PublicObjects = 0x4300;
    static constexpr uint16_t PrivateObjects = 0x4301;

    P15Card()
    {
        CardEmu::FileSystem& fs = card->Fs();
        CardEmu::File& app = fs.AddDf(fs.Mf(), 0x5015, P15Aid);
        const Bytes serial = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
        const Bytes label = Text(Label);
        Bytes info = {0x02, 0x01, 0x00, 0x04, 0x08};
        info = info + serial + Bytes{0x0C, 0x07} + Text("Dunvale") + Bytes{0x80, uint8_t(label.size())} +
               label + Bytes{0x03, 0x02, 0x04, 0x50};
        fs.AddEf(app, CEFTokenInfo::FileId, Bytes{0x30, uint8_t(info.size())} + info);
        Bytes map = ToBytes(GenerateUnusedSpace(256, 256, PinRef));
        map.resize(128, 0x00);
        fs.AddEf(app, CEFUnusedSpace::FileId, map);
        fs.AddEf(app, PublicObjects, Bytes(256, 0x00));
        fs.AddEf(app, PrivateObjects, Bytes(256, 0x00)).update = CardEmu::AccessRule::Pin(PinRef);
        fs.AddEf(app, CEFMultiFactorInfo::FileId,
                 {0xA1, 0x06, 0x04, 0x01, 0x81, 0x04, 0x01, 0x82, 0x00, 0x00});
        fs.AddEf(app, CEFAOPDF::FileId, {0x02, 0x02, 0x01, 0x2C, 0x00, 0x00});

        // Status words to answer the next UPDATE BINARY commands with; 0000
        // lets one through.
        card->AddCommand(0x00, 0xFF, 0xD6,
                         [this](CardEmu::CommandContext&) -> std::optional<CardEmu::Response>
                         {
                             std::lock_guard<std::mutex> hold(mutex);
                             if (refusals.empty())
                                 return std::nullopt;
                             const uint16_t sw = refusals.front();
                             refusals.pop_front();
                             if (sw == 0)
                                 return std::nullopt;
                             return CardEmu::Response(sw);
                         });
    }

    void Refuse(std::initializer_list<uint16_t> sws)
    {
        std::lock_guard<std::mutex> hold(mutex);
        refusals.assign(sws);
    }

    // Every file of the application, in order.
    std::vector<Bytes> Image()
    {
        std::vector<Bytes> out;
        for (const auto& file : card->Fs().Find({0x5015})->children())
            out.push_back(file->data());
        return out;
    }
    Bytes FileData(uint16_t fid) { return card->Fs().Find({0x5015, fid})->data(); }

    std::mutex mutex;
    std::deque<uint16_t> refusals;
};

class P15InfoOnCard : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        pcsctest::UsePrivateRegistry();
        ASSERT_NE(CSCardStatic::Initialize(), nullptr);
        RegisterTestFamily();
        manager = std::make_unique<Prynn23Card::CMultiSmartcardManager>();
        ASSERT_TRUE(manager->Initialize());
        unsigned long count = 0;
        ASSERT_TRUE(manager->GetReaderCount(count));
        unsigned long index = ~0UL;
        for (unsigned long i = 0; i < count && index == ~0UL; ++i)
        {
            if (manager->GetReaderName(i) == CBinString(ReaderName(0).c_str()))
                index = i;
        }
        ASSERT_NE(index, ~0UL);
        card = manager->NewSmartcard(index);
        ASSERT_NE(card, nullptr);

        ASSERT_NO_FATAL_FAILURE(InsertCard(0, emulated.card));
        TarskCard::RV rv = TarskCard::RV_NO_CARD;
        for (int i = 0; i < 50 && rv != 0; ++i)
        {
            rv = card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true);
            if (rv != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(rv, 0u);
        ASSERT_EQ(card->LockCardAccess(true, false, nullptr), 0u);
        locked = true;
        ASSERT_EQ(card->SelectAID(CBinString(P15Aid.data(), P15Aid.size()), 0), 0u);
    }
    void TearDown() override
    {
        if (locked)
            card->UnlockCardAccess(false);
        if (manager)
        {
            manager->Finalize();
            manager.reset();
        }
        CSCardStatic::Finalize();
        PcscBenchTest::TearDown();
    }

    P15Card emulated;
    std::unique_ptr<Prynn23Card::CMultiSmartcardManager> manager;
    CPrynn23Smartcard* card = nullptr;
    bool locked = false;
};

BlockPath ObjectFile(uint16_t fid)
{
    return BlockPath(fid, fid == P15Card::PublicObjects ? 4 : 5, 0, 0);
}
} // namespace

TEST_F(P15InfoOnCard, TheTokenTakesItsSerialNumberAndLabelFromTokenInfo)
{
    CEFTokenInfo info(card);
    ASSERT_TRUE(info.GetTokenInfo());
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(info.GetSerialNumber())),
                    info.GetSerialNumber().Length()),
        Serial);
    EXPECT_EQ(HexOf(ToBytes(info.GetLabel())), HexOf((std::string(Label) + std::string(10, ' ')).c_str()));
    EXPECT_EQ(HexOf(ToBytes(info.GetManufacturerID())), HexOf("Dunvale"));

    CEFMultiFactorInfo factors(card);
    ASSERT_TRUE(factors.GetMultiFactorInfo());
    EXPECT_EQ(HexOf(ToBytes(factors.GetInfo())), "A106040181040182");

    CEFAOPDF policy(card);
    ASSERT_TRUE(policy.GetAuthObjectPolicyInfo());
    EXPECT_EQ(policy.GetPolicy(), 300);
    ASSERT_TRUE(policy.UpdateAuthObjectPolicyInfo(600));
    EXPECT_EQ(HexOf(emulated.FileData(CEFAOPDF::FileId)), "020202580000");
}

TEST_F(P15InfoOnCard, RefusedWritesLeaveTheCardAsItWas)
{
    CEFUnusedSpace space(card);
    BlockPath first = ObjectFile(P15Card::PublicObjects);
    ASSERT_EQ(space.InstallValue(first, CBinString("first value")), CKR_OK);

    struct Case
    {
        const char* name;
        std::initializer_list<uint16_t> refusals;
        uint16_t file;
        CK_RV expected;
    } cases[] = {
        {"out of memory on the value", {0x6A84}, P15Card::PublicObjects, CKR_DEVICE_ERROR},
        {"not logged in on the value", {0x6982}, P15Card::PublicObjects, CKR_USER_NOT_LOGGED_IN},
        {"the private file without the PIN", {}, P15Card::PrivateObjects, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case& c : cases)
    {
        const std::vector<Bytes> before = emulated.Image();
        emulated.Refuse(c.refusals);
        BlockPath refused = ObjectFile(c.file);
        EXPECT_EQ(space.InstallValue(refused, CBinString("second value")), c.expected) << c.name;
        EXPECT_EQ(emulated.Image(), before) << c.name;
    }

    // The map written last is still the card's: the next value goes behind
    // the first one, not over it.
    const Bytes map = emulated.FileData(CEFUnusedSpace::FileId);
    emulated.Refuse({0x0000, 0x6A84}); // the value goes through, the map does not
    BlockPath lost = ObjectFile(P15Card::PublicObjects);
    EXPECT_EQ(space.InstallValue(lost, CBinString("lost")), CKR_DEVICE_ERROR);
    EXPECT_EQ(emulated.FileData(CEFUnusedSpace::FileId), map);

    BlockPath second = ObjectFile(P15Card::PublicObjects);
    ASSERT_EQ(space.InstallValue(second, CBinString("second value")), CKR_OK);
    EXPECT_EQ(second.offset, 11u);
    const Bytes objects = emulated.FileData(P15Card::PublicObjects);
    EXPECT_EQ(HexOf(Bytes(objects.begin(), objects.begin() + 23)), HexOf("first valuesecond value"));

    // Released values join the free space around them on the card.
    ASSERT_EQ(space.ReleaseValue(first), CKR_OK);
    ASSERT_EQ(space.ReleaseValue(second), CKR_OK);
    CEFUnusedSpace reader(card);
    ASSERT_TRUE(reader.ReloadEntries());
    ASSERT_NE(reader.GetFID(P15Card::PublicObjects), nullptr);
    EXPECT_EQ(reader.GetFID(P15Card::PublicObjects)->AvailableMemory(), 256u);
    EXPECT_EQ(reader.GetFID(P15Card::PublicObjects)->GetFirstFSB()->GetSize(), 256u);
}
