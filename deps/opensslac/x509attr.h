/* The value syntaxes of attribute-certificate attributes (RFC 3281 section 4.4)
 * and helpers that add values to an X509_ATTRIBUTE. */
#ifndef DUNVALE_X509ATTR_H
#define DUNVALE_X509ATTR_H

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
/* Declares the C structures that hold decoded attribute values and the functions that encode them
   into an attribute. OpenSSL's template macros generate the allocation, decoding and freeing code
   from templates in x509attr.c, which refer to the fields by name, so a renamed or retyped field
   must change there too. Decoded structures own what their pointers refer to and are released with
   their matching free function. C linkage lets C and C++ callers share these symbols. */
extern "C"
{
#endif

    typedef struct SvceAuthInfo_st
    {
        GENERAL_NAME* service;
        GENERAL_NAME* ident;
        /* Optional, and NULL when absent; service and ident are mandatory in the template. */
        ASN1_OCTET_STRING* authInfo;
    } SvceAuthInfo;

    typedef struct IetfAttrSyntaxV_st
    {
        int type; /* 0 octets, 1 oid, 2 string */
        /* Only the member chosen by type is valid. Code that fills the structure by hand must set
           both together, since encoding and freeing follow type. */
        union
        {
            ASN1_OCTET_STRING* octets;
            ASN1_OBJECT* oid;
            ASN1_UTF8STRING* string;
        } value;
    } IetfAttrSyntaxV;

    DEFINE_STACK_OF(IetfAttrSyntaxV)

    typedef struct IetfAttrSyntax_st
    {
        /* Optional, encoded under the implicit tag [0], and NULL when absent. */
        GENERAL_NAMES* policyAuthority;
        STACK_OF(IetfAttrSyntaxV) * values;
    } IetfAttrSyntax;

    typedef struct RoleSyntax_st
    {
        GENERAL_NAMES* roleAuthority;
        /* Tagged [1] explicitly, because a GENERAL_NAME is itself a choice and its own tag must
           survive to tell which kind it is. */
        GENERAL_NAME* roleName;
    } RoleSyntax;

    typedef struct HolderDataSyntax_st
    {
        STACK_OF(GENERAL_NAME) * valuesSet;
    } HolderDataSyntax;

    typedef struct Target_st
    {
        int type; /* 0 targetName, 1 targetGroup, 2 targetCert */
        union
        {
            GENERAL_NAME* targetName;
            GENERAL_NAME* targetGroup;
            /* Named by its struct tag, so this header does not need the full definition. */
            struct X509AC_ISSUER_SERIAL_st* targetCert;
        } d;
    } Target;

    DEFINE_STACK_OF(Target)

    typedef struct targetingInformation_st
    {
        STACK_OF(Target) * targets;
    } targetingInformation;

    DECLARE_ASN1_FUNCTIONS(SvceAuthInfo)
    DECLARE_ASN1_ITEM(IetfAttrSyntaxV)
    DECLARE_ASN1_FUNCTIONS(IetfAttrSyntax)
    DECLARE_ASN1_FUNCTIONS(RoleSyntax)
    DECLARE_ASN1_FUNCTIONS(HolderDataSyntax)
    DECLARE_ASN1_DUP_FUNCTION(SvceAuthInfo)
    DECLARE_ASN1_DUP_FUNCTION(IetfAttrSyntax)
    DECLARE_ASN1_DUP_FUNCTION(RoleSyntax)
    DECLARE_ASN1_DUP_FUNCTION(HolderDataSyntax)
    DECLARE_ASN1_ITEM(Target)
    DECLARE_ASN1_ITEM(targetingInformation)

    /* Adds one value; type with MBSTRING_FLAG converts text, else the bytes go into a string
     * of that type. */
    int X509AC_attr_set1_data(X509_ATTRIBUTE* attr, int type, const void* data, int length);
    int X509AC_attr_add_SvceAuthInfo(X509_ATTRIBUTE* attr, SvceAuthInfo* value);
    int X509AC_attr_add_IetfAttrSyntax(X509_ATTRIBUTE* attr, IetfAttrSyntax* value);
    int X509AC_attr_add_RoleSyntax(X509_ATTRIBUTE* attr, RoleSyntax* value);

#ifdef __cplusplus
}
#endif

#endif
