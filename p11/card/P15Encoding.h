// The DER pieces the PKCS#15 files of this folder are built from and read
// with: paths, INTEGERs of any size and the slice paths of UnusedSpace records.
#pragma once

#include <cstdint>

#include "BinString.h"

namespace P15enc
{
extern const char* const UnusedSpace_path_path;
extern const char* const UnusedSpace_path_index;
extern const char* const UnusedSpace_path_length;
extern const char* const UnusedSpace_authID;

// INTEGER content: the fewest two's-complement bytes of v.
CBinString IntegerContent(int64_t v);
// SEQUENCE { OCTET STRING path, and when neither is -1: INTEGER index, [0] length }.
CBinString Path(const CBinString& pathBytes, int64_t index, int64_t length);
// Path over the two bytes of fid, or over an empty path for FFFF.
CBinString PathEncode(unsigned short fid, int64_t index, int64_t length);
} // namespace P15enc
