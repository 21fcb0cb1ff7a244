// A PKCS#11 module of our own for the faults a card cannot show: slots and
// tokens set by the test, scripted results, a call log with the arguments as
// they arrived, injected slot events and a wait that Finalize wakes. Only
// C_GetFunctionList and the FakeP11_ control entries are exported.
#include "FakeP11Control.h"
#include "FakeP11TestKey.h"
#include "dunvale_vendor.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// C linkage and default visibility let a test find these functions with dlsym, even when the rest
// of the module is built with hidden symbols.
#define FAKEP11_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
// A reader together with its token. The token's part (label, PINs, mechanisms, flags) stays in the
// record when CKF_TOKEN_PRESENT is taken away, so setting the flag again brings the same token
// back.
struct Slot
{
    CK_SLOT_ID id = 0;
    CK_FLAGS flags = 0;
    std::string description;
    std::string label;
    std::string userPin = "1234";
    std::string soPin = "87654321";
    // C_GetMechanismList hands the types out in this order.
    std::vector<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>> mechanisms;
    CK_FLAGS tokenFlags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    std::string model = "Fake";
    // When set, C_GetTokenInfo copies tokenInfo whole and ignores label, model and tokenFlags.
    bool customTokenInfo = false;
    CK_TOKEN_INFO tokenInfo{};
    // Read through Refused by C_GetSlotInfo, C_GetTokenInfo, C_OpenSession and C_GetMechanismInfo;
    // a name outside these four has no effect.
    std::map<std::string, CK_RV> refusals; // per function
};

struct Object
{
    CK_OBJECT_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    // Values are kept as the raw bytes a CK_ATTRIBUTE would point to, so numbers are in the
    // machine's own size and byte order.
    std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
    // Types the object has but does not reveal. C_GetAttributeValue looks here before it looks at
    // the values.
    std::set<CK_ATTRIBUTE_TYPE> sensitive;
    // An object without CKA_PRIVATE, or with an empty one, counts as public.
    bool isPrivate() const
    {
        auto it = attributes.find(CKA_PRIVATE);
        return it != attributes.end() && !it->second.empty() && it->second[0] != 0;
    }
    // A missing attribute, or one of another size, gives CK_UNAVAILABLE_INFORMATION, which matches
    // no object class the callers compare it with. The bytes are copied because a string's data
    // need not be aligned for a CK_ULONG.
    CK_ULONG ulong(CK_ATTRIBUTE_TYPE type) const
    {
        CK_ULONG value = CK_UNAVAILABLE_INFORMATION;
        auto it = attributes.find(type);
        if (it != attributes.end() && it->second.size() == sizeof value)
            std::memcpy(&value, it->second.data(), sizeof value);
        return value;
    }
};

// One operation of a session: a search, a signature or a digest.
struct Operation
{
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    std::vector<CK_OBJECT_HANDLE> found; // a search's results still to hand out
};

// A result (and a length grown by `lengthAdd`) on the `at`-th call of a function.
struct Fault
{
    // The absolute number of the call, or of the write in the case of writeFaults. The control
    // entries add the count reached so far to the caller's n.
    unsigned at = 0;
    CK_RV rv = CKR_OK;
    long long lengthAdd = 0;
};

// A search, a signature and a digest are tracked apart, so one can run while another is open. The
// login state is stored per session although it belongs to the slot; SetSlotLogin keeps a slot's
// sessions in step.
struct Session
{
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    Operation find;
    Operation sign;
    Operation digest;
};

// Everything the module knows, guarded by the one mutex. The helpers below take no lock of their
// own and expect the caller to hold it.
struct State
{
    std::mutex mutex;
    std::condition_variable events;
    bool initialised = false;
    unsigned finalizeCount = 0; // a wait compares it to learn that Finalize woke it
    std::vector<Slot> slots;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Starts at 1 because 0 is PKCS#11's invalid handle.
    CK_SESSION_HANDLE nextSession = 1;
    std::map<std::string, CK_RV> results;
    std::deque<CK_SLOT_ID> pendingEvents;
    CK_SLOT_ID growAfterCount = 0;
    bool growArmed = false;
    bool loginThrows = false;
    unsigned wakeDelayMs = 0;
    // Threads in the blocking part of C_WaitForSlotEvent, including those still lingering after a
    // Finalize.
    unsigned waitersInside = 0;
    std::string log;
    bool environmentRead = false;
    std::vector<Object> objects;
    CK_OBJECT_HANDLE nextObject = 0x100;
    std::map<std::string, unsigned> callCounts;
    std::map<std::string, std::vector<Fault>> faults;
    // A held call waits on `changes` until a token is pulled (or the module is reset).
    std::condition_variable changes;
    // Empty when no hold is asked for. There is room for one name, so a new request replaces one
    // that has not been met yet.
    std::string holdFunction;
    unsigned held = 0;
    // Counters and not flags: a held call compares them with the values it saw on arrival, so a
    // pull or release is noticed even if more happens before the thread gets to run.
    unsigned pulls = 0;
    unsigned releases = 0;
    // Has to be joined before it is replaced or destroyed, or std::thread ends the program;
    // FakeP11_WaitStorm does that.
    std::thread storm;
    // Attribute reads that fail: (object, or 0 for every object; type) -> result.
    std::map<std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE_TYPE>, CK_RV> attributeFaults;
    // Calls that change stored contents, counted across functions as a card counts its writes.
    unsigned writes = 0;
    std::vector<Fault> writeFaults;
};

State state;

