/*
 * Implements PKCS #11 mechanisms on top of OpenSSL: secret-key generation, RC2, RC4 and DES
 * ciphers, digests, RSA signatures and encryption, and RSA key pairs. For ciphers and RSA,
 * SetParam comes first, then an Init call that checks parameter and key, then the data calls.
 * COsslCipher keeps an OpenSSL context and a count of held-back bytes between those calls.
 * COsslAllPurpose keeps a copied parameter and a running hash state, and builds its RSA key anew
 * from the key object in the call that needs it. CreateOsslMechanism maps a type to a key
 * generator, cipher or digest object.
 */
#include "OsslMechs.h"

#include "OSLayer.h"
#include "OsslContext.h"
#include "OsslRipemd160Rsa9796Dinsig.h"
#include "OsslRsa.h"
#include "OsslSha2RsaPkcsPss.h"
#include "Pkcs11Object.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>

namespace
{
// Reported by a COsslAllPurpose built with the two-argument constructor and no digest; with a
// digest that constructor reports CKF_DIGEST alone.
constexpr CK_FLAGS kRsaFlags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                               CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kCipherFlags = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;

// These types name their hash themselves, so CheckParam lets their parameter be left out.
// CKM_RSA_PKCS_PSS is not among them: there only the parameter can tell the hash.
bool IsPssHashType(CK_MECHANISM_TYPE type)
{
    return type == CKM_SHA1_RSA_PKCS_PSS || type == CKM_SHA224_RSA_PKCS_PSS ||
           type == CKM_SHA256_RSA_PKCS_PSS || type == CKM_SHA384_RSA_PKCS_PSS ||
           type == CKM_SHA512_RSA_PKCS_PSS;
}

// The size in bits of the key object's CKA_MODULUS; 0 when it has none.
CK_ULONG ModulusBits(CPkcs11Object* key)
{
    // The attribute goes in with a null pointer and comes back pointing at the value, so a null
    // pointer after success also counts as no modulus.
    CK_ATTRIBUTE a{CKA_MODULUS, nullptr, 0};
    if (!key || key->GetAttributeValueRef(&a, 1) != CKR_OK || !a.pValue)
        return 0;
    const unsigned char* n = static_cast<const unsigned char*>(a.pValue);
    CK_ULONG lead = 0;
    // A modulus may be stored with leading zero bytes; counted in, they would make the key look
    // larger than it is and let the fit checks pass wrongly.
    while (lead < a.ulValueLen && n[lead] == 0)
        ++lead;
    // A modulus of zeros only, or of no bytes at all, has no top byte to look at; n[lead] below
    // would lie outside the value.
    if (lead == a.ulValueLen)
        return 0;
    CK_ULONG bits = 8 * (a.ulValueLen - lead);
    // Takes one bit off for each zero bit above the highest set one. The bytes 00 01 00 01 give
    // lead 1 and 24 bits; the top byte 0x01 is shifted seven times, which leaves 17. The loop ends
    // because the top byte is not zero.
    for (unsigned char top = n[lead]; (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1))
        --bits;
    return bits;
}

// The hash of a hash-and-sign PSS type; 0 for another type.
CK_MECHANISM_TYPE PssTypeHash(CK_MECHANISM_TYPE type)
{
    // CheckParam compares this with the hash named in the parameter, so that a SHA-256 type cannot
    // be run with, say, SHA-1 parameters.
    switch (type)
    {
    case CKM_SHA1_RSA_PKCS_PSS:
        return CKM_SHA_1;
    case CKM_SHA224_RSA_PKCS_PSS:
        return CKM_SHA224;
    case CKM_SHA256_RSA_PKCS_PSS:
        return CKM_SHA256;
    case CKM_SHA384_RSA_PKCS_PSS:
        return CKM_SHA384;
    case CKM_SHA512_RSA_PKCS_PSS:
        return CKM_SHA512;
    default:
        return 0;
    }
}

// Decides in SetParam whether a parameter is kept or refused, and in CheckParam whether there is
// anything to check. A type added here also needs its own branch in CheckParam, which takes
// whatever is neither a PSS type nor parameterless for OAEP.
bool TakesParam(CK_MECHANISM_TYPE type)
{
    return type == CKM_RSA_PKCS_PSS || type == CKM_RSA_PKCS_OAEP || IsPssHashType(type);
}

// The hashes PSS and OAEP accept: SHA-1 and SHA-2, not MD5 or RIPEMD-160.
const OsslDigestMethod* ShaByMechanism(CK_MECHANISM_TYPE hash)
{
    // The result is null for an unknown hash as well as for the two shut out. Callers that use it
    // without a test rely on CheckParam having accepted the parameter before.
    const OsslDigestMethod* method = OsslDigestByMechanism(hash);
    return method && method->mechanism != CKM_MD5 && method->mechanism != CKM_RIPEMD160 ? method : nullptr;
}

const unsigned char* Bytes(const CBinString& s)
{
    return static_cast<const unsigned char*>(s);
}

// Zero bytes in front of the data up to k bytes; empty when memory runs out.
CBinString LeftPadded(const CK_BYTE* data, CK_ULONG n, CK_ULONG k)
{
    // The caller must make sure that n is at most k, since k - n is unsigned and would wrap. With
    // n = 3 and k = 8, five zero bytes come first and the data starts at offset 5, so the block
    // has the same value as a big-endian number.
    CBinString block;
    unsigned char* b = block.SetLength(k);
    if (!b)
        return CBinString();
    std::memset(b, 0, k - n);
    // With no data the pointer may be null, which memcpy must not be given even for zero bytes.
    if (n)
        std::memcpy(b + k - n, data, n);
    return block;
}

// ---- secret keys -------------------------------------------------------------

// DES_random_key's rule over the library's random source: odd parity, never a
// weak or semi-weak key.
const unsigned char kWeakDesKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1}};

// Compares the whole bytes, parity bits included. The table holds its keys with odd parity, so the
// key must have its parity set before the test or a weak one would slip through.
bool IsWeakDesKey(const unsigned char* key)
{
    for (const auto& weak : kWeakDesKeys)
        if (std::memcmp(weak, key, 8) == 0)
            return true;
    return false;
}

// Fills 8 bytes at key. Each attempt draws all 8 anew, sets the parity and then tests for
// weakness, in that order. After a failure the buffer may hold a rejected key and must not be
// used.
CK_RV RandomDesKey(unsigned char* key)
{
    // A weak key comes once in 2^52 draws; the bound only guards a broken source.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        if (OSGenerateRandom(key, 8) != CKR_OK)
            return CKR_FUNCTION_FAILED;
        for (int i = 0; i < 8; ++i)
        {
            // The lowest bit of each byte is parity. It is cleared first and set again only when
            // the other seven bits hold an even number of ones: 0x07 becomes 0x06, has two ones
            // and ends as 0x07; 0x0F becomes 0x0E, has three and stays 0x0E.
            unsigned char b = key[i] & 0xFE;
            b |= (__builtin_popcount(b) & 1) ? 0 : 1;
            key[i] = b;
        }
        if (!IsWeakDesKey(key))
            return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
}

// The value of a CK_ULONG attribute, or false when it is absent or empty.
bool GivenULong(CPkcs11Object* object, CK_ATTRIBUTE_TYPE type, CK_ULONG& value, bool& malformed)
{
    // There are three outcomes: true with value set, false with malformed clear for an attribute
    // that is absent or empty, and false with malformed set for one of the wrong size. The caller
    // must look at malformed before it takes false to mean "not given".
    CK_ATTRIBUTE a{type, nullptr, 0};
    malformed = false;
    if (object->GetAttributeValueRef(&a, 1) != CKR_OK || a.ulValueLen == 0 || !a.pValue)
        return false;
    if (a.ulValueLen != sizeof(CK_ULONG))
    {
        malformed = true;
        return false;
    }
    // Copied rather than read through a cast, because the attribute's bytes need not be aligned
    // for a CK_ULONG.
    std::memcpy(&value, a.pValue, sizeof value);
    return true;
}
} // namespace

// The key sizes are what the mechanism reports about itself; the lengths are in bytes and are what
// GenerateKey enforces. A defaultLength other than 0 fixes the length, and the two bounds then
// play no part.
COsslKeyGen::COsslKeyGen(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, CK_ULONG minKeySize,
                         CK_ULONG maxKeySize, CK_ULONG minLength, CK_ULONG maxLength, CK_ULONG defaultLength,
                         const OsslDigestMethod* digest)
    : CMechanism(minKeySize, maxKeySize, CKF_GENERATE), m_type(type), m_keyType(keyType),
      m_minLength(minLength), m_maxLength(maxLength), m_defaultLength(defaultLength), m_digest(digest)
{
}

