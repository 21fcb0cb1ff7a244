// A card family's authentication object that answers from a script and
// records what the credentials asked of it, and AODF entries as cards hold them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AuthenticationObjectEntry.h"
#include "BinString.h"
#include "CardAuthentication.h"
#include "CredentialRecords.h"
#include "EntryTestSupport.h"

namespace credtest
{
inline CBinString Bin(const char* hex)
{
    return HexToBin(CBinString(entrytest::Strip(hex).c_str()));
}
inline std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}
inline std::string Hex(const CBinString& s)
{
    return Text(BinToHex(s));
}

// Fingerprint of the right index finger (hand 1, finger 1), initialised, key reference 7.
inline const char* const kBiometric = "A03C 300C 0C0646696E676572 03020780 3003 040105"
                                      "A127 3025 03020308 06032A0304 30060A01010A0101 020107"
                                      "180F 32303233303631353030303030305A";
// The same, not initialised.
inline const char* const kBlankBiometric = "A02B 300C 0C0646696E676572 03020780 3003 040105"
                                           "A116 3014 03020300 06032A0304 30060A01010A0101 020107";
// A user PIN still holding its transport date.
inline const char* const kTransportPin = "3048 300E 0C08557365722050494E 03020640 3003 040101"
                                         "A131 302F 0302024C 0A0101 020104 020108 020108 800101 0401FF"
                                         "180F 30303030303030303030303030305A 3006 04043F005015";

inline std::unique_ptr<CAuthenticationObjectEntry> Entry(const char* hex)
{
    std::unique_ptr<CAuthenticationObjectEntry> entry(
        new CAuthenticationObjectEntry(nullptr, CBinString(), nullptr));
    if (!entry->Decode(CDerString(Bin(hex))))
        return nullptr;
    return entry;
}

class FakeAuthentication : public CCardAuthentication
{
  public:
    FakeAuthentication() : CCardAuthentication(nullptr) { mMethods = 1; }

    // Status word per operation name; 9000 when not set.
    std::map<std::string, uint16_t> answers;
    std::vector<std::string> calls;
    CredentialStatus status;
    bool statusFails = false;
    unsigned long mergeCount = 3;
    CBinString challenge = HexToBin(CBinString("0102030405060708"));
    CBinString lastResponse;
    CBinString templ;

    Result Answer(const std::string& name)
    {
        calls.push_back(name);
        auto it = answers.find(name);
        return Result(new CTransportRetVal(0, it == answers.end() ? 0x9000 : it->second));
    }

    Result GetStatus(unsigned char, CredentialStatus& out) override
    {
        calls.push_back("GetStatus");
        if (statusFails)
            return Result(new CTransportRetVal(0, 0x6A88));
        out = status;
        return Result(new CTransportRetVal(0, 0x9000));
    }
    Result Expire(unsigned char) override { return Answer("Expire"); }
    Result UnExpire(unsigned char) override { return Answer("UnExpire"); }
    Result DisableChange(unsigned char) override { return Answer("DisableChange"); }
    Result InitPin(Device, unsigned char, unsigned char, char) override { return Answer("InitPin"); }
    Result ChangePin(Device, unsigned char, unsigned char, char, char) override
    {
        return Answer("ChangePin");
    }
    Result VerifyPin(Device, unsigned char, unsigned char, char) override { return Answer("VerifyPin"); }
    Result VerifyPin(Device, unsigned char, unsigned char, char, const unsigned char*, unsigned long) override
    {
        return Answer("VerifyPinValue");
    }
    Result GetPublicTemplate(unsigned char, CBinString& out) override
    {
        out = templ;
        return Answer("GetPublicTemplate");
    }
    unsigned long EnrollMergeCount() override
    {
        calls.push_back("EnrollMergeCount");
        return mergeCount;
    }
    Result EnrollFingerprintInit(Device, unsigned char) override { return Answer("EnrollFingerprintInit"); }
    Result EnrollFingerprintUpdate(Device, unsigned char) override
    {
        return Answer("EnrollFingerprintUpdate");
    }
    Result EnrollFingerprintFinal(Device, unsigned char) override { return Answer("EnrollFingerprintFinal"); }
    Result VerifyFingerprint(Device, unsigned char) override { return Answer("VerifyFingerprint"); }
    Result EnrollFingerprint(Device, unsigned char, const unsigned char*, unsigned long) override
    {
        return Answer("EnrollFingerprint");
    }
    Result VerifyFingerprint(Device, unsigned char, const unsigned char*, unsigned long) override
    {
        return Answer("VerifyFingerprintTemplate");
    }
    Result GetChallenge(unsigned char, CBinString& out) override
    {
        out = challenge;
        return Answer("GetChallenge");
    }
    Result GetWitnessChallenge(unsigned char, CBinString& out) override
    {
        out = challenge;
        return Answer("GetWitnessChallenge");
    }
    Result VerifyResponse(unsigned char, const unsigned char* response, unsigned long length) override
    {
        lastResponse = CBinString(response, length);
        return Answer("VerifyResponse");
    }
};
} // namespace credtest
