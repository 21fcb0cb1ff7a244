/*
 * Walks DER records by their length fields to find where a list read in blocks ends, and turns the
 * transport's write results into PKCS#11 codes.
 */
#include "P15FileRules.h"

namespace P15
{
bool EndMarkerReached(const CBinString& dataSoFar)
{
    const unsigned char* p = dataSoFar;
    const size_t n = dataSoFar.Length();
    size_t pos = 0;
    while (pos < n)
    {
        if (p[pos] == 0x00 || p[pos] == 0xFF)
            return true;
        if (pos + 1 >= n)
            return false;
        const unsigned char first = p[pos + 1];
        if (first < 0x80)
        {
            pos += 2 + first;
            continue;
        }
        // Other long forms cannot be followed, so the walk gives false.
        if (first != 0x81 && first != 0x82)
            return false;
        const size_t lengthBytes = first - 0x80;
        if (pos + 2 + lengthBytes > n)
            return false;
        size_t length = p[pos + 2];
        // For 30 82 01 04 this is 1 << 8 | 4 = 260, so the next record starts 264 bytes further
        // on.
        if (lengthBytes == 2)
            length = length << 8 | p[pos + 3];
        const size_t end = pos + 2 + lengthBytes + length;
        if (end > n)
            return false;
        pos = end;
    }
    return false;
}

CK_RV ConvertWriteResult(TarskCard::RV rv)
{
    switch (rv)
    {
    case TarskCard::RV_OK:
        return CKR_OK;
    case TarskCard::RV_INPUT_TOO_LONG:
        return CKR_DEVICE_MEMORY;
    case TarskCard::RV_SECURITY_STATUS:
        return CKR_USER_NOT_LOGGED_IN;
    default:
        return CKR_DEVICE_ERROR;
    }
}
} // namespace P15
