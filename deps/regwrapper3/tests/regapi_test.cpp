// The Win32-style interface: results, lengths, access masks, refusals,
// enumeration and deletion.
#include "RegHelpers.h"
#include "RegTestSupport.h"

#include <cstring>
#include <functional>

namespace regtest
{
namespace
{
// Runs the registry calls against a registry file that each test writes into its own home, and
// checks result codes, reported lengths, buffer contents and, where it matters, the file on disk.
// Tables of rows feed the parameterised tests, which apply one call pattern per table;
// enumeration, deletion, path limits and the typed helpers have tests of their own. A test writes
// its fixture before its first registry call. Where it checks what was stored, it closes its
// handles and calls Discard first, so that the later read comes from the file and not from memory.
const std::string kHdr = "REGEDIT4\n\n";

// A failed open is recorded but does not stop the test, which then goes on with a null handle; the
// key is added to the message to tell which open it was. The caller closes the handle.
HKEY Open(const char* key, DWORD mask = REG_ACCESS_ALL)
{
    HKEY h = nullptr;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, key, mask, &h), ERROR_SUCCESS) << key;
    return h;
}

// Only the pointer type changes and nothing is copied, so the length has to be passed separately
// and must count the zero of a string: "4" goes in with length 2.
const unsigned char* Bytes(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

// ---- QueryValue lengths ----

struct QueryRow
{
    const char* name;
    const char* value;
    int buffer; // bytes offered; -1: no data pointer
    // False passes a null length pointer. That is allowed when no data is asked for either, and
    // refused when a buffer is given, since the call could not know its size.
    bool withLength;
    LONG rc;
    // For a size query or a buffer that is too small this is the size needed, so a caller can
    // allocate and ask again. A missing value leaves the offered size as it was.
    DWORD length; // afterwards
    // The type is reported even when the data is refused, as for a buffer that is too small. Zero
    // means the call left the test's initial value alone.
    DWORD type;
    std::string data; // what the buffer holds afterwards
};

// "abc" counts as 4 bytes with its zero: a buffer of 3 is refused and told 4, a buffer of 4 is
// filled. The dword 0000001a comes back lowest byte first, as 1a 00 00 00, and takes 4 of the 8
// bytes offered.
const QueryRow kQueryRows[] = {
    {"string_size_query", "s", -1, true, 0, 4, REG_SZ, ""},
    {"string_buffer_too_small", "s", 3, true, 8, 4, REG_SZ, ""},
    {"string_exact_buffer", "s", 4, true, 0, 4, REG_SZ, Sz("abc")},
    {"dword_size_query", "d", -1, true, 0, 4, REG_DWORD, ""},
    {"dword_buffer_too_small", "d", 3, true, 8, 4, REG_DWORD, ""},
    {"dword_value", "d", 8, true, 0, 4, REG_DWORD, std::string("\x1a\0\0\0", 4)},
    {"binary_size_query", "b", -1, true, 0, 3, REG_BINARY, ""},
    {"binary_buffer_too_small", "b", 2, true, 8, 3, REG_BINARY, ""},
    {"binary_value", "b", 8, true, 0, 3, REG_BINARY, "\x01\x02\x03"},
    {"existence_query_without_length", "s", -1, false, 0, 0, REG_SZ, ""},
    {"data_without_length", "s", 8, false, 1, 0, REG_SZ, ""},
    {"missing_value", "nope", 8, true, 2, 8, 0, ""},
};

// Each row runs as a test of its own with a fresh home, so no row sees what another one left.
class QueryValueRows : public RegistryTest, public ::testing::WithParamInterface<QueryRow>
{
};

TEST_P(QueryValueRows, LengthAndData)
{
    const QueryRow& row = GetParam();
    WriteUserRegistry(kHdr +
                      "[HKEY_LOCAL_MACHINE\\Q]\n\"s\"=\"abc\"\n\"d\"=dword:0000001a\n\"b\"=hex:01,02,03\n");
    HKEY h = Open("Q", REG_ACCESS_READ);
    // Guard bytes show anything written past what the call may touch.
    std::vector<unsigned char> buffer(row.buffer < 0 ? 0 : row.buffer + 8, 0xEE);
    // The call is told the offered size without the guard bytes: for a row with buffer 3 the
    // vector holds 11 bytes, but length says 3.
    DWORD length = row.buffer < 0 ? 0 : static_cast<DWORD>(row.buffer);
    DWORD type = 0;
    LONG rc = QueryValue(h, row.value, &type, row.buffer < 0 ? nullptr : buffer.data(),
                         row.withLength ? &length : nullptr);
    EXPECT_EQ(rc, row.rc);
    EXPECT_EQ(type, row.type);
    if (row.withLength)
    {
        EXPECT_EQ(length, row.length);
    }
    // Everything past row.data must still be 0xEE, the unused part of the offered buffer included.
    // Rows with empty data thus prove that a refused call copied nothing, not even a part of the
    // value.
    for (size_t i = 0; i < buffer.size(); ++i)
    {
        unsigned char expected = i < row.data.size() ? static_cast<unsigned char>(row.data[i]) : 0xEE;
        EXPECT_EQ(buffer[i], expected) << "byte " << i;
    }
    CloseKey(h);
}

INSTANTIATE_TEST_SUITE_P(Rows, QueryValueRows, ::testing::ValuesIn(kQueryRows), RowName<QueryRow>);

// ---- SetValue: what is written and what is refused ----

struct SetRow
{
    const char* name;
    const char* value;
    DWORD type;
    // Its size is the length handed to SetValue, so whether a string row counts a terminator
    // depends on the row using Sz or not.
    std::string data;
    bool nullData;
    LONG rc;
    std::string readBack; // when rc is 0: the value as QueryValue gives it
};

// A value is one line of text in the file, so line breaks in names or strings and quotes in names
// are refused. Quotes inside a string are accepted and read back. Zeros at the end of a string
// shrink to one ("ab" with three zeros reads back as 3 bytes), a missing one is added, but text
// after a zero is refused. The empty name stands for the default value and takes strings only.
const SetRow kSetRows[] = {
    {"dword_under_empty_name", "", REG_DWORD, std::string("\1\0\0\0", 4), false, 1, ""},
    {"string_under_empty_name_is_default", "", REG_SZ, Sz("dflt"), false, 0, Sz("dflt")},
    {"null_data", "v", REG_SZ, "", true, 1, ""},
    {"zero_length", "v", REG_SZ, "", false, 1, ""},
    {"unknown_type", "v", 2, Sz("x"), false, 1, ""},
    {"dword_of_three_bytes", "v", REG_DWORD, "\1\2\3", false, 1, ""},
    {"binary_under_empty_name", "", REG_BINARY, "\1", false, 1, ""},
    {"value_name_with_cr", "a\rb", REG_SZ, Sz("x"), false, 1, ""},
    {"value_name_with_lf", "a\nb", REG_SZ, Sz("x"), false, 1, ""},
    {"value_name_with_quote", "a\"b", REG_SZ, Sz("x"), false, 1, ""},
    {"string_with_cr", "v", REG_SZ, Sz("x\ry"), false, 1, ""},
    {"string_with_lf", "v", REG_SZ, Sz("x\n[HKEY_LOCAL_MACHINE\\Evil]"), false, 1, ""},
    {"string_with_inner_zero", "v", REG_SZ, std::string("ab\0cd\0", 6), false, 1, ""},
    {"string_with_zero_padding", "v", REG_SZ, std::string("ab\0\0\0", 5), false, 0, Sz("ab")},
    {"string_without_terminator", "v", REG_SZ, "abc", false, 0, Sz("abc")},
    {"string_with_quotes_inside", "v", REG_SZ, Sz("say \"hi\""), false, 0, Sz("say \"hi\"")},
    {"binary_bytes", "v", REG_BINARY, std::string("\0\xff\x10", 3), false, 0, std::string("\0\xff\x10", 3)},
};

class SetValueRows : public RegistryTest, public ::testing::WithParamInterface<SetRow>
{
};

TEST_P(SetValueRows, WrittenOrRefused)
{
    const SetRow& row = GetParam();
    WriteUserRegistry(kHdr + "[HKEY_LOCAL_MACHINE\\S]\n\"keep\"=\"yes\"\n");
    HKEY h = Open("S");
    // The null_data row has empty data, so it passes length 0 along with the null pointer.
    EXPECT_EQ(SetValue(h, row.value, row.type, row.nullData ? nullptr : Bytes(row.data.data()),
                       static_cast<DWORD>(row.data.size())),
              row.rc);
    EXPECT_EQ(CloseKey(h), ERROR_SUCCESS);
    // The checks below are about the file, so the test stops here if the registry could not be
    // dropped cleanly; otherwise they might be answered from memory.
    ASSERT_EQ(Discard(), ERROR_SUCCESS);

    // Whatever happened, the file read back from disk is whole.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "S", "keep").bytes, Sz("yes"));
    // The string_with_lf row carries a complete key line after its line feed. Had it been written
    // as it stands, reading the file back would find a key named Evil.
    HKEY evil = nullptr;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "Evil", REG_ACCESS_READ, &evil), ERROR_FILE_NOT_FOUND);
    Value v = Read(HKEY_LOCAL_MACHINE, "S", row.value);
    if (row.rc == ERROR_SUCCESS)
    {
        EXPECT_EQ(v.rc, ERROR_SUCCESS);
        EXPECT_EQ(v.bytes, row.readBack);
    }
    else
    {
        // A refused call must leave no value behind, not even an empty or shortened one.
        EXPECT_EQ(v.rc, ERROR_FILE_NOT_FOUND);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SetValueRows, ::testing::ValuesIn(kSetRows), RowName<SetRow>);

