// A key pair generated on a token, the card pulled after each write of the generation. Put back and
// read by a new load of the module (as by the next process, one that only reads included), nothing
// is listed that is not whole: every key has its ID and modulus, key 45 signs, the certificate and
// data object keep their values. The generation made again then gives one pair.
#include "CertTestHome.h"
#include "ModuleTestSupport.h"
#include "cardemu/bench/EmulatorProgram.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace module_cutkeygen_pcsc_test
{
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);

using Bytes = std::vector<unsigned char>;

const Bytes kNewId{0x91};

std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b)
        out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Whether the signature over message verifies with the public key of the DER certificate.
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

// One load of the module with a read-write session on the card's token, logged in when asked: what
// one process of a user sees.
class Token
{
  public:
    explicit Token(bool login = true)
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
        if (!login)
        {
            ready = true;
            return;
        }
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
    CK_RV GenerateKeyPair()
    {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        Bytes id = kNewId;
        std::string label = "cut generation";
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_LABEL, label.data(), label.size()},
                              {CKA_ID, id.data(), id.size()}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_SIGN, &yes, sizeof yes},
                               {CKA_LABEL, label.data(), label.size()},
                               {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
        return f->C_GenerateKeyPair(session, &m, pub, 5, priv, 5, &hPub, &hPriv);
    }
    // The signature of private key 45 over message; empty when it does not sign.
    Bytes SignWith45(const std::string& message)
    {
        const CK_OBJECT_HANDLE key = ById(CKO_PRIVATE_KEY, Bytes{0x45});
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

class CutKeyGeneration : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        // The certificate cache follows HOME: the test's own goes here; the registry stays private.
        const std::string registryHome = std::getenv("DUNVALE_HOME");
        home = std::make_unique<certtest::CHome>();
        ASSERT_FALSE(home->Dir().empty());
        setenv("DUNVALE_HOME", registryHome.c_str(), 1);
    }
    void TearDown() override
    {
        if (card)
            CardOut();
        PcscBenchTest::TearDown();
        home.reset();
    }

    std::string State() const { return home->Dir() + "/state.txt"; }
    std::string Base() const { return home->Dir() + "/base.txt"; }

    void CardIn(const std::string& fault = std::string(), int n = 0)
    {
        std::vector<std::string> args = {
            DUNVALE_CARDEMU_PROGRAM, "--reader", "0", "--state", State(), "--jc2", "--pkcs15"};
        if (!fault.empty())
            args.insert(args.end(), {fault, std::to_string(n)});
        card = std::make_unique<CardEmu::Bench::EmulatorProgram>(args);
        ASSERT_NE(card->Line().find("card inserted"), std::string::npos);
        events = Pcsc().WaitForCardEvents(ReaderName(0), true, std::nullopt);
        ASSERT_TRUE(events);
    }
    // Out, once pcscd has counted it out; whether it was pulled by its fault.
    bool CardOut()
    {
        const std::string said = card->Stop();
        card.reset();
        EXPECT_TRUE(Pcsc().WaitForCardEvents(ReaderName(0), false, events));
        events.reset();
        return said.find("card pulled") != std::string::npos;
    }

    // The values of the token's certificates and data objects by label.
    static std::map<std::string, Bytes> Values(Token& token)
    {
        std::map<std::string, Bytes> out;
        for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_DATA})
            for (CK_OBJECT_HANDLE h : token.Find(cls))
                out[std::to_string(cls) + "/" + Hex(token.Attribute(h, CKA_LABEL).value_or(Bytes{}))] =
                    token.Attribute(h, CKA_VALUE).value_or(Bytes{'?'});
        return out;
    }

    // What a process sees: no key without its ID or modulus, the other objects as they were, and
    // (logged in) key 45 signing so that its certificate verifies.
    void ExpectNothingHollow(Token& token, bool loggedIn, const std::string& when)
    {
        for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
            for (CK_OBJECT_HANDLE h : token.Find(cls))
            {
                const Bytes id = token.Attribute(h, CKA_ID).value_or(Bytes{});
                EXPECT_FALSE(id.empty()) << when << ": a key of class " << cls << " without an ID";
                EXPECT_FALSE(token.Attribute(h, CKA_MODULUS).value_or(Bytes{}).empty())
                    << when << ": key " << Hex(id) << " of class " << cls << " without a modulus";
            }
        EXPECT_EQ(Values(token), values) << when;
        if (!loggedIn)
            return;
        const std::string message = "signed after a cut generation";
        const Bytes signature = token.SignWith45(message);
        const CK_OBJECT_HANDLE cert = token.ById(CKO_CERTIFICATE, Bytes{0x45});
        ASSERT_NE(cert, CK_INVALID_HANDLE) << when;
        EXPECT_TRUE(VerifiesWith(token.Attribute(cert, CKA_VALUE).value_or(Bytes{}), message, signature))
            << when << ": key 45 does not sign";
    }

    std::map<std::string, Bytes> values;
    std::unique_ptr<certtest::CHome> home;
    std::unique_ptr<CardEmu::Bench::EmulatorProgram> card;
    std::optional<unsigned> events;
};

