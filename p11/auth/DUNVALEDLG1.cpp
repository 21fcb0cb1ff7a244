/*
 * Reaches each dialog through one lookup, Entry, so that a library that did not load, a table that
 * is too old or an empty word gives a failure value instead of a call through null. The
 * constructor fills mLibrary and mTable once. ShowPinPad alone opens a pin-pad dialog and sets
 * mShown; the keyboard calls act only between that and HideDialog. HandleKeyboard, run once per
 * poll, turns key codes into those calls and into the caller's counters.
 */
#include "DUNVALEDLG1.h"

#include <mutex>

#include "SCardStatic.h"

namespace
{
std::mutex gNameMutex;
std::string gLibraryName; // empty: the library's own name

const unsigned long FeatureGetKeyPressed = 5;
} // namespace

void CDUNVALEDLG1::SetLibraryName(const char* fileName)
{
    std::lock_guard<std::mutex> lock(gNameMutex);
    gLibraryName = fileName ? fileName : "";
}

CDUNVALEDLG1::CDUNVALEDLG1() : mLibrary(nullptr), mTable(nullptr), mDialog(0), mShown(false)
{
    // The name is copied under the lock and the library loaded after its release, so a slow load
    // does not hold up SetLibraryName.
    std::string name;
    {
        std::lock_guard<std::mutex> lock(gNameMutex);
        name = gLibraryName.empty() ? DUNVALE_DLG_LIBRARY : gLibraryName;
    }
    if (OSLoadLibrary(name.c_str(), &mLibrary) != 0)
    {
        mLibrary = nullptr;
        return;
    }
    auto entry = reinterpret_cast<DLG_GetFunctionListFn>(OSGetProcAddress(mLibrary, DUNVALE_DLG_ENTRY));
    if (entry)
        mTable = entry();
}

CDUNVALEDLG1::~CDUNVALEDLG1()
{
    // The order matters: hiding and finalizing both call into the library, whose code is gone once
    // it is unloaded. A version 10 table is unloaded without the finalize call.
    HideDialog();
    if (auto finalize = Entry<DLG_Finalize>(DLG_W_FINALIZE, 11))
        finalize();
    if (mLibrary)
        OSFreeLibrary(mLibrary);
}

template <class Fn> Fn CDUNVALEDLG1::Entry(DlgWord word, unsigned long minVersion) const
{
    if (!mTable || mTable->version < minVersion)
        return nullptr;
    // Words count from 1 and the array from 0: DLG_W_FINALIZE, 41, is word[40]. The cast is
    // unchecked, so Fn must be the signature that belongs to the word.
    return reinterpret_cast<Fn>(mTable->word[word - 1]);
}

unsigned long CDUNVALEDLG1::ShowPinDialog(tagPinEntryDialogParams* params, tagPinEntryDialogRV* rv)
{
    auto fn = Entry<DLG_PinDialog>(DLG_W_PIN);
    return fn ? fn(params, rv) : DLG_NO_LIBRARY;
}

unsigned long CDUNVALEDLG1::ShowLegalPinDialog(tagPinEntryDialogParams* params, tagPinEntryDialogRV* rv)
{
    auto fn = Entry<DLG_PinDialog>(DLG_W_LEGAL_PIN);
    return fn ? fn(params, rv) : DLG_NO_LIBRARY;
}

unsigned long CDUNVALEDLG1::ShowLegalPinDialogEx(tagPinEntryDialogExParams* params, tagPinEntryDialogRV* rv)
{
    auto fn = Entry<DLG_PinDialogEx>(DLG_W_LEGAL_PIN_EX);
    return fn ? fn(params, rv) : DLG_NO_LIBRARY;
}

unsigned long CDUNVALEDLG1::ShowChangeTransportPinDialog(tagChangeTransportPINDialogParams* params,
                                                         tagChangeTransportPINDialogRV* rv)
{
    auto fn = Entry<DLG_ChangeTransportPinDialog>(DLG_W_CHANGE_TRANSPORT_PIN);
    return fn ? fn(params, rv) : DLG_NO_LIBRARY;
}

unsigned long CDUNVALEDLG1::ShowLockedDialog(char* cardLabel)
{
    auto fn = Entry<DLG_LockedDialog>(DLG_W_LOCKED);
    return fn ? fn(cardLabel) : DLG_NO_LIBRARY;
}

bool CDUNVALEDLG1::ShowPinPad(DlgWord word, unsigned long minVersion, bool abortable)
{
    // Looked up before the open dialog is hidden: a dialog the table lacks leaves the old one
    // standing. If the library then refuses the new one, neither is open.
    auto fn = Entry<DLG_PinPadDialog>(word, minVersion);
    if (!fn)
        return false;
    // One dialog at a time: a new one takes the place of the open one.
    HideDialog();
    if (!fn(&mDialog, abortable))
        return false;
    mShown = true;
    return true;
}

bool CDUNVALEDLG1::ShowPinPadVerificationDialog(bool abortable)
{
    return ShowPinPad(DLG_W_PINPAD_VERIFY, 10, abortable);
}

