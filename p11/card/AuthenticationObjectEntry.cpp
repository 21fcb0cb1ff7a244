/*
 * Decodes one PKCS #15 authentication object from DER, derives its kind and the values used for
 * searching, and encodes it again. Decode fills mObject and sets mKind, and the later queries and
 * setters go by that kind to pick the part of mObject they work on, so Decode has to come first.
 * SetInitialized and SetLastChange alter only the decoded object in memory. Encode turns it back
 * into bytes, while UpdateEntry leaves the work to the directory file.
 */
#include "AuthenticationObjectEntry.h"

#include "EFDF.h"

using namespace asn1;
using namespace asn1::pkcs15;

namespace
{
const char* const SoResponseKeyLabel = "SO Challenge Response Key";
const char* const UserResponseKeyLabel = "User Challenge Response Key";
const char* const SignerPinLabel = "Signer Pin";

// A field that is absent matches no text, not even an empty one.
bool ValueIs(const primitive& node, const char* text)
{
    return node.mValue.IsAssigned() && *node.mValue == CBinString(text);
}

// The given default stands in for a field that is absent and also for one that is present but has
// no bytes.
unsigned char FirstByte(const primitive& node, unsigned char absent)
{
    if (!node.mValue.IsAssigned() || node.mValue->Length() == 0)
        return absent;
    return static_cast<const unsigned char*>(*node.mValue)[0];
}
} // namespace

CAuthenticationObjectEntry::CAuthenticationObjectEntry(Prynn23Card::CPrynn23Smartcard* card,
                                                       const CBinString& authId,
                                                       CEFAuthenticationObjectsDF* aodf)
    : CEntry(card, authId), mAodf(aodf)
{
}

// Null only while no kind is set; callers that may run before a successful Decode have to check
// for it.
const CommonObjectAttributes* CAuthenticationObjectEntry::Common() const
{
    switch (mKind)
    {
    case Pin:
        return &mObject.pin.commonObjectAttributes;
    case BiometricTemplate:
        return &mObject.biometricTemplate.commonObjectAttributes;
    case AuthKey:
        return &mObject.authKey.commonObjectAttributes;
    case External:
        return &mObject.external.commonObjectAttributes;
    default:
        return nullptr;
    }
}

bool CAuthenticationObjectEntry::Decode(const CDerString& der)
{
    // The kind is not known before decoding, so the flags of all kinds get their bit storage
    // first. The loop after decoding takes it away again where the entry had none.
    bit_string* const flags[] = {
        &mObject.pin.commonObjectAttributes.flags, &mObject.biometricTemplate.commonObjectAttributes.flags,
        &mObject.authKey.commonObjectAttributes.flags, &mObject.pin.typeAttributes.pinFlags,
        &mObject.biometricTemplate.typeAttributes.bioFlags};
    for (bit_string* b : flags)
        b->AllocateBits();
    // Reset before decoding, so that after a failure Encode returns an empty string and not a
    // mixture of old and new content.
    mKind = None;
    DerDecoder decoder;
    if (!decoder(der, mObject))
        return false;
    // Flags the entry does not have stay absent when it is written back.
    for (bit_string* b : flags)
        if (!b->mValue.IsAssigned())
            b->mBits.reset();

    if (mObject.pin.mValue.IsAssigned())
        mKind = Pin;
    else if (mObject.biometricTemplate.mValue.IsAssigned())
        mKind = BiometricTemplate;
    else if (mObject.authKey.mValue.IsAssigned())
        mKind = AuthKey;
    else
        mKind = External;

    // Not null here, as one of the four kinds has just been set.
    const CommonObjectAttributes* common = Common();
    mLabel = CBinString();
    mFlags = CDerString();
    if (mKind != External)
    {
        if (common->label.mValue.IsAssigned())
            mLabel = *common->label.mValue;
        // 0x03 is the DER tag of a BIT STRING; the identifiers below use 0x04, OCTET STRING. The
        // values are kept with tag and length.
        mFlags = CDerString(0x03, BitStringEncodeValue(common->flags.mNumBits, common->flags.mBits.get()));
    }
    mAuthId = common->authId.mValue.IsAssigned() ? CDerString(0x04, *common->authId.mValue) : CDerString();

    const Identifier* classAuthId = nullptr;
    switch (mKind)
    {
    case Pin:
        classAuthId = &mObject.pin.classAttributes.authId;
        break;
    case BiometricTemplate:
        classAuthId = &mObject.biometricTemplate.classAttributes.authId;
        break;
    case AuthKey:
        classAuthId = &mObject.authKey.classAttributes.authId;
        break;
    default:
        classAuthId = &mObject.external.classAttributes.authId;
        break;
    }
    mID = CDerString(0x04, *classAuthId->mValue);

    if (IsUserPin() && mAodf)
    {
        // The directory file learns the user PIN's identifier in encoded form, or the default one
        // if encoding fails. This has to wait until kind, flags and label are decoded, because
        // IsUserPin depends on them.
        CBinString userAuthId;
        DerEncoder encoder;
        if (!encoder(*classAuthId, userAuthId))
            userAuthId = CEFAuthenticationObjectsDF::DefaultUserAuthId();
        mAodf->SetUserAuthId(userAuthId);
    }

    const PinAttributes& pin = mObject.pin.typeAttributes;
    // A PIN without a stored length counts as 8 bytes and one without a pad character as padded
    // with 0. Other kinds get the same two values.
    mStoredLength = mKind == Pin ? FirstByte(pin.storedLength, 8) : 8;
    mPadChar = mKind == Pin ? FirstByte(pin.padChar, 0) : 0;

    switch (mKind)
    {
    case Pin:
        mKeyReference = pin.pinReference.IntValue(0);
        break;
    case BiometricTemplate:
        mKeyReference = mObject.biometricTemplate.typeAttributes.bioReference.IntValue(0);
        break;
    case AuthKey:
        // For a key, reference 0 makes Decode fail, though kind and identifiers are already set by
        // then. The other kinds accept 0.
        mKeyReference = FirstByte(mObject.authKey.typeAttributes.authKeyId, 0);
        return mKeyReference != 0;
    default:
        mKeyReference = 0;
        break;
    }
    return true;
}

