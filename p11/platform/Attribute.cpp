/*
 * Holds a PKCS#11 attribute value as an owned byte string and moves values between it and
 * CK_ATTRIBUTE templates. Look-ups by type rest on GetAttributePtr, a linear scan in which the
 * first match wins, and the typed getters add a length check and a default to it. The AttribTo
 * functions apply similar checks to an entry the caller has already found.
 */
#include "Attribute.h"

#include <algorithm>
#include <cstring>
#include <iterator>

CAttribute::CAttribute() : m_type(CK_UNAVAILABLE_INFORMATION) {}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE type) : m_type(type) {}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE type, const CBinString& value) : m_type(type), m_value(value) {}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE type, const char* text) : m_type(type), m_value(text) {}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE type, bool value) : m_type(type)
{
    const unsigned char byte = value ? 1 : 0;
    m_value = CBinString(&byte, 1);
}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE type, unsigned long value)
    : m_type(type), m_value(reinterpret_cast<const unsigned char*>(&value), sizeof value)
{
}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE type, const void* p, CK_ULONG n)
    : m_type(type), m_value(static_cast<const unsigned char*>(p), n)
{
}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* templ, CK_ULONG count) : m_type(type)
{
    const CK_ATTRIBUTE* entry = GetAttributePtr(templ, count, type);
    // CK_UNAVAILABLE_INFORMATION in the length field marks a value that could not be given; taken
    // as a byte count it would run far past the buffer.
    if (entry && entry->pValue && entry->ulValueLen != CK_UNAVAILABLE_INFORMATION)
        m_value = CBinString(static_cast<const unsigned char*>(entry->pValue), entry->ulValueLen);
}

// The cast is needed because CK_ATTRIBUTE has a non-const pointer even for input. The bytes still
// belong to this object, so a receiver must not write through it. An empty value gives a null
// pointer with length 0.
CK_ATTRIBUTE CAttribute::ATTRIBUTE() const
{
    CK_ATTRIBUTE a;
    a.type = m_type;
    a.ulValueLen = m_value.Length();
    a.pValue =
        a.ulValueLen ? const_cast<unsigned char*>(static_cast<const unsigned char*>(m_value)) : nullptr;
    return a;
}

// An entry that is too small does not end the search. With a 4-byte value and two entries of this
// type offering 2 and 8 bytes, the second is filled and its length becomes 4. False means that no
// entry fitted, whether the type was absent or the buffers too short.
bool CAttribute::UpdateAttribute(CK_ATTRIBUTE* templ, CK_ULONG count) const
{
    const CK_ULONG length = m_value.Length();
    for (CK_ULONG i = 0; templ && i < count; ++i)
    {
        CK_ATTRIBUTE& entry = templ[i];
        // An entry without a buffer only takes an empty value.
        if (entry.type != m_type || entry.ulValueLen < length || (!entry.pValue && length))
            continue;
        if (length)
            memcpy(entry.pValue, static_cast<const unsigned char*>(m_value), length);
        entry.ulValueLen = length;
        return true;
    }
    return false;
}

// Accepts a single byte of 0 or 1; unlike BoolValue it leaves the stored value as it is.
bool CAttribute::IsBoolValue() const
{
    return m_value.Length() == 1 && m_value[0] <= 1;
}

bool CAttribute::BoolValue()
{
    // Changes the stored value, which is why the method is not const. The length is tested
    // afterwards, so a value that is still not one byte long reads as false.
    m_value.Pad(1, 0);
    return m_value.Length() == 1 && m_value[0] != 0;
}

CK_ULONG CAttribute::ULongValue()
{
    CK_ULONG v = 0;
    m_value.Pad(sizeof v, 0);
    // When the length does not match after padding, v keeps its 0 and nothing is copied.
    if (m_value.Length() == sizeof v)
        memcpy(&v, static_cast<const unsigned char*>(m_value), sizeof v);
    return v;
}

bool CAttribute::IsPrintableValue() const
{
    return m_value.IsPrintable();
}

CK_ATTRIBUTE* GetAttributePtr(CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    // Casting const away is sound here, since the caller handed in a non-const template. Adding it
    // first picks the other overload and prevents endless recursion.
    return const_cast<CK_ATTRIBUTE*>(GetAttributePtr(static_cast<const CK_ATTRIBUTE*>(templ), count, type));
}

const CK_ATTRIBUTE* GetAttributePtr(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    // A null template ends the loop at once whatever count says, so callers need no check of their
    // own.
    for (CK_ULONG i = 0; templ && i < count; ++i)
    {
        if (templ[i].type == type)
            return &templ[i];
    }
    return nullptr;
}

bool HasAttribute(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    return GetAttributePtr(templ, count, type) != nullptr;
}

