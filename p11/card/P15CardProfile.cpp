/*
 * Keeps the card profiles, which give the sizes, PIN limits and counts for a card model. One table
 * of fields, each with a registry value name, a storage kind and an offset, drives loading, saving
 * and dumping, so a field listed there takes part in all three. A second table holds the
 * compiled-in profiles. A profile list joins both for one model identifier: the built-in choice
 * may be replaced by a registry profile of the default name, and the other matching registry
 * profiles stand before it. The active profile is then looked up in that list by a name read from
 * the registry at each call.
 */
#include "P15CardProfile.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ConfigurationKeys.h"
#include "RegHelpers.h"

namespace
{
// Every built-in profile carries this name, and it is also the active name when the registry
// stores none. The lookup of the active profile then ends at the default entry of the list.
const char* const DefaultProfileName = "Default profile";
// A value of the profiles key itself, next to the subkeys that hold one profile each.
const char* const ActiveProfileValue = "Active profile";
// Used by the dump alone, which writes a symbol instead of the number when a profile has this
// count.
const uint16_t NumDefaultRsaKeys = 6;

// Every field but the profile key, in record order: its registry value (also the
// name of the field), how it is stored, and its comment in a dumped table.
enum class Kind
{
    Text,
    Wide,
    Narrow,
    Flag,
    Scenarios
};

// Describes one member of CP15CardProfile by its place in the object, so loops over Fields can
// reach it without naming it.
struct Field
{
    const char* value;
    Kind kind;
    // Also serves as the identity of the field: the load and the dump compare it with offsetof to
    // single out ModelID, Name and NumRsaKeys.
    size_t offset;
    // Read for Text and Scenarios only; for the number kinds the width follows from the kind.
    size_t size;
    const char* comment;
};

// The member's name is turned into the registry value name, so renaming a member also changes the
// value that is read and written, and profiles stored under the former name lose that field.
#define TEXT(f, comment)                                                                                     \
    {                                                                                                        \
#f, Kind::Text, offsetof(CP15CardProfile, f), sizeof(CP15CardProfile::f), comment                    \
    }
// The member must be two bytes wide, because NumberOf and SetNumber copy a uint16_t at its offset
// whatever its declared type is.
#define WIDE(f, comment)                                                                                     \
    {                                                                                                        \
#f, Kind::Wide, offsetof(CP15CardProfile, f), 2, comment                                             \
    }
#define NARROW(f, comment)                                                                                   \
    {                                                                                                        \
#f, Kind::Narrow, offsetof(CP15CardProfile, f), 1, comment                                           \
    }
#define FLAG(f)                                                                                              \
    {                                                                                                        \
#f, Kind::Flag, offsetof(CP15CardProfile, f), 1, #f                                                  \
    }

// The dump writes a positional initialiser in this order, so a new member belongs at the place it
// has in the record. A member left out here is neither loaded, saved nor dumped. The profile key
// is absent because it is the name of the subkey, not a value in it.
const Field Fields[] = {
    TEXT(ModelID, "ModelID"),
    TEXT(Name, "Name"),
    WIDE(Size, "Size"),
    WIDE(LenEfHdr, "Length of EF header"),
    WIDE(ODF, "ODF"),
    WIDE(TokenInfo, "TokenInfo"),
    WIDE(UnusedSpace, "UnusedSpace"),
    WIDE(PrKDF, "PrKDF"),
    WIDE(PuKDF, "PuKDF"),
    WIDE(SKDF, "SKDF"),
    WIDE(CDF, "CDF"),
    WIDE(DODF, "DODF"),
    WIDE(AODF, "AODF"),
    WIDE(PublicSpace, "PublicSpace"),
    WIDE(PrivateSpace, "PrivateSpace"),
    WIDE(NumRsaKeys, "NumRsaKeys"),
    WIDE(NumPins, "NumPins"),
    NARROW(MaxPukLen, "Maximum length SO Pin"),
    NARROW(MinPukLen, "Minimum length SO Pin"),
    NARROW(MaxPukRetries, "Maximum retries SO Pin"),
    NARROW(MaxPinLen, "Maximum length User Pin"),
    NARROW(MinPinLen, "Minimum length User Pin"),
    NARROW(MaxPinRetries, "Maximum retries User Pin"),
    TEXT(TransportPin, "Transport Pin"),
    TEXT(PukPolicy, "SO Pin policy"),
    TEXT(PinPolicy, "User Pin policy"),
    FLAG(SkipSetPolicy),
    FLAG(ArePinAnAuthKey),
    WIDE(NumFingerPrints, "NumFingerPrints"),
    WIDE(FingerPrintSize, "FingerPrintSize"),
    NARROW(FingerPrintThreshold, "FingerPrintThreshold"),
    NARROW(FingerPrintAlgorithm, "FingerPrintAlgorithm"),
    NARROW(JavaAppletType, "JavaAppletType"),
    NARROW(NumericalPinForced, "NumericalPinForced"),
    WIDE(SafeBootPublicSpace, "SafeBootPublicSpace"),
    WIDE(SafeBootPrivateSpace, "SafeBootPrivateSpace"),
    WIDE(IgelClientPublicSpace, "IgelClientPublicSpace"),
    {"CredentialScenarios", Kind::Scenarios, offsetof(CP15CardProfile, CredentialScenarios),
     sizeof(CP15CardProfile::CredentialScenarios), "CredentialScenarios"},
    WIDE(NumRetriesFingerprint, "NumRetriesFingerprint"),
    NARROW(MaxSignerPinLen, "Maximum length Signer Pin"),
    NARROW(MinSignerPinLen, "Minimum length Signer Pin"),
    NARROW(MaxSignerPinRetries, "Maximum retries Signer Pin"),
    WIDE(PinTimeout, "PinTimeout"),
};

#undef TEXT
#undef WIDE
#undef NARROW
#undef FLAG

// Gives the field's first byte. Wider values are copied in and out with memcpy, which needs
// neither alignment nor a pointer of the member's type.
unsigned char* At(CP15CardProfile& p, const Field& f)
{
    return reinterpret_cast<unsigned char*>(&p) + f.offset;
}
const unsigned char* At(const CP15CardProfile& p, const Field& f)
{
    return reinterpret_cast<const unsigned char*>(&p) + f.offset;
}

// Meant for the number kinds; a Text or Scenarios field answers 0, and callers handle those two
// before they get here.
unsigned NumberOf(const CP15CardProfile& p, const Field& f)
{
    switch (f.kind)
    {
    case Kind::Wide:
    {
        uint16_t v;
        std::memcpy(&v, At(p, f), sizeof v);
        return v;
    }
    case Kind::Narrow:
        return *At(p, f);
    case Kind::Flag:
    {
        bool v;
        std::memcpy(&v, At(p, f), sizeof v);
        return v ? 1 : 0;
    }
    default:
        return 0;
    }
}

// The value is cut to the field's width: 0x12345 in a Wide field is kept as 0x2345, and 300 in a
// Narrow field as 44. A Flag becomes true for any value but 0. Text and Scenarios fields are left
// alone.
void SetNumber(CP15CardProfile& p, const Field& f, unsigned value)
{
    switch (f.kind)
    {
    case Kind::Wide:
    {
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(At(p, f), &v, sizeof v);
        break;
    }
    case Kind::Narrow:
        *At(p, f) = static_cast<uint8_t>(value);
        break;
    case Kind::Flag:
    {
        const bool v = value != 0;
        std::memcpy(At(p, f), &v, sizeof v);
        break;
    }
    default:
        break;
    }
}

// A text fits its field with its terminating zero; one that does not leaves the field empty.
bool StoreText(unsigned char* field, size_t size, const CBinString& text)
{
    // Clearing the whole field first supplies the terminating zero and removes what a longer
    // earlier text left behind. The test below refuses a text of exactly size bytes, so a 16-byte
    // field takes at most 15.
    std::memset(field, 0, size);
    if (text.Length() >= size)
        return false;
    std::memcpy(field, static_cast<const unsigned char*>(text), text.Length());
    return true;
}

// The size is deduced from the array, so it cannot disagree with the field. The result is dropped:
// a text that is too long shows only as an empty field.
template <size_t N> void SetText(char (&field)[N], const char* text)
{
    StoreText(reinterpret_cast<unsigned char*>(field), N, CBinString(text));
}

std::string ProfilePath(const char* base, const std::string& key)
{
    return std::string(base) + "\\" + key;
}

// Removes blanks only, not tabs. For "  JC12 " first is 2 and the last non-blank is 5, which gives
// 4 characters.
std::string Trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(' ');
    // A text of blanks alone has to leave here, since substr throws when it is given npos as its
    // start.
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The comma-separated model identifiers of a profile, trimmed.
std::vector<std::string> ModelIds(const char* list)
{
    // Holds at least one element on return: an empty list gives one empty identifier, and so does
    // each pair of neighbouring commas. PartialMatch has to skip these. For "JC32, JC12" the comma
    // is at 4, so the second piece starts at 5 and loses its blank.
    std::vector<std::string> ids;
    const std::string text(list);
    size_t start = 0;
    for (;;)
    {
        const size_t comma = text.find(',', start);
        ids.push_back(
            Trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            return ids;
        // After a trailing comma start equals the text's size, where substr still answers an empty
        // string instead of throwing; the next round adds that and ends.
        start = comma + 1;
    }
}

// Holds the fields the built-in profiles set; the others keep what a newly made CP15CardProfile
// holds. The rows below are positional, so a member added or moved here means changing each of
// them.
struct BuiltInRow
{
    const char* key;
    const char* modelIds;
    uint16_t size, unusedSpace, prkdf, pukdf, cdf, dodf, aodf, publicSpace, privateSpace;
    uint16_t keys, pins;
    uint8_t soMax, userMax, userMin;
    uint16_t fingerPrints, fingerPrintSize;
    uint8_t appletType;
    uint16_t safeBootPublic, safeBootPrivate, igel;
};

// Order matters twice: the first row serves models that no row matches, and among partial matches
// the earlier row wins. The model "JC40X" is listed nowhere, but contains "JC40" and so gets the
// Medium profile.
const BuiltInRow BuiltInRows[] = {
    {"(default07) Java Card Minimal profile (v1)",
     "JC32,JC12,JC13,JC51",
     16384,
     120,
     512,
     512,
     1024,
     109,
     150,
     3299,
     1,
     1,
     2,
     8,
     8,
     4,
     0,
     0,
     0,
     0,
     0,
     0},
    {"(default08) Java Card Medium profile (v1)",
     "JAVACARD,JC40,JC41,JC43,JC30,JC33,JC31,JC10,JC11,JC60,JC70,JC00,JC50,JC55,JC20,JC21,JC22,JCA0,JC91,"
     "JC92,"
     "JC93,JC94,JC95",
     32768,
     120,
     675,
     750,
     1350,
     237,
     150,
     4425,
     1,
     3,
     2,
     8,
     8,
     4,
     0,
     0,
     0,
     64,
     576,
     0},
    {"(default09) Java Card Biometric profile (NEC v1)",
     "JCBIO,JC40BIO,JC10BIO",
     32768,
     120,
     675,
     750,
     1350,
     256,
     255,
     4579,
     512,
     3,
     1,
     8,
     8,
     0,
     1,
     5120,
     1,
     0,
     0,
     0},
    {"(default10) SmartCafe 16K (v1)",
     "JC42",
     16384,
     120,
     512,
     512,
     1024,
     109,
     150,
     3107,
     1,
     1,
     2,
     8,
     8,
     4,
     0,
     0,
     0,
     0,
     0,
     0},
    {"(default11) Java Card default profile (v2)",
     "JC01,JC01STD,JC01MF,JC02,JC02STD,JC02MF,JC14,JC14STD,JC14MF,JC15,JC15STD,JC15MF,JC16,JC16STD,JC16MF,"
     "JC18,"
     "JC19,JC24,JC24STD,JC24MF,JC43V2,JC43V2STD,JC43V2MF,JC44,JC44STD,JC44MF,JC45,JC45STD,JC45MF,JC46,JC56,"
     "JC56STD,JC56MF,JC57,JC58,JC59,JC71,JC71STD,JC71MF,JC90,JC90STD,JC90MF,JCB0,JCB0STD,JCB0MF,JCB1,JCB1STD,"
     "JCB1MF,JCB2,JCB2MF,JCB2STD,JCC0,JCC0MF,JCC0STD,JCC1,JCC1MF,JCC1STD,JCD0,JCD0MF,JCD0STD",
     32768,
     120,
     256,
     256,
     256,
     256,
     255,
     0,
     0,
     32,
     2,
     15,
     15,
     4,
     0,
     0,
     0,
     64,
     576,
     1024},
    {"(default12) KeyCorp Multos 48K default profile",
     "MU11",
     32768,
     324,
     2250,
     2500,
     3929,
     600,
     150,
     12259,
     2048,
     8,
     2,
     8,
     8,
     4,
     0,
     0,
     0,
     64,
     576,
     0},
    {"(default14) KeyCorp Multos 64K (lim) default profile",
     "MU12",
     32768,
     324,
     1800,
     2000,
     3000,
     600,
     150,
     8525,
     493,
     8,
     2,
     8,
     8,
     4,
     0,
     0,
     0,
     64,
     576,
     0},
};

// Turns a row into a full profile. soMax goes to MaxPukLen, while userMax and userMin go to the
// PIN lengths.
CP15CardProfile BuiltIn(const BuiltInRow& row)
{
    CP15CardProfile p;
    SetText(p.ProfileKey, row.key);
    SetText(p.ModelID, row.modelIds);
    SetText(p.Name, DefaultProfileName);
    p.Size = row.size;
    p.UnusedSpace = row.unusedSpace;
    p.PrKDF = row.prkdf;
    p.PuKDF = row.pukdf;
    p.CDF = row.cdf;
    p.DODF = row.dodf;
    p.AODF = row.aodf;
    p.PublicSpace = row.publicSpace;
    p.PrivateSpace = row.privateSpace;
    p.NumRsaKeys = row.keys;
    p.NumPins = row.pins;
    p.MaxPukLen = row.soMax;
    p.MaxPinLen = row.userMax;
    p.MinPinLen = row.userMin;
    p.NumFingerPrints = row.fingerPrints;
    p.FingerPrintSize = row.fingerPrintSize;
    p.JavaAppletType = row.appletType;
    p.SafeBootPublicSpace = row.safeBootPublic;
    p.SafeBootPrivateSpace = row.safeBootPrivate;
    p.IgelClientPublicSpace = row.igel;
    return p;
}

// The registry's profiles in registry order: every subkey that loads.
std::vector<CP15CardProfile> RegistryProfiles()
{
    // Stays empty when the profiles key cannot be opened, which leaves the caller with the
    // built-in profiles.
    std::vector<CP15CardProfile> profiles;
    Regwrapper::HKEY key =
        CardConfiguration::OpenForReading(CardConfiguration::ProfilesKey, CardConfiguration::ProfilesKeyOld);
    if (!key)
        return profiles;
    const std::vector<std::string> names = CardConfiguration::SubKeyNames(key);
    // The names are already copied, and each profile is opened below by its own path, so the
    // parent key is not needed any longer.
    Regwrapper::CloseKey(key);
    for (const std::string& name : names)
    {
        CP15CardProfile profile;
        if (profile.LoadFromConfiguration(name))
            profiles.push_back(profile);
    }
    return profiles;
}

bool IsNamed(const CP15CardProfile& profile, const char* name)
{
    return std::strcmp(profile.Name, name) == 0;
}
} // namespace

// Fills a copy and assigns it only at the end, so a failed load leaves this profile as it was.
// ModelID and Name must be present and fit; any other value may be missing and then keeps the
// default of a new profile.
bool CP15CardProfile::LoadFromConfiguration(const std::string& key)
{
    CP15CardProfile copy;
    // A key too long for ProfileKey fails the load, since StoreText would leave that field empty
    // and the profile would no longer know its subkey.
    if (!StoreText(reinterpret_cast<unsigned char*>(copy.ProfileKey), sizeof copy.ProfileKey,
                   CBinString(key.c_str())))
        return false;
    Regwrapper::HKEY handle =
        CardConfiguration::OpenForReading(ProfilePath(CardConfiguration::ProfilesKey, key),
                                          ProfilePath(CardConfiguration::ProfilesKeyOld, key));
    if (!handle)
        return false;
    bool required = true;
    for (const Field& f : Fields)
    {
        CBinString bytes;
        unsigned number = 0;
        switch (f.kind)
        {
        case Kind::Text:
        {
            const bool read = RegQueryString(handle, f.value, bytes);
            const bool stored = read && StoreText(At(copy, f), f.size, bytes);
            // A failure is only noted, so the loop runs on to the one place that closes the
            // handle. For the other texts a missing value keeps the default, while one that is too
            // long empties the field.
            if (f.offset == offsetof(CP15CardProfile, ModelID) || f.offset == offsetof(CP15CardProfile, Name))
                required = required && stored;
            break;
        }
        case Kind::Scenarios:
            // The last byte of the field stays 00.
            if (RegQueryBinary(handle, f.value, bytes) && bytes.Length() < f.size)
                std::memcpy(At(copy, f), static_cast<const unsigned char*>(bytes), bytes.Length());
            break;
        default:
            if (RegQueryInteger(handle, f.value, number))
                SetNumber(copy, f, number);
            break;
        }
    }
    Regwrapper::CloseKey(handle);
    if (!required)
        return false;
    *this = copy;
    return true;
}

// Writes to the current profiles key, not the old one, and creates the subkey when needed. A field
// that fails does not stop the rest, so false can mean a partly written profile.
bool CP15CardProfile::SaveToConfiguration(const std::string& key) const
{
    Regwrapper::HKEY handle = nullptr;
    Regwrapper::DWORD disposition = 0;
    if (Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, ProfilePath(CardConfiguration::ProfilesKey, key).c_str(),
                              Regwrapper::REG_ACCESS_ALL, &handle, &disposition) != Regwrapper::ERROR_SUCCESS)
        return false;
    bool written = true;
    for (const Field& f : Fields)
    {
        switch (f.kind)
        {
        case Kind::Text:
            // The write stands to the left of && so that it still runs after an earlier failure;
            // the other way round, one failure would skip all later fields.
            written = RegSetString(handle, f.value, At(*this, f)) && written;
            break;
        case Kind::Scenarios:
            // The registry keeps no empty binary value; absent reads as empty.
            if (CredentialScenariosLength() == 0)
            {
                // Without the deletion an earlier non-empty value would stay and be loaded again.
                // A value that was not there to begin with counts as success.
                const Regwrapper::LONG rc = Regwrapper::DeleteValue(handle, f.value);
                written =
                    (rc == Regwrapper::ERROR_SUCCESS || rc == Regwrapper::ERROR_FILE_NOT_FOUND) && written;
            }
            else
            {
                written = RegSetBinary(handle, f.value,
                                       CBinString(CredentialScenarios, CredentialScenariosLength())) &&
                          written;
            }
            break;
        default:
            written = RegSetInteger(handle, f.value, NumberOf(*this, f)) && written;
            break;
        }
    }
    Regwrapper::CloseKey(handle);
    return written;
}

