/*
 * Moves RSA and DES keys between PKCS#11 objects and the byte strings that the card families' key
 * files work on, and offers checks against the card's limits. One helper reads the attributes and
 * turns a missing one into an empty string, which is what lets IsKeyComplete test for emptiness
 * alone. IsKeyConsistent then compares lengths, not the arithmetic of the key. Private components
 * and secret values are overwritten when their object goes.
 */
#include "CardKeyFiles.h"

#include "EntryAttributes.h"
#include "Pkcs11Object.h"

namespace
{
// Each entry's value, empty when the object lacks it.
void ReadValues(CPkcs11Object& object, const CK_ATTRIBUTE_TYPE* types, CBinString* const* values, size_t n)
{
    // Room for eight attributes, the full set of an RSA private key: n must not exceed it, and a
    // longer list needs a larger array.
    CK_ATTRIBUTE tmpl[8] = {};
    for (size_t i = 0; i < n; ++i)
        tmpl[i].type = types[i];
    // The return code is not looked at, because one absent attribute must not hide the others:
    // each is judged below by its own length and pointer.
    object.GetAttributeValueRef(tmpl, n);
    for (size_t i = 0; i < n; ++i)
    {
        const bool present = tmpl[i].ulValueLen != CK_UNAVAILABLE_INFORMATION && tmpl[i].pValue != nullptr;
        *values[i] = present
                         ? CBinString(static_cast<const unsigned char*>(tmpl[i].pValue), tmpl[i].ulValueLen)
                         : CBinString();
    }
}

void Wipe(CBinString& s)
{
    // The overwrite has to come before Clear, which leaves no length to wipe by.
    s.Wipe(s.Length(), 0x00);
    s.Clear();
}

bool InRange(size_t bytes, unsigned long long minBits, unsigned long long maxBits)
{
    // Whole bytes are counted, so 256 bytes are 2048 bits, and a leading zero byte would make that
    // 2056 and fail a 2048-bit maximum.
    const unsigned long long bits = 8ull * bytes;
    return bits >= minBits && bits <= maxBits;
}

bool ExponentFits(const CBinString& e)
{
    // The usual exponent 65537 is 01 00 01, three bytes.
    return e.Length() >= 1 && e.Length() <= 4;
}
} // namespace

CRsaPrK::CRsaPrK(Prynn23Card::CPrynn23Smartcard* card, bool crt, unsigned long long minBits,
                 unsigned long long maxBits)
    : mCard(card), mCrt(crt), mMinBits(minBits), mMaxBits(maxBits)
{
}

CRsaPrK::~CRsaPrK()
{
    // Named with its class because a family's override can no longer run once its part is
    // destroyed: a family that keeps secrets of its own wipes them in its own destructor.
    CRsaPrK::WipePrivateParts();
}

void CRsaPrK::WipePrivateParts()
{
    for (CBinString* s : {&mPrivateExponent, &mPrime1, &mPrime2, &mExponent1, &mExponent2, &mCoefficient})
        Wipe(*s);
}

void CRsaPrK::CopyFrom(CPkcs11Object& privateKey)
{
    // Types and targets are paired by index, so the two lists must keep the same order.
    static const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                              CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                              CKA_EXPONENT_2, CKA_COEFFICIENT};
    CBinString* const values[] = {&mModulus, &mPublicExponent, &mPrivateExponent, &mPrime1,
                                  &mPrime2,  &mExponent1,      &mExponent2,       &mCoefficient};
    ReadValues(privateKey, types, values, 8);
}

bool CRsaPrK::IsKeyComplete()
{
    if (mModulus.IsEmpty() || mPublicExponent.IsEmpty() || mPrivateExponent.IsEmpty())
        return false;
    // A card that is not limited to the CRT form can do without the five CRT parts.
    return !mCrt || !(mPrime1.IsEmpty() || mPrime2.IsEmpty() || mExponent1.IsEmpty() ||
                      mExponent2.IsEmpty() || mCoefficient.IsEmpty());
}

