/*
 * Keeps a PKCS#11 object's attributes in step with a card credential. Construction fills the
 * object with starting values. From then on a load asks the credential for the current value of
 * each requested type and writes it into the object through Put, while a store takes the card lock
 * and turns template entries into credential operations. Both directions work entry by entry and
 * carry on past a failure, but a load reports the last error and a store is built around keeping
 * the first. The selected-object handle is the one piece of state shared between storages.
 */
#include "Authentication.h"

#include <cctype>
#include <cstring>

#include "Attribute.h"
#include "SmartcardLock.h"
#include "dunvale_vendor.h"

// One value for the whole process, so selecting an object deselects the previous one without
// touching it: each object works out its own flag by comparing handles when read.
std::atomic<CK_OBJECT_HANDLE> CCredentialAttributeStorage::hSelected{0};

namespace
{
// The state questions a read answers as CK_BBOOL.
struct BoolQuery
{
    // Matched by equality in LoadOne, which consults this table before its switch; a type listed
    // here never reaches the switch.
    CK_ATTRIBUTE_TYPE type;
    bool (*read)(CPapCredential&);
};
// The first two rows negate the credential's answer because the attributes are phrased as "not";
// the others pass it through. A new yes/no attribute needs only a row here to become readable.
const BoolQuery BoolQueries[] = {
    {CKA_CRED_NOT_WRITABLE, [](CPapCredential& c) { return !c.IsWritable(); }},
    {CKA_CRED_NOT_UNLOCKABLE, [](CPapCredential& c) { return !c.IsUnlockable(); }},
    {CKA_CRED_DISABLE_ALLOWED, [](CPapCredential& c) { return c.IsDisableAllowed(); }},
    {CKA_CRED_COUNT_LOW, [](CPapCredential& c) { return c.CountLow(); }},
    {CKA_CRED_FINAL_TRY, [](CPapCredential& c) { return c.FinalTry(); }},
    {CKA_CRED_LOCKED, [](CPapCredential& c) { return c.IsLocked(); }},
    {CKA_CRED_EXPIRED, [](CPapCredential& c) { return c.IsExpired(); }},
    {CKA_CRED_AUTHENTICATED, [](CPapCredential& c) { return c.IsAuthenticated(); }},
    {CKA_CRED_DISABLED, [](CPapCredential& c) { return c.IsDisabled(); }},
    {CKA_CRED_PROTECTED_PATH, [](CPapCredential& c) { return c.HasProtectedAuthenticationPath(); }},
    {CKA_CRED_INITIALIZED, [](CPapCredential& c) { return c.IsInitialized(); }},
};

// The range test alone would also catch CKA_INCLUDE_PRIVATE, whose value is therefore excluded by
// name.
bool IsPolicyAttribute(CK_ATTRIBUTE_TYPE type)
{
    return type >= CKA_CRED_POLICY_FIRST && type <= CKA_CRED_POLICY_LAST && type != CKA_INCLUDE_PRIVATE;
}

bool BoolValue(const CK_ATTRIBUTE& a, bool& value)
{
    // The length is checked before the byte is read, and value stays untouched on failure. Any
    // nonzero byte counts as true, so 0x02 reads the same as CK_TRUE.
    if (a.ulValueLen != 1 || !a.pValue)
        return false;
    value = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
    return true;
}
} // namespace

bool LastChangeToDate(const CBinString& text, CK_DATE& date)
{
    if (text.Length() < 8)
        return false;
    // Unsigned bytes keep isdigit defined for values of 0x80 and above.
    const unsigned char* p = text;
    for (size_t i = 0; i < 8; ++i)
        if (!isdigit(p[i]))
            return false;
    // CK_DATE holds bare characters with no terminator: "20240131" gives year "2024", month "01",
    // day "31", and anything after the eighth character is ignored. The copies come after the
    // digit check, so a rejected text leaves date as it was.
    memcpy(date.year, p, 4);
    memcpy(date.month, p + 4, 2);
    memcpy(date.day, p + 6, 2);
    return true;
}

