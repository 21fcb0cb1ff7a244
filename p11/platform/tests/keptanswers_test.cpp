// What the transport may answer again within one PKCS#11 call without asking the card: a query
// asked twice with only harmless commands between, and nothing else.
#include "KeptAnswers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

Bytes H(const std::string& hex)
{
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

const Bytes kUserPinState = H("81340002 03");
const Bytes kStateAnswer = H("0303 01 9000");

void Note(CKeptAnswers& kept, const Bytes& command, const Bytes& answer = H("9000"))
{
    kept.Note(command.data(), command.size(), answer.data(), answer.size());
}

bool Recalled(CKeptAnswers& kept, const Bytes& command, Bytes* answer = nullptr)
{
    unsigned char buffer[258];
    size_t length = 0;
    const bool hit = kept.Recall(command.data(), command.size(), sizeof buffer, buffer, length);
    if (hit && answer)
        answer->assign(buffer, buffer + length);
    return hit;
}

TEST(KeptAnswers, AQueryIsAnsweredAgainOnlyWhenNothingBetweenCanChangeIt)
{
    const struct
    {
        const char* name;
        Bytes between; // empty: nothing sent between
        bool recalled;
    } rows[] = {
        {"nothing between", {}, true},
        {"SELECT by file identifier", H("01A4020002 5032 00"), true},
        {"READ BINARY", H("01B00000 80"), true},
        {"another PIN's state", H("81340001 03"), true},
        {"GET DATA of the memory status", H("01CA0102 06"), true},
        {"MSE and PSO of a signature", H("012241B6 06 840100800102"), true},
        // Accepted, and the counter was full already (see AnAcceptedVerifyResetsTheKeptCounterOfItsPin).
        {"VERIFY of this PIN", H("01200002 08 3132333400000000"), true},
        {"VERIFY of another PIN", H("01200001 08 3837363534333231"), true},
        {"a secured VERIFY of another PIN", H("0C200001 08 0102030405060708"), false},
        {"SELECT of an application", H("01A40400 0C A000000063504B43532D3135"), false},
        {"UPDATE BINARY", H("01D6FF00 02 0102"), false},
        {"a secured command", H("8C200002 08 0102030405060708"), false},
        {"MANAGE CHANNEL", H("00700000 01"), false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        CKeptAnswers kept;
        const CCardCallScope call;
        EXPECT_FALSE(Recalled(kept, kUserPinState));
        Note(kept, kUserPinState, kStateAnswer);
        if (!row.between.empty())
            Note(kept, row.between);
        Bytes answer;
        EXPECT_EQ(row.recalled, Recalled(kept, kUserPinState, &answer));
        if (row.recalled)
        {
            EXPECT_EQ(kStateAnswer, answer);
        }
    }
}

TEST(KeptAnswers, AVerifyForgetsOnlyTheStateOfThePinItNames)
{
    const Bytes soPinState = H("81340001 03");
    const Bytes memoryStatus = H("01CA0102 06");
    const Bytes publicKey = H("813A0001 00");
    CKeptAnswers kept;
    const CCardCallScope call;
    Note(kept, kUserPinState, kStateAnswer);
    Note(kept, soPinState, kStateAnswer);
    Note(kept, memoryStatus, H("400020000202 9000"));
    Note(kept, publicKey, H("C9B4 9000"));
    // The user's VERIFY, failed or not, moves the user PIN's counter alone.
    Note(kept, H("01200002 08 3132333500000000"), H("63C2"));
    EXPECT_FALSE(Recalled(kept, kUserPinState));
    EXPECT_TRUE(Recalled(kept, soPinState));
    EXPECT_TRUE(Recalled(kept, memoryStatus));
    EXPECT_TRUE(Recalled(kept, publicKey));
}

// An accepted VERIFY gives the PIN all its tries again and changes nothing else of its state: the
// kept state answers with the counter reset. A refused one leaves the counter to the card.
TEST(KeptAnswers, AnAcceptedVerifyResetsTheKeptCounterOfItsPin)
{
    const struct
    {
        const char* name;
        Bytes state;   // the PIN's state as kept before the VERIFY
        Bytes verdict; // the card's answer to the VERIFY
        Bytes after;   // empty: asked of the card again
    } rows[] = {
        {"accepted after a wrong try", H("0302 01 9000"), H("9000"), H("0303 01 9000")},
        {"accepted, expired stays expired", H("0301 02 9000"), H("9000"), H("0303 02 9000")},
        {"refused", H("0303 01 9000"), H("63C2"), {}},
        {"blocked", H("0300 01 9000"), H("6983"), {}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        CKeptAnswers kept;
        const CCardCallScope call;
        Note(kept, kUserPinState, row.state);
        Note(kept, H("01200002 08 3132333400000000"), row.verdict);
        Bytes answer;
        EXPECT_EQ(!row.after.empty(), Recalled(kept, kUserPinState, &answer));
        if (!row.after.empty())
        {
            EXPECT_EQ(row.after, answer);
        }
    }
    // A state of another length is not one whose counter this library knows how to read.
    CKeptAnswers kept;
    const CCardCallScope call;
    const Bytes otherState = H("81340002 01");
    Note(kept, otherState, H("33 9000"));
    ASSERT_TRUE(Recalled(kept, otherState));
    Note(kept, H("01200002 08 3132333400000000"), H("9000"));
    EXPECT_FALSE(Recalled(kept, otherState));
}

TEST(KeptAnswers, OnlySuccessfulAnswersOfQueriesInTheSameCallAreKept)
{
    CKeptAnswers kept;
    {
        // Outside any call nothing is kept.
        Note(kept, kUserPinState, kStateAnswer);
        EXPECT_FALSE(Recalled(kept, kUserPinState));
    }
    {
        const CCardCallScope call;
        Note(kept, kUserPinState, H("6982"));
        EXPECT_FALSE(Recalled(kept, kUserPinState)) << "a refusal is asked again";
        Note(kept, kUserPinState, H("6103"));
        EXPECT_FALSE(Recalled(kept, kUserPinState)) << "an answer still to be fetched";
        const Bytes readBinary = H("01B00000 80");
        Note(kept, readBinary, H("0102 9000"));
        EXPECT_FALSE(Recalled(kept, readBinary)) << "file contents are no query";
        Note(kept, kUserPinState, kStateAnswer);
        EXPECT_TRUE(Recalled(kept, kUserPinState));
        {
            const CCardCallScope inner;
            EXPECT_TRUE(Recalled(kept, kUserPinState)) << "a nested frame is the same call";
        }
        kept.Forget();
        EXPECT_FALSE(Recalled(kept, kUserPinState));
        Note(kept, kUserPinState, kStateAnswer);
    }
    const CCardCallScope next;
    EXPECT_FALSE(Recalled(kept, kUserPinState)) << "the next call asks the card";
}
} // namespace
