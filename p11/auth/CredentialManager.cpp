/*
 * Keeps a slot's credentials and decides from them whether the SO (owner 0) or the user (owner 1)
 * is logged in. SwitchCard comes first, then AddCredential for the card's entries, then
 * ReloadScenarios, which lays the credentials out in rows: a login holds when all credentials of
 * at least one row are authenticated. A given PIN goes straight to the owner's first PIN
 * credential, while a login without one goes through the credential-manager interface under this
 * manager's context. Where a check here ends a login, the reason waits in mLoginLost until
 * TakeLostLogin fetches it.
 */
#include "CredentialManager.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "AuthenticationObjectEntry.h"
#include "CardCapabilities.h"
#include "P11EI.h"
#include "P15Layout.h"
#include "PapDevice.h"
#include "RegHelpers.h"
#include "Regwrapper.h"
#include "SecurityCondition.h"

namespace
{
// The reader's PIN-entry device as the registered device kinds make it.
CredentialDevice MakeReaderDevice(CIntrusivePtr<CTransportAPDU> transport,
                                  CIntrusivePtr<CCardCapabilities> capabilities)
{
    CredentialDevice out;
    const CIntrusivePtr<CPapDevice> device = CPapDevice::Create(transport, capabilities);
    // Without a device the record goes back as it was made, with an empty device pointer.
    if (device)
    {
        out.device = CIntrusivePtr<CAuthenticationDevice>(device.get());
        out.type = device->GetDeviceType();
        out.capabilities = device->GetCapabilityMask();
    }
    return out;
}
} // namespace

// Can be assigned: SwitchCard calls whatever is set here and goes without a device when it is
// empty.
CPapCredentialManager::DeviceFactory CPapCredentialManager::deviceFactory = MakeReaderDevice;

namespace
{
// Managers are made and destroyed with their slots while the credential-manager
// interface may look one up from another thread: every access holds the lock.
std::mutex& TableLock()
{
    static std::mutex lock;
    return lock;
}
std::vector<CPapCredentialManager*>& Table()
{
    // Made on the first call, so the order in which source files initialise their statics does not
    // matter.
    static std::vector<CPapCredentialManager*> table;
    return table;
}
// Made at load, before any C_Initialize: at process exit the library's unload,
// which releases the slots' managers, runs before the destructors of what was
// made before the first C_Initialize, and after those of what came later.
const bool tableMadeAtLoad = (Table(), true);

bool PinPadReadersDisabled()
{
    return RegMachineFlag("DisablePinPadReaders");
}
} // namespace

// ---- scenarios ----

CP11AuthenticationScenarios::~CP11AuthenticationScenarios()
{
    Clear();
}

// Rows are filled without gaps: row may name an existing row or the next new one. With two rows
// present, 0 and 1 are accepted, 2 opens a new row if MaxRows allows, and 3 is refused. An ID
// given twice is stored twice.
bool CP11AuthenticationScenarios::AddScenarioID(unsigned long row, uint64_t id)
{
    if (row >= MaxRows || row > mRowCount)
        return false;
    if (!mRows)
    {
        mRows = new (std::nothrow) T_CMI_SCENARIO[MaxRows];
        if (!mRows)
            return false;
        // Clear deletes the ID array of all MaxRows rows, so the unused ones must hold null.
        for (unsigned long i = 0; i < MaxRows; ++i)
            mRows[i] = T_CMI_SCENARIO{nullptr, 0};
    }
    T_CMI_SCENARIO& r = mRows[row];
    if (!r.credentialIds)
    {
        r.credentialIds = new (std::nothrow) uint64_t[MaxIds];
        if (!r.credentialIds)
            return false;
        r.count = 0;
    }
    if (r.count >= MaxIds)
        return false;
    r.credentialIds[r.count++] = id;
    // The row counts only once its first ID is in, so a failed allocation leaves no empty row
    // behind.
    if (row == mRowCount)
        ++mRowCount;
    return true;
}

void CP11AuthenticationScenarios::Clear()
{
    if (mRows)
    {
        for (unsigned long i = 0; i < MaxRows; ++i)
            delete[] mRows[i].credentialIds;
        delete[] mRows;
    }
    // Lets a second call, such as the destructor's after an explicit Clear, find nothing to
    // delete, and lets AddScenarioID start over.
    mRows = nullptr;
    mRowCount = 0;
}

// ---- the process table ----

CK_RV AcquireCredMan(CPapCredentialManager** out)
{
    return CPapCredentialManager::Acquire(out);
}

