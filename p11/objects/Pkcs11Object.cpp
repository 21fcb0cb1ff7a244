/*
 * Holds the attributes of a PKCS #11 object as an array of type, length and owned byte buffer, and
 * applies the rules for reading, changing and comparing them. SetAttributeValue checks the whole
 * template before it stores the first value, and then renews the container name if the subject or
 * the id was in it. The ViaStorage methods add an optional storage: reads load from it first, and
 * writes are passed on to it and undone when it fails. The buffers are raw pointers, so values are
 * replaced or dropped only through AssignValue and FreeValue.
 */
#include "Pkcs11Object.h"

#include "Attribute.h"
#include "BinString.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace
{
// Handles are never reused while the library is loaded; temporary objects use
// them up too. Atomic because slots made by C_CreateSlot run under their own mutex.
std::atomic<CK_OBJECT_HANDLE> g_lastHandle{0};

// Every value is wiped before its memory goes back, secret or not: the object
// does not know which of its values an application considers secret.
void FreeValue(CK_ATTRIBUTE& a)
{
    if (a.pValue)
    {
        // OPENSSL_cleanse is needed because a compiler may drop a plain memset on memory that is
        // about to be freed.
        OPENSSL_cleanse(a.pValue, a.ulValueLen);
        // Called after the wipe and before the delete, the only point where a test can still look
        // at the wiped bytes.
        if (CPkcs11Object::TestHooks::releaseObserver)
            CPkcs11Object::TestHooks::releaseObserver(static_cast<const CK_BYTE*>(a.pValue), a.ulValueLen);
        delete[] static_cast<CK_BYTE*>(a.pValue);
    }
    a.pValue = nullptr;
    a.ulValueLen = 0;
}

// Copies the template value into a, reusing a's buffer when the length is the
// same. A new buffer is filled before the old one goes, so a value may be set
// from a pointer into itself.
void AssignValue(CK_ATTRIBUTE& a, const CK_ATTRIBUTE& from)
{
    // A null pointer counts as an empty value, whatever length comes with it.
    const CK_ULONG len = from.pValue ? from.ulValueLen : 0;
    if (len == a.ulValueLen && a.pValue)
    {
        // memmove, because the source may lie in this very buffer.
        std::memmove(a.pValue, from.pValue, len);
        return;
    }
    CK_BYTE* buffer = len ? new (std::nothrow) CK_BYTE[len] : nullptr;
    if (buffer)
        std::memcpy(buffer, from.pValue, len);
    FreeValue(a);
    // An empty value has no buffer, so a null pValue and a length of 0 go together. The typed
    // getters rely on this when they read the pointer after testing only the length.
    a.pValue = buffer;
    a.ulValueLen = buffer ? len : 0;
}

// Types that any modifiable object lets an application change; vendor types are too.
constexpr CK_ATTRIBUTE_TYPE kModifiableTypes[] = {
    CKA_LABEL,          CKA_APPLICATION, CKA_ISSUER,     CKA_SERIAL_NUMBER, CKA_AC_ISSUER,
    CKA_ATTR_TYPES,     CKA_SUBJECT,     CKA_ID,         CKA_ENCRYPT,       CKA_DECRYPT,
    CKA_WRAP,           CKA_UNWRAP,      CKA_SIGN,       CKA_SIGN_RECOVER,  CKA_VERIFY,
    CKA_VERIFY_RECOVER, CKA_DERIVE,      CKA_START_DATE, CKA_END_DATE};

constexpr CK_ATTRIBUTE_TYPE kSensitiveTypes[] = {CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                                 CKA_PRIME_2,    CKA_EXPONENT_1,       CKA_EXPONENT_2,
                                                 CKA_COEFFICIENT};

// A credential's response (a PIN or a challenge response) is checked when it
// is written and then forgotten.
constexpr CK_ATTRIBUTE_TYPE kWriteOnlyTypes[] = {CKA_CRED_RESPONSE};

template <size_t N> bool InTable(const CK_ATTRIBUTE_TYPE (&table)[N], CK_ATTRIBUTE_TYPE type)
{
    return std::find(std::begin(table), std::end(table), type) != std::end(table);
}

} // namespace

void (*CPkcs11Object::TestHooks::releaseObserver)(const CK_BYTE*, CK_ULONG) = nullptr;

