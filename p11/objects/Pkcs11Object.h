// A PKCS#11 object as the library shows it: an owned list of attribute values
// with the PKCS#11 rules for reading, writing and matching them, a handle, a
// place in its token's ring, and an optional back-end that keeps the values.
#pragma once

#include "dunvale_vendor.h"
#include "RingLink.h"
#include "pkcs11.h"

#include <memory>
#include <vector>

class CPkcs11Object;

// One template entry over a value the caller keeps alive (PKCS#11's pValue is not const).
inline CK_ATTRIBUTE TemplateEntry(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulValueLen)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(pValue), ulValueLen};
}

// Where an object's values really live (card, credential, certificate cache,
// card profile). Owned by its object.
class CAttributeStorage
{
  public:
    explicit CAttributeStorage(CPkcs11Object& object) : m_object(object) {}
    virtual ~CAttributeStorage() = default;
    CAttributeStorage(const CAttributeStorage&) = delete;
    CAttributeStorage& operator=(const CAttributeStorage&) = delete;

    // Persists values that were just set on the object.
    virtual CK_RV StoreAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) = 0;
    // Refreshes the object's own values of the types the template names; the
    // template itself is not written.
    virtual CK_RV LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) = 0;

  protected:
    CPkcs11Object& Object() const { return m_object; }

  private:
    CPkcs11Object& m_object;
};

class CPkcs11Object : public CRingLink<CPkcs11Object>
{
  public:
    CPkcs11Object(CK_SESSION_HANDLE owningSession, CK_OBJECT_CLASS objectClass);
    virtual ~CPkcs11Object();
    CPkcs11Object(const CPkcs11Object&) = delete;
    CPkcs11Object& operator=(const CPkcs11Object&) = delete;

    virtual void Clear();
    // True when every entry (CKA_INCLUDE_PRIVATE excepted) is present with the
    // same bytes; the storage refreshes each entry before it is compared.
    virtual bool Matches(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // All or nothing: the whole template is checked before anything changes.
    virtual CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool check,
                                    bool onlyExisting);
    // Points each entry at the object's own copy, without the sensitivity check.
    // The pointers stay valid until the attribute is set again or the object goes.
    virtual CK_RV GetAttributeValueRef(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    virtual CK_RV WrapKey(CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength);
    virtual CK_RV UnwrapKey(const CK_BYTE* pData, CK_ULONG ulLength);
    virtual bool HasTokenRef() const;
    virtual CK_ULONG GetTokenRef_Index() const;
    virtual CK_BYTE GetTokenRef_KID() const;
    virtual void SetTokenRef(CK_ULONG index, CK_BYTE keyId);
    virtual CK_RV GetSingleAttributeValue(CK_ATTRIBUTE& attribute, bool checkSensitive, bool byReference);
    // Returns whether the type was present.
    virtual bool SetSingleAttributeValue(const CK_ATTRIBUTE& attribute, bool onlyExisting);
    // Every entry is served; the result is the last failure in template order.
    virtual CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool checkSensitive,
                                    bool byReference);
    virtual bool IsAttributeValid(const CK_ATTRIBUTE& attribute) const;

