// An entry of the AODF: a PIN, biometric template, authentication key or external authentication
// object, decoded into the pkcs15 schema and written back from it. The credential layer asks it
// which role the credential plays (SO, user, signer or false PIN) and how its PIN is formed.
#pragma once

#include "Entry.h"
#include "schemas/Pkcs15.h"

class CEFAuthenticationObjectsDF;

class CAuthenticationObjectEntry : public CEntry
{
  public:
    enum EKind
    {
        None,
        Pin,
        BiometricTemplate,
        AuthKey,
        External
    };

    // aodf: the directory file whose user authentication identifier a user PIN sets (may be null).
    CAuthenticationObjectEntry(Prynn23Card::CPrynn23Smartcard* card, const CBinString& authId,
                               CEFAuthenticationObjectsDF* aodf);

    // False when der is no authentication object, or is an authentication key without a key id.
    bool Decode(const CDerString& der);
    // The whole object with its current values; empty when it cannot be written.
    CDerString Encode() override;
    CK_RV CopyFrom(const CPkcs11Object&) override { return CKR_OK; }
    CK_RV CopyTo(CPkcs11Object&) override { return CKR_OK; }
    int whatTypeAmI() override { return TypeAuthenticationObject; }

    EKind GetKind() const { return mKind; }
    bool IsPin() const { return mKind == Pin; }
    bool IsBiometricTemplate() const { return mKind == BiometricTemplate; }
    bool IsAuthKey() const { return mKind == AuthKey; }
    // A PIN flagged soPin or unblockingPin, or the SO's challenge-response key.
    bool IsSoPin() const;
    bool IsUserPin() const;
    bool IsSignerPin() const;
    // The challenge-response keys stand in for a PIN without being one.
    bool IsAFalsePin() const;
    bool IsChangeDisabled() const;
    bool IsInitialized() const;
    void SetInitialized(bool initialized);
    unsigned MinPinLen() const;
    unsigned MaxPinLen() const;
    // Still holding the date the card was issued with: its holder has not changed it yet.
    bool HasTransportPin() const;
    // lastPinChange of a PIN, lastChange of a biometric template, else empty.
    CBinString GetLastChange() const;
    // The same texts, an empty one removing it; an authentication key keeps none.
    void SetLastChange(const CBinString& generalizedTime);
    // Records on the card that the credential of keyRef was set (see the AODF's UpdateObject).
    CK_RV UpdateEntry(unsigned char keyRef, bool initialized);

    unsigned char GetStoredLength() const { return mStoredLength; }
    unsigned char GetPadChar() const { return mPadChar; }
    // The decoded object: changes (dates, PIN lengths) are made here and written by Encode.
    asn1::pkcs15::AuthenticationType& GetAuthenticationObject() { return mObject; }
    const asn1::pkcs15::AuthenticationType& GetAuthenticationObject() const { return mObject; }

  private:
    const asn1::pkcs15::CommonObjectAttributes* Common() const;

    asn1::pkcs15::AuthenticationType mObject;
    EKind mKind = None;
    unsigned char mStoredLength = 8;
    unsigned char mPadChar = 0;
    CEFAuthenticationObjectsDF* mAodf;
};
