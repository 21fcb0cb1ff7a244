/*
 * Converts between the PKCS#11 attributes of an object and the DER fields of a directory entry,
 * and carries object values and certificates between attributes and card files. Towards the
 * object, a method gathers its values in a CTemplate and sets them with one SetAttributeValue
 * call. From the object, an entry refills its fields, taking a missing attribute as false or
 * empty, and finishes by testing that it still encodes. The usage and access masks are spelled out
 * separately for each direction and have to agree, or a flag changes its meaning on the way to the
 * card and back.
 */
#include "EntryAttributes.h"

#include <algorithm>
#include <vector>

#include "DerCodec.h"
#include "EFUnusedSpace.h"
#include "Entry.h"
#include "Pkcs11Object.h"
#include "Smartcard.h"
#include "TransportRetVal.h"
#include "schemas/P15.h"
#include "schemas/TokenPkcs6.h"

// Only the object's virtual operations and inline readers are used here, so the
// entries link without the rest of the PKCS#11 frame.

namespace
{
// BoolToCkaRef hands out the addresses of these two, so they need static storage: a template may
// use them long after the call that filled it.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// The object's own value of the type; absent: no value, unavailable length.
CK_ATTRIBUTE Attribute(const CPkcs11Object& object, CK_ATTRIBUTE_TYPE type)
{
    const CK_ATTRIBUTE* all = object.GetAttributes();
    for (CK_ULONG i = 0; i < object.GetAttributeCount(); ++i)
    {
        // The first attribute of the type wins if the array holds it twice.
        if (all[i].type == type)
            return all[i];
    }
    // The null pValue is what makes CkaToBool and CkaToBin fall back to their defaults, so callers
    // need no separate test for absence.
    return CK_ATTRIBUTE{type, nullptr, CK_UNAVAILABLE_INFORMATION};
}

bool Flag(const CPkcs11Object& object, CK_ATTRIBUTE_TYPE type)
{
    return CkaToBool(Attribute(object, type), false);
}

CBinString Bytes(const CPkcs11Object& object, CK_ATTRIBUTE_TYPE type)
{
    return CkaToBin(Attribute(object, type), CBinString());
}

// Bit i of a BIT STRING element (bit 0 the top bit of its first byte); absent bits are 0.
bool Bit(const CDerString& bitString, int i)
{
    unsigned char bits[16] = {};
    // An entry without the element, or with one that is no BIT STRING, has none of its bits set.
    if (i < 0 || i >= 16 || bitString.RawTag() != 0x03)
        return false;
    BitStringDecodeValue(bitString.Val(), 16, bits);
    return bits[i] != 0;
}

// Usage and access bits by their masks as the KeyUsageFlags and KeyAccessFlags values write them.
bool Usage(const CDerString& usage, uint16_t mask)
{
    for (int i = 0; i < 16; ++i)
    {
        // Turns the mask into a bit index: 0x2000 is 0x8000 >> 2, so bit 2 is asked for. A mask
        // with no bit or several bits matches no index and gives false.
        if (mask == static_cast<uint16_t>(0x8000 >> i))
            return Bit(usage, i);
    }
    return false;
}

bool Access(const CDerString& accessFlags, unsigned char mask)
{
    for (int i = 0; i < 8; ++i)
    {
        if (mask == static_cast<unsigned char>(0x80 >> i))
            return Bit(accessFlags, i);
    }
    return false;
}

// Builds one template whose pointers reach into values it keeps.
class CTemplate
{
  public:
    // The attributes point at bytes owned by the elements of mValues, and a reallocation would
    // move those elements. The reserve rules that out for up to 24 Bin, Content and Ulong values
    // in one template; the largest here, for attribute certificates, uses six. Raise it before
    // adding more than that. Bool takes no place.
    CTemplate() { mValues.reserve(24); }
    void Bool(CK_ATTRIBUTE_TYPE type, bool value)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        BoolToCkaRef(value, a);
        mAttributes.push_back(a);
    }
    void Bin(CK_ATTRIBUTE_TYPE type, const CBinString& bytes)
    {
        // The copy is stored first and the pointer taken from the stored copy, because the
        // argument is often a temporary that is gone before SetOn runs.
        mValues.push_back(bytes);
        CK_ATTRIBUTE a{type, nullptr, 0};
        BinToCkaRef(mValues.back(), a);
        mAttributes.push_back(a);
    }
    void Content(CK_ATTRIBUTE_TYPE type, const CDerString& der)
    {
        // Sets only the element's content, without identifier and length; Bin with the same
        // element would set it whole.
        Bin(type, der.Length() ? der.Val() : CBinString());
    }
    void Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        // PKCS#11 passes a CK_ULONG in the machine's own size and byte order, so its memory is
        // copied as it stands.
        Bin(type, CBinString(reinterpret_cast<const unsigned char*>(&value), sizeof value));
    }
    // The pointers passed on are good only while this template lives.
    CK_RV SetOn(CPkcs11Object& object) const
    {
        return object.SetAttributeValue(mAttributes.data(), static_cast<CK_ULONG>(mAttributes.size()), false,
                                        false);
    }

  private:
    std::vector<CBinString> mValues;
    std::vector<CK_ATTRIBUTE> mAttributes;
};

