/*
 * Runs RSA, DES and key-pair mechanisms on the card for keys stored there; for other keys,
 * signing, decryption, DES and generation go to the OpenSSL base classes. A card operation takes a
 * lock, makes sure the key's entry is still there, sends the command and turns the card's last
 * status word into a PKCS#11 code. Signatures and plaintexts the card has given stay in the
 * mechanism until a large enough buffer takes them, so that a retry does not use the card again.
 * Padding that a card command cannot produce is built here and goes through the card's raw
 * operation.
 */
#include "CardMech.h"

#include "CardCapabilities.h"
#include "CardKeyFiles.h"
#include "OSLayer.h"
#include "OsslDigestMethod.h"
#include "OsslRipemd160Rsa9796Dinsig.h"
#include "Pkcs11Object.h"
#include "Prynn23Smartcard.h"
#include "SmartcardLock.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C"
{
    // A listener has to create its events under exactly these names: Pulse only opens an existing
    // event, so a changed spelling silences the notice without an error.
    const char* const MORVANE_KEYGEN_BEGIN_EVENT = "Morvane-EVENT-KEYGEN-BEGIN";
    const char* const MORVANE_KEYGEN_END_EVENT = "Morvane-EVENT-KEYGEN-END";
}

namespace
{
// The ISO 7816 status word for a wrong length.
const unsigned short kWrongLength = 0x6700;
// Two leading bytes, at least eight bytes of padding and a zero separator: a 256-byte modulus
// leaves 245 bytes for data.
const size_t kPkcs1Overhead = 11;
const size_t kDesBlock = 8;
const size_t kDinsigHash = 20;

CBinString Bytes(const CK_BYTE* p, CK_ULONG n)
{
    // A null pointer or a zero count gives the empty string, so no length is ever applied to a
    // null pointer.
    return p != nullptr && n != 0 ? CBinString(p, n) : CBinString();
}

bool OnCard(const CPkcs11Object* key)
{
    return key != nullptr && key->IsStoredOnToken();
}

// The value of the attribute, empty when the object lacks it.
CK_RV ReadAttribute(CPkcs11Object* key, CK_ATTRIBUTE_TYPE type, CBinString& value)
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    const CK_RV rv = key->GetAttributeValueRef(&a, 1);
    if (rv != CKR_OK)
        return rv;
    value = Bytes(static_cast<const CK_BYTE*>(a.pValue), a.ulValueLen);
    return CKR_OK;
}

CIntrusivePtr<CCardCapabilities> Capabilities(const CardMech::CardAccess& access)
{
    return access.card ? access.card->GetCapabilities() : CIntrusivePtr<CCardCapabilities>();
}

// What the card's capabilities say, false without a card.
template <class Ask> bool CardSays(const CardMech::CardAccess& access, Ask ask)
{
    const CIntrusivePtr<CCardCapabilities> caps = Capabilities(access);
    return caps && ask(*caps);
}

// A card lock as the mechanisms take it: not for update unless asked, the PIN re-verified.
class CMechLock : public TarskCard::CSmartcardLock
{
  public:
    CMechLock(const CardMech::CardAccess& access, bool forUpdate)
        : CSmartcardLock(access.card, forUpdate, access.exclusive, false, access.authenticator)
    {
    }
};

// Inside the operation's lock: the key's entry is still the card's (another process may have
// deleted it and had the card give its reference to a new key).
CK_RV KeyStillThere(const CardMech::CardAccess& access, const CPkcs11Object* key)
{
    // Without a callback or a key there is nothing to ask, and the key counts as present.
    return access.keyStillThere && key ? access.keyStillThere(*key) : CKR_OK;
}

enum class Opened
{
    Yes,
    No,
    Unknown, // not a block this library can tell from a signature of another key
};

// Whether the signature, opened with the key object's public half, is the PKCS#1 v1.5 signature
// block whose last bytes are tail. A key that another process replaced at the same reference opens
// to noise.
Opened OpensTo(CPkcs11Object* key, const CBinString& signature, const CBinString& tail)
{
    // The return codes can be ignored: a failed read leaves the string empty, and that gives
    // Unknown just below.
    CBinString modulus, exponent;
    ReadAttribute(key, CKA_MODULUS, modulus);
    ReadAttribute(key, CKA_PUBLIC_EXPONENT, exponent);
    if (modulus.Length() == 0 || exponent.Length() == 0)
        return Opened::Unknown;
    // A card may leave out a signature's leading zero bytes: only a longer one is not the key's.
    if (signature.Length() > modulus.Length())
        return Opened::No;
    struct Free
    {
        void operator()(BIGNUM* bn) const { BN_free(bn); }
        void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
    };
    // The numbers are held by smart pointers, so each of the returns below frees them.
    const auto bn = [](const CBinString& b)
    { return std::unique_ptr<BIGNUM, Free>(BN_bin2bn(b, static_cast<int>(b.Length()), nullptr)); };
    const auto n = bn(modulus), e = bn(exponent), s = bn(signature);
    std::unique_ptr<BIGNUM, Free> m(BN_new());
    std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
    if (!n || !e || !s || !m || !ctx || BN_is_zero(n.get()))
        return Opened::Unknown;
    // A signature is a number below its key's modulus. The exponentiation would silently reduce a
    // larger one, so it has to be refused before that.
    if (BN_cmp(s.get(), n.get()) >= 0)
        return Opened::No;
    std::vector<unsigned char> block(modulus.Length());
    // BN_bn2binpad keeps the leading zero bytes, without which block[0] and block[1] would not
    // line up with the 00 01 of the padding.
    if (!BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) ||
        BN_bn2binpad(m.get(), block.data(), static_cast<int>(block.size())) != static_cast<int>(block.size()))
        return Opened::Unknown;
    // The tail is the digest or the caller's whole data. A DigestInfo ends in its digest, so
    // comparing the end needs no knowledge of the hash algorithm.
    if (tail.Length() > block.size() ||
        std::memcmp(block.data() + block.size() - tail.Length(), tail, tail.Length()) != 0)
        return Opened::No;
    // 00 01, at least eight FF, 00, then the DigestInfo or data that ends in tail.
    size_t i = 2;
    // Eight FF bytes fill positions 2 to 9 and leave i at 10, the least the test below accepts.
    // Its last condition makes sure that the tail lies wholly behind the separator and does not
    // reach back into the padding.
    while (i < block.size() && block[i] == 0xFF)
        ++i;
    return block.size() >= kPkcs1Overhead && block[0] == 0x00 && block[1] == 0x01 && i >= 10 &&
                   i < block.size() && block[i] == 0x00 && block.size() - i - 1 >= tail.Length()
               ? Opened::Yes
               : Opened::No;
}

// Asking may take a command (the applet's capability query): under a lock of its own.
bool CardHasPublicKeyOperations(const CardMech::CardAccess& access)
{
    CMechLock lock(access, false);
    return lock.OK() && CardSays(access, [](CCardCapabilities& c) { return c.HasPublicKeyOperations(); });
}

// This operation's answer decides: an older status word must not.
void ForgetLastStatusWord(const CardMech::CardAccess& access)
{
    // The card must be set: callers test it before they come here. The word becomes 0, which none
    // of the status tests below takes for a known refusal.
    const CIntrusivePtr<CTransportAPDU> transport = access.card->GetTransport();
    if (transport && transport->GetLastResult())
        transport->GetLastResult()->SetStatusWord(0);
}

// A private-key operation the card did not do, by what its last answer says: a PIN entry on the
// way that was cancelled, refused for its length or found blocked answers as such.
CK_RV NotDone(const CardMech::CardAccess& access)
{
    const CIntrusivePtr<CTransportAPDU> transport = access.card->GetTransport();
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    if (!last)
        return CKR_DEVICE_ERROR;
    // Looked at before the status word, because a cancel reported by PC/SC comes from the reader
    // layer and not from the card.
    if (last->GetPcscCode() == static_cast<unsigned long>(SCARD_E_CANCELLED))
        return CKR_FUNCTION_CANCELED;
    // 0x63C0 says that no tries are left and so counts as locked, like 0x6983. A word such as
    // 0x63C2, with two tries left, falls to the default and gives CKR_DEVICE_ERROR.
    switch (last->GetStatusWord())
    {
    case 0x6401:
        return CKR_FUNCTION_CANCELED;
    case 0x6403:
        return CKR_PIN_LEN_RANGE;
    case 0x63C0:
    case 0x6983:
        return CKR_PIN_LOCKED;
    default:
        return CKR_DEVICE_ERROR;
    }
}

