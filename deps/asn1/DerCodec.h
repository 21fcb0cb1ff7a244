// Conversions between DER content octets and native values. A "Value" function works on content
// octets, the one without "Value" on a whole TLV.
#pragma once

#include "DerString.h"

#include <ctime>

DER_NS_BEGIN

// INTEGER
CBinString IntEncodeValue(int v);
CDerString IntEncode(int v);
CBinString IntEncodeAbsoluteValue(const CBinString& magnitude);
// More than four octets: the desktop copy throws, the token library answers def.
int IntDecodeValue(const CBinString& c, int def);
int IntDecode(const CDerString& d, int def);
bool IntDecodeOK(const CDerString& d);
unsigned UnsignedDecodeValue(const CBinString& c, unsigned def);
unsigned UnsignedDecode(const CDerString& d, unsigned def);
// The magnitude: one leading 00 removed when it only keeps the number positive.
CBinString UnsignedDecodeValue(const CBinString& c);
CBinString UnsignedDecode(const CDerString& d);

// BOOLEAN
CBinString BoolEncodeValue(bool b);
CDerString BoolEncode(bool b);
bool BoolDecodeValue(const CBinString& c, bool def);
bool BoolDecode(const CDerString& d, bool def);
bool BoolDecodeOK(const CDerString& d);

// BIT STRING: an unused-bit count, then the bits, first bit in the top bit of the first byte.
CBinString BitStringEncodeValue(int n, const unsigned char* bits);
CBinString BitStringEncodeBytes(unsigned char unusedBits, const CBinString& bytes);
// Fills bits[0..n-1]; bits past the data read as 0. Content without the count byte, or with a count
// above 7, is refused: the bits are all 0 and the result is false.
bool BitStringDecodeValue(const CBinString& c, int n, unsigned char* bits);
unsigned char BitStringToChar(const CDerString& d, unsigned char def);
unsigned short BitStringToShort(const CDerString& d, unsigned short def);

// Times, as text in UTC. A failed conversion throws in the desktop copy and gives an empty string
// in the token library.
CBinString GeneralizedTimeEncodeValue(time_t t);
CBinString UTCTimeEncodeValue(time_t t);
CBinString GeneralizedTimeEncodeValueNow();
CBinString UTCTimeEncodeValueNow();
CBinString GeneralizedTimeEncodeValueZero();
CBinString UTCTimeEncodeValueZero();
CDerString GeneralizedTimeEncode(const CBinString& text);
CDerString UTCTimeEncode(const CBinString& text);

// OBJECT IDENTIFIER, dotted text to content octets and back.
bool StringToOid(const char* text, CBinString& out);
bool OidToString(const CBinString& c, CBinString& out);
#ifdef DV_BINSTRING_TEVRA
CBinString StringToOid(const char* text);
std::string OidToString(const CBinString& c);
#endif

DER_NS_END
