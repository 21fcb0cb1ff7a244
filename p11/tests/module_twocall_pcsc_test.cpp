// The answers of the cryptographic functions over the Java Card v2 demo token through pcscd and the
// module's function list. The two-call convention of every function that gives output: a length
// query and then a buffer three bytes long keep the operation and what it was fed, and the call
// with a buffer large enough gives the result over all the data; the card key's private operation
// is spent at most once on the way. Then encryption with the token's public key, the PSS
// parameters and the codes of wrong lengths. Results are checked by OpenSSL with the public key,
// or by decrypting them.
#include "OwnHomeModuleTest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <string>
#include <vector>

namespace twocall
{
using CardEmu::Bytes;
using familytest::Text;

// Picks the PKCS #11 calls a row goes through: Init maps the value to a C_...Init function and
// Output to the call that hands out the result. The Multi values also pass through Feed in
// between, and their result comes from the Final call.
enum class Fn
{
    Sign,
    SignMulti,
    SignRecover,
    VerifyRecover,
    Encrypt,
    EncryptMulti,
    Decrypt,
    DecryptMulti,
    Digest,
    DigestMulti,
};

// PrivateOf and PublicOf turn this into a handle. Des3 gives one handle for both directions. None
// belongs to the digest rows, which never ask for a handle.
enum class Key
{
    Card,    // the demo token's key pair 45, private key on the card
    Session, // a session key pair made in software
    Des3,    // a session triple-DES key
    None,
};

// The expected hash is computed by OpenSSL, apart from the module, so a wrong digest from the
// module can't also be the reference. OpenSSL sets n to the real length, and just that many bytes
// are returned.
Bytes DigestOf(const char* md, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(md), nullptr);
    return Bytes(out, out + n);
}

// How OpenSSL checks a signature of the row: md null for the raw types.
struct Check
{
    // A null md sends SignatureHolds down the path that compares the signed data as it stands,
    // without hashing it first. The salt and mgf fields are read for PSS padding alone.
    const char* md = nullptr;
    int padding = RSA_PKCS1_PADDING;
    int salt = 0;
    const char* mgf = nullptr;
    bool dataIsHash = false; // the data is already the hash (CKM_RSA_PKCS_PSS)
};

// A row is one case of RunRow, which runs it twice, with and without a length query. The name
// doesn't tell the key, so card and session rows may share one; RunRow adds the key to the trace.
struct Row
{
    const char* name;
    Fn fn;
    CK_MECHANISM_TYPE mechanism;
    Key key;
    Check check;
};

// These parameters are not const because CK_MECHANISM holds a plain void pointer to them. The salt
// of 32 and the MGF must agree with the Check of the PSS rows in kRows, or OpenSSL refuses a good
// signature.
CK_RSA_PKCS_PSS_PARAMS pss256 = {CKM_SHA256, CKG_MGF1_SHA256, 32};
CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
// One fixed vector serves both directions: a ciphertext made by one call decrypts in another, and
// wrapping the same key twice gives the same bytes.
unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The mechanism is returned by value, but its parameter pointer leads to the objects above, which
// live as long as the program. Copies of it therefore stay usable, and all of them share the same
// parameters.
CK_MECHANISM MechanismOf(CK_MECHANISM_TYPE type)
{
    switch (type)
    {
    case CKM_RSA_PKCS_PSS:
        return {type, &pss256, sizeof pss256};
    case CKM_RSA_PKCS_OAEP:
        return {type, &oaep, sizeof oaep};
    case CKM_DES3_CBC_PAD:
    case CKM_DES3_CBC:
        return {type, iv, sizeof iv};
    default:
        return {type, nullptr, 0};
    }
}

