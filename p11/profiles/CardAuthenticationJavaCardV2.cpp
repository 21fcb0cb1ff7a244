/*
 * Turns credential operations into card commands and hands back the card's answer as a result
 * object. Commands sent from here go through the transport's channel calls, and Outcome picks the
 * result that belongs to them; PIN entry instead passes a command header and a padded block to the
 * device given by the caller. Operations the applet lacks, and calls without the device or
 * template they need, end in NotSupported. The method bits are settled in the constructor, while
 * transport and capabilities are asked of the card when they are needed. In an authentication a
 * challenge is fetched before VerifyResponse sends the answer to it.
 */
#include "CardAuthenticationJavaCardV2.h"

namespace
{
// Each header packs class, instruction, P1 and P2 from the high byte down. Where P1 is fixed, as
// in 80F40100, it is already part of the constant.
const unsigned int kPinState = 0x80340000;
const unsigned int kExpireEven = 0x80160000;
const unsigned int kExpire = 0x803D0000;
const unsigned int kDisableChange = 0x803E0000;
const unsigned int kInitPin = 0x80F40100;
const unsigned int kChangeReferenceData = 0x00240000;
const unsigned int kVerify = 0x00200000;
const unsigned int kPublicTemplateEven = 0x801A0000;
const unsigned int kPublicTemplate = 0x802F0000;
const unsigned int kEnrolFingerprint = 0x80240000;
const unsigned int kVerifyFingerprint = 0x80200000;
const unsigned int kGetChallenge = 0x00840100;
const unsigned int kGetWitnessChallenge = 0x00840200;
const unsigned int kExternalAuthenticate = 0x00820000;

const size_t kPinStateLength = 3;
const size_t kChallengeLength = 8;
const size_t kWitnessChallengeLength = 0x1C;
const unsigned char kMinPinLength = 4;
const uint16_t kSwOk = 0x9000;
const uint16_t kSwMoreData = 0x6200;
// The answer to a command that went out but whose answer cannot be used.
const uint16_t kSwNoDiagnosis = 0x6F00;
// A PIN block of no bytes is refused before any device sees it: the command
// would go out without data and read as the PIN's state.
const uint16_t kSwWrongLength = 0x6700;
const unsigned long kNotSupportedCode = 0x80100001;
const uint16_t kNotSupportedStatus = 0xFFFF;

unsigned int WithRef(unsigned int header, unsigned char p1, unsigned char keyRef)
{
    // The parts are joined by OR, which cannot clear bits, so a header passed here needs zeros in
    // its low 16 bits. For example 80200000 with P1 01 and key reference 03 gives 80200103.
    return header | static_cast<unsigned int>(p1) << 8 | keyRef;
}

struct_pin_info PinInfo(unsigned char length)
{
    struct_pin_info info;
    info.minLength = kMinPinLength;
    // The PIN may fill the whole block but not exceed it; shorter PINs are made up with pad bytes,
    // hence the padded flag.
    info.maxLength = length;
    info.encoding = 0;
    info.pinKind = 0;
    info.padded = true;
    return info;
}

CIntrusivePtr<CTransportRetVal> Refused(uint16_t statusWord)
{
    return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(0, statusWord));
}
} // namespace

CCardAuthenticationJavaCardV2::CCardAuthenticationJavaCardV2(Prynn23Card::CPrynn23Smartcard* card)
    : CCardAuthentication(card)
{
    CIntrusivePtr<CCardCapabilities> capabilities = card ? card->GetCapabilities() : nullptr;
    // Without a card or its capabilities the object offers the PIN alone.
    mMethods = capabilities && capabilities->HasHybrid2MOC() ? MethodsHybrid2MOC : MethodsPin;
}

CIntrusivePtr<CCardAuthentication>
CCardAuthenticationJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CCardAuthentication>(new CCardAuthenticationJavaCardV2(card));
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::NotSupported()
{
    return Result(new CTransportRetVal(kNotSupportedCode, kNotSupportedStatus));
}

CIntrusivePtr<CTransportAPDU> CCardAuthenticationJavaCardV2::Transport() const
{
    return mCard->GetTransport();
}

