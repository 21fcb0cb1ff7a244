// One attribute certificate made with the library's builder: the holder named by its
// certificate's issuer and serial, the issuer by its subject, optional OCSP address.
#pragma once

#include "x509ac.h"

#include <ctime>
#include <string>
#include <memory>

struct X509AcDelete
{
    void operator()(X509AC* a) const { X509AC_free(a); }
};
using X509AcPtr = std::unique_ptr<X509AC, X509AcDelete>;

struct AcSpec
{
    X509* holder = nullptr;
    X509* issuer = nullptr;
    EVP_PKEY* issuerKey = nullptr;
    long serial = 1;
    time_t notBefore = 0;
    time_t notAfter = 0;
    const char* ocspUrl = nullptr; // authorityInfoAccess with one OCSP address
};

// Null when a step fails.
inline X509AcPtr buildAttributeCertificate(const AcSpec& spec)
{
    X509AcPtr ac(X509AC_new());
    if (!ac || !X509AC_set_version(ac.get(), 2) ||
        !X509AC_set_issuer_name(ac.get(), X509_get_subject_name(spec.issuer)))
        return nullptr;
    X509AC_ISSUER_SERIAL* base = X509AC_ISSUER_SERIAL_from_cert(spec.holder);
    const int holderSet = X509AC_set_holder_baseCertID(ac.get(), base);
    X509AC_ISSUER_SERIAL_free(base);
    if (!holderSet || !ASN1_INTEGER_set(ac->info->serial, spec.serial) ||
        !ASN1_GENERALIZEDTIME_set(ac->info->validity->notBefore, spec.notBefore) ||
        !ASN1_GENERALIZEDTIME_set(ac->info->validity->notAfter, spec.notAfter))
        return nullptr;
    if (spec.ocspUrl != nullptr)
    {
        const std::string value = std::string("OCSP;URI:") + spec.ocspUrl;
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_info_access, value.c_str());
        const int added = ext != nullptr && X509AC_add_ext(ac.get(), ext, -1);
        X509_EXTENSION_free(ext);
        if (!added)
            return nullptr;
    }
    if (X509AC_sign(ac.get(), spec.issuerKey, EVP_sha256()) <= 0)
        return nullptr;
    return ac;
}