std::string Hex(CK_ULONG value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// Two hex digits a byte, so the PIN "1234" is logged as 31323334. A null pointer reads "null" and
// an empty value reads as nothing, which keeps the two apart in the log.
std::string Bytes(const CK_UTF8CHAR* data, CK_ULONG length)
{
    if (data == nullptr)
        return "null";
    std::string text;
    char pair[3];
    for (CK_ULONG i = 0; i < length; ++i)
    {
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        text += pair;
    }
    return text;
}

const char* Pointer(const void* p)
{
    return p ? "set" : "null";
}

// PKCS#11 text fields have a fixed width, are filled with blanks and carry no terminator. A text
// longer than the field is cut.
void Pad(CK_UTF8CHAR* field, size_t size, const std::string& text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The caller holds the lock.
CK_RV Logged(const std::string& call, CK_RV rv)
{
    state.log += call + " -> " + Hex(rv) + "\n";
    return rv;
}

// The scripted answer of `function`, or CKR_OK when it runs as modelled.
CK_RV Scripted(const char* function)
{
    auto it = state.results.find(function);
    return it == state.results.end() ? CKR_OK : it->second;
}

// Shared by C_GetSlotInfo and FakeP11_SlotInfo, so a test can compare what a program received with
// the same record.
void FillSlotInfo(const Slot& slot, CK_SLOT_INFO* info)
{
    *info = CK_SLOT_INFO{};
    Pad(info->slotDescription, sizeof info->slotDescription, slot.description);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Dunvale test");
    info->flags = slot.flags;
}

// The pointer leads into a vector: it must not be used after the lock is released or a slot is
// added. With two slots of one id the first is found.
Slot* FindSlot(CK_SLOT_ID id)
{
    for (Slot& slot : state.slots)
        if (slot.id == id)
            return &slot;
    return nullptr;
}

// The token flags C_GetTokenInfo answers, in whichever record the slot answers from.
void MarkTokenFlags(Slot& slot, CK_FLAGS flags)
{
    slot.tokenFlags |= flags;
    slot.tokenInfo.flags |= flags;
}

void ClearTokenFlags(Slot& slot, CK_FLAGS flags)
{
    slot.tokenFlags &= ~flags;
    slot.tokenInfo.flags &= ~flags;
}

// What the test made `function` answer for this slot, or CKR_OK.
CK_RV Refused(const Slot* slot, const char* function)
{
    // An unknown slot counts as not refused, which leaves the answer for it to the caller.
    if (slot == nullptr)
        return CKR_OK;
    auto it = slot->refusals.find(function);
    return it == slot->refusals.end() ? CKR_OK : it->second;
}

// A fault that lets the call run and then changes its result and length.
struct Late
{
    // Filled by Gate and applied at the end of the call, in Finish; C_GenerateKeyPair also looks
    // at it while it stores the keys.
    bool armed = false;
    CK_RV rv = CKR_OK;
    long long lengthAdd = 0;
};

// The names must be spelt as they are passed to Gate. A new function that changes objects or PINs
// has to be added here, or FakeP11_RefuseWrite will not count it.
bool ChangesContents(const std::string& function)
{
    static const std::set<std::string> writers = {
        "C_GenerateKeyPair", "C_CreateObject", "C_DestroyObject", "C_SetAttributeValue",
        "C_InitToken",       "C_InitPIN",      "C_SetPIN"};
    return writers.count(function) != 0;
}

// Answers scripted, faulted or uninitialised calls; CKR_OK lets the modelled body run.
CK_RV Gate(const char* function, Late* late = nullptr)
{
    // Counted before any check, so calls that are refused, or that come before C_Initialize, use
    // up a number too.
    const unsigned n = ++state.callCounts[function];
    if (state.initialised && ChangesContents(function))
    {
        // Writes have a count of their own across the writing functions, and calls before
        // C_Initialize do not add to it. The count also rises when another fault then refuses the
        // write.
        const unsigned write = ++state.writes;
        for (auto it = state.writeFaults.begin(); it != state.writeFaults.end(); ++it)
            if (it->at == write)
            {
                // Copied first, because erasing the entry makes the iterator invalid.
                const CK_RV rv = it->rv;
                state.writeFaults.erase(it);
                return rv;
            }
    }
    auto faults = state.faults.find(function);
    if (faults != state.faults.end())
    {
        for (auto it = faults->second.begin(); it != faults->second.end(); ++it)
        {
            if (it->at != n)
                continue;
            const Fault fault = *it;
            faults->second.erase(it);
            // A fault that leaves the length alone replaces the call. One with a length to add
            // needs the modelled result first, so it is handed back in late and the body runs. A
            // caller that passes no Late gets the fault's result at once.
            if (fault.lengthAdd == 0 || late == nullptr)
                return fault.rv;
            late->armed = true;
            late->rv = fault.rv;
            late->lengthAdd = fault.lengthAdd;
            break;
        }
    }
    // A lasting result still stops a call whose late fault was just armed. The initialised check
    // comes last, so a script can also answer a call made before C_Initialize.
    const CK_RV scripted = Scripted(function);
    if (scripted != CKR_OK)
        return scripted;
    return state.initialised ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// Opens a modelled entry: it declares lock, line and late in the function's own scope, and the
// lock is held until the function returns. The lock is a unique_lock because a held call waits on
// it. The line is composed before the body runs and so shows the arguments as they arrived.
#define FAKEP11_GATE(name, call)                                                                             \
    std::unique_lock<std::mutex> lock(state.mutex);                                                          \
    const std::string line = call;                                                                           \
    Late late;                                                                                               \
    if (CK_RV gate = Gate(name, &late))                                                                      \
    return Logged(line, gate)

// The end of a call that reports a length or count: a late fault grows it and sets the result.
CK_RV Finish(const std::string& line, CK_RV rv, const Late& late, CK_ULONG* length)
{
    // With a true length of 2 and a lengthAdd of 3 the caller is told 5, while its buffer holds
    // what the body wrote. A negative number shrinks the length. The log line ends with the number
    // as reported.
    if (late.armed)
    {
        if (length != nullptr)
            *length = CK_ULONG(static_cast<long long>(*length) + late.lengthAdd);
        rv = late.rv;
    }
    return Logged(line + (length != nullptr ? " => " + std::to_string(*length) : std::string()), rv);
}

CK_RV Initialize(CK_VOID_PTR args)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::string line = std::string("C_Initialize(args=") + Pointer(args) + ")";
    // Goes past Gate, which would answer "not initialised" here. A lasting result therefore works
    // for C_Initialize, while FakeP11_FailCall does not reach it and its calls are not counted.
    if (CK_RV rv = Scripted("C_Initialize"))
        return Logged(line, rv);
    if (state.initialised)
        return Logged(line, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    state.initialised = true;
    return Logged(line, CKR_OK);
}

CK_RV Finalize(CK_VOID_PTR reserved)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::string line = std::string("C_Finalize(reserved=") + Pointer(reserved) + ")";
    if (CK_RV gate = Gate("C_Finalize"))
        return Logged(line, gate);
    state.initialised = false;
    // Raised before the wake-ups, so that a waiting thread finds its condition true. Sessions end
    // here, but slots, objects and PINs stay for the next C_Initialize, as on a real card.
    ++state.finalizeCount;
    state.sessions.clear();
    // Two groups may be waiting: events wakes calls that wait for a slot event, changes wakes
    // calls held by HoldIfAsked.
    state.events.notify_all();
    state.changes.notify_all();
    return Logged(line, CKR_OK);
}

CK_RV GetInfo(CK_INFO_PTR info)
{
    FAKEP11_GATE("C_GetInfo", std::string("C_GetInfo(info=") + Pointer(info) + ")");
    if (info == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    *info = CK_INFO{};
    info->cryptokiVersion = {2, 20};
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Dunvale test");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "Fake PKCS#11 module");
    info->libraryVersion = {1, 0};
    return Logged(line, CKR_OK);
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    FAKEP11_GATE("C_GetSlotList",
                 "C_GetSlotList(present=" + std::to_string(present) + ", list=" + Pointer(list) +
                     ", count=" + (count ? std::to_string(*count) : std::string("null")) + ")");
    if (count == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    std::vector<CK_SLOT_ID> ids;
    for (const Slot& slot : state.slots)
        if (!present || (slot.flags & CKF_TOKEN_PRESENT))
            ids.push_back(slot.id);
    // The usual pair of calls: a null list asks for the number, the second call brings the room.
    if (list == nullptr)
    {
        *count = ids.size();
        // The slot is added after the count was written. A caller told 1 comes back with room for
        // 1, finds two slots and gets CKR_BUFFER_TOO_SMALL together with the new count of 2. This
        // happens once per FakeP11_GrowSlotListAfterCount.
        if (state.growArmed)
        {
            state.growArmed = false;
            // Starts with an empty mechanism list, unlike the slots made by FakeP11_AddSlot.
            Slot slot;
            slot.id = state.growAfterCount;
            slot.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
            slot.description = "Plugged in late";
            slot.label = "Late Token";
            state.slots.push_back(slot);
        }
        return Logged(line, CKR_OK);
    }
    // The caller's room is saved first, because the count is overwritten with the number needed
    // even when the list does not fit.
    const CK_ULONG room = *count;
    *count = ids.size();
    if (room < ids.size())
        return Logged(line, CKR_BUFFER_TOO_SMALL);
    std::copy(ids.begin(), ids.end(), list);
    return Logged(line, CKR_OK);
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
    FAKEP11_GATE("C_GetSlotInfo", "C_GetSlotInfo(slot=" + Hex(id) + ", info=" + Pointer(info) + ")");
    const Slot* slot = FindSlot(id);
    if (slot == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
    // Checked after the slot was found, so an unknown id answers CKR_SLOT_ID_INVALID whatever was
    // scripted for it.
    if (CK_RV refused = Refused(slot, "C_GetSlotInfo"))
        return Logged(line, refused);
    if (info == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    FillSlotInfo(*slot, info);
    return Logged(line, CKR_OK);
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    FAKEP11_GATE("C_GetTokenInfo", "C_GetTokenInfo(slot=" + Hex(id) + ", info=" + Pointer(info) + ")");
    const Slot* slot = FindSlot(id);
    if (slot == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
    // An absent token goes before a scripted refusal, so a refusal shows while a token is in the
    // slot.
    if (!(slot->flags & CKF_TOKEN_PRESENT))
        return Logged(line, CKR_TOKEN_NOT_PRESENT);
    if (CK_RV refused = Refused(slot, "C_GetTokenInfo"))
        return Logged(line, refused);
    if (info == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    if (slot->customTokenInfo)
    {
        *info = slot->tokenInfo;
        return Logged(line, CKR_OK);
    }
    *info = CK_TOKEN_INFO{};
    Pad(info->label, sizeof info->label, slot->label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Dunvale test");
    Pad(info->model, sizeof info->model, slot->model);
    // The serial number follows the slot id in decimal: slot 0x10 gives "000016". Two slots with
    // different ids thus carry tokens that can be told apart.
    Pad(info->serialNumber, sizeof info->serialNumber, "0000" + std::to_string(slot->id));
    info->flags = slot->tokenFlags;
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 8;
    return Logged(line, CKR_OK);
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session)
{
    FAKEP11_GATE("C_OpenSession", "C_OpenSession(slot=" + Hex(id) + ", flags=" + Hex(flags) +
                                      ", application=" + Pointer(application) +
                                      ", notify=" + Pointer(reinterpret_cast<void*>(notify)) + ")");
    const Slot* slot = FindSlot(id);
    if (slot == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
    if (!(slot->flags & CKF_TOKEN_PRESENT))
        return Logged(line, CKR_TOKEN_NOT_PRESENT);
    if (CK_RV refused = Refused(slot, "C_OpenSession"))
        return Logged(line, refused);
    // PKCS#11 requires this flag on every session; parallel sessions belong to older versions of
    // the standard.
    if (!(flags & CKF_SERIAL_SESSION))
        return Logged(line, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (session == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    Session s;
    s.slot = id;
    s.flags = flags;
    // The state for a slot without a login; the loop below corrects it if somebody is logged in.
    s.state = (flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    // A new session joins the login state of the slot's other sessions.
    for (const auto& other : state.sessions)
        if (other.second.slot == id)
        {
            // A slot's sessions change state together in SetSlotLogin, so the first one found
            // speaks for the rest and the loop stops there.
            const CK_STATE st = other.second.state;
            if (st == CKS_RW_SO_FUNCTIONS)
                s.state = CKS_RW_SO_FUNCTIONS;
            else if (st == CKS_RO_USER_FUNCTIONS || st == CKS_RW_USER_FUNCTIONS)
                s.state = (flags & CKF_RW_SESSION) ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
            break;
        }
    *session = state.nextSession++;
    state.sessions[*session] = s;
    return Logged(line + " = " + Hex(*session), CKR_OK);
}

CK_RV CloseSession(CK_SESSION_HANDLE session)
{
    FAKEP11_GATE("C_CloseSession", "C_CloseSession(session=" + Hex(session) + ")");
    // erase returns the number removed, 0 for an unknown handle. The login lives in the sessions,
    // so closing the last one of a slot also ends it: the next session opened there starts public.
    return Logged(line, state.sessions.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
}

CK_RV CloseAllSessions(CK_SLOT_ID id)
{
    FAKEP11_GATE("C_CloseAllSessions", "C_CloseAllSessions(slot=" + Hex(id) + ")");
    if (FindSlot(id) == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
    // erase returns the following element, which keeps the loop going where an increment of the
    // erased iterator would not be allowed.
    for (auto it = state.sessions.begin(); it != state.sessions.end();)
        it = it->second.slot == id ? state.sessions.erase(it) : std::next(it);
    return Logged(line, CKR_OK);
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info)
{
    FAKEP11_GATE("C_GetSessionInfo",
                 "C_GetSessionInfo(session=" + Hex(session) + ", info=" + Pointer(info) + ")");
    auto it = state.sessions.find(session);
    if (it == state.sessions.end())
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (info == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    *info = CK_SESSION_INFO{};
    info->slotID = it->second.slot;
    info->state = it->second.state;
    info->flags = it->second.flags;
    return Logged(line, CKR_OK);
}

// Every session of the slot moves to the state of a login (or of none).
void SetSlotLogin(CK_SLOT_ID slot, long userType)
{
    for (auto& s : state.sessions)
    {
        if (s.second.slot != slot)
            continue;
        // A read-only and a read/write session of one slot get different states for the same user
        // login, so each session's own flag decides.
        const bool rw = s.second.flags & CKF_RW_SESSION;
        // A value that is neither CKU_SO nor CKU_USER, such as the -1 from C_Logout, takes the
        // last branch and makes the sessions public again.
        if (userType == CKU_SO)
            s.second.state = CKS_RW_SO_FUNCTIONS;
        else if (userType == CKU_USER)
            s.second.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        else
            s.second.state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    {
        // This check has a scope of its own: the gate below locks the same mutex, and a std::mutex
        // must not be locked twice by one thread. A call that throws here does not reach Gate and
        // is not counted.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.loginThrows)
        {
            state.log += "C_Login(session=" + Hex(session) + ") throws\n";
            throw std::runtime_error("the fake module's login fails by throwing");
        }
    }
    FAKEP11_GATE("C_Login", "C_Login(session=" + Hex(session) + ", user=" + std::to_string(user) +
                                ", pin=" + Bytes(pin, length) + ", len=" + std::to_string(length) + ")");
    auto it = state.sessions.find(session);
    if (it == state.sessions.end())
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    // The state is tested before the PIN, so a second login is turned down whether or not its PIN
    // is right.
    if (it->second.state == CKS_RO_USER_FUNCTIONS || it->second.state == CKS_RW_USER_FUNCTIONS ||
        it->second.state == CKS_RW_SO_FUNCTIONS)
        return Logged(line, CKR_USER_ALREADY_LOGGED_IN);
    if (user != CKU_USER && user != CKU_SO)
        return Logged(line, CKR_USER_TYPE_INVALID);
    // A session's slot can be found here, since slots are removed only in FakeP11_Reset, which
    // clears the sessions under the same lock.
    const Slot* slot = FindSlot(it->second.slot);
    if (pin == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    // Built with the given length, so the PIN needs no terminator and "1234" differs from "12345".
    // Wrong tries are not counted: the PIN does not lock, and the next correct one is accepted.
    const std::string given(reinterpret_cast<const char*>(pin), length);
    if (given != (user == CKU_SO ? slot->soPin : slot->userPin))
        return Logged(line, CKR_PIN_INCORRECT);
    SetSlotLogin(it->second.slot, static_cast<long>(user));
    return Logged(line, CKR_OK);
}

CK_RV Logout(CK_SESSION_HANDLE session)
{
    FAKEP11_GATE("C_Logout", "C_Logout(session=" + Hex(session) + ")");
    auto it = state.sessions.find(session);
    if (it == state.sessions.end())
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (it->second.state == CKS_RO_PUBLIC_SESSION || it->second.state == CKS_RW_PUBLIC_SESSION)
        return Logged(line, CKR_USER_NOT_LOGGED_IN);
    // Neither user type, so every session of the slot goes back to its public state, not just the
    // one that asked.
    SetSlotLogin(it->second.slot, -1);
    return Logged(line, CKR_OK);
}

CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    FAKEP11_GATE("C_InitPIN", "C_InitPIN(session=" + Hex(session) + ", pin=" + Bytes(pin, length) +
                                  ", len=" + std::to_string(length) + ")");
    auto it = state.sessions.find(session);
    if (it == state.sessions.end())
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    // The security officer alone may set the user PIN, and the login that counts is the one of
    // this session's slot.
    if (it->second.state != CKS_RW_SO_FUNCTIONS)
        return Logged(line, CKR_USER_NOT_LOGGED_IN);
    if (pin == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    Slot* slot = FindSlot(it->second.slot);
    slot->userPin.assign(reinterpret_cast<const char*>(pin), length);
    // Tells callers of C_GetTokenInfo that a user PIN exists; C_InitToken takes the flag away
    // again.
    MarkTokenFlags(*slot, CKF_USER_PIN_INITIALIZED);
    return Logged(line, CKR_OK);
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength)
{
    FAKEP11_GATE("C_SetPIN", "C_SetPIN(session=" + Hex(session) + ", old=" + Bytes(oldPin, oldLength) +
                                 ", oldLen=" + std::to_string(oldLength) + ", new=" +
                                 Bytes(newPin, newLength) + ", newLen=" + std::to_string(newLength) + ")");
    auto it = state.sessions.find(session);
    if (it == state.sessions.end())
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (oldPin == nullptr || newPin == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    Slot* slot = FindSlot(it->second.slot);
    // A reference, so the assignment below changes the slot itself. In a security officer's
    // session it is that officer's PIN; in any other state, public ones included, it is the user
    // PIN.
    std::string& current = it->second.state == CKS_RW_SO_FUNCTIONS ? slot->soPin : slot->userPin;
    if (current != std::string(reinterpret_cast<const char*>(oldPin), oldLength))
        return Logged(line, CKR_PIN_INCORRECT);
    current.assign(reinterpret_cast<const char*>(newPin), newLength);
    return Logged(line, CKR_OK);
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved)
{
    std::unique_lock<std::mutex> lock(state.mutex);
    const std::string line = "C_WaitForSlotEvent(flags=" + Hex(flags) + ", slot=" + Pointer(slot) +
                             ", reserved=" + Pointer(reserved) + ")";
    // Gate gets no Late here, so a fault with a length to add answers at once like the others.
    if (CK_RV gate = Gate("C_WaitForSlotEvent"))
        return Logged(line, gate);
    if (slot == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    // The non-blocking form returns before the thread is counted as waiting. An event already
    // queued is handed out in both forms.
    if (state.pendingEvents.empty() && (flags & CKF_DONT_BLOCK))
        return Logged(line, CKR_NO_EVENT);
    ++state.waitersInside;
    // Remembering the count, and not looking at initialised, is what makes the wake-up reliable:
    // if C_Finalize and a new C_Initialize both run before this thread does, the flag looks
    // unchanged but the count does not.
    const unsigned generation = state.finalizeCount;
    state.events.wait(lock,
                      [&] { return !state.pendingEvents.empty() || state.finalizeCount != generation; });
    // Looked at before the queue, so an event that arrived at the same time stays queued for a
    // later call.
    if (state.finalizeCount != generation)
    {
        // Woken by Finalize: linger inside the module before returning, as a
        // library's own clean-up would.
        const unsigned delay = state.wakeDelayMs;
        // The lock is given up for the pause, so other threads can go on using the module, or ask
        // FakeP11_WaitersInside, while this one lingers.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        lock.lock();
        // Counted down after the pause, so a test can see that the call is still inside the
        // module's code.
        --state.waitersInside;
        return Logged(line, CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    *slot = state.pendingEvents.front();
    state.pendingEvents.pop_front();
    --state.waitersInside;
    return Logged(line + " = " + Hex(*slot), CKR_OK);
}

// A label "ab" in a template reads 0x3:6162. A null pointer reads null/ and the length beside it,
// so a size query shows as 0x3:null/0.
std::string AttributesText(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    if (attributes == nullptr)
        return "null";
    std::string text = "[";
    for (CK_ULONG i = 0; i < count; ++i)
    {
        if (i != 0)
            text += " ";
        text += Hex(attributes[i].type) + ":";
        text += attributes[i].pValue == nullptr
                    ? "null/" + std::to_string(attributes[i].ulValueLen)
                    : Bytes(static_cast<const CK_UTF8CHAR*>(attributes[i].pValue), attributes[i].ulValueLen);
    }
    return text + "]";
}

std::string MechanismText(const CK_MECHANISM* mechanism)
{
    if (mechanism == nullptr)
        return "mech=null";
    // The length is printed beside a null parameter as well, so a call that passes a length
    // without a pointer stands out in the log.
    return "mech=" + Hex(mechanism->mechanism) + ", param=" +
           (mechanism->pParameter == nullptr
                ? "null/" + std::to_string(mechanism->ulParameterLen)
                : Bytes(static_cast<const CK_UTF8CHAR*>(mechanism->pParameter), mechanism->ulParameterLen));
}

// The one RSA key every private key object signs with, read once and freed
// when the module is unloaded.
EVP_PKEY* TestKey()
{
    static const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        []
        {
            // The length -1 tells OpenSSL to measure the terminated text itself. The lambda runs
            // once, on the first use of the key.
            BIO* bio = BIO_new_mem_buf(fakeP11TestKeyPem, -1);
            EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            return k;
        }(),
        &EVP_PKEY_free);
    return key.get();
}

// Unsigned big-endian bytes without leading zeros, the form PKCS#11 uses for big integers: 65537
// becomes 01 00 01. If the key does not have the number, the result is empty.
std::string KeyNumber(const char* name)
{
    BIGNUM* n = nullptr;
    std::string bytes;
    if (EVP_PKEY_get_bn_param(TestKey(), name, &n) == 1)
    {
        bytes.resize(size_t(BN_num_bytes(n)));
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(&bytes[0]));
    }
    BN_free(n);
    return bytes;
}

// PKCS #1 v1.5 signature of `data` (CKM_RSA_PKCS: the bytes as given; CKM_SHA1_RSA_PKCS and
// CKM_SHA256_RSA_PKCS: their digest).
std::string RsaSign(CK_MECHANISM_TYPE mechanism, const std::string& data)
{
    std::string input = data;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(TestKey(), nullptr);
    // From here on ok carries the outcome: once a step fails, the later ones are skipped and the
    // function still reaches the point where the context is freed.
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    // With a digest named on the context, OpenSSL wraps the hash in a DigestInfo before padding.
    // CKM_RSA_PKCS names none, so the caller's bytes are padded as they are and a DigestInfo is
    // the caller's own task.
    if (ok && mechanism == CKM_SHA1_RSA_PKCS)
    {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        input.assign(reinterpret_cast<const char*>(digest), sizeof digest);
        ok = EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1;
    }
    if (ok && mechanism == CKM_SHA256_RSA_PKCS)
    {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        input.assign(reinterpret_cast<const char*>(digest), sizeof digest);
        ok = EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    }
    std::string signature(size_t(EVP_PKEY_get_size(TestKey())), '\0');
    size_t length = signature.size();
    ok = ok && EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // An empty string stands for failure; Sign turns it into CKR_FUNCTION_FAILED.
    signature.resize(ok ? length : 0);
    return signature;
}

// The pointer stays good while other sessions come and go, since map elements do not move, but not
// once this session is erased. After a wait that released the lock it has to be looked up again.
Session* FindSession(CK_SESSION_HANDLE handle)
{
    auto it = state.sessions.find(handle);
    return it == state.sessions.end() ? nullptr : &it->second;
}

// A security officer's login does not count, so private objects stay hidden from it.
bool UserLoggedIn(const Session& session)
{
    return session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS;
}

// An object the session may see: on its slot, private ones only after a user login.
Object* VisibleObject(const Session& session, CK_OBJECT_HANDLE handle)
{
    // An object on another slot, or a private one without a login, looks the same to the caller as
    // a handle that does not exist.
    for (Object& object : state.objects)
        if (object.handle == handle && object.slot == session.slot &&
            (!object.isPrivate() || UserLoggedIn(session)))
            return &object;
    return nullptr;
}

// Null for an unknown slot as well as for a mechanism the slot does not list, so callers need one
// check.
const CK_MECHANISM_INFO* SlotMechanism(CK_SLOT_ID id, CK_MECHANISM_TYPE type)
{
    const Slot* slot = FindSlot(id);
    if (slot != nullptr)
        for (const auto& m : slot->mechanisms)
            if (m.first == type)
                return &m.second;
    return nullptr;
}

// A call the test asked to hold stays here until a token is pulled (the card left
// mid-call) or the test lets it go on as modelled (a slow card).
CK_RV HoldIfAsked(std::unique_lock<std::mutex>& lock, const char* function)
{
    if (state.holdFunction != function)
        return CKR_OK;
    // The request is used up at once, so one call is held and the next of the same function goes
    // through.
    state.holdFunction.clear();
    ++state.held;
    // Wakes FakeP11_WaitHeld, which waits for held to leave zero.
    state.changes.notify_all();
    // Taken while the lock is still held. A release or pull from before this moment therefore does
    // not end the hold; only later ones do.
    const unsigned pulls = state.pulls;
    const unsigned generation = state.finalizeCount;
    const unsigned releases = state.releases;
    state.changes.wait(
        lock, [&]
        { return state.pulls != pulls || state.finalizeCount != generation || state.releases != releases; });
    --state.held;
    // The call goes on only if it was released and nothing else happened. When a pull, a Finalize
    // or a Reset came as well, the card counts as gone. The pull counter is shared by the slots,
    // so pulling another slot's token ends the hold too.
    return state.releases != releases && state.pulls == pulls && state.finalizeCount == generation
               ? CKR_OK
               : CKR_DEVICE_REMOVED;
}

CK_RV GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    FAKEP11_GATE("C_GetMechanismList",
                 "C_GetMechanismList(slot=" + Hex(id) + ", list=" + Pointer(list) +
                     ", count=" + (count ? std::to_string(*count) : std::string("null")) + ")");
    const Slot* slot = FindSlot(id);
    if (slot == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
    if (count == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    // Saved before the true count replaces it, also on the size query, where it is not needed.
    const CK_ULONG room = *count;
    *count = slot->mechanisms.size();
    if (list != nullptr)
    {
        if (room < slot->mechanisms.size())
            return Logged(line, CKR_BUFFER_TOO_SMALL);
        for (size_t i = 0; i < slot->mechanisms.size(); ++i)
            list[i] = slot->mechanisms[i].first;
    }
    // The size query and the filled list both end here, so a late fault can make either report
    // more mechanisms than the slot has.
    return Finish(line, CKR_OK, late, count);
}

CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    FAKEP11_GATE("C_GetMechanismInfo", "C_GetMechanismInfo(slot=" + Hex(id) + ", type=" + Hex(type) + ")");
    if (FindSlot(id) == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
    // Comes before the lookup, so a refusal also covers a mechanism the slot does not list.
    if (CK_RV refused = Refused(FindSlot(id), "C_GetMechanismInfo"))
        return Logged(line, refused);
    const CK_MECHANISM_INFO* found = SlotMechanism(id, type);
    if (found == nullptr)
        return Logged(line, CKR_MECHANISM_INVALID);
    if (info == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    *info = *found;
    return Logged(line, CKR_OK);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    FAKEP11_GATE("C_FindObjectsInit", "C_FindObjectsInit(session=" + Hex(handle) +
                                          ", template=" + AttributesText(attributes, count) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    // One search at a time: C_FindObjectsFinal has to end the last one first, even if its results
    // are used up.
    if (session->find.active)
        return Logged(line, CKR_OPERATION_ACTIVE);
    if (attributes == nullptr && count != 0)
        return Logged(line, CKR_ARGUMENTS_BAD);
    session->find = Operation{};
    for (const Object& object : state.objects)
    {
        // Private objects are left out without an error when no user is logged in, so the same
        // template can find more after C_Login.
        if (VisibleObject(*session, object.handle) == nullptr)
            continue;
        bool match = true;
        for (CK_ULONG i = 0; i < count && match; ++i)
        {
            auto it = object.attributes.find(attributes[i].type);
            // An attribute matches when the object has it with the same length and the same bytes.
            // memcmp is skipped for length 0, where the pointer may be null. A template with no
            // entries matches every visible object.
            match = it != object.attributes.end() && it->second.size() == attributes[i].ulValueLen &&
                    (attributes[i].ulValueLen == 0 ||
                     std::memcmp(it->second.data(), attributes[i].pValue, attributes[i].ulValueLen) == 0);
        }
        if (match)
            session->find.found.push_back(object.handle);
    }
    // The handles were collected just now, so an object added later does not turn up in this
    // search.
    session->find.active = true;
    return Logged(line, CKR_OK);
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count)
{
    FAKEP11_GATE("C_FindObjects",
                 "C_FindObjects(session=" + Hex(handle) + ", max=" + std::to_string(max) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    // The hold stands before the argument checks and before results are handed out, so a pull
    // during it takes none from the list.
    if (CK_RV held = HoldIfAsked(lock, "C_FindObjects"))
        return Logged(line, held);
    if (!session->find.active)
        return Logged(line, CKR_OPERATION_NOT_INITIALIZED);
    if (objects == nullptr || count == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    std::vector<CK_OBJECT_HANDLE>& found = session->find.found;
    *count = std::min<CK_ULONG>(max, found.size());
    std::copy(found.begin(), found.begin() + long(*count), objects);
    // What was handed out is removed, so the next call starts with the remainder.
    found.erase(found.begin(), found.begin() + long(*count));
    return Finish(line, CKR_OK, late, count);
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle)
{
    FAKEP11_GATE("C_FindObjectsFinal", "C_FindObjectsFinal(session=" + Hex(handle) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (!session->find.active)
        return Logged(line, CKR_OPERATION_NOT_INITIALIZED);
    // Drops results not fetched yet and allows the next C_FindObjectsInit.
    session->find = Operation{};
    return Logged(line, CKR_OK);
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count)
{
    FAKEP11_GATE("C_GetAttributeValue", "C_GetAttributeValue(session=" + Hex(handle) +
                                            ", object=" + Hex(object) +
                                            ", template=" + AttributesText(attributes, count) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    const Object* found = VisibleObject(*session, object);
    if (found == nullptr)
        return Logged(line, CKR_OBJECT_HANDLE_INVALID);
    if (attributes == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    // An attribute that fails does not stop the loop: the others are still answered, and the last
    // failure becomes the result of the call.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_ATTRIBUTE& a = attributes[i];
        auto it = found->attributes.find(a.type);
        // A fault for this very object goes before one for object 0, which stands for every
        // object.
        auto fault = state.attributeFaults.find({object, a.type});
        if (fault == state.attributeFaults.end())
            fault = state.attributeFaults.find({0, a.type});
        // The order of the branches is the order of precedence: a scripted fault, a hidden value,
        // a missing type, a size query, a buffer that is too small, and then the copy. A hidden
        // value therefore gives away no length either.
        if (fault != state.attributeFaults.end())
        {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = fault->second;
        }
        else if (found->sensitive.count(a.type) != 0)
        {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        }
        else if (it == found->attributes.end())
        {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        else if (a.pValue == nullptr)
        {
            a.ulValueLen = it->second.size();
        }
        else if (a.ulValueLen < it->second.size())
        {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        }
        else
        {
            std::memcpy(a.pValue, it->second.data(), it->second.size());
            a.ulValueLen = it->second.size();
        }
    }
    // With a single attribute its length is logged and can be grown by a late fault. With several
    // there is no one length to report, so a late fault changes just the result.
    return Finish(line, rv, late, count == 1 ? &attributes[0].ulValueLen : nullptr);
}

CK_RV SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    FAKEP11_GATE("C_SignInit", "C_SignInit(session=" + Hex(handle) + ", " + MechanismText(mechanism) +
                                   ", key=" + Hex(key) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (mechanism == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    if (session->sign.active)
        return Logged(line, CKR_OPERATION_ACTIVE);
    const CK_MECHANISM_INFO* info = SlotMechanism(session->slot, mechanism->mechanism);
    // The slot must list the mechanism for signing, and RsaSign must know how to do it; a test can
    // list others through FakeP11_SetMechanisms, but they are turned down here.
    if (info == nullptr || !(info->flags & CKF_SIGN) ||
        (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_SHA1_RSA_PKCS &&
         mechanism->mechanism != CKM_SHA256_RSA_PKCS))
        return Logged(line, CKR_MECHANISM_INVALID);
    if (mechanism->ulParameterLen != 0)
        return Logged(line, CKR_MECHANISM_PARAM_INVALID);
    const Object* object = VisibleObject(*session, key);
    if (object == nullptr)
        return Logged(line, CKR_KEY_HANDLE_INVALID);
    // The handle itself is not stored for C_Sign, because every private key object signs with the
    // one test key.
    if (object->ulong(CKA_CLASS) != CKO_PRIVATE_KEY)
        return Logged(line, CKR_KEY_TYPE_INCONSISTENT);
    session->sign.active = true;
    session->sign.mechanism = mechanism->mechanism;
    return Logged(line, CKR_OK);
}

CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength)
{
    FAKEP11_GATE("C_Sign", "C_Sign(session=" + Hex(handle) + ", data=" + Bytes(data, length) +
                               ", signature=" + Pointer(signature) + ", len=" +
                               (signatureLength ? std::to_string(*signatureLength) : std::string("null")) +
                               ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    // Held before the signature is made, as if the card were still computing; a pull in the
    // meantime answers CKR_DEVICE_REMOVED.
    if (CK_RV held = HoldIfAsked(lock, "C_Sign"))
        return Logged(line, held);
    if (!session->sign.active)
        return Logged(line, CKR_OPERATION_NOT_INITIALIZED);
    if (signatureLength == nullptr || (data == nullptr && length != 0))
        return Logged(line, CKR_ARGUMENTS_BAD);
    const size_t size = size_t(EVP_PKEY_get_size(TestKey()));
    // PKCS #1 v1.5 padding takes at least 11 bytes: a 256-byte key leaves room for 245. The
    // mechanisms that hash first take data of any length. This error ends the operation, so a new
    // C_SignInit is needed.
    if (session->sign.mechanism == CKM_RSA_PKCS && length > size - 11)
    {
        session->sign = Operation{};
        return Logged(line, CKR_DATA_LEN_RANGE);
    }
    // A size query, like the buffer that is too small below, leaves the operation active, so the
    // caller can come back with the right room without another C_SignInit.
    if (signature == nullptr)
    {
        *signatureLength = size;
        return Finish(line, CKR_OK, late, signatureLength);
    }
    if (*signatureLength < size)
    {
        *signatureLength = size;
        return Finish(line, CKR_BUFFER_TOO_SMALL, late, signatureLength);
    }
    const std::string result =
        RsaSign(session->sign.mechanism, std::string(reinterpret_cast<const char*>(data), length));
    // From here the operation is over whether or not the signature could be made.
    session->sign = Operation{};
    std::memcpy(signature, result.data(), result.size());
    *signatureLength = result.size();
    return Finish(line, result.empty() ? CKR_FUNCTION_FAILED : CKR_OK, late, signatureLength);
}

CK_RV DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism)
{
    FAKEP11_GATE("C_DigestInit",
                 "C_DigestInit(session=" + Hex(handle) + ", " + MechanismText(mechanism) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (mechanism == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    if (session->digest.active)
        return Logged(line, CKR_OPERATION_ACTIVE);
    const CK_MECHANISM_INFO* info = SlotMechanism(session->slot, mechanism->mechanism);
    // SHA-1 is the one digest modelled, so another one is refused even if the slot lists it with
    // CKF_DIGEST.
    if (info == nullptr || !(info->flags & CKF_DIGEST) || mechanism->mechanism != CKM_SHA_1)
        return Logged(line, CKR_MECHANISM_INVALID);
    session->digest.active = true;
    return Logged(line, CKR_OK);
}

CK_RV Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR digest,
             CK_ULONG_PTR digestLength)
{
    FAKEP11_GATE("C_Digest", "C_Digest(session=" + Hex(handle) + ", data=" + Bytes(data, length) +
                                 ", digest=" + Pointer(digest) + ", len=" +
                                 (digestLength ? std::to_string(*digestLength) : std::string("null")) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (!session->digest.active)
        return Logged(line, CKR_OPERATION_NOT_INITIALIZED);
    if (digestLength == nullptr || (data == nullptr && length != 0))
        return Logged(line, CKR_ARGUMENTS_BAD);
    // The same two-step rule as in Sign: asking for the size, or bringing fewer than 20 bytes,
    // keeps the digest operation open.
    if (digest == nullptr)
    {
        *digestLength = SHA_DIGEST_LENGTH;
        return Finish(line, CKR_OK, late, digestLength);
    }
    if (*digestLength < SHA_DIGEST_LENGTH)
    {
        *digestLength = SHA_DIGEST_LENGTH;
        return Finish(line, CKR_BUFFER_TOO_SMALL, late, digestLength);
    }
    SHA1(data, length, digest);
    *digestLength = SHA_DIGEST_LENGTH;
    session->digest = Operation{};
    return Finish(line, CKR_OK, late, digestLength);
}

// The counterpart of Object::ulong: the number's bytes in the machine's own order, as a caller
// would pass a CK_ULONG.
std::string UlongBytes(CK_ULONG value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// CK_BBOOL values of one byte. The count is given because a string made from "\0" would be empty.
// They live as long as the module, so templates may point at them.
const std::string kTrue(1, '\1');
const std::string kFalse(1, '\0');

// A token object on `slot`; the caller holds the lock.
CK_OBJECT_HANDLE AddObjectLocked(CK_SLOT_ID slot, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    Object object;
    object.handle = state.nextObject++;
    object.slot = slot;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& a = attributes[i];
        // A null pointer with this length is the way to say "present but not readable". The type
        // is entered with an empty value and marked sensitive, so reading it answers
        // CKR_ATTRIBUTE_SENSITIVE and not "type invalid".
        if (a.pValue == nullptr && a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        {
            object.attributes[a.type];
            object.sensitive.insert(a.type);
        }
        else
        {
            // A type named twice keeps the last value, which callers use to let later attributes
            // replace earlier ones.
            object.attributes[a.type].assign(static_cast<const char*>(a.pValue), a.pValue ? a.ulValueLen : 0);
        }
    }
    state.objects.push_back(object);
    return object.handle;
}

// A public X.509 certificate object; the caller holds the lock.
CK_OBJECT_HANDLE AddCertificateLocked(CK_SLOT_ID slot, const void* value, size_t length, const char* label)
{
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    // The array points at locals and at the caller's bytes. That is enough, because
    // AddObjectLocked copies the values before it returns; the casts are there because pValue is
    // not a pointer to const.
    std::vector<CK_ATTRIBUTE> all{{CKA_CLASS, &objectClass, sizeof objectClass},
                                  {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                  {CKA_TOKEN, const_cast<char*>(kTrue.data()), 1},
                                  {CKA_PRIVATE, const_cast<char*>(kFalse.data()), 1},
                                  {CKA_VALUE, const_cast<void*>(value), length}};
    // Without a label the object has no CKA_LABEL at all, which is not the same as an empty one: a
    // read of it answers "type invalid".
    if (label != nullptr)
        all.push_back({CKA_LABEL, const_cast<char*>(label), std::strlen(label)});
    return AddObjectLocked(slot, all.data(), all.size());
}

// A certificate file (PEM or DER) as a certificate object labelled with its subject's
// common name; a file that cannot be read adds nothing.
void AddCertificateFileLocked(CK_SLOT_ID slot, const std::string& path)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "rb"), BIO_free);
    if (!file)
        return;
    X509* x509 = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr);
    if (x509 == nullptr)
    {
        // The failed PEM attempt left entries in OpenSSL's error queue, which later code in this
        // thread might take for its own, and moved the read position. Both are put back before the
        // file is tried as DER.
        ERR_clear_error();
        BIO_reset(file.get());
        x509 = d2i_X509_bio(file.get(), nullptr);
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(x509, X509_free);
    if (!certificate)
        return;
    // The first call only measures. The second writes and moves the pointer behind the last byte,
    // which is why out is a separate variable.
    const int length = i2d_X509(certificate.get(), nullptr);
    std::string der(size_t(length > 0 ? length : 0), '\0');
    auto* out = reinterpret_cast<unsigned char*>(&der[0]);
    i2d_X509(certificate.get(), &out);
    // Filled with zeros, so a subject without a common name gives an empty label. A name longer
    // than 255 bytes is cut.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name, sizeof name);
    AddCertificateLocked(slot, der.data(), der.size(), name);
}

// The test key as a public and a private key object with the given iD and label; the private one's handle.
CK_OBJECT_HANDLE AddKeyPairLocked(CK_SLOT_ID slot, const std::string& id, const std::string& label)
{
    const std::string modulus = KeyNumber(OSSL_PKEY_PARAM_RSA_N);
    const std::string exponent = KeyNumber(OSSL_PKEY_PARAM_RSA_E);
    // These strings need names: attr stores pointers to their bytes, which must live until both
    // objects have been added. The modulus has no leading zeros, so 256 bytes give 2048 bits.
    const std::string pub = UlongBytes(CKO_PUBLIC_KEY), priv = UlongBytes(CKO_PRIVATE_KEY),
                      rsa = UlongBytes(CKK_RSA), bits = UlongBytes(modulus.size() * 8);
    auto attr = [](CK_ATTRIBUTE_TYPE type, const std::string& value) {
        return CK_ATTRIBUTE{type, const_cast<char*>(value.data()), value.size()};
    };
    const CK_ATTRIBUTE publicKey[] = {attr(CKA_CLASS, pub),
                                      attr(CKA_TOKEN, kTrue),
                                      attr(CKA_PRIVATE, kFalse),
                                      attr(CKA_KEY_TYPE, rsa),
                                      attr(CKA_ID, id),
                                      attr(CKA_LABEL, label),
                                      attr(CKA_MODULUS, modulus),
                                      attr(CKA_MODULUS_BITS, bits),
                                      attr(CKA_PUBLIC_EXPONENT, exponent),
                                      attr(CKA_VERIFY, kTrue)};
    const CK_ATTRIBUTE privateKey[] = {
        attr(CKA_CLASS, priv),      attr(CKA_TOKEN, kTrue),
        attr(CKA_PRIVATE, kTrue),   attr(CKA_KEY_TYPE, rsa),
        attr(CKA_ID, id),           attr(CKA_LABEL, label),
        attr(CKA_MODULUS, modulus), attr(CKA_SIGN, kTrue),
        attr(CKA_SENSITIVE, kTrue), CK_ATTRIBUTE{CKA_PRIVATE_EXPONENT, nullptr, CK_UNAVAILABLE_INFORMATION}};
    // The public key goes first, so its handle is one below the private key's handle that is
    // returned.
    AddObjectLocked(slot, publicKey, sizeof publicKey / sizeof publicKey[0]);
    return AddObjectLocked(slot, privateKey, sizeof privateKey / sizeof privateKey[0]);
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    FAKEP11_GATE("C_GenerateKeyPair", "C_GenerateKeyPair(session=" + Hex(handle) + ", " +
                                          MechanismText(mechanism) +
                                          ", public=" + AttributesText(publicTemplate, publicCount) +
                                          ", private=" + AttributesText(privateTemplate, privateCount) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    // Both handle pointers are required, as the results are written through them further down.
    if (mechanism == nullptr || publicTemplate == nullptr || privateTemplate == nullptr ||
        publicKey == nullptr || privateKey == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    const CK_MECHANISM_INFO* info = SlotMechanism(session->slot, mechanism->mechanism);
    if (info == nullptr || !(info->flags & CKF_GENERATE_KEY_PAIR))
        return Logged(line, CKR_MECHANISM_INVALID);
    // Checked after the mechanism, so an unsupported mechanism is reported as such even without a
    // login.
    if (!UserLoggedIn(*session))
        return Logged(line, CKR_USER_NOT_LOGGED_IN);
    // The pair is the test key under the templates' attributes.
    const std::string modulus = KeyNumber(OSSL_PKEY_PARAM_RSA_N);
    const std::string exponent = KeyNumber(OSSL_PKEY_PARAM_RSA_E);
    // Copies of the templates, so that the key's numbers can be added without touching the
    // caller's arrays.
    std::vector<CK_ATTRIBUTE> pub(publicTemplate, publicTemplate + publicCount);
    std::vector<CK_ATTRIBUTE> priv(privateTemplate, privateTemplate + privateCount);
    // Added at the end, so the modulus and exponent of the test key replace values the templates
    // may have given for them.
    for (auto* list : {&pub, &priv})
    {
        list->push_back(CK_ATTRIBUTE{CKA_MODULUS, const_cast<char*>(modulus.data()), modulus.size()});
        list->push_back(
            CK_ATTRIBUTE{CKA_PUBLIC_EXPONENT, const_cast<char*>(exponent.data()), exponent.size()});
    }
    *publicKey = AddObjectLocked(session->slot, pub.data(), pub.size());
    // A card pulled half way through a generation may keep the public key alone.
    const bool publicOnly = late.armed && late.lengthAdd == 1;
    *privateKey = publicOnly ? 0 : AddObjectLocked(session->slot, priv.data(), priv.size());
    // Finish gets no length, so the late fault changes the result and adds to nothing.
    return Finish(line + " = " + Hex(*publicKey) + "/" + Hex(*privateKey), CKR_OK, late, nullptr);
}

// Objects made, changed and destroyed through a session; private ones need a user login.
CK_RV CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object)
{
    FAKEP11_GATE("C_CreateObject", "C_CreateObject(session=" + Hex(handle) +
                                       ", template=" + AttributesText(attributes, count) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (attributes == nullptr || object == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    // A read-only session is turned down before the template is looked at.
    if (!(session->flags & CKF_RW_SESSION))
        return Logged(line, CKR_SESSION_READ_ONLY);
    // A trial copy, built to learn whether the object would be private. A refused call thus leaves
    // nothing behind and uses up no handle.
    Object made;
    for (CK_ULONG i = 0; i < count; ++i)
        made.attributes[attributes[i].type].assign(static_cast<const char*>(attributes[i].pValue),
                                                   attributes[i].pValue ? attributes[i].ulValueLen : 0);
    if (made.isPrivate() && !UserLoggedIn(*session))
        return Logged(line, CKR_USER_NOT_LOGGED_IN);
    *object = AddObjectLocked(session->slot, attributes, count);
    // A sensitive private key keeps its secret parts to itself, as a card does.
    Object& stored = state.objects.back();
    // Left out, CKA_PRIVATE is false, as the module's object model has it.
    stored.attributes.emplace(CKA_PRIVATE, kFalse);
    // Parts the template left out are marked as well, so reading a missing CKA_PRIME_1 of such a
    // key answers "sensitive" and not "type invalid".
    if (stored.ulong(CKA_CLASS) == CKO_PRIVATE_KEY && stored.attributes[CKA_SENSITIVE] == kTrue)
        for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT})
            stored.sensitive.insert(type);
    return Logged(line + " = " + Hex(*object), CKR_OK);
}

CK_RV DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
    FAKEP11_GATE("C_DestroyObject",
                 "C_DestroyObject(session=" + Hex(handle) + ", object=" + Hex(object) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    // The object is still there during the hold; a pull leaves it on the token, so a test can
    // check that nothing was destroyed.
    if (CK_RV held = HoldIfAsked(lock, "C_DestroyObject"))
        return Logged(line, held);
    // The session may have gone while the call was held.
    session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (VisibleObject(*session, object) == nullptr)
        return Logged(line, CKR_OBJECT_HANDLE_INVALID);
    // A search begun earlier may still hand out this handle; using it afterwards answers
    // CKR_OBJECT_HANDLE_INVALID.
    for (auto it = state.objects.begin(); it != state.objects.end(); ++it)
        if (it->handle == object)
        {
            state.objects.erase(it);
            break;
        }
    return Logged(line, CKR_OK);
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count)
{
    FAKEP11_GATE("C_SetAttributeValue", "C_SetAttributeValue(session=" + Hex(handle) +
                                            ", object=" + Hex(object) +
                                            ", template=" + AttributesText(attributes, count) + ")");
    Session* session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    if (CK_RV held = HoldIfAsked(lock, "C_SetAttributeValue"))
        return Logged(line, held);
    // The session may have gone while the call was held.
    session = FindSession(handle);
    if (session == nullptr)
        return Logged(line, CKR_SESSION_HANDLE_INVALID);
    // Looked up after the hold, because other calls may have added or removed objects meanwhile
    // and the vector's elements may have moved.
    Object* found = VisibleObject(*session, object);
    if (found == nullptr)
        return Logged(line, CKR_OBJECT_HANDLE_INVALID);
    if (attributes == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    // Read again after a hold: the caller's template must still be there.
    for (CK_ULONG i = 0; i < count; ++i)
        found->attributes[attributes[i].type].assign(static_cast<const char*>(attributes[i].pValue),
                                                     attributes[i].pValue ? attributes[i].ulValueLen : 0);
    return Logged(line, CKR_OK);
}

// Initialisation with the SO PIN: the slot's objects go, the label (blank-padded) stays.
CK_RV InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label)
{
    // The label has no length argument: PKCS#11 fixes it at 32 blank-padded bytes, and the log
    // line reads all of them.
    FAKEP11_GATE("C_InitToken", "C_InitToken(slot=" + Hex(id) + ", pin=" + Bytes(pin, length) +
                                    ", len=" + std::to_string(length) + ", label=" + Bytes(label, 32) + ")");
    Slot* slot = FindSlot(id);
    if (slot == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
    if (!(slot->flags & CKF_TOKEN_PRESENT))
        return Logged(line, CKR_TOKEN_NOT_PRESENT);
    if (pin == nullptr || label == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    // The standard forbids initialising a token with sessions open, in this program or through any
    // other handle; one on the slot is enough.
    for (const auto& s : state.sessions)
        if (s.second.slot == id)
            return Logged(line, CKR_SESSION_EXISTS);
    if (slot->soPin != std::string(reinterpret_cast<const char*>(pin), length))
        return Logged(line, CKR_PIN_INCORRECT);
    // Private objects go too, without a user login: the security officer's PIN is what was asked
    // for.
    for (auto it = state.objects.begin(); it != state.objects.end();)
        it = it->slot == id ? state.objects.erase(it) : std::next(it);
    std::string text(reinterpret_cast<const char*>(label), 32);
    // For a label of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole text is erased and the label becomes empty.
    text.erase(text.find_last_not_of(' ') + 1);
    slot->label = text;
    // A fresh token: initialised, its user PIN not yet set.
    MarkTokenFlags(*slot, CKF_TOKEN_INITIALIZED);
    ClearTokenFlags(*slot, CKF_USER_PIN_INITIALIZED);
    return Logged(line, CKR_OK);
}

// Every known mechanism a token slot offers by default.
std::vector<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>> DefaultMechanisms()
{
    // The sizes are RSA key bits, and 0 for the digest, which has no key. CKM_SHA256_RSA_PKCS is
    // not listed although RsaSign knows it: a test that wants it has to name it through
    // FakeP11_SetMechanisms.
    return {{CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR}},
            {CKM_RSA_PKCS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT}},
            {CKM_SHA1_RSA_PKCS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
            {CKM_SHA_1, {0, 0, CKF_DIGEST}}};
}

// The storm: `events` token flips over `slots`, each with its slot event, from a thread of the module's own.
void Storm(std::vector<CK_SLOT_ID> slots, unsigned events)
{
    // The fixed seed gives the same flips in the same order on each run; what varies is how other
    // threads fall in between.
    std::minstd_rand random(37);
    for (unsigned i = 0; i < events; ++i)
    {
        // Locked anew for each event, so calls from other threads can get in between two flips.
        std::lock_guard<std::mutex> lock(state.mutex);
        // The list must not be empty, or the remainder would divide by zero.
        const CK_SLOT_ID id = slots[random() % slots.size()];
        if (Slot* slot = FindSlot(id))
        {
            // Toggled, so hitting a slot twice brings its token back. About one hit in eight also
            // toggles the unavailable flag.
            slot->flags ^= CKF_TOKEN_PRESENT;
            if (random() % 8 == 0)
                slot->flags ^= CKF_SLOT_UNAVAILABLE;
        }
        state.pendingEvents.push_back(id);
        state.events.notify_one();
    }
}

// Entries the fake does not model: logged, scripted or "not supported".
#define FAKEP11_GENERIC(name, args)                                                                          \
    CK_RV Generic_##name args                                                                                \
    {                                                                                                        \
        FAKEP11_GATE(#name, #name "()");                                                                     \
        return Logged(line, CKR_FUNCTION_NOT_SUPPORTED);                                                     \
    }
// Makes one stand-by function for each entry in the header's list, so the finished table has no
// null pointer among them. The modelled functions take their places in C_GetFunctionList.
CK_PKCS11_FUNCTIONS(FAKEP11_GENERIC)
#undef FAKEP11_GENERIC

CK_FUNCTION_LIST functionList;

// Programs that load the module in a process of their own get slots (and
// events) from the environment: FAKEP11_SLOTS: "ID[:present[:label]]" separated by ";", e.g.
// "0x1:present:Fake Token;0x2". Read at the first C_GetFunctionList; the caller holds the lock.
void SlotsFromEnvironment()
{
    if (state.environmentRead)
        return;
    // FakeP11_Reset leaves this mark alone, so slots from the environment do not come back after a
    // reset.
    state.environmentRead = true;
    // FAKEP11_EVENTS: slot IDs separated by ";", queued as slot events.
    if (const char* events = std::getenv("FAKEP11_EVENTS"))
    {
        for (const char* p = events; *p != '\0';)
        {
            char* end = nullptr;
            // Base 0 takes decimal as well as 0x numbers: "1;0x2" queues slots 1 and 2. Where no
            // number can be read the rest of the text is dropped.
            const CK_SLOT_ID id = std::strtoul(p, &end, 0);
            if (end == p)
                break;
            state.pendingEvents.push_back(id);
            p = *end == ';' ? end + 1 : end;
        }
    }
    const char* text = std::getenv("FAKEP11_SLOTS");
    // Without slots there is nothing to put keys, certificates or PINs on, so their variables are
    // not read; the events above are queued all the same.
    if (text == nullptr)
        return;
    // FAKEP11_KEYS: "SLOT:IDHEX:LABEL" separated by ";": the test key pair on a slot.
    struct KeyItem
    {
        CK_SLOT_ID slot;
        std::string id, label;
    };
    std::vector<KeyItem> keys;
    if (const char* keyText = std::getenv("FAKEP11_KEYS"))
    {
        std::string all = keyText;
        for (size_t start = 0; start < all.size();)
        {
            // find gives npos for the last item, and min turns that into the end of the text.
            const size_t end = std::min(all.find(';', start), all.size());
            const std::string item = all.substr(start, end - start);
            start = end + 1;
            // If there is no first colon, npos + 1 wraps to 0 and the second search starts at the
            // beginning; the check below drops the item in any case.
            const size_t first = item.find(':'), second = item.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos)
                continue;
            KeyItem key{std::strtoul(item.substr(0, first).c_str(), nullptr, 0), {}, item.substr(second + 1)};
            // Two digits a byte: in "1:0A1B:Name" the pairs at 2 and 4 give 0A and 1B, and the
            // second colon at 6 ends the loop. An odd last digit is left out. The label is the
            // rest of the item, so it may hold colons.
            for (size_t i = first + 1; i + 1 < second; i += 2)
                key.id += char(std::strtoul(item.substr(i, 2).c_str(), nullptr, 16));
            keys.push_back(key);
        }
    }
    // FAKEP11_CERTS: "SLOT:FILE" separated by ";": a certificate file put on a slot's token.
    std::vector<std::pair<CK_SLOT_ID, std::string>> certificates;
    if (const char* certText = std::getenv("FAKEP11_CERTS"))
    {
        std::string all = certText;
        for (size_t start = 0; start < all.size();)
        {
            const size_t end = std::min(all.find(';', start), all.size());
            const std::string item = all.substr(start, end - start);
            start = end + 1;
            // Split at the first colon, so the path may contain more of them. An item without a
            // path is skipped.
            const size_t colon = item.find(':');
            if (colon == std::string::npos || colon + 1 == item.size())
                continue;
            certificates.emplace_back(std::strtoul(item.substr(0, colon).c_str(), nullptr, 0),
                                      item.substr(colon + 1));
        }
    }
    std::string all = text;
    size_t start = 0;
    // start ends up one past the text after the last item, which stops the loop; empty items, as
    // from ";;", are passed over.
    while (start <= all.size())
    {
        const size_t end = std::min(all.find(';', start), all.size());
        const std::string item = all.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        // Without a colon this is npos, and the substr calls below then take the whole item as the
        // id.
        const size_t colon = item.find(':');
        Slot slot;
        slot.id = std::strtoul(item.substr(0, colon).c_str(), nullptr, 0);
        slot.description = "Fake reader " + item.substr(0, colon);
        slot.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        slot.mechanisms = DefaultMechanisms();
        if (colon != std::string::npos)
        {
            const size_t second = item.find(':', colon + 1);
            // Compares just the middle field. "0x1:present:Fake Token" puts a token in; any other
            // word there leaves the reader empty, but its label is stored for a token that comes
            // later.
            if (item.compare(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1,
                             "present") == 0)
                slot.flags |= CKF_TOKEN_PRESENT;
            if (second != std::string::npos)
                slot.label = item.substr(second + 1);
        }
        state.slots.push_back(slot);
    }
    for (const KeyItem& key : keys)
        AddKeyPairLocked(key.slot, key.id, key.label);
    for (const auto& certificate : certificates)
        AddCertificateFileLocked(certificate.first, certificate.second);
    // FAKEP11_PINS: "SLOT:TRIES:TIMEOUT" separated by ";": the user PIN's credential object on a
    // slot's token, with its tries left and its timeout in seconds, as the login dialogs read them.
    if (const char* pinText = std::getenv("FAKEP11_PINS"))
    {
        std::string pins = pinText;
        for (size_t from = 0; from < pins.size();)
        {
            const size_t end = std::min(pins.find(';', from), pins.size());
            const std::string item = pins.substr(from, end - from);
            from = end + 1;
            const size_t first = item.find(':'), second = item.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos)
                continue;
            const CK_SLOT_ID slot = std::strtoul(item.substr(0, first).c_str(), nullptr, 0);
            CK_OBJECT_CLASS objectClass = CKO_AUTHENTICATION_OBJECT;
            CK_ULONG role = CKAID_USER_PIN;
            CK_ULONG tries = std::strtoul(item.substr(first + 1, second - first - 1).c_str(), nullptr, 0);
            CK_ULONG timeout = std::strtoul(item.substr(second + 1).c_str(), nullptr, 0);
            // No CKA_PRIVATE is given, so the object counts as public and can be read before a
            // login, which is when the tries left matter.
            CK_ATTRIBUTE credential[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                         {CKA_CRED_ROLE, &role, sizeof role},
                                         {CKA_TOKEN, const_cast<char*>(kTrue.data()), 1},
                                         {CKA_TRIES_REMAINING, &tries, sizeof tries},
                                         {CKA_AUTH_TIMEOUT, &timeout, sizeof timeout}};
            AddObjectLocked(slot, credential, sizeof credential / sizeof credential[0]);
        }
    }
}
} // namespace

FAKEP11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Done before the scripted answer is looked up, so the environment is read even by a call
        // that then fails.
        SlotsFromEnvironment();
        const std::string line = std::string("C_GetFunctionList(list=") + Pointer(list) + ")";
        if (CK_RV rv = Scripted("C_GetFunctionList"))
            return Logged(line, rv);
        if (list == nullptr)
            return Logged(line, CKR_ARGUMENTS_BAD);
        Logged(line, CKR_OK);
    }
    functionList.version = {2, 20};
// The generic functions fill the whole table first and the assignments after them replace the
// modelled ones. The other way round would undo those. A new modelled function needs its line
// below, or the generic one stays in place.
#define FAKEP11_ENTRY(name, args) functionList.name = Generic_##name;
    CK_PKCS11_FUNCTIONS(FAKEP11_ENTRY)
#undef FAKEP11_ENTRY
    functionList.C_GetFunctionList = C_GetFunctionList;
    functionList.C_Initialize = Initialize;
    functionList.C_Finalize = Finalize;
    functionList.C_GetInfo = GetInfo;
    functionList.C_GetSlotList = GetSlotList;
    functionList.C_GetSlotInfo = GetSlotInfo;
    functionList.C_GetTokenInfo = GetTokenInfo;
    functionList.C_OpenSession = OpenSession;
    functionList.C_CloseSession = CloseSession;
    functionList.C_CloseAllSessions = CloseAllSessions;
    functionList.C_GetSessionInfo = GetSessionInfo;
    functionList.C_Login = Login;
    functionList.C_Logout = Logout;
    functionList.C_InitPIN = InitPIN;
    functionList.C_SetPIN = SetPIN;
    functionList.C_WaitForSlotEvent = WaitForSlotEvent;
    functionList.C_GetMechanismList = GetMechanismList;
    functionList.C_GetMechanismInfo = GetMechanismInfo;
    functionList.C_FindObjectsInit = FindObjectsInit;
    functionList.C_FindObjects = FindObjects;
    functionList.C_FindObjectsFinal = FindObjectsFinal;
    functionList.C_GetAttributeValue = GetAttributeValue;
    functionList.C_SignInit = SignInit;
    functionList.C_Sign = Sign;
    functionList.C_DigestInit = DigestInit;
    functionList.C_Digest = Digest;
    functionList.C_GenerateKeyPair = GenerateKeyPair;
    functionList.C_CreateObject = CreateObject;
    functionList.C_DestroyObject = DestroyObject;
    functionList.C_SetAttributeValue = SetAttributeValue;
    functionList.C_InitToken = InitToken;
    *list = &functionList;
    return CKR_OK;
}

FAKEP11_EXPORT void FakeP11_WaitStorm(void)
{
    std::thread storm;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The thread is taken out under the lock but joined without it: Storm needs the same mutex
        // for each event, and joining with it held would wait for ever. With no storm started the
        // function returns at once.
        storm.swap(state.storm);
    }
    if (storm.joinable())
        storm.join();
}

FAKEP11_EXPORT void FakeP11_Reset(void)
{
    // Before the lock, for the reason given there, and before the clearing, so no late flip
    // changes the fresh state.
    FakeP11_WaitStorm();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Woken threads cannot look at the state until the lock is released at the end, so they see
    // the reset as one step.
    state.changes.notify_all();
    state.objects.clear();
    state.nextObject = 0x100;
    state.callCounts.clear();
    state.faults.clear();
    state.holdFunction.clear();
    state.initialised = false;
    // Makes waiting and held calls return, as a Finalize does. The counters held, waitersInside,
    // pulls and releases are not set back, because such calls may still be inside and count
    // themselves out.
    ++state.finalizeCount;
    state.events.notify_all();
    state.slots.clear();
    state.sessions.clear();
    state.nextSession = 1;
    state.results.clear();
    state.pendingEvents.clear();
    state.growArmed = false;
    state.loginThrows = false;
    state.wakeDelayMs = 0;
    state.log.clear();
    state.attributeFaults.clear();
    state.writes = 0;
    state.writeFaults.clear();
}

FAKEP11_EXPORT void FakeP11_AddSlot(CK_SLOT_ID id, CK_FLAGS flags, const char* description,
                                    const char* tokenLabel)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    Slot slot;
    slot.id = id;
    slot.flags = flags;
    slot.description = description ? description : "";
    slot.label = tokenLabel ? tokenLabel : "";
    slot.mechanisms = DefaultMechanisms();
    // Ids are not compared: adding one twice gives two entries in the slot list, while lookups
    // find the first. No slot event is queued for the new slot.
    state.slots.push_back(slot);
}

// Changes the flags silently: no event is queued and open sessions stay. FakeP11_ChangeSlot and
// FakeP11_PullToken are the ways to do it with those effects.
FAKEP11_EXPORT void FakeP11_SetSlotFlags(CK_SLOT_ID id, CK_FLAGS flags)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (Slot* slot = FindSlot(id))
        slot->flags = flags;
}

FAKEP11_EXPORT void FakeP11_PullToken(CK_SLOT_ID id)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (Slot* slot = FindSlot(id))
        slot->flags &= ~CK_FLAGS(CKF_TOKEN_PRESENT);
    // Sessions go before the wake-up, so a held call of this slot does not find its session again.
    // The token's objects stay for when it is put back.
    for (auto it = state.sessions.begin(); it != state.sessions.end();)
        it = it->second.slot == id ? state.sessions.erase(it) : std::next(it);
    // Counted and announced even for an unknown slot id; the event is queued then too.
    ++state.pulls;
    state.changes.notify_all();
    state.pendingEvents.push_back(id);
    state.events.notify_one();
}

FAKEP11_EXPORT void FakeP11_ChangeSlot(CK_SLOT_ID id, CK_FLAGS flags)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    Slot* slot = FindSlot(id);
    if (slot == nullptr)
        return;
    // Worked out before the flags are replaced. Only the step from present to absent ends the
    // sessions; a change that keeps the token leaves them open. The pull counter is untouched, so
    // a held call goes on waiting.
    const bool tokenLeft = (slot->flags & CKF_TOKEN_PRESENT) && !(flags & CKF_TOKEN_PRESENT);
    slot->flags = flags;
    if (tokenLeft)
        for (auto it = state.sessions.begin(); it != state.sessions.end();)
            it = it->second.slot == id ? state.sessions.erase(it) : std::next(it);
    state.pendingEvents.push_back(id);
    state.events.notify_one();
}

FAKEP11_EXPORT void FakeP11_SetTokenFlags(CK_SLOT_ID id, CK_FLAGS flags, const char* model)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (Slot* slot = FindSlot(id))
    {
        // Has no visible effect while a record from FakeP11_SetTokenInfo is in force, since that
        // one is answered whole.
        slot->tokenFlags = flags;
        if (model != nullptr)
            slot->model = model;
    }
}

FAKEP11_EXPORT void FakeP11_FailAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_RV rv)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // CKR_OK takes away the entry for exactly this pair; a fault set for object 0 stays and still
    // applies to the object.
    if (rv == CKR_OK)
        state.attributeFaults.erase({object, type});
    else
        state.attributeFaults[{object, type}] = rv;
}

// Puts the object on the slot without a session, a login or a check of its template. A null value
// with CK_UNAVAILABLE_INFORMATION as its length makes that attribute unreadable.
FAKEP11_EXPORT CK_OBJECT_HANDLE FakeP11_AddObject(CK_SLOT_ID slot, const CK_ATTRIBUTE* attributes,
                                                  CK_ULONG count)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return AddObjectLocked(slot, attributes, count);
}

FAKEP11_EXPORT CK_OBJECT_HANDLE FakeP11_AddKeyPair(CK_SLOT_ID slot, const void* id, size_t idLength,
                                                   const char* label)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // The id is taken by length, so it may contain zero bytes. The private key's handle is
    // returned.
    return AddKeyPairLocked(slot, std::string(static_cast<const char*>(id), idLength), label ? label : "");
}

FAKEP11_EXPORT void FakeP11_SetMechanisms(CK_SLOT_ID id, const CK_MECHANISM_TYPE* types,
                                          const CK_FLAGS* flags, size_t count)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (Slot* slot = FindSlot(id))
    {
        // The new list replaces the old one, and a count of 0 leaves the slot with none. Each type
        // gets the same key sizes, 1024 to 2048.
        slot->mechanisms.clear();
        for (size_t i = 0; i < count; ++i)
            slot->mechanisms.push_back({types[i], CK_MECHANISM_INFO{1024, 2048, flags[i]}});
    }
}

FAKEP11_EXPORT void FakeP11_FailCall(const char* function, unsigned n, CK_RV rv, long long lengthAdd)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // After four calls, n = 2 is stored as 6, the number Gate will reach on the second call from
    // now. Several faults can wait for one function; each is erased when it hits.
    state.faults[function].push_back(Fault{state.callCounts[function] + n, rv, lengthAdd});
}

FAKEP11_EXPORT void FakeP11_RefuseWrite(unsigned n, CK_RV rv)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counts writes of any kind: with n = 3, two C_CreateObject calls succeed and the
    // C_SetAttributeValue after them is refused.
    state.writeFaults.push_back(Fault{state.writes + n, rv, 0});
}

// Has to be set before the call to be held. C_FindObjects, C_Sign, C_DestroyObject and
// C_SetAttributeValue look at it; another name is never met.
FAKEP11_EXPORT void FakeP11_HoldNext(const char* function)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.holdFunction = function;
}

FAKEP11_EXPORT void FakeP11_ReleaseHeld(void)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // Affects calls that are held at this moment. A hold that begins later takes the raised count
    // as its starting point and waits for the next release.
    ++state.releases;
    state.changes.notify_all();
}

FAKEP11_EXPORT int FakeP11_WaitHeld(unsigned milliseconds)
{
    std::unique_lock<std::mutex> lock(state.mutex);
    // Gives 1 as soon as a call is held, at once if one already is, and 0 when the time runs out.
    // Waiting here before a pull or release makes sure the call is there to be affected by it.
    return state.changes.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [] { return state.held != 0; });
}

FAKEP11_EXPORT void FakeP11_StartStorm(const CK_SLOT_ID* slots, size_t count, unsigned events)
{
    // An earlier storm has to end first, because assigning to a std::thread that is still joinable
    // ends the program.
    FakeP11_WaitStorm();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The slot ids are copied, so the caller's array may go while the thread runs. Its first flip
    // waits until this function gives up the lock.
    state.storm = std::thread(Storm, std::vector<CK_SLOT_ID>(slots, slots + count), events);
}

FAKEP11_EXPORT size_t FakeP11_PendingEvents(void)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.pendingEvents.size();
}

// Reads the same record as C_GetSlotInfo but leaves no log line, uses up no call number and works
// without C_Initialize. An unknown slot gives 0 and leaves info as it was.
FAKEP11_EXPORT int FakeP11_SlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    const Slot* slot = FindSlot(id);
    if (slot == nullptr)
        return 0;
    FillSlotInfo(*slot, info);
    return 1;
}

FAKEP11_EXPORT void FakeP11_SetResult(const char* function, CK_RV rv)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // CKR_OK removes the script, and the function runs as modelled again. While a result stands, a
    // fault from FakeP11_FailCall still goes first for the call it names.
    if (rv == CKR_OK)
        state.results.erase(function);
    else
        state.results[function] = rv;
}

FAKEP11_EXPORT void FakeP11_GrowSlotListAfterCount(CK_SLOT_ID id)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.growAfterCount = id;
    // Goes off at the next C_GetSlotList with a null list and is then disarmed. A call that brings
    // a list does not trigger it.
    state.growArmed = true;
}

FAKEP11_EXPORT void FakeP11_SetSessionState(CK_SESSION_HANDLE session, CK_STATE st)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.sessions.find(session);
    if (it != state.sessions.end())
        it->second.state = st;
}

FAKEP11_EXPORT void FakeP11_SetLoginThrows(int throws)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // Stays on until it is switched off or the module is reset; the exception is thrown before the
    // PIN or the session is looked at.
    state.loginThrows = throws != 0;
}

FAKEP11_EXPORT void FakeP11_InjectSlotEvent(CK_SLOT_ID id)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // Queues the event without touching the slot, so a program is woken and finds nothing changed.
    // With nobody waiting, the event is kept for the next C_WaitForSlotEvent.
    state.pendingEvents.push_back(id);
    state.events.notify_one();
}

FAKEP11_EXPORT void FakeP11_SetFinalizeWakeDelay(unsigned milliseconds)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // Read by a waiting call when Finalize wakes it, so it can still be set while the call waits.
    state.wakeDelayMs = milliseconds;
}

FAKEP11_EXPORT unsigned FakeP11_WaitersInside(void)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.waitersInside;
}

namespace
{
// Text "abcdefgh" with a size of 5 gives "abcd" and the terminator, and returns 8, so the caller
// can tell it was cut. A null buffer just asks for the length, which does not include the
// terminator.
size_t CopyOut(const std::string& text, char* buffer, size_t size)
{
    if (buffer != nullptr && size > 0)
    {
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}
} // namespace

FAKEP11_EXPORT size_t FakeP11_CallLog(char* buffer, size_t size)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return CopyOut(state.log, buffer, size);
}

FAKEP11_EXPORT size_t FakeP11_UserPin(CK_SLOT_ID id, char* buffer, size_t size)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    const Slot* slot = FindSlot(id);
    // Shows what C_InitPIN or C_SetPIN left on the slot. An unknown slot gives an empty string and
    // 0.
    return CopyOut(slot ? slot->userPin : std::string(), buffer, size);
}

FAKEP11_EXPORT size_t FakeP11_TestKeyPem(char* buffer, size_t size)
{
    // Needs no lock, since the key text is a constant. A test can use it to check signatures made
    // by C_Sign.
    return CopyOut(fakeP11TestKeyPem, buffer, size);
}

FAKEP11_EXPORT void FakeP11_SetTokenInfo(CK_SLOT_ID id, const CK_TOKEN_INFO* info)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (Slot* slot = FindSlot(id))
    {
        // Null brings the modelled answer back. Flags that C_InitToken and C_InitPIN change later
        // are changed in this copy as well, so a program sees them in either form.
        slot->customTokenInfo = info != nullptr;
        slot->tokenInfo = info != nullptr ? *info : CK_TOKEN_INFO{};
    }
}

