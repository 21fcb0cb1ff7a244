#include "JavaCardV2Layout.h"

#include <vector>

#include "RegHelpers.h"
#include "Regwrapper.h"

using namespace TarskCard;

const char* const CJavaCardV2Layout::PoliciesKeyPath = "SOFTWARE\\Dunvale\\Morvane\\2.0\\Policies";

namespace
{
const unsigned char kEditable = 0;
const unsigned char kVersion = 1;
const unsigned char kCharList = 64;

struct PolicyValue
{
    const char* name;
    unsigned char parameter;
};

// In the order the applet takes them, by the first policy version that has them.
const PolicyValue kVersion1[] = {{"P1Threshold", 16},   {"P1CaseSensitive", 17},   {"P2MinLen", 35},
                                 {"P2NbClass", 32},     {"P2PopMin", 33},          {"P3CaseInsensitive", 50},
                                 {"P3HistorySize", 49}, {"P3LengthNormalize", 51}, {"P3Threshold", 48}};
const PolicyValue kVersion2[] = {{"PoliciesEnabled", 2}, {"P2ClassMask", 37}};
const PolicyValue kVersion3[] = {{"P1FullPinCheck", 18}, {"P3StrictOnly", 52}, {"P4IsWhiteList", 67}};

class CPolicyKey
{
  public:
    explicit CPolicyKey(const char* policyName)
    {
        Regwrapper::HKEY policies = nullptr;
        if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, CJavaCardV2Layout::PoliciesKeyPath,
                                Regwrapper::REG_ACCESS_READ, &policies) != Regwrapper::ERROR_SUCCESS)
            return;
        if (Regwrapper::OpenKey(policies, policyName, Regwrapper::REG_ACCESS_READ, &mKey) !=
            Regwrapper::ERROR_SUCCESS)
            mKey = nullptr;
        Regwrapper::CloseKey(policies);
    }
    ~CPolicyKey()
    {
        if (mKey != nullptr)
            Regwrapper::CloseKey(mKey);
    }
    CPolicyKey(const CPolicyKey&) = delete;
    CPolicyKey& operator=(const CPolicyKey&) = delete;

    bool IsOpen() const { return mKey != nullptr; }
    bool Integer(const char* name, unsigned& value) const { return RegQueryInteger(mKey, name, value); }
    // The value as stored, whatever its type.
    bool Raw(const char* name, CBinString& value) const
    {
        Regwrapper::DWORD type = 0;
        Regwrapper::DWORD size = 0;
        if (Regwrapper::QueryValue(mKey, name, &type, nullptr, &size) != Regwrapper::ERROR_SUCCESS)
            return false;
        std::vector<unsigned char> data(size + 1u);
        if (Regwrapper::QueryValue(mKey, name, &type, data.data(), &size) != Regwrapper::ERROR_SUCCESS)
            return false;
        value = CBinString(data.data(), size);
        return true;
    }

  private:
    Regwrapper::HKEY mKey = nullptr;
};
} // namespace

RV CJavaCardV2Layout::SetPINPolicy(unsigned char keyRef, const char* policyName)
{
    if (policyName == nullptr || *policyName == '\0')
        return RV_OK;
    CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    if (!capabilities || !capabilities->HasPinPolicy())
        return RV_NOT_SUPPORTED;

    CBinString editable;
    editable.SetLength(1);
    RV rv = mCard->GetPINPolicyParameter(keyRef, kEditable, editable);
    if (rv != RV_OK)
        return rv;
    if (editable.Length() == 0 || static_cast<const unsigned char*>(editable)[0] == 0)
        return RV_OK;
    CBinString version;
    version.SetLength(1);
    rv = mCard->GetPINPolicyParameter(keyRef, kVersion, version);
    if (rv != RV_OK)
        return rv;
    const unsigned char v = version.Length() != 0 ? static_cast<const unsigned char*>(version)[0] : 0;

    const CPolicyKey policy(policyName);
    if (!policy.IsOpen())
        return RV_FILE_NOT_FOUND;

    // A value missing from the registry is skipped; a refused write ends it all.
    auto write = [&](const PolicyValue* values, size_t count) -> RV
    {
        for (size_t i = 0; i < count; ++i)
        {
            unsigned value = 0;
            if (!policy.Integer(values[i].name, value))
                continue;
            const RV r = mCard->SetPINPolicyParameter(keyRef, values[i].parameter,
                                                      UCharToBin(static_cast<unsigned char>(value)));
            if (r != RV_OK)
                return r;
        }
        return RV_OK;
    };
    if (v != 0)
    {
        rv = write(kVersion1, sizeof kVersion1 / sizeof kVersion1[0]);
        if (rv != RV_OK)
            return rv;
        CBinString charList;
        if (policy.Raw("P4CharList", charList))
        {
            rv = mCard->SetPINPolicyParameter(keyRef, kCharList, charList);
            if (rv != RV_OK)
                return rv;
        }
        if (v > 1)
        {
            rv = write(kVersion2, sizeof kVersion2 / sizeof kVersion2[0]);
            if (rv == RV_OK && v != 2)
                rv = write(kVersion3, sizeof kVersion3 / sizeof kVersion3[0]);
            if (rv != RV_OK)
                return rv;
        }
    }
    unsigned editableValue = 1;
    if (policy.Integer("PoliciesEditable", editableValue) && editableValue == 0)
        return mCard->SetPINPolicyParameter(keyRef, kEditable, UCharToBin(0x00));
    return RV_OK;
}
