/*
 * Implements the credentials a token can log in with: PINs, PINs sent as encrypted responses,
 * authentication keys, PINs emulated by a key, and fingerprints. Each holds a cached info record
 * and an authenticated mark, which are filled from the card's status and from the directory entry,
 * where there is one. Operations go to the card object when the host has the value, or to the
 * authentication object when a device captures it. Their results pass through Map, which turns
 * them into return codes and keeps the authenticated mark current. After a value is set, the
 * directory entry is updated. Copies of PINs and keys are wiped after use.
 */
#include "PapCredential.h"

#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/evp.h>

#include "CardCapabilities.h"
#include "CredentialRecords.h"
#include "EFAOPDF.h"
#include "OSLayer.h"
#include "PinEncryption.h"
#include "RegHelpers.h"
#include "Regwrapper.h"

// The base constructor copies both callbacks into each credential's info, so they must be set
// before a credential is built; a later change does not reach existing ones.
T_CMI_ENROL_CALLBACK CredentialEnrolCallback = nullptr;
T_CMI_AUTHENTICATE_CALLBACK CredentialAuthenticateCallback = nullptr;
// Unlike the callbacks, this is read at each query, by
// CPapCredentialFingerprint::HasProtectedAuthenticationPath.
bool CredentialManagerBoundByGetter = false;

// Shared by all PIN credentials of the process, so a value read from one card applies to the
// others too. All bits set means no time-out.
std::atomic<uint64_t> CPapCredentialPin::ulAuthenticationTimeout{~uint64_t(0)};

namespace
{
constexpr uint64_t AllOnes = ~uint64_t(0);
const char* const SettingsKey = "Software\\Dunvale\\Morvane\\2.0";

// Hand 0 fingers 0..4, then hand 1.
constexpr unsigned long FingerTable[2][5] = {{21, 20, 19, 18, 17}, {22, 23, 24, 25, 26}};

// A null pointer or a zero length gives an empty string, so callers can pass on what they were
// handed without testing it.
CBinString Bytes(unsigned long length, const void* data)
{
    return data && length ? CBinString(static_cast<const unsigned char*>(data), length) : CBinString();
}

// Wipes its PIN copy when it goes.
struct SecretCopy
{
    CBinString value;
    SecretCopy(unsigned long length, const void* data) : value(Bytes(length, data)) {}
    ~SecretCopy() { value.Wipe(value.Length(), 0); }
};

// Two-key triple DES in ECB mode with standard padding; false when the cipher refuses.
bool TripleDesEcb(bool encrypt, const CBinString& key, const CBinString& in, CBinString& out)
{
    // Cleared before the first check, so a caller never finds old content after a failure.
    out.Clear();
    if (key.Length() != 16)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
        return false;
    // Padding adds one to eight bytes, which the spare 16 cover: an 8-byte challenge encrypts to
    // 16 bytes.
    unsigned char* p = out.SetLength(in.Length() + 16);
    int n = 0, last = 0;
    if (!p || EVP_CipherUpdate(ctx.get(), p, &n, in, static_cast<int>(in.Length())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), p + n, &last) != 1)
    {
        // A decryption that fails at the padding has already written plain text, so the buffer is
        // wiped before it is released.
        out.Wipe(out.Length(), 0);
        out.Clear();
        return false;
    }
    // Cuts off the spare room; the two counts together are the real output length.
    out.Resize(static_cast<size_t>(n + last));
    return true;
}

// Accepts a node only if it is present and exactly one byte long, which makes the index below
// valid.
bool OneByte(const asn1::primitive& node, unsigned char& value)
{
    if (!node.mValue.IsAssigned() || node.mValue.get()->Length() != 1)
        return false;
    value = (*node.mValue)[0];
    return true;
}
} // namespace

// The attributes are consecutive, so the offset from 0x8000001E is the table index: 0x80000029 is
// offset 11 and gives 64. The result 0xFF means no parameter, both outside the range and for
// 0x8000002E within it.
unsigned char PolicyAttribute2ParameterID(unsigned long attribute)
{
    static const unsigned char parameters[20] = {0,  1,  16, 17, 32, 33, 35,   48, 49, 50,
                                                 51, 64, 65, 66, 2,  37, 0xFF, 18, 52, 67};
    if (attribute < 0x8000001E || attribute > 0x8000001E + 19)
        return 0xFF;
    return parameters[attribute - 0x8000001E];
}

// The default is stored first, so `bits` is usable even when the function returns false. Hand 1
// with finger 2 gives 24. Values outside the table are refused before they are used as indexes.
bool MapFingerprint(const asn1::pkcs15::FingerPrint& print, unsigned long& bits, unsigned long defaultBits)
{
    bits = defaultBits;
    unsigned char hand = 0, finger = 0;
    if (!OneByte(print.hand, hand) || !OneByte(print.finger, finger) || hand > 1 || finger > 4)
        return false;
    bits = FingerTable[hand][finger];
    return true;
}

// The reverse search: 20 gives hand 0, finger 1. Values other than 17 to 26 return false and leave
// `print` as it was.
bool MapFingerprint(unsigned long bits, asn1::pkcs15::FingerPrint& print)
{
    for (unsigned char hand = 0; hand < 2; ++hand)
        for (unsigned char finger = 0; finger < 5; ++finger)
            if (FingerTable[hand][finger] == bits)
            {
                print.hand.mValue = CBinString(&hand, 1);
                print.finger.mValue = CBinString(&finger, 1);
                return true;
            }
    return false;
}

// Read from the registry at each call, so a changed setting applies to the next enrolment. A
// missing key or value counts as not set.
bool IsLockAfterFingerprintEnrolSet()
{
    Regwrapper::HKEY key = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, SettingsKey, Regwrapper::REG_ACCESS_READ, &key) !=
        Regwrapper::ERROR_SUCCESS)
        return false;
    unsigned value = 0;
    const bool found = RegQueryInteger(key, "LockAfterFingerprintEnrol", value);
    Regwrapper::CloseKey(key);
    return found && value != 0;
}

// ---- the base ----

