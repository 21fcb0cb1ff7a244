// A credential as PKCS#11 applications see it: a session object of the vendor
// class CKO_AUTHENTICATION_OBJECT whose vendor attributes report the
// credential's state; its attribute storage reads them from the credential and
// turns writes into credential operations.
#pragma once

#include <atomic>

#include "CredentialAuthenticator.h"
#include "PapCredential.h"
#include "Pkcs11Object.h"

class CAuthentication : public CPkcs11Object
{
  public:
    // Number of attributes the object starts with (besides those of every object).
    static constexpr CK_ULONG InitialAttributes = 23;

    CAuthentication(unsigned long authType, unsigned long credentialId, unsigned long typeBits,
                    unsigned long maxTries, unsigned long minLength, unsigned long maxLength);
    ~CAuthentication() override;

    CK_RV SetAuthType(unsigned long type);
    CK_RV GetAuthType(unsigned long& type);
};

class CCredentialAttributeStorage : public CAttributeStorage
{
  public:
    // The authentication object an application selected; 0 for none.
    static std::atomic<CK_OBJECT_HANDLE> hSelected;

    CCredentialAttributeStorage(CPkcs11Object& object, CPapCredential* credential, bool exclusive,
                                TarskCard::CCredentialAuthenticator* authenticator);

    CK_RV StoreAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
    CK_RV LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;

  private:
    // Writes a value into the object; appended when absent only if append.
    void Put(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, bool append);
    CK_RV LoadOne(CK_ATTRIBUTE_TYPE type);

    bool mExclusive;
    TarskCard::CCredentialAuthenticator* mAuthenticator;
    CPapCredential* mCredential;
};

// The CK_DATE of a last-change text (characters 0-7: year, month, day); false
// when the text does not start with eight digits.
bool LastChangeToDate(const CBinString& text, CK_DATE& date);