// The attributes every kind sets, CKA_ID from the iD (handed out as 0x40 + n for a one-byte
// iD 0 to 8 where the kind asks for it).
void Common(CEntry& entry, bool isPrivate, CTemplate& t, bool withId, bool shiftSmallId)
{
    t.Bool(CKA_TOKEN, true);
    t.Bin(CKA_LABEL, entry.GetLabel());
    t.Bool(CKA_PRIVATE, isPrivate);
    t.Bool(CKA_MODIFIABLE, entry.IsModifiable());
    if (!withId)
        return;
    CBinString id = entry.GetID().Length() ? entry.GetID().Val() : CBinString();
    // The iD 04 01 05 is handed out as CKA_ID 45. CommonFrom does not shift back: it files 45 as
    // 04 01 45, which is above 8 and comes out as 45 again, so the application keeps seeing the
    // same identifier.
    if (shiftSmallId && id.Length() == 1 && id[0] <= 8)
    {
        const unsigned char shifted = static_cast<unsigned char>(id[0] + 0x40);
        id = CBinString(&shifted, 1);
    }
    t.Bin(CKA_ID, id);
}

// The fields every kind takes from the object.
void CommonFrom(CEntry& entry, const CPkcs11Object& object, bool withId)
{
    entry.SetLabel(Bytes(object, CKA_LABEL));
    // The flags are built anew from these two attributes, so other bits of the earlier flags
    // element do not survive. The authId is left as the entry had it.
    unsigned char flags = 0;
    if (Flag(object, CKA_PRIVATE))
        flags |= P15::FlagPrivate;
    if (Flag(object, CKA_MODIFIABLE))
        flags |= P15::FlagModifiable;
    entry.SetFlags(P15::CommonObjectFlags(flags));
    // The iD is an OCTET STRING, so the bare CKA_ID is wrapped: 45 becomes 04 01 45.
    if (withId)
        entry.SetID(CDerString(0x04, Bytes(object, CKA_ID)));
}

// The usage bits of the attributes that are true.
CDerString UsageFrom(const CPkcs11Object& object,
                     std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, uint16_t>> bits)
{
    // With CKA_DECRYPT and CKA_SIGN true on a private key this gives 0x4000 | 0x2000 = 0x6000.
    // Attributes that are missing add nothing.
    uint16_t usage = 0;
    for (const auto& [type, mask] : bits)
        usage = static_cast<uint16_t>(usage | (Flag(object, type) ? mask : 0));
    return P15::KeyUsageFlags(usage);
}

// Counterpart of AccessFlagsTo, mask for mask: a sensitive key generated on the card gives 0x80 |
// 0x08 = 0x88, when the other three are false. A change to a mask belongs in both.
CDerString AccessFlagsFrom(const CPkcs11Object& object)
{
    unsigned char flags = 0;
    if (Flag(object, CKA_SENSITIVE))
        flags |= 0x80;
    if (Flag(object, CKA_EXTRACTABLE))
        flags |= 0x40;
    if (Flag(object, CKA_ALWAYS_SENSITIVE))
        flags |= 0x20;
    if (Flag(object, CKA_NEVER_EXTRACTABLE))
        flags |= 0x10;
    if (Flag(object, CKA_LOCAL))
        flags |= 0x08;
    return P15::KeyAccessFlags(flags);
}

