// The library's secure-channel contexts: one per channel being opened, found
// by the 64-bit value handed to the caller. Callers of the token side never
// release them, so only the 16 newest live; an older value is refused.
#pragma once

#include <cstdint>
#include <functional>

#include "Scp02.h"

namespace JcChannel
{
enum class State
{
    Acquired,
    InitUpdateSent,
    Authenticated,
};

struct Context
{
    State state = State::Acquired;
    std::uint8_t keyVersion = 0;
    Scp02::Bytes hostChallenge;
    Scp02::StaticKeys keys;
    Scp02::CMacChain chain;
    // The session's S-ENC key, which enciphers every wrapped command's data.
    Scp02::Bytes sessionEnc;
};

std::uint64_t Acquire();
void Release(std::uint64_t handle);
// Runs `work` on the context under the table's lock; JC_E_CONTEXT for an
// unknown or expired handle.
long With(std::uint64_t handle, const std::function<long(Context&)>& work);
} // namespace JcChannel
