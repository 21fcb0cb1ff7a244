// The records that pass between the credentials, the card families'
// authentication objects and the PIN-entry devices.
#pragma once

#include <cstdint>

// A credential's state as the card tells it (CCardAuthentication::GetStatus).
struct CredentialStatus
{
    uint64_t maxTries = 0;
    uint64_t triesRemaining = 0;
    uint8_t initialized = 0;
    uint8_t expired = 0;
    uint8_t changeDisabled = 0;
};

// What a PIN-entry device needs to know about the PIN block it fills.
struct struct_pin_info
{
    uint64_t minLength = 0;
    uint64_t maxLength = 0;
    // 0: ASCII characters.
    uint8_t encoding = 0;
    // 1: the PIN of a legal signature.
    uint8_t pinKind = 0;
    bool padded = false;
    // Seconds; the device fills it in.
    uint64_t timeout = 0;
};
