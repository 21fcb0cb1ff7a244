// The card's answers to queries, kept for the rest of one PKCS#11 call. Within a call the library
// asks the same things more than once (a PIN's state, the memory status, a public key) from
// places that do not know of each other; a query asked again with nothing in between that could
// change its answer is answered from here instead of the card. A VERIFY forgets the state of the
// PIN it names; anything else sent to the card, a new connection, or the card handle given out for
// another to use, forgets every answer.
#pragma once

#include "BinString.h"

#include <cstdint>
#include <mutex>
#include <vector>

// One PKCS#11 call of a thread: the outermost scope gives it a number of its own.
class CCardCallScope
{
  public:
    CCardCallScope();
    ~CCardCallScope();
    CCardCallScope(const CCardCallScope&) = delete;
    CCardCallScope& operator=(const CCardCallScope&) = delete;

    // The number of the thread's call; 0 outside any.
    static uint64_t Current();

  private:
    bool m_outermost;
};

class CKeptAnswers
{
  public:
    // What a command is to the answers kept.
    enum Kind
    {
        Query,     // its answer may be kept and given again
        Harmless,  // changes no kept answer
        Changing,  // may change any of them
        Verifying, // changes the state of the PIN it names
    };
    static Kind KindOf(const unsigned char* command, size_t length);

    // A kept answer (data and 9000) to this command within the current call that fits room.
    bool Recall(const unsigned char* command, size_t length, size_t room, unsigned char* answer,
                size_t& answerLength);
    // Keeps a query's answer when it ends with 9000; a changing command forgets all.
    void Note(const unsigned char* command, size_t length, const unsigned char* answer, size_t answerLength);
    void Forget();

  private:
    // Whether a kept query's answer is still the card's after the command.
    static bool StillHolds(const CBinString& kept, const unsigned char* command, size_t length);
    struct Kept
    {
        uint64_t call;
        CBinString command;
        CBinString answer;
    };
    // After an accepted VERIFY: the state of the PIN it named, with its counter reset.
    static bool CountersReset(Kept& kept);
    std::mutex m_mutex;
    std::vector<Kept> m_kept;
};
