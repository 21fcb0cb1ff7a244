// The answer-to-reset taken apart into its initial character, format byte,
// interface bytes, historical bytes and check byte. No checksum is verified.
#pragma once

#include "BinString.h"

class CATR
{
  public:
    static constexpr size_t MinLength = 2;
    static constexpr size_t MaxLength = 33;

    explicit CATR(const CBinString& atr) : mATR(atr)
    {
        if (isValid())
            Parse();
    }

    bool isValid() const { return mATR.Length() >= MinLength && mATR.Length() <= MaxLength; }
    CBinString getATR() const { return mATR; }
    CBinString getInitialCharacter() const { return mTS; }
    CBinString getFormatByte() const { return mT0; }
    CBinString getInterfaceBytes() const { return mInterface; }
    CBinString getHistoricalBytes() const { return mHistorical; }
    CBinString getCheckByte() const { return mTCK; }

    static unsigned bitcount(unsigned char byte)
    {
        unsigned n = 0;
        for (; byte; byte &= static_cast<unsigned char>(byte - 1))
            ++n;
        return n;
    }

    // The number of interface bytes announced from the byte at position on,
    // following the chain of TD bytes (modulo 256).
    unsigned GetInterfaceBytesCount(size_t position) const
    {
        const unsigned char* atr = mATR;
        const size_t length = mATR.Length();
        unsigned count = 0;
        while (position != 0 && position + 1 < length)
        {
            const unsigned y = bitcount(static_cast<unsigned char>(atr[position] >> 4));
            count += y;
            if (!(atr[position] & 0x80))
                break;
            position += y;
        }
        return count % 256;
    }

  private:
    // Parts reaching beyond the end are cut to the bytes there are.
    CBinString Part(size_t position, size_t length) const
    {
        if (length == 0 || position >= mATR.Length())
            return CBinString();
        if (length > mATR.Length() - position)
            length = mATR.Length() - position;
        return CBinString(static_cast<const unsigned char*>(mATR) + position, length);
    }

    void Parse()
    {
        const unsigned char* atr = mATR;
        mTS = Part(0, 1);
        mT0 = Part(1, 1);
        const size_t count = GetInterfaceBytesCount(1);
        mInterface = Part(2, count);
        const size_t historical = atr[1] & 0x0F;
        mHistorical = Part(2 + count, historical);
        if (mATR.Length() > 2 + count + historical)
            mTCK = Part(2 + count + historical, 1);
    }

    CBinString mATR;
    CBinString mTS;
    CBinString mT0;
    CBinString mInterface;
    CBinString mHistorical;
    CBinString mTCK;
};
