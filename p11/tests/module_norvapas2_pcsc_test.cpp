// The Norvapas2 card through pcscd, vpcd's reader and the module's function
// list: everything goes plain although the card's capability bits 21 and 22
// say secure messaging; keys, objects and PINs as the family's references and
// lists make them; a key pair made on the card, objects created on it and an
// OpenSSL key imported through EF AE09, which is gone afterwards; formatting
// empties the card and leaves the issuer's files.
#include "ModuleTestSupport.h"
#include "ToolTestSupport.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Norvapas2Card.h"
#include "cardemu/TestKeys.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace module_norvapas2_pcsc_test
{

namespace
{
using CardEmu::Bytes;
using moduletest::Module;

// Drives the module through its PKCS#11 function list against an emulated card in a pcscd reader,
// and checks each outcome on two sides: what the module answers and what the card's files, keys
// and received commands show. The fixture inserts the card, initialises the module and opens one
// read-write session that its helpers share; tests reach behind the module through the kept card
// and applet. Objects that a test makes are looked up again after a reload, so the answer cannot
// rest on state from the session that made them. The private registry must be set up before any
// test runs, which is why it is initialised at namespace scope and asserted in SetUp.
const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
constexpr CK_SLOT_ID Slot = 0xCD01;
// The value files of certificates and data objects are counted among the children of this DF.
constexpr std::uint16_t ObjectDf = 0x4302;
// The same number names two levels: a DF directly under the applet's DF, and the EF inside it that
// carries a key during an import.
constexpr std::uint16_t ImportBuffer = 0xAE09;

struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives an empty pointer when the bytes do not parse, so callers assert the result before using
// it.
Pkey FromSpki(const Bytes& spki)
{
    // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets a local copy.
    const unsigned char* p = spki.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

// Checks an RSA signature in OpenSSL's default PKCS#1 v1.5 padding with SHA-256, the counterpart
// of the mechanism that Sign uses. The comparison with 1 matters: OpenSSL can report errors as
// negative numbers, which would count as true. An empty signature, which is what a failed Sign
// returns, does not verify.
bool Verifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Returns the number as big-endian bytes without leading zeros, the form in which PKCS#11 passes
// big integers; an exponent of 65537 becomes 01 00 01. A parameter that the key does not have
// gives an empty result.
Bytes Component(EVP_PKEY* key, const char* name)
{
    // Has to start as null: OpenSSL then allocates the number itself, and it is freed below.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// PKCS#11 prototypes take non-const text even for input. The cast is only for arguments the callee
// reads, since writing to a string literal is undefined.
CK_UTF8CHAR* Utf8(const char* text)
{
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

class Norvapas2Module : public CardEmu::Bench::PcscBenchTest
{
  protected:
    // The order matters: bench first, then the card in the reader, then the module, so that the
    // card is present when the module is initialised and the session is opened on its slot.
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
        // A fatal assertion leaves only the function it stands in, so a failure inside the base
        // SetUp would otherwise let this one carry on without a working bench.
        if (HasFatalFailure())
            return;
        CardEmu::FamilyInput input;
        input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
        input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
        made = CardEmu::MakeNorvapas2Card(input);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
        ASSERT_TRUE(module.list);
        // Set only once the list is known to exist; TearDown takes a null f to mean that there is
        // nothing to finalise.
        f = module.list;
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        // PKCS#11 demands the serial flag on every session. The read-write flag is needed for PIN
        // changes, for the SO's login and for creating token objects.
        ASSERT_EQ(f->C_OpenSession(Slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
    }
    // Runs even when SetUp stopped half way, hence the test of f. The module is finalised while
    // the bench still stands.
    void TearDown() override
    {
        if (f)
            f->C_Finalize(nullptr);
        PcscBenchTest::TearDown();
    }

    CK_RV Login(CK_USER_TYPE who, const char* pin)
    {
        return f->C_Login(session, who, Utf8(pin), std::strlen(pin));
    }
    // Runs a whole search and returns its handles, at most 64 of them. The final call is needed
    // each time, because a search left open would make the next C_FindObjectsInit fail. If the
    // search fails, n stays 0 and the result is empty, with the failure recorded.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> filter)
    {
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjectsInit(session, filter.data(), filter.size()), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(session, found.data(), found.size(), &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        found.resize(n);
        return found;
    }
    std::vector<CK_OBJECT_HANDLE> OfClass(CK_OBJECT_CLASS cls)
    {
        return Find({{CKA_CLASS, &cls, sizeof cls}});
    }
    // Nothing went under secure messaging: no INITIALIZE UPDATE, no class with the SM bits.
    void ExpectAllPlain()
    {
        // Looks at the commands recorded up to the call, which is why the tests call this last.
        for (const Bytes& apdu : made.card->ReceivedCommands())
        {
            ASSERT_GE(apdu.size(), 2u);
            // INITIALIZE UPDATE needs a check of its own: its class 80 has no secure messaging
            // bits and would pass the mask below.
            EXPECT_FALSE(apdu[0] == 0x80 && apdu[1] == 0x50) << CardEmu::ToHex(apdu);
            // The mask picks bits 3 and 4 of the class byte: 84 gives 04 and fails, 80 gives 00
            // and passes.
            EXPECT_EQ(apdu[0] & 0x0C, 0) << CardEmu::ToHex(apdu);
        }
    }
    // Asks twice: with a null buffer for the length, then with a buffer of that size. Any error
    // comes back as an empty value, so this helper cannot tell a refused attribute from an empty
    // one.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK)
            return {};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        return f->C_GetAttributeValue(session, object, &a, 1) == CKR_OK ? value : Bytes{};
    }
    // Demands exactly one match. With none or several it records a failure and returns the invalid
    // handle, so the caller does not go on with an arbitrary object.
    CK_OBJECT_HANDLE WithId(CK_OBJECT_CLASS cls, CK_BYTE id)
    {
        const auto found = Find({{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}});
        EXPECT_EQ(found.size(), 1u) << "class " << cls << " iD " << int(id);
        return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
    }
    // Returns an empty signature when either call fails, which the callers' size or verification
    // checks then catch.
    Bytes Sign(CK_OBJECT_HANDLE key, const Bytes& message)
    {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // Room for keys of up to 4096 bits. The length goes in as 512 and comes back as the real
        // size, 256 for a 2048-bit key, to which the buffer is then cut.
        Bytes signature(512);
        CK_ULONG length = signature.size();
        if (f->C_SignInit(session, &mechanism, key) != CKR_OK ||
            f->C_Sign(session, const_cast<CK_BYTE*>(message.data()), message.size(), signature.data(),
                      &length) != CKR_OK)
            return {};
        signature.resize(length);
        return signature;
    }
    // The module reads the card anew: what it finds now comes from the card's files.
    void Reload()
    {
        // Finalising ends the login and makes the session and all object handles worthless. After
        // a reload, callers log in again where they need the private key and find objects anew by
        // iD or label.
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_OpenSession(Slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
    }
    // Leads into the live file tree of the card, so callers hold the card's lock while they walk
    // it.
    CardEmu::File& AppletDf() { return made.applet->Maker()->Df(); }
    Bytes Contents(std::uint16_t fid)
    {
        // The lock covers the lookup and the copying; the returned bytes are the caller's own. A
        // file that does not exist reads as empty.
        auto lock = made.card->Lock();
        const CardEmu::File* file = AppletDf().Child(fid);
        return file ? file->data() : Bytes{};
    }

    Module module;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CardEmu::FamilyCard made;
};

// Checks the signature against the public key taken straight from the applet's key reference 0, so
// the module's own view of the key plays no part in the proof.
TEST_F(Norvapas2Module, SignsPlainUnderTheUserPinOnReference3)
{
    EXPECT_EQ(Login(CKU_USER, "1234"), CKR_OK);
    const Bytes message{'s', 'i', 'g', 'n', 'e', 'd', ' ', 'o', 'n', ' ', 'N', 'P', '2'};
    const Bytes signature = Sign(WithId(CKO_PRIVATE_KEY, 0x45), message);
    // 2048 bits divided by 8.
    ASSERT_EQ(signature.size(), 256u);
    Pkey key = FromSpki(made.applet->Crypto().PublicKeyDer(0));
    ASSERT_TRUE(key);
    EXPECT_TRUE(Verifies(key.get(), message, signature));
    // Read before the deliberate wrong PIN below, so the counter reflects only the correct login.
    EXPECT_EQ(made.applet->TriesLeft(3), 3);

    // PIN change: the new PIN opens the token, the old one no longer.
    EXPECT_EQ(f->C_SetPIN(session, Utf8("1234"), 4, Utf8("5678"), 4), CKR_OK);
    // Needed before the next attempts: while the user is logged in, C_Login would answer that
    // instead of checking the PIN.
    EXPECT_EQ(f->C_Logout(session), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(CKU_USER, "5678"), CKR_OK);
    ExpectAllPlain();
}

// Takes copies of the issuer's files and of the stored values before formatting and compares them
// with the card afterwards, then takes the emptied token through a new user PIN set by the SO.
TEST_F(Norvapas2Module, FormattingEmptiesTheCardAndKeepsTheIssuersFiles)
{
    const Bytes tokenInfo = Contents(0x5032), aodf = Contents(0x4408), skdf = Contents(0x4403);
    // Contents also answers empty for a missing file, so without this check the comparison after
    // formatting could hold with no file there at all.
    ASSERT_FALSE(tokenInfo.empty());
    // The values of the certificates and the data object, each in an EF of its own.
    std::vector<Bytes> values;
    for (const auto& certificate : made.token->Describe().certificates)
        values.push_back(certificate.der);
    for (const auto& object : made.token->Describe().dataObjects)
        values.push_back(object.value);
    // Counts the files whose entire contents equal one of the values collected above, whatever
    // their file numbers are.
    auto valueFiles = [&]()
    {
        int n = 0;
        auto lock = made.card->Lock();
        for (const auto& child : AppletDf().Child(ObjectDf)->children())
            n += std::find(values.begin(), values.end(), child->data()) != values.end() ? 1 : 0;
        return n;
    };
    // Two certificates and one data object. The count before formatting shows that the search
    // works, which gives the later 0 its meaning.
    ASSERT_EQ(valueFiles(), 3);
    CK_UTF8CHAR label[32];
    // A token label is 32 bytes padded with blanks, without a terminating zero and without a
    // length argument; here it is an x and 31 blanks.
    std::memset(label, ' ', sizeof label);
    label[0] = 'x';
    // C_InitToken is refused while a session on the token is open.
    EXPECT_EQ(f->C_CloseAllSessions(Slot), CKR_OK);
    ASSERT_EQ(f->C_InitToken(Slot, Utf8("87654321"), 8, label), CKR_OK);

    {
        // The lock is confined to this block; valueFiles and Contents below take it themselves.
        auto lock = made.card->Lock();
        EXPECT_TRUE(made.applet->Crypto().RsaKeyRefs().empty()) << "key pairs 0 and 1 gone";
        EXPECT_TRUE(made.applet->Crypto().HasKey(CardEmu::kNorvapas2SecretKeyRef)) << "secret keys stay";
    }
    EXPECT_EQ(valueFiles(), 0) << "no certificate or data object file left";
    EXPECT_EQ(Contents(0x5032), tokenInfo) << "the label given is not written";
    EXPECT_EQ(Contents(0x4408), aodf);
    EXPECT_EQ(Contents(0x4403), skdf);

    ASSERT_EQ(f->C_OpenSession(Slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(f->C_GetTokenInfo(Slot, &info), CKR_OK);
    // The label field has no terminating zero, so exactly the nine characters of the name are
    // compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 9), "norvapas2");
    EXPECT_EQ(Login(CKU_USER, "1234"), CKR_PIN_INCORRECT) << "the old holder's PIN is gone";
    // Only the SO may call C_InitPIN, and the SO has to log out before the user can log in.
    EXPECT_EQ(Login(CKU_SO, "87654321"), CKR_OK);
    EXPECT_EQ(f->C_InitPIN(session, Utf8("4321"), 4), CKR_OK);
    EXPECT_EQ(f->C_Logout(session), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, "4321"), CKR_OK);
    // Searched after the user's login, so that private objects left behind would show up as well.
    EXPECT_TRUE(OfClass(CKO_CERTIFICATE).empty());
    EXPECT_TRUE(OfClass(CKO_DATA).empty());
    EXPECT_EQ(OfClass(CKO_SECRET_KEY).size(), 1u);
    ExpectAllPlain();
}

// Reads the new public key from the applet and uses it as the reference for the modulus the module
// reports and for signatures made before and after a reload.
TEST_F(Norvapas2Module, MakesA2048BitKeyPairOnTheCardThatSigns)
{
    ASSERT_EQ(Login(CKU_USER, "1234"), CKR_OK);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE id = 0x47;
    // The templates hold pointers to the locals above, and the shared iD is what finds both halves
    // again after the reload.
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_VERIFY, &yes, sizeof yes},
                          {CKA_ID, &id, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes},
                           {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
    ASSERT_EQ(f->C_GenerateKeyPair(session, &mechanism, pub, 4, priv, 4, &hPub, &hPriv), CKR_OK);

    // The new pair sits on the first free key reference beside 0 and 1.
    std::vector<std::uint8_t> refs;
    {
        auto lock = made.card->Lock();
        refs = made.applet->Crypto().RsaKeyRefs();
    }
    ASSERT_EQ(refs.size(), 3u);
    // The list ends with the new reference: 0, 1, 2. The next check fails should the order or the
    // choice of reference ever change.
    const std::uint8_t made2 = refs.back();
    EXPECT_EQ(made2, 2);
    Pkey onCard = FromSpki(made.applet->Crypto().PublicKeyDer(made2));
    ASSERT_TRUE(onCard);
    EXPECT_EQ(EVP_PKEY_get_bits(onCard.get()), 2048);
    EXPECT_EQ(Attribute(hPub, CKA_MODULUS), Component(onCard.get(), OSSL_PKEY_PARAM_RSA_N));

    const Bytes message{'m', 'a', 'd', 'e', ' ', 'o', 'n', ' ', 'c', 'a', 'r', 'd'};
    const Bytes signature = Sign(hPriv, message);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(Verifies(onCard.get(), message, signature));

    // Still there, by its iD, when the module reads the card again.
    ASSERT_NO_FATAL_FAILURE(Reload());
    ASSERT_EQ(Login(CKU_USER, "1234"), CKR_OK);
    // The verifying key was read before the reload, so a pass means that the object found by iD
    // still uses the same key on the card.
    EXPECT_TRUE(Verifies(onCard.get(), message, Sign(WithId(CKO_PRIVATE_KEY, id), message)));
    EXPECT_EQ(Attribute(WithId(CKO_PUBLIC_KEY, id), CKA_MODULUS),
              Component(onCard.get(), OSSL_PKEY_PARAM_RSA_N));
    ExpectAllPlain();
}

TEST_F(Norvapas2Module, CreatesACertificateAndADataObjectReadBackFromTheCard)
{
    ASSERT_EQ(Login(CKU_USER, "1234"), CKR_OK);
    // The certificate cache knows certificates by issuer and serial number: a serial of this run's
    // own, so that what is read back cannot come from an earlier run's record.
    const std::uint64_t serial = std::random_device{}() | std::uint64_t{1} << 40;
    // The serial has bit 40 set above 32 random bits: a random part of 5 gives hexadecimal
    // 10000000005. It is therefore above any 32-bit serial, even when the random part is 0.
    const Bytes der =
        CardEmu::TestKeys::MakeCertificate(CardEmu::TestKeys::MakeRsaKey(1024), "Norvapas2 Created", serial);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, dataClass = CKO_DATA;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE id = 0x48;
    char certLabel[] = "Created Certificate", dataLabel[] = "Created Data", application[] = "fam33";
    // Contains a zero byte in the middle and FF, so handling the value as text would cut or change
    // it.
    const Bytes value{0x01, 0x02, 0x03, 0x00, 0xFF, 0x7E};
    CK_ATTRIBUTE certificate[] = {{CKA_CLASS, &certClass, sizeof certClass},
                                  {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                  {CKA_TOKEN, &yes, sizeof yes},
                                  {CKA_ID, &id, 1},
                                  {CKA_LABEL, certLabel, std::strlen(certLabel)},
                                  {CKA_VALUE, const_cast<CK_BYTE*>(der.data()), der.size()}};
    // Not private, so the object can be found and read after the reload, where this test does not
    // log in again.
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &no, sizeof no},
                           {CKA_LABEL, dataLabel, std::strlen(dataLabel)},
                           {CKA_APPLICATION, application, std::strlen(application)},
                           {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(f->C_CreateObject(session, certificate, 6, &h), CKR_OK);
    // Overwrites the handle of the certificate. Neither handle is used later, because both objects
    // are looked up by their attributes.
    ASSERT_EQ(f->C_CreateObject(session, data, 6, &h), CKR_OK);

    // Each value in an object file of its own in DF 4302.
    auto filesHolding = [&](const Bytes& contents)
    {
        int n = 0;
        auto lock = made.card->Lock();
        for (const auto& child : AppletDf().Child(ObjectDf)->children())
            n += child->data() == contents ? 1 : 0;
        return n;
    };
    // The whole file has to equal the value, so a header or padding around it would fail the test.
    EXPECT_EQ(filesHolding(der), 1);
    EXPECT_EQ(filesHolding(value), 1);

    ASSERT_NO_FATAL_FAILURE(Reload());
    EXPECT_EQ(Attribute(WithId(CKO_CERTIFICATE, id), CKA_VALUE), der);
    EXPECT_EQ(Attribute(WithId(CKO_CERTIFICATE, id), CKA_LABEL),
              Bytes(certLabel, certLabel + std::strlen(certLabel)));
    const auto objects =
        Find({{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, dataLabel, std::strlen(dataLabel)}});
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Attribute(objects[0], CKA_VALUE), value);
    EXPECT_EQ(Attribute(objects[0], CKA_APPLICATION),
              Bytes(application, application + std::strlen(application)));
    EXPECT_EQ(OfClass(CKO_CERTIFICATE).size(), 3u) << "the issuer's two and the new one";
    // The issuer's one and the new one.
    EXPECT_EQ(OfClass(CKO_DATA).size(), 2u);
    ExpectAllPlain();
}

// The original key stays in OpenSSL, which makes it the reference: a signature from the card
// verifies under it only if the imported private key belongs to it.
TEST_F(Norvapas2Module, ImportsAnOpenSslKeyAndLeavesNoKeyInTheImportBuffer)
{
    ASSERT_EQ(Login(CKU_USER, "1234"), CKR_OK);
    Pkey rsa(EVP_RSA_gen(2048));
    ASSERT_TRUE(rsa);
    // Pairs each PKCS#11 attribute with the OpenSSL parameter that supplies it. The order of the
    // rows carries over to values, which the template loop below relies on.
    const struct
    {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
    } components[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
                      {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
                      {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
                      {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
                      {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
                      {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                      {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                      {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    std::vector<Bytes> values;
    for (const auto& c : components)
    {
        values.push_back(Component(rsa.get(), c.name));
        // Stops here with the name of the component, rather than later with a refused template
        // that does not say which part was missing.
        ASSERT_FALSE(values.back().empty()) << c.name;
    }
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE id = 0x49;
    std::vector<CK_ATTRIBUTE> key = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                     {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_PRIVATE, &yes, sizeof yes},
                                     {CKA_SIGN, &yes, sizeof yes},
                                     {CKA_ID, &id, 1}};
    // The template points into the buffers of values, so values is filled completely beforehand
    // and has to stay unchanged until C_CreateObject returns.
    for (std::size_t i = 0; i < values.size(); ++i)
        key.push_back({components[i].type, values[i].data(), values[i].size()});
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(f->C_CreateObject(session, key.data(), key.size(), &h), CKR_OK);
    {
        // The plaintext key does not stay on the card.
        auto lock = made.card->Lock();
        const CardEmu::File* importDf = AppletDf().Child(ImportBuffer);
        // The DF itself remains after an import; only the EF of the same number inside it must be
        // gone.
        ASSERT_NE(importDf, nullptr);
        EXPECT_EQ(importDf->Child(ImportBuffer), nullptr);
        // Key references 0 and 1 and the imported pair.
        EXPECT_EQ(made.applet->Crypto().RsaKeyRefs().size(), 3u);
    }
    // It went through the buffer: EF AE09 made, then deleted.
    int created = 0, deleted = 0;
    for (const Bytes& apdu : made.card->ReceivedCommands())
    {
        // CREATE FILE, 80 E0, carries the file number in P1 and P2, the third and fourth bytes.
        // Each comparison adds 1 or 0.
        created +=
            apdu.size() > 4 && apdu[0] == 0x80 && apdu[1] == 0xE0 && apdu[2] == 0xAE && apdu[3] == 0x09;
        // DELETE FILE, 80 E4, carries the number as data instead: four header bytes, one length
        // byte and AE 09 make seven, so the number sits at index 5 and 6.
        deleted +=
            apdu.size() == 7 && apdu[0] == 0x80 && apdu[1] == 0xE4 && apdu[5] == 0xAE && apdu[6] == 0x09;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(deleted, 1);

    const Bytes message{'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'};
    EXPECT_TRUE(Verifies(rsa.get(), message, Sign(h, message)));
    ASSERT_NO_FATAL_FAILURE(Reload());
    ASSERT_EQ(Login(CKU_USER, "1234"), CKR_OK);
    EXPECT_TRUE(Verifies(rsa.get(), message, Sign(WithId(CKO_PRIVATE_KEY, id), message)));
    ExpectAllPlain();
}

// The card's issuer keeps the AODF, so the change stamp never moves on this family: a logged-in
// session's next search still leaves out what another process deleted, and the value of what it
// deleted is no longer answered.
TEST_F(Norvapas2Module, ALoggedInSessionLeavesOutWhatAnotherProcessDeleted)
{
#if defined(__SANITIZE_ADDRESS__)
    // The deleting process is pkcs11-tool, which cannot load a sanitizer-built module; the normal
    // tree runs this case.
    GTEST_SKIP() << "pkcs11-tool cannot load a sanitizer-built module";
#endif
    ASSERT_EQ(Login(CKU_USER, "1234"), CKR_OK);
    // Each row names one object twice, once as arguments for the tool and once as fields for the
    // search here. Both must mean the same object; the tool reads its iD argument as hexadecimal,
    // so 46 there is 0x46 here. A null label means that the search goes by iD.
    const struct
    {
        const char* arguments;
        CK_OBJECT_CLASS objectClass;
        CK_BYTE id;
        const char* label;
    } deletions[] = {
        {"--delete-object --type cert --id 46", CKO_CERTIFICATE, 0x46, nullptr},
        {"--delete-object --type data --label Greeting", CKO_DATA, 0, "Greeting"},
    };
    for (const auto& deletion : deletions)
    {
        SCOPED_TRACE(deletion.arguments);
        // Counted anew in each round, so that the check for one object fewer also shows that the
        // others of the class are still listed.
        const std::size_t before = OfClass(deletion.objectClass).size();
        std::vector<CK_ATTRIBUTE> filter{
            {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&deletion.objectClass), sizeof deletion.objectClass}};
        if (deletion.label)
            filter.push_back({CKA_LABEL, const_cast<char*>(deletion.label), std::strlen(deletion.label)});
        else
            filter.push_back({CKA_ID, const_cast<CK_BYTE*>(&deletion.id), 1});
        const auto found = Find(filter);
        ASSERT_EQ(found.size(), 1u);
        // Reads the value through this session first, so the refusal at the end concerns a value
        // the module has already handed out.
        ASSERT_FALSE(Attribute(found[0], CKA_VALUE).empty()) << "the value, held";

        int status = 0;
        // A separate process with a login of its own; the session here stays open and logged in
        // throughout.
        const std::string output =
            tooltest::RunPkcs11Tool(std::string("--login --pin 1234 ") + deletion.arguments, status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

        EXPECT_TRUE(Find(filter).empty()) << "the same session's next search";
        EXPECT_EQ(OfClass(deletion.objectClass).size(), before - 1);
        // Calls the module directly instead of using Attribute, which would hide the error code.
        // The buffer is large, so that the answer is about the handle and not about missing room.
        Bytes room(4096);
        CK_ATTRIBUTE value{CKA_VALUE, room.data(), room.size()};
        EXPECT_EQ(f->C_GetAttributeValue(session, found[0], &value, 1), CKR_OBJECT_HANDLE_INVALID);
    }
    ExpectAllPlain();
}
} // namespace

} // namespace module_norvapas2_pcsc_test