// A decryption or unwrap the card refused: a cryptogram that opens to no valid block, or one
// of the wrong length, is the caller's data and says so; anything else is as NotDone has it.
CK_RV DecryptionNotDone(const CardMech::CardAccess& access)
{
    const CIntrusivePtr<CTransportAPDU> transport = access.card->GetTransport();
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    // With no last answer the value is 0, which goes on to NotDone and ends as CKR_DEVICE_ERROR.
    switch (last ? last->GetStatusWord() : 0)
    {
    case 0x6A80:
    case 0x6984:
        return CKR_ENCRYPTED_DATA_INVALID;
    case kWrongLength:
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    default:
        return NotDone(access);
    }
}

// A card may leave out a result's leading zero bytes: back to the modulus length k. False for a
// result that cannot be the key's (empty or longer than the modulus).
bool FitToModulus(CBinString& result, size_t k)
{
    if (result.Length() == 0 || result.Length() > k)
        return false;
    if (result.Length() < k)
    {
        // A result of 255 bytes under a 256-byte modulus gets one zero byte in front. The short
        // string is wiped before it is replaced because it may hold a plaintext.
        CBinString padded;
        padded.Pad(k - result.Length(), 0x00);
        padded += result;
        result.Wipe(result.Length(), 0x00);
        result = padded;
    }
    return true;
}

// The T of a PKCS #1 v1.5 type-1 block 00 01 FF.. 00 T with at least eight FF and some T: the card's
// PKCS #1 signature of T pads it back into exactly that block.
bool Type1Payload(const CBinString& block, CBinString& payload)
{
    // For a 128-byte block that ends in a 51-byte DigestInfo, the FF bytes fill positions 2 to 75,
    // i stops at 76 on the zero, and the payload is the 51 bytes from 77 on. The length test asks
    // for at least 12 bytes, so that one byte of payload can remain.
    if (block.Length() <= kPkcs1Overhead || block[0] != 0x00 || block[1] != 0x01)
        return false;
    size_t i = 2;
    while (i < block.Length() && block[i] == 0xFF)
        ++i;
    if (i < 10 || i + 1 >= block.Length() || block[i] != 0x00)
        return false;
    payload = block.SubStr(i + 1);
    return true;
}

// The SHA hashes OAEP takes; 0 for any other.
size_t HashLength(CK_MECHANISM_TYPE hashAlg)
{
    if (hashAlg != CKM_SHA_1 && hashAlg != CKM_SHA224 && hashAlg != CKM_SHA256 && hashAlg != CKM_SHA384 &&
        hashAlg != CKM_SHA512)
        return 0;
    const OsslDigestMethod* md = OsslDigestByMechanism(hashAlg);
    return md ? md->size : 0;
}
} // namespace

