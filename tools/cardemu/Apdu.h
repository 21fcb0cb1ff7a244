// Short ISO 7816-4 command and response APDUs as the emulated card sees them.
#pragma once

#include "cardemu/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace CardEmu
{

// Status words the emulator answers with.
namespace Sw
{
constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kEndOfFile = 0x6282;   // fewer bytes than Ne before the end of the file
constexpr std::uint16_t kWrongLength = 0x6700; // APDU malformed or Lc/Le not acceptable
constexpr std::uint16_t kChannelNotSupported = 0x6881;
constexpr std::uint16_t kSmNotSupported = 0x6882;
constexpr std::uint16_t kChainingNotSupported = 0x6884;
constexpr std::uint16_t kIncompatibleFile = 0x6981; // command not for this kind of file
constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
constexpr std::uint16_t kNoCurrentEf = 0x6986;
constexpr std::uint16_t kWrongData = 0x6A80;
constexpr std::uint16_t kFunctionNotSupported = 0x6A81;
constexpr std::uint16_t kFileNotFound = 0x6A82;
constexpr std::uint16_t kNotEnoughMemory = 0x6A84;
constexpr std::uint16_t kIncorrectP1P2 = 0x6A86;
constexpr std::uint16_t kWrongOffset = 0x6B00;
constexpr std::uint16_t kInsNotSupported = 0x6D00;
constexpr std::uint16_t kClaNotSupported = 0x6E00;
constexpr std::uint16_t kNoDiagnosis = 0x6F00;
} // namespace Sw

struct Command
{
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes data;                    // Lc bytes (empty when absent)
    std::optional<std::size_t> ne; // Le decoded (00 means 256); empty when the APDU has no Le
    std::uint8_t channel = 0;      // logical channel from the class byte
    std::uint8_t claBase = 0;      // class byte without channel bits, in the first interindustry layout

    // Short APDUs only (one-byte Lc and Le). Answers nothing for a malformed or extended-length APDU.
    static std::optional<Command> Parse(const Bytes& apdu);
    // Expected length, with an absent Le taken as 256 as a T=0 P3 of 00 would be.
    std::size_t NeOr256() const { return ne ? *ne : 256; }
};

// Channel number of a class byte, and the class byte without it (see Command::claBase).
std::uint8_t ChannelOf(std::uint8_t cla);
std::uint8_t WithoutChannel(std::uint8_t cla);

struct Response
{
    Bytes data;
    std::uint16_t sw = Sw::kOk;

    Response() = default;
    explicit Response(std::uint16_t status) : sw(status) {}
    Response(Bytes body, std::uint16_t status) : data(std::move(body)), sw(status) {}

    Bytes Encode() const;
    static Response Decode(const Bytes& raw); // raw must hold at least SW1 SW2
};

} // namespace CardEmu
