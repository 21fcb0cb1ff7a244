// A PKCS#11 module of our own for the faults a card cannot show: slots and
// tokens set by the test, scripted results, a call log with the arguments as
// they arrived, injected slot events and a wait that Finalize wakes. Only
// C_GetFunctionList and the FakeP11_ control entries are exported.
#include "FakeP11Control.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define FAKEP11_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
struct Slot
{
    CK_SLOT_ID id = 0;
    CK_FLAGS flags = 0;
    std::string description;
    std::string label;
    std::string userPin = "1234";
    std::string soPin = "87654321";
};

struct Session
{
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
};

struct State
{
    std::mutex mutex;
    std::condition_variable events;
    bool initialised = false;
    unsigned finalizeCount = 0; // a wait compares it to learn that Finalize woke it
    std::vector<Slot> slots;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    std::map<std::string, CK_RV> results;
    std::deque<CK_SLOT_ID> pendingEvents;
    CK_SLOT_ID growAfterCount = 0;
    bool growArmed = false;
    bool loginThrows = false;
    unsigned wakeDelayMs = 0;
    unsigned waitersInside = 0;
    std::string log;
    bool environmentRead = false;
};

State state;

std::string Hex(CK_ULONG value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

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

Slot* FindSlot(CK_SLOT_ID id)
{
    for (Slot& slot : state.slots)
        if (slot.id == id)
            return &slot;
    return nullptr;
}

// Answers scripted or uninitialised calls; CKR_OK lets the modelled body run.
CK_RV Gate(const char* function)
{
    const CK_RV scripted = Scripted(function);
    if (scripted != CKR_OK)
        return scripted;
    return state.initialised ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

#define FAKEP11_GATE(name, call)                                                                             \
    std::lock_guard<std::mutex> lock(state.mutex);                                                           \
    const std::string line = call;                                                                           \
    if (CK_RV gate = Gate(name))                                                                             \
    return Logged(line, gate)

CK_RV Initialize(CK_VOID_PTR args)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::string line = std::string("C_Initialize(args=") + Pointer(args) + ")";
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
    ++state.finalizeCount;
    state.sessions.clear();
    state.events.notify_all();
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
    if (list == nullptr)
    {
        *count = ids.size();
        if (state.growArmed)
        {
            state.growArmed = false;
            Slot slot;
            slot.id = state.growAfterCount;
            slot.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
            slot.description = "Plugged in late";
            slot.label = "Late Token";
            state.slots.push_back(slot);
        }
        return Logged(line, CKR_OK);
    }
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
    if (info == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    *info = CK_SLOT_INFO{};
    Pad(info->slotDescription, sizeof info->slotDescription, slot->description);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Dunvale test");
    info->flags = slot->flags;
    return Logged(line, CKR_OK);
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    FAKEP11_GATE("C_GetTokenInfo", "C_GetTokenInfo(slot=" + Hex(id) + ", info=" + Pointer(info) + ")");
    const Slot* slot = FindSlot(id);
    if (slot == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
    if (!(slot->flags & CKF_TOKEN_PRESENT))
        return Logged(line, CKR_TOKEN_NOT_PRESENT);
    if (info == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    *info = CK_TOKEN_INFO{};
    Pad(info->label, sizeof info->label, slot->label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Dunvale test");
    Pad(info->model, sizeof info->model, "Fake");
    Pad(info->serialNumber, sizeof info->serialNumber, "0000" + std::to_string(slot->id));
    info->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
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
    if (!(flags & CKF_SERIAL_SESSION))
        return Logged(line, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (session == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    Session s;
    s.slot = id;
    s.flags = flags;
    s.state = (flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    // A new session joins the login state of the slot's other sessions.
    for (const auto& other : state.sessions)
        if (other.second.slot == id)
        {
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
    return Logged(line, state.sessions.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
}

CK_RV CloseAllSessions(CK_SLOT_ID id)
{
    FAKEP11_GATE("C_CloseAllSessions", "C_CloseAllSessions(slot=" + Hex(id) + ")");
    if (FindSlot(id) == nullptr)
        return Logged(line, CKR_SLOT_ID_INVALID);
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
        const bool rw = s.second.flags & CKF_RW_SESSION;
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
    if (it->second.state == CKS_RO_USER_FUNCTIONS || it->second.state == CKS_RW_USER_FUNCTIONS ||
        it->second.state == CKS_RW_SO_FUNCTIONS)
        return Logged(line, CKR_USER_ALREADY_LOGGED_IN);
    if (user != CKU_USER && user != CKU_SO)
        return Logged(line, CKR_USER_TYPE_INVALID);
    const Slot* slot = FindSlot(it->second.slot);
    if (pin == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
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
    if (it->second.state != CKS_RW_SO_FUNCTIONS)
        return Logged(line, CKR_USER_NOT_LOGGED_IN);
    if (pin == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    FindSlot(it->second.slot)->userPin.assign(reinterpret_cast<const char*>(pin), length);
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
    if (CK_RV gate = Gate("C_WaitForSlotEvent"))
        return Logged(line, gate);
    if (slot == nullptr)
        return Logged(line, CKR_ARGUMENTS_BAD);
    if (state.pendingEvents.empty() && (flags & CKF_DONT_BLOCK))
        return Logged(line, CKR_NO_EVENT);
    ++state.waitersInside;
    const unsigned generation = state.finalizeCount;
    state.events.wait(lock,
                      [&] { return !state.pendingEvents.empty() || state.finalizeCount != generation; });
    if (state.finalizeCount != generation)
    {
        // Woken by Finalize: linger inside the module before returning, as a
        // library's own clean-up would.
        const unsigned delay = state.wakeDelayMs;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        lock.lock();
        --state.waitersInside;
        return Logged(line, CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    *slot = state.pendingEvents.front();
    state.pendingEvents.pop_front();
    --state.waitersInside;
    return Logged(line + " = " + Hex(*slot), CKR_OK);
}

// Entries the fake does not model: logged, scripted or "not supported".
#define FAKEP11_GENERIC(name, args)                                                                          \
    CK_RV Generic_##name args                                                                                \
    {                                                                                                        \
        FAKEP11_GATE(#name, #name "()");                                                                     \
        return Logged(line, CKR_FUNCTION_NOT_SUPPORTED);                                                     \
    }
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
    state.environmentRead = true;
    // FAKEP11_EVENTS: slot IDs separated by ";", queued as slot events.
    if (const char* events = std::getenv("FAKEP11_EVENTS"))
    {
        for (const char* p = events; *p != '\0';)
        {
            char* end = nullptr;
            const CK_SLOT_ID id = std::strtoul(p, &end, 0);
            if (end == p)
                break;
            state.pendingEvents.push_back(id);
            p = *end == ';' ? end + 1 : end;
        }
    }
    const char* text = std::getenv("FAKEP11_SLOTS");
    if (text == nullptr)
        return;
    std::string all = text;
    size_t start = 0;
    while (start <= all.size())
    {
        const size_t end = std::min(all.find(';', start), all.size());
        const std::string item = all.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        const size_t colon = item.find(':');
        Slot slot;
        slot.id = std::strtoul(item.substr(0, colon).c_str(), nullptr, 0);
        slot.description = "Fake reader " + item.substr(0, colon);
        slot.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        if (colon != std::string::npos)
        {
            const size_t second = item.find(':', colon + 1);
            if (item.compare(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1,
                             "present") == 0)
                slot.flags |= CKF_TOKEN_PRESENT;
            if (second != std::string::npos)
                slot.label = item.substr(second + 1);
        }
        state.slots.push_back(slot);
    }
}
} // namespace

FAKEP11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        SlotsFromEnvironment();
        const std::string line = std::string("C_GetFunctionList(list=") + Pointer(list) + ")";
        if (CK_RV rv = Scripted("C_GetFunctionList"))
            return Logged(line, rv);
        if (list == nullptr)
            return Logged(line, CKR_ARGUMENTS_BAD);
        Logged(line, CKR_OK);
    }
    functionList.version = {2, 20};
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
    *list = &functionList;
    return CKR_OK;
}

FAKEP11_EXPORT void FakeP11_Reset(void)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.initialised = false;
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
    state.slots.push_back(slot);
}

FAKEP11_EXPORT void FakeP11_SetResult(const char* function, CK_RV rv)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (rv == CKR_OK)
        state.results.erase(function);
    else
        state.results[function] = rv;
}

FAKEP11_EXPORT void FakeP11_GrowSlotListAfterCount(CK_SLOT_ID id)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.growAfterCount = id;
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
    state.loginThrows = throws != 0;
}

FAKEP11_EXPORT void FakeP11_InjectSlotEvent(CK_SLOT_ID id)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pendingEvents.push_back(id);
    state.events.notify_one();
}

FAKEP11_EXPORT void FakeP11_SetFinalizeWakeDelay(unsigned milliseconds)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.wakeDelayMs = milliseconds;
}

FAKEP11_EXPORT unsigned FakeP11_WaitersInside(void)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.waitersInside;
}

namespace
{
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
    return CopyOut(slot ? slot->userPin : std::string(), buffer, size);
}
