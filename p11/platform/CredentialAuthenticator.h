// What the card lock calls to authenticate a credential again by its key
// reference (the credential manager implements it).
#pragma once

#include "TransportRetVal.h"

namespace TarskCard
{
class CCredentialAuthenticator
{
  public:
    // With no PIN bytes the credential is entered by its own means (a PIN pad).
    virtual RV AuthenticateCredential(unsigned char keyRef, unsigned long length, const void* pin) = 0;
    virtual ~CCredentialAuthenticator() = default;
};
} // namespace TarskCard
