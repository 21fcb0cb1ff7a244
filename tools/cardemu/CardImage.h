// Card images: the built-in demo card and a small text format for others.
#pragma once

#include "cardemu/Card.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace CardEmu
{

// ATR "3B ..." offering T=0 only (no interface bytes) or T=1 only (TD1 = 01 and the check byte).
Bytes MakeAtr(const Bytes& historical, bool t1);

namespace Demo
{
// Historical bytes: "DunvaleEmu".
Bytes Historical();
Bytes AtrT1();
Bytes AtrT0();
// Proprietary application identifier of the demo application DF.
Bytes Aid();

constexpr std::uint16_t kDirEf = 0x2F00;     // SFI 1, EF.DIR naming the application
constexpr std::uint16_t kSerialEf = 0x2F02;  // SFI 2, 5A 08 + serial number
constexpr std::uint16_t kAppDf = 0x4100;     // named by Aid()
constexpr std::uint16_t kTextEf = 0x4101;    // SFI 1, a short text
constexpr std::uint16_t kLargeEf = 0x4102;   // SFI 2, 300 bytes, byte i = i mod 256
constexpr std::uint16_t kPrivateEf = 0x4103; // read and update after key reference 81 is verified
constexpr std::uint16_t kScratchEf = 0x4104; // SFI 4, 32 zero bytes, free to update
constexpr std::uint16_t kLockedEf = 0x4105;  // readable, never updatable
constexpr std::uint8_t kPinRef = 0x81;

// The demo card; with `t0` its ATR offers T=0 and it answers in the T=0 way (61xx, 6Cxx).
std::unique_ptr<Card> MakeCard(bool t0 = false);
} // namespace Demo

// Text image, one statement a line ('#' starts a comment):
//   atr <hex>
//   t0 [chunk <n>]
//   df <path> [aid <hex>]
//   ef <path> [sfi <n>] [size <n>] [data <hex>] [read <rule>] [update <rule>]
// <path> is FIDs in hex joined by '/', from the MF (a leading 3F00 is optional); parents must come
// first. <rule> is "always", "never" or "pin <key reference>". An EF's data is padded with 00 up
// to its size. Numbers are decimal or 0x-prefixed hex. Throws std::runtime_error("<source>:<line>: ...").
std::unique_ptr<Card> ParseCardImage(std::istream& in, const std::string& source = "image");
std::unique_ptr<Card> LoadCardImage(const std::string& path);

} // namespace CardEmu
