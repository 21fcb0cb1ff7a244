#include "P15Generators.h"

#include <cstring>

#include "DerString.h"
#include "OSLayer.h"
#include "schemas/P15.h"

const char* const P15IssuerText = "(c) Dunvale. All rights reserved.";

namespace
{
const char* const Maker = "Dunvale";

// A UTF8String under a context-specific tag.
CBinString TaggedText(unsigned char number, const CBinString& text)
{
    CDerString element = UTF8String(text);
    element.TagOverride(0x80, number);
    return element;
}

CBinString UpToFirstZero(const CBinString& text)
{
    const unsigned char* p = text;
    const void* zero = std::memchr(p, 0, text.Length());
    return zero ? text.SubStr(0, static_cast<const unsigned char*>(zero) - p) : text;
}

CBinString UnusedSpaceRecord(unsigned short fid, int32_t size, const CBinString& authId)
{
    return CDerString(0x30, P15::PathEncode(fid, 0, size) + authId);
}
} // namespace

CBinString GenerateODF()
{
    static const struct
    {
        unsigned char tag;
        unsigned short fid;
    } records[] = {{0xA0, 0x4400}, {0xA1, 0x4401}, {0xA3, 0x4403},
                   {0xA4, 0x4404}, {0xA7, 0x4407}, {0xA8, 0x4408}};
    CBinString odf;
    for (const auto& r : records)
        odf += CDerString(r.tag, P15::PathEncode(r.fid, -1, -1));
    const unsigned char end = 0;
    return odf + CBinString(&end, 1);
}

CBinString GenerateTokenInfo(const CBinString& serial, const CBinString& label, bool withIssuer)
{
    static const unsigned char version[] = {0x02, 0x01, 0x00};
    // readonly 0, loginRequired 1, prnGeneration 0, eidCompliant 1.
    const unsigned char tokenFlags = 0x50;
    CBinString content(version, sizeof version);
    content += CDerString(0x04, serial);
    content += UTF8String(Maker);
    content += TaggedText(0, UpToFirstZero(label));
    content += BIT_STRING(4, CBinString(&tokenFlags, 1));
    if (withIssuer)
        content += TaggedText(3, CBinString(P15IssuerText));
    return CDerString(0x30, content);
}

CBinString GenerateUnusedSpace(int32_t publicSize, int32_t privateSize, unsigned char authRef)
{
    const unsigned char user = 0x82;
    const CBinString authId = CDerString(0x04, CBinString(authRef ? &authRef : &user, 1));
    const unsigned char end = 0;
    return UnusedSpaceRecord(0x4300, publicSize, authId) + UnusedSpaceRecord(0x4301, privateSize, authId) +
           CBinString(&end, 1);
}

bool GenerateRandomData(size_t length, CBinString& data, bool noZeroBytes)
{
    // A generator that gives a 00 in every one of these draws is broken.
    const int attempts = 64;
    data = CBinString();
    if (length == 0)
        return true;
    CBinString drawn;
    unsigned char* p = drawn.SetLength(length);
    if (!p)
        return false;
    for (int i = 0; i < attempts; ++i)
    {
        if (OSGenerateRandom(p, length) != CKR_OK)
            break;
        if (!noZeroBytes || !std::memchr(p, 0, length))
        {
            data = drawn;
            return true;
        }
    }
    return false;
}
