// The Java Card v1 cards of the emulator's family table (types 24 and 23) through
// pcscd and the module's PKCS#11 functions: recognition, login and a wrong PIN
// with the tries the applet reports, signatures checked by OpenSSL, a key pair
// made on the card with its record in EF 4601, and an OpenSSL key imported as
// the applet's 366-byte key block.
#include "FamilyModuleTest.h"
#include "cardemu/Jc1Applet.h"
#include "cardemu/WriteFaults.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace
{
using CardEmu::Bytes;
using familytest::kSlot;
using familytest::Pkey;
using familytest::Text;

struct Family
{
    const char* name;
    CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&);
    const char* model;
};

void PrintTo(const Family& family, std::ostream* os)
{
    *os << family.name;
}

const Family kFamilies[] = {
    {"jc1-24", CardEmu::MakeJc1Family24, "18840D0601030000"},
    {"jc1-23", CardEmu::MakeJc1Family23, "17D1010000030000"},
};

class Jc1Pcsc : public familytest::FamilyModuleTest, public ::testing::WithParamInterface<Family>
{
  protected:
    CardEmu::Pkcs15::Pkcs15Card& Token() { return dynamic_cast<CardEmu::Pkcs15::Pkcs15Card&>(*made.card); }

    // EF 4601 as the card holds it.
    Bytes KeyFile()
    {
        auto lock = made.card->Lock();
        return Token().Ef(CardEmu::Pkcs15::kKeyFile).data();
    }

    // The application's files by identifier.
    std::map<std::uint16_t, Bytes> Files()
    {
        std::map<std::uint16_t, Bytes> out;
        auto lock = made.card->Lock();
        for (const auto& child : Token().Fs().Mf().Child(CardEmu::Pkcs15::kAppDf)->children())
            out[child->fid()] = child->data();
        return out;
    }

    // Commands with that class and instruction the card received since the last clear.
    std::size_t Received(std::uint8_t cla, std::uint8_t ins, int p2 = -1)
    {
        std::size_t n = 0;
        for (const Bytes& apdu : made.card->ReceivedCommands())
            if (apdu.size() >= 4 && apdu[0] == cla && apdu[1] == ins && (p2 < 0 || apdu[3] == p2))
                ++n;
        return n;
    }

    CK_RV InitToken(const std::string& soPin, const char* label)
    {
        f->C_CloseAllSessions(kSlot);
        CK_UTF8CHAR padded[32];
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, label, std::strlen(label));
        const CK_RV rv = f->C_InitToken(
            kSlot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin.c_str())), soPin.size(), padded);
        f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        return rv;
    }

    // The SO sets the user PIN; the user logs in with it.
    void SetUserPin(const std::string& so, const std::string& pin)
    {
        ASSERT_EQ(CKR_OK,
                  f->C_Login(session, CKU_SO,
                             reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.c_str())), so.size()));
        ASSERT_EQ(CKR_OK,
                  f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str())),
                               pin.size()));
        ASSERT_EQ(CKR_OK, f->C_Logout(session));
        ASSERT_EQ(CKR_OK, Login(pin));
    }

    void GenerateAndSign()
    {
        ASSERT_EQ(CKR_OK, GenerateKeyPair(Bytes{0x47}, 1024));
        ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(Bytes{0x47}));
    }

    std::string Label()
    {
        CK_TOKEN_INFO info;
        return f->C_GetTokenInfo(kSlot, &info) == CKR_OK ? moduletest::Text(info.label, sizeof info.label)
                                                         : "";
    }

    CK_ULONG TokenFlags()
    {
        CK_TOKEN_INFO info;
        return f->C_GetTokenInfo(kSlot, &info) == CKR_OK ? info.flags : 0;
    }
};