CPapCredential::CPapCredential(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                               const CredentialDevice& device, CAuthenticationObjectEntry* entry,
                               uint64_t owner, uint64_t authType, uint64_t typeBits)
    : mCard(card), mAuthentication(authentication), mDevice(device.device), mEntry(entry), mOwner(owner),
      mAuthType(authType)
{
    // The callbacks are offered only when a device is present and its capabilities include this
    // credential type; otherwise both stay zero and HasProtectedAuthenticationPath answers false.
    const bool protectedPath = device.device && (device.capabilities & typeBits) != 0;
    mInfo.credentialId = 0;
    mInfo.typeBits = typeBits;
    mInfo.flags = CMI_FLAG_USABLE;
    // Starting values, which stand until a refresh brings better ones. ReadStatus also falls back
    // on the tries held here when the card gives no status.
    mInfo.triesRemaining = 3;
    mInfo.maxTries = 3;
    mInfo.minLength = 4;
    mInfo.maxLength = 8;
    mInfo.deviceType = device.device ? device.type : CMI_DEVICE_HOST;
    mInfo.cardAuthenticationBits = authentication ? authentication->GetMethods() : 0;
    mInfo.enrolCallback = protectedPath ? reinterpret_cast<uint64_t>(CredentialEnrolCallback) : 0;
    mInfo.authenticateCallback =
        protectedPath ? reinterpret_cast<uint64_t>(CredentialAuthenticateCallback) : 0;
}

CPapCredential::~CPapCredential() = default;

unsigned char CPapCredential::GetKeyReference() const
{
    return mEntry ? static_cast<unsigned char>(mEntry->GetKeyReference()) : 0;
}

// Fills in every field before asking the card, so `status` can be used even after a failure: the
// tries then repeat the cached ones and the initialised mark is the caller's.
bool CPapCredential::ReadStatus(CredentialStatus& status, bool initialized)
{
    status.maxTries = mInfo.maxTries;
    status.triesRemaining = mInfo.triesRemaining;
    status.initialized = initialized ? 1 : 0;
    status.expired = 0;
    status.changeDisabled = 0;
    if (!mAuthentication)
        return false;
    const CIntrusivePtr<CTransportRetVal> result = mAuthentication->GetStatus(GetKeyReference(), status);
    return result && result->SUCCESS();
}

bool CPapCredential::RefreshCredentialInfo()
{
    CredentialStatus status;
    const bool initialized = mEntry && mEntry->IsInitialized();
    const bool ok = ReadStatus(status, initialized);
    // The card's word outweighs the entry's: when they disagree, the entry is corrected in memory.
    // IsInitialized reads it from there.
    if (mEntry && (status.initialized != 0) != initialized)
        mEntry->SetInitialized(status.initialized != 0);
    mInfo.maxTries = status.maxTries;
    mInfo.triesRemaining = status.triesRemaining;
    // Assigned and not merged, which drops flags from the previous refresh; the conditions below
    // then add theirs. With no tries left and a transport PIN the result is locked plus
    // must-change.
    mInfo.flags = status.triesRemaining ? CMI_FLAG_USABLE : CMI_FLAG_LOCKED;
    if (status.expired || (mEntry && mEntry->HasTransportPin()))
        mInfo.flags |= CMI_FLAG_MUST_CHANGE;
    if (status.changeDisabled || (mEntry && mEntry->IsChangeDisabled()))
        mInfo.flags |= CMI_FLAG_NOT_WRITABLE;
    // The entry knows the real length limits; without one the defaults of 4 and 8 remain.
    if (mEntry)
    {
        mInfo.minLength = mEntry->MinPinLen();
        mInfo.maxLength = mEntry->MaxPinLen();
    }
    return ok;
}

bool CPapCredential::IsInitialized()
{
    return mEntry && mEntry->IsInitialized();
}
// Like the other queries on tries and flags, this answers from the cached info without card
// traffic. With 2 of 3 tries left it is true.
bool CPapCredential::CountLow()
{
    return mInfo.triesRemaining < mInfo.maxTries;
}
uint64_t CPapCredential::TriesRemaining()
{
    return mInfo.triesRemaining;
}
bool CPapCredential::FinalTry()
{
    return mInfo.triesRemaining == 1;
}
bool CPapCredential::IsLocked()
{
    return mInfo.triesRemaining == 0;
}
// Asks the card to refuse later changes. The cached flags are not altered, so IsWritable reflects
// it after the next refresh.
bool CPapCredential::DisableWrite()
{
    if (!mAuthentication)
        return false;
    const CIntrusivePtr<CTransportRetVal> result = mAuthentication->DisableChange(GetKeyReference());
    return result && result->SUCCESS();
}
bool CPapCredential::IsWritable()
{
    return (mInfo.flags & CMI_FLAG_NOT_WRITABLE) == 0;
}
bool CPapCredential::IsUnlockable()
{
    return true;
}
bool CPapCredential::IsDisabled()
{
    return false;
}
bool CPapCredential::IsDisableAllowed()
{
    return true;
}
bool CPapCredential::HasProtectedAuthenticationPath()
{
    return mInfo.enrolCallback != 0 || mInfo.authenticateCallback != 0;
}
bool CPapCredential::Expire()
{
    if (!mAuthentication)
        return false;
    const CIntrusivePtr<CTransportRetVal> result = mAuthentication->Expire(GetKeyReference());
    return result && result->SUCCESS();
}
CK_RV CPapCredential::UnExpire()
{
    return CKR_DEVICE_ERROR;
}
// Also true for a transport PIN, since RefreshCredentialInfo sets the same flag for both.
bool CPapCredential::IsExpired()
{
    return (mInfo.flags & CMI_FLAG_MUST_CHANGE) != 0;
}
bool CPapCredential::HasAuthenticationTimedOut()
{
    return false;
}
bool CPapCredential::IsAuthenticated()
{
    return mAuthenticated;
}
// Clears the mark in this object; no command goes to the card.
void CPapCredential::DropAuthentication()
{
    mAuthenticated = false;
}
CBinString CPapCredential::GetLabel()
{
    return CBinString();
}
CBinString CPapCredential::GetLastChange()
{
    return CBinString();
}
void CPapCredential::GetCredentialInfo(T_CMI_CREDENTIAL* out)
{
    if (out)
        *out = mInfo;
}
// This and the time-out and policy methods that follow are the answers of a credential without
// such settings: queries say no, setters fail and the time-out reads as none.
bool CPapCredential::HasAuthenticationTimeoutAttribute()
{
    return false;
}
uint64_t CPapCredential::GetAuthenticationTimeout()
{
    return AllOnes;
}
CK_RV CPapCredential::SetAuthenticationTimeout(unsigned long)
{
    return CKR_DEVICE_ERROR;
}
bool CPapCredential::HasPinPolicy()
{
    return false;
}
CK_RV CPapCredential::SetPolicyParameter(unsigned long, void*, unsigned long)
{
    return CKR_DEVICE_ERROR;
}
CK_RV CPapCredential::GetPolicyParameter(unsigned long, CBinString&)
{
    return CKR_DEVICE_ERROR;
}

