// The Telmarpas2 and VuzCard cards of the emulator's family table through pcscd
// and the module's PKCS#11 functions: Telmarpas2 signs with key 1 after the user's
// login and asks the signer PIN through the dialog library before every use of
// key 2 (behind a FINREAD pin pad, the pad takes it), answers why when that entry
// signs nothing (a short PIN, a cancel, a blocked PIN) without sending the PIN,
// writes nothing and cannot be formatted; VuzCard signs and is formatted under its
// SO PIN by emptying its objects while TokenInfo and the AODF stay.
#include "FamilyModuleTest.h"
#include "cardemu/TelmarVuzFamilies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using CardEmu::Bytes;
using familytest::kSlot;
using familytest::Text;

// The module finds the dialog stand-in only through LD_LIBRARY_PATH, which the loader reads
// once at start: the test runs itself again with the stand-in's folder in front.
const bool dialogOnPath = []
{
    const std::string dir = DUNVALE_DLG_DIR;
    const char* current = std::getenv("LD_LIBRARY_PATH");
    if (current != nullptr && std::string(current).rfind(dir, 0) == 0)
        return true;
    const std::string value = dir + (current != nullptr && *current ? ":" + std::string(current) : "");
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    std::ifstream in("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    return false;
}();

// A fresh script and log for the dialog stand-in.
class DialogScript
{
  public:
    explicit DialogScript(const std::string& script)
    {
        char pattern[] = "/tmp/dvtelmarlog-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0)
            close(fd);
        log_ = pattern;
        setenv("DUNVALE_DLG_LOG", log_.c_str(), 1);
        setenv("DUNVALE_DLG_SCRIPT", script.c_str(), 1);
        unsetenv("DUNVALE_DLG_SCRIPT_POS");
    }
    ~DialogScript()
    {
        unsetenv("DUNVALE_DLG_LOG");
        unsetenv("DUNVALE_DLG_SCRIPT");
        unsetenv("DUNVALE_DLG_SCRIPT_POS");
        unlink(log_.c_str());
    }
    // The PIN dialogs shown, one line each.
    std::vector<std::string> Dialogs() const
    {
        std::vector<std::string> shown;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("PinDialog ", 0) == 0)
                shown.push_back(line);
        return shown;
    }

  private:
    std::string log_;
};

class TelmarVuzPcsc : public familytest::FamilyModuleTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dialogOnPath);
        ASSERT_NO_FATAL_FAILURE(FamilyModuleTest::SetUp());
    }

    // Commands of that instruction (and P1 P2 when given) the card received since the last clear.
    std::size_t Received(std::uint8_t ins, int p1 = -1, int p2 = -1)
    {
        std::size_t n = 0;
        for (const Bytes& apdu : made.card->ReceivedCommands())
            if (apdu.size() >= 4 && apdu[1] == ins && (p1 < 0 || apdu[2] == p1) && (p2 < 0 || apdu[3] == p2))
                ++n;
        return n;
    }

    CK_RV InitToken(const std::string& soPin)
    {
        f->C_CloseAllSessions(kSlot);
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        std::memcpy(label, "fresh", 5);
        return f->C_InitToken(kSlot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin.c_str())),
                              soPin.size(), label);
    }

    void Reopen()
    {
        ASSERT_EQ(CKR_OK,
                  f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    }
};

TEST_F(TelmarVuzPcsc, Telmarpas2SignsWithKeyOneAfterTheUserLoginAlone)
{
    DialogScript dialog("");
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeTelmarpas2Family));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
    EXPECT_EQ("telmarpas2", moduletest::Text(info.label, sizeof info.label));
    EXPECT_EQ(5u, info.ulMinPinLen);
    EXPECT_EQ(CKR_PIN_INCORRECT, Login("99999"));
    ASSERT_EQ(CKR_OK, Login("12345"));
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
    EXPECT_TRUE(dialog.Dialogs().empty());
    // Both certificates come whole out of 4501 and 4502, whatever their entries' index.
    const auto& certificates = made.token->Describe().certificates;
    ASSERT_EQ(2u, certificates.size());
    EXPECT_EQ(certificates[0].der, Attribute(Find(CKO_CERTIFICATE, id45), CKA_VALUE));
    EXPECT_EQ(certificates[1].der, Attribute(Find(CKO_CERTIFICATE, Bytes{0x46}), CKA_VALUE));
}

