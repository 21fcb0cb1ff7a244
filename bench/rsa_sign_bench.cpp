// RSA-2048 signatures per second through the release module as an application
// uses it (C_SignInit and C_Sign on a logged-in card token's session, the key
// an object with CKA_TOKEN false, signed in software), beside OpenSSL called
// directly with a ready key. PSS goes through what the token offers: the
// message hashed with C_Digest (CKM_SHA256), the hash signed with
// CKM_RSA_PKCS_PSS, as OpenSSL hashes and signs. And the card's own key (the
// demo token's private key, CKA_ID 45) signing CKM_SHA256_RSA_PKCS on the card,
// with the card's commands a signature counted from the emulator's trace when
// DUNVALE_BENCH_TRACE names its log (counter "apdus"). Run by scripts/bench.sh
// with the card bench up; the user PIN is DUNVALE_BENCH_PIN (the demo token's
// "1234" by default).
#include "pkcs11.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

// Made on the first call and kept for the whole process, so the module's session object and the
// direct OpenSSL runs sign with the same key. Its 2048 bits fix the signature at 256 bytes, which
// the buffers and the length check further down rely on.
EVP_PKEY* Key()
{
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// One number of the key as big-endian bytes without leading zeros, the form PKCS#11 takes big
// integers in: a public exponent of 65537 becomes the three bytes 01 00 01.
Bytes Component(const char* name)
{
    // Starting from null makes OpenSSL allocate the number, which then belongs to this function.
    // It is wiped as it is freed because most of the parts asked for are private.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(Key(), name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

std::string Hex(CK_RV rv)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lX", rv);
    return text;
}

// The module, logged in, with the benchmark key as a session object and the card's key
// found; made once.
struct ModuleSession
{
    // An empty error means the session and key can be used. The card key's failure is kept apart,
    // so that a token without that key stops only the card benchmark.
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    CK_OBJECT_HANDLE cardKey = 0;
    std::string error;
    std::string cardKeyError;

    // Each step needs the one before it, so the first failure up to the login leaves its text in
    // error and returns. Nothing is thrown; ThroughModule reports the text when a benchmark runs.
    ModuleSession()
    {
        // The handle is not closed, since the function list points into the loaded library.
        void* handle = dlopen(DUNVALE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        auto get =
            handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
        if (!get || get(&f) != CKR_OK)
        {
            error = "cannot load " DUNVALE_MODULE_PATH;
            return;
        }
        if (CK_RV rv = f->C_Initialize(nullptr))
        {
            error = "C_Initialize: " + Hex(rv);
            return;
        }
        // Count goes in as the array's capacity and comes back as the number of slots with a token
        // present.
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0)
        {
            error = "no token: start the card bench (scripts/bench.sh does)";
            return;
        }
        if (CK_RV rv =
                f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session))
        {
            error = "C_OpenSession: " + Hex(rv);
            return;
        }
        const char* pin = std::getenv("DUNVALE_BENCH_PIN");
        std::string userPin = pin ? pin : "1234";
        if (CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(userPin.data()),
                                  userPin.size()))
        {
            error = "C_Login: " + Hex(rv);
            return;
        }
        // The template holds only pointers to these locals, so they must stay in scope until
        // C_CreateObject returns.
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                          {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                          {CKA_TOKEN, &no, 1},
                                          {CKA_SIGN, &yes, 1}};
        // Pairs each PKCS#11 attribute with OpenSSL's name for the same number. A swapped pair,
        // such as the two primes without their exponents, would describe a different or
        // inconsistent key.
        const std::pair<CK_ATTRIBUTE_TYPE, const char*> parts[] = {
            {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
            {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
            {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
            {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
            {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
            {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
            {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
            {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
        // Owns the bytes that the template's pointers refer to, so it has to outlive the
        // C_CreateObject call.
        std::vector<Bytes> values;
        values.reserve(8);
        for (const auto& [type, name] : parts)
        {
            values.push_back(Component(name));
            tmpl.push_back({type, values.back().data(), values.back().size()});
        }
        if (CK_RV rv = f->C_CreateObject(session, tmpl.data(), tmpl.size(), &key))
            error = "C_CreateObject: " + Hex(rv);
        FindCardKey();
    }

    // Needs the logged-in session, as private keys are commonly hidden before login. CKA_TOKEN
    // true keeps the session object made above out of the match. At most one handle is asked for,
    // so if several keys match, the first returned is used.
    void FindCardKey()
    {
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE id = 0x45;
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_TOKEN, &yes, 1}, {CKA_ID, &id, 1}};
        CK_ULONG count = 0;
        CK_RV rv = f->C_FindObjectsInit(session, tmpl, 3);
        if (rv == CKR_OK)
            rv = f->C_FindObjects(session, &cardKey, 1, &count);
        // Ends the search on the failure path too, because a session with a search still active
        // refuses to start another.
        f->C_FindObjectsFinal(session);
        if (rv != CKR_OK)
            cardKeyError = "C_FindObjects: " + Hex(rv);
        else if (count == 0)
            cardKeyError = "no private key with CKA_ID 45 on the token";
    }
};

// The first call loads the module and logs in. ThroughModule makes it ahead of its timed loop, so
// that set-up is not measured.
ModuleSession& Module()
{
    static ModuleSession module;
    return module;
}

const Bytes kMessage(64, 0x5A);
// The salt is 32 bytes, as long as a SHA-256 hash, and DirectOpenSsl sets the same salt length and
// MGF1 hash. Change both together or the two PSS figures no longer compare like work.
CK_RSA_PKCS_PSS_PARAMS kPss{CKM_SHA256, CKG_MGF1_SHA256, 32};

// The commands the card received so far (the trace's "> " lines), or -1 without a trace.
long CardCommands()
{
    const char* trace = std::getenv("DUNVALE_BENCH_TRACE");
    if (!trace || !*trace)
        return -1;
    std::ifstream log(trace);
    long count = 0;
    for (std::string line; std::getline(log, line);)
        if (line.compare(0, 2, "> ") == 0)
            ++count;
    // Reading to the end sets eof, even for an empty log, which gives 0. A log that could not be
    // opened never reaches eof and gives -1, so no counter is shown.
    return log.eof() ? count : -1;
}

// hashFirst: the message is hashed with the module's CKM_SHA256 and the hash signed.
// cardKey: the card's own key signs, and the card's commands a signature are counted.
void ThroughModule(benchmark::State& state, CK_MECHANISM mechanism, bool hashFirst = false,
                   bool cardKey = false)
{
    ModuleSession& m = Module();
    // A general error takes precedence; the card key's own error matters only when that key is to
    // sign.
    const std::string& error = m.error.empty() && cardKey ? m.cardKeyError : m.error;
    if (!error.empty())
    {
        state.SkipWithError(error.c_str());
        return;
    }
    const CK_OBJECT_HANDLE key = cardKey ? m.cardKey : m.key;
    // Read outside the timed loop, since counting goes through the whole log. The -1 also turns
    // off the second count after the loop.
    const long before = cardKey ? CardCommands() : -1;
    Bytes signature(256);
    Bytes hash(32);
    for (auto _ : state)
    {
        CK_RV rv = CKR_OK;
        const char* call = "";
        CK_BYTE* data = const_cast<CK_BYTE*>(kMessage.data());
        CK_ULONG dataLength = kMessage.size();
        if (hashFirst)
        {
            CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
            CK_ULONG hashLength = hash.size();
            rv = m.f->C_DigestInit(m.session, &sha256);
            call = "C_DigestInit";
            if (rv == CKR_OK)
            {
                rv = m.f->C_Digest(m.session, data, dataLength, hash.data(), &hashLength);
                call = "C_Digest";
            }
            // A hash of the wrong length is turned into an error here, so it is never signed.
            if (rv == CKR_OK && hashLength != hash.size())
                rv = CKR_GENERAL_ERROR;
            data = hash.data();
            dataLength = hash.size();
        }
        // C_Sign reads this as the buffer's size and overwrites it with the signature's, so it is
        // set anew in each iteration.
        CK_ULONG length = signature.size();
        if (rv == CKR_OK)
        {
            rv = m.f->C_SignInit(m.session, &mechanism, key);
            call = "C_SignInit";
        }
        if (rv == CKR_OK)
        {
            rv = m.f->C_Sign(m.session, data, dataLength, signature.data(), &length);
            call = "C_Sign";
        }
        if (rv != CKR_OK || length != 256)
        {
            // Names the last call made; a wrong signature length alone shows as "C_Sign: 0x0".
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError((std::string(call) + ": " + Hex(rv)).c_str());
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
    const long after = before >= 0 ? CardCommands() : -1;
    // kAvgIterations divides the difference by the iterations: 300 commands over 100 signatures
    // are shown as 3.
    if (after >= 0)
        state.counters["apdus"] =
            benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
}

void DirectOpenSsl(benchmark::State& state, int padding)
{
    Bytes signature(256);
    for (auto _ : state)
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Set by EVP_DigestSignInit and owned by ctx, so it is released with ctx and must not be
        // freed separately.
        EVP_PKEY_CTX* pctx = nullptr;
        size_t length = signature.size();
        // The order matters: the padding is set before the salt length and MGF1 hash, which
        // OpenSSL accepts only for a padding that uses them. With PKCS#1 v1.5 padding the
        // condition skips both.
        if (EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, Key()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(pctx, padding) <= 0 ||
            (padding == RSA_PKCS1_PSS_PADDING && (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) <= 0 ||
                                                  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0)) ||
            EVP_DigestSign(ctx, signature.data(), &length, kMessage.data(), kMessage.size()) != 1)
        {
            EVP_MD_CTX_free(ctx);
            state.SkipWithError("OpenSSL: signing failed");
            break;
        }
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CKM_SHA256_RSA_PKCS_Module(benchmark::State& state)
{
    ThroughModule(state, CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0});
}
void BM_CKM_SHA256_RSA_PKCS_OpenSsl(benchmark::State& state)
{
    DirectOpenSsl(state, RSA_PKCS1_PADDING);
}
void BM_CKM_SHA256_RSA_PKCS_CardKey(benchmark::State& state)
{
    ThroughModule(state, CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0}, false, true);
}
void BM_CKM_RSA_PKCS_PSS_Module(benchmark::State& state)
{
    // CKM_RSA_PKCS_PSS signs a ready hash, so hashFirst is true here; CKM_SHA256_RSA_PKCS hashes
    // the message itself and leaves it false.
    ThroughModule(state, CK_MECHANISM{CKM_RSA_PKCS_PSS, &kPss, sizeof kPss}, true);
}
void BM_CKM_RSA_PKCS_PSS_OpenSsl(benchmark::State& state)
{
    DirectOpenSsl(state, RSA_PKCS1_PSS_PADDING);
}
} // namespace

BENCHMARK(BM_CKM_SHA256_RSA_PKCS_Module)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CKM_SHA256_RSA_PKCS_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CKM_RSA_PKCS_PSS_Module)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CKM_RSA_PKCS_PSS_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CKM_SHA256_RSA_PKCS_CardKey)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
