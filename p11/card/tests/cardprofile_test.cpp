// Card profiles: the built-in table, profiles read from and written to the
// machine registry, the profile list of a model and the active profile.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "P15CardProfile.h"
#include "RegHelpers.h"
#include "RegTestSupport.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace cardprofile_test
{

namespace
{
using regtest::Crlf;

// The copy goes by Length() and not by a terminator, so a zero byte counted in the length would
// end up in the result and make the EXPECT_EQ comparisons with plain text fail.
std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

const std::string Header = "REGEDIT4\n\n";
// The bracket stays open on purpose of reuse: Profile() adds a subkey and closes it, while a test
// that writes values on the Profiles key itself adds "]" by hand.
const std::string Profiles = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Profiles";
const std::string OldProfiles = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\1.0.9\\Profiles";

// Builds one registry section. Profile(Profiles, "Site", v) gives the line
// "[HKEY_LOCAL_MACHINE\...\Profiles\Site]", then v, then a blank line before the next section.
// Each line in values must bring its own "\n", and the key goes in unescaped.
std::string Profile(const std::string& base, const std::string& key, const std::string& values)
{
    return base + "\\" + key + "]\n" + values + "\n";
}

// Field by field (padding bytes are not part of a profile).
void ExpectSameProfile(const CP15CardProfile& a, const CP15CardProfile& b)
{
    // EXPECT rather than ASSERT, so one run reports each field that differs. A field added to the
    // profile must be added here too, or the round-trip tests will not notice when it is lost. The
    // key is compared as well, so callers must give both sides the same one first.
    EXPECT_STREQ(a.ProfileKey, b.ProfileKey);
    EXPECT_STREQ(a.ModelID, b.ModelID);
    EXPECT_STREQ(a.Name, b.Name);
    EXPECT_STREQ(a.TransportPin, b.TransportPin);
    EXPECT_STREQ(a.PukPolicy, b.PukPolicy);
    EXPECT_STREQ(a.PinPolicy, b.PinPolicy);
    EXPECT_EQ(a.Size, b.Size) << "Size";
    EXPECT_EQ(a.LenEfHdr, b.LenEfHdr) << "LenEfHdr";
    EXPECT_EQ(a.ODF, b.ODF) << "ODF";
    EXPECT_EQ(a.TokenInfo, b.TokenInfo) << "TokenInfo";
    EXPECT_EQ(a.UnusedSpace, b.UnusedSpace) << "UnusedSpace";
    EXPECT_EQ(a.PrKDF, b.PrKDF) << "PrKDF";
    EXPECT_EQ(a.PuKDF, b.PuKDF) << "PuKDF";
    EXPECT_EQ(a.SKDF, b.SKDF) << "SKDF";
    EXPECT_EQ(a.CDF, b.CDF) << "CDF";
    EXPECT_EQ(a.DODF, b.DODF) << "DODF";
    EXPECT_EQ(a.AODF, b.AODF) << "AODF";
    EXPECT_EQ(a.PublicSpace, b.PublicSpace) << "PublicSpace";
    EXPECT_EQ(a.PrivateSpace, b.PrivateSpace) << "PrivateSpace";
    EXPECT_EQ(a.NumRsaKeys, b.NumRsaKeys) << "NumRsaKeys";
    EXPECT_EQ(a.NumPins, b.NumPins) << "NumPins";
    EXPECT_EQ(a.MaxPukLen, b.MaxPukLen) << "MaxPukLen";
    EXPECT_EQ(a.MinPukLen, b.MinPukLen) << "MinPukLen";
    EXPECT_EQ(a.MaxPukRetries, b.MaxPukRetries) << "MaxPukRetries";
    EXPECT_EQ(a.MaxPinLen, b.MaxPinLen) << "MaxPinLen";
    EXPECT_EQ(a.MinPinLen, b.MinPinLen) << "MinPinLen";
    EXPECT_EQ(a.MaxPinRetries, b.MaxPinRetries) << "MaxPinRetries";
    EXPECT_EQ(a.SkipSetPolicy, b.SkipSetPolicy) << "SkipSetPolicy";
    EXPECT_EQ(a.ArePinAnAuthKey, b.ArePinAnAuthKey) << "ArePinAnAuthKey";
    EXPECT_EQ(a.NumFingerPrints, b.NumFingerPrints) << "NumFingerPrints";
    EXPECT_EQ(a.FingerPrintSize, b.FingerPrintSize) << "FingerPrintSize";
    EXPECT_EQ(a.FingerPrintThreshold, b.FingerPrintThreshold) << "FingerPrintThreshold";
    EXPECT_EQ(a.FingerPrintAlgorithm, b.FingerPrintAlgorithm) << "FingerPrintAlgorithm";
    EXPECT_EQ(a.JavaAppletType, b.JavaAppletType) << "JavaAppletType";
    EXPECT_EQ(a.NumericalPinForced, b.NumericalPinForced) << "NumericalPinForced";
    EXPECT_EQ(a.SafeBootPublicSpace, b.SafeBootPublicSpace) << "SafeBootPublicSpace";
    EXPECT_EQ(a.SafeBootPrivateSpace, b.SafeBootPrivateSpace) << "SafeBootPrivateSpace";
    EXPECT_EQ(a.IgelClientPublicSpace, b.IgelClientPublicSpace) << "IgelClientPublicSpace";
    EXPECT_EQ(a.NumRetriesFingerprint, b.NumRetriesFingerprint) << "NumRetriesFingerprint";
    EXPECT_EQ(a.MaxSignerPinLen, b.MaxSignerPinLen) << "MaxSignerPinLen";
    EXPECT_EQ(a.MinSignerPinLen, b.MinSignerPinLen) << "MinSignerPinLen";
    EXPECT_EQ(a.MaxSignerPinRetries, b.MaxSignerPinRetries) << "MaxSignerPinRetries";
    EXPECT_EQ(a.PinTimeout, b.PinTimeout) << "PinTimeout";
    // Compares the whole array, because a condition may contain zero bytes and a string compare
    // would stop at the first. The bytes after the condition therefore have to agree as well.
    EXPECT_EQ(std::memcmp(a.CredentialScenarios, b.CredentialScenarios, sizeof a.CredentialScenarios), 0);
}

// ---- the built-in profiles ----

struct DefaultRow
{
    const char* name;
    const char* modelId;
    // The key tells the chosen profile apart; the display name cannot, since each row of the table
    // expects "Default profile".
    const char* profileKey;
};

// Table rows show by name in test listings.
void PrintTo(const DefaultRow& row, std::ostream* os)
{
    *os << row.name;
}

// The rows pin the order of the search: an exact list item wins even over a partial match earlier
// in the table, a partial match comes next, and an unknown or empty model gets the first profile.
// JC40BIO, for example, must give default09 although an earlier profile matches it in part.
const DefaultRow DefaultRows[] = {
    {"exact_v2", "JC14MF", "(default11) Java Card default profile (v2)"},
    {"exact_last_of_a_long_list", "JCD0STD", "(default11) Java Card default profile (v2)"},
    {"unspecified_java_card", "JAVACARD", "(default08) Java Card Medium profile (v1)"},
    {"exact_wins_over_an_earlier_partial", "JC40BIO", "(default09) Java Card Biometric profile (NEC v1)"},
    {"partial_when_nothing_is_exact", "JC32A", "(default07) Java Card Minimal profile (v1)"},
    {"sixteen_k", "JC42", "(default10) SmartCafe 16K (v1)"},
    {"multos_48k", "MU11", "(default12) KeyCorp Multos 48K default profile"},
    {"multos_64k", "MU12", "(default14) KeyCorp Multos 64K (lim) default profile"},
    {"unknown_falls_to_the_first", "XYZ", "(default07) Java Card Minimal profile (v1)"},
    {"empty_falls_to_the_first", "", "(default07) Java Card Minimal profile (v1)"},
};

class BuiltInDefaults : public regtest::RegistryTest, public ::testing::WithParamInterface<DefaultRow>
{
};

TEST_P(BuiltInDefaults, DefaultProfileOfAModel)
{
    const DefaultRow& row = GetParam();
    // No registry text is written in this test, so what the list holds can only come from the
    // built-in table.
    const CP15CardProfileList list(row.modelId);
    CP15CardProfile profile;
    ASSERT_TRUE(list.GetDefaultProfile(profile));
    EXPECT_STREQ(profile.ProfileKey, row.profileKey);
    EXPECT_STREQ(profile.Name, "Default profile");
    ASSERT_EQ(list.GetNumCardProfiles(), 1u) << "without registry profiles the default stands alone";
    CBinString name;
    EXPECT_TRUE(list.GetCardProfileName(0, name));
    EXPECT_EQ(Text(name), "Default profile");
    // Index 1 equals the count, the first index out of range. Both getters must refuse it by
    // returning false.
    EXPECT_FALSE(list.GetCardProfileName(1, name));
    EXPECT_FALSE(list.GetCardProfile(1, profile));
}

// GoogleTest needs parameter names that are unique and made of letters, digits and underscores, so
// new rows have to keep to that form.
INSTANTIATE_TEST_SUITE_P(Table, BuiltInDefaults, ::testing::ValuesIn(DefaultRows),
                         regtest::RowName<DefaultRow>);

TEST(CardProfile, TheBuiltInProfilesDifferWhereTheTableSays)
{
    // The checks below pick profiles by position, so inserting or reordering built-in profiles
    // means changing the indexes here. The size is asserted first because p[6] is read further
    // down.
    const std::vector<CP15CardProfile>& p = CP15CardProfileList::GetBuiltInProfiles();
    ASSERT_EQ(p.size(), 7u);
    // Values shared by all seven.
    for (const CP15CardProfile& profile : p)
    {
        // Adds the profile's key to a failure message; otherwise a failure in the loop would not
        // tell which of the seven is wrong.
        SCOPED_TRACE(profile.ProfileKey);
        EXPECT_EQ(profile.ODF, 50);
        EXPECT_EQ(profile.TokenInfo, 117);
        EXPECT_EQ(profile.SKDF, 128);
        EXPECT_EQ(profile.MinPukLen, 4);
        EXPECT_EQ(profile.NumRetriesFingerprint, 10);
        EXPECT_EQ(profile.MinSignerPinLen, 6);
        EXPECT_EQ(profile.MaxSignerPinLen, 15);
        EXPECT_EQ(profile.PinTimeout, 0xFFFF);
        EXPECT_EQ(profile.CredentialScenariosLength(), 0u);
    }
    // The biometric profile is the odd one out.
    EXPECT_EQ(p[2].NumPins, 1);
    EXPECT_EQ(p[2].MinPinLen, 0);
    EXPECT_EQ(p[2].NumFingerPrints, 1);
    EXPECT_EQ(p[2].FingerPrintSize, 5120);
    EXPECT_EQ(p[2].JavaAppletType, 1);
    EXPECT_EQ(p[2].PrivateSpace, 512);
    // The v2 profile.
    EXPECT_EQ(p[4].NumRsaKeys, 32);
    EXPECT_EQ(p[4].MaxPinLen, 15);
    EXPECT_EQ(p[4].IgelClientPublicSpace, 1024);
    EXPECT_EQ(p[4].SafeBootPrivateSpace, 576);
    // Items are counted as commas plus one: "A,B,C" has two commas and three items. A trailing
    // comma would count as one more item.
    EXPECT_EQ(std::count(p[4].ModelID, p[4].ModelID + std::strlen(p[4].ModelID), ',') + 1, 60);
    EXPECT_EQ(p[5].PublicSpace, 12259);
    EXPECT_EQ(p[5].CDF, 3929);
    EXPECT_EQ(p[6].PrivateSpace, 493);
}

// ---- Match and PartialMatch ----

struct MatchRow
{
    const char* name;
    // The comma-separated list as stored in the profile; modelId below is the single identifier
    // looked up in it.
    const char* modelIds;
    const char* modelId;
    bool match;
    bool partial;
};

void PrintTo(const MatchRow& row, std::ostream* os)
{
    *os << row.name;
}

// A partial match means that a list item occurs inside the identifier, not the reverse: item JC32
// is found in JC32A, but item JC32A is not found in JC32. An empty item would be contained in any
// text, so "JC32,," must skip its empty items or it would match XYZ.
const MatchRow MatchRows[] = {
    {"exact_item", "JC32,JC12", "JC12", true, true},
    {"spaces_trimmed", "JC32 ,  JC12  ", "JC12", true, true},
    {"first_item_trimmed", "  JC32,JC12", "JC32", true, true},
    {"contained_only", "JC32,JC12", "JC32A", false, true},
    {"item_contains_the_identifier", "JC32A", "JC32", false, false},
    {"case_matters", "jc32", "JC32", false, false},
    {"empty_items_match_nothing", "JC32,,", "XYZ", false, false},
    {"empty_identifier", "JC32", "", false, false},
};

class ProfileMatch : public ::testing::TestWithParam<MatchRow>
{
};

TEST_P(ProfileMatch, MatchAndPartialMatch)
{
    const MatchRow& row = GetParam();
    CP15CardProfile profile;
    // strcpy does no bounds check, so the lists in the table have to stay shorter than the ModelID
    // field, which takes 2047 characters according to the load table below.
    std::strcpy(profile.ModelID, row.modelIds);
    EXPECT_EQ(profile.Match(row.modelId), row.match);
    EXPECT_EQ(profile.PartialMatch(row.modelId), row.partial);
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileMatch, ::testing::ValuesIn(MatchRows), regtest::RowName<MatchRow>);

// ---- profiles from the registry ----

using ProfileRegistry = regtest::RegistryTest;

TEST_F(ProfileRegistry, EveryValueIsReadAndCutToItsField)
{
    // Three values are chosen too wide for a plain copy: Size 0x12345, MaxPukLen 0x110 and
    // SkipSetPolicy 0x100. The others fit their fields and must come back unchanged.
    WriteUserRegistry(Crlf(
        Header +
        Profile(Profiles, "Site",
                "\"ModelID\"=\"JC14MF, SITE41\"\n\"Name\"=\"Site profile\"\n"
                "\"Size\"=dword:00012345\n\"LenEfHdr\"=dword:00000004\n\"ODF\"=dword:00000060\n"
                "\"TokenInfo\"=dword:00000080\n\"UnusedSpace\"=dword:00000200\n\"PrKDF\"=dword:00000300\n"
                "\"PuKDF\"=dword:00000301\n\"SKDF\"=dword:00000302\n\"CDF\"=dword:00000303\n"
                "\"DODF\"=dword:00000304\n\"AODF\"=dword:00000305\n\"PublicSpace\"=dword:00001000\n"
                "\"PrivateSpace\"=dword:00000800\n\"NumRsaKeys\"=dword:00000010\n"
                "\"NumPins\"=dword:00000003\n\"MaxPukLen\"=dword:00000110\n\"MinPukLen\"=dword:00000005\n"
                "\"MaxPukRetries\"=dword:00000007\n\"MaxPinLen\"=dword:0000000c\n"
                "\"MinPinLen\"=dword:00000006\n\"MaxPinRetries\"=dword:00000009\n"
                "\"TransportPin\"=\"12345678\"\n\"PukPolicy\"=\"SO policy\"\n"
                "\"PinPolicy\"=\"User policy\"\n\"SkipSetPolicy\"=dword:00000100\n"
                "\"ArePinAnAuthKey\"=dword:00000001\n\"NumFingerPrints\"=dword:00000002\n"
                "\"FingerPrintSize\"=dword:00001400\n\"FingerPrintThreshold\"=dword:00000021\n"
                "\"FingerPrintAlgorithm\"=dword:00000022\n\"JavaAppletType\"=dword:00000002\n"
                "\"NumericalPinForced\"=dword:00000001\n\"SafeBootPublicSpace\"=dword:00000040\n"
                "\"SafeBootPrivateSpace\"=dword:00000240\n\"IgelClientPublicSpace\"=dword:00000400\n"
                "\"CredentialScenarios\"=hex:01,03,02,01,00\n\"NumRetriesFingerprint\"=dword:00000005\n"
                "\"MaxSignerPinLen\"=dword:00000010\n\"MinSignerPinLen\"=dword:00000008\n"
                "\"MaxSignerPinRetries\"=dword:00000002\n\"PinTimeout\"=dword:0000012c\n")));
    CP15CardProfile p;
    ASSERT_TRUE(p.LoadFromConfiguration("Site"));
    EXPECT_STREQ(p.ProfileKey, "Site");
    EXPECT_STREQ(p.ModelID, "JC14MF, SITE41");
    EXPECT_STREQ(p.Name, "Site profile");
    // The low 16 bits of 0x12345 are 0x2345.
    EXPECT_EQ(p.Size, 0x2345) << "DWORDs are cut to the field's width";
    // The low byte of 0x110 is 0x10.
    EXPECT_EQ(p.MaxPukLen, 0x10);
    // The stored value is 0x100, whose low byte is zero. The flag must come from testing the whole
    // DWORD against zero; cutting it to a byte first would give false.
    EXPECT_TRUE(p.SkipSetPolicy);
    // Gathered as unsigned so that one comparison covers the group and failures print as numbers.
    // The order must be the same as in the expected list below.
    const std::vector<unsigned> wide = {p.LenEfHdr,
                                        p.ODF,
                                        p.TokenInfo,
                                        p.UnusedSpace,
                                        p.PrKDF,
                                        p.PuKDF,
                                        p.SKDF,
                                        p.CDF,
                                        p.DODF,
                                        p.AODF,
                                        p.PublicSpace,
                                        p.PrivateSpace,
                                        p.NumRsaKeys,
                                        p.NumPins,
                                        p.NumFingerPrints,
                                        p.FingerPrintSize,
                                        p.SafeBootPublicSpace,
                                        p.SafeBootPrivateSpace,
                                        p.IgelClientPublicSpace,
                                        p.NumRetriesFingerprint,
                                        p.PinTimeout};
    // The 21 values all differ, so a field filled from another one's registry value shows up.
    // PinTimeout 300 is the 0x12c written above.
    EXPECT_EQ(wide, (std::vector<unsigned>{4,     0x60,   0x80,  0x200,  0x300, 0x301, 0x302,
                                           0x303, 0x304,  0x305, 0x1000, 0x800, 16,    3,
                                           2,     0x1400, 0x40,  0x240,  0x400, 5,     300}));
    const std::vector<unsigned> narrow = {p.MinPukLen,
                                          p.MaxPukRetries,
                                          p.MaxPinLen,
                                          p.MinPinLen,
                                          p.MaxPinRetries,
                                          p.FingerPrintThreshold,
                                          p.FingerPrintAlgorithm,
                                          p.JavaAppletType,
                                          p.NumericalPinForced,
                                          p.MaxSignerPinLen,
                                          p.MinSignerPinLen,
                                          p.MaxSignerPinRetries};
    EXPECT_EQ(narrow, (std::vector<unsigned>{5, 7, 12, 6, 9, 0x21, 0x22, 2, 1, 16, 8, 2}));
    EXPECT_STREQ(p.TransportPin, "12345678");
    EXPECT_STREQ(p.PukPolicy, "SO policy");
    EXPECT_STREQ(p.PinPolicy, "User policy");
    EXPECT_TRUE(p.ArePinAnAuthKey);
    // The second byte, 03, counts the three bytes after it, which makes 2 + 3 = 5. The last byte
    // is 00, so a length found by looking for a zero would come out one short.
    EXPECT_EQ(p.CredentialScenariosLength(), 5u) << "a canonical condition with table position 0";
    EXPECT_EQ(std::memcmp(p.CredentialScenarios, "\x01\x03\x02\x01\x00", 5), 0);
}

TEST_F(ProfileRegistry, AbsentValuesTakeTheDefaults)
{
    WriteUserRegistry(Crlf(Header + Profile(Profiles, "Bare",
                                            "\"ModelID\"=\"JC14\"\n\"Name\"=\"Bare\"\n"
                                            "\"Size\"=\"not a dword\"\n")));
    CP15CardProfile p;
    // A leftover value that differs from the default of 2. It would survive if loading set just
    // the values present in the registry.
    p.NumPins = 9;
    ASSERT_TRUE(p.LoadFromConfiguration("Bare"));
    EXPECT_EQ(p.Size, 32768) << "a value of another type counts as absent";
    EXPECT_EQ(p.NumPins, 2) << "the defaults, not what the profile held before";
    // A freshly constructed profile supplies the expected defaults; only the key and the two
    // strings given in the registry are filled in.
    CP15CardProfile expected;
    std::strcpy(expected.ProfileKey, "Bare");
    std::strcpy(expected.ModelID, "JC14");
    std::strcpy(expected.Name, "Bare");
    ExpectSameProfile(p, expected);
    // Literal numbers as well, because the comparison above would still pass if the constructor
    // and the loader changed their defaults together.
    const std::vector<unsigned> some = {p.UnusedSpace, p.PrKDF, p.AODF,       p.NumRsaKeys,     p.MaxPinLen,
                                        p.MinPinLen,   p.ODF,   p.PinTimeout, p.MinSignerPinLen};
    EXPECT_EQ(some, (std::vector<unsigned>{120, 256, 255, 6, 15, 4, 50, 0xFFFF, 6}));
}

struct LoadRow
{
    const char* name;
    std::string values;
    // When this is false the three columns after it are not checked, since the test returns early.
    bool loads;
    const char* transportPin;
    const char* pukPolicy;
    // Expected length in bytes of the stored condition; 0 means that there is none or that it was
    // dropped.
    size_t scenarios;
};

void PrintTo(const LoadRow& row, std::ostream* os)
{
    *os << row.name;
}

// The smallest set of values that loads. It must stay above LoadRows: objects at namespace scope
// are initialised in order of definition within a file, and the table is built from this string.
const std::string Required = "\"ModelID\"=\"JC14\"\n\"Name\"=\"P\"\n";

// Two lowercase hex digits, high half first: 0x7d gives digits[7] and digits[13], "7d".
std::string HexByte(unsigned char b)
{
    static const char digits[] = "0123456789abcdef";
    return std::string{digits[b >> 4], digits[b & 0x0F]};
}

// A canonical condition of `length` bytes as a REGEDIT4 binary value.
std::string Scenarios(size_t length)
{
    // The second byte holds the number of bytes after it, hence length - 2. A length below 2 would
    // wrap around, and one above 257 would no longer fit the byte.
    std::string text = "\"CredentialScenarios\"=hex:01," + HexByte(static_cast<unsigned char>(length - 2));
    // Even positions get 02 and odd ones 00, so a length of 4 gives 01,02,02,00. For 127 the count
    // byte is 7d.
    for (size_t i = 2; i < length; ++i)
        text += i % 2 ? ",00" : ",02";
    return text + "\n";
}

// The rows come in pairs around each limit: 8 and 9 characters for the transport PIN, 63 and 64
// for policy and name, 2047 and 2048 for the model list, 127 and 128 bytes for the condition. An
// optional value that is too long is dropped and the profile still loads; a required one that is
// missing, too long or of another type fails the load.
const LoadRow LoadRows[] = {
    {"transport_pin_of_8", Required + "\"TransportPin\"=\"12345678\"\n", true, "12345678", "", 0},
    {"transport_pin_of_9_is_dropped", Required + "\"TransportPin\"=\"123456789\"\n", true, "", "", 0},
    {"policy_of_63", Required + "\"PukPolicy\"=\"" + std::string(63, 'p') + "\"\n", true, "",
     "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp", 0},
    {"policy_of_64_is_dropped", Required + "\"PukPolicy\"=\"" + std::string(64, 'p') + "\"\n", true, "", "",
     0},
    {"scenarios_of_127", Required + Scenarios(127), true, "", "", 127},
    {"scenarios_of_128_are_dropped", Required + Scenarios(128), true, "", "", 0},
    {"no_name", "\"ModelID\"=\"JC14\"\n", false, "", "", 0},
    {"no_model_id", "\"Name\"=\"P\"\n", false, "", "", 0},
    {"name_of_64", "\"ModelID\"=\"JC14\"\n\"Name\"=\"" + std::string(64, 'n') + "\"\n", false, "", "", 0},
    {"name_of_63", "\"ModelID\"=\"JC14\"\n\"Name\"=\"" + std::string(63, 'n') + "\"\n", true, "", "", 0},
    {"model_id_of_2048", "\"ModelID\"=\"" + std::string(2048, 'm') + "\"\n\"Name\"=\"P\"\n", false, "", "",
     0},
    {"model_id_of_2047", "\"ModelID\"=\"" + std::string(2047, 'm') + "\"\n\"Name\"=\"P\"\n", true, "", "", 0},
    {"name_as_binary", "\"ModelID\"=\"JC14\"\n\"Name\"=hex:50\n", false, "", "", 0},
};

class ProfileLoad : public regtest::RegistryTest, public ::testing::WithParamInterface<LoadRow>
{
};

TEST_P(ProfileLoad, LoadFromConfiguration)
{
    const LoadRow& row = GetParam();
    WriteUserRegistry(Crlf(Header + Profile(Profiles, "Under test", row.values)));
    CP15CardProfile p;
    // A marker to detect a partial load: a row such as model_id_of_2048 has a good name but must
    // not store it.
    std::strcpy(p.Name, "before");
    ASSERT_EQ(p.LoadFromConfiguration("Under test"), row.loads);
    if (!row.loads)
    {
        EXPECT_STREQ(p.Name, "before") << "a profile that fails to load is left as it was";
        return;
    }
    EXPECT_STREQ(p.TransportPin, row.transportPin);
    EXPECT_STREQ(p.PukPolicy, row.pukPolicy);
    EXPECT_EQ(p.CredentialScenariosLength(), row.scenarios);
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileLoad, ::testing::ValuesIn(LoadRows), regtest::RowName<LoadRow>);

TEST_F(ProfileRegistry, TheOldPathServesOnlyWhenTheCurrentKeyIsMissing)
{
    // "Current" exists under both paths with different names, so the name that comes back shows
    // which path was read. "Old" exists under the old path alone.
    WriteUserRegistry(Crlf(Header +
                           Profile(OldProfiles, "Current", "\"ModelID\"=\"JC14\"\n\"Name\"=\"Shadowed\"\n") +
                           Profile(OldProfiles, "Old", "\"ModelID\"=\"JC14\"\n\"Name\"=\"Old\"\n") +
                           Profile(Profiles, "Current", Required)));
    CP15CardProfile p;
    // The current Profiles key exists here, yet "Old" still loads. The fallback is thus decided
    // for the single profile's key, not for the whole tree.
    ASSERT_TRUE(p.LoadFromConfiguration("Old"));
    EXPECT_STREQ(p.Name, "Old");
    ASSERT_TRUE(p.LoadFromConfiguration("Current"));
    EXPECT_STREQ(p.Name, "P");
    EXPECT_FALSE(p.LoadFromConfiguration("Neither"));
    EXPECT_FALSE(p.LoadFromConfiguration(std::string(64, 'k'))) << "a key that does not fit its field";
}

TEST_F(ProfileRegistry, SavedProfilesReadBackTheSame)
{
    // Just the header and no sections, so the save cannot rely on a Profiles key written by the
    // test.
    WriteUserRegistry(Crlf(Header));
    // A copy, so the shared table stays untouched. This profile differs from the defaults, for
    // example in NumPins 1 against 2, so a field that is not saved would read back as its default
    // and be noticed.
    CP15CardProfile saved = CP15CardProfileList::GetBuiltInProfiles()[2];
    std::strcpy(saved.TransportPin, "00000000");
    std::strcpy(saved.PinPolicy, "Policy");
    saved.ArePinAnAuthKey = true;
    // The length 8 is given explicitly because the bytes contain a 00, where a C string would end.
    // The second byte, 06, counts the six bytes after it.
    saved.SetCredentialScenarios(
        CBinString(reinterpret_cast<const unsigned char*>("\x01\x06\x02\x01\x00\x02\x01\x05"), 8));
    ASSERT_TRUE(saved.SaveToConfiguration("Saved"));
    CP15CardProfile loaded;
    ASSERT_TRUE(loaded.LoadFromConfiguration("Saved"));
    EXPECT_STREQ(loaded.ProfileKey, "Saved");
    // The copy still carries the built-in key, while a loaded profile carries the key it was read
    // from. Without this line the comparison would fail on ProfileKey.
    std::strcpy(saved.ProfileKey, "Saved");
    ExpectSameProfile(loaded, saved); // the condition past its 00 byte included
    EXPECT_TRUE(loaded.SameCredentialScenarios(saved));
}

TEST_F(ProfileRegistry, SaveConfigurationWritesTheSevenBuiltInProfiles)
{
    WriteUserRegistry(Crlf(Header));
    ASSERT_TRUE(CP15CardProfileList::SaveConfiguration());
    for (const CP15CardProfile& builtIn : CP15CardProfileList::GetBuiltInProfiles())
    {
        CP15CardProfile loaded;
        // Each built-in profile is stored under its own ProfileKey, so unlike in the test above
        // nothing has to be adjusted before comparing.
        ASSERT_TRUE(loaded.LoadFromConfiguration(builtIn.ProfileKey)) << builtIn.ProfileKey;
        ExpectSameProfile(loaded, builtIn);
    }
}

// ---- the profile list of a model and the active profile ----

const std::string SiteProfiles =
    Header +
    Profile(Profiles, "A site",
            "\"ModelID\"=\"JC14MF,JC14\"\n\"Name\"=\"Site\"\n\"NumRsaKeys\"=dword:00000001\n") +
    Profile(Profiles, "B not loadable", "\"ModelID\"=\"JC14MF\"\n") +
    Profile(Profiles, "C site default",
            "\"ModelID\"=\"JC14MF\"\n\"Name\"=\"Default profile\"\n\"NumRsaKeys\"=dword:00000002\n") +
    Profile(Profiles, "D second default",
            "\"ModelID\"=\"JC14MF\"\n\"Name\"=\"Default profile\"\n\"NumRsaKeys\"=dword:00000003\n") +
    Profile(Profiles, "E other model", "\"ModelID\"=\"JC44\"\n\"Name\"=\"Other\"\n") +
    Profile(Profiles, "F partial only", "\"ModelID\"=\"JC14\"\n\"Name\"=\"Partial\"\n") +
    Profile(Profiles, "G secure", "\"ModelID\"=\"JC14MF\"\n\"Name\"=\"Secure\"\n");

// Collects the names in list order. A name that cannot be read is reported but still takes its
// place in the result, so the later positions do not shift.
std::vector<std::string> Names(const CP15CardProfileList& list)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < list.GetNumCardProfiles(); ++i)
    {
        CBinString name;
        EXPECT_TRUE(list.GetCardProfileName(i, name));
        names.push_back(Text(name));
    }
    return names;
}

