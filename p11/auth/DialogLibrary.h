// The outside dialog library as the token library calls it: its file name,
// its entry, and the layout of the versioned function table the entry returns.
// Only the call sites are ours; the dialogs are the library's.
#pragma once

#include <cstdint>

#define DUNVALE_DLG_LIBRARY "libdunvaledlg.so.3.5"
#define DUNVALE_DLG_ENTRY "DLG_GetFunctionList"

// Dialog results.
const unsigned long DLG_OK = 0;
const unsigned long DLG_NO_LIBRARY = 0x80003000; // made by the binding: no library or table
const unsigned long DLG_CANCELLED = 0x80003001;

struct tagPinEntryDialogParams
{
    const char* cardLabel;
    uint32_t minLength;
    uint32_t maxLength;
    bool firstAttempt;
    bool finalTry; // the card answered 63C1 to the previous PIN
    bool firstAttemptAgain;
};

struct tagPinEntryDialogRV
{
    char* pin;       // maximum length + 1 bytes, the caller's
    uint32_t length; // in: the maximum length; out: the characters entered
};

// Records of the extended legal-PIN and change-transport-PIN dialogs; the
// library never fills them.
struct tagPinEntryDialogExParams
{
    tagPinEntryDialogParams params;
    const char* text;
};
struct tagChangeTransportPINDialogParams
{
    const char* cardLabel;
    uint32_t minLength;
    uint32_t maxLength;
};
struct tagChangeTransportPINDialogRV
{
    char* transportPin;
    uint32_t transportLength;
    char* newPin;
    uint32_t newLength;
};

typedef unsigned long (*DLG_PinDialog)(tagPinEntryDialogParams*, tagPinEntryDialogRV*);
typedef unsigned long (*DLG_PinDialogEx)(tagPinEntryDialogExParams*, tagPinEntryDialogRV*);
typedef unsigned long (*DLG_ChangeTransportPinDialog)(tagChangeTransportPINDialogParams*,
                                                      tagChangeTransportPINDialogRV*);
typedef unsigned long (*DLG_LockedDialog)(char*);
typedef bool (*DLG_PinPadDialog)(unsigned long*, bool);
typedef void (*DLG_DialogCall)(unsigned long);
typedef bool (*DLG_DialogQuery)(unsigned long);
typedef void (*DLG_Finalize)();

// One 8-byte word per entry: word 0 holds the version in its first four bytes,
// the others a function each.
enum DlgWord
{
    DLG_W_PIN = 1,
    DLG_W_LOCKED = 2,
    DLG_W_LEGAL_PIN = 18,
    DLG_W_LEGAL_PIN_EX = 19,
    DLG_W_CHANGE_TRANSPORT_PIN = 27,
    DLG_W_PINPAD_VERIFY = 30,
    DLG_W_PINPAD_MODIFY = 31,
    DLG_W_HIDE = 32,
    DLG_W_NEXT_PIN = 33,
    DLG_W_CANCEL = 34,
    DLG_W_TIMEOUT = 35,
    DLG_W_ACCEPT = 36,
    DLG_W_ADD_CHAR = 37,
    DLG_W_DEL_CHAR = 38,
    DLG_W_CLEAR_CHARS = 39,
    DLG_W_SHOULD_ABORT = 40,
    DLG_W_FINALIZE = 41,
    DLG_W_PINPAD_LEGAL_VERIFY = 44,
    DLG_W_PINPAD_NOPIN_VERIFY = 45,
    DLG_W_PINPAD_LEGAL_NOPIN_VERIFY = 46,
    DLG_WORDS = 47,
};

struct DLG_FUNCTION_LIST
{
    uint32_t version;
    uint32_t reserved;
    void* word[DLG_WORDS - 1]; // word[i - 1] is word i
};
static_assert(sizeof(DLG_FUNCTION_LIST) == 8 * DLG_WORDS, "one 8-byte word per entry");

typedef DLG_FUNCTION_LIST* (*DLG_GetFunctionListFn)();
