// Formatting the emulator's NORVApas card through pcscd and the module's
// C_InitToken, checked against the card's state file: the files and lists the
// family lays out with SO PIN 2 and user PIN 3 of 15 bytes, an SO PIN of 8
// bytes found after the card refuses 15 for its length (no try lost), and a
// wrong SO PIN that deletes nothing.
#include "ModuleTestSupport.h"
#include "cardemu/CardState.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace module_norvapasformat_pcsc_test
{

namespace
{
using CardEmu::Bytes;

const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
const CK_SLOT_ID kSlot = 0xCD01;
const std::string kSoPin = "87654321";

// The state file's statements by keyword and then by their first word (a path or a key
// reference), paths cut to what follows the applet's DF.
using State = std::map<std::string, std::map<std::string, std::string>>;

class NorvapasFormatPcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        made = CardEmu::MakeNorvapasFamily(CardEmu::FamilyInput());
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
        module = std::make_unique<moduletest::Module>();
        ASSERT_NE(module->list, nullptr) << dlerror();
        f = module->list;
        ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    }
    void TearDown() override
    {
        if (f != nullptr)
            f->C_Finalize(nullptr);
        module.reset();
        PcscBenchTest::TearDown();
    }

    CK_RV InitToken(const std::string& so, const char* label)
    {
        std::string label32(label);
        label32.resize(32, ' ');
        return f->C_InitToken(kSlot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())),
                              so.size(), reinterpret_cast<CK_UTF8CHAR_PTR>(label32.data()));
    }
    CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const std::string& pin)
    {
        return f->C_Login(session, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                          pin.size());
    }
    State ReadState()
    {
        std::stringstream text;
        CardEmu::SaveCardState(*made.card, made.applet.get(), text);
        State state;
        for (std::string line; std::getline(text, line);)
        {
            std::istringstream words(line);
            std::string keyword, first, rest;
            words >> keyword >> first;
            std::getline(words, rest);
            const size_t application = first.find("5015");
            if (application != std::string::npos)
                first = first.substr(application);
            state[keyword][first] = rest.empty() ? rest : rest.substr(1);
        }
        return state;
    }
    // The SO PIN on the card replaced by "87654321" in 8 bytes, 3 tries.
    void SoPinOf8()
    {
        std::istringstream statement("2 0 0 8 3 3 1 3837363534333231 0103020102");
        auto lock = made.card->Lock();
        ASSERT_TRUE(made.applet->LoadStatement("pin", statement, [](const std::string&) { return nullptr; }));
    }
    // Fields of a pin statement: kind flags lengths maxTries triesLeft state value admin.
    static std::vector<std::string> PinFields(const State& state, const char* ref)
    {
        std::vector<std::string> fields;
        auto pins = state.find("pin");
        if (pins == state.end() || pins->second.count(ref) == 0)
            return fields;
        std::istringstream words(pins->second.at(ref));
        for (std::string w; words >> w;)
            fields.push_back(w);
        return fields;
    }

    std::unique_ptr<moduletest::Module> module;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CardEmu::FamilyCard made;
};

