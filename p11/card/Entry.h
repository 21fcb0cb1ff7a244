// Entries of the PKCS#15 directory files: one object per PKCS#15 object on the card, read from
// and written back to its directory file as one DER element. Key, certificate and data-object
// entries keep their DER fields as whole elements, picked out with the P15 slice paths;
// authentication objects are in AuthenticationObjectEntry.h.
#pragma once

#include <cstdint>

#include "BlockPath.h"
#include "DerString.h"
#include "pkcs11.h"

class CPkcs11Object;

namespace Prynn23Card
{
class CPrynn23Smartcard;
}

class CEntry
{
  public:
    // whatTypeAmI() of each kind.
    enum
    {
        TypeCert = 0,
        TypeAttrCert = 1,
        TypePrivateKey = 6,
        TypePublicKey = 7,
        TypeSecretKey = 8,
        TypeDataObject = 9,
        TypeAuthenticationObject = 10
    };

    // authId: the application's user authentication identifier, until Decode finds the entry's own.
    CEntry(Prynn23Card::CPrynn23Smartcard* card, const CBinString& authId);
    virtual ~CEntry();
    CEntry(const CEntry&) = delete;
    CEntry& operator=(const CEntry&) = delete;

    // The private bit of the flags (0x80 of a one-byte flags BIT STRING).
    virtual bool IsPrivate();
    // The whole entry as written into the directory file; empty when it cannot be written.
    virtual CDerString Encode() = 0;
    // The entry's fields to and from the PKCS#11 object's attributes (EntryAttributes.cpp); an
    // entry kind without a mapping answers CKR_FUNCTION_NOT_SUPPORTED. CopyFrom answers
    // CKR_ATTRIBUTE_VALUE_INVALID when a value is too long for its DER element: the entry cannot be
    // written (and is to be read again or dropped).
    virtual CK_RV CopyFrom(const CPkcs11Object& object);
    virtual CK_RV CopyTo(CPkcs11Object& object);
    virtual int whatTypeAmI() = 0;
    // Whether the element read held what makes an entry of its kind (a key's iD and usage, a
    // certificate's iD and value path): past the cut of a directory write cut between its pieces,
    // one that does not is no object.
    virtual bool IsWhole() const { return true; }

    bool IsModifiable() const;

    // Unique in the process, never 0.
    uint32_t GetHandle() const { return mHandle; }
    // An entry read again from the card takes the handle of the same entry read before.
    void SetHandle(uint32_t handle) { mHandle = handle; }
    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }

    // Label text (the UTF8String's content); flags, authId and iD as whole DER elements.
    const CBinString& GetLabel() const { return mLabel; }
    void SetLabel(const CBinString& label) { mLabel = label; }
    const CDerString& GetFlags() const { return mFlags; }
    void SetFlags(const CDerString& flags) { mFlags = flags; }
    const CDerString& GetAuthId() const { return mAuthId; }
    void SetAuthId(const CDerString& authId) { mAuthId = authId; }
    const CDerString& GetID() const { return mID; }
    void SetID(const CDerString& id) { mID = id; }
    int32_t GetKeyReference() const { return mKeyReference; }
    void SetKeyReference(int32_t keyReference) { mKeyReference = keyReference; }
    // FIDs, offset (the PKCS#15 index) and length; offset and length are -1 when absent.
    const TarskCard::BlockPath& GetPath() const { return mPath; }
    void SetPath(const TarskCard::BlockPath& path) { mPath = path; }

  protected:
    // CKR_OK when the entry encodes, else CKR_ATTRIBUTE_VALUE_INVALID: what every CopyFrom answers.
    CK_RV Encodable();
    // The common attributes of every kind but the authentication object:
    // SEQUENCE { UTF8String label, flags, authId }.
    CDerString EncodeCommon() const;
    // Reads label, flags and authId with the three paths of the entry's kind.
    void DecodeCommon(const CDerIterator& der, const char* label, const char* flags, const char* authId);
    // The Path element into mPath; nothing when it is absent.
    void DecodePath(const CDerString& pathDer);
    CDerString EncodePath() const;

    Prynn23Card::CPrynn23Smartcard* mCard;
    uint32_t mHandle;
    CBinString mLabel;
    CDerString mFlags;
    CDerString mAuthId;
    CDerString mID;
    int32_t mKeyReference;
    TarskCard::BlockPath mPath;
};

// Fields and layout shared by private and public RSA key entries.
class CKeyEntry : public CEntry
{
  public:
    using CEntry::CEntry;

    const CDerString& GetUsage() const { return mUsage; }
    void SetUsage(const CDerString& usage) { mUsage = usage; }
    const CDerString& GetAccessFlags() const { return mAccessFlags; }
    void SetAccessFlags(const CDerString& accessFlags) { mAccessFlags = accessFlags; }
    const CDerString& GetSubjectName() const { return mSubjectName; }
    void SetSubjectName(const CDerString& subjectName) { mSubjectName = subjectName; }
    const CDerString& GetModulusLength() const { return mModulusLength; }
    void SetModulusLength(const CDerString& modulusLength) { mModulusLength = modulusLength; }
    bool IsWhole() const override { return mID.Length() != 0 && mUsage.Length() != 0; }

  protected:
    // The fields both kinds read with the same paths (the RSA layout).
    void DecodeKey(const CDerIterator& der);
    // SEQUENCE { common, SEQUENCE { iD, usage, accessFlags, INTEGER key reference },
    // [0] SEQUENCE { subjectName }, [1] SEQUENCE { path, modulusLength } }; native is never written.
    CDerString EncodeKey(const CDerString& path) const;

    CDerString mUsage;
    CDerString mAccessFlags;
    CDerString mSubjectName;
    CDerString mModulusLength;
};

