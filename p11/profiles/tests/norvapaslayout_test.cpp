// Formatting a NORVApas card (type 77) in process, on the emulator's norvapas
// family card: what the layout writer clears and builds with the family's key
// references, PIN length and fixed lists, and the edge cases of its steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AuthenticationObjectEntry.h"
#include "BytesTestSupport.h"
#include "CardTestSupport.h"
#include "DerString.h"
#include "FamilyPolicy.h"
#include "NORVApas.h"
#include "P15Application.h"
#include "P15LayoutWriterNORVApas.h"
#include "PcscTestSupport.h"
#include "SmartcardLock.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/CustomerFamilies.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace norvapaslayout_test
{

using namespace TarskCard;
using CardEmu::Bytes;
using CardEmu::operator+;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
const char* const Reader = "NORVApas Reader 0";
const char* const SoPin = "87654321";
const std::uint16_t ApplicationDf = 0x5015;

using bytestest::ToBytes;

const Bytes Free = {0x01, 0x00};
const Bytes KeyRef1 = {0x01, 0x03, 0x02, 0x01, 0x01};
const Bytes So = {0x01, 0x03, 0x02, 0x01, 0x02};
const Bytes DoubledSo = {0x01, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x02};
const Bytes SoOrUser = {0x01, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03};

class NorvapasLayout : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        jc2::RegisterFamilyPolicy(NORVApas::CardType, NORVApas::Policy());
        static const bool registered =
            cardtest::Registered<CCardCapabilities>(NORVApas::CardType,
                                                    CNORVApasCardCapabilitiesFactoryFunction) &&
            cardtest::Registered<CCardCommands>(NORVApas::CardType, CNORVApasCommandsFactoryFunction) &&
            cardtest::Registered<CP15LayoutWriter>(NORVApas::CardType,
                                                   CP15LayoutWriterNORVApasFactoryFunction);
        ASSERT_TRUE(registered);
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
        CardEmu::FamilyInput input;
        made = CardEmu::MakeNorvapasFamily(input);
        recorded.link->Insert(Reader, made.card);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        ASSERT_EQ(card->GetCapabilities()->GetCardType(), NORVApas::CardType);
        app = std::make_unique<CP15Application>(card.get());
        seen.clear();
    }
    void TearDown() override
    {
        intercept = nullptr;
        app.reset();
        card.reset();
    }

    CK_RV Format(const char* so = SoPin)
    {
        std::string label32("Fresh");
        label32.resize(32, ' ');
        CSmartcardLock lock(card.get(), false, true, false, nullptr);
        EXPECT_TRUE(lock.OK());
        return app->Format(nullptr, reinterpret_cast<const CK_UTF8CHAR*>(so), std::strlen(so),
                           reinterpret_cast<const CK_UTF8CHAR*>(label32.data()));
    }
    const CardEmu::File* FileAt(std::uint16_t fid) const
    {
        return made.applet->Maker()->Df().Child(ApplicationDf)->Child(fid);
    }
    // The data of every command with that header, in order.
    std::vector<Bytes> Sent(unsigned char cla, unsigned char ins, int p1 = -1, int p2 = -1) const
    {
        std::vector<Bytes> out;
        for (const Bytes& apdu : seen)
            if (apdu.size() >= 4 && (apdu[0] & 0xF0) == cla && apdu[1] == ins && (p1 < 0 || apdu[2] == p1) &&
                (p2 < 0 || apdu[3] == p2))
            {
                // Short APDUs: Lc, the data, maybe Le.
                const size_t lc = apdu.size() > 5 ? std::min<size_t>(apdu[4], apdu.size() - 5) : 0;
                const auto data =
                    apdu.begin() + std::min<std::ptrdiff_t>(5, static_cast<std::ptrdiff_t>(apdu.size()));
                out.emplace_back(data, data + static_cast<std::ptrdiff_t>(lc));
            }
        return out;
    }
    // The one PIN length of every PIN made (the low half of P2).
    std::vector<int> MadePinLengths() const
    {
        std::vector<int> out;
        for (const Bytes& apdu : seen)
            if (apdu.size() >= 4 && apdu[0] == 0x80 && apdu[1] == 0x30)
                out.push_back(apdu[3] & 0x0F);
        return out;
    }
    // The SO PIN on the card replaced by one of that many bytes ("87654321" padded with 00).
    void SoPinOfLength(unsigned length)
    {
        Bytes value(SoPin, SoPin + 8);
        value.resize(length, 0x00);
        std::istringstream statement("2 0 0 " + std::to_string(length) + " 3 3 1 " +
                                     CardEmu::ToHex(value, '\0') + " 0103020102");
        auto lock = made.card->Lock();
        ASSERT_TRUE(made.applet->LoadStatement("pin", statement, [](const std::string&) { return nullptr; }));
    }
    RV CreateLayout(const CP15CardProfile& profile, KeyRefCollection& refs)
    {
        CSmartcardLock lock(card.get(), false, true, false, nullptr);
        EXPECT_TRUE(lock.OK());
        return CP15LayoutWriterNORVApas(card.get()).CreateLayout(nullptr, profile, CBinString(SoPin), refs);
    }

    transporttest::RecordedEmulator recorded;
    std::vector<Bytes>& seen = recorded.seen;
    std::function<std::optional<Bytes>(const Bytes&)>& intercept = recorded.intercept;
    cardtest::TestDelegate delegate{Reader};
    std::unique_ptr<CPrynn23Smartcard> card;
    std::unique_ptr<CP15Application> app;
    CardEmu::FamilyCard made;
};

