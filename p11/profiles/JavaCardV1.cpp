/*
 * Speaks the applet's own dialect where it departs from the default command set: PIN commands,
 * authentication, status and RSA key files. Key material travels as length-described blocks, and
 * every public key is mirrored by the host in a fixed-size record of one file, at an offset
 * computed from its slot. Key generation marks that record unfinished first and writes it whole
 * last, so an interrupted run can be told from a finished one. Encoding, decoding and the
 * completeness test share one record layout and must change together. Factory functions at the end
 * create the objects for a card.
 */
#include "JavaCardV1.h"

#include "CardCapabilities.h"
#include "P15CardProfile.h"
#include "Prynn23Smartcard.h"

#include <vector>

using namespace TarskCard;

namespace
{
const unsigned int kSelectAidFci = 0x00A40400;
const unsigned int kInternalAuthenticate = 0x00881000;
const unsigned int kPinTries = 0x80F20000;
const unsigned int kVerify = 0x00200000;
const unsigned int kChangeReferenceData = 0x00240000;
const unsigned int kKeyUpdate = 0x80F40100;
const unsigned int kUnwrapPrivateKey = 0x803C0200;

const uint16_t kSwOk = 0x9000;
const uint16_t kSwWrongLength = 0x6700;
const uint16_t kSwConditionsNotSatisfied = 0x6985;
const uint16_t kSwNoDiagnosis = 0x6F00;
const unsigned long kNotSupportedCode = 0x80100001;
const uint16_t kNotSupportedStatus = 0xFFFF;

const unsigned char kMinPinLength = 4;
const unsigned char kKeyRecordTag = 0xC2;
// Exponents travel after 16 zero bytes.
const size_t kExponentLead = 16;
// The modulus and the padding of a padded record fill 129 bytes.
const size_t kModulusRoom = 129;
const size_t kMinExponentLength = 4;
// Slot number, two length bytes, the five header bytes and the length again in two bytes: 1 + 2 +
// 5 + 2. The body starts right after, with its descriptor count.
const size_t kRecordHead = 10;

// Made without sending anything to the card. The status FFFF sets it apart from the status words
// this code handles as card answers.
CIntrusivePtr<CTransportRetVal> NotSupported()
{
    return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(kNotSupportedCode, kNotSupportedStatus));
}

// The headers passed here end in a zero byte, so the OR simply fills P2: 80F20000 with reference
// 84 gives 80F20084.
unsigned int WithRef(unsigned int header, unsigned char keyRef)
{
    return header | keyRef;
}

struct_pin_info PinInfo()
{
    struct_pin_info info;
    info.minLength = kMinPinLength;
    info.maxLength = jc1::PinBlockLength;
    info.encoding = 0;
    info.pinKind = 0;
    info.padded = true;
    return info;
}

CBinString Byte(unsigned char b)
{
    return CBinString(&b, 1);
}

// The exponent must already be reversed when it comes here, because the zeros go in front of the
// bytes as sent. A 64-byte CRT exponent becomes 80 bytes.
CBinString Lead(const CBinString& value)
{
    CBinString zeros;
    zeros.Pad(kExponentLead, 0x00);
    return zeros + value;
}