// Turns a particular finger into the general type by clearing the low four bits: 24 (0x18) becomes
// 16 (0x10). The cached type changes for good, not just the value returned. A PIN's type is left
// as it is.
uint64_t CPapCredential::GeneralizeCredentialType()
{
    if (mInfo.typeBits != CMI_TYPE_PIN)
        mInfo.typeBits &= ~uint64_t(0x0F);
    return mInfo.typeBits;
}

// Hands over the authenticated mark and nothing else; tries, flags and type of the target stay its
// own.
bool CPapCredential::CopyStateTo(CPapCredential* other) const
{
    if (!other)
        return false;
    other->mAuthenticated = mAuthenticated.load();
    return true;
}

// The card object returns a plain code, while Map needs a transport result, so this bridges the
// two. If the card itself answered, the transport's last result is used; otherwise a new one is
// made with the PC/SC code, or with 0 when the failure was not a PC/SC one. Null means that there
// is no card or no transport.
CIntrusivePtr<CTransportRetVal> CPapCredential::LastCardResult(TarskCard::RV rv) const
{
    if (!mCard)
        return CIntrusivePtr<CTransportRetVal>();
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return CIntrusivePtr<CTransportRetVal>();
    const CIntrusivePtr<CTransportRetVal> last = transport->GetLastResult();
    if (CTransportRetVal::IsCardAnswer(rv))
        return TRANS_RV_CLONE(last.get());
    const unsigned long pcsc = rv == TarskCard::RV_PCSC_ERROR && last ? last->GetPcscCode() : 0;
    return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(pcsc, 0));
}

// Translation of a result for one kind of operation. The authenticated mark is atomic and cannot
// be passed as a plain bool reference, so it is copied out and written back afterwards.
unsigned long CPapCredential::Map(const CIntrusivePtr<CTransportRetVal>& result, unsigned char op)
{
    bool authenticated = mAuthenticated;
    const unsigned long rv = __TRANStoCMI(result.get(), op, mInfo, authenticated);
    mAuthenticated = authenticated;
    return rv;
}

unsigned long CPapCredential::UpdateEntry()
{
    // Without an entry no directory file holds the credential: nothing to record it in.
    return mEntry ? mEntry->UpdateEntry(GetKeyReference(), true) : CKR_TOKEN_WRITE_PROTECTED;
}

// Answers false when the capabilities are unknown, so a write is then attempted and the card
// decides.
bool CPapCredential::CardIsReadOnly() const
{
    if (!mCard)
        return false;
    const CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    return capabilities && capabilities->CardIsReadOnly();
}

// ---- PIN ----

CPapCredentialPin::CPapCredentialPin(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                                     const CredentialDevice& device, CAuthenticationObjectEntry* entry,
                                     uint64_t owner, uint64_t id)
    : CPapCredential(card, authentication, device, entry, owner, CMI_AUTH_PIN, CMI_TYPE_PIN),
      mStoredLength(entry ? entry->GetStoredLength() : 8), mPadChar(entry ? entry->GetPadChar() : 0)
{
    // The ID is set before the first refresh. The call is qualified because virtual dispatch in a
    // constructor does not reach classes derived from this one. Without an entry, the stored
    // length is 8 and the pad character 0.
    mInfo.credentialId = id;
    CPapCredential::RefreshCredentialInfo();
}

// A PIN stops being expired by being changed on the device; one that is not expired succeeds at
// once. The change decides the result, and the outcome of the entry update is not reported.
CK_RV CPapCredentialPin::UnExpire()
{
    if (!IsExpired())
        return CKR_OK;
    const unsigned long result = ChangeOnDevice();
    if (result == CKR_OK)
        UpdateEntry();
    return CMItoCK(result);
}

// Shared by UnExpire and Change. The device collects both PINs, and the pad character is passed
// twice because old and new are padded alike.
unsigned long CPapCredentialPin::ChangeOnDevice()
{
    if (!mAuthentication || !mDevice)
        return CMI_NOT_SUPPORTED;
    const CIntrusivePtr<CTransportRetVal> result = mAuthentication->ChangePin(
        mDevice, GetKeyReference(), mStoredLength, static_cast<char>(mPadChar), static_cast<char>(mPadChar));
    const unsigned long code = Map(result, CMI_OP_CHANGE);
    // Announced only after success, when the state of the card has really changed.
    if (code == CKR_OK && mCard)
        mCard->PostModificationEvent();
    return code;
}

unsigned long CPapCredentialPin::AfterValueSet()
{
    // The card holds the new value: that is the answer. The date in the entry is a record only,
    // and a refused write leaves the entry as the card has it; a holder told otherwise would go on
    // typing the old PIN and use up its tries.
    // A refused write of the entry is sent once more, so that it records what the card holds.
    if (!CardIsReadOnly() && UpdateEntry() != CKR_OK)
        UpdateEntry();
    return CKR_OK;
}

