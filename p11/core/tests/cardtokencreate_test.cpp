// Creating, changing and deleting the card token's objects over the emulated Java Card v2 demo
// token in process: what needs a login, what is refused before the card is touched, the
// protective attributes of private keys, the certificate cache, and every operation cut at each
// command that changes the card (refused, or the card pulled right after it and put back); and the
// PIN set on the card, whose date the AODF may refuse to take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "AppletStatement.h"
#include "CapiStoreTokenSlot.h"
#include "CardAttributeStorage.h"
#include "CardKeyFiles.h"
#include "CardTestSupport.h"
#include "CardTokenSlot.h"
#include "CardTokenTestSupport.h"
#include "CertTestHome.h"
#include "CredManBinding.h"
#include "EFDF.h"
#include "HostStatement.h"
#include "Data.h"
#include "DerCodec.h"
#include "Key.h"
#include "Mechanism.h"
#include "P15Application.h"
#include "PapCredential.h"
#include "PcscTestSupport.h"
#include "SmartcardLock.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/WriteFaults.h"

namespace
{
using CardEmu::Bytes;
using tokentest::ToBytes;

const char* const Reader = "Token Reader 0";
const CK_BBOOL Yes = CK_TRUE;
const CK_BBOOL No = CK_FALSE;

std::string Text(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

std::string Value(CPkcs11Object& object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (object.GetAttributeValueRef(&a, 1) != CKR_OK || !a.pValue)
        return {};
    return Text(a.pValue, a.ulValueLen);
}

// An RSA key made by OpenSSL: its components as big-endian bytes.
struct RsaKey
{
    std::string n, e, d, p, q, dp, dq, qi;
};

std::string Component(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn))
        return {};
    std::string out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

RsaKey MakeRsaKey(unsigned bits)
{
    RsaKey k;
    EVP_PKEY* key = EVP_RSA_gen(bits);
    if (!key)
        return k;
    k.n = Component(key, OSSL_PKEY_PARAM_RSA_N);
    k.e = Component(key, OSSL_PKEY_PARAM_RSA_E);
    k.d = Component(key, OSSL_PKEY_PARAM_RSA_D);
    k.p = Component(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    k.q = Component(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    k.dp = Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    k.dq = Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    k.qi = Component(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    EVP_PKEY_free(key);
    return k;
}

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    return TemplateEntry(type, value.data(), value.size());
}

// What one run of an operation leaves on the card, as a later run of the library sees it.
using ObjectSet = std::multiset<std::string>;

class CardTokenCreate : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        home = std::make_unique<certtest::CHome>();
        ASSERT_TRUE(LoadCredMan(nullptr));
        emulator = std::make_shared<transporttest::EmulatorLink>();
        previous = CTransportLink::ReplaceDefault(emulator);
    }
    void TearDown() override
    {
        EndRun();
        CTransportLink::ReplaceDefault(previous);
        home.reset();
    }

    void NewToken()
    {
        EndRun();
        token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                      ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options(), false,
                                      nullptr, 1024);
        emulator->Insert(Reader, token);
    }
    // A run of the library: its own card object, application and slot, the token recognised.
    void NewRun()
    {
        EndRun();
        card = std::make_unique<Prynn23Card::CPrynn23Smartcard>(&delegate, 0);
        application = std::make_unique<CP15Application>(card.get());
        slot = std::make_unique<CCardTokenSlot>(application.get(), true);
        ASSERT_TRUE(tokentest::RecognisedWithin(*slot));
        ASSERT_TRUE(slot->IsTokenOperational());
    }
    void EndRun()
    {
        emulator->SetResponder({});
        slot.reset();
        application.reset();
        card.reset();
    }
    void Login(std::string pin = "1234")
    {
        ASSERT_EQ(CKR_OK, slot->LoginUser(reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()));
        ASSERT_TRUE(slot->IsTokenLoggedIn());
    }
    void LoginSO()
    {
        std::string pin = "87654321";
        ASSERT_EQ(CKR_OK, slot->LoginSO(reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()));
    }
    // Every UPDATE BINARY into the file (by its short identifier, or selected) is refused.
    void RefuseWritesInto(std::uint16_t fid, std::uint8_t sfi)
    {
        auto current = std::make_shared<std::uint16_t>(0);
        emulator->SetResponder(
            [current, fid, sfi](const Bytes& apdu) -> std::optional<Bytes>
            {
                if (apdu.size() > 6 && apdu[1] == 0xA4 && apdu[4] == 2)
                    *current = static_cast<std::uint16_t>(apdu[5] << 8 | apdu[6]);
                if (apdu[1] == 0xD6 && (apdu[2] == (0x80 | sfi) || (apdu[2] < 0x80 && *current == fid)))
                    return Bytes{0x65, 0x81};
                return std::nullopt;
            });
    }

    // Counts the commands that change what the card stores; the test passes each through,
    // refuses it, or pulls the card right after it.
    void WatchWrites(std::function<std::optional<Bytes>(size_t n, const Bytes& apdu)> decide = {})
    {
        writes = 0;
        emulator->SetResponder(
            [this, decide](const Bytes& apdu) -> std::optional<Bytes>
            {
                if (!CardEmu::ChangesStoredContents(apdu))
                    return std::nullopt;
                ++writes;
                return decide ? decide(writes, apdu) : std::nullopt;
            });
    }