// The whole record of the slot: its number, the padded form's descriptors 01 01 10 Lm 13 Le 00 Lp,
// the trailer 03 00 after the body, and a modulus that is not the placeholder's FF bytes.
bool IsWholeRecord(const CBinString& record, unsigned char keyRef)
{
    const unsigned char* p = record;
    const size_t size = record.Length();
    const size_t descriptors = kRecordHead + 1;
    // At least 20 bytes are needed before the fixed positions below may be read: the head, the
    // count, eight descriptor bytes and the slot number. A count of 8 is the padded form; the head
    // written before a generation has 6 and fails here.
    if (size < descriptors + 9 || p[0] != keyRef || p[kRecordHead] != 8)
        return false;
    const unsigned char* d = p + descriptors;
    if (d[0] != 0x01 || d[1] != 0x01 || d[2] != 0x10 || d[4] != 0x13 || d[6] != 0x00 || d[8] != keyRef)
        return false;
    // The body length counts from the descriptor count at offset 10. For a 1024-bit key it is 1 +
    // 8 + 1 + 128 + 4 + 1 = 143, so the trailer sits at 153 and 154 and ends the 155-byte record.
    const size_t body = static_cast<size_t>(p[1]) << 8 | p[2];
    if (kRecordHead + body + 2 > size || p[kRecordHead + body] != 0x03 || p[kRecordHead + body + 1] != 0x00)
        return false;
    const size_t modulusAt = descriptors + 9;
    const size_t modulusLength = d[3];
    if (modulusLength == 0 || modulusAt + modulusLength > size)
        return false;
    // One byte other than FF is enough to tell a real modulus from the one Clear fills in.
    for (size_t i = 0; i < modulusLength; ++i)
        if (p[modulusAt + i] != 0xFF)
            return true;
    return false;
}

CBinString StripLeadingZeros(const CBinString& value)
{
    size_t i = 0;
    const unsigned char* p = value;
    while (i < value.Length() && p[i] == 0)
        ++i;
    return value.SubStr(i);
}
} // namespace

// Slot 84 starts at 1 and slot 85 at 156. The difference is cut to one byte, so keyRef has to be
// FirstKeySlot or above.
uint64_t jc1::RecordOffset(unsigned char keyRef)
{
    return static_cast<uint64_t>(static_cast<unsigned char>(keyRef - FirstKeySlot)) * RecordLength + 1;
}

// The block is a count, tag and length pairs, 00, the padding length, the data in the order of the
// pairs, and zeros. With 1024-bit CRT components the data is 64 + 64 + 80 + 80 + 64 = 352 bytes
// and the padding 1; with the plain pair it is 128 + 144 = 272 bytes and the padding 87.
CBinString jc1::PrivateKeyBlock(const CRsaPrK& key, bool crt)
{
    struct Part
    {
        unsigned char tag;
        CBinString data;
    };
    std::vector<Part> parts;
    if (crt)
        parts = {{0x91, key.mPrime1.Reverse()},
                 {0x92, key.mPrime2.Reverse()},
                 {0x94, Lead(key.mExponent1.Reverse())},
                 {0x95, Lead(key.mExponent2.Reverse())},
                 {0x97, key.mCoefficient.Reverse()}};
    else
        parts = {{0x90, key.mModulus.Reverse()}, {0x93, Lead(key.mPrivateExponent.Reverse())}};

    CBinString descriptors, data;
    for (const Part& part : parts)
    {
        // A length has a single byte in its descriptor, so a longer component cannot be expressed
        // and the whole block is given up.
        if (part.data.Length() > 0xFF)
            return CBinString();
        descriptors += Byte(part.tag) + Byte(static_cast<unsigned char>(part.data.Length()));
        data += part.data;
    }
    // Besides the pairs, m counts the 00 and the padding length that follow them: 12 for the five
    // CRT parts, 6 for the plain two.
    const size_t m = descriptors.Length() + 2;
    // The block is 366 bytes: m, the descriptors, the data and the zero padding.
    if (1 + m + data.Length() > PrivateKeyBlockLength || PrivateKeyBlockLength - 1 - m - data.Length() > 0xFF)
        return CBinString();
    // The test above keeps this from going below zero and within the one byte that carries it.
    const size_t padding = PrivateKeyBlockLength - 1 - m - data.Length();
    CBinString zeros;
    zeros.Pad(padding, 0x00);
    return Byte(static_cast<unsigned char>(m)) + descriptors + Byte(0x00) +
           Byte(static_cast<unsigned char>(padding)) + data + zeros;
}

// ---- command set ----

RV CJavaCardV1Commands::SelectAID(const CBinString& aid)
{
    CBinString fci;
    return mTransport->ExchangeChannel(kSelectAidFci, aid, fci);
}

