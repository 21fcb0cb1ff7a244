// Small helpers the object tests share: template entries over literals, reading
// a stored value, and naming table rows.
#pragma once

#include "Pkcs11Object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace testtemplates
{
inline CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    static const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    return TemplateEntry(type, value ? &yes : &no, 1);
}

inline CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, const char* text)
{
    return TemplateEntry(type, text, std::strlen(text));
}

const std::string kAbsent = "<absent>";

// The stored bytes, read without the sensitivity check.
inline std::string Value(CPkcs11Object& o, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a = TemplateEntry(type, nullptr, 0);
    if (o.GetAttributeValueRef(&a, 1) != CKR_OK)
        return kAbsent;
    return std::string(static_cast<const char*>(a.pValue), a.ulValueLen);
}

// Table rows carry their test name in a member called name.
struct CaseName
{
    template <class P> std::string operator()(const ::testing::TestParamInfo<P>& info) const
    {
        return info.param.name;
    }
};
} // namespace testtemplates