// Key 2 through the dialog: each signature asks for the signer PIN once, again after a wrong
// one, and a cancelled entry sends no signature command.
TEST_F(TelmarVuzPcsc, Telmarpas2AsksTheSignerPinForEveryUseOfKeyTwo)
{
    struct Case
    {
        const char* script;
        int signatures;
        bool signs;
        std::size_t dialogs;
    };
    const Case cases[] = {
        {"pin 54321", 1, true, 1},
        {"pin 11111;pin 54321", 1, true, 2},
        {"pin 54321;pin 54321", 2, true, 2},
        {"cancel", 1, false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.script);
        DialogScript dialog(c.script);
        ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeTelmarpas2Family));
        ASSERT_EQ(CKR_OK, Login("12345"));
        const CK_OBJECT_HANDLE priv = Find(CKO_PRIVATE_KEY, Bytes{0x46});
        familytest::Pkey key = PublicKey(Find(CKO_PUBLIC_KEY, Bytes{0x46}));
        ASSERT_NE(CK_INVALID_HANDLE, priv);
        ASSERT_TRUE(key);
        made.card->ClearReceivedCommands();
        const Bytes message = Text("signed with the signing key");
        for (int i = 0; i < c.signatures; ++i)
        {
            const Bytes signature = Sign(priv, message);
            EXPECT_EQ(c.signs, !signature.empty());
            if (c.signs)
            {
                EXPECT_TRUE(Verifies(key.get(), message, signature));
            }
        }
        const std::vector<std::string> shown = dialog.Dialogs();
        EXPECT_EQ(c.dialogs, shown.size());
        for (const std::string& line : shown)
            EXPECT_NE(std::string::npos, line.find("label=telmarpas2")) << line;
        EXPECT_EQ(c.signs ? static_cast<std::size_t>(c.signatures) : 0u, Received(0x2A, 0x9E, 0x9A));
        f->C_Finalize(nullptr);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}

// A signer PIN entry that cannot sign answers why, and sends what it must only: a PIN shorter than
// the card's minimum or longer than its maximum goes nowhere, a cancelled entry sends nothing, and
// once the signer PIN is blocked no dialog is shown and nothing reaches its record again.
TEST_F(TelmarVuzPcsc, Telmarpas2SignerPinRefusalsAnswerWhyAndSendNothing)
{
    struct Case
    {
        const char* name;
        const char* script;
        // Signatures that block the signer PIN first.
        int blockingSignatures;
        CK_RV answer;
        std::size_t dialogs;
        int triesAfter;
    };
    const Case cases[] = {
        {"short", "pin 1234", 0, CKR_PIN_LEN_RANGE, 1, 3},
        {"longer than 15", "pin 5432154321543215", 0, CKR_PIN_LEN_RANGE, 1, 3},
        {"cancelled", "cancel", 0, CKR_FUNCTION_CANCELED, 1, 3},
        {"blocked", "pin 11111;pin 11111;pin 11111", 1, CKR_PIN_LOCKED, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DialogScript dialog(c.script);
        ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeTelmarpas2Family));
        ASSERT_EQ(CKR_OK, Login("12345"));
        const CK_OBJECT_HANDLE priv = Find(CKO_PRIVATE_KEY, Bytes{0x46});
        ASSERT_NE(CK_INVALID_HANDLE, priv);
        const Bytes message = Text("signed with the signing key");
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes signature(512);
        auto sign = [&]
        {
            CK_ULONG n = signature.size();
            const CK_RV init = f->C_SignInit(session, &m, priv);
            return init != CKR_OK ? init
                                  : f->C_Sign(session, const_cast<unsigned char*>(message.data()),
                                              message.size(), signature.data(), &n);
        };
        for (int i = 0; i < c.blockingSignatures; ++i)
            EXPECT_EQ(CKR_PIN_LOCKED, sign());
        const std::size_t shownBefore = dialog.Dialogs().size();
        made.card->ClearReceivedCommands();
        EXPECT_EQ(c.answer, sign());
        EXPECT_EQ(c.dialogs, dialog.Dialogs().size() - shownBefore);
        EXPECT_EQ(0u, Received(0x20, 0x00, CardEmu::kTelmarpas2SignerPin));
        EXPECT_EQ(0u, Received(0x2A));
        {
            auto lock = made.card->Lock();
            EXPECT_EQ(c.triesAfter, made.applet->TriesLeft(CardEmu::kTelmarpas2SignerPin));
        }
        // Key 1 still signs without a PIN.
        ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
        f->C_Finalize(nullptr);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}

