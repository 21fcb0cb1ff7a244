// Token objects made, changed and deleted through the directory files. Across files the order is
// what keeps a card whole when a write is refused or the card is pulled half way: on creation the
// value (or key) goes to the card before the entry that points at it; on deletion a value goes
// after its entry (an entry must never point at a missing file) and a key before it (a key must
// never stay on the card without an entry to find it by); space is given back after a failed
// directory write only when the file, read again, shows that no entry uses it.
#include <cstring>
#include <iterator>
#include <memory>
#include <set>

#include "CardCapabilities.h"
#include "CardDynamicMemory.h"
#include "CardKeyFiles.h"
#include "DerCodec.h"
#include "EFDF.h"
#include "EFUnusedSpace.h"
#include "EntryAttributes.h"
#include "P15Application.h"
#include "Pkcs11Object.h"
#include "Prynn23Smartcard.h"
#include "TransportAPDU.h"
#include "schemas/TokenPkcs6.h"

namespace
{
// Whether the card left the reader in the last command: no answer of its own came.
bool CardLeft(Prynn23Card::CPrynn23Smartcard* card)
{
    const CIntrusivePtr<CTransportAPDU> transport = card ? card->GetTransport() : nullptr;
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    return !transport || transport->ConnectionDropped() ||
           (last && (last->CardGone() || last->GetPcscCode() != 0));
}

using TarskCard::BlockPath;

const uint16_t KeyNotFound = 0x6A88;

// The object's value of type, read through the virtual interface (the frame's object classes are
// not linked with the card library's tests). Empty when absent.
CBinString Attr(CPkcs11Object* object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (!object || object->GetAttributeValueRef(&attribute, 1) != CKR_OK || !attribute.pValue ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return CBinString();
    return CBinString(static_cast<const unsigned char*>(attribute.pValue), attribute.ulValueLen);
}

bool AttrBool(CPkcs11Object* object, CK_ATTRIBUTE_TYPE type, bool def)
{
    const CBinString value = Attr(object, type);
    if (value.Length() != 1)
        return def;
    return value[0] != 0;
}

// CKA_MODULUS_BITS of the public key's template as the card takes it; 1024 when absent.
unsigned long ModulusBits(CPkcs11Object* pub)
{
    const CBinString value = Attr(pub, CKA_MODULUS_BITS);
    if (value.Length() != sizeof(CK_ULONG))
        return 1024;
    CK_ULONG bits = 0;
    std::memcpy(&bits, static_cast<const unsigned char*>(value), sizeof bits);
    return bits;
}

bool HasInTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; pTemplate && i < count; ++i)
        if (pTemplate[i].type == type)
            return true;
    return false;
}

CIntrusivePtr<CCardCapabilities> Capabilities(Prynn23Card::CPrynn23Smartcard* card)
{
    return card ? card->GetCapabilities() : CIntrusivePtr<CCardCapabilities>();
}

bool HasDynamicKeys(Prynn23Card::CPrynn23Smartcard* card)
{
    const CIntrusivePtr<CCardCapabilities> capabilities = Capabilities(card);
    return capabilities && capabilities->HasDynamicKeyAllocation();
}

// The card answered its last command with "referenced data not found": the key is gone already.
bool KeyIsGone(Prynn23Card::CPrynn23Smartcard* card)
{
    const CIntrusivePtr<CTransportAPDU> transport =
        card ? card->GetTransport() : CIntrusivePtr<CTransportAPDU>();
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    return last && last->GetStatusWord() == KeyNotFound;
}

// The same value: the same file (its last identifier) and, where both tell, the same offset.
bool SamePlace(const BlockPath& a, const BlockPath& b)
{
    if (a.count == 0 || b.count == 0 || a.fids[a.count - 1] != b.fids[b.count - 1])
        return false;
    return a.offset == b.offset || a.offset == BlockPath::All || b.offset == BlockPath::All;
}

// The card chose keyRef for a new key: the key directories' entries that still name it are stale.
CK_RV DropStaleKeyEntries(CP15Application* application, unsigned char keyRef)
{
    CK_RV rv = application->GetPrivateKeysDF()->DropEntriesAtKeyReference(keyRef);
    if (rv == CKR_OK)
        rv = application->GetPublicKeysDF()->DropEntriesAtKeyReference(keyRef);
    return rv;
}

// The key references the entries of both key directories name, read again; false when one cannot be.
bool ReadKeyReferencesNamed(CP15Application* application, std::set<unsigned char>& named)
{
    CEFDF* const directories[] = {application->GetPrivateKeysDF(), application->GetPublicKeysDF()};
    for (CEFDF* directory : directories)
    {
        if (!directory->ReloadEntries())
            return false;
        for (unsigned i = 0; i < directory->NumEntries(); ++i)
        {
            const int32_t keyRef = directory->GetEntryAtIndex(i)->GetKeyReference();
            if (keyRef >= 0 && keyRef <= 0xFF)
                named.insert(static_cast<unsigned char>(keyRef));
        }
    }
    return true;
}

