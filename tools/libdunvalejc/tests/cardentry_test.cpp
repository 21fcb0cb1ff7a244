// A registered card's entry among the known Java Cards: the model and the static
// keys it gives, where the library's own key places still come first, and a
// registry file changed under a running library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CardEntry.h"
#include "StaticKeyStore.h"

namespace
{
using Scp02::Bytes;

// The same 14 bytes that kKeyText spells out. Change both together, or the entries written below
// no longer belong to this card.
const Bytes kCardKey = {0xC0, 0xFF, 0xEE, 0x99, 0x00, 0x00, 0x19, 0x63, 0x02, 0x00, 0x00, 0x0D, 0x00, 0x00};
// As the desktop program names the entry: lowercase.
const std::string kKeyText = "c0ffee99000019630200000d0000";
const std::string kCards = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dunvale\\Morvane\\";

// Sixteen consecutive bytes in the registry file's notation: Hex(0x40) gives 40,41 and so on to
// 4f. The buffer holds a comma, two digits and the final zero, so first must not exceed 0xF0, or
// the last bytes would need a third digit.
std::string Hex(std::uint8_t first)
{
    std::string text;
    for (int i = 0; i < 16; ++i)
    {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ",%02x", first + i);
        text += byte;
    }
    return text;
}

// The binary counterpart of Hex: for the same first it gives the bytes that the written text
// stands for.
Bytes Key(std::uint8_t first)
{
    Bytes key;
    for (int i = 0; i < 16; ++i)
        key.push_back(static_cast<std::uint8_t>(first + i));
    return key;
}

// An entry of the known cards under version ("2.0" or "1.0.9") for the card key.
std::string Entry(const std::string& version, const std::string& values, const std::string& key = kKeyText)
{
    return kCards + version + "\\Java Card\\Cards\\" + key + "]\r\n" + values + "\r\n";
}

// The three keys lie 0x10 apart so that a mix-up shows: EntryKeys(0x40) starts the AE key at 40,
// the MAC key at 50 and the KEK key at 60.
std::string EntryKeys(std::uint8_t first)
{
    return "\"AE key\"=hex:" + Hex(first) + "\r\n\"MAC key\"=hex:" + Hex(first + 0x10) +
           "\r\n\"KEK key\"=hex:" + Hex(first + 0x20) + "\r\n";
}

std::string Model(const Bytes& model)
{
    return std::string(model.begin(), model.end());
}

// Gives each test a fresh home directory and points DUNVALE_HOME at it, so that the library reads
// the registry file that Write leaves there. Tests call Write before the first lookup.
class CardEntry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/jcentry-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        home = pattern;
        ASSERT_EQ(0, mkdir((home + "/.morvane").c_str(), 0700));
        setenv("DUNVALE_HOME", home.c_str(), 1);
    }
    void TearDown() override
    {
        // rmdir takes only empty directories, hence the order: the file, its directory, then the
        // home.
        std::remove((home + "/.morvane/registry").c_str());
        rmdir((home + "/.morvane").c_str());
        rmdir(home.c_str());
        unsetenv("DUNVALE_HOME");
    }
    // The registry file as another program leaves it; blocks in key order.
    void Write(const std::string& blocks)
    {
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before the library is asked. Truncating makes each call replace the registry rather
        // than add to it.
        std::ofstream(home + "/.morvane/registry", std::ios::binary | std::ios::trunc) << "REGEDIT4\r\n\r\n"
                                                                                       << blocks;
    }

    std::string home;
};

struct ModelRow
{
    const char* name;
    std::string registry;
    std::string model; // empty: none
};

void PrintTo(const ModelRow& row, std::ostream* os)
{
    *os << row.name;
}

class ModelFromEntry : public CardEntry, public ::testing::WithParamInterface<ModelRow>
{
};

// A model is eight bytes: the low byte of AppletType, then the name cut or blank-padded to seven.
// Type 0x119 with "My Card v2" gives 0x19 and "My Card".
TEST_P(ModelFromEntry, CardTypeAndNameAsTheEntryGivesThem)
{
    Write(GetParam().registry);
    const auto model = JcEntry::Model(kCardKey);
    // A missing model is compared as "(none)", so a failing row reports a mismatch instead of
    // reading an empty optional.
    if (GetParam().model.empty())
        EXPECT_FALSE(model.has_value());
    else
        EXPECT_EQ(GetParam().model, model ? Model(*model) : std::string("(none)"));
}

// The expected "\x18" stands apart from "AB" because a hexadecimal escape takes in every hex digit
// that follows it; written together they would be one escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModelFromEntry,
    ::testing::Values(
        ModelRow{"long_name_cut_to_seven",
                 Entry("2.0", "\"AppletType\"=dword:00000119\r\n\"Name\"=\"My Card v2\"\r\n"), "\x19My Card"},
        ModelRow{"short_name_blank_padded",
                 Entry("2.0", "\"AppletType\"=dword:00000018\r\n\"Name\"=\"AB\"\r\n"),
                 "\x18"
                 "AB     "},
        ModelRow{"no_name_all_blanks", Entry("2.0", "\"AppletType\"=dword:00000019\r\n"), "\x19       "},
        ModelRow{"only_the_one_zero_nine_entry",
                 Entry("1.0.9", "\"AppletType\"=dword:00000017\r\n\"Name\"=\"Old\"\r\n"), "\x17Old    "},
        ModelRow{"two_zero_before_one_zero_nine",
                 Entry("1.0.9", "\"AppletType\"=dword:00000017\r\n\"Name\"=\"Old\"\r\n") +
                     Entry("2.0", "\"AppletType\"=dword:00000019\r\n\"Name\"=\"New\"\r\n"),
                 "\x19New    "},
        ModelRow{"no_applet_type", Entry("2.0", "\"Name\"=\"My Card\"\r\n"), ""},
        ModelRow{"applet_type_not_a_dword", Entry("2.0", "\"AppletType\"=\"25\"\r\n\"Name\"=\"My Card\"\r\n"),
                 ""},
        ModelRow{"another_card_only",
                 Entry("2.0", "\"AppletType\"=dword:00000019\r\n\"Name\"=\"Other\"\r\n",
                       "c0ffee19000019630200000d0000"),
                 ""},
        ModelRow{"no_entry", "", ""}),
    [](const ::testing::TestParamInfo<ModelRow>& info) { return std::string(info.param.name); });

