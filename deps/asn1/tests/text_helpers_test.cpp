/*
 * Runs the text helpers over small tables of inputs and expected results. Escaping, searching for
 * an unescaped character and splitting are checked as plain string functions, with escape and
 * unescape also run as a pair. The conversions are checked at the edges of 7-bit text, where bytes
 * from 0x80 are cut down, sign-extended or refused. Results that come back as C strings are held
 * by CText, which releases them with free.
 */
#include "TextHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace dunvale;

namespace
{

TEST(TextHelpers, EscapeAndUnescape)
{
    const struct
    {
        tstring in;
        tstring escaped;
    } cases[] = {{"a=b", "a\\=b"}, {"\"q\"", "\\\"q\\\""}, {"plain", "plain"}, {"", ""}, {"a\\b", "a\\b"}};
    for (const auto& c : cases)
        EXPECT_EQ(escape(c.in), c.escaped) << c.in;
    // Inputs with a backslash are left out: escape does not double it, so unescape could not
    // restore it.
    for (const auto& c : cases)
        if (c.in.find('\\') == tstring::npos)
        {
            EXPECT_EQ(unescape(escape(c.in)), c.in) << c.in;
        }

    // A trailing backslash with nothing after it is dropped.
    EXPECT_EQ(unescape("a\\=b\\"), "a=b");
    EXPECT_EQ(unescape("\\\\x"), "\\x");
}

TEST(TextHelpers, FindFirstNonEscaped)
{
    // In a\=b=c the first = is escaped, so the answer is index 4. In \\= the first backslash
    // escapes the second, leaving the = at 2 free.
    const struct
    {
        tstring s;
        size_t expected;
    } cases[] = {{"a\\=b=c", 4}, {"=x", 0}, {"a\\=", tstring::npos}, {"\\\\=", 2}, {"", tstring::npos}};
    for (const auto& c : cases)
        EXPECT_EQ(find_first_non_escaped_of(c.s, '='), c.expected) << c.s;
}

TEST(TextHelpers, TokeniseDropsEmptyTokens)
{
    const struct
    {
        tstring s;
        tstring delims;
        std::vector<tstring> tokens;
    } cases[] = {
        {",a,,b,", ",", {"a", "b"}}, {"a b;c", " ;", {"a", "b", "c"}}, {"", ",", {}}, {",,,", ",", {}},
        {"one", ",", {"one"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Tokenise(c.s, c.delims), c.tokens) << c.s;
}

TEST(TextHelpers, WideAndCaseConversions)
{
    // Narrowing keeps the low byte: 0x141 becomes 0x41, the letter A.
    EXPECT_EQ(wtostring(L"A\x141"), "A\x41");
    EXPECT_EQ(wtotstring(L"xy"), "xy");
    const std::wstring wide = ttowstring("a\xE9");
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0], L'a');
    EXPECT_EQ(static_cast<long>(wide[1]), -23L) << "bytes from 0x80 widen as signed chars";
    EXPECT_EQ(ttolower("AbC-\xC9"), "abc-\xC9");
    EXPECT_EQ(stringtot(ttostring("same")), "same");
}

struct FreeDeleter
{
    void operator()(char* p) const { free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

TEST(TextHelpers, SevenBitConversions)
{
    // The top bit is cleared: 0xC3 becomes 0x43 (C) and 0xA9 becomes 0x29, a closing bracket.
    EXPECT_STREQ(CText(tchar2utf8("ab\xC3\xA9")).get(), "abC)");
    EXPECT_EQ(tchar2utf8(nullptr), nullptr);

    const struct
    {
        const char* in;
        bool accepted;
    } cases[] = {
        {"plain text", true},        {"", true},       {"\xC3\xA9", false}, {"\xE2\x82\xAC", false},
        {"\xF0\x9F\x98\x80", false}, {"a\x80", false}, {"\xBF", false},     {"\xF8", false},
    };
    for (const auto& c : cases)
    {
        CText out(utf8totchar(c.in));
        EXPECT_EQ(out != nullptr, c.accepted) << c.in;
        if (out)
        {
            EXPECT_STREQ(out.get(), c.in);
        }
    }
    EXPECT_EQ(utf8totchar(nullptr), nullptr);
}

} // namespace