TEST_P(Jc1Pcsc, RecognisesLogsInAndSigns)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
    EXPECT_EQ(GetParam().name, moduletest::Text(info.label, sizeof info.label));
    EXPECT_EQ(GetParam().model, moduletest::Text(info.model, sizeof info.model));
    EXPECT_EQ(8u, info.ulMaxPinLen);

    // The tries come from 80 F2: one wrong PIN leaves two.
    EXPECT_EQ(CKR_PIN_INCORRECT, Login("9999"));
    EXPECT_EQ(2, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
    EXPECT_NE(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(CKR_OK, Login("1234"));
    EXPECT_EQ(0u, TokenFlags() & CKF_USER_PIN_COUNT_LOW);
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
}

TEST_P(Jc1Pcsc, MakesAKeyPairOnTheCardAndKeepsItsRecordIn4601)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
    ASSERT_EQ(CKR_OK, Login("1234"));
    CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, GenerateKeyPair(Bytes{0x47}, 1024, &hPub));
    const Bytes modulus = Attribute(hPub, CKA_MODULUS);
    ASSERT_EQ(128u, modulus.size());
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(Bytes{0x47}));

    // The new slot's record follows the first one's in 4601, as the applet reads it back.
    const Bytes keyFile = KeyFile();
    ASSERT_GE(keyFile.size(), 1 + 2 * CardEmu::kJc1RecordLength);
    const std::uint8_t slot = keyFile[1 + CardEmu::kJc1RecordLength];
    ASSERT_TRUE(Token().Crypto().HasKey(slot));
    const Bytes expected = CardEmu::Jc1PublicKeyRecord(slot, modulus, Attribute(hPub, CKA_PUBLIC_EXPONENT));
    const Bytes written(
        keyFile.begin() + 1 +
            static_cast<long>((slot - CardEmu::kJc1FirstKeySlot) * CardEmu::kJc1RecordLength),
        keyFile.begin() + 1 +
            static_cast<long>((slot - CardEmu::kJc1FirstKeySlot + 1) * CardEmu::kJc1RecordLength));
    EXPECT_EQ(expected, written);
}

TEST_P(Jc1Pcsc, ImportsAnOpenSslKeyThatSignsOnTheCard)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
    ASSERT_EQ(CKR_OK, Login("1234"));
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    CK_RV rv = CKR_OK;
    made.card->ClearReceivedCommands();
    Pkey rsa = ImportRsaKey(1024, Bytes{0x49}, rv, h);
    ASSERT_TRUE(rsa);
    ASSERT_EQ(CKR_OK, rv);

    // The 366-byte block went as 123 + 123 + 120 bytes at offsets 0000, 007B and 00F6.
    std::vector<std::pair<unsigned, std::size_t>> pieces;
    for (const Bytes& apdu : made.card->ReceivedCommands())
        if (apdu.size() > 10 && apdu[0] == 0x80 && apdu[1] == 0xF4 && apdu[7] >= CardEmu::kJc1FirstKeySlot)
            pieces.emplace_back(apdu[8] << 8 | apdu[9], apdu.size() - 10);
    const std::vector<std::pair<unsigned, std::size_t>> expected = {{0x00, 123}, {0x7B, 123}, {0xF6, 120}};
    EXPECT_EQ(expected, pieces);

    const Bytes message = Text("signed with the imported key");
    const Bytes signature = Sign(h, message);
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(Verifies(rsa.get(), message, signature));
}

TEST_P(Jc1Pcsc, FormatsUnderTheSoPinForANewUserWhoGeneratesAndSigns)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
    made.card->ClearReceivedCommands();
    ASSERT_EQ(CKR_OK, InitToken("87654321", "fresh"));
    // The SO PIN, then DELETE FILE 3F00, then INITIALIZE CARD; the support library is not asked.
    EXPECT_EQ(1u, Received(0x00, 0x20, 0x83));
    EXPECT_EQ(1u, Received(0x80, 0xE4));
    EXPECT_EQ(1u, Received(0x80, 0xAE));
    EXPECT_EQ(0u, Received(0xB0, 0xE4));
    EXPECT_EQ("fresh", Label());
    // The old user PIN went with the old structure, and the token says no user PIN is set: a login
    // sends no VERIFY that would only spend the card's tries.
    EXPECT_EQ(0u, TokenFlags() & CKF_USER_PIN_INITIALIZED);
    const int tries = Token().Pins().TriesLeft(CardEmu::kJc1UserPin);
    made.card->ClearReceivedCommands();
    EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, Login("1234"));
    EXPECT_EQ(0u, Received(0x00, 0x20, CardEmu::kJc1UserPin));
    EXPECT_EQ(tries, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
    ASSERT_NO_FATAL_FAILURE(SetUserPin("87654321", "4321"));
    EXPECT_NE(0u, TokenFlags() & CKF_USER_PIN_INITIALIZED);
    ASSERT_NO_FATAL_FAILURE(GenerateAndSign());
}

TEST_P(Jc1Pcsc, AWrongSoPinChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
    const std::map<std::uint16_t, Bytes> before = Files();
    made.card->ClearReceivedCommands();
    EXPECT_EQ(CKR_PIN_INCORRECT, InitToken("11111111", "fresh"));
    EXPECT_EQ(0u, Received(0x80, 0xE4));
    EXPECT_EQ(0u, Received(0x80, 0xAE));
    EXPECT_EQ(before, Files());
    EXPECT_EQ(GetParam().name, Label());
    EXPECT_EQ(CKR_OK, Login("1234"));
}

