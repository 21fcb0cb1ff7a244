// The contents of the fixed files written when a card is formatted, byte for
// byte, and the random data formatting draws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BinString.h"

// The issuer identifier TokenInfo carries when the card takes it.
extern const char* const P15IssuerText;

// Six paths to the directory files and the end marker.
CBinString GenerateODF();
// serial: the serial number bytes; label: the token label up to its first 00
// byte; withIssuer: append the issuer identifier.
CBinString GenerateTokenInfo(const CBinString& serial, const CBinString& label, bool withIssuer);
// The whole of the object files 4300 and 4301 free; authRef 0 stands for the
// user authentication identifier 82.
CBinString GenerateUnusedSpace(int32_t publicSize, int32_t privateSize, unsigned char authRef);
// length bytes from the system's generator; with noZeroBytes the draw is
// repeated until no byte is 00 (PIN values). False when the generator fails
// or keeps giving 00 bytes; data is then empty.
bool GenerateRandomData(size_t length, CBinString& data, bool noZeroBytes);
