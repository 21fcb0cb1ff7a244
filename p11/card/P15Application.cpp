#include "P15Application.h"

#include <memory>
#include <string>

#include "AuthenticationObjectEntry.h"
#include "CardDynamicMemory.h"
#include "DerCodec.h"
#include "EFDF.h"
#include "EFUnusedSpace.h"
#include "OSLayer.h"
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
    bool whole = true;
    // Secret keys and authentication objects may name files too: a file the clean-up takes must be
    // named by no directory at all.
    CEFDF* const directories[] = {mPrKDF, mPuKDF, mSKDF, mCDF, mDODF, mAODF};
    for (CEFDF* directory : directories)
    {
        if (!directory)
            continue;
        if (!directory->ReloadEntries())
        {
            // Cards without these files name nothing in them.
            if ((directory == mSKDF || directory == mAODF) && directory->IsAbsent())
                continue;
            return false;
        }
        whole = AddNamedFiles(*directory, fids) && whole;
    }
    return whole;
}

bool CP15Application::AddNamedFiles(const CEFDF& directory, std::vector<unsigned short>& fids)
{
    for (unsigned i = 0; i < directory.NumEntries(); ++i)
    {
        const TarskCard::BlockPath path = directory.GetEntryAtIndex(i)->GetPath();
        if (path.count > 0)
            fids.push_back(path.fids[path.count - 1]);
    }
    // What a cut write left may hide entries, and the files they name.
    return !directory.IsHalfWritten();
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
    // The second form's key and certificate directories, where a card has them, name files too.
    CEFPrivateKeysDF secondKeys(this, mSmartcard, true);
    CEFCertificatesDF secondCertificates(this, mSmartcard, true);
    for (CEFDF* directory : {static_cast<CEFDF*>(&secondKeys), static_cast<CEFDF*>(&secondCertificates)})
    {
        if (!directory->ReloadEntries())
        {
            if (!directory->IsAbsent())
                return false;
            continue;
        }
        if (!AddNamedFiles(*directory, named))
            return false;
    }
    memory->SetNamedFiles(named);
    return memory->RemoveUnnamedFiles() == TarskCard::RV_OK;
}

CK_RV CP15Application::ConvertWriteResult(TarskCard::RV rv)
{
    return P15::ConvertWriteResult(rv);
}

bool CP15Application::HasOnlyTimeCharacters(const CBinString& text)
{
    for (size_t i = 0; i < text.Length(); ++i)
    {
        const unsigned char c = text[i];
        if (!((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '+' || c == '-' || c == 'Z'))
            return false;
    }
    return true;
}

namespace
{
// A GeneralizedTime text of digits with an optional fraction and zone ("YYYYMMDDHHMMSS[.fff]Z").
bool IsStampText(const CBinString& text)
{
    return text.Length() >= 14 && text.Length() <= 24 && CP15Application::HasOnlyTimeCharacters(text);
}

// What NextStamp writes: "YYYYMMDDHHMMSS.ffffffZ". A date other software wrote says nothing of
// what was written since, or on which card.
bool IsLibraryStamp(const CBinString& text)
{
    if (!IsStampText(text) || text.Length() != 22 || text[14] != '.' || text[21] != 'Z')
        return false;
    for (size_t i = 0; i < 21; ++i)
        if (i != 14 && !(text[i] >= '0' && text[i] <= '9'))
            return false;
    return true;
}

std::string Text(const CBinString& bytes)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)),
                       bytes.Length());
}

// A stamp of this library: the time and six random digits as its fraction, so that no two writes
// (two processes in the same second, cards made alike) leave the same text, and a reader can tell it
// from a date other software wrote. Empty when no random digits could be had.
CBinString NextStamp(const CBinString& before)
{
    const std::string now = Text(GeneralizedTimeEncodeValueNow());
    if (now.size() != 15 || now.back() != 'Z')
        return CBinString();
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        unsigned char random[6];
        if (OSGenerateRandom(random, sizeof random) != 0)
            return CBinString();
        std::string fraction;
        for (unsigned char r : random)
            fraction += static_cast<char>('0' + r % 10);
        // DER's GeneralizedTime ends a fraction with no 0.
        fraction.back() = static_cast<char>('1' + random[5] % 9);
        const std::string text = now.substr(0, 14) + "." + fraction + "Z";
        const CBinString stamp(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        if (!(stamp == before))
            return stamp;
    }
    return CBinString();
}
} // namespace

