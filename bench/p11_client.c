/* The benchmark scripts' PKCS#11 client: one process of a user's program on the first token,
 * with the card's APDUs counted from the emulator's trace (its "> " lines) around the calls
 * measured, so that what the process does before them is left out. Built by the scripts with cc.
 *   p11_client MODULE opens N              after a listing, N opens and closes: their microseconds
 *   p11_client MODULE signs PIN N TRACE    logged in, N signatures with the card's key (CKA_ID 45,
 *                                          CKM_SHA256_RSA_PKCS): "apdus <count of the N>"
 *   p11_client MODULE values TRACE         every certificate's CKA_VALUE read twice:
 *                                          "apdus-first <count>", "apdus-second <count>",
 *                                          "certificates <count>"
 *   p11_client MODULE burst PIN N          logged in, 0.4 s later one signature (a turn of its
 *                                          own), then N without a pause:
 *                                          "burst-ms <the N's milliseconds>"
 *   p11_client MODULE loop PIN SECONDS     logged in, signs without a pause for SECONDS:
 *                                          "signatures <count>", "longest-ms <one signature's>"
 *   p11_client MODULE every PIN MS SECONDS logged in, signs every MS ms for SECONDS:
 *                                          "signatures <count>", "median-ms", "longest-ms"
 *   p11_client MODULE apart PIN MS SECONDS the same, each signature MS ms after the last one
 *                                          ended (its own schedule: never within the
 *                                          transaction its last one kept)
 *   p11_client MODULE poll MS SECONDS      C_GetTokenInfo every MS ms for SECONDS, as a browser
 *                                          polls: "polls <count>", "longest-ms"
 *   p11_client MODULE forkline PIN         logged in, a thread signs without a pause while the
 *                                          main one forks ten children that sleep (no exec),
 *                                          100 ms apart: "child <pid>" each, then "forked"; signs
 *                                          on until it is killed (the children sleep a minute)
 * Exits 1 with the failing call on standard error. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_time.h"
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

/* Logged in, the private key with CKA_ID 45 in key. */
static int login_key(CK_SESSION_HANDLE s, const char* pin, CK_OBJECT_HANDLE* key)
{
    CK_RV rv = f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin));
    if (rv != CKR_OK)
        return failed("C_Login", rv);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_BYTE id = 0x45;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, &id, 1}};
    CK_ULONG count = 0;
    rv = find(s, tmpl, 2, key, &count);
    if (rv != CKR_OK)
        return failed("C_FindObjects", rv);
    if (count != 1)
        return failed("C_FindObjects (no private key with CKA_ID 45)", CKR_GENERAL_ERROR);
    return 0;
}

/* One signature with the key: its milliseconds, or -1 when it failed. */
static double sign_once(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key)
{
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
    CK_BYTE message[64], signature[512];
    CK_ULONG length = sizeof signature;
    memset(message, 0x5A, sizeof message);
    const double start = now_ms();
    CK_RV rv = f->C_SignInit(s, &mechanism, key);
    if (rv == CKR_OK)
        rv = f->C_Sign(s, message, sizeof message, signature, &length);
    if (rv != CKR_OK)
    {
        failed("C_SignInit/C_Sign", rv);
        return -1;
    }
    return now_ms() - start;
}

/* Signatures for seconds, every interval ms (0: without a pause), or interval ms after the last
 * one ended when apart; the waits of each. */
static int sign_for(CK_SESSION_HANDLE s, const char* pin, double interval, double seconds, int apart)
{
    CK_OBJECT_HANDLE key;
    if (login_key(s, pin, &key))
        return 1;
    static double waits[1 << 20];
    long n = 0;
    const double end = now_ms() + seconds * 1e3;
    for (double next = now_ms(); now_ms() < end && n < (long)(sizeof waits / sizeof waits[0]);
         next += interval)
    {
        sleep_ms(next - now_ms());
        if ((waits[n] = sign_once(s, key)) < 0)
            return 1;
        if (apart)
            next = now_ms();
        ++n;
    }
    qsort(waits, (size_t)n, sizeof waits[0], compare_doubles);
    printf("signatures %ld\n", n);
    if (interval > 0 && n > 0)
        printf("median-ms %.1f\n", waits[n / 2]);
    printf("longest-ms %.1f\n", n > 0 ? waits[n - 1] : 0.0);
    return 0;
}

