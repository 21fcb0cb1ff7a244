/* The attribute-certificate items on OpenSSL's template engine. */
#include "x509ac.h"

ASN1_SEQUENCE(X509AC_OBJECT_DIGESTINFO) =
    {
        ASN1_SIMPLE(X509AC_OBJECT_DIGESTINFO, type, ASN1_ENUMERATED),
        ASN1_OPT(X509AC_OBJECT_DIGESTINFO, othertype, ASN1_OBJECT),
        ASN1_SIMPLE(X509AC_OBJECT_DIGESTINFO, algor, X509_ALGOR),
        ASN1_SIMPLE(X509AC_OBJECT_DIGESTINFO, digest, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(X509AC_OBJECT_DIGESTINFO)

        ASN1_SEQUENCE(X509AC_ISSUER_SERIAL) =
            {
                ASN1_SEQUENCE_OF(X509AC_ISSUER_SERIAL, issuer, GENERAL_NAME),
                ASN1_SIMPLE(X509AC_ISSUER_SERIAL, serial, ASN1_INTEGER),
                ASN1_OPT(X509AC_ISSUER_SERIAL, issuerUniqueID, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(X509AC_ISSUER_SERIAL)

                ASN1_SEQUENCE(X509AC_V2FORM) =
                    {
                        ASN1_SEQUENCE_OF_OPT(X509AC_V2FORM, issuer, GENERAL_NAME),
                        ASN1_IMP_OPT(X509AC_V2FORM, baseCertID, X509AC_ISSUER_SERIAL, 0),
                        ASN1_IMP_OPT(X509AC_V2FORM, digest, X509AC_OBJECT_DIGESTINFO, 1),
} ASN1_SEQUENCE_END(X509AC_V2FORM)

                        ASN1_CHOICE(X509AC_ISSUER) =
                            {
                                ASN1_SEQUENCE_OF(X509AC_ISSUER, d.v1Form, GENERAL_NAME),
                                ASN1_IMP(X509AC_ISSUER, d.v2Form, X509AC_V2FORM, 0),
} ASN1_CHOICE_END(X509AC_ISSUER)

                                ASN1_SEQUENCE(X509AC_HOLDER) =
                                    {
                                        ASN1_IMP_OPT(X509AC_HOLDER, baseCertID, X509AC_ISSUER_SERIAL, 0),
                                        ASN1_IMP_SEQUENCE_OF_OPT(X509AC_HOLDER, entity, GENERAL_NAME, 1),
                                        ASN1_IMP_OPT(X509AC_HOLDER, objectDigestInfo,
                                                     X509AC_OBJECT_DIGESTINFO, 2),
} ASN1_SEQUENCE_END(X509AC_HOLDER)

                                        ASN1_SEQUENCE(X509AC_VAL) =
                                            {
                                                ASN1_SIMPLE(X509AC_VAL, notBefore, ASN1_GENERALIZEDTIME),
                                                ASN1_SIMPLE(X509AC_VAL, notAfter, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(X509AC_VAL)

                                                ASN1_SEQUENCE(X509AC_INFO) =
                                                    {
                                                        ASN1_SIMPLE(X509AC_INFO, version, ASN1_INTEGER),
                                                        ASN1_SIMPLE(X509AC_INFO, holder, X509AC_HOLDER),
                                                        ASN1_SIMPLE(X509AC_INFO, issuer, X509AC_ISSUER),
                                                        ASN1_SIMPLE(X509AC_INFO, algor, X509_ALGOR),
                                                        ASN1_SIMPLE(X509AC_INFO, serial, ASN1_INTEGER),
                                                        ASN1_SIMPLE(X509AC_INFO, validity, X509AC_VAL),
                                                        ASN1_SEQUENCE_OF(X509AC_INFO, attributes,
                                                                         X509_ATTRIBUTE),
                                                        ASN1_OPT(X509AC_INFO, issuerUniqueID,
                                                                 ASN1_BIT_STRING),
                                                        ASN1_SEQUENCE_OF_OPT(X509AC_INFO, extensions,
                                                                             X509_EXTENSION),
} ASN1_SEQUENCE_END(X509AC_INFO)

                                                        ASN1_SEQUENCE(X509AC) =
                                                            {
                                                                ASN1_SIMPLE(X509AC, info, X509AC_INFO),
                                                                ASN1_SIMPLE(X509AC, algor, X509_ALGOR),
                                                                ASN1_SIMPLE(X509AC, signature,
                                                                            ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(X509AC)

                                                                IMPLEMENT_ASN1_FUNCTIONS(
                                                                    X509AC_OBJECT_DIGESTINFO)
                                                                    IMPLEMENT_ASN1_FUNCTIONS(
                                                                        X509AC_ISSUER_SERIAL)
                                                                        IMPLEMENT_ASN1_FUNCTIONS(
                                                                            X509AC_V2FORM)
                                                                            IMPLEMENT_ASN1_FUNCTIONS(
                                                                                X509AC_ISSUER)
                                                                                IMPLEMENT_ASN1_FUNCTIONS(
                                                                                    X509AC_HOLDER)
                                                                                    IMPLEMENT_ASN1_FUNCTIONS(
                                                                                        X509AC_VAL)
                                                                                        IMPLEMENT_ASN1_FUNCTIONS(
                                                                                            X509AC_INFO)
                                                                                            IMPLEMENT_ASN1_FUNCTIONS(
                                                                                                X509AC)

                                                                                                static X509_NAME
                                                            * firstDirectoryName(GENERAL_NAMES * names)
{
    int i;
    for (i = 0; i < sk_GENERAL_NAME_num(names); ++i)
    {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name != NULL && name->type == GEN_DIRNAME)
            return name->d.directoryName;
    }
    return NULL;
}

X509_NAME* X509AC_get_issuer_name(X509AC* ac)
{
    X509AC_ISSUER* issuer;
    if (ac == NULL || ac->info == NULL || ac->info->issuer == NULL)
        return NULL;
    issuer = ac->info->issuer;
    if (issuer->type == 0)
        return firstDirectoryName(issuer->d.v1Form);
    if (issuer->type == 1 && issuer->d.v2Form != NULL)
        return firstDirectoryName(issuer->d.v2Form->issuer);
    return NULL;
}

ASN1_INTEGER* X509AC_get_serial_number(X509AC* ac)
{
    if (ac == NULL || ac->info == NULL)
        return NULL;
    return ac->info->serial;
}
