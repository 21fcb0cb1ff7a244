// Directory entries as cards hold them, shared by the entry and directory-file tests. Blanks in the
// hexadecimal only group the elements.
#pragma once

#include <string>

namespace entrytest
{
inline std::string Strip(const char* hex)
{
    std::string out;
    for (const char* p = hex; *p; ++p)
        if (*p != ' ')
            out += *p;
    return out;
}

inline const char* const kUserPin = "3048 300E 0C08557365722050494E 03020640 3003 040101"
                                    "A131 302F 0302024C 0A0101 020104 020108 020108 800101 0401FF"
                                    "180F 32303234303130313132303030305A 3006 04043F005015";
inline const char* const kSoPin =
    "3038 301A 0C06534F2050494E 03020640 040101 3009 3007 03020640 040102 3003 040102"
    "A115 3013 030200CD 0A0101 020104 020108 800102 0401FF";
inline const char* const kSoChallengeKey = "A129 301B 0C19534F204368616C6C656E676520526573706F6E7365204B6579"
                                           "3003 040104 A105 3003 040105";
// As this library writes private keys: an empty value path, no native.
inline const char* const kPrivateKey = "3049 3014 0C0B5369676E696E67206B6579 030206C0 040101"
                                       "300F 040145 0303062040 030203B8 020105"
                                       "A014 3012 3010310E300C06035504031305416C696365"
                                       "A10A 3008 30020400 02020800";
inline const char* const kDes3Key =
    "A430 300D 0C0433444553 030206C0 040101 300F 040110 030306C000 03020380 020107"
    "A006 3004 020200C0 A106 3004 30020400";
// otherKey [14] tagged implicitly, as PKCS#15 has it.
inline const char* const kOtherKey = "AE25 300E 0C054F74686572 030206C0 040101 300B 040112 030306C000 020109"
                                     "A106 3004 30020400";
// Fingerprint of the right index finger (hand 1, finger 1), initialised, key reference 7.
inline const char* const kBiometric = "A03C 300C 0C0646696E676572 03020780 3003 040105"
                                      "A127 3025 03020308 06032A0304 30060A01010A0101 020107"
                                      "180F 32303233303631353030303030305A";
// The same, not initialised.
inline const char* const kBlankBiometric = "A02B 300C 0C0646696E676572 03020780 3003 040105"
                                           "A116 3014 03020300 06032A0304 30060A01010A0101 020107";
} // namespace entrytest
