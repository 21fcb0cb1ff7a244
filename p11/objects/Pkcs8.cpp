/*
 * Turns the eight RSA numbers into the nested DER of a PrivateKeyInfo and back. Encoding works
 * from the inside out: the integers go into a sequence, that into an octet string, and that behind
 * a version and the algorithm. Decoding peels the same layers from the outside in and gives up at
 * the first one with a wrong tag or an incomplete value.
 */
#include "Pkcs8.h"

#include "DerCodec.h"
#include "DerString.h"

namespace
{
// 1.2.840.113549.1.1.1
const unsigned char kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

constexpr unsigned long kInteger = 0x02, kOctetString = 0x04, kNull = 0x05, kOid = 0x06, kSequence = 0x30;

// The nine OID bytes give 30 0D 06 09 ... 05 00: 2 + 9 for the OID plus 2 for the empty NULL make
// 13.
CDerString AlgorithmIdentifier()
{
    return CDerString(kSequence, CDerString(kOid, CBinString(kRsaEncryption, sizeof kRsaEncryption)) +
                                     CDerString(kNull, CBinString()));
}

bool IsWhole(const CDerString& der, unsigned char tag)
{
    return der.RawTag() == tag && der.IsValComplete();
}
} // namespace

CBinString UNSIGNED_INTEGER(const CBinString& bytes)
{
    static const unsigned char zero = 0;
    return CDerString(kInteger, bytes.Length() ? IntEncodeAbsoluteValue(bytes) : CBinString(&zero, 1));
}

CBinString EncodeRsaPrivateKeyInfo(const CBinString (&components)[kRsaComponentCount])
{
    CBinString integers = IntEncode(0);
    for (const CBinString& c : components)
        integers += UNSIGNED_INTEGER(c);
    const CDerString keyOctets(kOctetString, CDerString(kSequence, integers));
    // A component too long for a DER length leaves the whole info inconsistent.
    const CDerString info(kSequence, IntEncode(0) + AlgorithmIdentifier() + keyOctets);
    if (!info.IsValConsistent())
        return CBinString();
    return info;
}

bool DecodeRsaPrivateKeyInfo(const CBinString& info, CBinString (&components)[kRsaComponentCount])
{
    const CDerString outer(info);
    if (!IsWhole(outer, kSequence))
        return false;
    const CDerIterator fields = outer.ValIterator();
    // Further fields after the first three are tolerated, and the version's value is not compared.
    if (fields.NumDers() < 3 || !IsWhole(fields.GetDer(0), kInteger))
        return false;
    const CDerString algorithm = fields.GetDer(1);
    const CDerString algorithmOid = algorithm.ValIterator().GetDer(0);
    if (!IsWhole(algorithm, kSequence) || !IsWhole(algorithmOid, kOid) ||
        algorithmOid.Val() != CBinString(kRsaEncryption, sizeof kRsaEncryption))
        return false;
    const CDerString keyOctets = fields.GetDer(2);
    if (!IsWhole(keyOctets, kOctetString))
        return false;
    // The octet string's content is itself DER, so it is parsed afresh.
    const CDerString rsaPrivateKey(keyOctets.Val());
    if (!IsWhole(rsaPrivateKey, kSequence) || !rsaPrivateKey.IsValConsistent())
        return false;
    // Version, then the eight components.
    const CDerIterator integers = rsaPrivateKey.ValIterator();
    if (integers.NumDers() < kRsaComponentCount + 1)
        return false;
    for (size_t i = 0; i <= kRsaComponentCount; ++i)
    {
        const CDerString integer = integers.GetDer(i);
        const CBinString content = integer.Val();
        if (!IsWhole(integer, kInteger) || content.Length() == 0 || (content[0] & 0x80) != 0)
            return false;
        // Index 0 is the version, hence the shift by one. Components are written as the loop goes,
        // so after a false result the array may be partly overwritten.
        if (i > 0)
            components[i - 1] = UnsignedDecodeValue(content);
    }
    return true;
}