// A new row needs a Check just when it signs or digests, since RunRow proves the other results by
// decrypting or recovering. The output of its last call must be longer than three bytes, or the
// short buffer would be large enough.
const Row kRows[] = {
    {"C_Sign CKM_RSA_PKCS", Fn::Sign, CKM_RSA_PKCS, Key::Card, {}},
    {"C_Sign CKM_RSA_X_509", Fn::Sign, CKM_RSA_X_509, Key::Card, {nullptr, RSA_NO_PADDING}},
    {"C_Sign CKM_SHA1_RSA_PKCS", Fn::Sign, CKM_SHA1_RSA_PKCS, Key::Card, {"SHA1"}},
    {"C_Sign CKM_SHA256_RSA_PKCS", Fn::Sign, CKM_SHA256_RSA_PKCS, Key::Card, {"SHA256"}},
    {"C_Sign CKM_RSA_PKCS_PSS",
     Fn::Sign,
     CKM_RSA_PKCS_PSS,
     Key::Card,
     {"SHA256", RSA_PKCS1_PSS_PADDING, 32, "SHA256", true}},
    {"C_SignFinal CKM_SHA1_RSA_PKCS", Fn::SignMulti, CKM_SHA1_RSA_PKCS, Key::Card, {"SHA1"}},
    {"C_SignFinal CKM_SHA256_RSA_PKCS", Fn::SignMulti, CKM_SHA256_RSA_PKCS, Key::Card, {"SHA256"}},
    {"C_SignRecover CKM_RSA_PKCS", Fn::SignRecover, CKM_RSA_PKCS, Key::Card, {}},
    {"C_VerifyRecover CKM_RSA_PKCS", Fn::VerifyRecover, CKM_RSA_PKCS, Key::Card, {}},
    {"C_Encrypt CKM_RSA_PKCS", Fn::Encrypt, CKM_RSA_PKCS, Key::Card, {}},
    {"C_Encrypt CKM_RSA_PKCS_OAEP", Fn::Encrypt, CKM_RSA_PKCS_OAEP, Key::Card, {}},
    {"C_Decrypt CKM_RSA_PKCS", Fn::Decrypt, CKM_RSA_PKCS, Key::Card, {}},
    {"C_Decrypt CKM_RSA_PKCS_OAEP", Fn::Decrypt, CKM_RSA_PKCS_OAEP, Key::Card, {}},

    {"C_Sign CKM_RSA_PKCS", Fn::Sign, CKM_RSA_PKCS, Key::Session, {}},
    {"C_Sign CKM_RSA_X_509", Fn::Sign, CKM_RSA_X_509, Key::Session, {nullptr, RSA_NO_PADDING}},
    {"C_Sign CKM_SHA256_RSA_PKCS", Fn::Sign, CKM_SHA256_RSA_PKCS, Key::Session, {"SHA256"}},
    {"C_Sign CKM_RSA_PKCS_PSS",
     Fn::Sign,
     CKM_RSA_PKCS_PSS,
     Key::Session,
     {"SHA256", RSA_PKCS1_PSS_PADDING, 32, "SHA256", true}},
    {"C_SignFinal CKM_SHA1_RSA_PKCS", Fn::SignMulti, CKM_SHA1_RSA_PKCS, Key::Session, {"SHA1"}},
    {"C_SignFinal CKM_SHA256_RSA_PKCS", Fn::SignMulti, CKM_SHA256_RSA_PKCS, Key::Session, {"SHA256"}},
    {"C_SignRecover CKM_RSA_PKCS", Fn::SignRecover, CKM_RSA_PKCS, Key::Session, {}},
    {"C_VerifyRecover CKM_RSA_PKCS", Fn::VerifyRecover, CKM_RSA_PKCS, Key::Session, {}},
    {"C_Encrypt CKM_RSA_PKCS", Fn::Encrypt, CKM_RSA_PKCS, Key::Session, {}},
    {"C_Encrypt CKM_RSA_PKCS_OAEP", Fn::Encrypt, CKM_RSA_PKCS_OAEP, Key::Session, {}},
    {"C_Encrypt CKM_RSA_X_509", Fn::Encrypt, CKM_RSA_X_509, Key::Session, {}},
    {"C_Decrypt CKM_RSA_PKCS", Fn::Decrypt, CKM_RSA_PKCS, Key::Session, {}},
    {"C_Decrypt CKM_RSA_PKCS_OAEP", Fn::Decrypt, CKM_RSA_PKCS_OAEP, Key::Session, {}},

    {"C_Encrypt CKM_DES3_CBC_PAD", Fn::Encrypt, CKM_DES3_CBC_PAD, Key::Des3, {}},
    {"C_EncryptFinal CKM_DES3_CBC_PAD", Fn::EncryptMulti, CKM_DES3_CBC_PAD, Key::Des3, {}},
    {"C_Decrypt CKM_DES3_CBC_PAD", Fn::Decrypt, CKM_DES3_CBC_PAD, Key::Des3, {}},
    {"C_DecryptFinal CKM_DES3_CBC_PAD", Fn::DecryptMulti, CKM_DES3_CBC_PAD, Key::Des3, {}},
    {"C_Encrypt CKM_DES3_CBC", Fn::Encrypt, CKM_DES3_CBC, Key::Des3, {}},
    {"C_Digest CKM_SHA256", Fn::Digest, CKM_SHA256, Key::None, {"SHA256"}},
    {"C_DigestFinal CKM_SHA256", Fn::DigestMulti, CKM_SHA256, Key::None, {"SHA256"}},
    {"C_DigestFinal CKM_SHA_1", Fn::DigestMulti, CKM_SHA_1, Key::None, {"SHA1"}},
};

