// A private key's deletion on the cards that choose key references, the card pulled after each of
// its writes: once the key's entry is gone, no private key may stay on the card after the next
// write, even where its public key's entry still names the reference (nobody could find that key
// to delete it again). The card's keys are read from its state file.
#include "CutBenchTest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace module_cutkeydeletion_pcsc_test
{
using cutbench::Bytes;
using cutbench::Token;

const Bytes kId45{0x45};

class CutKeyDeletion : public cutbench::FamilyCardTest
{
  protected:
    // The private keys the applet holds, from its state file ("jkey" lines: the kind is the 7th
    // word after the keyword).
    int PrivateKeysOnCard()
    {
        std::ifstream in(State());
        int keys = 0;
        for (std::string line; std::getline(in, line);)
        {
            std::istringstream words(line);
            std::string word, kind;
            words >> word;
            for (int i = 0; i < 7 && words; ++i)
                words >> kind;
            keys += word == "jkey" && kind == "private";
        }
        return keys;
    }
};

TEST_P(CutKeyDeletion, NoPrivateKeyStaysOnTheCardWithoutItsEntryAfterTheNextWrite)
{
    CardOut();
    KeepBase();
    // The most writes a deletion makes, with the stamp before it.
    constexpr int kMostWrites = 12;
    bool cut = true;
    for (int n = 1; cut && n <= kMostWrites && !HasFatalFailure(); ++n)
    {
        SCOPED_TRACE("pulled after write " + std::to_string(n));
        FromBase();
        ASSERT_NO_FATAL_FAILURE(CardIn("--pull-after", n));
        {
            Token token;
            ASSERT_TRUE(token.ready);
            const CK_OBJECT_HANDLE key = token.ById(CKO_PRIVATE_KEY, kId45);
            ASSERT_NE(key, CK_INVALID_HANDLE);
            token.f->C_DestroyObject(token.session, key);
        }
        cut = CardOut();
        ASSERT_NO_FATAL_FAILURE(CardIn());
        {
            Token token;
            ASSERT_TRUE(token.ready);
            if (token.ById(CKO_PRIVATE_KEY, kId45) != CK_INVALID_HANDLE)
            {
                CardOut();
                continue;
            }
            const CK_RV next = token.CreateData("next", Bytes{1});
            EXPECT_EQ(next, CKR_OK);
            EXPECT_EQ(PrivateKeysOnCard(), static_cast<int>(token.Find(CKO_PRIVATE_KEY).size()));
        }
        CardOut();
    }
    EXPECT_FALSE(cut) << "the deletion was cut at every write";
}

// Not VuzCard: key 45 sits at its reference 0, which holds the issuer's key and is never swept.
INSTANTIATE_TEST_SUITE_P(Families, CutKeyDeletion, ::testing::Values("", "norvapas", "norvapas2"),
                         cutbench::FamilyName);
} // namespace module_cutkeydeletion_pcsc_test
