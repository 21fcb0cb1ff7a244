/*
 * Answers questions about key types and mechanisms from constant tables, without any state. One
 * table leads from a key type to the list of mechanisms that may be used with it; further lists
 * tell which key types have a fixed length, which mechanisms can wrap a private key and which
 * block cipher mechanisms do not pad. The list lookups share one linear search that relies on the
 * end marker of each list.
 */
#include "pkcs11meta.h"

#include "dunvale_vendor.h"

namespace pkcs11meta
{
namespace
{
// Every list ends with DV_UNKNOWN_VALUE.
const CK_ULONG ML_RSA[] = {0x0,
                           0x1,
                           0x2,
                           0x3,
                           0xD,
                           0x9,
                           0x4,
                           0x5,
                           0x6,
                           0x46,
                           0x40,
                           0x41,
                           0x42,
                           0xE,
                           0x47,
                           0x43,
                           0x44,
                           0x45,
                           0x7,
                           0x8,
                           CKM_RIPEMD160_RSA_9796_DINSIG,
                           CKM_RSA_PKCS_NODATA,
                           CKM_SHA1_RSA_PKCS_NODATA,
                           CKM_SHA224_RSA_PKCS_NODATA,
                           CKM_SHA256_RSA_PKCS_NODATA,
                           CKM_SHA384_RSA_PKCS_NODATA,
                           CKM_SHA512_RSA_PKCS_NODATA,
                           CKM_RIPEMD160_RSA_PKCS_NODATA,
                           DV_UNKNOWN_VALUE};
const CK_ULONG ML_DSA[] = {0x10, 0x11, 0x12, 0x1020, DV_UNKNOWN_VALUE};
const CK_ULONG ML_DH[] = {0x20, 0x21, DV_UNKNOWN_VALUE};
const CK_ULONG ML_ECDSA[] = {0x1040, 0x1041, 0x1042, DV_UNKNOWN_VALUE};
const CK_ULONG ML_KEA[] = {0x1010, 0x1011, DV_UNKNOWN_VALUE};
const CK_ULONG ML_GENERIC_SECRET[] = {0x350, 0x201, 0x202, 0x211, 0x212, 0x221,
                                      0x222, 0x241, 0x242, 0x231, 0x232, DV_UNKNOWN_VALUE};
const CK_ULONG ML_RC2[] = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, DV_UNKNOWN_VALUE};
const CK_ULONG ML_RC4[] = {0x110, 0x111, DV_UNKNOWN_VALUE};
const CK_ULONG ML_DES[] = {0x120, 0x121, 0x122, 0x123, 0x124, 0x125, 0x3A0, 0x3A1, DV_UNKNOWN_VALUE};
// Differs from the DES3 list in its first entry only, 0x130 against 0x131. The five shared
// mechanisms therefore do not tell the two key types apart.
const CK_ULONG ML_DES2[] = {0x130, 0x132, 0x133, 0x134, 0x135, 0x136, DV_UNKNOWN_VALUE};
const CK_ULONG ML_DES3[] = {0x131, 0x132, 0x133, 0x134, 0x135, 0x136, DV_UNKNOWN_VALUE};
const CK_ULONG ML_CAST[] = {0x300, 0x301, 0x302, 0x303, 0x304, 0x305, DV_UNKNOWN_VALUE};
const CK_ULONG ML_CAST3[] = {0x310, 0x311, 0x312, 0x313, 0x314, 0x315, DV_UNKNOWN_VALUE};
const CK_ULONG ML_CAST128[] = {0x320, 0x321, 0x322, 0x323, 0x324, 0x325, DV_UNKNOWN_VALUE};
const CK_ULONG ML_RC5[] = {0x330, 0x331, 0x332, 0x333, 0x334, 0x335, DV_UNKNOWN_VALUE};
const CK_ULONG ML_IDEA[] = {0x340, 0x341, 0x342, 0x343, 0x344, 0x345, DV_UNKNOWN_VALUE};
const CK_ULONG ML_CDMF[] = {0x140, 0x141, 0x142, 0x143, 0x144, 0x145, DV_UNKNOWN_VALUE};
const CK_ULONG ML_SKIPJACK[] = {0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005,
                                0x1006, 0x1007, 0x1008, 0x1009, 0x100A, DV_UNKNOWN_VALUE};
const CK_ULONG ML_BATON[] = {0x1030, 0x1031, 0x1032, 0x1033, 0x1034, 0x1035, 0x1036, DV_UNKNOWN_VALUE};
const CK_ULONG ML_JUNIPER[] = {0x1060, 0x1061, 0x1062, 0x1063, 0x1064, 0x1065, DV_UNKNOWN_VALUE};

struct KeyMechanisms
{
    CK_KEY_TYPE keyType;
    const CK_ULONG* mechanisms;
};

// The null list ends the table, so a new row must go before the last one and needs a list of its
// own. A key type listed twice would be served by its first row.
const KeyMechanisms KeyMechanismList[] = {
    {CKK_RSA, ML_RSA},         {CKK_DSA, ML_DSA},           {CKK_DH, ML_DH},
    {CKK_ECDSA, ML_ECDSA},     {CKK_KEA, ML_KEA},           {CKK_GENERIC_SECRET, ML_GENERIC_SECRET},
    {CKK_RC2, ML_RC2},         {CKK_RC4, ML_RC4},           {CKK_DES, ML_DES},
    {CKK_DES2, ML_DES2},       {CKK_DES3, ML_DES3},         {CKK_CAST, ML_CAST},
    {CKK_CAST3, ML_CAST3},     {CKK_CAST128, ML_CAST128},   {CKK_RC5, ML_RC5},
    {CKK_IDEA, ML_IDEA},       {CKK_SKIPJACK, ML_SKIPJACK}, {CKK_BATON, ML_BATON},
    {CKK_JUNIPER, ML_JUNIPER}, {CKK_CDMF, ML_CDMF},         {DV_UNKNOWN_VALUE, nullptr}};

// Membership does not promise a length: CKK_SKIPJACK, CKK_BATON and CKK_JUNIPER are listed here,
// yet FixedSecretKeyLength has no number for them.
const CK_ULONG KTL_FIXED_LENGTH[] = {CKK_DES,      CKK_DES2,  CKK_DES3,    CKK_IDEA,        CKK_CDMF,
                                     CKK_SKIPJACK, CKK_BATON, CKK_JUNIPER, DV_UNKNOWN_VALUE};

const CK_ULONG MTL_CBC_PAD[] = {
    CKM_RC2_CBC_PAD, CKM_DES_CBC_PAD, CKM_DES3_CBC_PAD, CKM_CDMF_CBC_PAD, 0x305, 0x315, 0x325,
    0x335,           0x345,           DV_UNKNOWN_VALUE};

// Shares no value with MTL_CBC_PAD; a mechanism belongs to one of the two lists at most.
const CK_ULONG BlockCipherWithoutPadding[] = {0x101, 0x102, 0x331, 0x332, 0x121,           0x122, 0x132,
                                              0x133, 0x301, 0x302, 0x311, 0x312,           0x321, 0x322,
                                              0x341, 0x342, 0x141, 0x142, DV_UNKNOWN_VALUE};

// The marker is tested before the comparison, so DV_UNKNOWN_VALUE itself is never found. A list
// without the marker would be read past its end.
bool InList(const CK_ULONG* list, CK_ULONG value)
{
    for (; *list != DV_UNKNOWN_VALUE; ++list)
        if (*list == value)
            return true;
    return false;
}
} // namespace

