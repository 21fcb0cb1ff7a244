// A new system copy carried into a user's registry text: what the user has stays, byte for
// byte; what the copy adds comes in at its place; the version line follows the copy.
#include "RegMerge.h"
#include "RegTestSupport.h"

namespace regtest
{
namespace regmerge
{
namespace
{
using RegMerge::Result;

// Like the texts below, written with LF alone; ExpectMerge turns it into CR LF. It ends right
// after the key line, so the value lines a row appends belong to this key. It has to stay above
// kHead, kRows and kLayerRows: strings built at start-up are initialised in the order they are
// defined.
const std::string kProductKey = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\n";
// The shortest start a row can append values to: header line, blank line, product key.
const std::string kHead = "REGEDIT4\n\n" + kProductKey;
// Sorts before "Readers" and "Z" below the same product key, which the rows on key order rely on.
const std::string kJavaCard = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard]\n";
const std::string kReader = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Readers\\Virtual PCD]\n";

// One whole value line, line end included. It is the one value a system copy replaces in the
// user's text: a user's 3.0.0 becomes 3.0.1, or 3.0.1 becomes 3.0.0.
std::string Version(const char* version)
{
    return std::string("\"ProductVersion\"=\"") + version + "\"\n";
}

// What the product ships, at a version.
std::string Shipped(const char* version, const std::string& more = "")
{
    // The extra lines go behind ProductBuild but before the closing blank line, so they are still
    // values of the product key, at the place where the merge puts new ones. Whatever a row
    // appends to the returned text comes after that blank line and needs a key line of its own.
    return kHead + "\"ProductName\"=\"Morvane\"\n" + Version(version) + "\"ProductBuild\"=\"1\"\n" + more +
           "\n";
}

// Serves both tables. In kRows the two inputs are the user's file and the system copy; in
// kLayerRows "user" holds the upper text and "system" the lower one.
struct Row
{
    const char* name;
    std::string user;     // LF line ends, written with CR LF unless raw
    std::string system;   // likewise
    std::string expected; // likewise; empty when the merge is refused
    // Anything but Merged also means that the output string must come back untouched.
    Result result;
    // Needed where the line ends are the point: an LF user file keeps LF even on its replaced
    // version line, while the added "N" line arrives with CR LF.
    bool raw; // the texts as they are (line ends of the row's own)
};

// The merged texts come first, then the refused ones. In users_value_wins_over_the_systems the
// user has version 3.0.0 and ProductBuild as dword 7, the system 3.0.1, ProductName and
// ProductBuild "1". The version line changes where it stands, the dword stays although the type
// differs too, and ProductName, being new, goes behind it. Expected texts therefore follow the
// user's order, not the system's. A user file that lacks a version is refused like a malformed
// one.
const Row kRows[] = {
    {"upgrade_keeps_the_users_keys_and_values",
     Shipped("3.0.0", "\"Language\"=\"pt\"\n") + kJavaCard + "\"EncKey\"=hex:40,41\n\n" + kReader +
         "\"Protocol\"=\"FINREAD\"\n\n",
     Shipped("3.0.1"),
     Shipped("3.0.1", "\"Language\"=\"pt\"\n") + kJavaCard + "\"EncKey\"=hex:40,41\n\n" + kReader +
         "\"Protocol\"=\"FINREAD\"\n\n",
     Result::Merged, false},
    {"downgrade_keeps_the_users_keys_and_values", Shipped("3.0.1") + kJavaCard + "\"EncKey\"=hex:40,41\n\n",
     Shipped("3.0.0"), Shipped("3.0.0") + kJavaCard + "\"EncKey\"=hex:40,41\n\n", Result::Merged, false},
    {"users_value_wins_over_the_systems", kHead + Version("3.0.0") + "\"ProductBuild\"=dword:00000007\n",
     Shipped("3.0.1"),
     kHead + Version("3.0.1") + "\"ProductBuild\"=dword:00000007\n\"ProductName\"=\"Morvane\"\n",
     Result::Merged, false},
    {"new_value_goes_to_the_end_of_its_key", Shipped("3.0.0") + kReader + "\"Protocol\"=\"FINREAD\"\n\n",
     Shipped("3.0.1", "\"DisablePinPadReaders\"=dword:00000000\n"),
     Shipped("3.0.1", "\"DisablePinPadReaders\"=dword:00000000\n") + kReader + "\"Protocol\"=\"FINREAD\"\n\n",
     Result::Merged, false},
    {"value_names_ignore_case", kHead + Version("3.0.0") + "\"PRODUCTNAME\"=\"Mine\"\n@=\"d\"\n",
     kHead + Version("3.0.1") + "\"productname\"=\"Morvane\"\n@=\"other\"\n\"New\"=\"n\"\n",
     kHead + Version("3.0.1") + "\"PRODUCTNAME\"=\"Mine\"\n@=\"d\"\n\"New\"=\"n\"\n", Result::Merged, false},
    {"new_key_goes_to_its_place_in_key_order",
     Shipped("3.0.0") + "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Z]\n\"z\"=\"1\"\n\n",
     Shipped("3.0.1") + kJavaCard + "\"Applet\"=\"a\"\n\n",
     Shipped("3.0.1") + kJavaCard + "\"Applet\"=\"a\"\n\n" +
         "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Z]\n\"z\"=\"1\"\n\n",
     Result::Merged, false},
    {"new_keys_after_the_last_one_are_appended", Shipped("3.0.0"),
     Shipped("3.0.1") + kJavaCard + "\"Applet\"=\"a\"\n\n" + kReader + "\n",
     Shipped("3.0.1") + kJavaCard + "\"Applet\"=\"a\"\n\n" + kReader + "\n", Result::Merged, false},
    {"key_names_ignore_case",
     "REGEDIT4\n\n[hkey_local_machine\\SOFTWARE\\dunvale\\morvane\\2.0]\n" + Version("3.0.0"),
     Shipped("3.0.1"),
     "REGEDIT4\n\n[hkey_local_machine\\SOFTWARE\\dunvale\\morvane\\2.0]\n" + Version("3.0.1") +
         "\"ProductName\"=\"Morvane\"\n\"ProductBuild\"=\"1\"\n",
     Result::Merged, false},
    {"key_implied_by_a_deeper_one_gets_its_line_before_it",
     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A\\B\\C]\n" + Version("3.0.0") + "\n",
     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A\\B]\n\"b\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\A\\B\\C]\n" +
         Version("3.0.1") + "\n",
     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A\\B]\n\"b\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\A\\B\\C]\n" +
         Version("3.0.1") + "\n",
     Result::Merged, false},
    {"comments_other_lines_and_unknown_keys_stay",
     "REGEDIT4\n; the user's own\n\n[HKEY_CURRENT_USER\\Mine]   ; note\n\"E\"=hex(2):41,00\n; why\n\n\n" +
         kProductKey + Version("3.0.0") + "\n",
     Shipped("3.0.1"),
     "REGEDIT4\n; the user's own\n\n[HKEY_CURRENT_USER\\Mine]   ; note\n\"E\"=hex(2):41,00\n; why\n\n\n" +
         kProductKey + Version("3.0.1") + "\"ProductName\"=\"Morvane\"\n\"ProductBuild\"=\"1\"\n\n",
     Result::Merged, false},
    {"continued_hex_value_comes_whole",
     Shipped("3.0.0") + kJavaCard + "\"B\"=hex:01,\\\n  02\n\"Mine\"=\"1\"\n\n",
     Shipped("3.0.1") + kJavaCard + "\"C\"=hex:0a,\\\n  0b\n\n",
     Shipped("3.0.1") + kJavaCard + "\"B\"=hex:01,\\\n  02\n\"Mine\"=\"1\"\n\"C\"=hex:0a,\\\n  0b\n\n",
     Result::Merged, false},
    {"system_comments_come_with_a_new_key_only", Shipped("3.0.0"),
     Shipped("3.0.1", "; product values\n") + kJavaCard + "; keys\n\"A\"=\"a\"\n\n",
     Shipped("3.0.1") + kJavaCard + "; keys\n\"A\"=\"a\"\n\n", Result::Merged, false},
    {"lf_file_keeps_its_lines_and_gets_crlf_ones",
     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\P]\n\"ProductVersion\"=\"1\"\n\n",
     "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\P]\r\n\"ProductVersion\"=\"2\"\r\n\"N\"=\"n\"\r\n\r\n",
     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\P]\n\"ProductVersion\"=\"2\"\n\"N\"=\"n\"\r\n\n", Result::Merged,
     true},
    {"last_line_without_line_break", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\P]\r\n\"ProductVersion\"=\"1\"",
     "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\P]\r\n\"ProductVersion\"=\"2\"\r\n\"N\"=\"n\"\r\n\r\n"
     "[HKEY_LOCAL_MACHINE\\Q]\r\n\r\n",
     "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\P]\r\n\"ProductVersion\"=\"2\"\r\n\"N\"=\"n\"\r\n\r\n"
     "[HKEY_LOCAL_MACHINE\\Q]\r\n\r\n",
     Result::Merged, true},
    {"adjacent_keys_get_a_blank_line_between",
     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\P]\n\"ProductVersion\"=\"1\"\n[HKEY_LOCAL_MACHINE\\R]\n\"r\"=\"1\"\n",
     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\P]\n\"ProductVersion\"=\"2\"\n\"N\"=\"n\"\n\n[HKEY_LOCAL_MACHINE\\Q]"
     "\n\n",
     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\P]\n\"ProductVersion\"=\"2\"\n\"N\"=\"n\"\n\n[HKEY_LOCAL_MACHINE\\Q]"
     "\n\n"
     "[HKEY_LOCAL_MACHINE\\R]\n\"r\"=\"1\"\n",
     Result::Merged, false},
    {"user_file_without_header", "[HKEY_LOCAL_MACHINE\\P]\n" + Version("1"), Shipped("3.0.1"), "",
     Result::UserUnreadable, false},
    {"user_key_line_without_bracket", kHead + Version("3.0.0") + "\n[HKEY_LOCAL_MACHINE\\Q\n",
     Shipped("3.0.1"), "", Result::UserUnreadable, false},
    {"user_value_name_not_closed", kHead + Version("3.0.0") + "\"Open=\"1\"\n", Shipped("3.0.1"), "",
     Result::UserUnreadable, false},
    {"user_value_name_without_equals", kHead + Version("3.0.0") + "\"Name\" \"1\"\n", Shipped("3.0.1"), "",
     Result::UserUnreadable, false},
    {"user_file_without_version", kHead + "\"Mine\"=\"1\"\n", Shipped("3.0.1"), "", Result::UserUnreadable,
     false},
    {"system_copy_without_header", Shipped("3.0.0"), "[HKEY_LOCAL_MACHINE\\P]\n" + Version("3"), "",
     Result::SystemUnreadable, false},
    {"system_default_without_equals", Shipped("3.0.0"), Shipped("3.0.1", "@ \"x\"\n"), "",
     Result::SystemUnreadable, false},
};

