// Digest mechanisms: the published answers of each hash, the PKCS#11 output
// rule, and a digest saved half-way and resumed in another clone.
#include "OsslMechs.h"
#include "OsslTestKit.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace kit;

namespace
{
// One published answer. The row's name also names the test built from it, and the expected digest
// is lower-case hex because the tests compare it as text with what ToHex returns.
struct Vector
{
    // Becomes the last part of the test name, so it must be unique in the table and keep to
    // characters gtest accepts there: no spaces, dashes or dots.
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    // A view: every test of the table copies its row, and three rows hold a million bytes.
    std::string_view message;
    const char* digest;
};

// 56 bytes, or 448 bits. With the 0x80 padding byte and the 8-byte length field that makes 65, one
// more than a 64-byte block, so SHA-1, SHA-224 and SHA-256 must spill their padding into a second
// block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same idea for the 128-byte blocks of SHA-384 and SHA-512: 112 message bytes, one padding
// byte and a 16-byte length field make 129.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";
// The rows of kVectors hold views into these strings, so the strings must stay above the table:
// objects of one translation unit are initialized from top to bottom, and the views need finished
// strings to point at.
const std::string kMillionA(1000000, 'a');

// FIPS 180-2 examples, RFC 1321 and the RIPEMD-160 authors' list.
const Vector kVectors[] = {
    {"Sha1Abc", CKM_SHA_1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Sha1Empty", CKM_SHA_1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Sha1TwoBlocks", CKM_SHA_1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"Sha1MillionA", CKM_SHA_1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"Sha224Abc", CKM_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"Sha224TwoBlocks", CKM_SHA224, k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"Sha256Abc", CKM_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Sha256Empty", CKM_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Sha256TwoBlocks", CKM_SHA256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"Sha256MillionA", CKM_SHA256, kMillionA,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"Sha384Abc", CKM_SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"Sha384TwoBlocks", CKM_SHA384, k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"Sha512Abc", CKM_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce8"
     "0e2a9ac94fa54ca49f"},
    {"Sha512TwoBlocks", CKM_SHA512, k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329e"
     "eb6dd2654"
     "5e96e55b874be909"},
    {"Md5Empty", CKM_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"Md5Abc", CKM_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"Md5MessageDigest", CKM_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Md5Alphabet", CKM_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"Ripemd160Empty", CKM_RIPEMD160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"Ripemd160A", CKM_RIPEMD160, "a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {"Ripemd160Abc", CKM_RIPEMD160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"Ripemd160MessageDigest", CKM_RIPEMD160, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {"Ripemd160Alphabet", CKM_RIPEMD160, "abcdefghijklmnopqrstuvwxyz",
     "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    {"Ripemd160MillionA", CKM_RIPEMD160, kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
};

// Gives each test its own prototype of the row's mechanism. The tests do not digest with the
// prototype itself but with clones of it, which is what lets ResumedFromSavedState use two
// independent operations of the same mechanism.
class DigestVectors : public ::testing::TestWithParam<Vector>
{
  protected:
    void SetUp() override
    {
        prototype.reset(CreateOsslMechanism(GetParam().mechanism));
        // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference
        // prototype without a check of their own.
        ASSERT_TRUE(prototype);
    }
    Mechanism prototype;
};

TEST_P(DigestVectors, SinglePart)
{
    const auto& v = GetParam();
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DIGEST, nullptr, nullptr, 0, clone));
    Bytes out;
    // The lambda fixes the message and leaves open just the output pointer and its length, the two
    // arguments that the PKCS#11 output rule is about.
    ASSERT_EQ(CKR_OK, Produce(
                          [&](CK_BYTE_PTR p, CK_ULONG_PTR n) {
                              return clone->Digest(reinterpret_cast<const CK_BYTE*>(v.message.data()),
                                                   v.message.size(), p, n);
                          },
                          out));
    EXPECT_EQ(v.digest, ToHex(out));
}

// Parts of odd sizes cross the block boundaries at every offset.
TEST_P(DigestVectors, ManyParts)
{
    const auto& v = GetParam();
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DIGEST, nullptr, nullptr, 0, clone));
    size_t at = 0;
    // The part sizes run 1, 4, 13, 40, 121 and so on, the last one cut to what is left. The
    // 56-byte message goes in as 1, 4, 13 and 38 bytes. An empty message skips the loop, so that
    // DigestFinal is also tried with no update before it.
    for (size_t part = 1; at < v.message.size(); part = part * 3 + 1)
    {
        const size_t n = std::min(part, v.message.size() - at);
        ASSERT_EQ(CKR_OK, clone->DigestUpdate(reinterpret_cast<const CK_BYTE*>(v.message.data()) + at, n));
        at += n;
    }
    Bytes out;
    ASSERT_EQ(CKR_OK, Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n) { return clone->DigestFinal(p, n); }, out));
    EXPECT_EQ(v.digest, ToHex(out));
}