// ---- CreateKey refusals ----

struct SubKeyRow
{
    const char* name;
    const char* subKey;
};

// Brackets and line breaks would damage the "[...]" line that holds a key's path. Empty components
// are refused in the middle and at the end; a single backslash in front is accepted, as
// CreateKeyUnderImpliedParentsAndReopen shows.
const SubKeyRow kRefusedSubKeys[] = {
    {"open_bracket", "a[b"}, {"close_bracket", "a]b"},      {"carriage_return", "a\rb"},
    {"line_feed", "a\n[b"},  {"empty_component", "a\\\\b"}, {"trailing_backslash", "a\\"},
};

class RefusedSubKeys : public RegistryTest, public ::testing::WithParamInterface<SubKeyRow>
{
};

TEST_P(RefusedSubKeys, CreateKeyGivesBadCall)
{
    WriteUserRegistry(kHdr + "[HKEY_LOCAL_MACHINE\\S]\n\"keep\"=\"yes\"\n");
    HKEY h = nullptr;
    EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, GetParam().subKey, REG_ACCESS_ALL, &h, nullptr),
              ERROR_INVALID_FUNCTION);
    // A refusal leaves the caller's handle null, so there is nothing to close.
    EXPECT_EQ(h, nullptr);
    // Make sure the registry is written, then read it back.
    EXPECT_EQ(WriteString(HKEY_LOCAL_MACHINE, "S", "more", "1"), ERROR_SUCCESS);
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "S", "keep").bytes, Sz("yes"));
    // Comparing the whole file shows that no trace of the refused key was written. The fixture's
    // LF line ends come back as CR LF, and a blank line follows the key's last value.
    EXPECT_EQ(ReadFile(UserFile()),
              Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\S]\n\"keep\"=\"yes\"\n\"more\"=\"1\"\n\n"));
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedSubKeys, ::testing::ValuesIn(kRefusedSubKeys), RowName<SubKeyRow>);