CK_RV ReleaseCredMan(CPapCredentialManager* manager)
{
    return CPapCredentialManager::Destroy(manager);
}

CK_RV CPapCredentialManager::Acquire(CPapCredentialManager** out)
{
    // The new manager has no context yet and belongs to the caller, who gives it back through
    // Destroy. The pointer handed out stays null when the table is full or memory runs out.
    if (!out)
        return CKR_ARGUMENTS_BAD;
    *out = nullptr;
    std::lock_guard<std::mutex> guard(TableLock());
    if (Table().size() >= MaxManagers)
        return CKR_FUNCTION_FAILED;
    CPapCredentialManager* manager = new (std::nothrow) CPapCredentialManager();
    if (!manager)
        return CKR_FUNCTION_FAILED;
    Table().push_back(manager);
    *out = manager;
    return CKR_OK;
}

CK_RV CPapCredentialManager::Destroy(CPapCredentialManager* manager)
{
    {
        // The lock is held for this block only: ReleaseContext calls into the interface, and a
        // look-up through Get from there would wait on the same non-recursive mutex. A pointer
        // that is not in the table is refused without looking at what it points to.
        std::lock_guard<std::mutex> guard(TableLock());
        auto it = std::find(Table().begin(), Table().end(), manager);
        if (!manager || it == Table().end())
            return CKR_FUNCTION_FAILED;
        Table().erase(it);
    }
    // Out of the table first: no callback finds a manager that is going.
    const CK_RV rv = manager->ReleaseContext();
    // Deleted whatever the release answered; the caller gets that answer but must not use the
    // manager again.
    delete manager;
    return rv;
}

// The way back from an interface context to its manager; null when no manager in the table holds
// that context.
CPapCredentialManager* CPapCredentialManager::Get(unsigned long context)
{
    std::lock_guard<std::mutex> guard(TableLock());
    for (CPapCredentialManager* m : Table())
        if (m->mContext == context)
            return m;
    return nullptr;
}

// The registry flag is read once here, so a change of it reaches only managers made afterwards.
CPapCredentialManager::CPapCredentialManager() : mPinPadsEnabled(!PinPadReadersDisabled()) {}

// Does not give back the context: Destroy calls ReleaseContext before the delete.
CPapCredentialManager::~CPapCredentialManager()
{
    Clear();
}

// ---- context ----

CK_RV CPapCredentialManager::AcquireContext()
{
    // One context lasts until ReleaseContext, so Authenticate and Enroll can each ask for it
    // without opening another.
    if (mContext)
        return CKR_OK;
    unsigned long type = 1;
    if (mCard)
    {
        const CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
        if (capabilities && capabilities->HasHybrid2MOC())
            type = 2;
    }
    unsigned long context = 0;
    const unsigned long rv = CMIAcquireContext(type, &context);
    // A context the interface refused is not kept (the built-in one assigns it anyway).
    if (rv == CKR_OK)
        mContext = context;
    return rv;
}

CK_RV CPapCredentialManager::ReleaseContext()
{
    if (!mContext)
        return CKR_OK;
    const unsigned long rv = CMIReleaseContext(mContext);
    // Forgotten even when the interface reports an error, so that the next AcquireContext opens a
    // new one.
    mContext = 0;
    return rv;
}

// ---- card and credentials ----

bool CPapCredentialManager::SwitchCard(Prynn23Card::CPrynn23Smartcard* card)
{
    // AddCredential hands the card, the device and the authentication to each credential it makes,
    // so this has to run before it. A null card leaves all three empty and gives false.
    mCard = card;
    mDevice = CredentialDevice();
    if (card && deviceFactory)
        mDevice = deviceFactory(card->GetTransport(), card->GetCapabilities());
    mAuthentication = card ? CCardAuthentication::Create(card) : CIntrusivePtr<CCardAuthentication>();
    return static_cast<bool>(mAuthentication);
}

