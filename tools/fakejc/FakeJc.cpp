// A Java Card support library of our own for the answers a card cannot give:
// a scripted table version, each entry's result and answer, faulty applet
// information, and a call log with the arguments as they arrived. Only
// JC_GetFunctionList and the FakeJc_ control entries are exported. Built with
// FAKEJC_NULL_TABLE, JC_GetFunctionList gives no table.
#include "FakeJcControl.h"
#include "JavaCardSupport.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// C linkage keeps the names plain for dlsym, and the default visibility exports them even from a
// build that hides its symbols.
#define FAKEJC_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
using Bytes = std::vector<unsigned char>;

// Script, answers and log, guarded by one mutex. The exported functions and table entries take the
// lock; Gate, Logged and GiveBytes rely on it being held. The mutex keeps State from being
// assigned as a whole, so a new field needs its own line in FakeJc_Reset.
struct State
{
    std::mutex mutex;
    uint32_t version = 8;
    std::map<std::string, long> results;
    std::map<std::string, std::map<unsigned, long>> faults; // call number -> result
    std::map<std::string, unsigned> calls;
    unsigned char isJavaCard = 1;
    unsigned char isInitialized = 1;
    Bytes cardInfo{0x4A, 0x43, 0x19, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    Bytes cardKey{0xC0, 0xFF, 0xEE, 0x19};
    Bytes counter{0x00, 0x0A};
    Bytes capabilities{0x03, 0x04, 0x00, 0x00, 0x00, 0x04};
    // None until a test sets one: the entry then answers "not supported".
    Bytes appletVersion;
    bool nullAddress = false;
    // A negative length means that the true one is reported.
    long long capabilityLength = -1;
    long long counterLength = -1;
    std::string log;
};

// Built on the first call, so it is ready however early after dlopen an entry is used.
State& S()
{
    static State state;
    return state;
}

std::string Hex(long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

std::string Reader(const char* reader)
{
    return reader != nullptr ? reader : "null";
}

std::string Flag(const unsigned char* flag)
{
    return flag != nullptr ? std::to_string(*flag) : "null";
}

std::string Length(const uint32_t* length)
{
    return length != nullptr ? std::to_string(*length) : "null";
}

// The scripted result of this call of `entry`, or 0 when it runs as modelled; the caller holds the lock.
long Gate(const char* entry)
{
    State& s = S();
    // Counted before anything else, so scripted calls use up a number too. A fault for this number
    // goes before the lasting result and is erased, so it hits once; a fault of 0 lets this one
    // call run as modelled even under a lasting result.
    const unsigned n = ++s.calls[entry];
    auto& faults = s.faults[entry];
    auto fault = faults.find(n);
    if (fault != faults.end())
    {
        const long rv = fault->second;
        faults.erase(fault);
        return rv;
    }
    auto it = s.results.find(entry);
    return it == s.results.end() ? 0 : it->second;
}

long Logged(const std::string& line, long rv)
{
    S().log += line + " -> " + Hex(rv) + "\n";
    return rv;
}

// The length is the room on entry and the true size on return. With the default 10-byte card
// information, a null buffer gives 10 and JC_OK; room for 4 gives 10 and "too small", with nothing
// copied.
long GiveBytes(const Bytes& bytes, void* buffer, uint32_t* length)
{
    if (length == nullptr)
        return JC_E_ARGUMENTS;
    // Kept aside because the next line overwrites it with the size.
    const uint32_t room = *length;
    *length = static_cast<uint32_t>(bytes.size());
    if (buffer == nullptr)
        return JC_OK;
    if (room < bytes.size())
        return JC_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, bytes.data(), bytes.size());
    return JC_OK;
}

long IsAJavaCard(const char* reader, unsigned char* isJavaCard, unsigned char* isInitialized)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // The line is built before the flags are written, so the log shows the bytes the caller passed
    // in, not the answer.
    const std::string line = "JC_IsAJavaCard(reader=" + Reader(reader) + ", isJavaCard=" + Flag(isJavaCard) +
                             ", isInitialized=" + Flag(isInitialized) + ")";
    if (long rv = Gate("JC_IsAJavaCard"))
        return Logged(line, rv);
    if (isJavaCard != nullptr)
        *isJavaCard = S().isJavaCard;
    if (isInitialized != nullptr)
        *isInitialized = S().isInitialized;
    return Logged(line, JC_OK);
}