// ---- Handles and access masks ----

struct HandleRow
{
    const char* name;
    DWORD mask; // of the handle the call gets
    // Gets the handle opened with the row's mask. Rows about predefined or closed handles ignore
    // it and bring their own; none may close it, because the test does.
    std::function<LONG(HKEY)> call;
    LONG rc;
};

LONG SetOne(HKEY h)
{
    // Length 2 counts the "x" and its zero.
    return SetValue(h, "v", REG_SZ, Bytes("x"), 2);
}

LONG QueryOne(HKEY h)
{
    DWORD length = 0;
    // A size query without a data pointer is enough to show whether the handle may read, and needs
    // no buffer.
    return QueryValue(h, "v", nullptr, nullptr, &length);
}

// Returns a handle that has just been closed, so its value was valid once but must no longer be
// accepted. A caller may only pass it to a registry call that is expected to refuse it.
HKEY Stale()
{
    HKEY h = nullptr;
    OpenKey(HKEY_LOCAL_MACHINE, "H", REG_ACCESS_ALL, &h);
    CloseKey(h);
    return h;
}

// The results fall into groups: 5 when the handle's mask lacks the access the call needs, 6 when
// the handle itself is not usable, 1 when a required pointer is null. Predefined roots are not
// opened and so have no mask to limit them.
const HandleRow kHandleRows[] = {
    {"read_handle_cannot_set", REG_ACCESS_READ, SetOne, 5},
    {"read_handle_cannot_delete_value", REG_ACCESS_READ, [](HKEY h) { return DeleteValue(h, "v"); }, 5},
    {"read_handle_cannot_create_sub_key", REG_ACCESS_READ,
     [](HKEY h)
     {
         HKEY c = nullptr;
         return CreateKey(h, "new", REG_ACCESS_ALL, &c, nullptr);
     },
     5},
    {"read_handle_opens_existing_sub_key", REG_ACCESS_READ,
     [](HKEY h)
     {
         HKEY c = nullptr;
         DWORD disposition = 0;
         // CreateKey needs write access on the parent only when it would create something: "child"
         // is in the fixture, so a read handle is enough, while "new" in the row before is
         // refused.
         LONG rc = CreateKey(h, "child", REG_ACCESS_READ, &c, &disposition);
         CloseKey(c);
         // Folds the disposition into the result: a success that created the key instead of
         // opening it turns into -1 and fails the row.
         return rc == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY ? rc : -1;
     },
     0},
    {"read_handle_cannot_delete_sub_key", REG_ACCESS_READ, [](HKEY h) { return DeleteKey(h, "child", 0); },
     5},
    {"write_handle_cannot_query", REG_ACCESS_WRITE, QueryOne, 5},
    {"write_handle_cannot_enumerate_keys", REG_ACCESS_WRITE,
     [](HKEY h)
     {
         char name[32];
         DWORD length = sizeof name;
         return EnumKey(h, 0, name, &length);
     },
     5},
    {"write_handle_cannot_enumerate_values", REG_ACCESS_WRITE,
     [](HKEY h)
     {
         char name[32];
         DWORD length = sizeof name;
         return EnumValue(h, 0, name, &length);
     },
     5},
    {"write_handle_sets", REG_ACCESS_WRITE, SetOne, 0},
    {"unused_predefined_handle", REG_ACCESS_ALL,
     [](HKEY) { return QueryOne(DUNVALE_PREDEFINED_HKEY(0x80000003u)); }, 6},
    {"unused_predefined_handle_as_parent", REG_ACCESS_ALL,
     [](HKEY)
     {
         HKEY c = nullptr;
         return OpenKey(DUNVALE_PREDEFINED_HKEY(0x800000FFu), "H", REG_ACCESS_READ, &c);
     },
     6},
    {"closed_handle_query", REG_ACCESS_ALL, [](HKEY) { return QueryOne(Stale()); }, 6},
    {"closed_handle_close", REG_ACCESS_ALL, [](HKEY) { return CloseKey(Stale()); }, 6},
    {"open_without_out_pointer", REG_ACCESS_ALL,
     [](HKEY h) { return OpenKey(h, "child", REG_ACCESS_READ, nullptr); }, 1},
    {"create_without_out_pointer", REG_ACCESS_ALL,
     [](HKEY h) { return CreateKey(h, "new", REG_ACCESS_ALL, nullptr, nullptr); }, 1},
    {"query_without_name", REG_ACCESS_ALL,
     [](HKEY h)
     {
         DWORD length = 0;
         // A null name is refused and not taken for the default value, which is asked for with an
         // empty name.
         return QueryValue(h, nullptr, nullptr, nullptr, &length);
     },
     1},
    {"predefined_root_passes_every_mask", REG_ACCESS_ALL, [](HKEY) { return SetOne(HKEY_CURRENT_USER); }, 0},
};

