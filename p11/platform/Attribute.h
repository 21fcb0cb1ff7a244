// One PKCS#11 attribute owning its value, and look-ups in CK_ATTRIBUTE templates.
#ifndef DV_ATTRIBUTE_H
#define DV_ATTRIBUTE_H

#include "BinString.h"
#include "pkcs11.h"

class CAttribute
{
  public:
    // The type is left for the caller to set; until then it matches no real attribute.
    CAttribute();
    explicit CAttribute(CK_ATTRIBUTE_TYPE type);
    CAttribute(CK_ATTRIBUTE_TYPE type, const CBinString& value);
    // Text without its terminating zero (a pointer would otherwise pick the bool form).
    CAttribute(CK_ATTRIBUTE_TYPE type, const char* text);
    // One byte, 1 or 0.
    CAttribute(CK_ATTRIBUTE_TYPE type, bool value);
    // The bytes of a CK_ULONG in machine order.
    CAttribute(CK_ATTRIBUTE_TYPE type, unsigned long value);
    CAttribute(CK_ATTRIBUTE_TYPE type, const void* p, CK_ULONG n);
    // The value of the first entry of that type, or an empty value.
    CAttribute(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* templ, CK_ULONG count);
    template <class T> CAttribute(CK_ATTRIBUTE_TYPE, T*) = delete;

    CK_ATTRIBUTE_TYPE Type() const { return m_type; }
    void SetType(CK_ATTRIBUTE_TYPE type) { m_type = type; }
    CBinString& Value() { return m_value; }
    const CBinString& Value() const { return m_value; }

    // Points into the value: valid while this attribute lives unchanged.
    CK_ATTRIBUTE ATTRIBUTE() const;
    // Copies the value into the first entry of this type whose buffer is large enough.
    bool UpdateAttribute(CK_ATTRIBUTE* templ, CK_ULONG count) const;

    bool IsBoolValue() const;
    // These two bring the value to the length read (1 or 8 bytes, zero-filled).
    bool BoolValue();
    CK_ULONG ULongValue();
    bool IsPrintableValue() const;

  private:
    CK_ATTRIBUTE_TYPE m_type;
    CBinString m_value;
};

// The first entry of the type decides. It gives the default when it is missing, has
// no value, or its value is shorter than what is read (1 byte for a CK_BBOOL, else a CK_ULONG).
CK_ATTRIBUTE* GetAttributePtr(CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type);
const CK_ATTRIBUTE* GetAttributePtr(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type);
bool HasAttribute(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type);
bool GetTokenObject(const CK_ATTRIBUTE* templ, CK_ULONG count, bool d);
// The byte as stored, not reduced to 0 or 1.
CK_BBOOL GetPrivate(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_BBOOL d);
CK_OBJECT_CLASS GetObjectClass(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_CLASS d);
CK_KEY_TYPE GetKeyType(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_KEY_TYPE d);
CK_CERTIFICATE_TYPE GetCertificateType(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_CERTIFICATE_TYPE d);
// Whether every CK_BBOOL attribute of a template that gives a value gives exactly one byte: a
// longer one (a CK_ULONG passed for a flag) would be read as its first byte and kept as given.
bool BooleansWellFormed(const CK_ATTRIBUTE* templ, CK_ULONG count);

// The default for a null attribute, a null value, or a length of 0 or
// CK_UNAVAILABLE_INFORMATION; AttribToULong also for a value shorter than a CK_ULONG.
CK_ULONG AttribToULong(const CK_ATTRIBUTE* a, CK_ULONG d);
bool AttribToBool(const CK_ATTRIBUTE* a, bool d);
CBinString AttribToBin(const CK_ATTRIBUTE* a, const CBinString& d);
inline CK_ULONG AttribToULong(const CK_ATTRIBUTE& a, CK_ULONG d)
{
    return AttribToULong(&a, d);
}
inline bool AttribToBool(const CK_ATTRIBUTE& a, bool d)
{
    return AttribToBool(&a, d);
}
inline CBinString AttribToBin(const CK_ATTRIBUTE& a, const CBinString& d)
{
    return AttribToBin(&a, d);
}

#endif
