// Shared by the ASN.1 tests. Each test source is built twice, once against the token library's copy
// and once against the desktop program's copy; the suite names carry the copy so that both sets of
// tests sit side by side in CTest.
#pragma once

#include "Asn1.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifdef DV_BINSTRING_TEVRA
#define COPY_SUITE(name) name##Desktop
#else
#define COPY_SUITE(name) name##Token
#endif

namespace asn1test
{

using namespace ASN1_NS;

constexpr bool kDesktop = Traits::kDesktop;

inline CBinString Bin(const char* hex)
{
    return HexToBin(CBinString(hex));
}

// Upper-case hexadecimal, one blank between bytes.
inline std::string Hex(const CBinString& s)
{
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char* p = s;
    std::string out;
    for (size_t i = 0; i < s.Length(); ++i)
    {
        if (i)
            out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

inline std::string ValueHex(const primitive& p)
{
    return p.mValue.IsAssigned() ? Hex(*p.mValue) : "<unassigned>";
}

// A failure that the desktop copy reports by an exception with this text and the token library by
// its result: runs f, expects the exception in the desktop copy and none in the token library.
template <class F> void ExpectRefused(F&& f, const std::string& text)
{
    if (kDesktop)
    {
        try
        {
            f();
            ADD_FAILURE() << "no exception, expected: " << text;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(text, e.what());
        }
    }
    else
        EXPECT_NO_THROW(f());
}

#ifdef DV_BINSTRING_TEVRA
// Collects what is written to the log stream while alive.
class LogCapture
{
  public:
    LogCapture() : mOld(std::clog.rdbuf(mText.rdbuf())) {}
    ~LogCapture() { std::clog.rdbuf(mOld); }
    std::string Text() const { return mText.str(); }

  private:
    std::ostringstream mText;
    std::streambuf* mOld;
};
#endif

inline bool Decode(const CBinString& der, primitive& root)
{
    DerDecoder decoder;
    return decoder(der, root);
}

// Encoding, or "<failed>".
inline std::string EncodeHex(const primitive& root)
{
    DerEncoder encoder;
    CBinString out;
    return encoder(root, out) ? Hex(out) : "<failed>";
}

} // namespace asn1test
