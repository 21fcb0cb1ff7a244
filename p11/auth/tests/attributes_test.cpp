// Credentials over the card object with the emulator in process (PIN at key
// reference 81, "1234", three tries) and the fake family authentication, and
// the authentication object's attributes read and written through them.
#include <cstring>

#include <openssl/evp.h>

#include "Authentication.h"
#include "EmulatedCardTest.h"
#include "OSLayer.h"
#include "PinEncryption.h"
#include "CardTestSupport.h"
#include "CredentialTestSupport.h"
#include "PcscTestSupport.h"
#include "dunvale_vendor.h"

using namespace cardtest;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
// The fixture's base class and the emulator's Insert must name the same reader, or the card object
// would look for its card elsewhere.
const char* const Reader = "Emulated Reader 0";
// kUserPin with key reference 81 (read back as the byte 81).
const char* const kUserPin81 = "3048 300E 0C08557365722050494E 03020640 3003 040101"
                               "A131 302F 0302024C 0A0101 020104 020108 020108 800181 0401FF"
                               "180F 32303234303130313132303030305A 3006 04043F005015";

// A credential with two partners: PIN verification and challenges go as commands to the emulator
// card, while status and operations such as Expire go to the fake authentication. Tests therefore
// check the first through `recorder` and the second through `auth->calls`.
class CardCredential : public cardtest::EmulatedCardTest<>
{
  protected:
    CardCredential() : EmulatedCardTest(Reader) {}

    void SetUp() override
    {
        // Comes first, so that the steps after it find the test's own settings and not those of
        // the machine.
        pcsctest::UsePrivateRegistry();
        // The families the library registers at load recognise the card.
        UseRecordedEmulator();
        MakeCard();
        // GET CHALLENGE: eight bytes, a new value each time.
        emulated.card->AddCommand(0x00, 0xFF, 0x84,
                                  [this](CardEmu::CommandContext&) -> std::optional<CardEmu::Response>
                                  {
                                      // Counts up before use: the first challenge is eight times
                                      // 01, the second eight times 02. Two requests in a row thus
                                      // never give the same bytes.
                                      ++challenges;
                                      return CardEmu::Response(Bytes(8, challenges), 0x9000);
                                  });
        emulator->Insert(Reader, emulated.card);
        // The card must be in the reader by now; an assertion, because no test makes sense without
        // the connection.
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
        entry = credtest::Entry(kUserPin81);
        ASSERT_TRUE(entry);
        // The fake's status has to agree with the emulator's PIN, which also starts with three
        // tries.
        auth->status.maxTries = auth->status.triesRemaining = 3;
        auth->status.initialized = 1;
        // Drops the commands of connecting, so a test finds its own commands from the first one
        // on.
        recorder->Clear();
    }
    // Taken down from the top: the object's storage points to the credential, and the credential
    // to the card and the entry. None of these pointers owns its target, so the users go before
    // what they use.
    void TearDown() override
    {
        object.reset();
        pin.reset();
        DropEmulator();
    }
    // Builds the credential from the decoded entry and then the authentication object over it. A
    // test calls it before it uses `pin`, `object` or one of the helpers below.
    void MakePin()
    {
        pin = std::make_unique<CPapCredentialPinWithCR>(card.get(), auth, CredentialDevice(), entry.get(), 1,
                                                        2);
        // The object takes its identifier, tries and length limits from the credential, so the two
        // cannot disagree.
        T_CMI_CREDENTIAL info{};
        pin->GetCredentialInfo(&info);
        object = std::make_unique<CAuthentication>(0, info.credentialId, info.typeBits, info.maxTries,
                                                   info.minLength, info.maxLength);
        // The storage gets a plain pointer to the credential and reads through it later, which is
        // why `pin` must outlive `object`.
        object->SetAttributeStorage(
            std::make_unique<CCredentialAttributeStorage>(*object, pin.get(), true, nullptr));
    }
    unsigned long Login(const char* value)
    {
        // The length leaves out the terminating zero; the cast is needed because the parameter is
        // not const.
        return pin->Authenticate(static_cast<unsigned long>(strlen(value)), const_cast<char*>(value));
    }
    CK_BBOOL ReadBool(CK_ATTRIBUTE_TYPE type)
    {
        // 0xEE is neither CK_TRUE nor CK_FALSE, so a read that reports success without writing a
        // value still fails the caller's comparison.
        CK_BBOOL value = 0xEE;
        CK_ATTRIBUTE a = {type, &value, 1};
        // An expectation and not an assertion: GoogleTest's fatal assertions work only in
        // functions that return void.
        EXPECT_EQ(object->GetAttributeValueViaStorage(&a, 1), CKR_OK) << std::hex << type;
        return value;
    }
    CK_ULONG ReadLong(CK_ATTRIBUTE_TYPE type)
    {
        // As in ReadBool, a value no test expects, to expose a read that wrote nothing.
        CK_ULONG value = 0xEEEE;
        CK_ATTRIBUTE a = {type, &value, sizeof value};
        EXPECT_EQ(object->GetAttributeValueViaStorage(&a, 1), CKR_OK) << std::hex << type;
        return value;
    }
    // Hands the result back unchecked, because some tests expect the write to be refused.
    CK_RV WriteBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value)
    {
        CK_ATTRIBUTE a = {type, &value, 1};
        return object->SetAttributeValueViaStorage(&a, 1);
    }

    EmulatedCard emulated;
    uint8_t challenges = 0;
    // The fixture keeps its own reference, so a test can change the script after the credential
    // was given the object.
    CIntrusivePtr<credtest::FakeAuthentication> auth{new credtest::FakeAuthentication()};
    std::unique_ptr<CAuthenticationObjectEntry> entry;
    std::unique_ptr<CPapCredentialPinWithCR> pin;
    std::unique_ptr<CAuthentication> object;
};

