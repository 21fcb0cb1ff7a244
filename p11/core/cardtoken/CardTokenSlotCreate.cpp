// Creating and deleting the card token's objects: a session object stays in
// memory; a token object is written into the card's PKCS#15 directories
// before the call returns, under a lock for update, and the card's cache
// stamp moves with every certificate and private key. The slot is also the
// key maker of the on-card mechanisms.
#include "CardTokenSlot.h"

#include "Attribute.h"
#include "CapiStoreTokenSlot.h"
#include "CardAttributeStorage.h"
#include "CardCapabilities.h"
#include "CardKeyFiles.h"
#include "CardMech.h"
#include "CredentialManager.h"
#include "EFDF.h"
#include "P15Application.h"
#include "Prynn23Smartcard.h"
#include "SmartcardLock.h"
#include "TransportAPDU.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <vector>

namespace
{
const unsigned short FileNotFound = 0x6A82;
const unsigned short KeyNotFound = 0x6A88;

// One protective attribute: set to value, or left as the template made it.
struct Protection
{
    CK_ATTRIBUTE_TYPE type;
    enum
    {
        False,
        True,
        FromTemplate
    } value;
};
} // namespace

bool CCardTokenSlot::CardTakenOut() const
{
    const CIntrusivePtr<CTransportAPDU> transport = m_card ? m_card->GetTransport() : nullptr;
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    if (!m_card || !transport || transport->ConnectionDropped() || m_card->IsCardAbsent())
        return true;
    // PC/SC lost the card (removed, reset, transaction ended under us): no answer of the card's.
    return last && last->GetPcscCode() != 0;
}

bool CCardTokenSlot::LastAnswerIs(unsigned short statusWord) const
{
    const CIntrusivePtr<CTransportAPDU> transport = m_card ? m_card->GetTransport() : nullptr;
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    return last && last->GetStatusWord() == statusWord;
}

bool CCardTokenSlot::IsTokenTakenOut()
{
    // Only PC/SC's word that the card is gone: a connection this library let go of is not.
    const CIntrusivePtr<CTransportAPDU> transport = m_card ? m_card->GetTransport() : nullptr;
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    return (last && last->CardGone()) || (m_card && m_card->IsCardAbsent());
}

bool CCardTokenSlot::CardSays(bool (CCardCapabilities::*ask)()) const
{
    const CIntrusivePtr<CCardCapabilities> caps = m_card ? m_card->GetCapabilities() : nullptr;
    return caps && (caps.get()->*ask)();
}

bool CCardTokenSlot::WriteProtected() const
{
    return CardSays(&CCardCapabilities::CardIsReadOnly);
}

CK_RV CCardTokenSlot::SetProtectiveAttributes(CPkcs11Object& key, KeyOrigin origin)
{
    return SetProtectiveAttributes(key, origin, CardSays(&CCardCapabilities::HasOnCardKeyWrap));
}

CK_RV CCardTokenSlot::SetProtectiveAttributes(CPkcs11Object& key, KeyOrigin origin, bool cardWraps,
                                              bool templateSetsExtractable)
{
    const auto F = Protection::False, T = Protection::True, Kept = Protection::FromTemplate;
    auto row = [&](decltype(F) extractable, decltype(F) neverExtractable, decltype(F) local,
                   decltype(F) alwaysSensitive) -> std::array<Protection, 5>
    {
        return {{{CKA_EXTRACTABLE, extractable},
                 {CKA_NEVER_EXTRACTABLE, neverExtractable},
                 {CKA_LOCAL, local},
                 {CKA_SENSITIVE, T},
                 {CKA_ALWAYS_SENSITIVE, alwaysSensitive}}};
    };
    std::array<Protection, 5> table{};
    switch (origin)
    {
    case KeyOrigin::Generated:
        // A key made on the card leaves it only when the template asked for that; one that may
        // not leave never could.
        table = cardWraps && templateSetsExtractable
                    ? row(Kept, key.GetAttributeBool(CKA_EXTRACTABLE, true) ? F : T, T, T)
                    : row(F, T, T, T);
        break;
    case KeyOrigin::Imported:
        table = row(cardWraps ? Kept : F, F, Kept, F);
        break;
    case KeyOrigin::ForUnwrap:
        table = row(F, T, F, T);
        break;
    }
    static const CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> values;
    for (const Protection& p : table)
        if (p.value != Protection::FromTemplate)
            values.push_back(TemplateEntry(p.type, p.value == Protection::True ? &yes : &no, 1));
    return key.SetAttributeValue(values.data(), values.size(), false, false);
}