class HandleRows : public RegistryTest, public ::testing::WithParamInterface<HandleRow>
{
};

TEST_P(HandleRows, Result)
{
    WriteUserRegistry(kHdr + "[HKEY_LOCAL_MACHINE\\H]\n\"v\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\H\\child]\n");
    HKEY h = Open("H", GetParam().mask);
    EXPECT_EQ(GetParam().call(h), GetParam().rc);
    // Whatever the row did, refused or not, the handle it was given must still be valid and close
    // normally.
    EXPECT_EQ(CloseKey(h), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Rows, HandleRows, ::testing::ValuesIn(kHandleRows), RowName<HandleRow>);

// ---- Enumeration ----

// Keys in file order; "E-x" sorts between "E" and "E\a" and must not end the
// sub keys of "E"; "E\c" exists only through "E\c\d".
const std::string kTree = kHdr + "[HKEY_LOCAL_MACHINE\\E]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\E-x]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\E-x\\q]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\E\\a]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\E\\a\\deep]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\E\\b]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\E\\c\\d]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\F]\n";

// Collects names until the first call that fails and hands that result back in end, so the caller
// can tell a normal end of the list from an error.
std::vector<std::string> SubKeys(HKEY h, LONG& end)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i)
    {
        char name[64];
        // Must be set again in each round, because EnumKey replaces the capacity with the name's
        // length. After "a" it would be 1, too small even for another name of one letter.
        DWORD length = sizeof name;
        end = EnumKey(h, i, name, &length);
        if (end != ERROR_SUCCESS)
            return names;
        EXPECT_EQ(length, strlen(name));
        names.push_back(name);
    }
}