TEST_F(CardCredential, PinRightWrongAndBlocked)
{
    MakePin();
    // The steps build on each other, since the card's counter carries over. A right PIN sets it
    // back: after 2 tries left and a good login, the next wrong PIN leaves 2 again, not 1. Three
    // wrong ones in a row go 2, 1, 0; then the flags turn from 1 to 2 and even the right PIN is
    // refused.
    const struct
    {
        const char* pin;
        unsigned long code;
        uint64_t tries, flags;
        bool authenticated;
    } steps[] = {
        {"1234", 0, 3, 1, true},           {"0000", 0x80100002, 2, 1, false},
        {"1234", 0, 2, 1, true},           {"0000", 0x80100002, 2, 1, false},
        {"0000", 0x80100002, 1, 1, false}, {"0000", 0x8010000B, 0, 2, false},
        {"1234", 0x8010000B, 0, 2, false},
    };
    int i = 0;
    for (const auto& s : steps)
    {
        EXPECT_EQ(Login(s.pin), s.code) << "step " << i;
        T_CMI_CREDENTIAL info{};
        pin->GetCredentialInfo(&info);
        // Tries and flags are compared after a refused PIN only; in the rows with code 0 these two
        // columns are not looked at.
        if (s.code != 0)
        {
            EXPECT_EQ(info.triesRemaining, s.tries) << "step " << i;
            EXPECT_EQ(info.flags, s.flags) << "step " << i;
        }
        EXPECT_EQ(pin->IsAuthenticated(), s.authenticated) << "step " << i;
        ++i;
    }
    // The PIN went to the card padded to eight bytes with FF.
    const auto sent = WithIns(recorder->Commands(), "20");
    // Must stop the test when nothing was sent, as front() of an empty vector is undefined.
    ASSERT_FALSE(sent.empty());
    // The first step's VERIFY: class 00, instruction 20, P1 00, key reference 81, length 08, then
    // the padded PIN.
    EXPECT_EQ(sent.front(), "0020008108" + HexOf(EmulatedCard::Padded("1234")));
}