namespace
{
// The first entry's value, when it holds at least sizeof(T) bytes.
template <class T> T Lookup(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type, T d)
{
    const CK_ATTRIBUTE* entry = GetAttributePtr(templ, count, type);
    // A longer value passes and its leading bytes are read: eight bytes given for a CK_BBOOL yield
    // the first of them.
    if (!entry || !entry->pValue || entry->ulValueLen < sizeof(T))
        return d;
    T v;
    // Copied and not dereferenced, because a caller's buffer need not be aligned for T.
    memcpy(&v, entry->pValue, sizeof v);
    return v;
}

// Common test of the AttribTo functions for an entry that carries at least one byte.
bool Usable(const CK_ATTRIBUTE* a)
{
    return a && a->pValue && a->ulValueLen != 0 && a->ulValueLen != CK_UNAVAILABLE_INFORMATION;
}
} // namespace

// Checks lengths, not contents: a one-byte CKA_TOKEN of 5 passes, while one of eight bytes fails.
// Repeated entries are examined individually, unlike in the look-ups that stop at the first.
bool BooleansWellFormed(const CK_ATTRIBUTE* templ, CK_ULONG count)
{
    static const CK_ATTRIBUTE_TYPE booleans[] = {CKA_TOKEN,
                                                 CKA_PRIVATE,
                                                 CKA_MODIFIABLE,
                                                 CKA_TRUSTED,
                                                 CKA_SENSITIVE,
                                                 CKA_ENCRYPT,
                                                 CKA_DECRYPT,
                                                 CKA_WRAP,
                                                 CKA_UNWRAP,
                                                 CKA_SIGN,
                                                 CKA_SIGN_RECOVER,
                                                 CKA_VERIFY,
                                                 CKA_VERIFY_RECOVER,
                                                 CKA_DERIVE,
                                                 CKA_EXTRACTABLE,
                                                 CKA_LOCAL,
                                                 CKA_NEVER_EXTRACTABLE,
                                                 CKA_ALWAYS_SENSITIVE,
                                                 CKA_ALWAYS_AUTHENTICATE,
                                                 CKA_WRAP_WITH_TRUSTED,
                                                 CKA_RESET_ON_INIT,
                                                 CKA_HAS_RESET,
                                                 CKA_COLOR};
    for (CK_ULONG i = 0; templ && i < count; ++i)
    {
        const CK_ATTRIBUTE& a = templ[i];
        // Entries without a value pointer are passed over whatever their length, as are types
        // outside the list.
        if (!a.pValue || std::find(std::begin(booleans), std::end(booleans), a.type) == std::end(booleans))
            continue;
        if (a.ulValueLen != sizeof(CK_BBOOL))
            return false;
    }
    return true;
}

bool GetTokenObject(const CK_ATTRIBUTE* templ, CK_ULONG count, bool d)
{
    // The default goes in as a CK_BBOOL, and a stored byte other than 0 counts as true.
    return Lookup<CK_BBOOL>(templ, count, CKA_TOKEN, d ? CK_TRUE : CK_FALSE) != 0;
}

CK_BBOOL GetPrivate(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_BBOOL d)
{
    return Lookup<CK_BBOOL>(templ, count, CKA_PRIVATE, d);
}

CK_OBJECT_CLASS GetObjectClass(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_CLASS d)
{
    // The class is a CK_ULONG underneath, so a value narrower than that gives d.
    return Lookup<CK_ULONG>(templ, count, CKA_CLASS, d);
}

CK_KEY_TYPE GetKeyType(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_KEY_TYPE d)
{
    return Lookup<CK_ULONG>(templ, count, CKA_KEY_TYPE, d);
}

CK_CERTIFICATE_TYPE GetCertificateType(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_CERTIFICATE_TYPE d)
{
    return Lookup<CK_ULONG>(templ, count, CKA_CERTIFICATE_TYPE, d);
}

CK_ULONG AttribToULong(const CK_ATTRIBUTE* a, CK_ULONG d)
{
    // Usable alone would let a one-byte value through, and the copy would then read beyond it.
    if (!Usable(a) || a->ulValueLen < sizeof(CK_ULONG))
        return d;
    CK_ULONG v;
    memcpy(&v, a->pValue, sizeof v);
    return v;
}

bool AttribToBool(const CK_ATTRIBUTE* a, bool d)
{
    // One byte is enough, and Usable guarantees it. Further bytes are ignored, so 00 01 reads as
    // false.
    return Usable(a) ? *static_cast<const CK_BBOOL*>(a->pValue) != 0 : d;
}

CBinString AttribToBin(const CK_ATTRIBUTE* a, const CBinString& d)
{
    // An empty value counts as missing here, so the caller gets d and not an empty string.
    return Usable(a) ? CBinString(static_cast<const unsigned char*>(a->pValue), a->ulValueLen) : d;
}