// Handles start at 1, because the counter is raised before it is read; 0 is the invalid handle in
// PKCS #11. The defaults are set without checks, since a checked change is refused for attributes
// that do not exist yet.
CPkcs11Object::CPkcs11Object(CK_SESSION_HANDLE owningSession, CK_OBJECT_CLASS objectClass)
    : m_owningSession(owningSession), m_handle(++g_lastHandle)
{
    const CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    const CK_ATTRIBUTE defaults[] = {TemplateEntry(CKA_CLASS, &objectClass, sizeof objectClass),
                                     TemplateEntry(CKA_TOKEN, &no, 1), TemplateEntry(CKA_PRIVATE, &no, 1),
                                     TemplateEntry(CKA_MODIFIABLE, &yes, 1),
                                     TemplateEntry(CKA_LABEL, nullptr, 0)};
    SetAttributeValue(defaults, std::size(defaults), false, false);
}

CPkcs11Object::~CPkcs11Object()
{
    Unlink();
    m_owningSession = 0;
    FreeValues();
    m_storage.reset();
}

void CPkcs11Object::FreeValues()
{
    // CK_ATTRIBUTE has no destructor, so clearing the array alone would leak the buffers and leave
    // their contents unwiped.
    for (CK_ATTRIBUTE& a : m_attributes)
        FreeValue(a);
    m_attributes.clear();
    m_attributes.shrink_to_fit();
}

void CPkcs11Object::Clear()
{
    FreeValues();
}

// A linear search that returns a pointer into m_attributes. The pointer is good only until an
// attribute is added or the array is cleared.
CK_ATTRIBUTE* CPkcs11Object::Find(CK_ATTRIBUTE_TYPE type)
{
    for (CK_ATTRIBUTE& a : m_attributes)
        if (a.type == type)
            return &a;
    return nullptr;
}

const CK_ATTRIBUTE* CPkcs11Object::Find(CK_ATTRIBUTE_TYPE type) const
{
    return const_cast<CPkcs11Object*>(this)->Find(type);
}

// True when each template entry equals the attribute held, byte for byte. An empty template
// matches any object.
bool CPkcs11Object::Matches(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    for (CK_ULONG i = 0; i < ulCount; ++i)
    {
        const CK_ATTRIBUTE& wanted = pTemplate[i];
        if (wanted.type == CKA_INCLUDE_PRIVATE)
            continue;
        // The value may not be in memory yet, so the storage is asked first. The result is not
        // looked at: the comparison below uses whatever the object then holds.
        if (m_storage)
            m_storage->LoadAttributeValue(&wanted, 1);
        const CK_ATTRIBUTE* have = Find(wanted.type);
        if (!have)
            return false;
        const CK_ULONG wantedLen = wanted.pValue ? wanted.ulValueLen : 0;
        // A length without a pointer gives nothing to compare and matches no object, while a null
        // pointer with length 0 matches an empty attribute.
        if (!wanted.pValue && wanted.ulValueLen != 0)
            return false;
        if (have->ulValueLen != wantedLen)
            return false;
        if (wantedLen && std::memcmp(have->pValue, wanted.pValue, wantedLen) != 0)
            return false;
    }
    return true;
}

CK_RV CPkcs11Object::SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool check,
                                       bool onlyExisting)
{
    if (!pTemplate && ulCount)
        return CKR_ARGUMENTS_BAD;
    size_t absent = 0;
    bool touchesContainerName = false;
    // The first pass only checks, so a refused template leaves the object as it was. A checked
    // change may not add attributes, while an unchecked one may, unless onlyExisting is set.
    for (CK_ULONG i = 0; i < ulCount; ++i)
    {
        const CK_ATTRIBUTE& a = pTemplate[i];
        if (check && !IsModifiableAttribute(a))
            return CKR_ATTRIBUTE_READ_ONLY;
        // Only SubmitWriteOnlyValue passes these on, one at a time.
        if (check && IsWriteOnlyAttribute(a.type))
            return CKR_TEMPLATE_INCONSISTENT;
        // A length without a value cannot be stored.
        if (!IsAttributeValid(a) || (!a.pValue && a.ulValueLen != 0))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        const bool present = Find(a.type) != nullptr;
        if (check && !present)
            return CKR_TEMPLATE_INCONSISTENT;
        if (!present && !onlyExisting)
            ++absent;
        touchesContainerName = touchesContainerName || a.type == CKA_SUBJECT || a.type == CKA_ID;
    }
    // Room for all additions is made before the first change, so running out of memory here leaves
    // the values alone and push_back does not reallocate halfway. A new type listed twice is
    // counted twice, which only reserves one place too many.
    m_attributes.reserve(m_attributes.size() + absent);
    for (CK_ULONG i = 0; i < ulCount; ++i)
        SetSingleAttributeValue(pTemplate[i], onlyExisting);
    // Done once after all values are in, so a template with both subject and id gives a name made
    // from the two new values.
    if (touchesContainerName)
        UpdateContainerName();
    return CKR_OK;
}

