// The on-card mechanisms over the emulated Java Card v2 applet, through pcscd
// and vpcd: the card token's mechanism list, and signatures, decryption,
// verification, DES and key generation on the card with key objects stored on
// the token at the card's key reference. Signatures are checked by OpenSSL
// against the public key the card gives (80 3A); cryptograms come from OpenSSL.
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "CardMech.h"
#include "OsslDigestMethod.h"
#include "OsslRipemd160Rsa9796Dinsig.h"
#include "OsslSha2RsaPkcsPss.h"
#include "CardTokenSlot.h"
#include "HostStatement.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2KeyFiles.h"
#include "Key.h"
#include "P15Application.h"
#include "PcscCardTest.h"
#include "SmartcardLock.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

using CardEmu::Bytes;
using namespace CardEmu::Bench;

namespace
{
using bytestest::ToBytes;

// Lets the unique_ptr release a key through OpenSSL's own reference count instead of delete.
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The attribute points into the value's buffer without copying it, so the value must outlive the
// attribute. The const_cast is there because CK_ATTRIBUTE has a non-const pointer for reading and
// writing alike.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const CBinString& value)
{
    return {type, const_cast<unsigned char*>(static_cast<const unsigned char*>(value)), value.Length()};
}

// OpenSSL's check of a signature of the message, or of a raw block's recovery.
bool OpenSslVerifies(EVP_PKEY* key, const char* md, int padding, const Bytes& message, const Bytes& signature,
                     int saltLength = 0)
{
    // The context owns pctx, which the init call fills in, so freeing ctx at the end is enough.
    // The && chain skips later steps after a failure and still reaches that free.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit_ex(ctx, &pctx, md, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
    // The salt length has a meaning for PSS alone. It is set to an exact value, so a signature
    // with another salt length fails instead of being accepted by autodetection.
    if (ok && padding == RSA_PKCS1_PSS_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength) == 1;
    // OpenSSL hashes the message itself, so callers pass the message even where the card was given
    // a finished hash or DigestInfo.
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Returns an empty result on failure, which callers notice by the size. With RSA_NO_PADDING the
// message must be as long as the modulus and smaller in value; this is then the bare public
// operation, which the tests also use to open a signature.
Bytes OpenSslEncrypt(EVP_PKEY* key, int padding, const Bytes& message, const char* oaepMd = nullptr,
                     const char* mgf1Md = nullptr)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // Room for one block of the modulus length, 256 bytes for 2048 bits; n is cut to what OpenSSL
    // really wrote.
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t n = out.size();
    bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    // Both hash names are set together, so a caller that names the OAEP hash names the MGF1 hash
    // as well.
    if (ok && oaepMd)
        ok = EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, oaepMd, nullptr) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, mgf1Md, nullptr) == 1;
    ok = ok && EVP_PKEY_encrypt(ctx, out.data(), &n, message.data(), message.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return out;
}

// The buffer has OpenSSL's largest digest size, and n gives the part that is used, 32 bytes for
// SHA256.
Bytes Digest(const char* md, const Bytes& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), out, &n, EVP_get_digestbyname(md), nullptr);
    return Bytes(out, out + n);
}

// A test calls Start, which inserts the emulated card and reads its public key into two key
// objects and an OpenSSL key, then Login where the operation needs the PIN. Mechanism, Sign and
// Decrypt then run one operation against the card, and the results are compared with OpenSSL's.
class CardMechPcsc : public cardtest::PcscCardTest
{
  protected:
    // The slot goes before the application it was built on, and both go before the base class
    // takes down its part.
    void TearDown() override
    {
        slot.reset();
        application.reset();
        cardtest::PcscCardTest::TearDown();
    }