// The entry's kind picks the class and the ID. Fingerprints are numbered on from 3 in order of
// arrival, so the first two get 3 and 4, while PINs have fixed IDs. A PIN that is none of SO, user
// or signer is refused.
bool CPapCredentialManager::AddCredential(unsigned long owner, CAuthenticationObjectEntry* entry)
{
    if (!entry)
        return false;
    CPapCredential* credential = nullptr;
    if (entry->IsBiometricTemplate())
        credential =
            new CPapCredentialFingerprint(mCard, mAuthentication, mDevice, entry, owner,
                                          CMI_ID_FIRST_FINGERPRINT + mCredentials.FingerprintCount());
    else if (entry->IsPin())
    {
        uint64_t id = 0;
        if (entry->IsSoPin())
            id = CMI_ID_SO_PIN;
        else if (entry->IsUserPin())
            id = CMI_ID_USER_PIN;
        else if (entry->IsSignerPin())
            id = CMI_ID_SIGNER_PIN;
        else
            return false;
        credential = new CPapCredentialPinWithCR(mCard, mAuthentication, mDevice, entry, owner, id);
    }
    else if (entry->IsAFalsePin())
    {
        // A false PIN takes the ID that the owner's real PIN would have, and only owners 0 and 1
        // have one here.
        if (owner > 1)
            return false;
        credential = new CPapCredentialFalsePin(mCard, mAuthentication, mDevice, entry, owner,
                                                owner == 0 ? CMI_ID_SO_PIN : CMI_ID_USER_PIN);
    }
    else if (entry->IsAuthKey())
        credential =
            new CPapCredentialAuthKey(mCard, mAuthentication, mDevice, entry, owner, CMI_ID_AUTH_KEY);
    else
        return false;
    return mCredentials.AddCredential(credential);
}

namespace
{
// The cursor starts at 0 and is left just past the credential found, so repeated calls walk the
// list. With IDs 3, 4 and 5, where 4 has another owner, the calls give 3, then 5, then false. On
// false, out is not touched.
bool EnumList(const CPapCredentials& credentials, const uint64_t* ids, unsigned long count,
              unsigned long owner, unsigned long& cursor, CPapCredential*& out)
{
    while (cursor < count)
    {
        CPapCredential* c = credentials.GetCredential(ids[cursor++]);
        if (c && c->GetOwner() == owner)
        {
            out = c;
            return true;
        }
    }
    return false;
}
} // namespace

bool CPapCredentialManager::EnumBioCredentials(unsigned long owner, unsigned long& cursor,
                                               CPapCredential*& out) const
{
    return EnumList(mCredentials, mCredentials.FingerprintIDs(), mCredentials.FingerprintCount(), owner,
                    cursor, out);
}

bool CPapCredentialManager::EnumPinCredentials(unsigned long owner, unsigned long& cursor,
                                               CPapCredential*& out) const
{
    return EnumList(mCredentials, mCredentials.PinIDs(), mCredentials.PinCount(), owner, cursor, out);
}

// Login, enrolment and change with a PIN act on this one credential, even if the owner has more;
// null when there is none.
CPapCredential* CPapCredentialManager::FirstPin(unsigned long owner) const
{
    unsigned long cursor = 0;
    CPapCredential* c = nullptr;
    return EnumPinCredentials(owner, cursor, c) ? c : nullptr;
}

// Gives out the manager's own rows, not a copy: the caller must not free them, and they are gone
// after Clear.
bool CPapCredentialManager::GetScenarios(unsigned long owner, T_CMI_SCENARIO*& rows,
                                         unsigned long& count) const
{
    if (owner > 1)
        return false;
    rows = mScenarios[owner].Rows();
    count = mScenarios[owner].RowCount();
    return true;
}

bool CPapCredentialManager::AddScenarioCredential(unsigned long owner, unsigned long row,
                                                  unsigned char keyRef)
{
    if (keyRef == 0 || owner > 1)
        return false;
    CPapCredential* c = mCredentials.GetCredentialWithKID(keyRef);
    if (!c)
        return false;
    // The map is indexed by credential ID. An ID past its end is left out of the map, yet still
    // joins the scenario.
    if (c->GetID() < sizeof mKeyRefMap)
        mKeyRefMap[c->GetID()] = keyRef;
    return mScenarios[owner].AddScenarioID(row, c->GetID());
}

// Only adds to the rows, so the scenarios must be empty beforehand, as Clear leaves them. Without
// multi-factor information each credential gets a row of its own and a single one is enough:
// fingerprints 3 and 4 and PIN 2 give the rows {3}, {4} and {2}.
bool CPapCredentialManager::ReloadScenarios()
{
    for (unsigned long owner = 0; owner < 2; ++owner)
    {
        if (owner == 1 && mCard)
        {
            const CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
            const CBinString info = capabilities ? capabilities->GetMultiFactorInfo() : CBinString();
            if (!info.IsEmpty())
            {
                CSecurityCondition condition;
                if (!condition.AddACE(info) || condition.GetNumACEs() == 0)
                    return false;
                // An ACE becomes one row with the credentials of its key references, which are
                // then needed together. One reference without a credential fails the whole load.
                for (uint32_t ace = 0; ace < condition.GetNumACEs(); ++ace)
                {
                    const CBinString refs = condition.GetACE(ace);
                    for (size_t i = 0; i < refs.Length(); ++i)
                        if (!AddScenarioCredential(1, ace, refs[i]))
                            return false;
                }
                continue;
            }
        }
        unsigned long row = 0, cursor = 0;
        CPapCredential* c = nullptr;
        while (EnumBioCredentials(owner, cursor, c))
            if (!mScenarios[owner].AddScenarioID(row++, c->GetID()))
                return false;
        // Only the cursor starts again; row runs on, so the PIN rows follow the fingerprint rows.
        cursor = 0;
        while (EnumPinCredentials(owner, cursor, c))
            if (!mScenarios[owner].AddScenarioID(row++, c->GetID()))
                return false;
    }
    return true;
}

