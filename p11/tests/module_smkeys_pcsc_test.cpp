// The credential operations of the Java Card v2 demo token with every secure-messaging mode and
// every state of the channel keys in the user's registry: each answer is what the card did. A
// channel that does not open is an error and sends no PIN, plain or wrapped; the card keeps its
// PINs and tries, checked afterwards with the keys mended.
#include "FamilyModuleTest.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Jc1Applet.h"
#include "cardemu/Norvapas2Card.h"
#include "cardemu/TelmarVuzFamilies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace smkeys
{
using CardEmu::SecureMessaging;

enum class Keys
{
    Good,
    Missing,
    Wrong,
    Short,
    Garbled,
};

struct Row
{
    Keys keys;
    SecureMessaging mode;
};

const char* KeysName(Keys k)
{
    switch (k)
    {
    case Keys::Good:
        return "Good";
    case Keys::Missing:
        return "Missing";
    case Keys::Wrong:
        return "Wrong";
    case Keys::Short:
        return "Short";
    case Keys::Garbled:
        return "Garbled";
    }
    return "";
}

const char* ModeName(SecureMessaging m)
{
    return m == SecureMessaging::Off ? "Off" : m == SecureMessaging::Optional ? "Optional" : "Mandatory";
}

std::string HexList(const familytest::Bytes& bytes)
{
    std::string out;
    static const char digits[] = "0123456789abcdef";
    for (std::uint8_t b : bytes)
    {
        if (!out.empty())
            out += ',';
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// The machine's key set as the user's registry would hold it.
std::string KeySection(Keys keys)
{
    std::string value;
    switch (keys)
    {
    case Keys::Missing:
        return std::string();
    case Keys::Good:
        value = "hex:" + HexList(CardEmu::TestStaticKeys().enc);
        break;
    case Keys::Wrong:
        value = "hex:" + HexList(familytest::Bytes(16, 0x11));
        break;
    case Keys::Short:
    {
        const familytest::Bytes& good = CardEmu::TestStaticKeys().enc;
        value = "hex:" + HexList(familytest::Bytes(good.begin(), good.begin() + 8));
        break;
    }
    case Keys::Garbled:
        value = "hex:4g,0z,q2,40,40,40,4,,40,40,40,40,40,40,40,40,40,40";
        break;
    }
    return "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard]\r\n\"EncKey\"=" + value +
           "\r\n\"MacKey\"=" + value + "\r\n\"DekKey\"=" + value + "\r\n\r\n";
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << ModeName(row.mode) << " " << KeysName(row.keys);
}

const CK_RV kNoChannel = CKR_DEVICE_ERROR;

class SmKeys : public familytest::FamilyModuleTest, public ::testing::WithParamInterface<Row>
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FamilyModuleTest::SetUp());
        // Loaded by its path first, the support library is the one the module's load by name finds
        // (a sanitizer's dlopen does not search the module's own run path).
        support = dlopen(DUNVALEJC_LIBRARY, RTLD_NOW);
        ASSERT_NE(support, nullptr) << dlerror();
        registry = std::string(std::getenv("DUNVALE_HOME")) + "/.morvane/registry";
        std::ifstream in(registry, std::ios::binary);
        base = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_FALSE(base.empty());
    }
    void TearDown() override
    {
        FamilyModuleTest::TearDown();
        if (support != nullptr)
            dlclose(support);
        std::ofstream(registry, std::ios::binary | std::ios::trunc) << base;
    }

    void UseKeys(Keys keys)
    {
        std::ofstream out(registry, std::ios::binary | std::ios::trunc);
        out << base << "\r\n" << KeySection(keys);
        ASSERT_TRUE(out.good());
    }

    CK_RV LoginAs(CK_USER_TYPE user, const std::string& pin)
    {
        return f->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str())),
                          pin.size());
    }
    CK_RV InitPin(const std::string& pin)
    {
        return f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str())),
                            pin.size());
    }
    CK_RV SetPin(const std::string& oldPin, const std::string& newPin)
    {
        return f->C_SetPIN(
            session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(oldPin.c_str())), oldPin.size(),
            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin.c_str())), newPin.size());
    }
    int TriesLeft(std::uint8_t keyRef)
    {
        auto lock = made.card->Lock();
        return made.applet->TriesLeft(keyRef);
    }
    // The PIN commands (VERIFY, CHANGE REFERENCE DATA, a new value) the card received since the
    // last call; plain counts those that came without secure messaging.
    int PinCommands(int* plain = nullptr)
    {
        int all = 0;
        for (const familytest::Bytes& apdu : made.card->ReceivedCommands())
        {
            if (apdu.size() < 2 || (apdu[0] & 0x80) != 0 || (apdu[1] != 0x20 && apdu[1] != 0x24))
                continue;
            ++all;
            if (plain != nullptr && (apdu[0] & 0x0C) == 0)
                ++*plain;
        }
        made.card->ClearReceivedCommands();
        return all;
    }

    void* support = nullptr;
    std::string registry;
    std::string base;
};