// The state saved after the first half, set into a fresh clone, finishes the same digest.
TEST_P(DigestVectors, ResumedFromSavedState)
{
    const auto& v = GetParam();
    const auto* data = reinterpret_cast<const CK_BYTE*>(v.message.data());
    // One byte past the middle, capped at the whole message. "abc" splits into 2 and 1, "a" into 1
    // and 0, the empty message into 0 and 0. A million bytes split after 500001, which leaves 33
    // bytes waiting in a 64-byte block, so the saved state has to carry a part-filled buffer as
    // well as the chaining values.
    const size_t half =
        v.message.size() / 2 + 1 < v.message.size() ? v.message.size() / 2 + 1 : v.message.size();
    Mechanism first;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DIGEST, nullptr, nullptr, 0, first));
    ASSERT_EQ(CKR_OK, first->DigestUpdate(data, half));
    Bytes state(first->GetOperationStateLen());
    // GetOperationState moves this pointer forward as it writes. Ending exactly at the end of the
    // buffer shows that the length reported by GetOperationStateLen and the number of bytes
    // written agree.
    CK_BYTE* w = state.data();
    ASSERT_EQ(CKR_OK, first->GetOperationState(w));
    EXPECT_EQ(state.data() + state.size(), w);
    // The first operation is gone before the second starts, so the saved bytes have to be enough
    // on their own.
    first.reset();

    // This clone is not put through Start: SetOperationState alone must turn it into a running
    // digest, which the IsDigestOperation check below confirms.
    Mechanism second(prototype->Clone());
    const CK_BYTE* r = state.data();
    ASSERT_EQ(CKR_OK, second->SetOperationState(r));
    EXPECT_EQ(state.data() + state.size(), r);
    EXPECT_TRUE(second->IsDigestOperation());
    // For the empty message and for "a" nothing is left, and an update of length zero must still
    // succeed.
    ASSERT_EQ(CKR_OK, second->DigestUpdate(data + half, v.message.size() - half));
    Bytes out;
    ASSERT_EQ(CKR_OK, Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n) { return second->DigestFinal(p, n); }, out));
    EXPECT_EQ(v.digest, ToHex(out));
}

// Runs the three DigestVectors tests once for each row, under names such as
// Published/DigestVectors.ManyParts/Sha1Abc.
INSTANTIATE_TEST_SUITE_P(Published, DigestVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// A size query and a call with too small a buffer both leave the operation open, and neither may
// take the data in. If one did, the last call would hash "abc" more than once and miss the
// published answer.
TEST(DigestOutput, LengthQueryKeepsTheData)
{
    Mechanism prototype(CreateOsslMechanism(CKM_SHA_1));
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DIGEST, nullptr, nullptr, 0, clone));
    const Bytes data = Text("abc");
    CK_ULONG length = 0;
    ASSERT_EQ(CKR_OK, clone->Digest(data.data(), data.size(), nullptr, &length));
    EXPECT_EQ(20u, length);
    // One byte less than the 20 of SHA-1, the closest size that must be refused.
    Bytes out(19);
    length = out.size();
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, clone->Digest(data.data(), data.size(), out.data(), &length));
    EXPECT_EQ(20u, length);
    out.resize(20);
    // length already holds 20, written by the refused call, and so matches the resized buffer.
    ASSERT_EQ(CKR_OK, clone->Digest(data.data(), data.size(), out.data(), &length));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", ToHex(out));
}

// The same rule for the multi-part path, where it matters more: the data went in with DigestUpdate
// and is not handed over again. DigestFinal must therefore compare the buffer size before it
// finishes the hash, or the second call would have nothing right to return.
TEST(DigestOutput, FinalAnswersTheSizeBeforeFinishing)
{
    Mechanism prototype(CreateOsslMechanism(CKM_SHA512));
    Mechanism clone;
    ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DIGEST, nullptr, nullptr, 0, clone));
    const Bytes data = Text("abc");
    ASSERT_EQ(CKR_OK, clone->DigestUpdate(data.data(), data.size()));
    Bytes out(63);
    CK_ULONG length = out.size();
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, clone->DigestFinal(out.data(), &length));
    EXPECT_EQ(64u, length);
    out.resize(64);
    ASSERT_EQ(CKR_OK, clone->DigestFinal(out.data(), &length));
    // The first 8 of the 64 bytes are enough to recognize the answer; the Sha512Abc row compares
    // all of them.
    EXPECT_EQ("ddaf35a193617aba", ToHex(out).substr(0, 16));
}

