// The PIN cache's cipher and the key derivation the credentials use.
#include <gtest/gtest.h>

#include <string>

#include "PinEncryption.h"

using namespace Prynn23Card;

namespace
{
// Checks the PIN key derivation against fixed hex vectors, read through this helper, and the PIN
// cipher by round trips. A PIN sealed under a binding must open under the same bytes and fail
// under others. Neither test needs a card or a reader.
CBinString FromHex(const char* hex)
{
    return HexToBin(CBinString(hex));
}

TEST(PinEncryption, KeyFromPinIsThreeHundredRoundsOfSha1)
{
    const struct
    {
        const char* data;
        // 32 hex digits make a 16-byte key, shorter than the 20-byte SHA-1 digest checked below.
        const char* key;
    } cases[] = {{"1234", "218F99A20310718C023BDE78E0C1B98C"}, {"", "8D8102194AE25407D06B129C64E3A5DD"}};
    for (const auto& c : cases)
    {
        CBinString key;
        ASSERT_TRUE(GetKeyFromPin(CBinString(c.data), key)) << c.data;
        EXPECT_EQ(key, FromHex(c.key)) << c.data;
    }
    EXPECT_EQ(DigestDataIntoSHA1(CBinString("abc")), FromHex("A9993E364706816ABA3E25717850C26C9CD0D89D"));
}

TEST(PinEncryption, OnlyTheSameBindingOpensWhatWasSealed)
{
    const CBinString binding("\x81\x08\xFF");
    const CBinString pins[] = {CBinString("1234"), CBinString("a much longer passphrase than a PIN"),
                               CBinString()};
    for (const CBinString& pin : pins)
    {
        CBinString sealed;
        ASSERT_TRUE(EncryptPIN(binding, pin, sealed));
        CBinString opened;
        EXPECT_TRUE(DecryptPIN(binding, sealed, opened));
        EXPECT_EQ(opened.Length(), pin.Length());
        // An empty PIN is judged by its length alone.
        EXPECT_TRUE(pin.Length() == 0 || opened == pin);

        EXPECT_FALSE(DecryptPIN(CBinString("\x82\x08\xFF"), sealed, opened)) << "another key reference";
        // The successful call above left the PIN in opened, so this shows that a failed one clears
        // it.
        EXPECT_TRUE(opened.IsEmpty());
        const CBinString cut = sealed.SubStr(0, sealed.Length() - 1);
        EXPECT_FALSE(DecryptPIN(binding, CBinString(cut, cut.Length()), opened)) << "a cut tag";
        EXPECT_FALSE(DecryptPIN(binding, CBinString("short"), opened));
    }
}
} // namespace