TEST_F(RegistryTest, EnumKeyListsDirectSubKeysInFileOrder)
{
    WriteUserRegistry(kTree);
    LONG end = 0;
    HKEY e = Open("E", REG_ACCESS_READ);
    // "deep" lies two levels down and is left out, while "c" is listed although it has no key line
    // of its own.
    EXPECT_EQ(SubKeys(e, end), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(end, ERROR_NO_MORE_ITEMS);
    CloseKey(e);
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, end), (std::vector<std::string>{"E", "E-x", "F"}));
    EXPECT_EQ(end, ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, EnumKeyBufferRules)
{
    WriteUserRegistry(kTree);
    HKEY e = Open("E", REG_ACCESS_READ);
    char name[8] = "zzzzzzz";
    DWORD length = 1; // "a" needs room for its zero too
    EXPECT_EQ(EnumKey(e, 0, name, &length), ERROR_MORE_DATA);
    length = 2;
    EXPECT_EQ(EnumKey(e, 0, name, &length), ERROR_SUCCESS);
    // On the way in the length is a capacity that includes the zero, here 2; on the way out it is
    // the name's length without it, here 1.
    EXPECT_EQ(length, 1u);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(EnumKey(e, 0, nullptr, &length), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(EnumKey(e, 0, name, nullptr), ERROR_INVALID_FUNCTION);
    CloseKey(e);
}

// Works like SubKeys, including the length set anew in each round, and keeps the type next to each
// name. The default value appears with an empty name.
std::vector<std::pair<std::string, DWORD>> Values(HKEY h, LONG& end)
{
    std::vector<std::pair<std::string, DWORD>> values;
    for (DWORD i = 0;; ++i)
    {
        char name[64];
        DWORD length = sizeof name;
        DWORD type = 0;
        end = EnumValue(h, i, name, &length, &type);
        if (end != ERROR_SUCCESS)
            return values;
        EXPECT_EQ(length, strlen(name));
        values.emplace_back(name, type);
    }
}

TEST_F(RegistryTest, EnumValueFollowsTheKeyAndEnds)
{
    // The note line and the hex(2) line sit between real values to show that neither is listed nor
    // takes up an index: four values are expected from six lines.
    WriteUserRegistry(kHdr + "[HKEY_LOCAL_MACHINE\\V]\n@=\"d\"\n\"one\"=\"1\"\n; note\n\"E\"=hex(2):00\n"
                             "\"two\"=dword:00000002\n\"three\"=hex:03\n");
    HKEY h = Open("V");
    LONG end = 0;
    typedef std::vector<std::pair<std::string, DWORD>> List;
    EXPECT_EQ(Values(h, end),
              (List{{"", REG_SZ}, {"one", REG_SZ}, {"two", REG_DWORD}, {"three", REG_BINARY}}));
    EXPECT_EQ(end, ERROR_NO_MORE_ITEMS);

    // Removed values leave the list, new ones come last, rewritten ones stay put.
    EXPECT_EQ(DeleteValue(h, "one"), ERROR_SUCCESS);
    EXPECT_EQ(SetValue(h, "four", REG_SZ, Bytes("4"), 2), ERROR_SUCCESS);
    // Names match without regard to case, so this replaces "two" where it stands. The entry takes
    // over the new spelling and the new type, string instead of dword.
    EXPECT_EQ(SetValue(h, "TWO", REG_SZ, Bytes("2"), 2), ERROR_SUCCESS);
    EXPECT_EQ(Values(h, end), (List{{"", REG_SZ}, {"TWO", REG_SZ}, {"three", REG_BINARY}, {"four", REG_SZ}}));
    EXPECT_EQ(end, ERROR_NO_MORE_ITEMS);

    char name[4];
    DWORD length = 4; // "four" needs 5
    // After the removal and the addition "four" is at index 3. Its zero counts against the buffer,
    // so 4 bytes do not hold it.
    EXPECT_EQ(EnumValue(h, 3, name, &length), ERROR_MORE_DATA);
    CloseKey(h);

    // The order survives a write-back and a fresh read.
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    h = Open("V");
    EXPECT_EQ(Values(h, end), (List{{"", REG_SZ}, {"TWO", REG_SZ}, {"three", REG_BINARY}, {"four", REG_SZ}}));
    CloseKey(h);
}

// ---- Deletion ----

TEST_F(RegistryTest, DeleteKeyWithSubKeyNeedsTheTree)
{
    WriteUserRegistry(kHdr +
                      "[HKEY_LOCAL_MACHINE\\D]\n\"v\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\D\\sub]\n\"w\"=\"2\"\n\n"
                      "[HKEY_LOCAL_MACHINE\\Keep]\n");
    // The refused deletion must leave both keys alone, as the tree deletion two lines down still
    // has to find them.
    EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "D", 0), ERROR_KEY_HAS_CHILDREN);
    EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "Missing", 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteKeyTree(HKEY_LOCAL_MACHINE, "D", REG_ACCESS_ALL), ERROR_SUCCESS);
    HKEY h = nullptr;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "D", REG_ACCESS_READ, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "D\\sub", REG_ACCESS_READ, &h), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Discard(), ERROR_SUCCESS);
    // Both key lines and their values are gone from the file, and the neighbour "Keep" is
    // untouched.
    EXPECT_EQ(ReadFile(UserFile()), Crlf(kHdr + "[HKEY_LOCAL_MACHINE\\Keep]\n\n"));
}

