// RSA keys and certificates made with OpenSSL while a test runs, for card images that need
// realistic key material. Nothing here is ever written to a file.
#pragma once

#include "cardemu/Bytes.h"

#include <cstdint>
#include <string>

namespace CardEmu::TestKeys
{

struct RsaKey
{
    unsigned bits = 0;
    Bytes modulus;        // big-endian, no leading 00
    Bytes publicExponent; // big-endian
    Bytes publicKey;      // PKCS #1 RSAPublicKey
    Bytes privateKey;     // PKCS #1 RSAPrivateKey; lives in memory only
};

// Throw std::runtime_error when OpenSSL fails.
RsaKey MakeRsaKey(unsigned bits = 1024);
// Self-signed X.509 v3 certificate (SHA-256) with subject CN=commonName, O=organisation.
Bytes MakeCertificate(const RsaKey& key, const std::string& commonName, std::uint64_t serial,
                      const std::string& organisation = "Dunvale Test");

} // namespace CardEmu::TestKeys