// Entries reach the key reference map in AddScenarioCredential, so ReloadScenarios has to run
// first for them to be seen here.
bool CPapCredentialManager::ReloadLayout(CP15Layout& layout)
{
    return layout.LoadCardProfile(mCard, mKeyRefMap);
}

CPkcs11Object* CPapCredentialManager::NewAuthentication(int index, bool exclusive)
{
    // The sign is tested before the cast, which would turn -1 into a huge index.
    CPapCredential* c = index >= 0 ? mCredentials.At(static_cast<unsigned long>(index)) : nullptr;
    if (!c)
        return nullptr;
    T_CMI_CREDENTIAL info{};
    c->GetCredentialInfo(&info);
    CAuthentication* object =
        new CAuthentication(c->GetAuthenticationObjectType(), info.credentialId, info.typeBits, info.maxTries,
                            info.minLength, info.maxLength);
    // The storage is built on a reference to the object it serves, so the object has to exist
    // first.
    object->SetAttributeStorage(std::make_unique<CCredentialAttributeStorage>(*object, c, exclusive, this));
    return object;
}

bool CPapCredentialManager::RefreshCredentialInfo()
{
    // A failure does not stop the loop: the remaining credentials are still refreshed, and false
    // says that at least one failed.
    bool all = true;
    for (unsigned long i = 0; i < mCredentials.GetCount(); ++i)
        if (!mCredentials.At(i)->RefreshCredentialInfo())
            all = false;
    return all;
}

// Only widens the range passed in, so the caller must set the start values: 8 and 8 with a PIN of
// 4 to 12 become 4 and 12. Without PINs both stay as they were.
void CPapCredentialManager::PinCredentialMinMaxRange(unsigned long& min, unsigned long& max) const
{
    for (unsigned long owner = 0; owner < 2; ++owner)
    {
        unsigned long cursor = 0;
        CPapCredential* c = nullptr;
        while (EnumPinCredentials(owner, cursor, c))
        {
            T_CMI_CREDENTIAL info{};
            c->GetCredentialInfo(&info);
            min = std::min<unsigned long>(min, info.minLength);
            max = std::max<unsigned long>(max, info.maxLength);
        }
    }
}

// Credentials are matched by ID, so the other manager has to be loaded with the same set first. A
// failure stops midway, with the user, the PIN change record and the earlier credentials already
// copied.
bool CPapCredentialManager::CopyCredentials(CPapCredentialManager* other) const
{
    if (!other)
        return false;
    other->mCurrentUser = mCurrentUser.load();
    other->mPinChange = mPinChange;
    other->mPinChangeKnown = mPinChangeKnown;
    for (unsigned long i = 0; i < mCredentials.GetCount(); ++i)
    {
        const CPapCredential* c = mCredentials.At(i);
        if (!c->CopyStateTo(other->mCredentials.GetCredential(c->GetID())))
            return false;
    }
    return true;
}

// Leaves the context open, since ReleaseContext still needs its number. Afterwards SwitchCard,
// AddCredential and ReloadScenarios have to run again before a login can hold.
void CPapCredentialManager::Clear()
{
    mCredentials.Clear();
    mCard = nullptr;
    mDevice = CredentialDevice();
    mAuthentication = CIntrusivePtr<CCardAuthentication>();
    mScenarios[0].Clear();
    mScenarios[1].Clear();
}

// ---- login, change, set ----

void CPapCredentialManager::Label32(const CBinString& label, unsigned char out[32])
{
    // A fixed field padded with blanks and without a closing zero: a label of 5 bytes gets 27
    // blanks, one of 40 bytes is cut to 32.
    memset(out, ' ', 32);
    memcpy(out, static_cast<const unsigned char*>(label), std::min<size_t>(label.Length(), 32));
}