TEST_F(RegistryTest, DeleteKeyTreeReachesKeysBelowImpliedOnes)
{
    // Neither T nor T\x has a line of its own. A deletion that looked only at written keys
    // directly below T would miss T\x\y, and T would still exist by implication.
    WriteUserRegistry(kHdr + "[HKEY_LOCAL_MACHINE\\T\\x\\y]\n\n[HKEY_LOCAL_MACHINE\\T\\z]\n");
    EXPECT_EQ(DeleteKeyTree(HKEY_LOCAL_MACHINE, "T", REG_ACCESS_ALL), ERROR_SUCCESS);
    HKEY h = nullptr;
    EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "T", REG_ACCESS_READ, &h), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeleteKeyTreeWithReadMaskDeletesNothing)
{
    WriteUserRegistry(kHdr + "[HKEY_LOCAL_MACHINE\\D]\n\n[HKEY_LOCAL_MACHINE\\D\\sub]\n");
    // The sub key stays, so the result is the one DeleteKey gives for a key that still has
    // children, not a refusal of access.
    EXPECT_EQ(DeleteKeyTree(HKEY_LOCAL_MACHINE, "D", REG_ACCESS_READ), ERROR_KEY_HAS_CHILDREN);
    HKEY h = Open("D", REG_ACCESS_READ);
    LONG end = 0;
    EXPECT_EQ(SubKeys(h, end), std::vector<std::string>{"sub"});
    CloseKey(h);
}

TEST_F(RegistryTest, CreateKeyUnderImpliedParentsAndReopen)
{
    WriteUserRegistry(kHdr);
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, "Software\\Dunvale\\Morvane\\2.0\\Cache\\Tokens\\0042",
                        REG_ACCESS_ALL, &h, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    CloseKey(h);
    // The same path in lower case and with a leading backslash must reach the key just created; a
    // second key would show as a created disposition.
    ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, "\\software\\dunvale\\morvane\\2.0\\cache\\tokens\\0042",
                        REG_ACCESS_ALL, &h, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    CloseKey(h);
    // The parents exist by implication and list their one child.
    h = nullptr;
    ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Dunvale\\Morvane\\2.0\\Cache", REG_ACCESS_READ, &h),
              ERROR_SUCCESS);
    LONG end = 0;
    EXPECT_EQ(SubKeys(h, end), std::vector<std::string>{"Tokens"});
    CloseKey(h);
}