    std::vector<CPkcs11Object*> Objects(CK_OBJECT_CLASS objectClass = DV_UNKNOWN_VALUE)
    {
        std::vector<CPkcs11Object*> out;
        if (CPkcs11Object* first = slot->FirstObject())
        {
            CPkcs11Object* o = first;
            do
            {
                if (objectClass == DV_UNKNOWN_VALUE || o->GetObjectClass() == objectClass)
                    out.push_back(o);
                o = o->Next();
            } while (o != first);
        }
        return out;
    }
    CPkcs11Object* ObjectLabelled(const std::string& label)
    {
        for (CPkcs11Object* o : Objects())
            if (Value(*o, CKA_LABEL) == label)
                return o;
        return nullptr;
    }
    // Every token object of the card after a login, by class, label and iD; every directory
    // decodes to its end (false otherwise).
    bool CardObjects(ObjectSet& objects)
    {
        slot->LoadTokenObjects(DV_UNKNOWN_VALUE, true);
        objects.clear();
        for (CPkcs11Object* o : Objects())
        {
            const CK_OBJECT_CLASS c = o->GetObjectClass();
            if (c == CKO_DATA || c == CKO_CERTIFICATE || c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY ||
                c == CKO_SECRET_KEY)
                objects.insert(std::to_string(c) + "/" + Value(*o, CKA_LABEL) + "/" + Value(*o, CKA_ID));
        }
        CEFDF* directories[] = {application->GetPrivateKeysDF(), application->GetPublicKeysDF(),
                                application->GetCertificatesDF(), application->GetDataObjectsDF(),
                                application->GetAuthenticationObjectsDF()};
        for (CEFDF* d : directories)
        {
            d->Invalidate();
            TarskCard::CSmartcardLock lock(card.get(), false, true, false, slot->GetAuthenticator());
            if (!lock.OK() || !d->ReloadEntries())
                return false;
        }
        return true;
    }

    cardtest::TestDelegate delegate{Reader};
    std::unique_ptr<certtest::CHome> home;
    std::shared_ptr<transporttest::EmulatorLink> emulator;
    std::shared_ptr<CTransportLink> previous;
    std::shared_ptr<CardEmu::Card> token;
    std::unique_ptr<Prynn23Card::CPrynn23Smartcard> card;
    std::unique_ptr<CP15Application> application;
    std::unique_ptr<CCardTokenSlot> slot;
    size_t writes = 0;
};

// Templates the tests make objects from; their values live as long as the test.
struct Templates
{
    std::string label;
    std::string id;
    std::string value;
    std::string subject;
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ULONG bits = 1024;
    CK_BBOOL token = CK_TRUE;
    CK_BBOOL isPrivate = CK_FALSE;
    RsaKey key;

    std::vector<CK_ATTRIBUTE> Data()
    {
        objectClass = CKO_DATA;
        return {TemplateEntry(CKA_CLASS, &objectClass, sizeof objectClass),
                TemplateEntry(CKA_TOKEN, &token, 1), TemplateEntry(CKA_PRIVATE, &isPrivate, 1),
                Entry(CKA_LABEL, label), Entry(CKA_VALUE, value)};
    }
    std::vector<CK_ATTRIBUTE> Certificate(bool withType = true)
    {
        objectClass = CKO_CERTIFICATE;
        std::vector<CK_ATTRIBUTE> t{TemplateEntry(CKA_CLASS, &objectClass, sizeof objectClass),
                                    TemplateEntry(CKA_TOKEN, &token, 1),
                                    TemplateEntry(CKA_PRIVATE, &isPrivate, 1),
                                    Entry(CKA_LABEL, label),
                                    Entry(CKA_ID, id),
                                    Entry(CKA_VALUE, value)};
        if (withType)
            t.push_back(TemplateEntry(CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType));
        return t;
    }
    std::vector<CK_ATTRIBUTE> PublicKey()
    {
        return {TemplateEntry(CKA_TOKEN, &token, 1), TemplateEntry(CKA_MODULUS_BITS, &bits, sizeof bits),
                Entry(CKA_LABEL, label), Entry(CKA_ID, id)};
    }
    std::vector<CK_ATTRIBUTE> PrivateKey()
    {
        static const CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> t{TemplateEntry(CKA_TOKEN, &token, 1), TemplateEntry(CKA_PRIVATE, &yes, 1),
                                    TemplateEntry(CKA_SIGN, &yes, 1), Entry(CKA_LABEL, label),
                                    Entry(CKA_ID, id)};
        if (!subject.empty())
            t.push_back(Entry(CKA_SUBJECT, subject));
        return t;
    }
    std::vector<CK_ATTRIBUTE> ImportedPrivateKey()
    {
        objectClass = CKO_PRIVATE_KEY;
        std::vector<CK_ATTRIBUTE> t = PrivateKey();
        t.push_back(TemplateEntry(CKA_CLASS, &objectClass, sizeof objectClass));
        t.push_back(TemplateEntry(CKA_KEY_TYPE, &keyType, sizeof keyType));
        t.push_back(TemplateEntry(CKA_EXTRACTABLE, &Yes, 1));
        for (auto [type, part] : {std::pair{CKA_MODULUS, &key.n},
                                  {CKA_PUBLIC_EXPONENT, &key.e},
                                  {CKA_PRIVATE_EXPONENT, &key.d},
                                  {CKA_PRIME_1, &key.p},
                                  {CKA_PRIME_2, &key.q},
                                  {CKA_EXPONENT_1, &key.dp},
                                  {CKA_EXPONENT_2, &key.dq},
                                  {CKA_COEFFICIENT, &key.qi}})
            t.push_back(Entry(type, *part));
        return t;
    }
};