bool CCardAuthenticationJavaCardV2::EvenInsOnly() const
{
    CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    // Missing capabilities count as no restriction, so Expire and GetPublicTemplate then use their
    // odd instruction bytes 3D and 2F instead of 16 and 1A.
    return capabilities && capabilities->UseEvenInsBytesExclusively();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::Last() const
{
    return Transport()->GetLastResult();
}

// Maps the transport's return value to the result a caller should see. A command refused before
// sending gets a fresh result: if the command before it ended in 9000, returning the last result
// would report that old success for something the card never received.
CCardAuthentication::Result CCardAuthenticationJavaCardV2::Outcome(TarskCard::RV rv) const
{
    // Refused unsent: the last result is an older command's.
    if (rv == TarskCard::RV_INPUT_TOO_LONG || rv == TarskCard::RV_NOTHING_TO_SEND)
        return Refused(kSwWrongLength);
    // The status word is overwritten because the last result could otherwise still read as a
    // success although the answer was unusable.
    if (rv == TarskCard::RV_BAD_RESPONSE)
        Last()->SetStatusWord(kSwNoDiagnosis);
    return Last();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::GetStatus(unsigned char keyRef,
                                                                     CredentialStatus& status)
{
    CBinString answer;
    // The length set beforehand is the number of bytes asked for; the answer is measured again
    // below because the card may return fewer.
    answer.SetLength(kPinStateLength);
    const TarskCard::RV rv = Transport()->ReceiveChannel(WithRef(kPinState, 0x00, keyRef), answer);
    if (rv != TarskCard::RV_OK)
        return Outcome(rv);
    // A short answer tells nothing: the state stays as it was and the result is a failure.
    if (answer.Length() < kPinStateLength)
    {
        Last()->SetStatusWord(kSwNoDiagnosis);
        return Last();
    }
    const unsigned char* p = answer;
    status.maxTries = p[0];
    status.triesRemaining = p[1];
    // The low half of the third byte holds the PIN's state and the high half the change lock. 01
    // means initialized only; 82 means initialized, expired and locked against change. Each half
    // is compared as a whole value, so a high half of 9 does not count as locked.
    status.initialized = (p[2] & 0x0F) != 0;
    status.expired = (p[2] & 0x0F) == 0x02;
    status.changeDisabled = (p[2] & 0xF0) == 0x80;
    return Last();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::Expire(unsigned char keyRef)
{
    return Outcome(Transport()->SignalChannel(WithRef(EvenInsOnly() ? kExpireEven : kExpire, 0x00, keyRef)));
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::UnExpire(unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::DisableChange(unsigned char keyRef)
{
    Result result = Outcome(Transport()->SignalChannel(WithRef(kDisableChange, 0x00, keyRef)));
    // 6200 counts as success for this command, so callers that test for 9000 need no special case.
    if (result->GetStatusWord() == kSwMoreData)
        result->SetStatusWord(kSwOk);
    return result;
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::InitPin(Device device, unsigned char keyRef,
                                                                   unsigned char length, char padByte)
{
    if (!device)
        return NotSupported();
    // The second byte counts the three bytes after it plus the PIN block. A block of 8 gives C2
    // 0B, the key reference, 00 00 and 8 pad bytes, 13 bytes in all. The count fits its byte up to
    // a block length of 252.
    const unsigned char head[] = {0xC2, static_cast<unsigned char>(length + 3), keyRef, 0x00, 0x00};
    CBinString body(head, sizeof head);
    CBinString pads;
    pads.Pad(length, static_cast<unsigned char>(padByte));
    return device->InitPin(kInitPin, body + pads, kMinPinLength, length);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::ChangePin(Device device, unsigned char keyRef,
                                                                     unsigned char length, char oldPad,
                                                                     char newPad)
{
    if (!device)
        return NotSupported();
    if (length == 0)
        return Refused(kSwWrongLength);
    // The old PIN's block comes first and the new one follows directly, both of the same length:
    // with length 8 the data is 16 bytes and the new PIN starts at offset 8. The two may use
    // different pad bytes.
    CBinString oldPlace, newPlace;
    oldPlace.Pad(length, static_cast<unsigned char>(oldPad));
    newPlace.Pad(length, static_cast<unsigned char>(newPad));
    struct_pin_info info = PinInfo(length);
    return device->ChangePin(WithRef(kChangeReferenceData, 0x00, keyRef), oldPlace + newPlace, &info);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::VerifyPin(Device device, unsigned char keyRef,
                                                                     unsigned char length, char padByte)
{
    return VerifyPin(device, keyRef, length, padByte, nullptr, 0);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::VerifyPin(Device device, unsigned char keyRef,
                                                                     unsigned char length, char padByte,
                                                                     const unsigned char* pin,
                                                                     unsigned long pinLength)
{
    if (!device)
        return NotSupported();
    if (length == 0)
        return Refused(kSwWrongLength);
    // Without a PIN from the caller the block consists of pad bytes alone, leaving the digits to
    // the device.
    CBinString block = pin != nullptr ? CBinString(pin, pinLength) : CBinString();
    block.Pad(length, static_cast<unsigned char>(padByte));
    struct_pin_info info = PinInfo(length);
    // Replaces the minimum set by PinInfo, so a derived class can change the limit for
    // verification while InitPin and ChangePin keep 4.
    info.minLength = VerifyMinLength();
    return device->VerifyPin(WithRef(kVerify, 0x00, keyRef), block, &info);
}

unsigned char CCardAuthenticationJavaCardV2::VerifyMinLength() const
{
    return kMinPinLength;
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::GetPublicTemplate(unsigned char keyRef,
                                                                             CBinString& out)
{
    // Cleared first, so that a template from an earlier call does not remain in the caller's
    // buffer. No length is set, unlike for the challenges, whose size is fixed.
    out.Clear();
    return Outcome(Transport()->ReceiveChannel(
        WithRef(EvenInsOnly() ? kPublicTemplateEven : kPublicTemplate, 0x00, keyRef), out));
}

unsigned long CCardAuthenticationJavaCardV2::EnrollMergeCount()
{
    // Enrolment is not done in merged steps: the staged calls below are refused, and a template is
    // accepted only as a whole by the overload that takes its bytes.
    return 0;
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::EnrollFingerprintInit(Device, unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::EnrollFingerprintUpdate(Device, unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::EnrollFingerprintFinal(Device, unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::VerifyFingerprint(Device, unsigned char)
{
    return NotSupported();
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::EnrollFingerprint(Device, unsigned char keyRef,
                                                                             const unsigned char* templ,
                                                                             unsigned long length)
{
    if (length == 0 || templ == nullptr)
        return NotSupported();
    const CBinString all(templ, length);
    // P1 tells the card where a piece belongs: 00 opens the template, 01 continues it and 02
    // closes it. A template of 500 bytes goes out as 240 with 00, 240 with 01 and 20 with 02.
    unsigned long sent = length < EnrolPiece ? length : EnrolPiece;
    TarskCard::RV rv =
        Transport()->TransmitChannel(WithRef(kEnrolFingerprint, 0x00, keyRef), all.SubStr(0, sent));
    while (rv == TarskCard::RV_OK)
    {
        const unsigned long left = length - sent;
        // A remainder of exactly 240 is already the last piece, so 480 bytes take two commands and
        // not three.
        if (left <= EnrolPiece)
            return Outcome(Transport()->TransmitChannel(WithRef(kEnrolFingerprint, 0x02, keyRef),
                                                        all.SubStr(sent, left)));
        rv = Transport()->TransmitChannel(WithRef(kEnrolFingerprint, 0x01, keyRef),
                                          all.SubStr(sent, EnrolPiece));
        sent += EnrolPiece;
    }
    return Outcome(rv);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::VerifyFingerprint(Device, unsigned char keyRef,
                                                                             const unsigned char* templ,
                                                                             unsigned long length)
{
    if (length == 0 || templ == nullptr)
        return NotSupported();
    const CBinString all(templ, length);
    // The first command carries the leading byte and up to four whole records. 300 bytes hold five
    // records, capped at four, so 221 bytes go first and 79 follow; 166 bytes hold three records
    // and go out at once.
    const unsigned long records = length / VerifyRecord < 4 ? length / VerifyRecord : 4;
    unsigned long sent = records * VerifyRecord + 1;
    // A template of whole records has no byte after the last one to send.
    if (sent > length)
        sent = length;
    TarskCard::RV rv =
        Transport()->TransmitChannel(WithRef(kVerifyFingerprint, 0x00, keyRef), all.SubStr(0, sent));
    // The card asks for more with 6200. Any other status word, 9000 included, ends the sending
    // even if bytes are left, and that status becomes the result.
    while (rv == TarskCard::RV_OK && sent < length && Last()->GetStatusWord() == kSwMoreData)
    {
        const unsigned long n = length - sent < VerifyPiece ? length - sent : VerifyPiece;
        rv = Transport()->TransmitChannel(WithRef(kVerifyFingerprint, 0x01, keyRef), all.SubStr(sent, n));
        sent += n;
    }
    return Outcome(rv);
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::GetChallenge(unsigned char keyRef, CBinString& out)
{
    out.Clear();
    out.SetLength(kChallengeLength);
    // P1 is already in the constant, so only the key reference is added. This is why WithRef is
    // not used here or for the witness challenge.
    return Outcome(Transport()->ReceiveChannel(kGetChallenge | keyRef, out));
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::GetWitnessChallenge(unsigned char keyRef,
                                                                               CBinString& out)
{
    out.Clear();
    // The answer asked for is 28 bytes long, against 8 for the plain challenge.
    out.SetLength(kWitnessChallengeLength);
    return Outcome(Transport()->ReceiveChannel(kGetWitnessChallenge | keyRef, out));
}

CCardAuthentication::Result CCardAuthenticationJavaCardV2::VerifyResponse(unsigned char keyRef,
                                                                          const unsigned char* response,
                                                                          unsigned long length)
{
    // A null response is sent as empty data, whatever length says.
    const CBinString data = response != nullptr ? CBinString(response, length) : CBinString();
    return Outcome(Transport()->TransmitChannel(WithRef(kExternalAuthenticate, 0x00, keyRef), data));
}