// Saves the last status word as the transport's device error. Enroll and Change call it before
// RefreshCredentialInfo, because reading the credentials' state may replace the last result.
void CPapCredentialManager::KeepStatusWord(Prynn23Card::CPrynn23Smartcard* card)
{
    if (!card)
        return;
    const CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    if (transport && transport->GetLastResult())
        transport->SetDeviceError(transport->GetLastResult()->GetStatusWord());
}

// With a PIN in hand only the owner's first PIN credential is tried; a null or zero-length PIN
// hands all the owner's rows to the interface instead. The result stays a CMI code until the last
// line turns it into a CK_RV.
CK_RV CPapCredentialManager::Authenticate(Prynn23Card::CPrynn23Smartcard*, const CBinString& label,
                                          unsigned long owner, unsigned char* pin, unsigned long pinLength)
{
    const CK_RV context = AcquireContext();
    if (context != CKR_OK)
        return context;
    // Set before the outcome is known, so a failed login leaves this owner as the current user
    // too.
    mCurrentUser = owner;
    T_CMI_SCENARIO* rows = nullptr;
    unsigned long count = 0;
    if (!GetScenarios(owner, rows, count))
        return CKR_FUNCTION_FAILED;
    unsigned char label32[32];
    Label32(label, label32);
    unsigned long result = 0;
    if (pin && pinLength)
    {
        CPapCredential* c = FirstPin(owner);
        if (!c)
            return CKR_FUNCTION_FAILED;
        result = c->Authenticate(pinLength, pin);
        // FirstPin hands back the base class, while the start time belongs to the PIN class, hence
        // the checked cast; a credential of another class simply gets no start time.
        if (CPapCredentialPin* p = dynamic_cast<CPapCredentialPin*>(c))
            p->SetAuthenticationStartTime(result);
    }
    else
        result = CMIAuthenticateCredentials(mContext, rows, count, label32);
    RefreshCredentialInfo();
    return CMItoCK(result);
}

CK_RV CPapCredentialManager::Enroll(Prynn23Card::CPrynn23Smartcard* card, const CBinString& label,
                                    unsigned long owner, unsigned char* pin, unsigned long pinLength)
{
    const CK_RV context = AcquireContext();
    if (context != CKR_OK)
        return context;
    const uint64_t* ids = nullptr;
    unsigned long count = 0;
    if (!mCredentials.GetCredentialIDs(owner, ids, count))
        return CKR_FUNCTION_FAILED;
    unsigned char label32[32];
    Label32(label, label32);
    unsigned long result = 0;
    if (pin && pinLength)
    {
        CPapCredential* c = FirstPin(owner);
        if (!c)
            return CKR_FUNCTION_FAILED;
        result = c->Enroll(1, pinLength, pin);
    }
    else
    {
        unsigned long cursor = 0;
        CPapCredential* c = nullptr;
        // Has to come before the interface call, which gets the credentials by ID alone.
        while (EnumBioCredentials(owner, cursor, c))
            c->GeneralizeCredentialType();
        // The interface takes unsigned long while the IDs are kept as uint64_t, so they are copied
        // one by one. The array relies on count staying within MaxCredentials.
        unsigned long copy[CPapCredentials::MaxCredentials];
        for (unsigned long i = 0; i < count; ++i)
            copy[i] = ids[i];
        result = CMIEnrollCredentials(mContext, copy, count, label32);
    }
    KeepStatusWord(card ? card : mCard);
    RefreshCredentialInfo();
    return CMItoCK(result);
}

CK_RV CPapCredentialManager::Change(Prynn23Card::CPrynn23Smartcard* card, const CBinString&,
                                    unsigned long owner, unsigned char* oldPin, unsigned long oldLength,
                                    unsigned char* newPin, unsigned long newLength)
{
    // Works on the credential directly, so unlike Authenticate and Enroll it needs no context.
    CPapCredential* c = FirstPin(owner);
    if (!c)
        return CKR_FUNCTION_FAILED;
    // Taken before the change, as the attempt itself may clear the authenticated state. All four
    // values must be given to be used: if one is null or has length zero, the credential's Change
    // without values runs instead.
    const bool loggedIn = IsAuthenticated(owner);
    const unsigned long result = oldPin && newPin && oldLength && newLength
                                     ? c->Change(oldLength, oldPin, newLength, newPin)
                                     : c->Change();
    KeepStatusWord(card ? card : mCard);
    RefreshCredentialInfo();
    // A refused old PIN took the card's verification along: the login ends, and the sessions read
    // public, rather than the next call failing on a card that no longer knows it.
    if (loggedIn && !IsAuthenticated(owner))
    {
        DropAuthentication(owner);
        mLoginLost = CKR_USER_NOT_LOGGED_IN;
    }
    return CMItoCK(result);
}

