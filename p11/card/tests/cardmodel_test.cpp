// Card models: which model the card-information bytes 2 to 9 select, from the
// built-in table and from the machine registry, and the table text written
// from the registry's models.
#include <string>
#include <vector>

#include "CardModel.h"
#include "RegTestSupport.h"

namespace
{
using regtest::Crlf;

// Passes on any number of bytes unchanged. The rows with seven and nine bytes rely on this to show
// that only exactly eight are accepted.
CBinString Info(std::vector<unsigned char> bytes)
{
    return CBinString(bytes.data(), bytes.size());
}

// Goes by the stored length and not by a terminator, so a stray zero byte in a name would show up
// in the comparison.
std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

struct ModelRow
{
    // Written with letters, digits and underscores only, the characters gtest allows in the name
    // of a parameterised case.
    const char* name;
    std::vector<unsigned char> info;
    bool found;
    // Empty in the rows where nothing is found: the search must clear its outputs.
    const char* cardName;
    const char* modelId;
};

// Several table rows can match one card, and the one that compares the most bytes wins. The first
// three cards differ only in their sixth byte: 04 selects the multi-factor model, 0D the standard
// one, and 03 is left to the plain row that ignores that byte. Cards starting with 18 or 19 that
// nothing else fits end at the unspecified Java Card, while 1A and an unknown Multos card find
// nothing.
const ModelRow BuiltInRows[] = {
    {"multi_factor_outranks_plain",
     {0x19, 0xC1, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00},
     true,
     "IBM JCOP41 Multi-factor",
     "JC14MF"},
    {"standard_outranks_plain",
     {0x19, 0xC1, 0x04, 0x00, 0x00, 0x0D, 0x00, 0x00},
     true,
     "IBM JCOP41 Standard",
     "JC14STD"},
    {"plain_row_for_other_chip_features",
     {0x19, 0xC1, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00},
     true,
     "IBM JCOP41",
     "JC14"},
    {"equal_scores_go_to_the_earlier_row",
     {0x19, 0xCD, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00},
     true,
     "Gemalto TOP IM GX4",
     "JCD0"},
    {"last_byte_compared",
     {0x19, 0xC4, 0x04, 0x11, 0x22, 0x0D, 0x33, 0xC0},
     true,
     "G&D Sm@rtCafe 3.1",
     "JC44STD"},
    {"soft_token", {0x19, 0xC8, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00}, true, "Dunvale SoftToken", "JC14"},
    {"multos", {0x17, 0xD1, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00}, true, "KeyCorp Multos v4.2 48K", "MU11"},
    {"legacy_java_card",
     {0x18, 0x84, 0x0D, 0x06, 0x01, 0x03, 0x00, 0x00},
     true,
     "Legacy Java Card",
     "JAVACARD"},
    {"norvapas", {0x19, 0x63, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, true, "Norvapas", "JC43V2"},
    {"ostrum_by_its_first_byte",
     {0xA0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE},
     true,
     "Ostrum-pas",
     "OstrumSTD"},
    {"unknown_applet_v2",
     {0x19, 0x77, 0x77, 0x00, 0x00, 0x0D, 0x00, 0x00},
     true,
     "Unspecified Java Card",
     "JAVACARD"},
    {"unknown_applet_v1",
     {0x18, 0x01, 0x02, 0x00, 0x00, 0x0D, 0x00, 0x00},
     true,
     "Unspecified Java Card",
     "JAVACARD"},
    {"type_1A_is_no_java_card", {0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false, "", ""},
    {"unknown_multos", {0x17, 0xD1, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00}, false, "", ""},
    {"seven_bytes", {0x19, 0xC1, 0x04, 0x00, 0x00, 0x04, 0x00}, false, "", ""},
    {"nine_bytes", {0x19, 0xC1, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}, false, "", ""},
};

// Writes no models to the registry, so the outcome of each row rests on the built-in table.
class BuiltInModels : public regtest::RegistryTest, public ::testing::WithParamInterface<ModelRow>
{
};

TEST_P(BuiltInModels, FindMatchingModel)
{
    const ModelRow& row = GetParam();
    // Filled beforehand so that a search which finds nothing is seen to empty both strings and not
    // merely leave them alone.
    CBinString cardName("stale"), modelId("stale");
    EXPECT_EQ(CCardModelList().FindMatchingModel(Info(row.info), cardName, modelId), row.found);
    EXPECT_EQ(Text(cardName), row.cardName);
    EXPECT_EQ(Text(modelId), row.modelId);
}

INSTANTIATE_TEST_SUITE_P(Table, BuiltInModels, ::testing::ValuesIn(BuiltInRows), regtest::RowName<ModelRow>);

TEST(CardModels, TheScoreCountsComparedBytesNotBits)
{
    // Three mask bytes are non-zero, at 0, 1 and 7, so a match scores 3. Counting mask bits would
    // give 8 + 1 + 1 = 10.
    CCardModel model = {"m", "M", {0x19, 0x01, 0, 0, 0, 0, 0, 0x80}, {0xFF, 0x01, 0, 0, 0, 0, 0, 0x80}};
    // Starts at a value the match cannot give, so a score that was never written is noticed.
    unsigned score = 99;
    // Bits outside the mask do not matter: 0xFF & 0x01 is 0x01 and 0xFF & 0x80 is 0x80, both equal
    // to the model, and 0xAA at offset 2 meets a zero mask.
    const unsigned char same[8] = {0x19, 0xFF, 0xAA, 0, 0, 0, 0, 0xFF};
    EXPECT_TRUE(model.Match(same, score));
    EXPECT_EQ(score, 3u);
    // Here 0xFE & 0x01 is 0 where the model has 1, so the one compared bit of byte 1 rules the
    // card out.
    const unsigned char otherBit[8] = {0x19, 0xFE, 0, 0, 0, 0, 0, 0x80};
    EXPECT_FALSE(model.Match(otherBit, score));
}

TEST(CardModels, TheBuiltInTableKeepsItsRowsInOrder)
{
    size_t count = 0;
    const CCardModel* models = CCardModelList::GetBuiltInModels(count);
    // Stops the test if the table has another length, since row 96 is read below. Order matters as
    // well as number, because equal scores go to the earlier row. A row added to the table needs
    // this count and the indexes below brought up to date.
    ASSERT_EQ(count, 97u);
    EXPECT_STREQ(models[0].CardName, "Dunvale SoftToken");
    EXPECT_STREQ(models[49].CardName, "IBM JCOP41");
    EXPECT_STREQ(models[96].CardName, "Unspecified Java Card");
    EXPECT_STREQ(models[96].ModelID, "JAVACARD");
}

// Registry models come before the built-in ones. Keys stand in path order, as the registry file needs.
const char* const SiteModels =
    "REGEDIT4\n\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\1.0.9\\Cards\\Old]\n"
    "\"ModelID\"=\"OLD\"\n"
    "\"Model\"=hex:19,c1,04,00,00,04,00,00\n"
    "\"Mask\"=hex:ff,ff,ff,ff,ff,ff,ff,ff\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\Matches anything]\n"
    "\"ModelID\"=\"ANY\"\n"
    "\"Model\"=hex:00,00,00,00,00,00,00,00\n"
    "\"Mask\"=hex:00,00,00,00,00,00,00,00\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\Site JCOP41]\n"
    "\"ModelID\"=\"SITE41\"\n"
    "\"Model\"=hex:19,c1,04\n"
    "\"Mask\"=hex:ff,ff,ff\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\Site Multos]\n"
    "\"ModelID\"=\"SITEMU\"\n"
    "\"Model\"=hex:17,d1,01,00,00,03,00,00,ff,ff\n"
    "\"Mask\"=hex:ff,ff,ff,00,00,ff,00,00,ff,ff\n";

// Site JCOP41 compares three bytes, as many as the plain built-in row, and wins the tie by coming
// first. In the second row the Old entry would match all eight bytes and win if it were read, but
// it stands under 1.0.9 and the 2.0 key exists. Site Multos has ten-byte values of which the first
// eight count. The all-zero mask matches every card with a score of 0, which is not enough to be
// chosen.
const ModelRow RegistryRows[] = {
    {"registry_wins_a_tie", {0x19, 0xC1, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00}, true, "Site JCOP41", "SITE41"},
    {"higher_built_in_score_still_wins_and_the_old_key_is_not_read",
     {0x19, 0xC1, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00},
     true,
     "IBM JCOP41 Multi-factor",
     "JC14MF"},
    {"longer_values_are_cut_to_eight_bytes",
     {0x17, 0xD1, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00},
     true,
     "Site Multos",
     "SITEMU"},
    {"all_zero_mask_never_wins", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, false, "", ""},
};

class RegistryModels : public regtest::RegistryTest, public ::testing::WithParamInterface<ModelRow>
{
};

TEST_P(RegistryModels, FindMatchingModel)
{
    // Has to come before the list is made, so that the list finds these models.
    WriteUserRegistry(Crlf(SiteModels));
    const ModelRow& row = GetParam();
    CBinString cardName, modelId;
    EXPECT_EQ(CCardModelList().FindMatchingModel(Info(row.info), cardName, modelId), row.found);
    EXPECT_EQ(Text(cardName), row.cardName);
    EXPECT_EQ(Text(modelId), row.modelId);
}

INSTANTIATE_TEST_SUITE_P(Table, RegistryModels, ::testing::ValuesIn(RegistryRows),
                         regtest::RowName<ModelRow>);

using CardModelRegistry = regtest::RegistryTest;

TEST_F(CardModelRegistry, WithoutTheCurrentKeyTheOldOneIsRead)
{
    // The model has two bytes, but the mask also compares the last of the eight. What a short
    // model is filled up with therefore decides whether a card matches.
    WriteUserRegistry(Crlf("REGEDIT4\n\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\1.0.9\\Cards\\Old]\n"
                           "\"ModelID\"=\"OLD\"\n"
                           "\"Model\"=hex:19,c1\n"
                           "\"Mask\"=hex:ff,ff,00,00,00,00,00,01\n"));
    const CCardModelList list;
    // An assertion, as the next line takes the first element.
    ASSERT_EQ(list.GetRegistryModels().size(), 1u);
    const CCardModel& old = list.GetRegistryModels()[0];
    EXPECT_EQ(std::vector<unsigned char>(old.Model, old.Model + 8),
              (std::vector<unsigned char>{0x19, 0xC1, 0, 0, 0, 0, 0, 0}))
        << "a short value is filled with 00";
    CBinString cardName, modelId;
    // The last byte, 00, equals the filled-in 00, so bytes 0, 1 and 7 match and OLD wins with a
    // score of 3. In the second search that byte is 01, the entry drops out and the built-in
    // fallback answers.
    EXPECT_TRUE(list.FindMatchingModel(Info({0x19, 0xC1, 0x05, 0, 0, 0x04, 0, 0x00}), cardName, modelId));
    EXPECT_EQ(Text(modelId), "OLD") << "three compared bytes, the last of them a filled-in 00";
    EXPECT_TRUE(list.FindMatchingModel(Info({0x19, 0xC1, 0x05, 0, 0, 0x04, 0, 0x01}), cardName, modelId));
    EXPECT_EQ(Text(modelId), "JAVACARD");
}

TEST_F(CardModelRegistry, NoCardsKeyLeavesOnlyTheBuiltInTable)
{
    // The 2.0 key is there but has no Cards key below it, which must count as an empty list and
    // not as an error.
    WriteUserRegistry(Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\n"));
    const CCardModelList list;
    EXPECT_TRUE(list.GetRegistryModels().empty());
    CBinString cardName, modelId;
    EXPECT_TRUE(list.FindMatchingModel(Info({0x19, 0xC1, 0x04, 0, 0, 0x04, 0, 0}), cardName, modelId));
    EXPECT_EQ(Text(modelId), "JC14MF");
}

TEST_F(CardModelRegistry, DumpConfigurationWritesTheRegistryModelsAsATable)
{
    // The first entry lacks both ModelID and Mask, and the second has values of three bytes. They
    // show what the dump writes for absent values, an empty string and zeros, and for short ones.
    WriteUserRegistry(Crlf("REGEDIT4\n\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\No identifier]\n"
                           "\"Model\"=hex:0a,0b,0c,0d,0e,0f,10,ab\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\Site JCOP41]\n"
                           "\"ModelID\"=\"SITE41\"\n"
                           "\"Model\"=hex:19,c1,04\n"
                           "\"Mask\"=hex:ff,ff,ff\n"));
    const std::string path = (root / "models.h").string();
    ASSERT_TRUE(CCardModelList().DumpConfiguration(path.c_str()));
    // Compared character by character, tabs included, because the output is itself C++ source for
    // a model table. The models keep their registry order, the hex digits turn to upper case, and
    // none of the built-in rows is written.
    EXPECT_EQ(regtest::ReadFile(path), "#ifdef _DEBUG\n"
                                       "#undef REGENERATE_CARDMODELS // define to regenerate this file\n"
                                       "static const char *CardModelsHH = __FILE__;\n"
                                       "#endif\n\n"
                                       "#ifdef UNIX\n\t#define _T(x) x\n#endif\n\n"
                                       "static const struct CCardModel CARD_MODELS[] = {\n"
                                       "\t{\t_T(\"No identifier\"), // CardName\n"
                                       "\t\t_T(\"\"), // ModelID\n"
                                       "\t\t{0x0A,0x0B,0x0C,0x0D,0x0E,0x0F,0x10,0xAB}, // Model[8]\n"
                                       "\t\t{0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00} // Mask[8]\n"
                                       "\t},\n"
                                       "\t{\t_T(\"Site JCOP41\"), // CardName\n"
                                       "\t\t_T(\"SITE41\"), // ModelID\n"
                                       "\t\t{0x19,0xC1,0x04,0x00,0x00,0x00,0x00,0x00}, // Model[8]\n"
                                       "\t\t{0xFF,0xFF,0xFF,0x00,0x00,0x00,0x00,0x00} // Mask[8]\n"
                                       "\t},\n"
                                       "};\n");
    // The directory does not exist, so the file cannot be created and the call must report false.
    EXPECT_FALSE(CCardModelList().DumpConfiguration((root / "missing" / "models.h").c_str()));
}
} // namespace
