// The card token's objects: what the PKCS#15 directories list, loaded one
// class family at a time, certificates through the certificate cache, and
// the vendor objects (credentials, card profile, logon certificate, digital
// IDs). Digital IDs follow the token cache stamp across processes.
#include "CardTokenSlot.h"

#include "Attribute.h"
#include "AuthenticationObjectEntry.h"
#include "CapiStoreTokenSlot.h"
#include "CryptoAPI.h"
#include "CardAttributeStorage.h"
#include "CardCapabilities.h"
#include "CardKeyFiles.h"
#include "Certificate.h"
#include "CredentialManager.h"
#include "DerDecoder.h"
#include "DigIDs.h"
#include "EFDF.h"
#include "Data.h"
#include "Entry.h"
#include "EntryAttributes.h"
#include "ExtKeyUsage.h"
#include "schemas/RFC5755.h"
#include "Key.h"
#include "P15Application.h"
#include "P15Layout.h"
#include "Prynn23Smartcard.h"
#include "RegHelpers.h"
#include "Regwrapper.h"
#include "SmartcardLock.h"
#include "TokenProfile.h"
#include "dunvale_vendor.h"

#include <iterator>
#include <string>
#include <vector>

namespace
{
const char* const TokensKey = "Software\\Dunvale\\Morvane\\2.0\\Cache\\Tokens";
const char* const LastChangeValue = "LastChangeTime";
const char* const ForceResync = "fOrCeReSyNc";
// A GeneralizedTime text is at most this long ("YYYYMMDDHHMMSS.fff+hhmm").
constexpr size_t MaxStampLength = 24;

std::string Text(const CBinString& bytes)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)),
                       bytes.Length());
}

// Only the characters of a GeneralizedTime: free card text never reaches the
// user's registry.
bool IsTimeText(const CBinString& text)
{
    return text.Length() <= MaxStampLength && CP15Application::HasOnlyTimeCharacters(text);
}

// The object's handles as a search left them; the next search overwrites them.
std::vector<CK_OBJECT_HANDLE> Search(CToken& token, const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_RV& rv)
{
    CK_OBJECT_HANDLE* found = nullptr;
    CK_ULONG n = 0;
    rv = token.QueryObjectsInternal(pTemplate, count, &found, &n);
    return rv == CKR_OK && found ? std::vector<CK_OBJECT_HANDLE>(found, found + n)
                                 : std::vector<CK_OBJECT_HANDLE>();
}

CBinString Attribute(CPkcs11Object& object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (object.GetAttributeValueRef(&a, 1) != CKR_OK || !a.pValue)
        return CBinString();
    return CBinString(static_cast<const unsigned char*>(a.pValue), a.ulValueLen);
}

// An X.509 certificate object with every attribute of the original.
std::unique_ptr<Dunvale_CX509Certificate> CopyOf(CPkcs11Object& original)
{
    auto copy = std::make_unique<Dunvale_CX509Certificate>(0);
    if (copy->SetAttributeValue(original.GetAttributes(), original.GetAttributeCount(), false, false) !=
        CKR_OK)
        return nullptr;
    return copy;
}
} // namespace

void CCardTokenSlot::LoadTokenObjects(CK_OBJECT_CLASS objectClass, bool includePrivate)
{
    const bool every = objectClass == DV_UNKNOWN_VALUE;
    if (objectClass == CKO_DATA || every)
        LoadTokenDataObjects(includePrivate);
    if (objectClass == CKO_CERTIFICATE || every)
    {
        LoadTokenAttributeCertificateObjects(includePrivate);
        LoadTokenCertificateObjects(includePrivate);
    }
    if (objectClass == CKO_PUBLIC_KEY || every)
        LoadTokenPublicKeyObjects(includePrivate);
    if (objectClass == CKO_PRIVATE_KEY || every)
        LoadTokenPrivateKeyObjects(includePrivate);
    if (objectClass == CKO_SECRET_KEY || every)
        LoadTokenSecretKeyObjects(includePrivate);
    if (objectClass == CKO_LOGON_CERTIFICATE)
        LoadTokenLogonCertObjects();
    if (objectClass == CKO_DIGITAL_ID)
        LoadTokenDigitalIDObjects(includePrivate);
    if (objectClass == CKO_AUTHENTICATION_OBJECT || every)
        LoadTokenAuthenticationObjects();
    if (objectClass == CKO_TOKEN_PROFILE || every)
        LoadTokenProfileObjects();
}

bool CCardTokenSlot::IsUserAuthenticated() const
{
    return m_credentialManager && m_credentialManager->IsAuthenticated(m_credentialManager->GetUser());
}

bool CCardTokenSlot::NotFullyVisited(unsigned short bit, bool includePrivate) const
{
    if (!(m_loadedClasses & bit))
        return true;
    return !(m_privateLoadedClasses & bit) && (includePrivate || IsUserAuthenticated());
}

bool CCardTokenSlot::ShouldLoad(unsigned short bit, CEntry* entry, bool includePrivate) const
{
    const bool isPrivate = entry->IsPrivate();
    if (!(m_loadedClasses & bit) && !isPrivate)
        return true;
    return !(m_privateLoadedClasses & bit) && isPrivate && (includePrivate || IsUserAuthenticated());
}

void CCardTokenSlot::EndPass(unsigned short bit, bool includePrivate)
{
    m_loadedClasses |= bit;
    if (includePrivate || IsUserAuthenticated())
        m_privateLoadedClasses |= bit;
    else
        m_privateLoadedClasses &= static_cast<unsigned short>(~bit);
}

void CCardTokenSlot::AddCardObject(std::unique_ptr<CPkcs11Object> object, CEntry* entry, unsigned char keyRef)
{
    object->SetTokenRef(entry->GetHandle(), keyRef);
    AttachCardStorage(*object);
    AddObject(object.release());
}

std::unique_ptr<TarskCard::CSmartcardLock> CCardTokenSlot::PassLock(unsigned short bit, bool includePrivate)
{
    if (!m_application || !NotFullyVisited(bit, includePrivate))
        return nullptr;
    auto lock =
        std::make_unique<TarskCard::CSmartcardLock>(m_card, false, m_exclusive, false, m_authenticator);
    if (!lock->OK())
        return nullptr;
    StartFollowingStamp();
    return lock;
}

