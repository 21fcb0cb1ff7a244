/* Attribute value syntaxes and the helpers that add encoded values to an attribute. */
#include "x509ac.h"

#include <openssl/err.h>

/* clang-format off */
ASN1_SEQUENCE(SvceAuthInfo) = {
    ASN1_SIMPLE(SvceAuthInfo, service, GENERAL_NAME),
    ASN1_SIMPLE(SvceAuthInfo, ident, GENERAL_NAME),
    ASN1_OPT(SvceAuthInfo, authInfo, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SvceAuthInfo)

ASN1_CHOICE(IetfAttrSyntaxV) = {
    ASN1_SIMPLE(IetfAttrSyntaxV, value.octets, ASN1_OCTET_STRING),
    ASN1_SIMPLE(IetfAttrSyntaxV, value.oid, ASN1_OBJECT),
    ASN1_SIMPLE(IetfAttrSyntaxV, value.string, ASN1_UTF8STRING),
} ASN1_CHOICE_END(IetfAttrSyntaxV)

ASN1_SEQUENCE(IetfAttrSyntax) = {
    ASN1_IMP_SEQUENCE_OF_OPT(IetfAttrSyntax, policyAuthority, GENERAL_NAME, 0),
    ASN1_SEQUENCE_OF(IetfAttrSyntax, values, IetfAttrSyntaxV),
} ASN1_SEQUENCE_END(IetfAttrSyntax)

ASN1_SEQUENCE(RoleSyntax) = {
    ASN1_IMP_SEQUENCE_OF_OPT(RoleSyntax, roleAuthority, GENERAL_NAME, 0),
    ASN1_EXP(RoleSyntax, roleName, GENERAL_NAME, 1),
} ASN1_SEQUENCE_END(RoleSyntax)

ASN1_SEQUENCE(HolderDataSyntax) = {
    ASN1_SET_OF(HolderDataSyntax, valuesSet, GENERAL_NAME),
} ASN1_SEQUENCE_END(HolderDataSyntax)

ASN1_CHOICE(Target) = {
    ASN1_EXP(Target, d.targetName, GENERAL_NAME, 0),
    ASN1_EXP(Target, d.targetGroup, GENERAL_NAME, 1),
    ASN1_IMP(Target, d.targetCert, X509AC_ISSUER_SERIAL, 2),
} ASN1_CHOICE_END(Target)

ASN1_SEQUENCE(targetingInformation) = {
    ASN1_SEQUENCE_OF(targetingInformation, targets, Target),
} ASN1_SEQUENCE_END(targetingInformation)

IMPLEMENT_ASN1_FUNCTIONS(SvceAuthInfo)
IMPLEMENT_ASN1_FUNCTIONS(IetfAttrSyntax)
IMPLEMENT_ASN1_FUNCTIONS(RoleSyntax)
IMPLEMENT_ASN1_FUNCTIONS(HolderDataSyntax)
IMPLEMENT_ASN1_DUP_FUNCTION(SvceAuthInfo)
IMPLEMENT_ASN1_DUP_FUNCTION(IetfAttrSyntax)
IMPLEMENT_ASN1_DUP_FUNCTION(RoleSyntax)
IMPLEMENT_ASN1_DUP_FUNCTION(HolderDataSyntax)
    /* clang-format on */

    int X509AC_attr_set1_data(X509_ATTRIBUTE * attr, int type, const void* data, int length)
{
    ASN1_STRING* text;
    int done;
    if (attr == NULL)
        return 0;
    /* Without the flag, type is an ASN.1 tag and the bytes are stored unchanged. V_ASN1_SEQUENCE,
       for example, is 16 and does not overlap MBSTRING_FLAG, 0x1000. */
    if ((type & MBSTRING_FLAG) == 0)
        return X509_ATTRIBUTE_set1_data(attr, type, data, length);
    /* Here type names the encoding of the input text, not the type of the result. The conversion
       picks the ASN.1 string type itself, which is why the type is read back from text when the
       value is stored. */
    text =
        ASN1_STRING_set_by_NID(NULL, (const unsigned char*)data, length, type, NID_id_aca_authenticationInfo);
    if (text == NULL)
    {
        ERR_raise(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    /* With length -1 the string is copied into the new value. */
    done = X509_ATTRIBUTE_set1_data(attr, ASN1_STRING_type(text), text, -1);
    /* The temporary string is released whether or not the value could be added; done carries the
       outcome. */
    ASN1_STRING_free(text);
    return done;
}

/* Common path of the three functions below. The void pointer hides the value's type from the
   compiler, so item must describe exactly the structure passed. The caller keeps ownership of
   value, and the result is 0 on failure. */
static int addEncoded(X509_ATTRIBUTE* attr, const void* value, const ASN1_ITEM* item)
{
    /* Starting from NULL makes ASN1_item_i2d allocate a buffer of the right size, which must be
       released with OPENSSL_free. */
    unsigned char* der = NULL;
    int length, done;
    if (attr == NULL || value == NULL)
        return 0;
    length = ASN1_item_i2d((const ASN1_VALUE*)value, &der, item);
    if (length <= 0)
        return 0;
    /* The whole encoding is stored, outer tag and length included, which is the form decodeValue
       in x509ac_verify.c reads back. The bytes are copied, so the buffer can go afterwards. */
    done = X509AC_attr_set1_data(attr, V_ASN1_SEQUENCE, der, length);
    OPENSSL_free(der);
    return done;
}

int X509AC_attr_add_SvceAuthInfo(X509_ATTRIBUTE* attr, SvceAuthInfo* value)
{
    return addEncoded(attr, value, ASN1_ITEM_rptr(SvceAuthInfo));
}

/* Each call appends a value and does not replace an earlier one. X509AC_print reports more than
   one value as incorrect for group and charging identity, and nothing here enforces that limit. */
int X509AC_attr_add_IetfAttrSyntax(X509_ATTRIBUTE* attr, IetfAttrSyntax* value)
{
    return addEncoded(attr, value, ASN1_ITEM_rptr(IetfAttrSyntax));
}

int X509AC_attr_add_RoleSyntax(X509_ATTRIBUTE* attr, RoleSyntax* value)
{
    return addEncoded(attr, value, ASN1_ITEM_rptr(RoleSyntax));
}
