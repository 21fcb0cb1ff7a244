// Where the card token's objects keep their values: on the card. Reading
// needs nothing (the object's own values are current); writing goes back
// into the object's directory entry under a lock for update.
#pragma once

#include "Pkcs11Object.h"

#include <functional>

class CP15Application;
class CToken;
namespace TarskCard
{
class CCredentialAuthenticator;
}

class CCardAttributeStorage : public CAttributeStorage
{
  public:
    // The token answers whether its user is logged in; it outlives its objects.
    CCardAttributeStorage(CPkcs11Object& object, bool exclusive,
                          TarskCard::CCredentialAuthenticator* authenticator, CP15Application* application,
                          CToken* token = nullptr)
        : CAttributeStorage(object), m_exclusive(exclusive), m_authenticator(authenticator),
          m_application(application), m_token(token)
    {
    }

    // A value the card would not give when the object was loaded is read again when a
    // template names it; until it reads, the card's failure is the answer, never an empty value.
    CK_RV LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
    using ValueReader = std::function<CK_RV(CPkcs11Object&)>;
    void SetValueReader(ValueReader reader) { m_valueReader = std::move(reader); }
    // An object that is not on the card keeps its change in memory. One on the
    // card has its directory entry rewritten; a private one only for a
    // logged-in user.
    CK_RV StoreAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;

    bool IsExclusive() const { return m_exclusive; }
    TarskCard::CCredentialAuthenticator* GetAuthenticator() const { return m_authenticator; }
    CP15Application* GetApplication() const { return m_application; }

  private:
    bool m_exclusive;
    TarskCard::CCredentialAuthenticator* m_authenticator;
    CP15Application* m_application;
    CToken* m_token;
    ValueReader m_valueReader;
};