void AccessFlagsTo(const CDerString& accessFlags, CTemplate& t)
{
    t.Bool(CKA_SENSITIVE, Access(accessFlags, 0x80));
    t.Bool(CKA_EXTRACTABLE, Access(accessFlags, 0x40));
    t.Bool(CKA_ALWAYS_SENSITIVE, Access(accessFlags, 0x20));
    t.Bool(CKA_NEVER_EXTRACTABLE, Access(accessFlags, 0x10));
    t.Bool(CKA_LOCAL, Access(accessFlags, 0x08));
}

// A serial number's content: 00 for an empty INTEGER, nothing without one.
CBinString SerialContent(const CDerString& serial)
{
    if (serial.Length() == 0)
        return CBinString();
    const CBinString content = serial.Val();
    if (content.Length() != 0)
        return content;
    const unsigned char zero = 0x00;
    return CBinString(&zero, 1);
}

// The serial number's INTEGER. Applications pass it DER-encoded (02 len value), as PKCS#11 has it,
// or as the bare number this module hands out: a value that is one whole INTEGER is taken as it is.
CDerString SerialFrom(const CPkcs11Object& object)
{
    const CDerString serial = Bytes(object, CKA_SERIAL_NUMBER);
    if (serial.Length() == 0)
        return CDerString();
    // The value 02 01 05 is stored unchanged, while a bare 05 goes on to be wrapped as 02 01 05.
    // An INTEGER without content is not accepted here and is wrapped like a bare number.
    if (serial.RawTag() == 0x02 && serial.IsValConsistent() && serial.Len() > 0)
        return serial;
    return CDerString(0x02, serial);
}

// A length in bits; CSKEntry uses it for its key length too. Callers clamp the result at 0 before
// making it unsigned, since the INTEGER comes from the card and may be negative.
int ModulusLength(const CDerString& modulusLength)
{
    return modulusLength.Length() ? IntDecode(modulusLength, 0) : 0;
}

// End of the element at pos when it lies whole in the n bytes; 0 otherwise.
size_t WholeElementEnd(const unsigned char* p, size_t n, size_t pos)
{
    size_t header = 0;
    size_t content = 0;
    // The test of pos comes first so that n - pos cannot wrap around. For 30 03 02 01 05 with n =
    // 5 the end is 0 + 2 + 3 = 5; with n = 4 the element is cut and the answer is 0. An end is
    // never 0 otherwise, as a header takes at least two bytes.
    if (pos >= n || !DerHeader(p + pos, n - pos, header, content))
        return 0;
    return pos + header + content <= n ? pos + header + content : 0;
}

// Position of the content of the constructed element at pos (its header read whole).
size_t ContentStart(const unsigned char* p, size_t n, size_t pos)
{
    size_t header = 0;
    size_t content = 0;
    if (pos >= n || !DerHeader(p + pos, n - pos, header, content))
        return 0;
    // Unlike WholeElementEnd this does not ask that the content lies within n: a certificate still
    // being read has its outer headers long before its end.
    return pos + header;
}
} // namespace

// A value that is not exactly one byte long gives def; of one byte, anything but 0 counts as true.
bool CkaToBool(const CK_ATTRIBUTE& attribute, bool def)
{
    if (!attribute.pValue || attribute.ulValueLen != 1)
        return def;
    return *static_cast<const unsigned char*>(attribute.pValue) != 0;
}