TEST_F(NorvapasLayout, TheCardIsClearedBelow5015AndBuiltWithTheFamilysLists)
{
    ASSERT_EQ(Format(), CKR_OK);
    const CP15CardProfile& profile = app->GetLayout();
    const struct
    {
        std::uint16_t fid;
        std::size_t size;
        Bytes read, update;
    } rows[] = {
        {0x5031, profile.ODF, Free, KeyRef1},
        {0x5032, profile.TokenInfo, Free, So},
        {0xAE0B, 64, Free, SoOrUser},
        {0x4400, profile.PrKDF, Free, SoOrUser},
        {0x4401, profile.PuKDF, Free, SoOrUser},
        {0x4403, profile.SKDF, Free, SoOrUser},
        {0x4404, profile.CDF, Free, SoOrUser},
        {0x4407, profile.DODF, Free, SoOrUser},
        {0x4408, profile.AODF, Free, SoOrUser},
        {0x5362, profile.SafeBootPublicSpace, Free, Free},
        {0x5342, profile.SafeBootPrivateSpace, SoOrUser, SoOrUser},
        {0x4947, profile.IgelClientPublicSpace, Free, SoOrUser},
    };
    auto lock = made.card->Lock();
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.fid);
        const CardEmu::File* f = FileAt(row.fid);
        if (row.size == 0)
        {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->data().size(), row.size);
        ASSERT_NE(made.applet->ReadList(*f), nullptr);
        EXPECT_EQ(*made.applet->ReadList(*f), row.read);
        EXPECT_EQ(*made.applet->UpdateList(*f), row.update);
    }
    for (std::uint16_t fid : {0x4302, 0xAE09})
    {
        const CardEmu::File* df = FileAt(fid);
        ASSERT_NE(df, nullptr) << fid;
        EXPECT_TRUE(df->IsDf());
        // The demo token's object files went with the old structure.
        EXPECT_TRUE(df->children().empty()) << fid;
        ASSERT_NE(made.applet->DfList(*df), nullptr);
        EXPECT_EQ(*made.applet->DfList(*df), SoOrUser);
    }
    // No authentication key, no scenarios: no multi-factor information.
    EXPECT_EQ(FileAt(0xAE0A), nullptr);

    // Cleared under SO PIN 2: the MF, then the PINs from the user's down to the SO's; built anew
    // with the SO PIN padded to 15 and the user PIN made with 15.
    EXPECT_EQ(Sent(0x00, 0x20, 0x00, 0x02).front().size(), 15u);
    EXPECT_EQ(Sent(0x80, 0xE4), (std::vector<Bytes>{{0x3F, 0x00}}));
    EXPECT_EQ(Sent(0x80, 0x33, 0x00, 0x03).size(), 1u);
    EXPECT_EQ(Sent(0x80, 0x33, 0x00, 0x02).size(), 1u);
    EXPECT_TRUE(Sent(0x80, 0x33, 0x00, 0x01).empty());
    const std::vector<Bytes> init = Sent(0x80, 0xAE);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0][0] & 0x0F, 15);
    EXPECT_EQ(init[0].size(), 2u + 15u + 3u);
    EXPECT_EQ(MadePinLengths(), std::vector<int>{15});
    // The applet has no PIN policies: none is written.
    EXPECT_TRUE(Sent(0x80, 0x52).empty());
    EXPECT_EQ(made.applet->TriesLeft(2), profile.MaxPukRetries);
    EXPECT_EQ(made.applet->TriesLeft(3), profile.MaxPinRetries);
}