// gtest finds this by argument-dependent lookup, so it must stay in Row's namespace. A failure
// then shows the row's name instead of a dump of the object.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// The row merged with merge; merged once, merging the same lower text again adds nothing more.
void ExpectMerge(const Row& row, Result (*merge)(const std::string&, const std::string&, std::string&))
{
    // Inputs and expected text go through the same conversion, so the comparison below is byte for
    // byte, line ends included.
    const auto text = [&](const std::string& s) { return row.raw ? s : Crlf(s); };
    // A marker rather than an empty string: a refused merge that cleared its output would
    // otherwise go unnoticed.
    const std::string before = "untouched";
    std::string merged = before;
    // ASSERT because the checks below depend on the outcome; it leaves only this function, not the
    // calling test.
    ASSERT_EQ(merge(text(row.user), text(row.system), merged), row.result);
    if (row.result != Result::Merged)
    {
        // "expected" is not looked at for a refused row, which is why those rows leave it empty.
        EXPECT_EQ(merged, before);
        return;
    }
    EXPECT_EQ(merged, text(row.expected));
    std::string again;
    // The merged text now takes the user's place. A text with nothing left to add still reports
    // Merged, not an outcome of its own.
    ASSERT_EQ(merge(merged, text(row.system), again), Result::Merged);
    // Catches values appended twice and blank lines that grow with each pass, as between the keys
    // of adjacent_keys_get_a_blank_line_between.
    EXPECT_EQ(again, merged);
}

