// The cryptographic commands of the Java Card v2 command set: signatures,
// decryption, DES, verification on the card and key unwrapping.
#include "JavaCardV2Commands.h"

#include "CardMech.h"
#include "OSLayer.h"
#include "OsslDigestMethod.h"

using namespace TarskCard;

namespace
{
// Tags of the tag, length, value objects that SetEnvironment and RunDES join into the data of MSE
// SET.
const unsigned char kPrivateKeyTag = 0x84;
const unsigned char kAlgorithmTag = 0x80;
const unsigned char kIvTag = 0x88;

// These two also serve as the padding argument of RSADecrypt.
const unsigned char kAlgRaw = 0x00;
const unsigned char kAlgPkcs1 = 0x02;
const unsigned char kAlgSha1 = 0x12;
const unsigned char kAlgRipemd160 = 0x22;
const unsigned char kAlgSha224 = 0x32;
const unsigned char kAlgSha256 = 0x42;
const unsigned char kAlgSha384 = 0x52;
const unsigned char kAlgSha512 = 0x62;
const unsigned char kAlgDesEcb = 0x80;
const unsigned char kAlgDesCbc = 0x70;

const unsigned int kComputeSignature = 0x002A9E9A;
const unsigned int kDecipher = 0x002A8086;
const unsigned int kEncipher = 0x002A8680;
const unsigned int kVerifySignature = 0x002A00A8;
const unsigned int kReadPublicKey = 0x803A0000;
const unsigned int kUnwrapSecretKey = 0x803C0000;
// P1 is fixed at 02; the key reference goes into the free low byte.
const unsigned int kUnwrapAuthKey = 0x80370200;
// The long form: class 80 in place of 00.
const unsigned int kLongForm = 0x80000000;
// A multiple of the 8-byte DES block, so no block is split between two commands, and below
// LongInputThreshold, so no piece needs the crypto input buffer.
const size_t kDesPiece = 128;
const unsigned short kWrongLength = 0x6700;

// PKCS #1 DigestInfo prefix of MD5 (RFC 8017, 9.2).
const unsigned char kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// The data of a long-form command: the length of what was put in the buffer, high byte first. 256
// gives 00 00 01 00. Only the low 16 bits are carried.
CBinString LengthData(size_t n)
{
    const unsigned char b[4] = {0x00, 0x00, static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n)};
    return CBinString(b, 4);
}

} // namespace

RV CJavaCardV2Commands::ManageSecurityEnvironment(EMseTemplate mseTemplate, const CBinString& data,
                                                  bool forVerifyOrEncipher)
{
    // SetEnvironment calls this override, so the replacement also holds for the operations below.
    if (mseTemplate == MSE_AUTHENTICATION)
        mseTemplate = MSE_DIGITAL_SIGNATURE;
    return CDefaultCommands::ManageSecurityEnvironment(mseTemplate, data, forVerifyOrEncipher);
}

bool CJavaCardV2Commands::SetEnvironment(EMseTemplate mseTemplate, unsigned char keyRef,
                                         unsigned char algorithm, const CBinString& extra)
{
    // Key reference 05 with algorithm 42 gives 84 01 05 80 01 42, followed by extra. The PSO sent
    // afterwards names no key, so a caller must not go on when this fails.
    const unsigned char env[6] = {kPrivateKeyTag, 0x01, keyRef, kAlgorithmTag, 0x01, algorithm};
    return ManageSecurityEnvironment(mseTemplate, CBinString(env, 6) + extra, false) == RV_OK;
}

RV CJavaCardV2Commands::LoadLongInput(const CBinString& in)
{
    // Just the status word is changed on a refusal; the return value stays RV_INPUT_TOO_LONG, and
    // other errors pass through untouched.
    const RV rv = WriteCryptoInputBuffer(in);
    // Refused unsent as too long: what the caller reads is the card's wrong length.
    if (rv == RV_INPUT_TOO_LONG && mTransport->GetLastResult())
        mTransport->GetLastResult()->SetStatusWord(kWrongLength);
    return rv;
}