    // The demo token with its key (2048 bits unless said), recognised; keyRef is the card's key.
    void Start(const CardEmu::Jc2Options& options = CardEmu::Jc2Options(), unsigned modulusBits = 2048)
    {
        // MakeJc2Token also hands out the applet, through which tests look inside the card and
        // compare its state with what the library reports.
        token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                      ToBytes(Prynn23Card::GetHostStatement()), options, false, &applet,
                                      modulusBits);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
        ASSERT_EQ(0u, RequestUntil(0));
        ASSERT_EQ(25, card->GetCapabilities()->GetCardType());
        {
            // The emulator's state is read under its lock, and the block gives the lock back
            // before the next exchange with the card. The check for an empty list must stop here,
            // since front() of an empty vector is undefined.
            auto lock = token->Lock();
            ASSERT_FALSE(applet->Crypto().RsaKeyRefs().empty());
            keyRef = applet->Crypto().RsaKeyRefs().front();
        }
        // Must be set before Mechanism is used, because the mechanisms reach the card through
        // access.
        access.card = card;
        // A failed ASSERT in there returns from ReadCardKey alone. Tests therefore wrap Start in
        // ASSERT_NO_FATAL_FAILURE, or they would go on with a key that was never read.
        ReadCardKey();
    }
    // The public key as 80 3A gives it, and key objects stored on the token at its reference.
    void ReadCardKey()
    {
        TarskCard::CSmartcardLock lock(card, false, true, true, nullptr);
        ASSERT_TRUE(lock.OK());
        // Gives null for a card with another command set, and the test stops before using it.
        auto* jc2 = dynamic_cast<CJavaCardV2Commands*>(card->GetCommands().get());
        ASSERT_NE(nullptr, jc2);
        ASSERT_TRUE(jc2->ReadPublicKey(keyRef, modulus, exponent));
        // Both objects get the modulus, the public exponent and the same key reference, but no
        // private exponent. A signature made with privateKey can thus come from the card alone.
        for (CPkcs11Object* key :
             {static_cast<CPkcs11Object*>(&privateKey), static_cast<CPkcs11Object*>(&publicKey)})
        {
            CK_ATTRIBUTE parts[] = {Attr(CKA_MODULUS, modulus), Attr(CKA_PUBLIC_EXPONENT, exponent)};
            ASSERT_EQ(CKR_OK, key->SetAttributeValue(parts, 2, false, false));
            key->SetStoredOnToken(true);
            key->SetTokenRef(0, keyRef);
        }
        // The builder keeps pointers to the two numbers until OSSL_PARAM_BLD_to_param copies them,
        // so n and e are freed at the end and not right after the push.
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        BIGNUM* n = BN_bin2bn(modulus, static_cast<int>(modulus.Length()), nullptr);
        BIGNUM* e = BN_bin2bn(exponent, static_cast<int>(exponent.Length()), nullptr);
        OSSL_PARAM_BLD_push_BN(build, "n", n);
        OSSL_PARAM_BLD_push_BN(build, "e", e);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        ASSERT_EQ(1, EVP_PKEY_fromdata_init(ctx));
        ASSERT_EQ(1, EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params));
        // cardPublicKey takes over the key and drops the one from an earlier call.
        cardPublicKey.reset(key);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_free(n);
        BN_free(e);
    }
    // The user PIN verified with the command set on the process's channel.
    void Login()
    {
        TarskCard::CSmartcardLock lock(card, false, true, true, nullptr);
        ASSERT_TRUE(lock.OK());
        // The verified state lives in the card, not in the fixture. Taking the card out loses it,
        // which the failure test uses for its row without a PIN.
        ASSERT_EQ(0u, card->VerifyPIN(CardEmu::Jc2Applet::kUserPin, 8, CBinString("1234"), 0, false));
    }
    // Makes a prototype for keys of 768 to 2048 bits and returns a clone of it, so each operation
    // begins with fresh state. The digest is null for mechanisms that take their data unhashed.
    std::unique_ptr<CMechanism> Mechanism(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest)
    {
        return std::unique_ptr<CMechanism>(CardMech::CAllPurposeRsa(type, digest, 768, 2048, access).Clone());
    }
    // C_Sign's two calls: the length, then the signature.
    CK_RV Sign(CMechanism& m, const Bytes& data, Bytes& signature, const void* param = nullptr,
               CK_ULONG paramLength = 0)
    {
        // The order is fixed: key, parameter, init, then data. After the first error the later
        // steps are skipped and that error is returned.
        m.SetAuthenticationKey(&privateKey);
        CK_RV rv = m.SetParam(param, paramLength);
        if (rv == CKR_OK)
            rv = m.SignInit();
        CK_ULONG length = 0;
        // A null output asks for the length and leaves the operation open, so the second call
        // needs no new SignInit.
        if (rv == CKR_OK)
            rv = m.Sign(data.data(), data.size(), nullptr, &length);
        if (rv != CKR_OK)
            return rv;
        signature.assign(length, 0);
        rv = m.Sign(data.data(), data.size(), signature.data(), &length);
        // Cut to the length really returned, or to nothing on failure, so that no zero-filled
        // buffer can pass for a signature.
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    CK_RV Decrypt(CMechanism& m, const Bytes& cryptogram, Bytes& plain, const void* param = nullptr,
                  CK_ULONG paramLength = 0)
    {
        // Decryption takes its key through SetEncryptionKey, while signing takes it through
        // SetAuthenticationKey.
        m.SetEncryptionKey(&privateKey);
        CK_RV rv = m.SetParam(param, paramLength);
        if (rv == CKR_OK)
            rv = m.DecryptInit();
        // There is no length query here: 512 bytes exceed the 256 of the largest key in use, and
        // the buffer is cut to the real length afterwards.
        CK_ULONG length = 512;
        plain.assign(length, 0);
        if (rv == CKR_OK)
            rv = m.Decrypt(cryptogram.data(), cryptogram.size(), plain.data(), &length);
        plain.resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // Tests take this count before and after a step to see whether the step reached the card. The
    // lock is held while the list is read.
    std::size_t CommandsSent()
    {
        auto lock = token->Lock();
        return token->ReceivedCommands().size();
    }

    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    unsigned char keyRef = 0;
    CardMech::CardAccess access;
    CBinString modulus, exponent;
    CRSAPrivateKey privateKey{0};
    CRSAPublicKey publicKey{0};
    Pkey cardPublicKey;
    std::unique_ptr<CP15Application> application;
    // Declared after the application, so that even without TearDown it is destroyed first.
    std::unique_ptr<CCardTokenSlot> slot;
};

// 17 bytes, short enough to be signed unhashed under PKCS #1 padding as well as hashed.
const Bytes kMessage = {'D', 'u', 'n', 'v', 'a', 'l', 'e', ' ', 'c', 'a', 'r', 'd', ' ', 's', 'i', 'g', 'n'};

// Runs three cards with different abilities through a real slot and compares the full mechanism
// list, the key sizes and flags of selected entries, and what is left after invalidation.
TEST_F(CardMechPcsc, TheMechanismListFollowsTheTableAndTheCardsCapabilities)
{
    const struct
    {
        const char* name;
        std::vector<unsigned> bits;
        bool rawCipher;
        CK_ULONG minBits, maxX509;
        bool pss, pssOverAHash;
    } cases[] = {
        // Raw RSA takes every key the card makes.
        {"as delivered: PSS over a hash through raw RSA", {}, true, 768, 2048, false, true},
        {"without raw RSA: no PSS", {}, false, 768, 2048, false, false},
        {"PSS and keys of 1024 bits and up", {20, 8}, true, 1024, 2048, true, true},
    };
    // Each case builds its own token, application and slot, so a list kept from the card before
    // cannot answer for the next one.
    for (const auto& c : cases)
    {
        CardEmu::Jc2Options options;
        options.capabilityBits = c.bits;
        options.rawCipher = c.rawCipher;
        token =
            CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                  ToBytes(Prynn23Card::GetHostStatement()), options, false, &applet, 1024);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
        application = std::make_unique<CP15Application>(card);
        slot = std::make_unique<CCardTokenSlot>(application.get(), true);
        bool anew = false;
        bool recognised = false;
        // The slot may need some time to see the card: up to 50 tries, 100 ms apart, about 5
        // seconds in total. Recognition is asked for only once the token is present.
        for (int i = 0; i < 50 && !recognised; ++i)
        {
            recognised = slot->IsTokenPresent() && slot->IsTokenRecognized(anew);
            if (!recognised)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(recognised) << c.name;

        // The vectors are compared element by element, so the order belongs to the expectation: a
        // row moved in the library's table fails the test just as a missing one does.
        std::vector<CK_MECHANISM_TYPE> expected = {
            CKM_RSA_PKCS,        CKM_RSA_X_509,         CKM_RSA_PKCS_OAEP,   CKM_MD5_RSA_PKCS,
            CKM_SHA1_RSA_PKCS,   CKM_SHA224_RSA_PKCS,   CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
            CKM_SHA512_RSA_PKCS, CKM_RIPEMD160_RSA_PKCS};
        // Walks the constants from the first to the last _NODATA type, so each value in between
        // must be a mechanism in the list, in rising order.
        for (CK_MECHANISM_TYPE t = CKM_RSA_PKCS_NODATA; t <= CKM_RIPEMD160_RSA_PKCS_NODATA; ++t)
            expected.push_back(t);
        // No DINSIG row: a Java Card does not sign ISO/IEC 9796-2 blocks.
        if (c.pss)
            expected.insert(expected.end(),
                            {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
                             CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS});
        if (c.pssOverAHash)
            expected.push_back(CKM_RSA_PKCS_PSS);
        expected.insert(expected.end(), {CKM_RSA_PKCS_KEY_PAIR_GEN,
                                         CKM_RC2_KEY_GEN,
                                         CKM_RC2_ECB,
                                         CKM_RC2_CBC,
                                         CKM_RC2_CBC_PAD,
                                         CKM_RC4_KEY_GEN,
                                         CKM_RC4,
                                         CKM_DES_KEY_GEN,
                                         CKM_DES2_KEY_GEN,
                                         CKM_DES3_KEY_GEN,
                                         CKM_DES_ECB,
                                         CKM_DES_CBC,
                                         CKM_DES3_ECB,
                                         CKM_DES3_CBC,
                                         CKM_DES_CBC_PAD,
                                         CKM_DES3_CBC_PAD,
                                         CKM_MD5,
                                         CKM_SHA_1,
                                         CKM_SHA224,
                                         CKM_SHA256,
                                         CKM_SHA384,
                                         CKM_SHA512,
                                         CKM_RIPEMD160});
        CK_ULONG count = 0;
        // The usual two calls of PKCS #11: a null list gives the count, and the second call fills
        // a vector of that size.
        ASSERT_EQ(CKR_OK, slot->GetMechanismList(nullptr, &count)) << c.name;
        std::vector<CK_MECHANISM_TYPE> list(count);
        ASSERT_EQ(CKR_OK, slot->GetMechanismList(list.data(), &count)) << c.name;
        EXPECT_EQ(expected, list) << c.name;

        // In the two rows that depend on raw RSA the flags differ by the same bits, 0x67B01 -
        // 0x27901 = 0x60301 - 0x20101 = 0x40200, which are CKF_DECRYPT and CKF_UNWRAP. The other
        // flags stay, so the mechanisms remain listed without raw RSA.
        const struct
        {
            CK_MECHANISM_TYPE type;
            CK_ULONG min, max;
            CK_FLAGS flags;
        } infos[] = {
            {CKM_RSA_PKCS, c.minBits, 2048, 0x67B01},
            // Without raw RSA no whole block comes back: no raw or OAEP decryption.
            {CKM_RSA_X_509, c.minBits, c.maxX509, c.rawCipher ? 0x67B01u : 0x27901u},
            {CKM_RSA_PKCS_OAEP, c.minBits, 2048, c.rawCipher ? 0x60301u : 0x20101u},
            {CKM_SHA256_RSA_PKCS, c.minBits, 2048, 0x2801},
            {CKM_SHA256_RSA_PKCS_NODATA, c.minBits, 2048, 0x801},
            {CKM_RSA_PKCS_KEY_PAIR_GEN, c.minBits, 2048, 0x10001},
            {CKM_DES3_CBC, 0, 0, 0x60300},
            {CKM_DES3_CBC_PAD, 0, 0, 0x60301}, // the card unwraps keys: the wrapping mechanism
            {CKM_SHA_1, 0, 0, 0x400},
        };
        for (const auto& i : infos)
        {
            CK_MECHANISM_INFO info{};
            ASSERT_EQ(CKR_OK, slot->GetMechanismInfo(i.type, &info)) << c.name << " 0x" << std::hex << i.type;
            EXPECT_EQ(i.min, info.ulMinKeySize) << c.name << " 0x" << std::hex << i.type;
            EXPECT_EQ(i.max, info.ulMaxKeySize) << c.name << " 0x" << std::hex << i.type;
            EXPECT_EQ(i.flags, info.flags) << c.name << " 0x" << std::hex << i.type;
        }
        CK_MECHANISM_INFO info{};
        // A mechanism left out of the list must be refused by the info call too, so the two calls
        // are checked against each other.
        EXPECT_EQ(c.pss ? CKR_OK : CKR_MECHANISM_INVALID,
                  slot->GetMechanismInfo(CKM_SHA256_RSA_PKCS_PSS, &info))
            << c.name;
        EXPECT_EQ(c.pssOverAHash ? CKR_OK : CKR_MECHANISM_INVALID,
                  slot->GetMechanismInfo(CKM_RSA_PKCS_PSS, &info))
            << c.name;

        // Invalidation drops the list.
        slot->Invalidate(CBinString("test"));
        // After invalidation the query still succeeds: a slot without mechanisms is an empty list,
        // not an error.
        EXPECT_EQ(CKR_OK, slot->GetMechanismList(nullptr, &count));
        EXPECT_EQ(0u, count) << c.name;
        // Both are dropped while the card is still in, slot first, so nothing built on this card
        // is left when the next case inserts another.
        slot.reset();
        application.reset();
        RemoveCard(0);
    }
}

// Signs with each kind of padding and digest on the card and has OpenSSL check the result with the
// public key alone, so a mistake shared by the library's signing and verifying cannot hide.
TEST_F(CardMechPcsc, SignaturesOnTheCardVerifyWithTheCardsPublicKey)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(256u, modulus.Length());
    ASSERT_NO_FATAL_FAILURE(Login());
    // The last field is the salt length. It is 32 and 20 bytes here, the size of the hash, and 0
    // in the third set, and it is passed on to OpenSSL, which insists on exactly that length.
    CK_RSA_PKCS_PSS_PARAMS pss256 = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_PSS_PARAMS pss1 = {CKM_SHA_1, CKG_MGF1_SHA1, 20};
    CK_RSA_PKCS_PSS_PARAMS pss512 = {CKM_SHA512, CKG_MGF1_SHA512, 0};
    const Bytes sha256 = Digest("SHA256", kMessage);
    // CKM_RSA_PKCS pads what it is given and adds no DigestInfo, so the caller brings it: 19
    // header bytes and the 32 bytes of the hash make 51.
    Bytes digestInfo = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    digestInfo.insert(digestInfo.end(), sha256.begin(), sha256.end());
    // The data column is what the mechanism gets, which may already be a hash. OpenSSL is given
    // kMessage in every row, and a match shows that both sides mean the same message.
    const struct
    {
        const char* name;
        CK_MECHANISM_TYPE type;
        const OsslDigestMethod* digest;
        Bytes data;
        const char* md; // what OpenSSL verifies the message with
        int padding;
        const CK_RSA_PKCS_PSS_PARAMS* pss;
    } rows[] = {
        {"RSA-PKCS over a DigestInfo", CKM_RSA_PKCS, nullptr, digestInfo, "SHA256", RSA_PKCS1_PADDING,
         nullptr},
        {"MD5", CKM_MD5_RSA_PKCS, OsslMd5(), kMessage, "MD5", RSA_PKCS1_PADDING, nullptr},
        {"SHA-1", CKM_SHA1_RSA_PKCS, OsslSha1(), kMessage, "SHA1", RSA_PKCS1_PADDING, nullptr},
        {"SHA-224", CKM_SHA224_RSA_PKCS, OsslSha224(), kMessage, "SHA224", RSA_PKCS1_PADDING, nullptr},
        {"SHA-256", CKM_SHA256_RSA_PKCS, OsslSha256(), kMessage, "SHA256", RSA_PKCS1_PADDING, nullptr},
        {"SHA-384", CKM_SHA384_RSA_PKCS, OsslSha384(), kMessage, "SHA384", RSA_PKCS1_PADDING, nullptr},
        {"SHA-512", CKM_SHA512_RSA_PKCS, OsslSha512(), kMessage, "SHA512", RSA_PKCS1_PADDING, nullptr},
        {"RIPEMD-160", CKM_RIPEMD160_RSA_PKCS, OsslRipemd160(), kMessage, "RIPEMD160", RSA_PKCS1_PADDING,
         nullptr},
        {"PSS over a SHA-256 hash", CKM_RSA_PKCS_PSS, nullptr, sha256, "SHA256", RSA_PKCS1_PSS_PADDING,
         &pss256},
        {"SHA-1 PSS", CKM_SHA1_RSA_PKCS_PSS, EVP_sha1WithRsaPkcsPss(), kMessage, "SHA1",
         RSA_PKCS1_PSS_PADDING, &pss1},
        {"SHA-512 PSS without salt", CKM_SHA512_RSA_PKCS_PSS, EVP_sha512WithRsaPkcsPss(), kMessage, "SHA512",
         RSA_PKCS1_PSS_PADDING, &pss512},
    };
    for (const auto& row : rows)
    {
        auto m = Mechanism(row.type, row.digest);
        Bytes signature;
        // Rows without PSS parameters pass a null pointer with length 0, which SetParam must
        // accept for them.
        ASSERT_EQ(CKR_OK, Sign(*m, row.data, signature, row.pss, row.pss ? sizeof *row.pss : 0)) << row.name;
        EXPECT_EQ(256u, signature.size()) << row.name;
        EXPECT_TRUE(OpenSslVerifies(cardPublicKey.get(), row.md, row.padding, kMessage, signature,
                                    row.pss ? static_cast<int>(row.pss->sLen) : 0))
            << row.name;
    }

    // Raw: the block is the card's private-key operation alone.
    auto raw = Mechanism(CKM_RSA_X_509, nullptr);
    // A block of 256 bytes beginning with 00 is smaller than the 2048-bit modulus, as the raw
    // operation requires.
    Bytes block(256, 0x00);
    block[1] = 0x01;
    block[255] = 0x5A;
    Bytes signature;
    // Hands over 255 bytes, without the leading zero. The mechanism has to put it back on the
    // left, or the value would be shifted by a byte.
    ASSERT_EQ(CKR_OK, Sign(*raw, Bytes(block.begin() + 1, block.end()), signature));
    // The public operation undoes the signature and must give the whole block back, with the zero
    // that was left out above.
    EXPECT_EQ(block, OpenSslEncrypt(cardPublicKey.get(), RSA_NO_PADDING, signature));
}

