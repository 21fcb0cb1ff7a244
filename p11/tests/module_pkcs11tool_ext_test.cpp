// OpenSC's pkcs11-tool as an outside client of the built module, with pcscd,
// vpcd's readers and the card emulator.
#include "PrivateRegistry.h"
#include "ToolTestSupport.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// pcsc-lite itself for the module in pkcs11-tool, whatever the user's registry names.
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

using tooltest::RunPkcs11Tool;

class Pkcs11Tool : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
    }
};

TEST_F(Pkcs11Tool, ShowInfoNamesTheLibrary)
{
    int status = 0;
    const std::string output = RunPkcs11Tool("--show-info", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    // pkcs11-tool ends with 1 after printing when no slot has a card.
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("No slot with a token was found."), std::string::npos) << output;
    const char* lines[] = {
        "Cryptoki version 2.20\n",
        "Manufacturer     Dunvale\n",
        "Library          Cryptographic Token Interface (ver 3.0)",
    };
    for (const char* line : lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
}

TEST_F(Pkcs11Tool, ListSlotsShowsTheReadersAndTheEmulatorsCard)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    int status = 0;
    const std::string output = RunPkcs11Tool("-L", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    const std::string lines[] = {
        "Slot 0 (0xcd01): " + ReaderName(0) + "\n  (empty)\n",
        // Present; the emulator's ISO demo card is no card type the library recognises.
        "Slot 1 (0xcd02): " + ReaderName(1) + "\n  (token not recognized)\n",
        "Slot 2 (0xcd03): UNAVAILABLE 2\n",
        "Slot 3 (0xcd04): UNAVAILABLE 3\n",
        "Slot 4 (0xcd05): UNAVAILABLE 4\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
}

// The Java Card v2 demo token as a token of the library: its TokenInfo's
// label and manufacturer, initialised; the applet as delivered is a blank
// token; a card taken out leaves the slot empty.
TEST_F(Pkcs11Tool, ListSlotsShowsTheJavaCardV2TokensInformation)
{
    const CardEmu::Bytes applet = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    const CardEmu::Bytes host = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Token(applet, host, CardEmu::Jc2Options(), false)));
    int status = 0;
    std::string output = RunPkcs11Tool("-L", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    const std::string lines[] = {
        "Slot 0 (0xcd01): " + ReaderName(0) + "\n  token label        : JC2 Demo Token\n",
        "  token manufacturer : Dunvale\n",
        "  token flags        : login required, rng, token initialized, PIN initialized\n",
        "  pin min/max        : 4/8\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;

    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    output = RunPkcs11Tool("-L", status);
    EXPECT_NE(output.find("Slot 0 (0xcd01): " + ReaderName(0) + "\n  (empty)\n"), std::string::npos)
        << output;

    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Card(applet, host, CardEmu::Jc2Options())));
    output = RunPkcs11Tool("-L -v", status);
    EXPECT_NE(output.find("  token label        : Blank Token\n"), std::string::npos) << output;
    EXPECT_NE(output.find("  token flags        : login required, rng\n"), std::string::npos) << output;
}

// The Java Card v2 token's mechanisms, as its card's capabilities and key range allow.
TEST_F(Pkcs11Tool, ListMechanismsShowsTheCardsRsaRangeAndHardwareFlags)
{
    const CardEmu::Bytes applet = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    const CardEmu::Bytes host = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, CardEmu::MakeJc2Token(applet, host, CardEmu::Jc2Options(), false)));
    int status = 0;
    const std::string output = RunPkcs11Tool("-M", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    const std::string lines[] = {
        "\n  RSA-PKCS, keySize={768,2048}, hw, encrypt, decrypt, sign, sign_recover, verify, verify_recover, "
        "wrap, "
        "unwrap\n  RSA-X-509, keySize={768,2048}, hw,",
        "\n  SHA256-RSA-PKCS, keySize={768,2048}, hw, sign, verify\n",
        "\n  RSA-PKCS-KEY-PAIR-GEN, keySize={768,2048}, hw, generate_key_pair\n",
        "\n  DES3-CBC-PAD, hw, encrypt, decrypt, wrap, unwrap\n",
        "\n  RIPEMD160, digest\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
    EXPECT_EQ(output.find("SHA256-RSA-PKCS-PSS"), std::string::npos) << "no PSS capability: " << output;
}

// The registry's machine key set of the support library: the emulator's SCP02 test keys.
bool StoreTestKeys()
{
    const char* home = getenv("DUNVALE_HOME");
    if (!home)
        return false;
    std::string keys;
    for (std::uint8_t b : CardEmu::TestStaticKeys().enc)
    {
        char pair[4];
        std::snprintf(pair, sizeof pair, keys.empty() ? "%02x" : ",%02x", b);
        keys += pair;
    }
    std::ofstream registry(std::string(home) + "/.morvane/registry", std::ios::binary | std::ios::app);
    registry << "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard]\r\n"
             << "\"EncKey\"=hex:" << keys << "\r\n\"MacKey\"=hex:" << keys << "\r\n\"DekKey\"=hex:" << keys
             << "\r\n\r\n";
    return registry.good();
}

// The demo token with secure messaging offered; the registry gets the keys for
// it once. None when they cannot be stored.
std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> SecuredDemoToken()
{
    static const bool keysStored = StoreTestKeys();
    if (!keysStored)
        return nullptr;
    CardEmu::Jc2Options options;
    options.secureMessaging = CardEmu::SecureMessaging::Optional;
    return CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                 CardEmu::FromHex(DUNVALE_HOST_STATEMENT), options, false);
}

