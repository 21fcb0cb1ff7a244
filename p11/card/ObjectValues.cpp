// Object values put on the card: a block of an object file that the free-space map hands out, or,
// on cards without the map, a file of their own made by the card type's dynamic memory. The value
// always goes out before anything points at it.
#include "CardDynamicMemory.h"
#include "EFUnusedSpace.h"
#include "EntryAttributes.h"
#include "P15Application.h"
#include "Prynn23Smartcard.h"

namespace
{
using TarskCard::BlockPath;

// The map of the application when the card has one; null for cards that make a file per object.
CEFUnusedSpace* StaticSpace(CP15Application& application)
{
    CEFUnusedSpace* map = application.GetUnusedSpace();
    return map && map->IsPresent() ? map : nullptr;
}

// A value written into a new block, then the map that no longer lists the block as free. A failure
// drops the map read, so the allocation made in memory is forgotten.
CK_RV InstallInBlock(CP15Application& application, CEFUnusedSpace& map, CP15Application::EObjectValue kind,
                     const CBinString& value, bool isPrivate, BlockPath& path)
{
    if (!map.ReloadEntries())
        return CKR_DEVICE_ERROR;
    BlockPath place;
    if (!application.AllocateObjectValue(kind, isPrivate, value.Length(), place))
    {
        map.Invalidate();
        return CKR_DEVICE_MEMORY;
    }
    if (value.Length() > 0)
    {
        const TarskCard::RV rv = application.GetSmartcard()->UpdateBinary(place, value, false);
        if (rv != TarskCard::RV_OK)
        {
            map.Invalidate();
            return rv == TarskCard::RV_SECURITY_STATUS ? CKR_USER_NOT_LOGGED_IN : CKR_DEVICE_ERROR;
        }
    }
    const CK_RV result = map.UpdateEntries();
    if (result == CKR_OK)
        path = place;
    return result;
}

// A new file takes an identifier no entry names; a directory not read leaves it to the card's
// answer that a file exists.
void NameTakenFiles(CP15Application& application, CCardDynamicMemory& memory)
{
    std::vector<unsigned short> named;
    application.NamedObjectFiles(named);
    memory.SetNamedFiles(named);
}
} // namespace

CK_RV CDataObject::InstallNewDataObject(CP15Application& application, bool isPrivate, BlockPath& path) const
{
    if (CEFUnusedSpace* map = StaticSpace(application))
        return InstallInBlock(application, *map, CP15Application::DataObjectValue, mValue, isPrivate, path);
    const CIntrusivePtr<CCardDynamicMemory> memory = CCardDynamicMemory::Create(application.GetSmartcard());
    if (!memory)
        return CKR_DEVICE_ERROR;
    NameTakenFiles(application, *memory);
    const TarskCard::RV rv = memory->CreateDataObjectEF(mValue, isPrivate, path);
    if (rv == TarskCard::RV_OK)
        return CKR_OK;
    return rv == TarskCard::RV_NOT_ENOUGH_MEMORY ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
}

CK_RV CDataObject::UpdateDataObject(CP15Application& application, bool isPrivate, const BlockPath&,
                                    BlockPath& path) const
{
    // Always a new place, whatever the length: cut short, the old value is still whole where the
    // entry points; and the entry changes with the value, so that other processes, which follow
    // the directories, see that the value changed.
    return InstallNewDataObject(application, isPrivate, path);
}

CK_RV CCertFile::ConvertSmartcardRV(TarskCard::RV rv)
{
    if (rv == TarskCard::RV_SECURITY_STATUS)
        return CKR_USER_NOT_LOGGED_IN;
    return rv == TarskCard::RV_NOT_ENOUGH_MEMORY ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
}

CK_RV CCertFile::InstallNewCert(CP15Application& application, const CBinString& value, bool isPrivate,
                                BlockPath& path)
{
    if (CEFUnusedSpace* map = StaticSpace(application))
        return InstallInBlock(application, *map, CP15Application::CertificateValue, value, isPrivate, path);
    const CIntrusivePtr<CCardDynamicMemory> memory = CCardDynamicMemory::Create(application.GetSmartcard());
    if (!memory)
        return CKR_DEVICE_ERROR;
    NameTakenFiles(application, *memory);
    const TarskCard::RV rv = memory->CreateCertificateObjectEF(value, isPrivate, path);
    return rv == TarskCard::RV_OK ? CKR_OK : ConvertSmartcardRV(rv);
}