// Asks for the signature length once in one go and once after hashing in parts, with no PIN
// verified, and counts the commands the card received.
TEST_F(CardMechPcsc, ALengthQueryAnswersWithoutAnyCommand)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Taken after Start, whose own commands would otherwise be counted.
    const std::size_t before = CommandsSent();
    auto m = Mechanism(CKM_RSA_PKCS, nullptr);
    m->SetAuthenticationKey(&privateKey);
    ASSERT_EQ(CKR_OK, m->SignInit());
    CK_ULONG length = 0;
    EXPECT_EQ(CKR_OK, m->Sign(kMessage.data(), kMessage.size(), nullptr, &length));
    EXPECT_EQ(256u, length) << "the modulus length";
    auto hashed = Mechanism(CKM_SHA256_RSA_PKCS, OsslSha256());
    hashed->SetAuthenticationKey(&privateKey);
    ASSERT_EQ(CKR_OK, hashed->SignInit());
    ASSERT_EQ(CKR_OK, hashed->SignUpdate(kMessage.data(), kMessage.size()));
    // Set back to 0, or the 256 from the first query would satisfy the second check by itself.
    length = 0;
    EXPECT_EQ(CKR_OK, hashed->SignFinal(nullptr, &length));
    EXPECT_EQ(256u, length) << "the maximum key size / 8";
    // Covers the init and update calls as well: none of them may send a command before the
    // signature is really asked for.
    EXPECT_EQ(before, CommandsSent());
}

