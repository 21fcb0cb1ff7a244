// The six PKCS#15 directory files of the application (PrKDF, PuKDF, SKDF, CDF, DODF, AODF): each
// read once into a table of entries and written back whole, ended by one 00 byte, after every
// change. The table has room for MaxEntries entries; the directory file owns them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Entry.h"
#include "SmartcardFile.h"

class CP15Application;
class CPkcs11Object;
class CAuthenticationObjectEntry;
class CEFAuthenticationObjectsDF;

class CEFDF : public TarskCard::CSmartcardFile
{
  public:
    static constexpr unsigned MaxEntries = 256;
    // One READ BINARY a block (CDefaultCommands::ReadChunkSize): the end marker is looked for after each.
    static constexpr unsigned long ReadBlockSize = 254;

    // The application is kept for its users; nothing here reaches into it.
    CEFDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card, unsigned short fid,
          unsigned char block);
    ~CEFDF() override;

    // True once the data read so far ends with the end marker (an identifier 00 or FF at an element
    // boundary): the rest of the file is padding.
    bool IgnoreRemainingData(const CBinString& dataSoFar) override;
    // Drops what was read: the next ReloadEntries reads the card again.
    void Invalidate() override;
    // Cards that make a file per object: a file smaller than newSize grows to the next multiple of
    // 256 above it, one larger than that shrinks to it; size gets the size the file has afterwards.
    // Elsewhere nothing happens.
    void ResizeFile(unsigned long newSize, unsigned long& size) override;

    // The entry of this file's kind for one element; null when the element is not one.
    virtual CEntry* NewEntry(const CDerString& der) = 0;
    // Reads the file and makes its entries, unless read already and not invalidated since; inside
    // a card lock for update the card's file is read again once (other processes write it too).
    // False when the file cannot be read, an entry cannot be made, or the table is full; the
    // entries made until then stay, and the next call reads again.
    virtual bool ReloadEntries();
    // Reads the card's file again whatever is held. Entries equal to the ones held keep their
    // handles; changed tells whether the entries differ from what was held (a file read for the
    // first time counts as changed).
    bool ReadAgain(bool& changed);
    // Whether a read since the last call found entries that others had changed on the card (a
    // write of this file reads it again first, so the objects shown may lag behind the entries).
    bool TakeChangedBehind();
    // Deletes a data object, certificate or attribute certificate: its entry first, then its value's
    // space. A refused directory write puts the entry back and leaves the value; once the entry is
    // gone the answer is CKR_OK, whether or not a block could be given back to the free-space map
    // (CKR_DEVICE_REMOVED when the card left before that write), but a value's own file that stays
    // on the card gives CKR_DEVICE_ERROR.
    virtual CK_RV DeleteObject(CPkcs11Object* object);
    // Gives an object value's space back: its block to the free-space map (written), or its file
    // deleted on cards that make a file per object. CKR_GENERAL_ERROR when that fails.
    CK_RV FreeObjectSpace(const TarskCard::BlockPath& path);

    // Writes every entry in table order and the end marker.
    CK_RV UpdateEntries();
    // Writes bytes and the end marker from offset 0: CKR_OK, CKR_DEVICE_MEMORY when the data does
    // not fit, CKR_USER_NOT_LOGGED_IN when the card asks for a login, else CKR_DEVICE_ERROR. Only
    // the bytes that differ from the card's go out; an entry appended after the others goes so that
    // every prefix of the writes decodes; a refusal puts back what went out and drops the copy read.
    // A change that readers would see over more than one command goes staged (RewriteStaged,
    // RemoveInPlace, ReplaceInPlace); without room for that it is CKR_DEVICE_MEMORY, with nothing
    // written.
    CK_RV UpdateEntries(const CBinString& bytes);
    // Writes the entries and the new one; the table takes the entry only when the write succeeded,
    // else the entry is deleted and the table stays as it was. A full table gives
    // CKR_DEVICE_MEMORY without writing.
    CK_RV AddEntryAndUpdate(CEntry* entry);
    // Table changes without writing. The table takes the entry in every case: when it cannot
    // hold it (full, or an index past the end) the entry is deleted and false returned.
    bool AddEntry(CEntry* entry);
    bool InsertEntryAtIndex(unsigned index, CEntry* entry);
    void DeleteLastEntry();
    bool DeleteEntryByHandle(uint32_t handle);
    // Takes entry index out of the table without deleting it; null for an index past the end.
    CEntry* RemoveEntryAtIndex(unsigned index);
    void ClearEntries();

    unsigned NumEntries() const { return mNumEntries; }
    CEntry* GetEntryAtIndex(unsigned index) const { return index < mNumEntries ? mEntries[index] : nullptr; }
    bool FindEntryIndex(const CEntry* entry, unsigned& index) const;
    CEntry* GetEntryByHandle(uint32_t handle) const;
    CEntry* GetEntryByKeyRef(int32_t keyRef) const;

    bool IsLoaded() const { return mLoaded; }
    // The card lock (its serial) the file was last read from the card in; 0 outside one.
    uint64_t ReadInLock() const { return mLoaded ? mReadInLock : 0; }
    // The last read found no such file on the card (6A82).
    bool IsAbsent() const { return mAbsent; }
    // The last read found what a write cut between its pieces leaves (elements of no entry's kind,
    // see ReadAgain): the entries held are what the card lists, and writing them puts the file back
    // whole.
    bool IsHalfWritten() const { return mHalfWritten; }
    // Inside a lock for update: a file found half written is read again and, still so, written
    // whole from its entries. CKR_OK when there was nothing to do.
    CK_RV RewriteIfHalfWritten();
    CP15Application* GetApplication() const { return mApplication; }
    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCardObject; }
    // Where new entries take their authId from: the application's AODF object. Without one they
    // get none.
    void SetUserAuthIdSource(const CEFAuthenticationObjectsDF* aodf) { mAuthIdSource = aodf; }

    // Whether the card keeps object values in files of their own (no free-space map on the card).
    bool HasDynamicSpace();

    // The card handed keyRef out for a new key, so whatever entries still name it lost their key
    // before: they go, each written, before an entry for the new key is made.
    CK_RV DropEntriesAtKeyReference(unsigned char keyRef);
    // Whether entry is the only one of the table at its key reference: a key is used or deleted
    // through an entry only while it owns its reference.
    bool OwnsKeyReference(const CEntry* entry) const;

  protected:
    CBinString UserAuthId() const;
    // After a directory write failed: the value at path is given back only when the file, read
    // again, shows no entry using it (the write may have reached the card before it failed).
    void FreeUnusedObjectSpace(const TarskCard::BlockPath& path);
    // Whether an entry of the file as last read points at the value at path.
    bool UsesObjectSpace(const TarskCard::BlockPath& path) const;
    // Gives back the value of an entry that went, its file deleted or its block freed in the
    // free-space map; a refused write is made once more. CKR_DEVICE_ERROR while the card keeps the
    // space, CKR_DEVICE_REMOVED when it left first.
    CK_RV FreeDeletedValue(const TarskCard::BlockPath& path);
    // Removes entry and writes the file; a refused write puts it back at its index.
    CK_RV RemoveEntryAndUpdate(CEntry* entry);
    // The entry of the object's token reference, read afresh; null when there is none.
    CEntry* EntryOf(const CPkcs11Object* object);
    // The same, answering why there is none: CKR_DEVICE_ERROR when the file cannot be read,
    // CKR_OBJECT_HANDLE_INVALID when the card no longer lists the entry (another process deleted it).
    CK_RV FindEntryOf(const CPkcs11Object* object, CEntry*& entry);
    // entry points at path, whose value is on the card already: the entry is written, and the
    // object gets its token reference; a refused write gives the space back when it is unused.
    CK_RV AddEntryForValue(CPkcs11Object* object, CEntry* entry, const TarskCard::BlockPath& path);
    // A key's entry at keyRef; the object gets its token reference when it was written.
    CK_RV AddKeyEntry(CPkcs11Object* object, CEntry* entry, unsigned char keyRef);
    // Whether the file, read again from the card, has no entry with that key reference.
    bool KeyReferenceUnused(unsigned char keyRef);
    // The entry from the object, written; a write that fails leaves the entry as it was.
    CK_RV RewriteEntry(CPkcs11Object* object);
    // Puts entry back as it was before a change the card did not take (was, its encoding then),
    // under its handle: its object keeps it, and the next read pairs it with the card's again.
    void RestoreEntry(CEntry* entry, const CDerString& was);
    // The object's values into its entry (CEntry::CopyFrom), tried first on a copy of the entry: one
    // that could not be written leaves the entry as it was, so that a later read still pairs it
    // with the card's and the object keeps its entry.
    CK_RV CopyIntoEntry(CEntry& entry, const CPkcs11Object& object);
    // On cards that allocate keys the key first, through deleteKey (a failure keeps the entry,
    // unless the card says the key is gone already), then its entry. deleteKey is told
    // whether partner, the other key directory, still has an entry at its reference.
    CK_RV DeleteKeyEntry(CPkcs11Object* object, CEFDF* partner,
                         const std::function<bool(unsigned char, bool)>& deleteKey);
    // A new entry of kind E for this card, read from der.
    template <class E> CEntry* DecodedEntry(const CDerString& der) const
    {
        E* entry = new E(mCardObject, UserAuthId());
        entry->Decode(der);
        return entry;
    }
    // Whether an entry of the table names the same object: the same iD, key reference and value.
    bool HoldsSameObject(const CEntry& entry) const;
    static bool SameObject(const CEntry& a, const CEntry& b);
    // Whether the entries of this file name objects that a second entry of the same object can
    // replace (not the AODF's credentials), and entry names one (an iD or a value).
    bool NamesReplaceableObject(const CEntry& entry) const;
    // Whether entry holds all that makes an object of its kind (CEntry::IsWhole, and a data
    // object's value path).
    static bool IsWholeEntry(CEntry& entry);
    // Whether the elements of data from at on are whole entries (fillers between them) up to the
    // end marker or the end of data, at least one of them.
    bool EntriesRunToEnd(const CBinString& data, size_t at);
    // Whether data, walked from its start up to the end marker, meets an element of no entry's
    // kind, one that runs past it, or two entries joined.
    static bool ShowsCut(const CBinString& data);
    // The bytes of all entries; false when one of them cannot be written.
    bool EncodeEntries(CBinString& out) const;
    // Where the entries of bytes end: the offset of the end marker, or the length.
    static size_t EntriesEnd(const CBinString& bytes);
    // data[start, stop) in pieces of one command each; a refused piece puts what went out before it
    // back to the old bytes (as far as they are known) and answers the card's result.
    TarskCard::RV WritePieces(const CBinString& data, size_t start, size_t stop, const CBinString& old);
    // Where the element of bytes that holds offset at begins (its end marker's offset past them).
    static size_t ElementStart(const CBinString& bytes, size_t at);
    // bytes at offset in pieces of one command each, front to back or with the first piece last;
    // the first refusal ends it.
    TarskCard::RV WriteAt(size_t offset, const CBinString& bytes, bool firstPieceLast);
    enum class Staged
    {
        NotMade, // no room past the entries: nothing was written
        Refused, // the card still lists the old entries (mLastWrite says why)
        Untidy,  // the card lists the new entries, behind a filler
        Done
    };
    // Rewrites the file from the element at from on (an element boundary of the old bytes and of
    // data) so that a cut anywhere leaves each entry whole, old or new: the new entries go past the
    // old end marker first, one command puts a filler over the old ones up to them, and then they
    // go to their place.
    Staged RewriteStaged(const CBinString& data, size_t from, size_t oldEnd);
    // Whether the file has (or, grown, gets) the room RewriteStaged needs.
    bool RoomToStage(const CBinString& data, size_t from, size_t oldEnd);
    // Whether data is old with whole elements from from on taken out, as RemoveInPlace writes it.
    bool RemovableInPlace(const CBinString& old, const CBinString& data, size_t from, size_t oldEnd) const;
    // The same for the removal of whole elements from old where the file has no room for all the
    // new entries past its end: a filler takes the place of what goes, and the entries after it
    // move into it one by one, each shown in its new place before its old copy is covered (a read
    // past a filler skips the repeat, and one just as long as the hole is shown next to its old
    // copy, which a reader takes as one object); one that does not fit goes to the end of the list
    // first, so the order of the entries may change. Without room for that the new list stays behind the
    // filler (Untidy).
    Staged RemoveInPlace(const CBinString& old, const CBinString& data, size_t from, size_t oldEnd);
    // Whether data is old with the one element at from changed into a new entry of the same object,
    // and the file has (or, grown, gets) room past the old entries for the new one, so that
    // ReplaceInPlace can make it; grown and tidy get the bytes after its two steps.
    bool ReplaceableInPlace(const CBinString& old, const CBinString& data, size_t from, size_t oldEnd,
                            CBinString& grown, CBinString& tidy);
    // The same change where the file has no room to stage the entries after it: the new entry is
    // added after the others (a reader takes the later of two entries of one object), then the old
    // one is removed in place. The changed entry ends up last, so the answer is at best Untidy.
    Staged ReplaceInPlace(const CBinString& old, const CBinString& data, size_t from, size_t oldEnd);

    CP15Application* mApplication;
    Prynn23Card::CPrynn23Smartcard* mCardObject;
    const CEFAuthenticationObjectsDF* mAuthIdSource = nullptr;
    std::array<CEntry*, MaxEntries> mEntries{};
    unsigned mNumEntries = 0;
    bool mLoaded = false;
    uint64_t mReadInLock = 0;
    // The last read found more entries than the table holds.
    bool mOverflow = false;
    // The card lock for update in which the file was last read (0: outside one).
    unsigned long mCheckedScope = 0;
    // A read found the card's entries changed by someone else (see TakeChangedBehind).
    bool mChangedBehind = false;
    // The last read skipped what a cut write left.
    bool mHalfWritten = false;
    // Reads go to the end of the file, past any end marker.
    bool mReadWhole = false;
    // The card's answer to the last staged write that failed.
    TarskCard::RV mLastWrite = TarskCard::RV_OK;
    // The card answered that it has no such file (only read again after Invalidate, or inside a
    // lock for update).
    bool mAbsent = false;
    // Entries that a read found gone or changed: kept until the file object goes.
    std::vector<std::unique_ptr<CEntry>> mRetired;
};

