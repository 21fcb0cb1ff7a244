// ISO/IEC 9796-2 "DINSIG" signatures with RIPEMD-160 (CKM_RIPEMD160_RSA_9796_DINSIG):
// the k-byte block 60, k - 31 zero bytes, 01, 8 random bytes, the 20-byte hash,
// BC, raised to the private exponent without further padding.
#pragma once

#include "OsslDigestMethod.h"

const OsslDigestMethod* EVP_ripemd160WithRsa9796Dinsig();

// Builds the block of tlen (the modulus length, above 30) bytes around a 20-byte
// hash, the random bytes from the library's random source. 1 on success, else 0.
int RSA_padding_add_9796dsig(unsigned char* to, int tlen, const unsigned char* hash, int hashLength);
// Checks a block and copies its hash to `to`; the hash length, or -1 for a
// malformed block (with an entry on OpenSSL's error queue). Never reads outside
// `from` nor writes more than toLength bytes.
int RSA_padding_check_9796dsig(unsigned char* to, int toLength, const unsigned char* from, int fromLength,
                               int modulusLength);