TEST_F(ProfileRegistry, TheListHoldsTheModelsRegistryProfilesAndItsDefaultLast)
{
    WriteUserRegistry(Crlf(SiteProfiles));
    const CP15CardProfileList list("JC14MF");
    // For JC14MF, B fails to load without a name, E belongs to another model, and F lists just
    // JC14, a partial match that is not enough here. C becomes the default and moves behind G; D,
    // the second default, is left out. Site, Secure and Default profile remain.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"Site", "Secure", "Default profile"}));
    CP15CardProfile profile;
    ASSERT_TRUE(list.GetDefaultProfile(profile));
    EXPECT_STREQ(profile.ProfileKey, "C site default")
        << "the first registry default replaces the built-in one";
    EXPECT_EQ(profile.NumRsaKeys, 2);
    // The default is an ordinary entry of the list too, here at the last index.
    ASSERT_TRUE(list.GetCardProfile(2, profile));
    EXPECT_STREQ(profile.ProfileKey, "C site default");

    // No registry profile lists JC15, so the built-in default stays in place and stands alone.
    const CP15CardProfileList other("JC15");
    ASSERT_TRUE(other.GetDefaultProfile(profile));
    EXPECT_STREQ(profile.ProfileKey, "(default11) Java Card default profile (v2)");
    EXPECT_EQ(Names(other), (std::vector<std::string>{"Default profile"}));
}

