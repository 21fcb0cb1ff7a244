// Rules that every PKCS#15 file of the application follows: where a list of
// records read in blocks ends, and how a refused write is reported.
#pragma once

#include "BinString.h"
#include "TransportRetVal.h"
#include "pkcs11.h"

namespace P15
{
// True once the data read so far holds every record up to the end marker (an
// identifier 00 or FF at a record boundary): the rest of the file is padding.
bool EndMarkerReached(const CBinString& dataSoFar);

// The CK_RV of a refused file write: the data does not fit gives
// CKR_DEVICE_MEMORY, a missing login CKR_USER_NOT_LOGGED_IN, anything else
// CKR_DEVICE_ERROR; success is CKR_OK.
CK_RV ConvertWriteResult(TarskCard::RV rv);
} // namespace P15
