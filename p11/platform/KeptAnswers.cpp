#include "KeptAnswers.h"

#include <atomic>
#include <cstring>

namespace
{
std::atomic<uint64_t> lastCall{0};
thread_local uint64_t currentCall = 0;

const unsigned char kInsSelect = 0xA4;
const unsigned char kSelectByName = 0x04;
const unsigned char kInsReadBinary = 0xB0;
const unsigned char kInsGetResponse = 0xC0;
const unsigned char kInsGetData = 0xCA;
const unsigned char kInsManageSecurityEnvironment = 0x22;
const unsigned char kInsPerformSecurityOperation = 0x2A;
const unsigned char kInsPinState = 0x34;
const unsigned char kInsVerify = 0x20;
const unsigned char kInsReadPublicKey = 0x3A;
// The maker's GET DATA objects: card information, serial number, capabilities, memory status.
const unsigned char kMakersDataObjects = 0x01;

bool Interindustry(unsigned char cla)
{
    return (cla & 0xFC) == 0x00;
}

bool Proprietary(unsigned char cla)
{
    return (cla & 0xFC) == 0x80;
}
} // namespace

CCardCallScope::CCardCallScope() : m_outermost(currentCall == 0)
{
    if (m_outermost)
        currentCall = ++lastCall;
}

CCardCallScope::~CCardCallScope()
{
    if (m_outermost)
        currentCall = 0;
}

uint64_t CCardCallScope::Current()
{
    return currentCall;
}

CKeptAnswers::Kind CKeptAnswers::KindOf(const unsigned char* command, size_t length)
{
    if (!command || length < 4)
        return Changing;
    const unsigned char cla = command[0], ins = command[1], p1 = command[2];
    // Secure messaging and chained commands have class bits of their own and count as changing.
    if (Interindustry(cla) && ins == kInsGetData && p1 == kMakersDataObjects)
        return Query;
    if (Proprietary(cla) && (ins == kInsPinState || ins == kInsReadPublicKey))
        return Query;
    // Another application selected answers the same queries otherwise.
    if (Interindustry(cla) && ins == kInsSelect)
        return p1 == kSelectByName ? Changing : Harmless;
    if (Interindustry(cla) && (ins == kInsReadBinary || ins == kInsGetResponse || ins == kInsGetData ||
                               ins == kInsManageSecurityEnvironment || ins == kInsPerformSecurityOperation))
        return Harmless;
    if (Proprietary(cla) && ins == kInsPerformSecurityOperation)
        return Harmless;
    if (Interindustry(cla) && ins == kInsVerify)
        return Verifying;
    return Changing;
}

bool CKeptAnswers::StillHolds(const CBinString& kept, const unsigned char* command, size_t length)
{
    if (KindOf(command, length) != Verifying)
        return false;
    // A VERIFY changes the state of the PIN it names (P2) and no other answer kept here.
    const unsigned char* query = kept;
    return kept.Length() < 4 ||
           !(Proprietary(query[0]) && query[1] == kInsPinState && query[3] == command[3]);
}

bool CKeptAnswers::CountersReset(Kept& kept)
{
    // A PIN the card has just accepted has all its tries again and keeps its other flags: its
    // kept state (maximum tries, tries remaining, flags; Le 3) is the card's with the counter reset.
    const unsigned char* query = kept.command;
    if (kept.command.Length() != 5 || query[4] != 3 || kept.answer.Length() != 5)
        return false;
    unsigned char state[5];
    kept.answer.CopyInto(state, sizeof state, 0);
    state[1] = state[0];
    kept.answer = CBinString(state, sizeof state);
    return true;
}

bool CKeptAnswers::Recall(const unsigned char* command, size_t length, size_t room, unsigned char* answer,
                          size_t& answerLength)
{
    const uint64_t call = CCardCallScope::Current();
    if (call == 0 || KindOf(command, length) != Query)
        return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const Kept& kept : m_kept)
    {
        if (kept.call != call || kept.command.Length() != length ||
            std::memcmp(static_cast<const unsigned char*>(kept.command), command, length) != 0)
            continue;
        if (kept.answer.Length() > room)
            return false;
        std::memcpy(answer, static_cast<const unsigned char*>(kept.answer), kept.answer.Length());
        answerLength = kept.answer.Length();
        return true;
    }
    return false;
}

void CKeptAnswers::Note(const unsigned char* command, size_t length, const unsigned char* answer,
                        size_t answerLength)
{
    const Kind kind = KindOf(command, length);
    if (kind == Harmless)
        return;
    std::lock_guard<std::mutex> guard(m_mutex);
    const uint64_t call = CCardCallScope::Current();
    const bool verified =
        kind == Verifying && answer && answerLength == 2 && answer[0] == 0x90 && answer[1] == 0x00;
    // Answers of calls that are over are of no use any more.
    for (auto it = m_kept.begin(); it != m_kept.end();)
    {
        const bool holds = it->call == call && (kind == Query || StillHolds(it->command, command, length) ||
                                                (verified && CountersReset(*it)));
        it = holds ? it + 1 : m_kept.erase(it);
    }
    if (kind != Query || call == 0 || !answer || answerLength < 2 || answer[answerLength - 2] != 0x90 ||
        answer[answerLength - 1] != 0x00)
        return;
    m_kept.push_back(Kept{call, CBinString(command, length), CBinString(answer, answerLength)});
}

void CKeptAnswers::Forget()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_kept.clear();
}