CK_RV CreateObject(CCardTokenSlot& slot, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* handle = nullptr)
{
    CK_OBJECT_HANDLE ignored = 0;
    return slot.CreateObject(1, DV_UNKNOWN_VALUE, DV_UNKNOWN_VALUE, t.data(), t.size(),
                             handle ? handle : &ignored);
}

// As C_GenerateKeyPair: the objects, then the key material on the card; a failure removes both.
CK_RV GenerateKeyPair(CCardTokenSlot& slot, Templates& t)
{
    std::vector<CK_ATTRIBUTE> pub = t.PublicKey(), priv = t.PrivateKey();
    CK_OBJECT_HANDLE hPublic = 0, hPrivate = 0;
    CK_RV rv =
        slot.CreateKeyPair(1, CKK_RSA, pub.data(), pub.size(), &hPublic, priv.data(), priv.size(), &hPrivate);
    if (rv != CKR_OK)
        return rv;
    CMechanism* generator = slot.CreateMechanismClone(CKM_RSA_PKCS_KEY_PAIR_GEN);
    rv = generator ? generator->SetOperation(CKF_GENERATE_KEY_PAIR) : CKR_MECHANISM_INVALID;
    if (rv == CKR_OK)
        rv = generator->GenerateKeyPair(slot.GetCryptokiObject(hPrivate), slot.GetCryptokiObject(hPublic));
    if (generator)
        slot.DestroyMechanismClone(generator);
    if (rv != CKR_OK)
    {
        slot.DestroyObject(hPrivate);
        slot.DestroyObject(hPublic);
    }
    return rv;
}
} // namespace

// Token objects belong to the logged-in user: without a login nothing is made and nothing is
// written; session objects need none.
TEST_F(CardTokenCreate, TokenObjectsNeedALoginAndWriteNothingWithout)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    Templates t;
    t.label = "no login";
    t.value = "value";
    const struct
    {
        const char* name;
        std::function<CK_RV()> make;
    } cases[] = {
        {"data object", [&] { return CreateObject(*slot, t.Data()); }},
        {"certificate", [&] { return CreateObject(*slot, t.Certificate()); }},
        {"key pair", [&] { return GenerateKeyPair(*slot, t); }},
        {"private key for an unwrap",
         [&]
         {
             std::vector<CK_ATTRIBUTE> p = t.PrivateKey();
             CK_OBJECT_HANDLE h = 0;
             return slot->CreatePrivateKey(1, CKK_RSA, p.data(), p.size(), &h);
         }},
    };
    const size_t before = Objects().size();
    WatchWrites();
    for (const auto& c : cases)
    {
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, c.make()) << c.name;
        EXPECT_EQ(0u, writes) << c.name;
        EXPECT_EQ(before, Objects().size()) << c.name;
    }
    t.token = CK_FALSE;
    for (const auto& c : cases)
        EXPECT_EQ(CKR_OK, c.make()) << c.name << " as a session object";
    EXPECT_EQ(0u, writes);
}

