// The digest helper and the OpenSSL exception with the error-queue text.
#include "OSSLException.h"
#include "OSSLHash.h"

#include "CertlibTestSupport.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace
{

using certtest::Bytes;
using certtest::HexOf;

// Catches OSSLException alone; an exception of another type escapes and fails the test.
std::string OsslErrorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const OSSLException& e)
    {
        return e.what();
    }
    return "(no error)";
}

TEST(OSSLHashTest, PublishedDigests)
{
    const struct
    {
        const char* what;
        const EVP_MD* digest;
        std::string data;
        // Null means that no fixed value is listed, and the test computes the expected digest with
        // OpenSSL's one-shot call.
        const char* value;
    } rows[] = {
        {"SHA-256 of abc", EVP_sha256(), "abc",
         "BA 78 16 BF 8F 01 CF EA 41 41 40 DE 5D AE 22 23 B0 03 61 A3 96 17 7A 9C B4 10 FF 61 F2 00 15 AD"},
        {"SHA-1 of nothing", EVP_sha1(), "", "DA 39 A3 EE 5E 6B 4B 0D 32 55 BF EF 95 60 18 90 AF D8 07 09"},
        {"SHA-224 of abc", EVP_sha224(), "abc",
         "23 09 7D 22 34 05 D8 22 86 42 A4 77 BD A2 55 B3 2A AD BC E4 BD A0 B3 F7 E3 6C 9D A7"},
        {"SHA-1 with a NUL", EVP_sha1(), std::string("a\0b", 3), nullptr},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        OSSLHash hash(row.digest, row.data);
        const std::string value = hash.Final();
        if (row.value)
            EXPECT_EQ(row.value, HexOf(value));
        else
        {
            unsigned char expected[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            // EVP_Digest gets the length explicitly, so all three bytes of the NUL row count; a
            // helper that stopped at the NUL would give another value.
            EVP_Digest(row.data.data(), row.data.size(), expected, &length, row.digest, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(expected), length), value);
        }
    }
}

TEST(OSSLHashTest, LengthsPerDigest)
{
    // The sizes are the digest's bits divided by 8, for example 224 / 8 = 28.
    const std::pair<const EVP_MD*, size_t> rows[] = {
        {EVP_sha1(), 20}, {EVP_sha224(), 28}, {EVP_sha256(), 32}, {EVP_sha384(), 48}, {EVP_sha512(), 64}};
    for (const auto& row : rows)
        EXPECT_EQ(row.second, OSSLHash(row.first, "x").Final().size());
}

TEST(OSSLHashTest, UpdateFeedsInPartsAndFinalStartsAfresh)
{
    // The constructor already feeds "a". The empty update adds nothing, so the parts together must
    // equal the digest of "abc".
    OSSLHash hash(EVP_sha256(), "a");
    hash.Update("");
    hash.Update("bc");
    EXPECT_EQ(OSSLHash(EVP_sha256(), "abc").Final(), hash.Final());
    // Final ends the running digest, so a second call with no Update in between has nothing to
    // finish and throws.
    EXPECT_EQ("OSSLHash::Final() : Not initialised", OsslErrorOf([&] { hash.Final(); }));
    // After Final the next Update digests only what comes now.
    hash.Update("xyz");
    EXPECT_EQ(OSSLHash(EVP_sha256(), "xyz").Final(), hash.Final());
}

TEST(OSSLHashTest, NullDigestFailsToInitialise)
{
    // Errors left by earlier code in this thread would otherwise end up in the details checked
    // below.
    ERR_clear_error();
    try
    {
        OSSLHash hash(nullptr, "abc");
        ADD_FAILURE() << "no exception";
    }
    catch (const OSSLException& e)
    {
        // The constructor passes its data through Update, which is why the text names that method.
        EXPECT_STREQ("OSSLHash::Update() : EVP_DigestInit_ex() failed", e.what());
        // The queue went into the details and is empty now.
        EXPECT_FALSE(e.GetDetails().empty());
        EXPECT_EQ(0u, ERR_peek_error());
    }
}

TEST(OSSLHashTest, ExceptionTakesTheErrorQueue)
{
    ERR_clear_error();
    // Two errors are queued, the first without extra data and the second with it, to show both
    // line forms.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise_data(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE, "the data text %d", 7);
    // The flag true moves the queue into the details, and the third argument becomes the text in
    // front of them.
    const OSSLException withQueue("message", true, "extra: ");
    EXPECT_STREQ("message", withQueue.what());
    EXPECT_EQ(0u, ERR_peek_error());
    const std::string details = withQueue.GetDetails();
    const size_t lineEnd = details.find('\n');
    ASSERT_NE(std::string::npos, lineEnd) << details;
    // Exactly one line break is expected: it separates the two errors, oldest first, and none
    // follows the last.
    EXPECT_EQ(std::string::npos, details.find('\n', lineEnd + 1)) << details;
    const std::string first = details.substr(0, lineEnd);
    const std::string second = details.substr(lineEnd + 1);
    EXPECT_EQ(0u, first.find("extra: error:")) << first;
    EXPECT_NE(std::string::npos, first.find("bad decrypt")) << first;
    // An error without data gets no parenthesis; the one with data ends in it, as the tail check
    // below shows.
    EXPECT_EQ(std::string::npos, first.find(" (")) << first;
    EXPECT_NE(std::string::npos, second.find("data too large")) << second;
    const std::string tail = " (the data text 7)";
    ASSERT_GE(second.size(), tail.size());
    EXPECT_EQ(tail, second.substr(second.size() - tail.size()));

    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    // With false the queue stays as it is and the third argument is the whole of the details.
    const OSSLException withoutQueue("other", false, "only this");
    EXPECT_EQ("only this", withoutQueue.GetDetails());
    EXPECT_NE(0u, ERR_peek_error());
    // Reading the text empties the queue, so the second call further down returns an empty string.
    const std::string left = OSSLException::GetErrorQueueText();
    EXPECT_NE(std::string::npos, left.find("bad decrypt")) << left;
    EXPECT_EQ(std::string::npos, left.find('\n')) << left;
    EXPECT_EQ(0u, ERR_peek_error());
    EXPECT_EQ("", OSSLException::GetErrorQueueText());
}

TEST(OSSLHashTest, ExceptionCopiesAndCatchesAsStandard)
{
    OSSLException original("m", false, "d");
    OSSLException copy = original;
    // It starts with another message, so the assignment has to replace the text as well as the
    // details.
    OSSLException assigned("x");
    assigned = original;
    for (const OSSLException* e : {&copy, &assigned})
    {
        EXPECT_STREQ("m", e->what());
        EXPECT_EQ("d", e->GetDetails());
    }
    // Thrown by value and matched as std::exception, which works just because that is a public
    // base class.
    EXPECT_THROW(throw copy, std::exception);
}

} // namespace
