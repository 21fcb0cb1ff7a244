// The fixture of the module tests with a customer card of the emulator's family
// table in the first virtual reader (behind a pin pad when asked): the module
// loaded, one read-write session on its slot, and helpers to find objects, sign
// and check signatures with OpenSSL, and picture the files below the applet's DF.
#pragma once

#include "ModuleTestSupport.h"
#include "cardemu/Families.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace familytest
{
using CardEmu::Bytes;

// Set during static initialization, before a test can load the module; SetUp asserts it so that no
// test goes on without the private registry.
inline const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
// Start opens its session on this number directly, without asking C_GetSlotList first.
inline const CK_SLOT_ID kSlot = 0xCD01;
inline const std::uint16_t kApplicationDf = 0x5015;
inline const std::uint16_t kImportBuffer = 0xAE09;

// Lets unique_ptr free OpenSSL keys on every return path; unique_ptr does not call it for a null
// pointer.
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A test passes a family's maker function to Start, then calls Login where it needs the user, then
// the helpers, which all work on the one session that Start opened. SetUp only loads the module;
// C_Initialize waits for Start, so a test can still set keypad before that. The helpers return
// failures as values, while Start and ExpectSignsWith use ASSERT, which leaves only the function
// it stands in: wrap their calls in ASSERT_NO_FATAL_FAILURE to stop the test as well.
class FamilyModuleTest : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        ASSERT_NO_FATAL_FAILURE(PcscBenchTest::SetUp());
        module = std::make_unique<moduletest::Module>();
        ASSERT_NE(module->list, nullptr) << dlerror();
        f = module->list;
    }
    void TearDown() override
    {
        // Finalize must come before the unload, because f points into the module and is dangling
        // after dlclose. It is null when the module did not load.
        if (f != nullptr)
            f->C_Finalize(nullptr);
        module.reset();
        PcscBenchTest::TearDown();
    }

    // What the emulator's command line gives a family: the build's statements.
    static CardEmu::FamilyInput Input()
    {
        CardEmu::FamilyInput input;
        input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
        input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
        return input;
    }

    void Start(CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&))
    {
        made = make(Input());
        // The card goes in before C_Initialize and C_OpenSession, since a session can only be
        // opened on a slot with a token present.
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card, true, keypad));
        ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
        ASSERT_EQ(CKR_OK,
                  f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    }

    CK_RV Login(const std::string& pin)
    {
        // The cast is needed because PKCS#11 takes the PIN as non-const. An empty pin is still
        // passed as a non-null pointer with length 0, not as the null pointer that PKCS#11 uses
        // for a PIN entered at the reader.
        return f->C_Login(session, CKU_USER,
                          reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str())), pin.size());
    }

    CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS cls, const Bytes& id)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(session, t, 2) != CKR_OK)
            return CK_INVALID_HANDLE;
        // At most one handle is asked for, so of several matches the first is taken. The answer
        // needs no check: n stays 0 when the call fails, and that gives CK_INVALID_HANDLE below.
        f->C_FindObjects(session, &h, 1, &n);
        // Without this the search stays active and the next C_FindObjectsInit on the session is
        // refused.
        f->C_FindObjectsFinal(session);
        return n == 1 ? h : CK_INVALID_HANDLE;
    }

    Bytes Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        // The first call, with a null pValue, only asks for the length; the second fills the
        // buffer. For a 1024-bit modulus that is 128 and then 128 bytes. A refused attribute
        // returns here, before its unavailable length could size the vector, and looks the same to
        // the caller as an empty value.
        if (f->C_GetAttributeValue(session, h, &a, 1) != CKR_OK)
            return Bytes();
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        f->C_GetAttributeValue(session, h, &a, 1);
        return value;
    }

    // The public key object's key for OpenSSL.
    Pkey PublicKey(CK_OBJECT_HANDLE h)
    {
        const Bytes modulus = Attribute(h, CKA_MODULUS);
        const Bytes exponent = Attribute(h, CKA_PUBLIC_EXPONENT);
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
        BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
        // The builder keeps only a pointer to each number until OSSL_PARAM_BLD_to_param copies the
        // values, so n and e must not be freed before that call.
        OSSL_PARAM_BLD_push_BN(build, "n", n);
        OSSL_PARAM_BLD_push_BN(build, "e", e);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        if (EVP_PKEY_fromdata_init(ctx) != 1 ||
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
            key = nullptr;
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_free(n);
        BN_free(e);
        return Pkey(key);
    }

    Bytes Sign(CK_OBJECT_HANDLE key, const Bytes& message)
    {
        // The mechanism hashes inside the module, so the message is passed whole. Verifies matches
        // it with SHA256 and OpenSSL's default RSA padding, PKCS #1 v1.5.
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (f->C_SignInit(session, &m, key) != CKR_OK)
            return Bytes();
        // Room for keys up to 4096 bits. n goes in as the capacity and comes back as the real
        // length, 128 for a 1024-bit key, to which the buffer is then cut.
        Bytes signature(512);
        CK_ULONG n = signature.size();
        if (f->C_Sign(session, const_cast<unsigned char*>(message.data()), message.size(), signature.data(),
                      &n) != CKR_OK)
            return Bytes();
        signature.resize(n);
        return signature;
    }

    static bool Verifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature)
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Compared with 1 because OpenSSL may also answer with a negative number on errors, which
        // would otherwise count as true.
        const bool ok =
            EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }

    // A signature by the private key of that iD, checked with its public key object.
    void ExpectSignsWith(const Bytes& id)
    {
        // Both halves are looked up by the same iD, so a pair whose halves carry different iDs
        // fails here, before anything is signed.
        const CK_OBJECT_HANDLE priv = Find(CKO_PRIVATE_KEY, id);
        const CK_OBJECT_HANDLE pub = Find(CKO_PUBLIC_KEY, id);
        ASSERT_NE(CK_INVALID_HANDLE, priv);
        ASSERT_NE(CK_INVALID_HANDLE, pub);
        const Bytes message = Text("signed on the customer card");
        const Bytes signature = Sign(priv, message);
        ASSERT_FALSE(signature.empty());
        Pkey key = PublicKey(pub);
        ASSERT_TRUE(key);
        EXPECT_TRUE(Verifies(key.get(), message, signature));
    }

    // A token data object of three bytes.
    CK_RV CreateDataObject()
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        unsigned char value[] = {1, 2, 3};
        CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                               {CKA_TOKEN, &yes, sizeof yes},
                               {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        return f->C_CreateObject(session, data, 3, &h);
    }

    // A token RSA key pair made on the card under the iD; its public key's handle.
    CK_RV GenerateKeyPair(const Bytes& id, CK_ULONG bits, CK_OBJECT_HANDLE* publicKey = nullptr)
    {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        // A copy, because CK_ATTRIBUTE needs a non-const pointer; both templates point to it,
        // which gives the two halves the same iD.
        Bytes keyId = id;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_ID, keyId.data(), keyId.size()}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_SIGN, &yes, sizeof yes},
                               {CKA_ID, keyId.data(), keyId.size()}};
        CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
        const CK_RV rv = f->C_GenerateKeyPair(session, &m, pub, 4, priv, 4, &hPub, &hPriv);
        // Written whatever the outcome, so look at the returned value before using the handle.
        if (publicKey != nullptr)
            *publicKey = hPub;
        return rv;
    }

    // An OpenSSL RSA key made now and created as a token private key under the iD; null when
    // OpenSSL fails, with `rv` the answer of C_CreateObject.
    Pkey ImportRsaKey(unsigned bits, const Bytes& id, CK_RV& rv, CK_OBJECT_HANDLE& handle)
    {
        // Set first so that a return after an OpenSSL failure cannot be read as CKR_OK. The
        // reverse also holds: a non-null key does not mean that the card took it, so check rv as
        // well.
        rv = CKR_GENERAL_ERROR;
        Pkey rsa(EVP_RSA_gen(bits));
        if (!rsa)
            return rsa;
        // Paired by index with types below: a change of order or length in one list must be made
        // in the other.
        const char* names[] = {"n",
                               "e",
                               "d",
                               "rsa-factor1",
                               "rsa-factor2",
                               "rsa-exponent1",
                               "rsa-exponent2",
                               "rsa-coefficient1"};
        const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                           CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                           CKA_EXPONENT_2, CKA_COEFFICIENT};
        std::vector<Bytes> parts;
        for (const char* name : names)
        {
            BIGNUM* bn = nullptr;
            if (EVP_PKEY_get_bn_param(rsa.get(), name, &bn) != 1)
                return Pkey();
            // BN_num_bytes gives the shortest big-endian form, without leading zeros: an exponent
            // of 65537 becomes the three bytes 01 00 01.
            Bytes value(static_cast<size_t>(BN_num_bytes(bn)));
            BN_bn2bin(bn, value.data());
            BN_free(bn);
            parts.push_back(value);
        }
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsaType = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        Bytes keyId = id;
        std::vector<CK_ATTRIBUTE> key = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                         {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                                         {CKA_TOKEN, &yes, sizeof yes},
                                         {CKA_PRIVATE, &yes, sizeof yes},
                                         {CKA_SIGN, &yes, sizeof yes},
                                         {CKA_ID, keyId.data(), keyId.size()}};
        // The attributes point into parts without copying, so parts must stay alive and unchanged
        // until C_CreateObject returns.
        for (size_t i = 0; i < parts.size(); ++i)
            key.push_back({types[i], parts[i].data(), parts[i].size()});
        rv = f->C_CreateObject(session, key.data(), key.size(), &handle);
        return rsa;
    }

    // Usable only after Start, and only for a family whose Maker DF has this child, as the result
    // of Child is dereferenced directly. It takes no lock, unlike Image.
    CardEmu::File& ApplicationDf() { return *made.applet->Maker()->Df().Child(kApplicationDf); }

    // Every EF below the DF by its path, with its contents.
    static void Image(const CardEmu::File& df, const std::string& at, std::map<std::string, Bytes>& out)
    {
        for (const auto& child : df.children())
        {
            // The fid is written high byte first, so 0x5015 gives the bytes 0x50 and 0x15. A DF
            // adds only its part of the path and no entry of its own, so an empty DF does not show
            // in the map.
            const std::string path = at + "/" +
                                     CardEmu::ToHex(Bytes{static_cast<std::uint8_t>(child->fid() >> 8),
                                                          static_cast<std::uint8_t>(child->fid())},
                                                    '\0');
            if (child->IsDf())
                Image(*child, path, out);
            else
                out[path] = child->data();
        }
    }
    std::map<std::string, Bytes> Image()
    {
        std::map<std::string, Bytes> out;
        // Held for the whole walk, so the picture is taken under one lock. The map holds copies of
        // the contents and stays usable afterwards, for example to compare with a later picture.
        auto lock = made.card->Lock();
        Image(made.applet->Maker()->Df(), "", out);
        return out;
    }

    std::unique_ptr<moduletest::Module> module;
    // Borrowed from module, and valid only until module is reset.
    CK_FUNCTION_LIST_PTR f = nullptr;
    CardEmu::FamilyCard made;
    // The PIN of the FINREAD-like keypad Start puts the card behind; none when empty.
    std::string keypad;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // The iD of the signing key that moduletest::FindKey45 also looks for.
    const Bytes id45{0x45};
};
} // namespace familytest