CBinString CkaToBin(const CK_ATTRIBUTE& attribute, const CBinString& def)
{
    // The unavailable length is the largest CK_ULONG, not a size, so it must be caught before the
    // bytes are copied.
    if (!attribute.pValue || attribute.ulValueLen == 0 || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return def;
    return CBinString(static_cast<const unsigned char*>(attribute.pValue), attribute.ulValueLen);
}

// Nothing is copied: the attribute points into bytes, which must outlive it and stay unchanged.
// The const is cast away only because pValue is a plain pointer.
void BinToCkaRef(const CBinString& bytes, CK_ATTRIBUTE& attribute)
{
    if (bytes.Length() == 0)
    {
        attribute.pValue = nullptr;
        attribute.ulValueLen = 0;
        return;
    }
    attribute.pValue = const_cast<unsigned char*>(static_cast<const unsigned char*>(bytes));
    attribute.ulValueLen = bytes.Length();
}

void DerToCkaRef(const CDerString& der, CK_ATTRIBUTE& attribute)
{
    size_t header = 0;
    size_t content = 0;
    // An element that is empty, has no content or is cut short yields a null value of length 0, so
    // the pointer never reaches past der. For 04 02 AB CD the attribute points at AB with length
    // 2.
    if (der.Length() == 0 || !DerHeader(der, der.Length(), header, content) || content == 0 ||
        header + content > der.Length())
    {
        attribute.pValue = nullptr;
        attribute.ulValueLen = 0;
        return;
    }
    attribute.pValue = const_cast<unsigned char*>(static_cast<const unsigned char*>(der) + header);
    attribute.ulValueLen = content;
}

void BoolToCkaRef(bool value, CK_ATTRIBUTE& attribute)
{
    attribute.pValue = const_cast<CK_BBOOL*>(value ? &kTrue : &kFalse);
    attribute.ulValueLen = sizeof(CK_BBOOL);
}

bool EqualAsUnsignedNumbers(const CBinString& a, const CBinString& b)
{
    const unsigned char* pa = a;
    const unsigned char* pb = b;
    size_t na = a.Length();
    size_t nb = b.Length();
    // At equal length two numbers are equal only if their bytes are, so leading zeros need
    // stripping only when the lengths differ: 00 01 05 equals 01 05. An empty value equals 00.
    if (na == nb)
        return std::equal(pa, pa + na, pb);
    while (na != 0 && *pa == 0)
    {
        ++pa;
        --na;
    }
    while (nb != 0 && *pb == 0)
    {
        ++pb;
        --nb;
    }
    return na == nb && std::equal(pa, pa + na, pb);
}

// --- entry kinds ---

CK_RV CPrKEntry::CopyTo(CPkcs11Object& object)
{
    CTemplate t;
    Common(*this, IsPrivate(), t, true, true);
    t.Bool(CKA_DECRYPT, Usage(mUsage, 0x4000));
    // Either usage bit makes this a signing key for the application. CopyFrom writes CKA_SIGN as
    // 0x2000 only.
    t.Bool(CKA_SIGN, Usage(mUsage, 0x2000) || Usage(mUsage, 0x0040));
    t.Bool(CKA_SIGN_RECOVER, Usage(mUsage, 0x1000));
    t.Bool(CKA_UNWRAP, Usage(mUsage, 0x0400));
    t.Bool(CKA_DERIVE, Usage(mUsage, 0x0080));
    AccessFlagsTo(mAccessFlags, t);
    t.Bin(CKA_SUBJECT, mSubjectName);
    // The modulus at the entry's length: zeros go in front, so the number stays the same; a
    // longer value is kept whole.
    CBinString modulus = Bytes(object, CKA_MODULUS);
    // Bits rounded up to bytes: 2048 gives 256, so a modulus of 255 bytes gets one 00 in front.
    // Without the clamp a negative length would turn into a huge size.
    const size_t length = (static_cast<size_t>(std::max(ModulusLength(mModulusLength), 0)) + 7) / 8;
    if (modulus.Length() < length)
        modulus = CBinString(std::vector<unsigned char>(length - modulus.Length(), 0x00).data(),
                             length - modulus.Length()) +
                  modulus;
    t.Bin(CKA_MODULUS, modulus);
    return t.SetOn(object);
}

CK_RV CPrKEntry::CopyFrom(const CPkcs11Object& object)
{
    CommonFrom(*this, object, true);
    mUsage = UsageFrom(object, {{CKA_DECRYPT, 0x4000},
                                {CKA_SIGN, 0x2000},
                                {CKA_SIGN_RECOVER, 0x1000},
                                {CKA_UNWRAP, 0x0400},
                                {CKA_DERIVE, 0x0080}});
    mAccessFlags = AccessFlagsFrom(object);
    // The subject is already a whole DER element in the attribute, so unlike the iD it is not
    // wrapped.
    mSubjectName = CDerString(Bytes(object, CKA_SUBJECT));
    // Counts the bytes passed, leading zeros included: 256 bytes give 2048. CopyTo pads to this
    // length later.
    mModulusLength = IntEncode(static_cast<int>(8 * Bytes(object, CKA_MODULUS).Length()));
    // Comes last because it tries the encoding with all the fields set above. The key reference
    // and path are not touched here.
    return Encodable();
}

CK_RV CPuKEntry::CopyTo(CPkcs11Object& object)
{
    CTemplate t;
    Common(*this, IsPrivate(), t, true, true);
    t.Bool(CKA_ENCRYPT, Usage(mUsage, 0x8000));
    t.Bool(CKA_WRAP, Usage(mUsage, 0x0800));
    t.Bool(CKA_VERIFY, Usage(mUsage, 0x0200));
    t.Bool(CKA_VERIFY_RECOVER, Usage(mUsage, 0x0100));
    t.Bool(CKA_DERIVE, Usage(mUsage, 0x0080));
    // The one access flag a public key carries over; CopyFrom likewise writes either 0x08 or 0x00.
    t.Bool(CKA_LOCAL, Access(mAccessFlags, 0x08));
    t.Bin(CKA_SUBJECT, mSubjectName);
    t.Ulong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(std::max(ModulusLength(mModulusLength), 0)));
    return t.SetOn(object);
}

