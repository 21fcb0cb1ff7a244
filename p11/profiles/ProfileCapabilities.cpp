/*
 * Turns a DER BIT STRING into capability flags, changing none of them when the tag, length or
 * decoding is wrong.
 */
#include "ProfileCapabilities.h"

#include <vector>

#include "DerCodec.h"
#include "DerString.h"

void CProfileCardCapabilities::ApplyCapabilityBits(const CBinString& bitString, int count)
{
    const CDerString der(bitString);
    std::vector<unsigned char> bits(static_cast<size_t>(count));
    if (count <= 0 || der.RawTag() != 0x03 || !der.IsValComplete() ||
        !BitStringDecodeValue(der.Val(), count, bits.data()))
        return;
    // Bits that switch a flag on; 1 and 6 switch one off.
    static const struct
    {
        int bit;
        bool Flags::*flag;
    } setting[] = {
        {3, &Flags::hybrid2MOC},
        {5, &Flags::challengeResponseAuth},
        {7, &Flags::publicKeySizeMax1024},
        {8, &Flags::publicKeySizeMin1024},
        {13, &Flags::evenInsBytesOnly},
        {14, &Flags::pinPolicy},
        {15, &Flags::vascoOTP},
        {16, &Flags::sha2},
        {17, &Flags::digestLastRoundOnCard},
        {18, &Flags::readOnly},
        {19, &Flags::extendedSigningAPDU},
        {20, &Flags::rsaPkcsPss},
        {21, &Flags::smOptional},
        {22, &Flags::smMandatory},
    };
    if (bits[0])
        mBioCard = true;
    // Bit 1 switches its flag off by being clear, bit 6 by being set. The count test keeps a bit
    // that was not asked for from passing as clear.
    if (count > 1 && !bits[1])
        mFlags.printScanMOC = false;
    if (count > 6 && bits[6])
        mFlags.logicalChannels = false;
    // A clear bit leaves its flag as it was. With a count of 21, bit 20 still applies but 21 and
    // 22 are passed over.
    for (const auto& s : setting)
        if (s.bit < count && bits[static_cast<size_t>(s.bit)])
            mFlags.*s.flag = true;
}
