// The order's items as the entry lists of the PKCS #10 request builder: subject attributes and
// subject alternative names.
#pragma once

#include "CertificateRequest.h"
#include "DataRequestMessage.h"

#include <QList>

class PKCS10
{
  public:
    PKCS10() = default;
    // Items of the certificate sections that are no alternative names, type "DN" left out. An
    // item without an encoding is a UTF8String.
    certlib::RequestNameList MessageToRDN(QList<DataRequestMessage> items);
    // Items of the alternative-name section; each needs its encoding.
    certlib::RequestNameList MessageToSAN(QList<DataRequestMessage> items);
};
