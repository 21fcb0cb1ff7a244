// The records that pass between the credentials, the credential manager and an
// outside credential manager, and the credential manager's result codes (CMI
// codes): 0 success, CK_RV values below 0x80000000 passed through, and the
// manager's own codes above.
#pragma once

#include <cstdint>

#include "IntrusivePtr.h"
#include "TransportRetVal.h"

extern "C"
{
    // A credential's state; an outside credential manager reads it, so its layout is fixed.
    struct T_CMI_CREDENTIAL
    {
        uint64_t credentialId;
        uint64_t typeBits;
        uint64_t flags;
        uint64_t triesRemaining;
        uint64_t maxTries;
        uint64_t minLength;
        uint64_t maxLength;
        uint64_t deviceType;
        uint64_t cardAuthenticationBits;
        uint64_t enrolCallback;
        uint64_t authenticateCallback;
    };

    // One authentication scenario: the user passes it when every credential named is authenticated.
    struct T_CMI_SCENARIO
    {
        uint64_t* credentialIds;
        uint64_t count;
    };

    // A credential value handed in by an outside credential manager.
    struct T_CMI_CREDENTIAL_DATA
    {
        uint64_t credentialId;
        uint64_t length;
        void* value;
    };
}

static_assert(sizeof(T_CMI_CREDENTIAL) == 11 * 8, "the credential state block is eleven words");
static_assert(sizeof(T_CMI_SCENARIO) == 2 * 8 && sizeof(T_CMI_CREDENTIAL_DATA) == 3 * 8,
              "records of the credential-manager interface are 64-bit words");

// Credential IDs.
constexpr uint64_t CMI_ID_SO_PIN = 1;
constexpr uint64_t CMI_ID_USER_PIN = 2;
constexpr uint64_t CMI_ID_FIRST_FINGERPRINT = 3;
constexpr uint64_t CMI_ID_SIGNER_PIN = 20;
constexpr uint64_t CMI_ID_AUTH_KEY = 0x80000001;

// Authentication object types.
constexpr uint64_t CMI_AUTH_PIN = 0;
constexpr uint64_t CMI_AUTH_FINGERPRINT = 1;
constexpr uint64_t CMI_AUTH_KEY = 0x80000001;

// Credential type bits.
constexpr uint64_t CMI_TYPE_PIN = 1;
constexpr uint64_t CMI_TYPE_FINGERPRINT = 16;
constexpr uint64_t CMI_TYPE_KEY = 0;

// State flags.
constexpr uint64_t CMI_FLAG_USABLE = 1;
constexpr uint64_t CMI_FLAG_LOCKED = 2;
constexpr uint64_t CMI_FLAG_MUST_CHANGE = 4;
constexpr uint64_t CMI_FLAG_NOT_WRITABLE = 8;

// PIN-entry device type words.
constexpr uint64_t CMI_DEVICE_HOST = 1;

// Operation codes of __TRANStoCMI.
constexpr unsigned char CMI_OP_ENROL = 0;
constexpr unsigned char CMI_OP_AUTHENTICATE = 1;
constexpr unsigned char CMI_OP_CHANGE = 2;
constexpr unsigned char CMI_OP_CHALLENGE = 3;
constexpr unsigned char CMI_OP_TEMPLATE = 4;

// The manager's own codes.
constexpr unsigned long CMI_WRONG_VALUE = 0x80100002;
constexpr unsigned long CMI_NOT_SUPPORTED = 0x80100004;
constexpr unsigned long CMI_TIMEOUT = 0x80100009;
constexpr unsigned long CMI_TIMEOUT_AUTHENTICATE = 0x8010000A;
constexpr unsigned long CMI_BLOCKED = 0x8010000B;
constexpr unsigned long CMI_MORE_CAPTURES = 0x8010000E;
constexpr unsigned long CMI_ONE_CAPTURE_LEFT = 0x8010000F;
constexpr unsigned long CMI_CAPTURE_AGAIN = 0x80F10000;
constexpr unsigned long CMI_CAPTURE_FAILED = 0x80F20000;

// The CK_RV of a CMI code at the token's boundary.
unsigned long CMItoCK(unsigned long code);

// The CMI code of a card result; a wrong or blocked answer updates the state
// block and the authenticated mark, a success of an authentication sets it.
unsigned long __TRANStoCMI(CTransportRetVal* result, unsigned char op, T_CMI_CREDENTIAL& block,
                           bool& authenticated);

// A counted copy of a card result, kept after the device lets go of its own.
CIntrusivePtr<CTransportRetVal> TRANS_RV_CLONE(CTransportRetVal* result);
