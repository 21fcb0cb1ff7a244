// The cryptographic, key management and random functions against a test token
// slot with the software mechanisms: every CK_RV of each function in its check
// order, the life of an operation across calls, wrapping and unwrapping in
// software and on the card, and the prepared keys of RSA key objects.
#include "CryptoTestSlot.h"
#include "OsslTestKit.h"
#include "PrivateRegistry.h"
#include "SessionManager.h"
#include "TestTemplates.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using cryptoslot::CCardDes3;
using cryptoslot::CCryptoSlotManager;
using cryptoslot::CCryptoTokenSlot;
using cryptoslot::CNoDataSign;
using kit::Bytes;

using testtemplates::Bool;

namespace
{
// Runs while the statics initialise, ahead of main, so the private registry is chosen before a
// test calls into the library. SetUp asserts the result, because a test body is skipped after a
// fatal failure in SetUp.
const bool privateRegistry = moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE);

// PKCS #11 demands CKF_SERIAL_SESSION on every C_OpenSession. The two constants therefore differ
// just in the right to write, and an RO session is what the rows expecting CKR_SESSION_READ_ONLY
// open.
constexpr CK_FLAGS RW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS RO = CKF_SERIAL_SESSION;
// The rows for unknown handles rely on the slot not having given out this number. Handles created
// by the few calls of a row must stay below it.
constexpr CK_OBJECT_HANDLE NoObject = 0x7FFFFFF;

// 48 hex digits give 24 bytes, the three 8-byte parts of a triple DES key. Under a padding
// mechanism those 24 bytes grow by a whole block to 32, the size the wrapping rows count on.
const Bytes kDes3Value = kit::FromHex("0123456789abcdeffedcba9876543210f0e1d2c3b4a59687");
// 43 bytes. The multi-part test cuts it once at 10 and once at 5, so the parts are 10 and 33 for
// signing, 5 and 38 for verifying.
const Bytes kMessage = kit::Text("the quick brown fox jumps over the lazy dog");

// Fixture that starts the library on a test slot with one read-write session h. Its helpers are
// public because the rows of the tables are free lambdas that receive the fixture by reference,
// and protected members would be out of their reach.
class CryptoFunctions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        Start(nullptr);
    }
    // The two statics outlive a test, so they are put back here, or a later test would inherit a
    // slot pointer that no longer exists or a card that refuses keys. C_Finalize is checked as
    // well, which makes it the last assertion of tests that leave an operation running.
    void TearDown() override
    {
        CNoDataSign::forgetLoginOf = nullptr;
        CCardDes3::unwrapResult = CKR_OK;
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }

  public:
    // The order matters: globalSlotManager is used after C_Initialize, and the test slot has to be
    // installed before Open asks for a session on it. Nothing in the fixture deletes the manager.
    // Each call replaces manager, slot and h, so handles and pointers from an earlier start must
    // not be used again. A failed ASSERT returns from here and not from the caller.
    void Start(CK_C_INITIALIZE_ARGS* args)
    {
        ASSERT_EQ(C_Initialize(args), CKR_OK);
        manager = new CCryptoSlotManager;
        globalSlotManager->SetSessionSlotManager(0, manager);
        slot = manager->slot;
        h = Open(RW);
    }
    // A full restart rather than a cleanup: objects, login state and running operations of the
    // previous row go with C_Finalize. The library has to be initialised when this is called,
    // since C_Finalize must answer CKR_OK.
    void Fresh()
    {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        Start(nullptr);
    }
    // Uses EXPECT because an ASSERT cannot return from a function with a result. After a failure
    // the caller receives 0 and its later calls fail on that handle.
    CK_SESSION_HANDLE Open(CK_FLAGS flags)
    {
        CK_SESSION_HANDLE opened = 0;
        EXPECT_EQ(C_OpenSession(0xCD01, flags, nullptr, nullptr, &opened), CKR_OK);
        return opened;
    }
    // Hands the result back unchecked, so the caller decides what a failure means. In PKCS #11 a
    // login belongs to the token and not to the session, so logging in through h also changes the
    // other open sessions.
    CK_RV Login()
    {
        return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4);
    }

    // Takes the template by value, because C_CreateObject wants a pointer to non-const attributes.
    // The attributes hold bare pointers, so what they point at must stay alive until this returns.
    // The result is 0 if the creation failed.
    CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> tmpl)
    {
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(C_CreateObject(h, tmpl.data(), tmpl.size(), &made), CKR_OK);
        return made;
    }
    // The entries of extra come after those of the RSA template, so a test can add CKA_PRIVATE or
    // CKA_SIGN to an otherwise complete key. The component bytes are kept in the member components
    // while Create reads through the pointers.
    CK_OBJECT_HANDLE RsaPrivate(EVP_PKEY* key, std::vector<CK_ATTRIBUTE> extra = {})
    {
        std::vector<CK_ATTRIBUTE> tmpl = cryptoslot::RsaPrivateTemplate(key, components);
        tmpl.insert(tmpl.end(), extra.begin(), extra.end());
        return Create(tmpl);
    }
    // Replaces components with modulus and exponent before the template takes their addresses. The
    // buffers must not be touched between that line and the end of Create.
    CK_OBJECT_HANDLE RsaPublic(EVP_PKEY* key)
    {
        components = {kit::Component(key, OSSL_PKEY_PARAM_RSA_N), kit::Component(key, OSSL_PKEY_PARAM_RSA_E)};
        return Create({TemplateEntry(CKA_CLASS, &publicClass, sizeof publicClass),
                       TemplateEntry(CKA_KEY_TYPE, &rsa, sizeof rsa),
                       TemplateEntry(CKA_MODULUS, components[0].data(), components[0].size()),
                       TemplateEntry(CKA_PUBLIC_EXPONENT, components[1].data(), components[1].size())});
    }
    // keyType is a copy on this function's stack and the template points at it, which is sound
    // because Create finishes before the function returns. The caller's value is likewise read
    // during the call.
    CK_OBJECT_HANDLE Secret(CK_KEY_TYPE keyType, const Bytes& value, std::vector<CK_ATTRIBUTE> extra = {})
    {
        std::vector<CK_ATTRIBUTE> tmpl = {TemplateEntry(CKA_CLASS, &secretClass, sizeof secretClass),
                                          TemplateEntry(CKA_KEY_TYPE, &keyType, sizeof keyType),
                                          TemplateEntry(CKA_VALUE, value.data(), value.size())};
        tmpl.insert(tmpl.end(), extra.begin(), extra.end());
        return Create(tmpl);
    }
    CK_OBJECT_HANDLE Des3(std::vector<CK_ATTRIBUTE> extra = {})
    {
        return Secret(CKK_DES3, kDes3Value, extra);
    }
    // Looks the handle up in the slot itself with no session involved, so tests can inspect and
    // alter an object without the checks of the C_ functions.
    CPkcs11Object* Object(CK_OBJECT_HANDLE handle) { return slot->GetCryptokiObject(handle); }
    // The objects form a ring in which the last one's Next is the first, so the walk stops when
    // the next step would return to the start. An empty slot has no first object and gives 0; a
    // single object is its own successor and gives 1.
    CK_ULONG ObjectCount()
    {
        CK_ULONG n = 0;
        for (CPkcs11Object* o = slot->FirstObject(); o;
             o = o->Next() == slot->FirstObject() ? nullptr : o->Next())
            ++n;
        return n;
    }
    // Covers more than signing: the life cases ask it about running encryptions, decryptions and
    // verifications of session h too. A digest runs independently of these and has its own test.
    bool SignActive() { return globalSessionManager->IsMechanismActive(h); }

    // For mechanisms without a parameter. The mechanism is a local that ends with the call, and
    // the result goes back unchecked so that table rows can return it as their answer.
    CK_RV SignInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM m{type, nullptr, 0};
        return C_SignInit(h, &m, key);
    }
    // A complete operation, from Init to the fetched signature, so the session is free for another
    // Init afterwards. The lambda leaves buffer and length to kit::Produce. Failures are recorded
    // without stopping the test, and the caller then gets whatever out holds. The const_cast is
    // there because PKCS #11 declares input data as non-const.
    Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        EXPECT_EQ(SignInit(type, key), CKR_OK);
        Bytes out;
        EXPECT_EQ(kit::Produce([&](CK_BYTE_PTR o, CK_ULONG_PTR l)
                               { return C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), o, l); },
                               out),
                  CKR_OK);
        return out;
    }

    // manager and slot are borrowed views into the running library, set by Start and stale after
    // C_Finalize.
    CCryptoSlotManager* manager = nullptr;
    CCryptoTokenSlot* slot = nullptr;
    CK_SESSION_HANDLE h = 0;
    // Backing store for the key components that templates merely point at. RsaPublic overwrites
    // it, so a template made from it has to be used before the next key is built.
    std::vector<Bytes> components;
    // Members and not constants, because an attribute needs the address of a non-const value, and
    // that address has to be valid for as long as a template may be in use.
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY,
                    secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
};

// OpenSSL's own verdict on a SHA-256 PKCS #1 v1.5 signature.
bool OpenSslVerifies(EVP_PKEY* key, const Bytes& data, const Bytes& signature)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both calls return 1 for success and 0 or a negative number otherwise, so the comparison with
    // 1 keeps an error from counting as a match. No key context is requested, which leaves RSA at
    // its default padding, PKCS #1 v1.5.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// One row of a table. Its body does any preparation itself and returns the result to compare. Two
// key rows return a difference of object counts instead of a CK_RV, and their expected value is 0.
struct Case
{
    const char* name;
    std::function<CK_RV(CryptoFunctions&)> run;
    CK_RV expected;
};

// Variadic because a row's body contains commas, which the preprocessor would otherwise take as
// separate arguments. The lambda captures nothing, so a body can reach the fixture t, globals and
// statics but no ordinary local of the function that builds the table. The declared return type
// converts each returned value to CK_RV, and the body has to end in a return.
#define ROW(name, expected, ...)                                                                             \
    Case                                                                                                     \
    {                                                                                                        \
        name,                                                                                                \
            [](CryptoFunctions& t) -> CK_RV                                                                  \
        {                                                                                                    \
            (void)t;                                                                                         \
            __VA_ARGS__                                                                                      \
        },                                                                                                   \
            expected                                                                                         \
    }