// Faults of the template are answered before anything is written.
TEST_F(CardTokenCreate, TemplateFaultsAreAnsweredBeforeTheCardIsTouched)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    const CK_ULONG zero = 0;
    const CK_OBJECT_CLASS vendorClass = CKO_VENDOR_DEFINED + 0x1234;
    const CK_KEY_TYPE dsa = CKK_DSA;
    Templates t;
    t.label = "fault";
    t.value = "value";
    const struct
    {
        const char* name;
        std::function<CK_RV()> make;
        CK_RV expected;
    } cases[] = {
        {"a certificate without CKA_CERTIFICATE_TYPE",
         [&] { return CreateObject(*slot, t.Certificate(false)); }, CKR_TEMPLATE_INCONSISTENT},
        {"a key pair of modulus bits 0",
         [&]
         {
             std::vector<CK_ATTRIBUTE> pub = t.PublicKey(), priv = t.PrivateKey();
             pub[1] = TemplateEntry(CKA_MODULUS_BITS, &zero, sizeof zero);
             CK_OBJECT_HANDLE a = 0, b = 0;
             return slot->CreateKeyPair(1, CKK_RSA, pub.data(), pub.size(), &a, priv.data(), priv.size(), &b);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"a key pair whose private template has a length without a value",
         [&]
         {
             std::vector<CK_ATTRIBUTE> pub = t.PublicKey(), priv = t.PrivateKey();
             priv.push_back(TemplateEntry(CKA_SUBJECT, nullptr, 4));
             CK_OBJECT_HANDLE a = 0, b = 0;
             return slot->CreateKeyPair(1, CKK_RSA, pub.data(), pub.size(), &a, priv.data(), priv.size(), &b);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a key pair of another key type",
         [&]
         {
             std::vector<CK_ATTRIBUTE> pub = t.PublicKey(), priv = t.PrivateKey();
             CK_OBJECT_HANDLE a = 0, b = 0;
             return slot->CreateKeyPair(1, CKK_DSA, pub.data(), pub.size(), &a, priv.data(), priv.size(), &b);
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"a public key of another key type",
         [&]
         {
             const CK_OBJECT_CLASS c = CKO_PUBLIC_KEY;
             return CreateObject(*slot,
                                 {TemplateEntry(CKA_CLASS, &c, sizeof c), TemplateEntry(CKA_TOKEN, &Yes, 1),
                                  TemplateEntry(CKA_KEY_TYPE, &dsa, sizeof dsa)});
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"a vendor class",
         [&]
         {
             return CreateObject(*slot, {TemplateEntry(CKA_CLASS, &vendorClass, sizeof vendorClass),
                                         TemplateEntry(CKA_TOKEN, &Yes, 1)});
         },
         CKR_TEMPLATE_INCONSISTENT},
    };
    const size_t before = Objects().size();
    WatchWrites();
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.expected, c.make()) << c.name;
        EXPECT_EQ(0u, writes) << c.name;
        EXPECT_EQ(before, Objects().size()) << c.name;
    }
}

TEST(ProtectiveAttributes, APrivateKeyIsProtectedAsItsOriginAndTheCardAllow)
{
    using Origin = CCardTokenSlot::KeyOrigin;
    // Template values: extractable, never extractable, local, sensitive, always sensitive.
    const std::vector<CK_ATTRIBUTE_TYPE> types{CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE, CKA_LOCAL,
                                               CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE};
    const struct
    {
        const char* name;
        Origin origin;
        bool cardWraps;
        std::string fromTemplateYes; // the values a template of all TRUE leaves
        std::string fromTemplateNo;  // and one of all FALSE
        std::string withoutTemplate; // and an empty one (the object's defaults)
    } cases[] = {
        {"generated", Origin::Generated, false, "01111", "01111", "01111"},
        {"generated, the card wraps keys", Origin::Generated, true, "10111", "01111", "01111"},
        {"imported", Origin::Imported, false, "00110", "00010", "00010"},
        {"imported, the card wraps keys", Origin::Imported, true, "10110", "00010", "10010"},
        {"made for an unwrap", Origin::ForUnwrap, false, "01011", "01011", "01011"},
        {"made for an unwrap, the card wraps keys", Origin::ForUnwrap, true, "01011", "01011", "01011"},
    };
    for (const auto& c : cases)
        for (int all : {CK_TRUE, CK_FALSE, -1})
        {
            CRSAPrivateKey key(0);
            const CK_BBOOL value = all == CK_TRUE ? CK_TRUE : CK_FALSE;
            std::vector<CK_ATTRIBUTE> t;
            for (CK_ATTRIBUTE_TYPE type : types)
                if (all >= 0)
                    t.push_back(TemplateEntry(type, &value, 1));
            ASSERT_EQ(CKR_OK, key.SetAttributeValue(t.data(), t.size(), false, false));
            ASSERT_EQ(CKR_OK, CCardTokenSlot::SetProtectiveAttributes(key, c.origin, c.cardWraps, all >= 0));
            std::string got;
            for (CK_ATTRIBUTE_TYPE type : types)
                got += key.GetAttributeBool(type, false) ? '1' : '0';
            EXPECT_EQ(all < 0 ? c.withoutTemplate
                      : all   ? c.fromTemplateYes
                              : c.fromTemplateNo,
                      got)
                << c.name;
        }
}

// A generated pair on the Java Card v2 token (which wraps keys on the card): the private key is
// local and always sensitive, the public one local; the pair signs on the card.
TEST_F(CardTokenCreate, AGeneratedPairIsTheCardsWithItsProtectiveAttributes)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    Templates t;
    t.label = "generated";
    t.id = "\x5a";
    // Free text, as the desktop program gives it, and not a DER name.
    t.subject = "ORDER-0001";
    ASSERT_EQ(CKR_OK, GenerateKeyPair(*slot, t));
    CPkcs11Object* pub = nullptr;
    CPkcs11Object* priv = nullptr;
    for (CPkcs11Object* o : Objects())
        if (Value(*o, CKA_LABEL) == "generated")
            (o->GetObjectClass() == CKO_PUBLIC_KEY ? pub : priv) = o;
    ASSERT_TRUE(pub && priv);
    EXPECT_TRUE(pub->IsStoredOnToken());
    EXPECT_TRUE(priv->IsStoredOnToken());
    EXPECT_TRUE(pub->IsLocal());
    EXPECT_TRUE(priv->IsLocal());
    EXPECT_TRUE(priv->IsSensitive());
    EXPECT_TRUE(priv->IsAlwaysSensitive());
    // The template says nothing of extraction: the key never leaves the card.
    EXPECT_FALSE(priv->GetAttributeBool(CKA_EXTRACTABLE, true));
    EXPECT_TRUE(priv->GetAttributeBool(CKA_NEVER_EXTRACTABLE, false));
    EXPECT_EQ(128u, Value(*pub, CKA_MODULUS).size());
    EXPECT_EQ(Value(*pub, CKA_MODULUS), Value(*priv, CKA_MODULUS));

    EXPECT_EQ("ORDER-0001", Value(*priv, CKA_SUBJECT));
    // The next run finds both, with the card's modulus, and every directory still decodes.
    const std::string modulus = Value(*pub, CKA_MODULUS);
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    ObjectSet objects;
    EXPECT_TRUE(CardObjects(objects));
    size_t found = 0;
    for (CPkcs11Object* o : Objects())
        if (Value(*o, CKA_LABEL) == "generated")
        {
            ++found;
            EXPECT_EQ(modulus, Value(*o, CKA_MODULUS));
            EXPECT_EQ("\x5a", Value(*o, CKA_ID));
            if (o->GetObjectClass() == CKO_PRIVATE_KEY)
            {
                EXPECT_FALSE(o->GetAttributeBool(CKA_EXTRACTABLE, true));
                EXPECT_TRUE(o->GetAttributeBool(CKA_NEVER_EXTRACTABLE, false));
            }
        }
    EXPECT_EQ(2u, found);
}

