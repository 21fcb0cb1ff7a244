/* dunvale-p11-objects: what the library's fault sweep asks of a token beyond pkcs11-tool, through
   the module's function list, on the first slot with a token.
     dunvale-p11-objects MODULE PIN list
       one line per object: class, CKA_ID and CKA_MODULUS in hexadecimal ("-" when the object has
       no such attribute), CKA_LABEL; tab-separated. PIN "-" lists without a login.
     dunvale-p11-objects MODULE PIN label CLASS ID TEXT
       CKA_LABEL set to TEXT on every object of CLASS (cert, pubkey, privkey, data) with CKA_ID ID
       (hexadecimal). Exit 3 when there is none.
   Exit 1 when a call fails, with the call and its code on standard error. */
#include "pkcs11.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static CK_FUNCTION_LIST_PTR p11;

static int Failed(const char* call, CK_RV rv)
{
    fprintf(stderr, "dunvale-p11-objects: error: %s failed: CKR 0x%lX\n", call, (unsigned long)rv);
    return 1;
}

static const struct
{
    const char* name;
    CK_OBJECT_CLASS value;
} classes[] = {{"cert", CKO_CERTIFICATE}, {"pubkey", CKO_PUBLIC_KEY}, {"privkey", CKO_PRIVATE_KEY},
               {"data", CKO_DATA},        {"secrkey", CKO_SECRET_KEY}};

static const char* ClassName(CK_OBJECT_CLASS value)
{
    for (size_t i = 0; i < sizeof classes / sizeof classes[0]; ++i)
        if (classes[i].value == value)
            return classes[i].name;
    return "other";
}

/* The attribute's value (malloc'd, *length its size), or NULL when the object has none. */
static unsigned char* Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                CK_ULONG* length)
{
    CK_ATTRIBUTE a = {type, NULL_PTR, 0};
    if (p11->C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return NULL;
    a.pValue = malloc(a.ulValueLen + 1);
    if (a.pValue == NULL || p11->C_GetAttributeValue(session, object, &a, 1) != CKR_OK)
    {
        free(a.pValue);
        return NULL;
    }
    *length = a.ulValueLen;
    return a.pValue;
}

static void PrintHex(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG length = 0;
    unsigned char* value = Attribute(session, object, type, &length);
    if (value == NULL)
        fputs("-", stdout);
    for (CK_ULONG i = 0; value != NULL && i < length; ++i)
        printf("%02x", value[i]);
    free(value);
}

// The objects a search finds, at most max of them, into objects and count; 0 or Failed's answer.
static int Find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG terms, CK_OBJECT_HANDLE* objects,
                CK_ULONG max, CK_ULONG* count)
{
    CK_RV rv = p11->C_FindObjectsInit(session, search, terms);
    if (rv != CKR_OK)
        return Failed("C_FindObjectsInit", rv);
    rv = p11->C_FindObjects(session, objects, max, count);
    p11->C_FindObjectsFinal(session);
    return rv == CKR_OK ? 0 : Failed("C_FindObjects", rv);
}

static int List(CK_SESSION_HANDLE session)
{
    CK_OBJECT_HANDLE objects[256];
    CK_ULONG count = 0;
    const int found = Find(session, NULL_PTR, 0, objects, 256, &count);
    if (found != 0)
        return found;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_ULONG length = 0;
        CK_OBJECT_CLASS cls = (CK_OBJECT_CLASS)-1;
        unsigned char* value = Attribute(session, objects[i], CKA_CLASS, &length);
        if (value != NULL && length == sizeof cls)
            memcpy(&cls, value, sizeof cls);
        free(value);
        printf("%s\t", ClassName(cls));
        PrintHex(session, objects[i], CKA_ID);
        putchar('\t');
        PrintHex(session, objects[i], CKA_MODULUS);
        putchar('\t');
        value = Attribute(session, objects[i], CKA_LABEL, &length);
        if (value != NULL)
            fwrite(value, 1, length, stdout);
        free(value);
        putchar('\n');
    }
    return 0;
}

static int Label(CK_SESSION_HANDLE session, const char* className, const char* idHex, const char* text)
{
    CK_OBJECT_CLASS cls = (CK_OBJECT_CLASS)-1;
    for (size_t i = 0; i < sizeof classes / sizeof classes[0]; ++i)
        if (strcmp(classes[i].name, className) == 0)
            cls = classes[i].value;
    CK_BYTE id[128];
    size_t idLength = strlen(idHex) / 2;
    if (cls == (CK_OBJECT_CLASS)-1 || strlen(idHex) % 2 != 0 || idLength > sizeof id)
        return 2;
    for (size_t i = 0; i < idLength; ++i)
    {
        unsigned byte = 0;
        if (sscanf(idHex + 2 * i, "%2x", &byte) != 1)
            return 2;
        id[i] = (CK_BYTE)byte;
    }
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, idLength}};
    CK_OBJECT_HANDLE objects[64];
    CK_ULONG count = 0;
    const int found = Find(session, search, 2, objects, 64, &count);
    if (found != 0)
        return found;
    if (count == 0)
    {
        fprintf(stderr, "dunvale-p11-objects: no %s with ID %s\n", className, idHex);
        return 3;
    }
    CK_ATTRIBUTE label = {CKA_LABEL, (void*)text, strlen(text)};
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_RV rv = p11->C_SetAttributeValue(session, objects[i], &label, 1);
        if (rv != CKR_OK)
            return Failed("C_SetAttributeValue", rv);
    }
    printf("%lu %s labelled \"%s\"\n", (unsigned long)count, className, text);
    return 0;
}

int main(int argc, char** argv)
{
    int list = argc == 4 && strcmp(argv[3], "list") == 0;
    if (!list && !(argc == 7 && strcmp(argv[3], "label") == 0))
    {
        fprintf(stderr, "usage: %s MODULE PIN|- list\n       %s MODULE PIN|- label CLASS ID TEXT\n", argv[0],
                argv[0]);
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL)
    {
        fprintf(stderr, "dunvale-p11-objects: %s\n", dlerror());
        return 1;
    }
    CK_C_GetFunctionList getFunctionList = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    CK_RV rv = getFunctionList == NULL ? CKR_GENERAL_ERROR : getFunctionList(&p11);
    if (rv != CKR_OK)
        return Failed("C_GetFunctionList", rv);
    if ((rv = p11->C_Initialize(NULL_PTR)) != CKR_OK)
        return Failed("C_Initialize", rv);
    CK_SLOT_ID slots[16];
    CK_ULONG slotCount = 16;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    int result = 1;
    if ((rv = p11->C_GetSlotList(CK_TRUE, slots, &slotCount)) != CKR_OK)
        Failed("C_GetSlotList", rv);
    else if (slotCount == 0)
        fprintf(stderr, "dunvale-p11-objects: no token\n");
    else if ((rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL_PTR, NULL_PTR,
                                      &session)) != CKR_OK)
        Failed("C_OpenSession", rv);
    else if (strcmp(argv[2], "-") != 0 &&
             (rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)argv[2], strlen(argv[2]))) != CKR_OK)
        Failed("C_Login", rv);
    else
        result = list ? List(session) : Label(session, argv[4], argv[5], argv[6]);
    if (session != CK_INVALID_HANDLE)
        p11->C_CloseSession(session);
    p11->C_Finalize(NULL_PTR);
    return result;
}
