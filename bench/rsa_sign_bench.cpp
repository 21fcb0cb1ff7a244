// RSA-2048 signatures per second: through the PKCS#11 mechanism objects as a
// C_SignInit/C_Sign pair uses them (a clone per operation, the key read from its
// object each time), beside OpenSSL called directly with a ready key.
#include "Key.h"
#include "OsslMechs.h"
#include "OsslSha2RsaPkcsPss.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

EVP_PKEY* Key()
{
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

Bytes Component(const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(Key(), name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

std::unique_ptr<CRSAPrivateKey> KeyObject()
{
    auto object = std::make_unique<CRSAPrivateKey>(0);
    const std::pair<CK_ATTRIBUTE_TYPE, const char*> parts[] = {
        {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
        {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    for (const auto& [type, name] : parts)
    {
        const Bytes value = Component(name);
        const CK_ATTRIBUTE a = TemplateEntry(type, value.data(), value.size());
        object->SetAttributeValue(&a, 1, false, false);
    }
    return object;
}

const Bytes kMessage(64, 0x5A);

void ThroughMechanism(benchmark::State& state, CK_MECHANISM_TYPE type, const OsslDigestMethod* method)
{
    const auto key = KeyObject();
    const COsslAllPurpose prototype(type, method, 512, 4096, CKF_SIGN | CKF_VERIFY);
    Bytes signature(256);
    for (auto _ : state)
    {
        std::unique_ptr<CMechanism> clone(prototype.Clone());
        clone->SetOperation(CKF_SIGN);
        clone->SetParam(nullptr, 0);
        clone->SetAuthenticationKey(key.get());
        clone->SignInit();
        CK_ULONG length = signature.size();
        if (clone->Sign(kMessage.data(), kMessage.size(), signature.data(), &length) != CKR_OK ||
            length != 256)
            state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void DirectOpenSsl(benchmark::State& state, int padding)
{
    Bytes signature(256);
    for (auto _ : state)
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        size_t length = signature.size();
        if (EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, Key()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(pctx, padding) <= 0 ||
            (padding == RSA_PKCS1_PSS_PADDING &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) <= 0) ||
            EVP_DigestSign(ctx, signature.data(), &length, kMessage.data(), kMessage.size()) != 1)
            state.SkipWithError("signing failed");
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sha256RsaPkcs_Mechanism(benchmark::State& state)
{
    ThroughMechanism(state, CKM_SHA256_RSA_PKCS, OsslSha256());
}
void BM_Sha256RsaPkcs_OpenSsl(benchmark::State& state)
{
    DirectOpenSsl(state, RSA_PKCS1_PADDING);
}
void BM_Sha256RsaPkcsPss_Mechanism(benchmark::State& state)
{
    ThroughMechanism(state, CKM_SHA256_RSA_PKCS_PSS, EVP_sha256WithRsaPkcsPss());
}
void BM_Sha256RsaPkcsPss_OpenSsl(benchmark::State& state)
{
    DirectOpenSsl(state, RSA_PKCS1_PSS_PADDING);
}
} // namespace

BENCHMARK(BM_Sha256RsaPkcs_Mechanism)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256RsaPkcs_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256RsaPkcsPss_Mechanism)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256RsaPkcsPss_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