// Compares whole identifiers and case: "JC40" does not match a profile that lists only "JC40BIO".
bool CP15CardProfile::Match(const std::string& modelId) const
{
    for (const std::string& id : ModelIds(ModelID))
    {
        if (id == modelId)
            return true;
    }
    return false;
}

// Looks for the profile's identifier inside the card's model, not the reverse. Empty identifiers
// are skipped because find reports an empty string as present in every text, and a stray comma
// would then match all cards.
bool CP15CardProfile::PartialMatch(const std::string& modelId) const
{
    for (const std::string& id : ModelIds(ModelID))
    {
        if (!id.empty() && modelId.find(id) != std::string::npos)
            return true;
    }
    return false;
}

// Knows two forms. With 01 in front the second byte counts what follows, so 01 03 AA 00 CC has
// length 5 despite its zero, and 01 00 has length 2. Anything else, or a count that does not fit,
// ends at the first zero. The field's last byte is left out of the room in both.
size_t CP15CardProfile::CredentialScenariosLength() const
{
    const size_t room = sizeof CredentialScenarios - 1;
    if (CredentialScenarios[0] == 0x01 && 2u + CredentialScenarios[1] <= room)
        return 2u + CredentialScenarios[1];
    return strnlen(reinterpret_cast<const char*>(CredentialScenarios), room);
}

