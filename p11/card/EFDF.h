// The six PKCS#15 directory files of the application (PrKDF, PuKDF, SKDF, CDF, DODF, AODF): each
// read once into a table of entries and written back whole, ended by one 00 byte, after every
// change. The table has room for MaxEntries entries; the directory file owns them.
#pragma once

#include <array>

#include "Entry.h"
#include "SmartcardFile.h"

class CP15Application;
class CAuthenticationObjectEntry;
class CEFAuthenticationObjectsDF;

class CEFDF : public TarskCard::CSmartcardFile
{
  public:
    static constexpr unsigned MaxEntries = 256;
    static constexpr unsigned long ReadBlockSize = 128;

    // The application is kept for its users; nothing here reaches into it.
    CEFDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card, unsigned short fid,
          unsigned char block);
    ~CEFDF() override;

    // True once the data read so far ends with the end marker (an identifier 00 or FF at an element
    // boundary): the rest of the file is padding.
    bool IgnoreRemainingData(const CBinString& dataSoFar) override;
    // Drops what was read: the next ReloadEntries reads the card again.
    void Invalidate() override;

    // The entry of this file's kind for one element; null when the element is not one.
    virtual CEntry* NewEntry(const CDerString& der) = 0;
    // Reads the file and makes its entries, unless read already and not invalidated since. False
    // when the file cannot be read, an entry cannot be made, or the table is full; the entries
    // made until then stay, and the next call reads again.
    virtual bool ReloadEntries();

    // Writes every entry in table order and the end marker.
    CK_RV UpdateEntries();
    // Writes bytes and the end marker from offset 0: CKR_OK, CKR_DEVICE_MEMORY when the data does
    // not fit, CKR_USER_NOT_LOGGED_IN when the card asks for a login, else CKR_DEVICE_ERROR. Only
    // the bytes that differ from the card's go out; an entry appended after the others goes so that
    // every prefix of the writes decodes; a refusal puts back what went out and drops the copy read.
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
    CP15Application* GetApplication() const { return mApplication; }
    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCardObject; }
    // Where new entries take their authId from: the application's AODF object. Without one they
    // get none.
    void SetUserAuthIdSource(const CEFAuthenticationObjectsDF* aodf) { mAuthIdSource = aodf; }

  protected:
    CBinString UserAuthId() const;
    // A new entry of kind E for this card, read from der.
    template <class E> CEntry* DecodedEntry(const CDerString& der) const
    {
        E* entry = new E(mCardObject, UserAuthId());
        entry->Decode(der);
        return entry;
    }
    // The bytes of all entries; false when one of them cannot be written.
    bool EncodeEntries(CBinString& out) const;
    // Where the entries of bytes end: the offset of the end marker, or the length.
    static size_t EntriesEnd(const CBinString& bytes);
    // data[start, stop) in pieces of one command each; a refused piece puts what went out before it
    // back to the old bytes (as far as they are known) and answers the card's result.
    TarskCard::RV WritePieces(const CBinString& data, size_t start, size_t stop, const CBinString& old);

    CP15Application* mApplication;
    Prynn23Card::CPrynn23Smartcard* mCardObject;
    const CEFAuthenticationObjectsDF* mAuthIdSource = nullptr;
    std::array<CEntry*, MaxEntries> mEntries{};
    unsigned mNumEntries = 0;
    bool mLoaded = false;
    // The last read found more entries than the table holds.
    bool mOverflow = false;
};

class CEFPrivateKeysDF : public CEFDF
{
  public:
    // The PrKDF 4400 (block 16), or in its second form 8400 (block 0), which is only read.
    CEFPrivateKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card, bool second = false);
    CEntry* NewEntry(const CDerString& der) override;
    bool HasKeyReference(int32_t keyRef) const { return GetEntryByKeyRef(keyRef) != nullptr; }
    virtual int whatTypeAmI() { return 0; }
};

class CEFPublicKeysDF : public CEFDF
{
  public:
    CEFPublicKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card);
    CEntry* NewEntry(const CDerString& der) override;
    bool HasKeyReference(int32_t keyRef) const { return GetEntryByKeyRef(keyRef) != nullptr; }
};

class CEFSecretKeysDF : public CEFDF
{
  public:
    CEFSecretKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card);
    CEntry* NewEntry(const CDerString& der) override;
    bool HasKeyReference(int32_t keyRef) const { return GetEntryByKeyRef(keyRef) != nullptr; }
};

// X.509 certificates (30) and attribute certificates ([0] or [16], constructed or context-specific).
class CEFCertificatesDF : public CEFDF
{
  public:
    // The CDF 4404 (block 20), or in its second form 8404 (block 0), which is only read.
    CEFCertificatesDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card,
                      bool second = false);
    CEntry* NewEntry(const CDerString& der) override;
};

class CEFDataObjectsDF : public CEFDF
{
  public:
    CEFDataObjectsDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card);
    CEntry* NewEntry(const CDerString& der) override;
    // Some cards show data objects only after a login: those are read again every time.
    bool ReloadEntries() override;
};

class CEFAuthenticationObjectsDF : public CEFDF
{
  public:
    CEFAuthenticationObjectsDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card);
    CEntry* NewEntry(const CDerString& der) override;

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
};
