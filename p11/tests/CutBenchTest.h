// What the tests of writes cut short on the emulator program's cards share: a card of a family in
// the first reader from a state file, put in with a fault ("--pull-after N", "--refuse-write N")
// and back as the fault left it; one load of the module as one process of a user sees it.
#pragma once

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

namespace cutbench
{
inline const bool cutBenchRegistry = moduletest::UsePrivateRegistry(nullptr);

using Bytes = std::vector<unsigned char>;

// A self-signed certificate of a 512-bit key for that common name, DER (small: the Java Card v1
// cards' certificate space is); empty when OpenSSL fails.
inline Bytes Certificate(const std::string& name, long serial)
{
    EVP_PKEY* key = EVP_RSA_gen(512);
    X509* cert = X509_new();
    Bytes der;
    if (key && cert)
    {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Cut Writes"), -1, -1, 0);
        X509_set_issuer_name(cert, subject);
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) > 0)
        {
            unsigned char* out = nullptr;
            const int n = i2d_X509(cert, &out);
            if (n > 0)
                der.assign(out, out + n);
            OPENSSL_free(out);
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

// One load of the module with a read-write session on the card's token, logged in unless asked not
// to (a process that only reads, as a browser does): what one process of a user sees.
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
        const std::string pin = "1234";
        const CK_RV rv = f->C_Login(
            session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str())), pin.size());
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
    // The attribute's value; nullopt when the module does not give it.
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
    // The first object of the class with that ID; CK_INVALID_HANDLE when there is none.
    CK_OBJECT_HANDLE ById(CK_OBJECT_CLASS cls, const Bytes& id)
    {
        for (CK_OBJECT_HANDLE h : Find(cls))
            if (Attribute(h, CKA_ID) == id)
                return h;
        return CK_INVALID_HANDLE;
    }
    CK_RV Create(std::vector<CK_ATTRIBUTE> t)
    {
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        return f->C_CreateObject(session, t.data(), t.size(), &h);
    }
    CK_RV CreateData(const std::string& label, Bytes value)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        std::string text = label;
        return Create({{CKA_CLASS, &cls, sizeof cls},
                       {CKA_TOKEN, &yes, sizeof yes},
                       {CKA_PRIVATE, &no, sizeof no},
                       {CKA_LABEL, text.data(), text.size()},
                       {CKA_VALUE, value.data(), value.size()}});
    }
    CK_RV CreateCertificate(const std::string& label, Bytes id, Bytes der)
    {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        std::string text = label;
        return Create({{CKA_CLASS, &cls, sizeof cls},
                       {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                       {CKA_TOKEN, &yes, sizeof yes},
                       {CKA_LABEL, text.data(), text.size()},
                       {CKA_ID, id.data(), id.size()},
                       {CKA_VALUE, der.data(), der.size()}});
    }
    CK_RV SetLabel(CK_OBJECT_HANDLE h, const std::string& label)
    {
        return SetLabel(h, Bytes(label.begin(), label.end()));
    }
    // Bytes: a label of any length, not only text.
    CK_RV SetLabel(CK_OBJECT_HANDLE h, Bytes label)
    {
        CK_ATTRIBUTE t{CKA_LABEL, label.data(), label.size()};
        return f->C_SetAttributeValue(session, h, &t, 1);
    }
    CK_RV GenerateKeyPair(const std::string& label, Bytes id)
    {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        std::string text = label;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_LABEL, text.data(), text.size()},
                              {CKA_ID, id.data(), id.size()}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_SIGN, &yes, sizeof yes},
                               {CKA_LABEL, text.data(), text.size()},
                               {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
        return f->C_GenerateKeyPair(session, &m, pub, 5, priv, 5, &hPub, &hPriv);
    }
    // The signature of the private key with that ID over message; empty when it does not sign.
    Bytes SignWith(const Bytes& id, const std::string& message)
    {
        const CK_OBJECT_HANDLE key = ById(CKO_PRIVATE_KEY, id);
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

inline std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b)
        out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Whether the signature over message (RSA with SHA-256) verifies with the public key of the DER
// certificate.
inline bool VerifiesWith(const Bytes& certificate, const std::string& message, const Bytes& signature)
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

// Every data object and certificate, by class and whole value, to its label.
using Listing = std::map<std::string, std::string>;

inline Listing List(Token& token)
{
    Listing out;
    for (CK_OBJECT_CLASS cls : {CKO_DATA, CKO_CERTIFICATE})
        for (CK_OBJECT_HANDLE h : token.Find(cls))
        {
            const std::string name =
                std::to_string(cls) + "/" + Hex(token.Attribute(h, CKA_VALUE).value_or(Bytes{'?', '?'}));
            const Bytes label = token.Attribute(h, CKA_LABEL).value_or(Bytes{'?', '?'});
            out[out.count(name) ? name + "/again" : name] = std::string(label.begin(), label.end());
        }
    return out;
}

// A card of the family (empty: the Java Card v2 demo token) in reader 0, its contents kept in the
// test's own state file, and a HOME of the test's own for the certificate cache.
class CutBenchTest : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(cutBenchRegistry);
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

    // The card from the state file in reader 0, with a fault when given.
    void CardIn(const std::string& fault = std::string(), int n = 0)
    {
        std::vector<std::string> args = {DUNVALE_CARDEMU_PROGRAM, "--reader", "0", "--state", State()};
        if (*family)
            args.insert(args.end(), {"--family", family});
        else
            args.insert(args.end(), {"--jc2", "--pkcs15"});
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
    // The card as it is now kept as the base that each cut starts from.
    void KeepBase()
    {
        std::filesystem::copy_file(State(), Base(), std::filesystem::copy_options::overwrite_existing);
    }
    void FromBase()
    {
        std::filesystem::copy_file(Base(), State(), std::filesystem::copy_options::overwrite_existing);
    }

    const char* family = "";
    std::unique_ptr<certtest::CHome> home;
    std::unique_ptr<CardEmu::Bench::EmulatorProgram> card;
    std::optional<unsigned> events;
};
// A card of the row's family (empty: the demo token) in reader 0, put in before each test.
class FamilyCardTest : public CutBenchTest, public ::testing::WithParamInterface<const char*>
{
  protected:
    void SetUp() override
    {
        CutBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        family = GetParam();
        ASSERT_NO_FATAL_FAILURE(CardIn());
    }
};

// The row's name: the family, "demo" for the demo token, '-' as '_'.
inline std::string FamilyName(const ::testing::TestParamInfo<const char*>& info)
{
    std::string name = *info.param ? info.param : "demo";
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}
} // namespace cutbench
