// libFuzzer target: arbitrary bytes through the DER decoder (into several schemas), the encoder, the
// TLV walk, slice paths and the value codecs. Built once per copy of the library.
#include "TestSchemas.h"
#ifndef DV_BINSTRING_TEVRA
#include "schemas/RFC5755.h"
#endif

#include <cstdint>
#include <exception>

using namespace ASN1_NS;
namespace ts = testschema;

namespace
{

// What the decoder accepted, the encoder writes (desktop copy), a copy of the tree writes the same,
// and what the encoder wrote decodes again to the same bytes. Schemas with an ANY keep the last
// promise only in the desktop copy (the token library keeps an ANY's content without its tag).
template <class T> void RoundTrip(const CBinString& der, bool checkStable)
{
    T tree;
    bool decoded = false;
    try
    {
        decoded = DerDecoder()(der, tree);
    }
    catch (const std::exception&)
    {
        return; // the desktop copy's refusals (sizes, collection limits, nesting)
    }
    if (!decoded)
        return;
    CBinString out;
    if (!DerEncoder()(tree, out))
    {
        // The token library refuses to write some trees it reads (an empty SEQUENCE OF).
        if (Traits::kDesktop)
            __builtin_trap();
        return;
    }
    const T copy(tree);
    CBinString copied;
    if (!DerEncoder()(copy, copied) || !(out == copied))
        __builtin_trap();
    if (!checkStable)
        return;
    T again;
    CBinString second;
    if (!DerDecoder()(out, again) || !DerEncoder()(again, second) || !(second == out))
        __builtin_trap();
}

void ByteLayer(const CBinString& der)
{
    const CDerIterator run(der);
    const size_t count = run.NumDers();
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i)
        if (!(run.GetNextDer(pos) == run.GetDer(i)))
            __builtin_trap();
    static const char* const paths[] = {"!SEQ{!SEQ{?CC0{!INT",
                                        "!SEQ{!SEQ{?CC0!INT!SEQ!ANY!SEQ!ANY!SEQ?CP1?CP2?CC3{!SEQ",
                                        "{0{1{2",
                                        "?SEQ!SET{!ANY?OCT!CC1",
                                        "!CC8{!SEQ{!OCT",
                                        "{F{{{"};
    for (const char* path : paths)
    {
        bool ok = false;
        run.Slice(path, ok);
        run.SliceValue(path, ok);
    }
    const CDerString first(der);
    const CBinString content = first.Val();
    CBinString text;
    OidToString(content, text);
    unsigned char bits[40];
    BitStringDecodeValue(content, 40, bits);
    BitStringToChar(first, 0);
    BitStringToShort(first, 0);
    BoolDecode(first, false);
    try
    {
        IntDecode(first, 0);
        UnsignedDecode(first, 0u);
    }
    catch (const std::exception&)
    {
    }
    UnsignedDecode(first);
    if (der.Length() < 64)
    {
        CBinString oidText(der);
        CBinString oid;
        StringToOid(oidText.c_str(), oid);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CBinString der(data, size);
    RoundTrip<ts::Certificate>(der, Traits::kDesktop);
    RoundTrip<ts::CertificationRequest>(der, Traits::kDesktop);
    RoundTrip<ts::SecurityCondition>(der, true);
    RoundTrip<ts::RSAPrivateKey>(der, true);
#ifndef DV_BINSTRING_TEVRA
    // Certificates and attribute certificates from cards: ANY parameters keep only their content.
    RoundTrip<::pkcs6::Certificate>(der, false);
    RoundTrip<asn1::RFC5755::AttributeCertificate>(der, false);
#endif
    ByteLayer(der);
    return 0;
}