// With a start at 1000 and a time-out of 300 seconds, 1299 is still in time and 1300 is not. A
// start of 0 means that no login is being timed. Once expired, it keeps answering true until
// SetAuthenticationStartTime is called again.
bool CPapCredentialPin::HasAuthenticationTimedOut()
{
    // Read once, so that both tests use the same value even if another thread sets a new one.
    const uint64_t timeout = ulAuthenticationTimeout;
    if (mStartTime == 0 || timeout == AllOnes)
        return false;
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    // A clock set back behind the start counts as not timed out; without the first test the
    // unsigned subtraction would wrap to a huge age.
    if (now < mStartTime || now - mStartTime < timeout)
        return false;
    if (mAuthenticated)
        DropAuthentication();
    return true;
}

CBinString CPapCredentialPin::GetLabel()
{
    return mEntry ? mEntry->GetLabel() : CBinString();
}

CBinString CPapCredentialPin::GetLastChange()
{
    return mEntry ? mEntry->GetLastChange() : CBinString();
}

// A plain PIN takes no part in challenge and response, so these calls are refused;
// CPapCredentialPinWithCR provides the challenge and the response check.
unsigned long CPapCredentialPin::GetChallenge(CBinString&)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialPin::GetWitnessChallenge(CBinString&)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialPin::VerifyResponse(CBinString)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialPin::GetPublicTemplate(void*, unsigned long*)
{
    return CKR_FUNCTION_FAILED;
}

// The new PIN is typed on the device, so a device is required. The argument is ignored, as it
// matters for fingers only.
unsigned long CPapCredentialPin::Enroll(unsigned long)
{
    if (!mAuthentication || !mDevice)
        return CMI_NOT_SUPPORTED;
    return Map(
        mAuthentication->InitPin(mDevice, GetKeyReference(), mStoredLength, static_cast<char>(mPadChar)),
        CMI_OP_ENROL);
}

// The host supplies the PIN, so it goes through the card object and needs no device.
unsigned long CPapCredentialPin::Enroll(unsigned long, unsigned long length, void* data)
{
    if (!mCard)
        return CKR_DEVICE_ERROR;
    SecretCopy pin(length, data);
    const TarskCard::RV rv = mCard->UpdatePIN(GetKeyReference(), mStoredLength, pin.value,
                                              static_cast<char>(mPadChar), static_cast<int>(mInfo.maxTries));
    // A failure is mapped as a change, so the caller gets the codes for setting a value. Success
    // skips Map and goes on to record the new value in the entry.
    if (rv != TarskCard::RV_OK)
        return Map(LastCardResult(rv), CMI_OP_CHANGE);
    return AfterValueSet();
}

// Verifies with a PIN typed on the device. Success is announced on the card object, as
// ChangeOnDevice does.
unsigned long CPapCredentialPin::Authenticate()
{
    if (!mAuthentication || !mDevice)
        return CMI_NOT_SUPPORTED;
    const unsigned long code = Map(
        mAuthentication->VerifyPin(mDevice, GetKeyReference(), mStoredLength, static_cast<char>(mPadChar)),
        CMI_OP_AUTHENTICATE);
    if (code == CKR_OK && mCard)
        mCard->PostModificationEvent();
    return code;
}

unsigned long CPapCredentialPin::Authenticate(unsigned long length, void* data)
{
    // Outside the card's lengths a PIN would only cost a try, or go out longer than its place.
    if (length < mInfo.minLength || (mInfo.maxLength != 0 && length > mInfo.maxLength))
        return CKR_PIN_LEN_RANGE;
    if (!mCard)
        return CKR_DEVICE_ERROR;
    SecretCopy pin(length, data);
    const TarskCard::RV rv =
        mCard->VerifyPIN(GetKeyReference(), mStoredLength, pin.value, static_cast<char>(mPadChar), true);
    // Success goes through Map as well, because that is where the authenticated mark gets updated.
    return Map(LastCardResult(rv), CMI_OP_AUTHENTICATE);
}

unsigned long CPapCredentialPin::Change()
{
    const unsigned long code = ChangeOnDevice();
    return code == CKR_OK ? AfterValueSet() : code;
}

unsigned long CPapCredentialPin::Change(unsigned long oldLength, void* oldValue, unsigned long newLength,
                                        void* newValue)
{
    if (!mCard)
        return CKR_DEVICE_ERROR;
    // Taken before the card is asked; the last two arguments of ChangePIN are opposites of each
    // other, so an expired PIN goes out with both flags reversed.
    const bool expired = IsExpired();
    SecretCopy oldPin(oldLength, oldValue), newPin(newLength, newValue);
    const TarskCard::RV rv =
        mCard->ChangePIN(GetKeyReference(), mStoredLength, oldPin.value, static_cast<char>(mPadChar),
                         newPin.value, static_cast<char>(mPadChar), !expired, expired);
    if (rv != TarskCard::RV_OK)
        return Map(LastCardResult(rv), CMI_OP_CHANGE);
    return AfterValueSet();
}

// More than a query: when the card has a policy, its value replaces the shared time-out.
// SetAuthenticationStartTime calls it for that effect and ignores the answer.
bool CPapCredentialPin::HasAuthenticationTimeoutAttribute()
{
    if (!mCard)
        return false;
    CEFAOPDF policy(mCard);
    if (!policy.GetAuthObjectPolicyInfo())
        return false;
    // Sign-extended: a stored -1 (no time-out) reads as all bits set, as it was written.
    ulAuthenticationTimeout = static_cast<uint64_t>(static_cast<int64_t>(policy.GetPolicy()));
    return true;
}

uint64_t CPapCredentialPin::GetAuthenticationTimeout()
{
    return ulAuthenticationTimeout;
}

// The shared time-out changes before the card is tried and keeps the new value whatever the card
// answers. The card stores 32 bits: all bits set goes out as -1, which
// HasAuthenticationTimeoutAttribute widens to all bits set again.
CK_RV CPapCredentialPin::SetAuthenticationTimeout(unsigned long seconds)
{
    ulAuthenticationTimeout = seconds;
    if (!mCard)
        return CKR_DEVICE_ERROR;
    CEFAOPDF policy(mCard);
    return policy.UpdateAuthObjectPolicyInfo(static_cast<int32_t>(seconds)) ? CKR_OK : CKR_DEVICE_ERROR;
}

