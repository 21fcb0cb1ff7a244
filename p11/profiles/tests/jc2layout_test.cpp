// The Java Card v2 applet's memory status and object files on the wire, with
// the card object over the emulated applet: what goes out and what each
// answer of the card makes of it.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppletStatement.h"
#include "CardStatusJavaCardV2.h"
#include "CardTestSupport.h"
#include "DefaultCommands.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2Layout.h"
#include "PcscTestSupport.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

using namespace TarskCard;
using CardEmu::Bytes;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
const char* const Reader = "Layout Reader 0";

Bytes ToBytes(const CBinString& s)
{
    const unsigned char* p = s;
    return Bytes(p, p + s.Length());
}

// Once armed, answers by INS from its queues (9000 when a queue is empty)
// and records what it answered; before that the emulated applet answers.
struct Answers
{
    bool armed = false;
    std::map<unsigned char, std::deque<std::string>> byIns;
    std::vector<Bytes> seen;

    std::optional<Bytes> Answer(const Bytes& apdu)
    {
        if (!armed || apdu.size() < 4)
            return std::nullopt;
        seen.push_back(apdu);
        std::deque<std::string>& queue = byIns[apdu[1]];
        if (queue.empty())
            return Bytes{0x90, 0x00};
        const Bytes answer = CardEmu::FromHex(queue.front());
        queue.pop_front();
        return answer;
    }
    int Count(unsigned char ins) const
    {
        int n = 0;
        for (const Bytes& apdu : seen)
            n += apdu[1] == ins ? 1 : 0;
        return n;
    }
    const Bytes* Last(unsigned char ins) const
    {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if ((*it)[1] == ins)
                return &*it;
        return nullptr;
    }
};

class Jc2Layout : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        static const bool registered = CCardCapabilities::Register(0, CJavaCardCapabilitiesFactoryFunction) &&
                                       CCardCommands::Register(0, CDefaultCommandsFactoryFunction) &&
                                       CCardCommands::Register(25, CJavaCardV2CommandsFactoryFunction);
        ASSERT_TRUE(registered);
        emulator = std::make_shared<transporttest::EmulatorLink>();
        previous = CTransportLink::ReplaceDefault(emulator);
        auto answers = script;
        emulator->SetResponder([answers](const Bytes& apdu) { return answers->Answer(apdu); });
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        emulator->Insert(Reader, CardEmu::MakeJc2Card(ToBytes(Prynn23Card::GetAppletStatement()),
                                                      ToBytes(Prynn23Card::GetHostStatement()),
                                                      CardEmu::Jc2Options()));
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        ASSERT_EQ(card->GetCapabilities()->GetCardType(), 25);
        script->armed = true;
    }
    void TearDown() override
    {
        card.reset();
        CTransportLink::ReplaceDefault(previous);
    }

    cardtest::TestDelegate delegate{Reader};
    std::shared_ptr<Answers> script = std::make_shared<Answers>();
    std::shared_ptr<transporttest::EmulatorLink> emulator;
    std::shared_ptr<CTransportLink> previous;
    std::unique_ptr<CPrynn23Smartcard> card;
};

TEST_F(Jc2Layout, MemoryStatusNeedsSixBytesAndLeavesTheOutputsAloneOtherwise)
{
    const struct
    {
        const char* name;
        const char* answer;
        RV rv;
        unsigned long free;
        unsigned char rsaKeys, authObjects;
    } rows[] = {
        {"six bytes", "4000 20 00 02 02 9000", 0, 0x4000, 0x20, 2},
        {"five bytes", "4000 20 00 02 9000", RV_CARD_ERROR, 7, 7, 7},
        {"none", "9000", RV_CARD_ERROR, 7, 7, 7},
    };
    for (const auto& row : rows)
    {
        script->byIns[0xCA] = {row.answer};
        unsigned long free = 7;
        unsigned char rsaKeys = 7, unused = 7, authObjects = 7, authObjectsToo = 7;
        EXPECT_EQ(
            CJavaCardV2Layout(card.get()).GetMemoryStatus(free, rsaKeys, unused, authObjects, authObjectsToo),
            row.rv)
            << row.name;
        EXPECT_EQ(free, row.free) << row.name;
        EXPECT_EQ(rsaKeys, row.rsaKeys) << row.name;
        EXPECT_EQ(authObjects, row.authObjects) << row.name;
        ASSERT_NE(script->Last(0xCA), nullptr);
        // On the channel of the card's selection.
        const unsigned char channel = card->GetTransport()->GetChannel();
        EXPECT_EQ(*script->Last(0xCA), (Bytes{channel, 0xCA, 0x01, 0x02, 0x06})) << row.name;
    }

    script->byIns[0xCA] = {"03E8 20 00 02 02 9000"};
    CCardStatusJavaCardV2 status(card.get());
    unsigned long totalPublic = 0, freePublic = 0, totalPrivate = 0, freePrivate = 0;
    ASSERT_TRUE(status.GetMemoryStatus(totalPublic, freePublic, totalPrivate, freePrivate));
    EXPECT_EQ(totalPublic, 32767u);
    EXPECT_EQ(totalPrivate, 32767u);
    EXPECT_EQ(freePublic, 1000u);
    EXPECT_EQ(freePrivate, 1000u);
}

