// Labels too long for their DER element on the demo token and NORVApas: set on private key 45 and its
// certificate, or given to a new certificate and a new private key, they are refused and nothing
// reaches the card (its state file is as it was); the objects keep their labels in this process and
// in the next, and key 45 still signs there.
#include "CertTestHome.h"
#include "ModuleTestSupport.h"
#include "cardemu/bench/EmulatorProgram.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace module_longlabels_pcsc_test
{
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

using Bytes = std::vector<unsigned char>;

const Bytes kId45{0x45};
const size_t kLengths[] = {65535, 65536, 70000};

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool VerifiesWith(const Bytes& certificate, const std::string& message, const Bytes& signature)
{
    const unsigned char* p = certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    EVP_PKEY* key = cert ? X509_get_pubkey(cert) : nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        key && ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

// The eight RSA components of a new 1024-bit key, big-endian, in the order of the PKCS#11 attributes.
std::vector<Bytes> RsaComponents()
{
    static const char* const names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<Bytes> out;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    for (const char* name : names)
    {
        BIGNUM* bn = nullptr;
        if (!key || EVP_PKEY_get_bn_param(key, name, &bn) != 1)
            break;
        Bytes value(BN_num_bytes(bn));
        BN_bn2bin(bn, value.data());
        BN_free(bn);
        out.push_back(value);
    }
    EVP_PKEY_free(key);
    return out;
}

// One load of the module, logged in on the demo token: what one process sees.
class Token
{
  public:
    Token()
    {
        f = module.list;
        if (!f || f->C_Initialize(nullptr) != CKR_OK)
            return;
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0)
            return;
        if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK)
            return;
        std::string pin = "1234";
        const CK_RV rv =
            f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        ready = rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
    }
    ~Token()
    {
        if (f)
            f->C_Finalize(nullptr);
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls)
    {
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
        std::vector<CK_OBJECT_HANDLE> out;
        if (f->C_FindObjectsInit(session, &t, 1) != CKR_OK)
            return out;
        CK_OBJECT_HANDLE h[64];
        CK_ULONG n = 0;
        if (f->C_FindObjects(session, h, 64, &n) == CKR_OK)
            out.assign(h, h + n);
        f->C_FindObjectsFinal(session);
        return out;
    }
    std::optional<Bytes> Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f->C_GetAttributeValue(session, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return std::nullopt;
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        if (f->C_GetAttributeValue(session, h, &a, 1) != CKR_OK)
            return std::nullopt;
        value.resize(a.ulValueLen);
        return value;
    }
    CK_OBJECT_HANDLE ById(CK_OBJECT_CLASS cls, const Bytes& id)
    {
        for (CK_OBJECT_HANDLE h : Find(cls))
            if (Attribute(h, CKA_ID) == id)
                return h;
        return CK_INVALID_HANDLE;
    }
    CK_RV SetLabel(CK_OBJECT_HANDLE h, Bytes label)
    {
        CK_ATTRIBUTE a{CKA_LABEL, label.data(), label.size()};
        return f->C_SetAttributeValue(session, h, &a, 1);
    }
    CK_RV Create(std::vector<CK_ATTRIBUTE> t)
    {
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        return f->C_CreateObject(session, t.data(), t.size(), &h);
    }
    Bytes SignWith45(const std::string& message)
    {
        const CK_OBJECT_HANDLE key = ById(CKO_PRIVATE_KEY, kId45);
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes signature(512);
        CK_ULONG n = signature.size();
        std::string data = message;
        if (key == CK_INVALID_HANDLE || f->C_SignInit(session, &m, key) != CKR_OK ||
            f->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), signature.data(),
                      &n) != CKR_OK)
            return {};
        signature.resize(n);
        return signature;
    }

    moduletest::Module module;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    bool ready = false;
};

class LongLabels : public CardEmu::Bench::PcscBenchTest, public ::testing::WithParamInterface<const char*>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        const std::string registryHome = std::getenv("DUNVALE_HOME");
        home = std::make_unique<certtest::CHome>();
        ASSERT_FALSE(home->Dir().empty());
        setenv("DUNVALE_HOME", registryHome.c_str(), 1);
        state = home->Dir() + "/state.txt";
        std::vector<std::string> args = {DUNVALE_CARDEMU_PROGRAM, "--reader", "0", "--state", state};
        if (*GetParam())
            args.insert(args.end(), {"--family", GetParam()});
        else
            args.insert(args.end(), {"--jc2", "--pkcs15"});
        card = std::make_unique<CardEmu::Bench::EmulatorProgram>(args);
        ASSERT_NE(card->Line().find("card inserted"), std::string::npos);
        events = Pcsc().WaitForCardEvents(ReaderName(0), true, std::nullopt);
        ASSERT_TRUE(events);
    }
    void TearDown() override
    {
        if (card)
        {
            card->Stop();
            card.reset();
            EXPECT_TRUE(Pcsc().WaitForCardEvents(ReaderName(0), false, events));
        }
        PcscBenchTest::TearDown();
        home.reset();
    }

    std::string state;
    std::unique_ptr<certtest::CHome> home;
    std::unique_ptr<CardEmu::Bench::EmulatorProgram> card;
    std::optional<unsigned> events;
};

