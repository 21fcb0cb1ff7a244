/*
 * Builds the contents of a token's fixed files as byte strings in memory; the caller writes them
 * to the card. Small helpers each return one DER element and the public functions concatenate
 * these, so the order of the appends is the order on the card. GenerateODF and GenerateUnusedSpace
 * close their lists with the 00 end marker, while GenerateAODF leaves that to its caller.
 * GenerateRandomData stands apart and supplies random values.
 */
#include "P15Generators.h"

#include <cstring>
#include <ctime>

#include "DerString.h"
#include "OSLayer.h"
#include "P15LayoutWriter.h"
#include "schemas/P15.h"

const char* const P15IssuerText = "(c) Dunvale. All rights reserved.";

namespace
{
const char* const Maker = "Dunvale";

// A UTF8String under a context-specific tag.
CBinString TaggedText(unsigned char number, const CBinString& text)
{
    // Implicit tagging: the context tag replaces the UTF8String tag, so in TokenInfo the label
    // appears as [0] and the issuer as [3].
    CDerString element = UTF8String(text);
    element.TagOverride(0x80, number);
    return element;
}

CBinString UpToFirstZero(const CBinString& text)
{
    const unsigned char* p = text;
    // A text without a 00 byte is kept whole, so a label padded with blanks keeps them.
    const void* zero = std::memchr(p, 0, text.Length());
    return zero ? text.SubStr(0, static_cast<const unsigned char*>(zero) - p) : text;
}

CBinString UnusedSpaceRecord(unsigned short fid, int32_t size, const CBinString& authId)
{
    // One slice from offset 0 over the full size declares the whole file free. The size must not
    // be -1, since Path would then leave out index and length.
    return CDerString(0x30, P15::PathEncode(fid, 0, size) + authId);
}
} // namespace

CBinString GenerateODF()
{
    // The low digit of each tag is the PKCS#15 object class and also the last digit of the
    // directory file: A4, certificates, leads to 4404.
    static const struct
    {
        unsigned char tag;
        unsigned short fid;
    } records[] = {{0xA0, 0x4400}, {0xA1, 0x4401}, {0xA3, 0x4403},
                   {0xA4, 0x4404}, {0xA7, 0x4407}, {0xA8, 0x4408}};
    CBinString odf;
    for (const auto& r : records)
        odf += CDerString(r.tag, P15::PathEncode(r.fid, -1, -1));
    const unsigned char end = 0;
    return odf + CBinString(&end, 1);
}

CBinString GenerateTokenInfo(const CBinString& serial, const CBinString& label, bool withIssuer)
{
    static const unsigned char version[] = {0x02, 0x01, 0x00};
    // readonly 0, loginRequired 1, prnGeneration 0, eidCompliant 1.
    const unsigned char tokenFlags = 0x50;
    // PKCS#15 fixes the order of these elements, so new ones cannot simply be appended at the end.
    CBinString content(version, sizeof version);
    content += CDerString(0x04, serial);
    content += UTF8String(Maker);
    content += TaggedText(0, UpToFirstZero(label));
    // Four unused bits leave 0101; bit 0 is the leftmost, so bits 1 and 3 are set.
    content += BIT_STRING(4, CBinString(&tokenFlags, 1));
    if (withIssuer)
        content += TaggedText(3, CBinString(P15IssuerText));
    return CDerString(0x30, content);
}

CBinString GenerateUnusedSpace(int32_t publicSize, int32_t privateSize, unsigned char authRef)
{
    const unsigned char user = 0x82;
    // With a reference given, this is the byte Pin writes as the user PIN's own identifier, which
    // ties the free space to that PIN.
    const CBinString authId = CDerString(0x04, CBinString(authRef ? &authRef : &user, 1));
    const unsigned char end = 0;
    return UnusedSpaceRecord(0x4300, publicSize, authId) + UnusedSpaceRecord(0x4301, privateSize, authId) +
           CBinString(&end, 1);
}