TEST_F(ProfileRegistry, TheActiveProfileIsFoundByName)
{
    WriteUserRegistry(Crlf(SiteProfiles));
    EXPECT_EQ(Text(CP15CardProfileList::GetActiveProfileName()), "Default profile") << "no value";
    CP15CardProfile profile;
    // With no stored name the search is for "Default profile", which for this model finds the
    // registry's own default instead of the built-in one.
    ASSERT_TRUE(CP15CardProfileList("JC14MF").GetActiveProfile(profile));
    EXPECT_STREQ(profile.ProfileKey, "C site default");

    ASSERT_EQ(CP15CardProfileList::SetActiveProfileName("Secure"), Regwrapper::ERROR_SUCCESS);
    EXPECT_EQ(Text(CP15CardProfileList::GetActiveProfileName()), "Secure");
    ASSERT_TRUE(CP15CardProfileList("JC14MF").GetActiveProfile(profile));
    EXPECT_STREQ(profile.ProfileKey, "G secure");
    // The stored name is still "Secure", but JC44 has just "Other" and its default. The call fails
    // rather than falling back to the default profile.
    EXPECT_FALSE(CP15CardProfileList("JC44").GetActiveProfile(profile)) << "the model has no such profile";
}

TEST_F(ProfileRegistry, WithoutTheCurrentKeyTheOldOneServesNameAndProfiles)
{
    // The active name is a value on the Profiles key itself, so this section is closed by hand
    // instead of through Profile(), which would add a subkey.
    WriteUserRegistry(Crlf(Header + OldProfiles + "]\n\"Active profile\"=\"Old active\"\n\n" +
                           Profile(OldProfiles, "Old", "\"ModelID\"=\"JC14\"\n\"Name\"=\"Old active\"\n")));
    EXPECT_EQ(Text(CP15CardProfileList::GetActiveProfileName()), "Old active");
    CP15CardProfile profile;
    ASSERT_TRUE(CP15CardProfileList("JC14").GetActiveProfile(profile));
    EXPECT_STREQ(profile.ProfileKey, "Old");
    EXPECT_EQ(CP15CardProfileList::SetActiveProfileName("New"), Regwrapper::ERROR_FILE_NOT_FOUND)
        << "only the current key is written, and it must exist";
    // The refused write must leave no trace: had it created the current key, the old name might no
    // longer be the one returned.
    EXPECT_EQ(Text(CP15CardProfileList::GetActiveProfileName()), "Old active");
}