// Compares only the bytes in use, so what lies behind them in either field makes no difference.
bool CP15CardProfile::SameCredentialScenarios(const CP15CardProfile& other) const
{
    const size_t length = CredentialScenariosLength();
    return length == other.CredentialScenariosLength() &&
           std::memcmp(CredentialScenarios, other.CredentialScenarios, length) == 0;
}

// A value that would take up the field's last byte is not stored, and the field is then left empty
// rather than with its old contents.
void CP15CardProfile::SetCredentialScenarios(const CBinString& canonical)
{
    std::memset(CredentialScenarios, 0, sizeof CredentialScenarios);
    if (canonical.Length() < sizeof CredentialScenarios)
        std::memcpy(CredentialScenarios, static_cast<const unsigned char*>(canonical), canonical.Length());
}

// Built once, on the first call; the reference stays valid for the rest of the run.
const std::vector<CP15CardProfile>& CP15CardProfileList::GetBuiltInProfiles()
{
    static const std::vector<CP15CardProfile> profiles = []
    {
        std::vector<CP15CardProfile> list;
        for (const BuiltInRow& row : BuiltInRows)
            list.push_back(BuiltIn(row));
        return list;
    }();
    return profiles;
}

// The registry's profiles are read here and kept, so later changes to them show only after another
// LoadConfiguration. The active name is not kept.
CP15CardProfileList::CP15CardProfileList(const std::string& modelId) : mModelId(modelId)
{
    LoadConfiguration();
}

