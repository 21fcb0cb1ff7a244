/*
 * Builds the DER path elements of PKCS#15 files: PathEncode turns a file identifier into path
 * bytes, Path wraps them with an optional slice, and IntegerContent supplies the bytes of both
 * slice numbers.
 */
#include "P15Encoding.h"

#include "DerString.h"

namespace P15enc
{
const char* const UnusedSpace_path_path = "!SEQ{!SEQ{!OCT";
const char* const UnusedSpace_path_index = "!SEQ{!SEQ{!OCT!INT";
const char* const UnusedSpace_path_length = "!SEQ{!SEQ{!OCT!INT!CP0";
const char* const UnusedSpace_authID = "!SEQ{!SEQ?OCT";

CBinString IntegerContent(int64_t v)
{
    unsigned char bytes[8];
    for (int i = 7; i >= 0; --i)
    {
        bytes[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    // A leading 00 or FF is dropped only while the next byte carries the same sign: 128 stays 00
    // 80, 127 becomes 7F and -1 becomes FF. The last byte stays, so 0 gives a single 00.
    size_t start = 0;
    while (start < 7 && ((bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
                         (bytes[start] == 0xFF && (bytes[start + 1] & 0x80))))
        ++start;
    return CBinString(bytes + start, 8 - start);
}

CBinString Path(const CBinString& pathBytes, int64_t index, int64_t length)
{
    CBinString content = CDerString(0x04, pathBytes);
    if (index != -1 && length != -1)
    {
        content += CDerString(0x02, IntegerContent(index));
        content += CDerString(0x80, IntegerContent(length));
    }
    return CDerString(0x30, content);
}

CBinString PathEncode(unsigned short fid, int64_t index, int64_t length)
{
    const unsigned char id[2] = {static_cast<unsigned char>(fid >> 8), static_cast<unsigned char>(fid)};
    return Path(fid == 0xFFFF ? CBinString() : CBinString(id, 2), index, length);
}
} // namespace P15enc