// ---- login state ----

void CPapCredentialManager::DropAuthentication(unsigned long owner)
{
    // The record stands for the user's login alone. Once it is forgotten, LoginStillHolds answers
    // true without a card read until NotePinChange supplies a new one.
    if (owner == 1)
    {
        mPinChangeKnown = false;
        mPinChange = CBinString();
    }
    T_CMI_SCENARIO* rows = nullptr;
    unsigned long count = 0;
    if (!GetScenarios(owner, rows, count))
        return;
    // All rows are walked, not just the one that was satisfied, so that no other row keeps the
    // login alive. Setting mLoginLost is left to the callers, who know the reason.
    for (unsigned long r = 0; r < count; ++r)
        for (uint64_t i = 0; i < rows[r].count; ++i)
            if (CPapCredential* c = mCredentials.GetCredential(rows[r].credentialIds[i]))
                c->DropAuthentication();
}

// An empty row does not pass, and an ID without a credential fails its row. With rows {2, 3} and
// {4}, fingerprint 4 alone is enough for a login, while PIN 2 alone is not.
bool CPapCredentialManager::SomeRowHasAll(unsigned long owner, bool (CPapCredential::*state)()) const
{
    T_CMI_SCENARIO* rows = nullptr;
    unsigned long count = 0;
    if (!GetScenarios(owner, rows, count))
        return false;
    for (unsigned long r = 0; r < count; ++r)
    {
        bool all = rows[r].count != 0;
        for (uint64_t i = 0; i < rows[r].count && all; ++i)
        {
            CPapCredential* c = mCredentials.GetCredential(rows[r].credentialIds[i]);
            all = c && (c->*state)();
        }
        if (all)
            return true;
    }
    return false;
}

bool CPapCredentialManager::IsAuthenticated(unsigned long owner) const
{
    return SomeRowHasAll(owner, &CPapCredential::IsAuthenticated);
}

// True only when a credential has run out and no row is still wholly in force. With rows {3} and
// {2}, where 3 has run out and 2 is still valid, the first row sets marked but the second returns
// false: the login stands on the PIN.
bool CPapCredentialManager::HasAuthenticationTimedOut(unsigned long owner) const
{
    T_CMI_SCENARIO* rows = nullptr;
    unsigned long count = 0;
    if (!GetScenarios(owner, rows, count))
        return false;
    bool marked = false;
    for (unsigned long r = 0; r < count; ++r)
    {
        // Without this an empty row would reach its end with nothing run out and be taken for a
        // valid login.
        if (rows[r].count == 0)
            continue;
        bool timedOut = false, reachedEnd = true;
        for (uint64_t i = 0; i < rows[r].count; ++i)
        {
            CPapCredential* c = mCredentials.GetCredential(rows[r].credentialIds[i]);
            // Asked before IsAuthenticated, as the check itself ends a login whose time is up.
            // Either answer keeps the walk going; a credential that was not logged in at all
            // breaks it off.
            const bool out = c && c->HasAuthenticationTimedOut();
            const bool in = c && c->IsAuthenticated();
            timedOut = timedOut || out;
            if (!out && !in)
            {
                reachedEnd = false;
                break;
            }
        }
        if (reachedEnd && !timedOut)
            return false;
        marked = marked || timedOut;
    }
    return marked;
}

// A row needs all its credentials, so one in the given state is enough to affect the whole row. A
// locked PIN 2 blocks both {2, 3} and {2}, but with {3} and {2} the fingerprint row stays open and
// the answer is false. An owner without rows gives false.
bool CPapCredentialManager::EveryRowHas(unsigned long owner, bool (CPapCredential::*state)()) const
{
    T_CMI_SCENARIO* rows = nullptr;
    unsigned long count = 0;
    if (!GetScenarios(owner, rows, count) || count == 0)
        return false;
    for (unsigned long r = 0; r < count; ++r)
    {
        // An empty row can log nobody in, so it counts as affected and does not hold back the
        // answer.
        bool has = rows[r].count == 0;
        for (uint64_t i = 0; i < rows[r].count && !has; ++i)
        {
            CPapCredential* c = mCredentials.GetCredential(rows[r].credentialIds[i]);
            has = c && (c->*state)();
        }
        if (!has)
            return false;
    }
    return true;
}

bool CPapCredentialManager::ScenariosInitialized(unsigned long owner) const
{
    return SomeRowHasAll(owner, &CPapCredential::IsInitialized);
}

