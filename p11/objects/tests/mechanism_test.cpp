// The mechanism base: the output rule every mechanism shares, the operation
// gate, the saved state and prototypes with their clones.
#include "TestTemplates.h"
#include "Mechanism.h"

#include "Data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace testtemplates;

// room is the length passed in, which is what the caller claims the buffer holds. copied says
// whether the value must have arrived in full.
struct OutputCase
{
    const char* name;
    bool withBuffer;
    CK_ULONG room;
    CK_RV rv;
    bool copied;
};

class ProduceOutputRule : public ::testing::TestWithParam<OutputCase>
{
};

// The source has 128 bytes. The output buffer really has 256, so a rule that copied too much would
// show up in out[128] instead of damaging memory.
TEST_P(ProduceOutputRule, AlwaysTellsTheLength)
{
    const auto& c = GetParam();
    std::vector<CK_BYTE> source(128);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<CK_BYTE>(i + 1);
    std::vector<CK_BYTE> out(256, 0);
    CK_ULONG length = c.room;
    EXPECT_EQ(c.rv,
              ProduceOutput(source.data(), source.size(), c.withBuffer ? out.data() : nullptr, &length));
    // The full length comes back even when the buffer was too small, so the caller can allocate
    // and call again.
    EXPECT_EQ(128u, length);
    EXPECT_EQ(c.copied, std::equal(source.begin(), source.end(), out.begin()));
    EXPECT_EQ(0, out[128]); // never beyond the value
}

// 127 and 128 are the two sides of the boundary. Without a buffer the length passed in has no
// meaning, so a room of 5 still succeeds.
INSTANTIATE_TEST_SUITE_P(Table, ProduceOutputRule,
                         ::testing::Values(OutputCase{"LengthQuery", false, 0, CKR_OK, false},
                                           OutputCase{"LengthQueryIgnoresRoom", false, 5, CKR_OK, false},
                                           OutputCase{"OneByteShort", true, 127, CKR_BUFFER_TOO_SMALL, false},
                                           OutputCase{"Exact", true, 128, CKR_OK, true},
                                           OutputCase{"Roomier", true, 256, CKR_OK, true}),
                         CaseName());

// With nothing to give, the length drops from 9 to 0, the buffer is untouched, and a null source
// is accepted.
TEST(ProduceOutputRule, EmptyResult)
{
    CK_ULONG length = 9;
    CK_BYTE out[1] = {0x55};
    EXPECT_EQ(CKR_OK, ProduceOutput(nullptr, 0, out, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0x55, out[0]);
}

// A digest-only mechanism with some state of its own.
class CTestDigest : public CMechanism
{
  public:
    // CKF_HW is no operation; it is there so that the tests can see the information flags survive
    // as a whole.
    CTestDigest() : CMechanism(0, 0, CKF_DIGEST | CKF_HW) {}
    CK_MECHANISM_TYPE GetType() const override { return CKM_SHA_1; }
    CMechanism* Clone() const override { return new CTestDigest(*this); }
    CK_RV DigestUpdate(const CK_BYTE*, CK_ULONG n) override
    {
        // Counts without reading the data, which lets a test pass a null pointer with a length.
        fed += n;
        return CKR_OK;
    }
    CK_ULONG fed = 0;
};

struct OperationCase
{
    const char* name;
    CK_FLAGS kind;
    CK_RV rv;
};

class OperationGate : public ::testing::TestWithParam<OperationCase>
{
};

// A digest is set first, so that a refused operation can be seen to leave the earlier one in
// place: after CKF_SIGN fails, GetOperation still gives CKF_DIGEST.
TEST_P(OperationGate, OnlyWhatTheFlagsAllow)
{
    CTestDigest mechanism;
    ASSERT_EQ(CKR_OK, mechanism.SetOperation(CKF_DIGEST));
    EXPECT_EQ(GetParam().rv, mechanism.SetOperation(GetParam().kind));
    EXPECT_EQ(GetParam().rv == CKR_OK ? GetParam().kind : CKF_DIGEST, mechanism.GetOperation());
}

// One allowed bit is not enough: digest and sign together are refused. 0 is accepted and clears
// the operation.
INSTANTIATE_TEST_SUITE_P(Table, OperationGate,
                         ::testing::Values(OperationCase{"Digest", CKF_DIGEST, CKR_OK},
                                           OperationCase{"Sign", CKF_SIGN, CKR_MECHANISM_INVALID},
                                           OperationCase{"DigestAndSign", CKF_DIGEST | CKF_SIGN,
                                                         CKR_MECHANISM_INVALID},
                                           OperationCase{"None", 0, CKR_OK}),
                         CaseName());

TEST(OperationState, ThirtyTwoBytesThatRestoreTheInformation)
{
    CTestDigest saved;
    ASSERT_EQ(CKR_OK, saved.SetOperation(CKF_DIGEST));
    ASSERT_EQ(32u, saved.GetOperationStateLen());
    std::vector<CK_BYTE> state(saved.GetOperationStateLen());
    // The pointer is passed by reference and moved past what was written, so a separate copy is
    // used and state.data() stays the start. Reading the state back moves its pointer the same
    // way.
    CK_BYTE* out = state.data();
    ASSERT_EQ(CKR_OK, saved.GetOperationState(out));
    EXPECT_EQ(state.data() + 32, out);

    // Constructed without any flags, so the digest operation and the flags checked below can only
    // have come from the saved bytes.
    class CBare : public CMechanism
    {
      public:
        CK_MECHANISM_TYPE GetType() const override { return CKM_SHA_1; }
        CMechanism* Clone() const override { return nullptr; }
    } restored;
    const CK_BYTE* in = state.data();
    ASSERT_EQ(CKR_OK, restored.SetOperationState(in));
    EXPECT_EQ(state.data() + 32, in);
    EXPECT_TRUE(restored.IsDigestOperation());
    EXPECT_EQ(CKF_DIGEST | CKF_HW, restored.GetMechanismInfo().flags);
}

// The prototype is given an operation, a key, some state and a ring neighbour before it is cloned.
// The clone must have the information flags, no operation, and a ring of its own; otherwise
// destroying it would disturb the prototypes.
TEST(Prototype, CloneKeepsTheInformationButNoOperationOrKey)
{
    CTestDigest prototype;
    CData key(0);
    prototype.SetOperation(CKF_DIGEST);
    prototype.SetEncryptionKey(&key);
    prototype.DigestUpdate(nullptr, 7);

    CTestDigest other;
    prototype.Append(&other);
    std::unique_ptr<CMechanism> clone(prototype.Clone());
    EXPECT_EQ(CKF_DIGEST | CKF_HW, clone->GetMechanismInfo().flags);
    EXPECT_EQ(0u, clone->GetOperation());
    EXPECT_EQ(clone.get(), clone->Next()); // not in the prototype ring
    EXPECT_EQ(&other, prototype.Next());
}

// The middle one of three goes out of scope while linked. Its destructor must join its neighbours
// in both directions, hence the check of Next on each.
TEST(Prototype, DestroyedMechanismLeavesItsRing)
{
    CTestDigest first, third;
    {
        CTestDigest second;
        first.Append(&second);
        first.Append(&third);
    }
    EXPECT_EQ(&third, first.Next());
    EXPECT_EQ(&first, third.Next());
}

} // namespace