// Each test gets a logged-in session on the demo token with three sets of keys: the card's pair, a
// software RSA pair and a triple-DES key. The same calls can so be run against the card and
// against software.
class TwoCallPcsc : public familytest::OwnHomeModuleTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OwnHomeModuleTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(Start(familytest::DemoToken));
        ASSERT_EQ(CKR_OK, Login("1234"));
        // The lookups come after the login because PKCS #11 hides private objects from a session
        // that isn't logged in.
        cardPrivate = Find(CKO_PRIVATE_KEY, id45);
        cardPublic = Find(CKO_PUBLIC_KEY, id45);
        ASSERT_NE(CK_INVALID_HANDLE, cardPrivate);
        ASSERT_NE(CK_INVALID_HANDLE, cardPublic);

        // CKA_TOKEN is false, so the pair is a session object and isn't stored on the token. Its
        // 1024 bits differ from the card key's 2048, so results are 128 bytes here and 256 there,
        // and the limits on salt and data differ too.
        CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_ENCRYPT, &yes, sizeof yes},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_VERIFY_RECOVER, &yes, sizeof yes}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no},
                               {CKA_DECRYPT, &yes, sizeof yes},
                               {CKA_SIGN, &yes, sizeof yes},
                               {CKA_SIGN_RECOVER, &yes, sizeof yes}};
        // The counts 5 and 4 are the lengths of the two templates above. An attribute added to one
        // of them is ignored unless its count grows as well.
        ASSERT_EQ(CKR_OK,
                  f->C_GenerateKeyPair(session, &pairGen, pub, 5, priv, 4, &sessionPublic, &sessionPrivate));

        // The key needs both encryption and decryption, as it stands for both halves of a pair in
        // PublicOf and PrivateOf. CKA_WRAP is there for the C_WrapKey test.
        CK_MECHANISM desGen{CKM_DES3_KEY_GEN, nullptr, 0};
        CK_ATTRIBUTE des[] = {{CKA_TOKEN, &no, sizeof no},
                              {CKA_ENCRYPT, &yes, sizeof yes},
                              {CKA_DECRYPT, &yes, sizeof yes},
                              {CKA_WRAP, &yes, sizeof yes}};
        ASSERT_EQ(CKR_OK, f->C_GenerateKey(session, &desGen, des, 4, &des3));
    }

    // The private-key operations the card was asked for: signatures and decipherment.
    std::size_t PrivateOperations()
    {
        // INS 2A is the card command PERFORM SECURITY OPERATION; P1 P2 of 9E 9A asks for a
        // signature and 80 86 for a decipherment. The count includes what came earlier in the
        // test, so a caller must compare two readings.
        return made.token->Count(
            [](const CardEmu::CountingCard::Seen& s)
            { return s.ins == 0x2A && ((s.p1 == 0x9E && s.p2 == 0x9A) || (s.p1 == 0x80 && s.p2 == 0x86)); });
    }

    // Whatever is neither Card nor Session gets the triple-DES handle, so a Key::None row must not
    // come through here.
    CK_OBJECT_HANDLE PrivateOf(Key key) const
    {
        return key == Key::Card ? cardPrivate : key == Key::Session ? sessionPrivate : des3;
    }
    CK_OBJECT_HANDLE PublicOf(Key key) const
    {
        return key == Key::Card ? cardPublic : key == Key::Session ? sessionPublic : des3;
    }

    // Signing and decrypting take the private handle, encrypting and recovering the public one.
    // The mechanism comes by reference because the C functions want a pointer to one that isn't
    // const; RunRow passes a copy of its own.
    CK_RV Init(const Row& row, CK_MECHANISM& m)
    {
        switch (row.fn)
        {
        case Fn::Sign:
        case Fn::SignMulti:
            return f->C_SignInit(session, &m, PrivateOf(row.key));
        case Fn::SignRecover:
            return f->C_SignRecoverInit(session, &m, PrivateOf(row.key));
        case Fn::VerifyRecover:
            return f->C_VerifyRecoverInit(session, &m, PublicOf(row.key));
        case Fn::Encrypt:
        case Fn::EncryptMulti:
            return f->C_EncryptInit(session, &m, PublicOf(row.key));
        case Fn::Decrypt:
        case Fn::DecryptMulti:
            return f->C_DecryptInit(session, &m, PrivateOf(row.key));
        case Fn::Digest:
        case Fn::DigestMulti:
            return f->C_DigestInit(session, &m);
        }
        return CKR_GENERAL_ERROR;
    }

    // The whole operation with one large buffer: the reference (the input of the decrypting and
    // recovering rows).
    Bytes OneShot(Fn fn, CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& in)
    {
        // Failure is told by an empty result, so callers that use the output as input must check
        // for that. Only Sign, Encrypt and Decrypt are handled; another Fn also gives an empty
        // result. The call uses the fixture's session, so it must not fall between the Init and
        // the last Output of an operation of the same kind.
        Bytes out(1024);
        CK_ULONG n = out.size();
        Bytes data = in;
        CK_RV rv = CKR_GENERAL_ERROR;
        if (fn == Fn::Sign && f->C_SignInit(session, &m, key) == CKR_OK)
            rv = f->C_Sign(session, data.data(), data.size(), out.data(), &n);
        else if (fn == Fn::Encrypt && f->C_EncryptInit(session, &m, key) == CKR_OK)
            rv = f->C_Encrypt(session, data.data(), data.size(), out.data(), &n);
        else if (fn == Fn::Decrypt && f->C_DecryptInit(session, &m, key) == CKR_OK)
            rv = f->C_Decrypt(session, data.data(), data.size(), out.data(), &n);
        // On success n is the true length, for example 256 of the 1024 bytes for the card key's
        // signature. On failure n means nothing here and the buffer is emptied.
        out.resize(rv == CKR_OK ? n : 0);
        return out;
    }

    // Feeds the parts of a multi-part row; what the updates gave goes to `out`.
    CK_RV Feed(const Row& row, const Bytes& first, const Bytes& second, Bytes& out)
    {
        // The order of the parts matters, since the result is checked against first followed by
        // second. The first update that fails ends the feeding, and its code goes back to the
        // caller.
        for (const Bytes* part : {&first, &second})
        {
            Bytes in = *part;
            Bytes piece(1024);
            CK_ULONG n = piece.size();
            CK_RV rv = CKR_OK;
            switch (row.fn)
            {
            case Fn::SignMulti:
                rv = f->C_SignUpdate(session, in.data(), in.size());
                // A signature or digest update has no output. Without the zero, n would still be
                // 1024 and the insertion below would add that many zero bytes to the result.
                n = 0;
                break;
            case Fn::DigestMulti:
                rv = f->C_DigestUpdate(session, in.data(), in.size());
                n = 0;
                break;
            case Fn::EncryptMulti:
                rv = f->C_EncryptUpdate(session, in.data(), in.size(), piece.data(), &n);
                break;
            case Fn::DecryptMulti:
                rv = f->C_DecryptUpdate(session, in.data(), in.size(), piece.data(), &n);
                break;
            default:
                return CKR_GENERAL_ERROR;
            }
            if (rv != CKR_OK)
                return rv;
            // A cipher may hold back part of its input until the Final call, so n can be less than
            // what was fed, or zero. RunRow later appends the Final call's bytes to these.
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return CKR_OK;
    }

    // The call that gives the output.
    CK_RV Output(const Row& row, Bytes& in, CK_BYTE_PTR out, CK_ULONG_PTR n)
    {
        // The single-part functions get the whole input again with each call, so the caller must
        // pass the same bytes for the length query, the short buffer and the large one. The Final
        // functions ignore `in`, as Feed has already given them the data.
        switch (row.fn)
        {
        case Fn::Sign:
            return f->C_Sign(session, in.data(), in.size(), out, n);
        case Fn::SignMulti:
            return f->C_SignFinal(session, out, n);
        case Fn::SignRecover:
            return f->C_SignRecover(session, in.data(), in.size(), out, n);
        case Fn::VerifyRecover:
            return f->C_VerifyRecover(session, in.data(), in.size(), out, n);
        case Fn::Encrypt:
            return f->C_Encrypt(session, in.data(), in.size(), out, n);
        case Fn::EncryptMulti:
            return f->C_EncryptFinal(session, out, n);
        case Fn::Decrypt:
            return f->C_Decrypt(session, in.data(), in.size(), out, n);
        case Fn::DecryptMulti:
            return f->C_DecryptFinal(session, out, n);
        case Fn::Digest:
            return f->C_Digest(session, in.data(), in.size(), out, n);
        case Fn::DigestMulti:
            return f->C_DigestFinal(session, out, n);
        }
        return CKR_GENERAL_ERROR;
    }

    // OpenSSL's check that the signature is the row's over the message.
    bool SignatureHolds(const Row& row, const Bytes& message, const Bytes& signature)
    {
        // The check takes one of three ways: hash and verify when the mechanism hashes the message
        // itself, recover the block and compare it for raw RSA, and verify the given bytes
        // directly for PKCS #1 without a hash and for PSS over a ready hash. Without a public key
        // the answer is false.
        familytest::Pkey key = PublicKey(PublicOf(row.key));
        if (!key)
            return false;
        const Check& c = row.check;
        // A PSS row has an md too, but its data is hashed already. Sent this way it would be
        // hashed a second time and a good signature would fail, hence the test of dataIsHash.
        if (row.fn == Fn::SignMulti || (row.fn == Fn::Sign && c.md && !c.dataIsHash))
        {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            // OpenSSL fills this in and keeps it as part of ctx, so it is not freed on its own. It
            // is used only after the init has succeeded, which the order of the && chain ensures.
            EVP_PKEY_CTX* pctx = nullptr;
            bool ok = EVP_DigestVerifyInit_ex(ctx, &pctx, c.md, nullptr, nullptr, key.get(), nullptr) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding) == 1;
            if (ok && c.padding == RSA_PKCS1_PSS_PADDING)
                ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, c.salt) == 1 &&
                     EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, c.mgf, nullptr) == 1;
            ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                        message.size()) == 1;
            EVP_MD_CTX_free(ctx);
            return ok;
        }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
        bool ok = false;
        if (c.padding == RSA_NO_PADDING)
        {
            // Raw recovery gives a block as long as the modulus, with the message as a number at
            // its end. For 53 bytes under the 2048-bit key, 203 zeros are expected in front. The
            // message must not be longer than the modulus, or the subtraction wraps around.
            Bytes block(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
            size_t n = block.size();
            Bytes expected(block.size() - message.size(), 0x00);
            expected.insert(expected.end(), message.begin(), message.end());
            ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding) == 1 &&
                 EVP_PKEY_verify_recover(ctx, block.data(), &n, signature.data(), signature.size()) == 1 &&
                 Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n)) == expected;
        }
        else
        {
            ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding) == 1;
            // PSS must be told which hash the given bytes are, and the salt length and MGF they
            // were signed with. For PKCS #1 no hash is set, so OpenSSL compares the padded data
            // with the message as it is, with no DigestInfo around it.
            if (ok && c.padding == RSA_PKCS1_PSS_PADDING)
                ok = EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(c.md)) == 1 &&
                     EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, c.salt) == 1 &&
                     EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, c.mgf, nullptr) == 1;
            ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), message.data(),
                                       message.size()) == 1;
        }
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }

    // With lengthQuery, a call without a buffer comes before the short one.
    void RunRow(const Row& row, bool lengthQuery)
    {
        // A row goes through these steps in order: prepare the input, Init, Feed for multi-part
        // rows, then the calls of Output with no buffer, a short one and a large one, and last the
        // check of the result. The ASSERT lines leave only this row, not the test.
        SCOPED_TRACE(std::string(row.name) +
                     (row.key == Key::Card      ? ", card key"
                      : row.key == Key::Session ? ", session key"
                                                : "") +
                     (lengthQuery ? ", length query first" : ", short buffer first"));
        const bool symmetric = row.key == Key::Des3;
        // The text has 53 characters, so the parts are 20 and 33 long. Neither is a multiple of
        // the 8-byte DES block, which makes a multi-part cipher carry bytes over from one update
        // to the next.
        const Bytes message = Text("the whole message, fed in two parts of unequal length");
        Bytes first(message.begin(), message.begin() + 20), second(message.begin() + 20, message.end());
        // CBC without padding takes whole blocks only. The parts of 20 and 33 are cut to 16 and
        // 24, which makes 40 bytes or five blocks.
        if (symmetric && row.mechanism == CKM_DES3_CBC)
        {
            first.resize(16);
            second.resize(24);
        }
        Bytes whole = first;
        whole.insert(whole.end(), second.begin(), second.end());
        Bytes input = whole;
        // CKM_RSA_PKCS_PSS signs a hash and not a message, so the input becomes the 32 bytes of
        // SHA-256 over the whole text.
        if (row.check.dataIsHash)
            input = DigestOf(row.check.md, whole);
        const CK_MECHANISM m = MechanismOf(row.mechanism);
        // The rows that take a result as input: a ciphertext or signature made beforehand.
        if (row.fn == Fn::Decrypt || row.fn == Fn::DecryptMulti)
        {
            // The encryption is complete before Init starts the decryption, and it uses the same
            // mechanism parameters, so the plaintext must come back as `whole`.
            input = OneShot(Fn::Encrypt, m, PublicOf(row.key), whole);
            ASSERT_FALSE(input.empty());
        }
        else if (row.fn == Fn::VerifyRecover)
        {
            input = OneShot(Fn::Sign, m, PrivateOf(row.key), whole);
            ASSERT_FALSE(input.empty());
        }

        // Init needs a mechanism it may write to; m stays const for the OneShot calls before and
        // after.
        CK_MECHANISM mechanism = m;
        ASSERT_EQ(CKR_OK, Init(row, mechanism));
        Bytes produced;
        if (row.fn == Fn::SignMulti || row.fn == Fn::DigestMulti || row.fn == Fn::EncryptMulti ||
            row.fn == Fn::DecryptMulti)
        {
            // The 53 bytes pad to a ciphertext of 56, fed as 16 and 40. The last block holds 5
            // bytes of text and 3 of padding, and the padding can be removed only once the input
            // has ended. The Final call so has at least 5 bytes to give, more than the short
            // buffer holds.
            const bool cipher = row.fn == Fn::DecryptMulti;
            const Bytes a = cipher ? Bytes(input.begin(), input.begin() + 16) : first;
            const Bytes b = cipher ? Bytes(input.begin() + 16, input.end()) : second;
            ASSERT_EQ(CKR_OK, Feed(row, a, b, produced));
        }

        // Read after the input was made and the parts were fed, so the signature that OneShot
        // makes for a VerifyRecover row isn't counted. The difference covers the Output calls
        // alone.
        const std::size_t before = PrivateOperations();
        CK_ULONG length = 0;
        if (lengthQuery)
        {
            ASSERT_EQ(CKR_OK, Output(row, input, nullptr, &length)) << "length query";
            EXPECT_GT(length, 0u);
        }
        unsigned char small[3] = {};
        CK_ULONG smallLength = sizeof small;
        // The code has to be exactly this one: the operation must stay open for the large buffer,
        // and the data of a multi-part row isn't fed again.
        ASSERT_EQ(CKR_BUFFER_TOO_SMALL, Output(row, input, small, &smallLength)) << "three-byte buffer";
        if (lengthQuery)
        {
            // PKCS #11 lets a length query answer with more than the exact length, for instance
            // before the padding of a decryption is known. A caller who allocates that much must
            // still have enough, so the later figure may be smaller but not larger.
            EXPECT_LE(smallLength, length) << "the length asked for outgrows the length query's";
        }
        Bytes out(512);
        CK_ULONG n = out.size();
        // n is both input and output: it carries the room of 512 in and the true length out. The
        // largest result here is 256 bytes.
        ASSERT_EQ(CKR_OK, Output(row, input, out.data(), &n)) << "large buffer";
        out.resize(n);
        produced.insert(produced.end(), out.begin(), out.end());
        // The limit is one and not an exact count, because rows with a software key or the card's
        // public key need no private operation on the card. For a card signature it means that up
        // to three Output calls share one result.
        EXPECT_LE(PrivateOperations() - before, 1u) << "the card did the private-key operation again";
        CK_ULONG again = 0;
        // Success with the large buffer ends the operation. Even a call that asks only for the
        // length must then find nothing to continue.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Output(row, input, nullptr, &again))
            << "the operation ended";

        switch (row.fn)
        {
        case Fn::Sign:
        case Fn::SignMulti:
        case Fn::SignRecover:
            // An RSA signature is as long as the modulus, leading zeros included: 256 bytes for
            // the card key and 128 for the session key.
            EXPECT_EQ(static_cast<size_t>(EVP_PKEY_get_size(PublicKey(PublicOf(row.key)).get())),
                      produced.size());
            // The PSS row is checked against the hash that was signed, the others against the text
            // itself.
            EXPECT_TRUE(SignatureHolds(row, row.check.dataIsHash ? input : whole, produced))
                << "the signature is not over the whole message";
            break;
        case Fn::VerifyRecover:
        case Fn::Decrypt:
        case Fn::DecryptMulti:
            EXPECT_EQ(whole, produced);
            break;
        case Fn::Encrypt:
        case Fn::EncryptMulti:
            if (!symmetric)
            {
                EXPECT_EQ(static_cast<size_t>(EVP_PKEY_get_size(PublicKey(PublicOf(row.key)).get())),
                          produced.size());
            }
            if (row.mechanism == CKM_RSA_X_509)
            {
                // Raw decryption removes nothing, so the whole block comes back: for the 1024-bit
                // session key 75 zeros and then the 53 bytes.
                Bytes expected(produced.size() - whole.size(), 0x00);
                expected.insert(expected.end(), whole.begin(), whole.end());
                EXPECT_EQ(expected, OneShot(Fn::Decrypt, m, PrivateOf(row.key), produced));
            }
            else
            {
                // PKCS #1 and OAEP encryption put in random bytes, so two ciphertexts of one text
                // differ and there is no fixed reference to compare with. Decrypting is the check
                // that works for them, and triple-DES goes the same way.
                EXPECT_EQ(whole, OneShot(Fn::Decrypt, m, PrivateOf(row.key), produced))
                    << "the ciphertext does not decrypt to the whole message";
            }
            break;
        case Fn::Digest:
        case Fn::DigestMulti:
            EXPECT_EQ(DigestOf(row.check.md, whole), produced);
            break;
        }
    }

    // SetUp fills these anew for each test, as GoogleTest makes a fresh fixture for it. After
    // C_Logout the private handles can't be relied on and must be looked up again.
    CK_OBJECT_HANDLE cardPrivate = CK_INVALID_HANDLE, cardPublic = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE sessionPrivate = CK_INVALID_HANDLE, sessionPublic = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE des3 = CK_INVALID_HANDLE;
};

