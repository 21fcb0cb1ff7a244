// The PKCS#15 application on one card: the DF selected by A0 00 00 00 63 "PKCS-15" and its files
// at fixed identifiers. The ODF is never parsed: every file is addressed by its identifier and
// block number, so cards written by other software are readable only when they use the same.
// The application owns the free-space map and the six directory files, which the card
// invalidates together when the card in the reader changes.
#pragma once

#include <cstdint>
#include <vector>

#include "BinString.h"
#include "P15Layout.h"
#include "SmartcardApplication.h"
#include "TransportRetVal.h"
#include "pkcs11.h"

namespace Prynn23Card
{
class CPrynn23Smartcard;
}
namespace TarskCard
{
class CCredentialAuthenticator;
}

class CEFDF;
class CEFUnusedSpace;
class CEFPrivateKeysDF;
class CEFPublicKeysDF;
class CEFSecretKeysDF;
class CEFCertificatesDF;
class CEFDataObjectsDF;
class CEFAuthenticationObjectsDF;
class CAuthenticationObjectEntry;

class CP15Application : public TarskCard::CSmartcardApplication
{
  public:
    // The file set: identifier and block number of each file the library knows.
    struct FileId
    {
        unsigned short fid;
        unsigned char block;
    };
    static constexpr FileId ODF{0x5031, 1};
    static constexpr FileId TokenInfo{0x5032, 2};
    static constexpr FileId UnusedSpace{0x5033, 3};
    static constexpr FileId PublicObjects{0x4300, 4};
    static constexpr FileId PrivateObjects{0x4301, 5};
    static constexpr FileId MultiFactorInfo{0xAE0A, 10};
    static constexpr FileId AuthObjectPolicy{0xAE0B, 11};
    static constexpr FileId PrKDF{0x4400, 16};
    static constexpr FileId PuKDF{0x4401, 17};
    static constexpr FileId SKDF{0x4403, 19};
    static constexpr FileId CDF{0x4404, 20};
    static constexpr FileId DODF{0x4407, 23};
    static constexpr FileId AODF{0x4408, 24};
    static constexpr FileId SecondPrKDF{0x8400, 0};
    static constexpr FileId SecondCDF{0x8404, 0};
    static constexpr FileId PublicKeyFile{0x4601, 25};
    static constexpr FileId CertificateSpace{0x4604, 28};
    static constexpr FileId DataObjectSpace{0x4607, 31};

    static constexpr size_t AIDLength = 12;
    static const unsigned char AID[AIDLength];
    static CBinString GetAID();

    // Which object space a new value goes to.
    enum EObjectValue
    {
        CertificateValue, // certificates and attribute certificates
        DataObjectValue
    };

    explicit CP15Application(Prynn23Card::CPrynn23Smartcard* card);
    ~CP15Application() override;

    // The card's profile through the layout; false when the card's model is not known or the card
    // cannot complete it.
    bool LoadStructure();
    // The user PIN's authentication identifier as the AODF read it (04 01 82 until then).
    CBinString GetUserAuthId() const;

    // Makes the application the card's application: SelectAID with the AID, or only the file fid
    // when that can be selected (fid 0: always by AID).
    TarskCard::RV SelectApplication(unsigned short fid = ODF.fid);

    // Reads a directory file under a card lock of its own; a file read already and not
    // invalidated since costs nothing on the card, not even the lock (except a DODF on a card that
    // shows data objects only after a login). False when the lock is
    // not obtained or the file cannot be read.
    bool LoadDirectory(CEFDF* directory, TarskCard::CCredentialAuthenticator* authenticator = nullptr,
                       bool wait = true);
    // The bytes of path (ids, block, offset, length) under a card lock of its own.
    bool ReadValue(const TarskCard::BlockPath& path, CBinString& value,
                   TarskCard::CCredentialAuthenticator* authenticator = nullptr, bool wait = true);

    // Where a new object value of size bytes goes: the 46xx space of its kind when the free-space
    // map has it, else 4301 for a private and 4300 for a public value when the map has that; the
    // map then hands out the offset. False when no file is known or none has room. Changes the
    // map in memory only.
    bool AllocateObjectValue(EObjectValue kind, bool isPrivate, unsigned long size,
                             TarskCard::BlockPath& path);

    // Lays out or re-initialises the card's PKCS#15 structure under the SO PIN from the card's
    // profile and writes its files (the 32-byte label goes into the TokenInfo). A failed SO PIN
    // answers its PIN result with the card as it was; a failure after the layout step leaves a
    // partly written structure that the next formatting replaces.
    CK_RV Format(TarskCard::CCredentialAuthenticator* authenticator, const CK_UTF8CHAR* soPin,
                 CK_ULONG soPinLength, const CK_UTF8CHAR* label32);

