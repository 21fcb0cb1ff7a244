/*
 * Carries calls both ways between the token library and the credential manager bound to it.
 * Outgoing, the CMI functions fetch the bound function table and forward to it; incoming, the
 * P11EI functions take a context and a credential ID, resolve them through Find and run the
 * operation on the credential. A built-in manager offers the same table form but works on the
 * credentials directly. No credential is kept between calls: context and ID are resolved anew each
 * time.
 */
#include "P11EI.h"

#include <atomic>

#include "CredManBinding.h"
#include "CredentialManager.h"
#include "pkcs11.h"

namespace
{
// The credential of a context; null when no manager holds the context or the ID.
CPapCredential* Find(unsigned long context, unsigned long credentialId)
{
    CPapCredentialManager* manager = CPapCredentialManager::Get(context);
    return manager ? manager->GetCredential(credentialId) : nullptr;
}

// A value pointer may be null only with length 0.
bool ValueReadable(const T_CMI_CREDENTIAL_DATA& value)
{
    // Null with length 0 goes on as a call without a value; null with length 4 is refused before
    // the credential is looked up.
    return value.value || value.length == 0;
}

// Contexts of the built-in manager: first 1, never reused.
std::atomic<unsigned long> nextContext{1};

unsigned long BuiltInAcquireContext(unsigned long, void* callbacks, unsigned long* context)
{
    if (!context)
        return CKR_ARGUMENTS_BAD;
    *context = nextContext++;
    // The built-in functions use Find and not the table they are given, so they accept only
    // CMICallbackTable itself. The number is drawn before that check, so the context counts only
    // with CKR_OK.
    return callbacks == &CMICallbackTable ? CKR_OK : CKR_FUNCTION_FAILED;
}

unsigned long BuiltInReleaseContext(unsigned long)
{
    return CKR_OK;
}

// The first PIN of the credentials that can be entered on its protected path gets its new value
// there; fingerprints are enrolled only by an outside manager, which knows the finger.
unsigned long BuiltInEnrolCredentials(unsigned long context, unsigned long* ids, unsigned long count,
                                      unsigned char*)
{
    for (unsigned long i = 0; ids && i < count; ++i)
    {
        CPapCredential* c = Find(context, ids[i]);
        // The first match decides: its result is returned even when it is a failure, and later IDs
        // are not tried.
        if (c && c->HasAuthenticationObjectType(0) && c->HasProtectedAuthenticationPath())
            return c->Enroll(0);
    }
    return CMI_NOT_SUPPORTED;
}

// The first row of exactly one credential that can be entered on its protected path.
unsigned long BuiltInAuthenticateCredentials(unsigned long context, void* rows, unsigned long rowCount,
                                             unsigned char*)
{
    const T_CMI_SCENARIO* scenarios = static_cast<const T_CMI_SCENARIO*>(rows);
    for (unsigned long r = 0; scenarios && r < rowCount; ++r)
    {
        // A row passes only when all its credentials are authenticated, and one call here handles
        // a single credential. Of rows with counts 2, 1, 1 the first is skipped, and the third is
        // reached only if the second's credential is not found or has no protected path.
        if (scenarios[r].count != 1 || !scenarios[r].credentialIds)
            continue;
        CPapCredential* c = Find(context, scenarios[r].credentialIds[0]);
        if (c && c->HasProtectedAuthenticationPath())
            return c->Authenticate();
    }
    return CMI_NOT_SUPPORTED;
}

// The credentials' state blocks carry the protected-path callbacks.
const bool callbacksSet = []
{
    CredentialEnrolCallback = P11EI_ENROL_CALLBACK;
    CredentialAuthenticateCallback = P11EI_AUTHENTICATE_CALLBACK;
    return true;
}();
} // namespace

// The address serves as identity too: BuiltInAcquireContext compares it, so a copy with the same
// functions would be refused.
const T_CMI_P11EI_FUNCTION_LIST CMICallbackTable = {2, P11EI_GetCredentialInfo, P11EI_WriteCredential,
                                                    P11EI_AuthenticateCredential, P11EI_GetPublicTemplate};

T_CMI_FUNCTION_LIST InternalCredentialManager::functions = {
    1, BuiltInAcquireContext, BuiltInReleaseContext, BuiltInEnrolCredentials, BuiltInAuthenticateCredentials};

extern "C" unsigned long P11EI_GetCredentialInfo(unsigned long context, unsigned long credentialId,
                                                 T_CMI_CREDENTIAL* out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    CPapCredential* c = Find(context, credentialId);
    if (!c)
        return CKR_FUNCTION_FAILED;
    c->GetCredentialInfo(out);
    return CKR_OK;
}

