// The Java Card v2 demo token with credentials beyond its two PINs, as the emulator's options
// give them:
//   --false-pin PIN     the user's credential is a false PIN on key reference 2: an AODF
//                       authentication key "User Challenge Response Key" whose DES3 key the
//                       applet derives from PIN (SHA-1, 300 times, first 16 bytes), proven by
//                       GET CHALLENGE 00 84 01 02 and EXTERNAL AUTHENTICATE 00 82 00 02 with the
//                       challenge enciphered (DES3 ECB); a new key comes with 80 F4 01 00
//   --auth-key          an authentication key "Authentication Key" on key reference 3 holding
//                       Jc2AuthKey(), proven the same way
//   --transport-pin     the user PIN's AODF entry still has its transport date 00000000000000Z
//   --fingerprint       a fingerprint on key reference 5, not enrolled: 80 24 enrols its template
//                       (P1 00 first piece, 01 more, 02 last), 80 20 compares one (6200 while
//                       bytes are missing), 80 2F gives its public part (the first 8 bytes)
//   --multi-factor      AE0A with two rows: the user PIN with the SO PIN, or the user PIN alone
//   --pin-policy        the user PIN's policy holds a threshold of 3 (parameter 16) and the
//                       character list "0123456789" (parameter 64, its length 10 as parameter 65)
// Keys and the fingerprint keep three tries (80 34), are administered (80 F4, 80 3E) by the SO
// PIN or, for the user's false PIN and fingerprint, by the user's own credential, and count as
// verified on the channel like a PIN.
#pragma once

#include "cardemu/Jc2Applet.h"
#include "cardemu/Pkcs15Image.h"

#include <memory>
#include <string>

namespace CardEmu
{

struct Jc2Credentials
{
    std::string falsePin;
    bool authKey = false;
    bool transportPin = false;
    bool fingerprint = false;
    bool multiFactor = false;
    bool pinPolicy = false;
    // --cert and --acert (Jc2Certificates.h).
    std::vector<Pkcs15::Certificate> certificates;

    bool Any() const
    {
        return !falsePin.empty() || authKey || transportPin || fingerprint || multiFactor || pinPolicy ||
               !certificates.empty();
    }
};

constexpr std::uint8_t kJc2AuthKeyRef = 3;
constexpr std::uint8_t kJc2FingerprintRef = 5;

// Takes the option at argv[i] (and its value, moving i past it); false when it is not one of these.
bool ParseJc2CredentialOption(int argc, char** argv, int& i, Jc2Credentials& out);
// The authentication key's 16 bytes.
Bytes Jc2AuthKey();
// A false PIN's key: SHA-1 of the PIN 300 times over, the first 16 bytes.
Bytes Jc2KeyFromPin(const std::string& pin);
// The first 8 bytes of the DES3 (two-key) ECB encipherment of challenge.
Bytes Jc2Proof(const Bytes& key, const Bytes& challenge);
// The AE0A contents of --multi-factor.
Bytes Jc2MultiFactorRows();

// MakeJc2Token with the credentials.
std::shared_ptr<Pkcs15::Pkcs15Card>
MakeJc2CredentialToken(const Bytes& appletStatement, const Bytes& hostStatement, const Jc2Options& options,
                       const Jc2Credentials& credentials, bool t0 = false,
                       std::shared_ptr<Jc2Applet>* applet = nullptr, unsigned modulusBits = 2048);

} // namespace CardEmu