TEST_F(CardCredential, ReadsFollowTheCredential)
{
    MakePin();
    auth->status.triesRemaining = 1;
    // The credential was built while the status still said three tries; the refresh makes it take
    // up the changed one.
    pin->RefreshCredentialInfo();
    EXPECT_EQ(ReadLong(CKA_CRED_TRIES_REMAINING), 1u);
    EXPECT_EQ(ReadLong(CKA_CRED_MAX_TRIES), 3u);
    EXPECT_EQ(ReadLong(CKA_CRED_ROLE), 2u);
    EXPECT_EQ(ReadLong(CKA_CRED_KIND), 1u);
    EXPECT_EQ(ReadLong(CKA_CRED_MIN_LEN), 4u);
    EXPECT_EQ(ReadLong(CKA_CRED_MAX_LEN), 8u);
    // One try left of three: this is the last try and the count is low, but the PIN is not locked
    // yet.
    EXPECT_EQ(ReadBool(CKA_CRED_FINAL_TRY), CK_TRUE);
    EXPECT_EQ(ReadBool(CKA_CRED_COUNT_LOW), CK_TRUE);
    EXPECT_EQ(ReadBool(CKA_CRED_LOCKED), CK_FALSE);
    // Compared with what the entry itself says, so the expectation follows the test data.
    EXPECT_EQ(ReadBool(CKA_CRED_INITIALIZED), entry->IsInitialized() ? CK_TRUE : CK_FALSE);
    EXPECT_EQ(ReadBool(CKA_CRED_DISABLE_ALLOWED), CK_TRUE);
    EXPECT_EQ(ReadBool(CKA_CRED_PROTECTED_PATH), CK_FALSE);
    EXPECT_EQ(ReadBool(CKA_CRED_AUTHENTICATED), CK_FALSE);
    EXPECT_EQ(Login("1234"), 0u);
    // The same object answered CK_FALSE before the login, so the attribute is taken from the
    // credential at each read and not fixed when the object is made.
    EXPECT_EQ(ReadBool(CKA_CRED_AUTHENTICATED), CK_TRUE);

    char label[32] = {};
    CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
    EXPECT_EQ(object->GetAttributeValueViaStorage(&a, 1), CKR_OK);
    // The text is cut to the length the read reported, since an attribute value carries no
    // terminating zero.
    EXPECT_EQ(std::string(label, a.ulValueLen), "User PIN");

    CK_DATE date;
    CK_ATTRIBUTE d = {CKA_CRED_LAST_CHANGE, &date, sizeof date};
    EXPECT_EQ(object->GetAttributeValueViaStorage(&d, 1), CKR_OK);
    ASSERT_EQ(d.ulValueLen, sizeof date);
    // CK_DATE is eight characters without a terminator: four for the year, two for the month, two
    // for the day.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&date), 8), "20240101");

    CK_ULONG sensitive = 0;
    CK_ATTRIBUTE r = {CKA_CRED_RESPONSE, &sensitive, sizeof sensitive};
    EXPECT_EQ(object->GetAttributeValueViaStorage(&r, 1), CKR_ATTRIBUTE_SENSITIVE) << "write only";
}

// What a host that shares the response key sends: SHA-1 of the PIN and the PIN,
// under two-key triple DES (ECB, standard padding).
CBinString EncryptResponse(CPrynn23Smartcard& card, const CBinString& plain)
{
    // The key is derived from reader name, process id and serial number, in this order. The
    // credential must arrive at the same text, or it decrypts to something whose digest does not
    // fit.
    CBinString text = card.GetReaderName();
    const unsigned long pid = OSGetCurrentProcessId();
    // The low 16 bits of the process id, high byte first: 70000 is 0x11170 and gives 11 70.
    const unsigned char pidBytes[2] = {static_cast<unsigned char>(pid >> 8), static_cast<unsigned char>(pid)};
    text += CBinString(pidBytes, 2);
    CBinString serial;
    card.GetCapabilities()->GetSerialNumber(serial);
    text += BinToHex(serial);
    CBinString key;
    EXPECT_TRUE(Prynn23Card::GetKeyFromPin(text, key));
    // Ample for the cases here: digest and a four-digit PIN are 24 bytes, and as that is a
    // multiple of the block size, padding adds a full block and makes 32.
    unsigned char out[128];
    int n = 0, last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // ECB takes no initialisation vector, hence the null pointer at the end.
    EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr);
    EVP_EncryptUpdate(ctx, out, &n, plain, static_cast<int>(plain.Length()));
    // Writes the padded last block behind the n bytes already there; the result is both parts
    // together.
    EVP_EncryptFinal_ex(ctx, out + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    return CBinString(out, static_cast<size_t>(n + last));
}