CAuthentication::CAuthentication(unsigned long authType, unsigned long credentialId, unsigned long typeBits,
                                 unsigned long maxTries, unsigned long minLength, unsigned long maxLength)
    : CPkcs11Object(0, CKO_AUTHENTICATION_OBJECT)
{
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Copies in CK_ULONG give the template addresses of the right type and size. They need to live
    // only until SetAttributeValue returns at the end of the constructor. The value forever has
    // all bits set and is the starting timeout.
    const CK_ULONG type = authType, id = credentialId, bits = typeBits, tries = maxTries, minLen = minLength,
                   maxLen = maxLength, forever = ~CK_ULONG(0);
    // The array size is the header's constant, which is also the count passed below. Adding a row
    // without raising it does not compile; removing one without lowering it would pass a zeroed
    // entry. Remaining and maximum tries both start at maxTries.
    const CK_ATTRIBUTE initial[InitialAttributes] = {
        {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&yes), 1},
        {CKA_CRED_AUTH_TYPE, const_cast<CK_ULONG*>(&type), sizeof type},
        {CKA_CRED_TRIES_REMAINING, const_cast<CK_ULONG*>(&tries), sizeof tries},
        {CKA_CRED_MAX_TRIES, const_cast<CK_ULONG*>(&tries), sizeof tries},
        {CKA_CRED_NOT_WRITABLE, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_NOT_UNLOCKABLE, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_DISABLE_ALLOWED, const_cast<CK_BBOOL*>(&yes), 1},
        {CKA_CRED_COUNT_LOW, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_FINAL_TRY, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_LOCKED, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_EXPIRED, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_LAST_CHANGE, nullptr, 0},
        {CKA_CRED_AUTHENTICATED, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_DISABLED, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_PROTECTED_PATH, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_ROLE, const_cast<CK_ULONG*>(&id), sizeof id},
        {CKA_CRED_INITIALIZED, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_KIND, const_cast<CK_ULONG*>(&bits), sizeof bits},
        {CKA_CRED_RESPONSE, nullptr, 0},
        {CKA_CRED_MIN_LEN, const_cast<CK_ULONG*>(&minLen), sizeof minLen},
        {CKA_CRED_MAX_LEN, const_cast<CK_ULONG*>(&maxLen), sizeof maxLen},
        {CKA_CRED_SELECTED, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_CRED_AUTH_TIMEOUT, const_cast<CK_ULONG*>(&forever), sizeof forever},
    };
    SetAttributeValue(initial, InitialAttributes, false, false);
}

CAuthentication::~CAuthentication() = default;

CK_RV CAuthentication::SetAuthType(unsigned long type)
{
    const CK_ULONG value = type;
    const CK_ATTRIBUTE a = {CKA_CRED_AUTH_TYPE, const_cast<CK_ULONG*>(&value), sizeof value};
    return SetAttributeValue(&a, 1, true, false);
}

// The caller's variable is written only on CKR_OK, so it keeps its old value after an error.
CK_RV CAuthentication::GetAuthType(unsigned long& type)
{
    CK_ULONG value = 0;
    CK_ATTRIBUTE a = {CKA_CRED_AUTH_TYPE, &value, sizeof value};
    const CK_RV rv = GetAttributeValueViaStorage(&a, 1);
    if (rv == CKR_OK)
        type = value;
    return rv;
}

CCredentialAttributeStorage::CCredentialAttributeStorage(CPkcs11Object& object, CPapCredential* credential,
                                                         bool exclusive,
                                                         TarskCard::CCredentialAuthenticator* authenticator)
    : CAttributeStorage(object), mExclusive(exclusive), mAuthenticator(authenticator), mCredential(credential)
{
}

void CCredentialAttributeStorage::Put(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, bool append)
{
    const CK_ATTRIBUTE a = {type, const_cast<void*>(value), length};
    // The last argument is the inverse of append; the constructor passes false there too, since
    // its attributes are being added for the first time.
    Object().SetAttributeValue(&a, 1, false, !append);
}

// Refreshes one attribute from the credential. A type that matches nothing here returns CKR_OK
// with the object unchanged, so whatever the object already holds stands. The caller must have
// checked mCredential.
CK_RV CCredentialAttributeStorage::LoadOne(CK_ATTRIBUTE_TYPE type)
{
    CPapCredential& c = *mCredential;
    for (const BoolQuery& q : BoolQueries)
        if (q.type == type)
        {
            const CK_BBOOL value = q.read(c) ? CK_TRUE : CK_FALSE;
            Put(type, &value, 1, false);
            return CKR_OK;
        }
    switch (type)
    {
    case CKA_LABEL:
    {
        const CBinString label = c.GetLabel();
        Put(type, static_cast<const unsigned char*>(label), label.Length(), false);
        return CKR_OK;
    }
    case CKA_CRED_TRIES_REMAINING:
    {
        const CK_ULONG value = c.TriesRemaining();
        Put(type, &value, sizeof value, false);
        return CKR_OK;
    }
    case CKA_CRED_KIND:
    {
        // Zeroed first, so typeBits is defined even if the call fills nothing in.
        T_CMI_CREDENTIAL info{};
        c.GetCredentialInfo(&info);
        const CK_ULONG value = info.typeBits;
        Put(type, &value, sizeof value, false);
        return CKR_OK;
    }
    case CKA_CRED_LAST_CHANGE:
    {
        CK_DATE date;
        // Anything but eight leading digits is no date: shown as none.
        if (LastChangeToDate(c.GetLastChange(), date))
            Put(type, &date, sizeof date, false);
        else
            Put(type, nullptr, 0, false);
        return CKR_OK;
    }
    case CKA_CRED_SELECTED:
    {
        const CK_BBOOL value = hSelected.load() == Object().Handle() ? CK_TRUE : CK_FALSE;
        Put(type, &value, 1, false);
        return CKR_OK;
    }
    case CKA_CRED_CHALLENGE:
    case CKA_CRED_WITNESS_CHALLENGE:
    {
        CBinString challenge;
        const unsigned long rv =
            type == CKA_CRED_CHALLENGE ? c.GetChallenge(challenge) : c.GetWitnessChallenge(challenge);
        if (rv != 0)
            return CMItoCK(rv);
        // Challenges are not among the constructor's attributes, so the first read has to append
        // them. Policy values below are appended for the same reason.
        Put(type, static_cast<const unsigned char*>(challenge), challenge.Length(), true);
        return CKR_OK;
    }
    case CKA_CRED_AUTH_TIMEOUT:
    {
        // The object starts with a timeout value, but a credential without this feature reports
        // the type as invalid instead of refreshing it.
        if (!c.HasAuthenticationTimeoutAttribute())
            return CKR_ATTRIBUTE_TYPE_INVALID;
        const CK_ULONG value = c.GetAuthenticationTimeout();
        Put(type, &value, sizeof value, false);
        return CKR_OK;
    }
    default:
        break;
    }
    if (IsPolicyAttribute(type))
    {
        // Without a PIN policy the whole range is reported as invalid, and nothing is written to
        // the object.
        if (!c.HasPinPolicy())
            return CKR_ATTRIBUTE_TYPE_INVALID;
        CBinString value;
        const CK_RV rv = c.GetPolicyParameter(type, value);
        if (rv != CKR_OK)
            return rv;
        Put(type, static_cast<const unsigned char*>(value), value.Length(), true);
    }
    return CKR_OK;
}