// Fills out with hashes of the seed followed by a four-byte big-endian counter and cuts the last
// one to fit: 223 bytes with SHA-256 take seven rounds, six of 32 bytes and one of 31. Answers 0
// on success and -1 for an unknown MGF, a null buffer with a length, or a failed hash; after -1
// the output may be partly written and must not be used.
int MGF1(const CBinString& seed, unsigned char* out, size_t length, CK_RSA_PKCS_MGF_TYPE mgf)
{
    const OsslDigestMethod* md = OsslDigestByMgf(mgf);
    if (md == nullptr || (out == nullptr && length != 0))
        return -1;
    unsigned char hash[64];
    size_t done = 0;
    for (uint32_t counter = 0; done < length; ++counter)
    {
        const unsigned char c[4] = {
            static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
            static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
        const CBinString input = seed + CBinString(c, 4);
        if (md->size > sizeof hash || !OsslDigestOnce(md, input, input.Length(), hash))
            return -1;
        const size_t n = length - done < md->size ? length - done : md->size;
        std::memcpy(out + done, hash, n);
        done += n;
    }
    OPENSSL_cleanse(hash, sizeof hash);
    return 0;
}

// The 0 for any other hash carries meaning: EncodePss refuses such a hash, and OwnPssHash never
// finds an MGF of 0 equal to a real one.
CK_RSA_PKCS_MGF_TYPE Mgf1Of(CK_MECHANISM_TYPE hashMechanism)
{
    switch (hashMechanism)
    {
    case CKM_SHA_1:
        return CKG_MGF1_SHA1;
    case CKM_SHA224:
        return CKG_MGF1_SHA224;
    case CKM_SHA256:
        return CKG_MGF1_SHA256;
    case CKM_SHA384:
        return CKG_MGF1_SHA384;
    case CKM_SHA512:
        return CKG_MGF1_SHA512;
    default:
        return 0;
    }
}

// Builds the whole PSS block for a raw private-key operation from a finished digest. The block is
// as long as the modulus without its leading zero bytes. It is assigned only after the last step
// that can fail, so a false answer leaves the caller's block as it was.
bool EncodePss(const CBinString& modulus, const CBinString& mHash, CK_MECHANISM_TYPE hashMechanism,
               CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG saltLength, CBinString& block)
{
    const OsslDigestMethod* md = Mgf1Of(hashMechanism) != 0 ? OsslDigestByMechanism(hashMechanism) : nullptr;
    if (md == nullptr || OsslDigestByMgf(mgf) == nullptr || mHash.Length() != md->size)
        return false;
    // Leading zero bytes are no part of the modulus's size: counting them would give a block too
    // long for the key.
    size_t lead = 0;
    while (lead < modulus.Length() && modulus[lead] == 0)
        ++lead;
    // Refuses an empty or all-zero modulus, and with that guarantees the loop below a nonzero top
    // byte; with a zero byte it would never end.
    if (lead == modulus.Length())
        return false;
    size_t modBits = 8 * (modulus.Length() - lead);
    // Takes off one bit for each leading zero bit of the top byte. A 256-byte modulus that starts
    // with 0x80 or more has 2048 bits; 257 bytes that start with 0x01 have 2056 - 7 = 2049.
    for (unsigned char top = modulus[lead]; (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1))
        --modBits;
    const size_t k = modulus.Length() - lead;
    // The encoded message has one bit less than the modulus, which keeps its value below it. For
    // 2048 bits that is 2047 bits in 256 bytes; with SHA-256 the salt may then have at most 256 -
    // 32 - 2 = 222 bytes.
    const size_t emBits = modBits - 1;
    const size_t emLen = (emBits + 7) / 8;
    const size_t hLen = md->size;
    // Compared without a sum that a huge salt length would wrap.
    if (emLen < hLen + 2 || saltLength > emLen - hLen - 2)
        return false;

    CBinString salt;
    // A salt length of 0 is valid and asks for no random bytes.
    if (saltLength != 0 && OSGenerateRandom(salt.SetLength(saltLength), saltLength) != CKR_OK)
        return false;
    CBinString mPrime;
    mPrime.Pad(8, 0x00);
    mPrime += mHash + salt;
    CBinString h;
    if (!OsslDigestOnce(md, mPrime, mPrime.Length(), h.SetLength(hLen)))
        return false;
    // With emLen 256, SHA-256 and a 32-byte salt, dbLen is 223: 190 zero bytes, the 0x01 and the
    // salt. The 32-byte hash and the closing 0xBC bring it to 256. The check above keeps the count
    // of zero bytes from going below 0.
    const size_t dbLen = emLen - hLen - 1;
    CBinString db;
    db.Pad(dbLen - saltLength - 1, 0x00);
    db += UCharToBin(0x01) + salt;
    CBinString mask;
    if (MGF1(h, mask.SetLength(dbLen), dbLen, mgf) != 0)
        return false;
    CBinString masked = db ^ mask;
    // Clears the bits above emBits. With 2047 bits in 256 bytes the shift is 1 and the mask 0x7F,
    // so the top bit is off; with 2048 bits in 256 bytes the mask is 0xFF and nothing changes.
    masked.SetLength(dbLen)[0] &= static_cast<unsigned char>(0xFF >> (8 * emLen - emBits));
    block.Clear();
    // Happens when the modulus has one bit more than a whole number of bytes: 2049 bits give k =
    // 257 but emLen = 256, and one zero byte goes in front.
    if (emLen < k)
        block.Pad(k - emLen, 0x00);
    block += masked + h + UCharToBin(0xBC);
    return true;
}

CKeyGenNotifier::~CKeyGenNotifier()
{
    // Sent from the destructor so that the end is announced on each way out of the scope, a failed
    // generation included.
    Pulse(MORVANE_KEYGEN_END_EVENT);
}

void CKeyGenNotifier::Pulse(const char* name)
{
    OSEVENT event = nullptr;
    // No event of that name means that nobody is listening, which is no error for the key
    // generation.
    if (OSOpenGlobalEvent(&event, name) != CKR_OK || event == nullptr)
        return;
    OSPulseEvent(event);
    OSDestroyEvent(event);
}

namespace CardMech
{
// ---- CAllPurposeRsa ----

CAllPurposeRsa::CAllPurposeRsa(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest, CK_ULONG minKeySize,
                               CK_ULONG maxKeySize, const CardAccess& access)
    : COsslAllPurpose(type, digest, minKeySize, maxKeySize, FlagsOf(type, digest)), m_access(access)
{
}

CAllPurposeRsa::~CAllPurposeRsa()
{
    // A signature or plaintext that was never fetched may still be here.
    m_kept.Wipe(m_kept.Length(), 0x00);
}

CK_FLAGS CAllPurposeRsa::FlagsOf(CK_MECHANISM_TYPE type, const OsslDigestMethod* digest)
{
    // The tests go from the special to the general. A mechanism with a digest, or plain PSS, signs
    // and verifies only; were it to fall through to the last return, it would also be offered for
    // encryption and wrapping.
    if (digest != nullptr || type == CKM_RSA_PKCS_PSS)
        return CKF_HW | CKF_SIGN | CKF_VERIFY;
    // The card signs what it holds: there is nothing to give it, or to check, but the signature.
    if (type >= CKM_RSA_PKCS_NODATA && type <= CKM_RIPEMD160_RSA_PKCS_NODATA)
        return CKF_HW | CKF_SIGN;
    if (type == CKM_RSA_PKCS_OAEP)
        return CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
    return CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP | CKF_SIGN | CKF_SIGN_RECOVER |
           CKF_VERIFY | CKF_VERIFY_RECOVER;
}

CMechanism* CAllPurposeRsa::Clone() const
{
    // The clone gets the configuration and the card access, but no kept result: that belongs to
    // the operation that produced it.
    CAllPurposeRsa* clone =
        new CAllPurposeRsa(GetType(), GetMD(), m_info.ulMinKeySize, m_info.ulMaxKeySize, m_access);
    // The constructor derives the flags from the type again, so those taken away by Withhold must
    // be copied over, or the clone would offer them once more.
    clone->m_info.flags = m_info.flags;
    return clone;
}

void CAllPurposeRsa::Withhold(CK_FLAGS flags)
{
    // Takes functions out of what the mechanism offers; it only clears bits and cannot add any.
    m_info.flags &= ~flags;
}

bool CAllPurposeRsa::LastAnswerWrongLength() const
{
    // Means something only after ForgetLastStatusWord and a command of this operation: otherwise
    // the word may be that of an earlier command. The card must be set.
    const CIntrusivePtr<CTransportAPDU> transport = m_access.card->GetTransport();
    return transport && transport->GetLastResult() &&
           transport->GetLastResult()->GetStatusWord() == kWrongLength;
}

// Tells whether the PSS block must be built here: the hash mechanism when the MGF is not the one
// of that hash, else 0. SHA-256 with CKG_MGF1_SHA1 gives CKM_SHA256, and SHA-256 with
// CKG_MGF1_SHA256 gives 0. The hash comes from the mechanism itself where it has one, and from the
// parameters for plain PSS.
CK_MECHANISM_TYPE CAllPurposeRsa::OwnPssHash() const
{
    if (!HasPssParams())
        return 0;
    const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
    const CK_MECHANISM_TYPE hash = GetMD() ? GetMD()->mechanism : pss.hashAlg;
    return pss.mgf != Mgf1Of(hash) ? hash : 0;
}

CK_RV CAllPurposeRsa::SignInit()
{
    // The base class goes first and its refusal stands. What follows concerns only signing with a
    // card key, so that an impossible parameter is refused here and not after the data has been
    // hashed.
    const CK_RV rv = COsslAllPurpose::SignInit();
    if (rv != CKR_OK || !OnCard(m_authenticationKey) || !m_access.card || !IsSignOperation())
        return rv;
    // The card's PSS commands take the MGF of the hash; another one needs the raw operation.
    if (OwnPssHash() && !CardSays(m_access, [](CCardCapabilities& c) { return c.HasRawCipher(); }))
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

bool CAllPurposeRsa::SignPssBlock(const CBinString& hash, CBinString& signature)
{
    const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
    CBinString modulus, block;
    ReadAttribute(m_authenticationKey, CKA_MODULUS, modulus);
    if (!EncodePss(modulus, hash, OwnPssHash(), pss.mgf, pss.sLen, block))
        return false;
    // The raw private-key operation is the same for signing and decrypting, which is why a call
    // named for decryption makes the signature.
    return m_access.card->RSARawDecrypt(m_authenticationKey->GetTokenRef_KID(), block, signature);
}

CK_RV CAllPurposeRsa::SignDigest(const CBinString& digest, CBinString& signature)
{
    Prynn23Card::CPrynn23Smartcard* card = m_access.card;
    const unsigned char ref = m_authenticationKey->GetTokenRef_KID();
    const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
    // Has to come before the switch: the card's PSS commands below are told the salt length but no
    // MGF, and would sign with the MGF of the hash.
    if (OwnPssHash())
        return SignPssBlock(digest, signature) ? CKR_OK : CKR_DEVICE_ERROR;
    bool ok = false;
    // NotDone reads the status word at the end, so one left by an earlier command has to go first.
    ForgetLastStatusWord(m_access);
    switch (GetType())
    {
    case CKM_MD5_RSA_PKCS:
        ok = card->SignMD5PKCS(ref, digest, signature);
        break;
    case CKM_SHA1_RSA_PKCS:
        ok = card->SignSHA1PKCS(ref, digest, signature);
        break;
    case CKM_SHA224_RSA_PKCS:
        ok = card->SignSHA224PKCS(ref, digest, signature);
        break;
    case CKM_SHA256_RSA_PKCS:
        ok = card->SignSHA256PKCS(ref, digest, signature);
        break;
    case CKM_SHA384_RSA_PKCS:
        ok = card->SignSHA384PKCS(ref, digest, signature);
        break;
    case CKM_SHA512_RSA_PKCS:
        ok = card->SignSHA512PKCS(ref, digest, signature);
        break;
    case CKM_RIPEMD160_RSA_PKCS:
        ok = card->SignRIPEMD160PKCS(ref, digest, signature);
        break;
    case CKM_SHA1_RSA_PKCS_PSS:
        ok = card->SignSHA1PSS(ref, digest, signature, pss.sLen);
        break;
    case CKM_SHA224_RSA_PKCS_PSS:
        ok = card->SignSHA224PSS(ref, digest, signature, pss.sLen);
        break;
    case CKM_SHA256_RSA_PKCS_PSS:
        ok = card->SignSHA256PSS(ref, digest, signature, pss.sLen);
        break;
    case CKM_SHA384_RSA_PKCS_PSS:
        ok = card->SignSHA384PSS(ref, digest, signature, pss.sLen);
        break;
    case CKM_SHA512_RSA_PKCS_PSS:
        ok = card->SignSHA512PSS(ref, digest, signature, pss.sLen);
        break;
    case CKM_RIPEMD160_RSA_9796_DINSIG:
        ok = card->SignRIPEMD160ISO9796DINSIG(ref, digest, signature);
        break;
    default:
        return CKR_DEVICE_ERROR;
    }
    return ok ? CKR_OK : NotDone(m_access);
}

// Sends the one command that fits the mechanism type. The caller holds the card lock and has
// tested the card pointer. With digested set, data is the finished digest and SignDigest takes
// over; otherwise it is the caller's data as given.
CK_RV CAllPurposeRsa::SignOnCard(const CBinString& data, CBinString& signature, bool digested)
{
    Prynn23Card::CPrynn23Smartcard* card = m_access.card;
    const unsigned char ref = m_authenticationKey->GetTokenRef_KID();
    if (digested)
        return SignDigest(data, signature);
    // Only these two read the card's answer for a wrong length.
    bool lengthMatters = false;
    bool ok = false;
    ForgetLastStatusWord(m_access);
    switch (GetType())
    {
    case CKM_RSA_PKCS:
        lengthMatters = true;
        ok = card->SignPKCS(ref, data, signature);
        break;
    case CKM_RSA_X_509:
    {
        CBinString modulus;
        ReadAttribute(m_authenticationKey, CKA_MODULUS, modulus);
        // Without a modulus the largest signature of the mechanism stands in for its length; the
        // comparison with the modulus below is then skipped.
        const size_t size = modulus.Length() ? modulus.Length() : MaxSignatureLength();
        if (data.Length() > size)
            return CKR_DATA_LEN_RANGE;
        // The data is a number, so it is filled up on the left: 100 bytes under a 256-byte modulus
        // get 156 zero bytes in front and keep their value.
        CBinString block;
        block.Pad(size - data.Length(), 0x00);
        block += data;
        if (CardSays(m_access, [](CCardCapabilities& c) { return c.HasRawCipher(); }))
        {
            // The value must be below the modulus. Both strings have the same length and start
            // with the highest byte, so memcmp orders them as numbers.
            if (modulus.Length() == size && std::memcmp(block, modulus, size) >= 0)
                return CKR_DATA_INVALID;
            ok = card->SignRaw(ref, block, signature);
            break;
        }
        // A block that opens as ISO 9796 with exactly 20 bytes of hash goes to the card's own
        // command for that scheme, which is given only the hash.
        unsigned char hash[kDinsigHash];
        if (RSA_padding_check_9796dsig(hash, sizeof hash, block, static_cast<int>(block.Length()),
                                       static_cast<int>(size)) == static_cast<int>(kDinsigHash))
        {
            ok = card->SignRIPEMD160ISO9796DINSIG(ref, CBinString(hash, kDinsigHash), signature);
            break;
        }
        // Without a raw private-key operation only a type-1 block has its raw signature from the
        // card: any other block would come back signed as something else.
        CBinString payload;
        if (!Type1Payload(block, payload))
            return CKR_DATA_INVALID;
        lengthMatters = true;
        ok = card->SignPKCS(ref, payload, signature);
        break;
    }
    case CKM_RSA_PKCS_PSS:
    {
        const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
        lengthMatters = true;
        // Both ways start from the finished digest: either the block is built here and signed raw,
        // or the card pads it with the given hash and salt length.
        ok = OwnPssHash() ? SignPssBlock(data, signature)
                          : card->SignPSS(ref, data, signature, pss.hashAlg, pss.sLen);
        break;
    }
    case CKM_RSA_PKCS_NODATA:
        ok = card->SignRawPKCSNoData(ref, signature);
        break;
    case CKM_SHA1_RSA_PKCS_NODATA:
        ok = card->SignSHA1PKCSNoData(ref, signature);
        break;
    case CKM_SHA224_RSA_PKCS_NODATA:
        ok = card->SignSHA224PKCSNoData(ref, signature);
        break;
    case CKM_SHA256_RSA_PKCS_NODATA:
        ok = card->SignSHA256PKCSNoData(ref, signature);
        break;
    case CKM_SHA384_RSA_PKCS_NODATA:
        ok = card->SignSHA384PKCSNoData(ref, signature);
        break;
    case CKM_SHA512_RSA_PKCS_NODATA:
        ok = card->SignSHA512PKCSNoData(ref, signature);
        break;
    case CKM_RIPEMD160_RSA_PKCS_NODATA:
        ok = card->SignRIPEMD160PKCSNoData(ref, signature);
        break;
    default:
        return CKR_DEVICE_ERROR;
    }
    if (ok)
        return CKR_OK;
    // A wrong length is the caller's fault only for the commands that were sent the caller's data;
    // for the others it goes through NotDone like any refusal.
    return lengthMatters && LastAnswerWrongLength() ? CKR_DATA_LEN_RANGE : NotDone(m_access);
}

CK_RV CAllPurposeRsa::Sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                           CK_ULONG_PTR pulSignatureLen)
{
    // A key in memory is signed with by the base class. From here on the key and the card are
    // known to be there, which the helpers below rely on.
    if (!OnCard(m_authenticationKey) || !m_access.card)
        return COsslAllPurpose::Sign(pData, ulDataLen, pSignature, pulSignatureLen);
    if (!pulSignatureLen)
        return CKR_ARGUMENTS_BAD;
    // A signature the card gave to a call whose buffer was too short waits here for the retry.
    if (m_haveKept)
        return DeliverKept(pSignature, pulSignatureLen);
    CBinString modulus;
    // k is the modulus length, or the largest signature length when the object has no modulus;
    // modulus stays empty in that case, which is how the two are told apart below.
    const size_t k = ResultLength(m_authenticationKey, modulus);
    // Sizes are answered without the card where the modulus tells them.
    if (!pSignature || (modulus.Length() && *pulSignatureLen < k))
    {
        *pulSignatureLen = k;
        return pSignature ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    CBinString data = Bytes(pData, ulDataLen);
    const bool digested = GetMD() != nullptr;
    // Plain PSS is given the finished digest, so with SHA-256 the data must have exactly 32 bytes.
    if (GetType() == CKM_RSA_PKCS_PSS && data.Length() != HashLength(PssParams().hashAlg))
        return CKR_DATA_LEN_RANGE;
    // The digest is finished only after the size checks, because it cannot be continued
    // afterwards: a call with a short buffer must leave it running.
    if (digested && FinishDigest(pData, ulDataLen, data) != CKR_OK)
        return CKR_DEVICE_ERROR;
    // The result goes through the kept copy even when the buffer seems large enough, so a buffer
    // that proves too short does not cost a second signature.
    return SignAndKeep(data, digested, modulus.Length() != 0, k, pSignature, pulSignatureLen);
}

// The common end of Sign and SignFinal: lock, sign, check, keep. The order matters: a signature
// reaches Keep, and so the caller, only after the checks have passed, and all of them run under
// the lock the signature was made in.
CK_RV CAllPurposeRsa::SignAndKeep(const CBinString& data, bool digested, bool modulusKnown, size_t k,
                                  CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    CMechLock lock(m_access, false);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    // Decides when the key's presence is checked. A signature that can be opened proves its key
    // afterwards; for the others the entry has to be checked before the card signs.
    const bool opens = CanOpen(digested);
    if (!opens)
        if (const CK_RV gone = KeyStillThere(m_access, m_authenticationKey))
            return gone;
    CBinString signature;
    const CK_RV rv = SignOnCard(data, signature, digested);
    if (rv != CKR_OK)
        return rv;
    // Comes before KeptKeySigned so that the signature already has its full length there. Without
    // a modulus there is no length to complete it to.
    if (modulusKnown)
        if (const CK_RV refused = Completed(signature, data, digested, opens, k))
            return refused;
    if (opens)
        if (const CK_RV refused = KeptKeySigned(signature, data))
            return refused;
    return Keep(signature, pSignature, pulSignatureLen);
}

// Covers the mechanisms whose signature opens to a PKCS #1 v1.5 block ending in the data
// SignOnCard was given. PSS, ISO 9796 and raw signatures have another form, and for the no-data
// mechanisms the signed value is not known here.
bool CAllPurposeRsa::CanOpen(bool digested) const
{
    switch (GetType())
    {
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
    case CKM_RIPEMD160_RSA_PKCS:
        return digested;
    case CKM_RSA_PKCS:
        return !digested;
    default:
        return false;
    }
}

CK_RV CAllPurposeRsa::KeptKeySigned(const CBinString& signature, const CBinString& data)
{
    // The key this handle was loaded with signed, when its public half opens the signature: that
    // replaces reading the key directory again before every signature (two commands). Anything
    // else is looked into under the same lock, and the signature never leaves.
    const Opened opened = OpensTo(m_authenticationKey, signature, data);
    if (opened == Opened::Yes)
        return CKR_OK;
    // The presence check comes first because it gives the more exact answer: a key deleted by
    // another process is reported as gone and not as a device error.
    if (const CK_RV gone = KeyStillThere(m_access, m_authenticationKey))
        return gone;
    // Unknown is accepted because the entry has just been found and nothing speaks against the
    // signature; No means that another key has signed.
    return opened == Opened::Unknown ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CAllPurposeRsa::Completed(CBinString& signature, const CBinString& data, bool digested, bool opens,
                                size_t k)
{
    if (signature.Length() == k)
        return CKR_OK;
    if (!FitToModulus(signature, k))
        return CKR_DEVICE_ERROR;
    // Opening the PKCS #1 block checks it afterwards; the card's stored data cannot be checked.
    if (opens || (GetType() >= CKM_RSA_PKCS_NODATA && GetType() <= CKM_RIPEMD160_RSA_PKCS_NODATA))
        return CKR_OK;
    // A short signature may have lost zero bytes or may have been cut. After padding, only a check
    // with the public key can tell, so one that does not verify is treated as a device failure.
    const CK_RV rv = digested ? VerifyDigest(data, signature, signature.Length())
                              : COsslAllPurpose::Verify(data, data.Length(), signature, signature.Length());
    return rv == CKR_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CAllPurposeRsa::SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    if (!OnCard(m_authenticationKey) || !m_access.card)
        return COsslAllPurpose::SignFinal(pSignature, pulSignatureLen);
    // A size query must not end the digest. It is answered with a string of zero bytes of the
    // largest length, from which ProduceOutput takes the size.
    if (!pSignature)
    {
        CBinString none;
        none.Pad(MaxSignatureLength(), 0x00);
        return ProduceOutput(none, nullptr, pulSignatureLen);
    }
    if (!pulSignatureLen)
        return CKR_ARGUMENTS_BAD;
    if (m_haveKept)
        return DeliverKept(pSignature, pulSignatureLen);
    CBinString modulus;
    const size_t k = ResultLength(m_authenticationKey, modulus);
    // A short buffer leaves the digest running and the card untouched, for the retry.
    if (modulus.Length() && *pulSignatureLen < k)
    {
        *pulSignatureLen = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (GetMD() == nullptr)
        return CKR_DEVICE_ERROR;
    CBinString digest;
    // From here on the digest is closed. A second SignFinal can succeed only because the signature
    // is kept by then.
    if (FinishDigest(nullptr, 0, digest) != CKR_OK)
        return CKR_DEVICE_ERROR;
    return SignAndKeep(digest, true, modulus.Length() != 0, k, pSignature, pulSignatureLen);
}

// Asks the card under a lock of its own. A refusal, a missing PIN and a wrong signature all end as
// CKR_SIGNATURE_INVALID, so callers treat only CKR_OK and CKR_KEY_HANDLE_INVALID as final and
// check anything else with the public key.
CK_RV CAllPurposeRsa::VerifyOnCard(const CBinString& data, const CBinString& signature, bool digested)
{
    Prynn23Card::CPrynn23Smartcard* card = m_access.card;
    const unsigned char ref = m_authenticationKey->GetTokenRef_KID();
    CMechLock lock(m_access, false);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    if (const CK_RV gone = KeyStillThere(m_access, m_authenticationKey))
        return gone;
    const CK_RSA_PKCS_PSS_PARAMS pss = PssParams();
    bool ok = false;
    // Without a digest CKM_RSA_PKCS is the one type with a command. Each other type is mapped to
    // CKM_VENDOR_DEFINED, which has no case, so ok stays false: otherwise raw data could reach a
    // command that expects a digest.
    switch (digested ? GetType() : (GetType() == CKM_RSA_PKCS ? CKM_RSA_PKCS : CKM_VENDOR_DEFINED))
    {
    case CKM_RSA_PKCS:
        ok = card->VerifyRawRSA(ref, data, signature);
        break;
    case CKM_MD5_RSA_PKCS:
        ok = card->VerifyMD5PKCS(ref, data, signature);
        break;
    case CKM_SHA1_RSA_PKCS:
        ok = card->VerifySHA1PKCS(ref, data, signature);
        break;
    case CKM_SHA224_RSA_PKCS:
        ok = card->VerifySHA224PKCS(ref, data, signature);
        break;
    case CKM_SHA256_RSA_PKCS:
        ok = card->VerifySHA256PKCS(ref, data, signature);
        break;
    case CKM_SHA384_RSA_PKCS:
        ok = card->VerifySHA384PKCS(ref, data, signature);
        break;
    case CKM_SHA512_RSA_PKCS:
        ok = card->VerifySHA512PKCS(ref, data, signature);
        break;
    case CKM_RIPEMD160_RSA_PKCS:
        ok = card->VerifyRIPEMD160PKCS(ref, data, signature);
        break;
    case CKM_RIPEMD160_RSA_9796_DINSIG:
        ok = card->VerifyRIPEMD160ISO9796DINSIG(ref, data, signature);
        break;
    case CKM_SHA1_RSA_PKCS_PSS:
        ok = card->VerifySHA1PSS(ref, data, signature, pss.sLen);
        break;
    case CKM_SHA224_RSA_PKCS_PSS:
        ok = card->VerifySHA224PSS(ref, data, signature, pss.sLen);
        break;
    case CKM_SHA256_RSA_PKCS_PSS:
        ok = card->VerifySHA256PSS(ref, data, signature, pss.sLen);
        break;
    case CKM_SHA384_RSA_PKCS_PSS:
        ok = card->VerifySHA384PSS(ref, data, signature, pss.sLen);
        break;
    case CKM_SHA512_RSA_PKCS_PSS:
        ok = card->VerifySHA512PSS(ref, data, signature, pss.sLen);
        break;
    default:
        break;
    }
    return ok ? CKR_OK : CKR_SIGNATURE_INVALID;
}

bool CAllPurposeRsa::VerifiesOnCard() const
{
    // Raw and plain PSS blocks have no verification command: the public key does it here.
    return OnCard(m_authenticationKey) && m_access.card && GetType() != CKM_RSA_X_509 &&
           GetType() != CKM_RSA_PKCS_PSS && CardHasPublicKeyOperations(m_access);
}

// A signature is as long as the modulus: any other length is no signature of this key.
bool CAllPurposeRsa::SignatureLengthWrong(CK_ULONG ulSignatureLen) const
{
    CBinString modulus;
    ReadAttribute(m_authenticationKey, CKA_MODULUS, modulus);
    // An object without a modulus gives no length to compare with, so the answer is false and the
    // decision is left to the verification.
    return modulus.Length() != 0 && ulSignatureLen != modulus.Length();
}

CK_RV CAllPurposeRsa::Verify(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                             CK_ULONG ulSignatureLen)
{
    if (!VerifiesOnCard())
        return COsslAllPurpose::Verify(pData, ulDataLen, pSignature, ulSignatureLen);
    if (SignatureLengthWrong(ulSignatureLen))
        return CKR_SIGNATURE_LEN_RANGE;
    const bool digested = GetMD() != nullptr;
    if (!digested)
    {
        const CK_RV rv = VerifyOnCard(Bytes(pData, ulDataLen), Bytes(pSignature, ulSignatureLen), false);
        // A vanished key ends the operation: falling back to the public half in memory would
        // verify with a key the card no longer has.
        if (rv == CKR_OK || rv == CKR_KEY_HANDLE_INVALID)
            return rv;
        return COsslAllPurpose::Verify(pData, ulDataLen, pSignature, ulSignatureLen);
    }
    CBinString digest;
    // The digest can be finished only once, so the one result serves both the card and the check
    // with the public key that may follow.
    if (FinishDigest(pData, ulDataLen, digest) != CKR_OK)
        return CKR_DEVICE_ERROR;
    return VerifyDigestOnCard(digest, pSignature, ulSignatureLen);
}

CK_RV CAllPurposeRsa::VerifyFinal(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen)
{
    if (!VerifiesOnCard())
        return COsslAllPurpose::VerifyFinal(pSignature, ulSignatureLen);
    if (GetMD() == nullptr)
        return CKR_DEVICE_ERROR;
    if (SignatureLengthWrong(ulSignatureLen))
        return CKR_SIGNATURE_LEN_RANGE;
    CBinString digest;
    if (FinishDigest(nullptr, 0, digest) != CKR_OK)
        return CKR_DEVICE_ERROR;
    return VerifyDigestOnCard(digest, pSignature, ulSignatureLen);
}

CK_RV CAllPurposeRsa::VerifyDigestOnCard(const CBinString& digest, const CK_BYTE* pSignature,
                                         CK_ULONG ulSignatureLen)
{
    // Only the card's yes is a verdict: a refusal (no PIN, another thread's logout), a
    // transport failure or a lock not had says nothing of the signature.
    ForgetLastStatusWord(m_access);
    const CK_RV rv = VerifyOnCard(digest, Bytes(pSignature, ulSignatureLen), true);
    if (rv == CKR_OK || rv == CKR_KEY_HANDLE_INVALID)
        return rv;
    // Without the modulus here only the card can tell a signature of the wrong length.
    if (LastAnswerWrongLength())
        return CKR_SIGNATURE_LEN_RANGE;
    return VerifyDigest(digest, pSignature, ulSignatureLen);
}

CK_RV CAllPurposeRsa::Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                              CK_ULONG_PTR pulOutLen)
{
    if (!pulOutLen)
        return CKR_ARGUMENTS_BAD;
    CBinString modulus, exponent;
    // Both public values are read first, because they decide where the work is done: with both
    // present it is done here, and the card is used only when one of them is missing.
    CK_RV rv = ReadAttribute(m_encryptionKey, CKA_MODULUS, modulus);
    if (rv == CKR_OK)
        rv = ReadAttribute(m_encryptionKey, CKA_PUBLIC_EXPONENT, exponent);
    if (rv != CKR_OK)
        return rv;
    // Encryption takes only the public key: done here, as verification is, it needs no login and
    // no card, and its ciphertext always has the modulus length.
    if (GetType() == CKM_RSA_X_509 || !OnCard(m_encryptionKey) || !m_access.card ||
        (modulus.Length() != 0 && exponent.Length() != 0) || !CardHasPublicKeyOperations(m_access))
        return COsslAllPurpose::Encrypt(pData, ulDataLen, pOut, pulOutLen);
    const size_t k = modulus.Length();
    if (!pOut || *pulOutLen < k)
    {
        // The answer is settled before the length is overwritten; a null buffer is a size query
        // and succeeds.
        const CK_RV answer = pOut ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        *pulOutLen = k;
        return answer;
    }
    const CBinString data = Bytes(pData, ulDataLen);
    const unsigned char ref = m_encryptionKey->GetTokenRef_KID();
    CMechLock lock(m_access, false);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    if (const CK_RV gone = KeyStillThere(m_access, m_encryptionKey))
        return gone;
    CBinString out;
    bool ok = false;
    if (GetType() == CKM_RSA_PKCS)
    {
        // Written as a sum, since k minus 11 would wrap for a small k. A 256-byte modulus takes up
        // to 245 bytes; an unknown modulus has k = 0 and so refuses all data.
        if (data.Length() + kPkcs1Overhead > k)
            return CKR_DATA_LEN_RANGE;
        ok = m_access.card->RSAEncryptPKCS(ref, data, out);
    }
    else if (GetType() == CKM_RSA_PKCS_OAEP)
    {
        ok = m_access.card->RSAEncryptOAEP(ref, data, out);
        // A card that refuses the OAEP command but has the raw operation still serves: the block
        // is padded here with the mechanism's parameters and encrypted raw.
        if (!ok && CardSays(m_access, [](CCardCapabilities& c) { return c.HasRawCipher(); }))
        {
            CBinString block;
            rv = AddPKCS1OAEPPadding(data, block, k, OaepParams());
            if (rv != CKR_OK)
                return rv;
            ok = m_access.card->RSARawEncrypt(ref, block, out);
        }
    }
    // Without the public exponent a short ciphertext cannot be told from a cut one: it never leaves.
    if (!ok || (k != 0 && out.Length() != k))
        return CKR_DEVICE_ERROR;
    return ProduceOutput(out, pOut, pulOutLen);
}

// Hands back the modulus too, so that the caller can tell an exact length from the fallback to the
// largest one.
size_t CAllPurposeRsa::ResultLength(CPkcs11Object* key, CBinString& modulus) const
{
    ReadAttribute(key, CKA_MODULUS, modulus);
    return modulus.Length() ? modulus.Length() : MaxSignatureLength();
}

// Stores the result before trying to deliver it: the card may have asked for a PIN or used up a
// signature right, so its answer must outlive a buffer that is too short. The caller's string is
// wiped.
CK_RV CAllPurposeRsa::Keep(CBinString& result, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    m_kept = result;
    m_haveKept = true;
    result.Wipe(result.Length(), 0x00);
    return DeliverKept(pOut, pulOutLen);
}

CK_RV CAllPurposeRsa::DeliverKept(CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    const CK_RV rv = ProduceOutput(m_kept, pOut, pulOutLen);
    // A size query or a short buffer leaves the kept result for the next call. Success or another
    // error wipes it, so that it cannot be handed out as the result of a later operation.
    if (pOut && rv != CKR_BUFFER_TOO_SMALL)
    {
        m_kept.Wipe(m_kept.Length(), 0x00);
        m_kept.Clear();
        m_haveKept = false;
    }
    return rv;
}

CK_RV CAllPurposeRsa::Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                              CK_ULONG_PTR pulOutLen)
{
    if (!OnCard(m_encryptionKey) || !m_access.card)
        return COsslAllPurpose::Decrypt(pData, ulDataLen, pOut, pulOutLen);
    if (!pulOutLen)
        return CKR_ARGUMENTS_BAD;
    // A plaintext the card gave to a call whose buffer was too short waits here for the retry.
    if (m_haveKept)
        return DeliverKept(pOut, pulOutLen);
    CBinString modulus;
    // With a modulus the ciphertext must have exactly its length; without one the check is skipped
    // and k is only an upper bound for the size answer.
    const size_t k = ResultLength(m_encryptionKey, modulus);
    if (modulus.Length() && ulDataLen != k)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The plaintext is never longer than the modulus: a size without the card.
    if (!pOut)
    {
        *pulOutLen = k;
        return CKR_OK;
    }
    const CBinString data = Bytes(pData, ulDataLen);
    const unsigned char ref = m_encryptionKey->GetTokenRef_KID();
    const bool raw = CardSays(m_access, [](CCardCapabilities& c) { return c.HasRawCipher(); });
    CMechLock lock(m_access, false);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    if (const CK_RV gone = KeyStillThere(m_access, m_encryptionKey))
        return gone;
    CBinString out;
    bool ok = false;
    ForgetLastStatusWord(m_access);
    switch (GetType())
    {
    case CKM_RSA_X_509:
        // A PKCS #1 decryption would give only what a type-2 block held, never the whole block.
        if (!raw)
            return CKR_MECHANISM_INVALID;
        ok = m_access.card->RSARawDecrypt(ref, data, out);
        // The caller gets the whole raw block, so dropped leading zeros are put back: they are
        // part of it and its length is expected to be k.
        if (ok && modulus.Length())
            ok = FitToModulus(out, k);
        break;
    case CKM_RSA_PKCS_OAEP:
        ok = m_access.card->RSADecryptOAEP(ref, data, out);
        // The same fallback as in Encrypt: the card opens the cryptogram raw and the padding is
        // checked here with the mechanism's parameters.
        if (!ok && raw)
        {
            CBinString block;
            // The refused OAEP command left its own status word; without this, DecryptionNotDone
            // could report it for the raw command.
            ForgetLastStatusWord(m_access);
            if (!m_access.card->RSARawDecrypt(ref, data, block))
                return DecryptionNotDone(m_access);
            // The padding check needs the block at full length, since its fields are found by
            // position. Without a modulus the length is 0, and this ends in CKR_DEVICE_ERROR.
            if (!FitToModulus(block, modulus.Length()))
                return CKR_DEVICE_ERROR;
            const CK_RV rv = CheckPKCS1OAEPPadding(block, out, modulus.Length(), OaepParams());
            // Wiped before the answer is looked at, so the opened block goes in both cases.
            block.Wipe(block.Length(), 0x00);
            if (rv != CKR_OK)
                return rv;
            ok = true;
        }
        break;
    case CKM_RSA_PKCS:
        ok = m_access.card->RSADecryptPKCS(ref, data, out);
        break;
    default:
        break;
    }
    if (!ok)
        return DecryptionNotDone(m_access);
    return Keep(out, pOut, pulOutLen);
}

CK_RV CAllPurposeRsa::Unwrap(const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen, CPkcs11Object* key)
{
    if (!OnCard(m_encryptionKey) || !m_access.card)
        return CKR_ARGUMENTS_BAD;
    // A card that keeps no unwrapped keys refuses the key, as it refuses storing one.
    if (!CardSays(m_access, [](CCardCapabilities& c) { return c.HasOnCardKeyUnwrap(); }))
        return CKR_FUNCTION_NOT_SUPPORTED;
    CMechLock lock(m_access, false);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    if (const CK_RV gone = KeyStillThere(m_access, m_encryptionKey))
        return gone;
    const unsigned char ref = m_encryptionKey->GetTokenRef_KID();
    const CBinString wrapped = Bytes(pWrappedKey, ulWrappedKeyLen);
    switch (GetType())
    {
    case CKM_RSA_PKCS:
    {
        // The class of the target object picks the command, as the card keeps authentication keys
        // apart from secret keys. A null key is taken for a secret key.
        const bool authKey = key != nullptr && key->GetObjectClass() == CKO_AUTHENTICATION_OBJECT;
        ForgetLastStatusWord(m_access);
        const TarskCard::RV rv = authKey ? m_access.card->UnwrapAuthKey(ref, wrapped)
                                         : m_access.card->UnwrapSecretKey(ref, wrapped);
        return rv == TarskCard::RV_OK ? CKR_OK : DecryptionNotDone(m_access);
    }
    case CKM_RSA_X_509:
        return CKR_MECHANISM_INVALID;
    default:
        return CKR_DEVICE_ERROR;
    }
}

// Builds the OAEP block for the raw encryption: a zero byte, the masked seed, then the masked
// data. The seed masks the data first, and the masked data then masks the seed, so the two MGF1
// calls cannot change places.
CK_RV CAllPurposeRsa::AddPKCS1OAEPPadding(const CBinString& message, CBinString& block, size_t k,
                                          const CK_RSA_PKCS_OAEP_PARAMS& params)
{
    const size_t hLen = HashLength(params.hashAlg);
    if (hLen == 0)
        return CKR_DEVICE_ERROR;
    // The first test keeps the subtraction in the second from wrapping. With k = 256 and SHA-256
    // up to 190 bytes fit; a modulus of 64 bytes takes nothing, because 66 are needed.
    if (k < 2 * hLen + 2 || message.Length() > k - 2 * hLen - 2)
        return CKR_DATA_LEN_RANGE;
    // The label may be empty; its hash still goes into the block, and both sides must use the same
    // one.
    const CBinString label = Bytes(static_cast<const CK_BYTE*>(params.pSourceData), params.ulSourceDataLen);
    CBinString lHash;
    if (!OsslDigestOnce(OsslDigestByMechanism(params.hashAlg), label, label.Length(), lHash.SetLength(hLen)))
        return CKR_DEVICE_ERROR;
    CBinString db = lHash;
    db.Pad(k - message.Length() - hLen - 2, 0x00);
    db += UCharToBin(0x01) + message;
    CBinString seed;
    if (OSGenerateRandom(seed.SetLength(hLen), hLen) != CKR_OK)
        return CKR_DEVICE_ERROR;
    CBinString dbMask, seedMask;
    if (MGF1(seed, dbMask.SetLength(k - hLen - 1), k - hLen - 1, params.mgf) != 0)
        return CKR_DEVICE_ERROR;
    const CBinString maskedDb = db ^ dbMask;
    if (MGF1(maskedDb, seedMask.SetLength(hLen), hLen, params.mgf) != 0)
        return CKR_DEVICE_ERROR;
    block = UCharToBin(0x00) + (seed ^ seedMask) + maskedDb;
    db.Wipe(db.Length(), 0x00);
    return CKR_OK;
}

// Undoes the padding in reverse order: the masked data gives back the seed, and the seed then
// unmasks the data. block must have exactly k bytes; message is set only when the padding is
// right.
CK_RV CAllPurposeRsa::CheckPKCS1OAEPPadding(const CBinString& block, CBinString& message, size_t k,
                                            const CK_RSA_PKCS_OAEP_PARAMS& params)
{
    const size_t hLen = HashLength(params.hashAlg);
    if (hLen == 0 || k < 2 * hLen + 2 || block.Length() != k)
        return CKR_DEVICE_ERROR;
    const CBinString label = Bytes(static_cast<const CK_BYTE*>(params.pSourceData), params.ulSourceDataLen);
    CBinString lHash;
    if (!OsslDigestOnce(OsslDigestByMechanism(params.hashAlg), label, label.Length(), lHash.SetLength(hLen)))
        return CKR_DEVICE_ERROR;
    // With k = 256 and SHA-256 the masked seed is bytes 1 to 32, and the masked data the 223 bytes
    // from 33 on.
    const CBinString maskedSeed = block.SubStr(1, hLen);
    const CBinString maskedDb = block.SubStr(1 + hLen);
    CBinString seedMask, dbMask;
    if (MGF1(maskedDb, seedMask.SetLength(hLen), hLen, params.mgf) != 0)
        return CKR_DEVICE_ERROR;
    const CBinString seed = maskedSeed ^ seedMask;
    if (MGF1(seed, dbMask.SetLength(k - hLen - 1), k - hLen - 1, params.mgf) != 0)
        return CKR_DEVICE_ERROR;
    CBinString db = maskedDb ^ dbMask;
    // Every check is made before the answer, so that a failure says nothing of which one.
    bool good = block[0] == 0x00 && CRYPTO_memcmp(db, lHash, hLen) == 0;
    // 0 means that the separator has not been found yet. It cannot be a real position, because the
    // search starts behind the label hash, at hLen.
    size_t one = 0;
    for (size_t i = hLen; i < db.Length(); ++i)
    {
        if (one == 0 && db[i] == 0x01)
            one = i;
        else if (one == 0 && db[i] != 0x00)
            good = false;
    }
    good = good && one != 0;
    // When the separator is the last byte the message is empty, which is valid.
    if (good)
        message = db.SubStr(one + 1);
    db.Wipe(db.Length(), 0x00);
    return good ? CKR_OK : CKR_ENCRYPTED_DATA_INVALID;
}

// ---- CCardDESCipher ----

CCardDESCipher::CCardDESCipher(CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, CK_ULONG minLength,
                               CK_ULONG maxLength, OsslCipherRef cipher, const CardAccess& access)
    : COsslCipher(type, keyType, 0, 0, minLength, maxLength, cipher, false), m_cardType(type),
      m_cardKeyType(keyType), m_minLength(minLength), m_maxLength(maxLength), m_access(access)
{
}

CMechanism* CCardDESCipher::Clone() const
{
    // The clone gets the configuration but not the IV, which reaches an instance through SetParam.
    return new CCardDESCipher(m_cardType, m_cardKeyType, m_minLength, m_maxLength, Cipher(), m_access);
}

bool CCardDESCipher::CardKey() const
{
    // Decides in each method between the card and the base class. Both the key on the card and the
    // card pointer are needed, so RunOnCard can rely on them.
    return OnCard(m_encryptionKey) && m_access.card;
}

CK_RV CCardDESCipher::SetParam(const void* pParameter, CK_ULONG ulParameterLen)
{
    const CK_RV rv = COsslCipher::SetParam(pParameter, ulParameterLen);
    if (rv == CKR_OK && (m_cardType == CKM_DES_CBC || m_cardType == CKM_DES3_CBC))
    {
        // Kept here as well because RunOnCard passes the IV to the card itself; only the CBC types
        // have one, and only after the base class has accepted the parameter.
        m_iv = Bytes(static_cast<const CK_BYTE*>(pParameter), ulParameterLen);
        m_hasIv = true;
    }
    return rv;
}

CK_RV CCardDESCipher::EncryptInit()
{
    // The base initialisation is left out for a card key, whose operation runs in the card and not
    // in the software cipher. What is checked instead is whether the card can do plain DES at all.
    if (!CardKey())
        return COsslCipher::EncryptInit();
    return CardSays(m_access, [](CCardCapabilities& c) { return c.HasRawDESSupport(); })
               ? CKR_OK
               : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardDESCipher::DecryptInit()
{
    if (!CardKey())
        return COsslCipher::DecryptInit();
    return CardSays(m_access, [](CCardCapabilities& c) { return c.HasRawDESSupport(); })
               ? CKR_OK
               : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardDESCipher::RunOnCard(bool encrypt, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                                CK_ULONG_PTR pulOutLen)
{
    if (!CardSays(m_access, [](CCardCapabilities& c) { return c.HasRawDESSupport(); }))
        return CKR_FUNCTION_NOT_SUPPORTED;
    // The card is given whole blocks: 24 bytes pass, 20 are refused, and an empty input counts as
    // zero blocks.
    if (ulDataLen % kDesBlock != 0)
        return CKR_DATA_LEN_RANGE;
    if (!pulOutLen)
        return CKR_ARGUMENTS_BAD;
    // Without padding the output is as long as the input: sizes need no card.
    if (!pOut || *pulOutLen < ulDataLen)
    {
        *pulOutLen = ulDataLen;
        return pOut ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    CMechLock lock(m_access, false);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    if (const CK_RV gone = KeyStillThere(m_access, m_encryptionKey))
        return gone;
    const bool ecb = m_cardType == CKM_DES_ECB || m_cardType == CKM_DES3_ECB;
    const unsigned char ref = m_encryptionKey->GetTokenRef_KID();
    // Null when SetParam stored none, as for the ECB types, so the card command can tell a missing
    // IV from a given one.
    const CBinString* iv = m_hasIv ? &m_iv : nullptr;
    CBinString out;
    const TarskCard::RV rv = encrypt ? m_access.card->DESEncrypt(ref, Bytes(pData, ulDataLen), out, ecb, iv)
                                     : m_access.card->DESDecrypt(ref, Bytes(pData, ulDataLen), out, ecb, iv);
    if (rv != TarskCard::RV_OK)
        return CKR_DEVICE_ERROR;
    const CK_RV result = ProduceOutput(out, pOut, pulOutLen);
    // After a decryption this is the plaintext, so the local copy goes once it has been delivered.
    out.Wipe(out.Length(), 0x00);
    return result;
}

CK_RV CCardDESCipher::Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                              CK_ULONG_PTR pulOutLen)
{
    if (!CardKey())
        return COsslCipher::Encrypt(pData, ulDataLen, pOut, pulOutLen);
    return RunOnCard(true, pData, ulDataLen, pOut, pulOutLen);
}

CK_RV CCardDESCipher::Decrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut,
                              CK_ULONG_PTR pulOutLen)
{
    if (!CardKey())
        return COsslCipher::Decrypt(pData, ulDataLen, pOut, pulOutLen);
    return RunOnCard(false, pData, ulDataLen, pOut, pulOutLen);
}

// ---- CCardWrappingDes ----

CCardWrappingDes::CCardWrappingDes(OsslCipherRef cipher, const CardAccess& access, CKeyMaker* keyMaker)
    : COsslCipher(CKM_DES3_CBC_PAD, CKK_DES3, 0, 0, 16, 24, cipher, true), m_desCipher(cipher),
      m_access(access), m_keyMaker(keyMaker)
{
    // Added by hand because the base class constructor is not told that the work is done in
    // hardware.
    m_info.flags |= CKF_HW;
}

CMechanism* CCardWrappingDes::Clone() const
{
    return new CCardWrappingDes(m_desCipher, m_access, m_keyMaker);
}

CK_RV CCardWrappingDes::Preconditions(CPkcs11Object* key) const
{
    // Unlike the DES cipher above there is no software fallback: the wrapping key must be on the
    // card, since the card itself wraps and unwraps.
    if (!OnCard(m_encryptionKey) || key == nullptr || !m_access.card)
        return CKR_ARGUMENTS_BAD;
    if (!CardSays(m_access, [](CCardCapabilities& c) { return c.HasOnCardKeyUnwrap(); }))
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CCardWrappingDes::Wrap(CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen, CPkcs11Object* key)
{
    CK_RV rv = Preconditions(key);
    if (rv != CKR_OK)
        return rv;
    // A size query already had the card wrap the key: the same bytes again.
    if (m_haveWrapped)
        return ProduceOutput(m_wrapped, pWrappedKey, pulWrappedKeyLen);
    const CIntrusivePtr<CRsaPrK> keyFile = CRsaPrK::Create(m_access.card);
    if (!keyFile)
        return CKR_FUNCTION_FAILED;
    // Taken for update, unlike the locks for signing and decrypting, which only use a key.
    CMechLock lock(m_access, true);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    // It is the wrapped key's reference that goes to the card below, so this key's entry is the
    // one to check.
    if (const CK_RV gone = KeyStillThere(m_access, key))
        return gone;
    if (!keyFile->WrapPrivateKey(key->GetTokenRef_KID(), m_wrapped))
        return CKR_DEVICE_ERROR;
    // Set only after the card has succeeded, so a failed attempt asks the card again on the next
    // call and does not hand out what is in m_wrapped.
    m_haveWrapped = true;
    return ProduceOutput(m_wrapped, pWrappedKey, pulWrappedKeyLen);
}

CK_RV CCardWrappingDes::Unwrap(const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen, CPkcs11Object* key)
{
    const CK_RV rv = Preconditions(key);
    if (rv != CKR_OK)
        return rv;
    if (!m_keyMaker)
        return CKR_FUNCTION_FAILED;
    // No lock is taken here: the key maker does the whole unwrap, including the entry for the new
    // key.
    return m_keyMaker->UnwrapPrivateKey(Bytes(pWrappedKey, ulWrappedKeyLen), key);
}

// ---- CPrynnKeyPairGenRSA ----

CPrynnKeyPairGenRSA::CPrynnKeyPairGenRSA(CK_ULONG minKeySize, CK_ULONG maxKeySize, const CardAccess& access,
                                         CKeyMaker* keyMaker)
    : COsslKeyPairGenRSA(minKeySize, maxKeySize, CKF_HW | CKF_GENERATE_KEY_PAIR), m_access(access),
      m_keyMaker(keyMaker)
{
}

CMechanism* CPrynnKeyPairGenRSA::Clone() const
{
    return new CPrynnKeyPairGenRSA(m_info.ulMinKeySize, m_info.ulMaxKeySize, m_access, m_keyMaker);
}

CK_RV CPrynnKeyPairGenRSA::CheckExponentFits(bool onToken) const
{
    // A key on the card has the exponent 65537 (F4); another one in the template is refused, while
    // none given means that the card's own is accepted.
    return onToken && m_exponent.Length() && !IsF4(m_exponent) ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
}

CK_RV CPrynnKeyPairGenRSA::GenerateKeyPair(CPkcs11Object* privateKey, CPkcs11Object* publicKey)
{
    if (!privateKey || !publicKey)
        return CKR_ARGUMENTS_BAD;
    // Two separate ways: a private key on the card is generated by the card, and any other pair by
    // the base class, after which a public token object may still have to be stored on the card.
    if (OnCard(privateKey) && m_access.card)
    {
        // A missing modulus length reads as 0, which the first check reports as an incomplete
        // template and not as a bad size.
        const CK_ULONG bits = publicKey->GetAttributeLong(CKA_MODULUS_BITS, 0);
        // Answered before the card is asked: a size it has no keys of, an exponent it cannot give.
        if (bits == 0)
            return CKR_TEMPLATE_INCOMPLETE;
        if (bits < m_info.ulMinKeySize || bits > m_info.ulMaxKeySize)
            return CKR_KEY_SIZE_RANGE;
        const CBinString asked = AskedExponent(publicKey);
        if (asked.Length() && !IsF4(asked))
            return CKR_TEMPLATE_INCONSISTENT;
        const CIntrusivePtr<CRsaPuK> keyFile = CRsaPuK::Create(m_access.card);
        if (!keyFile)
            return CKR_FUNCTION_FAILED;
        const unsigned char ref = privateKey->GetTokenRef_KID();
        CMechLock lock(m_access, true);
        if (!lock.OK())
            return CKR_DEVICE_ERROR;
        // A pair whose private key is on the card was made with its entries, in their lock.
        CBinString made;
        // An empty modulus means that the pair is still to be made. With one present the
        // generation is skipped, as running it would replace the key that the entries already
        // describe.
        ReadAttribute(privateKey, CKA_MODULUS, made);
        if (made.Length() == 0)
        {
            // The begin event goes out before the notifier exists, whose destructor sends the end
            // event when this block is left. The end therefore follows both a failed generation
            // and the copying of the new public key.
            CKeyGenNotifier::Pulse(MORVANE_KEYGEN_BEGIN_EVENT);
            CKeyGenNotifier notifier;
            // The mask keeps the low 16 bits of a length that has already passed the range check:
            // 2048 stays 2048.
            if (!keyFile->GenerateKeyPair(bits & 0xFFFF, ref))
                return CKR_DEVICE_ERROR;
            // Both halves get the modulus and the exponent; the modulus on the private key also
            // marks the pair as made for the test above.
            keyFile->CopyTo(*publicKey);
            keyFile->CopyTo(*privateKey);
        }
        // A session public key lives in memory only, so the copy the generation left on the card
        // is removed once its values are in the objects.
        if (!publicKey->IsTokenObject())
            keyFile->DeletePublicKey(ref);
        return CKR_OK;
    }
    const CK_RV rv = COsslKeyPairGenRSA::GenerateKeyPair(privateKey, publicKey);
    if (rv != CKR_OK || !publicKey->IsTokenObject())
        return rv;
    // A card that allocates its keys leaves the choice of place to the key maker. On the others
    // the public key is written at the reference the object already has.
    if (CardSays(m_access, [](CCardCapabilities& c) { return c.HasDynamicKeyAllocation(); }))
        return m_keyMaker ? m_keyMaker->ImportPublicKey(publicKey) : CKR_FUNCTION_FAILED;
    const CIntrusivePtr<CRsaPuK> keyFile = CRsaPuK::Create(m_access.card);
    if (!keyFile)
        return CKR_FUNCTION_FAILED;
    // The values are copied before the lock is taken, so the card is held only for the write.
    keyFile->CopyFrom(*publicKey);
    CMechLock lock(m_access, true);
    if (!lock.OK() || !keyFile->UpdatePublicKey(publicKey->GetTokenRef_KID()))
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}
} // namespace CardMech
