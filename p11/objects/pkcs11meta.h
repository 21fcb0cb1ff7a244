// What fits what: mechanisms per key type, fixed-length secret key types, the
// mechanisms that may wrap a private key and the block ciphers without padding.
#pragma once

#include "pkcs11.h"

namespace pkcs11meta
{
// The key type has a mechanism list and the mechanism is in it.
bool IsKeyTypeConsistent(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE mechanism);
// Secret key types without CKA_VALUE_LEN.
bool IsFixedLengthSecretKey(CK_KEY_TYPE keyType);
// The value length in bytes of the DES, DES2, DES3, CDMF and IDEA key types; 0 for any other.
CK_ULONG FixedSecretKeyLength(CK_KEY_TYPE keyType);
// Secret keys always; private keys with a CBC-pad mechanism only.
bool IsKeyClassWrappable(CK_OBJECT_CLASS objectClass, CK_MECHANISM_TYPE mechanism);
// ECB and CBC without padding: callers require whole blocks.
bool IsBlockCipherWithoutPadding(CK_MECHANISM_TYPE mechanism);
} // namespace pkcs11meta
