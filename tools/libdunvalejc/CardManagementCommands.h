// The card commands behind the library's recognition, installation and
// recycling entries. Real cards would take GlobalPlatform card-manager
// commands here; the card emulator answers this small private set, which the
// library sends with the proprietary class B0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace JcManagement
{
constexpr std::uint8_t kCla = 0xB0;
// Le 02: platform is a Java Card (01/00), applet installed (01/00).
constexpr std::uint8_t kInsStatus = 0xE0;
// P1 = applet type. 6985 when an applet is installed.
constexpr std::uint8_t kInsInstallApplet = 0xE2;
// 6985 when no applet is installed.
constexpr std::uint8_t kInsReinstallApplet = 0xE4;
// Le 08.
constexpr std::uint8_t kInsModelString = 0xE6;
// P1 = 1: Le 02, recycles used and the limit.
constexpr std::uint8_t kInsAppletInfo = 0xE8;
// Removes the applet and counts one recycle; 6985 at the limit or without an applet.
constexpr std::uint8_t kInsTerminateApplet = 0xEA;
// Le 0E: the chip identifier and the card information, as GET DATA 01 03 and
// 01 01 give them once the applet is there, answered with or without it.
constexpr std::uint8_t kInsCardKey = 0xEC;

// GET DATA 00 CA P1 P2 of the applet's data objects.
constexpr std::uint16_t kSerialNumberTag = 0x0100; // 8 bytes
constexpr std::uint16_t kCardInfoTag = 0x0101;     // 10 bytes, card type in byte 2
constexpr std::uint16_t kChipIdTag = 0x0103;       // 4 bytes
constexpr std::uint16_t kCapabilitiesTag = 0x0105; // DER BIT STRING
constexpr std::size_t kCardInfoLength = 10;
constexpr std::size_t kChipIdLength = 4;
constexpr std::size_t kCardKeyLength = kChipIdLength + kCardInfoLength;
} // namespace JcManagement