// Deleting or changing a private token object, or deleting a secret key, is the logged-in
// user's: without the login the card is not asked and the object stays as it was.
TEST_F(CardTokenCreate, DeletingOrChangingPrivateObjectsNeedsTheLogin)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    auto stored = [&](std::unique_ptr<CPkcs11Object> o, bool isPrivate)
    {
        o->SetTokenObject(true);
        o->SetAttributeBool(CKA_PRIVATE, isPrivate);
        o->SetTokenRef(1, 1);
        o->SetStoredOnToken(true);
        o->SetAttributeStorage(std::make_unique<CCardAttributeStorage>(*o, true, slot->GetAuthenticator(),
                                                                       application.get(), slot.get()));
        return o;
    };
    auto data = stored(std::make_unique<CData>(0), true);
    auto secret = stored(std::make_unique<CSecretKey>(0, CKK_DES3), false);
    auto privateKey = stored(std::make_unique<CRSAPrivateKey>(0), true);
    WatchWrites();
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, slot->DestroyTokenObject(data.get()));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, slot->DestroyTokenObject(secret.get()));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, slot->DestroyTokenObject(privateKey.get()));
    const std::string label = "changed";
    const CK_ATTRIBUTE change[] = {Entry(CKA_LABEL, label)};
    const std::string before = Value(*privateKey, CKA_LABEL);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, privateKey->SetAttributeValueViaStorage(change, 1));
    EXPECT_EQ(before, Value(*privateKey, CKA_LABEL));
    EXPECT_EQ(0u, writes);
}

namespace
{
// A self-signed certificate from openssl req; empty when it could not be made.
std::string MakeCertificate(const std::string& dir, const std::string& name)
{
    const std::string der = dir + "/" + name + ".der";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/" + name +
        ".key -subj /CN=" + name + " -outform DER -out " + der + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return {};
    std::ifstream in(der, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t InCache(const std::string& value)
{
    CCapiStoreTokenSlot cache;
    const CK_OBJECT_CLASS c = CKO_CERTIFICATE;
    const CK_ATTRIBUTE search[] = {TemplateEntry(CKA_CLASS, &c, sizeof c), Entry(CKA_VALUE, value)};
    CK_OBJECT_HANDLE* found = nullptr;
    CK_ULONG n = 0;
    if (cache.QueryObjectsInternal(search, 2, &found, &n) != CKR_OK)
        return 0;
    return n;
}
} // namespace

// A public certificate written to the card is also in the certificate cache; a private one
// never reaches the disk.
TEST_F(CardTokenCreate, OnlyPublicCertificatesAreCached)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    Templates pub, priv;
    pub.value = MakeCertificate(home->Dir(), "public");
    priv.value = MakeCertificate(home->Dir(), "private");
    ASSERT_FALSE(pub.value.empty() || priv.value.empty());
    pub.label = "public";
    pub.id = "\x61";
    priv.label = "private";
    priv.id = "\x62";
    priv.isPrivate = CK_TRUE;
    ASSERT_EQ(CKR_OK, CreateObject(*slot, pub.Certificate()));
    ASSERT_EQ(CKR_OK, CreateObject(*slot, priv.Certificate()));
    EXPECT_EQ(1u, InCache(pub.value));
    EXPECT_EQ(0u, InCache(priv.value));

    // Both are on the card for the next run.
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    slot->LoadTokenObjects(CKO_CERTIFICATE, true);
    ASSERT_NE(nullptr, ObjectLabelled("public"));
    ASSERT_NE(nullptr, ObjectLabelled("private"));
    // Listed from their entries, which name them: each value is read when asked for.
    for (const char* label : {"public", "private"})
    {
        CK_ATTRIBUTE asked{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(CKR_OK, ObjectLabelled(label)->GetAttributeValueViaStorage(&asked, 1)) << label;
    }
    EXPECT_EQ(pub.value, Value(*ObjectLabelled("public"), CKA_VALUE));
    EXPECT_EQ(priv.value, Value(*ObjectLabelled("private"), CKA_VALUE));
    EXPECT_TRUE(ObjectLabelled("private")->IsPrivate());
}

// A change of a token certificate rewrites its CDF entry; a change the card refuses is not kept
// in memory either.
TEST_F(CardTokenCreate, ChangingATokenCertificateRewritesItsEntry)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    slot->LoadTokenObjects(CKO_CERTIFICATE, false);
    ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
    CPkcs11Object* certificate = Objects(CKO_CERTIFICATE)[0];
    const std::string before = Value(*certificate, CKA_LABEL);
    const std::string refused = "refused label", renamed = "renamed certificate";
    WatchWrites([](size_t, const Bytes&) { return Bytes{0x65, 0x81}; });
    const CK_ATTRIBUTE refusedLabel[] = {Entry(CKA_LABEL, refused)};
    EXPECT_NE(CKR_OK, certificate->SetAttributeValueViaStorage(refusedLabel, 1));
    EXPECT_EQ(before, Value(*certificate, CKA_LABEL));

    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    slot->LoadTokenObjects(CKO_CERTIFICATE, false);
    ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
    certificate = Objects(CKO_CERTIFICATE)[0];
    EXPECT_EQ(before, Value(*certificate, CKA_LABEL));
    WatchWrites();
    const CK_ATTRIBUTE label[] = {Entry(CKA_LABEL, renamed)};
    EXPECT_EQ(CKR_OK, certificate->SetAttributeValueViaStorage(label, 1));
    EXPECT_GT(writes, 0u);

    ASSERT_NO_FATAL_FAILURE(NewRun());
    slot->LoadTokenObjects(CKO_CERTIFICATE, false);
    ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
    EXPECT_EQ(renamed, Value(*Objects(CKO_CERTIFICATE)[0], CKA_LABEL));
}

// A pair whose private key entry cannot be written leaves no public key entry behind.
TEST_F(CardTokenCreate, AKeyPairWithoutItsPrivateEntryLeavesNoPublicEntry)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    ObjectSet before;
    ASSERT_TRUE(CardObjects(before));
    RefuseWritesInto(0x4400, 16);
    Templates t;
    t.label = "half pair";
    t.id = "\x63";
    EXPECT_NE(CKR_OK, GenerateKeyPair(*slot, t));
    EXPECT_EQ(nullptr, ObjectLabelled("half pair"));
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    ObjectSet after;
    ASSERT_TRUE(CardObjects(after));
    EXPECT_EQ(before, after);
}