void CCardTokenSlot::StartFollowingStamp(bool held)
{
    if (m_stampKnown || !m_application)
        return;
    // A stamp older than the card's costs one reading of the directories more, never a change missed.
    m_followedStamp = held ? m_application->HeldChangeStamp() : m_application->ReadChangeStamp();
    m_stampKnown = true;
    // A directory read before the stamp (another road needed it) may be older than it: each is read
    // again by its first pass.
    CEFDF* const directories[] = {m_application->GetDataObjectsDF(), m_application->GetCertificatesDF(),
                                  m_application->GetPublicKeysDF(),  m_application->GetPrivateKeysDF(),
                                  m_application->GetSecretKeysDF(),  m_secondCertificates.get(),
                                  m_secondPrivateKeys.get()};
    for (CEFDF* directory : directories)
        if (directory)
            directory->Invalidate();
}

template <class Load>
void CCardTokenSlot::ForEachEntryToLoad(CEFDF& directory, unsigned short bit, bool includePrivate, Load load)
{
    for (unsigned i = 0; i < directory.NumEntries(); ++i)
    {
        CEntry* entry = directory.GetEntryAtIndex(i);
        // A pass that follows changes on the card finds most entries loaded already.
        if (entry && ShouldLoad(bit, entry, includePrivate) && !HasObjectFor(*entry))
            load(entry);
    }
}

bool CCardTokenSlot::HasObjectFor(const CEntry& entry) const
{
    const CPkcs11Object* first = FirstObject();
    const CPkcs11Object* object = first;
    if (!object)
        return false;
    do
    {
        if (object->IsStoredOnToken() && object->HasTokenRef() &&
            object->GetTokenRef_Index() == entry.GetHandle())
            return true;
        object = object->Next();
    } while (object != first);
    return false;
}

CEFPrivateKeysDF& CCardTokenSlot::SecondPrivateKeysDF()
{
    if (!m_secondPrivateKeys)
        m_secondPrivateKeys = std::make_unique<CEFPrivateKeysDF>(m_application, m_card, true);
    return *m_secondPrivateKeys;
}

CEFCertificatesDF& CCardTokenSlot::SecondCertificatesDF()
{
    if (!m_secondCertificates)
        m_secondCertificates = std::make_unique<CEFCertificatesDF>(m_application, m_card, true);
    return *m_secondCertificates;
}

CK_RV CCardTokenSlot::KeyEntryStillThere(const CPkcs11Object& key)
{
    if (!m_application || !key.IsStoredOnToken() || !key.HasTokenRef())
        return CKR_OK;
    CEFDF* directory = nullptr;
    CEFDF* second = nullptr;
    switch (key.GetObjectClass())
    {
    case CKO_PRIVATE_KEY:
        directory = m_application->GetPrivateKeysDF();
        second = m_secondPrivateKeys.get();
        break;
    case CKO_PUBLIC_KEY:
        directory = m_application->GetPublicKeysDF();
        break;
    case CKO_SECRET_KEY:
        directory = m_application->GetSecretKeysDF();
        break;
    default:
        return CKR_OK;
    }
    // Another process may have deleted the key and had the card give its reference to a new one.
    const uint32_t handle = static_cast<uint32_t>(key.GetTokenRef_Index());
    bool changed = false;
    if (!directory->ReadAgain(changed))
        return CKR_DEVICE_ERROR;
    CEFDF* file = directory;
    if (!directory->GetEntryByHandle(handle) && second && second->ReadAgain(changed))
        file = second;
    const CEntry* entry = file->GetEntryByHandle(handle);
    if (!entry || entry->GetKeyReference() != key.GetTokenRef_KID() || !file->OwnsKeyReference(entry))
        return CKR_KEY_HANDLE_INVALID;
    // An entry made anew with the same attributes reads as the old one: the key itself tells. Only
    // private keys are asked (a public key's verdict is checked in software when the card says no).
    if (key.GetObjectClass() == CKO_PRIVATE_KEY &&
        CRsaPuK::HoldsAnotherKey(m_card, key.GetTokenRef_KID(), key))
        return CKR_KEY_HANDLE_INVALID;
    return CKR_OK;
}

void CCardTokenSlot::FollowTokenChanges()
{
    if (!m_application)
        return;
    struct Family
    {
        unsigned short bit;
        CEFDF* directory; // the one this library writes
        CEFDF* readOnly;  // a second form, only read: never changed by this library
        CK_OBJECT_CLASS objectClass;
    };
    const Family families[] = {
        {DataObjectsLoaded, m_application->GetDataObjectsDF(), nullptr, CKO_DATA},
        {CertificatesLoaded, m_application->GetCertificatesDF(), m_secondCertificates.get(), CKO_CERTIFICATE},
        {PublicKeysLoaded, m_application->GetPublicKeysDF(), nullptr, CKO_PUBLIC_KEY},
        {PrivateKeysLoaded, m_application->GetPrivateKeysDF(), m_secondPrivateKeys.get(), CKO_PRIVATE_KEY},
        {SecretKeysLoaded, m_application->GetSecretKeysDF(), nullptr, CKO_SECRET_KEY}};
    unsigned short loaded = 0;
    for (const Family& family : families)
        if ((m_loadedClasses & family.bit) && family.directory)
            loaded |= family.bit;
    if (!loaded)
        return;

    unsigned short changed = 0;
    {
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock.OK())
            return;
        // The stamp moves with every write of this library: unmoved, nothing was written since the
        // objects last followed the card; moved by this process's own writes alone, its objects
        // are the card's already.
        const CBinString stamp = m_application->ReadChangeStamp();
        if (m_stampKnown && !stamp.IsEmpty())
        {
            const bool ownWrites = !m_followedStamp.IsEmpty() &&
                                   m_application->StampReplaced() == m_followedStamp &&
                                   m_application->StampWritten() == stamp;
            if (stamp == m_followedStamp || ownWrites)
            {
                m_followedStamp = stamp;
                return;
            }
        }
        m_followedStamp = stamp;
        m_stampKnown = true;
        // The second forms are written by others only: looked at again now.
        for (CEFDF* readOnly : {static_cast<CEFDF*>(m_secondCertificates.get()),
                                static_cast<CEFDF*>(m_secondPrivateKeys.get())})
            if (readOnly)
                readOnly->Invalidate();
        for (const Family& family : families)
        {
            bool differs = false;
            // A directory that cannot be read now keeps its objects; its next pass reads it.
            if ((loaded & family.bit) && family.directory->ReadAgain(differs) &&
                (family.directory->TakeChangedBehind() || differs))
                changed |= family.bit;
        }
    }
    if (!changed)
        return;

    // Objects whose entries the card no longer lists go, and their handles with them.
    UnloadObjects(
        [&](const CPkcs11Object& object)
        {
            if (!object.IsStoredOnToken() || !object.IsTokenObject() || !object.HasTokenRef())
                return false;
            for (const Family& family : families)
            {
                if (!(changed & family.bit) || object.GetObjectClass() != family.objectClass)
                    continue;
                const uint32_t handle = static_cast<uint32_t>(object.GetTokenRef_Index());
                return !family.directory->GetEntryByHandle(handle) &&
                       !(family.readOnly && family.readOnly->GetEntryByHandle(handle));
            }
            return false;
        });
    // The families' passes run again; entries that have their objects are passed over.
    m_loadedClasses &= static_cast<unsigned short>(~changed);
    m_privateLoadedClasses &= static_cast<unsigned short>(~changed);
    if (changed & DataObjectsLoaded)
        LoadTokenDataObjects(false);
    if (changed & CertificatesLoaded)
    {
        LoadTokenAttributeCertificateObjects(false);
        LoadTokenCertificateObjects(false);
    }
    if (changed & PublicKeysLoaded)
        LoadTokenPublicKeyObjects(false);
    if (changed & PrivateKeysLoaded)
        LoadTokenPrivateKeyObjects(false);
    if (changed & SecretKeysLoaded)
        LoadTokenSecretKeyObjects(false);
}