// More writes than a generation makes, its clean-up before it included.
constexpr int kMostWrites = 30;

TEST_F(CutKeyGeneration, NothingHollowIsListedWhereverTheGenerationIsCutAndItsRetryMakesOnePair)
{
    std::filesystem::remove(State());
    ASSERT_NO_FATAL_FAILURE(CardIn());
    {
        Token token;
        ASSERT_TRUE(token.ready);
        values = Values(token);
        ASSERT_EQ(values.size(), 2u);
    }
    CardOut();
    std::filesystem::copy_file(State(), Base(), std::filesystem::copy_options::overwrite_existing);

    int cuts = 0;
    for (int n = 1; n <= kMostWrites && !HasFatalFailure(); ++n)
    {
        const std::string when = "pulled after write " + std::to_string(n);
        SCOPED_TRACE(when);
        std::filesystem::copy_file(Base(), State(), std::filesystem::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(CardIn("--pull-after", n));
        CK_RV generated = CKR_GENERAL_ERROR;
        {
            Token token;
            ASSERT_TRUE(token.ready);
            generated = token.GenerateKeyPair();
        }
        // The first N that finds the generation done ends the sweep.
        if (!CardOut())
        {
            EXPECT_EQ(generated, CKR_OK);
            break;
        }
        EXPECT_NE(generated, CKR_OK) << when;
        cuts = n;
        ASSERT_NO_FATAL_FAILURE(CardIn());
        {
            // A process that only reads, as a browser does, and one logged in.
            Token reader(false);
            ASSERT_TRUE(reader.ready);
            ExpectNothingHollow(reader, false, when + ", a reader");
        }
        {
            Token token;
            ASSERT_TRUE(token.ready);
            ExpectNothingHollow(token, true, when + ", logged in");
            // A cut after the generation's last write leaves the pair whole: the user made again only
            // what is not listed.
            const bool listed = token.ById(CKO_PUBLIC_KEY, kNewId) != CK_INVALID_HANDLE;
            EXPECT_EQ(listed, token.ById(CKO_PRIVATE_KEY, kNewId) != CK_INVALID_HANDLE) << when;
            if (!listed)
            {
                EXPECT_EQ(token.GenerateKeyPair(), CKR_OK);
            }
        }
        {
            Token token;
            ASSERT_TRUE(token.ready);
            ExpectNothingHollow(token, true, when + ", after the retry");
            int pairs[2] = {0, 0};
            for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
                for (CK_OBJECT_HANDLE h : token.Find(cls))
                    if (token.Attribute(h, CKA_ID) == kNewId)
                        ++pairs[cls == CKO_PRIVATE_KEY];
            EXPECT_EQ(pairs[0], 1) << when << ": public keys 91";
            EXPECT_EQ(pairs[1], 1) << when << ": private keys 91";
        }
        CardOut();
    }
    EXPECT_GT(cuts, 0);
    EXPECT_LT(cuts, kMostWrites);
}

// A key pair deleted in one process, private key first, as a program that found both deletes them:
// the public key, whose key the card took with its private half, still goes by the handle held, and
// the next process lists neither.
TEST_F(CutKeyGeneration, APairDeletedPrivateKeyFirstGoesWholeByTheHandlesHeld)
{
    std::filesystem::remove(State());
    ASSERT_NO_FATAL_FAILURE(CardIn());
    {
        Token token;
        ASSERT_TRUE(token.ready);
        const CK_OBJECT_HANDLE privateKey = token.ById(CKO_PRIVATE_KEY, Bytes{0x45});
        const CK_OBJECT_HANDLE publicKey = token.ById(CKO_PUBLIC_KEY, Bytes{0x45});
        ASSERT_NE(privateKey, CK_INVALID_HANDLE);
        ASSERT_NE(publicKey, CK_INVALID_HANDLE);
        EXPECT_EQ(token.f->C_DestroyObject(token.session, privateKey), CKR_OK);
        EXPECT_EQ(token.f->C_DestroyObject(token.session, publicKey), CKR_OK);
    }
    Token token;
    ASSERT_TRUE(token.ready);
    EXPECT_EQ(token.ById(CKO_PRIVATE_KEY, Bytes{0x45}), CK_INVALID_HANDLE);
    EXPECT_EQ(token.ById(CKO_PUBLIC_KEY, Bytes{0x45}), CK_INVALID_HANDLE);
}

} // namespace module_cutkeygen_pcsc_test
