// A data object (CKO_DATA): application, object identifier and value.
#pragma once

#include "Pkcs11Object.h"

class CData : public CPkcs11Object
{
  public:
    explicit CData(CK_SESSION_HANDLE owningSession);

    // A non-empty CKA_OBJECT_ID must be one whole DER OBJECT IDENTIFIER.
    bool IsAttributeValid(const CK_ATTRIBUTE& attribute) const override;
};
