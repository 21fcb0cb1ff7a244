// What the card token tests share: bytes of the emulator from the library's
// strings, and the blank-padded text fields of the token information.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "BinString.h"
#include "BytesTestSupport.h"
#include "CardTokenSlot.h"
#include "cardemu/Bytes.h"
#include "pkcs11.h"

namespace tokentest
{
using bytestest::ToBytes;

// The field without its blank padding.
inline std::string Field(const CK_UTF8CHAR* text, size_t n)
{
    std::string s(reinterpret_cast<const char*>(text), n);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}
// The slot sees the card and recognises it within a few seconds.
inline bool RecognisedWithin(CCardTokenSlot& slot)
{
    bool anew = false;
    for (int i = 0; i < 50; ++i)
    {
        if (slot.IsTokenPresent() && slot.IsTokenRecognized(anew))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}
} // namespace tokentest
