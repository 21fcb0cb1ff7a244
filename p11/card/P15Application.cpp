#include "P15Application.h"

#include <memory>

#include "CardDynamicMemory.h"
#include "EFDF.h"
#include "EFUnusedSpace.h"
#include "P15FileRules.h"
#include "Prynn23Smartcard.h"
#include "SmartcardFile.h"
#include "SmartcardLock.h"

const unsigned char CP15Application::AID[CP15Application::AIDLength] = {0xA0, 0x00, 0x00, 0x00, 0x63, 'P',
                                                                        'K',  'C',  'S',  '-',  '1',  '5'};

CBinString CP15Application::GetAID()
{
    return CBinString(AID, AIDLength);
}

CP15Application::CP15Application(Prynn23Card::CPrynn23Smartcard* card)
    : CSmartcardApplication(card), mSmartcard(card), mCardProfileInfo{},
      mUnusedSpace(new CEFUnusedSpace(card)), mPrKDF(new CEFPrivateKeysDF(this, card)),
      mPuKDF(new CEFPublicKeysDF(this, card)), mSKDF(new CEFSecretKeysDF(this, card)),
      mCDF(new CEFCertificatesDF(this, card)), mDODF(new CEFDataObjectsDF(this, card)),
      mAODF(new CEFAuthenticationObjectsDF(this, card))
{
    AddFile(mUnusedSpace);
    CEFDF* const directories[] = {mPrKDF, mPuKDF, mSKDF, mCDF, mDODF, mAODF};
    for (CEFDF* directory : directories)
    {
        AddFile(directory);
        // New entries are made for the user PIN the AODF names.
        directory->SetUserAuthIdSource(mAODF);
    }
    if (mSmartcard)
        mSmartcard->AddListener(this);
}

CP15Application::~CP15Application()
{
    // No card event may reach files that are going.
    if (mSmartcard)
        mSmartcard->RemoveListener(this);
    mCard = nullptr;
    mFiles.clear();
    delete mAODF;
    delete mDODF;
    delete mCDF;
    delete mSKDF;
    delete mPuKDF;
    delete mPrKDF;
    delete mUnusedSpace;
}

bool CP15Application::LoadStructure()
{
    return mLayout.LoadCardProfile(mSmartcard, mCardProfileInfo);
}

CBinString CP15Application::GetUserAuthId() const
{
    return mAODF ? mAODF->GetUserAuthId() : CBinString();
}

TarskCard::RV CP15Application::SelectApplication(unsigned short fid)
{
    if (!mSmartcard)
        return TarskCard::RV_NO_CARD;
    return mSmartcard->SelectAID(GetAID(), fid);
}

bool CP15Application::LoadDirectory(CEFDF* directory, TarskCard::CCredentialAuthenticator* authenticator,
                                    bool wait)
{
    if (!directory)
        return false;
    if (directory->IsLoaded() && !ReadsAgainEveryTime(directory))
        return true;
    TarskCard::CSmartcardLock lock(mSmartcard, false, wait, false, authenticator);
    if (!lock.OK())
        return false;
    return directory->ReloadEntries();
}

bool CP15Application::ReadsAgainEveryTime(CEFDF* directory) const
{
    if (directory != mDODF || !mSmartcard)
        return false;
    // Entries that only a login shows: the DODF reads itself again on such cards.
    const CIntrusivePtr<CCardCapabilities> capabilities = mSmartcard->GetCapabilities();
    return capabilities && capabilities->NeedsDataObjectDirectoryFileReloadAfterSuccesfulAuthentication();
}

bool CP15Application::ReadValue(const TarskCard::BlockPath& path, CBinString& value,
                                TarskCard::CCredentialAuthenticator* authenticator, bool wait)
{
    value = CBinString();
    if (path.count == 0)
        return false;
    TarskCard::CSmartcardLock lock(mSmartcard, false, wait, false, authenticator);
    if (!lock.OK())
        return false;
    // A file of one id keeps the path's block number, which command sets may address it by.
    std::unique_ptr<TarskCard::CSmartcardFile> file(
        path.count == 1 ? new TarskCard::CSmartcardFile(mSmartcard, path.fids[0], path.block)
                        : new TarskCard::CSmartcardFile(mSmartcard, path.fids, path.count));
    const unsigned long offset = static_cast<unsigned long>(path.offset);
    const unsigned long length = path.length == TarskCard::BlockPath::All
                                     ? TarskCard::CSmartcardFile::Unknown
                                     : static_cast<unsigned long>(path.length);
    return file->ReadBinary(value, offset, length);
}

bool CP15Application::AllocateObjectValue(EObjectValue kind, bool isPrivate, unsigned long size,
                                          TarskCard::BlockPath& path)
{
    // Under the caller's lock: the map is read when it is not held yet.
    if (!mUnusedSpace || !mUnusedSpace->ReloadEntries())
        return false;
    const FileId space = kind == CertificateValue ? CertificateSpace : DataObjectSpace;
    const FileId fallback = isPrivate ? PrivateObjects : PublicObjects;
    FileId chosen;
    if (mUnusedSpace->HasFID(space.fid))
        chosen = space;
    else if (mUnusedSpace->HasFID(fallback.fid))
        chosen = fallback;
    else
        return false;
    path = TarskCard::BlockPath(chosen.fid, chosen.block, 0, size);
    return mUnusedSpace->Allocate(path);
}

bool CP15Application::NamedObjectFiles(std::vector<unsigned short>& fids)
{
    fids.clear();
    CEFDF* const directories[] = {mPrKDF, mPuKDF, mCDF, mDODF};
    for (CEFDF* directory : directories)
    {
        if (!directory)
            continue;
        if (!directory->ReloadEntries())
            return false;
        for (unsigned i = 0; i < directory->NumEntries(); ++i)
        {
            const TarskCard::BlockPath path = directory->GetEntryAtIndex(i)->GetPath();
            if (path.count > 0)
                fids.push_back(path.fids[path.count - 1]);
        }
    }
    return true;
}

bool CP15Application::RemoveObjectFilesWithoutEntry()
{
    if (mUnusedSpace && mUnusedSpace->IsPresent())
        return true;
    const CIntrusivePtr<CCardDynamicMemory> memory = CCardDynamicMemory::Create(mSmartcard);
    if (!memory)
        return true;
    // A directory not read could name the file: nothing goes then.
    std::vector<unsigned short> named;
    if (!NamedObjectFiles(named))
        return false;
    memory->SetNamedFiles(named);
    return memory->RemoveUnnamedFiles() == TarskCard::RV_OK;
}

CK_RV CP15Application::ConvertWriteResult(TarskCard::RV rv)
{
    return P15::ConvertWriteResult(rv);
}