TEST_F(NorvapasFormatPcsc, TheStateHoldsTheFamilysLayoutAndTheSoSetsTheUserPin)
{
    ASSERT_EQ(CKR_OK, InitToken(kSoPin, "fresh77"));
    const State state = ReadState();
    const std::string free = "0100", keyRef1 = "0103020101", so = "0103020102", soOrUser = "0106020102020103";
    const struct
    {
        const char* path;
        std::string lists; // read and update
    } files[] = {
        {"5015/5031", free + " " + keyRef1},  {"5015/5032", free + " " + so},
        {"5015/AE0B", free + " " + soOrUser}, {"5015/4400", free + " " + soOrUser},
        {"5015/4401", free + " " + soOrUser}, {"5015/4403", free + " " + soOrUser},
        {"5015/4404", free + " " + soOrUser}, {"5015/4407", free + " " + soOrUser},
        {"5015/4408", free + " " + soOrUser},
    };
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.path);
        ASSERT_EQ(1u, state.at("rights").count(file.path));
        EXPECT_EQ(file.lists, state.at("rights").at(file.path));
    }
    for (const char* df : {"5015/4302", "5015/AE09"})
        EXPECT_EQ(soOrUser, state.at("dflist").at(df)) << df;
    // Nothing of the demo token's old object files.
    for (const auto& [path, rest] : state.at("ef"))
        EXPECT_EQ(std::string::npos, path.find("4302/")) << path;
    EXPECT_EQ(0u, state.at("rights").count("5015/AE0A"));

    // SO PIN 2 and user PIN 3, both of 15 bytes; no key reference 1.
    const std::vector<std::string> soPin = PinFields(state, "2");
    const std::vector<std::string> userPin = PinFields(state, "3");
    ASSERT_EQ(8u, soPin.size());
    ASSERT_EQ(8u, userPin.size());
    EXPECT_EQ(15, std::stoi(soPin[2]) & 0x0F);
    EXPECT_EQ(15, std::stoi(userPin[2]) & 0x0F);
    EXPECT_EQ("-", userPin[6]); // no value until the SO sets one
    EXPECT_TRUE(PinFields(state, "1").empty());

    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
    EXPECT_EQ("fresh77", moduletest::Text(info.label, sizeof info.label));
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK,
              f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    ASSERT_EQ(CKR_OK, Login(session, CKU_SO, kSoPin));
    std::string pin = "4321";
    ASSERT_EQ(CKR_OK, f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(session, CKU_USER, "1234"));
    EXPECT_EQ(CKR_OK, Login(session, CKU_USER, "4321"));

    // As --state keeps it: the formatted card read back into a new norvapas card holds the same.
    std::stringstream saved;
    CardEmu::SaveCardState(*made.card, made.applet.get(), saved);
    CardEmu::FamilyCard again = CardEmu::MakeNorvapasFamily(CardEmu::FamilyInput());
    std::stringstream text(saved.str());
    ASSERT_NO_THROW(CardEmu::LoadCardState(*again.card, again.applet.get(), text));
    std::stringstream reread;
    CardEmu::SaveCardState(*again.card, again.applet.get(), reread);
    // The same statements; files kept from the card as built may come in another order.
    auto sorted = [](const std::string& text)
    {
        std::multiset<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.insert(line);
        return lines;
    };
    EXPECT_EQ(sorted(saved.str()), sorted(reread.str()));
}

TEST_F(NorvapasFormatPcsc, AnSoPinOf8IsFoundAndAWrongOneDeletesNothing)
{
    ASSERT_NO_FATAL_FAILURE(SoPinOf8());
    State before = ReadState();
    ASSERT_EQ(CKR_PIN_INCORRECT, InitToken("11111111", "wrong"));
    State after = ReadState();
    // 6700 for the 15-byte try cost nothing: one try went, for the wrong value at 8 bytes.
    std::vector<std::string> soPin = PinFields(after, "2");
    ASSERT_EQ(8u, soPin.size());
    EXPECT_EQ("2", soPin[4]);
    before["pin"].erase("2");
    after["pin"].erase("2");
    EXPECT_EQ(before, after);

    ASSERT_EQ(CKR_OK, InitToken(kSoPin, "fresh77"));
    after = ReadState();
    soPin = PinFields(after, "2");
    ASSERT_EQ(8u, soPin.size());
    // Made anew at 15 bytes with all its tries.
    EXPECT_EQ(15, std::stoi(soPin[2]) & 0x0F);
    EXPECT_EQ(soPin[3], soPin[4]);
    EXPECT_EQ(0u, after.at("rights").count("5015/4302/4400"));
    EXPECT_EQ(1u, after.at("rights").count("5015/4404"));
}
} // namespace

} // namespace module_norvapasformat_pcsc_test