RV CJavaCardV2Commands::ExchangePso(unsigned int header, const CBinString& in, CBinString& out)
{
    // Cleared first so that a failed load leaves no old result behind. For the same reason in and
    // out must be different objects, or the input would be emptied here.
    out.Clear();
    if (in.Length() <= LongInputThreshold)
        return mTransport->ExchangeChannel(header, in, out);
    const RV rv = LoadLongInput(in);
    if (rv != RV_OK)
        return rv;
    // The input is already on the card, so the command carries only its length. A 256-byte input
    // to 002A9E9A ends as 802A9E9A with 00 00 01 00, while 248 bytes still go directly.
    return mTransport->ExchangeChannel(header | kLongForm, LengthData(in.Length()), out);
}

RV CJavaCardV2Commands::SendPso(unsigned int header, const CBinString& in)
{
    // The same split as in ExchangePso, for a command whose reply is a status word alone.
    if (in.Length() <= LongInputThreshold)
        return mTransport->TransmitChannel(header, in);
    const RV rv = LoadLongInput(in);
    if (rv != RV_OK)
        return rv;
    return mTransport->TransmitChannel(header | kLongForm, LengthData(in.Length()));
}

bool CJavaCardV2Commands::SignRaw(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    // The order matters: MSE SET picks key and algorithm, and the PSO is sent only if that
    // succeeded.
    return SetEnvironment(MSE_DIGITAL_SIGNATURE, keyRef, kAlgRaw) &&
           ExchangePso(kComputeSignature, in, out) == RV_OK;
}

bool CJavaCardV2Commands::SignPKCS(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    // Nothing here adds a DigestInfo, so a hash must come with its prefix in place, as SignMD5PKCS
    // passes it.
    return SetEnvironment(MSE_DIGITAL_SIGNATURE, keyRef, kAlgPkcs1) &&
           ExchangePso(kComputeSignature, in, out) == RV_OK;
}

bool CJavaCardV2Commands::SignMD5PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out)
{
    // The 18-byte prefix and a 16-byte MD5 digest make 34 bytes, which goes in the short form.
    return SignPKCS(keyRef, CBinString(kMd5Prefix, sizeof kMd5Prefix) + digest, out);
}

bool CJavaCardV2Commands::SignStoredHash(unsigned char algorithm, unsigned char keyRef, CBinString& out)
{
    out.Clear();
    // No data is sent: the hash has to be on the card before this call, and the reply is the
    // signature.
    return SetEnvironment(MSE_DIGITAL_SIGNATURE, keyRef, algorithm) &&
           mTransport->ReceiveChannel(kComputeSignature, out) == RV_OK;
}

bool CJavaCardV2Commands::SignRawPKCSNoData(unsigned char keyRef, CBinString& out)
{
    // Despite the name this uses the PKCS #1 algorithm, not kAlgRaw.
    return SignStoredHash(kAlgPkcs1, keyRef, out);
}

bool CJavaCardV2Commands::SignSHA1PKCSNoData(unsigned char keyRef, CBinString& out)
{
    // The algorithm byte names the hash, so it has to match the one the card holds; the same goes
    // for the variants below.
    return SignStoredHash(kAlgSha1, keyRef, out);
}

bool CJavaCardV2Commands::SignRIPEMD160PKCSNoData(unsigned char keyRef, CBinString& out)
{
    return SignStoredHash(kAlgRipemd160, keyRef, out);
}

bool CJavaCardV2Commands::SignSHA224PKCSNoData(unsigned char keyRef, CBinString& out)
{
    return SignStoredHash(kAlgSha224, keyRef, out);
}

bool CJavaCardV2Commands::SignSHA256PKCSNoData(unsigned char keyRef, CBinString& out)
{
    return SignStoredHash(kAlgSha256, keyRef, out);
}

bool CJavaCardV2Commands::SignSHA384PKCSNoData(unsigned char keyRef, CBinString& out)
{
    return SignStoredHash(kAlgSha384, keyRef, out);
}

bool CJavaCardV2Commands::SignSHA512PKCSNoData(unsigned char keyRef, CBinString& out)
{
    return SignStoredHash(kAlgSha512, keyRef, out);
}