long GetCardInfo(const char* reader, char* buffer, uint32_t* length)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    const std::string line = "JC_GetCardInfo(reader=" + Reader(reader) +
                             ", buffer=" + (buffer ? "set" : "null") + ", length=" + Length(length) + ")";
    if (long rv = Gate("JC_GetCardInfo"))
        return Logged(line, rv);
    return Logged(line, GiveBytes(S().cardInfo, buffer, length));
}

long GetCardKey(const char* reader, unsigned char* buffer, uint32_t* length)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    const std::string line = "JC_GetCardKey(reader=" + Reader(reader) +
                             ", buffer=" + (buffer ? "set" : "null") + ", length=" + Length(length) + ")";
    if (long rv = Gate("JC_GetCardKey"))
        return Logged(line, rv);
    return Logged(line, GiveBytes(S().cardKey, buffer, length));
}

long TerminateCurrentApp(const char* reader)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    const std::string line = "JC_TerminateCurrentApp(reader=" + Reader(reader) + ")";
    if (long rv = Gate("JC_TerminateCurrentApp"))
        return Logged(line, rv);
    // The first byte goes up and the second stays: 00 0A becomes 01 0A. An answer shorter than two
    // bytes is left alone.
    if (S().counter.size() >= 2)
        ++S().counter[0];
    return Logged(line, JC_OK);
}

long GetAppletInfo(const char* reader, uint32_t type, void* buffer, uint32_t* length)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string line = "JC_GetAppletInfo(reader=" + Reader(reader) + ", type=" + std::to_string(type) +
                             ", buffer=" + (buffer ? "set" : "null") + ", length=" + Length(length) + ")";
    if (long rv = Gate("JC_GetAppletInfo"))
        return Logged(line, rv);
    if (length == nullptr)
        return Logged(line, JC_E_ARGUMENTS);
    // With no version set the test falls through to the end, where the answer is "not supported".
    if (type == JC_APPLET_INFO_VERSION && !s.appletVersion.empty())
        return Logged(line, GiveBytes(s.appletVersion, buffer, length));
    if (type == JC_APPLET_INFO_RECYCLE_COUNTER)
    {
        // The false length is put in after the copy, so the buffer gets the real bytes while the
        // caller is told another number, on the size query as well.
        long rv = GiveBytes(s.counter, buffer, length);
        if (rv == JC_OK && s.counterLength >= 0)
            *length = static_cast<uint32_t>(s.counterLength);
        return Logged(line, rv);
    }
    if (type == JC_APPLET_INFO_CAPABILITIES)
    {
        // The encoding stays where it is until the test changes it.
        const void* address = s.nullAddress ? nullptr : s.capabilities.data();
        // This type hands out a pointer, not bytes. On entry the length must cover an address, 8
        // bytes in a 64-bit build; on success it becomes the size of the encoding behind it, 6 by
        // default.
        if (buffer == nullptr || *length < sizeof address)
            return Logged(line, JC_E_BUFFER_TOO_SMALL);
        std::memcpy(buffer, &address, sizeof address);
        *length = s.capabilityLength >= 0 ? static_cast<uint32_t>(s.capabilityLength)
                                          : static_cast<uint32_t>(s.capabilities.size());
        return Logged(line, JC_OK);
    }
    return Logged(line, JC_E_NOT_SUPPORTED);
}

// Fills the table's unused places, so that calling one gives an answer instead of jumping to null.
// It is neither scripted nor logged.
long Unused()
{
    return JC_E_NOT_SUPPORTED;
}