class CEFPrivateKeysDF : public CEFDF
{
  public:
    // The PrKDF 4400 (block 16), or in its second form 8400 (block 0), which is only read.
    CEFPrivateKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card, bool second = false);
    CEntry* NewEntry(const CDerString& der) override;
    bool HasKeyReference(int32_t keyRef) const { return GetEntryByKeyRef(keyRef) != nullptr; }
    virtual int whatTypeAmI() { return 0; }

    // The private key's entry of a key pair to be generated. kid, when given, is the key reference
    // the public key's entry chose; else one is chosen (the card's, or the first free one from the
    // key file's DefaultKID over the profile's NumRsaKeys).
    CK_RV NewKeyForGenerating(bool user, CPkcs11Object* pub, CPkcs11Object* priv, unsigned char* kid);
    // An entry at a free key reference for a key an unwrap will bring.
    CK_RV NewKeyForUnwrap(CPkcs11Object* priv);
    // Unwraps the key onto the card (at the key's reference, or where the card puts it) and gives
    // the object the public parts read back.
    CK_RV UnwrapPrivateKey(CPkcs11Object* priv, const CBinString& wrapped);
    // Writes an RSA private key to the card, then its entry: at the reference of a public key of the
    // same modulus that has no private key yet, else at a free one.
    CK_RV ImportPrivateKey(CPkcs11Object* priv);
    CK_RV UpdateObject(CPkcs11Object* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
    // The key first, then the entry; a key the card no longer holds does not keep the entry.
    CK_RV DeleteObject(CPkcs11Object* object) override;
    // On a card that chooses key references: drops the entries of both key directories whose key the
    // card says it does not hold (what a deletion or generation cut short left), and a key pair the
    // card reserved there. The card may give such a reference to the next key, which they would name.
    CK_RV DropEntriesWithoutKey();
    // On a card that keeps key references fixed: drops the entries of both key directories at the
    // references whose key the key file says was never finished (a generation cut short), so that
    // the next generation takes the reference again.
    CK_RV DropEntriesOfUnfinishedKeys();
};

