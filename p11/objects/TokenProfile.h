// A card profile shown as a read-only object: CKA_LABEL is the profile's name,
// CKA_PROFILE_SCENARIOS its credential scenarios.
#pragma once

#include "Pkcs11Object.h"

#include "BinString.h"

class CTokenProfile : public CPkcs11Object
{
  public:
    // The card token passes the profile's Name and CredentialScenarios texts;
    // each counts up to its first zero byte.
    CTokenProfile(const CBinString& name, const CBinString& credentialScenarios);
};

// Keeps its own copy of the profile and shows it on every read; refuses writes.
class CTokenProfileAttributeStorage : public CAttributeStorage
{
  public:
    CTokenProfileAttributeStorage(CPkcs11Object& object, const CBinString& name,
                                  const CBinString& credentialScenarios);
    CK_RV StoreAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
    CK_RV LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;

  private:
    CBinString m_name;
    CBinString m_credentialScenarios;
};