CK_RV CPuKEntry::CopyFrom(const CPkcs11Object& object)
{
    CommonFrom(*this, object, true);
    mUsage = UsageFrom(object, {{CKA_ENCRYPT, 0x8000},
                                {CKA_WRAP, 0x0800},
                                {CKA_VERIFY, 0x0200},
                                {CKA_VERIFY_RECOVER, 0x0100},
                                {CKA_DERIVE, 0x0080}});
    mAccessFlags = P15::KeyAccessFlags(Flag(object, CKA_LOCAL) ? 0x08 : 0x00);
    mSubjectName = CDerString(Bytes(object, CKA_SUBJECT));
    const CK_ATTRIBUTE bitsAttribute = Attribute(object, CKA_MODULUS_BITS);
    CK_ULONG modulusBits = 0;
    // The value is read as a number only if it has the size of one; a missing, misshapen or zero
    // bit count falls through to the modulus itself, 8 bits for each byte.
    if (bitsAttribute.pValue && bitsAttribute.ulValueLen == sizeof(CK_ULONG))
        modulusBits = *static_cast<const CK_ULONG*>(bitsAttribute.pValue);
    if (modulusBits == 0)
        modulusBits = 8 * Bytes(object, CKA_MODULUS).Length();
    mModulusLength = IntEncode(static_cast<int>(modulusBits));
    return Encodable();
}

CK_RV CSKEntry::CopyTo(CPkcs11Object& object)
{
    CTemplate t;
    // Kinds other than 3, 4 and 5 are shown as generic secrets.
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    if (mKind == 3)
        type = CKK_DES;
    else if (mKind == 4)
        type = CKK_DES2;
    else if (mKind == 5)
        type = CKK_DES3;
    t.Ulong(CKA_KEY_TYPE, type);
    // Secret keys do not ask for the shift of small identifiers: the iD 04 01 05 comes out as 05.
    Common(*this, IsPrivate(), t, true, false);
    // Bit numbers here, masks in CopyFrom: bit n is 0x8000 >> n, so bit 4 is the 0x0800 of
    // CKA_WRAP and bit 6 the 0x0200 of CKA_VERIFY.
    t.Bool(CKA_ENCRYPT, Bit(mUsage, 0));
    t.Bool(CKA_DECRYPT, Bit(mUsage, 1));
    t.Bool(CKA_SIGN, Bit(mUsage, 2));
    t.Bool(CKA_WRAP, Bit(mUsage, 4));
    t.Bool(CKA_UNWRAP, Bit(mUsage, 5));
    t.Bool(CKA_VERIFY, Bit(mUsage, 6));
    AccessFlagsTo(mAccessFlags, t);
    // The entry holds bits and the attribute bytes: 192 becomes 24.
    t.Ulong(CKA_VALUE_LEN, static_cast<CK_ULONG>(std::max(ModulusLength(mKeyLen), 0) / 8));
    return t.SetOn(object);
}