// The SO's C_InitPIN over a blocked user PIN and over one at its final try: the applet's reset
// under the SO PIN (00 2C) gives the new PIN every try.
TEST_P(Jc1Pcsc, TheSosInitPinGivesTheNewPinEveryTryBlockedOrNot)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
    const struct
    {
        int wrong;
        std::string pin;
    } rows[] = {{3, "4321"}, {2, "5678"}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.wrong) + " wrong PINs");
        for (int i = 0; i < row.wrong; ++i)
            EXPECT_NE(CKR_OK, Login("9999"));
        ASSERT_EQ(3 - row.wrong, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
        made.card->ClearReceivedCommands();
        std::string so = "87654321", pin = row.pin;
        ASSERT_EQ(CKR_OK, f->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&so[0]), so.size()));
        EXPECT_EQ(CKR_OK, f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
        ASSERT_EQ(CKR_OK, f->C_Logout(session));
        EXPECT_EQ(1u, Received(0x00, 0x2C, CardEmu::kJc1UserPin));
        EXPECT_EQ(3, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
        EXPECT_EQ(0u, TokenFlags() & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW));
        EXPECT_EQ(CKR_OK, Login(pin));
        ASSERT_EQ(CKR_OK, f->C_Logout(session));
    }
}

// A format over a blocked user PIN and an SO PIN at its final try: the SO PIN logs in with every
// try, and so does the user PIN the SO sets then.
TEST_P(Jc1Pcsc, AFormatOverBlockedPinsLeavesPinsThatLogIn)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(CKR_OK, Login("9999"));
    std::string wrongSo = "11111111";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            CKR_PIN_INCORRECT,
            f->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&wrongSo[0]), wrongSo.size()));
    ASSERT_EQ(0, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
    ASSERT_EQ(1, Token().Pins().TriesLeft(CardEmu::kJc1SoPin));
    ASSERT_EQ(CKR_OK, InitToken("87654321", "fresh"));
    EXPECT_EQ(3, Token().Pins().TriesLeft(CardEmu::kJc1SoPin));
    EXPECT_EQ(3, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
    EXPECT_EQ(0u, TokenFlags() & (CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY));
    ASSERT_NO_FATAL_FAILURE(SetUserPin("87654321", "4321"));
    EXPECT_EQ(3, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
}

// C_SetPIN on a blocked user PIN: CKR_PIN_LOCKED, and nothing reaches the card that would change
// what it stores.
TEST_P(Jc1Pcsc, AChangeOfABlockedPinWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().make));
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(CKR_OK, Login("9999"));
    ASSERT_EQ(0, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
    made.card->ClearReceivedCommands();
    std::string old = "1234", fresh = "5678";
    EXPECT_EQ(CKR_PIN_LOCKED, f->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&old[0]), old.size(),
                                          reinterpret_cast<CK_UTF8CHAR_PTR>(&fresh[0]), fresh.size()));
    std::vector<std::string> writes;
    for (const Bytes& apdu : made.card->ReceivedCommands())
        if (CardEmu::ChangesStoredContents(apdu))
            writes.push_back(CardEmu::ToHex(apdu));
    EXPECT_TRUE(writes.empty()) << ::testing::PrintToString(writes);
    EXPECT_EQ(0, Token().Pins().TriesLeft(CardEmu::kJc1UserPin));
    EXPECT_NE(0u, TokenFlags() & CKF_USER_PIN_LOCKED);
}

// A card whose information asks for renewal has its applet installed anew through the support
// library: no SO PIN is asked of the old structure, and the new one takes the one given.
TEST_P(Jc1Pcsc, RenewsTheAppletWhenTheCardAsks)
{
    // Loaded by its path first, the support library is the one the module's load by name finds,
    // also where a sanitizer's dlopen does not search beside the module.
    std::unique_ptr<void, int (*)(void*)> support(dlopen(DUNVALEJC_LIBRARY, RTLD_NOW), dlclose);
    ASSERT_NE(nullptr, support.get()) << dlerror();
    CardEmu::FamilyInput input;
    input.renewMark = true;
    made = GetParam().make(input);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
    ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
    EXPECT_EQ("C0", moduletest::Text(info.model, sizeof info.model).substr(14));
    made.card->ClearReceivedCommands();
    ASSERT_EQ(CKR_OK, InitToken("24681357", "renewed"));
    EXPECT_EQ(1u, Received(0xB0, 0xE4));
    EXPECT_EQ(0u, Received(0x00, 0x20, 0x83));
    EXPECT_EQ(0u, Received(0x80, 0xE4));
    EXPECT_EQ(1u, Received(0x80, 0xAE));
    EXPECT_EQ("renewed", Label());
    ASSERT_NO_FATAL_FAILURE(SetUserPin("24681357", "4321"));
}

INSTANTIATE_TEST_SUITE_P(Families, Jc1Pcsc, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info)
                         { return std::string(info.param.name).substr(4); });
} // namespace