// Drives four failures that arise in different places and checks that each gives its own return
// value and not what the one before it left behind.
TEST_F(CardMechPcsc, SignatureFailuresTellTheirCause)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The rows build on each other and must keep their order. With 256-byte keys PKCS #1 v1.5
    // leaves 256 - 11 = 245 bytes for data, so 246 is the first length the card refuses, while 300
    // is turned down before sending.
    const struct
    {
        const char* name;
        bool login;
        CK_MECHANISM_TYPE type;
        const OsslDigestMethod* digest;
        Bytes data;
        CK_RV rv;
    } rows[] = {
        {"too long for the buffer (refused unsent)", true, CKM_RSA_PKCS, nullptr, Bytes(300, 0x41),
         CKR_DATA_LEN_RANGE},
        {"too long for the key (card answers 6700)", true, CKM_RSA_PKCS, nullptr, Bytes(246, 0x42),
         CKR_DATA_LEN_RANGE},
        // After 6700 above, a refusal of another kind must not read as a length.
        {"no PIN verified", false, CKM_RSA_PKCS, nullptr, Bytes(20, 0x43), CKR_DEVICE_ERROR},
        // The applet refuses algorithm 21.
        {"DINSIG", true, CKM_RIPEMD160_RSA_9796_DINSIG, EVP_ripemd160WithRsa9796Dinsig(), kMessage,
         CKR_DEVICE_ERROR},
    };
    for (const auto& row : rows)
    {
        if (row.login)
        {
            // Repeated for each row that needs it, because the row without a PIN ends the
            // verification and the DINSIG row after it needs one again.
            ASSERT_NO_FATAL_FAILURE(Login());
        }
        else
        {
            // Out and in again: the verification is gone.
            RemoveCard(0);
            // The same token goes back in, so the key and its reference are unchanged and the PIN
            // state is the one difference.
            ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
            ASSERT_EQ(0u, RequestUntil(0));
        }
        auto m = Mechanism(row.type, row.digest);
        Bytes signature;
        EXPECT_EQ(row.rv, Sign(*m, row.data, signature)) << row.name;
        if (!row.login)
        {
            // CKR_DEVICE_ERROR is a general answer. The status word of the last exchange shows
            // that the card refused the key for want of a PIN and that nothing else went wrong.
            EXPECT_EQ(0x6982, card->GetTransport()->GetLastResult()->GetStatusWord()) << row.name;
        }
    }
}

// A PKCS#1 v1.5 signature shows by itself whether the key the handle was loaded with made it: the
// key directory is looked at only when it does not, and a signature the key object's public half
// does not open never leaves. Other paddings ask the directory before the card signs.
TEST_F(CardMechPcsc, ASignatureOfAnotherKeyNeverLeaves)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    // Kept because the rows switch the object's modulus back and forth.
    const CBinString cardModulus = modulus;
    CBinString otherModulus = modulus;
    {
        // Another odd modulus of the same length: the card's key no longer belongs to the object.
        unsigned char bytes[512];
        // The array has room for 512 bytes and the modulus takes 256 of them.
        otherModulus.CopyInto(bytes, otherModulus.Length(), 0);
        // Changes the middle byte, index 128 of 256. The first byte keeps the length in bits and
        // the last byte keeps the number odd, so the object still looks like a sound RSA key.
        bytes[otherModulus.Length() / 2] ^= 0x5A;
        otherModulus = CBinString(bytes, otherModulus.Length());
    }
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    // For PSS this stands as a finished hash. Its 32 bytes have the length that SHA-256 calls for,
    // and the value does not matter.
    const Bytes sha256(32, 0x11);
    // The modulus and the directory's answer are set independently. If the directory still has the
    // entry but the signature does not open, the result is CKR_DEVICE_ERROR. The last PSS row has
    // a fitting modulus, yet the directory's refusal alone stops it before the card signs.
    const struct
    {
        const char* name;
        CK_MECHANISM_TYPE type;
        const OsslDigestMethod* digest;
        Bytes data;
        const CK_RSA_PKCS_PSS_PARAMS* pss;
        bool sameKey;        // the object's modulus is the card key's
        CK_RV directory;     // what the key directory says
        CK_RV rv;            // the signature's answer
        bool directoryAsked; // the directory was looked at
        bool cardSigned;     // the card computed a signature
    } rows[] = {
        {"SHA-256 PKCS#1, same key", CKM_SHA256_RSA_PKCS, OsslSha256(), kMessage, nullptr, true, CKR_OK,
         CKR_OK, false, true},
        {"raw PKCS#1, same key", CKM_RSA_PKCS, nullptr, Bytes(20, 0x43), nullptr, true, CKR_OK, CKR_OK, false,
         true},
        {"SHA-256 PKCS#1, key replaced", CKM_SHA256_RSA_PKCS, OsslSha256(), kMessage, nullptr, false,
         CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, true, true},
        {"raw PKCS#1, key replaced", CKM_RSA_PKCS, nullptr, Bytes(20, 0x43), nullptr, false,
         CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, true, true},
        {"SHA-256 PKCS#1, entry there but the key differs", CKM_SHA256_RSA_PKCS, OsslSha256(), kMessage,
         nullptr, false, CKR_OK, CKR_DEVICE_ERROR, true, true},
        {"PSS, same key", CKM_RSA_PKCS_PSS, nullptr, sha256, &pss, true, CKR_OK, CKR_OK, true, true},
        {"PSS, key replaced", CKM_RSA_PKCS_PSS, nullptr, sha256, &pss, true, CKR_KEY_HANDLE_INVALID,
         CKR_KEY_HANDLE_INVALID, true, false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Replaces the modulus alone. The key reference stays, so the card goes on signing with
        // its own key whatever the object claims.
        CK_ATTRIBUTE part = Attr(CKA_MODULUS, row.sameKey ? cardModulus : otherModulus);
        ASSERT_EQ(CKR_OK, privateKey.SetAttributeValue(&part, 1, false, false));
        int asked = 0;
        // Counts the calls and plays the directory's answer. It is set before the mechanism is
        // made, and it refers to this row and this counter, so it is valid for one turn of the
        // loop.
        access.keyStillThere = [&](const CPkcs11Object&)
        {
            ++asked;
            return row.directory;
        };
        auto m = Mechanism(row.type, row.digest);
        const std::size_t before = CommandsSent();
        Bytes signature;
        EXPECT_EQ(row.rv, Sign(*m, row.data, signature, row.pss, row.pss ? sizeof *row.pss : 0));
        // The Sign helper empties the buffer on failure, so the part that is open here is that a
        // success really brings bytes.
        EXPECT_EQ(row.rv == CKR_OK, !signature.empty());
        EXPECT_EQ(row.directoryAsked, asked != 0);
        // MSE and PSO went to the card, or nothing did.
        EXPECT_EQ(row.cardSigned, CommandsSent() > before);
    }
    // The last callback refers to variables of a loop turn that is over, so it must not stay in
    // the fixture.
    access.keyStillThere = nullptr;
}