    // The last file identifier of every path the directories hold: no new object file may take
    // one. False when one of them cannot be read or reads as a cut write left it (fids then holds
    // what the others name).
    bool NamedObjectFiles(std::vector<unsigned short>& fids);
    // On a card that makes a file per object, deletes the object files a creation cut before its
    // entry left behind. False when that is not known to be done (kept for the next write).
    bool RemoveObjectFilesWithoutEntry();
    // Adds the files the entries of directory name; false when it reads as a cut write left it.
    static bool AddNamedFiles(const CEFDF& directory, std::vector<unsigned short>& fids);

    // The card-layer result of a file write as the token answers it.
    static CK_RV ConvertWriteResult(TarskCard::RV rv);
    // Whether the text holds only what a GeneralizedTime may (digits, '.', ',', '+', '-', 'Z'):
    // free card text never passes for a date.
    static bool HasOnlyTimeCharacters(const CBinString& text);

    // The token's change stamp: the last change of the SO PIN's AODF entry, which every write this
    // library makes to a directory or an object's value moves (StampChange) to a text of its own
    // (the time with six random digits as its fraction). Read afresh from the card inside the
    // caller's lock; empty when the card keeps no date (none, a transport date, no time text): then
    // nothing may be taken as unchanged. Any date serves to see writes of this library within one
    // insertion of the card; only a stamp of its own (IsOwnStamp) tells one card's contents from
    // another's across runs, since other software may leave the date as it was. Within one card lock
    // the AODF is read once: no other process writes while it is held, and this library's writes go
    // into the copy held.
    CBinString ReadChangeStamp();
    // The stamp of the AODF as last read, without reading the card; empty when none is read.
    CBinString HeldChangeStamp() const;
    static bool IsOwnStamp(const CBinString& stamp);
    // Inside a card lock for update, once per lock, right before its first write: the SO PIN's entry
    // takes a stamp of this library and the AODF is written. The card is held until the lock ends, so
    // no other process sees the stamp before the rest of the lock's writes. A transport PIN keeps its date
    // (it says the PIN must change), so such a card has no stamp. When the card shows a stamp and the
    // new one cannot be written, the caller must not write either (others would keep showing what the
    // card no longer holds): the result is the stamp write's, and the lock's next write tries again.
    CK_RV StampChange();
    // The stamp this library wrote last, and the one its run of writes replaced: a reader that knew
    // the one replaced knows every change up to the one written (its own writes).
    const CBinString& StampReplaced() const { return mStampReplaced; }
    const CBinString& StampWritten() const { return mStampWritten; }

    Prynn23Card::CPrynn23Smartcard* GetSmartcard() const { return mSmartcard; }
    CP15Layout& GetLayout() { return mLayout; }
    const unsigned char* GetCardProfileInfo() const { return mCardProfileInfo; }

    CEFUnusedSpace* GetUnusedSpace() const { return mUnusedSpace; }
    CEFPrivateKeysDF* GetPrivateKeysDF() const { return mPrKDF; }
    CEFPublicKeysDF* GetPublicKeysDF() const { return mPuKDF; }
    CEFSecretKeysDF* GetSecretKeysDF() const { return mSKDF; }
    CEFCertificatesDF* GetCertificatesDF() const { return mCDF; }
    CEFDataObjectsDF* GetDataObjectsDF() const { return mDODF; }
    CEFAuthenticationObjectsDF* GetAuthenticationObjectsDF() const { return mAODF; }

  private:
    bool ReadsAgainEveryTime(CEFDF* directory) const;
    // The AODF entry that carries the stamp: the first SO PIN; null when none is read.
    CAuthenticationObjectEntry* StampEntry() const;
    // Whether a stamp written to the AODF reaches the card: one kept by the card's issuer keeps the
    // issuer's date, which then says nothing of what others wrote.
    bool StampCanMove() const;
    CK_RV WriteStamp();

    Prynn23Card::CPrynn23Smartcard* mSmartcard;
    CP15Layout mLayout;
    unsigned char mCardProfileInfo[13];
    CEFUnusedSpace* mUnusedSpace;
    CEFPrivateKeysDF* mPrKDF;
    CEFPublicKeysDF* mPuKDF;
    CEFSecretKeysDF* mSKDF;
    CEFCertificatesDF* mCDF;
    CEFDataObjectsDF* mDODF;
    CEFAuthenticationObjectsDF* mAODF;
    // The lock for update in which the stamp was written last (0: none yet).
    unsigned long mStampedScope = 0;
    // The card lock in which the AODF was last read afresh (the card's LockSerial).
    uint64_t mStampReadLock = 0;
    CBinString mStampReplaced;
    CBinString mStampWritten;
};
