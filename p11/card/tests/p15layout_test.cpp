// The layout finds the card's model from the card information its capabilities
// hold, and loads the model's default, active or card-described profile.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CardStatus.h"
#include "CardTestSupport.h"
#include "EmulatedCardTest.h"
#include "P15Layout.h"
#include "RegTestSupport.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace p15layout_test
{

using namespace cardtest;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
// The fixture passes this name to its base and inserts the emulated card under it, so the two have
// to stay the same string.
const char* const Reader = "Emulated Reader 0";
const char* const WithoutStatus = "TESTTYPE77"; // recognised as card type 77, which has no status object

// Capabilities whose card information the test sets.
class CInfoCapabilities : public CTestCapabilities
{
  public:
    using CTestCapabilities::CTestCapabilities;
    CBinString info;
    // Any value but 0 makes GetCardInfo fail with that code, whatever info holds.
    TarskCard::RV infoResult = 0;
    TarskCard::RV GetCardInfo(CBinString& out) override
    {
        // A failed read empties out, so the caller cannot go on with bytes left from an earlier
        // call.
        out = infoResult ? CBinString() : info;
        return infoResult;
    }
};

// Chooses the card type by comparing the historical text. SetUp registers CTestStatus under 0
// alone, so "DunvaleEmu" (type 0) gets a status object while type 77 finds none.
CIntrusivePtr<CCardCapabilities> Recognize(const CBinString& historical, CIntrusivePtr<CTransportAPDU>)
{
    const bool type77 = historical == CBinString(WithoutStatus);
    return CIntrusivePtr<CCardCapabilities>(new CInfoCapabilities(0, type77 ? 77 : 0));
}

// What the card family tells about the profile kept on the card.
struct StatusAnswer
{
    bool result = true;
    uint16_t numRsaKeys = 5;
    // Empty means the card states no condition; the profile's setter is then not called at all.
    CBinString scenarios;
    // The first three bytes are set and the other ten are zero.
    unsigned char table[13] = {0x82, 0x81, 0x83};
};
// Shared by each CTestStatus because those objects come from a registered factory and the tests
// hold no pointer to them. SetUp resets it, so an answer set by one test does not reach the next.
StatusAnswer statusAnswer;

// Stands in for the card family's status object. Its profile answer comes from statusAnswer at the
// time of the call, so a test may change the answer after the card is connected.
class CTestStatus : public CCardStatus
{
  public:
    using CCardStatus::CCardStatus;
    static CIntrusivePtr<CCardStatus> Make(CPrynn23Smartcard* card)
    {
        return CIntrusivePtr<CCardStatus>(new CTestStatus(card));
    }
    bool GetKeyRange(unsigned long&, unsigned long&) override { return false; }
    bool GetMemoryStatus(unsigned long&, unsigned long&, unsigned long&, unsigned long&) override
    {
        return false;
    }
    bool GetNumRsaKeys(unsigned long&) override { return false; }
    // Fills both outputs even when the answer is a failure, so the code under test has to go by
    // the return value and not by what was filled in.
    bool GetCurrentProfileInformation(CP15CardProfile& profile, unsigned char cardProfileInfo[13]) override
    {
        profile.NumRsaKeys = statusAnswer.numRsaKeys;
        if (!statusAnswer.scenarios.IsEmpty())
            profile.SetCredentialScenarios(statusAnswer.scenarios);
        std::memcpy(cardProfileInfo, statusAnswer.table, 13);
        return statusAnswer.result;
    }
};

CBinString Bin(std::vector<unsigned char> bytes)
{
    return CBinString(bytes.data(), bytes.size());
}

// Takes the length from the string rather than from a terminator, so a 00 byte inside it would
// show up in a comparison.
std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

// Card information of a JCOP41 with a multi-factor applet: tag, length, bytes 2 to 9.
const std::vector<unsigned char> Jcop41MultiFactor = {0xC2, 0x08, 0x19, 0xC1, 0x04,
                                                      0x00, 0x00, 0x04, 0x00, 0x00};
// Ten bytes long like the one above, so reading bytes 2 to 9 succeeds and a failure comes from the
// model lookup alone.
const std::vector<unsigned char> UnknownMultos = {0xC2, 0x08, 0x17, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};

// The bracket is left open on purpose: users append "]" for the key itself or "\\name]" for a
// profile below it.
const std::string Profiles = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Profiles";

// Fixture for a card whose model the test decides. SetUp registers the factories and creates the
// card object without connecting it; Connect then inserts an emulated card and sets its card
// information, which a test may change again through Capabilities().
class Layout : public cardtest::EmulatedCardTest<regtest::RegistryTest>
{
  protected:
    Layout() : EmulatedCardTest(Reader) {}

    void SetUp() override
    {
        regtest::RegistryTest::SetUp();
        // A static local, so the factories are registered once per process although SetUp runs for
        // each test. The && chain stops at the first refusal, and that false result is kept for
        // the later tests too.
        static const bool registered = CCardCapabilities::Register(0, Recognize) &&
                                       CCardCommands::Register(0, CTestCommands::Make) &&
                                       CCardStatus::Register(0, CTestStatus::Make);
        ASSERT_TRUE(registered);
        statusAnswer = StatusAnswer();
        UseEmulator();
        MakeCard();
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the emulator goes before the registry.
        DropEmulator();
        regtest::RegistryTest::TearDown();
    }

    // Connects a card whose capabilities hold this card information.
    void Connect(const std::vector<unsigned char>& info, const char* historical = "DunvaleEmu")
    {
        emulated = std::make_unique<EmulatedCard>(historical);
        emulator->Insert(Reader, emulated->card);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        // The checked cast proves that Recognize supplied the capabilities; Capabilities() relies
        // on this and casts without a check.
        auto* capabilities = dynamic_cast<CInfoCapabilities*>(card->GetCapabilities().get());
        ASSERT_NE(capabilities, nullptr);
        // Set after the connection, so whatever asks for card information while connecting gets a
        // successful but empty answer.
        capabilities->info = Bin(info);
    }
    // Call it after Connect has succeeded; before that there is no capabilities object to return.
    CInfoCapabilities* Capabilities()
    {
        return static_cast<CInfoCapabilities*>(card->GetCapabilities().get());
    }

    std::unique_ptr<EmulatedCard> emulated;
};

TEST_F(Layout, FindModelIDReadsBytesTwoToNineOfTheCardInformation)
{
    CBinString modelId("stale");
    EXPECT_FALSE(CP15Layout::FindModelID(card.get(), modelId)) << "no card connected: no capabilities";
    EXPECT_FALSE(CP15Layout::FindModelID(nullptr, modelId));

    ASSERT_NO_FATAL_FAILURE(Connect(Jcop41MultiFactor));
    ASSERT_TRUE(CP15Layout::FindModelID(card.get(), modelId));
    EXPECT_EQ(Text(modelId), "JC14MF");

    // One byte short: byte 9 is the last one needed, so ten bytes are the minimum, even though the
    // length byte still says 8.
    Capabilities()->info = Bin({0xC2, 0x08, 0x19, 0xC1, 0x04, 0x00, 0x00, 0x04, 0x00});
    EXPECT_FALSE(CP15Layout::FindModelID(card.get(), modelId)) << "nine bytes of card information";
    // The good information is put back so that the next failure can come from the result code
    // alone.
    Capabilities()->info = Bin(Jcop41MultiFactor);
    Capabilities()->infoResult = 2;
    EXPECT_FALSE(CP15Layout::FindModelID(card.get(), modelId)) << "the card information cannot be read";
    // The successful call left "JC14MF" here, so a failing call must have emptied the string.
    EXPECT_TRUE(modelId.IsEmpty());
    Capabilities()->infoResult = 0;
    Capabilities()->info = Bin(UnknownMultos);
    EXPECT_FALSE(CP15Layout::FindModelID(card.get(), modelId)) << "no model matches";
}

TEST_F(Layout, DefaultAndSelectedProfiles)
{
    // The key is called "Secure key" and its Name value "Secure". The active profile is given by
    // the Name value, so the test can tell whether the lookup goes by name or by key.
    WriteUserRegistry(regtest::Crlf("REGEDIT4\n\n" + Profiles + "]\n\"Active profile\"=\"Secure\"\n\n" +
                                    Profiles +
                                    "\\Secure key]\n\"ModelID\"=\"JC14MF\"\n\"Name\"=\"Secure\"\n"
                                    "\"NumPins\"=dword:00000003\n"));
    ASSERT_NO_FATAL_FAILURE(Connect(Jcop41MultiFactor));
    CP15Layout layout;
    ASSERT_TRUE(layout.LoadDefaultProfile(card.get()));
    // The registry holds a profile for the same model, yet the default load passes it over.
    EXPECT_STREQ(layout.ProfileKey, "(default11) Java Card default profile (v2)");
    ASSERT_TRUE(layout.LoadSelectedProfile(card.get()));
    EXPECT_STREQ(layout.ProfileKey, "Secure key");
    EXPECT_EQ(layout.NumPins, 3);

    ASSERT_EQ(CP15CardProfileList::SetActiveProfileName("Missing"), Regwrapper::ERROR_SUCCESS);
    EXPECT_FALSE(layout.LoadSelectedProfile(card.get())) << "no profile of the model has that name";

    Capabilities()->info = Bin(UnknownMultos);
    CP15Layout untouched;
    // A marker that shows whether a failing load writes to the layout.
    std::strcpy(untouched.Name, "kept");
    EXPECT_FALSE(untouched.LoadDefaultProfile(card.get()));
    EXPECT_FALSE(untouched.LoadSelectedProfile(card.get()));
    EXPECT_STREQ(untouched.Name, "kept");
}

// Registry profiles of the card's model with conditions in canonical form;
// "Near" differs from the card's condition only after a 00 byte.
const std::string ScenarioProfiles = "REGEDIT4\n\n" + Profiles +
                                     "\\A near]\n\"ModelID\"=\"JC14MF\"\n\"Name\"=\"Near\"\n"
                                     "\"CredentialScenarios\"=hex:01,04,02,02,00,01\n" +
                                     Profiles +
                                     "\\B card]\n\"ModelID\"=\"JC14MF\"\n\"Name\"=\"Two factors\"\n"
                                     "\"CredentialScenarios\"=hex:01,04,02,02,00,02\n" +
                                     Profiles +
                                     "\\C same again]\n\"ModelID\"=\"JC14MF\"\n\"Name\"=\"Later\"\n"
                                     "\"CredentialScenarios\"=hex:01,04,02,02,00,02\n";

// One card and the outcome expected of LoadCardProfile. When loads is false the test stops after
// the result, so profileName is not compared.
struct CardProfileRow
{
    const char* name;
    std::vector<unsigned char> info;
    const char* historical;
    bool statusResult;
    std::vector<unsigned char> scenarios;
    bool loads;
    const char* profileName;
};

// Table rows show by name in test listings.
void PrintTo(const CardProfileRow& row, std::ostream* os)
{
    *os << row.name;
}

// The matching condition 01 04 02 02 00 02 belongs to both "Two factors" and "Later", and the
// first is expected. A comparison ending at the 00 byte would take "Near" instead. With 01 in
// place of 00 no profile matches: the load still succeeds, with an empty name.
const CardProfileRow CardProfileRows[] = {
    {"no_condition_leaves_the_name_empty", Jcop41MultiFactor, "DunvaleEmu", true, {}, true, ""},
    {"condition_names_the_profile",
     Jcop41MultiFactor,
     "DunvaleEmu",
     true,
     {1, 4, 2, 2, 0, 2},
     true,
     "Two factors"},
    {"condition_without_a_profile", Jcop41MultiFactor, "DunvaleEmu", true, {1, 4, 2, 2, 1, 2}, true, ""},
    {"status_fails", Jcop41MultiFactor, "DunvaleEmu", false, {}, false, ""},
    {"no_status_for_the_card_type", Jcop41MultiFactor, WithoutStatus, true, {}, false, ""},
    {"unknown_model", UnknownMultos, "DunvaleEmu", true, {}, false, ""},
};

class CardProfile : public Layout, public ::testing::WithParamInterface<CardProfileRow>
{
};

TEST_P(CardProfile, LoadCardProfile)
{
    const CardProfileRow& row = GetParam();
    WriteUserRegistry(regtest::Crlf(ScenarioProfiles));
    ASSERT_NO_FATAL_FAILURE(Connect(row.info, row.historical));
    statusAnswer.result = row.statusResult;
    statusAnswer.scenarios = Bin(row.scenarios);
    CP15Layout layout;
    unsigned char table[13] = {};
    ASSERT_EQ(layout.LoadCardProfile(card.get(), table), row.loads);
    if (!row.loads)
        return;
    // The key stays that of the default profile even when the condition matches a registry
    // profile, which lends its name and not its key.
    EXPECT_STREQ(layout.ProfileKey, "(default11) Java Card default profile (v2)")
        << "the model's default profile, completed from the card";
    EXPECT_STREQ(layout.Name, row.profileName);
    EXPECT_EQ(layout.NumRsaKeys, 5);
    EXPECT_EQ(layout.CredentialScenariosLength(), row.scenarios.size());
    EXPECT_EQ(std::vector<unsigned char>(table, table + 3), (std::vector<unsigned char>{0x82, 0x81, 0x83}));
}

INSTANTIATE_TEST_SUITE_P(Table, CardProfile, ::testing::ValuesIn(CardProfileRows),
                         regtest::RowName<CardProfileRow>);
} // namespace

} // namespace p15layout_test