bool GenerateRandomData(size_t length, CBinString& data, bool noZeroBytes)
{
    // A generator that gives a 00 in every one of these draws is broken.
    const int attempts = 64;
    // Emptied first, so that a false return cannot leave an earlier value behind.
    data = CBinString();
    if (length == 0)
        return true;
    CBinString drawn;
    unsigned char* p = drawn.SetLength(length);
    if (!p)
        return false;
    for (int i = 0; i < attempts; ++i)
    {
        if (OSGenerateRandom(p, length) != CKR_OK)
            break;
        // A draw with a 00 is discarded whole instead of being patched, which favours no other
        // byte value. Of 8-byte draws about 97 in 100 pass, so 64 attempts are ample for PIN
        // lengths.
        if (!noZeroBytes || !std::memchr(p, 0, length))
        {
            data = drawn;
            return true;
        }
    }
    return false;
}

// With padLength 8 and maxLength 0 the stored length is 8 and the maximum is absent; with
// padLength 0 and maxLength 15 the stored length is 0 and the maximum 15.
void setPinLengths(PinLengths& pin, unsigned char padLength, unsigned char minLength, unsigned char maxLength)
{
    pin.minLength = minLength;
    if (padLength != 0)
    {
        pin.storedLength = maxLength != 0 ? maxLength : padLength;
        pin.maxLength = -1;
    }
    else
    {
        pin.storedLength = 0;
        pin.maxLength = maxLength;
    }
}

namespace
{
const unsigned char ObjectFlags = P15::FlagPrivate | P15::FlagModifiable;

CBinString Byte(unsigned char b)
{
    return CBinString(&b, 1);
}

CBinString OneByteId(unsigned char id)
{
    return CDerString(0x04, Byte(id));
}

// label, private and modifiable, and the object's authId when there is one.
CBinString Common(const char* label, unsigned char authId)
{
    CBinString content = UTF8String(label) + P15::CommonObjectFlags(ObjectFlags);
    if (authId != 0)
        content += OneByteId(authId);
    return CDerString(0x30, content);
}

CBinString GeneralizedTimeNow()
{
    // Fourteen digits, the Z and the terminator fill the 16 bytes exactly.
    char text[16] = {};
    const time_t now = time(nullptr);
    struct tm utc = {};
    gmtime_r(&now, &utc);
    strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return CDerString(0x18, CBinString(text));
}

// PIN flags: case-sensitive, local, disable-allowed and exchangeRefData always.
CBinString PinFlags(bool padded, bool initialized, bool so)
{
    unsigned char b0 = 0x80 | 0x40; // bits 0, 1
    if (initialized)
        b0 |= 0x08; // bit 4
    if (padded)
        b0 |= 0x04; // bit 5
    if (so)
        b0 |= 0x01;                       // bit 7
    const unsigned char b1 = 0x80 | 0x10; // bits 8, 11
    // DER counts flag bits from the left and the last one used is 11, hence four unused bits. A
    // padded, initialised SO PIN gives CD 90; a padded user PIN not yet initialised gives C4 90.
    return BIT_STRING(4, Byte(b0) + Byte(b1));
}

struct PinObject
{
    const char* label;
    unsigned char authId; // 0: none
    unsigned char ref;
    bool initialized;
    bool so;
    unsigned char minLength;
    unsigned char maxLength;
    CBinString lastChange; // a GeneralizedTime element, or empty
};

CBinString Pin(const PinObject& o, unsigned char padLength, unsigned char padChar, const CBinString& path)
{
    PinLengths lengths;
    setPinLengths(lengths, padLength, o.minLength, o.maxLength);
    CBinString attributes = PinFlags(padLength != 0, o.initialized, o.so);
    attributes += CDerString(0x0A, Byte(1)); // ascii-numeric
    attributes += IntEncode(static_cast<int>(lengths.minLength));
    attributes += IntEncode(static_cast<int>(lengths.storedLength));
    // Left out for padded PINs, whose stored length already is their maximum.
    if (lengths.maxLength != -1)
        attributes += IntEncode(static_cast<int>(lengths.maxLength));
    // The [0] tag lets a reader tell the reference from the optional maximum before it, which is a
    // plain INTEGER.
    CDerString reference = IntEncode(o.ref);
    reference.TagOverride(0x80, 0);
    attributes += reference;
    attributes += CDerString(0x04, Byte(padChar));
    // An empty lastChange adds no bytes, so the optional element is simply absent.
    attributes += o.lastChange;
    attributes += P15::Path(path, -1, -1);
    return CDerString(0x30, Common(o.label, o.authId) + CDerString(0x30, OneByteId(o.ref)) +
                                CDerString(0xA1, CDerString(0x30, attributes)));
}

CBinString AuthKey(const char* label, unsigned char authId, unsigned char ownId, unsigned char keyId)
{
    const unsigned char derived[] = {0x01, 0x01, 0xFF};
    const CBinString attributes = CBinString(derived, sizeof derived) + OneByteId(keyId);
    // The outer tag tells the kinds of authentication object apart: A1 for a key, A0 for a
    // fingerprint and 30 for a PIN.
    return CDerString(0xA1, Common(label, authId) + CDerString(0x30, OneByteId(ownId)) +
                                CDerString(0xA1, CDerString(0x30, attributes)));
}

CBinString Fingerprint(unsigned char authId, unsigned char ref, const CBinString& path)
{
    // Seven unused bits leave nine flags, of which 1 and 8 are set.
    const unsigned char flags[] = {0x40, 0x80}; // local, disable-allowed
    const unsigned char templateId[] = {0x06, 0x02, 0x28, 0x00};
    const unsigned char handAndFinger[] = {0x30, 0x06, 0x0A, 0x01, 0x01, 0x0A, 0x01, 0x01};
    // The leading 00 keeps references from 80 up positive: 82 is written as 02 02 00 82.
    const unsigned char reference[] = {0x02, 0x02, 0x00, ref};
    const CBinString attributes = BIT_STRING(7, CBinString(flags, sizeof flags)) +
                                  CBinString(templateId, sizeof templateId) +
                                  CBinString(handAndFinger, sizeof handAndFinger) +
                                  CBinString(reference, sizeof reference) + P15::Path(path, -1, -1);
    return CDerString(0xA0, Common("User FingerPrint", authId) + CDerString(0x30, OneByteId(ref)) +
                                CDerString(0xA1, CDerString(0x30, attributes)));
}
} // namespace