bool CPapCredentialPin::HasPinPolicy()
{
    if (!mCard)
        return false;
    const CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    return capabilities && capabilities->HasPinPolicy();
}

// On entry, the length of `value` says how many bytes are wanted, and an empty one asks for a
// single byte. The list attribute ignores that length and uses the one the card reports.
CK_RV CPapCredentialPin::GetPolicyParameter(unsigned long attribute, CBinString& value)
{
    if (!mCard)
        return CKR_DEVICE_ERROR;
    size_t length = value.IsEmpty() ? 1 : value.Length();
    if (attribute == 0x80000029)
    {
        // A list: its length is a parameter of its own.
        CBinString count;
        count.SetLength(1);
        if (mCard->GetPINPolicyParameter(GetKeyReference(), PolicyAttribute2ParameterID(0x8000002A), count) !=
                TarskCard::RV_OK ||
            count.IsEmpty())
            return CKR_DEVICE_ERROR;
        // One byte holds the count: if the card says 3, `value` is resized to 3 bytes before the
        // list is read.
        length = count[0];
    }
    if (value.Length() != length)
        value.SetLength(length);
    return mCard->GetPINPolicyParameter(GetKeyReference(), PolicyAttribute2ParameterID(attribute), value) ==
                   TarskCard::RV_OK
               ? CKR_OK
               : CKR_DEVICE_ERROR;
}

// Takes the result of a login: success starts the clock and loads the card's time-out, failure
// stops the clock so that nothing can time out. The PIN's own Authenticate methods do not call it,
// so after using them the caller has to.
void CPapCredentialPin::SetAuthenticationStartTime(unsigned long result)
{
    if (result != CKR_OK)
    {
        mStartTime = 0;
        return;
    }
    mStartTime = static_cast<uint64_t>(time(nullptr));
    HasAuthenticationTimeoutAttribute();
}

// ---- PIN with challenge/response ----

namespace
{
// The response key: reader name, process ID (two bytes, big-endian) and the
// card's serial number in upper-case hexadecimal.
bool ResponseKey(Prynn23Card::CPrynn23Smartcard* card, CBinString& key)
{
    if (!card)
        return false;
    // The sender of the response must build exactly the same bytes in this order, or the keys
    // differ and decoding fails.
    CBinString text = card->GetReaderName();
    const unsigned long pid = OSGetCurrentProcessId();
    // Just the low 16 bits are used: process 0x12345 contributes 23 45.
    const unsigned char pidBytes[2] = {static_cast<unsigned char>(pid >> 8), static_cast<unsigned char>(pid)};
    text += CBinString(pidBytes, 2);
    CBinString serial;
    const CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    if (capabilities)
        capabilities->GetSerialNumber(serial);
    for (size_t i = 0; i < serial.Length(); ++i)
    {
        CBinString digits;
        // The precision keeps a leading zero, so each byte gives two digits: 0x0A becomes "0A".
        digits.sprintf("%.2X", serial[i]);
        text += digits;
    }
    return Prynn23Card::GetKeyFromPin(text, key);
}

// The PIN of a response: SHA-1 of the PIN, then the PIN, under the response key.
// One response per challenge: the pending mark is used up.
unsigned long DecodeResponse(Prynn23Card::CPrynn23Smartcard* card, const CBinString& response,
                             const T_CMI_CREDENTIAL& info, bool& pending, CBinString& pin)
{
    if (!pending)
        return CKR_FUNCTION_FAILED;
    // Cleared before anything can fail, so a response that does not decode uses up the challenge
    // too.
    pending = false;
    CBinString key, plain;
    const bool ok = ResponseKey(card, key) && TripleDesEcb(false, key, response, plain);
    key.Wipe(key.Length(), 0);
    if (!ok)
        return CKR_DEVICE_ERROR;
    unsigned long result = CKR_OK;
    // The digest takes 20 bytes, so at least one more is needed for a PIN: 24 bytes of plain text
    // carry a PIN of four.
    if (plain.Length() <= 20)
        result = CKR_ARGUMENTS_BAD;
    else
    {
        pin = plain.SubStr(20);
        const CBinString digest = Prynn23Card::DigestDataIntoSHA1(pin);
        // A wrong key or altered data shows up as a digest that does not match, before the PIN
        // could cost a try on the card.
        if (digest != plain.SubStr(0, 20))
            result = CKR_DATA_INVALID;
        else if (pin.Length() < info.minLength || pin.Length() > info.maxLength)
            result = CKR_PIN_LEN_RANGE;
    }
    // Reached on each path after the decryption succeeded. The PIN itself leaves this function
    // only with CKR_OK; otherwise it is wiped and emptied below.
    plain.Wipe(plain.Length(), 0);
    if (result != CKR_OK)
    {
        pin.Wipe(pin.Length(), 0);
        pin.Clear();
    }
    return result;
}
} // namespace

CPapCredentialPinWithCR::CPapCredentialPinWithCR(Prynn23Card::CPrynn23Smartcard* card,
                                                 Authentication authentication,
                                                 const CredentialDevice& device,
                                                 CAuthenticationObjectEntry* entry, uint64_t owner,
                                                 uint64_t id)
    : CPapCredentialPin(card, authentication, device, entry, owner, id)
{
}

CPapCredentialPinWithCR::~CPapCredentialPinWithCR()
{
    mChallenge.Wipe(mChallenge.Length(), 0);
}

// Marks a challenge as pending once the card has delivered one. VerifyResponse needs that mark, so
// this call has to come first.
unsigned long CPapCredentialPinWithCR::GetChallenge(CBinString& out)
{
    if (!mCard)
        return CKR_DEVICE_ERROR;
    const TarskCard::RV rv = mCard->GetChallenge(out);
    if (rv != TarskCard::RV_OK)
        return Map(LastCardResult(rv), CMI_OP_CHALLENGE);
    mChallenge = out;
    mChallengePending = true;
    return CKR_OK;
}