// A private key imported onto the Java Card v2 token, which wraps keys itself: sensitive, not
// always sensitive, extractable as the template asked; it is the card's for the next run.
TEST_F(CardTokenCreate, AnImportedPrivateKeyIsProtectedAndOnTheCard)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    Templates t;
    t.label = "imported";
    t.id = "\x64";
    t.key = MakeRsaKey(1024);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CKR_OK, CreateObject(*slot, t.ImportedPrivateKey(), &handle));
    CPkcs11Object* key = slot->GetCryptokiObject(handle);
    ASSERT_NE(nullptr, key);
    EXPECT_TRUE(key->IsStoredOnToken());
    EXPECT_TRUE(key->IsSensitive());
    EXPECT_FALSE(key->IsAlwaysSensitive());
    EXPECT_FALSE(key->IsNeverExtractable());
    EXPECT_TRUE(key->IsExtractable());

    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    slot->LoadTokenObjects(CKO_PRIVATE_KEY, false);
    ASSERT_NE(nullptr, ObjectLabelled("imported"));
    EXPECT_EQ(t.key.n, Value(*ObjectLabelled("imported"), CKA_MODULUS));
}

// A token private key put on the card leaves its private components nowhere in the library: the
// object keeps the public ones and its entry's attributes. A session key keeps them all.
TEST_F(CardTokenCreate, AnImportedTokenKeyKeepsNoPrivateComponents)
{
    const CK_ATTRIBUTE_TYPE privateParts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                              CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    const RsaKey rsa = MakeRsaKey(1024);
    for (CK_BBOOL onToken : {CK_TRUE, CK_FALSE})
    {
        SCOPED_TRACE(onToken ? "token key" : "session key");
        Templates t;
        t.label = onToken ? "wiped" : "kept";
        t.id = "\x66";
        t.key = rsa;
        t.token = onToken;
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(CKR_OK, CreateObject(*slot, t.ImportedPrivateKey(), &handle));
        CPkcs11Object* key = slot->GetCryptokiObject(handle);
        ASSERT_NE(nullptr, key);
        EXPECT_EQ(onToken != CK_FALSE, key->IsStoredOnToken());
        for (CK_ATTRIBUTE_TYPE type : privateParts)
            EXPECT_EQ(onToken != CK_FALSE, Value(*key, type).empty()) << std::hex << type;
        EXPECT_EQ(onToken ? std::string() : rsa.d, Value(*key, CKA_PRIVATE_EXPONENT));
        EXPECT_EQ(rsa.n, Value(*key, CKA_MODULUS));
        EXPECT_EQ(rsa.e, Value(*key, CKA_PUBLIC_EXPONENT));
        EXPECT_EQ(t.label, Value(*key, CKA_LABEL));
        EXPECT_EQ(t.id, Value(*key, CKA_ID));
    }
}