void CP15CardProfileList::LoadConfiguration()
{
    const std::vector<CP15CardProfile>& builtIn = GetBuiltInProfiles();
    // Exact matches are tried over all rows before any partial one. "JC40BIO" contains "JC40" from
    // an earlier row, and a single mixed pass would give it the Medium instead of the Biometric
    // profile.
    auto found = std::find_if(builtIn.begin(), builtIn.end(),
                              [&](const CP15CardProfile& p) { return p.Match(mModelId); });
    if (found == builtIn.end())
        found = std::find_if(builtIn.begin(), builtIn.end(),
                             [&](const CP15CardProfile& p) { return p.PartialMatch(mModelId); });
    // An unknown model still gets a profile, so mDefault is set in every case.
    mDefault = found == builtIn.end() ? builtIn.front() : *found;

    const std::vector<CP15CardProfile> registry = RegistryProfiles();
    // The first registry profile that has the default name and lists this model exactly replaces
    // the built-in choice. Partial matches do not count for registry profiles.
    for (const CP15CardProfile& p : registry)
    {
        if (p.Match(mModelId) && IsNamed(p, DefaultProfileName))
        {
            mDefault = p;
            break;
        }
    }
    mProfiles.clear();
    for (const CP15CardProfile& p : registry)
    {
        if (p.Match(mModelId) && !IsNamed(p, DefaultProfileName))
            mProfiles.push_back(p);
    }
    // The default goes last and is added in every case, so the list has at least one entry.
    // Further registry profiles of the default name were left out above, which keeps that name
    // single in the list.
    mProfiles.push_back(mDefault);
}