// 64 bytes, of which the first three are 1, 2, 3 and the others zero; each call chooses its
// length. Two VerifyRecover rows name it as the output place, and both expect to be refused before
// a result exists.
CK_BYTE kData[64] = {1, 2, 3};
// Shared by the rows and not cleared between them. A row that needs a definite wrong signature
// therefore fills the first 128 bytes itself.
CK_BYTE kOut[512];
// An in-out value: the library reads it as room and writes back the size. It has to be restored to
// 512 before each case, or a row would start with the length that an earlier one left behind.
CK_ULONG kOutLen = sizeof kOut;

// Each row runs on a freshly started library, so its handles and operations cannot affect the next
// one. The trace adds the row's name to failures raised inside helpers such as Create, which would
// otherwise show just the helper's line.
void RunTable(CryptoFunctions& t, const std::vector<Case>& cases)
{
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        t.Fresh();
        kOutLen = sizeof kOut;
        EXPECT_EQ(c.run(t), c.expected) << c.name;
    }
}

// A row that breaks two rules at once fixes which check comes first. C_Sign with null pointers and
// no SignInit must answer CKR_OPERATION_NOT_INITIALIZED, so it looks at the operation first.
// C_SignFinal with a null length and no SignInit must answer CKR_ARGUMENTS_BAD, so it looks at the
// arguments first. Reordering checks in the library changes these answers even when each check
// stays in place.
std::vector<Case> OperationCases()
{
    // Static so that the captureless row lambdas can use it. The structure holds three
    // CK_ULONG-sized fields, 24 bytes where CK_ULONG has eight, so the row that passes 16 bytes
    // offers a parameter one field too short.
    static CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    // An RSA key of 1024 bits signs into 128 bytes, which makes 127 the largest buffer that is
    // still too small. The wrong signature is 128 bytes of value 1: its length is right, so the
    // refusal comes from its content. The rows for a running operation start a real one first, and
    // show that an encryption blocks a decryption but not a digest.
    return
    {
        ROW("EncryptInit without a mechanism", CKR_ARGUMENTS_BAD,
            return C_EncryptInit(t.h, nullptr, t.Des3());),
            ROW("EncryptInit while a signature runs", CKR_OPERATION_ACTIVE,
                CK_OBJECT_HANDLE k = t.RsaPrivate(kit::RsaKey(1024));
                t.SignInit(CKM_SHA256_RSA_PKCS, k); CK_MECHANISM m{CKM_RSA_X_509, nullptr, 0};
                return C_EncryptInit(t.h, &m, k);),
            ROW("SignInit with PSS and no parameter", CKR_MECHANISM_PARAM_INVALID,
                return t.SignInit(CKM_RSA_PKCS_PSS, t.RsaPrivate(kit::RsaKey(1024)));),
            ROW("SignInit with PSS and 16 bytes of parameter", CKR_MECHANISM_PARAM_INVALID,
                CK_MECHANISM m{CKM_RSA_PKCS_PSS, &pss, 16};
                return C_SignInit(t.h, &m, t.RsaPrivate(kit::RsaKey(1024)));),
            ROW("SignInit with SHA256-RSA-PKCS and a parameter", CKR_MECHANISM_PARAM_INVALID,
                CK_MECHANISM m{CKM_SHA256_RSA_PKCS, &pss, sizeof pss};
                return C_SignInit(t.h, &m, t.RsaPrivate(kit::RsaKey(1024)));),
            ROW("SignInit with RSA-PKCS and a parameter", CKR_MECHANISM_PARAM_INVALID,
                CK_MECHANISM m{CKM_RSA_PKCS, &pss, sizeof pss};
                return C_SignInit(t.h, &m, t.RsaPrivate(kit::RsaKey(1024)));),
            ROW("SignInit with a handle of no object", CKR_KEY_HANDLE_INVALID,
                return t.SignInit(CKM_SHA256_RSA_PKCS, NoObject);),
            ROW("SignInit with a private key nobody logged in to see", CKR_KEY_HANDLE_INVALID,
                CK_OBJECT_HANDLE k = t.RsaPrivate(kit::RsaKey(1024), {Bool(CKA_PRIVATE, true)});
                return t.SignInit(CKM_SHA256_RSA_PKCS, k);),
            ROW("SignInit with a DES3 key", CKR_KEY_TYPE_INCONSISTENT,
                return t.SignInit(CKM_SHA256_RSA_PKCS, t.Des3());),
            ROW("SignInit with CKA_SIGN false", CKR_KEY_FUNCTION_NOT_PERMITTED,
                return t.SignInit(CKM_SHA256_RSA_PKCS,
                                  t.RsaPrivate(kit::RsaKey(1024), {Bool(CKA_SIGN, false)}));),
            ROW("SignInit with a key without CKA_SIGN", CKR_KEY_FUNCTION_NOT_PERMITTED,
                return t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPublic(kit::RsaKey(1024)));),
            ROW("SignInit with a mechanism the slot lacks", CKR_MECHANISM_INVALID,
                return t.SignInit(CKM_SHA512_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));),
            ROW("SignInit with a mechanism that does not sign", CKR_MECHANISM_INVALID,
                return t.SignInit(CKM_RSA_PKCS_OAEP, t.RsaPrivate(kit::RsaKey(1024)));),
            ROW("SignInit", CKR_OK, return t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));),
            ROW("DecryptInit with a short IV leaves no operation", CKR_OPERATION_NOT_INITIALIZED,
                CK_BYTE iv[3] = {};
                CK_MECHANISM m{CKM_DES3_CBC_PAD, iv, sizeof iv};
                EXPECT_NE(C_DecryptInit(t.h, &m, t.Des3()), CKR_OK);
                return C_Decrypt(t.h, kData, 8, kOut, &kOutLen);),
            ROW("VerifyInit", CKR_OK, CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
                return C_VerifyInit(t.h, &m, t.RsaPublic(kit::RsaKey(1024)));),
            ROW("VerifyRecoverInit", CKR_OK, CK_MECHANISM m{CKM_RSA_X_509, nullptr, 0};
                return C_VerifyRecoverInit(t.h, &m, t.RsaPublic(kit::RsaKey(1024)));),
            ROW("SignRecoverInit", CKR_OK, CK_MECHANISM m{CKM_RSA_X_509, nullptr, 0};
                return C_SignRecoverInit(t.h, &m, t.RsaPrivate(kit::RsaKey(1024)));),
            ROW("DigestInit while a digest runs, before the pointer", CKR_OPERATION_ACTIVE,
                CK_MECHANISM m{CKM_SHA256, nullptr, 0};
                C_DigestInit(t.h, &m); return C_DigestInit(t.h, nullptr);),
            ROW("DigestInit without a mechanism", CKR_ARGUMENTS_BAD, return C_DigestInit(t.h, nullptr);),
            ROW("DigestInit with a mechanism the slot lacks", CKR_MECHANISM_INVALID,
                CK_MECHANISM m{CKM_SHA512, nullptr, 0};
                return C_DigestInit(t.h, &m);),
            ROW("DigestInit while an encryption runs", CKR_OK, CK_BYTE iv[8] = {};
                CK_MECHANISM e{CKM_DES3_CBC_PAD, iv, 8}; EXPECT_EQ(C_EncryptInit(t.h, &e, t.Des3()), CKR_OK);
                CK_MECHANISM m{CKM_SHA256, nullptr, 0}; return C_DigestInit(t.h, &m);),
            ROW("Encrypt without data, tested before the operation", CKR_ARGUMENTS_BAD,
                return C_Encrypt(t.h, nullptr, 0, kOut, &kOutLen);),
            ROW("Encrypt without EncryptInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_Encrypt(t.h, kData, 8, kOut, &kOutLen);),
            ROW("EncryptUpdate without a length", CKR_ARGUMENTS_BAD,
                return C_EncryptUpdate(t.h, kData, 8, kOut, nullptr);),
            ROW("EncryptUpdate without EncryptInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_EncryptUpdate(t.h, kData, 8, kOut, &kOutLen);),
            ROW("EncryptFinal without a length", CKR_ARGUMENTS_BAD,
                return C_EncryptFinal(t.h, kOut, nullptr);),
            ROW("EncryptFinal without EncryptInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_EncryptFinal(t.h, kOut, &kOutLen);),
            ROW("Decrypt without data", CKR_ARGUMENTS_BAD,
                return C_Decrypt(t.h, nullptr, 8, kOut, &kOutLen);),
            ROW("Decrypt while an encryption runs", CKR_OPERATION_NOT_INITIALIZED, CK_BYTE iv[8] = {};
                CK_MECHANISM e{CKM_DES3_CBC_PAD, iv, 8}; C_EncryptInit(t.h, &e, t.Des3());
                return C_Decrypt(t.h, kData, 8, kOut, &kOutLen);),
            ROW("DecryptUpdate without data", CKR_ARGUMENTS_BAD,
                return C_DecryptUpdate(t.h, nullptr, 8, kOut, &kOutLen);),
            ROW("DecryptUpdate without DecryptInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_DecryptUpdate(t.h, kData, 8, kOut, &kOutLen);),
            ROW("DecryptFinal without a length", CKR_ARGUMENTS_BAD,
                return C_DecryptFinal(t.h, kOut, nullptr);),
            ROW("DecryptFinal without DecryptInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_DecryptFinal(t.h, kOut, &kOutLen);),
            ROW("Digest without a length", CKR_ARGUMENTS_BAD, return C_Digest(t.h, kData, 3, kOut, nullptr);),
            ROW("Digest without DigestInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_Digest(t.h, kData, 3, kOut, &kOutLen);),
            ROW("DigestUpdate of nothing from nowhere", CKR_OK, return C_DigestUpdate(t.h, nullptr, 0);),
            ROW("DigestUpdate without a part", CKR_ARGUMENTS_BAD, return C_DigestUpdate(t.h, nullptr, 3);),
            ROW("DigestUpdate without DigestInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_DigestUpdate(t.h, kData, 3);),
            ROW("DigestKey without DigestInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_DigestKey(t.h, NoObject);),
            ROW("DigestKey with a handle of no object", CKR_KEY_HANDLE_INVALID,
                CK_MECHANISM m{CKM_SHA256, nullptr, 0};
                C_DigestInit(t.h, &m); return C_DigestKey(t.h, NoObject);),
            ROW("DigestFinal without a length", CKR_ARGUMENTS_BAD, return C_DigestFinal(t.h, kOut, nullptr);),
            ROW("DigestFinal without DigestInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_DigestFinal(t.h, kOut, &kOutLen);),
            ROW("Sign without SignInit, tested before the arguments", CKR_OPERATION_NOT_INITIALIZED,
                return C_Sign(t.h, nullptr, 0, nullptr, nullptr);),
            ROW("Sign without a length", CKR_ARGUMENTS_BAD,
                t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));
                return C_Sign(t.h, kData, 3, kOut, nullptr);),
            ROW("Sign without data", CKR_ARGUMENTS_BAD,
                t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));
                return C_Sign(t.h, nullptr, 0, kOut, &kOutLen);),
            ROW("Sign with data for a mechanism that signs what the card holds", CKR_ARGUMENTS_BAD,
                t.SignInit(CKM_SHA256_RSA_PKCS_NODATA, t.RsaPrivate(kit::RsaKey(1024)));
                return C_Sign(t.h, kData, 3, kOut, &kOutLen);),
            ROW("Sign with a length for a mechanism that signs what the card holds", CKR_ARGUMENTS_BAD,
                t.SignInit(CKM_SHA256_RSA_PKCS_NODATA, t.RsaPrivate(kit::RsaKey(1024)));
                return C_Sign(t.h, nullptr, 3, kOut, &kOutLen);),
            ROW("Sign what the card holds", CKR_OK,
                t.SignInit(CKM_SHA256_RSA_PKCS_NODATA, t.RsaPrivate(kit::RsaKey(1024)));
                return C_Sign(t.h, nullptr, 0, kOut, &kOutLen);),
            ROW("Sign into a buffer one byte short", CKR_BUFFER_TOO_SMALL,
                t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));
                kOutLen = 127; return C_Sign(t.h, kData, 3, kOut, &kOutLen);),
            ROW("SignUpdate without a part", CKR_ARGUMENTS_BAD, return C_SignUpdate(t.h, nullptr, 0);),
            ROW("SignUpdate without SignInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_SignUpdate(t.h, kData, 3);),
            ROW("SignFinal without a length, tested before the operation", CKR_ARGUMENTS_BAD,
                return C_SignFinal(t.h, kOut, nullptr);),
            ROW("SignFinal without SignInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_SignFinal(t.h, kOut, &kOutLen);),
            ROW("SignRecover without data, tested before the operation", CKR_ARGUMENTS_BAD,
                return C_SignRecover(t.h, nullptr, 0, kOut, &kOutLen);),
            ROW("SignRecover without SignRecoverInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_SignRecover(t.h, kData, 3, kOut, &kOutLen);),
            ROW("Verify without a signature", CKR_ARGUMENTS_BAD, return C_Verify(t.h, kData, 3, nullptr, 0);),
            ROW("Verify without VerifyInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_Verify(t.h, kData, 3, kOut, 128);),
            ROW("Verify a wrong signature", CKR_SIGNATURE_INVALID,
                CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
                C_VerifyInit(t.h, &m, t.RsaPublic(kit::RsaKey(1024))); std::memset(kOut, 1, 128);
                return C_Verify(t.h, kData, 3, kOut, 128);),
            ROW("VerifyUpdate without a part", CKR_ARGUMENTS_BAD, return C_VerifyUpdate(t.h, nullptr, 0);),
            ROW("VerifyUpdate without VerifyInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_VerifyUpdate(t.h, kData, 3);),
            ROW("VerifyFinal without a signature", CKR_ARGUMENTS_BAD, return C_VerifyFinal(t.h, nullptr, 0);),
            ROW("VerifyFinal without VerifyInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_VerifyFinal(t.h, kOut, 128);),
            ROW("VerifyRecover without a length", CKR_ARGUMENTS_BAD,
                return C_VerifyRecover(t.h, kOut, 128, kData, nullptr);),
            ROW("VerifyRecover without VerifyRecoverInit", CKR_OPERATION_NOT_INITIALIZED,
                return C_VerifyRecover(t.h, kOut, 128, kData, &kOutLen);),
    };
}

TEST_F(CryptoFunctions, EveryResultOfTheOperationFunctionsInCheckOrder)
{
    // The session opened by SetUp is not used by the rows, since RunTable restarts the library
    // before the first of them.
    RunTable(*this, OperationCases());
}

// The life of an operation: which calls keep it for the next call and which
// end it. "after" is what C_<kind>'s next call finds.
struct LifeCase
{
    const char* name;
    // Returns nothing, so each step checks its own result with EXPECT inside the body. The table
    // compares just the state that is left at the end.
    std::function<void(CryptoFunctions&)> run;
    bool stillActive;
};

// Variadic for the same reason as ROW. The lambda has no return statement and is therefore void,
// which fits the run member.
#define LIFE(name, stillActive, ...)                                                                         \
    LifeCase                                                                                                 \
    {                                                                                                        \
        name, [](CryptoFunctions& t) { __VA_ARGS__ }, stillActive                                            \
    }

// The rule behind the rows: a call that delivers no output for a reason the caller can put right
// keeps the operation. That covers a length query, a short buffer and a bad pointer. Delivering
// the result ends it, and so does a failure in the mechanism, a failed Init, or the loss of the
// key. A wrong signature counts as a delivered verdict, so it ends the operation as well.
std::vector<LifeCase> LifeCases()
{
    // Worked sizes: the length query for 16 bytes under DES3 with padding answers 24, because
    // input that already fills its blocks gets one more block of padding. The 200-byte input
    // exceeds the 128-byte modulus of raw RSA and fails with CKR_DATA_LEN_RANGE. Seven bytes of
    // ciphertext are less than one 8-byte block, so that decryption cannot succeed.
    return
    {
        LIFE("a signature's length query", true,
             t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));
             CK_ULONG n = 0; EXPECT_EQ(C_Sign(t.h, kData, 3, nullptr, &n), CKR_OK); EXPECT_EQ(n, 128u);),
            LIFE("a signature into a short buffer", true,
                 t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));
                 CK_ULONG n = 127; EXPECT_EQ(C_Sign(t.h, kData, 3, kOut, &n), CKR_BUFFER_TOO_SMALL);
                 EXPECT_EQ(n, 128u);),
            LIFE("a signature with bad arguments", true,
                 t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));
                 EXPECT_EQ(C_Sign(t.h, nullptr, 3, kOut, &kOutLen), CKR_ARGUMENTS_BAD);),
            LIFE("a signature", false, t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));
                 EXPECT_EQ(C_Sign(t.h, kData, 3, kOut, &kOutLen), CKR_OK);),
            LIFE("a part of a signature", true,
                 t.SignInit(CKM_SHA256_RSA_PKCS, t.RsaPrivate(kit::RsaKey(1024)));
                 EXPECT_EQ(C_SignUpdate(t.h, kData, 3), CKR_OK);),
            LIFE("a part refused by a mechanism that signs in one part", false,
                 t.SignInit(CKM_RSA_X_509, t.RsaPrivate(kit::RsaKey(1024)));
                 EXPECT_NE(C_SignUpdate(t.h, kData, 3), CKR_OK);),
            LIFE("a failed signature", false, t.SignInit(CKM_RSA_X_509, t.RsaPrivate(kit::RsaKey(1024)));
                 CK_BYTE big[200] = {1};
                 EXPECT_EQ(C_Sign(t.h, big, sizeof big, kOut, &kOutLen), CKR_DATA_LEN_RANGE);),
            LIFE("a wrong signature verified", false, CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
                 C_VerifyInit(t.h, &m, t.RsaPublic(kit::RsaKey(1024))); std::memset(kOut, 1, 128);
                 EXPECT_EQ(C_Verify(t.h, kData, 3, kOut, 128), CKR_SIGNATURE_INVALID);),
            LIFE("a wrong signature verified in parts", false,
                 CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
                 C_VerifyInit(t.h, &m, t.RsaPublic(kit::RsaKey(1024))); C_VerifyUpdate(t.h, kData, 3);
                 std::memset(kOut, 1, 128); EXPECT_EQ(C_VerifyFinal(t.h, kOut, 128), CKR_SIGNATURE_INVALID);),
            LIFE("an encryption's part into a short buffer", true, CK_BYTE iv[8] = {};
                 CK_MECHANISM m{CKM_DES3_CBC_PAD, iv, 8}; C_EncryptInit(t.h, &m, t.Des3()); CK_ULONG n = 1;
                 EXPECT_EQ(C_EncryptUpdate(t.h, kData, 16, kOut, &n), CKR_BUFFER_TOO_SMALL);),
            LIFE("an encryption's length query", true, CK_BYTE iv[8] = {};
                 CK_MECHANISM m{CKM_DES3_CBC_PAD, iv, 8}; C_EncryptInit(t.h, &m, t.Des3()); CK_ULONG n = 0;
                 EXPECT_EQ(C_Encrypt(t.h, kData, 16, nullptr, &n), CKR_OK); EXPECT_EQ(n, 24u);),
            LIFE("a failed decryption", false, CK_BYTE iv[8] = {}; CK_MECHANISM m{CKM_DES3_CBC_PAD, iv, 8};
                 C_DecryptInit(t.h, &m, t.Des3());
                 EXPECT_NE(C_Decrypt(t.h, kData, 7, kOut, &kOutLen), CKR_OK);),
            LIFE("a failed Init", false, CK_BYTE iv[3] = {}; CK_MECHANISM m{CKM_DES3_CBC_PAD, iv, 3};
                 EXPECT_NE(C_EncryptInit(t.h, &m, t.Des3()), CKR_OK);),
            LIFE("its key destroyed", false, CK_OBJECT_HANDLE k = t.RsaPrivate(kit::RsaKey(1024));
                 t.SignInit(CKM_SHA256_RSA_PKCS, k); EXPECT_EQ(C_DestroyObject(t.h, k), CKR_OK);),
    };
}

