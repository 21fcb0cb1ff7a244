/* The benchmark scripts' PKCS#11 client: one process of a user's program on the first token,
 * with the card's APDUs counted from the emulator's trace (its "> " lines) around the calls
 * measured, so that what the process does before them is left out. Built by the scripts with cc.
 *   p11_client MODULE opens N              after a listing, N opens and closes: their microseconds
 *   p11_client MODULE signs PIN N TRACE    logged in, N signatures with the card's key (CKA_ID 45,
 *                                          CKM_SHA256_RSA_PKCS): "apdus <count of the N>"
 *   p11_client MODULE values TRACE         every certificate's CKA_VALUE read twice:
 *                                          "apdus-first <count>", "apdus-second <count>",
 *                                          "certificates <count>"
 * Exits 1 with the failing call on standard error. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pkcs11.h"

#define MAX_OBJECTS 512

static CK_FUNCTION_LIST_PTR f;

static int failed(const char* call, CK_RV rv)
{
    fprintf(stderr, "p11_client: %s: 0x%lX\n", call, (unsigned long)rv);
    return 1;
}

/* The commands the card received so far: the trace's lines that begin with "> ". */
static long apdus(const char* trace)
{
    FILE* log = fopen(trace, "r");
    if (!log)
    {
        fprintf(stderr, "p11_client: cannot read %s\n", trace);
        exit(1);
    }
    long count = 0;
    char* line = NULL;
    size_t size = 0;
    while (getline(&line, &size, log) >= 0)
        if (line[0] == '>' && line[1] == ' ')
            ++count;
    free(line);
    fclose(log);
    return count;
}

/* The objects the template matches, up to MAX_OBJECTS. */
static CK_RV find(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG n, CK_OBJECT_HANDLE* found,
                  CK_ULONG* count)
{
    CK_RV rv = f->C_FindObjectsInit(s, tmpl, n);
    if (rv == CKR_OK)
        rv = f->C_FindObjects(s, found, MAX_OBJECTS, count);
    CK_RV final = f->C_FindObjectsFinal(s);
    return rv != CKR_OK ? rv : final;
}

static int opens(CK_SLOT_ID slot, CK_SESSION_HANDLE s, int n)
{
    CK_OBJECT_HANDLE found[MAX_OBJECTS];
    CK_ULONG count = 0;
    CK_RV rv = find(s, NULL, 0, found, &count);
    if (rv != CKR_OK)
        return failed("C_FindObjects", rv);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < n; ++i)
    {
        CK_SESSION_HANDLE t;
        if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &t)) != CKR_OK ||
            (rv = f->C_CloseSession(t)) != CKR_OK)
            return failed("C_OpenSession/C_CloseSession", rv);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%ld\n", (long)((b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000));
    return 0;
}

static int signs(CK_SESSION_HANDLE s, const char* pin, int n, const char* trace)
{
    CK_RV rv = f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin));
    if (rv != CKR_OK)
        return failed("C_Login", rv);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_BYTE id = 0x45;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE key;
    CK_ULONG count = 0;
    rv = find(s, tmpl, 2, &key, &count);
    if (rv != CKR_OK)
        return failed("C_FindObjects", rv);
    if (count != 1)
        return failed("C_FindObjects (no private key with CKA_ID 45)", CKR_GENERAL_ERROR);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
    CK_BYTE message[64], signature[512];
    memset(message, 0x5A, sizeof message);
    const long before = apdus(trace);
    for (int i = 0; i < n; ++i)
    {
        CK_ULONG length = sizeof signature;
        if ((rv = f->C_SignInit(s, &mechanism, key)) != CKR_OK)
            return failed("C_SignInit", rv);
        if ((rv = f->C_Sign(s, message, sizeof message, signature, &length)) != CKR_OK)
            return failed("C_Sign", rv);
    }
    printf("apdus %ld\n", apdus(trace) - before);
    return 0;
}

/* Each certificate's value as an application takes it: its length, then the bytes. */
static CK_RV readValues(CK_SESSION_HANDLE s, const CK_OBJECT_HANDLE* certs, CK_ULONG n)
{
    static CK_BYTE value[65536];
    for (CK_ULONG i = 0; i < n; ++i)
    {
        CK_ATTRIBUTE a = {CKA_VALUE, NULL, 0};
        CK_RV rv = f->C_GetAttributeValue(s, certs[i], &a, 1);
        if (rv != CKR_OK)
            return rv;
        if (a.ulValueLen > sizeof value)
            return CKR_BUFFER_TOO_SMALL;
        a.pValue = value;
        if ((rv = f->C_GetAttributeValue(s, certs[i], &a, 1)) != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

static int values(CK_SESSION_HANDLE s, const char* trace)
{
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &certificate, sizeof certificate}};
    CK_OBJECT_HANDLE certs[MAX_OBJECTS];
    CK_ULONG count = 0;
    CK_RV rv = find(s, tmpl, 1, certs, &count);
    if (rv != CKR_OK)
        return failed("C_FindObjects", rv);
    const long start = apdus(trace);
    if ((rv = readValues(s, certs, count)) != CKR_OK)
        return failed("C_GetAttributeValue (first pass)", rv);
    const long middle = apdus(trace);
    if ((rv = readValues(s, certs, count)) != CKR_OK)
        return failed("C_GetAttributeValue (second pass)", rv);
    printf("apdus-first %ld\napdus-second %ld\ncertificates %lu\n", middle - start, apdus(trace) - middle,
           (unsigned long)count);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3 || (strcmp(argv[2], "opens") == 0 && argc != 4) ||
        (strcmp(argv[2], "signs") == 0 && argc != 6) || (strcmp(argv[2], "values") == 0 && argc != 4))
    {
        fprintf(stderr, "usage: p11_client MODULE opens N | signs PIN N TRACE | values TRACE\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    CK_C_GetFunctionList get = lib ? (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList") : NULL;
    if (!get || get(&f) != CKR_OK)
    {
        fprintf(stderr, "p11_client: cannot load %s\n", argv[1]);
        return 1;
    }
    CK_RV rv = f->C_Initialize(NULL);
    if (rv != CKR_OK)
        return failed("C_Initialize", rv);
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    CK_SESSION_HANDLE s;
    if ((rv = f->C_GetSlotList(CK_TRUE, slots, &n)) != CKR_OK)
        return failed("C_GetSlotList", rv);
    if (n == 0)
        return failed("C_GetSlotList (no token)", CKR_TOKEN_NOT_PRESENT);
    if ((rv = f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &s)) != CKR_OK)
        return failed("C_OpenSession", rv);
    int result;
    if (strcmp(argv[2], "opens") == 0)
        result = opens(slots[0], s, atoi(argv[3]));
    else if (strcmp(argv[2], "signs") == 0)
        result = signs(s, argv[3], atoi(argv[4]), argv[5]);
    else
        result = values(s, argv[3]);
    f->C_Finalize(NULL);
    return result;
}
