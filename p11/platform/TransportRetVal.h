// The card-layer result code and the outcome of the last card command: the
// PC/SC code and the status word that produced it.
#pragma once

#include <atomic>
#include <cstdint>

#include "IntrusivePtr.h"

namespace TarskCard
{
// 0 is success; every other value names one failure. Card command sets add
// codes of their own in the same type.
typedef uint32_t RV;

const RV RV_OK = 0;
const RV RV_PCSC_ERROR = 1;        // the PC/SC code stays in the transport's last result
const RV RV_CARD_ERROR = 2;        // a status word without a code of its own; wrapping failed
const RV RV_SM_ENTRY_MISSING = 3;  // the Java Card support library lacks a secure-messaging entry
const RV RV_ALREADY_CONNECTED = 4; // the card answers its status: nothing to do
const RV RV_NO_CARD = 5;           // no card in the reader
const RV RV_NOTHING_TO_SEND = 6;
const RV RV_BAD_RESPONSE = 9;       // fewer than two status bytes, or data where none belongs
const RV RV_INPUT_TOO_LONG = 10;    // data that a one-byte Lc cannot carry
const RV RV_PIN_UNDECRYPTABLE = 11; // the PIN held for the card
const RV RV_PIN_NOT_KEPT = 12;
const RV RV_PIN_WRONG_LENGTH = 13; // 6700 or 6A80 on a PIN command
const RV RV_AUTH_BLOCKED = 14;     // 63C0, 6983
const RV RV_PIN_INCORRECT = 15;    // 6300, 63C1 to 63CF
const RV RV_SECURITY_STATUS = 18;  // 6982
const RV RV_NO_JAVACARD_LIBRARY = 21;
const RV RV_NOT_SUPPORTED = 23;     // not offered: no command set, no raw DES on the card
const RV RV_DATA_NOT_FOUND = 24;    // 6A88
const RV RV_FILE_NOT_FOUND = 25;    // 6A82
const RV RV_WRONG_PARAMETERS = 26;  // 6A86, 6A89
const RV RV_NOT_ENOUGH_MEMORY = 27; // 6A84
const RV RV_RECORD_NOT_FOUND = 28;  // 6A83
const RV RV_INCOMPATIBLE_FILE = 29; // 6981
const RV RV_FILE_TERMINATED = 30;   // 6285
// The secure channel a command needs did not open (keys missing or not the card's, a refused
// channel command): the command itself never went out.
const RV RV_SECURE_CHANNEL = 31;
// The card shows that the PIN of the login may have changed since it was verified: no PIN was sent.
const RV RV_PIN_CHANGED = 32;
} // namespace TarskCard

// The count CIntrusivePtr works on, for objects whose pointers threads copy
// and let go of on either side of the card mutex (the transport and its last
// result, the capabilities and the command set of a card).
class CAtomicRefCounted
{
  public:
    CAtomicRefCounted() : m_refCount(0) {}
    // A copy is a new object: nobody holds it yet.
    CAtomicRefCounted(const CAtomicRefCounted&) : m_refCount(0) {}
    CAtomicRefCounted& operator=(const CAtomicRefCounted&) { return *this; }
    virtual ~CAtomicRefCounted() = default;

    std::atomic<int32_t> m_refCount;
};

// Shared between the transport and the command sets that read it.
class CTransportRetVal : public CAtomicRefCounted
{
  public:
    CTransportRetVal();
    CTransportRetVal(unsigned long pcscCode, uint16_t statusWord);
    CTransportRetVal(const CTransportRetVal& other);
    CTransportRetVal& operator=(const CTransportRetVal& other);

    // Records the code; true when it is a failure.
    bool IS_PCSC_ERROR(unsigned long pcscCode);
    // Records the status word and sets rv from it; true when rv is a failure.
    bool IS_CARD_ERROR(uint16_t statusWord, TarskCard::RV& rv);
    // For PIN commands: wrong length or data (6700, 6A80) and blocked (6983)
    // get codes of their own; anything else keeps rv.
    TarskCard::RV MAP_AUTHENTICATION_ERROR(TarskCard::RV rv) const;

    static uint8_t getSW1(uint16_t statusWord) { return static_cast<uint8_t>(statusWord >> 8); }
    static uint8_t getSW2(uint16_t statusWord) { return static_cast<uint8_t>(statusWord & 0xFF); }
    // The status-word table without recording anything.
    static TarskCard::RV MapStatusWord(uint16_t statusWord);
    // Whether a command's result came from a status word the card answered;
    // otherwise (refused unsent, PC/SC failure, no status bytes, no secure
    // channel) the last status word is an older command's.
    static bool IsCardAnswer(TarskCard::RV rv);

    bool NORMAL_PROCESSING() const;
    bool WARNING_PROCESSING() const;
    bool EXECUTION_ERROR() const;
    bool CHECKING_ERROR() const;
    // No PC/SC failure and exactly 9000.
    bool SUCCESS() const;

    unsigned long GetPcscCode() const { return mPcscCode; }
    uint16_t GetStatusWord() const { return mStatusWord; }
    // Callers may overwrite the status word (a blocked PIN reported as 9000 with no tries left).
    void SetStatusWord(uint16_t statusWord) { mStatusWord = statusWord; }
    // A command or connection found no card, and none has reached a card since: the results
    // recorded after (the end of a transaction, a disconnection) do not say it.
    bool CardGone() const { return mCardGone; }
    void CardReached() { mCardGone = false; }
    // A command that PC/SC passed on but that brought back no status word: no card answered it.
    void CardSilent() { mCardGone = true; }

  private:
    unsigned long mPcscCode;
    uint16_t mStatusWord;
    bool mCardGone = false;
};