class CEFPublicKeysDF : public CEFDF
{
  public:
    CEFPublicKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card);
    CEntry* NewEntry(const CDerString& der) override;
    bool HasKeyReference(int32_t keyRef) const { return GetEntryByKeyRef(keyRef) != nullptr; }

    // The public key's entry of a key pair to be generated; kid, when given, gets its key reference.
    CK_RV NewKeyForGenerating(bool user, CPkcs11Object* pub, CPkcs11Object* priv, unsigned char* kid);
    // Writes an RSA public key to the card, then its entry.
    CK_RV ImportPublicKey(CPkcs11Object* pub);
    CK_RV UpdateObject(CPkcs11Object* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
    CK_RV DeleteObject(CPkcs11Object* object) override;
};

class CEFSecretKeysDF : public CEFDF
{
  public:
    CEFSecretKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card);
    CEntry* NewEntry(const CDerString& der) override;
    bool HasKeyReference(int32_t keyRef) const { return GetEntryByKeyRef(keyRef) != nullptr; }

    // All three: CKR_FUNCTION_NOT_SUPPORTED unless the card does raw DES.
    CK_RV ImportSecretKey(CPkcs11Object* key);
    CK_RV UpdateSecretKey(CPkcs11Object* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
    virtual CK_RV DeleteSecretKey(CPkcs11Object* object);
};