CK_RV CSKEntry::CopyFrom(const CPkcs11Object& object)
{
    const CK_ATTRIBUTE keyType = Attribute(object, CKA_KEY_TYPE);
    const CK_KEY_TYPE type = keyType.pValue && keyType.ulValueLen == sizeof(CK_KEY_TYPE)
                                 ? *static_cast<const CK_KEY_TYPE*>(keyType.pValue)
                                 : CKK_GENERIC_SECRET;
    // Reverses the mapping in CopyTo. A missing key type or one other than the three DES types
    // becomes kind 0, which reads back as a generic secret.
    SetKind(type == CKK_DES2 ? 4 : type == CKK_DES3 ? 5 : type == CKK_DES ? 3 : 0);
    CommonFrom(*this, object, true);
    mUsage = UsageFrom(object, {{CKA_ENCRYPT, 0x8000},
                                {CKA_DECRYPT, 0x4000},
                                {CKA_SIGN, 0x2000},
                                {CKA_WRAP, 0x0800},
                                {CKA_UNWRAP, 0x0400},
                                {CKA_VERIFY, 0x0200}});
    mAccessFlags = AccessFlagsFrom(object);
    // Measured from the value itself; CKA_VALUE_LEN is not consulted. An object without CKA_VALUE
    // gets length 0.
    mKeyLen = IntEncode(static_cast<int>(8 * Bytes(object, CKA_VALUE).Length()));
    return Encodable();
}

CK_RV CCertEntry::CopyTo(CPkcs11Object& object)
{
    CTemplate t;
    Common(*this, IsPrivate(), t, true, true);
    t.Bin(CKA_SUBJECT, mSubject);
    t.Bin(CKA_ISSUER, mIssuer);
    // Applications get the bare number, without tag and length; SerialFrom accepts that form when
    // it comes back.
    t.Bin(CKA_SERIAL_NUMBER, SerialContent(mSerialNumber));
    return t.SetOn(object);
}

CK_RV CCertEntry::CopyFrom(const CPkcs11Object& object)
{
    CommonFrom(*this, object, true);
    mSubject = CDerString(Bytes(object, CKA_SUBJECT));
    mIssuer = CDerString(Bytes(object, CKA_ISSUER));
    mSerialNumber = SerialFrom(object);
    // What lists the certificate without reading it is the certificate's own, whatever the
    // template claims: other readers of the directory take it for the certificate's.
    const CDerIterator value(Bytes(object, CKA_VALUE));
    bool subjectFound = false, issuerFound = false, serialFound = false;
    const CBinString subject =
        value.Slice(pkcs6::Certificate_tbsCertificate_subject_rdnSequence, subjectFound);
    const CBinString issuer = value.Slice(pkcs6::Certificate_tbsCertificate_issuer_rdnSequence, issuerFound);
    const CDerString serial = value.Slice(pkcs6::Certificate_tbsCertificate_serialNumber, serialFound);
    // All three fields are replaced together or not at all, so the entry never mixes the
    // certificate's names with the template's serial number. If the value is missing or does not
    // parse, the template's fields stay.
    if (subjectFound && issuerFound && serialFound && serial.RawTag() == 0x02 && serial.IsValConsistent())
    {
        mSubject = CDerString(subject);
        mIssuer = CDerString(issuer);
        mSerialNumber = serial;
    }
    // The subject is marked present even when empty, the other two only when they have bytes. This
    // has to follow the replacement above, which may fill a field the template left out.
    mSubjectPresent = true;
    mIssuerPresent = mIssuer.Length() != 0;
    mSerialPresent = mSerialNumber.Length() != 0;
    return Encodable();
}

CK_RV CAttrCertEntry::CopyTo(CPkcs11Object& object)
{
    CTemplate t;
    Common(*this, IsPrivate(), t, true, true);
    t.Bin(CKA_OWNER, mOwner);
    t.Bin(CKA_AC_ISSUER, mIssuer);
    t.Bin(CKA_SERIAL_NUMBER, SerialContent(mSerialNumber));
    // Only the contents of the [0] element, as the entry keeps them; CopyFrom takes them back in
    // the same form.
    t.Bin(CKA_ATTR_TYPES, mAttrTypes);
    return t.SetOn(object);
}