static int burst(CK_SESSION_HANDLE s, const char* pin, int n)
{
    CK_OBJECT_HANDLE key;
    if (login_key(s, pin, &key))
        return 1;
    /* The card left free first: the first signature begins a turn of its own, which the burst
     * stays within. */
    sleep_ms(400);
    if (sign_once(s, key) < 0)
        return 1;
    const double start = now_ms();
    for (int i = 0; i < n; ++i)
        if (sign_once(s, key) < 0)
            return 1;
    printf("burst-ms %.1f\n", now_ms() - start);
    return 0;
}

static int poll_token(CK_SLOT_ID slot, double interval, double seconds)
{
    long n = 0;
    double longest = 0;
    const double end = now_ms() + seconds * 1e3;
    for (double next = now_ms(); now_ms() < end; next += interval)
    {
        sleep_ms(next - now_ms());
        CK_TOKEN_INFO info;
        const double start = now_ms();
        const CK_RV rv = f->C_GetTokenInfo(slot, &info);
        if (rv != CKR_OK)
            return failed("C_GetTokenInfo", rv);
        const double took = now_ms() - start;
        longest = took > longest ? took : longest;
        ++n;
    }
    printf("polls %ld\nlongest-ms %.1f\n", n, longest);
    return 0;
}

static int signs(CK_SESSION_HANDLE s, const char* pin, int n, const char* trace)
{
    CK_OBJECT_HANDLE key;
    if (login_key(s, pin, &key))
        return 1;
    CK_RV rv;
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

struct signer
{
    CK_SESSION_HANDLE s;
    CK_OBJECT_HANDLE key;
};

static void* sign_always(void* arg)
{
    const struct signer* signer = arg;
    while (sign_once(signer->s, signer->key) >= 0)
    {
    }
    return NULL;
}

/* The signing thread is often in line (waiting for another process's turn) when a fork comes. */
static int fork_in_line(CK_SESSION_HANDLE s, const char* pin)
{
    static struct signer signer;
    signer.s = s;
    if (login_key(s, pin, &signer.key))
        return 1;
    pthread_t thread;
    if (pthread_create(&thread, NULL, sign_always, &signer) != 0)
        return failed("pthread_create", CKR_GENERAL_ERROR);
    for (int i = 0; i < 10; ++i)
    {
        sleep_ms(100);
        fflush(NULL);
        const pid_t child = fork();
        if (child == 0)
        {
            alarm(60);
            for (;;)
                pause();
        }
        printf("child %ld\n", (long)child);
        fflush(stdout);
    }
    printf("forked\n");
    fflush(stdout);
    pthread_join(thread, NULL);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 3 || (strcmp(argv[2], "opens") == 0 && argc != 4) ||
        (strcmp(argv[2], "signs") == 0 && argc != 6) || (strcmp(argv[2], "values") == 0 && argc != 4) ||
        (strcmp(argv[2], "loop") == 0 && argc != 5) || (strcmp(argv[2], "every") == 0 && argc != 6) ||
        (strcmp(argv[2], "apart") == 0 && argc != 6) || (strcmp(argv[2], "poll") == 0 && argc != 5) ||
        (strcmp(argv[2], "burst") == 0 && argc != 5) || (strcmp(argv[2], "forkline") == 0 && argc != 4))
    {
        fprintf(stderr,
                "usage: p11_client MODULE opens N | signs PIN N TRACE | values TRACE | loop PIN SECONDS"
                " | every PIN MS SECONDS | apart PIN MS SECONDS | poll MS SECONDS | burst PIN N"
                " | forkline PIN\n");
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
    if (strcmp(argv[2], "loop") == 0)
        result = sign_for(s, argv[3], 0, atof(argv[4]), 0);
    else if (strcmp(argv[2], "every") == 0 || strcmp(argv[2], "apart") == 0)
        result = sign_for(s, argv[3], atof(argv[4]), atof(argv[5]), strcmp(argv[2], "apart") == 0);
    else if (strcmp(argv[2], "poll") == 0)
        result = poll_token(slots[0], atof(argv[3]), atof(argv[4]));
    else if (strcmp(argv[2], "burst") == 0)
        result = burst(s, argv[3], atoi(argv[4]));
    else if (strcmp(argv[2], "forkline") == 0)
        result = fork_in_line(s, argv[3]);
    else if (strcmp(argv[2], "opens") == 0)
        result = opens(slots[0], s, atoi(argv[3]));
    else if (strcmp(argv[2], "signs") == 0)
        result = signs(s, argv[3], atoi(argv[4]), argv[5]);
    else
        result = values(s, argv[3]);
    f->C_Finalize(NULL);
    return result;
}
