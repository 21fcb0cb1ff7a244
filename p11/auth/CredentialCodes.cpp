/*
 * Turns card and reader results into the manager's codes, and those into CK_RV values for the
 * application. __TRANStoCMI comes first: it looks at the transport error, then at the card's
 * status word, and rewrites the caller's state block and authenticated mark when the card calls
 * the value wrong or blocked. CMItoCK comes last and loses detail, so code that must tell a failed
 * capture from a wrong PIN has to look at the CMI code before it.
 */
#include "CredentialCodes.h"

#include "pkcs11.h"

namespace
{
// The same number as CMI_WRONG_VALUE: passed on untranslated, CMItoCK would report a cancelled
// entry as a wrong PIN.
constexpr unsigned long PcscCancelled = 0x80100002;
constexpr unsigned long PcscCardRemoved = 0x80100069;

bool IsCaptureToRepeat(uint16_t sw)
{
    switch (sw)
    {
    case 0xA711:
    case 0xA712:
    case 0xA713:
    case 0xA714:
    case 0xA715:
    case 0xA717:
    case 0xA718:
    case 0xA71A:
    case 0xA781:
        return true;
    default:
        return false;
    }
}
} // namespace

unsigned long CMItoCK(unsigned long code)
{
    if (code < 0x80000000UL)
        return code;
    switch (code)
    {
    case 0x80100002:
    case 0x80100003:
        return CKR_PIN_INCORRECT;
    case 0x80100006:
        return CKR_DEVICE_MEMORY;
    case 0x80100009:
    case 0x8010000A:
        return CKR_FUNCTION_CANCELED;
    case 0x8010000B:
        return CKR_PIN_LOCKED;
    case 0x8010000C:
        return CKR_PIN_INVALID;
    case 0x8010000D:
        return CKR_PIN_LEN_RANGE;
    default:
        break;
    }
    // Capture codes carry the status word in their low half: 0xA711 arrives as 0x80F1A711, which
    // the mask cuts to CMI_CAPTURE_AGAIN.
    const unsigned long high = code & 0xFFFF0000UL;
    if (high == CMI_CAPTURE_AGAIN || high == CMI_CAPTURE_FAILED)
        return CKR_PIN_INCORRECT;
    return CKR_ARGUMENTS_BAD;
}

unsigned long __TRANStoCMI(CTransportRetVal* result, unsigned char op, T_CMI_CREDENTIAL& block,
                           bool& authenticated)
{
    if (!result)
        return CKR_DEVICE_ERROR;
    const unsigned long pcsc = result->GetPcscCode();
    if (pcsc == PcscCancelled)
        return CKR_FUNCTION_CANCELED;
    if (pcsc == PcscCardRemoved)
        return CKR_DEVICE_REMOVED;
    if (pcsc != 0)
        return CKR_DEVICE_ERROR;
    const uint16_t sw = result->GetStatusWord();
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8), sw2 = static_cast<uint8_t>(sw & 0xFF);
    if (sw == 0x9000)
    {
        if (op == CMI_OP_AUTHENTICATE)
            authenticated = true;
        return CKR_OK;
    }
    // The low nibble is the count left: 0x63C2 and 0x6302 both give 2. 0x63C0 and 0x6300 are left
    // to the blocked case below.
    if (sw1 == 0x63 && ((sw2 >= 0xC1 && sw2 <= 0xCF) || (sw2 >= 0x01 && sw2 <= 0x0F)))
    {
        block.flags = CMI_FLAG_USABLE;
        block.triesRemaining = sw2 & 0x0F;
        authenticated = false;
        return CMI_WRONG_VALUE;
    }
    if (sw == 0x63C0 || sw == 0x6300 || sw == 0x6983)
    {
        block.flags = CMI_FLAG_LOCKED;
        block.triesRemaining = 0;
        authenticated = false;
        return CMI_BLOCKED;
    }
    if (sw1 == 0x64)
    {
        switch (sw2)
        {
        case 0x00:
            return op == CMI_OP_AUTHENTICATE ? CMI_TIMEOUT_AUTHENTICATE : CMI_TIMEOUT;
        case 0x01:
            return CKR_FUNCTION_CANCELED;
        case 0x03:
            return CKR_PIN_LEN_RANGE;
        default:
            return CKR_PIN_INVALID;
        }
    }
    if (sw1 == 0xA7)
        return (IsCaptureToRepeat(sw) ? CMI_CAPTURE_AGAIN : CMI_CAPTURE_FAILED) + sw;
    return CKR_DEVICE_ERROR;
}

CIntrusivePtr<CTransportRetVal> TRANS_RV_CLONE(CTransportRetVal* result)
{
    if (!result)
        return CIntrusivePtr<CTransportRetVal>();
    return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(*result));
}
