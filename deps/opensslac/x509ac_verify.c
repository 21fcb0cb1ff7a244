/* Verification of an attribute certificate against candidate issuers, and its printout. */
#include "x509ac.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <string.h>

/* Checks an attribute certificate in a fixed order and prints certificates as text. Verification
   goes from the validity period through the issuer's name to its certificate, then to the
   signature and the issuer's own chain. It stops at the first failure with a distinct code and
   returns 0 on success, unlike the OpenSSL calls it uses. The printing half writes to stdout,
   walking from X509AC_print through printAttribute to one printer per value syntax. Those printers
   decode each value with decodeValue, print it and free it, and share the general-name printers. */
int X509AC_verify(X509_STORE_CTX* ctx, X509AC* ac)
{
    STACK_OF(X509) * candidates;
    X509_NAME* issuerName;
    X509* issuer = NULL;
    EVP_PKEY* key;
    char subject[128];
    int i, count, cmp;

    /* X509_cmp_current_time returns 0 only when the time cannot be read, a positive number when it
       lies in the future and a negative one when it has passed. A start in the future therefore
       gives a positive result and is rejected below. */
    cmp = X509_cmp_current_time(ac->info->validity->notBefore);
    if (cmp == 0)
    {
        printf("Error in not-before field\n");
        return X509AC_ERR_NOT_BEFORE_FIELD;
    }
    if (cmp > 0)
    {
        printf("Attribute certificate not yet valid\n");
        return X509AC_ERR_NOT_YET_VALID;
    }
    /* The sign is read the other way round for the end of the period: negative means notAfter has
       passed. An end equal to the present moment also compares as negative, so it counts as
       expired. */
    cmp = X509_cmp_current_time(ac->info->validity->notAfter);
    if (cmp == 0)
    {
        printf("Error in not-after field \n");
        return X509AC_ERR_NOT_AFTER_FIELD;
    }
    if (cmp < 0)
    {
        printf("Attribute certificate expired \n");
        return X509AC_ERR_EXPIRED;
    }
    printf("Attribute certificate validity period is ok \n");

    issuerName = X509AC_get_issuer_name(ac);
    if (issuerName == NULL)
    {
        printf("Error getting AC issuer name \n");
        return X509AC_ERR_ISSUER_NAME;
    }

    /* The get0 call lends the context's own stack, so neither the stack nor a certificate taken
       from it is freed here. These certificates are only candidates: a matching name proves
       nothing until the signature and the chain have been checked. */
    candidates = X509_STORE_CTX_get0_untrusted(ctx);
    /* A context without an untrusted stack is treated like an empty one, which ends in
       X509AC_ERR_NO_ISSUER. */
    count = candidates != NULL ? sk_X509_num(candidates) : 0;
    printf("Untrusted chain holds %i certs\n", count);
    /* The search ends at the first certificate whose subject matches. If two candidates share that
       subject, the later one is not tried, even when the signature check fails with the first. */
    for (i = 0; i < count && issuer == NULL; ++i)
    {
        X509* candidate = sk_X509_value(candidates, i);
        X509_NAME* name;
        if (candidate == NULL)
        {
            fprintf(stderr, "Error getting cert from stack\n");
            return X509AC_ERR_STACK_ENTRY;
        }
        name = X509_get_subject_name(candidate);
        if (name == NULL)
        {
            printf("Error getting cert subject name, AAAAAHHH\n");
            return X509AC_ERR_CERT_SUBJECT;
        }
        printf("got issuer name from cert \n");
        /* The text form serves only the log line. It is cut to fit the buffer, while the match
           below compares the complete names. */
        X509_NAME_oneline(name, subject, sizeof subject);
        printf("Issuer cert subject: %s \n", subject);
        if (X509_NAME_cmp(name, issuerName) == 0)
            issuer = candidate;
    }
    if (issuer == NULL)
    {
        printf("Unable to find issuer certificate \n");
        return X509AC_ERR_NO_ISSUER;
    }
    printf("Found issuer certificate \n");

    /* X509_get_pubkey hands over a reference of its own, which must be released on every path
       after this point. */
    key = X509_get_pubkey(issuer);
    if (key == NULL)
    {
        printf("Error getting pub key from issuer cert\n");
        return X509AC_ERR_ISSUER_KEY;
    }
    /* The signature covers the encoded info part, so the item passed here must describe ac->info.
       The result is 1 for a match, 0 for a mismatch and negative for an error; the test below
       treats the last two alike. */
    cmp = ASN1_item_verify(ASN1_ITEM_rptr(X509AC_INFO), ac->algor, ac->signature, ac->info, key);
    /* The key is released before the result is looked at, so the failure return needs no cleanup
       of its own. */
    EVP_PKEY_free(key);
    if (cmp < 1)
    {
        printf("Error verifying AC signature\n");
        return X509AC_ERR_SIGNATURE;
    }
    printf("AC signature verified\n");
    fflush(stdout);

    /* The issuer becomes the certificate that the context verifies, so the trust settings already
       in ctx decide whether it is accepted. The context only borrows the pointer, and this
       replaces whatever target certificate the caller had set. */
    X509_STORE_CTX_set_cert(ctx, issuer);
    /* Zero means the chain was rejected and a negative value means the check could not be carried
       out; both end as X509AC_ERR_ISSUER_CHAIN. The detailed reason stays in ctx. */
    if (X509_verify_cert(ctx) < 1)
        return X509AC_ERR_ISSUER_CHAIN;
    return 0;
}

