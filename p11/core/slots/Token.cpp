/*
 * Keeps a token's PKCS #11 objects in a ring that starts at m_head, and finds, adds, searches and
 * deletes them there. A create call has the concrete slot build the object, reports its handle and
 * then gives the ring ownership; the Build helpers do the in-memory part of that building. A
 * search first lets the slot load token objects into the ring, then filters the ring by login
 * state and template. Objects leave the ring through Remove, which keeps m_head valid, and the
 * unload calls get there by one shared Sweep.
 */
#include "Token.h"

#include "Attribute.h"
#include "Certificate.h"
#include "Data.h"
#include "Key.h"

CToken::CToken() = default;

CToken::~CToken()
{
    // Virtual calls made from a destructor reach CToken's own versions, even where a subclass
    // overrides them.
    UnloadAllTokenObjects();
    UnloadAllSessionObjects();
    // Objects without a readable CKA_TOKEN count as session objects, so nothing
    // is left; this only guards against a subclass that changed the sweeps.
    while (m_head)
        Remove(m_head);
}

CK_RV CToken::CreateObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                           const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    // The unique_ptr frees the object on an early return. A failure code from NewObject is passed
    // on as it is, with *phObject unwritten and the ring unchanged.
    std::unique_ptr<CPkcs11Object> object;
    const CK_RV rv = NewObject(hSession, objectClass, keyType, pTemplate, ulCount, object);
    if (rv != CKR_OK || !object)
        return rv;
    if (phObject)
        *phObject = object->Handle();
    // Ownership moves from the unique_ptr to the ring here, so the handle has to be read before
    // this line.
    AddObject(object.release());
    return CKR_OK;
}

CK_RV CToken::CreateKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                            const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                            CK_OBJECT_HANDLE_PTR phPublicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                            CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    // Neither key joins the ring until both exist, so a failed generation leaves no lone half
    // behind: whatever was made is freed on return.
    std::unique_ptr<CPkcs11Object> publicKey, privateKey;
    const CK_RV rv = NewKeyPair(hSession, keyType, pPublicTemplate, ulPublicCount, publicKey,
                                pPrivateTemplate, ulPrivateCount, privateKey);
    if (rv != CKR_OK || !publicKey || !privateKey)
        return rv;
    if (phPublicKey)
        *phPublicKey = publicKey->Handle();
    if (phPrivateKey)
        *phPrivateKey = privateKey->Handle();
    AddObject(publicKey.release());
    AddObject(privateKey.release());
    return CKR_OK;
}

// Takes the same steps as CreateObject, but through NewPrivateKey, which is given no object class.
CK_RV CToken::CreatePrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    std::unique_ptr<CPkcs11Object> object;
    const CK_RV rv = NewPrivateKey(hSession, keyType, pTemplate, ulCount, object);
    if (rv != CKR_OK || !object)
        return rv;
    if (phKey)
        *phKey = object->Handle();
    AddObject(object.release());
    return CKR_OK;
}

// Linear search; an empty ring or an unknown handle gives null. The ring keeps ownership, so the
// pointer is good only until the object is removed.
CPkcs11Object* CToken::GetCryptokiObject(CK_OBJECT_HANDLE hObject)
{
    CPkcs11Object* object = m_head;
    if (!object)
        return nullptr;
    // The head is both start and end mark, so it must be examined before the loop condition is
    // tested.
    do
    {
        if (object->Handle() == hObject)
            return object;
        object = object->Next();
    } while (object != m_head);
    return nullptr;
}

void CToken::AddObject(CPkcs11Object* object)
{
    if (!object)
        return;
    if (!m_head)
    {
        // The walks stop only when Next comes back to m_head, so the first object must stand
        // alone, without links from elsewhere.
        object->Unlink();
        m_head = object;
    }
    else
        m_head->Append(object);
}

void CToken::Remove(CPkcs11Object* object)
{
    // The head moves on while Next still leads into the ring, before Unlink cuts the object out.
    // Removing A from A, B, C makes B the head; an object that is its own Next is the last one and
    // leaves the ring empty.
    if (object == m_head)
        m_head = object->Next() == object ? nullptr : object->Next();
    object->Unlink();
    delete object;
}