// OpenSSL encrypts with the card's public key and the card decrypts, for PKCS #1 v1.5, raw and
// OAEP, followed by one block that must not decode.
TEST_F(CardMechPcsc, DecryptionOfOpenSslCryptograms)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'k', 'e', 'y'};
    CK_RSA_PKCS_OAEP_PARAMS oaepSha1 = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    // The OAEP hash and the MGF1 hash differ on purpose of the check: a mechanism that used one
    // hash for both would pass the SHA-1 row and fail here.
    CK_RSA_PKCS_OAEP_PARAMS oaepSha256 = {CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    // The leading zeros keep the value below the modulus. They must also come back from the raw
    // decryption, which returns the whole block and not a shortened number.
    Bytes rawBlock(256, 0x00);
    rawBlock[200] = 0x77;
    // The cryptograms are made while the table is built, so the table has to come after Start,
    // which sets cardPublicKey.
    const struct
    {
        const char* name;
        CK_MECHANISM_TYPE type;
        Bytes cryptogram;
        Bytes plain;
        const CK_RSA_PKCS_OAEP_PARAMS* oaep;
    } rows[] = {
        {"PKCS #1 v1.5 of 2048 bits (long form)", CKM_RSA_PKCS,
         OpenSslEncrypt(cardPublicKey.get(), RSA_PKCS1_PADDING, secret), secret, nullptr},
        {"raw", CKM_RSA_X_509, OpenSslEncrypt(cardPublicKey.get(), RSA_NO_PADDING, rawBlock), rawBlock,
         nullptr},
        {"OAEP SHA-1 through raw", CKM_RSA_PKCS_OAEP,
         OpenSslEncrypt(cardPublicKey.get(), RSA_PKCS1_OAEP_PADDING, secret, "SHA1", "SHA1"), secret,
         &oaepSha1},
        {"OAEP SHA-256 with MGF1 SHA-1 through raw", CKM_RSA_PKCS_OAEP,
         OpenSslEncrypt(cardPublicKey.get(), RSA_PKCS1_OAEP_PADDING, secret, "SHA256", "SHA1"), secret,
         &oaepSha256},
    };
    for (const auto& row : rows)
    {
        // OpenSslEncrypt returns nothing when it fails. This stops the test there, before the card
        // is blamed for an empty cryptogram.
        ASSERT_EQ(256u, row.cryptogram.size()) << row.name;
        auto m = Mechanism(row.type, nullptr);
        Bytes plain;
        ASSERT_EQ(CKR_OK, Decrypt(*m, row.cryptogram, plain, row.oaep, row.oaep ? sizeof *row.oaep : 0))
            << row.name;
        EXPECT_EQ(row.plain, plain) << row.name;
    }
    // A cryptogram of a block that is no OAEP block does not decode: the caller's data is invalid.
    Bytes bad = OpenSslEncrypt(cardPublicKey.get(), RSA_NO_PADDING, rawBlock);
    auto m = Mechanism(CKM_RSA_PKCS_OAEP, nullptr);
    Bytes plain;
    // The private-key operation itself succeeds on this block and the OAEP decoding fails, so the
    // answer must speak of the data and not be CKR_DEVICE_ERROR.
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, Decrypt(*m, bad, plain, &oaepSha1, sizeof oaepSha1));
}

// Signs once on the card, then verifies the signature with the public key object, first as it is
// and then with one bit changed.
TEST_F(CardMechPcsc, VerificationOnTheCard)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    auto signer = Mechanism(CKM_SHA256_RSA_PKCS, OsslSha256());
    Bytes signature;
    ASSERT_EQ(CKR_OK, Sign(*signer, kMessage, signature));
    for (bool wrong : {false, true})
    {
        Bytes checked = signature;
        // The changed signature keeps its 256 bytes, so the refusal has to come from its content
        // and not from a length check.
        if (wrong)
            checked[10] ^= 0x01;
        auto m = Mechanism(CKM_SHA256_RSA_PKCS, OsslSha256());
        // publicKey carries the card's key reference as well as the modulus, set in ReadCardKey.
        m->SetAuthenticationKey(&publicKey);
        ASSERT_EQ(CKR_OK, m->VerifyInit());
        EXPECT_EQ(wrong ? CKR_SIGNATURE_INVALID : CKR_OK,
                  m->Verify(kMessage.data(), kMessage.size(), checked.data(), checked.size()));
    }
}