bool CP15CardProfileList::GetDefaultProfile(CP15CardProfile& profile) const
{
    profile = mDefault;
    return true;
}

// The stored name is one for the whole machine, not one per model. When it belongs to a profile
// that does not match this model, the answer is false and profile stays untouched. Among equal
// names the first in the list wins.
bool CP15CardProfileList::GetActiveProfile(CP15CardProfile& profile) const
{
    const CBinString active = GetActiveProfileName();
    for (const CP15CardProfile& p : mProfiles)
    {
        if (active == CBinString(p.Name))
        {
            profile = p;
            return true;
        }
    }
    return false;
}

// Uses the same index as GetCardProfile, from 0 up to the default as the last; beyond that it
// answers false and leaves name as it was.
bool CP15CardProfileList::GetCardProfileName(size_t index, CBinString& name) const
{
    if (index >= mProfiles.size())
        return false;
    name = CBinString(mProfiles[index].Name);
    return true;
}

bool CP15CardProfileList::GetCardProfile(size_t index, CP15CardProfile& profile) const
{
    if (index >= mProfiles.size())
        return false;
    profile = mProfiles[index];
    return true;
}

CBinString CP15CardProfileList::GetActiveProfileName()
{
    CBinString name(DefaultProfileName);
    Regwrapper::HKEY key =
        CardConfiguration::OpenForReading(CardConfiguration::ProfilesKey, CardConfiguration::ProfilesKeyOld);
    if (!key)
        return name;
    // Read into a variable of its own, so a failed query cannot disturb the default name already
    // in place.
    CBinString value;
    if (RegQueryString(key, ActiveProfileValue, value))
        name = value;
    Regwrapper::CloseKey(key);
    return name;
}