/* Printing. Texts taken from the certificate are written as data, never as a format. */

static void printBytes(FILE* out, const unsigned char* data, int length, const char* format)
{
    /* The format is applied once per byte and must take exactly one integer. With "%.2x:" the
       bytes 0x0A 0xFF come out as "0a:ff:", including the trailing colon. A length of zero prints
       nothing. */
    int i;
    for (i = 0; i < length; ++i)
        fprintf(out, format, data[i]);
}

/* Writes one name without checking the pointer, so name must not be NULL. The type field selects
   the valid union member, and reading another member would misinterpret the pointer. The result is
   1 in every case, also for kinds that print only a placeholder or nothing. */
int X509AC_print_general_name(FILE* out, GENERAL_NAME* name)
{
    char text[256];
    const unsigned char* ip;
    int i;
    switch (name->type)
    {
    case GEN_OTHERNAME:
        fputs("othername:<unsupported>", out);
        break;
    case GEN_EMAIL:
        /* ASN.1 strings carry a length and need not end in a zero byte, so the precision limits
           how far the output reads. The DNS and URI cases depend on the same limit. */
        fprintf(out, "email:%.*s", name->d.rfc822Name->length, (const char*)name->d.rfc822Name->data);
        break;
    case GEN_DNS:
        fprintf(out, "DNS:%.*s", name->d.dNSName->length, (const char*)name->d.dNSName->data);
        break;
    case GEN_X400:
        fputs("X400Name:<unsupported>", out);
        break;
    case GEN_DIRNAME:
        /* X509_NAME_oneline cuts a long name to the buffer size and terminates it, so at most 255
           characters are printed. */
        X509_NAME_oneline(name->d.directoryName, text, sizeof text);
        fprintf(out, "DirName: %s", text);
        break;
    case GEN_EDIPARTY:
        fputs("EdiPartyName:<unsupported>", out);
        break;
    case GEN_URI:
        fprintf(out, "URI:%.*s", name->d.uniformResourceIdentifier->length,
                (const char*)name->d.uniformResourceIdentifier->data);
        break;
    case GEN_IPADD:
        /* The address is raw bytes, and its length alone tells IPv4 (4) from IPv6 (16). The length
           is tested before any byte is read, since other lengths would lead past the data. */
        ip = name->d.iPAddress->data;
        if (name->d.iPAddress->length == 4)
            fprintf(out, "IP Address:%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
        else if (name->d.iPAddress->length == 16)
        {
            /* This label has no colon because every group below brings its own. Each group joins
               two bytes, high byte first: 0x20 and 0x01 give 0x2001, printed as ":2001". Leading
               zeros are dropped and zero groups are not shortened to "::". */
            fputs("IP Address", out);
            for (i = 0; i < 8; ++i)
                fprintf(out, ":%X", ip[2 * i] << 8 | ip[2 * i + 1]);
            fputs("\n", out);
        }
        else
            fputs("IP Address:<invalid>", out);
        break;
    case GEN_RID:
        /* The object is written by its registered name, or in dotted form when it has none, and
           cut to the buffer if necessary. */
        i2t_ASN1_OBJECT(text, sizeof text, name->d.registeredID);
        fprintf(out, "Registered ID%s", text);
        break;
    default:
        break;
    }
    return 1;
}

int X509AC_print_general_names(FILE* out, GENERAL_NAMES* names)
{
    int i;
    /* The count of a NULL stack is -1, so a missing list prints nothing, just like an empty one. */
    for (i = 0; i < sk_GENERAL_NAME_num(names); ++i)
        X509AC_print_general_name(out, sk_GENERAL_NAME_value(names, i));
    return 1;
}

void X509AC_print_issuer_serial(X509AC_ISSUER_SERIAL* issuerSerial)
{
    int i;
    printf("\n\t->name(GNs):");
    X509AC_print_general_names(stdout, issuerSerial->issuer);
    printf("\n\t->serial(INT):");
    /* The NULL test is part of the loop condition, so a missing serial leaves the line empty and
       printing goes on. */
    for (i = 0; issuerSerial->serial != NULL && i < issuerSerial->serial->length; ++i)
    {
        printf("%.2x:", issuerSerial->serial->data[i]);
        /* Breaks the line after each full row of 128 bytes unless the number ends there: 128 bytes
           stay on one line, while 129 put the last byte on a second. */
        if ((i + 1) % 128 == 0 && i + 1 < issuerSerial->serial->length)
            printf("\n");
    }
    printf("\n\t->issuerUniqueID(INT):");
    /* The unique ID is optional, and its absence ends the function early because it is the last
       field. */
    if (issuerSerial->issuerUniqueID == NULL)
    {
        printf("NULL\n");
        return;
    }
    for (i = 0; i < issuerSerial->issuerUniqueID->length; ++i)
    {
        /* Here the break comes before each row, so the first byte already starts a new line,
           unlike in the serial above. */
        if (i % 128 == 0)
            printf("\n");
        printf("%.2x:", issuerSerial->issuerUniqueID->data[i]);
    }
}

/* Prints the part common to both uses of SvceAuthInfo. It stops after the "Auth Info" label
   without a newline, because the caller must finish that line according to whether authInfo is
   allowed. */
static void printSvceAuthInfoHead(const SvceAuthInfo* info)
{
    printf("\t\tIdent information : ");
    if (info->ident != NULL)
    {
        printf("Present\n\t\t");
        X509AC_print_general_name(stdout, info->ident);
        printf("\n");
    }
    else
        printf("Not present\n");
    printf("\t\tService information : ");
    if (info->service != NULL)
    {
        printf("Present\n\t\t");
        X509AC_print_general_name(stdout, info->service);
        printf("\n");
    }
    else
        printf("Not present\n");
    printf("\t\tAuth Info : ");
}

/* The value of attr at index as a SEQUENCE, decoded with item; NULL when it does not decode. */
static void* decodeValue(X509_ATTRIBUTE* attr, int index, const ASN1_ITEM* item)
{
    /* The data stays owned by the attribute. Asking for V_ASN1_SEQUENCE matters because the
       decoder below expects a complete SEQUENCE encoding, with its tag and length. */
    ASN1_STRING* sequence = (ASN1_STRING*)X509AC_attr_get0_data(attr, index, V_ASN1_SEQUENCE);
    const unsigned char* p;
    if (sequence == NULL)
        return NULL;
    /* The decoder moves the pointer it is given past the bytes it reads. Working on a copy keeps
       sequence->data pointing at the start of the attribute's buffer. */
    p = sequence->data;
    /* The result is a new object independent of the attribute; the caller frees it with the
       function that belongs to item. */
    return ASN1_item_d2i(NULL, &p, sequence->length, item);
}

static void printValueHead(int index)
{
    printf("\t\tPrinting value: %d\n", index);
    printf("\t\t------------------\n");
}

static const char parseError[] = "\t\t**** ERROR **** Not possible to parse attr\n ";

/* Serves two attributes that share one syntax. With accessIdentity set, a present authInfo is
   reported as an error; otherwise its bytes are printed. */
static void printSvceAuthInfoValues(X509_ATTRIBUTE* attr, int count, int accessIdentity)
{
    int k;
    for (k = 0; k < count; ++k)
    {
        SvceAuthInfo* info = (SvceAuthInfo*)decodeValue(attr, k, ASN1_ITEM_rptr(SvceAuthInfo));
        printValueHead(k);
        if (info == NULL)
        {
            printf("%s", parseError);
            /* A value that fails to decode leaves nothing to free, and the remaining values are
               still printed. */
            continue;
        }
        printSvceAuthInfoHead(info);
        if (accessIdentity)
        {
            if (info->authInfo != NULL)
                printf("Present\n\t\t...is an error! it should not be present\n");
            else
                printf("Not present... it should be not present!\n");
        }
        else if (info->authInfo != NULL)
        {
            printf("Present\n\t\t");
            printBytes(stdout, info->authInfo->data, info->authInfo->length, "0x%.2x:");
        }
        else
            printf("Not present\n");
        SvceAuthInfo_free(info);
    }
}

static void printIetfValues(X509_ATTRIBUTE* attr, int count)
{
    int k, j;
    for (k = 0; k < count; ++k)
    {
        IetfAttrSyntax* syntax = (IetfAttrSyntax*)decodeValue(attr, k, ASN1_ITEM_rptr(IetfAttrSyntax));
        printValueHead(k);
        if (syntax == NULL)
        {
            printf("%s", parseError);
            continue;
        }
        printf("\t\tPolicy Authority information : ");
        if (syntax->policyAuthority != NULL)
        {
            printf("Present\n\t\t");
            X509AC_print_general_names(stdout, syntax->policyAuthority);
            printf("\n");
        }
        else
            printf("Not present\n");
        printf("\t\tType of info :  ");
        /* One value may mix the three kinds, so the type is examined for every element. */
        for (j = 0; j < sk_IetfAttrSyntaxV_num(syntax->values); ++j)
        {
            IetfAttrSyntaxV* value = sk_IetfAttrSyntaxV_value(syntax->values, j);
            /* The numbers follow the order of the alternatives in the ASN1_CHOICE template for
               IetfAttrSyntaxV. Reordering that template would make these cases read the wrong
               union member. */
            switch (value->type)
            {
            case 0:
                printf("\nV_ASN1_OCTET_STRING\n\t\t");
                printBytes(stdout, value->value.octets->data, value->value.octets->length, "%.2x ");
                break;
            case 1:
                printf("\nV_ASN1_OBJECT\n\t\t");
                printBytes(stdout, OBJ_get0_data(value->value.oid), (int)OBJ_length(value->value.oid),
                           "0x%.2x");
                break;
            case 2:
                printf("\nV_ASN1_UTF8STRING\n\t\t%.*s", value->value.string->length,
                       (const char*)value->value.string->data);
                break;
            default:
                printf("*** ERROR **** : Info Unknown\n");
                break;
            }
        }
        IetfAttrSyntax_free(syntax);
    }
}

static void printRoleValues(X509_ATTRIBUTE* attr, int count)
{
    int k;
    for (k = 0; k < count; ++k)
    {
        RoleSyntax* role = (RoleSyntax*)decodeValue(attr, k, ASN1_ITEM_rptr(RoleSyntax));
        printValueHead(k);
        if (role == NULL)
        {
            printf("%s", parseError);
            continue;
        }
        printf("\t\troleAuthority [Optional] : ");
        if (role->roleAuthority != NULL)
        {
            printf("Present\n\t\t");
            X509AC_print_general_names(stdout, role->roleAuthority);
            printf("\n");
        }
        else
            printf("Not present\n");
        printf("\t\troleName [MUST|URN]:  ");
        /* roleName is mandatory in the RoleSyntax template, so a value that decoded has one and no
           NULL test is needed, unlike for roleAuthority. */
        X509AC_print_general_name(stdout, role->roleName);
        /* Another kind of name is still printed and only marked as an error; printing continues
           with the next value. */
        if (role->roleName->type != GEN_URI)
            printf("**** ERROR **** Not an URI [RFC3281]\n");
        printf("\n");
        RoleSyntax_free(role);
    }
}

static void printAttribute(X509_ATTRIBUTE* attr, int number)
{
    /* An object identifier that OpenSSL does not know yields NID_undef and so reaches the default
       case. */
    const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr));
    const int count = X509_ATTRIBUTE_count(attr);
    printf("\tAttribute Number: %i\n", number);
    printf("\t--------------------\n");
    printf("\tAttribute NID: %d , Name: %s \n", nid, OBJ_nid2ln(nid) != NULL ? OBJ_nid2ln(nid) : "undefined");
    switch (nid)
    {
    case NID_id_aca_authenticationInfo:
        printf("\tService Authentication Information\n\tAttribute syntax SvceAuthInfo\n"
               "\tConsumed by the target application not the AC verifier\n"
               "\tMultiple values allowed : yes\n\tValues: %d\n",
               count);
        printSvceAuthInfoValues(attr, count, 0);
        break;
    case NID_id_aca_accessIdentity:
        printf("\tAccess Identity\n\tAttribute syntax SvceAuthInfo without AuthInfo\n"
               "\tConsumed by the AC verifier to authorise\n"
               "\tMultiple values allowed : yes\n\tValues: %d\n",
               count);
        printSvceAuthInfoValues(attr, count, 1);
        break;
    case NID_id_aca_chargingIdentity:
    case NID_id_aca_group:
        /* Both attributes use the same syntax, so they share this branch and differ only in the
           heading. */
        printf("%s", nid == NID_id_aca_group ? "\tGroup Memberships\n" : "\tCharging Identity\n");
        printf("\tAttribute syntax IetfAttrSyntax\n\tConsumed by the AC verifier to authorise\n"
               "\tMultiple values allowed : no\n\tValues: %d\n",
               count);
        /* Surplus values are reported but still printed below, so the output shows everything the
           attribute holds. */
        if (count > 1)
            printf("\tMultiple values not allowed : attribute not correct\n");
        printIetfValues(attr, count);
        break;
    /* Two registered identifiers stand for a role, and their values are decoded alike. */
    case NID_id_aca_role:
    case NID_role:
        printf("\tRole\n\tAttribute syntax RoleSyntax\n\tConsumed by the AC verifier\n"
               "\tMultiple values allowed : yes\n\tValues: %d\n",
               count);
        printRoleValues(attr, count);
        break;
    default:
        printf("First attribute field holds: \n");
        break;
    }
}