TEST_F(CryptoFunctions, AnOperationLivesUntilItsOutputIsFetchedOrItFails)
{
    for (const LifeCase& c : LifeCases())
    {
        SCOPED_TRACE(c.name);
        // Several cases end with an operation still running. Without a restart the Init of the
        // following case would be refused with CKR_OPERATION_ACTIVE.
        Fresh();
        kOutLen = sizeof kOut;
        c.run(*this);
        // Asked after the body has finished, so it sees what the next call of the session would
        // meet.
        EXPECT_EQ(SignActive(), c.stillActive) << c.name;
    }
}

TEST_F(CryptoFunctions, ALengthQueryKeepsTheDigestAndTheFetchEndsIt)
{
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
    CK_ULONG n = 0;
    // The query passes the data as well, yet must leave the digest ready to take the same data
    // again in the next call.
    ASSERT_EQ(C_Digest(h, kData, 3, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 32u);
    // n still holds the 32 from the query and now serves as the exact room in the buffer. This
    // fetch ends the digest, which the identical call after it proves by finding none.
    EXPECT_EQ(C_Digest(h, kData, 3, kOut, &n), CKR_OK);
    EXPECT_EQ(C_Digest(h, kData, 3, kOut, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoFunctions, MultiPartResultsEqualSinglePartOnes)
{
    const CK_OBJECT_HANDLE des3 = Des3();
    CK_BYTE iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // The mechanism points at iv and serves three Init calls. The results can be equal just
    // because each operation starts from the same eight bytes, so the library must not write its
    // chaining state back into them.
    CK_MECHANISM cbc{CKM_DES3_CBC_PAD, iv, 8};
    // 37 is not a multiple of the 8-byte block, so padding adds three bytes and the ciphertext has
    // 40.
    const Bytes plain(37, 0x42);
    // Encrypts the same text in one call or in parts and returns the exact ciphertext. total
    // counts the bytes written so far, n is the room offered and then the bytes received.
    auto encrypt = [&](bool parts)
    {
        EXPECT_EQ(C_EncryptInit(h, &cbc, des3), CKR_OK);
        Bytes out(64);
        CK_ULONG total = 0, n = out.size();
        if (!parts)
        {
            EXPECT_EQ(C_Encrypt(h, const_cast<CK_BYTE*>(plain.data()), plain.size(), out.data(), &n), CKR_OK);
            out.resize(n);
            return out;
        }
        // The parts are 10, 10, 10 and 7 bytes, and their cuts fall inside blocks. The mechanism
        // has to carry the remainder over: after the first 10 bytes one block is complete and 2
        // bytes wait. How much each call returns is not checked, just the joined result.
        for (size_t at = 0; at < plain.size(); at += 10)
        {
            // Has to be set anew in each round, because the previous call replaced it with the
            // number of bytes it wrote.
            n = out.size() - total;
            EXPECT_EQ(C_EncryptUpdate(h, const_cast<CK_BYTE*>(plain.data()) + at,
                                      std::min<size_t>(10, plain.size() - at), out.data() + total, &n),
                      CKR_OK);
            total += n;
        }
        n = out.size() - total;
        EXPECT_EQ(C_EncryptFinal(h, out.data() + total, &n), CKR_OK);
        out.resize(total + n);
        return out;
    };
    const Bytes single = encrypt(false);
    ASSERT_EQ(single.size(), 40u);
    EXPECT_EQ(encrypt(true), single);

    ASSERT_EQ(C_DecryptInit(h, &cbc, des3), CKR_OK);
    Bytes back(64);
    CK_ULONG n = back.size(), total = 0;
    // The ciphertext is cut at 16 and 24 bytes. How the plaintext is spread over the two updates
    // and the final call is left open, so the test adds up what each call reports and compares the
    // 37 bytes at the end.
    ASSERT_EQ(C_DecryptUpdate(h, const_cast<CK_BYTE*>(single.data()), 16, back.data(), &n), CKR_OK);
    total += n;
    n = back.size() - total;
    ASSERT_EQ(C_DecryptUpdate(h, const_cast<CK_BYTE*>(single.data()) + 16, 24, back.data() + total, &n),
              CKR_OK);
    total += n;
    n = back.size() - total;
    // The padding can be removed once the end of the ciphertext is known, so the last plaintext
    // bytes may arrive here.
    ASSERT_EQ(C_DecryptFinal(h, back.data() + total, &n), CKR_OK);
    back.resize(total + n);
    EXPECT_EQ(back, plain);

    const CK_OBJECT_HANDLE key = RsaPrivate(kit::RsaKey(1024));
    const Bytes signature = Sign(CKM_SHA256_RSA_PKCS, key, kMessage);
    // Possible because Sign fetched its result and so ended the first operation. The session can
    // run one signature at a time.
    ASSERT_EQ(SignInit(CKM_SHA256_RSA_PKCS, key), CKR_OK);
    ASSERT_EQ(C_SignUpdate(h, const_cast<CK_BYTE*>(kMessage.data()), 10), CKR_OK);
    ASSERT_EQ(C_SignUpdate(h, const_cast<CK_BYTE*>(kMessage.data()) + 10, kMessage.size() - 10), CKR_OK);
    Bytes parts(128);
    n = parts.size();
    ASSERT_EQ(C_SignFinal(h, parts.data(), &n), CKR_OK);
    // PKCS #1 v1.5 signatures contain no random part, so the same key and message must give
    // identical bytes. A PSS signature could not be compared in this way.
    EXPECT_EQ(parts, signature);
    EXPECT_TRUE(OpenSslVerifies(kit::RsaKey(1024), kMessage, signature));

    CK_MECHANISM verify{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_VerifyInit(h, &verify, RsaPublic(kit::RsaKey(1024))), CKR_OK);
    ASSERT_EQ(C_VerifyUpdate(h, const_cast<CK_BYTE*>(kMessage.data()), 5), CKR_OK);
    ASSERT_EQ(C_VerifyUpdate(h, const_cast<CK_BYTE*>(kMessage.data()) + 5, kMessage.size() - 5), CKR_OK);
    EXPECT_EQ(C_VerifyFinal(h, parts.data(), parts.size()), CKR_OK);
}

TEST_F(CryptoFunctions, RecoverFormsGiveTheDataBackAndADigestRunsBeside)
{
    const CK_OBJECT_HANDLE priv = RsaPrivate(kit::RsaKey(1024));
    const CK_OBJECT_HANDLE pub = RsaPublic(kit::RsaKey(1024));
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    // Started first and finished last, so the digest has to survive two other operations that
    // begin and end in the same session.
    ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(h, kData, 3), CKR_OK);
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(C_SignRecoverInit(h, &raw, priv), CKR_OK);
    Bytes signature(128);
    CK_ULONG n = signature.size();
    // Raw RSA works on numbers of the modulus size, so the 20 bytes are extended with zeros on the
    // left to 128 before the private key is applied.
    ASSERT_EQ(C_SignRecover(h, kData, 20, signature.data(), &n), CKR_OK);
    ASSERT_EQ(C_VerifyRecoverInit(h, &raw, pub), CKR_OK);
    Bytes recovered(128);
    n = recovered.size();
    ASSERT_EQ(C_VerifyRecover(h, signature.data(), signature.size(), recovered.data(), &n), CKR_OK);
    ASSERT_EQ(n, 128u);
    // Recovery returns the whole 128-byte block: 108 zeros and then the 20 bytes that were signed.
    // The comparison therefore looks at the tail.
    EXPECT_EQ(Bytes(recovered.end() - 20, recovered.end()), Bytes(kData, kData + 20));
    // The digest went on beside both.
    Bytes digest(32);
    n = digest.size();
    EXPECT_EQ(C_DigestFinal(h, digest.data(), &n), CKR_OK);
}

TEST_F(CryptoFunctions, SessionsFollowATokenThatForgotItsLoginWhileSigning)
{
    ASSERT_EQ(Login(), CKR_OK);
    // A second session that does not sign. It shows that the change reaches all sessions of the
    // token and not just the one whose call discovered it.
    const CK_SESSION_HANDLE other = Open(RO);
    // Tells the test mechanism which slot is to lose its login during the signature. It has to be
    // set after Login, and TearDown clears it because the slot goes away with the library.
    CNoDataSign::forgetLoginOf = slot;
    ASSERT_EQ(SignInit(CKM_SHA256_RSA_PKCS_NODATA, RsaPrivate(kit::RsaKey(1024))), CKR_OK);
    CK_ULONG n = sizeof kOut;
    // The signature itself still succeeds; the lost login shows up just in the session states
    // below.
    EXPECT_EQ(C_Sign(h, nullptr, 0, kOut, &n), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    // Both sessions fall back to public but keep their access mode, so h reports the read-write
    // state and other the read-only one.
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(C_GetSessionInfo(other, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

std::vector<Case> KeyCases()
{
    // The values, templates and mechanisms of this function are static for two reasons: the row
    // lambdas capture nothing, and the templates hold pointers to the values, which must still be
    // valid when RunTable runs the rows after this function has returned.
    static CK_OBJECT_CLASS secret = CKO_SECRET_KEY, data = CKO_DATA, priv = CKO_PRIVATE_KEY;
    static CK_KEY_TYPE rc2 = CKK_RC2, des3 = CKK_DES3;
    static CK_ULONG bits = 512;
    static CK_ATTRIBUTE des3Template[] = {TemplateEntry(CKA_CLASS, &secret, sizeof secret)};
    static CK_ATTRIBUTE tokenTemplate[] = {Bool(CKA_TOKEN, true)};
    static CK_ATTRIBUTE dataTemplate[] = {TemplateEntry(CKA_CLASS, &data, sizeof data)};
    static CK_ATTRIBUTE rc2Template[] = {TemplateEntry(CKA_KEY_TYPE, &rc2, sizeof rc2)};
    static CK_ATTRIBUTE pubTemplate[] = {TemplateEntry(CKA_MODULUS_BITS, &bits, sizeof bits)};
    // Doubles as a public template that lacks CKA_MODULUS_BITS, which is how the row without a
    // size reaches CKR_TEMPLATE_INCOMPLETE.
    static CK_ATTRIBUTE privTemplate[] = {Bool(CKA_SIGN, true)};
    static CK_ATTRIBUTE privAsPub[] = {TemplateEntry(CKA_CLASS, &priv, sizeof priv)};
    // A CKA_PRIVATE key requested by a session nobody logged in to. The pair is refused with
    // CKR_KEY_HANDLE_INVALID, and the object count proves that the public half was removed again
    // too.
    static CK_ATTRIBUTE hiddenPriv[] = {Bool(CKA_PRIVATE, true)};
    static CK_ATTRIBUTE privateTemplate[] = {Bool(CKA_PRIVATE, true)};
    static CK_ATTRIBUTE unwrapTemplate[] = {TemplateEntry(CKA_CLASS, &secret, sizeof secret),
                                            TemplateEntry(CKA_KEY_TYPE, &des3, sizeof des3)};
    static CK_BYTE iv[8] = {};
    static CK_MECHANISM des3Gen{CKM_DES3_KEY_GEN, nullptr, 0}, pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0},
        cbcPad{CKM_DES3_CBC_PAD, iv, 8}, sha{CKM_SHA256, nullptr, 0}, unknown{0x7777, nullptr, 0};
    // Receives the handles that rows ask for. No row reads it back, so a value left from an
    // earlier row does no harm.
    static CK_OBJECT_HANDLE k;
    // Shared by wrapping and unwrapping rows. Most unwrapping rows are refused before its content
    // matters. The row with a template that names no key class wraps a real key into it first, so
    // that the refusal comes from the template and not from bytes that do not decrypt.
    static CK_BYTE wrapped[64];
    // Null arguments placed beside another fault again show the order of checks. C_DeriveKey with
    // an unknown base key, no template and no handle answers CKR_KEY_HANDLE_INVALID, so the key is
    // looked up first. C_WrapKey likewise reports an unknown or unextractable key before a null
    // length. Wrapping the 24-byte DES3 value gives 32 bytes with padding, so room for 8 is too
    // small. The rows that count objects would return 1 or 2 if a half-made key stayed behind.
    return
    {
        ROW("GenerateKey without a mechanism", CKR_ARGUMENTS_BAD,
            return C_GenerateKey(t.h, nullptr, des3Template, 1, &k);),
            ROW("GenerateKey without a template", CKR_ARGUMENTS_BAD,
                return C_GenerateKey(t.h, &des3Gen, nullptr, 0, &k);),
            ROW("GenerateKey without a handle", CKR_ARGUMENTS_BAD,
                return C_GenerateKey(t.h, &des3Gen, des3Template, 1, nullptr);),
            ROW("GenerateKey of a token key in a read-only session", CKR_SESSION_READ_ONLY,
                return C_GenerateKey(t.Open(RO), &des3Gen, tokenTemplate, 1, &k);),
            ROW("GenerateKey of a data object", CKR_TEMPLATE_INCONSISTENT,
                return C_GenerateKey(t.h, &des3Gen, dataTemplate, 1, &k);),
            ROW("GenerateKey with a mechanism the slot lacks", CKR_MECHANISM_INVALID,
                return C_GenerateKey(t.h, &unknown, des3Template, 1, &k);),
            ROW("GenerateKey with a mechanism that makes no keys", CKR_MECHANISM_INVALID,
                return C_GenerateKey(t.h, &sha, des3Template, 1, &k);),
            ROW("GenerateKey of a key type the mechanism does not make", CKR_TEMPLATE_INCONSISTENT,
                return C_GenerateKey(t.h, &des3Gen, rc2Template, 1, &k);),
            ROW("GenerateKey with a parameter the mechanism refuses leaves no key", 0,
                CK_MECHANISM m = des3Gen;
                m.pParameter = iv; m.ulParameterLen = 8; const CK_ULONG before = t.ObjectCount();
                EXPECT_NE(C_GenerateKey(t.h, &m, des3Template, 1, &k), CKR_OK);
                return t.ObjectCount() - before;),
            ROW("GenerateKey", CKR_OK, return C_GenerateKey(t.h, &des3Gen, des3Template, 1, &k);),
            ROW("GenerateKeyPair without a private handle", CKR_ARGUMENTS_BAD, CK_OBJECT_HANDLE p;
                return C_GenerateKeyPair(t.h, &pairGen, pubTemplate, 1, privTemplate, 1, &p, nullptr);),
            ROW("GenerateKeyPair of a token key in a read-only session", CKR_SESSION_READ_ONLY,
                CK_OBJECT_HANDLE p;
                return C_GenerateKeyPair(t.Open(RO), &pairGen, pubTemplate, 1, tokenTemplate, 1, &p, &k);),
            ROW("GenerateKeyPair with a private class for the public key", CKR_TEMPLATE_INCONSISTENT,
                CK_OBJECT_HANDLE p;
                return C_GenerateKeyPair(t.h, &pairGen, privAsPub, 1, privTemplate, 1, &p, &k);),
            ROW("GenerateKeyPair with a mechanism the slot lacks", CKR_MECHANISM_INVALID, CK_OBJECT_HANDLE p;
                return C_GenerateKeyPair(t.h, &unknown, pubTemplate, 1, privTemplate, 1, &p, &k);),
            ROW("GenerateKeyPair of a key type the mechanism does not make", CKR_TEMPLATE_INCONSISTENT,
                CK_OBJECT_HANDLE p;
                return C_GenerateKeyPair(t.h, &pairGen, pubTemplate, 1, rc2Template, 1, &p, &k);),
            ROW("GenerateKeyPair without a size", CKR_TEMPLATE_INCOMPLETE, CK_OBJECT_HANDLE p;
                return C_GenerateKeyPair(t.h, &pairGen, privTemplate, 1, privTemplate, 1, &p, &k);),
            ROW("GenerateKeyPair of a private key the session cannot see leaves neither key", 0,
                CK_OBJECT_HANDLE p;
                const CK_ULONG before = t.ObjectCount();
                EXPECT_EQ(C_GenerateKeyPair(t.h, &pairGen, pubTemplate, 1, hiddenPriv, 1, &p, &k),
                          CKR_KEY_HANDLE_INVALID);
                return t.ObjectCount() - before;),
            ROW("GenerateKeyPair with a CKA_TOKEN of a CK_ULONG's length", CKR_ATTRIBUTE_VALUE_INVALID,
                CK_OBJECT_HANDLE p;
                CK_ULONG yes = CK_TRUE;
                CK_ATTRIBUTE wide[] = {privTemplate[0], {CKA_TOKEN, &yes, sizeof yes}};
                return C_GenerateKeyPair(t.h, &pairGen, pubTemplate, 1, wide, 2, &p, &k);),
            ROW("GenerateKeyPair with a parameter", CKR_MECHANISM_PARAM_INVALID, CK_OBJECT_HANDLE p;
                CK_MECHANISM m = pairGen; m.pParameter = iv; m.ulParameterLen = 8;
                return C_GenerateKeyPair(t.h, &m, pubTemplate, 1, privTemplate, 1, &p, &k);),
            ROW("GenerateKeyPair", CKR_OK, CK_OBJECT_HANDLE p;
                return C_GenerateKeyPair(t.h, &pairGen, pubTemplate, 1, privTemplate, 1, &p, &k);),
            ROW("DeriveKey without a mechanism", CKR_ARGUMENTS_BAD,
                return C_DeriveKey(t.h, nullptr, t.Des3(), des3Template, 1, &k);),
            ROW("DeriveKey from a handle of no object", CKR_KEY_HANDLE_INVALID,
                return C_DeriveKey(t.h, &des3Gen, NoObject, nullptr, 0, nullptr);),
            ROW("DeriveKey without a template", CKR_ARGUMENTS_BAD,
                return C_DeriveKey(t.h, &des3Gen, t.Des3(), nullptr, 0, &k);),
            ROW("DeriveKey of a private key in a public session", CKR_USER_NOT_LOGGED_IN,
                return C_DeriveKey(t.h, &des3Gen, t.Des3(), privateTemplate, 1, &k);),
            ROW("DeriveKey of a token key in a read-only session", CKR_SESSION_READ_ONLY,
                CK_OBJECT_HANDLE base = t.Des3();
                return C_DeriveKey(t.Open(RO), &des3Gen, base, tokenTemplate, 1, &k);),
            ROW("DeriveKey with a mechanism the slot lacks", CKR_MECHANISM_INVALID,
                return C_DeriveKey(t.h, &unknown, t.Des3(), des3Template, 1, &k);),
            ROW("DeriveKey: no mechanism derives", CKR_MECHANISM_INVALID,
                return C_DeriveKey(t.h, &des3Gen, t.Des3(), des3Template, 1, &k);),
            ROW("WrapKey without a mechanism", CKR_ARGUMENTS_BAD,
                return C_WrapKey(t.h, nullptr, t.Des3(), t.Des3(), wrapped, &kOutLen);),
            ROW("WrapKey with a wrapping key of no object", CKR_WRAPPING_KEY_HANDLE_INVALID,
                return C_WrapKey(t.h, &cbcPad, NoObject, t.Des3(), wrapped, &kOutLen);),
            ROW("WrapKey with an RSA wrapping key for DES3", CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
                return C_WrapKey(t.h, &cbcPad, t.RsaPublic(kit::RsaKey(1024)), t.Des3(), wrapped, &kOutLen);),
            ROW("WrapKey with CKA_WRAP false", CKR_KEY_FUNCTION_NOT_PERMITTED,
                return C_WrapKey(t.h, &cbcPad, t.Des3({Bool(CKA_WRAP, false)}), t.Des3(), wrapped,
                                 &kOutLen);),
            ROW("WrapKey of a key of no object", CKR_KEY_HANDLE_INVALID,
                return C_WrapKey(t.h, &cbcPad, t.Des3(), NoObject, wrapped, nullptr);),
            ROW("WrapKey of a key with CKA_EXTRACTABLE false", CKR_KEY_UNEXTRACTABLE,
                return C_WrapKey(t.h, &cbcPad, t.Des3(), t.Des3({Bool(CKA_EXTRACTABLE, false)}), wrapped,
                                 nullptr);),
            ROW("WrapKey without a length", CKR_ARGUMENTS_BAD,
                return C_WrapKey(t.h, &cbcPad, t.Des3(), t.Des3(), wrapped, nullptr);),
            ROW("WrapKey with a mechanism the slot lacks", CKR_MECHANISM_INVALID,
                CK_MECHANISM m{CKM_DES3_CBC, iv, 8};
                return C_WrapKey(t.h, &m, t.Des3(), t.Des3(), wrapped, &kOutLen);),
            ROW("WrapKey of a public key", CKR_KEY_NOT_WRAPPABLE,
                return C_WrapKey(t.h, &cbcPad, t.Des3(), t.RsaPublic(kit::RsaKey(1024)), wrapped, &kOutLen);),
            ROW("WrapKey of a secret key into a short buffer", CKR_BUFFER_TOO_SMALL, CK_ULONG n = 8;
                return C_WrapKey(t.h, &cbcPad, t.Des3(), t.Des3(), wrapped, &n);),
            ROW("WrapKey", CKR_OK, return C_WrapKey(t.h, &cbcPad, t.Des3(), t.Des3(), wrapped, &kOutLen);),
            ROW("UnwrapKey without a mechanism", CKR_ARGUMENTS_BAD,
                return C_UnwrapKey(t.h, nullptr, t.Des3(), wrapped, 32, unwrapTemplate, 2, &k);),
            ROW("UnwrapKey with an unwrapping key of no object", CKR_UNWRAPPING_KEY_HANDLE_INVALID,
                return C_UnwrapKey(t.h, &cbcPad, NoObject, wrapped, 32, unwrapTemplate, 2, &k);),
            ROW("UnwrapKey with an RSA unwrapping key for DES3", CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
                return C_UnwrapKey(t.h, &cbcPad, t.RsaPrivate(kit::RsaKey(1024)), wrapped, 32, unwrapTemplate,
                                   2, &k);),
            ROW("UnwrapKey with CKA_UNWRAP false", CKR_KEY_FUNCTION_NOT_PERMITTED,
                return C_UnwrapKey(t.h, &cbcPad, t.Des3({Bool(CKA_UNWRAP, false)}), wrapped, 32,
                                   unwrapTemplate, 2, &k);),
            ROW("UnwrapKey without the wrapped key", CKR_ARGUMENTS_BAD,
                return C_UnwrapKey(t.h, &cbcPad, t.Des3(), nullptr, 32, unwrapTemplate, 2, &k);),
            ROW("UnwrapKey without a handle", CKR_ARGUMENTS_BAD,
                return C_UnwrapKey(t.h, &cbcPad, t.Des3(), wrapped, 32, unwrapTemplate, 2, nullptr);),
            ROW("UnwrapKey of a token key in a read-only session", CKR_SESSION_READ_ONLY,
                CK_OBJECT_HANDLE u = t.Des3();
                return C_UnwrapKey(t.Open(RO), &cbcPad, u, wrapped, 32, tokenTemplate, 1, &k);),
            ROW("UnwrapKey with a mechanism the slot lacks", CKR_MECHANISM_INVALID,
                CK_MECHANISM m{CKM_DES3_CBC, iv, 8};
                return C_UnwrapKey(t.h, &m, t.Des3(), wrapped, 32, unwrapTemplate, 2, &k);),
            ROW("UnwrapKey of a template that names no key class", CKR_TEMPLATE_INCONSISTENT,
                CK_ULONG n = sizeof wrapped;
                CK_OBJECT_HANDLE w = t.Des3(); C_WrapKey(t.h, &cbcPad, w, t.Des3(), wrapped, &n);
                return C_UnwrapKey(t.h, &cbcPad, w, wrapped, n, dataTemplate, 1, &k);),
            ROW("SeedRandom answers what the token answers", CKR_RANDOM_SEED_NOT_SUPPORTED,
                return C_SeedRandom(t.h, kData, 3);),
            ROW("GenerateRandom without a buffer", CKR_ARGUMENTS_BAD,
                return C_GenerateRandom(t.h, nullptr, 16);),
            ROW("GenerateRandom of nothing", CKR_OK, return C_GenerateRandom(t.h, nullptr, 0);),
            ROW("GenerateRandom", CKR_OK, return C_GenerateRandom(t.h, kOut, 16);),
    };
}

TEST_F(CryptoFunctions, EveryResultOfTheKeyAndRandomFunctionsInCheckOrder)
{
    RunTable(*this, KeyCases());
}

TEST_F(CryptoFunctions, GeneratedKeysNameTheirMechanismAndWork)
{
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_ATTRIBUTE des3Template[] = {TemplateEntry(CKA_CLASS, &secret, sizeof secret)};
    CK_MECHANISM des3Gen{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(C_GenerateKey(h, &des3Gen, des3Template, 1, &key), CKR_OK);
    CK_MECHANISM_TYPE made = 0;
    // The attribute points at made and is used for three reads. Each successful read writes the
    // result there.
    CK_ATTRIBUTE read = TemplateEntry(CKA_KEY_GEN_MECHANISM, &made, sizeof made);
    ASSERT_EQ(C_GetAttributeValue(h, key, &read, 1), CKR_OK);
    EXPECT_EQ(made, CKM_DES3_KEY_GEN);

    // 512 bits are just enough for the signature below: the SHA-256 digest of 32 bytes, its
    // 19-byte DigestInfo prefix and the 11 bytes of minimum padding make 62, and the modulus has
    // 64.
    CK_ULONG bits = 512;
    CK_ATTRIBUTE pubTemplate[] = {TemplateEntry(CKA_MODULUS_BITS, &bits, sizeof bits)};
    CK_ATTRIBUTE privTemplate[] = {Bool(CKA_SIGN, true)};
    CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(C_GenerateKeyPair(h, &pairGen, pubTemplate, 1, privTemplate, 1, &pub, &priv), CKR_OK);
    for (CK_OBJECT_HANDLE half : {pub, priv})
    {
        // Cleared before each read, so the second half of the pair cannot pass on the value that
        // the first one left.
        made = 0;
        ASSERT_EQ(C_GetAttributeValue(h, half, &read, 1), CKR_OK);
        EXPECT_EQ(made, CKM_RSA_PKCS_KEY_PAIR_GEN);
    }
    const Bytes signature = Sign(CKM_SHA256_RSA_PKCS, priv, kMessage);
    CK_MECHANISM verify{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Verifying with the public object shows that the two generated halves belong together, which
    // their attributes alone would not.
    ASSERT_EQ(C_VerifyInit(h, &verify, pub), CKR_OK);
    EXPECT_EQ(C_Verify(h, const_cast<CK_BYTE*>(kMessage.data()), kMessage.size(),
                       const_cast<CK_BYTE*>(signature.data()), signature.size()),
              CKR_OK);
}

// Wrapping and unwrapping: DES3 keys of the session, some marked as living on
// the card, where the slot's DES3 mechanism plays the card.
class WrapAndUnwrap : public CryptoFunctions
{
  public:
    // Sets just the mark that the key lives on the card; the object keeps the value it was created
    // with. Returning the handle lets a test wrap the call around Des3 or RsaPrivate.
    CK_OBJECT_HANDLE OnCard(CK_OBJECT_HANDLE handle)
    {
        Object(handle)->SetStoredOnToken(true);
        return handle;
    }
    // Performs one step of the usual pair of calls. With query set it passes no buffer, checks
    // that the length call succeeds and returns an empty string; otherwise it returns the wrapped
    // bytes as text, ready to compare with Clone.
    std::string Wrap(CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, bool query)
    {
        CK_BYTE iv[8] = {};
        CK_MECHANISM m{CKM_DES3_CBC_PAD, iv, 8};
        CK_BYTE out[64];
        CK_ULONG n = sizeof out;
        EXPECT_EQ(C_WrapKey(h, &m, wrapping, key, query ? nullptr : out, &n), CKR_OK);
        return query ? std::string() : std::string(reinterpret_cast<char*>(out), n);
    }
    // Builds the text expected from the DES3 mechanism that plays the card: the number of the
    // instance that made the wrap and the handle of the key it wrapped. The text is filled with
    // dots or cut to 24 characters. Instance 3 and key 17 give the 16 characters "clone 3 wraps
    // 17" and eight dots. It has to change together with that mechanism.
    static std::string Clone(int number, CK_OBJECT_HANDLE key)
    {
        std::string text = "clone " + std::to_string(number) + " wraps " + std::to_string(key);
        text.resize(24, '.');
        return text;
    }

    // All zero because the card unwraps private keys under no other IV. cbcPad keeps a pointer to
    // it, so it must live as long as the mechanism does.
    CK_BYTE zeroIv[8] = {};
    CK_MECHANISM cbcPad{CKM_DES3_CBC_PAD, zeroIv, 8};
    // Hides the member of the same name in the base class. The helpers inherited from there go on
    // using their own copy.
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY, credentialClass = CKO_AUTHENTICATION_OBJECT;
    CK_KEY_TYPE des3 = CKK_DES3;
    // Not the output of any wrap: 1, 2, 3 and 29 zeros, filling four DES blocks. A test that
    // expects success with it relies on the card's mechanism to accept the bytes.
    CK_BYTE wrapped[32] = {1, 2, 3};
};

TEST_F(WrapAndUnwrap, SoftwareWrapsRoundTripAndKeepNoClone)
{
    // Neither key is marked as living on the card, so the wrap is made in software.
    const CK_OBJECT_HANDLE wrapping = Des3();
    const CK_OBJECT_HANDLE privateKey = RsaPrivate(kit::RsaKey(1024));
    CK_ULONG queried = 0;
    ASSERT_EQ(C_WrapKey(h, &cbcPad, wrapping, privateKey, nullptr, &queried), CKR_OK);
    // A software length query must not leave a mechanism held in the session, unlike a query for
    // keys on the card.
    EXPECT_EQ(globalSessionManager->GetWrapMechanism(h), nullptr);
    // Sized exactly to the queried length, so the second call would fail if the query had answered
    // too little.
    Bytes blob(queried);
    CK_ULONG n = blob.size();
    ASSERT_EQ(C_WrapKey(h, &cbcPad, wrapping, privateKey, blob.data(), &n), CKR_OK);
    EXPECT_EQ(n, queried);

    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    // Names class and type alone. The modulus and the other components have to come out of the
    // wrapped blob.
    CK_ATTRIBUTE tmpl[] = {TemplateEntry(CKA_CLASS, &privateClass, sizeof privateClass),
                           TemplateEntry(CKA_KEY_TYPE, &rsaType, sizeof rsaType)};
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(C_UnwrapKey(h, &cbcPad, wrapping, blob.data(), n, tmpl, 2, &unwrapped), CKR_OK);
    // Compares by use rather than by attributes: the unwrapped object signs, and the original key
    // outside the library verifies.
    EXPECT_TRUE(OpenSslVerifies(kit::RsaKey(1024), kMessage, Sign(CKM_SHA256_RSA_PKCS, unwrapped, kMessage)));

    // A secret key of variable length under a cipher without padding: the
    // template says how much of the zero-filled plaintext is the key.
    const Bytes rc2Value = kit::FromHex("00112233445566778899");
    const CK_OBJECT_HANDLE rc2Wrapping = Secret(CKK_RC2, kit::FromHex("0fabf4db4fc9e28984e52b5d08b5f9df"));
    const CK_OBJECT_HANDLE rc2Key = Secret(CKK_RC2, rc2Value);
    // 128 effective key bits and a zero IV. The same parameters serve the wrap and each unwrap,
    // and must agree for the plaintext to come back.
    CK_RC2_CBC_PARAMS rc2Params{128, {}};
    CK_MECHANISM rc2{CKM_RC2_CBC, &rc2Params, sizeof rc2Params};
    CK_BYTE rc2Blob[32];
    n = sizeof rc2Blob;
    ASSERT_EQ(C_WrapKey(h, &rc2, rc2Wrapping, rc2Key, rc2Blob, &n), CKR_OK);
    // RC2-CBC without padding needs whole blocks, so the 10-byte key is filled with six zeros to
    // 16 bytes.
    EXPECT_EQ(n, 16u);
    CK_KEY_TYPE rc2Type = CKK_RC2;
    // The length attribute is kept as raw bytes so that a row can give it a wrong size as well as
    // a wrong value. The literals assume a little-endian CK_ULONG of eight bytes. A length of 0
    // counts as absent, 17 is one more than the 16 bytes of plaintext, and 10 is the true length.
    struct
    {
        const char* name;
        std::vector<CK_BYTE> valueLen; // empty: absent
        CK_RV expected;
    } rows[] = {
        {"without CKA_VALUE_LEN", {}, CKR_TEMPLATE_INCOMPLETE},
        {"with a CKA_VALUE_LEN of 0", Bytes(sizeof(CK_ULONG), 0), CKR_TEMPLATE_INCOMPLETE},
        {"with a CKA_VALUE_LEN past the plaintext", Bytes{17, 0, 0, 0, 0, 0, 0, 0},
         CKR_TEMPLATE_INCONSISTENT},
        {"with a CKA_VALUE_LEN of four bytes", Bytes{10, 0, 0, 0}, CKR_TEMPLATE_INCONSISTENT},
        {"with the key's length", Bytes{10, 0, 0, 0, 0, 0, 0, 0}, CKR_OK},
    };
    for (auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<CK_ATTRIBUTE> t = {TemplateEntry(CKA_CLASS, &secretClass, sizeof secretClass),
                                       TemplateEntry(CKA_KEY_TYPE, &rc2Type, sizeof rc2Type)};
        if (!row.valueLen.empty())
            t.push_back(TemplateEntry(CKA_VALUE_LEN, row.valueLen.data(), row.valueLen.size()));
        const CK_ULONG before = ObjectCount();
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(C_UnwrapKey(h, &rc2, rc2Wrapping, rc2Blob, n, t.data(), t.size(), &made), row.expected);
        if (row.expected != CKR_OK)
        {
            // A refused unwrap must not leave a half-filled object in the slot.
            EXPECT_EQ(ObjectCount(), before);
            continue;
        }
        // The value has to be the 10 original bytes, without the six zeros added for the cipher.
        EXPECT_EQ(testtemplates::Value(*Object(made), CKA_VALUE),
                  std::string(rc2Value.begin(), rc2Value.end()));
    }
}

TEST_F(WrapAndUnwrap, AHeldWrapCloneServesOnlyTheCallThatFetchesWhatItMeasured)
{
    // All three keys are marked as living on the card, which sends the wraps to CCardDes3. That
    // class counts its instances: made numbers them as they are created, alive is how many exist
    // now.
    const CK_OBJECT_HANDLE wrapping = OnCard(Des3());
    const CK_OBJECT_HANDLE a = OnCard(RsaPrivate(kit::RsaKey(1024)));
    const CK_OBJECT_HANDLE b = OnCard(RsaPrivate(kit::RsaKey(1024)));

    // Same keys: the clone of the length query makes the wrap and ends.
    Wrap(wrapping, a, true);
    // Read right after the query, so it is the number of the instance the session now holds. The
    // fetch must return text with this very number, which proves that no second instance did the
    // work.
    const int measuredBy = CCardDes3::made;
    ASSERT_NE(globalSessionManager->GetWrapMechanism(h), nullptr);
    EXPECT_EQ(Wrap(wrapping, a, false), Clone(measuredBy, a));
    EXPECT_EQ(globalSessionManager->GetWrapMechanism(h), nullptr);

    // Another key: the held clone goes first, the answer is B's.
    Wrap(wrapping, a, true);
    // Taken while the clone for key a is held, and the reference for the counts that follow.
    const int alive = CCardDes3::alive;
    const std::string forB = Wrap(wrapping, b, false);
    EXPECT_EQ(forB, Clone(CCardDes3::made, b));
    // One less than while the clone was held: the one for a has gone, and the new one that wrapped
    // b did not stay either.
    EXPECT_EQ(CCardDes3::alive, alive - 1);
    EXPECT_EQ(globalSessionManager->GetWrapMechanism(h), nullptr);

    // A key that goes ends the clone held for it.
    Wrap(wrapping, b, true);
    ASSERT_EQ(CCardDes3::alive, alive);
    // The wrapping key is destroyed here, not the wrapped one. The held clone would otherwise go
    // on working for a key that no longer exists.
    ASSERT_EQ(C_DestroyObject(h, wrapping), CKR_OK);
    EXPECT_EQ(CCardDes3::alive, alive - 1);
    EXPECT_EQ(globalSessionManager->GetWrapMechanism(h), nullptr);
}

TEST_F(WrapAndUnwrap, UnwrapOntoTheCardMakesOneUnwrappingKeyAndCredentialsNoObject)
{
    // A token key that may unwrap and does not ask to encrypt: this combination sends the unwrap
    // to the card. The loop below shows what happens when it is changed.
    CK_ATTRIBUTE secretOnCard[] = {TemplateEntry(CKA_CLASS, &secretClass, sizeof secretClass),
                                   TemplateEntry(CKA_KEY_TYPE, &des3, sizeof des3), Bool(CKA_TOKEN, true),
                                   Bool(CKA_UNWRAP, true)};
    const CK_OBJECT_HANDLE unwrapping = Des3();
    // The counter is static and carries over from earlier tests, so later checks compare with this
    // starting value.
    const int unwraps = CCardDes3::unwraps;
    CK_OBJECT_HANDLE made = 0;

    // A key that would encrypt, or that asks no unwrapping, is never the card's wrapping key.
    CK_ATTRIBUTE encrypting[] = {TemplateEntry(CKA_CLASS, &secretClass, sizeof secretClass),
                                 TemplateEntry(CKA_KEY_TYPE, &des3, sizeof des3), Bool(CKA_TOKEN, true),
                                 Bool(CKA_UNWRAP, true), Bool(CKA_ENCRYPT, true)};
    // With 5 attributes the template also asks for encryption; with 3 it stops before CKA_UNWRAP.
    for (CK_ULONG count : {5ul, 3ul})
    {
        CK_OBJECT_HANDLE other = 0;
        // The bytes are no real wrapped key, so the software unwrap may fail or succeed. Either is
        // accepted as long as the card is not used. A key that does appear must be a token object
        // whose right to encrypt follows the template.
        if (C_UnwrapKey(h, &cbcPad, unwrapping, wrapped, sizeof wrapped, encrypting, count, &other) == CKR_OK)
        {
            ASSERT_NE(Object(other), nullptr);
            EXPECT_TRUE(Object(other)->IsTokenObject());
            EXPECT_EQ(count == 5, Object(other)->CanEncrypt(false));
            // Removed at once, because the search at the end of the test expects a single object.
            C_DestroyObject(h, other);
        }
        EXPECT_EQ(CCardDes3::unwraps, unwraps);
    }

    ASSERT_EQ(C_UnwrapKey(h, &cbcPad, unwrapping, wrapped, sizeof wrapped, secretOnCard, 4, &made), CKR_OK);
    EXPECT_EQ(CCardDes3::unwraps, unwraps + 1);
    EXPECT_EQ(CCardDes3::unwrappedInto, 0u);
    CPkcs11Object* key = Object(made);
    ASSERT_NE(key, nullptr);
    // The object stands for a key that the card keeps: it is marked as stored there but is no
    // token object, although the template asked for CKA_TOKEN. It may wrap, may not encrypt and is
    // sensitive.
    EXPECT_TRUE(key->IsStoredOnToken());
    EXPECT_FALSE(key->IsTokenObject());
    EXPECT_FALSE(key->CanEncrypt());
    EXPECT_TRUE(key->CanWrap());
    EXPECT_TRUE(key->IsSensitive());

    // The card holds an unwrapping secret key now.
    EXPECT_EQ(C_UnwrapKey(h, &cbcPad, unwrapping, wrapped, sizeof wrapped, secretOnCard, 4, &made),
              CKR_DEVICE_MEMORY);
    // Also relies on the refused unwrap having left made as it was, since the handle must still
    // name the first key. Its removal leaves unwrapping as the one object in the slot.
    ASSERT_EQ(C_DestroyObject(h, made), CKR_OK);

    CK_ATTRIBUTE credential[] = {TemplateEntry(CKA_CLASS, &credentialClass, sizeof credentialClass),
                                 Bool(CKA_TOKEN, true)};
    // A recognisable value that no call should overwrite, because a credential goes to the card
    // without a Cryptoki object and so has no handle to return.
    CK_OBJECT_HANDLE untouched = 0x5555;
    // Stays in force until TearDown. The unwrap during the search below still answers
    // CKR_OPERATION_ACTIVE, so the running search is noticed before the card's own answer counts.
    CCardDes3::unwrapResult = CKR_WRAPPED_KEY_INVALID;
    EXPECT_EQ(C_UnwrapKey(h, &cbcPad, unwrapping, wrapped, sizeof wrapped, credential, 2, &untouched),
              CKR_WRAPPED_KEY_INVALID);
    EXPECT_EQ(CCardDes3::unwrappedInto, CKO_AUTHENTICATION_OBJECT);
    EXPECT_EQ(untouched, 0x5555u);

    // The application's own search is left alone and refuses the unwrap.
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_UnwrapKey(h, &cbcPad, unwrapping, wrapped, sizeof wrapped, secretOnCard, 4, &made),
              CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    // The application's search has to deliver its result as if the unwrap had not been tried. The
    // null template matches everything the session can see, which by now is the unwrapping key
    // alone.
    EXPECT_EQ(C_FindObjects(h, found, 8, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(WrapAndUnwrap, PrivateKeysUnwrapOnTheCardOnlyUnderDes3WithAZeroIv)
{
    const CK_OBJECT_HANDLE unwrapping = OnCard(Des3());
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    // Complete with both entries; a count of 1 cuts off the key type and makes the template
    // unusable for a private key.
    CK_ATTRIBUTE full[] = {TemplateEntry(CKA_CLASS, &privateClass, sizeof privateClass),
                           TemplateEntry(CKA_KEY_TYPE, &rsaType, sizeof rsaType)};
    // Differs from zero in the last byte alone, so a check that looked at the first bytes would
    // miss it.
    CK_BYTE oneIv[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    CK_MECHANISM nonZero{CKM_DES3_CBC_PAD, oneIv, 8};
    struct
    {
        const char* name;
        CK_MECHANISM* mechanism;
        CK_ULONG count;
        CK_RV unwrapResult;
        CK_RV expected;
    } rows[] = {
        {"a non-zero IV", &nonZero, 2, CKR_OK, CKR_MECHANISM_INVALID},
        {"no key type", &cbcPad, 1, CKR_OK, CKR_TEMPLATE_INCONSISTENT},
        {"the card refusing the key", &cbcPad, 2, CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_INVALID},
        {"the card taking the key", &cbcPad, 2, CKR_OK, CKR_OK},
    };
    for (auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        CCardDes3::unwrapResult = row.unwrapResult;
        // Reset for each row, so the class found after the successful unwrap was recorded by that
        // row.
        CCardDes3::unwrappedInto = 0;
        const CK_ULONG before = ObjectCount();
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(C_UnwrapKey(h, row.mechanism, unwrapping, wrapped, sizeof wrapped, full, row.count, &made),
                  row.expected);
        // One object more on success and none otherwise. A refusal by the card must also take back
        // anything prepared for the key.
        EXPECT_EQ(ObjectCount(), before + (row.expected == CKR_OK ? 1 : 0));
        if (row.expected == CKR_OK)
        {
            EXPECT_EQ(CCardDes3::unwrappedInto, CKO_PRIVATE_KEY);
        }
    }
}

// Error-checking mutexes: a second lock by the thread that holds one fails.
CK_RV NewMutex(CK_VOID_PTR_PTR out)
{
    // Allocated here and handed to the library, which returns it through FreeMutex when it is
    // done.
    auto* m = new pthread_mutex_t;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    *out = m;
    return CKR_OK;
}
CK_RV FreeMutex(CK_VOID_PTR m)
{
    // Must come before the delete, since it works on the memory that is about to be released.
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m));
    delete static_cast<pthread_mutex_t*>(m);
    return CKR_OK;
}
CK_RV LockMutex(CK_VOID_PTR m)
{
    // If the calling thread already holds the mutex, an error-checking one answers EDEADLK instead
    // of blocking. That becomes CKR_MUTEX_BAD, so a nested lock shows up as an error and not as a
    // hanging test.
    return pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)) == 0 ? CKR_OK : CKR_MUTEX_BAD;
}
CK_RV UnlockMutex(CK_VOID_PTR m)
{
    // Fails when the calling thread does not hold the mutex, which an ordinary mutex need not
    // report.
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)) == 0 ? CKR_OK : CKR_MUTEX_NOT_LOCKED;
}

TEST_F(WrapAndUnwrap, UnwrapOntoTheCardReturnsUnderErrorCheckingApplicationMutexes)
{
    // SetUp has already initialised the library without callbacks, and a second C_Initialize would
    // be refused.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    // All four callbacks with no flag set, which by PKCS #11 obliges the library to use them for
    // its locking. The structure just has to live through C_Initialize in Start.
    CK_C_INITIALIZE_ARGS args{NewMutex, FreeMutex, LockMutex, UnlockMutex, 0, nullptr};
    Start(&args);
    CK_ATTRIBUTE secretOnCard[] = {TemplateEntry(CKA_CLASS, &secretClass, sizeof secretClass),
                                   TemplateEntry(CKA_KEY_TYPE, &des3, sizeof des3), Bool(CKA_TOKEN, true),
                                   Bool(CKA_UNWRAP, true)};
    CK_OBJECT_HANDLE made = 0;
    // This path creates an object and works on the card within one C_ call. Were it to take a lock
    // it already holds, LockMutex would report that instead of letting it pass.
    EXPECT_EQ(C_UnwrapKey(h, &cbcPad, Des3(), wrapped, sizeof wrapped, secretOnCard, 4, &made), CKR_OK);
    EXPECT_NE(Object(made), nullptr);
}

// Prepared keys: an RSA key object builds its OpenSSL key once and drops it
// when a component changes.
TEST_F(CryptoFunctions, TwoSignaturesBuildOneOpenSslKey)
{
    const CK_OBJECT_HANDLE key = RsaPrivate(kit::RsaKey(1024));
    // Read after the object exists, so the expected increase of one belongs to the first signature
    // and the second has to reuse what that one built.
    const unsigned long before = COsslKeyCache::TestHooks::builds;
    const Bytes first = Sign(CKM_SHA256_RSA_PKCS, key, kMessage);
    const Bytes second = Sign(CKM_SHA256_RSA_PKCS, key, kMessage);
    EXPECT_EQ(COsslKeyCache::TestHooks::builds, before + 1);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(OpenSslVerifies(kit::RsaKey(1024), kMessage, first));
}

TEST_F(CryptoFunctions, AfterAComponentChangesOnlyTheNewKeyVerifies)
{
    EVP_PKEY* oldKey = kit::RsaKey(1024);
    // A different size on purpose of the check: 1152 bits give signatures of 144 bytes where the
    // old key gives 128, so a stale key could not pass for the new one.
    EVP_PKEY* newKey = kit::RsaKey(1152);
    const CK_OBJECT_HANDLE key = RsaPrivate(oldKey);
    // Signing first makes the object build its prepared key. Without that there would be nothing
    // outdated to drop when the components change.
    ASSERT_TRUE(OpenSslVerifies(oldKey, kMessage, Sign(CKM_SHA256_RSA_PKCS, key, kMessage)));

    // As the card layer rewrites a key object: the components, no checks.
    const std::vector<CK_ATTRIBUTE> tmpl = cryptoslot::RsaPrivateTemplate(newKey, components);
    // Skips the first two entries, class and key type, which stay as they are. The attributes
    // still point into components, so that vector must not be refilled before SetAttributeValue.
    const std::vector<CK_ATTRIBUTE> replaced(tmpl.begin() + 2, tmpl.end());
    ASSERT_EQ(Object(key)->SetAttributeValue(replaced.data(), replaced.size(), false, false), CKR_OK);
    const Bytes signature = Sign(CKM_SHA256_RSA_PKCS, key, kMessage);
    EXPECT_TRUE(OpenSslVerifies(newKey, kMessage, signature));
    EXPECT_FALSE(OpenSslVerifies(oldKey, kMessage, signature));

    // Clearing the object drops the key too: nothing is left to sign with.
    Object(key)->Clear();
    // The handle still finds the object, but with its attributes gone it no longer counts as an
    // RSA key. The answer is therefore about the type and not about the handle.
    ASSERT_EQ(SignInit(CKM_SHA256_RSA_PKCS, key), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(CryptoFunctions, OperationsEndWhenTheirKeyIsDestroyedOrUnloaded)
{
    // Destroyed while a signature runs with it.
    const CK_OBJECT_HANDLE destroyed = RsaPrivate(kit::RsaKey(1024));
    // A finished signature leaves a prepared key in the object, so the destruction below has both
    // that and a running operation to deal with.
    Sign(CKM_SHA256_RSA_PKCS, destroyed, kMessage);
    ASSERT_EQ(SignInit(CKM_SHA256_RSA_PKCS, destroyed), CKR_OK);
    ASSERT_EQ(C_DestroyObject(h, destroyed), CKR_OK);
    CK_ULONG n = sizeof kOut;
    EXPECT_EQ(C_Sign(h, kData, 3, kOut, &n), CKR_OPERATION_NOT_INITIALIZED);

    // A private key unloaded at logout.
    ASSERT_EQ(Login(), CKR_OK);
    // Created after the login, because a session that is not logged in cannot use a CKA_PRIVATE
    // key. The logout then takes the object away together with the signature that is using it.
    const CK_OBJECT_HANDLE unloaded = RsaPrivate(kit::RsaKey(1024), {Bool(CKA_PRIVATE, true)});
    Sign(CKM_SHA256_RSA_PKCS, unloaded, kMessage);
    ASSERT_EQ(SignInit(CKM_SHA256_RSA_PKCS, unloaded), CKR_OK);
    ASSERT_EQ(C_Logout(h), CKR_OK);
    EXPECT_EQ(C_Sign(h, kData, 3, kOut, &n), CKR_OPERATION_NOT_INITIALIZED);

    // One left running with its key when the library finalises (TearDown).
    const CK_OBJECT_HANDLE kept = RsaPrivate(kit::RsaKey(1024));
    ASSERT_EQ(SignInit(CKM_SHA256_RSA_PKCS, kept), CKR_OK);
    // A length query keeps the operation alive, so the C_Finalize in TearDown meets a running
    // signature and must still answer CKR_OK.
    ASSERT_EQ(C_Sign(h, kData, 3, nullptr, &n), CKR_OK);
}

// An application that ends without C_Finalize: the prepared keys go before the
// library's OpenSSL context, the objects after it, and the exit stays clean.
TEST_F(CryptoFunctions, AnExitWithoutFinalizeStaysClean)
{
    // In this style the child process starts the test program again and runs just this test, so it
    // goes through SetUp itself instead of continuing from a forked copy of a process that may
    // have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child alone. It leaves a prepared key and an open signature behind,
    // and std::exit runs the static destructors without TearDown or C_Finalize. A crash there
    // would change the exit status. The empty pattern accepts any error output. The parent goes on
    // to its own TearDown as usual.
    EXPECT_EXIT(
        {
            const CK_OBJECT_HANDLE key = RsaPrivate(kit::RsaKey(1024));
            Sign(CKM_SHA256_RSA_PKCS, key, kMessage);
            SignInit(CKM_SHA256_RSA_PKCS, key);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace

#undef ROW