TEST_F(CardCredential, ResponseCarriesThePin)
{
    MakePin();
    const CBinString right = CBinString("1234");
    const CBinString digest = Prynn23Card::DigestDataIntoSHA1(right);
    // Each row breaks one thing. The wrong PIN carries its own correct digest, so it gets as far
    // as the code a wrong login gives. 1235 under the digest of 1234 fails the digest check, 123
    // is below the minimum of four, and the bare 20-byte digest leaves no PIN at all.
    const struct
    {
        const char* name;
        CBinString plain;
        unsigned long code;
    } cases[] = {
        {"right PIN", digest + right, 0},
        {"wrong PIN", Prynn23Card::DigestDataIntoSHA1(CBinString("0000")) + CBinString("0000"), 0x80100002},
        {"digest of another PIN", digest + CBinString("1235"), CKR_DATA_INVALID},
        {"PIN too short", Prynn23Card::DigestDataIntoSHA1(CBinString("123")) + CBinString("123"),
         CKR_PIN_LEN_RANGE},
        {"digest alone", digest, CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : cases)
    {
        CBinString challenge;
        // A response uses up its challenge, so each case asks for a new one.
        ASSERT_EQ(pin->GetChallenge(challenge), 0u) << c.name;
        EXPECT_EQ(pin->VerifyResponse(EncryptResponse(*card, c.plain)), c.code) << c.name;
        EXPECT_EQ(pin->IsAuthenticated(), c.code == 0) << c.name;
        // Ends the login of the first case, so that it cannot pass for the result of a later one.
        pin->DropAuthentication();
    }
}

// Needs no card. The first eight characters decide: a time behind them is ignored, seven digits
// are too few, and dashes or letters among the eight are refused even when the text is long
// enough.
TEST(LastChange, OnlyEightDigitsMakeADate)
{
    const struct
    {
        const char* text;
        bool date;
    } cases[] = {{"20240101120000Z", true}, {"20240101", true},  {"2024010", false}, {"", false},
                 {"2024-01-01", false},     {"ABCDEFGH1", false}};
    for (const auto& c : cases)
    {
        CK_DATE date;
        EXPECT_EQ(LastChangeToDate(CBinString(c.text), date), c.date) << c.text;
    }
}

TEST_F(CardCredential, UnavailableAttributesAreRefusedAndTheRestStillRead)
{
    MakePin();
    CK_BBOOL locked = 0xEE;
    CK_BYTE policy[4];
    CK_ULONG timeout = 0;
    // The readable attribute stands between two unavailable ones, so the call as a whole has to
    // report the refusal.
    CK_ATTRIBUTE t[] = {{0x80000029, policy, sizeof policy},
                        {CKA_CRED_LOCKED, &locked, 1},
                        {CKA_CRED_AUTH_TIMEOUT, &timeout, sizeof timeout}};
    // The test family offers no PIN policy and the card no time-out file.
    EXPECT_EQ(object->GetAttributeValueViaStorage(t, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    // Asked again alone, to show that the refused call leaves the object usable.
    CK_ATTRIBUTE l = {CKA_CRED_LOCKED, &locked, 1};
    EXPECT_EQ(object->GetAttributeValueViaStorage(&l, 1), CKR_OK);
    EXPECT_EQ(locked, CK_FALSE);
}

// The time-out is the policy file's INTEGER, sign-extended: a stored "no time-out"
// (-1, written as all bits set) reads back as all bits set, not as no attribute.
TEST_F(CardCredential, AuthTimeoutIsThePolicyFilesIntegerSignExtended)
{
    // A static member shared by all credentials of the process, so it is put back at the end. The
    // test uses expectations only, which do not return early, so the last line is reached.
    const uint64_t saved = CPapCredentialPin::ulAuthenticationTimeout;
    // Each file is tag 02, a length and the value, high byte first. 01 2C is 256 + 44 = 300. FF is
    // -1, which sign extension turns into all bits set. FF 7F is -129, the same bits as ~128;
    // without the sign extension it would read as 65407.
    const struct
    {
        const char* name;
        Bytes file;
        CK_RV rv;
        CK_ULONG value;
    } cases[] = {
        {"no time-out", {0x02, 0x01, 0xFF}, CKR_OK, ~CK_ULONG(0)},
        {"300 seconds", {0x02, 0x02, 0x01, 0x2C}, CKR_OK, 300},
        {"zero", {0x02, 0x01, 0x00}, CKR_OK, 0},
        {"-129", {0x02, 0x02, 0xFF, 0x7F}, CKR_OK, ~CK_ULONG(128)},
    };
    MakePin();
    CardEmu::FileSystem& files = emulated.card->Fs();
    for (const auto& c : cases)
    {
        CardEmu::File& policy = files.AddEf(files.Mf(), 0xAE0B, c.file);
        // Differs from each expected value, so a read that leaves it alone shows.
        CK_ULONG value = 0xEEEE;
        CK_ATTRIBUTE a = {CKA_CRED_AUTH_TIMEOUT, &value, sizeof value};
        EXPECT_EQ(object->GetAttributeValueViaStorage(&a, 1), c.rv) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(a.ulValueLen, sizeof(CK_ULONG)) << c.name;
        // Removed before the next round, so that only one file with this identifier exists at a
        // time.
        files.Remove(policy);
    }

    CardEmu::File& unreadable = files.AddEf(files.Mf(), 0xAE0B, Bytes{0x02, 0x01, 0x05});
    // The content is a valid INTEGER, 5; only the access rule stands in the way. A file that
    // cannot be read thus counts as no attribute, not as a time-out of some value.
    unreadable.read = CardEmu::AccessRule::Never();
    CK_ULONG value = 0;
    CK_ATTRIBUTE a = {CKA_CRED_AUTH_TIMEOUT, &value, sizeof value};
    EXPECT_EQ(object->GetAttributeValueViaStorage(&a, 1), CKR_ATTRIBUTE_TYPE_INVALID)
        << "a file that does not read";
    CPapCredentialPin::ulAuthenticationTimeout = saved;
}

TEST_F(CardCredential, WritesActOnTheCredential)
{
    MakePin();
    // Rows with an empty `call` must not reach the family at all. Either the value or its length
    // is refused beforehand, or, for a PIN that is not expired, there is nothing to undo and the
    // write succeeds without a call.
    const struct
    {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG length;
        CK_BBOOL value;
        CK_RV rv;
        const char* call; // the family operation it reaches, or ""
    } cases[] = {
        {"disable change", CKA_CRED_NOT_WRITABLE, 1, CK_TRUE, CKR_OK, "DisableChange"},
        {"enable change refused", CKA_CRED_NOT_WRITABLE, 1, CK_FALSE, CKR_ATTRIBUTE_VALUE_INVALID, ""},
        {"not writable, two bytes", CKA_CRED_NOT_WRITABLE, 2, CK_TRUE, CKR_ATTRIBUTE_TYPE_INVALID, ""},
        {"expire", CKA_CRED_EXPIRED, 1, CK_TRUE, CKR_OK, "Expire"},
        {"unexpire a PIN that is not expired", CKA_CRED_EXPIRED, 1, CK_FALSE, CKR_OK, ""},
        {"unselect refused", CKA_CRED_SELECTED, 1, CK_FALSE, CKR_ATTRIBUTE_VALUE_INVALID, ""},
    };
    for (const auto& c : cases)
    {
        // Emptied for each row, because the comparison below is with the whole list: one operation
        // more than the expected one also fails.
        auth->calls.clear();
        // Two bytes, so that the row with length 2 stays inside the buffer.
        CK_BYTE value[2] = {c.value, 0};
        CK_ATTRIBUTE a = {c.type, value, c.length};
        EXPECT_EQ(object->SetAttributeValueViaStorage(&a, 1), c.rv) << c.name;
        if (*c.call)
            EXPECT_EQ(auth->calls, std::vector<std::string>{c.call}) << c.name;
        else
            EXPECT_TRUE(auth->calls.empty()) << c.name;
    }
    // The card's refusal, whatever the attribute asked for, comes back to the caller as a device
    // error.
    auth->answers["DisableChange"] = 0x6982;
    EXPECT_EQ(WriteBool(CKA_CRED_NOT_WRITABLE, CK_TRUE), CKR_DEVICE_ERROR);

    // Four bytes, where the attribute is a CK_ULONG, eight bytes on 64-bit Linux: the length does
    // not fit and the write is refused.
    uint32_t shortTimeout = 60;
    CK_ATTRIBUTE t = {CKA_CRED_AUTH_TIMEOUT, &shortTimeout, sizeof shortTimeout};
    EXPECT_EQ(object->SetAttributeValueViaStorage(&t, 1), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(CardCredential, SelectionIsOneObjectAtATime)
{
    MakePin();
    // A second object over the same credential, so what is tested is the selection of objects, not
    // of credentials. Being local, it is gone before TearDown resets `pin`.
    CAuthentication other(0, 1, 1, 3, 4, 8);
    other.SetAttributeStorage(std::make_unique<CCredentialAttributeStorage>(other, pin.get(), true, nullptr));
    EXPECT_EQ(WriteBool(CKA_CRED_SELECTED, CK_TRUE), CKR_OK);
    EXPECT_EQ(ReadBool(CKA_CRED_SELECTED), CK_TRUE);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE a = {CKA_CRED_SELECTED, &yes, 1};
    EXPECT_EQ(other.SetAttributeValueViaStorage(&a, 1), CKR_OK);
    // Nothing was written to the first object: selecting the other one took the selection away
    // from it.
    EXPECT_EQ(ReadBool(CKA_CRED_SELECTED), CK_FALSE);
    CK_BBOOL read = 0xEE;
    CK_ATTRIBUTE r = {CKA_CRED_SELECTED, &read, 1};
    EXPECT_EQ(other.GetAttributeValueViaStorage(&r, 1), CKR_OK);
    EXPECT_EQ(read, CK_TRUE);
}

TEST_F(CardCredential, ResponseNeedsAChallengeEachTime)
{
    MakePin();
    CK_BYTE response[16] = {};
    CK_ATTRIBUTE a = {CKA_CRED_RESPONSE, response, sizeof response};
    // The response is refused for want of a challenge, before its content matters.
    EXPECT_EQ(object->SubmitWriteOnlyValue(a), CKR_FUNCTION_FAILED) << "no challenge";
    CK_BYTE challenge1[8] = {}, challenge2[8] = {};
    CK_ATTRIBUTE c1 = {CKA_CRED_CHALLENGE, challenge1, sizeof challenge1};
    EXPECT_EQ(object->GetAttributeValueViaStorage(&c1, 1), CKR_OK);
    CK_ATTRIBUTE c2 = {CKA_CRED_CHALLENGE, challenge2, sizeof challenge2};
    EXPECT_EQ(object->GetAttributeValueViaStorage(&c2, 1), CKR_OK);
    EXPECT_EQ(c1.ulValueLen, 8u);
    // The emulator counts its challenges, so equal bytes would mean that the second read was
    // answered from the first.
    EXPECT_NE(memcmp(challenge1, challenge2, 8), 0) << "each read asks the card";
    // Not an encryption of a PIN: the digest check fails, but the response was taken.
    EXPECT_NE(object->SubmitWriteOnlyValue(a), CKR_FUNCTION_FAILED);
    // The response before was wrong and still used up the challenge. Two challenges were read, yet
    // only one response was taken: they do not add up.
    EXPECT_EQ(object->SubmitWriteOnlyValue(a), CKR_FUNCTION_FAILED) << "one response per challenge";
}
} // namespace