// Encrypts and decrypts with a triple-DES key in the card, in ECB and CBC mode, and compares with
// OpenSSL under the same key value.
TEST_F(CardMechPcsc, DesWithTheCardsKey)
{
    CardEmu::Jc2Options options;
    // Set before Start, because the options are read when the token is made.
    options.des = true;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_NO_FATAL_FAILURE(Login());
    // The object has a reference and no key value. Output equal to OpenSSL's therefore shows that
    // the key in the card was used.
    CSecretKey des3(0, CKK_DES3);
    des3.SetStoredOnToken(true);
    des3.SetTokenRef(0, CardEmu::Jc2Applet::kDesKeyRef);
    const Bytes& value = CardEmu::Jc2Applet::DesKeyValue();
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    // 264 bytes are 33 DES blocks, and more than the 255 data bytes of a short command. The fill
    // counts up and starts again at 0 from index 256.
    Bytes plain(264);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i);
    for (bool cbc : {false, true})
    {
        // OpenSSL's cryptogram of the same key.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes expected(plain.size());
        int n = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, EVP_get_cipherbyname(cbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB"),
                                         value.data(), cbc ? iv.data() : nullptr, nullptr));
        // With padding off the cryptogram is as long as the data, as the mechanisms without _PAD
        // give it. 264 is a multiple of 8, so the one update call yields all of it and no final
        // call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(1,
                  EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), static_cast<int>(plain.size())));
        EVP_CIPHER_CTX_free(ctx);

        const CK_MECHANISM_TYPE type = cbc ? CKM_DES3_CBC : CKM_DES3_ECB;
        // The prototype never works itself. The three operations below take a clone each, so the
        // chaining state of one cannot leak into the next.
        CardMech::CCardDESCipher proto(type, CKK_DES3, 16, 24,
                                       EVP_get_cipherbyname(cbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB"), access);
        std::unique_ptr<CMechanism> m(proto.Clone());
        m->SetEncryptionKey(&des3);
        // CBC takes the 8-byte IV as its parameter; ECB gets a null pointer and length 0.
        ASSERT_EQ(CKR_OK, m->SetParam(cbc ? iv.data() : nullptr, cbc ? 8 : 0));
        ASSERT_EQ(CKR_OK, m->EncryptInit());
        Bytes out(plain.size());
        CK_ULONG length = out.size();
        ASSERT_EQ(CKR_OK, m->Encrypt(plain.data(), plain.size(), out.data(), &length)) << cbc;
        out.resize(length);
        EXPECT_EQ(expected, out) << (cbc ? "CBC" : "ECB");

        // A new clone with the IV set again: CBC decryption must begin at the IV and not at the
        // last block of the encryption.
        std::unique_ptr<CMechanism> d(proto.Clone());
        d->SetEncryptionKey(&des3);
        ASSERT_EQ(CKR_OK, d->SetParam(cbc ? iv.data() : nullptr, cbc ? 8 : 0));
        ASSERT_EQ(CKR_OK, d->DecryptInit());
        Bytes back(out.size());
        length = back.size();
        ASSERT_EQ(CKR_OK, d->Decrypt(out.data(), out.size(), back.data(), &length));
        EXPECT_EQ(plain, back) << (cbc ? "CBC" : "ECB");

        std::unique_ptr<CMechanism> odd(proto.Clone());
        odd->SetEncryptionKey(&des3);
        ASSERT_EQ(CKR_OK, odd->SetParam(cbc ? iv.data() : nullptr, cbc ? 8 : 0));
        length = back.size();
        // 15 bytes are not a multiple of the 8-byte block. The output buffer has 264 bytes, so the
        // refusal cannot be about room.
        EXPECT_EQ(CKR_DATA_LEN_RANGE, odd->Encrypt(plain.data(), 15, back.data(), &length));
    }
}

// Prepares a place for the key pair on the card, generates into it, and then proves the pair by
// signing on the card and verifying in software.
TEST_F(CardMechPcsc, AKeyPairOf2048BitsIsGeneratedOnTheCard)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    unsigned char ref = 0xFF;
    {
        // The lock covers the preparation of the key and ends with the block, before the generator
        // runs.
        TarskCard::CSmartcardLock lock(card, true, true, true, nullptr);
        ASSERT_TRUE(lock.OK());
        CPrKJavaCardV2 keyFile(card);
        ASSERT_TRUE(keyFile.NewKeyPairForGenerating(1, 2048, false, ref));
    }
    // The new key must have a reference of its own, or generating would replace the key that is
    // already there.
    ASSERT_NE(ref, keyRef);
    CRSAPrivateKey generatedPrivate(0);
    CRSAPublicKey generatedPublic(0);
    // The generator gets the target through the private object's reference and the size through
    // the public object's CKA_MODULUS_BITS, so both are set before the call.
    generatedPrivate.SetStoredOnToken(true);
    generatedPrivate.SetTokenRef(0, ref);
    ASSERT_EQ(CKR_OK, generatedPublic.SetAttributeLong(CKA_MODULUS_BITS, 2048));
    ASSERT_EQ(CKR_OK, generatedPublic.SetTokenObject(true));
    CardMech::CPrynnKeyPairGenRSA generator(768, 2048, access, nullptr);
    ASSERT_EQ(CKR_OK, generator.GenerateKeyPair(&generatedPrivate, &generatedPublic));
    // The null pointer and zero length are filled in by the call. The modulus must then be found
    // in both objects, 2048 / 8 = 256 bytes long.
    CK_ATTRIBUTE n = {CKA_MODULUS, nullptr, 0};
    ASSERT_EQ(CKR_OK, generatedPublic.GetAttributeValueRef(&n, 1));
    EXPECT_EQ(256u, n.ulValueLen);
    ASSERT_EQ(CKR_OK, generatedPrivate.GetAttributeValueRef(&n, 1));
    EXPECT_EQ(256u, n.ulValueLen);

    // The new key signs, and its public key verifies.
    auto m = Mechanism(CKM_SHA256_RSA_PKCS, OsslSha256());
    // The steps are written out because the Sign helper is tied to the fixture's privateKey.
    m->SetAuthenticationKey(&generatedPrivate);
    ASSERT_EQ(CKR_OK, m->SignInit());
    Bytes signature(256);
    CK_ULONG length = signature.size();
    ASSERT_EQ(CKR_OK, m->Sign(kMessage.data(), kMessage.size(), signature.data(), &length));
    // Verifies in software, without the card, so the public key read back into the object is
    // tested together with the signature.
    auto v = std::unique_ptr<CMechanism>(
        new COsslAllPurpose(CKM_SHA256_RSA_PKCS, OsslSha256(), 512, 4096, CKF_VERIFY));
    v->SetAuthenticationKey(&generatedPublic);
    ASSERT_EQ(CKR_OK, v->VerifyInit());
    EXPECT_EQ(CKR_OK, v->Verify(kMessage.data(), kMessage.size(), signature.data(), length));
}

// Decrypts on a card that insists on secure messaging and looks at the received commands to see
// that the cryptogram did not travel in the clear.
TEST_F(CardMechPcsc, UnderMandatorySecureMessagingTheBufferWritesGoWrapped)
{
    CardEmu::Jc2Options options;
    options.secureMessaging = CardEmu::SecureMessaging::Mandatory;
    // The emulator's own static key is stored for the library before Start, because the card
    // already demands the secure channel for what Start sends.
    const Bytes keys = CardEmu::TestStaticKeys().enc;
    transporttest::StoreStaticKeys(&keys);
    // A local object, so the support library stays loaded until the test ends.
    transporttest::SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_TRUE(library.Loaded());
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_NO_FATAL_FAILURE(Login());
    {
        auto lock = token->Lock();
        // Forgets the commands of Start and Login, so that the counts below belong to the
        // decryption alone. The block gives the lock back before the card is used again.
        token->ClearReceivedCommands();
    }
    auto m = Mechanism(CKM_RSA_PKCS, nullptr);
    Bytes plain;
    ASSERT_EQ(CKR_OK, Decrypt(*m, OpenSslEncrypt(cardPublicKey.get(), RSA_PKCS1_PADDING, kMessage), plain));
    EXPECT_EQ(kMessage, plain);
    int plainWrites = 0, wrapped = 0;
    auto lock = token->Lock();
    for (const Bytes& apdu : token->ReceivedCommands())
    {
        // Picks the writes to the buffer by instruction D6 with P1 = FF. The bits 0x0C of the
        // class byte mark secure messaging: class 0C counts as wrapped, class 00 as plain.
        if (apdu.size() > 2 && apdu[1] == 0xD6 && apdu[2] == 0xFF)
            ++((apdu[0] & 0x0C) != 0 ? wrapped : plainWrites);
    }
    EXPECT_EQ(0, plainWrites);
    // The 256-byte cryptogram takes two writes. The exact number also keeps the check for zero
    // plain writes from passing when no write was found.
    EXPECT_EQ(2, wrapped);
}

