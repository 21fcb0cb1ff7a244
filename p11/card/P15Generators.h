// The contents of the fixed files written when a card is formatted, byte for
// byte, and the random data formatting draws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BinString.h"

struct KeyRefCollection;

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

// The lengths of one PIN object; -1: absent.
struct PinLengths
{
    long minLength = 0;
    long storedLength = 0;
    long maxLength = -1;
};
// Padded PINs are stored at their maximum length (padLength when that is 0)
// and have no maximum of their own; PINs of variable length store 0.
void setPinLengths(PinLengths& pin, unsigned char padLength, unsigned char minLength,
                   unsigned char maxLength);

// The authentication objects of a new token, concatenated: fingerprints, the
// user PIN (or key), the SO PIN (or key), the challenge-response key, the
// signer PIN. path: the credentials' path bytes (3F00 or 3F00 5015).
CBinString GenerateAODF(const KeyRefCollection& keyRefs, unsigned char minPinLen, bool transportPin,
                        bool transportPinAsZeroTime, unsigned char minPukLen, unsigned char minSignerPinLen,
                        unsigned char padChar, bool pinsAreAuthKeys, const CBinString& path);
