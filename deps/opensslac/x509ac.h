/* RFC 3281 attribute certificates as OpenSSL ASN.1 items: OpenSSL has no type
 * for them. Plain structures of pointers, owned and freed through the items. */
#ifndef DUNVALE_X509AC_H
#define DUNVALE_X509AC_H

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C"
{
#endif

    typedef struct X509AC_OBJECT_DIGESTINFO_st
    {
        ASN1_ENUMERATED* type;
        ASN1_OBJECT* othertype;
        X509_ALGOR* algor;
        ASN1_BIT_STRING* digest;
    } X509AC_OBJECT_DIGESTINFO;

    typedef struct X509AC_ISSUER_SERIAL_st
    {
        GENERAL_NAMES* issuer;
        ASN1_INTEGER* serial;
        ASN1_BIT_STRING* issuerUniqueID;
    } X509AC_ISSUER_SERIAL;

    typedef struct X509AC_V2FORM_st
    {
        GENERAL_NAMES* issuer;
        X509AC_ISSUER_SERIAL* baseCertID;
        X509AC_OBJECT_DIGESTINFO* digest;
    } X509AC_V2FORM;

    typedef struct X509AC_ISSUER_st
    {
        int type; /* 0 v1Form, 1 v2Form */
        union
        {
            GENERAL_NAMES* v1Form;
            X509AC_V2FORM* v2Form;
        } d;
    } X509AC_ISSUER;

    typedef struct X509AC_HOLDER_st
    {
        X509AC_ISSUER_SERIAL* baseCertID;
        GENERAL_NAMES* entity;
        X509AC_OBJECT_DIGESTINFO* objectDigestInfo;
    } X509AC_HOLDER;

    typedef struct X509AC_VAL_st
    {
        ASN1_GENERALIZEDTIME* notBefore;
        ASN1_GENERALIZEDTIME* notAfter;
    } X509AC_VAL;

    typedef struct X509AC_INFO_st
    {
        ASN1_INTEGER* version;
        X509AC_HOLDER* holder;
        X509AC_ISSUER* issuer;
        X509_ALGOR* algor;
        ASN1_INTEGER* serial;
        X509AC_VAL* validity;
        STACK_OF(X509_ATTRIBUTE) * attributes;
        ASN1_BIT_STRING* issuerUniqueID;
        STACK_OF(X509_EXTENSION) * extensions;
    } X509AC_INFO;

    typedef struct X509AC_st
    {
        X509AC_INFO* info;
        X509_ALGOR* algor;
        ASN1_BIT_STRING* signature;
    } X509AC;

    DECLARE_ASN1_FUNCTIONS(X509AC_OBJECT_DIGESTINFO)
    DECLARE_ASN1_FUNCTIONS(X509AC_ISSUER_SERIAL)
    DECLARE_ASN1_FUNCTIONS(X509AC_V2FORM)
    DECLARE_ASN1_FUNCTIONS(X509AC_ISSUER)
    DECLARE_ASN1_FUNCTIONS(X509AC_HOLDER)
    DECLARE_ASN1_FUNCTIONS(X509AC_VAL)
    DECLARE_ASN1_FUNCTIONS(X509AC_INFO)
    DECLARE_ASN1_FUNCTIONS(X509AC)

    /* The first directoryName of the issuer's names; owned by the certificate. */
    X509_NAME* X509AC_get_issuer_name(X509AC* ac);
    /* The serial number of the signed part; owned by the certificate. */
    ASN1_INTEGER* X509AC_get_serial_number(X509AC* ac);

#ifdef __cplusplus
}
#endif

#endif
