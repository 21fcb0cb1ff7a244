/*
 * Builds an object whose texts come from a private copy of a card profile. The constructor first
 * sets default attributes and then attaches the storage, which from then on writes its texts into
 * the object whenever a load names them. Stores are refused.
 */
#include "TokenProfile.h"

#include <cstring>

namespace
{
CBinString UpToZero(const CBinString& text)
{
    const unsigned char* p = text;
    const void* zero = std::memchr(p, 0, text.Length());
    // With the bytes 41 42 00 43 the zero is at offset 2, so 41 42 remains; a text without a zero
    // is returned whole.
    return zero ? CBinString(p, static_cast<const unsigned char*>(zero) - p) : text;
}
} // namespace

CTokenProfile::CTokenProfile(const CBinString& name, const CBinString& credentialScenarios)
    : CPkcs11Object(0, CKO_TOKEN_PROFILE)
{
    const CK_ULONG number = 0;
    const CK_ATTRIBUTE defaults[] = {TemplateEntry(CKA_PROFILE_NUMBER, &number, sizeof number),
                                     TemplateEntry(CKA_PROFILE_SCENARIOS, nullptr, 0)};
    // The scenarios attribute must exist, though empty, before a load, because the storage updates
    // existing attributes only.
    SetAttributeValue(defaults, 2, false, false);
    SetAttributeStorage(std::make_unique<CTokenProfileAttributeStorage>(*this, name, credentialScenarios));
}

CTokenProfileAttributeStorage::CTokenProfileAttributeStorage(CPkcs11Object& object, const CBinString& name,
                                                             const CBinString& credentialScenarios)
    : CAttributeStorage(object), m_name(UpToZero(name)), m_credentialScenarios(UpToZero(credentialScenarios))
{
}

CK_RV CTokenProfileAttributeStorage::StoreAttributeValue(const CK_ATTRIBUTE*, CK_ULONG)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CTokenProfileAttributeStorage::LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i)
    {
        const CBinString* text = pTemplate[i].type == CKA_LABEL               ? &m_name
                                 : pTemplate[i].type == CKA_PROFILE_SCENARIOS ? &m_credentialScenarios
                                                                              : nullptr;
        // Types the profile does not supply keep the object's own value and do not count as a
        // failure.
        if (!text)
            continue;
        const CK_ATTRIBUTE value =
            TemplateEntry(pTemplate[i].type, static_cast<const unsigned char*>(*text), text->Length());
        // A failure does not stop the loop; the last one is returned.
        const CK_RV rv = Object().SetAttributeValue(&value, 1, false, true);
        if (rv != CKR_OK)
            result = rv;
    }
    return result;
}
