// Entry fields and PKCS#11 attributes: the conversions between attribute values
// and bytes, and the object values the entries point at (a data object's value,
// a certificate or attribute certificate read from its object file). The
// mapping of each entry kind, CopyTo and CopyFrom, is in EntryAttributes.cpp
// beside these.
#pragma once

#include "BinString.h"
#include "BlockPath.h"
#include "DerString.h"
#include "SmartcardFile.h"
#include "pkcs11.h"

class CPkcs11Object;
class CEFUnusedSpace;
class CP15Application;

namespace TarskCard
{
class CSmartcard;
}

// True when the value is exactly one non-zero byte; def when there is no value or
// it has another length.
bool CkaToBool(const CK_ATTRIBUTE& attribute, bool def);
// The value's bytes; def when there is no value, the length is 0 or unavailable.
CBinString CkaToBin(const CK_ATTRIBUTE& attribute, const CBinString& def);
// Point the attribute at the bytes (kept by the caller); empty: no value, length 0.
void BinToCkaRef(const CBinString& bytes, CK_ATTRIBUTE& attribute);
// Point the attribute at the content of the DER element; empty: no value, length 0.
void DerToCkaRef(const CDerString& der, CK_ATTRIBUTE& attribute);
// A one-byte CK_TRUE or CK_FALSE (static storage).
void BoolToCkaRef(bool value, CK_ATTRIBUTE& attribute);
// Both as unsigned big-endian numbers: equal lengths compare byte for byte; else
// the leading 00 bytes of both are skipped and the rests must be the same.
bool EqualAsUnsignedNumbers(const CBinString& a, const CBinString& b);

// A data object's value.
class CDataObject
{
  public:
    static constexpr unsigned short PublicObjectsFid = 0x4300;
    static constexpr unsigned short PrivateObjectsFid = 0x4301;
    static constexpr unsigned short DataObjectsFid = 0x4607;
    static constexpr unsigned char PublicObjectsBlock = 4;
    static constexpr unsigned char PrivateObjectsBlock = 5;
    static constexpr unsigned char DataObjectsBlock = 31;

    CK_RV CopyFrom(const CPkcs11Object& object);
    CK_RV CopyTo(CPkcs11Object& object) const;
    const CBinString& Encode() const { return mValue; }
    void SetValue(const CBinString& value) { mValue = value; }

    // CKR_OK; CKR_USER_NOT_LOGGED_IN when the card wants a PIN first; else CKR_DEVICE_ERROR.
    CK_RV UpdateBinary(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path, bool selected) const;
    // The value at path; CKR_DEVICE_ERROR when it is shorter than the path says or, where the value
    // has a file of its own (ownFile), than that file.
    CK_RV ReadBinary(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path, bool ownFile = false);

    // Places a new value of size bytes: in the data-object file when the map knows it,
    // else in the private or public object file; false when the map knows neither or
    // has no room. path gets the file, its block number and the value's place.
    static bool AllocateNewDataObject(CEFUnusedSpace& unusedSpace, bool isPrivate, uint64_t size,
                                      TarskCard::BlockPath& path);

    // Puts the value on the card at a place of its own, which path gets: a block of an object file
    // (the free-space map written after the value) or, on cards without the map, a file of its own.
    CK_RV InstallNewDataObject(CP15Application& application, bool isPrivate,
                               TarskCard::BlockPath& path) const;
    // The value in place of the one at old, always at a new place (path): the old one is left whole
    // for the caller to give back once nothing points at it.
    CK_RV UpdateDataObject(CP15Application& application, bool isPrivate, const TarskCard::BlockPath& old,
                           TarskCard::BlockPath& path) const;

  private:
    CBinString mValue;
};

// A certificate at an entry's path, read in blocks of one READ BINARY each
// (CDefaultCommands::ReadChunkSize); a partial load stops once the serial number
// and the issuer are read, a full one once the certificate is whole.
class CCertFile : public TarskCard::CSmartcardFile
{
  public:
    static constexpr unsigned long BlockSize = 254;

    CCertFile(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path);

    // partial: drop what was read before and read up to the issuer. False when the card gave nothing.
    bool LoadCertificate(bool partial);
    bool IgnoreRemainingData(const CBinString& data) override;
    // Sets, in this order, those asked for: CKA_VALUE, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER.
    CK_RV CopyTo(CPkcs11Object& object, bool subject, bool value, bool issuer, bool serial) const;
    CK_RV CopyFrom(const CPkcs11Object& object);
    // Puts a certificate (X.509 or attribute) on the card as InstallNewDataObject does; card results
    // through ConvertSmartcardRV.
    static CK_RV InstallNewCert(CP15Application& application, const CBinString& value, bool isPrivate,
                                TarskCard::BlockPath& path);
    // A login missing: CKR_USER_NOT_LOGGED_IN; no room: CKR_DEVICE_MEMORY; else CKR_DEVICE_ERROR.
    static CK_RV ConvertSmartcardRV(TarskCard::RV rv);

    const CBinString& GetCertificate() const { return mCertificate; }
    bool IsPartial() const { return mPartial; }

  protected:
    CCertFile(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path, unsigned long blockSize);

    uint64_t mOffset;
    uint64_t mLength;
    CBinString mCertificate;
    bool mPartial;
};

// An attribute certificate, read in one piece.
class CAttrCertFile : public CCertFile
{
  public:
    CAttrCertFile(TarskCard::CSmartcard* card, const TarskCard::BlockPath& path);
};