FAKEP11_EXPORT void FakeP11_RefuseSlotCall(const char* function, CK_SLOT_ID id, CK_RV rv)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (Slot* slot = FindSlot(id))
    {
        // Holds for this slot alone and stays until CKR_OK takes it away; it is stored in the
        // slot, so a reset drops it with the slot.
        if (rv == CKR_OK)
            slot->refusals.erase(function);
        else
            slot->refusals[function] = rv;
    }
}

FAKEP11_EXPORT CK_OBJECT_HANDLE FakeP11_AddCredential(CK_SLOT_ID slot, CK_ULONG role,
                                                      const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    CK_OBJECT_CLASS objectClass = CKO_AUTHENTICATION_OBJECT;
    std::vector<CK_ATTRIBUTE> all{{CKA_CLASS, &objectClass, sizeof objectClass},
                                  {CKA_CRED_ROLE, &role, sizeof role},
                                  {CKA_TOKEN, const_cast<char*>(kTrue.data()), 1}};
    // The caller's attributes come last, so one that repeats the class, role or token entry
    // replaces it.
    if (attributes != nullptr)
        all.insert(all.end(), attributes, attributes + count);
    std::lock_guard<std::mutex> lock(state.mutex);
    return AddObjectLocked(slot, all.data(), all.size());
}

FAKEP11_EXPORT CK_OBJECT_HANDLE FakeP11_AddCertificate(CK_SLOT_ID slot, const void* value, size_t length,
                                                       const char* label)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return AddCertificateLocked(slot, value, length, label);
}

FAKEP11_EXPORT size_t FakeP11_OpenSessions(void)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counts the sessions of every slot, so a test can check that a program closed what it opened.
    return state.sessions.size();
}

FAKEP11_EXPORT void FakeP11_SetObjectHandleBase(CK_OBJECT_HANDLE base)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    // Objects already stored keep their handles. A base that runs into them would give two objects
    // one handle, and lookups would then stop at the first that fits, so choose one away from the
    // handles in use.
    state.nextObject = base;
}
