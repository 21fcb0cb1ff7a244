/* The fake PKCS#11 module's control entries. A test opens the module file with
   dlopen (the same file its code under test loads, so both see one copy) and
   sets slots, tokens and scripted results, injects slot events and reads the
   call log. Every entry is safe to call from any thread. */
#ifndef DUNVALE_FAKEP11_CONTROL_H
#define DUNVALE_FAKEP11_CONTROL_H

#include "pkcs11.h"

#include <stddef.h>

/* clang-format off */
#ifdef __cplusplus
extern "C" {
#endif

/* Forgets everything: slots, sessions, scripted results, events, the call log,
   the initialised state and the knobs below. */
void FakeP11_Reset(void);

/* A slot with the given CK_SLOT_INFO flags (CKF_TOKEN_PRESENT, the vendor
   CKF_SLOT_UNAVAILABLE, ...), its description, and for a present token its
   label (user PIN "1234", SO PIN "87654321"). Slots are listed in the order
   they were added. */
void FakeP11_AddSlot(CK_SLOT_ID id, CK_FLAGS flags, const char* description, const char* tokenLabel);

/* From now on every call of `function` (its PKCS#11 name) answers `rv` before
   doing anything else; CKR_OK takes the script away. C_GetFunctionList too. */
void FakeP11_SetResult(const char* function, CK_RV rv);

/* The next C_GetSlotList that only counts adds slot `id` (with a token) right
   after answering, as a reader plugged in between the two calls would. */
void FakeP11_GrowSlotListAfterCount(CK_SLOT_ID id);

/* A session's state as C_GetSessionInfo reports it. */
void FakeP11_SetSessionState(CK_SESSION_HANDLE session, CK_STATE state);

/* C_Login throws a C++ exception instead of answering. */
void FakeP11_SetLoginThrows(int throws);

/* Queues a slot event that wakes one blocked (or the next) C_WaitForSlotEvent. */
void FakeP11_InjectSlotEvent(CK_SLOT_ID id);

/* A wait woken by C_Finalize stays this long in the module before it returns
   CKR_CRYPTOKI_NOT_INITIALIZED. */
void FakeP11_SetFinalizeWakeDelay(unsigned milliseconds);

/* Threads inside C_WaitForSlotEvent now (blocked or delayed). */
unsigned FakeP11_WaitersInside(void);

/* The call log, one line a call ("C_Login(session=0x1, user=1, pin=c3a4, len=2) -> 0x0"),
   as a NUL-terminated text cut to `size`; returns the full length without the NUL. */
size_t FakeP11_CallLog(char* buffer, size_t size);

/* The user PIN of a slot's token as the module keeps it (C_SetPIN changes it). */
size_t FakeP11_UserPin(CK_SLOT_ID id, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
/* clang-format on */
#endif