TEST_F(CardEntry, KeysFromAnEntryAsEncMacAndDek)
{
    // The extra "Master key" value must not disturb the other three: AE becomes enc, MAC becomes
    // mac and KEK becomes dek.
    Write(Entry("2.0", EntryKeys(0x40) + "\"Master key\"=hex:" + Hex(0x70) + "\r\n"));
    const auto keys = JcEntry::Keys(kCardKey);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(Key(0x40), keys->enc);
    EXPECT_EQ(Key(0x50), keys->mac);
    EXPECT_EQ(Key(0x60), keys->dek);

    // One key short of 16 bytes: no key set at all.
    Write(Entry("2.0", "\"AE key\"=hex:" + Hex(0x40) + "\r\n\"MAC key\"=hex:" + Hex(0x50) +
                           "\r\n\"KEK key\"=hex:01,02\r\n"));
    EXPECT_FALSE(JcEntry::Keys(kCardKey).has_value());
    // Leaves a file with its REGEDIT4 header and no entry.
    Write("");
    EXPECT_FALSE(JcEntry::Keys(kCardKey).has_value());
}

struct PlaceRow
{
    const char* name;
    std::string registry;
    std::uint8_t first; // of the ENC key found; 0: none
};

void PrintTo(const PlaceRow& row, std::ostream* os)
{
    *os << row.name;
}

class StaticKeyPlaces : public CardEntry, public ::testing::WithParamInterface<PlaceRow>
{
};

// One byte pattern serves the three keys, since only enc is compared. This text is built from
// kKeyText, which must stay defined above it: such objects in one file are initialised in the
// order of their definitions.
const std::string kOwnCard = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard\\Cards\\" +
                             kKeyText + "]\r\n\"EncKey\"=hex:" + Hex(0x10) +
                             "\r\n\"MacKey\"=hex:" + Hex(0x10) + "\r\n\"DekKey\"=hex:" + Hex(0x10) +
                             "\r\n\r\n";
const std::string kMachine =
    "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard]\r\n\"EncKey\"=hex:" + Hex(0x20) +
    "\r\n\"MacKey\"=hex:" + Hex(0x20) + "\r\n\"DekKey\"=hex:" + Hex(0x20) + "\r\n\r\n";

// Each place holds keys with a different first byte, so the ENC key found tells which place
// answered: 0x10 the card's own entry, 0x20 the machine's set, 0x40 the entry among the known
// cards.
TEST_P(StaticKeyPlaces, TheLibrarysOwnPlacesComeBeforeTheEntry)
{
    Write(GetParam().registry);
    const auto keys = JcKeys::FindStaticKeys(kCardKey);
    if (GetParam().first == 0)
    {
        EXPECT_FALSE(keys.has_value());
        return;
    }
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(Key(GetParam().first), keys->enc);
}

// Keys sort "Java Card" before "JavaCard", and a key before its sub keys.
INSTANTIATE_TEST_SUITE_P(
    Rows, StaticKeyPlaces,
    ::testing::Values(PlaceRow{"entry_only", Entry("2.0", EntryKeys(0x40)), 0x40},
                      PlaceRow{"machine_before_entry", Entry("2.0", EntryKeys(0x40)) + kMachine, 0x20},
                      PlaceRow{"own_card_first", Entry("2.0", EntryKeys(0x40)) + kMachine + kOwnCard, 0x10},
                      PlaceRow{"entry_without_keys", Entry("2.0", "\"AppletType\"=dword:00000019\r\n"), 0}),
    [](const ::testing::TestParamInfo<PlaceRow>& info) { return std::string(info.param.name); });

TEST_F(CardEntry, RegistryReadAnewAfterAChange)
{
    // These lookups in an empty registry matter: a copy kept from them would hide the entry
    // written next.
    Write("");
    EXPECT_FALSE(JcEntry::Model(kCardKey).has_value());
    EXPECT_FALSE(JcKeys::FindStaticKeys(kCardKey).has_value());

    // Another program registers the card while this one holds the library.
    Write(Entry("2.0", EntryKeys(0x40) + "\"AppletType\"=dword:00000019\r\n\"Name\"=\"My Card\"\r\n"));
    auto model = JcEntry::Model(kCardKey);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ("\x19My Card", Model(*model));
    auto keys = JcKeys::FindStaticKeys(kCardKey);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(Key(0x40), keys->enc);

    // This time an entry that was already read changes its values, so type, name and keys must all
    // come from the new file. "Renamed" has exactly seven letters and is neither cut nor padded.
    Write(Entry("2.0", EntryKeys(0x80) + "\"AppletType\"=dword:00000018\r\n\"Name\"=\"Renamed\"\r\n"));
    model = JcEntry::Model(kCardKey);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ("\x18Renamed", Model(*model));
    keys = JcKeys::FindStaticKeys(kCardKey);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(Key(0x80), keys->enc);
}
} // namespace
