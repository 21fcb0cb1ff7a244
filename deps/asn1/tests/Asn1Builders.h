// Small DER builders for the decoder and encoder tests.
#pragma once

#include "Asn1TestSupport.h"

#include <initializer_list>

namespace asn1test
{

inline CBinString T(unsigned long tag, const CBinString& content)
{
    return CDerString(tag, content);
}

inline CBinString Cat(std::initializer_list<CBinString> parts)
{
    CBinString out;
    for (const auto& p : parts)
        out += p;
    return out;
}

inline CBinString Oid(const char* text)
{
    CBinString content;
    StringToOid(text, content);
    return T(0x06, content);
}

// Name with one RDN holding one commonName.
inline CBinString NameDer(const char* commonName)
{
    return T(0x30, T(0x31, T(0x30, Cat({Oid("2.5.4.3"), T(0x13, CBinString(commonName))}))));
}

inline CBinString AlgorithmDer()
{
    return T(0x30, Oid("1.2.840.113549.1.1.11"));
}

inline CBinString ExtensionDer(int i)
{
    return T(0x30, Cat({Oid("2.5.29.15"), T(0x04, IntEncode(i))}));
}

// A TBSCertificate without ANY values, so both copies write it back unchanged.
inline CBinString TbsDer(bool withVersion, const CBinString& extensions = CBinString())
{
    return T(
        0x30,
        Cat({withVersion ? T(0xA0, T(0x02, Bin("02"))) : CBinString(), T(0x02, Bin("01 23")), AlgorithmDer(),
             NameDer("Issuer"),
             T(0x30, Cat({T(0x17, CBinString("260101000000Z")), T(0x18, CBinString("20360101000000Z"))})),
             NameDer("Subject"), T(0x30, Cat({AlgorithmDer(), T(0x03, Bin("00 AA BB"))})), extensions}));
}

inline CBinString ExtensionsDer(int count)
{
    CBinString list;
    for (int i = 0; i < count; ++i)
        list += ExtensionDer(i);
    return T(0xA3, T(0x30, list));
}

} // namespace asn1test