// Key generation takes no parameter, so only a null pointer together with length 0 passes; a
// pointer with length 0 is refused too.
CK_RV COsslKeyGen::SetParam(const void* pParameter, CK_ULONG ulParameterLen)
{
    return !pParameter && ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

// Settles the length from CKA_VALUE_LEN, draws the value, and writes it to the key object together
// with the attributes that follow from being generated here. The object is not touched until the
// value is complete, so an error before that leaves it as it was.
CK_RV COsslKeyGen::GenerateKey(CPkcs11Object* key)
{
    if (!key)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG length = 0;
    bool malformed = false;
    const bool given = GivenULong(key, CKA_VALUE_LEN, length, malformed);
    if (malformed)
        return CKR_TEMPLATE_INCONSISTENT;
    // For a fixed-length type the template may leave the length out, but may not contradict it: a
    // DES3 key takes no CKA_VALUE_LEN or 24, and 16 is refused. For RC2 and RC4 there is no
    // default, so the length must be given and lie within the bounds.
    if (m_defaultLength)
    {
        if (given && length != m_defaultLength)
            return CKR_TEMPLATE_INCONSISTENT;
        length = m_defaultLength;
    }
    else if (!given || length < m_minLength || length > m_maxLength)
        return CKR_TEMPLATE_INCONSISTENT;

    CBinString value;
    unsigned char* bytes = value.SetLength(length);
    if (!bytes && length)
        return CKR_HOST_MEMORY;
    // DES keys need parity and the weak-key test, which raw random bytes do not meet. Each 8-byte
    // part is made on its own, so a 24-byte key takes three calls, at offsets 0, 8 and 16.
    if (m_type == CKM_DES_KEY_GEN || m_type == CKM_DES2_KEY_GEN || m_type == CKM_DES3_KEY_GEN)
    {
        for (CK_ULONG at = 0; at + 8 <= length; at += 8)
            if (RandomDesKey(bytes + at) != CKR_OK)
                return CKR_FUNCTION_FAILED;
    }
    else
    {
        const CK_RV rv = OSGenerateRandom(bytes, length);
        if (rv != CKR_OK)
            return rv;
    }

    const CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    const CK_KEY_TYPE keyType = m_keyType;
    const CK_BBOOL local = CK_TRUE;
    // A fresh key has no past, so "always sensitive" and "never extractable" follow from the
    // attributes it has now. The fallbacks are the cautious ones: a missing CKA_SENSITIVE counts
    // as not sensitive and a missing CKA_EXTRACTABLE as extractable, so neither claim is made
    // without grounds.
    const CK_BBOOL alwaysSensitive = key->GetAttributeBool(CKA_SENSITIVE, false) ? CK_TRUE : CK_FALSE;
    const CK_BBOOL neverExtractable = key->GetAttributeBool(CKA_EXTRACTABLE, true) ? CK_FALSE : CK_TRUE;
    const CK_ATTRIBUTE result[] = {TemplateEntry(CKA_CLASS, &objectClass, sizeof objectClass),
                                   TemplateEntry(CKA_KEY_TYPE, &keyType, sizeof keyType),
                                   TemplateEntry(CKA_LOCAL, &local, 1),
                                   TemplateEntry(CKA_ALWAYS_SENSITIVE, &alwaysSensitive, 1),
                                   TemplateEntry(CKA_NEVER_EXTRACTABLE, &neverExtractable, 1),
                                   TemplateEntry(CKA_VALUE, bytes, length)};
    return key->SetAttributeValue(result, sizeof result / sizeof result[0], false, false);
}

// The new object has the same configuration and belongs to the caller.
CMechanism* COsslKeyGen::Clone() const
{
    return new COsslKeyGen(m_type, m_keyType, m_info.ulMinKeySize, m_info.ulMaxKeySize, m_minLength,
                           m_maxLength, m_defaultLength, m_digest);
}

// ---- ciphers ------------------------------------------------------------------

COsslCipher::COsslCipher(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, CK_ULONG minKeySize,
                         CK_ULONG maxKeySize, CK_ULONG minLength, CK_ULONG maxLength, OsslCipherRef cipher,
                         bool padding)
    : CMechanism(minKeySize, maxKeySize, kCipherFlags), m_type(type), m_keyType(keyType),
      m_minLength(minLength), m_maxLength(maxLength), m_cipher(cipher), m_padding(padding)
{
}

// An operation left unfinished still owns its OpenSSL context, which is given up here.
COsslCipher::~COsslCipher()
{
    Release();
}

// The result is at least 1, even without a cipher, because Update, Final and Single divide by it.
// Stream ciphers such as RC4 also have 1, which those methods take to mean that there is no
// padding and no partial block.
CK_ULONG COsslCipher::GetBlockSize() const
{
    const int size = m_cipher ? EVP_CIPHER_get_block_size(m_cipher) : 1;
    return size > 0 ? static_cast<CK_ULONG>(size) : 1;
}

bool COsslCipher::IsCbc() const
{
    return m_cipher && EVP_CIPHER_get_mode(m_cipher) == EVP_CIPH_CBC_MODE;
}

// Keeps copies of the vector and the RC2 effective bits for Init. m_hasParam is cleared first and
// set only at the end, so after a refused parameter Init refuses RC2 and CBC instead of running
// with an older vector.
CK_RV COsslCipher::SetParam(const void* pParameter, CK_ULONG ulParameterLen)
{
    m_hasParam = false;
    m_iv.Clear();
    const bool rc2 = m_keyType == CKK_RC2;
    // The range covers the DES family by the numeric order of the key types; RC4 lies below it.
    // RC2 does too and is handled apart, since its parameter carries the effective bits even in
    // ECB mode.
    const bool ivCipher = m_keyType >= CKK_DES && m_keyType <= CKK_IDEA && IsCbc();
    if (!rc2 && !ivCipher)
        return !pParameter && ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    const auto* p = static_cast<const CK_BYTE*>(pParameter);
    if (rc2)
    {
        // In both RC2 structures the effective bits come first, so one copy from the start serves
        // ECB and CBC; only the CBC one has a vector after them. A longer parameter is accepted
        // and its tail ignored.
        const CK_ULONG needed = IsCbc() ? sizeof(CK_RC2_CBC_PARAMS) : sizeof(CK_RC2_PARAMS);
        if (!p || ulParameterLen < needed)
            return CKR_MECHANISM_PARAM_INVALID;
        std::memcpy(&m_rc2Bits, p, sizeof m_rc2Bits);
        // RC2 knows effective key sizes of 1 to 1024 bits only.
        if (m_rc2Bits < 1 || m_rc2Bits > 1024)
            return CKR_MECHANISM_PARAM_INVALID;
        if (IsCbc())
            m_iv = CBinString(p + offsetof(CK_RC2_CBC_PARAMS, iv), sizeof(CK_RC2_CBC_PARAMS::iv));
    }
    else
    {
        // Here the parameter is the bare vector. It must have at least the cipher's vector length,
        // 8 bytes for DES; OpenSSL reads only that many, so a longer one does no harm.
        const int ivLength = EVP_CIPHER_get_iv_length(m_cipher);
        if (!p || ivLength < 0 || ulParameterLen < static_cast<CK_ULONG>(ivLength))
            return CKR_MECHANISM_PARAM_INVALID;
        m_iv = CBinString(p, ulParameterLen);
    }
    m_hasParam = true;
    return CKR_OK;
}

CK_RV COsslCipher::EncryptInit()
{
    return Init(true);
}

CK_RV COsslCipher::DecryptInit()
{
    return Init(false);
}

// Starts an operation in the given direction with the key in m_encryptionKey, which serves
// decryption as well. Any operation still open is dropped first, even when this call then fails.
// The key is checked against the mechanism before OpenSSL sees it, and a failure from there on
// releases the context again.
CK_RV COsslCipher::Init(bool encrypt)
{
    Release();
    CPkcs11Object* key = m_encryptionKey;
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    // The three attributes are asked for together so that a key object without one of them is
    // refused here. The value is then copied, because the two-key case below extends it.
    CK_ATTRIBUTE read[] = {{CKA_CLASS, nullptr, 0}, {CKA_KEY_TYPE, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    if (key->GetAttributeValueRef(read, 3) != CKR_OK || key->GetObjectClass() != CKO_SECRET_KEY)
        return CKR_KEY_TYPE_INCONSISTENT;
    const CK_KEY_TYPE keyType = key->GetAttributeLong(CKA_KEY_TYPE, CKK_DES);
    CBinString value(static_cast<const unsigned char*>(read[2].pValue), read[2].ulValueLen);

    if (m_keyType == CKK_DES3 && (keyType == CKK_DES2 || keyType == CKK_DES3))
    {
        // Two-key triple DES runs as K1 K2 K1. A 16-byte CKK_DES3 key is taken the
        // same way; any other length but 24 cannot feed the cipher.
        if (keyType == CKK_DES2 && value.Length() != 16)
            return CKR_KEY_SIZE_RANGE;
        // Appending the first 8 bytes to a 16-byte value makes the 24 bytes K1 K2 K1 that the EDE3
        // cipher reads. The key object itself keeps its 16 bytes.
        if (value.Length() == 16)
            value += value.SubStr(0, 8);
        else if (value.Length() != 24)
            return CKR_KEY_SIZE_RANGE;
    }
    else if (keyType != m_keyType)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (keyType != CKK_DES2 && (value.Length() < m_minLength || value.Length() > m_maxLength))
        return CKR_KEY_SIZE_RANGE;
    // The frame gives the parameter before Init; without it RC2 has no effective
    // bits and CBC no vector.
    if ((m_keyType == CKK_RC2 || IsCbc()) && !m_hasParam)
        return CKR_MECHANISM_PARAM_INVALID;
    if (!m_cipher)
        return CKR_FUNCTION_FAILED;

    COsslErrorScope errors;
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_ctx)
        return CKR_HOST_MEMORY;
    const int enc = encrypt ? 1 : 0;
    // The first call sets only cipher and direction. The key must wait until its length and the
    // RC2 effective bits are in place, since the key schedule is worked out from both when the key
    // is set.
    bool ok = EVP_CipherInit_ex2(m_ctx, m_cipher, nullptr, nullptr, enc, nullptr) == 1;
    // RC2 and RC4 take the value's length; the cipher must never read beyond the value.
    const int keyLength = static_cast<int>(value.Length());
    // The length is changed only when it differs, because a fixed-length cipher such as DES
    // refuses any change. The check after it makes sure that the context reads exactly as many
    // bytes as the value has.
    if (ok && EVP_CIPHER_CTX_get_key_length(m_ctx) != keyLength)
        ok = EVP_CIPHER_CTX_set_key_length(m_ctx, keyLength) == 1;
    ok = ok && EVP_CIPHER_CTX_get_key_length(m_ctx) == keyLength;
    if (ok && m_keyType == CKK_RC2)
    {
        size_t bits = m_rc2Bits;
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                                     OSSL_PARAM_construct_end()};
        ok = EVP_CIPHER_CTX_set_params(m_ctx, params) == 1;
    }
    const int ivLength = EVP_CIPHER_get_iv_length(m_cipher);
    // OpenSSL reads the vector without knowing how long the buffer is, so a short one has to be
    // stopped here. Modes other than CBC pass, as they need none.
    ok = ok && (ivLength <= 0 || m_iv.Length() >= static_cast<size_t>(ivLength) || !IsCbc());
    ok = ok && EVP_CipherInit_ex2(m_ctx, nullptr, Bytes(value), m_iv.Length() ? Bytes(m_iv) : nullptr, enc,
                                  nullptr) == 1;
    // OpenSSL pads unless told otherwise. For a mechanism without padding it has to be turned off,
    // or a further block would follow data that is already a whole number of blocks.
    ok = ok && EVP_CIPHER_CTX_set_padding(m_ctx, m_padding ? 1 : 0) == 1;
    if (!ok)
    {
        Release();
        return CKR_FUNCTION_FAILED;
    }
    m_encrypt = encrypt;
    m_buffered = 0;
    return CKR_OK;
}

// Ends the operation, and may be called at any time, also twice. The context is freed only while
// OsslRunning() holds; otherwise the pointer is just dropped, as freeing calls into OpenSSL.
void COsslCipher::Release()
{
    if (m_ctx && OsslRunning())
        EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = nullptr;
    m_buffered = 0;
}

// Feeds the input through the context and adds up what comes out. pOut must have room for the
// input and the held-back bytes rounded down to whole blocks, which Update and Single check first.
// On failure part of the output may already be written, and the callers end the operation.
bool COsslCipher::Run(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG& written)
{
    written = 0;
    CBinString copy;
    // With bytes held back the output runs ahead of the input: never overwrite
    // input that is still to be read.
    if (m_buffered && ulInLen && pOut < pIn + ulInLen && pIn < pOut + ulInLen + m_buffered)
    {
        copy = CBinString(pIn, ulInLen);
        pIn = Bytes(copy);
    }
    COsslErrorScope errors;
    while (ulInLen)
    {
        // EVP_CipherUpdate counts in int. Half of INT_MAX leaves room for an output that is longer
        // than its chunk by the bytes held back before.
        const int chunk = ulInLen > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(ulInLen);
        int out = 0;
        if (EVP_CipherUpdate(m_ctx, pOut + written, &out, pIn, chunk) != 1)
            return false;
        written += static_cast<CK_ULONG>(out);
        // Keeps the count of bytes taken in but not yet given out. With 8-byte blocks, 5 bytes in
        // give nothing and leave 5; 7 more give 8 and leave 4. The size answers in Update, Final
        // and Single depend on it.
        m_buffered = m_buffered + chunk - out;
        pIn += chunk;
        ulInLen -= chunk;
    }
    return true;
}

// Serves both directions. A size query or a buffer that is too small changes nothing but
// *pulOutLen, so the same part can be given again; an OpenSSL failure ends the operation.
CK_RV COsslCipher::Update(bool encrypt, const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                          CK_ULONG_PTR pulOutLen)
{
    if (!pulOutLen || (!pIn && ulInLen))
        return CKR_ARGUMENTS_BAD;
    if (!Ready(encrypt))
        return CKR_OPERATION_NOT_INITIALIZED;
    const CK_ULONG b = GetBlockSize();
    // Whole blocks that the held-back and new bytes can make: 5 held and 7 new with blocks of 8
    // give 12 / 8 * 8 = 8. For padded decryption this is an upper bound, since OpenSSL holds back
    // the last full block until it knows whether padding is in it. *pulOutLen then gets the real
    // count.
    const CK_ULONG size = (ulInLen + m_buffered) / b * b;
    if (!pOut || *pulOutLen < size)
    {
        *pulOutLen = size;
        return pOut ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    CK_ULONG written = 0;
    if (!Run(pIn, ulInLen, pOut, written))
    {
        Release();
        return CKR_FUNCTION_FAILED;
    }
    *pulOutLen = written;
    return CKR_OK;
}

// Ends a multi-part operation. With padding, encryption gives one last block, and decryption takes
// the padding off the block that was held back.
CK_RV COsslCipher::Final(bool encrypt, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    if (!pulOutLen)
        return CKR_ARGUMENTS_BAD;
    if (!Ready(encrypt))
        return CKR_OPERATION_NOT_INITIALIZED;
    const CK_ULONG b = GetBlockSize();
    // Without padding OpenSSL has nothing more to give, so no output is written. Bytes left over
    // in encryption mean that the data was not a whole number of blocks.
    if (!m_padding || b == 1)
    {
        const bool left = m_buffered != 0;
        *pulOutLen = 0;
        Release();
        return encrypt && left ? CKR_DATA_LEN_RANGE : CKR_OK;
    }
    // Padded ciphertext comes in whole blocks, so a remainder means that some is missing or too
    // much. No further call could mend that, hence the operation ends even when only the size was
    // asked for.
    if (!encrypt && m_buffered % b)
    {
        Release();
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    // A full block is asked for although decryption may give fewer bytes, because the padding
    // length is not known before the block is decrypted. The context stays open, so Final can be
    // called again with room.
    if (!pOut || *pulOutLen < b)
    {
        *pulOutLen = b;
        return pOut ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    COsslErrorScope errors;
    int out = 0;
    const bool ok = EVP_CipherFinal_ex(m_ctx, pOut, &out) == 1;
    Release();
    if (!ok)
        return encrypt ? CKR_FUNCTION_FAILED : CKR_ENCRYPTED_DATA_INVALID;
    *pulOutLen = static_cast<CK_ULONG>(out);
    return CKR_OK;
}

// Runs a whole operation in one call: length check, size answer, data, last block. Bytes already
// held back count as part of the data.
CK_RV COsslCipher::Single(bool encrypt, const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                          CK_ULONG_PTR pulOutLen)
{
    if (!pulOutLen || (!pIn && ulInLen))
        return CKR_ARGUMENTS_BAD;
    if (!Ready(encrypt))
        return CKR_OPERATION_NOT_INITIALIZED;
    const CK_ULONG b = GetBlockSize();
    const CK_ULONG total = ulInLen + m_buffered;
    CK_ULONG size = total;
    // Padding adds 1 to b bytes, so data that already fills its blocks gets one more: with b = 8,
    // 13 bytes become 16 and 16 become 24. Otherwise the output is no longer than the input, which
    // must be whole blocks; a stream cipher with b = 1 passes with any length.
    if (encrypt && m_padding)
        size = total + (b - total % b);
    else if (total % b)
    {
        Release();
        return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    if (!pOut || *pulOutLen < size)
    {
        *pulOutLen = size;
        return pOut ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    // Empty ciphertext is refused for block ciphers, but only after the size answer, so a query
    // for it still gets 0. Stream ciphers may decrypt nothing.
    if (!encrypt && b > 1 && total == 0)
    {
        Release();
        return CKR_FUNCTION_FAILED;
    }
    CK_ULONG written = 0;
    if (!Run(pIn, ulInLen, pOut, written))
    {
        Release();
        return CKR_FUNCTION_FAILED;
    }
    COsslErrorScope errors;
    int out = 0;
    // The last block goes right behind what Run wrote. When decrypting, a failure here most often
    // means that the padding is wrong, usually from a wrong key or damaged data, hence the
    // separate return value.
    const bool ok = EVP_CipherFinal_ex(m_ctx, pOut + written, &out) == 1;
    Release();
    if (!ok)
        return encrypt ? CKR_FUNCTION_FAILED : CKR_ENCRYPTED_DATA_INVALID;
    *pulOutLen = written + static_cast<CK_ULONG>(out);
    return CKR_OK;
}

CK_RV COsslCipher::Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return Single(true, pData, ulDataLen, pOut, pulOutLen);
}

CK_RV COsslCipher::EncryptUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                                 CK_ULONG_PTR pulOutLen)
{
    return Update(true, pPart, ulPartLen, pOut, pulOutLen);
}

CK_RV COsslCipher::EncryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return Final(true, pOut, pulOutLen);
}

CK_RV COsslCipher::Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return Single(false, pData, ulDataLen, pOut, pulOutLen);
}

CK_RV COsslCipher::DecryptUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                                 CK_ULONG_PTR pulOutLen)
{
    return Update(false, pPart, ulPartLen, pOut, pulOutLen);
}

CK_RV COsslCipher::DecryptFinal(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return Final(false, pOut, pulOutLen);
}

// The clone gets the configuration only. Parameter, vector and running context stay behind, so
// SetParam and Init must be called on it anew.
CMechanism* COsslCipher::Clone() const
{
    return new COsslCipher(m_type, m_keyType, m_info.ulMinKeySize, m_info.ulMaxKeySize, m_minLength,
                           m_maxLength, m_cipher, m_padding);
}

// ---- digests and RSA ------------------------------------------------------------

COsslAllPurpose::COsslAllPurpose(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest)
    : COsslAllPurpose(type, digest, digest ? 0 : 512, digest ? 0 : 1024, digest ? CKF_DIGEST : kRsaFlags)
{
}

// A null digest makes a mechanism that works on the caller's data directly; Sign, Verify and their
// Final forms branch on that. The state is zeroed because GetOperationState copies it out even
// when no digest runs.
COsslAllPurpose::COsslAllPurpose(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest, CK_ULONG minKeySize,
                                 CK_ULONG maxKeySize, CK_FLAGS flags)
    : CMechanism(minKeySize, maxKeySize, flags), m_type(type), m_digest(digest)
{
    std::memset(m_state, 0, sizeof m_state);
}

// The state can hold parts of the hashed message. OPENSSL_cleanse is used because a plain memset
// just before the object dies may be optimised away.
COsslAllPurpose::~COsslAllPurpose()
{
    OPENSSL_cleanse(m_state, sizeof m_state);
}

// Passes on type, digest, sizes and flags. The parameter and the running hash are not carried
// over.
CMechanism* COsslAllPurpose::Clone() const
{
    return new COsslAllPurpose(m_type, m_digest, m_info.ulMinKeySize, m_info.ulMaxKeySize, m_info.flags);
}

CK_ULONG COsslAllPurpose::GetDigestSize() const
{
    return m_digest ? m_digest->size : 0;
}

// Takes a copy of the parameter but judges little of it. For a type that takes one, a bad pointer
// or size is only noted in m_paramValid and CKR_OK is returned; CheckParam then reports it from
// the Init call. All earlier parameter data is dropped first, so nothing of a former operation
// stays in force.
CK_RV COsslAllPurpose::SetParam(const void* pParameter, CK_ULONG ulParameterLen)
{
    m_hasParam = false;
    m_paramValid = true;
    m_param.Clear();
    m_oaepLabel.Clear();
    // A mechanism that takes no parameter is given none: anything else is a caller's mistake.
    if (!TakesParam(m_type))
        return !pParameter && ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    // No parameter at all is remembered as m_hasParam == false. That is fine for the hash-and-sign
    // PSS types and an error for plain PSS and OAEP, which CheckParam tells apart.
    if (!pParameter && ulParameterLen == 0)
        return CKR_OK;
    m_hasParam = true;
    if (!pParameter)
    {
        m_paramValid = false;
        return CKR_OK;
    }
    // Only the sizes the types use are copied; anything else is refused at Init.
    if (ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS) && ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
    {
        m_paramValid = false;
        return CKR_OK;
    }
    m_param = CBinString(static_cast<const unsigned char*>(pParameter), ulParameterLen);
    if (m_type == CKM_RSA_PKCS_OAEP && ulParameterLen == sizeof(CK_RSA_PKCS_OAEP_PARAMS))
    {
        // The structure holds a pointer into the caller's memory, which may be gone by the time
        // the data arrives. The label's bytes are copied now, and OaepParams later puts the copy's
        // address in place of that pointer.
        CK_RSA_PKCS_OAEP_PARAMS oaep;
        std::memcpy(&oaep, pParameter, sizeof oaep);
        if (oaep.ulSourceDataLen && !oaep.pSourceData)
            m_paramValid = false;
        else if (oaep.ulSourceDataLen)
            m_oaepLabel =
                CBinString(static_cast<const unsigned char*>(oaep.pSourceData), oaep.ulSourceDataLen);
    }
    return CKR_OK;
}

// The gate for everything that reads the parameter. After CKR_OK for a type with a parameter
// present, its length is right and its hash and MGF are known, so ShaByMechanism and
// OsslDigestByMgf do not give null for them. The methods that use those results without a test
// rely on this.
CK_RV COsslAllPurpose::CheckParam() const
{
    if (!TakesParam(m_type))
        return CKR_OK;
    if (IsPssHashType(m_type))
    {
        if (!m_hasParam)
            return CKR_OK;
        // The parameter's hash is the mechanism's own; the MGF one of the SHA MGF1s.
        return m_paramValid && m_param.Length() == sizeof(CK_RSA_PKCS_PSS_PARAMS) &&
                       PssParams().hashAlg == PssTypeHash(m_type) && OsslDigestByMgf(PssParams().mgf)
                   ? CKR_OK
                   : CKR_MECHANISM_PARAM_INVALID;
    }
    if (!m_hasParam || !m_paramValid)
        return CKR_MECHANISM_PARAM_INVALID;
    // With plain PSS the caller hands in a finished hash, so any SHA hash will do here; whether
    // the data has that hash's length is checked when signing.
    if (m_type == CKM_RSA_PKCS_PSS)
        return m_param.Length() == sizeof(CK_RSA_PKCS_PSS_PARAMS) && ShaByMechanism(PssParams().hashAlg) &&
                       OsslDigestByMgf(PssParams().mgf)
                   ? CKR_OK
                   : CKR_MECHANISM_PARAM_INVALID;
    if (m_param.Length() != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    const CK_RSA_PKCS_OAEP_PARAMS oaep = OaepParams();
    // A source of 0 is let through beside CKZ_DATA_SPECIFIED. The label is used the same way in
    // both cases.
    const bool sourceOk = oaep.source == 0 || oaep.source == CKZ_DATA_SPECIFIED;
    return ShaByMechanism(oaep.hashAlg) && OsslDigestByMgf(oaep.mgf) && sourceOk
               ? CKR_OK
               : CKR_MECHANISM_PARAM_INVALID;
}

// Chooses between the two signing paths: true leads to OsslPssSign and OsslPssVerify with the
// caller's salt length and MGF, false to the digest method's own sign and verify. A hash-and-sign
// PSS type without a parameter therefore takes the second path.
bool COsslAllPurpose::HasPssParams() const
{
    return (m_type == CKM_RSA_PKCS_PSS || IsPssHashType(m_type)) && m_hasParam && m_paramValid &&
           m_param.Length() == sizeof(CK_RSA_PKCS_PSS_PARAMS);
}

// Refuses at Init a salt that the key has no room for. It passes when the key object tells no
// modulus; SignPlain checks again with the size of the real key. CheckParam must have passed
// before, as the hash is looked up without a test.
CK_RV COsslAllPurpose::CheckPssFitsKey() const
{
    const CK_ULONG bits = ModulusBits(m_authenticationKey);
    if (!HasPssParams() || bits == 0)
        return CKR_OK;
    // EMSA-PSS fits hash, salt and two bytes into the modulus bits less one.
    const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
    // One bit fewer than the modulus, rounded up to bytes. For 1024 bits that is 128 bytes, so
    // SHA-1 with its 20 leaves a salt of at most 106. For 1025 bits it is still 128, although the
    // modulus takes 129.
    const CK_ULONG emLength = (bits - 1 + 7) / 8;
    const CK_ULONG hLength = ShaByMechanism(pss.hashAlg)->size;
    // The first comparison must come first: without it the unsigned subtraction would wrap for a
    // small key and let any salt length through.
    return emLength >= hLength + 2 && pss.sLen <= emLength - hLength - 2 ? CKR_OK
                                                                         : CKR_MECHANISM_PARAM_INVALID;
}

// Only the overhead is checked, as the data is not known yet. A 1024-bit key has 128 bytes:
// SHA-256 needs 66 and fits, SHA-512 needs 130 and is refused at Init.
CK_RV COsslAllPurpose::CheckOaepFitsKey() const
{
    const CK_ULONG bits = ModulusBits(m_encryptionKey);
    if (m_type != CKM_RSA_PKCS_OAEP || bits == 0)
        return CKR_OK;
    // EME-OAEP needs two hashes and two bytes in the modulus.
    const CK_ULONG hLength = ShaByMechanism(OaepParams().hashAlg)->size;
    return (bits + 7) / 8 >= 2 * hLength + 2 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

// Gives a structure of zeros when the stored parameter has another length, so callers never read
// beyond it. Copying also avoids any question of alignment.
CK_RSA_PKCS_PSS_PARAMS COsslAllPurpose::PssParams() const
{
    CK_RSA_PKCS_PSS_PARAMS pss{};
    if (m_param.Length() == sizeof pss)
        std::memcpy(&pss, Bytes(m_param), sizeof pss);
    return pss;
}

CK_RSA_PKCS_OAEP_PARAMS COsslAllPurpose::OaepParams() const
{
    CK_RSA_PKCS_OAEP_PARAMS oaep{};
    if (m_param.Length() == sizeof oaep)
        std::memcpy(&oaep, Bytes(m_param), sizeof oaep);
    // Replaces the caller's pointer and length with those of the copied label, or with null and 0
    // when there is none. The result points into m_oaepLabel and holds only until the next
    // SetParam.
    oaep.pSourceData = m_oaepLabel.Length() ? const_cast<unsigned char*>(Bytes(m_oaepLabel)) : nullptr;
    oaep.ulSourceDataLen = m_oaepLabel.Length();
    return oaep;
}

// Call it only after CheckParam has returned CKR_OK, since both lookups are used without a test
// for null. The label is not copied: the padding must be used while m_oaepLabel is unchanged.
OsslRsaPadding COsslAllPurpose::OaepPadding() const
{
    const CK_RSA_PKCS_OAEP_PARAMS oaep = OaepParams();
    OsslRsaPadding padding{RSA_PKCS1_OAEP_PADDING};
    padding.md = OsslFetchDigest(ShaByMechanism(oaep.hashAlg)->name);
    padding.mgf1 = OsslFetchDigest(OsslDigestByMgf(oaep.mgf)->name);
    padding.label = static_cast<const unsigned char*>(oaep.pSourceData);
    padding.labelLength = oaep.ulSourceDataLen;
    return padding;
}

// Starts a new hash over whatever state was there, so data fed before is lost. m_started tells
// whether it worked.
void COsslAllPurpose::StartDigest()
{
    m_started = m_digest && m_digest->init(m_state) == 1;
}

// Adds data to the hash and starts one if none is running, so the data calls also work when the
// Init call started none, as after SignRecoverInit. Empty parts are accepted and leave the hash
// unchanged.
CK_RV COsslAllPurpose::Feed(const CK_BYTE* pPart, CK_ULONG ulPartLen)
{
    if (!m_digest)
        return CKR_MECHANISM_INVALID;
    if (!pPart && ulPartLen)
        return CKR_ARGUMENTS_BAD;
    if (!m_started)
        StartDigest();
    if (!m_started || (ulPartLen && m_digest->update(m_state, pPart, ulPartLen) != 1))
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

// Adds the last data and closes the hash. It must be called with a digest set or it returns
// CKR_MECHANISM_INVALID from Feed.
CK_RV COsslAllPurpose::FinishDigest(const CK_BYTE* pData, CK_ULONG ulDataLen, CBinString& hash)
{
    CK_RV rv = Feed(pData, ulDataLen);
    if (rv != CKR_OK)
        return rv;
    unsigned char* out = hash.SetLength(m_digest->size);
    // Cleared before finish runs, because the state is used up whether or not that succeeds. The
    // next Feed then begins a new hash instead of adding to a closed one.
    m_started = false;
    if (!out || m_digest->finish(out, m_state) != 1)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV COsslAllPurpose::DigestInit()
{
    if (!m_digest)
        return CKR_MECHANISM_INVALID;
    StartDigest();
    return m_started ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV COsslAllPurpose::DigestUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen)
{
    return Feed(pPart, ulPartLen);
}

// A final call is a single call with no further data: Digest goes on with the running hash and
// closes it.
CK_RV COsslAllPurpose::DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return Digest(nullptr, 0, pDigest, pulDigestLen);
}

CK_RV COsslAllPurpose::Digest(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                              CK_ULONG_PTR pulDigestLen)
{
    if (!m_digest)
        return CKR_MECHANISM_INVALID;
    if (!pulDigestLen)
        return CKR_ARGUMENTS_BAD;
    if (!m_started)
        StartDigest();
    // The length is settled before the data is fed. A size query or a short buffer thus leaves the
    // hash running, and the caller can repeat the call with the same data without it being counted
    // twice.
    if (!pDigest || *pulDigestLen < m_digest->size)
    {
        *pulDigestLen = m_digest->size;
        return pDigest ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    CBinString hash;
    const CK_RV rv = FinishDigest(pData, ulDataLen, hash);
    if (rv != CKR_OK)
        return rv;
    return ProduceOutput(hash, pDigest, pulDigestLen);
}

// The base state, a 48-byte record of the digest (its mechanism, whether it
// runs, the size of its state, then zeros), then the hash state itself.
namespace
{
constexpr size_t kDigestRecord = 48;
}

// Must match what GetOperationState writes, byte for byte, as the caller sizes the buffer by it. A
// change to the record or its order has to be made in all three state methods.
CK_ULONG COsslAllPurpose::GetOperationStateLen() const
{
    return CMechanism::GetOperationStateLen() + kDigestRecord + (m_digest ? m_digest->ctxSize : 0);
}

CK_RV COsslAllPurpose::GetOperationState(CK_BYTE*& cursor) const
{
    CK_RV rv = CMechanism::GetOperationState(cursor);
    if (rv != CKR_OK)
        return rv;
    // Without a digest the size is 0 and the record holds DV_UNKNOWN_VALUE, so the record is still
    // written and read but no state follows. Array members after the third are zero by the
    // language's rules.
    const CK_ULONG size = m_digest ? m_digest->ctxSize : 0;
    const CK_ULONG record[kDigestRecord / sizeof(CK_ULONG)] = {
        m_digest ? m_digest->mechanism : DV_UNKNOWN_VALUE, m_started ? 1UL : 0UL, size};
    std::memcpy(cursor, record, sizeof record);
    cursor += sizeof record;
    std::memcpy(cursor, m_state, size);
    cursor += size;
    return CKR_OK;
}

// Restores what GetOperationState saved. The cursor must have GetOperationStateLen() bytes ahead
// of it. It is moved past the whole record and state even when they are refused, and the object's
// own hash is replaced only after every check has passed.
CK_RV COsslAllPurpose::SetOperationState(const CK_BYTE*& cursor)
{
    CK_RV rv = CMechanism::SetOperationState(cursor);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG size = m_digest ? m_digest->ctxSize : 0;
    CK_ULONG record[kDigestRecord / sizeof(CK_ULONG)];
    std::memcpy(record, cursor, sizeof record);
    cursor += sizeof record;
    // The saved bytes may lie at any address, so they are copied to a buffer aligned for the
    // digest's state before stateValid looks at them. The buffer is wiped on both ways out.
    alignas(kOsslDigestStateAlign) unsigned char state[kOsslDigestStateMax] = {};
    std::memcpy(state, cursor, size);
    cursor += size;
    // The state comes from the application: it must be ours and safe to continue.
    const bool started = record[1] == 1;
    // Digest, flag and size must all match this object. A state saved from SHA-1 is refused by a
    // SHA-256 object, whose update would read the bytes as something else. The content is tested
    // only for a running hash, as an idle one is started afresh before use.
    if (record[0] != (m_digest ? m_digest->mechanism : DV_UNKNOWN_VALUE) || record[1] > 1 ||
        record[2] != size || (m_digest && started && !m_digest->stateValid(state)))
        rv = CKR_SAVED_STATE_INVALID;
    else
    {
        std::memcpy(m_state, state, size);
        m_started = started;
    }
    OPENSSL_cleanse(state, sizeof state);
    return rv;
}

// The order matters: CheckPssFitsKey looks up the parameter's hash without a test and needs
// CheckParam to have passed. The hash starts only when both agree.
CK_RV COsslAllPurpose::SignInit()
{
    CK_RV rv = CheckParam();
    if (rv == CKR_OK)
        rv = CheckPssFitsKey();
    if (rv == CKR_OK && m_digest)
        StartDigest();
    return rv;
}

// Verification has the same needs as signing: the same parameter, the same room in the key and a
// fresh hash.
CK_RV COsslAllPurpose::VerifyInit()
{
    return SignInit();
}

CK_RV COsslAllPurpose::SignRecoverInit()
{
    return CheckParam();
}

CK_RV COsslAllPurpose::VerifyRecoverInit()
{
    return CheckParam();
}

// CheckParam comes first, because CheckOaepFitsKey uses the hash it has approved. For types other
// than OAEP the second check passes at once.
CK_RV COsslAllPurpose::EncryptInit()
{
    const CK_RV rv = CheckParam();
    return rv == CKR_OK ? CheckOaepFitsKey() : rv;
}

CK_RV COsslAllPurpose::DecryptInit()
{
    const CK_RV rv = CheckParam();
    return rv == CKR_OK ? CheckOaepFitsKey() : rv;
}

CK_RV COsslAllPurpose::SignUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen)
{
    return Feed(pPart, ulPartLen);
}

CK_RV COsslAllPurpose::VerifyUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen)
{
    return Feed(pPart, ulPartLen);
}

// With a digest the data is the last part of the message and is hashed before signing; without one
// it goes into the RSA operation as it stands.
CK_RV COsslAllPurpose::Sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                            CK_ULONG_PTR pulSignatureLen)
{
    if (!m_digest)
        return SignPlain(pData, ulDataLen, pSignature, pulSignatureLen);
    return SignHash(pSignature, pulSignatureLen, pData, ulDataLen);
}

// Only a mechanism with a digest can gather a message in parts, so there is nothing to finish
// without one.
CK_RV COsslAllPurpose::SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    if (!m_digest)
        return CKR_MECHANISM_INVALID;
    return SignHash(pSignature, pulSignatureLen, nullptr, 0);
}

CK_RV COsslAllPurpose::SignRecover(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                   CK_ULONG_PTR pulSignatureLen)
{
    return Sign(pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV COsslAllPurpose::Verify(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                              CK_ULONG ulSignatureLen)
{
    if (!m_digest)
        return VerifyPlain(pData, ulDataLen, pSignature, ulSignatureLen);
    return VerifyHash(pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV COsslAllPurpose::VerifyFinal(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen)
{
    if (!m_digest)
        return CKR_MECHANISM_INVALID;
    return VerifyHash(nullptr, 0, pSignature, ulSignatureLen);
}

// Signs the running hash after adding pData, which is null for SignFinal. The key is built first,
// because its modulus length is the signature's length.
CK_RV COsslAllPurpose::SignHash(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, const CK_BYTE* pData,
                                CK_ULONG ulDataLen)
{
    if (!pulSignatureLen)
        return CKR_ARGUMENTS_BAD;
    OsslPkey key;
    CK_RV rv = OsslMakeRsaPrivateKey(m_authenticationKey, key);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG k = OsslRsaSize(key.get());
    // Answered before FinishDigest, which closes the hash. A caller that asks for the size first
    // can then call again and still get the signature over everything fed so far.
    if (!pSignature || *pulSignatureLen < k)
    {
        *pulSignatureLen = k;
        return pSignature ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    CBinString hash;
    rv = FinishDigest(pData, ulDataLen, hash);
    if (rv != CKR_OK)
        return rv;
    CBinString signature;
    unsigned char* out = signature.SetLength(k);
    unsigned int length = 0;
    // The methods report to OpenSSL's error queue; the host never sees those entries.
    COsslErrorScope errors;
    // A given PSS parameter sets salt length and MGF; the digest is the mechanism's own, which
    // CheckParam has matched with the parameter's hash.
    if (HasPssParams())
    {
        const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
        size_t written = 0;
        if (!out || !OsslPssSign(m_digest, OsslDigestByMgf(pss.mgf), static_cast<int>(pss.sLen), Bytes(hash),
                                 m_digest->size, out, written, key.get()))
            return CKR_FUNCTION_FAILED;
        return ProduceOutput(out, written, pSignature, pulSignatureLen);
    }
    if (!out || !m_digest->sign ||
        m_digest->sign(m_digest->type, Bytes(hash), m_digest->size, out, &length, key.get()) != 1)
        return CKR_FUNCTION_FAILED;
    return ProduceOutput(out, length, pSignature, pulSignatureLen);
}

// Closes the hash before the key and the signature length are looked at, so any result, errors
// included, ends the hash. VerifyDigest does the rest.
CK_RV COsslAllPurpose::VerifyHash(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                                  CK_ULONG ulSignatureLen)
{
    if (!pSignature && ulSignatureLen)
        return CKR_ARGUMENTS_BAD;
    CBinString hash;
    const CK_RV rv = FinishDigest(pData, ulDataLen, hash);
    if (rv != CKR_OK)
        return rv;
    return VerifyDigest(hash, pSignature, ulSignatureLen);
}

// Works from a finished hash of m_digest's length and leaves the running state alone.
CK_RV COsslAllPurpose::VerifyDigest(const CBinString& hash, const CK_BYTE* pSignature,
                                    CK_ULONG ulSignatureLen)
{
    if (!m_digest || (!pSignature && ulSignatureLen))
        return CKR_ARGUMENTS_BAD;
    OsslPkey key;
    const CK_RV rv = OsslMakeRsaPublicKey(m_authenticationKey, key);
    if (rv != CKR_OK)
        return rv;
    // An RSA signature has exactly the modulus length, 128 bytes for a 1024-bit key; a shorter or
    // longer one gets its own return value and never reaches OpenSSL.
    if (ulSignatureLen != OsslRsaSize(key.get()))
        return CKR_SIGNATURE_LEN_RANGE;
    COsslErrorScope errors;
    if (HasPssParams())
    {
        const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
        return pSignature && OsslPssVerify(m_digest, OsslDigestByMgf(pss.mgf), static_cast<int>(pss.sLen),
                                           Bytes(hash), m_digest->size, pSignature, ulSignatureLen, key.get())
                   ? CKR_OK
                   : CKR_SIGNATURE_INVALID;
    }
    // The method takes an unsigned int; without the first test a longer length would be cut off by
    // the cast.
    if (ulSignatureLen > UINT_MAX || !m_digest->verify ||
        m_digest->verify(m_digest->type, Bytes(hash), m_digest->size, pSignature,
                         static_cast<unsigned int>(ulSignatureLen), key.get()) != 1)
        return CKR_SIGNATURE_INVALID;
    return CKR_OK;
}

// Shared by SignPlain and Encrypt: builds the key, refuses data longer than the modulus and sizes
// output to the modulus length k. Callers read k back from output.Length(), and LeftPadded relies
// on the length check made here.
CK_RV COsslAllPurpose::PlainKey(bool privateKey, CPkcs11Object* object, CK_ULONG ulDataLen, OsslPkey& key,
                                CBinString& output) const
{
    CK_RV rv = privateKey ? OsslMakeRsaPrivateKey(object, key) : OsslMakeRsaPublicKey(object, key);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG k = OsslRsaSize(key.get());
    if (ulDataLen > k)
        return CKR_DATA_LEN_RANGE;
    return output.SetLength(k) ? CKR_OK : CKR_HOST_MEMORY;
}

// Signs the caller's data without hashing it. How the data is brought to the modulus length
// depends on the type, and an unlisted type ends in CKR_MECHANISM_INVALID.
CK_RV COsslAllPurpose::SignPlain(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                 CK_ULONG_PTR pulSignatureLen)
{
    if (!pulSignatureLen || (!pData && ulDataLen))
        return CKR_ARGUMENTS_BAD;
    OsslPkey key;
    CBinString signature;
    CK_RV rv = PlainKey(true, m_authenticationKey, ulDataLen, key, signature);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG k = signature.Length();
    unsigned char* out = signature.SetLength(k);
    size_t written = 0;
    switch (m_type)
    {
    case CKM_RSA_X_509:
    {
        // Raw RSA needs a full block. PlainKey has made sure that the data is no longer than k,
        // and zeros in front leave its value as a number unchanged.
        const CBinString block = LeftPadded(pData, ulDataLen, k);
        if (block.Length() != k || !OsslRsaRun(OsslRsaOperation::Sign, key.get(),
                                               OsslRsaPadding{RSA_NO_PADDING}, Bytes(block), k, out, written))
            return CKR_DATA_INVALID;
        break;
    }
    case CKM_RSA_PKCS_PSS:
    {
        // Checked again although SignInit did so, because the hash and MGF lookups below are used
        // without a test for null.
        rv = CheckParam();
        if (rv != CKR_OK)
            return rv;
        const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
        const OsslDigestMethod* hash = ShaByMechanism(pss.hashAlg);
        // EMSA-PSS fits hash, salt and two bytes into the modulus bits less one.
        const int bits = EVP_PKEY_get_bits(key.get());
        // The same sum as in CheckPssFitsKey, now with the size of the built key, which also
        // covers a key object that told no modulus. The data must be exactly one hash long, 32
        // bytes for SHA-256.
        const CK_ULONG emLength = bits > 0 ? (static_cast<CK_ULONG>(bits) - 1 + 7) / 8 : 0;
        if (ulDataLen != hash->size || emLength < hash->size + 2 || pss.sLen > emLength - hash->size - 2)
            return CKR_DATA_LEN_RANGE;
        if (!OsslPssSign(hash, OsslDigestByMgf(pss.mgf), static_cast<int>(pss.sLen), pData, ulDataLen, out,
                         written, key.get()))
            return CKR_DATA_INVALID;
        break;
    }
    case CKM_RSA_PKCS:
        // Only the padding is added. The padding names no digest, so a caller who wants a
        // DigestInfo in front of the hash has to include it in the data.
        if (!OsslRsaRun(OsslRsaOperation::Sign, key.get(), OsslRsaPadding{RSA_PKCS1_PADDING}, pData,
                        ulDataLen, out, written))
            return CKR_DATA_INVALID;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    return ProduceOutput(out, written, pSignature, pulSignatureLen);
}

// Applies the public key to the signature and leaves in block what was signed: the unpadded data
// for CKM_RSA_PKCS, the whole block with its leading zeros for other types. block is cleared
// first, so an early error leaves it empty.
CK_RV COsslAllPurpose::Recover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CBinString& block)
{
    block.Clear();
    if (!pSignature && ulSignatureLen)
        return CKR_ARGUMENTS_BAD;
    OsslPkey key;
    CK_RV rv = OsslMakeRsaPublicKey(m_authenticationKey, key);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG k = OsslRsaSize(key.get());
    if (ulSignatureLen != k)
        return CKR_SIGNATURE_LEN_RANGE;
    unsigned char* out = block.SetLength(k);
    if (!out)
        return CKR_HOST_MEMORY;
    const OsslRsaPadding padding{m_type == CKM_RSA_PKCS ? RSA_PKCS1_PADDING : RSA_NO_PADDING};
    size_t written = 0;
    if (!OsslRsaRun(OsslRsaOperation::VerifyRecover, key.get(), padding, pSignature, ulSignatureLen, out,
                    written))
        return CKR_SIGNATURE_INVALID;
    // Taking off PKCS #1 padding gives fewer bytes than the modulus has. VerifyPlain compares the
    // length, so the unused rest must go.
    block.Resize(written);
    return CKR_OK;
}

CK_RV COsslAllPurpose::VerifyRecover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                     CK_ULONG_PTR pulDataLen)
{
    if (!pulDataLen)
        return CKR_ARGUMENTS_BAD;
    CBinString block;
    const CK_RV rv = Recover(pSignature, ulSignatureLen, block);
    if (rv != CKR_OK)
        return rv;
    return ProduceOutput(block, pData, pulDataLen);
}

// For PSS, OpenSSL does the check, since the random salt rules out a comparison with a block made
// here. The other two types recover the signed block and compare it with the data.
CK_RV COsslAllPurpose::VerifyPlain(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                                   CK_ULONG ulSignatureLen)
{
    if (!pData && ulDataLen)
        return CKR_ARGUMENTS_BAD;
    if (m_type != CKM_RSA_X_509 && m_type != CKM_RSA_PKCS && m_type != CKM_RSA_PKCS_PSS)
        return CKR_MECHANISM_INVALID;
    if (m_type == CKM_RSA_PKCS_PSS)
    {
        // Makes sure that the hash and MGF looked up below exist, even if the Init check was not
        // made on this parameter.
        CK_RV rv = CheckParam();
        if (rv != CKR_OK)
            return rv;
        OsslPkey key;
        rv = OsslMakeRsaPublicKey(m_authenticationKey, key);
        if (rv != CKR_OK)
            return rv;
        if (!pSignature || ulSignatureLen != OsslRsaSize(key.get()))
            return CKR_SIGNATURE_LEN_RANGE;
        const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
        const OsslDigestMethod* hash = ShaByMechanism(pss.hashAlg);
        if (pss.sLen > INT_MAX || !OsslPssVerify(hash, OsslDigestByMgf(pss.mgf), static_cast<int>(pss.sLen),
                                                 pData, ulDataLen, pSignature, ulSignatureLen, key.get()))
            return CKR_SIGNATURE_INVALID;
        return CKR_OK;
    }
    CBinString block;
    const CK_RV rv = Recover(pSignature, ulSignatureLen, block);
    if (rv != CKR_OK)
        return rv;
    if (m_type == CKM_RSA_X_509)
    {
        // The whole block must be the data left-padded with zeros, as signing
        // made it; data longer than the block cannot match.
        if (ulDataLen > block.Length())
            return CKR_SIGNATURE_INVALID;
        const CBinString expected = LeftPadded(pData, ulDataLen, block.Length());
        if (expected.Length() != block.Length())
            return CKR_HOST_MEMORY;
        return expected == block ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    // The lengths must agree before the bytes are compared. Empty data matches an empty block
    // without a call to memcmp, as pData may then be null.
    if (block.Length() != ulDataLen || (ulDataLen && std::memcmp(Bytes(block), pData, ulDataLen) != 0))
        return CKR_SIGNATURE_INVALID;
    return CKR_OK;
}

// Encrypts with the public key in m_encryptionKey. Each type checks its own limit on the data, so
// that data that is too long gives CKR_DATA_LEN_RANGE rather than a general OpenSSL failure.
CK_RV COsslAllPurpose::Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                               CK_ULONG_PTR pulOutLen)
{
    if (!pulOutLen || (!pData && ulDataLen))
        return CKR_ARGUMENTS_BAD;
    OsslPkey key;
    CBinString result;
    CK_RV rv = PlainKey(false, m_encryptionKey, ulDataLen, key, result);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG k = result.Length();
    // The ciphertext has the modulus length: sizes are answered before any work.
    if (!pOut || *pulOutLen < k)
    {
        *pulOutLen = k;
        return pOut ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    unsigned char* out = result.SetLength(k);
    CBinString block;
    const CK_BYTE* in = pData;
    CK_ULONG inLength = ulDataLen;
    OsslRsaPadding padding{RSA_NO_PADDING};
    if (m_type == CKM_RSA_X_509)
    {
        block = LeftPadded(pData, ulDataLen, k);
        if (block.Length() != k)
            return CKR_HOST_MEMORY;
        in = Bytes(block);
        inLength = k;
    }
    else if (m_type == CKM_RSA_PKCS)
    {
        // PKCS #1 v1.5 leaves the data the modulus length less 11.
        if (ulDataLen + 11 > k)
            return CKR_DATA_LEN_RANGE;
        padding.padding = RSA_PKCS1_PADDING;
    }
    else if (m_type == CKM_RSA_PKCS_OAEP)
    {
        rv = CheckParam();
        if (rv != CKR_OK)
            return rv;
        const CK_ULONG hLen = ShaByMechanism(OaepParams().hashAlg)->size;
        // The first test keeps the subtraction from wrapping. With k = 128 and SHA-256, 128 - 64 -
        // 2 leaves 62 bytes for the data.
        if (2 * hLen + 2 > k || ulDataLen > k - 2 * hLen - 2)
            return CKR_DATA_LEN_RANGE;
        padding = OaepPadding();
    }
    size_t written = 0;
    if (!out || !OsslRsaRun(OsslRsaOperation::Encrypt, key.get(), padding, in, inLength, out, written))
        return CKR_DATA_INVALID;
    return ProduceOutput(out, written, pOut, pulOutLen);
}

// Decrypts with the private key in m_encryptionKey. For OAEP, hash, MGF and label have to be those
// used to encrypt, or the operation fails.
CK_RV COsslAllPurpose::Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                               CK_ULONG_PTR pulOutLen)
{
    if (!pulOutLen || (!pData && ulDataLen))
        return CKR_ARGUMENTS_BAD;
    OsslPkey key;
    CK_RV rv = OsslMakeRsaPrivateKey(m_encryptionKey, key);
    if (rv != CKR_OK)
        return rv;
    const CK_ULONG k = OsslRsaSize(key.get());
    // RSA ciphertext has exactly the modulus length, so leading zero bytes must not have been
    // dropped from it.
    if (ulDataLen != k)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    OsslRsaPadding padding{RSA_NO_PADDING};
    if (m_type == CKM_RSA_PKCS)
        padding.padding = RSA_PKCS1_PADDING;
    else if (m_type == CKM_RSA_PKCS_OAEP)
    {
        rv = CheckParam();
        if (rv != CKR_OK)
            return rv;
        padding = OaepPadding();
    }
    CBinString result;
    // The plaintext is at most k bytes. It is decrypted into this buffer first, and written then
    // tells how long it really is.
    unsigned char* out = result.SetLength(k);
    size_t written = 0;
    if (!out || !OsslRsaRun(OsslRsaOperation::Decrypt, key.get(), padding, pData, ulDataLen, out, written))
        return CKR_ENCRYPTED_DATA_INVALID;
    return ProduceOutput(out, written, pOut, pulOutLen);
}

// ---- RSA key pairs ----------------------------------------------------------------

COsslKeyPairGenRSA::COsslKeyPairGenRSA() : CMechanism(512, 1024, CKF_GENERATE_KEY_PAIR) {}

// Lets other size limits be set. CheckTemplate and GenerateKeyPair both read them back from
// m_info, so the two agree.
COsslKeyPairGenRSA::COsslKeyPairGenRSA(CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags)
    : CMechanism(minKeySize, maxKeySize, flags)
{
}

// Judges a template before any key is made, by the class it names. A public one must have a
// modulus size within the limits and, if it gives an exponent, a usable one; a private one goes to
// CheckExponentFits. A template without a readable class, or with another class, passes.
CK_RV COsslKeyPairGenRSA::CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    const CK_ATTRIBUTE* objectClass = nullptr;
    const CK_ATTRIBUTE* bits = nullptr;
    const CK_ATTRIBUTE* exponent = nullptr;
    const CK_ATTRIBUTE* token = nullptr;
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i)
    {
        // Of repeated attributes the first one counts.
        if (pTemplate[i].type == CKA_CLASS && !objectClass)
            objectClass = &pTemplate[i];
        if (pTemplate[i].type == CKA_MODULUS_BITS && !bits)
            bits = &pTemplate[i];
        if (pTemplate[i].type == CKA_PUBLIC_EXPONENT && !exponent)
            exponent = &pTemplate[i];
        if (pTemplate[i].type == CKA_TOKEN && !token)
            token = &pTemplate[i];
    }
    CK_OBJECT_CLASS value = DV_UNKNOWN_VALUE;
    if (!objectClass || objectClass->ulValueLen != sizeof value || !objectClass->pValue)
        return CKR_OK;
    std::memcpy(&value, objectClass->pValue, sizeof value);
    if (value == CKO_PRIVATE_KEY)
    {
        const bool onToken = token && token->pValue && token->ulValueLen == 1 &&
                             *static_cast<const CK_BBOOL*>(token->pValue) != CK_FALSE;
        return CheckExponentFits(onToken);
    }
    if (value != CKO_PUBLIC_KEY)
        return CKR_OK;
    if (!bits)
        return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG modulusBits = 0;
    if (bits->ulValueLen != sizeof modulusBits || !bits->pValue)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(&modulusBits, bits->pValue, sizeof modulusBits);
    if (modulusBits < m_info.ulMinKeySize || modulusBits > m_info.ulMaxKeySize)
        return CKR_KEY_SIZE_RANGE;
    // m_exponent keeps the exponent of the last public template checked. It is cleared first, so a
    // template without one does not inherit the exponent of an earlier key.
    m_exponent.Clear();
    if (exponent && exponent->ulValueLen)
    {
        if (!exponent->pValue)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        m_exponent = CBinString(static_cast<const unsigned char*>(exponent->pValue), exponent->ulValueLen);
        if (!ExponentUsable(m_exponent))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// Accepts any exponent, whether or not the private key is meant for the token.
CK_RV COsslKeyPairGenRSA::CheckExponentFits(bool) const
{
    return CKR_OK;
}

// Tells whether the big-endian number is 65537, with leading zeros ignored: 01 00 01 and 00 01 00
// 01 both match. The length is tested first, so the three bytes read are there.
bool COsslKeyPairGenRSA::IsF4(const CBinString& exponent)
{
    size_t lead = 0;
    while (lead < exponent.Length() && exponent[lead] == 0)
        ++lead;
    return exponent.Length() - lead == 3 && exponent[lead] == 0x01 && exponent[lead + 1] == 0x00 &&
           exponent[lead + 2] == 0x01;
}

bool COsslKeyPairGenRSA::ExponentUsable(const CBinString& exponent)
{
    size_t lead = 0;
    while (lead < exponent.Length() && exponent[lead] == 0)
        ++lead;
    // An odd number from 3 up, of at most 64 bits, as RSA key generation takes it.
    const size_t length = exponent.Length() - lead;
    // The order of the tests matters: an empty or all-zero exponent has length 0 and stops at the
    // first, before any byte is read. So 03 and 01 00 01 pass, 01 is too small, and 04 is even.
    return length >= 1 && length <= 8 && (exponent[exponent.Length() - 1] & 1) != 0 &&
           !(length == 1 && exponent[lead] < 3);
}

namespace
{
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BnFree
{
    // Clears the number before it is freed, as the same deleter serves the private components.
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};

// Big-endian, without leading zero bytes.
bool ReadComponent(const EVP_PKEY* key, const char* name, CBinString& value)
{
    // Starting from null makes OpenSSL allocate the number, and the caller then owns it; the
    // unique_ptr takes it over at once so that every way out frees it.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return false;
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    const int length = BN_num_bytes(bn.get());
    unsigned char* out = value.SetLength(static_cast<size_t>(length));
    return (out || length == 0) && BN_bn2bin(bn.get(), out) == length;
}
} // namespace

// Makes a key pair from the size and exponent in the public object, then writes the eight RSA
// components to the private object and modulus and exponent to the public one. Neither object is
// changed until all components have been read, and the private one is written first, so a failure
// there leaves the public one as it was.
CK_RV COsslKeyPairGenRSA::GenerateKeyPair(CPkcs11Object* privateKey, CPkcs11Object* publicKey)
{
    if (!privateKey || !publicKey)
        return CKR_ARGUMENTS_BAD;
    CK_ATTRIBUTE read[] = {
        {CKA_CLASS, nullptr, 0}, {CKA_KEY_TYPE, nullptr, 0}, {CKA_MODULUS_BITS, nullptr, 0}};
    if (publicKey->GetAttributeValueRef(read, 3) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    const CK_ULONG bits = publicKey->GetAttributeLong(CKA_MODULUS_BITS, 0);
    if (publicKey->GetObjectClass() != CKO_PUBLIC_KEY || publicKey->GetKeyType() != CKK_RSA)
        return CKR_TEMPLATE_INCONSISTENT;
    if (bits < m_info.ulMinKeySize || bits > m_info.ulMaxKeySize)
        return CKR_KEY_SIZE_RANGE;
    // The exponent the template asked for, else 65537.
    const CBinString asked = AskedExponent(publicKey);
    // Checked here as well as in CheckTemplate, because the exponent is read from the object and
    // not from m_exponent.
    if (asked.Length() && !ExponentUsable(asked))
        return CKR_ATTRIBUTE_VALUE_INVALID;

    COsslErrorScope errors;
    OSSL_LIB_CTX* lib = OsslLibContext();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(lib ? EVP_PKEY_CTX_new_from_name(lib, "RSA", nullptr)
                                                       : nullptr);
    std::unique_ptr<BIGNUM, BnFree> e(
        asked.Length() ? BN_bin2bn(Bytes(asked), static_cast<int>(asked.Length()), nullptr) : BN_new());
    EVP_PKEY* made = nullptr;
    // The conditions run from left to right and stop at the first failure. The context must be set
    // up for key generation before size and exponent can be set on it. BN_new gives zero, so
    // without an exponent asked for it is set to 65537.
    if (!ctx || !e || (!asked.Length() && BN_set_word(e.get(), RSA_F4) != 1) ||
        EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &made) <= 0)
        return CKR_FUNCTION_FAILED;
    OsslPkey key(made);

    // kNames and kTypes run in step: entry i of one is stored under entry i of the other. The
    // public key below also takes the modulus from index 0 and the exponent from index 2, so a new
    // order must be carried through in all three places.
    static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_D,
                                         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    static const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_MODULUS,    CKA_PRIVATE_EXPONENT, CKA_PUBLIC_EXPONENT,
                                               CKA_PRIME_1,    CKA_PRIME_2,          CKA_EXPONENT_1,
                                               CKA_EXPONENT_2, CKA_COEFFICIENT};
    CBinString values[8];
    for (size_t i = 0; i < 8; ++i)
        if (!ReadComponent(key.get(), kNames[i], values[i]))
            return CKR_FUNCTION_FAILED;

    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE rsa = CKK_RSA;
    const CK_BBOOL local = CK_TRUE;
    const CK_BBOOL alwaysSensitive = privateKey->GetAttributeBool(CKA_SENSITIVE, false) ? CK_TRUE : CK_FALSE;
    const CK_BBOOL neverExtractable =
        privateKey->GetAttributeBool(CKA_EXTRACTABLE, true) ? CK_FALSE : CK_TRUE;
    // Thirteen entries: class and key type, eight components and three flags. The array must grow
    // with any attribute added below.
    CK_ATTRIBUTE priv[13] = {TemplateEntry(CKA_CLASS, &privateClass, sizeof privateClass),
                             TemplateEntry(CKA_KEY_TYPE, &rsa, sizeof rsa)};
    CK_ULONG count = 2;
    for (size_t i = 0; i < 8; ++i)
        priv[count++] = TemplateEntry(kTypes[i], Bytes(values[i]), values[i].Length());
    priv[count++] = TemplateEntry(CKA_LOCAL, &local, 1);
    priv[count++] = TemplateEntry(CKA_ALWAYS_SENSITIVE, &alwaysSensitive, 1);
    priv[count++] = TemplateEntry(CKA_NEVER_EXTRACTABLE, &neverExtractable, 1);
    CK_RV rv = privateKey->SetAttributeValue(priv, count, false, false);
    if (rv != CKR_OK)
        return rv;

    // The public key tells the exponent that was really used.
    const CK_ATTRIBUTE pub[] = {TemplateEntry(CKA_CLASS, &publicClass, sizeof publicClass),
                                TemplateEntry(CKA_KEY_TYPE, &rsa, sizeof rsa),
                                TemplateEntry(CKA_MODULUS, Bytes(values[0]), values[0].Length()),
                                TemplateEntry(CKA_LOCAL, &local, 1),
                                TemplateEntry(CKA_PUBLIC_EXPONENT, Bytes(values[2]), values[2].Length())};
    return publicKey->SetAttributeValue(pub, sizeof pub / sizeof pub[0], false, false);
}

// Gives the exponent as stored in the object, or an empty string when there is none, which
// GenerateKeyPair takes as the wish for 65537.
CBinString COsslKeyPairGenRSA::AskedExponent(CPkcs11Object* publicKey)
{
    CK_ATTRIBUTE a{CKA_PUBLIC_EXPONENT, nullptr, 0};
    if (!publicKey || publicKey->GetAttributeValueRef(&a, 1) != CKR_OK || !a.pValue || a.ulValueLen == 0)
        return CBinString();
    return CBinString(static_cast<const unsigned char*>(a.pValue), a.ulValueLen);
}

// ---- the card token's software list ---------------------------------------------

CMechanism* CreateOsslMechanism(CK_MECHANISM_TYPE type)
{
    // Returns a new object that the caller owns, or null for a type not listed. For key generators
    // and ciphers the numbers are the reported minimum and maximum size, then the shortest and
    // longest key in bytes.
    switch (type)
    {
    case CKM_RC2_KEY_GEN:
        // The last 0 means no default length, so the template must give one from 1 to 128 bytes;
        // 128 bytes are the 1024 bits reported as maximum.
        return new COsslKeyGen(type, CKK_RC2, 8, 1024, 1, 128, 0, nullptr);
    case CKM_RC2_ECB:
        return new COsslCipher(type, CKK_RC2, 1, 1024, 1, 128, OsslCipherRef("RC2-ECB"), false);
    case CKM_RC2_CBC:
        return new COsslCipher(type, CKK_RC2, 1, 1024, 1, 128, OsslCipherRef("RC2-CBC"), false);
    case CKM_RC2_CBC_PAD:
        return new COsslCipher(type, CKK_RC2, 1, 1024, 1, 128, OsslCipherRef("RC2-CBC"), true);
    case CKM_RC4_KEY_GEN:
        return new COsslKeyGen(type, CKK_RC4, 8, 2048, 1, 256, 0, nullptr);
    case CKM_RC4:
        return new COsslCipher(type, CKK_RC4, 8, 2048, 1, 256, OsslCipherRef("RC4"), false);
    case CKM_DES_KEY_GEN:
        // The default length of 8 fixes the key's length, as 16 and 24 do for the two types below;
        // the size limits are reported as 0.
        return new COsslKeyGen(type, CKK_DES, 0, 0, 8, 8, 8, nullptr);
    case CKM_DES2_KEY_GEN:
        return new COsslKeyGen(type, CKK_DES2, 0, 0, 16, 16, 16, nullptr);
    case CKM_DES3_KEY_GEN:
        return new COsslKeyGen(type, CKK_DES3, 0, 0, 24, 24, 24, nullptr);
    case CKM_DES_CBC_PAD:
        return new COsslCipher(type, CKK_DES, 0, 0, 8, 8, OsslCipherRef("DES-CBC"), true);
    case CKM_DES3_CBC_PAD:
        // The lower bound of 16 belongs to two-key values; Init has already extended these to 24
        // bytes when it compares the length.
        return new COsslCipher(type, CKK_DES3, 0, 0, 16, 24, OsslCipherRef("DES-EDE3-CBC"), true);
    case CKM_MD5:
        return new COsslAllPurpose(type, OsslMd5());
    case CKM_SHA_1:
        return new COsslAllPurpose(type, OsslSha1());
    case CKM_SHA224:
        return new COsslAllPurpose(type, OsslSha224());
    case CKM_SHA256:
        return new COsslAllPurpose(type, OsslSha256());
    case CKM_SHA384:
        return new COsslAllPurpose(type, OsslSha384());
    case CKM_SHA512:
        return new COsslAllPurpose(type, OsslSha512());
    case CKM_RIPEMD160:
        return new COsslAllPurpose(type, OsslRipemd160());
    default:
        return nullptr;
    }
}