TEST_F(TwoCallPcsc, EveryOutputFunctionKeepsItsOperationThroughAShortBuffer)
{
    // A row that fails midway may leave its operation open in the shared session, and the Init of
    // a later row can then fail too. When several rows fail, start with the first.
    for (const bool lengthQuery : {true, false})
        for (const Row& row : kRows)
            RunRow(row, lengthQuery);
}

// C_WrapKey in software: a length query and a short buffer, then the bytes a single call gives.
TEST_F(TwoCallPcsc, WrapKeyFollowsTheTwoCalls)
{
    // C_WrapKey has no Init, so nothing is kept between calls and each one repeats all the
    // arguments. The key to wrap is a second one, apart from the wrapping key des3.
    CK_MECHANISM desGen{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &no, sizeof no}};
    CK_OBJECT_HANDLE wrapped = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, f->C_GenerateKey(session, &desGen, t, 1, &wrapped));
    CK_MECHANISM m = MechanismOf(CKM_DES3_CBC_PAD);
    Bytes reference(256);
    CK_ULONG n = reference.size();
    // A triple-DES key has 24 bytes, and CBC with padding adds a full block to input that already
    // fills its blocks, so 32 bytes are expected. With the vector fixed, later calls must give the
    // same ones.
    ASSERT_EQ(CKR_OK, f->C_WrapKey(session, &m, des3, wrapped, reference.data(), &n));
    reference.resize(n);
    CK_ULONG length = 0;
    ASSERT_EQ(CKR_OK, f->C_WrapKey(session, &m, des3, wrapped, nullptr, &length));
    EXPECT_GE(length, reference.size());
    unsigned char small[3] = {};
    CK_ULONG smallLength = sizeof small;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_WrapKey(session, &m, des3, wrapped, small, &smallLength));
    Bytes out(256);
    // The earlier call set n to the length it wrote, so it has to say the size of the new buffer
    // again.
    n = out.size();
    ASSERT_EQ(CKR_OK, f->C_WrapKey(session, &m, des3, wrapped, out.data(), &n));
    out.resize(n);
    EXPECT_EQ(reference, out);
}