bool CJavaCardV2Commands::ReadPublicKey(unsigned char keyRef, CBinString& modulus, CBinString& exponent)
{
    modulus.Clear();
    exponent.Clear();
    // The key reference goes into P1 and P2 picks the part: reference 5 gives 803A0501 for the
    // modulus and 803A0502 for the exponent. If the second read fails the modulus is already
    // filled, so use neither unless the result is true.
    const unsigned int header = kReadPublicKey | static_cast<unsigned int>(keyRef) << 8;
    return mTransport->ReceiveChannel(header | 0x01, modulus) == RV_OK &&
           mTransport->ReceiveChannel(header | 0x02, exponent) == RV_OK;
}

bool CJavaCardV2Commands::SignPSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                                  unsigned long hashMechanism, unsigned long saltLength)
{
    CBinString modulus, exponent, block;
    if (!ReadPublicKey(keyRef, modulus, exponent))
        return false;
    // The modulus is needed because it sets the size of the encoded block. The mask hash follows
    // from the same mechanism as the digest.
    if (!EncodePss(modulus, digest, hashMechanism, Mgf1Of(hashMechanism), saltLength, block))
        return false;
    // The padding is complete, so the card need only apply the private key, which the raw decipher
    // command does. For a 2048-bit key the block is 256 bytes and goes through the crypto input
    // buffer.
    return RSARawDecrypt(keyRef, block, out);
}

bool CJavaCardV2Commands::RSADecrypt(unsigned char keyRef, unsigned char padding, const CBinString& in,
                                     CBinString& out)
{
    if (!SetEnvironment(MSE_CONFIDENTIALITY, keyRef, padding))
        return false;
    // The short form carries the padding indicator 00 before the cryptogram.
    const CBinString data = in.Length() <= LongInputThreshold ? UCharToBin(0x00) + in : in;
    out.Clear();
    // The threshold is tested on the cryptogram, not on data, which is one byte longer. Calling
    // ExchangePso with a 248-byte cryptogram plus its indicator would make 249 bytes and wrongly
    // take the long form.
    if (in.Length() <= LongInputThreshold)
        return mTransport->ExchangeChannel(kDecipher, data, out) == RV_OK;
    // The input is over the threshold here, so this is the long form, and the buffer receives the
    // cryptogram without the indicator byte.
    return ExchangePso(kDecipher, in, out) == RV_OK;
}

bool CJavaCardV2Commands::RSARawDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    return RSADecrypt(keyRef, kAlgRaw, in, out);
}

bool CJavaCardV2Commands::RSADecryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    return RSADecrypt(keyRef, kAlgPkcs1, in, out);
}

bool CJavaCardV2Commands::RunDES(unsigned int header, unsigned char keyRef, const CBinString& in,
                                 CBinString& out, bool ecb, const CBinString* iv)
{
    CBinString extra;
    // An 8-byte vector becomes 88 08 and its bytes. In ECB mode a given vector is ignored; in CBC
    // mode without one, no such object is sent.
    if (!ecb && iv != nullptr)
        extra = UCharToBin(kIvTag) + UCharToBin(static_cast<unsigned char>(iv->Length())) + *iv;
    if (!SetEnvironment(MSE_CONFIDENTIALITY, keyRef, ecb ? kAlgDesEcb : kAlgDesCbc, extra))
        return false;
    // An input of a multiple of the piece size, none included, ends with an empty piece.
    for (size_t o = 0; o <= in.Length(); o += kDesPiece)
    {
        // 200 bytes go as pieces of 128 and 72, 128 bytes as 128 and 0, and an empty input as one
        // empty piece.
        CBinString piece;
        if (mTransport->ExchangeChannel(header, in.SubStr(o, ChunkOf(in.Length() - o, kDesPiece)), piece) !=
            RV_OK)
            return false;
        // Results are appended and out is not cleared here, so it must come in empty to hold this
        // result alone. After a failure it keeps the pieces received so far.
        out += piece;
    }
    return true;
}

