// The PIN kept for re-verification at the next card lock, encrypted in memory:
// AES-256-GCM under a key drawn at random once per process and never stored,
// with a fresh nonce for every encryption. The byte string holds the nonce,
// the ciphertext and the tag; the associated data binds it to its use.
#pragma once

#include "BinString.h"

namespace Prynn23Card
{
// SHA-1 of the data (20 bytes); empty when the digest fails.
CBinString DigestDataIntoSHA1(const CBinString& data);

// 300 times in a row the data is replaced by its SHA-1 digest; the key is the
// first 16 bytes of the last digest. False when a digest fails.
bool GetKeyFromPin(CBinString data, CBinString& key);

// False when no process key can be had or the cipher fails; out is then empty.
bool EncryptPIN(const CBinString& associatedData, const CBinString& pin, CBinString& out);
// False for anything that does not authenticate under the process key with
// this associated data; pin is then empty.
bool DecryptPIN(const CBinString& associatedData, const CBinString& encrypted, CBinString& pin);
} // namespace Prynn23Card
