/* Dunvale's own PKCS#11 numbers, from the vendor range of each number space.
   Shared by the token library and the desktop program: these values are part of
   the module's interface and never change. One value can mean different things
   as a class, an attribute and a mechanism; where it stands tells which. */
#ifndef DUNVALE_VENDOR_H
#define DUNVALE_VENDOR_H

/* No class, any class in a search, and the "unknown" answer of the class, key
   type and certificate type look-ups. Also ends the key and mechanism tables. */
#define DV_UNKNOWN_VALUE 0x80000000UL

/* Object classes (values of CKA_CLASS). */
#define CKO_LOGON_CERTIFICATE 0x80000001UL
#define CKO_DIGITAL_ID 0x80000002UL
#define CKO_AUTHENTICATION_OBJECT 0x80000003UL
#define CKO_TOKEN_PROFILE 0x80000004UL

/* Credential attributes of CKO_AUTHENTICATION_OBJECT objects. */
#define CKA_CRED_AUTH_TYPE 0x80000001UL  /* CK_ULONG: 0 PIN, 1 fingerprint, 0x80000001 key */
#define CKA_TRIES_REMAINING 0x80000002UL /* CK_ULONG */
#define CKA_CRED_TRIES_REMAINING CKA_TRIES_REMAINING
#define CKA_CRED_MAX_TRIES 0x80000003UL         /* CK_ULONG */
#define CKA_CRED_NOT_WRITABLE 0x80000004UL      /* CK_BBOOL, TRUE written: disable change */
#define CKA_CRED_NOT_UNLOCKABLE 0x80000005UL    /* CK_BBOOL */
#define CKA_CRED_DISABLE_ALLOWED 0x80000006UL   /* CK_BBOOL */
#define CKA_CRED_COUNT_LOW 0x80000007UL         /* CK_BBOOL */
#define CKA_CRED_FINAL_TRY 0x80000008UL         /* CK_BBOOL */
#define CKA_CRED_LOCKED 0x80000009UL            /* CK_BBOOL */
#define CKA_CRED_EXPIRED 0x8000000AUL           /* CK_BBOOL, writable */
#define CKA_CRED_LAST_CHANGE 0x8000000BUL       /* CK_DATE */
#define CKA_CRED_AUTHENTICATED 0x8000000CUL     /* CK_BBOOL */
#define CKA_CRED_DISABLED 0x8000000DUL          /* CK_BBOOL */
#define CKA_CRED_PROTECTED_PATH 0x8000000EUL    /* CK_BBOOL */
#define CKA_CRED_ROLE 0x8000000FUL              /* CK_ULONG, one of the CKAID_ values */
#define CKA_CRED_INITIALIZED 0x80000010UL       /* CK_BBOOL */
#define CKA_CRED_KIND 0x80000012UL              /* CK_ULONG: 1 PIN, 0x10 fingerprint, 0 key */
#define CKA_CRED_CHALLENGE 0x80000015UL         /* bytes, a fresh challenge on every read */
#define CKA_CRED_WITNESS_CHALLENGE 0x80000016UL /* bytes */
#define CKA_CRED_RESPONSE 0x80000017UL          /* bytes, write only; writing it is a login */
#define CKA_CRED_MIN_LEN 0x8000001AUL           /* CK_ULONG */
#define CKA_CRED_MAX_LEN 0x8000001BUL           /* CK_ULONG */
#define CKA_CRED_SELECTED 0x8000001CUL          /* CK_BBOOL */
#define CKA_AUTH_TIMEOUT 0x8000001DUL           /* CK_ULONG seconds, all bits set: none */
#define CKA_CRED_AUTH_TIMEOUT CKA_AUTH_TIMEOUT
/* PIN-policy parameters: bytes, 0x8000001E to 0x80000031 except 0x8000002E. */
#define CKA_CRED_POLICY_FIRST 0x8000001EUL
#define CKA_CRED_POLICY_LAST 0x80000031UL

/* Credential roles (values of CKA_CRED_ROLE); fingerprints count from 3. */
#define CKAID_SO_PIN 1UL
#define CKAID_USER_PIN 2UL
#define CKAID_FIRST_FINGERPRINT 3UL
#define CKAID_SIGNER_PIN 20UL
#define CKAID_AUTH_KEY 0x80000001UL

/* Attributes outside the credential objects. */
#define CKA_PROFILE_SCENARIOS 0x80000013UL /* text, on CKO_TOKEN_PROFILE */
#define CKA_PROFILE_NUMBER 0x80000014UL    /* CK_ULONG, always 0 */
#define CKA_STORE_FLAG 0x80000019UL        /* CK_BBOOL, certificates from the cache */
#define CKA_INCLUDE_PRIVATE 0x8000002EUL   /* CK_BBOOL, search flag, never stored */
#define CKA_CONTAINER_NAME 0x80000032UL    /* text, keys and X.509 certificates */
#define CKA_SECRET_KEY_FLAG 0x80000033UL   /* CK_BBOOL, secret keys */

/* Mechanisms; all of them belong to CKK_RSA. 0x80000002 is unused. */
#define CKM_RIPEMD160_RSA_9796_DINSIG 0x80000001UL
/* Signatures over data that the card already holds: C_Sign gets no data. */
#define CKM_RSA_PKCS_NODATA 0x80000003UL
#define CKM_SHA1_RSA_PKCS_NODATA 0x80000004UL
#define CKM_SHA224_RSA_PKCS_NODATA 0x80000005UL
#define CKM_SHA256_RSA_PKCS_NODATA 0x80000006UL
#define CKM_SHA384_RSA_PKCS_NODATA 0x80000007UL
#define CKM_SHA512_RSA_PKCS_NODATA 0x80000008UL
#define CKM_RIPEMD160_RSA_PKCS_NODATA 0x80000009UL

/* Slot flag (CK_SLOT_INFO flags): the slot's reader is not there. */
#define CKF_SLOT_UNAVAILABLE 0x80000000UL

#endif