TEST_F(RegistryTest, OpenKeyRelativeToHandleAndEmptySubKey)
{
    WriteUserRegistry(kHdr +
                      "[HKEY_LOCAL_MACHINE\\R]\n\"v\"=\"r\"\n\n[HKEY_LOCAL_MACHINE\\R\\S]\n\"v\"=\"s\"\n");
    HKEY r = Open("R", REG_ACCESS_READ);
    HKEY s = nullptr, again = nullptr;
    ASSERT_EQ(OpenKey(r, "S", REG_ACCESS_READ, &s), ERROR_SUCCESS);
    // An empty sub key gives a second handle to the same key, which has to be closed separately
    // from the first.
    ASSERT_EQ(OpenKey(r, "", REG_ACCESS_READ, &again), ERROR_SUCCESS);
    unsigned char data[4];
    DWORD length = sizeof data;
    EXPECT_EQ(QueryValue(s, "v", nullptr, data, &length), ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "s");
    // The call before has set length to 2, the size of "s" with its zero, so the buffer's full
    // size is restored.
    length = sizeof data;
    EXPECT_EQ(QueryValue(again, "v", nullptr, data, &length), ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "r");
    CloseKey(again);
    CloseKey(s);
    CloseKey(r);
}

TEST_F(RegistryTest, PathsLongerThanTheLimitAreRefused)
{
    WriteUserRegistry(kHdr);
    // The limit counts the root's name and its backslash, 19 characters together. 240 letters make
    // a path of 259, which is accepted; one more makes 260 and is refused.
    std::string sub(259 - strlen("HKEY_LOCAL_MACHINE\\"), 'k');
    HKEY h = nullptr;
    EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, sub.c_str(), REG_ACCESS_ALL, &h, nullptr), ERROR_SUCCESS);
    CloseKey(h);
    sub += 'k';
    EXPECT_EQ(CreateKey(HKEY_LOCAL_MACHINE, sub.c_str(), REG_ACCESS_ALL, &h, nullptr),
              ERROR_INVALID_FUNCTION);
}

// ---- Typed helpers over a byte string shaped like CBinString ----

class TestBytes
{
  public:
    TestBytes() = default;
    // Takes an explicit length, so zeros inside the data are kept; the bytes are copied and do not
    // depend on the source buffer.
    TestBytes(const unsigned char* p, size_t n) : m_bytes(reinterpret_cast<const char*>(p), n) {}
    explicit TestBytes(const std::string& s) : m_bytes(s) {}
    size_t Length() const { return m_bytes.size(); }
    // The pointer belongs to this object and stays valid only until its bytes change or it is
    // destroyed.
    operator const unsigned char*() const { return reinterpret_cast<const unsigned char*>(m_bytes.data()); }
    const std::string& Str() const { return m_bytes; }

  private:
    std::string m_bytes;
};

TEST_F(RegistryTest, TypedHelpersCheckTheType)
{
    WriteUserRegistry(kHdr);
    HKEY h = nullptr;
    ASSERT_EQ(CreateKey(HKEY_LOCAL_MACHINE, "Typed", REG_ACCESS_ALL, &h, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(RegSetString(h, "s", TestBytes("Jos\xc3\xa9")));
    EXPECT_TRUE(RegSetString(h, "c", Bytes("plain")));
    EXPECT_TRUE(RegSetBinary(h, "b", TestBytes(std::string("\0\1\2", 3))));
    // Binary data of no length is refused, in line with the zero_length row of SetValue.
    EXPECT_FALSE(RegSetBinary(h, "empty", TestBytes()));
    EXPECT_TRUE(RegSetInteger(h, "i", 0xDEADBEEFu));

    TestBytes text, bin;
    unsigned number = 0;
    EXPECT_TRUE(RegQueryString(h, "s", text));
    // The terminator stored with a string is not part of what the helper returns, or the
    // comparison would fail by one byte.
    EXPECT_EQ(text.Str(), "Jos\xc3\xa9");
    EXPECT_TRUE(RegQueryString(h, "c", text));
    EXPECT_EQ(text.Str(), "plain");
    EXPECT_TRUE(RegQueryBinary(h, "b", bin));
    EXPECT_EQ(bin.Str(), std::string("\0\1\2", 3));
    EXPECT_TRUE(RegQueryInteger(h, "i", number));
    EXPECT_EQ(number, 0xDEADBEEFu);

    // Each helper returns false for a value of another type instead of converting its bytes, and
    // for a missing value as well.
    EXPECT_FALSE(RegQueryString(h, "i", text));
    EXPECT_FALSE(RegQueryBinary(h, "s", bin));
    EXPECT_FALSE(RegQueryInteger(h, "b", number));
    EXPECT_FALSE(RegQueryInteger(h, "missing", number));
    CloseKey(h);
}
} // namespace
} // namespace regtest