// One card in, one module session for the row: each operation in turn, its answer against what
// the card holds afterwards.
TEST_P(SmKeys, EachCredentialAnswerIsWhatTheCardDid)
{
    const Row row = GetParam();
    const bool works = row.mode == SecureMessaging::Off || row.keys == Keys::Good;
    const CK_RV failed = kNoChannel;
    ASSERT_NO_FATAL_FAILURE(UseKeys(row.keys));
    CardEmu::Jc2Options options;
    options.secureMessaging = row.mode;
    made.token =
        CardEmu::MakeJc2Token(Input().appletStatement, Input().hostStatement, options, false, &made.applet);
    made.card = made.token;
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
    ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session));
    int plain = 0;
    PinCommands();

    // User login, right and wrong: a wrong PIN costs a try only when the card saw it.
    EXPECT_EQ(works ? CKR_OK : failed, LoginAs(CKU_USER, "1234"));
    f->C_Logout(session);
    EXPECT_EQ(works ? CKR_PIN_INCORRECT : failed, LoginAs(CKU_USER, "0000"));
    EXPECT_EQ(works ? 2 : 3, TriesLeft(CardEmu::Jc2Applet::kUserPin));
    EXPECT_EQ(works ? CKR_OK : failed, LoginAs(CKU_USER, "1234"));
    f->C_Logout(session);
    EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kUserPin));

    // SO login, right and wrong.
    EXPECT_EQ(works ? CKR_OK : failed, LoginAs(CKU_SO, "87654321"));
    f->C_Logout(session);
    EXPECT_EQ(works ? CKR_PIN_INCORRECT : failed, LoginAs(CKU_SO, "11111111"));
    EXPECT_EQ(works ? 2 : 3, TriesLeft(CardEmu::Jc2Applet::kSoPin));
    EXPECT_EQ(works ? CKR_OK : failed, LoginAs(CKU_SO, "87654321"));
    f->C_Logout(session);
    EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kSoPin));

    // A PIN change: the card keeps the old PIN when the answer is an error.
    std::string userPin = "1234";
    EXPECT_EQ(works ? CKR_OK : failed, SetPin(userPin, "5678"));
    if (works)
        userPin = "5678";
    const int pinCommands = PinCommands(&plain);
    if (works)
    {
        EXPECT_GE(pinCommands, 7);
    }
    else
    {
        EXPECT_EQ(0, pinCommands) << "VERIFY or CHANGE REFERENCE DATA reached the card";
    }

    // A signature: only with the card's own login.
    EXPECT_EQ(works ? CKR_OK : failed, Login(userPin));
    const CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, id45);
    if (works)
    {
        ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
    }
    else
    {
        EXPECT_EQ(CK_INVALID_HANDLE, key) << "a private key without a login";
    }
    f->C_Logout(session);

    // A new user PIN from the SO, logged in while the keys were good: the channel of C_InitPIN
    // itself fails with the row's keys.
    ASSERT_NO_FATAL_FAILURE(UseKeys(Keys::Good));
    ASSERT_EQ(CKR_OK, LoginAs(CKU_SO, "87654321"));
    ASSERT_NO_FATAL_FAILURE(UseKeys(row.keys));
    PinCommands(&plain);
    EXPECT_EQ(works ? CKR_OK : failed, InitPin("24682468"));
    const int newValues = PinCommands(&plain);
    if (works)
    {
        EXPECT_GE(newValues, 1);
    }
    else
    {
        EXPECT_EQ(0, newValues) << "the new value reached the card";
    }
    if (works)
        userPin = "24682468";
    f->C_Logout(session);

    // No PIN went in clear to a card that asks for secure messaging.
    if (row.mode != SecureMessaging::Off)
    {
        EXPECT_EQ(0, plain);
    }

    // The card afterwards, with the keys mended: it holds the PIN the answers said, its tries whole.
    ASSERT_NO_FATAL_FAILURE(UseKeys(Keys::Good));
    EXPECT_EQ(CKR_OK, Login(userPin)) << userPin;
    f->C_Logout(session);
    if (userPin != "1234")
    {
        EXPECT_EQ(CKR_PIN_INCORRECT, Login("1234"));
    }
    EXPECT_EQ(CKR_OK, Login(userPin));
    EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kUserPin));
    EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kSoPin));
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    for (SecureMessaging mode : {SecureMessaging::Off, SecureMessaging::Optional, SecureMessaging::Mandatory})
        for (Keys keys : {Keys::Good, Keys::Missing, Keys::Wrong, Keys::Short, Keys::Garbled})
            rows.push_back({keys, mode});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(KeysAndModes, SmKeys, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info)
                         { return std::string(ModeName(info.param.mode)) + KeysName(info.param.keys); });