// Unwraps the PIN on the host and then logs in with it like a plain PIN, which repeats the length
// check.
unsigned long CPapCredentialPinWithCR::VerifyResponse(CBinString response)
{
    CBinString pin;
    unsigned long result = DecodeResponse(mCard, response, mInfo, mChallengePending, pin);
    if (result == CKR_OK)
    {
        result = Authenticate(static_cast<unsigned long>(pin.Length()),
                              const_cast<unsigned char*>(static_cast<const unsigned char*>(pin)));
        // Done only when a PIN was really tried; a response that failed to decode leaves a running
        // login clock alone.
        SetAuthenticationStartTime(result);
    }
    pin.Wipe(pin.Length(), 0);
    return result;
}

// ---- authentication key ----

CPapCredentialAuthKey::CPapCredentialAuthKey(Prynn23Card::CPrynn23Smartcard* card,
                                             Authentication authentication, const CredentialDevice& device,
                                             CAuthenticationObjectEntry* entry, uint64_t owner, uint64_t id)
    : CPapCredential(card, authentication, device, entry, owner, CMI_AUTH_KEY, CMI_TYPE_KEY)
{
    // RefreshKey is called directly, so construction does not depend on which override of
    // RefreshCredentialInfo would run.
    mInfo.credentialId = id;
    RefreshKey();
}

// Keeps the initialised mark in this object and not in the entry, since a key may have none. Both
// lengths are fixed at 8, the size of a response.
bool CPapCredentialAuthKey::RefreshKey()
{
    CredentialStatus status;
    ReadStatus(status, mInitialized);
    mInitialized = status.initialized != 0;
    mInfo.maxTries = status.maxTries;
    mInfo.triesRemaining = status.triesRemaining;
    mInfo.flags = status.triesRemaining ? CMI_FLAG_USABLE : CMI_FLAG_LOCKED;
    if (status.changeDisabled)
        mInfo.flags |= CMI_FLAG_NOT_WRITABLE;
    mInfo.minLength = 8;
    mInfo.maxLength = 8;
    return true;
}

bool CPapCredentialAuthKey::RefreshCredentialInfo()
{
    return RefreshKey();
}

bool CPapCredentialAuthKey::IsInitialized()
{
    return mInitialized;
}

// The card ties the response to its challenge, so this precedes VerifyResponse for the same key.
unsigned long CPapCredentialAuthKey::GetChallenge(CBinString& out)
{
    if (!mAuthentication)
        return CMI_NOT_SUPPORTED;
    return Map(mAuthentication->GetChallenge(GetKeyReference(), out), CMI_OP_CHALLENGE);
}

unsigned long CPapCredentialAuthKey::GetWitnessChallenge(CBinString& out)
{
    if (!mAuthentication)
        return CMI_NOT_SUPPORTED;
    return Map(mAuthentication->GetWitnessChallenge(GetKeyReference(), out), CMI_OP_CHALLENGE);
}

// The response goes to the card as received, without being decoded on the host.
unsigned long CPapCredentialAuthKey::VerifyResponse(CBinString response)
{
    if (!mAuthentication)
        return CMI_NOT_SUPPORTED;
    return Map(mAuthentication->VerifyResponse(GetKeyReference(), response, response.Length()),
               CMI_OP_AUTHENTICATE);
}

// The data is a finished response to a challenge fetched before, not the key itself.
unsigned long CPapCredentialAuthKey::Authenticate(unsigned long length, void* data)
{
    return VerifyResponse(Bytes(length, data));
}

// A key has no template, and it is not enrolled, changed or entered on a device through this
// class, so the methods from here on refuse.
unsigned long CPapCredentialAuthKey::GetPublicTemplate(void*, unsigned long*)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialAuthKey::Enroll(unsigned long)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialAuthKey::Enroll(unsigned long, unsigned long, void*)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialAuthKey::Authenticate()
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialAuthKey::Change()
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialAuthKey::Change(unsigned long, void*, unsigned long, void*)
{
    return CKR_FUNCTION_FAILED;
}

// ---- false PIN ----

CPapCredentialFalsePin::CPapCredentialFalsePin(Prynn23Card::CPrynn23Smartcard* card,
                                               Authentication authentication, const CredentialDevice& device,
                                               CAuthenticationObjectEntry* entry, uint64_t owner, uint64_t id)
    : CPapCredentialAuthKey(card, authentication, device, entry, owner, id),
      mStoredLength(entry ? entry->GetStoredLength() : 8), mPadChar(entry ? entry->GetPadChar() : 0)
{
}

CPapCredentialFalsePin::~CPapCredentialFalsePin()
{
    mChallenge.Wipe(mChallenge.Length(), 0);
}

// RefreshKey sets both lengths to 8 for a key; a PIN typed by a person may have 4 to 8 characters,
// so the limits are widened again.
bool CPapCredentialFalsePin::RefreshCredentialInfo()
{
    RefreshKey();
    mInfo.minLength = 4;
    mInfo.maxLength = 8;
    return true;
}

unsigned long CPapCredentialFalsePin::GetChallenge(CBinString& out)
{
    CPapCredentialAuthKey::GetChallenge(out);
    mChallenge = out;
    mChallengePending = true;
    return CKR_OK;
}

unsigned long CPapCredentialFalsePin::GetWitnessChallenge(CBinString&)
{
    return CKR_FUNCTION_FAILED;
}

// Proves the PIN without sending it: a key is derived from it and encrypts a fresh challenge, and
// the card checks the outcome with its own copy of the key.
unsigned long CPapCredentialFalsePin::Authenticate(unsigned long length, void* data)
{
    SecretCopy pin(length, data);
    CBinString challenge, key, proof;
    GetChallenge(challenge);
    const bool ok = Prynn23Card::GetKeyFromPin(pin.value, key) && TripleDesEcb(true, key, challenge, proof);
    key.Wipe(key.Length(), 0);
    if (!ok)
        return CKR_DEVICE_ERROR;
    // Padding makes the encrypted 8-byte challenge 16 bytes long, and the card expects just the
    // first 8. The call is qualified because this class's own VerifyResponse would try to decode
    // the proof as a wrapped PIN.
    const unsigned long result = CPapCredentialAuthKey::VerifyResponse(proof.SubStr(0, 8));
    // Only a PIN the card has accepted is cached.
    if (result == CKR_OK && mCard)
        mCard->CachePIN(GetKeyReference(), mStoredLength, pin.value, static_cast<char>(mPadChar));
    return result;
}