// Does not check that a profile of this name exists. It opens the current key only, whereas
// reading also names the old one, and hands back the registry's own error code.
Regwrapper::LONG CP15CardProfileList::SetActiveProfileName(const std::string& name)
{
    Regwrapper::HKEY key = nullptr;
    Regwrapper::LONG rc = Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, CardConfiguration::ProfilesKey,
                                              Regwrapper::REG_ACCESS_ALL, &key);
    if (rc != Regwrapper::ERROR_SUCCESS)
        return rc;
    // The data size of a REG_SZ value includes the terminating zero, hence the added 1.
    rc = Regwrapper::SetValue(key, ActiveProfileValue, Regwrapper::REG_SZ,
                              reinterpret_cast<const unsigned char*>(name.c_str()),
                              static_cast<Regwrapper::DWORD>(name.size() + 1));
    Regwrapper::CloseKey(key);
    return rc;
}

// Writes the built-in profiles, not the ones this list holds, each under its own key, and so
// replaces values stored there. As they carry the default name, a later LoadConfiguration can pick
// them from the registry.
bool CP15CardProfileList::SaveConfiguration()
{
    bool saved = true;
    for (const CP15CardProfile& p : GetBuiltInProfiles())
        saved = p.SaveToConfiguration(p.ProfileKey) && saved;
    return saved;
}

