/*
 * Connects PKCS #11 key objects to the applet's private, public and secret keys. CopyFrom takes
 * over the attributes and, for RSA keys, keeps a wrapped blob that the import methods later pass
 * to CJavaCardV2Layout, so it has to run before an import. Methods that create or import a key
 * take its reference by reference argument, and later calls use it to address the key. A layout
 * object is made for each call, so what lasts between calls is in the key object and on the card.
 */
#include "JavaCardV2KeyFiles.h"

#include "JavaCardV2Layout.h"
#include "Key.h"
#include "dunvale_vendor.h"

using namespace TarskCard;

namespace
{
// Includes the unwrap bit, so a key that may decrypt is marked for unwrapping too.
const unsigned char kUsageDecrypt = 0x03;
const unsigned char kUsageUnwrap = 0x02;
const unsigned char kUsageSign = 0x0C;
const unsigned char kUsageVendor = 0x20;
const unsigned char kUsageExtractable = 0x40;
// Secret keys read the bits differently: 02 means encrypt here but unwrap for a private key.
const unsigned char kUsageSecretEncrypt = 0x02;
const unsigned char kUsageSecretDecrypt = 0x04;
const unsigned char kKindPublicKey = 0x01;
const unsigned char kKindPrivateKey = 0x02;
const unsigned char kDisableWrapping = 0x05;
const unsigned char kSecretValue = 0x06;
const unsigned int kGenerate = 0x00460000;
const unsigned int kReadPublicKey = 0x803A0000;
const CK_ATTRIBUTE_TYPE kVendorKeyFlag = 0x80000033UL;

// An absent attribute keeps the flag as it is.
void ReadFlag(const CPkcs11Object& object, CK_ATTRIBUTE_TYPE type, bool& flag)
{
    flag = object.GetAttributeBool(type, flag);
}

// What WrapKey gives for the key: asked for its length, then filled; empty on failure.
CBinString Wrapped(CPkcs11Object& key)
{
    CK_ULONG length = 0;
    if (key.WrapKey(nullptr, &length) != CKR_OK || length == 0)
        return CBinString();
    CBinString blob;
    if (key.WrapKey(blob.SetLength(length), &length) != CKR_OK)
    {
        // A failed call may have written part of the key already, so the buffer is overwritten
        // before it is released.
        blob.Wipe(blob.Length(), 0x00);
        return CBinString();
    }
    // The second call may report fewer bytes than the first; the blob is cut to what was really
    // written.
    blob.SetLength(length);
    return blob;
}
} // namespace

// ---- CPrKJavaCardV2 ----

CPrKJavaCardV2::CPrKJavaCardV2(Prynn23Card::CPrynn23Smartcard* card) : CRsaPrK(card, true, 768, 2048) {}

CPrKJavaCardV2::~CPrKJavaCardV2()
{
    // The blob holds private key material and must not stay behind in freed memory.
    mKeyBlob.Wipe(mKeyBlob.Length(), 0x00);
}

void CPrKJavaCardV2::WipePrivateParts()
{
    CRsaPrK::WipePrivateParts();
    // Overwritten before Clear, because dropping the length alone need not erase the bytes. An
    // import after this would have only an empty blob to send.
    mKeyBlob.Wipe(mKeyBlob.Length(), 0x00);
    mKeyBlob.Clear();
}

void CPrKJavaCardV2::CopyFrom(CPkcs11Object& privateKey)
{
    CRsaPrK::CopyFrom(privateKey);
    ReadFlag(privateKey, CKA_DECRYPT, mDecrypt);
    ReadFlag(privateKey, CKA_SIGN, mSign);
    ReadFlag(privateKey, CKA_SIGN_RECOVER, mSignRecover);
    ReadFlag(privateKey, CKA_UNWRAP, mUnwrap);
    ReadFlag(privateKey, kVendorKeyFlag, mVendorFlag);
    // The old blob is wiped before the assignment, which may release its memory. If wrapping fails
    // the new blob is empty, and this method reports no error.
    mKeyBlob.Wipe(mKeyBlob.Length(), 0x00);
    mKeyBlob = Wrapped(privateKey);
}