// Here the response carries a wrapped PIN, unlike in the base class. Once unwrapped, it goes to
// Authenticate, which fetches another challenge for the proof to the card.
unsigned long CPapCredentialFalsePin::VerifyResponse(CBinString response)
{
    CBinString pin;
    unsigned long result = DecodeResponse(mCard, response, mInfo, mChallengePending, pin);
    if (result == CKR_OK)
        result = Authenticate(static_cast<unsigned long>(pin.Length()),
                              const_cast<unsigned char*>(static_cast<const unsigned char*>(pin)));
    pin.Wipe(pin.Length(), 0);
    return result;
}

// What the card stores is the key derived from the PIN, which is why UpdateKey is used. The
// argument for the finger is ignored.
unsigned long CPapCredentialFalsePin::Enroll(unsigned long, unsigned long length, void* data)
{
    if (!mCard)
        return CKR_DEVICE_ERROR;
    SecretCopy pin(length, data);
    CBinString key;
    if (!Prynn23Card::GetKeyFromPin(pin.value, key))
        return CKR_DEVICE_ERROR;
    const TarskCard::RV rv = mCard->UpdateKey(GetKeyReference(), key);
    key.Wipe(key.Length(), 0);
    if (rv != TarskCard::RV_OK)
        return Map(LastCardResult(rv), CMI_OP_CHANGE);
    const unsigned long result = UpdateEntry();
    // Set once the entry has been recorded as well, so a failed record does not leave the
    // credential marked as initialised by this call.
    if (result == CKR_OK)
        mInitialized = true;
    return result;
}

// UpdateKey takes no old value, so the old PIN is proved by a login first, and a wrong one stops
// the change before anything is written.
unsigned long CPapCredentialFalsePin::Change(unsigned long oldLength, void* oldValue, unsigned long newLength,
                                             void* newValue)
{
    unsigned long result = Authenticate(oldLength, oldValue);
    if (result != CKR_OK)
        return result;
    result = Enroll(0, newLength, newValue);
    if (result != CKR_OK)
        return result;
    // Authenticate has just cached the old PIN; this replaces it with the one the card now
    // expects.
    SecretCopy pin(newLength, newValue);
    if (mCard)
        mCard->CachePIN(GetKeyReference(), mStoredLength, pin.value, static_cast<char>(mPadChar));
    return CKR_OK;
}

// ---- biometrics ----

CPapCredentialBio::CPapCredentialBio(Prynn23Card::CPrynn23Smartcard* card, Authentication authentication,
                                     const CredentialDevice& device, CAuthenticationObjectEntry* entry,
                                     uint64_t owner)
    : CPapCredential(card, authentication, device, entry, owner, CMI_AUTH_FINGERPRINT, CMI_TYPE_FINGERPRINT)
{
}

CBinString CPapCredentialBio::GetLastChange()
{
    return mEntry ? mEntry->GetLastChange() : CBinString();
}

CPapCredentialFingerprint::CPapCredentialFingerprint(Prynn23Card::CPrynn23Smartcard* card,
                                                     Authentication authentication,
                                                     const CredentialDevice& device,
                                                     CAuthenticationObjectEntry* entry, uint64_t owner,
                                                     uint64_t id)
    : CPapCredentialBio(card, authentication, device, entry, owner)
{
    mInfo.credentialId = id;
    // Qualified for the same reason as in the PIN constructor. It has to run before the type is
    // worked out, because it brings the initialised mark up to date.
    CPapCredentialFingerprint::RefreshCredentialInfo();
    // An enrolled finger is identified from the entry; without one, or if the entry names no known
    // finger, the general fingerprint type stays.
    unsigned long bits = CMI_TYPE_FINGERPRINT;
    if (CPapCredential::IsInitialized() && mEntry)
        MapFingerprint(mEntry->GetAuthenticationObject().biometricTemplate.typeAttributes.bioType.fingerPrint,
                       bits, CMI_TYPE_FINGERPRINT);
    mInfo.typeBits = bits;
}

bool CPapCredentialFingerprint::RefreshCredentialInfo()
{
    const bool ok = CPapCredential::RefreshCredentialInfo();
    // With no finger enrolled there is nothing to compare against, so the credential shows as
    // locked, and that replaces any other flag.
    if (ok && !IsInitialized())
        mInfo.flags = CMI_FLAG_LOCKED;
    return ok;
}

// An outside manager bound through the getter counts as a protected path even if no callbacks were
// set when the credential was built.
bool CPapCredentialFingerprint::HasProtectedAuthenticationPath()
{
    return CredentialManagerBoundByGetter || CPapCredential::HasProtectedAuthenticationPath();
}

unsigned long CPapCredentialFingerprint::GetChallenge(CBinString&)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialFingerprint::GetWitnessChallenge(CBinString&)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialFingerprint::VerifyResponse(CBinString)
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialFingerprint::Change()
{
    return CKR_FUNCTION_FAILED;
}
unsigned long CPapCredentialFingerprint::Change(unsigned long, void*, unsigned long, void*)
{
    return CKR_FUNCTION_FAILED;
}