// X.509 certificates (30) and attribute certificates ([0] or [16], constructed or context-specific).
class CEFCertificatesDF : public CEFDF
{
  public:
    // The CDF 4404 (block 20), or in its second form 8404 (block 0), which is only read.
    CEFCertificatesDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card,
                      bool second = false);
    CEntry* NewEntry(const CDerString& der) override;

    // The certificate's value on the card first, then its entry.
    CK_RV NewObject(CPkcs11Object* object);
    CK_RV NewAttrCertObject(CPkcs11Object* object);
    // Rewrites the certificate's entry from the object (the value stays).
    CK_RV UpdateObject(CPkcs11Object* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

  private:
    CK_RV InstallCertificate(CPkcs11Object* object, CEntry* entry, const CBinString& value);
};

class CEFDataObjectsDF : public CEFDF
{
  public:
    CEFDataObjectsDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card);
    CEntry* NewEntry(const CDerString& der) override;
    // Some cards show data objects only after a login: those are read again every time.
    bool ReloadEntries() override;

    // The value on the card first, then the entry.
    CK_RV NewObject(CPkcs11Object* object);
    // The entry from the object; a new value (CKA_VALUE in the template) goes to the card first.
    CK_RV UpdateObject(CPkcs11Object* object, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
};

class CEFAuthenticationObjectsDF : public CEFDF
{
  public:
    CEFAuthenticationObjectsDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card);
    CEntry* NewEntry(const CDerString& der) override;
    // Credentials hold their entries by address: an entry read again as it was stays the same
    // object, and one the card no longer holds is kept aside, not deleted, while the file lives.
    bool ReloadEntries() override;

    // 04 01 82 until a user PIN is read.
    static CBinString DefaultUserAuthId();
    // The DER OCTET STRING of the user PIN's authId.
    const CBinString& GetUserAuthId() const { return mUserAuthId; }
    void SetUserAuthId(const CBinString& der) { mUserAuthId = der; }
    CAuthenticationObjectEntry* GetAuthenticationEntry(unsigned index) const;
    // The PIN, biometric template or authentication key of that key reference; null for none.
    CAuthenticationObjectEntry* GetCredentialEntry(unsigned char keyRef) const;

    // After a credential was set or changed: its entry takes the initialised flag and now as its
    // last change, and the file is written. CKR_DEVICE_ERROR when the file cannot be read,
    // CKR_TOKEN_WRITE_PROTECTED when no credential has that key reference, else the write's
    // result; a refused write leaves the entry as the card still holds it.
    CK_RV UpdateObject(unsigned char keyRef, bool initialized);

  private:
    CBinString mUserAuthId;
    std::vector<std::unique_ptr<CEntry>> mSetAside;
};