void CCardTokenSlot::AttachCardStorage(CPkcs11Object& object)
{
    object.SetStoredOnToken(true);
    object.SetAttributeStorage(
        std::make_unique<CCardAttributeStorage>(object, m_exclusive, m_authenticator, m_application, this));
}

CK_RV CCardTokenSlot::NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                                const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                std::unique_ptr<CPkcs11Object>& object)
{
    object.reset();
    std::unique_ptr<CPkcs11Object> made;
    if (CK_RV rv = BuildObject(hSession, objectClass, keyType, pTemplate, ulCount, made))
        return rv;
    if (made->IsTokenObject())
    {
        if (WriteProtected())
            return CKR_TOKEN_WRITE_PROTECTED;
        if (!IsTokenLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
        // The directory is current before an entry is added to it.
        LoadTokenObjects(made->GetObjectClass(), false);
        if (CK_RV rv = StoreNewObject(*made))
            return rv;
        AttachCardStorage(*made);
    }
    object = std::move(made);
    return CKR_OK;
}

CK_RV CCardTokenSlot::EntryFits(const CPkcs11Object& object) const
{
    const CBinString authId = m_application ? m_application->GetUserAuthId() : CBinString();
    std::unique_ptr<CEntry> entry;
    switch (object.GetObjectClass())
    {
    case CKO_CERTIFICATE:
        if (object.GetCertificateType() == CKC_X_509_ATTR_CERT)
            entry = std::make_unique<CAttrCertEntry>(m_card, authId);
        else
            entry = std::make_unique<CCertEntry>(m_card, authId);
        break;
    case CKO_PUBLIC_KEY:
        entry = std::make_unique<CPuKEntry>(m_card, authId);
        break;
    case CKO_PRIVATE_KEY:
        entry = std::make_unique<CPrKEntry>(m_card, authId);
        break;
    case CKO_SECRET_KEY:
        entry = std::make_unique<CSKEntry>(m_card, authId);
        break;
    case CKO_DATA:
        entry = std::make_unique<CDataObjectEntry>(m_card, authId);
        break;
    default:
        return CKR_OK;
    }
    return entry->CopyFrom(object);
}

CK_RV CCardTokenSlot::StoreNewObject(CPkcs11Object& object)
{
    if (!m_application)
        return CKR_DEVICE_ERROR;
    if (CK_RV rv = EntryFits(object))
        return rv;
    const CK_OBJECT_CLASS objectClass = object.GetObjectClass();
    bool cacheCertificate = false;
    CK_RV rv = CKR_OK;
    {
        TarskCard::CSmartcardLock lock(m_card, true, m_exclusive, false, m_authenticator);
        if (!lock.OK())
            return CKR_DEVICE_ERROR;
        RemoveLeftOvers();
        RewriteHalfWrittenDirectories();
        switch (objectClass)
        {
        case CKO_CERTIFICATE:
        {
            CEFCertificatesDF* cdf = m_application->GetCertificatesDF();
            rv = object.GetCertificateType() == CKC_X_509_ATTR_CERT ? cdf->NewAttrCertObject(&object)
                                                                    : cdf->NewObject(&object);
            if (rv == CKR_OK)
            {
                object.SetStoredOnToken(true);
                SetCardLastChange();
                // A private certificate never reaches the cache on disk.
                cacheCertificate = !object.IsPrivate();
            }
            break;
        }
        case CKO_PUBLIC_KEY:
            rv = m_application->GetPublicKeysDF()->ImportPublicKey(&object);
            if (rv == CKR_OK)
                object.SetStoredOnToken(true);
            break;
        case CKO_PRIVATE_KEY:
            rv = SetProtectiveAttributes(object, KeyOrigin::Imported);
            if (rv == CKR_OK)
                rv = m_application->GetPrivateKeysDF()->ImportPrivateKey(&object);
            if (rv == CKR_OK)
            {
                object.SetStoredOnToken(true);
                SetCardLastChange();
            }
            break;
        case CKO_SECRET_KEY:
            rv = m_application->GetSecretKeysDF()->ImportSecretKey(&object);
            if (rv == CKR_OK)
                object.SetStoredOnToken(true);
            break;
        case CKO_DATA:
            rv = m_application->GetDataObjectsDF()->NewObject(&object);
            if (rv == CKR_OK)
                object.SetStoredOnToken(true);
            break;
        default:
            rv = CKR_TEMPLATE_INCONSISTENT;
        }
        // A card taken out half way is not a card without room.
        if (rv != CKR_OK && rv != CKR_TEMPLATE_INCONSISTENT && CardTakenOut())
            rv = CKR_DEVICE_REMOVED;
    }
    if (cacheCertificate)
    {
        // Its result does not matter: the certificate is on the card.
        CCapiStoreTokenSlot cache;
        cache.CreateObject(0, CKO_CERTIFICATE, object.GetCertificateType() == CKC_X_509_ATTR_CERT ? 1 : 0,
                           object.GetAttributes(), object.GetAttributeCount(), nullptr);
    }
    return rv;
}

CK_RV CCardTokenSlot::NewKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                 const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                 std::unique_ptr<CPkcs11Object>& publicKey,
                                 const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                                 std::unique_ptr<CPkcs11Object>& privateKey)
{
    publicKey.reset();
    privateKey.reset();
    std::unique_ptr<CPkcs11Object> madePublic, madePrivate;
    // Modulus bits 0 and template errors are answered here, before the card is touched.
    if (CK_RV rv = BuildKeyPair(hSession, keyType, pPublicTemplate, ulPublicCount, madePublic,
                                pPrivateTemplate, ulPrivateCount, madePrivate))
        return rv;
    const bool publicOnCard = madePublic->IsTokenObject();
    const bool privateOnCard = madePrivate->IsTokenObject();
    if (publicOnCard || privateOnCard)
    {
        if (WriteProtected())
            return CKR_TOKEN_WRITE_PROTECTED;
        if (!IsTokenLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
        if (privateOnCard)
        {
            if (CK_RV rv = SetProtectiveAttributes(
                    *madePrivate, KeyOrigin::Generated, CardSays(&CCardCapabilities::HasOnCardKeyWrap),
                    HasAttribute(pPrivateTemplate, ulPrivateCount, CKA_EXTRACTABLE)))
                return rv;
            LoadTokenObjects(CKO_PRIVATE_KEY, false);
        }
        if (publicOnCard)
        {
            if (CK_RV rv = madePublic->SetAttributeBool(CKA_LOCAL, true))
                return rv;
            LoadTokenObjects(CKO_PUBLIC_KEY, false);
        }
        if (CK_RV rv = StoreKeyPairEntries(*madePublic, *madePrivate))
            return rv;
    }
    publicKey = std::move(madePublic);
    privateKey = std::move(madePrivate);
    return CKR_OK;
}

CK_RV CCardTokenSlot::StoreKeyPairEntries(CPkcs11Object& publicKey, CPkcs11Object& privateKey)
{
    if (!m_application)
        return CKR_DEVICE_ERROR;
    for (const CPkcs11Object* key : {&publicKey, &privateKey})
        if (key->IsTokenObject())
            if (CK_RV rv = EntryFits(*key))
                return rv;
    TarskCard::CSmartcardLock lock(m_card, true, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    RemoveLeftOvers();
    RewriteHalfWrittenDirectories();
    const bool asUser = m_credentialManager && m_credentialManager->GetUser() != 0;
    CEFPublicKeysDF* pukdf = m_application->GetPublicKeysDF();
    CEFPrivateKeysDF* prkdf = m_application->GetPrivateKeysDF();
    const bool publicOnCard = publicKey.IsTokenObject();
    const bool privateOnCard = privateKey.IsTokenObject();
    if (publicOnCard && !privateOnCard)
    {
        // With dynamic key allocation the public key finds its place when it is imported.
        if (CardSays(&CCardCapabilities::HasDynamicKeyAllocation))
            return CKR_OK;
        const CK_RV rv = pukdf->NewKeyForGenerating(asUser, &publicKey, &privateKey, nullptr);
        if (rv == CKR_OK)
            AttachCardStorage(publicKey);
        return rv;
    }
    if (!publicOnCard)
    {
        const CK_RV rv = prkdf->NewKeyForGenerating(asUser, &publicKey, &privateKey, nullptr);
        if (rv != CKR_OK)
            return rv;
        AttachCardStorage(privateKey);
        return GenerateWithEntries(publicKey, privateKey);
    }
    // Both: the public side chooses the key reference, the private side takes it.
    unsigned char keyRef = 0;
    CK_RV rv = pukdf->NewKeyForGenerating(asUser, &publicKey, &privateKey, &keyRef);
    if (rv != CKR_OK)
        return rv;
    AttachCardStorage(publicKey);
    rv = prkdf->NewKeyForGenerating(asUser, &publicKey, &privateKey, &keyRef);
    if (rv != CKR_OK)
    {
        pukdf->DeleteObject(&publicKey);
        return rv;
    }
    AttachCardStorage(privateKey);
    return GenerateWithEntries(publicKey, privateKey);
}

CK_RV CCardTokenSlot::GenerateWithEntries(CPkcs11Object& publicKey, CPkcs11Object& privateKey)
{
    // In the transaction that wrote the entries: no other process finds them naming a key that is
    // not there yet (and takes them for what a cut generation left).
    const CIntrusivePtr<CRsaPuK> keyFile = CRsaPuK::Create(m_card);
    const unsigned char keyRef = privateKey.GetTokenRef_KID();
    CK_RV rv = CKR_DEVICE_ERROR;
    if (keyFile)
    {
        CKeyGenNotifier::Pulse(MORVANE_KEYGEN_BEGIN_EVENT);
        CKeyGenNotifier notifier;
        if (keyFile->GenerateKeyPair(publicKey.GetAttributeLong(CKA_MODULUS_BITS, 0) & 0xFFFF, keyRef))
        {
            rv = keyFile->CopyTo(privateKey);
            if (rv == CKR_OK)
                rv = keyFile->CopyTo(publicKey);
        }
    }
    if (rv == CKR_OK)
    {
        RemoveReservedKeysBelow(keyRef);
        return CKR_OK;
    }
    rv = CardTakenOut() ? CKR_DEVICE_REMOVED : rv;
    // The key first, with the private key's entry; then the public key's. What a refusal keeps
    // goes at the next update.
    m_application->GetPrivateKeysDF()->DeleteObject(&privateKey);
    if (publicKey.IsTokenObject())
        m_application->GetPublicKeysDF()->DeleteObject(&publicKey);
    return rv;
}

CK_RV CCardTokenSlot::NewPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                    std::unique_ptr<CPkcs11Object>& object)
{
    object.reset();
    std::unique_ptr<CPkcs11Object> made;
    if (CK_RV rv = BuildPrivateKey(hSession, keyType, pTemplate, ulCount, made))
        return rv;
    if (made->IsTokenObject())
    {
        if (WriteProtected())
            return CKR_TOKEN_WRITE_PROTECTED;
        if (!IsTokenLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
        if (CK_RV rv = SetProtectiveAttributes(*made, KeyOrigin::ForUnwrap))
            return rv;
        LoadTokenObjects(CKO_PRIVATE_KEY, false);
        if (!m_application)
            return CKR_DEVICE_ERROR;
        if (CK_RV rv = EntryFits(*made))
            return rv;
        TarskCard::CSmartcardLock lock(m_card, true, m_exclusive, false, m_authenticator);
        if (!lock.OK())
            return CKR_DEVICE_ERROR;
        RemoveLeftOvers();
        RewriteHalfWrittenDirectories();
        // With dynamic key allocation the card chooses the place when it unwraps.
        if (!CardSays(&CCardCapabilities::HasDynamicKeyAllocation))
        {
            if (CK_RV rv = m_application->GetPrivateKeysDF()->NewKeyForUnwrap(made.get()))
                return rv;
        }
        SetCardLastChange();
        AttachCardStorage(*made);
    }
    object = std::move(made);
    return CKR_OK;
}

CK_RV CCardTokenSlot::ImportPublicKey(CPkcs11Object* publicKey)
{
    if (!publicKey || !m_application)
        return CKR_DEVICE_ERROR;
    if (WriteProtected())
        return CKR_TOKEN_WRITE_PROTECTED;
    TarskCard::CSmartcardLock lock(m_card, true, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    const CK_RV rv = m_application->GetPublicKeysDF()->ImportPublicKey(publicKey);
    // Now on the card: its deletion and its changes go there too.
    if (rv == CKR_OK && !publicKey->IsStoredOnToken())
        AttachCardStorage(*publicKey);
    return rv;
}

CK_RV CCardTokenSlot::UnwrapPrivateKey(const CBinString& wrapped, CPkcs11Object* privateKey)
{
    if (!privateKey || !m_application)
        return CKR_DEVICE_ERROR;
    if (WriteProtected())
        return CKR_TOKEN_WRITE_PROTECTED;
    TarskCard::CSmartcardLock lock(m_card, true, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    return m_application->GetPrivateKeysDF()->UnwrapPrivateKey(privateKey, wrapped);
}

CK_RV CCardTokenSlot::DestroyTokenObject(CPkcs11Object* object)
{
    if (!object)
        return CKR_FUNCTION_FAILED;
    if (WriteProtected())
        return CKR_TOKEN_WRITE_PROTECTED;
    const CK_OBJECT_CLASS objectClass = object->GetObjectClass();
    // A private object is the logged-in user's to remove, as it is theirs to see.
    if ((object->IsPrivate() || objectClass == CKO_SECRET_KEY) && !IsTokenLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    if (!m_application)
        return CKR_DEVICE_ERROR;
    TarskCard::CSmartcardLock lock(m_card, true, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    // No key clean-up here: the public key of a pair whose private key this deletes loses its key
    // with it on some cards, and its deletion is what usually comes next.
    RewriteHalfWrittenDirectories();
    const CK_RV rv = DestroyUnderLock(*object);
    // Gone from the directory, the card left before the rest: the caller learns it was pulled.
    return rv == CKR_OK && CardTakenOut() ? CKR_DEVICE_REMOVED : rv;
}

void CCardTokenSlot::RewriteHalfWrittenDirectories()
{
    if (!m_application)
        return;
    // What fails here is left for the next write; the caller's own write tells its result.
    CEFDF* const directories[] = {m_application->GetPrivateKeysDF(), m_application->GetPublicKeysDF(),
                                  m_application->GetSecretKeysDF(), m_application->GetCertificatesDF(),
                                  m_application->GetDataObjectsDF()};
    for (CEFDF* directory : directories)
        if (directory)
            directory->RewriteIfHalfWritten();
}

void CCardTokenSlot::RemoveLeftOvers()
{
    if (m_leftOversRemoved || !m_application)
        return;
    // Fixed references: a generation cut short left entries that name no key, and the reference
    // they hold is the one the next generation takes.
    if (!CardSays(&CCardCapabilities::HasDynamicKeyAllocation))
    {
        m_leftOversRemoved = m_application->GetPrivateKeysDF()->DropEntriesOfUnfinishedKeys() == CKR_OK;
        return;
    }
    // Before the entries whose key is gone: a pair the card lets go with its private key leaves
    // its public key's entry naming nothing, which goes with them.
    if (!DeletePrivateKeysWithoutEntry())
        return;
    if (m_application->GetPrivateKeysDF()->DropEntriesWithoutKey() != CKR_OK)
        return;
    // A key the card shows at a reference no entry names was imported or made by an operation cut
    // before its entry: nobody could find it again.
    std::vector<unsigned char> refs;
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(m_card);
    const CIntrusivePtr<CRsaPuK> reader = CRsaPuK::Create(m_card);
    if (!KeyReferencesWithoutEntry(refs))
        return;
    for (unsigned char keyRef : refs)
        if (reader->ReadPublicKey(keyRef) && !key->DeleteKeyPair(keyRef))
            return;
    m_leftOversRemoved = true;
}

bool CCardTokenSlot::ReadKeyDirectories(CEFPrivateKeysDF*& prkdf, CEFPublicKeysDF*& pukdf,
                                        CEFPrivateKeysDF*& second)
{
    prkdf = m_application->GetPrivateKeysDF();
    pukdf = m_application->GetPublicKeysDF();
    if (!prkdf->ReloadEntries() || !pukdf->ReloadEntries())
        return false;
    second = &SecondPrivateKeysDF();
    if (second->ReloadEntries())
        return true;
    second = nullptr;
    return LastAnswerIs(FileNotFound);
}

bool CCardTokenSlot::DeletePrivateKeysWithoutEntry()
{
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(m_card);
    if (!m_application || !key)
        return true;
    // A private key's deletion cut after its entry went leaves the key on the card, at a reference
    // its public key's entry still names: no process could find it to delete it again.
    CEFPrivateKeysDF* prkdf = nullptr;
    CEFPublicKeysDF* pukdf = nullptr;
    CEFPrivateKeysDF* second = nullptr;
    if (!ReadKeyDirectories(prkdf, pukdf, second))
        return false;
    std::set<unsigned char> refs;
    for (unsigned i = 0; i < pukdf->NumEntries(); ++i)
    {
        const int32_t keyRef = pukdf->GetEntryAtIndex(i)->GetKeyReference();
        if (keyRef >= 0 && keyRef <= 0xFF && key->IsLeftOverWhenUnnamed(static_cast<unsigned char>(keyRef)) &&
            !prkdf->HasKeyReference(keyRef) && !(second && second->HasKeyReference(keyRef)))
            refs.insert(static_cast<unsigned char>(keyRef));
    }
    // Where the reference holds a public key alone the card finds no private key to delete.
    for (unsigned char keyRef : refs)
        if (!key->DeletePrivateKey(keyRef) && !LastAnswerIs(KeyNotFound))
            return false;
    return true;
}

bool CCardTokenSlot::KeyReferencesWithoutEntry(std::vector<unsigned char>& refs, unsigned end)
{
    refs.clear();
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(m_card);
    const CIntrusivePtr<CRsaPuK> reader = CRsaPuK::Create(m_card);
    if (!m_application || !key || !reader)
        return true;
    // The family tells which references may hold keys of the card's own (VuzCard keeps key 0): those
    // are never swept, and a card with nothing to sweep reads no directory for it.
    std::vector<unsigned char> candidates;
    const unsigned first = key->DefaultKID();
    const unsigned count =
        std::max<unsigned>(m_application->GetLayout().NumRsaKeys, end > first ? end - first : 0);
    for (unsigned i = 0; i < count && first + i <= 0xFF; ++i)
        if (key->IsLeftOverWhenUnnamed(static_cast<unsigned char>(first + i)))
            candidates.push_back(static_cast<unsigned char>(first + i));
    if (candidates.empty())
        return true;
    // Every reference an entry names, the second form's included; a directory that cannot be read
    // leaves the keys alone.
    CEFPrivateKeysDF* prkdf = nullptr;
    CEFPublicKeysDF* pukdf = nullptr;
    CEFPrivateKeysDF* second = nullptr;
    if (!ReadKeyDirectories(prkdf, pukdf, second))
        return false;
    CEFSecretKeysDF* skdf =
        CardSays(&CCardCapabilities::HasRawDESSupport) ? m_application->GetSecretKeysDF() : nullptr;
    const bool secretRead = skdf && skdf->ReloadEntries();
    if (skdf && !secretRead && !LastAnswerIs(FileNotFound))
        return false;
    for (unsigned char candidate : candidates)
    {
        const int32_t keyRef = candidate;
        if (!prkdf->GetEntryByKeyRef(keyRef) && !pukdf->GetEntryByKeyRef(keyRef) &&
            !(second && second->GetEntryByKeyRef(keyRef)) && !(secretRead && skdf->GetEntryByKeyRef(keyRef)))
            refs.push_back(candidate);
    }
    return true;
}

void CCardTokenSlot::RemoveReservedKeysBelow(unsigned char keyRef)
{
    // The card gives a new pair the first reference it has free: one below it that no entry names and
    // whose key the card will not show holds a pair reserved by a generation cut before its entries.
    // On a card that chooses otherwise the deletion finds nothing there.
    std::vector<unsigned char> refs;
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(m_card);
    const CIntrusivePtr<CRsaPuK> reader = CRsaPuK::Create(m_card);
    // The card may count only the references that hold a key (VuzCard, Norvapas2), so a reserved
    // one lies past its key range: every reference below the new one is looked at.
    if (!key || !reader || !KeyReferencesWithoutEntry(refs, keyRef))
        return;
    for (unsigned char candidate : refs)
        if (candidate < keyRef && !reader->ReadPublicKey(candidate) && LastAnswerIs(KeyNotFound))
            key->DeleteKeyPair(candidate);
}

CK_RV CCardTokenSlot::DestroyUnderLock(CPkcs11Object& object)
{
    CK_RV rv = CKR_FUNCTION_FAILED;
    switch (object.GetObjectClass())
    {
    case CKO_DATA:
        return m_application->GetDataObjectsDF()->DeleteObject(&object);
    case CKO_CERTIFICATE:
        rv = m_application->GetCertificatesDF()->DeleteObject(&object);
        break;
    case CKO_PUBLIC_KEY:
        return m_application->GetPublicKeysDF()->DeleteObject(&object);
    case CKO_PRIVATE_KEY:
        rv = m_application->GetPrivateKeysDF()->DeleteObject(&object);
        break;
    case CKO_SECRET_KEY:
        return m_application->GetSecretKeysDF()->DeleteSecretKey(&object);
    default:
        return CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK)
        SetCardLastChange();
    return rv;
}