// Works in two calls: a null buffer returns the size needed, then a second call fetches the data.
// Both read the template from the card.
unsigned long CPapCredentialFingerprint::GetPublicTemplate(void* buffer, unsigned long* length)
{
    if (!length)
        return CKR_ARGUMENTS_BAD;
    if (!mAuthentication)
        return CMI_NOT_SUPPORTED;
    CBinString value;
    const CIntrusivePtr<CTransportRetVal> result =
        mAuthentication->GetPublicTemplate(GetKeyReference(), value);
    const unsigned long code = Map(result, CMI_OP_TEMPLATE);
    if (code != CKR_OK)
        return code;
    // The caller's room is saved before the real size overwrites it. With room for 100 bytes and a
    // template of 300, the call fails but leaves 300 in `length` for the next try.
    const unsigned long room = *length;
    *length = static_cast<unsigned long>(value.Length());
    if (buffer)
    {
        if (room < value.Length())
            return CKR_BUFFER_TOO_SMALL;
        memcpy(buffer, static_cast<const unsigned char*>(value), value.Length());
    }
    return CKR_OK;
}

unsigned long CPapCredentialFingerprint::Authenticate()
{
    if (!mAuthentication || !mDevice)
        return CMI_NOT_SUPPORTED;
    return Map(mAuthentication->VerifyFingerprint(mDevice, GetKeyReference()), CMI_OP_AUTHENTICATE);
}

// The sample has already been captured, so a device is passed along but not required.
unsigned long CPapCredentialFingerprint::Authenticate(unsigned long length, void* data)
{
    if (!mAuthentication)
        return CMI_NOT_SUPPORTED;
    return Map(mAuthentication->VerifyFingerprint(mDevice, GetKeyReference(),
                                                  static_cast<const unsigned char*>(data), length),
               CMI_OP_AUTHENTICATE);
}

// The finger is checked before anything changes, so an unknown one leaves type and entry as they
// were. The entry is altered in memory here, and the enrolment writes it later through
// UpdateEntry.
bool CPapCredentialFingerprint::SetFinger(unsigned long finger)
{
    asn1::pkcs15::FingerPrint print;
    if (!MapFingerprint(finger, print))
        return false;
    mInfo.typeBits = finger;
    if (mEntry)
    {
        asn1::pkcs15::FingerPrint& held =
            mEntry->GetAuthenticationObject().biometricTemplate.typeAttributes.bioType.fingerPrint;
        held.hand.mValue = *print.hand.mValue;
        held.finger.mValue = *print.finger.mValue;
    }
    return true;
}

// Locks the finger against later changes if the registry asks for it. The result of the lock then
// becomes the result of the enrolment.
unsigned long CPapCredentialFingerprint::LockAfterEnrol(unsigned long result)
{
    if (result != CKR_OK || !IsLockAfterFingerprintEnrolSet())
        return result;
    return Map(mAuthentication->DisableChange(GetKeyReference()), CMI_OP_ENROL);
}

// Called once per capture, with mCapturesLeft carrying the progress. For a count of 3, the first
// call initialises and updates and returns CMI_MORE_CAPTURES, the second updates and returns
// CMI_ONE_CAPTURE_LEFT, and the third finalises, records the entry and applies the lock. The
// caller repeats the call for as long as one of those two codes comes back.
unsigned long CPapCredentialFingerprint::Enroll(unsigned long finger)
{
    if (!SetFinger(finger))
        return CKR_FUNCTION_FAILED;
    if (!mAuthentication || !mDevice)
        return CMI_NOT_SUPPORTED;
    CIntrusivePtr<CTransportRetVal> last;
    if (mCapturesLeft == 0)
    {
        const unsigned long count = mAuthentication->EnrollMergeCount();
        // A family that merges nothing cannot enrol in stages.
        if (count == 0)
            return CKR_FUNCTION_FAILED;
        // The counter is a single byte, so a larger count is capped and not cut down to its low
        // bits.
        mCapturesLeft = static_cast<unsigned char>(count > 255 ? 255 : count);
        last = mAuthentication->EnrollFingerprintInit(mDevice, GetKeyReference());
        if (!last || !last->SUCCESS())
        {
            // Back to zero, so that the next call initialises again.
            mCapturesLeft = 0;
            return Map(last, CMI_OP_ENROL);
        }
    }
    // With a count of 1 this follows the initialisation in the same call, and a single capture
    // completes the enrolment.
    if (mCapturesLeft < 2)
    {
        last = mAuthentication->EnrollFingerprintFinal(mDevice, GetKeyReference());
        if (last && last->SUCCESS())
        {
            const unsigned long updated = UpdateEntry();
            if (updated != CKR_OK)
            {
                // The card has the finger but the entry could not be recorded, so the caller gets
                // that error and the next call starts afresh.
                mCapturesLeft = 0;
                return updated;
            }
        }
    }
    else
        last = mAuthentication->EnrollFingerprintUpdate(mDevice, GetKeyReference());
    const unsigned long result = Map(last, CMI_OP_ENROL);
    if (result != CKR_OK)
    {
        // A capture to repeat keeps the enrolment going; anything else starts it again.
        if ((result & 0xFFFF0000UL) != CMI_CAPTURE_AGAIN)
            mCapturesLeft = 0;
        return result;
    }
    // The value before the decrement is the one to judge by: 1 means that the final capture has
    // just been made, 2 that one remains.
    const unsigned char before = mCapturesLeft--;
    if (before <= 1)
        return LockAfterEnrol(CKR_OK);
    return before == 2 ? CMI_ONE_CAPTURE_LEFT : CMI_MORE_CAPTURES;
}

// Enrols from a sample the host already holds, in one step and without the capture counter. As in
// LockAfterEnrol, the result of a lock takes the place of the enrolment's.
unsigned long CPapCredentialFingerprint::Enroll(unsigned long finger, unsigned long length, void* data)
{
    if (!SetFinger(finger))
        return CKR_FUNCTION_FAILED;
    if (!mAuthentication)
        return CMI_NOT_SUPPORTED;
    CIntrusivePtr<CTransportRetVal> result = mAuthentication->EnrollFingerprint(
        mDevice, GetKeyReference(), static_cast<const unsigned char*>(data), length);
    if (result && result->SUCCESS() && UpdateEntry() == CKR_OK && IsLockAfterFingerprintEnrolSet())
        result = mAuthentication->DisableChange(GetKeyReference());
    return Map(result, CMI_OP_ENROL);
}