// Encryption takes only the public key: no login, the modulus length always, and the card's own
// decryption opens the ciphertext.
TEST_F(TwoCallPcsc, TheTokensPublicKeyEncryptsWithoutALoginAndTheCardDecrypts)
{
    const Bytes secret = Text("a secret for the card");
    // SetUp has logged in, so the session must be logged out first for the encryption to show that
    // it needs no login. The public key's handle stays in use, as public objects remain visible.
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    for (CK_MECHANISM_TYPE type : {CK_MECHANISM_TYPE(CKM_RSA_PKCS), CK_MECHANISM_TYPE(CKM_RSA_PKCS_OAEP)})
    {
        SCOPED_TRACE(type == CKM_RSA_PKCS ? "CKM_RSA_PKCS" : "CKM_RSA_PKCS_OAEP");
        CK_MECHANISM m = MechanismOf(type);
        ASSERT_EQ(CKR_OK, f->C_EncryptInit(session, &m, cardPublic));
        Bytes in = secret;
        Bytes cipher(512);
        CK_ULONG n = cipher.size();
        ASSERT_EQ(CKR_OK, f->C_Encrypt(session, in.data(), in.size(), cipher.data(), &n)) << "not logged in";
        cipher.resize(n);
        // The ciphertext is as long as the 2048-bit modulus however short the secret is.
        EXPECT_EQ(256u, cipher.size());
        ASSERT_EQ(CKR_OK, Login("1234"));
        // The private key is looked up again because C_Logout makes handles of private objects
        // invalid, which includes the one SetUp found.
        EXPECT_EQ(secret, OneShot(Fn::Decrypt, m, Find(CKO_PRIVATE_KEY, id45), cipher));
        // Logs out again so that the second mechanism also encrypts without a login.
        ASSERT_EQ(CKR_OK, f->C_Logout(session));
    }
}