extern "C" unsigned long P11EI_WriteCredential(unsigned long context, unsigned long mode,
                                               T_CMI_CREDENTIAL_DATA value)
{
    if (!ValueReadable(value))
        return CKR_ARGUMENTS_BAD;
    CPapCredential* c = Find(context, value.credentialId);
    if (!c)
        return CKR_FUNCTION_FAILED;
    return c->Enroll(mode, value.length, value.value);
}

extern "C" unsigned long P11EI_AuthenticateCredential(unsigned long context, T_CMI_CREDENTIAL_DATA value)
{
    if (!ValueReadable(value))
        return CKR_ARGUMENTS_BAD;
    CPapCredential* c = Find(context, value.credentialId);
    if (!c)
        return CKR_FUNCTION_FAILED;
    return c->Authenticate(value.length, value.value);
}

extern "C" unsigned long P11EI_GetPublicTemplate(unsigned long context, unsigned long credentialId,
                                                 void* buffer, unsigned long* length)
{
    if (!length)
        return CKR_ARGUMENTS_BAD;
    CPapCredential* c = Find(context, credentialId);
    if (!c)
        return CKR_FUNCTION_FAILED;
    // Only the length pointer is checked here; a null buffer is passed on to the credential as it
    // is.
    return c->GetPublicTemplate(buffer, length);
}

extern "C" unsigned long P11EI_ENROL_CALLBACK(unsigned long context, unsigned long credentialId,
                                              unsigned long finger)
{
    CPapCredential* c = Find(context, credentialId);
    // No value comes with this call; it uses the same one-argument Enroll with which the built-in
    // manager starts entry on the protected path.
    return c ? c->Enroll(finger) : CKR_FUNCTION_FAILED;
}

extern "C" unsigned long P11EI_AUTHENTICATE_CALLBACK(unsigned long context, unsigned long credentialId)
{
    CPapCredential* c = Find(context, credentialId);
    return c ? c->Authenticate() : CKR_FUNCTION_FAILED;
}

extern "C" unsigned long P11EI_GetSCardHandle(unsigned long context, unsigned long credentialId, long* handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    CPapCredential* c = Find(context, credentialId);
    // A credential can be found while it has no card, or the card no transport; handle is written
    // only when all three are there.
    if (!c || !c->GetCard() || !c->GetCard()->GetTransport())
        return CKR_FUNCTION_FAILED;
    *handle = static_cast<long>(c->GetCard()->GetTransport()->GetCardHandle());
    return CKR_OK;
}

unsigned long CMIAcquireContext(unsigned long type, unsigned long* context)
{
    const T_CMI_FUNCTION_LIST* table = BoundCredManFunctions();
    if (!table || !table->AcquireContext)
        return CKR_FUNCTION_FAILED;
    (void)callbacksSet;
    // The cast only fits the table to the untyped parameter; the object stays const, so a manager
    // must not write to it.
    return table->AcquireContext(type, const_cast<T_CMI_P11EI_FUNCTION_LIST*>(&CMICallbackTable), context);
}

unsigned long CMIReleaseContext(unsigned long context)
{
    // The table is fetched anew for each call, so the context has to come from the manager bound
    // at that moment.
    const T_CMI_FUNCTION_LIST* table = BoundCredManFunctions();
    return table && table->ReleaseContext ? table->ReleaseContext(context) : CKR_FUNCTION_FAILED;
}

unsigned long CMIEnrollCredentials(unsigned long context, unsigned long* ids, unsigned long count,
                                   unsigned char* label)
{
    const T_CMI_FUNCTION_LIST* table = BoundCredManFunctions();
    return table && table->EnrolCredentials ? table->EnrolCredentials(context, ids, count, label)
                                            : CKR_FUNCTION_FAILED;
}

unsigned long CMIAuthenticateCredentials(unsigned long context, T_CMI_SCENARIO* rows, unsigned long count,
                                         unsigned char* label)
{
    // The rows reach the table as an untyped pointer and BuiltInAuthenticateCredentials casts them
    // back to T_CMI_SCENARIO, so the element type must stay the same on both sides.
    const T_CMI_FUNCTION_LIST* table = BoundCredManFunctions();
    return table && table->AuthenticateCredentials
               ? table->AuthenticateCredentials(context, rows, count, label)
               : CKR_FUNCTION_FAILED;
}