CK_RV CAttrCertEntry::CopyFrom(const CPkcs11Object& object)
{
    CommonFrom(*this, object, true);
    mOwner = CDerString(Bytes(object, CKA_OWNER));
    mIssuer = CDerString(Bytes(object, CKA_AC_ISSUER));
    mSerialNumber = SerialFrom(object);
    mAttrTypes = Bytes(object, CKA_ATTR_TYPES);
    // Here all four fields can be left out, the owner included, and each flag follows from whether
    // its attribute had bytes.
    mOwnerPresent = mOwner.Length() != 0;
    mIssuerPresent = mIssuer.Length() != 0;
    mSerialPresent = mSerialNumber.Length() != 0;
    mAttrTypesPresent = mAttrTypes.Length() != 0;
    return Encodable();
}

CK_RV CDataObjectEntry::CopyTo(CPkcs11Object& object)
{
    CTemplate t;
    // Data objects have no iD in this mapping: CKA_ID is neither set here nor read by CopyFrom.
    Common(*this, IsPrivate(), t, false, false);
    // The application name goes out as bare text, and CopyFrom wraps it in a UTF8String again. The
    // OID below travels as a whole element both ways.
    t.Content(CKA_APPLICATION, mApplicationName);
    t.Bin(CKA_OBJECT_ID, mApplicationOID);
    return t.SetOn(object);
}

CK_RV CDataObjectEntry::CopyFrom(const CPkcs11Object& object)
{
    CommonFrom(*this, object, false);
    mApplicationName = UTF8String(Bytes(object, CKA_APPLICATION));
    mApplicationOID = CDerString(Bytes(object, CKA_OBJECT_ID));
    return Encodable();
}

// --- object values ---

CK_RV CDataObject::CopyFrom(const CPkcs11Object& object)
{
    // A missing or empty CKA_VALUE makes an empty value, not an error.
    mValue = Bytes(object, CKA_VALUE);
    return CKR_OK;
}

CK_RV CDataObject::CopyTo(CPkcs11Object& object) const
{
    CTemplate t;
    t.Bin(CKA_VALUE, mValue);
    return t.SetOn(object);
}

CK_RV CDataObject::UpdateBinary(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path,
                                bool selected) const
{
    if (!card)
        return CKR_DEVICE_ERROR;
    const TarskCard::RV rv = card->UpdateBinary(path, mValue, selected);
    if (rv == 0)
        return CKR_OK;
    // A refusal for lack of access rights is kept apart from other failures, so that the caller
    // can tell a missing login from a card problem.
    return rv == TarskCard::RV_SECURITY_STATUS ? CKR_USER_NOT_LOGGED_IN : CKR_DEVICE_ERROR;
}

CK_RV CDataObject::ReadBinary(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path, bool ownFile)
{
    TarskCard::BlockPath whole = path;
    // A value that begins its own file is read to the file's end instead of to the entry's length,
    // so the check below compares the claimed length with what is really there. If the entry
    // claims 100 bytes and the file yields 120, the read fails instead of returning the first 100.
    if (ownFile && path.offset == 0)
        whole.length = TarskCard::BlockPath::All;
    // Read into a local first: mValue keeps its old contents on each failing path.
    CBinString value;
    if (!card || card->ReadBinary(whole, value, false) != 0)
        return CKR_DEVICE_ERROR;
    // An entry that a cut write joined from two may claim any length: a value it would cut short
    // is not the object's.
    if (path.length != TarskCard::BlockPath::All && value.Length() != path.length)
        return CKR_DEVICE_ERROR;
    mValue = value;
    return CKR_OK;
}

bool CDataObject::AllocateNewDataObject(CEFUnusedSpace& unusedSpace, bool isPrivate, uint64_t size,
                                        TarskCard::BlockPath& path)
{
    unsigned short fid = 0;
    unsigned char block = 0;
    // The data objects file is preferred for private and public objects alike; only without it
    // does isPrivate choose the file. The choice rests on which files exist: if the chosen one has
    // no room, the next is not tried.
    if (unusedSpace.HasFID(DataObjectsFid))
    {
        fid = DataObjectsFid;
        block = DataObjectsBlock;
    }
    else if (isPrivate && unusedSpace.HasFID(PrivateObjectsFid))
    {
        fid = PrivateObjectsFid;
        block = PrivateObjectsBlock;
    }
    else if (!isPrivate && unusedSpace.HasFID(PublicObjectsFid))
    {
        fid = PublicObjectsFid;
        block = PublicObjectsBlock;
    }
    else
    {
        return false;
    }
    TarskCard::BlockPath place(fid, block, 0, size);
    if (!unusedSpace.Allocate(place))
        return false;
    // The caller's path changes only after the allocation has succeeded.
    path = place;
    return true;
}