unsigned char CPrKJavaCardV2::UsageByte(bool extractable) const
{
    // A key that may decrypt and sign and is extractable gets 03, 0C and 40, together 4F. Sign and
    // sign-recover share one pair of bits.
    unsigned char usage = 0;
    if (mDecrypt)
        usage |= kUsageDecrypt;
    if (mUnwrap)
        usage |= kUsageUnwrap;
    if (mSign || mSignRecover)
        usage |= kUsageSign;
    if (mVendorFlag)
        usage |= kUsageVendor;
    if (extractable)
        usage |= kUsageExtractable;
    return usage;
}

bool CPrKJavaCardV2::NewKeyPairForGenerating(unsigned char owner, unsigned short modulusBits,
                                             bool extractable, unsigned char& keyRef)
{
    // Size and usage are fixed here, when the pair is created; CPuKJavaCardV2::GenerateKeyPair
    // then needs only the reference returned in keyRef.
    return CJavaCardV2Layout(mCard).GenerateKeyPair(owner, modulusBits, UsageByte(extractable), keyRef) ==
           RV_OK;
}

bool CPrKJavaCardV2::DeleteKeyPair(unsigned char keyRef)
{
    return CJavaCardV2Layout(mCard).DeleteKeyPair(keyRef) == RV_OK;
}

bool CPrKJavaCardV2::ImportPrivateKey(unsigned char& keyRef)
{
    return CJavaCardV2Layout(mCard).ImportPrivateKey(mKeyBlob, UsageByte(), keyRef) == RV_OK;
}

bool CPrKJavaCardV2::DeletePrivateKey(unsigned char keyRef)
{
    return CJavaCardV2Layout(mCard).DeleteKey(kKindPrivateKey, keyRef) == RV_OK;
}

bool CPrKJavaCardV2::DisablePrivateKeyWrapping(unsigned char keyRef)
{
    // The command carries no data; the key reference is all it needs.
    return CJavaCardV2Layout(mCard).KeyCommand(kDisableWrapping, keyRef, CBinString(), false) == RV_OK;
}

bool CPrKJavaCardV2::UnwrapPrivateKey(const CBinString& wrapped, unsigned char& keyRef)
{
    return CJavaCardV2Layout(mCard).UnwrapPrivateKey(wrapped, UsageByte(), keyRef) == RV_OK;
}

bool CPrKJavaCardV2::WrapPrivateKey(unsigned char keyRef, CBinString& wrapped)
{
    return CJavaCardV2Layout(mCard).WrapPrivateKey(keyRef, wrapped) == RV_OK;
}

bool CPrKJavaCardV2::RemoveLeftOverImportBuffer()
{
    return CJavaCardV2Layout(mCard).RemoveImportBuffer() == RV_OK;
}

bool CPrKJavaCardV2::IsLeftOverWhenUnnamed(unsigned char)
{
    const CIntrusivePtr<CCardCapabilities> capabilities = mCard ? mCard->GetCapabilities() : nullptr;
    // Without a card or its capabilities the answer is false, so nothing is taken for a leftover
    // on an unidentified card. The argument plays no part.
    return capabilities && capabilities->GetCardType() == 25;
}

// ---- CPuKJavaCardV2 ----

CPuKJavaCardV2::CPuKJavaCardV2(Prynn23Card::CPrynn23Smartcard* card) : CRsaPuK(card, 768, 2048) {}

void CPuKJavaCardV2::CopyFrom(CPkcs11Object& object)
{
    CRsaPuK::CopyFrom(object);
    mKeyBlob.Clear();
    // A private key object filled with just the modulus and public exponent serves to get the
    // public key's blob out of the same WrapKey call.
    CRSAPrivateKey key(0);
    // CK_ATTRIBUTE has a non-const pointer, hence the casts. The entries point into the two
    // members, which must not change before the call below.
    CK_ATTRIBUTE parts[] = {
        {CKA_MODULUS, const_cast<unsigned char*>(static_cast<const unsigned char*>(mModulus)),
         mModulus.Length()},
        {CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(static_cast<const unsigned char*>(mPublicExponent)),
         mPublicExponent.Length()}};
    // On failure the blob stays empty, as cleared above.
    if (key.SetAttributeValue(parts, 2, false, false) != CKR_OK)
        return;
    mKeyBlob = Wrapped(key);
}

