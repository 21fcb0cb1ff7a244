/*
 * Pins the binary layout and the constant values of the PKCS #11 header, so that a change in it
 * fails here before it breaks a caller. Two tests walk tables of measured against expected
 * numbers; a third asks a function compiled as C for the same sizes and offsets and compares them
 * with what C++ sees. The tests share no state and can run in any order.
 */
#include "pkcs11.h"

#include <gtest/gtest.h>

#include <cstddef>

// C linkage is needed because the function is defined in a C file, under its unmangled name. The
// number picks one measurement and must match the switch there; an unknown number gives 0, which
// fails the comparison, as no size or offset asked for is 0.
extern "C" size_t dv_pkcs11_c_layout(int what);

namespace
{

// Applications built against other headers hand us these structures: the
// LP64 layout must match theirs byte for byte.
TEST(Pkcs11Header, StructureLayoutMatchesLp64Abi)
{
    struct Case
    {
        const char* what;
        size_t actual;
        size_t expected;
    };
    // The larger structures get their numbers from 8-byte alignment. In CK_INFO a 2-byte version
    // and 32 bytes of text end at 34, so flags is padded to 40; 8 bytes of flags and 32 of text
    // put libraryVersion at 80, and its 2 bytes round the size up to 88.
    const Case cases[] = {
        {"sizeof CK_ATTRIBUTE", sizeof(CK_ATTRIBUTE), 24},
        {"CK_ATTRIBUTE.pValue", offsetof(CK_ATTRIBUTE, pValue), 8},
        {"CK_ATTRIBUTE.ulValueLen", offsetof(CK_ATTRIBUTE, ulValueLen), 16},
        {"sizeof CK_MECHANISM", sizeof(CK_MECHANISM), 24},
        {"sizeof CK_MECHANISM_INFO", sizeof(CK_MECHANISM_INFO), 24},
        {"sizeof CK_VERSION", sizeof(CK_VERSION), 2},
        {"sizeof CK_DATE", sizeof(CK_DATE), 8},
        {"sizeof CK_INFO", sizeof(CK_INFO), 88},
        {"CK_INFO.flags", offsetof(CK_INFO, flags), 40},
        {"CK_INFO.libraryVersion", offsetof(CK_INFO, libraryVersion), 80},
        {"sizeof CK_SLOT_INFO", sizeof(CK_SLOT_INFO), 112},
        {"CK_SLOT_INFO.flags", offsetof(CK_SLOT_INFO, flags), 96},
        {"sizeof CK_TOKEN_INFO", sizeof(CK_TOKEN_INFO), 208},
        {"CK_TOKEN_INFO.flags", offsetof(CK_TOKEN_INFO, flags), 96},
        {"CK_TOKEN_INFO.hardwareVersion", offsetof(CK_TOKEN_INFO, hardwareVersion), 184},
        {"CK_TOKEN_INFO.utcTime", offsetof(CK_TOKEN_INFO, utcTime), 188},
        {"sizeof CK_SESSION_INFO", sizeof(CK_SESSION_INFO), 32},
        {"sizeof CK_C_INITIALIZE_ARGS", sizeof(CK_C_INITIALIZE_ARGS), 48},
        {"CK_C_INITIALIZE_ARGS.flags", offsetof(CK_C_INITIALIZE_ARGS, flags), 32},
        {"sizeof CK_RSA_PKCS_OAEP_PARAMS", sizeof(CK_RSA_PKCS_OAEP_PARAMS), 40},
        {"sizeof CK_RSA_PKCS_PSS_PARAMS", sizeof(CK_RSA_PKCS_PSS_PARAMS), 24},
        // version padded to 8, then 68 entry points of 8 bytes each.
        {"sizeof CK_FUNCTION_LIST", sizeof(CK_FUNCTION_LIST), 8 + 68 * 8},
        {"CK_FUNCTION_LIST.C_Initialize", offsetof(CK_FUNCTION_LIST, C_Initialize), 8},
        {"CK_FUNCTION_LIST.C_GetFunctionList", offsetof(CK_FUNCTION_LIST, C_GetFunctionList), 8 + 3 * 8},
        {"CK_FUNCTION_LIST.C_Login", offsetof(CK_FUNCTION_LIST, C_Login), 8 + 18 * 8},
        {"CK_FUNCTION_LIST.C_FindObjects", offsetof(CK_FUNCTION_LIST, C_FindObjects), 8 + 27 * 8},
        {"CK_FUNCTION_LIST.C_Sign", offsetof(CK_FUNCTION_LIST, C_Sign), 8 + 43 * 8},
        {"CK_FUNCTION_LIST.C_GenerateKeyPair", offsetof(CK_FUNCTION_LIST, C_GenerateKeyPair), 8 + 59 * 8},
        {"CK_FUNCTION_LIST.C_WaitForSlotEvent", offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent), 8 + 67 * 8},
    };
    // EXPECT carries on after a mismatch, so one run lists all wrong rows, and the streamed name
    // tells which they are.
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(Pkcs11Header, CompiledAsCGivesTheSameLayout)
{
    // Both sides include the same header, so a difference here comes from how the two languages
    // read it, such as a type or packing chosen by the compiler mode.
    EXPECT_EQ(dv_pkcs11_c_layout(0), sizeof(CK_ATTRIBUTE));
    EXPECT_EQ(dv_pkcs11_c_layout(1), sizeof(CK_FUNCTION_LIST));
    EXPECT_EQ(dv_pkcs11_c_layout(2), offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent));
    EXPECT_EQ(dv_pkcs11_c_layout(3), sizeof(CK_TOKEN_INFO));
    EXPECT_EQ(dv_pkcs11_c_layout(4), offsetof(CK_TOKEN_INFO, utcTime));
    EXPECT_EQ(dv_pkcs11_c_layout(5), sizeof(CK_C_INITIALIZE_ARGS));
}