CDerString CAuthenticationObjectEntry::Encode()
{
    CBinString out;
    DerEncoder encoder;
    if (mKind == None || !encoder(mObject, out))
        return CDerString();
    return CDerString(out);
}

bool CAuthenticationObjectEntry::IsSoPin() const
{
    if (IsPin())
    {
        const PinFlags& f = mObject.pin.typeAttributes.pinFlags;
        // An unblocking PIN counts as an SO PIN even if its SO flag is clear. Keys have no such
        // flags and are told by their label.
        return f.IsBitSet(PinFlags::SoPin) || f.IsBitSet(PinFlags::UnblockingPin);
    }
    return IsAuthKey() && ValueIs(mObject.authKey.commonObjectAttributes.label, SoResponseKeyLabel);
}

bool CAuthenticationObjectEntry::IsSignerPin() const
{
    return IsPin() && ValueIs(mObject.pin.commonObjectAttributes.label, SignerPinLabel);
}

// A user PIN is what remains after the other two tests. They do not exclude each other: a PIN
// labelled as signer PIN with the SO flag set passes both.
bool CAuthenticationObjectEntry::IsUserPin() const
{
    return IsPin() && !IsSoPin() && !IsSignerPin();
}

// True for the two challenge-response keys, which are recognised by label and not by reference.
bool CAuthenticationObjectEntry::IsAFalsePin() const
{
    const Label& l = mObject.authKey.commonObjectAttributes.label;
    return IsAuthKey() && (ValueIs(l, UserResponseKeyLabel) || ValueIs(l, SoResponseKeyLabel));
}

bool CAuthenticationObjectEntry::IsChangeDisabled() const
{
    return IsPin() && mObject.pin.typeAttributes.pinFlags.IsBitSet(PinFlags::ChangeDisabled);
}

bool CAuthenticationObjectEntry::IsInitialized() const
{
    // A key counts as initialized without any flag, an external object never does.
    switch (mKind)
    {
    case Pin:
        return mObject.pin.typeAttributes.pinFlags.IsBitSet(PinFlags::Initialized);
    case BiometricTemplate:
        return mObject.biometricTemplate.typeAttributes.bioFlags.IsBitSet(BiometricFlags::Initialized);
    case AuthKey:
        return true;
    default:
        return false;
    }
}

void CAuthenticationObjectEntry::SetInitialized(bool initialized)
{
    if (IsPin())
        mObject.pin.typeAttributes.pinFlags.AssignBit(PinFlags::Initialized, initialized);
    else if (IsBiometricTemplate())
        mObject.biometricTemplate.typeAttributes.bioFlags.AssignBit(BiometricFlags::Initialized, initialized);
}

unsigned CAuthenticationObjectEntry::MinPinLen() const
{
    return IsPin() ? mObject.pin.typeAttributes.minLength.UnsignedValue(0) : 0;
}

unsigned CAuthenticationObjectEntry::MaxPinLen() const
{
    if (!IsPin())
        return 0;
    const PinAttributes& p = mObject.pin.typeAttributes;
    // The stored length replaces a missing maximum: no maximum and a stored length of 8 give 8.
    // With neither the answer is 0.
    if (p.maxLength.mValue.IsAssigned())
        return p.maxLength.UnsignedValue(0);
    return p.storedLength.UnsignedValue(0);
}

bool CAuthenticationObjectEntry::HasTransportPin() const
{
    // An all-zero time marks the transport PIN, with either a four-digit or a two-digit year. An
    // absent time does not.
    const generalizedtime& t = mObject.pin.typeAttributes.lastPinChange;
    return IsPin() && (ValueIs(t, "00000000000000Z") || ValueIs(t, "000000000000Z"));
}

CBinString CAuthenticationObjectEntry::GetLastChange() const
{
    const primitive* node = nullptr;
    if (IsPin())
        node = &mObject.pin.typeAttributes.lastPinChange;
    else if (IsBiometricTemplate())
        node = &mObject.biometricTemplate.typeAttributes.lastChange;
    return node && node->mValue.IsAssigned() ? *node->mValue : CBinString();
}

void CAuthenticationObjectEntry::SetLastChange(const CBinString& generalizedTime)
{
    primitive* node = nullptr;
    if (IsPin())
        node = &mObject.pin.typeAttributes.lastPinChange;
    else if (IsBiometricTemplate())
        node = &mObject.biometricTemplate.typeAttributes.lastChange;
    if (!node)
        return;
    // An empty time removes the field, so it is missing from the next encoding instead of being
    // written with no content.
    if (generalizedTime.Length() == 0)
        node->mValue.Zap();
    else
        node->mValue = generalizedTime;
}

// Without a directory file there is nowhere to write, and the call fails with CKR_DEVICE_ERROR.
CK_RV CAuthenticationObjectEntry::UpdateEntry(unsigned char keyRef, bool initialized)
{
    // The directory file may read itself anew and replace this entry: nothing here is touched after.
    return mAodf ? mAodf->UpdateObject(keyRef, initialized) : CKR_DEVICE_ERROR;
}