// Works on strings alone, so it needs neither RegistryTest nor its directories. A fixture per
// table keeps each set of rows with its own merge function.
class MergeRows : public ::testing::TestWithParam<Row>
{
};

// The versions agree after a merge.
TEST_P(MergeRows, Merge)
{
    ExpectMerge(GetParam(), RegMerge::MergeSystemCopy);
}

// Each row of the table becomes a test of its own. gtest accepts only letters, digits and
// underscores in the names RowName returns, and no duplicates within a suite.
INSTANTIATE_TEST_SUITE_P(Rows, MergeRows, ::testing::ValuesIn(kRows), RowName<Row>);

// Layers (the machine's file over an account's own): no version line is needed or taken, the upper
// text's values win.
const Row kLayerRows[] = {
    {"empty_upper_takes_the_lower_whole", "REGEDIT4\n\n", Shipped("3.0.0"), Shipped("3.0.0"), Result::Merged,
     false},
    {"upper_without_version_keeps_its_values_and_gets_the_version",
     "REGEDIT4\n\n" + kJavaCard + "\"EncKey\"=hex:40,41\n\n",
     Shipped("3.0.0") + kJavaCard + "\"EncKey\"=hex:01,02\n\"Mine\"=\"1\"\n\n",
     "REGEDIT4\n\n" + kProductKey + "\"ProductName\"=\"Morvane\"\n" + Version("3.0.0") +
         "\"ProductBuild\"=\"1\"\n\n" + kJavaCard + "\"EncKey\"=hex:40,41\n\"Mine\"=\"1\"\n\n",
     Result::Merged, false},
    {"upper_version_stays", Shipped("3.0.1"), Shipped("3.0.0", "\"New\"=\"n\"\n"),
     Shipped("3.0.1", "\"New\"=\"n\"\n"), Result::Merged, false},
    {"lower_without_header_adds_nothing", Shipped("3.0.0"), "[HKEY_LOCAL_MACHINE\\P]\n", "",
     Result::SystemUnreadable, false},
};

// Unlike in MergeRows, an upper text without a version is merged. With only JavaCard and EncKey
// 40,41 above, the lower text's product key is placed before JavaCard, version included; EncKey
// keeps 40,41 against the lower 01,02, and "Mine" is added behind it. An upper 3.0.1 stays over a
// lower 3.0.0.
class LayerRows : public ::testing::TestWithParam<Row>
{
};

TEST_P(LayerRows, Merge)
{
    // MergeLayers shares the signature of MergeSystemCopy, so the same checks apply, the untouched
    // output and the repeated merge among them.
    ExpectMerge(GetParam(), RegMerge::MergeLayers);
}

INSTANTIATE_TEST_SUITE_P(Rows, LayerRows, ::testing::ValuesIn(kLayerRows), RowName<Row>);
} // namespace
} // namespace regmerge
} // namespace regtest