CK_RV CToken::DestroyObject(CK_OBJECT_HANDLE hObject)
{
    CPkcs11Object* object = GetCryptokiObject(hObject);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    if (object->IsStoredOnToken())
    {
        if (object->IsTokenObject())
        {
            // The stored data goes first: if that fails, the object stays in the ring under its
            // handle and the caller gets the slot's error code.
            const CK_RV rv = DestroyTokenObject(object);
            if (rv != CKR_OK)
                return rv;
        }
        else
        {
            // The one session object that lives on the card: the card's own
            // unwrapping key, made by an unwrap onto the card.
            const CK_KEY_TYPE keyType = object->GetKeyType();
            if ((keyType != CKK_DES2 && keyType != CKK_DES3) || !object->CanUnwrap())
                return CKR_OBJECT_HANDLE_INVALID;
        }
    }
    // Session objects in memory arrive here directly. For the card's unwrapping key too, only the
    // object in memory is deleted, as DestroyTokenObject was not called.
    Remove(object);
    return CKR_OK;
}

CK_RV CToken::QueryObjects(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE** pphObjects,
                           CK_ULONG* pulFound)
{
    return Query(pTemplate, ulCount, false, pphObjects, pulFound);
}

// Fills the same m_queryResult as QueryObjects, so handles returned by either search must be used
// or copied before the next call of either.
CK_RV CToken::QueryObjectsInternal(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE** pphObjects, CK_ULONG* pulFound)
{
    return Query(pTemplate, ulCount, true, pphObjects, pulFound);
}

CK_RV CToken::Query(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool honourIncludePrivate,
                    CK_OBJECT_HANDLE** pphObjects, CK_ULONG* pulFound)
{
    const bool includePrivate =
        honourIncludePrivate && AttribToBool(GetAttributePtr(pTemplate, ulCount, CKA_INCLUDE_PRIVATE), false);
    // Set before loading, so that the slot can already read it in LoadTokenObjects. The first
    // certificate type named in a template sticks: after a search for CKC_X_509, one for
    // CKC_X_509_ATTR_CERT leaves the filter as it is.
    if (m_certificateTypeFilter == DV_UNKNOWN_VALUE)
        m_certificateTypeFilter = GetCertificateType(pTemplate, ulCount, DV_UNKNOWN_VALUE);
    LoadTokenObjects(GetObjectClass(pTemplate, ulCount, DV_UNKNOWN_VALUE), includePrivate);

    // Asked once, after loading, so that one login state governs the whole walk.
    const bool loggedIn = IsTokenLoggedIn();
    const bool required = IsLoginRequired();
    m_queryResult.clear();
    if (CPkcs11Object* object = m_head)
    {
        do
        {
            // A private object needs a login or the internal include flag. A public one is hidden
            // only where the token requires a login and nobody is logged in.
            const bool visible =
                object->IsPrivate() ? (includePrivate || loggedIn) : !(required && !loggedIn);
            if (visible && object->Matches(pTemplate, ulCount))
                m_queryResult.push_back(object->Handle());
            object = object->Next();
        } while (object != m_head);
    }
    // With no match the count is 0 and the pointer must not be read.
    if (pphObjects)
        *pphObjects = m_queryResult.data();
    if (pulFound)
        *pulFound = m_queryResult.size();
    return CKR_OK;
}

template <class Condition> void CToken::Sweep(Condition condition)
{
    if (!m_head)
        return;
    // Walk the ring once, by count: destroying an object never disturbs the
    // objects still to be visited.
    CPkcs11Object* object = m_head;
    // The number of visits is fixed beforehand because m_head may move or become null during the
    // sweep and cannot serve as the end mark.
    std::size_t count = 0;
    do
    {
        ++count;
        object = object->Next();
    } while (object != m_head);
    for (; count > 0; --count)
    {
        // Fetched before Remove deletes the object. When a ring of A, B, C is emptied, C is its
        // own next by the third step, but the count then reaches 0 and the dead pointer is not
        // followed.
        CPkcs11Object* next = object->Next();
        if (condition(*object))
            Remove(object);
        object = next;
    }
}

void CToken::UnloadSessionObjects(CK_SESSION_HANDLE hSession)
{
    // A token object stays loaded even if this session made it, since it outlives the session.
    Sweep([hSession](const CPkcs11Object& o)
          { return !o.IsTokenObject() && o.GetOwningSession() == hSession; });
}

void CToken::UnloadAllPrivateSessionObjects()
{
    Sweep([](const CPkcs11Object& o) { return o.IsPrivate() && !o.IsTokenObject(); });
}

void CToken::UnloadAllPrivateTokenObjects()
{
    Sweep([](const CPkcs11Object& o) { return o.IsPrivate() && o.IsTokenObject(); });
}

void CToken::UnloadAllSessionObjects()
{
    Sweep([](const CPkcs11Object& o) { return !o.IsTokenObject(); });
}

// The callback runs in the middle of the walk, so it must not add or remove objects itself.
void CToken::UnloadObjects(const std::function<bool(const CPkcs11Object&)>& which)
{
    Sweep(which);
}

void CToken::UnloadAllTokenObjects()
{
    Sweep([](const CPkcs11Object& o) { return o.IsTokenObject(); });
}