bool CRsaPrK::IsKeyConsistent()
{
    // With a 256-byte modulus the private exponent may have 254 to 256 bytes and each CRT part 127
    // or 128, which leaves room for dropped leading zero bytes.
    const size_t n = mModulus.Length();
    if (!InRange(n, mMinBits, mMaxBits) || !ExponentFits(mPublicExponent))
        return false;
    // Unsigned: a modulus under two bytes leaves no room below it.
    if (mPrivateExponent.Length() + 2 < n || mPrivateExponent.Length() > n)
        return false;
    if (!mCrt)
        return true;
    const size_t h = n / 2;
    for (const CBinString* s : {&mPrime1, &mPrime2, &mExponent1, &mExponent2, &mCoefficient})
    {
        if (s->Length() != h && s->Length() + 1 != h)
            return false;
    }
    return true;
}

CRsaPuK::CRsaPuK(Prynn23Card::CPrynn23Smartcard* card, unsigned long long minBits, unsigned long long maxBits)
    : mCard(card), mMinBits(minBits), mMaxBits(maxBits)
{
}

void CRsaPuK::CopyFrom(CPkcs11Object& object)
{
    static const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
    CBinString* const values[] = {&mModulus, &mPublicExponent};
    ReadValues(object, types, values, 2);
}

CK_RV CRsaPuK::CopyTo(CPkcs11Object& object)
{
    CK_ATTRIBUTE tmpl[] = {
        {CKA_MODULUS, const_cast<unsigned char*>(static_cast<const unsigned char*>(mModulus)),
         mModulus.Length()},
        {CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(static_cast<const unsigned char*>(mPublicExponent)),
         mPublicExponent.Length()}};
    return object.SetAttributeValue(tmpl, 2, false, false);
}

bool CRsaPuK::IsKeyComplete()
{
    return !mModulus.IsEmpty() && !mPublicExponent.IsEmpty();
}

bool CRsaPuK::IsKeyConsistent()
{
    return InRange(mModulus.Length(), mMinBits, mMaxBits) && ExponentFits(mPublicExponent);
}

bool CRsaPuK::HoldsAnotherKey(Prynn23Card::CPrynn23Smartcard* card, unsigned char keyRef,
                              const CPkcs11Object& key)
{
    CBinString modulus;
    const CK_ATTRIBUTE* attributes = key.GetAttributes();
    // The attribute array is walked directly because the key is const here, while ReadValues needs
    // an object it may call non-const methods on.
    for (CK_ULONG i = 0; i < key.GetAttributeCount(); ++i)
        if (attributes[i].type == CKA_MODULUS && attributes[i].pValue &&
            attributes[i].ulValueLen != CK_UNAVAILABLE_INFORMATION)
            modulus =
                CBinString(static_cast<const unsigned char*>(attributes[i].pValue), attributes[i].ulValueLen);
    if (modulus.IsEmpty() || !card)
        return false;
    const CIntrusivePtr<CRsaPuK> reader = Create(card);
    return reader && reader->ReadPublicKey(keyRef) && !reader->mModulus.IsEmpty() &&
           !EqualAsUnsignedNumbers(reader->mModulus, modulus);
}

CSKey::CSKey(Prynn23Card::CPrynn23Smartcard* card) : mCard(card) {}

CSKey::~CSKey()
{
    Wipe(mValue);
}

void CSKey::CopyFrom(CPkcs11Object& object)
{
    mKeyType = object.GetKeyType(mKeyType);
    static const CK_ATTRIBUTE_TYPE types[] = {CKA_VALUE};
    CBinString* const values[] = {&mValue};
    ReadValues(object, types, values, 1);
}

bool CSKey::IsKeyComplete()
{
    return !mValue.IsEmpty();
}

bool CSKey::IsKeyConsistent()
{
    switch (mKeyType)
    {
    case CKK_DES:
        return mValue.Length() == 8;
    case CKK_DES2:
        return mValue.Length() == 16;
    case CKK_DES3:
        return mValue.Length() == 24;
    default:
        return false;
    }
}
