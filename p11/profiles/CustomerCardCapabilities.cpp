/*
 * Detects the capabilities of cards whose family is already known from their historical bytes.
 * Detect works inside one card transaction: it reads serial number and capability bits, finds the
 * PKCS #15 application, and finally puts the family's fixed card information in place. Reads that
 * fail do not fail the detection, which ends in RV_OK whenever a card is given.
 */
#include "CustomerCardCapabilities.h"

#include "AppletStatement.h"
#include "Prynn23Smartcard.h"

namespace
{
const unsigned int kGetDataSerialNumber = 0x00CA0100;
const unsigned int kGetDataCardInfo = 0x00CA0101;
const unsigned int kGetDataCapabilities = 0x00CA0105;
const unsigned short kOdf = 0x5031;
const unsigned char kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

// A failed read leaves the value empty.
TarskCard::RV Receive(CTransportAPDU& transport, unsigned int header, size_t le, CBinString& out)
{
    // With le 0 no length is set, which leaves the size of the answer open; the capability bits
    // are read this way.
    out = CBinString();
    if (le > 0)
        out.SetLength(le);
    const TarskCard::RV rv = transport.ReceiveChannel(header, out);
    if (rv != TarskCard::RV_OK)
        out = CBinString();
    return rv;
}
} // namespace

bool HistoricalBytesAre(const CBinString& historicalBytes, const char* hex)
{
    const CBinString expected = HexToBin(CBinString(hex));
    return historicalBytes.Length() == expected.Length() && historicalBytes == expected;
}

CCustomerCardCapabilities::CCustomerCardCapabilities(uint32_t cardType, const CBinString& fixedCardInfo)
    : CDefaultCardCapabilities(cardType), mFixedCardInfo(fixedCardInfo)
{
}

bool CCustomerCardCapabilities::ApplyCapabilityBits(const CBinString& bitString)
{
    // Bits 21 to 23 (secure messaging, DES) are never read on these cards.
    return CDefaultCardCapabilities::ApplyCapabilityBits(bitString, ReadCapabilityBits);
}

CIntrusivePtr<CCardCapabilities> CCustomerCardCapabilities::Detect(Prynn23Card::CPrynn23Smartcard* card,
                                                                   bool exclusive)
{
    // Taken before any return, so the caller gets a counted reference to this same object on each
    // path.
    CIntrusivePtr<CCardCapabilities> self(this);
    if (!card)
        return self;
    mBioCard = false;
    if (card->BeginTransaction(exclusive) != TarskCard::RV_OK)
    {
        // Without a transaction nothing is read from the card, yet the fixed information is enough
        // to name the model.
        mCardInfo = mFixedCardInfo;
        mDetectionResult = TarskCard::RV_OK;
        return self;
    }
    CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    if (transport)
    {
        Receive(*transport, kGetDataSerialNumber, SerialNumberLength, mSerialNumber);
        Receive(*transport, kGetDataCardInfo, CardInfoLength, mCardInfo);
        CBinString bits;
        if (Receive(*transport, kGetDataCapabilities, 0, bits) == TarskCard::RV_OK)
            ApplyCapabilityBits(bits);
    }
    bool applicationSelected = false;
    // If the object directory file can be selected directly, the application is already current
    // and only the transport has to be told. Otherwise the application is selected by its
    // identifier, and the flag makes sure the master file is selected again afterwards.
    if (card->SelectFID(kOdf) == TarskCard::RV_OK)
    {
        if (transport)
            Prynn23Card::StateHostToSelectedApplet(*transport);
    }
    else
    {
        card->SelectAID(CBinString(kPkcs15Aid, sizeof kPkcs15Aid), 0);
        applicationSelected = true;
    }
    // Replaces the card information read above, so the card's own answer does not decide the model
    // name.
    mCardInfo = mFixedCardInfo;
    if (applicationSelected)
        card->SelectMF();
    mDetectionResult = TarskCard::RV_OK;
    // Ended only after the master file is selected again, so the selection is restored before
    // others can reach the card.
    card->EndTransaction();
    return self;
}