// The first key reference from first over the profile's key count that neither key directory uses.
bool FirstFreeKeyReference(CP15Application* application, unsigned char first, unsigned char& keyRef)
{
    CEFPrivateKeysDF* prkdf = application->GetPrivateKeysDF();
    CEFPublicKeysDF* pukdf = application->GetPublicKeysDF();
    const unsigned count = application->GetLayout().NumRsaKeys;
    for (unsigned i = 0; i < count && first + i <= 0xFF; ++i)
    {
        const int32_t candidate = first + static_cast<int32_t>(i);
        if (!prkdf->HasKeyReference(candidate) && !pukdf->HasKeyReference(candidate))
        {
            keyRef = static_cast<unsigned char>(candidate);
            return true;
        }
    }
    return false;
}
} // namespace

// --- the directory file ---

bool CEFDF::HasDynamicSpace()
{
    CEFUnusedSpace* map = mApplication ? mApplication->GetUnusedSpace() : nullptr;
    return !(map && map->IsPresent());
}

void CEFDF::ResizeFile(unsigned long newSize, unsigned long& size)
{
    size = mFileSize;
    const CIntrusivePtr<CCardDynamicMemory> memory =
        mCardObject ? CCardDynamicMemory::Create(mCardObject) : CIntrusivePtr<CCardDynamicMemory>();
    if (!memory || mCount == 0 || mFileSize == Unknown)
        return;
    // A multiple of 256 strictly above the size asked for.
    const unsigned long target = (newSize & ~0xFFUL) + 0x100;
    if (mFileSize >= newSize && mFileSize <= target)
        return;
    BlockPath path;
    GetPath(path);
    if (memory->ResizeEF(path, target, false) == TarskCard::RV_OK)
        size = target;
}

CEntry* CEFDF::EntryOf(const CPkcs11Object* object)
{
    CEntry* entry = nullptr;
    FindEntryOf(object, entry);
    return entry;
}