bool CJavaCardV2Commands::DESEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                                     const CBinString* iv)
{
    return RunDES(kEncipher, keyRef, in, out, ecb, iv);
}

bool CJavaCardV2Commands::DESDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                                     const CBinString* iv)
{
    // The header is the one RSADecrypt uses, but DES pieces carry no padding indicator in front.
    return RunDES(kDecipher, keyRef, in, out, ecb, iv);
}

bool CJavaCardV2Commands::VerifyMessageOnCard(unsigned char algorithm, unsigned char keyRef,
                                              const CBinString& hash, const CBinString& signature)
{
    // Key and algorithm are set first, then the hash is put on the card, then the signature is
    // sent against it. False covers a failure of any step, not just a signature that does not
    // match.
    return SetEnvironment(MSE_DIGITAL_SIGNATURE, keyRef, algorithm) && PutHash(hash) == RV_OK &&
           SendPso(kVerifySignature, signature) == RV_OK;
}

bool CJavaCardV2Commands::VerifyRawRSA(unsigned char keyRef, const CBinString& data,
                                       const CBinString& signature)
{
    // The data takes the place of the hash under the PKCS #1 algorithm, so it must be what was
    // signed through SignPKCS, DigestInfo included.
    return VerifyMessageOnCard(kAlgPkcs1, keyRef, data, signature);
}

bool CJavaCardV2Commands::VerifySHA1PKCS(unsigned char keyRef, const CBinString& digest,
                                         const CBinString& signature)
{
    return VerifyMessageOnCard(kAlgSha1, keyRef, digest, signature);
}

bool CJavaCardV2Commands::VerifyRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest,
                                              const CBinString& signature)
{
    return VerifyMessageOnCard(kAlgRipemd160, keyRef, digest, signature);
}

bool CJavaCardV2Commands::VerifySHA224PKCS(unsigned char keyRef, const CBinString& digest,
                                           const CBinString& signature)
{
    return VerifyMessageOnCard(kAlgSha224, keyRef, digest, signature);
}

bool CJavaCardV2Commands::VerifySHA256PKCS(unsigned char keyRef, const CBinString& digest,
                                           const CBinString& signature)
{
    return VerifyMessageOnCard(kAlgSha256, keyRef, digest, signature);
}

bool CJavaCardV2Commands::VerifySHA384PKCS(unsigned char keyRef, const CBinString& digest,
                                           const CBinString& signature)
{
    return VerifyMessageOnCard(kAlgSha384, keyRef, digest, signature);
}

bool CJavaCardV2Commands::VerifySHA512PKCS(unsigned char keyRef, const CBinString& digest,
                                           const CBinString& signature)
{
    return VerifyMessageOnCard(kAlgSha512, keyRef, digest, signature);
}

bool CJavaCardV2Commands::VerifyMD5PKCS(unsigned char keyRef, const CBinString& digest,
                                        const CBinString& signature)
{
    // Must use the same prefix as SignMD5PKCS, or signatures made there would not verify.
    return VerifyRawRSA(keyRef, CBinString(kMd5Prefix, sizeof kMd5Prefix) + digest, signature);
}

RV CJavaCardV2Commands::Unwrap(unsigned int header, const CBinString& wrapped)
{
    // Goes through the buffer whatever the length, unlike the PSO commands. An input that is too
    // long returns its error without the status word being set to 6700.
    const RV rv = WriteCryptoInputBuffer(wrapped);
    if (rv != RV_OK)
        return rv;
    return mTransport->TransmitChannel(header, LengthData(wrapped.Length()));
}

RV CJavaCardV2Commands::UnwrapSecretKey(unsigned char keyRef, const CBinString& wrapped)
{
    // The key reference goes into P2: reference 4 gives 803C0004, and 80370204 for the
    // authentication key below.
    return Unwrap(kUnwrapSecretKey | keyRef, wrapped);
}

RV CJavaCardV2Commands::UnwrapAuthKey(unsigned char keyRef, const CBinString& wrapped)
{
    return Unwrap(kUnwrapAuthKey | keyRef, wrapped);
}