CAuthenticationObjectEntry* CP15Application::StampEntry() const
{
    if (!mAODF)
        return nullptr;
    for (unsigned i = 0; i < mAODF->NumEntries(); ++i)
    {
        CAuthenticationObjectEntry* entry = mAODF->GetAuthenticationEntry(i);
        if (entry && entry->IsPin() && entry->IsSoPin())
            return entry;
    }
    return nullptr;
}

bool CP15Application::StampCanMove() const
{
    if (!mAODF || !mSmartcard)
        return false;
    const CIntrusivePtr<CCardCommands> commands = mSmartcard->GetCommands();
    TarskCard::BlockPath path;
    mAODF->GetPath(path);
    return !commands || commands->WritesFile(path);
}

CBinString CP15Application::ReadChangeStamp()
{
    if (!mAODF)
        return CBinString();
    const uint64_t lock = mSmartcard ? mSmartcard->LockSerial() : 0;
    // Read in this lock already, for the stamp or as a directory: as fresh as a read now.
    if (lock != 0 && (lock == mStampReadLock || lock == mAODF->ReadInLock()) && mAODF->IsLoaded())
    {
        mStampReadLock = lock;
        return HeldChangeStamp();
    }
    // Read whole once a lock: the copy held says nothing of what others wrote since.
    mStampReadLock = 0;
    mAODF->Invalidate();
    if (!mAODF->ReloadEntries())
        return CBinString();
    mStampReadLock = lock;
    return HeldChangeStamp();
}

CBinString CP15Application::HeldChangeStamp() const
{
    if (!mAODF || !mAODF->IsLoaded() || !StampCanMove())
        return CBinString();
    const CAuthenticationObjectEntry* entry = StampEntry();
    if (!entry || entry->HasTransportPin())
        return CBinString();
    const CBinString stamp = entry->GetLastChange();
    return IsStampText(stamp) ? stamp : CBinString();
}

bool CP15Application::IsOwnStamp(const CBinString& stamp)
{
    return IsLibraryStamp(stamp);
}

CK_RV CP15Application::StampChange()
{
    const unsigned long scope = mSmartcard ? mSmartcard->UpdateScope() : 0;
    if (!mAODF || scope == 0 || scope == mStampedScope)
        return CKR_OK;
    // Set first: the AODF's own write comes back through the directory writes.
    mStampedScope = scope;
    const CK_RV rv = WriteStamp();
    if (rv != CKR_OK)
        mStampedScope = 0;
    return rv;
}

CK_RV CP15Application::WriteStamp()
{
    if (!StampCanMove())
        return CKR_OK;
    // The card's AODF as it is: another process may have dated a PIN since this one read it.
    mAODF->Invalidate();
    if (!mAODF->ReloadEntries())
        return CKR_DEVICE_ERROR;
    CAuthenticationObjectEntry* entry = StampEntry();
    if (!entry || entry->HasTransportPin())
        return CKR_OK;
    const CBinString before = entry->GetLastChange();
    const CBinString next = NextStamp(IsStampText(before) ? before : CBinString());
    if (next.IsEmpty())
        return CKR_OK;
    entry->SetLastChange(next);
    const CK_RV rv = mAODF->UpdateEntries();
    if (rv != CKR_OK)
    {
        entry->SetLastChange(before);
        // A card that shows no stamp is read again whole at every look (a card whose entry cannot
        // grow to take one, as after a formatting on some cards): nothing to keep others from.
        return IsStampText(before) ? rv : CKR_OK;
    }
    // A run of this library's own writes replaced the stamp the run started from.
    const CBinString replaced = IsLibraryStamp(before) ? before : CBinString();
    if (mStampWritten.IsEmpty() || !(replaced == mStampWritten))
        mStampReplaced = replaced;
    mStampWritten = next;
    return CKR_OK;
}