// One way to spoil a saved state: count bytes, beginning at offset, are overwritten with value.
// SIZE_MAX in offset means the start of the hash state, and in count everything up to the end,
// because the hash state's size differs between the digests.
struct StateDamage
{
    const char* name;
    size_t offset; // from the end of the 32-byte base state
    unsigned char value;
    size_t count;
};

// A saved state comes back from the application: one that is not ours, or whose
// buffer positions point outside the hash state, is refused instead of used.
class DigestStateRefused : public ::testing::TestWithParam<StateDamage>
{
};

TEST_P(DigestStateRefused, SavedStateInvalid)
{
    const auto& d = GetParam();
    for (CK_MECHANISM_TYPE type :
         {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_RIPEMD160})
    {
        Mechanism prototype(CreateOsslMechanism(type));
        Mechanism first;
        ASSERT_EQ(CKR_OK, Start(*prototype, CKF_DIGEST, nullptr, nullptr, 0, first));
        // Seven bytes are less than a block for all these digests, so the state is saved with data
        // still in its buffer.
        const Bytes data = Text("abcdefg");
        ASSERT_EQ(CKR_OK, first->DigestUpdate(data.data(), data.size()));
        Bytes state(first->GetOperationStateLen());
        CK_BYTE* w = state.data();
        ASSERT_EQ(CKR_OK, first->GetOperationState(w));
        // The layout is 32 bytes of base state, 48 bytes of digest record, then the hash state.
        // Offset 8 thus hits byte 40 and offset 16 byte 48, both inside the record, while SIZE_MAX
        // starts at byte 80.
        const size_t from = d.offset == SIZE_MAX ? 32 + 48 : 32 + d.offset;
        const size_t count = d.count == SIZE_MAX ? state.size() - from : d.count;
        std::fill(state.begin() + from, state.begin() + from + count, d.value);

        Mechanism second(prototype->Clone());
        const CK_BYTE* r = state.data();
        EXPECT_EQ(CKR_SAVED_STATE_INVALID, second->SetOperationState(r)) << type;
        // Even on refusal the read pointer ends behind the whole state, as it does after a
        // successful restore.
        EXPECT_EQ(state.data() + state.size(), r);
        // The refused state left a usable digest behind.
        ASSERT_EQ(CKR_OK, second->DigestInit());
        Bytes out;
        EXPECT_EQ(CKR_OK,
                  Produce([&](CK_BYTE_PTR p, CK_ULONG_PTR n) { return second->DigestFinal(p, n); }, out));
    }
}

// The first three rows change one byte of the digest record. The last fills the whole hash state
// with 0xFF, which puts the buffer positions out of range wherever a digest keeps them.
INSTANTIATE_TEST_SUITE_P(Table, DigestStateRefused,
                         ::testing::Values(StateDamage{"OtherDigest", 0, 0x01, 1},
                                           StateDamage{"RunningFlagNotBoolean", 8, 0x07, 1},
                                           StateDamage{"OtherStateSize", 16, 0x09, 1},
                                           StateDamage{"PositionsOutsideTheBuffer", SIZE_MAX, 0xFF,
                                                       SIZE_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DigestMechanisms, InformationAndType)
{
    for (CK_MECHANISM_TYPE type :
         {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_RIPEMD160})
    {
        Mechanism m(CreateOsslMechanism(type));
        ASSERT_TRUE(m);
        EXPECT_EQ(type, m->GetType());
        const CK_MECHANISM_INFO info = m->GetMechanismInfo();
        EXPECT_EQ(0u, info.ulMinKeySize);
        EXPECT_EQ(0u, info.ulMaxKeySize);
        EXPECT_EQ(CKF_DIGEST, info.flags);
        EXPECT_EQ(DV_UNKNOWN_VALUE, m->GetKeyType());
        // A digest mechanism has no signing role, so asking for one must fail here and not at the
        // first call to sign.
        EXPECT_EQ(CKR_MECHANISM_INVALID, m->SetOperation(CKF_SIGN));
        // The state: base, digest record, the hash state itself.
        EXPECT_EQ(32u + 48u + static_cast<const COsslAllPurpose&>(*m).GetMD()->ctxSize,
                  m->GetOperationStateLen());
    }
}
} // namespace
