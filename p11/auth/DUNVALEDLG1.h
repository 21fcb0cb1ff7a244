// The binding to the outside dialog library for one dialog episode: a host
// PIN entry, or one pin-pad verification or change. It loads the library,
// forwards each dialog call through the library's versioned table, remembers
// the open pin-pad dialog, and follows the pin pad's keys during a part 10
// conversation. Destroying it hides an open dialog and unloads the library.
#pragma once

#include <string>

#include "DialogLibrary.h"
#include "OSLayer.h"
#include "SCardHandle.h"

class CDUNVALEDLG1
{
  public:
    CDUNVALEDLG1();
    ~CDUNVALEDLG1();
    CDUNVALEDLG1(const CDUNVALEDLG1&) = delete;
    CDUNVALEDLG1& operator=(const CDUNVALEDLG1&) = delete;

    // Test seam: the file the next bindings load (null: the library's own name).
    static void SetLibraryName(const char* fileName);

    bool IsLoaded() const { return mLibrary != nullptr && mTable != nullptr; }
    unsigned long Version() const { return mTable ? mTable->version : 0; }

    unsigned long ShowPinDialog(tagPinEntryDialogParams* params, tagPinEntryDialogRV* rv);
    unsigned long ShowLegalPinDialog(tagPinEntryDialogParams* params, tagPinEntryDialogRV* rv);
    unsigned long ShowLegalPinDialogEx(tagPinEntryDialogExParams* params, tagPinEntryDialogRV* rv);
    unsigned long ShowChangeTransportPinDialog(tagChangeTransportPINDialogParams* params,
                                               tagChangeTransportPINDialogRV* rv);
    unsigned long ShowLockedDialog(char* cardLabel);

    bool ShowPinPadVerificationDialog(bool abortable);
    bool ShowModificationDialog(bool abortable);
    bool ShowPinPadLegalVerificationDialog(bool abortable);
    bool ShowPinPadNoPinVerificationDialog(bool abortable);
    bool ShowPinPadLegalNoPinVerificationDialog(bool abortable);
    void HideDialog();

    void KeyboardInputNextPin();
    void KeyboardInputCancel();
    void KeyboardInputTimeout();
    void KeyboardInputAccept();
    void KeyboardInputAddChar();
    void KeyboardInputDelChar();
    void KeyboardInputClearChars();
    bool KeyboardInputShouldAbort();

    enum KeyboardResult
    {
        KEYBOARD_CONTINUE = 0,
        KEYBOARD_ABORT = 1,
        KEYBOARD_QUERY_FAILED = 2,
    };
    // One poll of the pin pad's keys (features[5] is the key query).
    int HandleKeyboard(CSCardHandle& handle, unsigned long* features, int& pinsLeft, int& keyState,
                       unsigned char validation, unsigned char maxLength);

  private:
    template <class Fn> Fn Entry(DlgWord word, unsigned long minVersion = 0) const;
    bool ShowPinPad(DlgWord word, unsigned long minVersion, bool abortable);
    void Notify(DlgWord word);

    OSLIBRARY mLibrary;
    DLG_FUNCTION_LIST* mTable;
    unsigned long mDialog;
    bool mShown;
};
