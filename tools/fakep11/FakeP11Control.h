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

/* Sets a slot's CK_SLOT_INFO flags, with no slot event. */
void FakeP11_SetSlotFlags(CK_SLOT_ID id, CK_FLAGS flags);

/* The token leaves the slot: its sessions end, a held call returns
   CKR_DEVICE_REMOVED (later calls on its sessions CKR_SESSION_HANDLE_INVALID),
   and a slot event is queued. */
void FakeP11_PullToken(CK_SLOT_ID id);

/* A token object with these attributes (values copied); an attribute with a
   null value and length CK_UNAVAILABLE_INFORMATION is sensitive. A true
   CKA_PRIVATE hides it until a user login. Returns its handle. */
CK_OBJECT_HANDLE FakeP11_AddObject(CK_SLOT_ID slot, const CK_ATTRIBUTE* attributes, CK_ULONG count);

/* The module's RSA-2048 test key as a public key object and a private key
   object (private, sensitive private exponent) with this iD and label; returns
   the private key's handle (the public one is that minus one). */
CK_OBJECT_HANDLE FakeP11_AddKeyPair(CK_SLOT_ID slot, const void* id, size_t idLength, const char* label);

/* A slot's mechanism list with the CK_MECHANISM_INFO flags of each. By default
   every slot offers CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS
   and CKM_SHA_1. */
void FakeP11_SetMechanisms(CK_SLOT_ID id, const CK_MECHANISM_TYPE* types, const CK_FLAGS* flags, size_t count);

/* The n-th call of `function` from now answers `rv`. With a `lengthAdd`, the
   call runs as modelled instead, then answers `rv` with the length or count it
   reports grown by `lengthAdd`. C_GenerateKeyPair so faulted leaves what a card
   pulled during it keeps: the public key alone for a `lengthAdd` of 1, the pair
   for any other; C_SetAttributeValue so faulted has written its values. */
void FakeP11_FailCall(const char* function, unsigned n, CK_RV rv, long long lengthAdd);

/* The n-th call from now that changes stored contents (C_GenerateKeyPair,
   C_CreateObject, C_DestroyObject, C_SetAttributeValue, C_InitToken,
   C_InitPIN, C_SetPIN, counted together) answers `rv` and changes nothing. */
void FakeP11_RefuseWrite(unsigned n, CK_RV rv);

/* The next C_Sign, C_FindObjects, C_SetAttributeValue or C_DestroyObject (the
   name given) waits inside the module, after checking its session, until a
   token is pulled (it then answers CKR_DEVICE_REMOVED) or FakeP11_ReleaseHeld
   lets it go on as modelled, reading its arguments only then. */
void FakeP11_HoldNext(const char* function);
void FakeP11_ReleaseHeld(void);

/* Waits up to `milliseconds` for a held call; 1 when one is held. */
int FakeP11_WaitHeld(unsigned milliseconds);

/* A thread of the module flips the token (and now and then the unavailable
   flag) of one of `slots` after another, queuing a slot event each time,
   `events` times. FakeP11_WaitStorm joins it (Reset does too). */
void FakeP11_StartStorm(const CK_SLOT_ID* slots, size_t count, unsigned events);
void FakeP11_WaitStorm(void);

/* Slot events queued and not yet taken by a wait. */
size_t FakeP11_PendingEvents(void);

/* The slot's CK_SLOT_INFO as C_GetSlotInfo would answer; 0 for an unknown slot. */
int FakeP11_SlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info);

/* The PEM of the test key, cut to `size`; returns the full length. */
size_t FakeP11_TestKeyPem(char* buffer, size_t size);

/* What C_GetTokenInfo answers for the slot from now on (label, model, flags,
   memory and PIN lengths as given). */
void FakeP11_SetTokenInfo(CK_SLOT_ID id, const CK_TOKEN_INFO* info);

/* Calls of `function` about slot `id` answer `rv` from now on (C_GetSlotInfo,
   C_GetTokenInfo, C_OpenSession, C_GetMechanismInfo); CKR_OK takes it away. */
void FakeP11_RefuseSlotCall(const char* function, CK_SLOT_ID id, CK_RV rv);

/* A credential object (class CKO_AUTHENTICATION_OBJECT, CKA_CRED_ROLE `role`)
   with these attributes, each answered as FakeP11_AddObject answers them (an
   attribute left out answers CKR_ATTRIBUTE_TYPE_INVALID, a null value with
   CK_UNAVAILABLE_INFORMATION CKR_ATTRIBUTE_SENSITIVE). Returns its handle. */
CK_OBJECT_HANDLE FakeP11_AddCredential(CK_SLOT_ID slot, CK_ULONG role, const CK_ATTRIBUTE* attributes,
                                       CK_ULONG count);

/* A public token certificate object (CKO_CERTIFICATE, CKC_X_509) holding
   `value`; `label` null leaves CKA_LABEL out. Returns its handle. */
CK_OBJECT_HANDLE FakeP11_AddCertificate(CK_SLOT_ID slot, const void* value, size_t length, const char* label);

/* The slot's CK_SLOT_INFO flags become `flags` (a token in or out, the reader
   turning unavailable with CKF_SLOT_UNAVAILABLE or available again), the
   slot's sessions end when its token leaves, and one slot event is queued. */
void FakeP11_ChangeSlot(CK_SLOT_ID id, CK_FLAGS flags);

/* The flags and, unless null, the model (16 characters, blank-padded) that
   C_GetTokenInfo answers for the slot's token; its label stays. */
void FakeP11_SetTokenFlags(CK_SLOT_ID id, CK_FLAGS flags, const char* model);

/* C_GetAttributeValue answers `rv` for attribute `type` of `object` (0: of
   every object), its length CK_UNAVAILABLE_INFORMATION; CKR_OK takes it away. */
void FakeP11_FailAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_RV rv);

/* Sessions open now. */
size_t FakeP11_OpenSessions(void);

/* Objects added from now on get handles counting up from `base` (Reset goes
   back to 0x100): a base above 2^32 shows callers that keep only 32 bits. */
void FakeP11_SetObjectHandleBase(CK_OBJECT_HANDLE base);

#ifdef __cplusplus
}
#endif
/* clang-format on */
#endif