// The demo token behind the emulator's FINREAD-like pad, the channel keys good, in each mode. A
// pad lays the PIN into a plain VERIFY: where the card asks for secure messaging the token offers
// no protected path, takes the host's PIN (wrapped), logs in and signs; elsewhere the pad logs in.
class SmBehindPad : public SmKeys
{
  protected:
    void UsePad()
    {
        std::ofstream out(registry, std::ios::binary | std::ios::trunc);
        out << base << "\r\n"
            << KeySection(Keys::Good)
            << "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Readers\\Virtual PCD]\r\n"
            << "\"Protocol\"=\"FINREAD\"\r\n\r\n";
        ASSERT_TRUE(out.good());
    }
    // The demo token, secure messaging off, behind the pad whose keypad types `typed`.
    void StartBehindPad()
    {
        ASSERT_NO_FATAL_FAILURE(UsePad());
        made.token = CardEmu::MakeJc2Token(Input().appletStatement, Input().hostStatement,
                                           CardEmu::Jc2Options(), false, &made.applet);
        made.card = made.token;
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card, true, typed));
        ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    }

    const std::string typed = "87654321";
};

TEST_F(SmBehindPad, APadIsOfferedOnlyWhereThePinMayGoPlain)
{
    for (SecureMessaging mode : {SecureMessaging::Off, SecureMessaging::Optional, SecureMessaging::Mandatory})
    {
        SCOPED_TRACE(ModeName(mode));
        const bool pad = mode != SecureMessaging::Mandatory;
        ASSERT_NO_FATAL_FAILURE(UsePad());
        CardEmu::Jc2Options options;
        options.secureMessaging = mode;
        made.token = CardEmu::MakeJc2Token(Input().appletStatement, Input().hostStatement, options, false,
                                           &made.applet);
        made.card = made.token;
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card, true, "1234"));
        ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
        ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                           nullptr, &session));
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(familytest::kSlot, &info));
        EXPECT_EQ(pad, (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0);
        PinCommands();
        int plain = 0;
        // The pad's PIN, or none without a pad.
        EXPECT_EQ(pad ? CKR_OK : CKR_ARGUMENTS_BAD, f->C_Login(session, CKU_USER, nullptr, 0));
        if (pad)
        {
            ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
            ASSERT_EQ(CKR_OK, f->C_Logout(session));
        }
        EXPECT_EQ(CKR_OK, LoginAs(CKU_USER, "1234"));
        ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
        EXPECT_EQ(CKR_OK, SetPin("1234", "5678"));
        EXPECT_EQ(CKR_OK, SetPin("5678", "1234"));
        EXPECT_GE(PinCommands(&plain), 2);
        if (!pad)
        {
            EXPECT_EQ(0, plain);
        }
        EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kUserPin));
        f->C_Finalize(nullptr);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}