bool CDUNVALEDLG1::ShowModificationDialog(bool abortable)
{
    return ShowPinPad(DLG_W_PINPAD_MODIFY, 10, abortable);
}

bool CDUNVALEDLG1::ShowPinPadLegalVerificationDialog(bool abortable)
{
    // With a version 11 table this returns false, while the plain verification, which asks for 10,
    // can still be shown.
    return ShowPinPad(DLG_W_PINPAD_LEGAL_VERIFY, 12, abortable);
}

bool CDUNVALEDLG1::ShowPinPadNoPinVerificationDialog(bool abortable)
{
    return ShowPinPad(DLG_W_PINPAD_NOPIN_VERIFY, 12, abortable);
}

bool CDUNVALEDLG1::ShowPinPadLegalNoPinVerificationDialog(bool abortable)
{
    return ShowPinPad(DLG_W_PINPAD_LEGAL_NOPIN_VERIFY, 12, abortable);
}

void CDUNVALEDLG1::HideDialog()
{
    if (!mShown)
        return;
    mShown = false;
    if (auto fn = Entry<DLG_DialogCall>(DLG_W_HIDE))
        fn(mDialog);
}

void CDUNVALEDLG1::Notify(DlgWord word)
{
    if (!mShown)
        return;
    if (auto fn = Entry<DLG_DialogCall>(word))
        fn(mDialog);
}

void CDUNVALEDLG1::KeyboardInputNextPin()
{
    Notify(DLG_W_NEXT_PIN);
}
void CDUNVALEDLG1::KeyboardInputCancel()
{
    Notify(DLG_W_CANCEL);
}
void CDUNVALEDLG1::KeyboardInputTimeout()
{
    Notify(DLG_W_TIMEOUT);
}
void CDUNVALEDLG1::KeyboardInputAccept()
{
    Notify(DLG_W_ACCEPT);
}
void CDUNVALEDLG1::KeyboardInputAddChar()
{
    Notify(DLG_W_ADD_CHAR);
}
void CDUNVALEDLG1::KeyboardInputDelChar()
{
    Notify(DLG_W_DEL_CHAR);
}
void CDUNVALEDLG1::KeyboardInputClearChars()
{
    Notify(DLG_W_CLEAR_CHARS);
}

bool CDUNVALEDLG1::KeyboardInputShouldAbort()
{
    if (!mShown)
        return false;
    auto fn = Entry<DLG_DialogQuery>(DLG_W_SHOULD_ABORT);
    return fn && fn(mDialog);
}

// keyState carries two things between polls: from 0 up the characters entered so far, below 0 how
// the entry ended. Cancel, time-out and unknown keys still return KEYBOARD_CONTINUE, so the caller
// has to test keyState and pinsLeft itself.
int CDUNVALEDLG1::HandleKeyboard(CSCardHandle& handle, unsigned long* features, int& pinsLeft, int& keyState,
                                 unsigned char validation, unsigned char maxLength)
{
    if (KeyboardInputShouldAbort())
        return KEYBOARD_ABORT;
    unsigned char reply[2] = {0, 0};
    DWORD replyLength = 0;
    const LONG rv = CSCardStatic::Control(handle, features[FeatureGetKeyPressed], nullptr, 0, reply,
                                          sizeof reply, &replyLength);
    // An empty reply must fail here; the zeroed buffer would otherwise read as 0x00, which changes
    // nothing.
    if (rv != SCARD_S_SUCCESS || replyLength == 0)
        return KEYBOARD_QUERY_FAILED;

    bool accept = false;
    switch (reply[0])
    {
    case 0x00:
        break;
    case 0x2B:
        KeyboardInputAddChar();
        ++keyState;
        // With maxLength 4 and bit 0x01 set, the fourth character raises keyState from 3 to 4 and
        // accepts the PIN without a further key.
        accept = (validation & 0x01) != 0 && keyState >= maxLength;
        break;
    case 0x08:
        KeyboardInputDelChar();
        // A correction on an empty entry deletes nothing; it must not read as a cancel.
        if (keyState > 0)
            --keyState;
        break;
    case 0x0A:
        KeyboardInputClearChars();
        keyState = 0;
        break;
    case 0x0D:
        accept = (validation & 0x06) != 0;
        break;
    case 0x0E:
        if ((validation & 0x04) != 0)
            accept = true;
        else
            keyState = -4;
        break;
    case 0x1B:
        KeyboardInputCancel();
        keyState = -1;
        break;
    case 0x40:
        KeyboardInputTimeout();
        keyState = -2;
        break;
    default:
        keyState = -3;
        break;
    }
    if (accept)
    {
        KeyboardInputAccept();
        // The next PIN counts its characters from 0 again. Starting at pinsLeft 2, the first
        // accepted PIN leaves 1 and the dialog moves on; the second leaves 0 and no next PIN is
        // announced.
        keyState = 0;
        if (--pinsLeft > 0)
            KeyboardInputNextPin();
    }
    return KEYBOARD_CONTINUE;
}
