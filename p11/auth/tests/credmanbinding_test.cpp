// A credential manager of the test's own, bound through the C_Initialize
// arguments: a login without a PIN runs through it, and it reaches the
// credentials back through the library's callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CredManBinding.h"
#include "CredentialManager.h"
#include "CredentialTestSupport.h"
#include "P11EI.h"
#include "PcscTestSupport.h"
#include "pkcs11.h"

using namespace credtest;

namespace
{
// What the test manager saw, and what it answers.
struct Recorder
{
    std::vector<std::string> calls;
    // Set only by TestAcquire, so an AuthenticateCredentials call that gets as far as the
    // callbacks needs an AcquireContext before it.
    const T_CMI_P11EI_FUNCTION_LIST* callbacks = nullptr;
    std::string label;
    T_CMI_CREDENTIAL info{};
    CBinString value = HexToBin(CBinString("31323334"));
    unsigned long answer = 0; // non-zero: answered instead of calling back
} recorder;

unsigned long TestAcquire(unsigned long type, void* callbacks, unsigned long* context)
{
    recorder.calls.push_back("AcquireContext " + std::to_string(type));
    recorder.callbacks = static_cast<const T_CMI_P11EI_FUNCTION_LIST*>(callbacks);
    *context = 0x5151;
    return 0;
}
unsigned long TestRelease(unsigned long context)
{
    recorder.calls.push_back("ReleaseContext " + std::to_string(context));
    return 0;
}
// Reads ids[0] without looking at count, so it relies on at least one id being passed. It never
// reads recorder.answer and succeeds whatever that holds.
unsigned long TestEnrol(unsigned long, unsigned long* ids, unsigned long count, unsigned char*)
{
    recorder.calls.push_back("EnrolCredentials " + std::to_string(count) + " " + std::to_string(ids[0]));
    return 0;
}
unsigned long TestAuthenticate(unsigned long context, void* rows, unsigned long count, unsigned char* label)
{
    recorder.calls.push_back("AuthenticateCredentials " + std::to_string(count));
    // Copies exactly 32 bytes because the label is padded with blanks, not ended by a zero: the 14
    // characters of "JC2 Demo Token" are followed by 18 spaces.
    recorder.label.assign(reinterpret_cast<char*>(label), 32);
    // Leaving here skips both callbacks, so recorder.info and the calls logged by the fake
    // authentication stay as the previous login left them.
    if (recorder.answer)
        return recorder.answer;
    const T_CMI_SCENARIO* scenarios = static_cast<const T_CMI_SCENARIO*>(rows);
    const uint64_t id = scenarios[0].credentialIds[0];
    if (recorder.callbacks->GetCredentialInfo(context, id, &recorder.info) != 0)
        return 0x30;
    // The data points straight into recorder.value, which is global and so outlives the callback.
    // The cast is needed because the structure takes a non-const pointer.
    T_CMI_CREDENTIAL_DATA data{id, recorder.value.Length(),
                               const_cast<unsigned char*>(static_cast<const unsigned char*>(recorder.value))};
    return recorder.callbacks->AuthenticateCredential(context, data);
}

// Filled by position, so the order must follow the members of the structure. It has to outlive the
// test body, since the binding keeps this very address.
T_CMI_FUNCTION_LIST testTable = {1, TestAcquire, TestRelease, TestEnrol, TestAuthenticate};
int getterCalls = 0;
unsigned long TestGetter(T_CMI_FUNCTION_LIST** table)
{
    ++getterCalls;
    *table = &testTable;
    return 0;
}

TEST(Binding, LoginWithoutPinRunsThroughTheBoundManager)
{
    pcsctest::UsePrivateRegistry();
    // The getter sits in the second entry, its address carried as an integer, so the loader has to
    // look past the first entry to find it.
    T_CMI_INIT_ENTRY entries[2] = {{1, 2, 3},
                                   {CMI_ENTRY_GET_FUNCTION_LIST, reinterpret_cast<uint64_t>(&TestGetter), 0}};
    T_CMI_INIT_LIST list = {entries, 2};
    CK_C_INITIALIZE_ARGS args{};
    args.pReserved = &list;
    ASSERT_TRUE(LoadCredMan(&args));
    ASSERT_TRUE(LoadCredMan(nullptr)) << "bound once for the process";
    // The second load passed no arguments and still succeeded, without asking the getter again.
    EXPECT_EQ(getterCalls, 1);
    EXPECT_EQ(BoundCredManFunctions(), &testTable);

    CIntrusivePtr<FakeAuthentication> auth(new FakeAuthentication());
    auth->status.maxTries = auth->status.triesRemaining = 3;
    auth->status.initialized = 1;
    auto bio = Entry(kBiometric);
    CPapCredentialManager* manager = nullptr;
    ASSERT_EQ(AcquireCredMan(&manager), CKR_OK);
    // The last argument, 3, is the credential id that comes back in recorder.info and in the
    // EnrolCredentials line.
    CPapCredentialFingerprint* finger =
        new CPapCredentialFingerprint(nullptr, auth, CredentialDevice(), bio.get(), 1, 3);
    EXPECT_TRUE(finger->HasProtectedAuthenticationPath()) << "the outside manager captures fingers";
    // Added before ReloadScenarios, so that the scenario handed to the manager can name credential
    // 3.
    ASSERT_TRUE(manager->GetCredentials().AddCredential(finger));
    ASSERT_TRUE(manager->ReloadScenarios());

    // With a null PIN of length 0 the call goes to TestAuthenticate, which asks for credential 3
    // and hands back its value. That ends in VerifyFingerprintTemplate on the fake.
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("JC2 Demo Token"), 1, nullptr, 0), CKR_OK);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"AcquireContext 1", "AuthenticateCredentials 1"}));
    EXPECT_EQ(recorder.label, "JC2 Demo Token" + std::string(18, ' '));
    EXPECT_EQ(recorder.info.credentialId, 3u);
    EXPECT_EQ(recorder.info.typeBits, 23u);
    EXPECT_NE(std::find(auth->calls.begin(), auth->calls.end(), "VerifyFingerprintTemplate"),
              auth->calls.end());
    EXPECT_TRUE(manager->IsAuthenticated(1));

    // A non-zero answer from the manager is translated to a PKCS#11 code, not passed through, and
    // different answers lead to different codes.
    recorder.answer = 0x8010000B;
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("T"), 1, nullptr, 0), CKR_PIN_LOCKED);
    recorder.answer = 0x80F2A716;
    EXPECT_EQ(manager->Authenticate(nullptr, CBinString("T"), 1, nullptr, 0), CKR_PIN_INCORRECT);
    recorder.calls.clear();
    EXPECT_EQ(manager->Enroll(nullptr, CBinString("T"), 1, nullptr, 0), CKR_OK);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"EnrolCredentials 1 3"})) << "the context is kept";

    recorder.calls.clear();
    EXPECT_EQ(ReleaseCredMan(manager), CKR_OK);
    // 20817 is 0x5151 in decimal, the context TestAcquire handed out.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"ReleaseContext 20817"}));
    T_CMI_CREDENTIAL info{};
    // The same context and id were resolved during the first login; after the release they no
    // longer are.
    EXPECT_EQ(P11EI_GetCredentialInfo(0x5151, 3, &info), CKR_FUNCTION_FAILED) << "the manager is gone";
}
} // namespace
