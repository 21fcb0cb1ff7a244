// Security conditions in their two encodings: the DER pkcs15::SecurityCondition
// and the canonical form over a table of 13 key references.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "SecurityCondition.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace securitycondition_test
{

namespace
{
using ACEs = std::vector<std::vector<unsigned char>>;

CBinString Bin(const std::vector<unsigned char>& bytes)
{
    return CBinString(bytes.data(), bytes.size());
}

// Copies by length, so 00 bytes are kept and an empty string gives an empty vector.
std::vector<unsigned char> Bytes(const CBinString& s)
{
    const unsigned char* p = s;
    return std::vector<unsigned char>(p, p + s.Length());
}

// Keeps the order of the ACEs and of the references in each, so comparisons against expected lists
// also check the order.
ACEs ACEsOf(const CSecurityCondition& c)
{
    ACEs aces;
    for (uint32_t i = 0; i < c.GetNumACEs(); ++i)
        aces.push_back(Bytes(c.GetACE(i)));
    return aces;
}

// Uses EXPECT because ASSERT needs a function returning void; after a refused ACE the condition is
// still returned, without it. An empty inner list is accepted as an ACE without references.
CSecurityCondition Make(const ACEs& aces)
{
    CSecurityCondition c;
    for (const auto& ace : aces)
        EXPECT_TRUE(c.AddACE(ace.data(), static_cast<uint32_t>(ace.size())));
    return c;
}

// Key references 0x81.. at positions 0..12; 0x05 at position 2.
const unsigned char Table[13] = {0x81, 0x82, 0x05, 0x83, 0x84, 0x85, 0x86,
                                 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C};

// An or of n authIds 01, 02, ...
std::vector<unsigned char> OrOf(unsigned n, unsigned char outer = 0xA2)
{
    // Each authId takes three bytes, so OrOf(2) gives A2 06 04 01 01 04 01 02. The length is
    // written as one short-form byte, which is right up to 127, that is for n up to 42. An outer
    // tag of A1 makes an and of the same authIds.
    std::vector<unsigned char> der = {outer, static_cast<unsigned char>(3 * n)};
    for (unsigned i = 1; i <= n; ++i)
        der.insert(der.end(), {0x04, 0x01, static_cast<unsigned char>(i)});
    return der;
}

// ---- DER ----

struct DerRow
{
    const char* name;
    // The outer list is the or, each inner list an and of key references.
    ACEs aces;
    std::vector<unsigned char> der;
};

// Table rows show by name in test listings.
void PrintTo(const DerRow& row, std::ostream* os)
{
    *os << row.name;
}

// The encoder uses the shortest shape: no outer or for a single ACE, and no and around a single
// reference. In or_of_and_and_one the length 0B is 11 bytes: 8 for the and with its header, 3 for
// the lone authId.
const DerRow DerRows[] = {
    {"one_reference", {{0x05}}, {0x04, 0x01, 0x05}},
    {"and_of_two", {{0x01, 0x02}}, {0xA1, 0x06, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02}},
    {"or_of_two", {{0x01}, {0x02}}, {0xA2, 0x06, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02}},
    {"or_of_and_and_one",
     {{0x01, 0x02}, {0x03}},
     {0xA2, 0x0B, 0xA1, 0x06, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02, 0x04, 0x01, 0x03}},
    {"or_of_seven", {{1}, {2}, {3}, {4}, {5}, {6}, {7}}, OrOf(7)},
    {"and_of_seven", {{1, 2, 3, 4, 5, 6, 7}}, OrOf(7, 0xA1)},
};

class Der : public ::testing::TestWithParam<DerRow>
{
};

TEST_P(Der, EncodesAndDecodesBack)
{
    const DerRow& row = GetParam();
    CBinString der;
    ASSERT_TRUE(Make(row.aces).EncodeP15SCDER(der));
    EXPECT_EQ(Bytes(der), row.der);
    CSecurityCondition decoded;
    // Decodes the row's bytes rather than the encoder's output, so an error made alike in both
    // directions cannot hide itself.
    ASSERT_TRUE(decoded.AddACE(Bin(row.der)));
    EXPECT_EQ(ACEsOf(decoded), row.aces);
}

INSTANTIATE_TEST_SUITE_P(Table, Der, ::testing::ValuesIn(DerRows),
                         [](const ::testing::TestParamInfo<DerRow>& info)
                         { return std::string(info.param.name); });

struct DecodeRow
{
    const char* name;
    std::vector<unsigned char> der;
    bool ok;
    // Compared for refused input too, where it is empty: a failed decoding must leave no ACE
    // behind.
    ACEs aces;
};

void PrintTo(const DecodeRow& row, std::ostream* os)
{
    *os << row.name;
}

// {{}} is one ACE without references, {} is no ACE at all. A well-formed but unsupported choice,
// such as a not or an authId of two bytes, gives the former and still succeeds. Inside an and such
// members are skipped: of its four members only 01 and 04 remain. Eight members are refused where
// seven pass.
const DecodeRow DecodeRows[] = {
    {"or_of_eight", OrOf(8), false, {}},
    {"and_of_eight", OrOf(8, 0xA1), false, {}},
    {"authId_of_two_bytes", {0x04, 0x02, 0x01, 0x02}, true, {{}}},
    {"empty_authId", {0x04, 0x00}, true, {{}}},
    {"not", {0xA0, 0x03, 0x04, 0x01, 0x01}, true, {{}}},
    {"and_skips_what_is_not_a_single_authId",
     {0xA1, 0x0C, 0x04, 0x01, 0x01, 0x04, 0x02, 0x02, 0x03, 0xA0, 0x00, 0x04, 0x01, 0x04},
     true,
     {{0x01, 0x04}}},
    {"or_with_a_not", {0xA2, 0x05, 0x04, 0x01, 0x01, 0xA0, 0x00}, true, {{0x01}, {}}},
    {"not_a_condition", {0x05, 0x00}, false, {}},
    {"truncated", {0xA2, 0x06, 0x04, 0x01, 0x01}, false, {}},
    {"empty", {}, false, {}},
};

class DerDecoding : public ::testing::TestWithParam<DecodeRow>
{
};

TEST_P(DerDecoding, AddACE)
{
    const DecodeRow& row = GetParam();
    CSecurityCondition c;
    EXPECT_EQ(c.AddACE(Bin(row.der)), row.ok);
    EXPECT_EQ(ACEsOf(c), row.aces);
}

INSTANTIATE_TEST_SUITE_P(Table, DerDecoding, ::testing::ValuesIn(DecodeRows),
                         [](const ::testing::TestParamInfo<DecodeRow>& info)
                         { return std::string(info.param.name); });

TEST(SecurityCondition, DerThatCannotBeWrittenIsRefused)
{
    // Holds a value beforehand so that a refused encoding can be seen to leave the output alone.
    CBinString der("kept");
    EXPECT_FALSE(CSecurityCondition().EncodeP15SCDER(der)) << "no ACE";
    // Decoding can produce such an ACE from a not, so what AddACE accepts cannot in every case be
    // encoded again.
    EXPECT_FALSE(Make({{0x01}, {}}).EncodeP15SCDER(der)) << "an ACE without references";
    EXPECT_EQ(der, CBinString("kept"));
}

TEST(SecurityCondition, ACEsThatDoNotFitAreRefusedWithNothingChanged)
{
    CSecurityCondition c;
    const unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // This call takes at most seven references for one ACE, while the canonical decoder below
    // accepts eight.
    EXPECT_FALSE(c.AddACE(eight, 8)) << "eight references";
    EXPECT_TRUE(c.AddACE(eight, 7));
    // Seven more ACEs on top of the one just added make eight, the most a condition holds.
    for (unsigned char r = 2; r <= 8; ++r)
        EXPECT_TRUE(c.AddACE(r)) << "ACE " << int(r);
    EXPECT_FALSE(c.AddACE(0x09)) << "a ninth ACE";
    EXPECT_EQ(c.GetNumACEs(), 8u);

    CSecurityCondition seven = Make({{1}, {2}, {3}, {4}, {5}, {6}, {7}});
    // Seven ACEs are held and two are offered, so the first would fit and the second would not.
    // The whole call has to be undone, as a condition with half of an or would mean something
    // else.
    EXPECT_FALSE(seven.AddACE(Bin(OrOf(2)))) << "the second of two ACEs has no room";
    EXPECT_EQ(seven.GetNumACEs(), 7u) << "the first one is not kept either";
    // The refused call must not have used up the last place.
    EXPECT_TRUE(seven.AddACE(Bin({0x04, 0x01, 0x08})));
    EXPECT_EQ(seven.GetNumACEs(), 8u);
}

// ---- canonical form ----

struct CanonicalRow
{
    const char* name;
    std::vector<unsigned char> canonical;
    bool ok;
    ACEs aces;
};

void PrintTo(const CanonicalRow& row, std::ostream* os)
{
    *os << row.name;
}

// Positions run from 0 to groups - 1 and index Table, so up to 13 groups name valid positions.
// Groups(9) is therefore refused for its number of groups alone. Groups(2) gives 01 06 02 01 00 02
// 01 01.
std::vector<unsigned char> Groups(unsigned groups)
{
    std::vector<unsigned char> c = {0x01, static_cast<unsigned char>(3 * groups)};
    for (unsigned i = 0; i < groups; ++i)
        c.insert(c.end(), {0x02, 0x01, static_cast<unsigned char>(i)});
    return c;
}

// Each group is 02, a count and that many positions in Table: 01 03 02 01 02 names position 2,
// which holds 05. The second byte must equal the number of bytes after it. A byte other than 02
// where a group should start, or an 02 with nothing behind it, ends the decoding with success; a
// bad count or a position above 12 fails it whole.
const CanonicalRow CanonicalRows[] = {
    {"one_group", {0x01, 0x03, 0x02, 0x01, 0x02}, true, {{0x05}}},
    {"stops_at_another_byte", {0x01, 0x04, 0x02, 0x01, 0x00, 0x07}, true, {{0x81}}},
    {"no_groups", {0x01, 0x00}, true, {}},
    {"lone_group_byte_at_the_end", {0x01, 0x01, 0x02}, true, {}},
    {"eight_references",
     {0x01, 0x0A, 0x02, 0x08, 0, 1, 2, 3, 4, 5, 6, 12},
     true,
     {{0x81, 0x82, 0x05, 0x83, 0x84, 0x85, 0x86, 0x8C}}},
    {"two_groups", {0x01, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x03}, true, {{0x81, 0x82}, {0x83}}},
    {"eight_groups", Groups(8), true, {{0x81}, {0x82}, {0x05}, {0x83}, {0x84}, {0x85}, {0x86}, {0x87}}},
    {"nine_groups", Groups(9), false, {}},
    {"position_13", {0x01, 0x03, 0x02, 0x01, 0x0D}, false, {}},
    {"position_FF", {0x01, 0x04, 0x02, 0x02, 0x00, 0xFF}, false, {}},
    {"nine_references", {0x01, 0x0B, 0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}},
    {"empty_group", {0x01, 0x02, 0x02, 0x00}, false, {}},
    {"group_longer_than_the_rest", {0x01, 0x04, 0x02, 0x03, 0x00, 0x01}, false, {}},
    {"wrong_length_byte", {0x01, 0x04, 0x02, 0x01, 0x00}, false, {}},
    {"wrong_first_byte", {0x02, 0x03, 0x02, 0x01, 0x00}, false, {}},
    {"one_byte", {0x01}, false, {}},
    {"nothing", {}, false, {}},
};

class Canonical : public ::testing::TestWithParam<CanonicalRow>
{
};

TEST_P(Canonical, Decoding)
{
    const CanonicalRow& row = GetParam();
    // Starts as the opposite of the expected answer, so the check fails if the constructor does
    // not set it.
    bool ok = !row.ok;
    const CSecurityCondition c(Bin(row.canonical), Table, ok);
    EXPECT_EQ(ok, row.ok);
    EXPECT_EQ(ACEsOf(c), row.aces);
}

INSTANTIATE_TEST_SUITE_P(Table, Canonical, ::testing::ValuesIn(CanonicalRows),
                         [](const ::testing::TestParamInfo<CanonicalRow>& info)
                         { return std::string(info.param.name); });

TEST(SecurityCondition, CanonicalDecodingIsAllOrNothing)
{
    CSecurityCondition c = Make({{1}, {2}, {3}, {4}, {5}, {6}, {7}});
    // The first group alone would have fitted in the eighth place, so an unchanged count shows
    // that nothing was added before the refusal.
    EXPECT_FALSE(c.AddACE(Bin({0x01, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01}), Table))
        << "two groups, room for one";
    EXPECT_EQ(c.GetNumACEs(), 7u);
    EXPECT_FALSE(c.AddACE(Bin({0x01, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x0E}), Table))
        << "a bad second position";
    EXPECT_EQ(c.GetNumACEs(), 7u);
}

struct EncodeRow
{
    const char* name;
    ACEs aces;
    std::vector<unsigned char> canonical;
};

void PrintTo(const EncodeRow& row, std::ostream* os)
{
    *os << row.name;
}

// Both length bytes count what is written, not what was asked for. With 42 missing from Table, 81
// 42 82 becomes positions 00 01, so the group says 02 and the whole says 04.
const EncodeRow EncodeRows[] = {
    {"one_reference", {{0x05}}, {0x01, 0x03, 0x02, 0x01, 0x02}},
    {"two_aces", {{0x81, 0x8C}, {0x82}}, {0x01, 0x07, 0x02, 0x02, 0x00, 0x0C, 0x02, 0x01, 0x01}},
    {"reference_not_in_the_table_gives_no_byte", {{0x81, 0x42, 0x82}}, {0x01, 0x04, 0x02, 0x02, 0x00, 0x01}},
    {"no_aces", {}, {0x01, 0x00}},
};

class CanonicalEncoding : public ::testing::TestWithParam<EncodeRow>
{
};

TEST_P(CanonicalEncoding, EncodeCanonical)
{
    const EncodeRow& row = GetParam();
    CBinString out;
    ASSERT_TRUE(Make(row.aces).EncodeCanonical(Table, out));
    EXPECT_EQ(Bytes(out), row.canonical);
}

INSTANTIATE_TEST_SUITE_P(Table, CanonicalEncoding, ::testing::ValuesIn(EncodeRows),
                         [](const ::testing::TestParamInfo<EncodeRow>& info)
                         { return std::string(info.param.name); });

TEST(SecurityCondition, ARepeatedTableEntryIsNamedByItsFirstPosition)
{
    // The remaining entries are zero, so positions 3 and 9 are the two candidates for 81 and the
    // first one is expected.
    unsigned char table[13] = {};
    table[3] = 0x81;
    table[9] = 0x81;
    CBinString out;
    ASSERT_TRUE(CSecurityCondition(0x81).EncodeCanonical(table, out));
    EXPECT_EQ(Bytes(out), (std::vector<unsigned char>{0x01, 0x03, 0x02, 0x01, 0x03}));
}

TEST(SecurityCondition, MultiFactorConditionTravelsFromDerToCanonicalAndBack)
{
    // An or of (81 and 8C) with 05. Through Table these are positions 0, 12 and 2, so the
    // canonical form is 01 07 02 02 00 0C 02 01 02. Getting the same DER back requires that both
    // encodings keep the order of ACEs and references.
    const std::vector<unsigned char> der = {0xA2, 0x0B, 0xA1, 0x06, 0x04, 0x01, 0x81,
                                            0x04, 0x01, 0x8C, 0x04, 0x01, 0x05};
    CSecurityCondition fromCard;
    ASSERT_TRUE(fromCard.AddACE(Bin(der)));
    CBinString canonical;
    ASSERT_TRUE(fromCard.EncodeCanonical(Table, canonical));
    bool ok = false;
    const CSecurityCondition back(canonical, Table, ok);
    ASSERT_TRUE(ok);
    CBinString again;
    ASSERT_TRUE(back.EncodeP15SCDER(again));
    EXPECT_EQ(Bytes(again), der);
}
} // namespace

} // namespace securitycondition_test