// A private RSA key: named on the card by its key reference; its value path is written empty.
class CPrKEntry : public CKeyEntry
{
  public:
    using CKeyEntry::CKeyEntry;
    void Decode(const CDerString& der);
    CDerString Encode() override;
    CK_RV CopyFrom(const CPkcs11Object& object) override;
    CK_RV CopyTo(CPkcs11Object& object) override;
    int whatTypeAmI() override { return TypePrivateKey; }
};

// A public RSA key, its value in a file of the card.
class CPuKEntry : public CKeyEntry
{
  public:
    using CKeyEntry::CKeyEntry;
    void Decode(const CDerString& der);
    CDerString Encode() override;
    CK_RV CopyFrom(const CPkcs11Object& object) override;
    CK_RV CopyTo(CPkcs11Object& object) override;
    int whatTypeAmI() override { return TypePublicKey; }
};

class CSKEntry : public CEntry
{
  public:
    using CEntry::CEntry;
    void Decode(const CDerString& der);
    // An entry of a kind this library does not write (otherKey and beyond) goes back to the card
    // as it was read; every other kind is written from its fields.
    CDerString Encode() override;
    CK_RV CopyFrom(const CPkcs11Object& object) override;
    CK_RV CopyTo(CPkcs11Object& object) override;
    int whatTypeAmI() override { return TypeSecretKey; }

    const CDerString& GetUsage() const { return mUsage; }
    void SetUsage(const CDerString& usage) { mUsage = usage; }
    const CDerString& GetAccessFlags() const { return mAccessFlags; }
    void SetAccessFlags(const CDerString& accessFlags) { mAccessFlags = accessFlags; }
    const CDerString& GetKeyLen() const { return mKeyLen; }
    void SetKeyLen(const CDerString& keyLen) { mKeyLen = keyLen; }
    // A P15::ESecretKeyTypeChoice number.
    int GetKind() const { return mKind; }
    void SetKind(int kind);

  private:
    CDerString mUsage;
    CDerString mAccessFlags;
    CDerString mKeyLen;
    int mKind = 0;
    CDerString mOriginal;
};

class CCertEntry : public CEntry
{
  public:
    using CEntry::CEntry;
    void Decode(const CDerString& der);
    CDerString Encode() override;
    CK_RV CopyFrom(const CPkcs11Object& object) override;
    CK_RV CopyTo(CPkcs11Object& object) override;
    int whatTypeAmI() override { return TypeCert; }
    bool IsWhole() const override { return mID.Length() != 0 && mPath.count != 0; }
    // False whenever the card marks its public certificates private.
    bool IsPrivate() override;

    const CDerString& GetAuthority() const { return mAuthority; }
    void SetAuthority(const CDerString& authority) { mAuthority = authority; }
    const CDerString& GetSubject() const { return mSubject; }
    void SetSubject(const CDerString& subject) { mSubject = subject; }
    const CDerString& GetIssuer() const { return mIssuer; }
    void SetIssuer(const CDerString& issuer) { mIssuer = issuer; }
    const CDerString& GetSerialNumber() const { return mSerialNumber; }
    void SetSerialNumber(const CDerString& serialNumber) { mSerialNumber = serialNumber; }
    bool mSubjectPresent = true;
    bool mIssuerPresent = false;
    bool mSerialPresent = false;

  private:
    CDerString mAuthority;
    CDerString mSubject;
    CDerString mIssuer;
    CDerString mSerialNumber;
};

class CAttrCertEntry : public CEntry
{
  public:
    using CEntry::CEntry;
    void Decode(const CDerString& der);
    CDerString Encode() override;
    CK_RV CopyFrom(const CPkcs11Object& object) override;
    CK_RV CopyTo(CPkcs11Object& object) override;
    int whatTypeAmI() override { return TypeAttrCert; }
    bool IsWhole() const override { return mID.Length() != 0 && mPath.count != 0; }
    bool IsPrivate() override;

    const CDerString& GetAuthority() const { return mAuthority; }
    void SetAuthority(const CDerString& authority) { mAuthority = authority; }
    const CDerString& GetOwner() const { return mOwner; }
    void SetOwner(const CDerString& owner) { mOwner = owner; }
    const CDerString& GetIssuer() const { return mIssuer; }
    void SetIssuer(const CDerString& issuer) { mIssuer = issuer; }
    const CDerString& GetSerialNumber() const { return mSerialNumber; }
    void SetSerialNumber(const CDerString& serialNumber) { mSerialNumber = serialNumber; }
    // The contents of the [0] element, without its identifier and length.
    const CBinString& GetAttrTypes() const { return mAttrTypes; }
    void SetAttrTypes(const CBinString& attrTypes) { mAttrTypes = attrTypes; }
    bool mOwnerPresent = false;
    bool mIssuerPresent = true;
    bool mSerialPresent = true;
    bool mAttrTypesPresent = true;

  private:
    CDerString mAuthority;
    CDerString mOwner;
    CDerString mIssuer;
    CDerString mSerialNumber;
    CBinString mAttrTypes;
};

class CDataObjectEntry : public CEntry
{
  public:
    using CEntry::CEntry;
    void Decode(const CDerString& der);
    CDerString Encode() override;
    CK_RV CopyFrom(const CPkcs11Object& object) override;
    CK_RV CopyTo(CPkcs11Object& object) override;
    int whatTypeAmI() override { return TypeDataObject; }

    const CDerString& GetApplicationName() const { return mApplicationName; }
    void SetApplicationName(const CDerString& name) { mApplicationName = name; }
    const CDerString& GetApplicationOID() const { return mApplicationOID; }
    void SetApplicationOID(const CDerString& oid) { mApplicationOID = oid; }

  private:
    CDerString mApplicationName;
    CDerString mApplicationOID;
};