CCertFile::CCertFile(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path)
    : CCertFile(card, path, BlockSize)
{
}

CCertFile::CCertFile(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path, unsigned long blockSize)
    : TarskCard::CSmartcardFile(card, path.fids, path.count), mOffset(path.offset), mLength(path.length),
      mPartial(false)
{
    // The base class is given only the file identifiers, so the block is passed on separately.
    mBlock = path.block;
    mBlockSize = blockSize;
}

bool CCertFile::LoadCertificate(bool partial)
{
    if (partial)
        ClearCache();
    // IgnoreRemainingData decides by this flag how much is enough, so it must be set before
    // ReadBinary starts.
    mPartial = partial;
    // The path and the file class mark an open length differently, so All is translated to Unknown
    // before the narrowing cast.
    const auto field = [](uint64_t v)
    { return v == TarskCard::BlockPath::All ? Unknown : static_cast<unsigned long>(v); };
    CBinString data;
    // Block-wise reading ends quietly at a refused block: a file that gave nothing was not read.
    if (!ReadBinary(data, field(mOffset), field(mLength)) || data.IsEmpty())
        return false;
    // Replaced only after a successful read. After a partial load this may be just the front of
    // the certificate, assured up to the issuer but not to the subject.
    mCertificate = data;
    return true;
}

// Answers true once the bytes read so far suffice. Data that is empty or does not begin with a
// SEQUENCE also answers true, as no certificate end can be found in it.
bool CCertFile::IgnoreRemainingData(const CBinString& data)
{
    const unsigned char* p = data;
    const size_t n = data.Length();
    if (n == 0 || p[0] != 0x30)
        return true;
    if (!mPartial)
        return WholeElementEnd(p, n, 0) != 0;
    // Certificate { tbsCertificate { [0] version OPTIONAL, serialNumber, signature, issuer, ...
    const size_t tbs = ContentStart(p, n, 0);
    // For 30 82 05 00 30 82 03 E8 A0 03 02 01 02 02 01 05, tbs is 4 and at is 8. The version ends
    // at 13 and the serial number at 16, where the signature algorithm begins.
    size_t at = tbs != 0 ? ContentStart(p, n, tbs) : 0;
    if (at == 0 || at >= n)
        return false;
    // The version is optional. If it is cut, at becomes 0, and the zero passes down through the
    // following steps to a final false, asking for more data.
    if (p[at] == 0xA0)
        at = WholeElementEnd(p, n, at);
    const size_t serialEnd = at != 0 && at < n && p[at] == 0x02 ? WholeElementEnd(p, n, at) : 0;
    const size_t signatureEnd = serialEnd != 0 ? WholeElementEnd(p, n, serialEnd) : 0;
    // Complete when the issuer, the element after the signature algorithm, lies whole in the data.
    return signatureEnd != 0 && WholeElementEnd(p, n, signatureEnd) != 0;
}

CK_RV CCertFile::CopyTo(CPkcs11Object& object, bool subject, bool value, bool issuer, bool serial) const
{
    const CDerIterator it(mCertificate);
    CTemplate t;
    if (value)
        t.Bin(CKA_VALUE, mCertificate);
    if (subject)
        t.Bin(CKA_SUBJECT, it.Slice(pkcs6::Certificate_tbsCertificate_subject_rdnSequence));
    if (issuer)
        t.Bin(CKA_ISSUER, it.Slice(pkcs6::Certificate_tbsCertificate_issuer_rdnSequence));
    // The content alone, where subject and issuer are whole elements, matching the form in which
    // CCertEntry hands out its serial number.
    if (serial)
        t.Bin(CKA_SERIAL_NUMBER, it.SliceValue(pkcs6::Certificate_tbsCertificate_serialNumber));
    return t.SetOn(object);
}

CK_RV CCertFile::CopyFrom(const CPkcs11Object& object)
{
    // The value is taken without parsing it, and a missing one leaves the certificate empty.
    mCertificate = Bytes(object, CKA_VALUE);
    return CKR_OK;
}

// Differs from its base only in the block size, Unknown in place of BlockSize.
CAttrCertFile::CAttrCertFile(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path)
    : CCertFile(card, path, Unknown)
{
}