RV CJavaCardV1Commands::InternalAuthenticate(const CBinString& in, CBinString& out)
{
    const RV rv = mTransport->ExchangeChannel(kInternalAuthenticate, in, out);
    CIntrusivePtr<CTransportRetVal> last = mTransport->GetLastResult();
    // Only the stored status word changes; rv keeps the code the exchange gave.
    if (last && last->GetStatusWord() == kSwConditionsNotSatisfied)
        last->SetStatusWord(kSwWrongLength);
    return rv;
}

bool CJavaCardV1Commands::PinBlocked(unsigned char keyRef)
{
    // Room for the one counter byte. Its value is not looked at here, since the return code alone
    // tells a blocked PIN.
    CBinString tries;
    tries.SetLength(1);
    return mTransport->ReceiveChannel(WithRef(kPinTries, keyRef), tries) == RV_AUTH_BLOCKED;
}

RV CJavaCardV1Commands::UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin,
                                  char padByte, int maxTries)
{
    // Null when the card object is of another class; the update then goes on without a cached SO
    // PIN.
    auto* card = dynamic_cast<Prynn23Card::CPrynn23Smartcard*>(mCard);
    CBinString soPin;
    char soPad = 0x00;
    // The SO PIN is never reset through itself. On this path the block length is fixed and
    // padLength and maxTries have no effect.
    if (keyRef != jc1::SoPinRef && card && card->GetCachedPIN(jc1::SoPinRef, soPin, soPad))
        return SetPIN(keyRef, jc1::PinBlockLength, soPin, soPad, keyRef, pin, padByte, false);
    // Asked before the update, because the key update would write a new value without giving the
    // tries back.
    if (PinBlocked(keyRef))
        return RV_AUTH_BLOCKED;
    return CDefaultCommands::UpdatePIN(keyRef, padLength, pin, padByte, maxTries);
}

RV CJavaCardV1Commands::ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin,
                                  char oldPad, const CBinString& newPin, char newPad, bool option)
{
    if (PinBlocked(keyRef))
        return RV_AUTH_BLOCKED;
    return CDefaultCommands::ChangePIN(keyRef, padLength, oldPin, oldPad, newPin, newPad, option);
}

// ---- authentication ----