    // What C_GetAttributeValue and C_SetAttributeValue use. A value the
    // storage refuses to keep is not kept in memory either.
    CK_RV GetAttributeValueViaStorage(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV SetAttributeValueViaStorage(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // Hands a write-only value (a credential's response) to the storage alone,
    // which checks it; the object's own value never changes.
    CK_RV SubmitWriteOnlyValue(const CK_ATTRIBUTE& attribute);

    static bool IsSensitiveAttribute(CK_ATTRIBUTE_TYPE type);
    // Never read back, and never set through a template of an application.
    static bool IsWriteOnlyAttribute(CK_ATTRIBUTE_TYPE type);
    bool IsModifiableAttribute(const CK_ATTRIBUTE& attribute) const;

    // Typed readers: the default answers for an absent or malformed value.
    bool GetAttributeBool(CK_ATTRIBUTE_TYPE type, bool defaultValue) const;
    CK_ULONG GetAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG defaultValue) const;
    bool IsTokenObject(bool def = false) const { return GetAttributeBool(CKA_TOKEN, def); }
    bool IsPrivate(bool def = false) const { return GetAttributeBool(CKA_PRIVATE, def); }
    bool IsSensitive(bool def = false) const { return GetAttributeBool(CKA_SENSITIVE, def); }
    bool CanEncrypt(bool def = false) const { return GetAttributeBool(CKA_ENCRYPT, def); }
    bool CanDecrypt(bool def = false) const { return GetAttributeBool(CKA_DECRYPT, def); }
    bool CanWrap(bool def = false) const { return GetAttributeBool(CKA_WRAP, def); }
    bool CanUnwrap(bool def = false) const { return GetAttributeBool(CKA_UNWRAP, def); }
    bool CanSign(bool def = false) const { return GetAttributeBool(CKA_SIGN, def); }
    bool CanSignRecover(bool def = false) const { return GetAttributeBool(CKA_SIGN_RECOVER, def); }
    bool CanVerify(bool def = false) const { return GetAttributeBool(CKA_VERIFY, def); }
    bool CanVerifyRecover(bool def = false) const { return GetAttributeBool(CKA_VERIFY_RECOVER, def); }
    bool CanDerive(bool def = false) const { return GetAttributeBool(CKA_DERIVE, def); }
    bool IsExtractable(bool def = true) const { return GetAttributeBool(CKA_EXTRACTABLE, def); }
    bool IsLocal(bool def = false) const { return GetAttributeBool(CKA_LOCAL, def); }
    bool IsNeverExtractable(bool def = false) const { return GetAttributeBool(CKA_NEVER_EXTRACTABLE, def); }
    bool IsAlwaysSensitive(bool def = false) const { return GetAttributeBool(CKA_ALWAYS_SENSITIVE, def); }
    bool IsModifiable(bool def = true) const { return GetAttributeBool(CKA_MODIFIABLE, def); }
    CK_OBJECT_CLASS GetObjectClass(CK_OBJECT_CLASS def = DV_UNKNOWN_VALUE) const
    {
        return GetAttributeLong(CKA_CLASS, def);
    }
    CK_KEY_TYPE GetKeyType(CK_KEY_TYPE def = DV_UNKNOWN_VALUE) const
    {
        return GetAttributeLong(CKA_KEY_TYPE, def);
    }
    CK_CERTIFICATE_TYPE GetCertificateType(CK_CERTIFICATE_TYPE def = DV_UNKNOWN_VALUE) const
    {
        return GetAttributeLong(CKA_CERTIFICATE_TYPE, def);
    }
    bool HasAttribute(CK_ATTRIBUTE_TYPE type) const { return Find(type) != nullptr; }

    // Writers without checks (the type is appended when absent).
    CK_RV SetAttributeBool(CK_ATTRIBUTE_TYPE type, bool value);
    CK_RV SetAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    CK_RV SetTokenObject(bool value) { return SetAttributeBool(CKA_TOKEN, value); }
    // Only a vendor class replaces the class of an existing object.
    CK_RV SetObjectClass(CK_OBJECT_CLASS objectClass) { return SetAttributeLong(CKA_CLASS, objectClass); }

    // Length of CKA_VALUE, 0 when absent (C_GetObjectSize).
    CK_ULONG GetSize() const;

    // The key material is on the card: card mechanisms run the operation there.
    bool IsStoredOnToken() const { return m_storedOnToken; }
    void SetStoredOnToken(bool stored) { m_storedOnToken = stored; }

    void SetAttributeStorage(std::unique_ptr<CAttributeStorage> storage);
    CAttributeStorage* GetAttributeStorage() const { return m_storage.get(); }

    CK_SESSION_HANDLE GetOwningSession() const { return m_owningSession; }
    CK_OBJECT_HANDLE Handle() const { return m_handle; }

    // The token's object list is a CRingLink ring.

    const CK_ATTRIBUTE* GetAttributes() const { return m_attributes.data(); }
    CK_ULONG GetAttributeCount() const { return m_attributes.size(); }

    // Test seam: every value buffer about to be freed is shown here, after its wipe.
    struct TestHooks
    {
        static void (*releaseObserver)(const CK_BYTE* value, CK_ULONG length);
    };

  protected:
    // Every write of a value passes here, after the value changed.
    virtual void AttributeChanged(CK_ATTRIBUTE_TYPE) {}
    const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_TYPE type) const;
    // Keeps CKA_CONTAINER_NAME in step with CKA_SUBJECT and CKA_ID.
    void UpdateContainerName();

  private:
    CK_ATTRIBUTE* Find(CK_ATTRIBUTE_TYPE type);
    void FreeValues();

    std::unique_ptr<CAttributeStorage> m_storage;
    std::vector<CK_ATTRIBUTE> m_attributes; // each value is a heap copy owned here
    CK_SESSION_HANDLE m_owningSession;
    CK_ULONG m_tokenRef = 0;
    bool m_storedOnToken = false;
    CK_OBJECT_HANDLE m_handle;
};
