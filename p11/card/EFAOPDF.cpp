/*
 * Keeps an integer policy in step with a card file: reads decode it into mPolicy, updates encode
 * and write it.
 */
#include "EFAOPDF.h"

#include "DerCodec.h"
#include "DerString.h"

CEFAOPDF::CEFAOPDF(TarskCard::CSmartcard* card) : CSmartcardFile(card, FileId, BlockNumber), mPolicy(-1) {}

CBinString CEFAOPDF::GenerateContent(int32_t value)
{
    return IntEncode(value);
}

bool CEFAOPDF::GetAuthObjectPolicyInfo()
{
    CBinString contents;
    if (!ReadBinary(contents))
        return false;
    const CDerString first(contents);
    // Content that is no integer, or an empty one, leaves mPolicy as it was, initially -1, and
    // still counts as success.
    if (IntDecodeOK(first) && !first.Val().IsEmpty())
        mPolicy = IntDecode(first, mPolicy);
    return true;
}

bool CEFAOPDF::UpdateAuthObjectPolicyInfo(int32_t value)
{
    mPolicy = value;
    TarskCard::RV rv = TarskCard::RV_OK;
    return UpdateBinary(GenerateContent(value), rv, 0);
}