// The first row with the key type decides. CKK_DES with 0x122 is consistent, CKK_DES with 0x132 is
// not, and a key type without a row is consistent with nothing.
bool IsKeyTypeConsistent(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE mechanism)
{
    for (const KeyMechanisms* e = KeyMechanismList; e->mechanisms; ++e)
        if (e->keyType == keyType)
            return InList(e->mechanisms, mechanism);
    return false;
}

bool IsFixedLengthSecretKey(CK_KEY_TYPE keyType)
{
    return InList(KTL_FIXED_LENGTH, keyType);
}

// Lengths are in bytes and include the DES parity bits, so a DES key of 56 effective bits counts
// as 8. A result of 0 means that no length is known here, not that the key type is variable;
// IsFixedLengthSecretKey answers that.
CK_ULONG FixedSecretKeyLength(CK_KEY_TYPE keyType)
{
    switch (keyType)
    {
    case CKK_DES:
    case CKK_CDMF:
        return 8;
    case CKK_DES2:
    case CKK_IDEA:
        return 16;
    case CKK_DES3:
        return 24;
    default:
        return 0;
    }
}

bool IsKeyClassWrappable(CK_OBJECT_CLASS objectClass, CK_MECHANISM_TYPE mechanism)
{
    // A secret key passes whatever the mechanism is, so the caller has to check separately that
    // the mechanism suits the wrapping key.
    if (objectClass == CKO_SECRET_KEY)
        return true;
    // An encoded private key rarely fills whole blocks, so it needs a mechanism that pads: 0x335
    // is accepted, 0x332 is not. Other object classes are refused.
    return objectClass == CKO_PRIVATE_KEY && InList(MTL_CBC_PAD, mechanism);
}

// False does not mean that the mechanism pads: 0x110 is in neither this list nor MTL_CBC_PAD.
bool IsBlockCipherWithoutPadding(CK_MECHANISM_TYPE mechanism)
{
    return InList(BlockCipherWithoutPadding, mechanism);
}
} // namespace pkcs11meta