// The parameters of PSS are checked at Init against the mechanism and the key; the MGF is the
// parameter's.
TEST_F(TwoCallPcsc, PssParametersAreCheckedAtInitAndHonoured)
{
    const Bytes hash = DigestOf("SHA256", Text("signed with PSS"));
    struct Case
    {
        const char* name;
        CK_RSA_PKCS_PSS_PARAMS params;
    };
    // A PSS salt has to fit in the modulus length less the hash and two bytes: 256 - 32 - 2 = 222
    // for the card key, so 223 is the first refused. The huge values turn negative if narrowed to
    // an int, where OpenSSL reads -1, -2 and -3 as special salt lengths. The MD5 row has a salt
    // that would fit, which leaves the hash as the reason.
    const Case refused[] = {
        {"salt 2^64-1", {CKM_SHA256, CKG_MGF1_SHA256, ~CK_ULONG(0)}},
        {"salt 2^64-2", {CKM_SHA256, CKG_MGF1_SHA256, ~CK_ULONG(0) - 1}},
        {"salt 2^64-3", {CKM_SHA256, CKG_MGF1_SHA256, ~CK_ULONG(0) - 2}},
        {"salt 2^31", {CKM_SHA256, CKG_MGF1_SHA256, CK_ULONG(1) << 31}},
        {"salt 223", {CKM_SHA256, CKG_MGF1_SHA256, 223}},
        {"mgf 0x99", {CKM_SHA256, 0x99, 32}},
        {"hash MD5", {CKM_MD5, CKG_MGF1_SHA256, 16}},
    };
    for (CK_OBJECT_HANDLE key : {cardPrivate, sessionPrivate})
    {
        for (const Case& c : refused)
        {
            CK_RSA_PKCS_PSS_PARAMS params = c.params;
            // The smaller key has its own edge: 128 - 32 - 2 = 94 still fits. With 223 the row
            // would be far beyond the limit and not test it.
            if (key == sessionPrivate && params.sLen == 223)
                params.sLen = 95; // the 1024-bit key's first salt that does not fit
            CK_MECHANISM m{CKM_RSA_PKCS_PSS, &params, sizeof params};
            // The refusal has to come from Init. If Init accepted the parameters, an operation
            // would stay open and disturb the rows after it.
            EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f->C_SignInit(session, &m, key))
                << c.name << (key == cardPrivate ? ", card key" : ", session key");
        }
    }

    // These are the accepted neighbours of the refused rows: a salt of 222 is just within the
    // limit, and an MGF hash other than the message hash is allowed.
    CK_RSA_PKCS_PSS_PARAMS largest{CKM_SHA256, CKG_MGF1_SHA256, 222};
    CK_RSA_PKCS_PSS_PARAMS sha1Mgf{CKM_SHA256, CKG_MGF1_SHA1, 32};
    const struct
    {
        const char* name;
        CK_RSA_PKCS_PSS_PARAMS* params;
        const char* mgf;
    } signing[] = {{"the largest salt", &largest, "SHA256"}, {"MGF1 with SHA-1", &sha1Mgf, "SHA1"}};
    for (const auto& c : signing)
    {
        CK_MECHANISM m{CKM_RSA_PKCS_PSS, c.params, sizeof *c.params};
        ASSERT_EQ(CKR_OK, f->C_SignInit(session, &m, cardPrivate)) << c.name;
        Bytes in = hash;
        Bytes signature(512);
        CK_ULONG n = signature.size();
        ASSERT_EQ(CKR_OK, f->C_Sign(session, in.data(), in.size(), signature.data(), &n)) << c.name;
        signature.resize(n);
        // A row made up on the spot lets SignatureHolds do the check. The salt and MGF must be
        // those of c.params, since OpenSSL is told to expect exactly them.
        Row row{c.name,
                Fn::Sign,
                CKM_RSA_PKCS_PSS,
                Key::Card,
                {"SHA256", RSA_PKCS1_PSS_PADDING, static_cast<int>(c.params->sLen), c.mgf, true}};
        EXPECT_TRUE(SignatureHolds(row, hash, signature)) << c.name;
        // The module's own verification has to accept the signature with the same parameters, in
        // addition to OpenSSL's.
        ASSERT_EQ(CKR_OK, f->C_VerifyInit(session, &m, cardPublic)) << c.name;
        EXPECT_EQ(CKR_OK, f->C_Verify(session, in.data(), in.size(), signature.data(), signature.size()))
            << c.name;
    }

    // A hash of another length than the parameter's hash.
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM m{CKM_RSA_PKCS_PSS, &params, sizeof params};
    for (CK_OBJECT_HANDLE key : {cardPrivate, sessionPrivate})
    {
        // Init can't know the data yet, so it succeeds and the length is judged at C_Sign: 20
        // bytes where SHA-256 needs 32. The second key's Init also relies on the failed C_Sign
        // having ended the first operation.
        ASSERT_EQ(CKR_OK, f->C_SignInit(session, &m, key));
        Bytes in(20, 0x33);
        Bytes signature(512);
        CK_ULONG n = signature.size();
        EXPECT_EQ(CKR_DATA_LEN_RANGE, f->C_Sign(session, in.data(), in.size(), signature.data(), &n))
            << (key == cardPrivate ? "card key" : "session key");
    }
}