CCardAuthentication::Result CCardAuthenticationJavaCardV1::GetStatus(unsigned char keyRef,
                                                                     CredentialStatus& status)
{
    CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    CBinString answer;
    answer.SetLength(1);
    const RV rv = transport->ReceiveChannel(WithRef(kPinTries, keyRef), answer);
    Result last = transport->GetLastResult();
    // Blocked is a valid answer to a status query, so it is turned into success with no tries
    // left. maxTries keeps its earlier value, as no counter byte was read.
    if (rv == RV_AUTH_BLOCKED)
    {
        status.triesRemaining = 0;
        last->SetStatusWord(kSwOk);
        return last;
    }
    if (rv != RV_OK)
        return last;
    // No counter byte tells nothing: the state stays as it was.
    if (answer.Length() < 1)
    {
        // The transport reported success, so the status word is replaced; otherwise the caller
        // would take the untouched counters for fresh ones.
        last->SetStatusWord(kSwNoDiagnosis);
        return last;
    }
    // A byte of 53 means five tries at most and three left.
    const unsigned char counters = static_cast<const unsigned char*>(answer)[0];
    status.maxTries = counters >> 4;
    status.triesRemaining = counters & 0x0F;
    return last;
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::Expire(unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::UnExpire(unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::DisableChange(unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::InitPin(Device device, unsigned char keyRef,
                                                                   unsigned char, char padByte)
{
    // Without a device there is nowhere to enter the PIN, and this class sends no such command by
    // itself.
    if (!device)
        return NotSupported();
    // The PIN is the data of its key record: tag, length, reference, offset 0000.
    const unsigned char head[] = {kKeyRecordTag, static_cast<unsigned char>(jc1::PinBlockLength + 3), keyRef,
                                  0x00, 0x00};
    // No PIN is known here, so its place holds pad bytes only. The data is C2 0B, the reference,
    // 00 00 and eight pads, 13 bytes; 0B counts the reference, the offset and the PIN block.
    CBinString pads;
    pads.Pad(jc1::PinBlockLength, static_cast<unsigned char>(padByte));
    return device->InitPin(kKeyUpdate, CBinString(head, sizeof head) + pads, kMinPinLength,
                           jc1::PinBlockLength);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::ChangePin(Device device, unsigned char keyRef,
                                                                     unsigned char, char oldPad, char newPad)
{
    if (!device)
        return NotSupported();
    // The old block comes first and the new one second, each 8 bytes with its own pad byte, so the
    // two PINs may be padded differently.
    CBinString oldPlace, newPlace;
    oldPlace.Pad(jc1::PinBlockLength, static_cast<unsigned char>(oldPad));
    newPlace.Pad(jc1::PinBlockLength, static_cast<unsigned char>(newPad));
    struct_pin_info info = PinInfo();
    return device->ChangePin(WithRef(kChangeReferenceData, keyRef), oldPlace + newPlace, &info);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::VerifyPin(Device device, unsigned char keyRef,
                                                                     unsigned char length, char padByte)
{
    // A null PIN leaves the block to pad bytes alone.
    return VerifyPin(device, keyRef, length, padByte, nullptr, 0);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::VerifyPin(Device device, unsigned char keyRef,
                                                                     unsigned char, char padByte,
                                                                     const unsigned char* pin,
                                                                     unsigned long pinLength)
{
    if (!device)
        return NotSupported();
    CBinString block = pin != nullptr ? CBinString(pin, pinLength) : CBinString();
    block.Pad(jc1::PinBlockLength, static_cast<unsigned char>(padByte));
    struct_pin_info info = PinInfo();
    return device->VerifyPin(WithRef(kVerify, keyRef), block, &info);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::GetPublicTemplate(unsigned char, CBinString&)
{
    return NotSupported();
}

// Goes with the enrolment calls below, which are all answered as not supported.
unsigned long CCardAuthenticationJavaCardV1::EnrollMergeCount()
{
    return 0;
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::EnrollFingerprintInit(Device, unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::EnrollFingerprintUpdate(Device, unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::EnrollFingerprintFinal(Device, unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::VerifyFingerprint(Device, unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result
CCardAuthenticationJavaCardV1::EnrollFingerprint(Device, unsigned char, const unsigned char*, unsigned long)
{
    return NotSupported();
}

CCardAuthentication::Result
CCardAuthenticationJavaCardV1::VerifyFingerprint(Device, unsigned char, const unsigned char*, unsigned long)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::GetChallenge(unsigned char, CBinString&)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::GetWitnessChallenge(unsigned char, CBinString&)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV1::VerifyResponse(unsigned char, const unsigned char*,
                                                                          unsigned long)
{
    return NotSupported();
}

// ---- status ----

bool CCardStatusJavaCardV1::GetKeyRange(unsigned long& minBits, unsigned long& maxBits)
{
    minBits = jc1::MaxModulusBits;
    maxBits = jc1::MaxModulusBits;
    return true;
}

bool CCardStatusJavaCardV1::GetMemoryStatus(unsigned long&, unsigned long&, unsigned long&, unsigned long&)
{
    return false;
}

bool CCardStatusJavaCardV1::GetNumRsaKeys(unsigned long& count)
{
    // Reads just the count byte in front of the first record. On a failed or empty read, count is
    // left as it was.
    CBinString data;
    if (mCard->ReadBinary(BlockPath(jc1::PublicKeyFile, jc1::PublicKeyFileBlock, 0, 1), data, false) !=
            RV_OK ||
        data.Length() < 1)
        return false;
    count = static_cast<const unsigned char*>(data)[0];
    return true;
}

bool CCardStatusJavaCardV1::GetCurrentProfileInformation(CP15CardProfile& profile, unsigned char*)
{
    // The key count is the one field filled in; the raw profile bytes are not touched, and the
    // profile stays unchanged when the count cannot be read.
    unsigned long count = 0;
    if (!GetNumRsaKeys(count))
        return false;
    profile.NumRsaKeys = static_cast<uint16_t>(count);
    return true;
}

// ---- key files ----

CPrKJavaCardV1::CPrKJavaCardV1(Prynn23Card::CPrynn23Smartcard* card)
    : CRsaPrK(card, card && card->GetCapabilities() && card->GetCapabilities()->HasKeyUpdateRSACRT(),
              jc1::MinModulusBits, jc1::MaxModulusBits)
{
}

bool CPrKJavaCardV1::ImportPrivateKey(unsigned char& keyRef)
{
    // The same test the constructor makes, so the block's form agrees with the form the base class
    // was told of.
    CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    const bool crt = capabilities && capabilities->HasKeyUpdateRSACRT();
    CBinString block = jc1::PrivateKeyBlock(*this, crt);
    // A block that did not fit is empty and fails the length test, so nothing is sent to the card
    // for it.
    const bool done =
        block.Length() == jc1::PrivateKeyBlockLength && mCard->UpdateKey(keyRef, block) == RV_OK;
    // The block carries the private components in clear. The result is taken first, so this copy
    // is wiped after a failed update as well as after a good one.
    block.Wipe(block.Length(), 0x00);
    return done;
}

// The wrapped key has to be in the crypto buffer before the unwrap command names the slot. The
// public half is then read from the slot and recorded. False from that last step can come after
// the slot has already taken the new key.
bool CPrKJavaCardV1::UnwrapPrivateKey(const CBinString& wrapped, unsigned char& keyRef)
{
    if (mCard->WriteCryptoInputBuffer(wrapped) != RV_OK)
        return false;
    if (mCard->GetTransport()->SignalChannel(kUnwrapPrivateKey | keyRef) != RV_OK)
        return false;
    CPuKJavaCardV1 publicKey(mCard);
    return publicKey.ReadPublicKeyDirect(keyRef) && publicKey.UpdatePublicKey(keyRef);
}

CPuKJavaCardV1::CPuKJavaCardV1(Prynn23Card::CPrynn23Smartcard* card)
    : CRsaPuK(card, jc1::MinModulusBits, jc1::MaxModulusBits)
{
}

// Sets the placeholder that a failed generation leaves in the record. IsWholeRecord recognises it
// by its FF bytes, so the fill value must stay the same in both places.
void CPuKJavaCardV1::Clear(unsigned long modulusBits)
{
    mModulus.Clear();
    mModulus.Pad(modulusBits / 8, 0xFF);
    const unsigned char exponent[] = {0x00, 0x01, 0x00, 0x01};
    mPublicExponent = CBinString(exponent, sizeof exponent);
}

// Builds the record in two forms: whole, with padding and trailer, or only the head and
// descriptors that announce a key to come. For a 1024-bit key these are 155 bytes padded with data
// and 18 bytes unpadded without.
CBinString CPuKJavaCardV1::Encode(unsigned char keyRef, bool padded, bool withData) const
{
    CBinString exponent = mPublicExponent;
    // Decode strips leading zeros, so an exponent kept as 01 00 01 goes back to 00 01 00 01 here.
    if (exponent.Length() < kMinExponentLength)
    {
        CBinString zeros;
        zeros.Pad(kMinExponentLength - exponent.Length(), 0x00);
        exponent = zeros + exponent;
    }
    // Makes modulus and padding 129 bytes together, so with a four-byte exponent each padded
    // record fills its 155-byte place: 128 bytes get 1 of padding, 90 bytes get 39.
    const size_t paddingLength = mModulus.Length() < kModulusRoom ? kModulusRoom - mModulus.Length() : 0;
    CBinString descriptors = Byte(0x01) + Byte(0x01) + Byte(0x10) +
                             Byte(static_cast<unsigned char>(mModulus.Length())) + Byte(0x13) +
                             Byte(static_cast<unsigned char>(exponent.Length()));
    // The padding gets its own pair with tag 00, which raises the descriptor count from 6 to 8.
    if (padded)
        descriptors += Byte(0x00) + Byte(static_cast<unsigned char>(paddingLength));
    const bool lsbFirst = mHeader[3] == LsbFirst;
    CBinString body = Byte(static_cast<unsigned char>(descriptors.Length())) + descriptors + Byte(keyRef);
    // Taken before the components are added, for the form without data.
    const CBinString shortBody = body;
    body += lsbFirst ? mModulus.Reverse() : mModulus;
    body += lsbFirst ? exponent.Reverse() : exponent;
    if (padded)
    {
        CBinString zeros;
        zeros.Pad(paddingLength, 0x00);
        body += zeros;
    }
    // Counts the full body even when the data is left out, so the short form announces the length
    // of the key that is to follow.
    const size_t l = body.Length();
    // The length appears twice, the second time with the top bit set: a body of 143 bytes gives 00
    // 8F before the header bytes and 80 8F after them.
    const CBinString head = Byte(keyRef) + Byte(static_cast<unsigned char>(l >> 8)) +
                            Byte(static_cast<unsigned char>(l)) + CBinString(mHeader, sizeof mHeader) +
                            Byte(static_cast<unsigned char>((l >> 8) | 0x80)) +
                            Byte(static_cast<unsigned char>(l));
    if (!withData)
        return head + shortBody;
    return head + body + Byte(0x03) + Byte(0x00);
}

bool CPuKJavaCardV1::Decode(const CBinString& record, unsigned char& keyRef)
{
    const unsigned char* p = record;
    const size_t size = record.Length();
    if (size < kRecordHead + 1)
        return false;
    // Descriptors come in pairs of tag and length, so an odd count cannot be walked and is
    // refused.
    const size_t n = p[kRecordHead];
    if (n % 2 != 0 || kRecordHead + 1 + n > size)
        return false;
    CBinString modulus, exponent;
    // Offset 6 is mHeader[3], the byte Encode tests for the same order.
    const bool lsbFirst = p[6] == LsbFirst;
    // The slot number after the descriptors is itself described by the pair 01 01, so the walk
    // steps over it without a special case. With eight descriptor bytes it lies at 19, a 128-byte
    // modulus at 20 and the exponent at 148.
    size_t dataOffset = kRecordHead + 1 + n;
    for (size_t at = kRecordHead + 1; at < kRecordHead + 1 + n; at += 2)
    {
        const unsigned char tag = p[at];
        const size_t length = p[at + 1];
        // Checked for each pair before its value is cut out, also for tags that are only skipped.
        if (dataOffset + length > size)
            return false;
        const CBinString value = record.SubStr(dataOffset, length);
        if (tag == 0x10)
            modulus = lsbFirst ? value.Reverse() : value;
        else if (tag == 0x13)
            exponent = lsbFirst ? value.Reverse() : value;
        dataOffset += length;
    }
    // Members and keyRef are set only from here on, after every pair has passed its checks.
    keyRef = p[0];
    for (size_t i = 0; i < sizeof mHeader; ++i)
        mHeader[i] = p[3 + i];
    mModulus = modulus;
    // Encode pads the exponent back to four bytes, so this shorter form still gives a record of
    // the usual size.
    mPublicExponent = StripLeadingZeros(exponent);
    return true;
}

// Writes exactly the bytes encoded. The short form therefore replaces only the start of the record
// and leaves the rest of an older one in place, yet its descriptor count of 6 is enough for
// IsWholeRecord to refuse it.
bool CPuKJavaCardV1::WriteKeyInstall(unsigned char keyRef, unsigned short fileId, unsigned char block,
                                     bool padded, bool withData) const
{
    const CBinString record = Encode(keyRef, padded, withData);
    return mCard->UpdateBinary(BlockPath(fileId, block, jc1::RecordOffset(keyRef), record.Length()), record,
                               false) == RV_OK;
}

bool CPuKJavaCardV1::UpdatePublicKey(unsigned char keyRef)
{
    return WriteKeyInstall(keyRef, jc1::PublicKeyFile, jc1::PublicKeyFileBlock, true, true);
}

bool CPuKJavaCardV1::ReadPublicKeyDirect(unsigned char keyRef)
{
    CBinString answer;
    if (mCard->ReadPublicKey(keyRef, answer) != RV_OK)
        return false;
    // The slot number in the answer is dropped; the caller's keyRef stays the reference in use.
    unsigned char slot = 0;
    return Decode(answer, slot);
}

bool CPuKJavaCardV1::ReadPublicKey(unsigned char keyRef)
{
    // A card that unwraps keys itself may hold keys no record followed: read the slot.
    CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    if (capabilities && capabilities->HasOnCardKeyUnwrap())
        return ReadPublicKeyDirect(keyRef);
    CBinString record;
    if (mCard->ReadBinary(BlockPath(jc1::PublicKeyFile, jc1::PublicKeyFileBlock, jc1::RecordOffset(keyRef),
                                    jc1::RecordLength),
                          record, false) != RV_OK)
        return false;
    unsigned char slot = 0;
    return Decode(record, slot);
}

bool CPuKJavaCardV1::IsUnfinished(unsigned char keyRef)
{
    CBinString record;
    // A record that cannot be read is not called unfinished; only bytes actually read can show
    // that.
    if (mCard->ReadBinary(BlockPath(jc1::PublicKeyFile, jc1::PublicKeyFileBlock, jc1::RecordOffset(keyRef),
                                    jc1::RecordLength),
                          record, false) != RV_OK)
        return false;
    return !IsWholeRecord(record, keyRef);
}

// The short record goes first because it marks the slot unfinished and announces the key's size.
// If that write fails, no generation is started and an existing key in the slot is left alone.
bool CPuKJavaCardV1::GenerateKeyPair(unsigned long modulusBits, unsigned char keyRef)
{
    Clear(modulusBits);
    if (!WriteKeyInstall(keyRef, jc1::PublicKeyFile, jc1::PublicKeyFileBlock, false, false))
        return false;
    // The read replaces the placeholder in this object with the generated key, so it must succeed
    // before the whole record is written.
    if (mCard->GeneratePublicKeyPair(keyRef, static_cast<unsigned short>(modulusBits)) == RV_OK &&
        ReadPublicKeyDirect(keyRef))
        return UpdatePublicKey(keyRef);
    // Generation or reading back failed, and a failed Decode changes nothing, so the object still
    // holds the placeholder. Its write is a best effort, with the result false either way.
    UpdatePublicKey(keyRef);
    return false;
}

// ---- factories ----

CIntrusivePtr<CCardCommands> CJavaCardV1CommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                                CIntrusivePtr<CTransportAPDU> transport,
                                                                CIntrusivePtr<CCardCapabilities> capabilities)
{
    // A new command set for each call, first owned by the pointer returned.
    return CIntrusivePtr<CCardCommands>(new CJavaCardV1Commands(card, transport, capabilities));
}

CIntrusivePtr<CCardAuthentication>
CCardAuthenticationJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CCardAuthentication>(new CCardAuthenticationJavaCardV1(card));
}

CIntrusivePtr<CCardStatus> CCardStatusJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CCardStatus>(new CCardStatusJavaCardV1(card));
}

CIntrusivePtr<CRsaPrK> CPrKJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    // The constructor asks the card's capabilities at once; a null card or one without
    // capabilities gets the plain, non-CRT form.
    return CIntrusivePtr<CRsaPrK>(new CPrKJavaCardV1(card));
}

CIntrusivePtr<CRsaPuK> CPuKJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CRsaPuK>(new CPuKJavaCardV1(card));
}