CK_RV CCardTokenSlot::WithTokenFollowed(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                        const std::function<CK_RV()>& work)
{
    unsigned short concerned = 0;
    switch (GetObjectClass(pTemplate, ulCount, DV_UNKNOWN_VALUE))
    {
    case DV_UNKNOWN_VALUE:
        concerned =
            DataObjectsLoaded | CertificatesLoaded | PublicKeysLoaded | PrivateKeysLoaded | SecretKeysLoaded;
        break;
    case CKO_DATA:
        concerned = DataObjectsLoaded;
        break;
    case CKO_CERTIFICATE:
        concerned = CertificatesLoaded;
        break;
    case CKO_PUBLIC_KEY:
        concerned = PublicKeysLoaded;
        break;
    case CKO_PRIVATE_KEY:
        concerned = PrivateKeysLoaded;
        break;
    case CKO_SECRET_KEY:
        concerned = SecretKeysLoaded;
        break;
    default:
        break;
    }
    // A family not loaded yet is read from the card by the work itself.
    if (!m_application || !(m_loadedClasses & concerned))
        return work();
    TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
    if (lock.OK())
        FollowTokenChanges();
    return work();
}

void CCardTokenSlot::LoadTokenDataObjects(bool includePrivate)
{
    const auto lock = PassLock(DataObjectsLoaded, includePrivate);
    CEFDataObjectsDF* directory = m_application ? m_application->GetDataObjectsDF() : nullptr;
    if (!lock || !directory)
        return;
    directory->ReloadEntries();
    // A card type that makes a file for each value has no free-space map: asked for one, it would
    // answer "not found".
    const bool fileEach = CardSays(&CCardCapabilities::HasDynamicSpaceAllocation);
    ForEachEntryToLoad(*directory, DataObjectsLoaded, includePrivate,
                       [this, directory, fileEach](CEntry* entry)
                       {
                           auto data = std::make_unique<CData>(0);
                           CDataObject value;
                           // A data object whose value cannot be read is left out, not shown empty.
                           if (entry->CopyTo(*data) == CKR_OK &&
                               value.ReadBinary(m_card, entry->GetPath(),
                                                fileEach || directory->HasDynamicSpace()) == CKR_OK &&
                               value.CopyTo(*data) == CKR_OK)
                               AddCardObject(std::move(data), entry, 0);
                       });
    EndPass(DataObjectsLoaded, includePrivate);
}

template <class Certificate>
bool CCardTokenSlot::LoadCertificatePass(int entryType, bool includePrivate, bool attributeCertificate)
{
    CEFCertificatesDF* main = m_application ? m_application->GetCertificatesDF() : nullptr;
    if (!main)
        return false;
    CEFCertificatesDF* const directories[] = {main, &SecondCertificatesDF()};
    // The stamp under which the cache may stand in for the card's values: the one the directories
    // were read under, when the card still shows it.
    CBinString unchanged;
    {
        // Both directories under one lock, let go before the entries are loaded.
        const auto lock = PassLock(CertificatesLoaded, includePrivate);
        if (!lock)
            return false;
        const CBinString stamp = m_application->ReadChangeStamp();
        if (CP15Application::IsOwnStamp(stamp) && stamp == m_followedStamp)
            unchanged = stamp;
        for (CEFCertificatesDF* directory : directories)
            directory->ReloadEntries();
    }
    CCapiStoreTokenSlot cache;
    for (CEFCertificatesDF* directory : directories)
        ForEachEntryToLoad(*directory, CertificatesLoaded, includePrivate,
                           [&](CEntry* entry)
                           {
                               if (entry->whatTypeAmI() != entryType)
                                   return;
                               auto certificate = std::make_unique<Certificate>(0);
                               bool unread = false;
                               if (LoadCertificateThroughCache(cache, entry, *certificate,
                                                               attributeCertificate, &unread,
                                                               &unchanged) != CKR_OK &&
                                   !unread)
                                   return;
                               CPkcs11Object& added = *certificate;
                               AddCardObject(std::move(certificate), entry, 0);
                               if (unread)
                                   ReadValueWhenAsked(added, *entry, attributeCertificate);
                           });
    return true;
}

void CCardTokenSlot::LoadTokenAttributeCertificateObjects(bool includePrivate)
{
    // The certificates' pass that follows sets the family's bits.
    LoadCertificatePass<Dunvale_CX509AttributeCertificate>(CEntry::TypeAttrCert, includePrivate, true);
}

