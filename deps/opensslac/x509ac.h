/* RFC 3281 attribute certificates as OpenSSL ASN.1 items: OpenSSL has no type
 * for them. Plain structures of pointers, owned and freed through the items. */
#ifndef DUNVALE_X509AC_H
#define DUNVALE_X509AC_H

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/rsa.h>
#include <stdio.h>

#include "x509attr.h"

#ifdef __cplusplus
/* The functions are defined in a C source, so C++ callers need their unmangled names to link. */
extern "C"
{
#endif

    /* The templates reach the fields of these structures by name and offset. The DER order comes
       from the template, not from the order here, but each field's type has to fit its template
       entry. */
    typedef struct X509AC_OBJECT_DIGESTINFO_st
    {
        ASN1_ENUMERATED* type;
        /* Optional: NULL after _new and when the encoding leaves it out. */
        ASN1_OBJECT* othertype;
        X509_ALGOR* algor;
        ASN1_BIT_STRING* digest;
    } X509AC_OBJECT_DIGESTINFO;

    /* Names one certificate by who issued it and its serial number. */
    typedef struct X509AC_ISSUER_SERIAL_st
    {
        /* Required, so _new makes an empty list that names can be inserted into at once. */
        GENERAL_NAMES* issuer;
        ASN1_INTEGER* serial;
        ASN1_BIT_STRING* issuerUniqueID;
    } X509AC_ISSUER_SERIAL;

    /* All three fields are optional and may be NULL, even all together in a newly made form. */
    typedef struct X509AC_V2FORM_st
    {
        GENERAL_NAMES* issuer;
        X509AC_ISSUER_SERIAL* baseCertID;
        X509AC_OBJECT_DIGESTINFO* digest;
    } X509AC_V2FORM;

    /* A CHOICE: type is the index of the template entry in use and must be checked before d is
       read. It is -1 in a new item, until a form is chosen. */
    typedef struct X509AC_ISSUER_st
    {
        int type; /* 0 v1Form, 1 v2Form */
        union
        {
            GENERAL_NAMES* v1Form;
            X509AC_V2FORM* v2Form;
        } d;
    } X509AC_ISSUER;

    /* Each field is a separate way to identify the holder, optional and tagged 0 to 2 in this
       order. Test for NULL before use. */
    typedef struct X509AC_HOLDER_st
    {
        X509AC_ISSUER_SERIAL* baseCertID;
        GENERAL_NAMES* entity;
        X509AC_OBJECT_DIGESTINFO* objectDigestInfo;
    } X509AC_HOLDER;

    /* Both ends are GeneralizedTime only; a UTCTime, which ordinary certificates may use, doesn't
       decode here. */
    typedef struct X509AC_VAL_st
    {
        ASN1_GENERALIZEDTIME* notBefore;
        ASN1_GENERALIZEDTIME* notAfter;
    } X509AC_VAL;

    typedef struct X509AC_INFO_st
    {
        /* Counts from zero, so version 2 is stored as 1; X509AC_get_version and X509AC_set_version
           do the conversion. */
        ASN1_INTEGER* version;
        X509AC_HOLDER* holder;
        X509AC_ISSUER* issuer;
        /* Lies inside the signed part; X509AC_sign sets it together with the outer algor. */
        X509_ALGOR* algor;
        ASN1_INTEGER* serial;
        X509AC_VAL* validity;
        /* The add functions put a new attribute in place of the first one with its type. */
        STACK_OF(X509_ATTRIBUTE) * attributes;
        ASN1_BIT_STRING* issuerUniqueID;
        /* Optional: stays NULL until X509AC_add_ext makes the list. */
        STACK_OF(X509_EXTENSION) * extensions;
    } X509AC_INFO;

    /* info is the part that gets signed; algor and signature stand outside it. */
    typedef struct X509AC_st
    {
        X509AC_INFO* info;
        X509_ALGOR* algor;
        ASN1_BIT_STRING* signature;
    } X509AC;

    /* These give _new, _free, d2i_ and i2d_ functions for each type. X509AC_VAL has only its item,
       so it is made on its own with ASN1_item_new, or comes along with X509AC_INFO_new. */
    DECLARE_ASN1_FUNCTIONS(X509AC_OBJECT_DIGESTINFO)
    DECLARE_ASN1_FUNCTIONS(X509AC_ISSUER_SERIAL)
    DECLARE_ASN1_FUNCTIONS(X509AC_V2FORM)
    DECLARE_ASN1_FUNCTIONS(X509AC_ISSUER)
    DECLARE_ASN1_FUNCTIONS(X509AC_HOLDER)
    DECLARE_ASN1_ITEM(X509AC_VAL)
    DECLARE_ASN1_FUNCTIONS(X509AC_INFO)
    DECLARE_ASN1_FUNCTIONS(X509AC)

    DECLARE_ASN1_DUP_FUNCTION(X509AC_OBJECT_DIGESTINFO)
    DECLARE_ASN1_DUP_FUNCTION(X509AC_ISSUER_SERIAL)
    DECLARE_ASN1_DUP_FUNCTION(X509AC_V2FORM)
    DECLARE_ASN1_DUP_FUNCTION(X509AC_ISSUER)
    DECLARE_ASN1_DUP_FUNCTION(X509AC_HOLDER)
    DECLARE_ASN1_DUP_FUNCTION(X509AC_INFO)
    DECLARE_ASN1_DUP_FUNCTION(X509AC)

    /* Getters: nothing is copied, results belong to the certificate. */
    long X509AC_get_version(X509AC* ac);
    ASN1_INTEGER* X509AC_get_serial_number(X509AC* ac);
    long X509AC_get_serial_long(X509AC* ac);
    X509_NAME* X509AC_get_issuer_name(X509AC* ac);
    X509AC_ISSUER_SERIAL* X509AC_get_issuer_serial(X509AC* ac);
    X509AC_OBJECT_DIGESTINFO* X509AC_get_issuer_digest(X509AC* ac);
    X509_NAME* X509AC_get_holder_entity_name(X509AC* ac);
    GENERAL_NAME* X509AC_get_holder_entity(X509AC* ac);
    X509AC_ISSUER_SERIAL* X509AC_get_holder_baseCertID(X509AC* ac);
    X509AC_OBJECT_DIGESTINFO* X509AC_get_holder_digest(X509AC* ac);
    int X509AC_get_attr_count(X509AC* ac);
    X509_ATTRIBUTE* X509AC_get_attr(X509AC* ac, int index);
    ASN1_TYPE* X509AC_attr_get0_type(X509_ATTRIBUTE* attr, int index);
    /* type is a V_ASN1_ constant such as V_ASN1_OCTET_STRING; cast the result to the matching
       structure. */
    void* X509AC_attr_get0_data(X509_ATTRIBUTE* attr, int index, int type);

    /* Builder: 1 on success, 0 on failure or a null argument. */
    int X509AC_set_version(X509AC* ac, long version);
    /* Needs X509AC_set_version first, as do the other two issuer setters. */
    int X509AC_set_issuer_name(X509AC* ac, X509_NAME* name);
    int X509AC_set_issuer_baseCertID(X509AC* ac, X509AC_ISSUER_SERIAL* issuerSerial);
    int X509AC_set_issuer_digest(X509AC* ac, X509AC_OBJECT_DIGESTINFO* digestInfo);
    /* Takes name itself: it belongs to the certificate afterwards. */
    int X509AC_set_holder_entity_name(X509AC* ac, X509_NAME* name);
    int X509AC_set_holder_issuer_name(X509AC* ac, X509_NAME* name);
    int X509AC_set_holder_baseCertID(X509AC* ac, X509AC_ISSUER_SERIAL* issuerSerial);
    int X509AC_set_holder_serial(X509AC* ac, ASN1_INTEGER* serial);
    int X509AC_set_holder_digest(X509AC* ac, X509AC_OBJECT_DIGESTINFO* digestInfo);
    int X509AC_ISSUER_SERIAL_set_serial(X509AC_ISSUER_SERIAL* issuerSerial, ASN1_INTEGER* serial);
    int X509AC_ISSUER_SERIAL_set_issuerUID(X509AC_ISSUER_SERIAL* issuerSerial, ASN1_BIT_STRING* bits);
    X509AC_ISSUER_SERIAL* X509AC_ISSUER_SERIAL_from_cert(X509* cert);
    int X509AC_add_attr_by_NID(X509AC* ac, int nid, int type, void* value);
    int X509AC_add_attr(X509AC* ac, X509_ATTRIBUTE* attr);
    int X509AC_add_ext(X509AC* ac, X509_EXTENSION* ext, int position);
    /* Returns the signature length on success instead of 1. */
    int X509AC_sign(X509AC* ac, EVP_PKEY* pkey, const EVP_MD* md);
    int X509AC_sign_RSA(X509AC* ac, RSA* rsa, const EVP_MD* md);
    void X509AC_fatal(const char* file, int line, const char* message);

    /* Helpers that work on bare names and lists, without a certificate. They copy the name they
       are given. */
    int X509AC_set1_name(X509_NAME** slot, X509_NAME* name);
    int X509AC_add_dirname(GENERAL_NAMES* list, X509_NAME* name);
    int X509AC_push_dirname(GENERAL_NAMES** listSlot, X509_NAME* name);

    /* Verification and printing. */
    enum
    {
        /* The values go from 0x909 straight to 0x910, so they are not a dense range for indexing a
           table. */
        X509AC_ERR_ISSUER_NAME = 0x901,
        X509AC_ERR_CERT_SUBJECT = 0x902,
        X509AC_ERR_NOT_BEFORE_FIELD = 0x903,
        X509AC_ERR_NOT_AFTER_FIELD = 0x904,
        X509AC_ERR_NOT_YET_VALID = 0x905,
        X509AC_ERR_EXPIRED = 0x906,
        X509AC_ERR_STACK_ENTRY = 0x907,
        X509AC_ERR_NO_ISSUER = 0x908,
        X509AC_ERR_ISSUER_KEY = 0x909,
        X509AC_ERR_SIGNATURE = 0x910,
        X509AC_ERR_ISSUER_CHAIN = 0x911
    };
    int X509AC_verify(X509_STORE_CTX* ctx, X509AC* ac);
    void X509AC_print(X509AC* ac);
    int X509AC_print_general_name(FILE* out, GENERAL_NAME* name);
    int X509AC_print_general_names(FILE* out, GENERAL_NAMES* names);
    void X509AC_print_issuer_serial(X509AC_ISSUER_SERIAL* issuerSerial);

#ifdef __cplusplus
}
#endif

#endif
