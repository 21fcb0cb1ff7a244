// PKCS #8 PrivateKeyInfo of an RSA key (rsaEncryption), the plain form in which
// the library wraps and unwraps private keys.
#pragma once

#include "BinString.h"

#include <cstddef>

// Modulus, public and private exponent, the two primes, the two CRT exponents
// and the coefficient, as big-endian unsigned numbers.
constexpr std::size_t kRsaComponentCount = 8;

// Empty when the key does not fit the DER lengths the library writes.
CBinString EncodeRsaPrivateKeyInfo(const CBinString (&components)[kRsaComponentCount]);
// False for anything but a PrivateKeyInfo of an rsaEncryption key with all
// eight components present and none negative. Bytes after the PrivateKeyInfo are ignored (the
// padding of a block cipher without padding).
bool DecodeRsaPrivateKeyInfo(const CBinString& info, CBinString (&components)[kRsaComponentCount]);

// The DER INTEGER of the big-endian unsigned number: 00 for no bytes, a 00 put
// in front when the top bit is set, leading zeros kept otherwise.
CBinString UNSIGNED_INTEGER(const CBinString& bytes);
