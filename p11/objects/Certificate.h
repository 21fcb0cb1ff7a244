// Certificate objects: the base of both kinds, X.509 public-key certificates
// and X.509 attribute certificates. The vendor classes of the logon
// certificate and of digital IDs are X.509 certificates with another class.
#pragma once

#include "Pkcs11Object.h"

class Dunvale_CCertificate : public CPkcs11Object
{
  public:
    Dunvale_CCertificate(CK_SESSION_HANDLE owningSession, CK_CERTIFICATE_TYPE certificateType);
};

class Dunvale_CX509Certificate : public Dunvale_CCertificate
{
  public:
    explicit Dunvale_CX509Certificate(CK_SESSION_HANDLE owningSession);

    // Only a vendor class replaces the stored one.
    void OverrideObjectClass(CK_OBJECT_CLASS objectClass) { SetObjectClass(objectClass); }
};

class Dunvale_CX509AttributeCertificate : public Dunvale_CCertificate
{
  public:
    explicit Dunvale_CX509AttributeCertificate(CK_SESSION_HANDLE owningSession);
};