// Wraps a known DES key with OpenSSL, has the card unwrap it for different target classes, and
// checks the command sent and the value the applet holds.
TEST_F(CardMechPcsc, SecretAndAuthenticationKeysAreUnwrappedOnTheCard)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    const Bytes value = CardEmu::Jc2Applet::DesKeyValue();
    const Bytes wrapped = OpenSslEncrypt(cardPublicKey.get(), RSA_PKCS1_PADDING, value);
    // A block that is no PKCS #1 type 2 block: the card refuses it as data.
    Bytes noBlock(wrapped.size(), 0x55);
    // A first byte of 01 keeps the number below the modulus, so OpenSSL can encrypt it raw, and it
    // is not the 00 with which a PKCS #1 block begins.
    noBlock[0] = 0x01;
    const Bytes spoilt = OpenSslEncrypt(cardPublicKey.get(), RSA_NO_PADDING, noBlock);
    // The cryptogram column holds references, so wrapped and spoilt must stay alive as long as the
    // table does.
    const struct
    {
        const char* name;
        CK_OBJECT_CLASS targetClass;
        CK_MECHANISM_TYPE type;
        const Bytes& cryptogram;
        CK_RV rv;
        unsigned char ins; // of the unwrap command; 0: none sent
    } rows[] = {
        {"secret key", CKO_SECRET_KEY, CKM_RSA_PKCS, wrapped, CKR_OK, 0x3C},
        {"authentication key", CKO_AUTHENTICATION_OBJECT, CKM_RSA_PKCS, wrapped, CKR_OK, 0x37},
        {"raw RSA does not unwrap", CKO_SECRET_KEY, CKM_RSA_X_509, wrapped, CKR_MECHANISM_INVALID, 0},
        {"no valid block", CKO_SECRET_KEY, CKM_RSA_PKCS, spoilt, CKR_ENCRYPTED_DATA_INVALID, 0x3C},
    };
    for (const auto& row : rows)
    {
        {
            auto lock = token->Lock();
            // Cleared for each row, so that one unwrap command is counted per row and none from
            // the row before.
            token->ClearReceivedCommands();
        }
        CSecretKey target(0, CKK_DES3);
        // The target is a secret key object in every row and its class alone changes. That class
        // decides whether instruction 3C or 37 is sent.
        ASSERT_EQ(CKR_OK, target.SetObjectClass(row.targetClass));
        auto m = Mechanism(row.type, nullptr);
        m->SetEncryptionKey(&privateKey);
        EXPECT_EQ(row.rv, m->Unwrap(row.cryptogram.data(), row.cryptogram.size(), &target)) << row.name;
        auto lock = token->Lock();
        int unwraps = 0;
        // The mask 0xFC leaves out the two lowest bits of the class byte, so a command counts on
        // channels 0 to 3 alike, with class 80 to 83.
        for (const Bytes& apdu : token->ReceivedCommands())
            unwraps += apdu.size() > 2 && (apdu[0] & 0xFC) == 0x80 && apdu[1] == row.ins ? 1 : 0;
        EXPECT_EQ(row.ins != 0 ? 1 : 0, unwraps) << row.name;
        if (row.rv == CKR_OK)
        {
            // The return value says that the card accepted the block; this compares the key it
            // kept with the value that was wrapped.
            EXPECT_EQ(value, applet->Crypto().UnwrappedKey(keyRef)) << row.name;
        }
    }
}

// A 1024-bit key: the encipher answer (00 and the cryptogram) fits a short response.
// A card that leaves out a signature's leading zero bytes, or cuts its answer, behind a link that
// rewrites what it answers to PSO COMPUTE DIGITAL SIGNATURE.
class CardMechShortAnswersPcsc : public CardMechPcsc
{
  protected:
    void Prepare() override
    {
        // The recorder passes traffic on to the link that was the default until now. That link is
        // kept, so that Restore can put it back for later tests.
        recorder = std::make_shared<transporttest::RecordingLink>(CTransportLink::Default());
        previous = CTransportLink::ReplaceDefault(recorder);
    }
    void Restore() override { CTransportLink::ReplaceDefault(previous); }

    std::shared_ptr<transporttest::RecordingLink> recorder;
    std::shared_ptr<CTransportLink> previous;
};

// Chooses the signature first and derives the block to sign from it, so that the zeros at its head
// are certain. It then signs that block twice, with the answer stripped and with the answer cut.
TEST_F(CardMechShortAnswersPcsc, ASignatureWithoutItsLeadingZerosIsPaddedAndACutOneNeverLeaves)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    // The raw signature of s^e mod n is s: two leading zero bytes.
    Bytes chosen(256, 0x11);
    chosen[0] = chosen[1] = 0x00;
    // The block is chosen^e mod n, so signing it gives (chosen^e)^d mod n, which is chosen again.
    // This holds because the two leading zeros keep chosen below n.
    const Bytes block = OpenSslEncrypt(cardPublicKey.get(), RSA_NO_PADDING, chosen);
    ASSERT_EQ(256u, block.size());
    for (const bool cut : {false, true})
    {
        recorder->SetAnswerRewrite(
            [cut](const transporttest::Bytes& command, transporttest::Bytes& answer)
            {
                // Touches the answers to 2A 9E 9A alone. An answer of fewer than 3 bytes is a bare
                // status word with no signature byte to remove.
                if (command.size() < 4 || command[1] != 0x2A || command[2] != 0x9E || command[3] != 0x9A ||
                    answer.size() < 3)
                    return;
                // The last two bytes of an answer are the status word, so end() - 3 is the last
                // byte of the signature, and 256 bytes become 255. The other branch takes the
                // zeros off the front, leaving 254, and its size check keeps the status word
                // intact.
                if (cut)
                    answer.erase(answer.end() - 3);
                else
                    while (answer.size() > 2 && answer[0] == 0x00)
                        answer.erase(answer.begin());
            });
        auto m = Mechanism(CKM_RSA_X_509, nullptr);
        Bytes signature;
        const CK_RV rv = Sign(*m, block, signature);
        if (cut)
        {
            // The length cannot show the cut: 255 bytes could also be a signature that lost one
            // leading zero. Filled up on the left it would be a wrong number, so the answer has to
            // be an error.
            EXPECT_EQ(CKR_DEVICE_ERROR, rv) << "a cut signature left";
            continue;
        }
        ASSERT_EQ(CKR_OK, rv);
        // The 254 bytes came back as 256, with the two zeros restored at the front.
        EXPECT_EQ(chosen, signature);
    }
}

// Tries the longest message that fits a 1024-bit key and one byte more, then lets the card decrypt
// what the first one gave.
TEST_F(CardMechPcsc, EncryptionWithTheCardsPublicKeyTakesWhatPkcs1Leaves)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::Jc2Options(), 1024));
    ASSERT_NO_FATAL_FAILURE(Login());
    // The modulus has 128 bytes and PKCS #1 v1.5 padding takes at least 11 of them: 117 bytes fit
    // and 118 do not.
    for (size_t length : {size_t(117), size_t(118)})
    {
        const Bytes message(length, 0x4D);
        auto m = Mechanism(CKM_RSA_PKCS, nullptr);
        m->SetEncryptionKey(&publicKey);
        ASSERT_EQ(CKR_OK, m->EncryptInit());
        CK_ULONG size = 0;
        // The length query succeeds for both messages, since the answer depends on the key alone.
        // The message that is too long is refused by the call that encrypts.
        ASSERT_EQ(CKR_OK, m->Encrypt(message.data(), message.size(), nullptr, &size));
        EXPECT_EQ(128u, size);
        Bytes cryptogram(size);
        const CK_RV rv = m->Encrypt(message.data(), message.size(), cryptogram.data(), &size);
        if (length == 118)
        {
            EXPECT_EQ(CKR_DATA_LEN_RANGE, rv) << "more than the modulus length minus 11";
            continue;
        }
        ASSERT_EQ(CKR_OK, rv);
        cryptogram.resize(size);
        // A mechanism of its own decrypts with the private key object, so nothing is carried over
        // from the encryption.
        auto d = Mechanism(CKM_RSA_PKCS, nullptr);
        Bytes plain;
        ASSERT_EQ(CKR_OK, Decrypt(*d, cryptogram, plain));
        EXPECT_EQ(message, plain);
    }
}