TEST(Pkcs11Header, ConstantsHaveTheirStandardValues)
{
    struct Case
    {
        const char* name;
        unsigned long actual;
        unsigned long expected;
    };
    // Callers compile these numbers into their own binaries, so a changed value would be misread
    // without a compile error. Constants of different families may share a number:
    // CKF_OS_LOCKING_OK, CKU_CONTEXT_SPECIFIC and CKD_SHA1_KDF are all 2.
    const Case cases[] = {
        {"CK_UNAVAILABLE_INFORMATION", CK_UNAVAILABLE_INFORMATION, 0xFFFFFFFFFFFFFFFFUL},
        {"CK_INVALID_HANDLE", CK_INVALID_HANDLE, 0},
        {"CKR_CANT_LOCK", CKR_CANT_LOCK, 0x0A},
        {"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR, 0x30},
        {"CKR_PIN_LOCKED", CKR_PIN_LOCKED, 0xA4},
        {"CKR_USER_TOO_MANY_TYPES", CKR_USER_TOO_MANY_TYPES, 0x105},
        {"CKR_WRAPPED_KEY_LEN_RANGE", CKR_WRAPPED_KEY_LEN_RANGE, 0x112},
        {"CKR_BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL, 0x150},
        {"CKR_CRYPTOKI_ALREADY_INITIALIZED", CKR_CRYPTOKI_ALREADY_INITIALIZED, 0x191},
        {"CKR_MUTEX_BAD", CKR_MUTEX_BAD, 0x1A0},
        {"CKR_FUNCTION_REJECTED", CKR_FUNCTION_REJECTED, 0x200},
        {"CKA_CERTIFICATE_CATEGORY", CKA_CERTIFICATE_CATEGORY, 0x87},
        {"CKA_KEY_TYPE", CKA_KEY_TYPE, 0x100},
        {"CKA_MODULUS_BITS", CKA_MODULUS_BITS, 0x121},
        {"CKA_EC_POINT", CKA_EC_POINT, 0x181},
        {"CKA_ALWAYS_AUTHENTICATE", CKA_ALWAYS_AUTHENTICATE, 0x202},
        {"CKA_WRAP_TEMPLATE", CKA_WRAP_TEMPLATE, 0x40000211},
        {"CKA_ALLOWED_MECHANISMS", CKA_ALLOWED_MECHANISMS, 0x40000600},
        {"CKO_MECHANISM", CKO_MECHANISM, 7},
        {"CKK_AES", CKK_AES, 0x1F},
        {"CKC_WTLS", CKC_WTLS, 2},
        {"CKM_SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, 0x40},
        {"CKM_SHA_1", CKM_SHA_1, 0x220},
        {"CKM_SHA256", CKM_SHA256, 0x250},
        {"CKM_ECDSA", CKM_ECDSA, 0x1041},
        {"CKM_AES_CBC_PAD", CKM_AES_CBC_PAD, 0x1085},
        {"CKF_PROTECTED_AUTHENTICATION_PATH", CKF_PROTECTED_AUTHENTICATION_PATH, 0x100},
        {"CKF_TOKEN_INITIALIZED", CKF_TOKEN_INITIALIZED, 0x400},
        {"CKF_SO_PIN_TO_BE_CHANGED", CKF_SO_PIN_TO_BE_CHANGED, 0x800000},
        {"CKF_GENERATE_KEY_PAIR", CKF_GENERATE_KEY_PAIR, 0x10000},
        {"CKF_OS_LOCKING_OK", CKF_OS_LOCKING_OK, 2},
        {"CKU_CONTEXT_SPECIFIC", CKU_CONTEXT_SPECIFIC, 2},
        {"CKS_RW_SO_FUNCTIONS", CKS_RW_SO_FUNCTIONS, 4},
        {"CKG_MGF1_SHA512", CKG_MGF1_SHA512, 4},
        {"CKD_SHA1_KDF", CKD_SHA1_KDF, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
    // The table converts its values to unsigned long before comparing, which would hide a CK_ULONG
    // of another width; this line checks the width itself.
    EXPECT_EQ(sizeof(CK_ULONG), sizeof(unsigned long));
}

} // namespace