TEST_F(Jc2Layout, ANewObjectFileDrawsAnotherIdentifierOnlyWhileTheCardSaysItExists)
{
    const std::string exists = "6A89";
    const struct
    {
        const char* name;
        std::deque<std::string> createAnswers;
        int creates;
        RV rv;
        bool written;
    } rows[] = {
        {"made at once", {}, 1, 0, true},
        {"identifier taken once", {exists}, 2, 0, true},
        {"wrong parameters end it", {"6A86"}, 1, RV_WRONG_PARAMETERS, false},
        {"taken sixteen times", std::deque<std::string>(16, exists), 16, RV_WRONG_PARAMETERS, false},
        {"no room", {"6A84"}, 1, CTransportRetVal::MapStatusWord(0x6A84), false},
    };
    for (const auto& row : rows)
    {
        script->seen.clear();
        script->byIns[0xE0] = row.createAnswers;
        const CBinString data("object value");
        BlockPath path;
        EXPECT_EQ(CJavaCardV2Layout(card.get()).CreateDataObject(data, path, false), row.rv) << row.name;
        EXPECT_EQ(script->Count(0xE0), row.creates) << row.name;
        EXPECT_EQ(script->Count(0xD6), row.written ? 1 : 0) << row.name;
        // Whatever happened, the master file is selected again.
        ASSERT_FALSE(script->seen.empty());
        EXPECT_EQ(script->seen.back()[1], 0xA4) << row.name;
        if (!row.written)
            continue;
        ASSERT_EQ(path.count, 3u);
        EXPECT_EQ(path.fids[0], BlockPath::CurrentDF);
        EXPECT_EQ(path.fids[1], 0x4302);
        EXPECT_GE(path.fids[2], 0x0001);
        EXPECT_LE(path.fids[2], 0x3000);
        EXPECT_EQ(path.length, data.Length());
        const Bytes& create = *script->Last(0xE0);
        EXPECT_EQ(create[2], path.fids[2] >> 8) << row.name;
        EXPECT_EQ(create[3], path.fids[2] & 0xFF) << row.name;
        // Block 32, EF, the size, then the read list of a public object: free reading.
        const Bytes head{0x10, 0x01, 0x20, 0x11, 0x01, 0x02, 0x12, 0x02, 0x00, 0x0C, 0x04, 0x02, 0x01, 0x00};
        ASSERT_GT(create.size(), 5 + head.size());
        EXPECT_EQ(Bytes(create.begin() + 5, create.begin() + 5 + static_cast<long>(head.size())), head)
            << row.name;
    }
}

TEST_F(Jc2Layout, APrivateObjectFileIsReadUnderTheListThatGuardsItsUpdates)
{
    BlockPath path;
    ASSERT_EQ(CJavaCardV2Layout(card.get()).CreateDataObject(CBinString("secret"), path, true), 0u);
    const Bytes& create = *script->Last(0xE0);
    // Made in the DF selected just before, on the same logical channel.
    const Bytes& select = *script->Last(0xA4);
    EXPECT_EQ(select[0] & 0x03, card->GetTransport()->GetChannel());
    EXPECT_EQ(create[0], 0x80 | (select[0] & 0x03));
    // 80 E0 fid Lc | 10 01 20 11 01 02 12 02 00 06 | 04 L read | 05 L update
    ASSERT_GT(create.size(), 16u);
    const std::size_t read = 5 + 10;
    ASSERT_EQ(create[read], 0x04);
    const std::size_t readLength = create[read + 1];
    const std::size_t update = read + 2 + readLength;
    ASSERT_LT(update + 1, create.size());
    ASSERT_EQ(create[update], 0x05);
    EXPECT_EQ(Bytes(create.begin() + static_cast<long>(read + 2), create.begin() + static_cast<long>(update)),
              Bytes(create.begin() + static_cast<long>(update + 2), create.end()));
    EXPECT_NE(readLength, 2u);
}

TEST_F(Jc2Layout, AResizeRefusedWith6A80BelowEightThousandHexIsDone)
{
    const struct
    {
        const char* name;
        const char* answer;
        unsigned long size;
        RV rv;
    } rows[] = {
        {"done", "9000", 0x0300, 0},
        {"6A80 below 8000", "6A80", 0x0200, 0},
        {"6A80 at 8200", "6A80", 0x8200, CTransportRetVal::MapStatusWord(0x6A80)},
        {"other refusal", "6A84", 0x0200, CTransportRetVal::MapStatusWord(0x6A84)},
    };
    for (const auto& row : rows)
    {
        script->seen.clear();
        script->byIns[0xE2] = {row.answer};
        const uint16_t ids[] = {BlockPath::CurrentDF, 0x4302, 0x0123};
        BlockPath path(ids, 3, 0, 0, 0x100);
        {
            CCardDynamicMemoryJavaCardV2 memory(card.get());
            EXPECT_EQ(memory.ResizeEF(path, row.size, false), row.rv) << row.name;
            const Bytes& resize = *script->Last(0xE2);
            const unsigned char cla = static_cast<unsigned char>(0x80 | card->GetTransport()->GetChannel());
            EXPECT_EQ(resize, (Bytes{cla, 0xE2, 0x00, 0x00, 0x02, static_cast<unsigned char>(row.size >> 8),
                                     static_cast<unsigned char>(row.size)}))
                << row.name;
            EXPECT_EQ(path.length, row.rv == 0 ? row.size : 0x100u) << row.name;
            // A done resize leaves the file selected until the object goes.
            EXPECT_EQ(script->seen.back()[1], row.rv == 0 ? 0xE2 : 0xA4) << row.name;
        }
        EXPECT_EQ(script->seen.back()[1], 0xA4) << row.name;
    }
}
} // namespace