// Writes the registry's profiles of the default name as C source for a table; profiles with other
// names are passed over. An existing file at path is replaced.
bool CP15CardProfileList::DumpConfiguration(const char* path)
{
    // Closes the file on every return; for a null pointer the deleter is not run, so a failed open
    // needs no care.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wt"), std::fclose);
    if (!file)
        return false;
    FILE* out = file.get();
    std::fprintf(out, "#ifdef UNIX\n\t#define _T(x) x\n#endif\n\n");
    std::fprintf(out, "static const struct CP15CardProfile CARD_PROFILES[] = {\n");
    for (const CP15CardProfile& p : RegistryProfiles())
    {
        if (!IsNamed(p, DefaultProfileName))
            continue;
        std::fprintf(out, "{\n");
        std::fprintf(out, "\t_T(\"%s\"), // Profile key\n", p.ProfileKey);
        for (const Field& f : Fields)
        {
            switch (f.kind)
            {
            case Kind::Text:
                std::fprintf(out, "\t_T(\"%s\"), // %s\n", reinterpret_cast<const char*>(At(p, f)),
                             f.comment);
                break;
            case Kind::Scenarios:
            {
                const size_t length = p.CredentialScenariosLength();
                std::fprintf(out, "\t{");
                // At least one byte is written, so an empty field becomes {0x00} and not an empty
                // pair of braces. The comma comes before each byte but the first, as in
                // {0x01,0x02,0x0A,0x0B}.
                for (size_t i = 0; i < std::max<size_t>(length, 1); ++i)
                    std::fprintf(out, i ? ",0x%.2X" : "0x%.2X", p.CredentialScenarios[i]);
                std::fprintf(out, "}, // %s\n", f.comment);
                break;
            }
            default:
                // A count of 6 is written as the symbol, so the place that compiles the dumped
                // table has to define it; any other count is written as a plain number.
                if (f.offset == offsetof(CP15CardProfile, NumRsaKeys) && p.NumRsaKeys == NumDefaultRsaKeys)
                    std::fprintf(out, "\tNUM_DEFAULT_RSA_KEYS, // %s\n", f.comment);
                else
                    std::fprintf(out, "\t%d, // %s\n", static_cast<int>(NumberOf(p, f)), f.comment);
                break;
            }
        }
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "};\n");
    return std::ferror(out) == 0;
}
