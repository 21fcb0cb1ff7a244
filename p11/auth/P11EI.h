// The credential-manager interface as the token library reaches it: wrappers
// over the bound function table, the callbacks an outside credential manager
// calls back into the library (exported with C linkage), and the built-in
// manager that serves when no outside one is installed.
#pragma once

#include <cstdint>

#include "CredentialCodes.h"

extern "C"
{
    // The callbacks handed to AcquireContext.
    struct T_CMI_P11EI_FUNCTION_LIST
    {
        uint64_t version;
        unsigned long (*GetCredentialInfo)(unsigned long context, unsigned long credentialId,
                                           T_CMI_CREDENTIAL* out);
        unsigned long (*WriteCredential)(unsigned long context, unsigned long mode,
                                         T_CMI_CREDENTIAL_DATA value);
        unsigned long (*AuthenticateCredential)(unsigned long context, T_CMI_CREDENTIAL_DATA value);
        unsigned long (*GetPublicTemplate)(unsigned long context, unsigned long credentialId, void* buffer,
                                           unsigned long* length);
    };

    __attribute__((visibility("default"))) unsigned long
    P11EI_GetCredentialInfo(unsigned long context, unsigned long credentialId, T_CMI_CREDENTIAL* out);
    __attribute__((visibility("default"))) unsigned long
    P11EI_WriteCredential(unsigned long context, unsigned long mode, T_CMI_CREDENTIAL_DATA value);
    __attribute__((visibility("default"))) unsigned long
    P11EI_AuthenticateCredential(unsigned long context, T_CMI_CREDENTIAL_DATA value);
    __attribute__((visibility("default"))) unsigned long P11EI_GetPublicTemplate(unsigned long context,
                                                                                 unsigned long credentialId,
                                                                                 void* buffer,
                                                                                 unsigned long* length);
    __attribute__((visibility("default"))) unsigned long
    P11EI_ENROL_CALLBACK(unsigned long context, unsigned long credentialId, unsigned long finger);
    __attribute__((visibility("default"))) unsigned long
    P11EI_AUTHENTICATE_CALLBACK(unsigned long context, unsigned long credentialId);
    __attribute__((visibility("default"))) unsigned long
    P11EI_GetSCardHandle(unsigned long context, unsigned long credentialId, long* handle);
}

// The library's own callback table.
extern const T_CMI_P11EI_FUNCTION_LIST CMICallbackTable;

// Over the bound table; 6 when the entry (or the table) is missing.
unsigned long CMIAcquireContext(unsigned long type, unsigned long* context);
unsigned long CMIReleaseContext(unsigned long context);
unsigned long CMIEnrollCredentials(unsigned long context, unsigned long* ids, unsigned long count,
                                   unsigned char* label);
unsigned long CMIAuthenticateCredentials(unsigned long context, T_CMI_SCENARIO* rows, unsigned long count,
                                         unsigned char* label);