void CCardTokenSlot::LoadTokenCertificateObjects(bool includePrivate)
{
    if (LoadCertificatePass<Dunvale_CX509Certificate>(CEntry::TypeCert, includePrivate, false))
        EndPass(CertificatesLoaded, includePrivate);
}

namespace
{
// What the two kinds of certificate differ in when they are filled through the cache.
struct CertificateKind
{
    CK_CERTIFICATE_TYPE type;
    CK_ATTRIBUTE_TYPE holder; // subject or owner
    CK_ATTRIBUTE_TYPE issuer;
    bool attributeCertificate;
};
const CertificateKind X509Kind{CKC_X_509, CKA_SUBJECT, CKA_ISSUER, false};
const CertificateKind AttributeKind{CKC_X_509_ATTR_CERT, CKA_OWNER, CKA_AC_ISSUER, true};

// An empty serial number, or the single byte 00, names no certificate.
bool LacksSerial(const CBinString& serial)
{
    return serial.IsEmpty() || (serial.Length() == 1 && serial[0] == 0x00);
}

// The fields of a certificate file: an X.509 certificate's through CCertFile, an
// attribute certificate's read from its own structure.
CK_RV CopyFileFields(const CCertFile& file, const CertificateKind& kind, CPkcs11Object& object, bool holder,
                     bool value, bool issuer, bool serial)
{
    if (!kind.attributeCertificate)
        return file.CopyTo(object, holder, value, issuer, serial);
    const CDerIterator it(file.GetCertificate());
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, CBinString>> fields;
    if (holder)
        fields.emplace_back(CKA_OWNER, it.Slice(asn1::RFC5755::AttributeCertificate_owner));
    if (value)
        fields.emplace_back(CKA_VALUE, file.GetCertificate());
    if (issuer)
        fields.emplace_back(CKA_AC_ISSUER, it.Slice(asn1::RFC5755::AttributeCertificate_issuer));
    if (serial)
        fields.emplace_back(CKA_SERIAL_NUMBER,
                            it.SliceValue(asn1::RFC5755::AttributeCertificate_serialNumber));
    if (holder || value)
    {
        // SEQUENCE OF the attribute types' object identifiers.
        asn1::RFC5755::AttributeCertificate decoded;
        asn1::DerDecoder decoder;
        CBinString types;
        if (decoder(file.GetCertificate(), decoded))
        {
            for (size_t i = 0; i < decoded.acinfo.attributes.GetNumComponents(); ++i)
                types += CDerString(0x06, *decoded.acinfo.attributes.GetElement(i)->type.mValue);
        }
        fields.emplace_back(CKA_ATTR_TYPES, CDerString(0x30, types));
    }
    std::vector<CK_ATTRIBUTE> t;
    for (const auto& field : fields)
        t.push_back(TemplateEntry(field.first, static_cast<const unsigned char*>(field.second),
                                  field.second.Length()));
    return object.SetAttributeValue(t.data(), t.size(), false, false);
}

// The whole certificate file under a lock, and the fields the object does not carry yet. A file
// that gives nothing is a value that cannot be read, never an empty one.
CK_RV ReadWholeCertificate(Prynn23Card::CPrynn23Smartcard* card, bool exclusive,
                           TarskCard::CCredentialAuthenticator* authenticator, CCertFile& file,
                           const CertificateKind& kind, CPkcs11Object& certificate)
{
    const bool hasHolder = !Attribute(certificate, kind.holder).IsEmpty();
    const bool hasIssuer = !Attribute(certificate, kind.issuer).IsEmpty();
    const bool hasSerial = !LacksSerial(Attribute(certificate, CKA_SERIAL_NUMBER));
    TarskCard::CSmartcardLock lock(card, false, exclusive, false, authenticator);
    if (!lock.OK() || !file.LoadCertificate(false))
        return CKR_DEVICE_ERROR;
    CopyFileFields(file, kind, certificate, !hasHolder, true, !hasIssuer, !hasSerial);
    return CKR_OK;
}

} // namespace

void CCardTokenSlot::ReadValueWhenAsked(CPkcs11Object& certificate, CEntry& entry, bool attributeCertificate)
{
    auto* storage = dynamic_cast<CCardAttributeStorage*>(certificate.GetAttributeStorage());
    if (!storage)
        return;
    const TarskCard::BlockPath path = entry.GetPath();
    const CBinString entryKey = EntryKey(entry);
    const bool remember = !entry.IsPrivate() && !attributeCertificate;
    storage->SetValueReader(
        [this, path, attributeCertificate, entryKey, remember](CPkcs11Object& object)
        {
            std::unique_ptr<CCertFile> file;
            if (attributeCertificate)
                file = std::make_unique<CAttrCertFile>(m_card, path);
            else
                file = std::make_unique<CCertFile>(m_card, path);
            // Whatever the card answers, it answers under the stamp followed now or a later one.
            const CBinString stamp =
                m_stampKnown && CP15Application::IsOwnStamp(m_followedStamp) ? m_followedStamp : CBinString();
            const CK_RV rv = ReadWholeCertificate(m_card, m_exclusive, m_authenticator, *file,
                                                  attributeCertificate ? AttributeKind : X509Kind, object);
            if (rv == CKR_OK && remember)
                RememberValue(entryKey, object, stamp);
            return rv;
        });
}

namespace
{
const char* const RememberedValuesKey = "Certificates";

// The user's registry key of the values noted for the token of that serial number.
std::string RememberedValuesPath(const CBinString& tokenSerial)
{
    return std::string(TokensKey) + "\\" + Text(tokenSerial) + "\\" + RememberedValuesKey;
}

// Of the certificates the cache holds under the certificate's issuer, serial number and iD, the
// one whose value (or, byKey, whose record key) is value; the others are collected in stale.
CPkcs11Object* CachedUnderNames(CCapiStoreTokenSlot& cache, const CertificateKind& kind, CPkcs11Object& keys,
                                const CBinString& value, bool byKey, std::vector<CBinString>* stale)
{
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CBinString issuer = Attribute(keys, kind.issuer);
    const CBinString serial = Attribute(keys, CKA_SERIAL_NUMBER);
    const CBinString id = Attribute(keys, CKA_ID);
    const CK_ATTRIBUTE search[] = {
        TemplateEntry(CKA_CLASS, &certificateClass, sizeof certificateClass),
        TemplateEntry(CKA_CERTIFICATE_TYPE, &kind.type, sizeof kind.type),
        TemplateEntry(kind.issuer, static_cast<const unsigned char*>(issuer), issuer.Length()),
        TemplateEntry(CKA_SERIAL_NUMBER, static_cast<const unsigned char*>(serial), serial.Length()),
        TemplateEntry(CKA_ID, static_cast<const unsigned char*>(id), id.Length())};
    CK_RV rv = CKR_OK;
    const std::vector<CK_OBJECT_HANDLE> found = Search(cache, search, std::size(search), rv);
    for (CK_OBJECT_HANDLE handle : rv == CKR_OK ? found : std::vector<CK_OBJECT_HANDLE>())
    {
        CPkcs11Object* candidate = cache.GetCryptokiObject(handle);
        if (!candidate)
            continue;
        const CBinString candidateValue = Attribute(*candidate, CKA_VALUE);
        if (byKey ? CryptoAPI::CertKey(candidateValue) == value : candidateValue == value)
            return candidate;
        if (stale)
            stale->push_back(candidateValue);
    }
    return nullptr;
}
} // namespace