CK_RV CCredentialAttributeStorage::LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    // With no credential there is nothing to refresh, which is no error for a read; a store in the
    // same state fails.
    if (!mCredential)
        return CKR_OK;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i)
    {
        const CK_RV rv = LoadOne(pTemplate[i].type);
        // One bad type does not stop the rest: for an unsupported timeout followed by a label, the
        // label is still loaded and the result is CKR_ATTRIBUTE_TYPE_INVALID.
        if (rv != CKR_OK)
            result = rv;
    }
    return result;
}

CK_RV CCredentialAttributeStorage::StoreAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (!mCredential)
        return CKR_DEVICE_ERROR;
    // Held until the function returns, so all entries of the template run under one lock. Entries
    // already carried out are not undone when a later one fails.
    TarskCard::CSmartcardLock lock(mCredential->GetCard(), true, mExclusive, false, mAuthenticator);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    CK_RV result = CKR_OK;
    auto fail = [&result](CK_RV rv)
    {
        // Keeps the first error, so a later one cannot hide it.
        if (result == CKR_OK)
            result = rv;
    };
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i)
    {
        const CK_ATTRIBUTE& a = pTemplate[i];
        bool value = false;
        switch (a.type)
        {
        // One-way: only true is accepted. A malformed value gives a type error, a well-formed
        // false a value error.
        case CKA_CRED_NOT_WRITABLE:
            if (!BoolValue(a, value))
                fail(CKR_ATTRIBUTE_TYPE_INVALID);
            else if (!value)
                fail(CKR_ATTRIBUTE_VALUE_INVALID);
            else if (!mCredential->DisableWrite())
                fail(CKR_DEVICE_ERROR);
            break;
        case CKA_CRED_EXPIRED:
            if (!BoolValue(a, value))
                fail(CKR_ATTRIBUTE_TYPE_INVALID);
            else if (value)
            {
                if (!mCredential->Expire())
                    fail(CKR_DEVICE_ERROR);
            }
            else
                result = mCredential->UnExpire();
            break;
        case CKA_CRED_RESPONSE:
            // Skipped once an earlier entry has failed, so the response is not sent for
            // verification in a template that is already failing.
            if (result == CKR_OK)
                result = CMItoCK(mCredential->VerifyResponse(AttribToBin(a, CBinString())));
            break;
        // Writing false is refused; a selection ends here only by another object being selected.
        case CKA_CRED_SELECTED:
            if (!BoolValue(a, value))
                fail(CKR_ATTRIBUTE_TYPE_INVALID);
            else if (!value)
                fail(CKR_ATTRIBUTE_VALUE_INVALID);
            else
                hSelected = Object().Handle();
            break;
        case CKA_CRED_AUTH_TIMEOUT:
            // The exact length is required because the value is then read as a whole CK_ULONG from
            // the caller's buffer.
            if (a.ulValueLen != sizeof(CK_ULONG) || !a.pValue)
                fail(CKR_ATTRIBUTE_TYPE_INVALID);
            else if (result == CKR_OK)
                result = mCredential->SetAuthenticationTimeout(*static_cast<const CK_ULONG*>(a.pValue));
            break;
        // Other types need no credential operation and are passed over without an error.
        default:
            break;
        }
    }
    return result;
}
