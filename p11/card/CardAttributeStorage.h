// Where the card token's objects keep their values: on the card. Reading
// needs nothing (the object's own values are current); writing goes back
// into the object's directory entry.
#pragma once

#include "Pkcs11Object.h"

class CP15Application;
namespace TarskCard
{
class CCredentialAuthenticator;
}

class CCardAttributeStorage : public CAttributeStorage
{
  public:
    CCardAttributeStorage(CPkcs11Object& object, bool exclusive,
                          TarskCard::CCredentialAuthenticator* authenticator, CP15Application* application)
        : CAttributeStorage(object), m_exclusive(exclusive), m_authenticator(authenticator),
          m_application(application)
    {
    }

    CK_RV LoadAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override { return CKR_OK; }
    // An object that is not on the card keeps its change in memory. For one
    // on the card the directory entry is not rewritten yet, so the change is
    // refused rather than kept in memory and lost with the next load.
    CK_RV StoreAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override
    {
        return Object().IsStoredOnToken() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_OK;
    }

    bool IsExclusive() const { return m_exclusive; }
    TarskCard::CCredentialAuthenticator* GetAuthenticator() const { return m_authenticator; }
    CP15Application* GetApplication() const { return m_application; }

  private:
    bool m_exclusive;
    TarskCard::CCredentialAuthenticator* m_authenticator;
    CP15Application* m_application;
};