// A PIN the card took is the answer, however the AODF takes its date: refused, the AODF stays as
// the card has it (in memory too) and the new PIN is the card's; taken, the date moves to now. The
// holder's change and the security officer's enrolment, by the credential and through the slot.
TEST_F(CardTokenCreate, APinTheCardTookIsSetWhetherOrNotItsDateIsWritten)
{
    std::string newPin = "5678";
    const struct
    {
        const char* name;
        bool enrol;
        bool throughSlot;
        bool refused;
    } rows[] = {
        {"change, date refused", false, false, true},   {"change, date written", false, false, false},
        {"enrolment, date refused", true, false, true}, {"enrolment, date written", true, false, false},
        {"C_SetPIN, date refused", false, true, true},  {"C_InitPIN, date refused", true, true, true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        NewToken();
        ASSERT_NO_FATAL_FAILURE(NewRun());
        if (row.enrol)
        {
            ASSERT_NO_FATAL_FAILURE(LoginSO());
        }
        else
        {
            ASSERT_NO_FATAL_FAILURE(Login());
        }
        CEFAuthenticationObjectsDF* aodf = application->GetAuthenticationObjectsDF();
        CAuthenticationObjectEntry* entry = nullptr;
        {
            TarskCard::CSmartcardLock lock(card.get(), false, true, false, slot->GetAuthenticator());
            ASSERT_TRUE(lock.OK());
            ASSERT_TRUE(aodf->ReloadEntries());
            entry = aodf->GetCredentialEntry(2);
        }
        ASSERT_NE(nullptr, entry);
        ASSERT_TRUE(entry->IsUserPin());
        const std::string before =
            Text(static_cast<const unsigned char*>(entry->GetLastChange()), entry->GetLastChange().Length());
        const std::string start =
            Text(static_cast<const unsigned char*>(GeneralizedTimeEncodeValueNow()), 15);
        if (row.refused)
            RefuseWritesInto(0x4408, 24);
        CK_RV rv = CKR_GENERAL_ERROR;
        CK_UTF8CHAR_PTR value = reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data());
        if (row.throughSlot)
        {
            std::string old = "1234";
            rv = row.enrol ? slot->InitPIN(value, newPin.size())
                           : slot->SetUserPIN(reinterpret_cast<CK_UTF8CHAR_PTR>(old.data()), old.size(),
                                              value, newPin.size());
        }
        else
        {
            CPapCredentialPinWithCR pin(card.get(), {}, CredentialDevice(), entry, 1, 2);
            TarskCard::CSmartcardLock lock(card.get(), true, true, false, slot->GetAuthenticator());
            ASSERT_TRUE(lock.OK());
            std::string old = "1234";
            rv = row.enrol ? pin.Enroll(1, newPin.size(), value)
                           : pin.Change(old.size(), old.data(), newPin.size(), value);
        }
        emulator->SetResponder({});
        EXPECT_EQ(CKR_OK, rv);
        entry = aodf->GetCredentialEntry(2);
        ASSERT_NE(nullptr, entry);
        const std::string held =
            Text(static_cast<const unsigned char*>(entry->GetLastChange()), entry->GetLastChange().Length());
        if (row.refused)
        {
            EXPECT_EQ(before, held) << "memory keeps what the card holds";
        }
        else
        {
            EXPECT_LE(start, held);
        }

        // The card, as the next run finds it.
        ASSERT_NO_FATAL_FAILURE(NewRun());
        ASSERT_NO_FATAL_FAILURE(Login(newPin));
        {
            TarskCard::CSmartcardLock lock(card.get(), false, true, false, slot->GetAuthenticator());
            ASSERT_TRUE(lock.OK());
            CEFAuthenticationObjectsDF* fresh = application->GetAuthenticationObjectsDF();
            fresh->Invalidate();
            ASSERT_TRUE(fresh->ReloadEntries());
            ASSERT_NE(nullptr, fresh->GetCredentialEntry(2));
            const CBinString onCard = fresh->GetCredentialEntry(2)->GetLastChange();
            EXPECT_EQ(held, Text(static_cast<const unsigned char*>(onCard), onCard.Length()));
        }
    }
}

// Every operation cut at each command that changes the card: refused, or the card pulled right
// after it and put back. A later run then finds every directory readable to its end and the
// objects of before or those of after (a pair cut before its generation may also leave entries,
// which delete cleanly); CKR_OK never comes without the new objects.
TEST_F(CardTokenCreate, AnOperationCutAtAnyWriteLeavesTheOldObjectsOrTheNew)
{
    const RsaKey importKey = MakeRsaKey(1024);
    auto find = [this](CK_OBJECT_CLASS c) -> CK_OBJECT_HANDLE
    {
        slot->LoadTokenObjects(DV_UNKNOWN_VALUE, true);
        const std::vector<CPkcs11Object*> found = Objects(c);
        return found.empty() ? 0 : found.front()->Handle();
    };
    auto destroy = [this, find](CK_OBJECT_CLASS c)
    {
        const CK_OBJECT_HANDLE h = find(c);
        return h ? slot->DestroyObject(h) : CKR_OBJECT_HANDLE_INVALID;
    };
    const struct
    {
        const char* name;
        std::function<CK_RV()> run;
        bool pair;
    } operations[] = {
        {"creating a data object",
         [this]
         {
             Templates t;
             t.label = "cut data";
             t.value = std::string(300, 'd');
             return CreateObject(*slot, t.Data());
         },
         false},
        {"creating a certificate",
         [this, find]
         {
             Templates t;
             t.label = "cut certificate";
             t.id = "\x51";
             CPkcs11Object* demo = slot->GetCryptokiObject(find(CKO_CERTIFICATE));
             t.value = demo ? Value(*demo, CKA_VALUE) : std::string();
             return CreateObject(*slot, t.Certificate());
         },
         false},
        {"generating a key pair",
         [this]
         {
             Templates t;
             t.label = "cut pair";
             t.id = "\x52";
             return GenerateKeyPair(*slot, t);
         },
         true},
        {"importing a private key",
         [this, &importKey]
         {
             Templates t;
             t.label = "cut import";
             t.id = "\x53";
             t.key = importKey;
             return CreateObject(*slot, t.ImportedPrivateKey());
         },
         false},
        {"deleting the data object", [destroy] { return destroy(CKO_DATA); }, false},
        {"deleting the certificate", [destroy] { return destroy(CKO_CERTIFICATE); }, false},
        {"deleting the public key", [destroy] { return destroy(CKO_PUBLIC_KEY); }, false},
        {"deleting the private key", [destroy] { return destroy(CKO_PRIVATE_KEY); }, false},
    };

    // One run of the operation on a fresh token, cut at write `cut` (0: not cut); the objects
    // a later run finds.
    auto run = [&](const auto& op, size_t cut, bool pull, CK_RV& rv,
                   size_t& total) -> std::optional<ObjectSet>
    {
        NewToken();
        NewRun();
        Login();
        slot->LoadTokenObjects(DV_UNKNOWN_VALUE, true);
        WatchWrites(
            [this, cut, pull](size_t n, const Bytes& apdu) -> std::optional<Bytes>
            {
                if (n != cut)
                    return std::nullopt;
                if (!pull)
                    return Bytes{0x65, 0x81};
                const Bytes answer = token->Transmit(apdu);
                emulator->Remove(Reader);
                return answer;
            });
        rv = op.run();
        total = writes;
        emulator->SetResponder({});
        emulator->Insert(Reader, token);
        NewRun();
        Login();
        ObjectSet objects;
        if (!CardObjects(objects))
            return std::nullopt;
        return objects;
    };

    for (const auto& op : operations)
    {
        CK_RV rv = CKR_OK;
        size_t total = 0, ignored = 0;
        NewToken();
        NewRun();
        Login();
        ObjectSet before;
        ASSERT_TRUE(CardObjects(before)) << op.name;
        const std::optional<ObjectSet> after = run(op, 0, false, rv, total);
        ASSERT_EQ(CKR_OK, rv) << op.name;
        ASSERT_TRUE(after) << op.name;
        ASSERT_NE(before, *after) << op.name;
        ASSERT_GT(total, 0u) << op.name;
        for (size_t cut = 1; cut <= total; ++cut)
            for (bool pull : {false, true})
            {
                const std::string at = std::string(op.name) +
                                       (pull ? ", pulled after write " : ", write refused ") +
                                       std::to_string(cut);
                const std::optional<ObjectSet> now = run(op, cut, pull, rv, ignored);
                ASSERT_TRUE(now) << at << ": a directory no longer decodes";
                if (rv == CKR_OK)
                {
                    EXPECT_EQ(*after, *now) << at << ": CKR_OK without the new objects";
                }
                if (*now == before || *now == *after)
                    continue;
                // A private key's deletion cut before the card let its key go leaves the public half
                // whole, and so listed; once the key is gone the half is listed no more.
                if (std::string(op.name) == "deleting the private key")
                {
                    ObjectSet publicHalfKept = before;
                    const auto privateKey =
                        std::find_if(publicHalfKept.begin(), publicHalfKept.end(),
                                     [](const std::string& o)
                                     { return o.rfind(std::to_string(CKO_PRIVATE_KEY) + "/", 0) == 0; });
                    if (privateKey != publicHalfKept.end())
                        publicHalfKept.erase(privateKey);
                    if (*now == publicHalfKept)
                        continue;
                }
                // Only the entries of a pair cut short, and they go cleanly.
                ASSERT_TRUE(op.pair) << at << ": neither the old objects nor the new";
                ASSERT_TRUE(std::includes(now->begin(), now->end(), before.begin(), before.end())) << at;
                for (CPkcs11Object* o : Objects())
                {
                    if (Value(*o, CKA_LABEL) == "cut pair")
                    {
                        EXPECT_EQ(CKR_OK, slot->DestroyObject(o->Handle())) << at;
                    }
                }
                ObjectSet cleaned;
                ASSERT_TRUE(CardObjects(cleaned)) << at;
                EXPECT_EQ(before, cleaned) << at;
            }
    }
}