// Lives as long as the library, so a pointer once handed out stays valid and shows a version set
// later.
JC_FunctionList table;
} // namespace

FAKEJC_EXPORT const JC_FunctionList* JC_GetFunctionList(void)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().log += "JC_GetFunctionList()\n";
    table = JC_FunctionList{};
    table.version = S().version;
    table.IsAJavaCard = IsAJavaCard;
    table.GetCardInfo = GetCardInfo;
    table.Unused64 = Unused;
    table.GetCardKey = GetCardKey;
    table.Unused80 = Unused;
    table.TerminateCurrentApp = TerminateCurrentApp;
    table.GetAppletInfo = GetAppletInfo;
#ifdef FAKEJC_NULL_TABLE
    return nullptr;
#else
    return &table;
#endif
}

FAKEJC_EXPORT void FakeJc_Reset(void)
{
    // A default-built State supplies the starting values, so they stand in one place, the struct.
    State fresh;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.version = fresh.version;
    table.version = fresh.version;
    s.results.clear();
    s.faults.clear();
    s.calls.clear();
    s.isJavaCard = fresh.isJavaCard;
    s.isInitialized = fresh.isInitialized;
    s.cardInfo = fresh.cardInfo;
    s.cardKey = fresh.cardKey;
    s.counter = fresh.counter;
    s.capabilities = fresh.capabilities;
    s.appletVersion = fresh.appletVersion;
    s.nullAddress = false;
    s.capabilityLength = -1;
    s.counterLength = -1;
    s.log.clear();
}

FAKEJC_EXPORT void FakeJc_SetVersion(uint32_t version)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().version = version;
    table.version = version;
}

FAKEJC_EXPORT void FakeJc_SetResult(const char* entry, long rv)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    if (rv == 0)
        S().results.erase(entry);
    else
        S().results[entry] = rv;
}

FAKEJC_EXPORT void FakeJc_FailCall(const char* entry, unsigned n, long rv)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // Turns "the n-th from now" into the absolute number Gate counts: after three calls, n = 1 is
    // stored under 4.
    S().faults[entry][S().calls[entry] + n] = rv;
}

FAKEJC_EXPORT void FakeJc_SetJavaCard(unsigned char isJavaCard, unsigned char isInitialized)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().isJavaCard = isJavaCard;
    S().isInitialized = isInitialized;
}

FAKEJC_EXPORT void FakeJc_SetAnswer(const char* entry, uint32_t type, const void* bytes, size_t length)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // A null pointer gives an empty value whatever the length. For the applet version that brings
    // "not supported" back.
    Bytes value(p, p + (p != nullptr ? length : 0));
    const std::string name = entry;
    if (name == "JC_GetCardInfo")
        S().cardInfo = value;
    else if (name == "JC_GetCardKey")
        S().cardKey = value;
    else if (name == "JC_GetAppletInfo" && type == JC_APPLET_INFO_VERSION)
        S().appletVersion = value;
    else if (name == "JC_GetAppletInfo" && type == JC_APPLET_INFO_RECYCLE_COUNTER)
        S().counter = value;
    else if (name == "JC_GetAppletInfo" && type == JC_APPLET_INFO_CAPABILITIES)
        S().capabilities = value;
}

FAKEJC_EXPORT void FakeJc_SetAppletInfoFaults(int nullAddress, long long length, long long counterLength)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().nullAddress = nullAddress != 0;
    S().capabilityLength = length;
    S().counterLength = counterLength;
}

FAKEJC_EXPORT size_t FakeJc_CallLog(char* buffer, size_t size)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    const std::string& text = S().log;
    if (buffer != nullptr && size > 0)
    {
        // One byte is kept for the terminator and a longer log is cut. The returned length is that
        // of the whole log, so a first call with a null buffer tells how much to allocate, plus
        // one.
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}