/* The format must be a constant of the program with a single %s. Certificate text enters only as
   its argument, so a percent sign inside a name is printed literally. Names longer than 127
   characters are cut. */
static void printName(const char* format, X509_NAME* name, const char* missing)
{
    char text[128];
    if (name == NULL)
    {
        printf("%s", missing);
        return;
    }
    X509_NAME_oneline(name, text, sizeof text);
    printf(format, text);
}

void X509AC_print(X509AC* ac)
{
    X509AC_INFO* info;
    X509AC_ISSUER* issuer;
    BIO* out;
    int i, count, done;

    if (ac == NULL || ac->info == NULL)
    {
        printf("The attribute certificate is NULL");
        fflush(stdout);
        return;
    }
    info = ac->info;
    /* The encoded version counts from zero, and the text shows the addition instead of doing it: a
       stored 1 appears as "v1+1", meaning version 2. */
    printf("AC Version= v%ld+1, \n", ASN1_INTEGER_get(info->version));

    printf("Issuer Information\n------------------\n\n");
    issuer = info->issuer;
    /* Type 0 is the v1 form and type 1 the v2 form. In the v2 form the issuer name is optional, so
       its pointers are tested before the name is requested. */
    if (issuer != NULL && (issuer->type == 0 || (issuer->type == 1 && issuer->d.v2Form != NULL &&
                                                 issuer->d.v2Form->issuer != NULL)))
    {
        printf(issuer->type == 1 ? "Issuer Name (v2Form->issuer)\n" : "Issuer Name (v1Form->issuer)\n");
        printName("AC Issuer: %s \n", X509AC_get_issuer_name(ac),
                  "Error getting AC issuer name, possibly not a X500 name");
    }
    /* A v2 issuer can be given by name, by certificate ID or by both, so this test does not depend
       on the one above. */
    if (issuer != NULL && issuer->type == 1 && issuer->d.v2Form != NULL &&
        issuer->d.v2Form->baseCertID != NULL)
        X509AC_print_issuer_serial(issuer->d.v2Form->baseCertID);

    printf("Holder Information\n------------------\n\n");
    /* The two holder forms are tested separately as well, and a holder that has both is printed
       twice. */
    if (info->holder != NULL && info->holder->entity != NULL)
        printName("AC Holder: %s \n", X509AC_get_holder_entity_name(ac),
                  "Error getting AC holder name, possibly not a X509 name");
    if (info->holder != NULL && info->holder->baseCertID != NULL)
    {
        printf("Holder BaseCertID:\n");
        X509AC_print_issuer_serial(info->holder->baseCertID);
    }

    printf("\nValidity\n--------\n\n");
    /* The time is printed as encoded, for example 20300101000000Z, with no conversion to a local
       or readable form. */
    printf("Valid not before: %.*s\n", info->validity->notBefore->length,
           (const char*)info->validity->notBefore->data);
    printf("Valid not after: %.*s\n", info->validity->notAfter->length,
           (const char*)info->validity->notAfter->data);

    printf("Attribute information\n---------------------\n");
    count = X509AC_get_attr_count(ac);
    if (count <= 0)
        printf("No attributes present \n");
    else
    {
        printf("Number of attributes: %i \n\n", count);
        /* Attributes are fetched by an index from 0 but numbered from 1 in the output. */
        for (i = 0; i < count; ++i)
            printAttribute(X509AC_get_attr(ac, i), i + 1);
    }

    printf("\nExtensions:\n------------\n");
    /* A certificate without extensions may have a NULL stack, whose count is -1. The output shows
       that as 0, and the loop does not run. */
    count = sk_X509_EXTENSION_num(info->extensions);
    printf("Number of extensions present : %d\n", count > 0 ? count : 0);
    for (i = 0; i < count; ++i)
    {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(info->extensions, i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        printf("\tNID: %d, %s\n", nid, OBJ_nid2ln(nid) != NULL ? OBJ_nid2ln(nid) : "undefined");
        printf("\tCritical: %s\n", X509_EXTENSION_get_critical(ext) ? "Yes" : "No");
        printf("\tData:");
        /* Extension contents are dumped as raw hex for every kind, so unknown extensions need no
           special handling. */
        printBytes(stdout, data->data, data->length, "%.2x:");
        printf("\n");
    }

    printf("\nSignature:\n------------\n");
    fflush(stdout);
    /* BIO_NOCLOSE leaves stdout open when the BIO is freed; closing it would silence all later
       output of the process. */
    out = BIO_new_fp(stdout, BIO_NOCLOSE);
    /* A BIO that could not be created skips the printing and ends in the same message as a failed
       print. BIO_free accepts the NULL. */
    done = out != NULL && X509_signature_print(out, ac->algor, ac->signature) > 0;
    BIO_free(out);
    if (!done)
        printf("Unable to print signature info\n");
    printf("\n------------------------\n\n");
    fflush(stdout);
}