// A token private key made for an unwrap gets the protective attributes of an unwrapped key; the
// unwrap onto the card through the slot, the key maker of the on-card mechanisms, makes it the
// card's, with its public parts, for the next run too.
TEST_F(CardTokenCreate, AKeyUnwrappedOntoTheCardThroughTheSlotIsTheCards)
{
    NewToken();
    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    CBinString wrapped;
    {
        // A key the card may wrap: generated extractable, outside the token's directories.
        TarskCard::CSmartcardLock lock(card.get(), true, true, false, slot->GetAuthenticator());
        ASSERT_TRUE(lock.OK());
        const CIntrusivePtr<CRsaPrK> keyFile = CRsaPrK::Create(card.get());
        const CIntrusivePtr<CRsaPuK> publicFile = CRsaPuK::Create(card.get());
        ASSERT_TRUE(keyFile && publicFile);
        unsigned char source = 0;
        ASSERT_TRUE(keyFile->NewKeyPairForGenerating(1, 1024, true, source));
        ASSERT_TRUE(publicFile->GenerateKeyPair(1024, source));
        ASSERT_TRUE(keyFile->WrapPrivateKey(source, wrapped));
    }
    Templates t;
    t.label = "unwrapped";
    t.id = "\x65";
    std::vector<CK_ATTRIBUTE> p = t.PrivateKey();
    p.push_back(TemplateEntry(CKA_EXTRACTABLE, &Yes, 1));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CKR_OK, slot->CreatePrivateKey(1, CKK_RSA, p.data(), p.size(), &handle));
    CPkcs11Object* key = slot->GetCryptokiObject(handle);
    ASSERT_NE(nullptr, key);
    EXPECT_TRUE(key->IsStoredOnToken());
    EXPECT_FALSE(key->IsExtractable());
    EXPECT_TRUE(key->IsNeverExtractable());
    EXPECT_FALSE(key->IsLocal());
    EXPECT_TRUE(key->IsAlwaysSensitive());
    ASSERT_EQ(CKR_OK, slot->UnwrapPrivateKey(wrapped, key));
    const std::string modulus = Value(*key, CKA_MODULUS);
    EXPECT_EQ(128u, modulus.size());

    ASSERT_NO_FATAL_FAILURE(NewRun());
    ASSERT_NO_FATAL_FAILURE(Login());
    slot->LoadTokenObjects(CKO_PRIVATE_KEY, false);
    ASSERT_NE(nullptr, ObjectLabelled("unwrapped"));
    EXPECT_EQ(modulus, Value(*ObjectLabelled("unwrapped"), CKA_MODULUS));
}
