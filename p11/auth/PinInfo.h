// The PIN kinds of a PIN-entry description (struct_pin_info, from the card layer).
#pragma once

#include <cstdint>

#include "CredentialRecords.h"

enum pin_kind_t : uint8_t
{
    PIN_KIND_NORMAL = 0,
    PIN_KIND_LEGAL = 1, // the PIN of a qualified signature: the legal dialogs
};
