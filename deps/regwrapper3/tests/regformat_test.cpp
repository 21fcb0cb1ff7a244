// Reading REGEDIT4 text and writing it back.
#include "RegTestSupport.h"

#include <functional>

namespace regtest
{
// Own names (kHdr, Open): this file shares a translation unit with others in unity builds.
namespace regformat
{
namespace
{
// Pins down how registry text is parsed and what is written after a change, down to the single
// byte. A reading row puts a file in place, opens a key and queries a value, once with each kind
// of line end. A writing row puts a file in place, runs its change through the registry calls,
// then calls Discard so that the result is on disk and can be compared as a whole.
const std::string kHdr = "REGEDIT4\n\n";

struct ReadRow
{
    const char* name;
    std::string file; // LF line ends; every row also runs with CR LF
    const char* key;
    const char* value; // null: only the key is opened
    // The result of opening the key when value is null, otherwise of the query. The type and bytes
    // below are compared only when this is 0.
    LONG rc;
    DWORD type;
    std::string bytes;
};

// A string runs to the last quote on its line, so "a"b" gives a"b. Keys are looked up in sorted
// order: with B before A in the file, the search for A stops at B and gives 2. Damage counts only
// once it is reached: a broken line for B does not disturb A, but a search for C runs into it and
// gives 1015. Unreadable data of a value gives 1 for that value, and a wrong or absent header
// gives 1017 for the whole file. A hex(2) line is passed over, so a later plain value of the same
// name is found.
const ReadRow kReadRows[] = {
    {"string", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"Name\"=\"abc\"\n", "A", "Name", 0, REG_SZ, Sz("abc")},
    {"quote_inside_string", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"Name\"=\"a\"b\"\n", "A", "Name", 0, REG_SZ,
     Sz("a\"b")},
    {"string_without_closing_quote", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"Name\"=\"abc\n", "A", "Name", 1, 0,
     ""},
    {"eight_bit_string", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"L\"=\"Jos\xc3\xa9 \xff\"\n", "A", "L", 0, REG_SZ,
     Sz("Jos\xc3\xa9 \xff")},
    {"dword", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"D\"=dword:0000001A\n", "A", "D", 0, REG_DWORD,
     std::string("\x1a\0\0\0", 4)},
    {"dword_with_trailing_text", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"D\"=dword:1A x\n", "A", "D", 1, 0, ""},
    {"hex_continued_with_backslash", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"B\"=hex:01,02,\\\n  03\n", "A", "B",
     0, REG_BINARY, "\x01\x02\x03"},
    {"hex_upper_and_lower_digits", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"B\"=hex:AB,cd\n", "A", "B", 0,
     REG_BINARY, "\xab\xcd"},
    {"hex_with_a_non_digit", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"B\"=hex:0g\n", "A", "B", 1, 0, ""},
    {"typed_hex_is_not_a_value", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"E\"=hex(2):41,00\n", "A", "E", 2, 0, ""},
    {"typed_hex_is_skipped", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"E\"=hex(2):41,00\n\"E\"=\"s\"\n", "A", "E", 0,
     REG_SZ, Sz("s")},
    {"default_value", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n@=\"dflt\"\n\"n\"=\"x\"\n", "A", "", 0, REG_SZ,
     Sz("dflt")},
    {"names_ignore_case", kHdr + "[hkey_local_machine\\software\\Mixed]\n\"NaMe\"=\"x\"\n", "SOFTWARE\\MIXED",
     "name", 0, REG_SZ, Sz("x")},
    {"name_prefix_is_no_match", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"Nam\"=\"x\"\n", "A", "Name", 2, 0, ""},
    {"blank_lines_inside_key", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\n\"v\"=\"1\"\n\n\n\"w\"=\"2\"\n", "A", "w",
     0, REG_SZ, Sz("2")},
    {"text_after_key_line_ignored", kHdr + "[HKEY_LOCAL_MACHINE\\A] ; note\n\"v\"=\"1\"\n", "A", "v", 0,
     REG_SZ, Sz("1")},
    {"out_of_order_key_not_found",
     kHdr + "[HKEY_LOCAL_MACHINE\\B]\n\"v\"=\"b\"\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\"\n", "A", nullptr, 2,
     0, ""},
    {"out_of_order_first_key_found",
     kHdr + "[HKEY_LOCAL_MACHINE\\B]\n\"v\"=\"b\"\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\"\n", "B", "v", 0,
     REG_SZ, Sz("b")},
    {"parent_implied_by_deeper_key", kHdr + "[HKEY_LOCAL_MACHINE\\P\\C]\n\"v\"=\"1\"\n", "P", nullptr, 0, 0,
     ""},
    {"header_only", "REGEDIT4\n", "A", nullptr, 2, 0, ""},
    {"empty_file", "", "A", nullptr, 1017, 0, ""},
    {"other_header", "REGEDIT5\n\n[HKEY_LOCAL_MACHINE\\A]\n", "A", nullptr, 1017, 0, ""},
    {"broken_key_line_after_wanted_key",
     kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\"\n\n[HKEY_LOCAL_MACHINE\\B\n", "A", "v", 0, REG_SZ, Sz("a")},
    {"broken_key_line_reached", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\n[HKEY_LOCAL_MACHINE\\B\n", "C", nullptr,
     1015, 0, ""},
    {"at_sign_without_equals", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n@x\n\"v\"=\"1\"\n", "A", "v", 1015, 0, ""},
    {"unclosed_quoted_name", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"v=\"1\n", "A", "v", 1015, 0, ""},
    {"name_without_equals", kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"w\" \"1\"\n\"v\"=\"1\"\n", "A", "v", 1015, 0,
     ""},
};

// Pairs each row with a flag for the line ends, so the fixture is built twice from one LF text.
class RegistryRead : public RegistryTest, public ::testing::WithParamInterface<std::tuple<ReadRow, bool>>
{
};

TEST_P(RegistryRead, Fixture)
{
    const auto& [row, crlf] = GetParam();
    WriteUserRegistry(crlf ? Crlf(row.file) : row.file);
    HKEY h = nullptr;
    LONG rc = OpenKey(HKEY_LOCAL_MACHINE, row.key, REG_ACCESS_READ, &h);
    if (!row.value)
    {
        EXPECT_EQ(rc, row.rc);
        if (rc == ERROR_SUCCESS)
        {
            EXPECT_EQ(CloseKey(h), ERROR_SUCCESS);
        }
        return;
    }
    // Rows with a value expect the key to open even when a line below it is damaged: the error has
    // to come from the query, not from here.
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // Read opens the key again by itself, so this handle has done its work.
    CloseKey(h);
    Value v = Read(HKEY_LOCAL_MACHINE, row.key, row.value);
    EXPECT_EQ(v.rc, row.rc);
    if (row.rc == ERROR_SUCCESS)
    {
        EXPECT_EQ(v.type, row.type);
        EXPECT_EQ(v.bytes, row.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RegistryRead,
                         ::testing::Combine(::testing::ValuesIn(kReadRows), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<RegistryRead::ParamType>& info) {
                             // The parameter is a tuple without a name member, so RowName does not
                             // fit. The suffix keeps the two runs of a row apart, as in "dword_lf"
                             // and "dword_crlf".
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_crlf" : "_lf");
                         });

// Opens root\key for reading and writing; the test fails when it cannot.
HKEY Open(const char* key)
{
    HKEY h = nullptr;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, key, REG_ACCESS_ALL, &h), ERROR_SUCCESS) << key;
    return h;
}

LONG SetDword(HKEY h, const char* name, uint32_t value)
{
    // Passes the number's bytes as they lie in memory; on a little-endian machine 0x1A goes in as
    // 1a 00 00 00, the order the reading rows expect.
    return SetValue(h, name, REG_DWORD, reinterpret_cast<const unsigned char*>(&value), 4);
}

LONG SetString(HKEY h, const char* name, const std::string& text)
{
    // The added 1 covers the zero that c_str() guarantees behind the text.
    return SetValue(h, name, REG_SZ, reinterpret_cast<const unsigned char*>(text.c_str()),
                    static_cast<DWORD>(text.size() + 1));
}

struct WriteRow
{
    const char* name;
    std::string file;
    // Runs between writing the file and Discard. It has to close each handle it opens, so that no
    // open key is left when the registry is dropped.
    std::function<void()> change;
    std::string expected;
};

// Long enough that the file shrinks by some 300 bytes once the value is deleted, so leftovers of
// the old text would show. It has to stand before kWriteRows, which uses it while the file's
// globals are initialised in order.
const std::string kLong(300, 'x');

const WriteRow kWriteRows[] = {
    {"default_value_kept_after_named_read", Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n@=\"d\"\n\"n\"=\"x\"\n\n"),
     []
     {
         // Looks past the default value to "n" before anything changes; the default must still be
         // in the file after the write.
         EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "K", "n").bytes, Sz("x"));
         HKEY h = Open("K");
         EXPECT_EQ(SetDword(h, "m", 1), ERROR_SUCCESS);
         CloseKey(h);
     },
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n@=\"d\"\n\"n\"=\"x\"\n\"m\"=dword:00000001\n\n")},
    {"shorter_registry_leaves_no_remains",
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\"long\"=\"" + kLong + "\"\n\"s\"=\"x\"\n\n"),
     []
     {
         HKEY h = Open("K");
         EXPECT_EQ(DeleteValue(h, "long"), ERROR_SUCCESS);
         CloseKey(h);
     },
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\"s\"=\"x\"\n\n")},
    {"typed_hex_line_written_back", Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\"E\"=hex(2):41,00,42,00\n\n"),
     []
     {
         HKEY h = Open("K");
         // The hex(2) line does not count as a value, so nothing is replaced: "E" is added as a
         // new line and the old line stays before it.
         EXPECT_EQ(SetString(h, "E", "plain"), ERROR_SUCCESS);
         CloseKey(h);
     },
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\"E\"=hex(2):41,00,42,00\n\"E\"=\"plain\"\n\n")},
    {"unparsed_rest_written_unchanged",
     kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"1\"\n\n\n[HKEY_LOCAL_MACHINE\\B]\n\"b\"=\"2\"\n[broken\n",
     []
     {
         HKEY h = Open("A");
         // Key A is written anew with CR LF and one blank line after it, where the fixture had
         // two. From B on the text is carried over as it was, with its LF ends and the broken
         // line. The number also shows that hex digits are written in lower case.
         EXPECT_EQ(SetDword(h, "x", 0xABCDEF01u), ERROR_SUCCESS);
         CloseKey(h);
     },
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"1\"\n\"x\"=dword:abcdef01\n\n") +
         "[HKEY_LOCAL_MACHINE\\B]\n\"b\"=\"2\"\n[broken\n"},
    {"value_line_formats", Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\n"),
     []
     {
         HKEY h = Open("K");
         const unsigned char bin[] = {0x01, 0xab, 0xff};
         EXPECT_EQ(SetString(h, "s", "text"), ERROR_SUCCESS);
         EXPECT_EQ(SetDword(h, "d", 0x1A), ERROR_SUCCESS);
         EXPECT_EQ(SetValue(h, "b", REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
         // An empty name is written as "@=". It stays behind the values set before it and is not
         // moved to the front.
         EXPECT_EQ(SetString(h, "", "dflt"), ERROR_SUCCESS);
         CloseKey(h);
     },
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\"s\"=\"text\"\n\"d\"=dword:0000001a\n\"b\"=hex:01,ab,ff\n@="
                 "\"dflt\"\n\n")},
    {"strings_are_eight_bit_clean", Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\n"),
     []
     {
         HKEY h = Open("K");
         EXPECT_EQ(SetString(h, "label", "Jos\xc3\xa9 \x80\xff"), ERROR_SUCCESS);
         CloseKey(h);
     },
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\"label\"=\"Jos\xc3\xa9 \x80\xff\"\n\n")},
    {"new_key_takes_its_place_in_order",
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\n[HKEY_LOCAL_MACHINE\\C]\n\"c\"=\"3\"\n\n"),
     []
     {
         HKEY h = nullptr;
         DWORD disposition = 0;
         // B is created last but must be written between A and C, because a key out of order would
         // not be found on the next read.
         EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "B", REG_ACCESS_ALL, &h, &disposition), ERROR_SUCCESS);
         EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
         CloseKey(h);
     },
     Crlf(kHdr +
          "[HKEY_LOCAL_MACHINE\\A]\n\n[HKEY_LOCAL_MACHINE\\B]\n\n[HKEY_LOCAL_MACHINE\\C]\n\"c\"=\"3\"\n\n")},
    {"value_rewritten_in_place_with_new_type",
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"s\"\n\"w\"=\"t\"\n\n"),
     []
     {
         HKEY h = Open("K");
         // "V" matches "v", so the line is replaced in its place before "w", with the new spelling
         // and type.
         EXPECT_EQ(SetDword(h, "V", 7), ERROR_SUCCESS);
         CloseKey(h);
     },
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000007\n\"w\"=\"t\"\n\n")},
    {"deleted_key_held_open_not_written",
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\B]\n\n"),
     []
     {
         HKEY h = Open("A");
         EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "A", 0), ERROR_SUCCESS);
         // The handle keeps working until it is closed.
         EXPECT_EQ(SetString(h, "late", "x"), ERROR_SUCCESS);
         HKEY again = nullptr;
         // The key can no longer be found by name although a handle to it is still open, and
         // closing that handle must not bring it or the late value back into the file.
         EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "A", REG_ACCESS_READ, &again), ERROR_FILE_NOT_FOUND);
         EXPECT_EQ(CloseKey(h), ERROR_SUCCESS);
     },
     Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\B]\n\n")},
};

class RegistryWrite : public RegistryTest, public ::testing::WithParamInterface<WriteRow>
{
};

TEST_P(RegistryWrite, WrittenText)
{
    WriteUserRegistry(GetParam().file);
    GetParam().change();
    // The comparison below reads the disk, so it makes sense only once the changes have been
    // written without error.
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(UserFile()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RegistryWrite, ::testing::ValuesIn(kWriteRows), RowName<WriteRow>);

TEST_F(RegistryTest, UnchangedRegistryIsNotWritten)
{
    // LF line ends and no blank line at the end: a write would change both, so finding the same
    // bytes afterwards proves that reading alone wrote nothing.
    const std::string lf = kHdr + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n";
    WriteUserRegistry(lf);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "A", "v").bytes, Sz("1"));
    EXPECT_EQ(Discard(), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(UserFile()), lf);
}
} // namespace
} // namespace regformat
} // namespace regtest