bool CPuKJavaCardV2::GenerateKeyPair(unsigned long, unsigned char keyRef)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return false;
    // The size was fixed when the key pair was created.
    if (transport->SignalChannel(kGenerate | keyRef) != RV_OK)
        return false;
    // Reads the new public key into this object. False can therefore also mean that the pair was
    // generated but could not be read back.
    return ReadPublicKey(keyRef);
}

bool CPuKJavaCardV2::ReadPublicKey(unsigned char keyRef)
{
    // Cleared first so that a failed read cannot leave an earlier key's values in place.
    mModulus.Clear();
    mPublicExponent.Clear();
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return false;
    const unsigned int header = kReadPublicKey | static_cast<unsigned int>(keyRef) << 8;
    return transport->ReceiveChannel(header | 0x01, mModulus) == RV_OK &&
           transport->ReceiveChannel(header | 0x02, mPublicExponent) == RV_OK;
}

bool CPuKJavaCardV2::DeleteKeyPair(unsigned char keyRef)
{
    return CJavaCardV2Layout(mCard).DeleteKeyPair(keyRef) == RV_OK;
}

bool CPuKJavaCardV2::ImportPublicKey(unsigned char& keyRef)
{
    // Public keys are imported with no usage bits set.
    return CJavaCardV2Layout(mCard).ImportPublicKey(mKeyBlob, 0x00, keyRef) == RV_OK;
}

bool CPuKJavaCardV2::UpdatePublicKey(unsigned char)
{
    // Refuses without sending anything to the card.
    return false;
}

bool CPuKJavaCardV2::DeletePublicKey(unsigned char keyRef)
{
    return CJavaCardV2Layout(mCard).DeleteKey(kKindPublicKey, keyRef) == RV_OK;
}

// ---- CSKJavaCardV2 ----

CSKJavaCardV2::CSKJavaCardV2(Prynn23Card::CPrynn23Smartcard* card) : CSKey(card) {}

void CSKJavaCardV2::CopyFrom(CPkcs11Object& object)
{
    CSKey::CopyFrom(object);
    ReadFlag(object, CKA_DECRYPT, mDecrypt);
    ReadFlag(object, CKA_ENCRYPT, mEncrypt);
}

CK_RV CSKJavaCardV2::CopyTo(CPkcs11Object& object)
{
    // Only this attribute is set on the target; the base class is not called.
    return object.SetAttributeBool(CKA_MODIFIABLE, false);
}

unsigned char CSKJavaCardV2::UsageByte() const
{
    // Both flags together give 06, neither gives 00.
    return static_cast<unsigned char>((mEncrypt ? kUsageSecretEncrypt : 0) |
                                      (mDecrypt ? kUsageSecretDecrypt : 0));
}

bool CSKJavaCardV2::ImportSecretKey(unsigned char owner, unsigned char& keyRef)
{
    const size_t length = mValue.Length();
    // The lengths of single, two-key and three-key DES. The check also protects the cast below: 24
    // bytes are 192 bits and fit in one byte, while 32 bytes would be 256 and wrap to 0.
    if (length != 8 && length != 16 && length != 24)
        return false;
    CJavaCardV2Layout layout(mCard);
    if (layout.CreateSecretKeySlot(owner, static_cast<unsigned char>(8 * length), UsageByte(), keyRef) !=
        RV_OK)
        return false;
    // The slot must exist first, because the value is addressed by the reference that creating it
    // returned.
    return layout.KeyCommand(kSecretValue, keyRef, mValue, true) == RV_OK;
}

bool CSKJavaCardV2::DeleteSecretKey(unsigned char keyRef)
{
    return CJavaCardV2Layout(mCard).DeleteSecretKey(keyRef) == RV_OK;
}

CIntrusivePtr<CRsaPrK> PrKJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    // The counted pointer takes ownership of the new object; the same holds for the two factories
    // below.
    return CIntrusivePtr<CRsaPrK>(new CPrKJavaCardV2(card));
}

CIntrusivePtr<CRsaPuK> PuKJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CRsaPuK>(new CPuKJavaCardV2(card));
}

CIntrusivePtr<CSKey> SKJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CSKey>(new CSKJavaCardV2(card));
}