// Keys through the import buffer EF AE09: a software key imported, the card's
// key wrapped by the card and unwrapped again; the buffer never stays behind.
TEST_F(CardMechPcsc, KeysAreImportedWrappedAndUnwrappedThroughTheImportBuffer)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    // Looks into the emulated file system under the token's lock. A missing directory counts as a
    // buffer left behind, so the check cannot pass just because the place was not found.
    auto importBufferLeft = [this]()
    {
        auto lock = token->Lock();
        const CardEmu::File& app = applet->Maker()->Df();
        const CardEmu::File* df = app.Child(0xAE09);
        return df == nullptr || df->Child(0xAE09) != nullptr;
    };

    // Import: a key made by OpenSSL, then used on the card.
    Pkey software(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    ASSERT_TRUE(software);
    CRSAPrivateKey object(0);
    // Pairs the PKCS #11 attributes with the names OpenSSL gives the same numbers. The primes,
    // exponents and coefficient belong together, so a swapped pair would make an inconsistent key.
    const struct
    {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
    } parts[] = {{CKA_MODULUS, "n"},
                 {CKA_PUBLIC_EXPONENT, "e"},
                 {CKA_PRIVATE_EXPONENT, "d"},
                 {CKA_PRIME_1, "rsa-factor1"},
                 {CKA_PRIME_2, "rsa-factor2"},
                 {CKA_EXPONENT_1, "rsa-exponent1"},
                 {CKA_EXPONENT_2, "rsa-exponent2"},
                 {CKA_COEFFICIENT, "rsa-coefficient1"}};
    for (const auto& part : parts)
    {
        // A null pointer makes OpenSSL allocate the number, which is why it is freed in each turn.
        BIGNUM* bn = nullptr;
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(software.get(), part.name, &bn)) << part.name;
        CBinString value;
        // BN_bn2bin writes the number without leading zeros, so the length is taken from
        // BN_num_bytes and the value is given exactly that size first.
        BN_bn2bin(bn, value.SetLength(static_cast<size_t>(BN_num_bytes(bn))));
        BN_free(bn);
        CK_ATTRIBUTE a = Attr(part.type, value);
        ASSERT_EQ(CKR_OK, object.SetAttributeValue(&a, 1, false, false));
    }
    // Starts as FF and is filled in by the import with the reference the new key got.
    unsigned char imported = 0xFF;
    {
        TarskCard::CSmartcardLock lock(card, true, true, true, nullptr);
        ASSERT_TRUE(lock.OK());
        CPrKJavaCardV2 keyFile(card);
        keyFile.CopyFrom(object);
        // Both checks run before the import, so a slip in the table of parts above shows up here
        // and not as a refusal by the card.
        ASSERT_TRUE(keyFile.IsKeyComplete());
        ASSERT_TRUE(keyFile.IsKeyConsistent());
        ASSERT_TRUE(keyFile.ImportPrivateKey(imported));
    }
    EXPECT_FALSE(importBufferLeft());
    // A new object with the reference alone. It holds none of the software key's numbers, so the
    // signature below must come from the imported key in the card.
    CRSAPrivateKey importedKey(0);
    importedKey.SetStoredOnToken(true);
    importedKey.SetTokenRef(0, imported);
    auto m = Mechanism(CKM_SHA256_RSA_PKCS, OsslSha256());
    m->SetAuthenticationKey(&importedKey);
    ASSERT_EQ(CKR_OK, m->SignInit());
    // The software key has 1024 bits, hence 128 bytes here and not the 256 of the card's first
    // key.
    Bytes signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(CKR_OK, m->Sign(kMessage.data(), kMessage.size(), signature.data(), &length));
    signature.resize(length);
    // Checked with the OpenSSL key the parts came from, which shows that the card holds the same
    // private key.
    EXPECT_TRUE(OpenSslVerifies(software.get(), "SHA256", RSA_PKCS1_PADDING, kMessage, signature));

    // Wrap: the size query has the card wrap; the second call gives the same bytes without the card.
    CSecretKey wrappingKey(0, CKK_DES3);
    wrappingKey.SetStoredOnToken(true);
    CardMech::CCardWrappingDes proto(EVP_get_cipherbyname("DES-EDE3-CBC"), access, nullptr);
    std::unique_ptr<CMechanism> wrap(proto.Clone());
    wrap->SetEncryptionKey(&wrappingKey);
    length = 0;
    ASSERT_EQ(CKR_OK, wrap->Wrap(nullptr, &length, &privateKey));
    // The result is longer than the 256-byte modulus by itself, so it cannot be just one number of
    // the key.
    ASSERT_GT(length, 256u);
    // Taken after the size query, which does reach the card; the comparison below is about the
    // second call alone.
    const std::size_t sent = CommandsSent();
    Bytes wrapped(length);
    ASSERT_EQ(CKR_OK, wrap->Wrap(wrapped.data(), &length, &privateKey));
    EXPECT_EQ(sent, CommandsSent());

    // Unwrap: a new key on the card, with the wrapped key's modulus.
    unsigned char unwrapped = 0xFF;
    {
        TarskCard::CSmartcardLock lock(card, true, true, true, nullptr);
        ASSERT_TRUE(lock.OK());
        CPrKJavaCardV2 keyFile(card);
        // Takes the bytes that Wrap gave and puts a second copy of the key on the card, under a
        // reference of its own.
        ASSERT_TRUE(keyFile.UnwrapPrivateKey(CBinString(wrapped.data(), wrapped.size()), unwrapped));
        CPuKJavaCardV2 publicFile(card);
        ASSERT_TRUE(publicFile.ReadPublicKey(unwrapped));
        // Read back from the card under the new reference. It must be the modulus Start read for
        // the original key, which ties the unwrapped copy to the key that was wrapped.
        EXPECT_EQ(modulus, publicFile.mModulus);
        // A key whose wrapping is disabled is not wrapped again.
        EXPECT_TRUE(keyFile.DisablePrivateKeyWrapping(keyRef));
    }
    // The original key is still in its place, so the copy must not have taken its reference.
    EXPECT_NE(keyRef, unwrapped);
    EXPECT_FALSE(importBufferLeft());
    // A fresh clone is needed because the first one answers repeated calls without the card and
    // would not notice that wrapping is now disabled.
    std::unique_ptr<CMechanism> again(proto.Clone());
    again->SetEncryptionKey(&wrappingKey);
    length = 0;
    // The size query is enough to see the refusal, since that is the call in which the card does
    // the wrapping.
    EXPECT_EQ(CKR_DEVICE_ERROR, again->Wrap(nullptr, &length, &privateKey));
}
} // namespace