CK_RV CEFDF::FindEntryOf(const CPkcs11Object* object, CEntry*& entry)
{
    entry = nullptr;
    if (!object || !ReloadEntries())
        return CKR_DEVICE_ERROR;
    entry = GetEntryByHandle(static_cast<uint32_t>(object->GetTokenRef_Index()));
    return entry ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CEFDF::DropEntriesAtKeyReference(unsigned char keyRef)
{
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    while (CEntry* stale = GetEntryByKeyRef(keyRef))
    {
        const BlockPath value = stale->GetPath();
        if (const CK_RV rv = RemoveEntryAndUpdate(stale))
            return rv;
        // A public key's own file goes with its entry, as at a deletion: nothing else names it.
        if (value.count > 0)
            FreeDeletedValue(value);
    }
    return CKR_OK;
}

bool CEFDF::OwnsKeyReference(const CEntry* entry) const
{
    if (!entry)
        return false;
    for (unsigned i = 0; i < mNumEntries; ++i)
        if (mEntries[i] != entry && mEntries[i]->GetKeyReference() == entry->GetKeyReference())
            return false;
    return true;
}

bool CEFDF::UsesObjectSpace(const BlockPath& path) const
{
    for (unsigned i = 0; i < mNumEntries; ++i)
        if (SamePlace(mEntries[i]->GetPath(), path))
            return true;
    return false;
}

void CEFDF::FreeUnusedObjectSpace(const BlockPath& path)
{
    Invalidate();
    // Not readable: the write may have landed; the space stays taken rather than handed out twice.
    if (!ReloadEntries() || UsesObjectSpace(path))
        return;
    FreeObjectSpace(path);
}

CK_RV CEFDF::FreeObjectSpace(const BlockPath& path)
{
    if (path.count == 0)
        return CKR_OK;
    if (!HasDynamicSpace())
    {
        CEFUnusedSpace* map = mApplication->GetUnusedSpace();
        // The map knows the object files by their own identifier, whatever path led to them.
        if (path.length == BlockPath::All || path.offset == BlockPath::All)
            return CKR_GENERAL_ERROR;
        const BlockPath block(path.fids[path.count - 1], path.block, path.offset, path.length);
        if (!map->ReloadEntries())
            return CKR_GENERAL_ERROR;
        map->Free(block);
        return map->UpdateEntries() == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
    }
    const CIntrusivePtr<CCardDynamicMemory> memory = CCardDynamicMemory::Create(mCardObject);
    if (!memory)
        return CKR_GENERAL_ERROR;
    for (unsigned i = 0; i + 1 < path.count; ++i)
    {
        if (i == 0 && path.fids[0] == BlockPath::CurrentDF)
            continue;
        if (mCardObject->SelectFID(path.fids[i]) != TarskCard::RV_OK)
        {
            mCardObject->SelectMF();
            return CKR_DEVICE_ERROR;
        }
    }
    // A file not there is given back already.
    const TarskCard::RV rv = memory->DeleteEF(path.fids[path.count - 1]);
    return rv == TarskCard::RV_OK || rv == TarskCard::RV_FILE_NOT_FOUND ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CEFDF::FreeDeletedValue(const BlockPath& path)
{
    // A file left would keep the value the caller deleted; a block the map still holds taken is
    // space lost for good (a refused write of the map drops the copy read, so it is never handed
    // out twice). Either is no success, whatever the directory says.
    if (FreeObjectSpace(path) == CKR_OK || FreeObjectSpace(path) == CKR_OK)
        return CKR_OK;
    return CardLeft(mCardObject) ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
}

CK_RV CEFDF::RemoveEntryAndUpdate(CEntry* entry)
{
    unsigned index = 0;
    if (!FindEntryIndex(entry, index))
        return CKR_DEVICE_ERROR;
    RemoveEntryAtIndex(index);
    const CK_RV rv = UpdateEntries();
    if (rv != CKR_OK)
    {
        InsertEntryAtIndex(index, entry);
        return rv;
    }
    delete entry;
    return CKR_OK;
}

CK_RV CEFDF::AddEntryForValue(CPkcs11Object* object, CEntry* entry, const BlockPath& path)
{
    entry->SetPath(path);
    const uint32_t handle = entry->GetHandle();
    const CK_RV rv = AddEntryAndUpdate(entry);
    if (rv != CKR_OK)
    {
        FreeUnusedObjectSpace(path);
        return rv;
    }
    object->SetTokenRef(handle, 0);
    return CKR_OK;
}

CK_RV CEFDF::DeleteObject(CPkcs11Object* object)
{
    if (!object)
        return CKR_ARGUMENTS_BAD;
    if (!HasDynamicSpace() && !mApplication->GetUnusedSpace()->ReloadEntries())
        return CKR_DEVICE_ERROR;
    CEntry* entry = nullptr;
    if (const CK_RV found = FindEntryOf(object, entry))
        return found;
    const BlockPath path = entry->GetPath();
    if (HasDynamicSpace())
    {
        // The entry before its file: until the entry's write the object is whole, after it gone
        // for every process. A file it leaves (a refusal twice, a pulled card) is named by no entry
        // and goes with the left-file clean-up at a later write; the object is gone all the same.
        if (const CK_RV rv = mApplication->StampChange())
            return rv;
        if (const CK_RV rv = RemoveEntryAndUpdate(entry))
            return rv;
        FreeDeletedValue(path);
        return CKR_OK;
    }
    const CK_RV rv = RemoveEntryAndUpdate(entry);
    if (rv != CKR_OK)
        return rv;
    return FreeDeletedValue(path);
}

// --- data objects ---

CK_RV CEFDataObjectsDF::NewObject(CPkcs11Object* object)
{
    if (!object || !mApplication)
        return CKR_ARGUMENTS_BAD;
    CDataObject value;
    value.CopyFrom(*object);
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    std::unique_ptr<CEntry> entry(new CDataObjectEntry(mCardObject, UserAuthId()));
    CK_RV rv = entry->CopyFrom(*object);
    if (rv != CKR_OK)
        return rv;
    BlockPath path;
    rv = value.InstallNewDataObject(*mApplication, entry->IsPrivate(), path);
    if (rv != CKR_OK)
        return rv;
    return AddEntryForValue(object, entry.release(), path);
}

CK_RV CEFDataObjectsDF::UpdateObject(CPkcs11Object* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    if (!object || !mApplication)
        return CKR_ARGUMENTS_BAD;
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    CEntry* entry = GetEntryByHandle(static_cast<uint32_t>(object->GetTokenRef_Index()));
    if (!entry)
        return CKR_DEVICE_ERROR;
    const BlockPath old = entry->GetPath();
    const CDerString was = entry->Encode();
    CK_RV rv = CopyIntoEntry(*entry, *object);
    BlockPath now = old;
    if (rv == CKR_OK && HasInTemplate(pTemplate, count, CKA_VALUE))
    {
        // A value written in place leaves the directory as it was: the stamp moves all the same.
        rv = mApplication->StampChange();
        CDataObject value;
        value.CopyFrom(*object);
        if (rv == CKR_OK)
            rv = value.UpdateDataObject(*mApplication, entry->IsPrivate(), old, now);
    }
    const bool moved = !SamePlace(old, now);
    const bool valueWritten = rv == CKR_OK;
    if (valueWritten)
    {
        entry->SetPath(now);
        rv = UpdateEntries();
    }
    if (rv != CKR_OK)
    {
        // Put back first: the look for an entry using the new value reads the file again.
        RestoreEntry(entry, was);
        if (valueWritten && moved)
            FreeUnusedObjectSpace(now);
        return rv;
    }
    // The entry points at the new value: only now may the old one go.
    if (moved)
        FreeObjectSpace(old);
    return CKR_OK;
}

// --- certificates ---

CK_RV CEFCertificatesDF::NewObject(CPkcs11Object* object)
{
    if (!object || !mApplication)
        return CKR_ARGUMENTS_BAD;
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    const CBinString value = Attr(object, CKA_VALUE);
    std::unique_ptr<CCertEntry> entry(new CCertEntry(mCardObject, UserAuthId()));
    // The entry carries subject, issuer and serial number: a listing then reads no certificate.
    const CK_RV rv = entry->CopyFrom(*object);
    if (rv != CKR_OK)
        return rv;
    return InstallCertificate(object, entry.release(), value);
}

CK_RV CEFCertificatesDF::NewAttrCertObject(CPkcs11Object* object)
{
    if (!object || !mApplication)
        return CKR_ARGUMENTS_BAD;
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    std::unique_ptr<CAttrCertEntry> entry(new CAttrCertEntry(mCardObject, UserAuthId()));
    const CK_RV rv = entry->CopyFrom(*object);
    if (rv != CKR_OK)
        return rv;
    return InstallCertificate(object, entry.release(), Attr(object, CKA_VALUE));
}

CK_RV CEFCertificatesDF::InstallCertificate(CPkcs11Object* object, CEntry* entry, const CBinString& value)
{
    std::unique_ptr<CEntry> owned(entry);
    BlockPath path;
    const CK_RV rv = CCertFile::InstallNewCert(*mApplication, value, owned->IsPrivate(), path);
    if (rv != CKR_OK)
        return rv;
    return AddEntryForValue(object, owned.release(), path);
}

// --- entries rewritten from their object ---

CK_RV CEFDF::CopyIntoEntry(CEntry& entry, const CPkcs11Object& object)
{
    const std::unique_ptr<CEntry> copy(NewEntry(entry.Encode()));
    if (!copy)
        return CKR_DEVICE_ERROR;
    if (const CK_RV rv = copy->CopyFrom(object))
        return rv;
    return entry.CopyFrom(object);
}

void CEFDF::RestoreEntry(CEntry* entry, const CDerString& was)
{
    unsigned index = 0;
    CEntry* back = entry && FindEntryIndex(entry, index) ? NewEntry(was) : nullptr;
    if (!back)
    {
        // Not to be put back: what the card holds is read again next time.
        Invalidate();
        return;
    }
    // Read again with the changed fields, the entry would pair with none of the card's and its
    // object would lose it: a later change or deletion would find no entry.
    back->SetHandle(entry->GetHandle());
    mEntries[index] = back;
    mRetired.emplace_back(entry);
}

CK_RV CEFDF::RewriteEntry(CPkcs11Object* object)
{
    CEntry* entry = EntryOf(object);
    if (!entry)
        return CKR_DEVICE_ERROR;
    const CDerString was = entry->Encode();
    CK_RV rv = CopyIntoEntry(*entry, *object);
    if (rv == CKR_OK)
        rv = UpdateEntries();
    if (rv != CKR_OK)
        RestoreEntry(entry, was);
    return rv;
}

CK_RV CEFCertificatesDF::UpdateObject(CPkcs11Object* object, const CK_ATTRIBUTE*, CK_ULONG)
{
    return RewriteEntry(object);
}

CK_RV CEFPublicKeysDF::UpdateObject(CPkcs11Object* object, const CK_ATTRIBUTE*, CK_ULONG)
{
    return RewriteEntry(object);
}

CK_RV CEFPrivateKeysDF::UpdateObject(CPkcs11Object* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    CEntry* entry = EntryOf(object);
    if (!entry)
        return CKR_DEVICE_ERROR;
    const CDerString was = entry->Encode();
    CK_RV rv = CopyIntoEntry(*entry, *object);
    const CIntrusivePtr<CCardCapabilities> capabilities = Capabilities(mCardObject);
    if (rv == CKR_OK && HasInTemplate(pTemplate, count, CKA_EXTRACTABLE) &&
        !AttrBool(object, CKA_EXTRACTABLE, true) && capabilities && capabilities->HasOnCardKeyWrap())
    {
        const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(mCardObject);
        if (!key || !key->DisablePrivateKeyWrapping(static_cast<unsigned char>(entry->GetKeyReference())))
            rv = CKR_DEVICE_ERROR;
    }
    if (rv == CKR_OK)
        rv = UpdateEntries();
    if (rv != CKR_OK)
        RestoreEntry(entry, was);
    return rv;
}

CK_RV CEFSecretKeysDF::UpdateSecretKey(CPkcs11Object* object, const CK_ATTRIBUTE*, CK_ULONG)
{
    const CIntrusivePtr<CCardCapabilities> capabilities = Capabilities(mCardObject);
    if (!capabilities || !capabilities->HasRawDESSupport())
        return CKR_FUNCTION_NOT_SUPPORTED;
    return RewriteEntry(object);
}

// --- key entries ---

CK_RV CEFDF::AddKeyEntry(CPkcs11Object* object, CEntry* entry, unsigned char keyRef)
{
    entry->SetKeyReference(keyRef);
    const uint32_t handle = entry->GetHandle();
    const CK_RV rv = AddEntryAndUpdate(entry);
    if (rv == CKR_OK)
        object->SetTokenRef(handle, keyRef);
    return rv;
}

bool CEFDF::KeyReferenceUnused(unsigned char keyRef)
{
    Invalidate();
    return ReloadEntries() && GetEntryByKeyRef(keyRef) == nullptr;
}

CK_RV CEFPublicKeysDF::NewKeyForGenerating(bool user, CPkcs11Object* pub, CPkcs11Object* priv,
                                           unsigned char* kid)
{
    if (!pub || !priv || !mApplication)
        return CKR_ARGUMENTS_BAD;
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(mCardObject);
    if (!key)
        return CKR_DEVICE_ERROR;
    const bool dynamic = HasDynamicKeys(mCardObject);
    unsigned char keyRef = 0;
    if (dynamic)
    {
        if (const CK_RV rv = mApplication->GetPrivateKeysDF()->DropEntriesWithoutKey())
            return rv;
        key->CopyFrom(*priv);
        if (!key->NewKeyPairForGenerating(user ? 1 : 0, static_cast<unsigned short>(ModulusBits(pub)),
                                          AttrBool(priv, CKA_EXTRACTABLE, false), keyRef))
            return CKR_DEVICE_MEMORY;
        if (const CK_RV rv = DropStaleKeyEntries(mApplication, keyRef))
        {
            key->DeleteKeyPair(keyRef);
            return rv;
        }
    }
    else
    {
        if (!mApplication->GetPrivateKeysDF()->ReloadEntries())
            return CKR_DEVICE_ERROR;
        if (!FirstFreeKeyReference(mApplication, key->DefaultKID(), keyRef))
            return CKR_DEVICE_MEMORY;
    }
    if (kid)
        *kid = keyRef;
    std::unique_ptr<CEntry> entry(new CPuKEntry(mCardObject, UserAuthId()));
    CK_RV rv = entry->CopyFrom(*pub);
    if (rv == CKR_OK)
        rv = AddKeyEntry(pub, entry.release(), keyRef);
    // The pair reserved on the card goes again unless the entry reached the card after all.
    if (rv != CKR_OK && dynamic && KeyReferenceUnused(keyRef))
        key->DeleteKeyPair(keyRef);
    return rv;
}

CK_RV CEFPrivateKeysDF::NewKeyForGenerating(bool user, CPkcs11Object* pub, CPkcs11Object* priv,
                                            unsigned char* kid)
{
    if (!pub || !priv || !mApplication)
        return CKR_ARGUMENTS_BAD;
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    const unsigned long bits = ModulusBits(pub);
    const bool dynamic = HasDynamicKeys(mCardObject);
    // Only a pair reserved here is given back here; one the public key's entry holds goes with it.
    bool reserved = false;
    unsigned char keyRef = 0;
    CIntrusivePtr<CRsaPrK> key;
    if (kid)
    {
        keyRef = *kid;
    }
    else
    {
        key = CRsaPrK::Create(mCardObject);
        if (!key)
            return CKR_DEVICE_ERROR;
        if (dynamic)
        {
            if (const CK_RV rv = DropEntriesWithoutKey())
                return rv;
            key->CopyFrom(*priv);
            if (!key->NewKeyPairForGenerating(user ? 1 : 0, static_cast<unsigned short>(bits),
                                              AttrBool(priv, CKA_EXTRACTABLE, false), keyRef))
                return CKR_DEVICE_MEMORY;
            if (const CK_RV rv = DropStaleKeyEntries(mApplication, keyRef))
            {
                key->DeleteKeyPair(keyRef);
                return rv;
            }
            reserved = true;
        }
        else
        {
            if (!mApplication->GetPublicKeysDF()->ReloadEntries())
                return CKR_DEVICE_ERROR;
            if (!FirstFreeKeyReference(mApplication, key->DefaultKID(), keyRef))
                return CKR_DEVICE_MEMORY;
        }
    }
    std::unique_ptr<CPrKEntry> entry(new CPrKEntry(mCardObject, UserAuthId()));
    CK_RV rv = entry->CopyFrom(*priv);
    if (rv == CKR_OK)
    {
        entry->SetModulusLength(IntEncode(static_cast<int>(bits)));
        rv = AddKeyEntry(priv, entry.release(), keyRef);
    }
    if (rv != CKR_OK && reserved && KeyReferenceUnused(keyRef))
        key->DeleteKeyPair(keyRef);
    return rv;
}

CK_RV CEFPrivateKeysDF::NewKeyForUnwrap(CPkcs11Object* priv)
{
    if (!priv || !mApplication)
        return CKR_ARGUMENTS_BAD;
    if (!ReloadEntries() || !mApplication->GetPublicKeysDF()->ReloadEntries())
        return CKR_DEVICE_ERROR;
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(mCardObject);
    if (!key)
        return CKR_DEVICE_ERROR;
    unsigned char keyRef = 0;
    if (!FirstFreeKeyReference(mApplication, key->DefaultKID(), keyRef))
        return CKR_DEVICE_MEMORY;
    std::unique_ptr<CEntry> entry(new CPrKEntry(mCardObject, UserAuthId()));
    const CK_RV rv = entry->CopyFrom(*priv);
    return rv == CKR_OK ? AddKeyEntry(priv, entry.release(), keyRef) : rv;
}

CK_RV CEFPrivateKeysDF::UnwrapPrivateKey(CPkcs11Object* priv, const CBinString& wrapped)
{
    if (!priv || !mApplication)
        return CKR_ARGUMENTS_BAD;
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(mCardObject);
    const CIntrusivePtr<CRsaPuK> pub = CRsaPuK::Create(mCardObject);
    if (!key || !pub)
        return CKR_FUNCTION_FAILED;
    if (priv->HasTokenRef())
    {
        // The entry is there already (NewKeyForUnwrap): the key goes to its reference.
        unsigned char keyRef = priv->GetTokenRef_KID();
        if (!key->UnwrapPrivateKey(wrapped, keyRef) || !pub->ReadPublicKey(keyRef) ||
            pub->CopyTo(*priv) != CKR_OK)
            return CKR_DEVICE_ERROR;
        return CKR_OK;
    }
    if (const CK_RV dropped = DropEntriesWithoutKey())
        return dropped;
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    key->CopyFrom(*priv);
    unsigned char keyRef = 0;
    if (!key->UnwrapPrivateKey(wrapped, keyRef))
        return CKR_DEVICE_ERROR;
    if (!pub->ReadPublicKey(keyRef) || pub->CopyTo(*priv) != CKR_OK)
    {
        key->DeleteKeyPair(keyRef);
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = DropStaleKeyEntries(mApplication, keyRef);
    if (rv != CKR_OK)
    {
        key->DeleteKeyPair(keyRef);
        return rv;
    }
    std::unique_ptr<CEntry> entry(new CPrKEntry(mCardObject, UserAuthId()));
    rv = entry->CopyFrom(*priv);
    if (rv == CKR_OK)
        rv = AddKeyEntry(priv, entry.release(), keyRef);
    if (rv != CKR_OK && KeyReferenceUnused(keyRef))
        key->DeleteKeyPair(keyRef);
    return rv;
}

namespace
{
// The key file checked the way every import is: incomplete and inconsistent keys are the template's.
template <class Key> CK_RV Checked(Key& key, CPkcs11Object& object)
{
    key.CopyFrom(object);
    if (!key.IsKeyComplete())
        return CKR_TEMPLATE_INCOMPLETE;
    return key.IsKeyConsistent() ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// Whatever way an import ends, the key's private components go from the object (which keeps its
// public ones and its entry's attributes) and from the key file, wiped: the card holds the key, or
// nobody does. The object's own values are wiped as they are replaced.
class PrivatePartsWiper
{
  public:
    PrivatePartsWiper(CRsaPrK& key, CPkcs11Object& object) : mKey(key), mObject(object) {}
    PrivatePartsWiper(const PrivatePartsWiper&) = delete;
    PrivatePartsWiper& operator=(const PrivatePartsWiper&) = delete;
    ~PrivatePartsWiper()
    {
        mKey.WipePrivateParts();
        static const CK_ATTRIBUTE_TYPE types[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                                  CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
        CK_ATTRIBUTE empty[std::size(types)];
        for (size_t i = 0; i < std::size(types); ++i)
            empty[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
        mObject.SetAttributeValue(empty, std::size(types), false, true);
    }

  private:
    CRsaPrK& mKey;
    CPkcs11Object& mObject;
};

// Both key files of the card type, and the directory read: CKR_FUNCTION_FAILED when the card type
// has no key file.
CK_RV KeyFilesForImport(CEFDF& directory, CPkcs11Object* object, CIntrusivePtr<CRsaPrK>& priv,
                        CIntrusivePtr<CRsaPuK>& pub)
{
    if (!object || !directory.GetApplication())
        return CKR_ARGUMENTS_BAD;
    priv = CRsaPrK::Create(directory.GetCard());
    pub = CRsaPuK::Create(directory.GetCard());
    if (!priv || !pub)
        return CKR_FUNCTION_FAILED;
    return directory.ReloadEntries() ? CKR_OK : CKR_DEVICE_ERROR;
}

// A reference that other has an entry for and mine has not, whose public key on the card has
// the modulus given.
bool MatchingKeyReference(CEFDF& other, CEFDF& mine, CRsaPuK& reader, const CBinString& modulus,
                          unsigned char& keyRef)
{
    for (unsigned i = 0; i < other.NumEntries(); ++i)
    {
        const int32_t candidate = other.GetEntryAtIndex(i)->GetKeyReference();
        if (candidate < 0 || candidate > 0xFF || mine.GetEntryByKeyRef(candidate))
            continue;
        if (reader.ReadPublicKey(static_cast<unsigned char>(candidate)) &&
            EqualAsUnsignedNumbers(reader.mModulus, modulus))
        {
            keyRef = static_cast<unsigned char>(candidate);
            return true;
        }
    }
    return false;
}
} // namespace

CK_RV CEFPrivateKeysDF::ImportPrivateKey(CPkcs11Object* priv)
{
    CIntrusivePtr<CRsaPrK> key;
    CIntrusivePtr<CRsaPuK> pub;
    CK_RV rv = KeyFilesForImport(*this, priv, key, pub);
    if (rv != CKR_OK)
        return rv;
    const PrivatePartsWiper wiper(*key, *priv);
    std::unique_ptr<CEntry> entry(new CPrKEntry(mCardObject, UserAuthId()));
    unsigned char keyRef = 0;
    if (HasDynamicKeys(mCardObject))
    {
        rv = Checked(*key, *priv);
        if (rv == CKR_OK)
            rv = DropEntriesWithoutKey();
        if (rv != CKR_OK)
            return rv;
        if (!key->ImportPrivateKey(keyRef))
            return CKR_DEVICE_MEMORY;
        rv = DropStaleKeyEntries(mApplication, keyRef);
        if (rv != CKR_OK)
        {
            key->DeletePrivateKey(keyRef);
            return rv;
        }
        rv = entry->CopyFrom(*priv);
        if (rv == CKR_OK)
            rv = AddKeyEntry(priv, entry.release(), keyRef);
        if (rv != CKR_OK && KeyReferenceUnused(keyRef))
            key->DeletePrivateKey(keyRef);
        return rv;
    }

    const CBinString modulus = Attr(priv, CKA_MODULUS);
    if (modulus.IsEmpty())
        return CKR_TEMPLATE_INCOMPLETE;
    CEFPublicKeysDF* pukdf = mApplication->GetPublicKeysDF();
    if (!pukdf->ReloadEntries())
        return CKR_DEVICE_ERROR;
    // The public key may be on the card already, waiting for its private key.
    if (!MatchingKeyReference(*pukdf, *this, *pub, modulus, keyRef))
    {
        if (!FirstFreeKeyReference(mApplication, key->DefaultKID(), keyRef))
            return CKR_DEVICE_MEMORY;
        rv = Checked(*pub, *priv);
        if (rv != CKR_OK)
            return rv;
        if (!pub->UpdatePublicKey(keyRef))
            return CKR_DEVICE_MEMORY;
    }
    rv = entry->CopyFrom(*priv);
    if (rv == CKR_OK)
        rv = Checked(*key, *priv);
    if (rv == CKR_OK && !key->ImportPrivateKey(keyRef))
        rv = CKR_DEVICE_MEMORY;
    if (rv != CKR_OK)
        return rv;
    return AddKeyEntry(priv, entry.release(), keyRef);
}

CK_RV CEFPublicKeysDF::ImportPublicKey(CPkcs11Object* pub)
{
    CIntrusivePtr<CRsaPrK> key;
    CIntrusivePtr<CRsaPuK> file;
    CK_RV rv = KeyFilesForImport(*this, pub, key, file);
    if (rv != CKR_OK)
        return rv;
    const CIntrusivePtr<CCardCapabilities> capabilities = Capabilities(mCardObject);
    unsigned char keyRef = 0;
    rv = Checked(*file, *pub);
    if (rv != CKR_OK)
        return rv;
    const CBinString modulus = file->mModulus;
    if (capabilities && capabilities->HasOnCardKeyPairing())
    {
        rv = mApplication->GetPrivateKeysDF()->DropEntriesWithoutKey();
        if (rv != CKR_OK)
            return rv;
        if (!file->ImportPublicKey(keyRef))
            return CKR_DEVICE_MEMORY;
        rv = DropStaleKeyEntries(mApplication, keyRef);
        if (rv != CKR_OK)
        {
            file->DeletePublicKey(keyRef);
            return rv;
        }
    }
    else
    {
        CEFPrivateKeysDF* prkdf = mApplication->GetPrivateKeysDF();
        if (!prkdf->ReloadEntries())
            return CKR_DEVICE_ERROR;
        if (!MatchingKeyReference(*prkdf, *this, *file, modulus, keyRef) &&
            !FirstFreeKeyReference(mApplication, key->DefaultKID(), keyRef))
            return CKR_DEVICE_MEMORY;
        // The reader above left the card's key in the file object: the new one goes out.
        rv = Checked(*file, *pub);
        if (rv != CKR_OK)
            return rv;
        if (!file->UpdatePublicKey(keyRef))
            return CKR_DEVICE_MEMORY;
    }
    if (Attr(pub, CKA_MODULUS_BITS).IsEmpty())
    {
        CK_ULONG bits = 8 * modulus.Length();
        const CK_ATTRIBUTE t = {CKA_MODULUS_BITS, &bits, sizeof bits};
        pub->SetAttributeValue(&t, 1, false, false);
    }
    std::unique_ptr<CEntry> entry(new CPuKEntry(mCardObject, UserAuthId()));
    rv = entry->CopyFrom(*pub);
    if (rv == CKR_OK)
        rv = AddKeyEntry(pub, entry.release(), keyRef);
    if (rv != CKR_OK && HasDynamicKeys(mCardObject) && KeyReferenceUnused(keyRef))
        file->DeletePublicKey(keyRef);
    return rv;
}

CK_RV CEFPrivateKeysDF::DropEntriesWithoutKey()
{
    if (!mApplication || !HasDynamicKeys(mCardObject))
        return CKR_OK;
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(mCardObject);
    const CIntrusivePtr<CRsaPuK> reader = CRsaPuK::Create(mCardObject);
    if (!key || !reader)
        return CKR_OK;
    std::set<unsigned char> named;
    if (!ReadKeyReferencesNamed(mApplication, named))
        return CKR_DEVICE_ERROR;
    for (unsigned char keyRef : named)
    {
        // Only the card's "not found" counts: a key it will not show for another reason stays.
        if (reader->ReadPublicKey(keyRef) || !KeyIsGone(mCardObject))
            continue;
        // A pair reserved and never made answers so too: it goes before its entries.
        key->DeleteKeyPair(keyRef);
        if (const CK_RV rv = DropStaleKeyEntries(mApplication, keyRef))
            return rv;
    }
    return CKR_OK;
}

CK_RV CEFPrivateKeysDF::DropEntriesOfUnfinishedKeys()
{
    if (!mApplication || HasDynamicKeys(mCardObject))
        return CKR_OK;
    const CIntrusivePtr<CRsaPuK> reader = CRsaPuK::Create(mCardObject);
    if (!reader)
        return CKR_OK;
    std::set<unsigned char> named;
    if (!ReadKeyReferencesNamed(mApplication, named))
        return CKR_DEVICE_ERROR;
    for (unsigned char keyRef : named)
        if (reader->IsUnfinished(keyRef))
            if (const CK_RV rv = DropStaleKeyEntries(mApplication, keyRef))
                return rv;
    return CKR_OK;
}

// --- key deletion ---

CK_RV CEFDF::DeleteKeyEntry(CPkcs11Object* object, CEFDF* partner,
                            const std::function<bool(unsigned char, bool)>& deleteKey)
{
    if (!object || !mApplication)
        return CKR_ARGUMENTS_BAD;
    CEntry* entry = nullptr;
    if (const CK_RV found = FindEntryOf(object, entry))
        return found;
    const int32_t keyRef = entry->GetKeyReference();
    // Another process may have deleted the key and made one with the same attributes, whose entry
    // reads as this one: the key at the reference is not the object's, nor is the entry.
    if (keyRef >= 0 && keyRef <= 0xFF &&
        CRsaPuK::HoldsAnotherKey(mCardObject, static_cast<unsigned char>(keyRef), *object))
        return CKR_OBJECT_HANDLE_INVALID;
    // An entry that shares its reference may not own the key there: only the entry goes.
    const bool dynamic = HasDynamicKeys(mCardObject) && OwnsKeyReference(entry);
    if (dynamic && !deleteKey)
        return CKR_DEVICE_ERROR;
    if (dynamic && partner && !partner->ReloadEntries())
        return CKR_DEVICE_ERROR;
    const bool partnerHasIt = partner && partner->GetEntryByKeyRef(keyRef) != nullptr;
    // The stamp, the entry, then the key and a public key's own file: until the entry's write the
    // object is whole, after it gone for every process. A key it leaves (a refusal twice, a pulled
    // card) is at a reference no entry names and goes with the left-overs at the next key write,
    // a file with the left-file clean-up.
    if (const CK_RV rv = mApplication->StampChange())
        return rv;
    const BlockPath value = entry->GetPath();
    if (const CK_RV rv = RemoveEntryAndUpdate(entry))
        return rv;
    if (dynamic)
    {
        const unsigned char ref = static_cast<unsigned char>(keyRef);
        if (!deleteKey(ref, partnerHasIt) && !KeyIsGone(mCardObject))
            deleteKey(ref, partnerHasIt);
    }
    // A public key kept in a file of its own (as the layout writer leaves one) gives the file back
    // too.
    if (value.count > 0)
        FreeDeletedValue(value);
    return CKR_OK;
}

namespace
{
// Deletes a key whose entry went: the key's own part while the partner directory still names its
// reference, else the whole pair. Empty without a key file.
template <class Key>
std::function<bool(unsigned char, bool)> KeyDeleter(const CIntrusivePtr<Key>& key,
                                                    bool (Key::*own)(unsigned char))
{
    if (!key)
        return {};
    return [key, own](unsigned char keyRef, bool partnerStays)
    { return partnerStays ? ((*key).*own)(keyRef) : key->DeleteKeyPair(keyRef); };
}
} // namespace

CK_RV CEFPrivateKeysDF::DeleteObject(CPkcs11Object* object)
{
    return DeleteKeyEntry(object, mApplication ? mApplication->GetPublicKeysDF() : nullptr,
                          KeyDeleter(CRsaPrK::Create(mCardObject), &CRsaPrK::DeletePrivateKey));
}

CK_RV CEFPublicKeysDF::DeleteObject(CPkcs11Object* object)
{
    return DeleteKeyEntry(object, mApplication ? mApplication->GetPrivateKeysDF() : nullptr,
                          KeyDeleter(CRsaPuK::Create(mCardObject), &CRsaPuK::DeletePublicKey));
}

// --- secret keys ---

CK_RV CEFSecretKeysDF::ImportSecretKey(CPkcs11Object* object)
{
    const CIntrusivePtr<CCardCapabilities> capabilities = Capabilities(mCardObject);
    if (!capabilities || !capabilities->HasRawDESSupport())
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (!object || !mApplication)
        return CKR_ARGUMENTS_BAD;
    const CIntrusivePtr<CSKey> key = CSKey::Create(mCardObject);
    if (!key)
        return CKR_DEVICE_ERROR;
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    CK_RV rv = Checked(*key, *object);
    if (rv != CKR_OK)
        return rv;
    unsigned char keyRef = 0xFF;
    if (!key->ImportSecretKey(1, keyRef) || keyRef == 0xFF)
        return CKR_DEVICE_MEMORY;
    rv = HasDynamicKeys(mCardObject) ? DropEntriesAtKeyReference(keyRef) : CKR_OK;
    if (rv != CKR_OK)
    {
        key->DeleteSecretKey(keyRef);
        return rv;
    }
    key->CopyTo(*object);
    std::unique_ptr<CEntry> entry(new CSKEntry(mCardObject, UserAuthId()));
    rv = entry->CopyFrom(*object);
    if (rv == CKR_OK)
        rv = AddKeyEntry(object, entry.release(), keyRef);
    if (rv != CKR_OK && HasDynamicKeys(mCardObject) && KeyReferenceUnused(keyRef))
        key->DeleteSecretKey(keyRef);
    return rv;
}

CK_RV CEFSecretKeysDF::DeleteSecretKey(CPkcs11Object* object)
{
    const CIntrusivePtr<CCardCapabilities> capabilities = Capabilities(mCardObject);
    if (!capabilities || !capabilities->HasRawDESSupport())
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (!object || !mApplication)
        return CKR_ARGUMENTS_BAD;
    CEntry* entry = nullptr;
    if (const CK_RV found = FindEntryOf(object, entry))
        return found;
    const CIntrusivePtr<CSKey> key = CSKey::Create(mCardObject);
    if (!key)
        return CKR_DEVICE_ERROR;
    const unsigned char keyRef = static_cast<unsigned char>(entry->GetKeyReference());
    // As for the other keys: the stamp, the key (while the entry owns it), then its entry.
    if (const CK_RV rv = mApplication->StampChange())
        return rv;
    if (OwnsKeyReference(entry) && !key->DeleteSecretKey(keyRef) && !KeyIsGone(mCardObject))
        return CKR_DEVICE_ERROR;
    return RemoveEntryAndUpdate(entry);
}
