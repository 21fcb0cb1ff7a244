// Token information blocks and credential objects on the fake module.
#pragma once

#include "FakeModule.h"
#include "dunvale_vendor.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

// Builds test data for the fake module: token information blocks and credential objects. tokenInfo
// returns a filled CK_TOKEN_INFO by value. A Credential starts from defaults that a test changes
// field by field, and addTo turns it into an attribute list and adds it to a slot. raw, missing
// and failing reshape that list after the defaults are in place.
inline CK_TOKEN_INFO tokenInfo(const std::string& label, const std::string& model, CK_FLAGS flags)
{
    CK_TOKEN_INFO info{};
    auto pad = [](CK_UTF8CHAR* field, size_t size, const std::string& text)
    {
        // These fields are blank-padded with no terminator. In the 32-byte label a text of 10
        // characters leaves 22 blanks, and one longer than the field is cut.
        std::memset(field, ' ', size);
        std::memcpy(field, text.data(), std::min(size, text.size()));
    };
    pad(info.label, sizeof info.label, label);
    pad(info.manufacturerID, sizeof info.manufacturerID, "Dunvale test");
    pad(info.model, sizeof info.model, model);
    pad(info.serialNumber, sizeof info.serialNumber, "0102030405060708");
    info.flags = flags;
    info.ulMinPinLen = 4;
    info.ulMaxPinLen = 8;
    info.ulTotalPublicMemory = 32000;
    info.ulFreePublicMemory = 16000;
    info.ulTotalPrivateMemory = 8000;
    info.ulFreePrivateMemory = 4000;
    return info;
}

const CK_FLAGS kReadyFlags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;

// One credential object's attributes: values by default, any of them failing, missing or replaced.
struct Credential
{
    CK_ULONG role = 2;
    CK_BBOOL notWritable = 0, notUnlockable = 0, countLow = 0, finalTry = 0, locked = 0, expired = 0,
             protectedPath = 0, initialized = 1;
    CK_ULONG kind = 1, maxTries = 3, triesRemaining = 3, minLen = 4, maxLen = 8, timeout = 300;
    std::string lastChange = "20261214";
    // Still listed, but with a null pointer and CK_UNAVAILABLE_INFORMATION as the length.
    std::set<CK_ATTRIBUTE_TYPE> failing;
    std::set<CK_ATTRIBUTE_TYPE> missing;
    // Bytes that replace the default, of whatever length the test wants; a type without a default
    // is added.
    std::map<CK_ATTRIBUTE_TYPE, std::string> raw;

    CK_OBJECT_HANDLE addTo(FakeModule& fake, CK_SLOT_ID slot) const
    {
        std::map<CK_ATTRIBUTE_TYPE, std::string> values;
        auto flag = [&](CK_ATTRIBUTE_TYPE t, CK_BBOOL b) { values[t] = std::string(1, char(b)); };
        // The number goes in as its bytes in memory, so on 64-bit x86 Linux 3 becomes 8 bytes, 03
        // first.
        auto number = [&](CK_ATTRIBUTE_TYPE t, CK_ULONG n)
        { values[t] = std::string(reinterpret_cast<const char*>(&n), sizeof n); };
        flag(CKA_CRED_NOT_WRITABLE, notWritable);
        flag(CKA_CRED_NOT_UNLOCKABLE, notUnlockable);
        flag(CKA_CRED_COUNT_LOW, countLow);
        flag(CKA_CRED_FINAL_TRY, finalTry);
        flag(CKA_CRED_LOCKED, locked);
        flag(CKA_CRED_EXPIRED, expired);
        flag(CKA_CRED_PROTECTED_PATH, protectedPath);
        flag(CKA_CRED_INITIALIZED, initialized);
        number(CKA_CRED_KIND, kind);
        number(CKA_CRED_MAX_TRIES, maxTries);
        number(CKA_CRED_TRIES_REMAINING, triesRemaining);
        number(CKA_CRED_MIN_LEN, minLen);
        number(CKA_CRED_MAX_LEN, maxLen);
        number(CKA_CRED_AUTH_TIMEOUT, timeout);
        values[CKA_CRED_LAST_CHANGE] = lastChange;
        for (const auto& r : raw)
            values[r.first] = r.second;
        std::vector<CK_ATTRIBUTE> attributes;
        // Not const, as pValue needs a writable pointer. The attributes point into the strings
        // held by values, so it must stay unchanged until AddCredential returns.
        for (auto& v : values)
        {
            // Tested first, so a type in both sets is left out.
            if (missing.count(v.first) != 0)
                continue;
            if (failing.count(v.first) != 0)
                attributes.push_back({v.first, nullptr, CK_UNAVAILABLE_INFORMATION});
            else
                attributes.push_back({v.first, &v.second[0], v.second.size()});
        }
        return fake.AddCredential(slot, role, attributes.data(), attributes.size());
    }
};
