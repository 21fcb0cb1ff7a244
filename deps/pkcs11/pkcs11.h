/* PKCS#11 v2.20 types and constants (Unix packing, CK_ULONG = unsigned long).
   Minimal start; grows to the full v2.20 lists. */
#ifndef DUNVALE_PKCS11_H
#define DUNVALE_PKCS11_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
typedef void* CK_VOID_PTR;

#define CKR_OK 0x00000000UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_MUTEX_BAD 0x000001A0UL

#ifdef __cplusplus
}
#endif
#endif