// Behind the pad with secure messaging off, every PIN function that may take a null PIN takes it
// there: the pad's PIN (the SO's) logs the SO in, changes the SO PIN, becomes the user's PIN
// through C_InitPIN, logs the user in and changes the user PIN.
TEST_F(SmBehindPad, ANullPinGoesToThePadInEveryPinFunction)
{
    ASSERT_NO_FATAL_FAILURE(StartBehindPad());
    ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session));
    EXPECT_EQ(CKR_OK, f->C_Login(session, CKU_SO, nullptr, 0));
    EXPECT_EQ(CKR_OK, f->C_SetPIN(session, nullptr, 0, nullptr, 0));
    EXPECT_EQ(CKR_OK, f->C_InitPIN(session, nullptr, 0));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_OK, f->C_Login(session, CKU_USER, nullptr, 0));
    EXPECT_EQ(CKR_OK, f->C_SetPIN(session, nullptr, 0, nullptr, 0));
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    // The user's PIN is the pad's now, typed on the host too.
    EXPECT_EQ(CKR_PIN_INCORRECT, LoginAs(CKU_USER, "1234"));
    EXPECT_EQ(CKR_OK, LoginAs(CKU_USER, typed));
    EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kUserPin));
    EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kSoPin));
}

// A null SO PIN formats the demo token behind the pad: the pad types the SO PIN the format
// verifies and the one it lays out. The fresh token's SO then logs in there and gives the user the
// pad's PIN, with which the user logs in there and on the host.
TEST_F(SmBehindPad, ANullPinFormatsTheTokenOnThePad)
{
    ASSERT_NO_FATAL_FAILURE(StartBehindPad());
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "padded", 6);
    ASSERT_EQ(CKR_OK, f->C_InitToken(familytest::kSlot, nullptr, 0, label));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(familytest::kSlot, &info));
    EXPECT_EQ(0, std::memcmp(info.label, label, sizeof label));
    ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session));
    EXPECT_EQ(CKR_OK, f->C_Login(session, CKU_SO, nullptr, 0));
    EXPECT_EQ(CKR_OK, f->C_InitPIN(session, nullptr, 0));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_OK, f->C_Login(session, CKU_USER, nullptr, 0));
    // The old holder's key went with the format.
    EXPECT_EQ(CK_INVALID_HANDLE, Find(CKO_PRIVATE_KEY, id45));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_OK, LoginAs(CKU_USER, typed));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_OK, LoginAs(CKU_SO, typed));
    EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kUserPin));
    EXPECT_EQ(3, TriesLeft(CardEmu::Jc2Applet::kSoPin));
}

// The other families that format, behind the pad with a null SO PIN: those whose format sends
// the SO PIN only in a VERIFY take it there and the SO logs in there afterwards. The Java Card v1
// format sends it also in its installation block and as the key of a PIN reset, which no pad
// fills: refused before the card hears anything that changes it.
TEST_F(SmBehindPad, TheOtherFamiliesFormatOnThePadOrRefuseANullPin)
{
    const struct
    {
        const char* name;
        CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&);
        CK_RV answer;
    } families[] = {
        {"jc1-24", CardEmu::MakeJc1Family24, CKR_FUNCTION_NOT_SUPPORTED},
        {"norvapas2", CardEmu::MakeNorvapas2Card, CKR_OK},
        {"vuzcard", CardEmu::MakeVuzCardFamily, CKR_OK},
    };
    for (const auto& family : families)
    {
        SCOPED_TRACE(family.name);
        const bool formats = family.answer == CKR_OK;
        ASSERT_NO_FATAL_FAILURE(UsePad());
        made = family.make(Input());
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card, true, "87654321"));
        ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(familytest::kSlot, &info));
        EXPECT_NE(0u, info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
        // The Java Card v1 applet keeps its files outside the maker's applet.
        const auto image = [this]
        { return made.applet ? Image() : std::map<std::string, familytest::Bytes>(); };
        const auto before = image();
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        made.card->ClearReceivedCommands();
        EXPECT_EQ(family.answer, f->C_InitToken(familytest::kSlot, nullptr, 0, label));
        if (formats)
        {
            EXPECT_NE(before, image());
            ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                               nullptr, nullptr, &session));
            EXPECT_EQ(CKR_OK, f->C_Login(session, CKU_SO, nullptr, 0));
        }
        else
        {
            EXPECT_EQ(before, image());
            // No PIN asked for, set or reset, nothing initialised, written or deleted.
            for (const familytest::Bytes& apdu : made.card->ReceivedCommands())
                for (std::uint8_t ins : {0x20, 0x24, 0x2C, 0xAE, 0xD6, 0xE0, 0xE4})
                    EXPECT_FALSE(apdu.size() >= 2 && apdu[1] == ins) << CardEmu::ToHex(apdu, ' ');
        }
        f->C_Finalize(nullptr);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}
} // namespace smkeys