// Public objects stay in the ring, and their handles remain valid across the logout.
void CToken::UnloadOnLogout()
{
    UnloadAllPrivateTokenObjects();
    UnloadAllPrivateSessionObjects();
}

void CToken::UnloadOnRemoval()
{
    UnloadAllTokenObjects();
    UnloadAllSessionObjects();
}

// A null pInfo is accepted and still answers CKR_OK.
CK_RV CToken::GetTokenInfo(CK_TOKEN_INFO* pInfo)
{
    if (pInfo)
        *pInfo = m_tokenInfo.TOKEN_INFO();
    return CKR_OK;
}

CK_RV CToken::BuildObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                          const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                          std::unique_ptr<CPkcs11Object>& object)
{
    // Cleared first, so the caller finds no object after any failure.
    object.reset();
    // A class or key type passed by the caller wins over the template, which is read only for a
    // value left unknown.
    if (objectClass == DV_UNKNOWN_VALUE)
        objectClass = GetObjectClass(pTemplate, ulCount, DV_UNKNOWN_VALUE);
    if (keyType == DV_UNKNOWN_VALUE)
        keyType = GetKeyType(pTemplate, ulCount, DV_UNKNOWN_VALUE);
    std::unique_ptr<CPkcs11Object> made;
    switch (objectClass)
    {
    case CKO_DATA:
        made = std::make_unique<CData>(hSession);
        break;
    case CKO_CERTIFICATE:
    {
        // A certificate template must name its type: a missing one stays DV_UNKNOWN_VALUE and is
        // refused like any unsupported type.
        const CK_CERTIFICATE_TYPE type = GetCertificateType(pTemplate, ulCount, DV_UNKNOWN_VALUE);
        if (type == CKC_X_509)
            made = std::make_unique<Dunvale_CX509Certificate>(hSession);
        else if (type == CKC_X_509_ATTR_CERT)
            made = std::make_unique<Dunvale_CX509AttributeCertificate>(hSession);
        else
            return CKR_TEMPLATE_INCONSISTENT;
        break;
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        // Asymmetric keys are RSA only, so CKK_EC is refused here, while a secret key goes to
        // CKey::CreateKey with whatever type came in.
        if (keyType != CKK_RSA)
            return CKR_TEMPLATE_INCONSISTENT;
        made = CKey::CreateKey(hSession, objectClass, keyType);
        break;
    case CKO_SECRET_KEY:
        made = CKey::CreateKey(hSession, objectClass, keyType);
        break;
    default:
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // CKR_OK is 0, so any other code returns at once and the half-filled object is freed.
    if (CK_RV rv = made->SetAttributeValue(pTemplate, ulCount, false, true))
        return rv;
    object = std::move(made);
    return CKR_OK;
}

// The public template must carry the modulus size. Only its low 16 bits are tested: 2048 passes,
// while 0 and 65536 (0x10000) are refused.
CK_RV CToken::BuildKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                           const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                           std::unique_ptr<CPkcs11Object>& publicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                           CK_ULONG ulPrivateCount, std::unique_ptr<CPkcs11Object>& privateKey)
{
    publicKey.reset();
    privateKey.reset();
    if (keyType != CKK_RSA)
        return CKR_TEMPLATE_INCONSISTENT;
    auto madePublic = std::make_unique<CRSAPublicKey>(hSession);
    auto madePrivate = std::make_unique<CRSAPrivateKey>(hSession);
    // A template the keys cannot take is answered, not passed over.
    if (CK_RV rv = madePublic->SetAttributeValue(pPublicTemplate, ulPublicCount, false, true))
        return rv;
    if (CK_RV rv = madePrivate->SetAttributeValue(pPrivateTemplate, ulPrivateCount, false, true))
        return rv;
    // The size is the one thing a pair cannot be made without.
    if ((madePublic->GetAttributeLong(CKA_MODULUS_BITS, 0) & 0xFFFF) == 0)
        return CKR_TEMPLATE_INCONSISTENT;
    // Handed over only after the last check, so the caller gets both keys or neither.
    publicKey = std::move(madePublic);
    privateKey = std::move(madePrivate);
    return CKR_OK;
}

CK_RV CToken::BuildPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pTemplate,
                              CK_ULONG ulCount, std::unique_ptr<CPkcs11Object>& object)
{
    object.reset();
    if (keyType != CKK_RSA)
        return CKR_TEMPLATE_INCONSISTENT;
    auto made = std::make_unique<CRSAPrivateKey>(hSession);
    if (CK_RV rv = made->SetAttributeValue(pTemplate, ulCount, false, true))
        return rv;
    object = std::move(made);
    return CKR_OK;
}
