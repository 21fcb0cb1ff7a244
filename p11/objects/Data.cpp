/*
 * Sets up data objects with empty values and checks the encoding of their object identifier.
 */
#include "Data.h"

#include "DerString.h"

CData::CData(CK_SESSION_HANDLE owningSession) : CPkcs11Object(owningSession, CKO_DATA)
{
    const CK_ATTRIBUTE defaults[] = {TemplateEntry(CKA_APPLICATION, nullptr, 0),
                                     TemplateEntry(CKA_OBJECT_ID, nullptr, 0),
                                     TemplateEntry(CKA_VALUE, nullptr, 0)};
    SetAttributeValue(defaults, 3, false, false);
}

bool CData::IsAttributeValid(const CK_ATTRIBUTE& attribute) const
{
    if (attribute.type != CKA_OBJECT_ID || !attribute.pValue || attribute.ulValueLen == 0)
        return true;
    const CDerString oid(static_cast<const unsigned char*>(attribute.pValue), attribute.ulValueLen);
    // 0x06 is the DER tag of OBJECT IDENTIFIER, so an octet string, tag 0x04, is refused even if
    // its length is right.
    return oid.RawTag() == 0x06 && oid.IsValComplete() && oid.IsValConsistent();
}