TEST_F(NorvapasLayout, TheAodfNamesSoPin2AndUserPin3OfOneLength)
{
    ASSERT_EQ(Format(), CKR_OK);
    Bytes aodf;
    {
        auto lock = made.card->Lock();
        aodf = FileAt(0x4408)->data();
    }
    CDerIterator entries(CBinString(aodf.data(), aodf.size()));
    const struct
    {
        const char* label;
        int keyRef;
        bool so;
    } rows[] = {{"User Pin", 3, false}, {"SO Pin", 2, true}};
    ASSERT_EQ(entries.NumDers(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        SCOPED_TRACE(rows[i].label);
        CAuthenticationObjectEntry entry(card.get(), CBinString(), nullptr);
        ASSERT_TRUE(entry.Decode(entries.GetDer(i)));
        EXPECT_EQ(ToBytes(entry.GetLabel()),
                  Bytes(rows[i].label, rows[i].label + std::strlen(rows[i].label)));
        EXPECT_EQ(entry.GetKeyReference(), rows[i].keyRef);
        EXPECT_EQ(entry.IsSoPin(), rows[i].so);
        EXPECT_EQ(entry.GetStoredLength(), 15u);
        // Below the application DF, where the card keeps them.
        EXPECT_EQ(ToBytes(*entry.GetAuthenticationObject().pin.typeAttributes.path.path.mValue),
                  (Bytes{0x3F, 0x00, 0x50, 0x15}));
    }
}

TEST_F(NorvapasLayout, AWrongSoPinClearsNothingAndCostsOneTry)
{
    ASSERT_NO_FATAL_FAILURE(SoPinOfLength(8));
    Bytes odf;
    {
        auto lock = made.card->Lock();
        odf = FileAt(0x5031)->data();
    }
    EXPECT_EQ(Format("11111111"), CKR_PIN_INCORRECT);
    // Refused at 15 for its length (no try lost), then wrong at 8.
    const std::vector<Bytes> verified = Sent(0x00, 0x20, 0x00, 0x02);
    ASSERT_EQ(verified.size(), 2u);
    EXPECT_EQ(verified[0].size(), 15u);
    EXPECT_EQ(verified[1].size(), 8u);
    EXPECT_TRUE(Sent(0x80, 0xE4).empty());
    EXPECT_TRUE(Sent(0x80, 0x33).empty());
    auto lock = made.card->Lock();
    EXPECT_EQ(made.applet->TriesLeft(2), 2);
    EXPECT_EQ(FileAt(0x5031)->data(), odf);
    EXPECT_NE(made.applet->PrivateKey(0), nullptr);
}

TEST_F(NorvapasLayout, AnSoPinRefusedAt15IsVerifiedAt8AndTheUserPinFollows)
{
    ASSERT_NO_FATAL_FAILURE(SoPinOfLength(8));
    CP15CardProfile profile;
    profile.MaxPukLen = 20;
    profile.MaxPinLen = 6;
    // The demo token's files stay: taken as made.
    intercept = [](const Bytes& apdu) -> std::optional<Bytes>
    {
        if (apdu.size() > 1 && apdu[0] == 0x80 && apdu[1] == 0xE0)
            return Bytes{0x90, 0x00};
        return std::nullopt;
    };
    KeyRefCollection refs;
    ASSERT_EQ(CreateLayout(profile, refs), 0u);
    std::vector<size_t> lengths;
    for (const Bytes& data : Sent(0x00, 0x20, 0x00, 0x02))
        lengths.push_back(data.size());
    EXPECT_EQ(lengths, (std::vector<size_t>{15, 8}));
    EXPECT_EQ(refs.padLength, 8);
    EXPECT_EQ(refs.soPinRef, 2);
    EXPECT_EQ(refs.soPinMaxLength, 0);
    EXPECT_EQ(refs.userPinMaxLength, 0);
    // The user PIN is made with the one length, under the SO's list.
    EXPECT_EQ(MadePinLengths(), std::vector<int>{8});
    const std::vector<Bytes> created = Sent(0x80, 0x30);
    ASSERT_EQ(created.size(), 1u);
    const Bytes tagged = Bytes{0x03, static_cast<unsigned char>(So.size())} + So;
    EXPECT_EQ(created[0], tagged);
}

TEST_F(NorvapasLayout, CreateLayoutEdgeCases)
{
    const struct
    {
        const char* name;
        // Answers of the card for the commands of the case (header bytes 0 and 1, or 0 to 3).
        std::function<std::optional<Bytes>(const Bytes&)> answer;
        unsigned char userRef;
        unsigned char authKeyRef;
        // Data of the user PIN's creation; empty: none made.
        Bytes userPinCreation;
        Bytes multiFactor;
    } rows[] = {
        {"the user PIN already on the card",
         [](const Bytes& apdu) -> std::optional<Bytes>
         {
             if (apdu.size() > 3 && apdu[1] == 0xCA && apdu[2] == 0x01 && apdu[3] == 0x02)
                 return Bytes{0x40, 0x00, 0x20, 0x00, 0x02, 0x01, 0x90, 0x00};
             return std::nullopt;
         },
         3, 0, Bytes(), Bytes()},
        {"an authentication key made",
         [](const Bytes& apdu) -> std::optional<Bytes>
         {
             if (apdu.size() > 1 && apdu[0] == 0x80 && apdu[1] == 0x36)
                 return Bytes{0x05, 0x90, 0x00};
             return std::nullopt;
         },
         4, 5, Bytes{0x03, 0x08} + DoubledSo, Bytes{0x04, 0x01, 0x04}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        if (&row != &rows[0])
        {
            TearDown();
            ASSERT_NO_FATAL_FAILURE(SetUp());
        }
        // Whatever an earlier run left in the card's map, the writer starts from 00 02 03.
        jc2::KeyRefMap* map = NORVApas::NORVApasmap(card.get());
        ASSERT_NE(map, nullptr);
        std::memset(map->refs, 0x0E, sizeof map->refs);
        intercept = [&row](const Bytes& apdu) -> std::optional<Bytes>
        {
            if (auto answer = row.answer(apdu))
                return answer;
            // The demo token's files stay: taken as made.
            if (apdu.size() > 1 && apdu[0] == 0x80 && apdu[1] == 0xE0)
                return Bytes{0x90, 0x00};
            return std::nullopt;
        };
        KeyRefCollection refs;
        CP15CardProfile profile;
        ASSERT_EQ(CreateLayout(profile, refs), 0u);
        EXPECT_EQ(refs.padLength, 15);
        EXPECT_EQ(refs.soPinRef, 2);
        EXPECT_EQ(refs.userPinRef, row.userRef);
        EXPECT_EQ(refs.challengeResponseKeyRef, row.authKeyRef);
        EXPECT_EQ(map->refs[1], 2);
        EXPECT_EQ(map->refs[2], row.userRef);
        EXPECT_EQ(map->refs[3], 3);
        const std::vector<Bytes> created = Sent(0x80, 0x30);
        if (row.userPinCreation.empty())
        {
            EXPECT_TRUE(created.empty());
            // A user PIN already there gets a random value of the one length.
            const std::vector<Bytes> set = Sent(0x00, 0x24, 0x01, 0x03);
            ASSERT_EQ(set.size(), 1u);
            EXPECT_EQ(set[0].size(), 15u);
        }
        else
        {
            ASSERT_EQ(created.size(), 1u);
            EXPECT_EQ(created[0], row.userPinCreation);
        }
        EXPECT_EQ(ToBytes(card->GetCapabilities()->GetMultiFactorInfo()), row.multiFactor);
        // The multi-factor file comes with the authentication key, under the SO's list.
        bool multiFactorFile = false;
        for (const Bytes& data : Sent(0x80, 0xE0, 0xAE, 0x0A))
            multiFactorFile = std::search(data.begin(), data.end(), So.begin(), So.end()) != data.end();
        EXPECT_EQ(multiFactorFile, row.authKeyRef != 0);
    }
}
} // namespace

} // namespace norvapaslayout_test