CBinString CCardTokenSlot::EntryKey(CEntry& entry)
{
    // The entry as the directory holds it names the value's place and what it claims to be.
    return CryptoAPI::CertKey(entry.Encode());
}

void CCardTokenSlot::RememberValue(const CBinString& entryKey, CPkcs11Object& certificate,
                                   const CBinString& stamp)
{
    const CBinString value = Attribute(certificate, CKA_VALUE);
    if (value.IsEmpty())
        return;
    CCapiStoreTokenSlot cache;
    std::vector<CBinString> stale;
    if (!CachedUnderNames(cache, X509Kind, certificate, value, false, &stale))
    {
        for (const CBinString& old : stale)
            cache.ForgetCertificate(old);
        cache.CreateObject(0, CKO_CERTIFICATE, CKC_X_509, certificate.GetAttributes(),
                           certificate.GetAttributeCount(), nullptr);
    }
    if (stamp.IsEmpty())
        return;
    const std::string path = RememberedValuesPath(m_tokenInfo.serialNumber);
    Regwrapper::HKEY key = nullptr;
    Regwrapper::DWORD disposition = 0;
    if (Regwrapper::CreateKey(HKEY_CURRENT_USER, path.c_str(), Regwrapper::REG_ACCESS_ALL, &key,
                              &disposition) != Regwrapper::ERROR_SUCCESS)
        return;
    RegSetString(key, Text(entryKey).c_str(), NotePrefix(stamp) + CryptoAPI::CertKey(value));
    Regwrapper::CloseKey(key);
}

CBinString CCardTokenSlot::NotePrefix(const CBinString& stamp) const
{
    // Another card given the token's serial number (a copy of this one) is not the card the value
    // was read from.
    return stamp + CBinString(" ") + m_cardSerial + CBinString(" ");
}

void CCardTokenSlot::ForgetRememberedValues()
{
    // What another program wrote while the card was away keeps the stamp as it was: every value
    // noted for the token is read from the card again.
    Regwrapper::DeleteKey(HKEY_CURRENT_USER, RememberedValuesPath(m_tokenInfo.serialNumber).c_str(),
                          Regwrapper::REG_ACCESS_ALL);
}

CBinString CCardTokenSlot::RememberedValue(CCapiStoreTokenSlot& cache, const CBinString& entryKey,
                                           CPkcs11Object& certificate, const CBinString& stamp)
{
    const std::string path = RememberedValuesPath(m_tokenInfo.serialNumber);
    Regwrapper::HKEY key = nullptr;
    if (Regwrapper::OpenKey(HKEY_CURRENT_USER, path.c_str(), Regwrapper::REG_ACCESS_READ, &key) !=
        Regwrapper::ERROR_SUCCESS)
        return CBinString();
    CBinString noted;
    const bool found = RegQueryString(key, Text(entryKey).c_str(), noted);
    Regwrapper::CloseKey(key);
    const CBinString expected = NotePrefix(stamp);
    if (!found || noted.Length() != expected.Length() + 40 ||
        !(noted.SubStr(0, expected.Length()) == expected))
        return CBinString();
    const CPkcs11Object* cached =
        CachedUnderNames(cache, X509Kind, certificate, noted.SubStr(expected.Length(), 40), true, nullptr);
    return cached ? Attribute(*const_cast<CPkcs11Object*>(cached), CKA_VALUE) : CBinString();
}

CK_RV CCardTokenSlot::LoadCertificate(CCapiStoreTokenSlot& cache, CEntry* entry, CPkcs11Object& certificate)
{
    return LoadCertificateThroughCache(cache, entry, certificate, false);
}

CK_RV CCardTokenSlot::LoadAttributeCertificate(CCapiStoreTokenSlot& cache, CEntry* entry,
                                               CPkcs11Object& certificate)
{
    return LoadCertificateThroughCache(cache, entry, certificate, true);
}

