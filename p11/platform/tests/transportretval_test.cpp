// The result object of a card command: status-word classes, the PIN-command
// mapping and success.
#include <gtest/gtest.h>

#include "TransportRetVal.h"

// Of the codes listed, only 2 is changed, to 13, for the status words 6700 and 6A80. The others,
// such as 14 for 6983 or 15 for 63C2, come back as they went in.
TEST(TransportRetVal, PinCommandsGetTheirOwnCodes)
{
    struct Case
    {
        uint16_t sw;
        TarskCard::RV in;
        TarskCard::RV out;
    };
    const Case cases[] = {
        {0x6700, 2, 13},  {0x6A80, 2, 13}, {0x6983, 14, 14}, {0x63C2, 15, 15},
        {0x6982, 18, 18}, {0x9000, 0, 0},  {0x6A88, 7, 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sw);
        CTransportRetVal result;
        TarskCard::RV rv = 0;
        // Hands the status word to the result before the mapping. The code it puts in rv is not
        // compared; the mapping is given the one from the table.
        result.IS_CARD_ERROR(c.sw, rv);
        EXPECT_EQ(c.out, result.MAP_AUTHENTICATION_ERROR(c.in));
    }
}

// The classes exclude one another, and a word may belong to none: 6700 is a checking error but
// 6701 has no class, and likewise 6F00 and 6F01, or 9000 and 9001.
TEST(TransportRetVal, StatusWordClasses)
{
    struct Case
    {
        uint16_t sw;
        bool normal, warning, execution, checking;
    };
    const Case cases[] = {
        {0x9000, true, false, false, false},  {0x6110, true, false, false, false},
        {0x6282, false, true, false, false},  {0x63C1, false, true, false, false},
        {0x6400, false, false, true, false},  {0x6581, false, false, true, false},
        {0x6600, false, false, true, false},  {0x6700, false, false, false, true},
        {0x6701, false, false, false, false}, {0x6881, false, false, false, true},
        {0x6982, false, false, false, true},  {0x6A82, false, false, false, true},
        {0x6B00, false, false, false, true},  {0x6C10, false, false, false, true},
        {0x6D00, false, false, false, true},  {0x6E00, false, false, false, true},
        {0x6F00, false, false, false, true},  {0x6F01, false, false, false, false},
        {0x9001, false, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sw);
        // The first argument is the PC/SC code, the second the status word.
        CTransportRetVal result(0, c.sw);
        EXPECT_EQ(c.normal, result.NORMAL_PROCESSING());
        EXPECT_EQ(c.warning, result.WARNING_PROCESSING());
        EXPECT_EQ(c.execution, result.EXECUTION_ERROR());
        EXPECT_EQ(c.checking, result.CHECKING_ERROR());
    }
}

// SUCCESS is stricter than NORMAL_PROCESSING: a 61xx word is normal but not a success. An object
// with no result yet is no success either.
TEST(TransportRetVal, SuccessIsExactly9000WithoutAPcscFailure)
{
    EXPECT_TRUE(CTransportRetVal(0, 0x9000).SUCCESS());
    EXPECT_FALSE(CTransportRetVal(0, 0x6100).SUCCESS());
    EXPECT_FALSE(CTransportRetVal(0, 0x6282).SUCCESS());
    EXPECT_FALSE(CTransportRetVal(0x80100016, 0x9000).SUCCESS());
    EXPECT_FALSE(CTransportRetVal().SUCCESS());

    CTransportRetVal result(0, 0x9000);
    EXPECT_TRUE(result.IS_PCSC_ERROR(0x80100069));
    EXPECT_FALSE(result.SUCCESS());
    // Code 0 returns false and replaces the stored failure. The status word 9000 was kept
    // throughout, so SUCCESS holds again.
    EXPECT_FALSE(result.IS_PCSC_ERROR(0));
    EXPECT_TRUE(result.SUCCESS());
}

TEST(TransportRetVal, ACopyIsANewObject)
{
    CIntrusivePtr<CTransportRetVal> original(new CTransportRetVal(0x80100017, 0x6982));
    CIntrusivePtr<CTransportRetVal> copy(new CTransportRetVal(*original));
    // The count must not be copied. Original already holds 1, so a copied count plus the new
    // pointer's own reference would make 2, and the copy would never be freed.
    EXPECT_EQ(1, copy->m_refCount);
    EXPECT_EQ(0x80100017u, copy->GetPcscCode());
    EXPECT_EQ(0x6982, copy->GetStatusWord());
    // Changing the copy must leave the original's 6982 as it is, which makes a copy fit for
    // keeping a result.
    copy->SetStatusWord(0x9000);
    EXPECT_EQ(0x6982, original->GetStatusWord());
}