TEST_F(ProfileRegistry, DumpConfigurationWritesTheRegistryDefaultProfiles)
{
    WriteUserRegistry(Crlf(SiteProfiles));
    const std::string path = (root / "profiles.h").string();
    ASSERT_TRUE(CP15CardProfileList::DumpConfiguration(path.c_str()));
    const std::string text = regtest::ReadFile(path);
    // Fixes the order and the exact text of the first lines of an entry. Size 32768 is not in the
    // registry text, so defaults are written out as well.
    const std::string first = "{\n"
                              "\t_T(\"C site default\"), // Profile key\n"
                              "\t_T(\"JC14MF\"), // ModelID\n"
                              "\t_T(\"Default profile\"), // Name\n"
                              "\t32768, // Size\n"
                              "\t0, // Length of EF header\n";
    EXPECT_NE(text.find(first), std::string::npos) << text;
    EXPECT_NE(text.find("\t15, // Maximum length SO Pin\n"), std::string::npos);
    EXPECT_NE(text.find("\t2, // NumRsaKeys\n"), std::string::npos);
    // An empty condition is written as a single zero byte in braces.
    EXPECT_NE(text.find("\t{0x00}, // CredentialScenarios\n"), std::string::npos);
    // The dump includes the second default too, whereas a model's list keeps the first one only.
    EXPECT_NE(text.find("\t_T(\"D second default\"), // Profile key\n"), std::string::npos);
    EXPECT_EQ(text.find("Secure"), std::string::npos) << "only profiles named Default profile";
    // "};\n" is three characters long, so its last occurrence at size - 3 means that the file ends
    // with it and nothing follows.
    EXPECT_EQ(text.rfind("};\n"), text.size() - 3);
}
} // namespace

} // namespace cardprofile_test
