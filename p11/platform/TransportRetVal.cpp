/*
 * Records the PC/SC code and the status word of card exchanges and turns status words into result
 * codes. The two are written separately, so after a PC/SC failure the status word is still an
 * earlier one; IsCardAnswer tells from the result code whether it can be relied on. The table and
 * the class tests judge independently: 6282 maps to RV_OK and is also a warning.
 */
#include "TransportRetVal.h"

#include <winscard.h>

using namespace TarskCard;

CTransportRetVal::CTransportRetVal() : mPcscCode(0), mStatusWord(0) {}

CTransportRetVal::CTransportRetVal(unsigned long pcscCode, uint16_t statusWord)
    : mPcscCode(pcscCode), mStatusWord(statusWord)
{
}

CTransportRetVal::CTransportRetVal(const CTransportRetVal& other)
    : CAtomicRefCounted(), mPcscCode(other.mPcscCode), mStatusWord(other.mStatusWord),
      mCardGone(other.mCardGone)
{
}

// Leaves the reference count alone, since the holders of this object stay the same.
CTransportRetVal& CTransportRetVal::operator=(const CTransportRetVal& other)
{
    mPcscCode = other.mPcscCode;
    mStatusWord = other.mStatusWord;
    mCardGone = other.mCardGone;
    return *this;
}

bool CTransportRetVal::IS_PCSC_ERROR(unsigned long pcscCode)
{
    mPcscCode = pcscCode;
    // What pcscd answers a command or a connection for a card that left the reader.
    if (pcscCode == static_cast<unsigned long>(SCARD_W_REMOVED_CARD) ||
        pcscCode == static_cast<unsigned long>(SCARD_E_NO_SMARTCARD) ||
        pcscCode == static_cast<unsigned long>(SCARD_E_NOT_TRANSACTED) ||
        pcscCode == static_cast<unsigned long>(SCARD_E_READER_UNAVAILABLE))
        mCardGone = true;
    // A zero code does not clear mCardGone; that takes CardReached or an assignment.
    return pcscCode != 0;
}

// Compares whole words: 6100 gives RV_OK, while 6110 falls through to RV_CARD_ERROR.
RV CTransportRetVal::MapStatusWord(uint16_t sw)
{
    switch (sw)
    {
    case 0x9000:
    case 0x6100:
    case 0x6200:
    case 0x6282:
        return RV_OK;
    case 0x6285:
        return RV_FILE_TERMINATED;
    case 0x6300:
        return RV_PIN_INCORRECT;
    case 0x63C0:
    case 0x6983:
        return RV_AUTH_BLOCKED;
    case 0x6981:
        return RV_INCOMPATIBLE_FILE;
    case 0x6982:
        return RV_SECURITY_STATUS;
    case 0x6A82:
        return RV_FILE_NOT_FOUND;
    case 0x6A83:
        return RV_RECORD_NOT_FOUND;
    case 0x6A84:
        return RV_NOT_ENOUGH_MEMORY;
    case 0x6A86:
    case 0x6A89:
        return RV_WRONG_PARAMETERS;
    case 0x6A88:
        return RV_DATA_NOT_FOUND;
    default:
        break;
    }
    // The low digit is the number of tries left: 63C2 means two, so the PIN is wrong but not
    // blocked. 63C0 has already returned above.
    if (sw > 0x63C0 && sw <= 0x63CF)
        return RV_PIN_INCORRECT;
    return RV_CARD_ERROR;
}

bool CTransportRetVal::IS_CARD_ERROR(uint16_t statusWord, RV& rv)
{
    mStatusWord = statusWord;
    rv = MapStatusWord(statusWord);
    return rv != RV_OK;
}

// Goes by the recorded status word, so call it before another command overwrites that. For example
// 6A80, RV_CARD_ERROR in the table, becomes RV_PIN_WRONG_LENGTH.
RV CTransportRetVal::MAP_AUTHENTICATION_ERROR(RV rv) const
{
    if (mStatusWord == 0x6700 || mStatusWord == 0x6A80)
        return RV_PIN_WRONG_LENGTH;
    if (mStatusWord == 0x6983)
        return RV_AUTH_BLOCKED;
    return rv;
}

bool CTransportRetVal::NORMAL_PROCESSING() const
{
    return mStatusWord == 0x9000 || getSW1(mStatusWord) == 0x61;
}

bool CTransportRetVal::WARNING_PROCESSING() const
{
    const uint8_t sw1 = getSW1(mStatusWord);
    return sw1 == 0x62 || sw1 == 0x63;
}

bool CTransportRetVal::EXECUTION_ERROR() const
{
    const uint8_t sw1 = getSW1(mStatusWord);
    return sw1 == 0x64 || sw1 == 0x65 || sw1 == 0x66;
}

bool CTransportRetVal::CHECKING_ERROR() const
{
    // These count only with a zero low byte: 6B00 is true, 6B01 is false.
    switch (mStatusWord)
    {
    case 0x6700:
    case 0x6B00:
    case 0x6D00:
    case 0x6E00:
    case 0x6F00:
        return true;
    default:
        break;
    }
    const uint8_t sw1 = getSW1(mStatusWord);
    return sw1 == 0x68 || sw1 == 0x69 || sw1 == 0x6A || sw1 == 0x6C;
}

bool CTransportRetVal::SUCCESS() const
{
    // Both are needed, as a PC/SC failure can leave an older 9000 in place.
    return mPcscCode == 0 && mStatusWord == 0x9000;
}

bool CTransportRetVal::IsCardAnswer(TarskCard::RV rv)
{
    // Works by exclusion: a new code set without a status word must be added here, or it passes
    // for the card's answer.
    return rv != TarskCard::RV_PCSC_ERROR && rv != TarskCard::RV_NOTHING_TO_SEND &&
           rv != TarskCard::RV_BAD_RESPONSE && rv != TarskCard::RV_INPUT_TOO_LONG &&
           rv != TarskCard::RV_SECURE_CHANNEL && rv != TarskCard::RV_NO_JAVACARD_LIBRARY &&
           rv != TarskCard::RV_SM_ENTRY_MISSING;
}