// PINs as a new user would try them on the Java Card v2 demo token with
// secure messaging offered: logins, wrong PINs down to locked, a new user PIN
// without and with the SO, and a change. Every VERIFY goes wrapped.
TEST_F(Pkcs11Tool, PinOperationsOnTheJavaCardV2Token)
{
    const auto token = SecuredDemoToken();
    ASSERT_TRUE(token);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
    const struct
    {
        const char* arguments;
        bool succeeds;
        const char* shows;
    } steps[] = {
        {"-L", true, "token flags        : login required, rng, token initialized, PIN initialized\n"},
        {"--login --pin 1234 -O", true, "Using slot 0"},
        // Nobody logged in: refused before the card hears of it, and the PIN stays as it was.
        {"--init-pin --new-pin 5678", false, "C_InitPIN failed: rv = CKR_USER_NOT_LOGGED_IN"},
        {"--login --pin 1234 -O", true, "Using slot 0"},
        {"--login --pin 0000 -O", false, "rv = CKR_PIN_INCORRECT"},
        {"-L", true, "user PIN count low"},
        {"--login --pin 0000 -O", false, "rv = CKR_PIN_INCORRECT"},
        {"-L", true, "final user PIN try"},
        {"--login --pin 0000 -O", false, "rv = CKR_PIN_LOCKED"},
        {"-L", true, "user PIN locked"},
        {"--login --pin 1234 -O", false, "rv = CKR_PIN_LOCKED"},
        {"--init-pin --login --so-pin 87654321 --new-pin 1234", true, "User PIN successfully initialized"},
        {"-L", true, "token initialized, PIN initialized\n"},
        {"--login --login-type so --so-pin 87654321 --init-pin --new-pin 1234", true,
         "User PIN successfully initialized"},
        {"--login --pin 1234 -O", true, "Using slot 0"},
        {"--change-pin --pin 1234 --new-pin 5678", true, "PIN successfully changed"},
        {"--login --pin 5678 -O", true, "Using slot 0"},
        {"--login --pin 1234 -O", false, "rv = CKR_PIN_INCORRECT"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.arguments);
        int status = 0;
        const std::string output = RunPkcs11Tool(step.arguments, status);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status) == 0, step.succeeds) << output;
        EXPECT_NE(output.find(step.shows), std::string::npos) << "missing \"" << step.shows << "\" in:\n"
                                                              << output;
    }
    int wrapped = 0, plain = 0;
    for (const CardEmu::Bytes& apdu : token->ReceivedCommands())
    {
        if (apdu.size() < 2 || apdu[1] != 0x20 || (apdu[0] & 0x80) != 0)
            continue;
        ((apdu[0] & 0x0C) != 0 ? wrapped : plain) += 1;
    }
    EXPECT_GE(wrapped, 11);
    EXPECT_EQ(plain, 0);
}

bool Carries(const CardEmu::Bytes& apdu, const CardEmu::Bytes& part)
{
    return std::search(apdu.begin(), apdu.end(), part.begin(), part.end()) != apdu.end();
}