TEST_P(LongLabels, ALabelTooLongForItsElementIsRefusedAndNothingIsWritten)
{
    Bytes keyLabel, certLabel, certValue;
    size_t objects = 0;
    {
        Token token;
        ASSERT_TRUE(token.ready);
        const CK_OBJECT_HANDLE key = token.ById(CKO_PRIVATE_KEY, kId45);
        const CK_OBJECT_HANDLE cert = token.ById(CKO_CERTIFICATE, kId45);
        ASSERT_NE(key, CK_INVALID_HANDLE);
        ASSERT_NE(cert, CK_INVALID_HANDLE);
        keyLabel = token.Attribute(key, CKA_LABEL).value_or(Bytes{});
        certLabel = token.Attribute(cert, CKA_LABEL).value_or(Bytes{});
        certValue = token.Attribute(cert, CKA_VALUE).value_or(Bytes{});
        ASSERT_FALSE(certValue.empty());
        // The module's first write (the stamp of a new process) is not what is looked at.
        ASSERT_EQ(token.SetLabel(cert, certLabel), CKR_OK);
        for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_DATA})
            objects += token.Find(cls).size();
        const std::string before = FileText(state);
        ASSERT_FALSE(before.empty());

        const std::vector<Bytes> rsa = RsaComponents();
        ASSERT_EQ(rsa.size(), 8u);
        for (size_t length : kLengths)
        {
            const std::string when = std::to_string(length) + " bytes";
            Bytes label(length, 'L');
            EXPECT_EQ(token.SetLabel(key, label), CKR_ATTRIBUTE_VALUE_INVALID) << when << ", private key 45";
            EXPECT_EQ(token.SetLabel(cert, label), CKR_ATTRIBUTE_VALUE_INVALID) << when << ", certificate 45";
            EXPECT_EQ(token.Attribute(key, CKA_LABEL), keyLabel) << when;
            EXPECT_EQ(token.Attribute(cert, CKA_LABEL), certLabel) << when;

            CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE x509 = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            Bytes id{0x47};
            EXPECT_EQ(token.Create({{CKA_CLASS, &certClass, sizeof certClass},
                                    {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_LABEL, label.data(), label.size()},
                                    {CKA_ID, id.data(), id.size()},
                                    {CKA_VALUE, certValue.data(), certValue.size()}}),
                      CKR_ATTRIBUTE_VALUE_INVALID)
                << when << ", new certificate";

            CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
            CK_KEY_TYPE rsaType = CKK_RSA;
            std::vector<CK_ATTRIBUTE> key{{CKA_CLASS, &keyClass, sizeof keyClass},
                                          {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                                          {CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_PRIVATE, &yes, sizeof yes},
                                          {CKA_SIGN, &yes, sizeof yes},
                                          {CKA_LABEL, label.data(), label.size()},
                                          {CKA_ID, id.data(), id.size()}};
            const CK_ATTRIBUTE_TYPE parts[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                               CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                               CKA_EXPONENT_2, CKA_COEFFICIENT};
            std::vector<Bytes> values = rsa;
            for (size_t i = 0; i < 8; ++i)
                key.push_back({parts[i], values[i].data(), values[i].size()});
            EXPECT_EQ(token.Create(key), CKR_ATTRIBUTE_VALUE_INVALID) << when << ", new private key";

            EXPECT_TRUE(FileText(state) == before) << when << ": the card changed";
        }
    }
    // The next process finds everything as it was, and key 45 signs.
    Token token;
    ASSERT_TRUE(token.ready);
    const CK_OBJECT_HANDLE key = token.ById(CKO_PRIVATE_KEY, kId45);
    const CK_OBJECT_HANDLE cert = token.ById(CKO_CERTIFICATE, kId45);
    ASSERT_NE(key, CK_INVALID_HANDLE);
    ASSERT_NE(cert, CK_INVALID_HANDLE);
    EXPECT_EQ(token.Attribute(key, CKA_LABEL), keyLabel);
    EXPECT_EQ(token.Attribute(cert, CKA_LABEL), certLabel);
    size_t now = 0;
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_DATA})
        now += token.Find(cls).size();
    EXPECT_EQ(now, objects);
    const std::string message = "signed after labels too long";
    EXPECT_TRUE(VerifiesWith(certValue, message, token.SignWith45(message)));
}

INSTANTIATE_TEST_SUITE_P(Cards, LongLabels, ::testing::Values("", "norvapas"),
                         [](const ::testing::TestParamInfo<const char*>& info)
                         { return std::string(*info.param ? info.param : "demo"); });

} // namespace module_longlabels_pcsc_test