CK_RV CCardTokenSlot::LoadCertificateThroughCache(CCapiStoreTokenSlot& cache, CEntry* entry,
                                                  CPkcs11Object& certificate, bool attributeCertificate,
                                                  bool* valueUnread, const CBinString* unchanged)
{
    const CertificateKind& kind = attributeCertificate ? AttributeKind : X509Kind;
    std::unique_ptr<CPkcs11Object> scratch;
    if (attributeCertificate)
        scratch = std::make_unique<Dunvale_CX509AttributeCertificate>(0);
    else
        scratch = std::make_unique<Dunvale_CX509Certificate>(0);
    if (entry->CopyTo(certificate) != CKR_OK || entry->CopyTo(*scratch) != CKR_OK)
        return CKR_DEVICE_ERROR;
    const bool hasHolder = !Attribute(certificate, kind.holder).IsEmpty();
    const bool hasIssuer = !Attribute(certificate, kind.issuer).IsEmpty();
    const bool hasSerial = !LacksSerial(Attribute(certificate, CKA_SERIAL_NUMBER));
    std::unique_ptr<CCertFile> file;
    if (attributeCertificate)
        file = std::make_unique<CAttrCertFile>(m_card, entry->GetPath());
    else
        file = std::make_unique<CCertFile>(m_card, entry->GetPath());
    // The entry is on the object from here on: what fails now is the card's value.
    auto unread = [valueUnread]()
    {
        if (valueUnread)
            *valueUnread = true;
        return CKR_DEVICE_ERROR;
    };
    auto readWhole = [&]()
    {
        return ReadWholeCertificate(m_card, m_exclusive, m_authenticator, *file, kind, certificate) == CKR_OK
                   ? CKR_OK
                   : unread();
    };

    // Private certificates never go into the cache.
    if (entry->IsPrivate())
        return readWhole();

    // A listing shows what the entry names and reads the value when it is asked for: from the
    // cache when this user read it from the card under the stamp the card still shows (nothing
    // was written since), else from the card.
    if (unchanged && (valueUnread || !unchanged->IsEmpty()) && !attributeCertificate && hasHolder &&
        hasIssuer && hasSerial)
    {
        const CBinString value = unchanged->IsEmpty()
                                     ? CBinString()
                                     : RememberedValue(cache, EntryKey(*entry), certificate, *unchanged);
        if (value.IsEmpty() && valueUnread)
            return unread();
        if (value.IsEmpty())
        {
            // Read now, since the caller needs it, and noted for the next run as a listing's value is.
            const CK_RV rv = readWhole();
            if (rv == CKR_OK)
                RememberValue(EntryKey(*entry), certificate, *unchanged);
            return rv;
        }
        const CK_ATTRIBUTE a =
            TemplateEntry(CKA_VALUE, static_cast<const unsigned char*>(value), value.Length());
        return certificate.SetAttributeValue(&a, 1, false, false);
    }

    CPkcs11Object* keys = &certificate;
    // A cached copy stands in only for the very bytes this card holds now: a certificate crafted to
    // share its length, head and signature's end with the cached one is another certificate. So the
    // card's value is read whole, whatever the entry carries, and compared whole.
    {
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock.OK() || !file->LoadCertificate(false))
            return unread();
    }
    const CBinString onCard = file->GetCertificate();
    if (!hasIssuer || !hasSerial)
    {
        CopyFileFields(*file, kind, *scratch, false, false, true, true);
        keys = scratch.get();
    }
    // Issuer and serial number name a certificate only as far as its issuer keeps them apart
    // (re-issued certificates, test authorities): a record that differs from what the card
    // showed is another certificate.
    std::vector<CBinString> stale;
    CPkcs11Object* const cached = CachedUnderNames(cache, kind, *keys, onCard, false, &stale);
    if (cached)
    {
        std::vector<CK_ATTRIBUTE_TYPE> types{CKA_VALUE};
        if (!hasHolder && attributeCertificate)
            types = {CKA_OWNER, CKA_AC_ISSUER, CKA_SERIAL_NUMBER, CKA_ATTR_TYPES, CKA_VALUE};
        else if (!hasHolder)
            types = {CKA_VALUE, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER};
        else
        {
            // What the entry lacks comes from the cache too, as it would have come from the
            // card: a certificate looks the same whether the cache knew it or not.
            if (!hasIssuer)
                types.push_back(kind.issuer);
            if (!hasSerial)
                types.push_back(CKA_SERIAL_NUMBER);
        }
        std::vector<CK_ATTRIBUTE> values;
        for (CK_ATTRIBUTE_TYPE type : types)
        {
            CK_ATTRIBUTE a{type, nullptr, 0};
            if (cached->GetAttributeValueRef(&a, 1) == CKR_OK)
                values.push_back(a);
        }
        certificate.SetAttributeValue(values.data(), values.size(), false, false);
        return CKR_OK;
    }

    CopyFileFields(*file, kind, certificate, !hasHolder, true, !hasIssuer, !hasSerial);
    for (const CBinString& value : stale)
        cache.ForgetCertificate(value);
    cache.CreateObject(0, CKO_CERTIFICATE, attributeCertificate ? CKC_X_509_ATTR_CERT : CKC_X_509,
                       certificate.GetAttributes(), certificate.GetAttributeCount(), nullptr);
    return CKR_OK;
}

bool CCardTokenSlot::KeyMissing(const CIntrusivePtr<CRsaPuK>& keyFile) const
{
    // Referenced data not found: an entry whose key a cut left unmade, or a deletion took. The next
    // update removes it.
    return keyFile && CardSays(&CCardCapabilities::HasDynamicKeyAllocation) && LastAnswerIs(0x6A88);
}

void CCardTokenSlot::LoadTokenPublicKeyObjects(bool includePrivate)
{
    const auto lock = PassLock(PublicKeysLoaded, includePrivate);
    CEFPublicKeysDF* directory = m_application ? m_application->GetPublicKeysDF() : nullptr;
    if (!lock || !directory)
        return;
    directory->ReloadEntries();
    const CIntrusivePtr<CRsaPuK> keyFile = CRsaPuK::Create(m_card);
    ForEachEntryToLoad(*directory, PublicKeysLoaded, includePrivate,
                       [this, &keyFile](CEntry* entry)
                       {
                           auto key = std::make_unique<CRSAPublicKey>(0);
                           if (entry->CopyTo(*key) != CKR_OK)
                               return;
                           const unsigned char keyRef = static_cast<unsigned char>(entry->GetKeyReference());
                           if (keyFile && keyFile->IsUnfinished(keyRef))
                               return;
                           if (keyFile && keyFile->ReadPublicKey(keyRef))
                               keyFile->CopyTo(*key);
                           else if (KeyMissing(keyFile))
                               return;
                           if (key->GetAttributeLong(CKA_MODULUS_BITS, 0) == 0)
                               key->SetAttributeLong(CKA_MODULUS_BITS,
                                                     8 * Attribute(*key, CKA_MODULUS).Length());
                           AddCardObject(std::move(key), entry, keyRef);
                       });
    DeleteLeftPrivateKeysOnceRead();
    EndPass(PublicKeysLoaded, includePrivate);
}