CardEmu::Bytes FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return CardEmu::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The private exponent of a DER private key; empty when it cannot be read.
CardEmu::Bytes PrivateExponent(const CardEmu::Bytes& der)
{
    const unsigned char* at = der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size()));
    BIGNUM* d = nullptr;
    CardEmu::Bytes out;
    if (key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1)
    {
        out.resize(static_cast<std::size_t>(BN_num_bytes(d)));
        BN_bn2bin(d, out.data());
    }
    BN_clear_free(d);
    EVP_PKEY_free(key);
    return out;
}

// With secure messaging offered, what the channel carries goes enciphered: no
// command the card receives holds the PIN or a private key imported through
// the key import buffer, and the card still gets both right (the login works,
// the imported key signs).
TEST_F(Pkcs11Tool, TheSecureChannelCarriesNoPinAndNoPrivateKeyInTheClear)
{
    const auto token = SecuredDemoToken();
    ASSERT_TRUE(token);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
    char pattern[] = "/tmp/dvsm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    int status = 0;
    std::string output = tooltest::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                                              "-outform DER -out " +
                                                  dir +
                                                  "/key.der 2>&1 && "
                                                  "openssl pkey -inform DER -in " +
                                                  dir + "/key.der -pubout -out " + dir +
                                                  "/pub.pem 2>&1 && "
                                                  "printf 'signed through the channel' > " +
                                                  dir + "/message",
                                              status);
    ASSERT_EQ(status, 0) << output;
    const CardEmu::Bytes exponent = PrivateExponent(FileBytes(dir + "/key.der"));
    ASSERT_GE(exponent.size(), 128u);

    const struct
    {
        std::string arguments;
        const char* shows;
    } steps[] = {
        {"--login --pin 1234 -O", "Using slot 0"},
        {"--login --pin 1234 --write-object " + dir + "/key.der --type privkey --id 46 --label imported",
         "Created private key"},
        {"--login --pin 1234 --sign --id 46 -m SHA256-RSA-PKCS --input-file " + dir +
             "/message --output-file " + dir + "/signature",
         "Using signature algorithm SHA256-RSA-PKCS"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.arguments);
        output = RunPkcs11Tool(step.arguments, status);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_NE(output.find(step.shows), std::string::npos) << "missing \"" << step.shows << "\" in:\n"
                                                              << output;
    }
    output = tooltest::RunCommand("openssl dgst -sha256 -verify " + dir + "/pub.pem -signature " + dir +
                                      "/signature " + dir + "/message 2>&1",
                                  status);
    EXPECT_NE(output.find("Verified OK"), std::string::npos) << output;
    std::filesystem::remove_all(dir);

    const CardEmu::Bytes pin = {0x31, 0x32, 0x33, 0x34};
    int wrappedVerify = 0, wrappedImport = 0;
    for (const CardEmu::Bytes& apdu : token->ReceivedCommands())
    {
        SCOPED_TRACE(CardEmu::ToHex(apdu, ' '));
        EXPECT_FALSE(Carries(apdu, pin));
        for (std::size_t at = 0; at + 16 <= exponent.size(); at += 16)
            EXPECT_FALSE(Carries(apdu, CardEmu::Bytes(exponent.begin() + at, exponent.begin() + at + 16)))
                << "private exponent bytes " << at;
        if (apdu.size() > 5 && (apdu[0] & 0x0C) != 0 && (apdu[0] & 0x80) == 0)
        {
            wrappedVerify += apdu[1] == 0x20;
            wrappedImport += apdu[1] == 0xD6 && apdu[2] == 0x89;
        }
    }
    EXPECT_GE(wrappedVerify, 3);
    EXPECT_GE(wrappedImport, 1);
}

// Threads that initialise the module at once, without arguments (IN) and with
// OS locking (IL), while the main thread lists the slots: every thread ends
// with CKR_OK, nothing crashes. (Scripts that go on to query the module
// outlast pkcs11-tool's first look at its threads, after which it sleeps 30 s.)
TEST_F(Pkcs11Tool, TestThreadsRunWithoutACrash)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(1));
    int status = 0;
    const std::string output =
        RunPkcs11Tool("-L --test-threads IN --test-threads IL --test-threads IL --test-threads IN", status);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("test_threads all threads have ended with CKR_OK"), std::string::npos) << output;
    EXPECT_NE(output.find("Slot 1 (0xcd02): " + ReaderName(1)), std::string::npos) << output;
}
} // namespace
