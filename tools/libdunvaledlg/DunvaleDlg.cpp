// Stand-in for the outside dialog library, for tests and the bench: no window,
// answers from a script and one log line per call. DUNVALE_DLG_SCRIPT holds
// the answers (or names a file of them), separated by ';' or new lines:
// "pin 1234" types a PIN, "cancel" cancels, "abort-after N" makes the next
// pin-pad dialog ask to abort after N polls. The position in the script is
// kept in the environment, so it survives the library's unloading between
// dialogs. DUNVALE_DLG_LOG names the log file; no PIN is ever written to it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DialogLibrary.h"

#ifndef DLG_VERSION
#define DLG_VERSION 12
#endif

namespace
{
const char* const PositionVariable = "DUNVALE_DLG_SCRIPT_POS";

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...)
{
    const char* path = std::getenv("DUNVALE_DLG_LOG");
    if (!path || !*path)
        return;
    FILE* f = std::fopen(path, "a");
    if (!f)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

std::vector<std::string> Answers()
{
    std::vector<std::string> answers;
    const char* value = std::getenv("DUNVALE_DLG_SCRIPT");
    if (!value)
        return answers;
    std::string text = value;
    std::ifstream file(value);
    if (file)
    {
        std::stringstream all;
        all << file.rdbuf();
        text = all.str();
    }
    std::string current;
    for (char c : text + ";")
    {
        if (c == ';' || c == '\n' || c == '\r')
        {
            const size_t first = current.find_first_not_of(' ');
            if (first != std::string::npos)
                answers.push_back(current.substr(first, current.find_last_not_of(' ') - first + 1));
            current.clear();
        }
        else
        {
            current += c;
        }
    }
    return answers;
}

size_t Position()
{
    const char* p = std::getenv(PositionVariable);
    return p ? std::strtoul(p, nullptr, 10) : 0;
}

// The next answer, or empty when the script is used up; `take` moves past it.
std::string Peek(bool take)
{
    const std::vector<std::string> answers = Answers();
    const size_t at = Position();
    if (at >= answers.size())
        return std::string();
    if (take)
        setenv(PositionVariable, std::to_string(at + 1).c_str(), 1);
    return answers[at];
}

unsigned long PinAnswer(const char* name, tagPinEntryDialogParams* params, tagPinEntryDialogRV* rv)
{
    Log("%s label=%s min=%u max=%u first=%d final=%d", name,
        params && params->cardLabel ? params->cardLabel : "", params ? params->minLength : 0,
        params ? params->maxLength : 0, params ? params->firstAttempt : 0, params ? params->finalTry : 0);
    const std::string answer = Peek(true);
    if (answer.rfind("pin ", 0) != 0 || !rv || !rv->pin)
    {
        Log("-> cancel");
        return DLG_CANCELLED;
    }
    const std::string pin = answer.substr(4);
    // Copies what fits and tells the true length, as a careless library might.
    const size_t copied = pin.size() < rv->length ? pin.size() : rv->length;
    std::memcpy(rv->pin, pin.data(), copied);
    rv->length = static_cast<uint32_t>(pin.size());
    Log("-> pin length=%u", rv->length);
    return DLG_OK;
}

unsigned long ShowPin(tagPinEntryDialogParams* params, tagPinEntryDialogRV* rv)
{
    return PinAnswer("PinDialog", params, rv);
}

unsigned long ShowLegalPin(tagPinEntryDialogParams* params, tagPinEntryDialogRV* rv)
{
    return PinAnswer("LegalPinDialog", params, rv);
}

unsigned long ShowLegalPinEx(tagPinEntryDialogExParams* params, tagPinEntryDialogRV* rv)
{
    return PinAnswer("LegalPinDialogEx", params ? &params->params : nullptr, rv);
}

unsigned long ShowChangeTransportPin(tagChangeTransportPINDialogParams*, tagChangeTransportPINDialogRV*)
{
    Log("ChangeTransportPinDialog");
    return DLG_CANCELLED;
}

unsigned long ShowLocked(char* label)
{
    Log("LockedDialog label=%s", label ? label : "");
    return DLG_OK;
}

// One pin-pad dialog at a time; its handle counts up.
unsigned long gDialogs = 0;
long gAbortAfter = -1;

bool ShowPinPad(const char* name, unsigned long* dialog, bool abortable)
{
    Log("%s abortable=%d", name, abortable ? 1 : 0);
    gAbortAfter = -1;
    const std::string next = Peek(false);
    if (next.rfind("abort-after ", 0) == 0)
    {
        Peek(true);
        gAbortAfter = std::strtol(next.c_str() + 12, nullptr, 10);
    }
    if (dialog)
        *dialog = ++gDialogs;
    return true;
}

bool PinPadVerify(unsigned long* d, bool a)
{
    return ShowPinPad("PinPadVerificationDialog", d, a);
}
bool PinPadModify(unsigned long* d, bool a)
{
    return ShowPinPad("PinPadModificationDialog", d, a);
}
bool PinPadLegalVerify(unsigned long* d, bool a)
{
    return ShowPinPad("PinPadLegalVerificationDialog", d, a);
}
bool PinPadNoPinVerify(unsigned long* d, bool a)
{
    return ShowPinPad("PinPadNoPinVerificationDialog", d, a);
}
bool PinPadLegalNoPinVerify(unsigned long* d, bool a)
{
    return ShowPinPad("PinPadLegalNoPinVerificationDialog", d, a);
}

void Hide(unsigned long d)
{
    Log("HideDialog %lu", d);
}
void NextPin(unsigned long)
{
    Log("NextPin");
}
void Cancel(unsigned long)
{
    Log("Cancel");
}
void Timeout(unsigned long)
{
    Log("Timeout");
}
void Accept(unsigned long)
{
    Log("Accept");
}
void AddChar(unsigned long)
{
    Log("AddChar");
}
void DelChar(unsigned long)
{
    Log("DelChar");
}
void ClearChars(unsigned long)
{
    Log("ClearChars");
}
bool ShouldAbort(unsigned long)
{
    if (gAbortAfter < 0)
        return false;
    if (gAbortAfter > 0)
    {
        --gAbortAfter;
        return false;
    }
    Log("ShouldAbort -> 1");
    gAbortAfter = -1;
    return true;
}
void Finalize()
{
    Log("Finalize");
}

DLG_FUNCTION_LIST MakeTable()
{
    DLG_FUNCTION_LIST t = {};
    t.version = DLG_VERSION;
    auto set = [&](DlgWord w, auto fn) { t.word[w - 1] = reinterpret_cast<void*>(fn); };
    set(DLG_W_PIN, ShowPin);
    set(DLG_W_LOCKED, ShowLocked);
    set(DLG_W_LEGAL_PIN, ShowLegalPin);
    set(DLG_W_LEGAL_PIN_EX, ShowLegalPinEx);
    set(DLG_W_CHANGE_TRANSPORT_PIN, ShowChangeTransportPin);
    // What an older library lacks is left empty.
    if (DLG_VERSION >= 10)
    {
        set(DLG_W_PINPAD_VERIFY, PinPadVerify);
        set(DLG_W_PINPAD_MODIFY, PinPadModify);
    }
    set(DLG_W_HIDE, Hide);
    set(DLG_W_NEXT_PIN, NextPin);
    set(DLG_W_CANCEL, Cancel);
    set(DLG_W_TIMEOUT, Timeout);
    set(DLG_W_ACCEPT, Accept);
    set(DLG_W_ADD_CHAR, AddChar);
    set(DLG_W_DEL_CHAR, DelChar);
    set(DLG_W_CLEAR_CHARS, ClearChars);
    set(DLG_W_SHOULD_ABORT, ShouldAbort);
    if (DLG_VERSION >= 11)
        set(DLG_W_FINALIZE, Finalize);
    if (DLG_VERSION >= 12)
    {
        set(DLG_W_PINPAD_LEGAL_VERIFY, PinPadLegalVerify);
        set(DLG_W_PINPAD_NOPIN_VERIFY, PinPadNoPinVerify);
        set(DLG_W_PINPAD_LEGAL_NOPIN_VERIFY, PinPadLegalNoPinVerify);
    }
    return t;
}

DLG_FUNCTION_LIST gTable = MakeTable();
} // namespace

#ifndef DLG_NO_ENTRY
extern "C" __attribute__((visibility("default"))) DLG_FUNCTION_LIST* DLG_GetFunctionList()
{
    return &gTable;
}
#else
extern "C" __attribute__((visibility("default"))) DLG_FUNCTION_LIST* DLG_GetSomethingElse()
{
    return &gTable;
}
#endif
