/* The attribute-certificate items on OpenSSL's template engine, their getters and the
 * builder the tests and tools make certificates with. */
#include "x509ac.h"

#include <openssl/err.h>
#include <stdlib.h>

/* clang-format off */
ASN1_SEQUENCE(X509AC_OBJECT_DIGESTINFO) = {
    ASN1_SIMPLE(X509AC_OBJECT_DIGESTINFO, type, ASN1_ENUMERATED),
    ASN1_OPT(X509AC_OBJECT_DIGESTINFO, othertype, ASN1_OBJECT),
    ASN1_SIMPLE(X509AC_OBJECT_DIGESTINFO, algor, X509_ALGOR),
    ASN1_SIMPLE(X509AC_OBJECT_DIGESTINFO, digest, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(X509AC_OBJECT_DIGESTINFO)

ASN1_SEQUENCE(X509AC_ISSUER_SERIAL) = {
    ASN1_SEQUENCE_OF(X509AC_ISSUER_SERIAL, issuer, GENERAL_NAME),
    ASN1_SIMPLE(X509AC_ISSUER_SERIAL, serial, ASN1_INTEGER),
    ASN1_OPT(X509AC_ISSUER_SERIAL, issuerUniqueID, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(X509AC_ISSUER_SERIAL)

ASN1_SEQUENCE(X509AC_V2FORM) = {
    ASN1_SEQUENCE_OF_OPT(X509AC_V2FORM, issuer, GENERAL_NAME),
    ASN1_IMP_OPT(X509AC_V2FORM, baseCertID, X509AC_ISSUER_SERIAL, 0),
    ASN1_IMP_OPT(X509AC_V2FORM, digest, X509AC_OBJECT_DIGESTINFO, 1),
} ASN1_SEQUENCE_END(X509AC_V2FORM)

ASN1_CHOICE(X509AC_ISSUER) = {
    ASN1_SEQUENCE_OF(X509AC_ISSUER, d.v1Form, GENERAL_NAME),
    ASN1_IMP(X509AC_ISSUER, d.v2Form, X509AC_V2FORM, 0),
} ASN1_CHOICE_END(X509AC_ISSUER)

ASN1_SEQUENCE(X509AC_HOLDER) = {
    ASN1_IMP_OPT(X509AC_HOLDER, baseCertID, X509AC_ISSUER_SERIAL, 0),
    ASN1_IMP_SEQUENCE_OF_OPT(X509AC_HOLDER, entity, GENERAL_NAME, 1),
    ASN1_IMP_OPT(X509AC_HOLDER, objectDigestInfo, X509AC_OBJECT_DIGESTINFO, 2),
} ASN1_SEQUENCE_END(X509AC_HOLDER)

ASN1_SEQUENCE(X509AC_VAL) = {
    ASN1_SIMPLE(X509AC_VAL, notBefore, ASN1_GENERALIZEDTIME),
    ASN1_SIMPLE(X509AC_VAL, notAfter, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(X509AC_VAL)

ASN1_SEQUENCE(X509AC_INFO) = {
    ASN1_SIMPLE(X509AC_INFO, version, ASN1_INTEGER),
    ASN1_SIMPLE(X509AC_INFO, holder, X509AC_HOLDER),
    ASN1_SIMPLE(X509AC_INFO, issuer, X509AC_ISSUER),
    ASN1_SIMPLE(X509AC_INFO, algor, X509_ALGOR),
    ASN1_SIMPLE(X509AC_INFO, serial, ASN1_INTEGER),
    ASN1_SIMPLE(X509AC_INFO, validity, X509AC_VAL),
    ASN1_SEQUENCE_OF(X509AC_INFO, attributes, X509_ATTRIBUTE),
    ASN1_OPT(X509AC_INFO, issuerUniqueID, ASN1_BIT_STRING),
    ASN1_SEQUENCE_OF_OPT(X509AC_INFO, extensions, X509_EXTENSION),
} ASN1_SEQUENCE_END(X509AC_INFO)

ASN1_SEQUENCE(X509AC) = {
    ASN1_SIMPLE(X509AC, info, X509AC_INFO),
    ASN1_SIMPLE(X509AC, algor, X509_ALGOR),
    ASN1_SIMPLE(X509AC, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(X509AC)

IMPLEMENT_ASN1_FUNCTIONS(X509AC_OBJECT_DIGESTINFO)
IMPLEMENT_ASN1_FUNCTIONS(X509AC_ISSUER_SERIAL)
IMPLEMENT_ASN1_FUNCTIONS(X509AC_V2FORM)
IMPLEMENT_ASN1_FUNCTIONS(X509AC_ISSUER)
IMPLEMENT_ASN1_FUNCTIONS(X509AC_HOLDER)
IMPLEMENT_ASN1_FUNCTIONS(X509AC_INFO)
IMPLEMENT_ASN1_FUNCTIONS(X509AC)
IMPLEMENT_ASN1_DUP_FUNCTION(X509AC_OBJECT_DIGESTINFO)
IMPLEMENT_ASN1_DUP_FUNCTION(X509AC_ISSUER_SERIAL)
IMPLEMENT_ASN1_DUP_FUNCTION(X509AC_V2FORM)
IMPLEMENT_ASN1_DUP_FUNCTION(X509AC_ISSUER)
IMPLEMENT_ASN1_DUP_FUNCTION(X509AC_HOLDER)
IMPLEMENT_ASN1_DUP_FUNCTION(X509AC_INFO)
IMPLEMENT_ASN1_DUP_FUNCTION(X509AC)
                                                            /* clang-format on */

                                                            static GENERAL_NAME
                                                            * firstDirectoryEntry(GENERAL_NAMES * names)
{
    /* sk_GENERAL_NAME_num gives -1 for a null list, so the loop doesn't run and an absent optional
       list ends in NULL like an empty one. */
    int i;
    for (i = 0; i < sk_GENERAL_NAME_num(names); ++i)
    {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        /* GENERAL_NAME is a union chosen by type, so d.directoryName may be read only after this
           test. Entries of other kinds, such as DNS names or URIs, are passed over. */
        if (name != NULL && name->type == GEN_DIRNAME)
            return name;
    }
    return NULL;
}

/* Returns the name inside the list entry, not a copy, so it lives only as long as the list does. */
static X509_NAME* firstDirectoryName(GENERAL_NAMES* names)
{
    GENERAL_NAME* name = firstDirectoryEntry(names);
    return name != NULL ? name->d.directoryName : NULL;
}

/* Read-only access to the v2 form for the issuer getters and X509AC_set_issuer_digest. Nothing is
   created here; v2FormCreating is the counterpart that does. */
static X509AC_V2FORM* v2Form(X509AC* ac)
{
    /* The members of d share one pointer, so without the type test a v1 name list would be handed
       out as an X509AC_V2FORM. */
    if (ac == NULL || ac->info == NULL || ac->info->issuer == NULL || ac->info->issuer->type != 1)
        return NULL;
    return ac->info->issuer->d.v2Form;
}

/* The holder itself may still be NULL when the certificate and its info exist, so callers test the
   result. */
static X509AC_HOLDER* holderOf(X509AC* ac)
{
    return ac != NULL && ac->info != NULL ? ac->info->holder : NULL;
}

/* Gives the human version number, with -1 when there is no version field to read. */
long X509AC_get_version(X509AC* ac)
{
    if (ac == NULL || ac->info == NULL || ac->info->version == NULL)
        return -1;
    /* The field counts from zero: a stored 0 is version 1 and a stored 1 is version 2.
       X509AC_set_version subtracts the same 1. */
    return ASN1_INTEGER_get(ac->info->version) + 1;
}

ASN1_INTEGER* X509AC_get_serial_number(X509AC* ac)
{
    if (ac == NULL || ac->info == NULL)
        return NULL;
    return ac->info->serial;
}

/* Handy for small serials only. ASN1_INTEGER_get returns -1 for a value that doesn't fit a long,
   which looks just like a missing serial; use X509AC_get_serial_number where the whole value
   matters. */
long X509AC_get_serial_long(X509AC* ac)
{
    ASN1_INTEGER* serial = X509AC_get_serial_number(ac);
    return serial != NULL ? ASN1_INTEGER_get(serial) : -1;
}

/* Looks in whichever form the issuer choice holds. NULL covers a missing issuer, an unchosen form
   and a list without a directory name alike. */
X509_NAME* X509AC_get_issuer_name(X509AC* ac)
{
    X509AC_ISSUER* issuer;
    if (ac == NULL || ac->info == NULL || ac->info->issuer == NULL)
        return NULL;
    issuer = ac->info->issuer;
    if (issuer->type == 0)
        return firstDirectoryName(issuer->d.v1Form);
    /* A v2 form may identify the issuer by baseCertID or digest alone; its name list is then NULL
       and so is the result. */
    if (issuer->type == 1 && issuer->d.v2Form != NULL)
        return firstDirectoryName(issuer->d.v2Form->issuer);
    return NULL;
}

/* Only the v2 form has this field, so a v1 certificate gives NULL. */
X509AC_ISSUER_SERIAL* X509AC_get_issuer_serial(X509AC* ac)
{
    X509AC_V2FORM* form = v2Form(ac);
    return form != NULL ? form->baseCertID : NULL;
}

X509AC_OBJECT_DIGESTINFO* X509AC_get_issuer_digest(X509AC* ac)
{
    X509AC_V2FORM* form = v2Form(ac);
    return form != NULL ? form->digest : NULL;
}

/* Reads the entity list only. A holder given by baseCertID has its certificate issuer's name
   elsewhere, and this returns NULL unless entity is filled too. */
X509_NAME* X509AC_get_holder_entity_name(X509AC* ac)
{
    X509AC_HOLDER* holder = holderOf(ac);
    return holder != NULL ? firstDirectoryName(holder->entity) : NULL;
}

/* Same search as X509AC_get_holder_entity_name, but hands out the whole GENERAL_NAME for callers
   that need the wrapper. */
GENERAL_NAME* X509AC_get_holder_entity(X509AC* ac)
{
    X509AC_HOLDER* holder = holderOf(ac);
    return holder != NULL ? firstDirectoryEntry(holder->entity) : NULL;
}

X509AC_ISSUER_SERIAL* X509AC_get_holder_baseCertID(X509AC* ac)
{
    X509AC_HOLDER* holder = holderOf(ac);
    return holder != NULL ? holder->baseCertID : NULL;
}

X509AC_OBJECT_DIGESTINFO* X509AC_get_holder_digest(X509AC* ac)
{
    X509AC_HOLDER* holder = holderOf(ac);
    return holder != NULL ? holder->objectDigestInfo : NULL;
}

/* An empty list counts 0, while a missing certificate, info or list gives -1, so loops should test
   index < count rather than count != 0. */
int X509AC_get_attr_count(X509AC* ac)
{
    if (ac == NULL || ac->info == NULL)
        return -1;
    return X509at_get_attr_count(ac->info->attributes);
}

X509_ATTRIBUTE* X509AC_get_attr(X509AC* ac, int index)
{
    /* Valid indexes run from 0 to count - 1. A count of -1 is covered as well, because index 0 is
       already not below it. */
    if (ac == NULL || ac->info == NULL || index < 0 || index >= X509AC_get_attr_count(ac))
        return NULL;
    return X509at_get_attr(ac->info->attributes, index);
}

/* An attribute holds a set of values; index picks one of them, starting at 0. */
ASN1_TYPE* X509AC_attr_get0_type(X509_ATTRIBUTE* attr, int index)
{
    if (attr == NULL || index < 0 || index >= X509_ATTRIBUTE_count(attr))
        return NULL;
    return X509_ATTRIBUTE_get0_type(attr, index);
}

/* Gives the value's content only if it has exactly the ASN.1 type the caller asks for, since the
   caller will cast the bare pointer to that type. */
void* X509AC_attr_get0_data(X509_ATTRIBUTE* attr, int index, int type)
{
    ASN1_TYPE* value = X509AC_attr_get0_type(attr, index);
    if (value == NULL || ASN1_TYPE_get(value) != type)
        return NULL;
    return value->value.ptr;
}

/* Builder. */

int X509AC_set1_name(X509_NAME** slot, X509_NAME* name)
{
    /* The result says whether the slot holds a new or unchanged name at the end. Passing a null
       name empties the slot and returns 0, so 0 alone doesn't mean that the old name is still
       there. */
    X509_NAME* copy;
    if (slot == NULL)
        return 0;
    /* With the same pointer on both sides there is nothing to copy, and the name stays where it
       is. */
    if (*slot == name)
        return *slot != NULL;
    /* The copy is made before the old name is freed, so a failed allocation leaves the slot as it
       was. */
    copy = name != NULL ? X509_NAME_dup(name) : NULL;
    if (name != NULL && copy == NULL)
        return 0;
    X509_NAME_free(*slot);
    *slot = copy;
    return *slot != NULL;
}

/* Inserts a copy, so the caller keeps its name. The entry goes to the front and becomes the one
   the getters find: adding A and then B gives the list B, A, and firstDirectoryName returns B. */
int X509AC_add_dirname(GENERAL_NAMES* list, X509_NAME* name)
{
    GENERAL_NAME* entry;
    X509_NAME* copy;
    if (list == NULL || name == NULL)
        return 0;
    entry = GENERAL_NAME_new();
    copy = X509_NAME_dup(name);
    /* Either allocation may have failed; both free functions accept NULL, so one branch cleans up
       for both. */
    if (entry == NULL || copy == NULL)
    {
        GENERAL_NAME_free(entry);
        X509_NAME_free(copy);
        return 0;
    }
    /* From here the entry owns the copy, and freeing the entry below frees the name with it. */
    GENERAL_NAME_set0_value(entry, GEN_DIRNAME, copy);
    if (!sk_GENERAL_NAME_insert(list, entry, 0))
    {
        GENERAL_NAME_free(entry);
        return 0;
    }
    return 1;
}

/* Works only on a list that already exists; addDirnameCreating is the variant that makes one. */
int X509AC_push_dirname(GENERAL_NAMES** listSlot, X509_NAME* name)
{
    if (listSlot == NULL || *listSlot == NULL)
        return 0;
    return X509AC_add_dirname(*listSlot, name);
}

/* Makes *list when missing; on failure a list made here is freed again. */
static int addDirnameCreating(GENERAL_NAMES** list, X509_NAME* name)
{
    /* Remembers whether the list is ours to take back, so that a list the caller already had keeps
       its entries when the insertion fails. */
    int made = 0;
    if (*list == NULL)
    {
        *list = GENERAL_NAMES_new();
        if (*list == NULL)
            return 0;
        made = 1;
    }
    if (X509AC_add_dirname(*list, name))
        return 1;
    if (made)
    {
        GENERAL_NAMES_free(*list);
        *list = NULL;
    }
    return 0;
}

/* Sets the version and the matching issuer form together, and has to come before the issuer
   setters: a newly made X509AC_ISSUER has type -1, with no form chosen. */
int X509AC_set_version(X509AC* ac, long version)
{
    /* Only versions 1 and 2 have an issuer form here; any other number is refused before anything
       changes. */
    if (ac == NULL || ac->info == NULL || (version != 1 && version != 2))
        return 0;
    if (ac->info->version == NULL && (ac->info->version = ASN1_INTEGER_new()) == NULL)
        return 0;
    if (ac->info->issuer == NULL && (ac->info->issuer = X509AC_ISSUER_new()) == NULL)
        return 0;
    /* Version 1 goes with type 0 and version 2 with type 1. Setting the version a certificate
       already has skips this block and keeps its names; a fresh issuer with type -1 always enters
       it. */
    if (ac->info->issuer->type != (int)version - 1)
    {
        /* Switching the form drops the other form's names. */
        X509AC_ISSUER* fresh = X509AC_ISSUER_new();
        if (fresh == NULL)
            return 0;
        /* The type is set before the member is filled, so that X509AC_ISSUER_free knows which
           member to release. */
        fresh->type = (int)version - 1;
        if (version == 1)
            fresh->d.v1Form = GENERAL_NAMES_new();
        else
            fresh->d.v2Form = X509AC_V2FORM_new();
        /* Both members are the same pointer in the union, so this catches a failed allocation of
           whichever form was asked for. */
        if (fresh->d.v1Form == NULL && fresh->d.v2Form == NULL)
        {
            X509AC_ISSUER_free(fresh);
            return 0;
        }
        /* The old issuer is released only now that its replacement is complete. */
        X509AC_ISSUER_free(ac->info->issuer);
        ac->info->issuer = fresh;
    }
    /* Stored counting from zero: version 2 is written as INTEGER 1. */
    return ASN1_INTEGER_set(ac->info->version, version - 1);
}

/* The caller must have checked ac, info and issuer already. A missing v2 form is made, but the
   choice is not switched; that is left to X509AC_set_version. */
static X509AC_V2FORM* v2FormCreating(X509AC* ac)
{
    X509AC_ISSUER* issuer = ac->info->issuer;
    if (issuer->type != 1)
        return NULL;
    if (issuer->d.v2Form == NULL)
        issuer->d.v2Form = X509AC_V2FORM_new();
    return issuer->d.v2Form;
}

/* Adds a copy of name in front of the issuer's names, in the list that belongs to the current
   version. Earlier names stay in the list behind it. */
int X509AC_set_issuer_name(X509AC* ac, X509_NAME* name)
{
    X509AC_V2FORM* form;
    if (ac == NULL || ac->info == NULL || ac->info->issuer == NULL || name == NULL)
        return 0;
    switch (X509AC_get_version(ac))
    {
    case 2:
        form = v2FormCreating(ac);
        return form != NULL && addDirnameCreating(&form->issuer, name);
    case 1:
        /* The stored version and the form are separate fields. A fresh certificate reads as
           version 1 while its type is still -1, and this test makes the call fail until
           X509AC_set_version has chosen the form. */
        return ac->info->issuer->type == 0 && X509AC_push_dirname(&ac->info->issuer->d.v1Form, name);
    default:
        return 0;
    }
}

/* Replaces *slot by a copy of value; the old value goes only once the copy is made. */
#define REPLACE_WITH_COPY(slot, value, type)                                                                 \
    do                                                                                                       \
    {                                                                                                        \
        type* copy_ = type##_dup(value);                                                                     \
        if (copy_ == NULL)                                                                                   \
            return 0;                                                                                        \
        type##_free(slot);                                                                                   \
        (slot) = copy_;                                                                                      \
        return 1;                                                                                            \
    } while (0)

/* Version 2 only, as the v1 form is a bare list of names. The argument is copied and stays the
   caller's. */
int X509AC_set_issuer_baseCertID(X509AC* ac, X509AC_ISSUER_SERIAL* issuerSerial)
{
    X509AC_V2FORM* form;
    if (ac == NULL || ac->info == NULL || ac->info->issuer == NULL || issuerSerial == NULL ||
        X509AC_get_version(ac) != 2)
        return 0;
    form = v2FormCreating(ac);
    if (form == NULL)
        return 0;
    /* The macro returns from the function on both paths, so no statement placed after it would
       run. */
    REPLACE_WITH_COPY(form->baseCertID, issuerSerial, X509AC_ISSUER_SERIAL);
}

/* Unlike the baseCertID setter this needs the v2 form to be there already, which
   X509AC_set_version(ac, 2) sees to. */
int X509AC_set_issuer_digest(X509AC* ac, X509AC_OBJECT_DIGESTINFO* digestInfo)
{
    X509AC_V2FORM* form = v2Form(ac);
    if (form == NULL || digestInfo == NULL || X509AC_get_version(ac) != 2)
        return 0;
    REPLACE_WITH_COPY(form->digest, digestInfo, X509AC_OBJECT_DIGESTINFO);
}

/* Returns NULL only when the allocation fails. ac and ac->info must be non-null, which callers
   test first in the same condition. */
static X509AC_HOLDER* holderCreating(X509AC* ac)
{
    if (ac->info->holder == NULL)
        ac->info->holder = X509AC_HOLDER_new();
    return ac->info->holder;
}

/* Takes ownership of name on success, unlike the other name setters, which copy. After a return of
   1 the caller must not free it; after 0 it is still the caller's. */
int X509AC_set_holder_entity_name(X509AC* ac, X509_NAME* name)
{
    X509AC_HOLDER* holder;
    GENERAL_NAME* entry;
    if (ac == NULL || ac->info == NULL || name == NULL || (holder = holderCreating(ac)) == NULL)
        return 0;
    if (holder->entity == NULL && (holder->entity = GENERAL_NAMES_new()) == NULL)
        return 0;
    if ((entry = GENERAL_NAME_new()) == NULL)
        return 0;
    GENERAL_NAME_set0_value(entry, GEN_DIRNAME, name);
    /* Inserted at the front, so X509AC_get_holder_entity_name finds this name before older ones. */
    if (!sk_GENERAL_NAME_insert(holder->entity, entry, 0))
    {
        /* The caller keeps its name when it could not be taken. */
        entry->d.directoryName = NULL;
        GENERAL_NAME_free(entry);
        return 0;
    }
    return 1;
}

/* Fills the issuer half of the holder's baseCertID, which names the issuer of the holder's
   certificate, not the holder. The baseCertID is made when missing, so X509AC_set_holder_serial
   can follow. */
int X509AC_set_holder_issuer_name(X509AC* ac, X509_NAME* name)
{
    X509AC_HOLDER* holder;
    if (ac == NULL || ac->info == NULL || name == NULL || (holder = holderCreating(ac)) == NULL)
        return 0;
    if (holder->baseCertID == NULL && (holder->baseCertID = X509AC_ISSUER_SERIAL_new()) == NULL)
        return 0;
    return addDirnameCreating(&holder->baseCertID->issuer, name);
}

/* Replaces issuer, serial and unique ID in one go, dropping what X509AC_set_holder_issuer_name or
   X509AC_set_holder_serial put there before. */
int X509AC_set_holder_baseCertID(X509AC* ac, X509AC_ISSUER_SERIAL* issuerSerial)
{
    X509AC_HOLDER* holder = holderOf(ac);
    if (holder == NULL || issuerSerial == NULL)
        return 0;
    REPLACE_WITH_COPY(holder->baseCertID, issuerSerial, X509AC_ISSUER_SERIAL);
}

/* Doesn't make a baseCertID: call X509AC_set_holder_issuer_name or X509AC_set_holder_baseCertID
   first, otherwise this returns 0. */
int X509AC_set_holder_serial(X509AC* ac, ASN1_INTEGER* serial)
{
    X509AC_HOLDER* holder = holderOf(ac);
    if (holder == NULL || holder->baseCertID == NULL || serial == NULL)
        return 0;
    if (holder->baseCertID->serial == serial)
        return 1;
    REPLACE_WITH_COPY(holder->baseCertID->serial, serial, ASN1_INTEGER);
}

int X509AC_set_holder_digest(X509AC* ac, X509AC_OBJECT_DIGESTINFO* digestInfo)
{
    X509AC_HOLDER* holder = holderOf(ac);
    if (holder == NULL || digestInfo == NULL)
        return 0;
    REPLACE_WITH_COPY(holder->objectDigestInfo, digestInfo, X509AC_OBJECT_DIGESTINFO);
}

/* Works on a free-standing X509AC_ISSUER_SERIAL, and overwrites an existing integer in place, so
   pointers to that integer stay valid. */
int X509AC_ISSUER_SERIAL_set_serial(X509AC_ISSUER_SERIAL* issuerSerial, ASN1_INTEGER* serial)
{
    if (issuerSerial == NULL || serial == NULL)
        return 0;
    if (issuerSerial->serial == serial)
        return 1;
    /* ASN1_STRING_copy keeps the value whole, also beyond what a long holds. */
    if (issuerSerial->serial != NULL)
        return ASN1_STRING_copy(issuerSerial->serial, serial);
    REPLACE_WITH_COPY(issuerSerial->serial, serial, ASN1_INTEGER);
}

/* Copies the bytes into the item's own bit string, making it on first use; bits stays with the
   caller. */
int X509AC_ISSUER_SERIAL_set_issuerUID(X509AC_ISSUER_SERIAL* issuerSerial, ASN1_BIT_STRING* bits)
{
    if (issuerSerial == NULL || bits == NULL)
        return 0;
    if (issuerSerial->issuerUniqueID == NULL &&
        (issuerSerial->issuerUniqueID = ASN1_BIT_STRING_new()) == NULL)
        return 0;
    return ASN1_BIT_STRING_set(issuerSerial->issuerUniqueID, bits->data, bits->length);
}

/* Identifies a certificate by its issuer and serial number. The caller owns the result and frees
   it with X509AC_ISSUER_SERIAL_free, also after passing it to a setter, because those copy. */
X509AC_ISSUER_SERIAL* X509AC_ISSUER_SERIAL_from_cert(X509* cert)
{
    X509AC_ISSUER_SERIAL* result;
    if (cert == NULL || (result = X509AC_ISSUER_SERIAL_new()) == NULL)
        return NULL;
    /* X509AC_ISSUER_SERIAL_new has already made the required issuer list and serial, so both can
       be filled directly. */
    if (!X509AC_add_dirname(result->issuer, X509_get_issuer_name(cert)) ||
        !ASN1_STRING_copy(result->serial, X509_get0_serialNumber(cert)))
    {
        X509AC_ISSUER_SERIAL_free(result);
        return NULL;
    }
    return result;
}

/* Puts attr (owned) in place of the first attribute of its type, else at the end. */
static int placeAttribute(X509AC* ac, X509_ATTRIBUTE* attr)
{
    /* Takes attr over in every case: it ends up in the list or is freed here, so callers have
       nothing to clean up after a failure. */
    STACK_OF(X509_ATTRIBUTE) * list;
    int i;
    if (ac->info->attributes == NULL && (ac->info->attributes = sk_X509_ATTRIBUTE_new_null()) == NULL)
    {
        X509_ATTRIBUTE_free(attr);
        return 0;
    }
    list = ac->info->attributes;
    for (i = 0; i < sk_X509_ATTRIBUTE_num(list); ++i)
    {
        X509_ATTRIBUTE* old = sk_X509_ATTRIBUTE_value(list, i);
        /* Compares the type only. The old attribute is replaced with all its values; the two sets
           are not merged. */
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(old), X509_ATTRIBUTE_get0_object(attr)) == 0)
        {
            /* The index comes from the loop and is in range. The old attribute is freed after the
               list has stopped pointing to it. */
            sk_X509_ATTRIBUTE_set(list, i, attr);
            X509_ATTRIBUTE_free(old);
            return 1;
        }
    }
    if (!sk_X509_ATTRIBUTE_push(list, attr))
    {
        X509_ATTRIBUTE_free(attr);
        return 0;
    }
    return 1;
}

/* Builds a single-valued attribute around value without copying it, so after success value belongs
   to the certificate and the caller must not free it. */
int X509AC_add_attr_by_NID(X509AC* ac, int nid, int type, void* value)
{
    X509_ATTRIBUTE* attr;
    if (ac == NULL || ac->info == NULL || value == NULL)
        return 0;
    attr = X509_ATTRIBUTE_create(nid, type, value);
    return attr != NULL && placeAttribute(ac, attr);
}

/* Works on a duplicate, so the caller keeps attr, and one attribute can be added to several
   certificates. */
int X509AC_add_attr(X509AC* ac, X509_ATTRIBUTE* attr)
{
    X509_ATTRIBUTE* copy;
    if (ac == NULL || ac->info == NULL || attr == NULL)
        return 0;
    copy = X509_ATTRIBUTE_dup(attr);
    return copy != NULL && placeAttribute(ac, copy);
}

/* Inserts a copy of ext. An extension of the same type already in the list is not replaced, unlike
   with attributes. Failures also go to OpenSSL's error queue. */
int X509AC_add_ext(X509AC* ac, X509_EXTENSION* ext, int position)
{
    X509_EXTENSION* copy;
    STACK_OF(X509_EXTENSION) * list;
    int made = 0, nid, count;
    if (ac == NULL || ac->info == NULL || ext == NULL)
    {
        ERR_raise(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if ((copy = X509_EXTENSION_dup(ext)) == NULL)
    {
        ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    /* For a type OpenSSL knows, the copy gets the library's own object for it; an unknown OID
       gives NID_undef and keeps the object it came with. */
    nid = OBJ_obj2nid(X509_EXTENSION_get_object(copy));
    if (nid != NID_undef && !X509_EXTENSION_set_object(copy, OBJ_nid2obj(nid)))
        goto fail;
    if (ac->info->extensions == NULL)
    {
        if ((ac->info->extensions = sk_X509_EXTENSION_new_null()) == NULL)
            goto fail;
        made = 1;
    }
    list = ac->info->extensions;
    count = sk_X509_EXTENSION_num(list);
    /* A negative or too large position means the end. With three extensions, 0 to 3 are used as
       given, while -1 and 7 both become 3. */
    if (position < 0 || position > count)
        position = count;
    if (sk_X509_EXTENSION_insert(list, copy, position))
        return 1;
    /* A list made here is still empty and is removed again: left in place, it would be encoded as
       an empty SEQUENCE instead of being omitted. */
    if (made)
    {
        sk_X509_EXTENSION_free(ac->info->extensions);
        ac->info->extensions = NULL;
    }
fail:
    X509_EXTENSION_free(copy);
    ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
    return 0;
}

/* Call this last: the signature covers the encoded info, so a later change to any of its fields
   makes the signature stop matching. */
int X509AC_sign(X509AC* ac, EVP_PKEY* pkey, const EVP_MD* md)
{
    int length;
    if (ac == NULL || ac->info == NULL || pkey == NULL)
        return 0;
    /* ASN1_item_sign writes the algorithm into both identifiers before it encodes info, so the
       inner one is part of what gets signed. */
    length = ASN1_item_sign(ASN1_ITEM_rptr(X509AC_INFO), ac->info->algor, ac->algor, ac->signature, ac->info,
                            pkey, md);
    /* Success is the signature's length in bytes, not 1, so callers should test for nonzero. */
    return length > 0 ? length : 0;
}

/* Ends the process and never returns. The message comes first, then what OpenSSL has queued, which
   usually tells the underlying cause. */
void X509AC_fatal(const char* file, int line, const char* message)
{
    fprintf(stderr, "** %s:%i %s\n", file, line, message);
    ERR_print_errors_fp(stderr);
    exit(-1);
}