CBinString GenerateAODF(const KeyRefCollection& keyRefs, unsigned char minPinLen, bool transportPin,
                        bool transportPinAsZeroTime, unsigned char minPukLen, unsigned char minSignerPinLen,
                        unsigned char padChar, bool pinsAreAuthKeys, const CBinString& path)
{
    const unsigned char so = keyRefs.soPinRef;
    const unsigned char user = keyRefs.userPinRef;
    const unsigned char pad = keyRefs.padLength;
    CBinString aodf;
    // A reference of 0 marks an empty slot and gives no object.
    for (unsigned char ref : keyRefs.fingerprintRefs)
        if (ref != 0)
            aodf += Fingerprint(so, ref, path);

    // Prepared here but appended after the user object, so that the user PIN precedes the SO PIN
    // in the file.
    CBinString soObject;
    if (so != 0)
        soObject = pinsAreAuthKeys
                       ? AuthKey("SO Challenge Response Key", so, so, so)
                       : Pin({"SO Pin", 0, so, true, true, minPukLen, keyRefs.soPinMaxLength, CBinString()},
                             pad, padChar, path);
    // A transport PIN calls for a user object even when the user reference is 0.
    if (user != 0 || transportPin)
    {
        if (pinsAreAuthKeys)
            aodf += AuthKey("User Challenge Response Key", so, user, user);
        else
        {
            // Three cases: no transport PIN leaves the element out, a zero time marks a PIN not
            // changed since formatting, and otherwise the current UTC time is used.
            const CBinString lastChange = !transportPin ? CBinString()
                                          : transportPinAsZeroTime
                                              ? CDerString(0x18, CBinString("00000000000000Z"))
                                              : GeneralizedTimeNow();
            // The SO reference becomes the authId, which names the SO PIN as the object that
            // governs this one; transportPin doubles as the initialised flag.
            aodf += Pin(
                {"User Pin", so, user, transportPin, false, minPinLen, keyRefs.userPinMaxLength, lastChange},
                pad, padChar, path);
        }
    }
    aodf += soObject;
    if (keyRefs.challengeResponseKeyRef != 0)
        aodf += AuthKey("Challenge Response Key", so, keyRefs.challengeResponseKeyRef,
                        keyRefs.challengeResponseKeyRef);
    // Stays a PIN object even when pinsAreAuthKeys is set, and has no authId, so it does not refer
    // to the SO PIN.
    if (keyRefs.signerPinRef != 0)
        aodf += Pin({"Signer Pin", 0, keyRefs.signerPinRef, true, false, minSignerPinLen,
                     keyRefs.signerPinMaxLength, GeneralizedTimeNow()},
                    pad, padChar, path);
    return aodf;
}