bool CPapCredentialManager::ScenariosExpired(unsigned long owner) const
{
    return EveryRowHas(owner, &CPapCredential::IsExpired);
}

bool CPapCredentialManager::ScenariosFinalTry(unsigned long owner) const
{
    return EveryRowHas(owner, &CPapCredential::FinalTry);
}

bool CPapCredentialManager::ScenariosLocked(unsigned long owner) const
{
    return EveryRowHas(owner, &CPapCredential::IsLocked);
}

// Unlike the checks through EveryRowHas, one credential in one row is enough here, even when
// another row is untouched.
bool CPapCredentialManager::ScenariosCountLow(unsigned long owner) const
{
    T_CMI_SCENARIO* rows = nullptr;
    unsigned long count = 0;
    if (!GetScenarios(owner, rows, count))
        return false;
    for (unsigned long r = 0; r < count; ++r)
        for (uint64_t i = 0; i < rows[r].count; ++i)
        {
            CPapCredential* c = mCredentials.GetCredential(rows[r].credentialIds[i]);
            if (c && c->CountLow())
                return true;
        }
    return false;
}

bool CPapCredentialManager::ScenariosBiometricsPresent(unsigned long owner) const
{
    unsigned long cursor = 0;
    CPapCredential* c = nullptr;
    return EnumBioCredentials(owner, cursor, c);
}

bool CPapCredentialManager::ScenariosBiometricsNotWritable(unsigned long owner) const
{
    unsigned long cursor = 0;
    CPapCredential* c = nullptr;
    // Keeps an owner without fingerprints from being reported as having ones that cannot be
    // written.
    bool any = false;
    while (EnumBioCredentials(owner, cursor, c))
    {
        any = true;
        if (c->IsWritable())
            return false;
    }
    return any;
}

bool CPapCredentialManager::ScenariosBiometricsPap(unsigned long owner) const
{
    unsigned long cursor = 0;
    CPapCredential* c = nullptr;
    // One fingerprint without a protected path makes the answer false, and so does having none.
    bool any = false;
    while (EnumBioCredentials(owner, cursor, c))
    {
        any = true;
        if (!c->HasProtectedAuthenticationPath())
            return false;
    }
    return any;
}

bool CPapCredentialManager::ScenariosPinPresent(unsigned long owner) const
{
    return FirstPin(owner) != nullptr;
}

bool CPapCredentialManager::ScenariosPinPap(unsigned long owner) const
{
    CPapCredential* c = FirstPin(owner);
    // The registry flag holds back PIN entry only; ScenariosBiometricsPap does not ask it.
    return mPinPadsEnabled && c && c->HasProtectedAuthenticationPath();
}

bool CPapCredentialManager::ScenariosPinLocked(unsigned long owner) const
{
    CPapCredential* c = FirstPin(owner);
    return c && c->IsLocked();
}

// ---- the card lock's authenticator ----

TarskCard::RV CPapCredentialManager::AuthenticateCredential(unsigned char keyRef, unsigned long length,
                                                            const void* pin)
{
    CPapCredential* c = mCredentials.GetCredentialWithKID(keyRef);
    if (!c)
        return TarskCard::RV_SECURITY_STATUS;
    const bool entered = !(length && pin);
    // A PIN the card answered blocked is not asked for again: no entry, nothing to its record.
    if (entered && c->IsLocked())
        return TarskCard::RV_AUTH_BLOCKED;
    const unsigned long result =
        entered ? c->Authenticate() : c->Authenticate(length, const_cast<void*>(pin));
    // Compares the raw CMI codes. A failed capture or a timeout ends in RV_SECURITY_STATUS,
    // whereas after CMItoCK a failed capture would look like a wrong PIN.
    switch (result)
    {
    case CKR_OK:
        return TarskCard::RV_OK;
    case CKR_FUNCTION_CANCELED:
        return 19;
    case CMI_WRONG_VALUE:
        return TarskCard::RV_PIN_INCORRECT;
    case CMI_BLOCKED:
        return TarskCard::RV_AUTH_BLOCKED;
    case CKR_PIN_LEN_RANGE:
        return TarskCard::RV_PIN_WRONG_LENGTH;
    default:
        return TarskCard::RV_SECURITY_STATUS;
    }
}

void CPapCredentialManager::NotePinChange(const CBinString& record)
{
    mPinChange = record;
    // Kept apart from the record itself, so that an empty record still counts as one to compare
    // with.
    mPinChangeKnown = true;
}