// Returns whether the attribute was there before, not whether it was stored. Replacing a present
// type instead of adding it again keeps each type in the array once.
bool CPkcs11Object::SetSingleAttributeValue(const CK_ATTRIBUTE& attribute, bool onlyExisting)
{
    if (CK_ATTRIBUTE* have = Find(attribute.type))
    {
        // A class that is not accepted is skipped silently: the old value stays and the caller
        // still gets true.
        if (attribute.type == CKA_CLASS)
        {
            // The class of an existing object can only become a vendor class.
            if (AttribToULong(attribute, DV_UNKNOWN_VALUE) <= DV_UNKNOWN_VALUE)
                return true;
        }
        AssignValue(*have, attribute);
        AttributeChanged(attribute.type);
        return true;
    }
    if (!onlyExisting)
    {
        CK_ATTRIBUTE added{attribute.type, nullptr, 0};
        AssignValue(added, attribute);
        m_attributes.push_back(added);
        AttributeChanged(attribute.type);
    }
    return false;
}

CK_RV CPkcs11Object::GetSingleAttributeValue(CK_ATTRIBUTE& attribute, bool checkSensitive, bool byReference)
{
    const CK_ATTRIBUTE* have = Find(attribute.type);
    if (!have)
    {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // Secret values are refused when the object is sensitive or not extractable; either is enough.
    // Write-only values are refused whatever those two say. Internal callers pass checkSensitive
    // as false and skip both rules.
    if (checkSensitive && ((IsSensitiveAttribute(attribute.type) && (IsSensitive() || !IsExtractable())) ||
                           IsWriteOnlyAttribute(attribute.type)))
    {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    // Hands out the object's own buffer, not a copy. The caller must not free it, and it goes
    // stale when the attribute is changed or removed.
    if (byReference)
    {
        attribute.pValue = have->pValue;
        attribute.ulValueLen = have->ulValueLen;
        return CKR_OK;
    }
    // Without a buffer this is a length query: only the size is filled in, and the caller can come
    // back with enough room.
    if (attribute.pValue)
    {
        if (attribute.ulValueLen < have->ulValueLen)
        {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (have->ulValueLen)
            std::memcpy(attribute.pValue, have->pValue, have->ulValueLen);
    }
    attribute.ulValueLen = have->ulValueLen;
    return CKR_OK;
}

CK_RV CPkcs11Object::GetAttributeValue(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool checkSensitive,
                                       bool byReference)
{
    if (!pTemplate && ulCount)
        return CKR_ARGUMENTS_BAD;
    CK_RV result = CKR_OK;
    // The loop goes on after an error, so each entry gets its value or its unavailable mark. With
    // several errors the last one is returned: a sensitive entry followed by an absent one gives
    // CKR_ATTRIBUTE_TYPE_INVALID.
    for (CK_ULONG i = 0; i < ulCount; ++i)
    {
        const CK_RV rv = GetSingleAttributeValue(pTemplate[i], checkSensitive, byReference);
        if (rv != CKR_OK)
            result = rv;
    }
    return result;
}

CK_RV CPkcs11Object::GetAttributeValueRef(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    // For internal use: no secrecy check and no copy. MakeKey in OsslRsa.cpp reads the private RSA
    // numbers this way.
    return GetAttributeValue(pTemplate, ulCount, false, true);
}

CK_RV CPkcs11Object::GetAttributeValueViaStorage(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    // When loading fails, the call ends here and the template gets no values from the object.
    if (m_storage)
    {
        const CK_RV rv = m_storage->LoadAttributeValue(pTemplate, ulCount);
        if (rv != CKR_OK)
            return rv;
    }
    return GetAttributeValue(pTemplate, ulCount, true, false);
}

CK_RV CPkcs11Object::SetAttributeValueViaStorage(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (!m_storage)
        return SetAttributeValue(pTemplate, ulCount, true, false);
    // The values as they were, for a store that fails: the container name
    // follows the subject and the id, so it goes back too.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, CBinString>> before;
    // Missing attributes are not saved and need no undoing, because a checked change cannot add
    // any.
    auto keep = [&](CK_ATTRIBUTE_TYPE type)
    {
        if (const CK_ATTRIBUTE* have = Find(type))
            before.emplace_back(type, AttribToBin(*have, CBinString()));
    };
    // A null template saves nothing here; SetAttributeValue then answers it with CKR_ARGUMENTS_BAD
    // if the count is not 0.
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i)
        keep(pTemplate[i].type);
    keep(CKA_CONTAINER_NAME);
    CK_RV rv = SetAttributeValue(pTemplate, ulCount, true, false);
    // The object is changed first and the storage second, so the storage sees only templates that
    // passed the checks.
    if (rv == CKR_OK)
        rv = m_storage->StoreAttributeValue(pTemplate, ulCount);
    if (rv != CKR_OK)
    {
        // The old values go back directly through AssignValue, since the checks could refuse them:
        // a CKA_SENSITIVE just set to true could not return to false.
        for (const auto& [type, value] : before)
            if (CK_ATTRIBUTE* have = Find(type))
                AssignValue(*have,
                            TemplateEntry(type, static_cast<const unsigned char*>(value), value.Length()));
    }
    return rv;
}

CK_RV CPkcs11Object::SubmitWriteOnlyValue(const CK_ATTRIBUTE& attribute)
{
    // The attribute must exist on the object, although its held value is neither read nor changed
    // here. The submitted value goes straight to the storage, whose answer becomes the result.
    if (!IsWriteOnlyAttribute(attribute.type) || !Find(attribute.type))
        return CKR_TEMPLATE_INCONSISTENT;
    if (!IsModifiableAttribute(attribute))
        return CKR_ATTRIBUTE_READ_ONLY;
    if (!attribute.pValue && attribute.ulValueLen != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Without a storage nothing could check the value.
    if (!m_storage)
        return CKR_ATTRIBUTE_READ_ONLY;
    return m_storage->StoreAttributeValue(&attribute, 1);
}

bool CPkcs11Object::IsAttributeValid(const CK_ATTRIBUTE&) const
{
    return true;
}

bool CPkcs11Object::IsSensitiveAttribute(CK_ATTRIBUTE_TYPE type)
{
    return InTable(kSensitiveTypes, type);
}

bool CPkcs11Object::IsWriteOnlyAttribute(CK_ATTRIBUTE_TYPE type)
{
    return InTable(kWriteOnlyTypes, type);
}

bool CPkcs11Object::IsModifiableAttribute(const CK_ATTRIBUTE& attribute) const
{
    // CKA_MODIFIABLE outranks the rest: when it is off, no attribute can be changed, vendor types
    // included.
    if (!IsModifiable())
        return false;
    if (InTable(kModifiableTypes, attribute.type) || attribute.type >= CKA_VENDOR_DEFINED)
        return true;
    switch (attribute.type)
    {
    // Only a data object lets its content be replaced; for other classes CKA_VALUE is fixed.
    case CKA_VALUE:
        return GetObjectClass() == CKO_DATA;
    case CKA_SENSITIVE: // may only become stricter
        return AttribToBool(attribute, false);
    // The mirror image of CKA_SENSITIVE: false is accepted and true is refused, even when the
    // attribute is true already.
    case CKA_EXTRACTABLE:
        return !AttribToBool(attribute, false);
    default:
        return false;
    }
}

bool CPkcs11Object::GetAttributeBool(CK_ATTRIBUTE_TYPE type, bool defaultValue) const
{
    const CK_ATTRIBUTE* a = Find(type);
    // A value of the wrong size is treated like a missing one, and since the size is not 0 the
    // buffer below exists.
    if (!a || a->ulValueLen != sizeof(CK_BBOOL))
        return defaultValue;
    return *static_cast<const CK_BBOOL*>(a->pValue) != 0;
}

CK_ULONG CPkcs11Object::GetAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG defaultValue) const
{
    const CK_ATTRIBUTE* a = Find(type);
    // CK_ULONG differs in size between platforms, so a value written with another width falls back
    // to the default instead of being misread.
    if (!a || a->ulValueLen != sizeof(CK_ULONG))
        return defaultValue;
    CK_ULONG value;
    std::memcpy(&value, a->pValue, sizeof value);
    return value;
}

CK_RV CPkcs11Object::SetAttributeBool(CK_ATTRIBUTE_TYPE type, bool value)
{
    // The setters for single values bypass the modifiable check and add the attribute if it is
    // missing.
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    const CK_ATTRIBUTE a = TemplateEntry(type, &b, 1);
    return SetAttributeValue(&a, 1, false, false);
}

CK_RV CPkcs11Object::SetAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    const CK_ATTRIBUTE a = TemplateEntry(type, &value, sizeof value);
    return SetAttributeValue(&a, 1, false, false);
}

CK_ULONG CPkcs11Object::GetSize() const
{
    const CK_ATTRIBUTE* a = Find(CKA_VALUE);
    // An object without CKA_VALUE has size 0, the same as one with an empty value.
    return a ? a->ulValueLen : 0;
}

CK_RV CPkcs11Object::WrapKey(CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_KEY_NOT_WRAPPABLE;
}

CK_RV CPkcs11Object::UnwrapKey(const CK_BYTE*, CK_ULONG)
{
    return CKR_WRAPPED_KEY_INVALID;
}

bool CPkcs11Object::HasTokenRef() const
{
    // Zero stands for no reference, so index 0 together with key id 0 cannot be told apart from
    // none.
    return m_tokenRef != 0;
}

CK_ULONG CPkcs11Object::GetTokenRef_Index() const
{
    // Undoes the packing of SetTokenRef: index 5 with key id 0x12 is stored as 5 * 256 + 18 =
    // 1298, and 1298 / 256 gives 5 again while the low byte gives 0x12.
    return m_tokenRef / 256;
}

CK_BYTE CPkcs11Object::GetTokenRef_KID() const
{
    return static_cast<CK_BYTE>(m_tokenRef & 0xFF);
}

void CPkcs11Object::SetTokenRef(CK_ULONG index, CK_BYTE keyId)
{
    // The product is cut to 32 bits, so only the low 24 bits of the index survive: 0x01000002
    // comes back as 2.
    m_tokenRef = static_cast<CK_ULONG>(static_cast<uint32_t>(index * 256)) + keyId;
}

void CPkcs11Object::SetAttributeStorage(std::unique_ptr<CAttributeStorage> storage)
{
    m_storage = std::move(storage);
}

void CPkcs11Object::UpdateContainerName()
{
    // Only objects that already have a container name get one derived; others are left without.
    if (!Find(CKA_CONTAINER_NAME))
        return;
    const CK_ATTRIBUTE* subject = Find(CKA_SUBJECT);
    const CK_ATTRIBUTE* id = Find(CKA_ID);
    // An empty subject counts as none, so the name then comes from the id alone. Without an id the
    // name becomes empty.
    const bool subjectCounts = subject && subject->ulValueLen != 0;
    CBinString name;
    if (subjectCounts && id)
    {
        // SHA-1 over subject and id, as one message.
        const CBinString message = AttribToBin(*subject, CBinString()) + AttribToBin(*id, CBinString());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        // If hashing fails, the name stays empty and replaces the old one.
        if (EVP_Digest(static_cast<const unsigned char*>(message), message.Length(), digest, &digestLen,
                       EVP_sha1(), nullptr))
            name = BinToHex(CBinString(digest, digestLen), "%.2X", -1);
    }
    else if (id)
    {
        const CBinString value = AttribToBin(*id, CBinString());
        // A readable id serves as the name unchanged, while one with unprintable bytes is written
        // in hex.
        name = value.IsPrintable() ? value : BinToHex(value, "%.2X", -1);
    }
    const CK_ATTRIBUTE value =
        TemplateEntry(CKA_CONTAINER_NAME, static_cast<const unsigned char*>(name), name.Length());
    // Stored directly, without the checks for application templates; a name given in the same
    // template as a subject or id is overwritten here.
    SetSingleAttributeValue(value, true);
}