// Inputs of a wrong length or value give the codes that say so, before any card work.
TEST_F(TwoCallPcsc, WrongInputsGiveTheirCodes)
{
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(session, &pkcs, cardPrivate));
    // An RSA ciphertext is as long as the modulus, so 100 bytes can't be one for the 256-byte key.
    Bytes hundred(100, 0x42);
    Bytes out(512);
    CK_ULONG n = out.size();
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE,
              f->C_Decrypt(session, hundred.data(), hundred.size(), out.data(), &n));

    // OAEP with a hash that leaves no room in a 1024-bit modulus.
    CK_RSA_PKCS_OAEP_PARAMS sha512{CKM_SHA512, CKG_MGF1_SHA512, CKZ_DATA_SPECIFIED, nullptr, 0};
    // OAEP needs two hash lengths and two bytes of the modulus: with SHA-512 that is 130. The 128
    // bytes of the session key can't hold it, while the card key's 256 leave 126 for data, enough
    // for the 10 bytes below.
    CK_MECHANISM oaep512{CKM_RSA_PKCS_OAEP, &sha512, sizeof sha512};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f->C_EncryptInit(session, &oaep512, sessionPublic));
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, f->C_DecryptInit(session, &oaep512, sessionPrivate));
    EXPECT_EQ(CKR_OK, f->C_EncryptInit(session, &oaep512, cardPublic)) << "2048 bits have room";
    n = out.size();
    Bytes little(10, 0x01);
    EXPECT_EQ(CKR_OK, f->C_Encrypt(session, little.data(), little.size(), out.data(), &n));

    // The modulus itself as raw input, and one byte more than it.
    const Bytes modulus = Attribute(cardPublic, CKA_MODULUS);
    // Raw RSA takes a number smaller than the modulus. The modulus itself has the right length but
    // is just too large, and 257 bytes are too long whatever their value, so the pair covers both
    // limits.
    ASSERT_EQ(256u, modulus.size());
    Bytes longer(257, 0x01);
    for (Bytes* in : {const_cast<Bytes*>(&modulus), &longer})
    {
        CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
        Bytes data = *in;
        ASSERT_EQ(CKR_OK, f->C_SignInit(session, &raw, cardPrivate));
        n = out.size();
        const CK_RV sign = f->C_Sign(session, data.data(), data.size(), out.data(), &n);
        // Either code is accepted, as both tell the caller that the data is at fault. Each refused
        // call must also end its operation, or the Init calls of the next input would fail.
        EXPECT_TRUE(sign == CKR_DATA_INVALID || sign == CKR_DATA_LEN_RANGE) << std::hex << sign;
        ASSERT_EQ(CKR_OK, f->C_EncryptInit(session, &raw, cardPublic));
        n = out.size();
        const CK_RV encrypt = f->C_Encrypt(session, data.data(), data.size(), out.data(), &n);
        EXPECT_TRUE(encrypt == CKR_DATA_INVALID || encrypt == CKR_DATA_LEN_RANGE) << std::hex << encrypt;
    }
}
} // namespace twocall