bool CPapCredentialManager::LoginStillHolds()
{
    // Only the user PIN: the SO PIN's record is the token's change stamp, which every write moves.
    if (!mPinChangeKnown || !mPinChangeReader || !IsAuthenticated(1))
        return true;
    CBinString record;
    // A record that cannot be read ends the login just as a changed one does.
    if (mPinChangeReader(record) && record == mPinChange)
        return true;
    DropAuthentication(1);
    // A PIN blocked elsewhere is told as such: one read of its state, only when the record moved.
    CPapCredential* c = FirstPin(1);
    // The order matters: IsLocked is asked only after a successful refresh, so a state that could
    // not be read is reported as a plain lost login.
    const bool blocked = c && c->RefreshCredentialInfo() && c->IsLocked();
    mLoginLost = blocked ? CKR_PIN_LOCKED : CKR_USER_NOT_LOGGED_IN;
    return false;
}

void CPapCredentialManager::EndUserLogin()
{
    // Without a login nothing is noted, so TakeLostLogin does not report the loss of one that
    // never was.
    if (!IsAuthenticated(1))
        return;
    DropAuthentication(1);
    mLoginLost = CKR_USER_NOT_LOGGED_IN;
}

void CPapCredentialManager::EndLoginOnBlockedPin()
{
    // ScenariosLocked wants all rows blocked: with rows {3} and {2}, a blocked PIN 2 does not end
    // the login while fingerprint 3 is still usable.
    if (!IsAuthenticated(1) || !ScenariosLocked(1))
        return;
    DropAuthentication(1);
    mLoginLost = CKR_PIN_LOCKED;
}

bool CPapCredentialManager::RememberedPinWanted(unsigned char keyRef)
{
    CPapCredential* c = mCredentials.GetCredentialWithKID(keyRef);
    // With no credential for the key reference there is no login state to consult, and the
    // remembered PIN stays wanted.
    if (!c)
        return true;
    // The check ends the credential's login once its time is up.
    c->HasAuthenticationTimedOut();
    return c->IsAuthenticated();
}

TarskCard::RV CPapCredentialManager::RememberedPinSendable(unsigned char keyRef)
{
    CPapCredential* c = mCredentials.GetCredentialWithKID(keyRef);
    // A count the card does not give leaves the PIN to go as before (docs/subsystems.md names what
    // that costs).
    if (!c || !c->RefreshCredentialInfo())
        return 0;
    // Asked before the count, so that a blocked PIN is told as blocked and not as changed.
    if (c->IsLocked())
        return TarskCard::RV_AUTH_BLOCKED;
    // A try gone since the last accepted VERIFY: a process that shares no note with this one sent a
    // value that the card refused, the one this process keeps perhaps. Sending it again could only
    // cost another try of a PIN changed elsewhere.
    return c->CountLow() ? TarskCard::RV_PIN_CHANGED : 0;
}

void CPapCredentialManager::RememberedPinRefused(unsigned char keyRef, TarskCard::RV result)
{
    const CPapCredential* c = mCredentials.GetCredentialWithKID(keyRef);
    // A signer PIN is asked for each use: no login stands on it. The refusal itself may have
    // cleared the credential's state: the owner's sessions still say logged in.
    const unsigned long owner = c ? c->GetOwner() : GetUser();
    if (owner > 1)
        return;
    // Any refusal ends the login, a wrong length included, but only a blocked or incorrect PIN of
    // the user is passed on to the teller below.
    DropAuthentication(owner);
    const bool blocked = result == TarskCard::RV_AUTH_BLOCKED;
    mLoginLost = blocked ? CKR_PIN_LOCKED : CKR_USER_NOT_LOGGED_IN;
    // A value the card compared and refused: the others remember the same one.
    if (owner == 1 && (blocked || result == TarskCard::RV_PIN_INCORRECT) && mPinRefusedTeller)
        mPinRefusedTeller();
}

bool CPapCredentialManager::LoginEndedByReset()
{
    // Both owners are checked without stopping at the first, as their states are kept apart. False
    // means that there was no login to end.
    bool ended = false;
    for (unsigned long owner = 0; owner < 2; ++owner)
    {
        if (!IsAuthenticated(owner))
            continue;
        DropAuthentication(owner);
        mLoginLost = CKR_USER_NOT_LOGGED_IN;
        ended = true;
    }
    return ended;
}

CK_RV CPapCredentialManager::TakeLostLogin()
{
    // Reading clears the note: the first caller gets the reason, later ones CKR_OK until another
    // login is lost. A newer loss overwrites one not yet fetched.
    const CK_RV lost = mLoginLost;
    mLoginLost = CKR_OK;
    return lost;
}