// The first reader named a FINREAD pin pad in the module's registry for the test's run.
class Telmarpas2PadPcsc : public TelmarVuzPcsc
{
  protected:
    void SetUp() override
    {
        const char* home = std::getenv("DUNVALE_HOME");
        ASSERT_NE(nullptr, home);
        registry = std::string(home) + "/.morvane/registry";
        std::ifstream in(registry, std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::ofstream out(registry, std::ios::binary | std::ios::app);
        out << "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Readers\\Virtual PCD]\r\n"
            << "\"Protocol\"=\"FINREAD\"\r\n\r\n";
        ASSERT_TRUE(out.good());
        out.close();
        ASSERT_NO_FATAL_FAILURE(TelmarVuzPcsc::SetUp());
    }
    void TearDown() override
    {
        TelmarVuzPcsc::TearDown();
        std::ofstream(registry, std::ios::binary | std::ios::trunc) << original;
    }

    std::string registry, original;
};

// Behind the pad, whose keypad types the signer PIN, the user logged in lists both private keys
// and signs with each, in turn: key 2 takes its PIN from the pad, no dialog is shown, and its road
// leaves the user PIN verified for key 1 (the lock behind a pad verifies nothing again).
TEST_F(Telmarpas2PadPcsc, ListsBothKeysAndSignsWithEachInTurn)
{
    DialogScript dialog("");
    keypad = "54321";
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeTelmarpas2Family));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
    EXPECT_NE(0u, info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    ASSERT_EQ(CKR_OK, Login("12345"));
    for (const Bytes& id : {id45, Bytes{0x46}, id45, Bytes{0x46}, id45})
    {
        SCOPED_TRACE(CardEmu::ToHex(id, ' '));
        ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id));
    }
    EXPECT_TRUE(dialog.Dialogs().empty());
}

TEST_F(TelmarVuzPcsc, Telmarpas2RefusesWritesAndFormatting)
{
    DialogScript dialog("");
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeTelmarpas2Family));
    const auto before = Image();
    ASSERT_EQ(CKR_OK, Login("12345"));
    EXPECT_NE(CKR_OK, CreateDataObject());
    EXPECT_NE(CKR_OK, InitToken("87654321"));
    EXPECT_EQ(before, Image());
}

TEST_F(TelmarVuzPcsc, VuzCardFormattingEmptiesTheObjectsAndKeepsTokenInfo)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeVuzCardFamily));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
    EXPECT_EQ("vuzcard", moduletest::Text(info.label, sizeof info.label));
    ASSERT_EQ(CKR_OK, Login("1234"));
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
    // A second key pair goes to key reference 1.
    ASSERT_EQ(CKR_OK, GenerateKeyPair(Bytes{0x47}, 2048));
    {
        auto lock = made.card->Lock();
        ASSERT_TRUE(made.applet->Crypto().HasKey(1));
    }
    const auto before = Image();
    const std::string tokenInfo = "/5032", aodf = "/4408";
    ASSERT_EQ(1u, before.count(tokenInfo));
    ASSERT_EQ(1u, before.count(aodf));

    ASSERT_EQ(CKR_OK, InitToken("87654321"));
    const auto after = Image();
    EXPECT_EQ(before.at(tokenInfo), after.at(tokenInfo));
    EXPECT_EQ(before.at(aodf), after.at(aodf));
    // The certificate and data-object files go; the public key's stays with its key pair.
    const auto file = [](const CardEmu::Pkcs15::Placement& value) {
        return "/4302/" + CardEmu::ToHex({std::uint8_t(value.fid >> 8), std::uint8_t(value.fid)}, '\0');
    };
    const std::string certificate = file(made.token->CertificateValue(0));
    const std::string dataObject = file(made.token->DataObjectValue(0));
    const std::string publicKey = file(made.token->PublicKeyValue(0));
    ASSERT_EQ(1u, before.count(certificate));
    ASSERT_EQ(1u, before.count(dataObject));
    EXPECT_EQ(0u, after.count(certificate));
    EXPECT_EQ(0u, after.count(dataObject));
    EXPECT_EQ(1u, after.count(publicKey));
    {
        auto lock = made.card->Lock();
        EXPECT_TRUE(made.applet->Crypto().HasKey(0));
        EXPECT_FALSE(made.applet->Crypto().HasKey(1));
    }
    // The user PIN is nobody's until the SO sets one.
    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(CKR_PIN_INCORRECT, Login("1234"));
    std::string so = "87654321", fresh = "4321";
    ASSERT_EQ(CKR_OK, f->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&so[0]), so.size()));
    ASSERT_EQ(CKR_OK, f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&fresh[0]), fresh.size()));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_OK, Login("4321"));
}

TEST_F(TelmarVuzPcsc, VuzCardWithAWrongSoPinChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeVuzCardFamily));
    const auto before = Image();
    made.card->ClearReceivedCommands();
    EXPECT_EQ(CKR_PIN_INCORRECT, InitToken("11111111"));
    EXPECT_EQ(before, Image());
    // Nothing follows the refused VERIFY: no PIN set, no key or file deleted.
    EXPECT_EQ(1u, Received(0x20, 0x00, 0x02));
    for (std::uint8_t ins : {0x24, 0x39, 0xE4})
        EXPECT_EQ(0u, Received(ins)) << int(ins);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(CKR_OK, Login("1234"));
}
} // namespace
