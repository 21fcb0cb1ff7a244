/*
 * Takes serial number, manufacturer and label out of the token information file. GetTokenInfo
 * checks the outer shape before handing the bytes to Parse, which finds the elements by position
 * and makes no such check for callers that use it directly.
 */
#include "EFTokenInfo.h"

#include "DerString.h"

CEFTokenInfo::CEFTokenInfo(TarskCard::CSmartcard* card) : CSmartcardFile(card, FileId, BlockNumber) {}

bool CEFTokenInfo::GetTokenInfo()
{
    mSerialNumber = CBinString();
    mManufacturerID = CBinString();
    mLabel = CBinString();
    CBinString contents;
    if (!ReadBinary(contents))
        return false;
    // A file that is no TokenInfo at all is no token, not one with empty fields.
    const CDerString outer(contents);
    if (outer.RawTag() != 0x30 || outer.ValIterator().GetDer(1).RawTag() != 0x04)
        return false;
    Parse(contents);
    return true;
}

void CEFTokenInfo::Parse(const CBinString& contents)
{
    static const char digits[] = "0123456789ABCDEF";
    mSerialNumber = CBinString();
    mManufacturerID = CBinString();
    mLabel = CBinString();

    // version, serialNumber, manufacturerID OPTIONAL, label [0] OPTIONAL, tokenflags, ...
    const CDerIterator elements = CDerString(contents).ValIterator();
    const CBinString serial = elements.GetDer(1).Val();
    const unsigned char* s = serial;
    unsigned char* text = mSerialNumber.SetLength(2 * serial.Length());
    // Without a buffer from SetLength nothing is written. Each byte gives two digits, high half
    // first: 0x3A becomes "3A".
    for (size_t i = 0; text && i < serial.Length(); ++i)
    {
        text[2 * i] = digits[s[i] >> 4];
        text[2 * i + 1] = digits[s[i] & 15];
    }

    // The optional manufacturer shifts what follows: the label is element 3 behind it, else
    // element 2.
    size_t next = 2;
    const CDerString manufacturer = elements.GetDer(2);
    if (manufacturer.RawTag() == 0x0C)
    {
        mManufacturerID = manufacturer.Val();
        next = 3;
    }

    CDerString label = elements.GetDer(next);
    if (!label.IsContextSpecific())
        return;
    // [0] EXPLICIT UTF8String is read as well as [0] IMPLICIT.
    if (label.RawTag() & 0x20)
        label = CDerString(label.Val());
    mLabel = label.Val();
    mLabel.Pad(LabelLength, ' ');
}