void CCardTokenSlot::LoadTokenPrivateKeyObjects(bool includePrivate)
{
    const auto lock = PassLock(PrivateKeysLoaded, includePrivate);
    CEFPrivateKeysDF* main = m_application ? m_application->GetPrivateKeysDF() : nullptr;
    if (!lock || !main)
        return;
    CEFPrivateKeysDF* const directories[] = {main, &SecondPrivateKeysDF()};
    for (CEFPrivateKeysDF* directory : directories)
        directory->ReloadEntries();
    const CIntrusivePtr<CRsaPuK> keyFile = CRsaPuK::Create(m_card);
    for (CEFPrivateKeysDF* directory : directories)
        ForEachEntryToLoad(*directory, PrivateKeysLoaded, includePrivate,
                           [this, &keyFile](CEntry* entry)
                           {
                               // The public half only: no private key material leaves the card.
                               auto key = std::make_unique<CRSAPrivateKey>(0);
                               if (entry->CopyTo(*key) != CKR_OK)
                                   return;
                               const unsigned char keyRef =
                                   static_cast<unsigned char>(entry->GetKeyReference());
                               // What a generation cut short named goes at the next write: until
                               // then no process, one that only reads included, lists it.
                               if (keyFile && keyFile->IsUnfinished(keyRef))
                                   return;
                               if (keyFile && keyFile->ReadPublicKey(keyRef))
                                   keyFile->CopyTo(*key);
                               else if (KeyMissing(keyFile))
                                   return;
                               AddCardObject(std::move(key), entry, keyRef);
                           });
    DeleteLeftPrivateKeysOnceRead();
    EndPass(PrivateKeysLoaded, includePrivate);
}

void CCardTokenSlot::DeleteLeftPrivateKeysOnceRead()
{
    // A key the user asked to delete is not left for a write that may never come; as the import
    // buffer at the login, it goes once a PIN allows it, here when both key directories were read
    // anyway (no command more while nothing is left).
    if (m_leftPrivateKeysDeleted || !m_application || !IsTokenLoggedIn() ||
        !CardSays(&CCardCapabilities::HasDynamicKeyAllocation) ||
        !m_application->GetPrivateKeysDF()->IsLoaded() || !m_application->GetPublicKeysDF()->IsLoaded())
        return;
    m_leftPrivateKeysDeleted = DeletePrivateKeysWithoutEntry();
}

void CCardTokenSlot::LoadTokenSecretKeyObjects(bool includePrivate)
{
    const auto lock = PassLock(SecretKeysLoaded, includePrivate);
    CEFSecretKeysDF* directory = m_application ? m_application->GetSecretKeysDF() : nullptr;
    if (!lock || !directory)
        return;
    directory->ReloadEntries();
    ForEachEntryToLoad(*directory, SecretKeysLoaded, includePrivate,
                       [this](CEntry* entry)
                       {
                           auto key = std::make_unique<CSecretKey>(0, CKK_GENERIC_SECRET);
                           if (entry->CopyTo(*key) == CKR_OK)
                               AddCardObject(std::move(key), entry,
                                             static_cast<unsigned char>(entry->GetKeyReference()));
                       });
    EndPass(SecretKeysLoaded, includePrivate);
}

void CCardTokenSlot::LoadTokenAuthenticationObjects()
{
    if ((m_loadedClasses & AuthenticationObjectsLoaded) || !m_credentialManager)
        return;
    const unsigned long count = m_credentialManager->GetNumCredentials();
    for (unsigned long i = 0; i < count; ++i)
        if (CPkcs11Object* object = m_credentialManager->NewAuthentication(static_cast<int>(i), m_exclusive))
            AddObject(object);
    m_loadedClasses |= AuthenticationObjectsLoaded;
}

void CCardTokenSlot::LoadTokenProfileObjects()
{
    if ((m_loadedClasses & TokenProfileLoaded) || !m_credentialManager)
        return;
    TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return;
    CP15Layout layout;
    if (m_credentialManager->ReloadLayout(layout))
    {
        const CBinString name(reinterpret_cast<const unsigned char*>(layout.Name), sizeof layout.Name);
        const CBinString scenarios(layout.CredentialScenarios, sizeof layout.CredentialScenarios);
        auto profile = std::make_unique<CTokenProfile>(name, scenarios);
        profile->SetAttributeStorage(
            std::make_unique<CTokenProfileAttributeStorage>(*profile, name, scenarios));
        AddObject(profile.release());
    }
    m_loadedClasses |= TokenProfileLoaded;
}

void CCardTokenSlot::LoadTokenLogonCertObjects()
{
    if ((m_loadedClasses & LogonCertificateLoaded) || !m_application)
        return;
    CEFCertificatesDF* directory = m_application->GetCertificatesDF();
    CBinString unchanged;
    {
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock.OK() || !directory)
            return;
        const CBinString stamp = m_application->ReadChangeStamp();
        if (m_stampKnown && CP15Application::IsOwnStamp(stamp) && stamp == m_followedStamp)
            unchanged = stamp;
        directory->ReloadEntries();
    }
    CCapiStoreTokenSlot cache;
    for (unsigned i = directory->NumEntries(); i-- > 0;)
    {
        CEntry* entry = directory->GetEntryAtIndex(i);
        if (!entry || entry->IsPrivate())
            continue;
        auto certificate = std::make_unique<Dunvale_CX509Certificate>(0);
        if (LoadCertificateThroughCache(cache, entry, *certificate, false, nullptr, &unchanged) != CKR_OK)
            continue;
        certificate->SetStoredOnToken(false);
        certificate->OverrideObjectClass(CKO_LOGON_CERTIFICATE);
        pkcs6::Certificate decoded;
        asn1::DerDecoder decoder;
        if (decoder(Attribute(*certificate, CKA_VALUE), decoded) &&
            HasExtKeyUsage(decoded, pkcs6::smartCardLogon))
        {
            AddObject(certificate.release());
            break;
        }
    }
    m_loadedClasses |= LogonCertificateLoaded;
}

