/*
 * Gives certificate objects their starting attributes in two layers: the base constructor sets the
 * certificate type and CKA_TRUSTED, then the constructor of each kind adds its own attributes with
 * empty values.
 */
#include "Certificate.h"

#include <iterator>

namespace
{
// Null value and length 0: the attribute is listed for its kind before a value is known.
CK_ATTRIBUTE Empty(CK_ATTRIBUTE_TYPE type)
{
    return TemplateEntry(type, nullptr, 0);
}
} // namespace

Dunvale_CCertificate::Dunvale_CCertificate(CK_SESSION_HANDLE owningSession,
                                           CK_CERTIFICATE_TYPE certificateType)
    : CPkcs11Object(owningSession, CKO_CERTIFICATE)
{
    const CK_BBOOL no = CK_FALSE;
    const CK_ATTRIBUTE defaults[] = {
        TemplateEntry(CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType),
        TemplateEntry(CKA_TRUSTED, &no, 1)};
    SetAttributeValue(defaults, std::size(defaults), false, false);
}

Dunvale_CX509Certificate::Dunvale_CX509Certificate(CK_SESSION_HANDLE owningSession)
    : Dunvale_CCertificate(owningSession, CKC_X_509)
{
    const CK_ATTRIBUTE defaults[] = {Empty(CKA_SUBJECT),       Empty(CKA_ID),    Empty(CKA_ISSUER),
                                     Empty(CKA_SERIAL_NUMBER), Empty(CKA_VALUE), Empty(CKA_CONTAINER_NAME)};
    SetAttributeValue(defaults, std::size(defaults), false, false);
}

Dunvale_CX509AttributeCertificate::Dunvale_CX509AttributeCertificate(CK_SESSION_HANDLE owningSession)
    : Dunvale_CCertificate(owningSession, CKC_X_509_ATTR_CERT)
{
    // An attribute certificate is tied to an owner, so it gets no CKA_SUBJECT, CKA_ID or
    // CKA_CONTAINER_NAME here.
    const CK_ATTRIBUTE defaults[] = {Empty(CKA_OWNER), Empty(CKA_AC_ISSUER), Empty(CKA_SERIAL_NUMBER),
                                     Empty(CKA_ATTR_TYPES), Empty(CKA_VALUE)};
    SetAttributeValue(defaults, std::size(defaults), false, false);
}
