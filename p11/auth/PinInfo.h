// The description of a PIN block that a card family hands a PIN-entry device
// with the command it wants protected.
#pragma once

#include <cstdint>

enum pin_kind_t : uint32_t
{
    PIN_KIND_NORMAL = 0,
    PIN_KIND_LEGAL = 1, // the PIN of a qualified signature: the legal dialogs
};

struct struct_pin_info
{
    uint64_t minLength;
    // Equal to the stored length when the PIN is padded.
    uint64_t maxLength;
    // 0 ASCII characters, 1 BCD in an ISO 9564 format-2 block, other: binary.
    uint32_t encoding;
    pin_kind_t kind;
    bool padded;
    // Seconds; the device fills it in.
    uint64_t timeout;
};