void CCardTokenSlot::LoadTokenDigitalIDObjects(bool includePrivate)
{
    if (!m_application)
        return;
    const CBinString cardStamp = GetCardLastChange();
    if (GetRegLastChange() == cardStamp)
        return;
    SetRegLastChange(cardStamp);
    if (!(m_loadedClasses & CertificatesLoaded))
    {
        LoadTokenAttributeCertificateObjects(includePrivate);
        LoadTokenCertificateObjects(includePrivate);
    }

    CDigIDs ids(m_tokenInfo.serialNumber);
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CBinString name;
    for (unsigned index = 0; ids.EnumDigIDs(index, name); ++index)
    {
        CBinString der;
        bool keep = ids.GetDigIDCertValue(name, der);
        if (keep)
        {
            const CK_ATTRIBUTE search[] = {
                TemplateEntry(CKA_CLASS, &certificateClass, sizeof certificateClass),
                TemplateEntry(CKA_CERTIFICATE_TYPE, &x509, sizeof x509),
                TemplateEntry(CKA_VALUE, static_cast<const unsigned char*>(der), der.Length())};
            CK_RV rv = CKR_OK;
            const std::vector<CK_OBJECT_HANDLE> found = Search(*this, search, std::size(search), rv);
            keep = rv != CKR_OK || found.size() == 1;
        }
        if (!keep)
            ids.RemoveDigID(name);
    }

    CEFPrivateKeysDF* main = m_application->GetPrivateKeysDF();
    CEFPrivateKeysDF second(m_application, m_card, true);
    CEFPrivateKeysDF* const directories[] = {main, &second};
    {
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock.OK() || !main)
            return;
        for (CEFPrivateKeysDF* directory : directories)
            directory->ReloadEntries();
    }
    const CK_BBOOL no = CK_FALSE;
    for (CEFPrivateKeysDF* directory : directories)
    {
        for (unsigned i = 0; i < directory->NumEntries(); ++i)
        {
            CEntry* entry = directory->GetEntryAtIndex(i);
            if (!entry)
                continue;
            CRSAPrivateKey key(0);
            entry->CopyTo(key);
            const CBinString id = Attribute(key, CKA_ID);
            const CBinString subject = Attribute(key, CKA_SUBJECT);
            const CK_ATTRIBUTE search[] = {
                TemplateEntry(CKA_ID, static_cast<const unsigned char*>(id), id.Length()),
                TemplateEntry(CKA_PRIVATE, &no, 1),
                TemplateEntry(CKA_CLASS, &certificateClass, sizeof certificateClass),
                TemplateEntry(CKA_CERTIFICATE_TYPE, &x509, sizeof x509),
                TemplateEntry(CKA_SUBJECT, static_cast<const unsigned char*>(subject), subject.Length())};
            CK_RV rv = CKR_OK;
            std::vector<CK_OBJECT_HANDLE> found = Search(*this, search, 4, rv);
            if (rv == CKR_OK && found.size() > 1 && !subject.IsEmpty())
                found = Search(*this, search, 5, rv);
            if (rv != CKR_OK)
                continue;
            for (CK_OBJECT_HANDLE handle : found)
            {
                CPkcs11Object* certificate = GetCryptokiObject(handle);
                // A listed certificate reads its value when asked for it.
                if (certificate && certificate->GetAttributeStorage())
                {
                    const CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
                    certificate->GetAttributeStorage()->LoadAttributeValue(&value, 1);
                }
                // A certificate whose value the card has not given yet is no digital ID yet.
                if (!certificate || Attribute(*certificate, CKA_VALUE).IsEmpty())
                    continue;
                ids.AddDigIDByCertValue(Attribute(*certificate, CKA_VALUE));
                std::unique_ptr<Dunvale_CX509Certificate> copy = CopyOf(*certificate);
                if (!copy)
                    continue;
                copy->SetStoredOnToken(false);
                copy->SetTokenObject(true);
                copy->OverrideObjectClass(CKO_DIGITAL_ID);
                copy->SetAttributeStorage(std::make_unique<CCapiStoreAttributeStorage>(*copy));
                AddObject(copy.release());
            }
        }
    }
}

CBinString CCardTokenSlot::GetRegLastChange()
{
    Regwrapper::HKEY tokens = nullptr;
    Regwrapper::DWORD disposition = 0;
    if (Regwrapper::CreateKey(HKEY_CURRENT_USER, TokensKey, Regwrapper::REG_ACCESS_ALL, &tokens,
                              &disposition) != Regwrapper::ERROR_SUCCESS)
        return m_lastChangeStamp;
    // The serial's subkey by its full name: a serial longer than a subkey name
    // an enumeration hands out would never be found.
    Regwrapper::HKEY token = nullptr;
    if (Regwrapper::OpenKey(tokens, Text(m_tokenInfo.serialNumber).c_str(), Regwrapper::REG_ACCESS_READ,
                            &token) == Regwrapper::ERROR_SUCCESS)
    {
        CBinString stamp;
        if (RegQueryString(token, LastChangeValue, stamp))
            m_lastChangeStamp = stamp;
        Regwrapper::CloseKey(token);
    }
    Regwrapper::CloseKey(tokens);
    return m_lastChangeStamp;
}

void CCardTokenSlot::SetRegLastChange(const CBinString& stamp)
{
    m_lastChangeStamp = stamp;
    const std::string path = std::string(TokensKey) + "\\" + Text(m_tokenInfo.serialNumber);
    Regwrapper::HKEY token = nullptr;
    Regwrapper::DWORD disposition = 0;
    if (Regwrapper::CreateKey(HKEY_CURRENT_USER, path.c_str(), Regwrapper::REG_ACCESS_ALL, &token,
                              &disposition) != Regwrapper::ERROR_SUCCESS)
        return;
    RegSetString(token, LastChangeValue, stamp);
    Regwrapper::CloseKey(token);
}

CBinString CCardTokenSlot::GetCardLastChange()
{
    CEFAuthenticationObjectsDF* aodf = m_application ? m_application->GetAuthenticationObjectsDF() : nullptr;
    if (!aodf)
        return CBinString();
    if (!aodf->IsLoaded())
    {
        TarskCard::CSmartcardLock lock(m_card, false, m_exclusive, false, m_authenticator);
        if (!lock.OK() || !aodf->ReloadEntries())
            return CBinString();
    }
    for (unsigned i = 0; i < aodf->NumEntries(); ++i)
    {
        CAuthenticationObjectEntry* entry = aodf->GetAuthenticationEntry(i);
        if (!entry || entry->GetKeyReference() != m_soPinReference)
            continue;
        const CBinString stamp = entry->GetLastChange();
        return IsTimeText(stamp) ? stamp : CBinString();
    }
    return CBinString();
}

void CCardTokenSlot::SetCardLastChange()
{
    // The stamp every directory write moves: once a lock, to a stamp no other write leaves.
    if (m_application)
        m_application->StampChange();
    // This run resynchronises at its next look, whatever the card answered.
    SetRegLastChange(ForceResync);
}
