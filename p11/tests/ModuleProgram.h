// For the test programs of their own that load the module as a host program does (no GoogleTest):
// the module's function list, and a failed call told on standard error.
#pragma once

#include "Pkcs11Extensions.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace moduleprogram
{
// Loaded from DUNVALE_MODULE_PATH; null when it cannot be, with the loader's reason told.
inline CK_FUNCTION_LIST_PTR LoadModule()
{
    void* handle = dlopen(DUNVALE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        std::fprintf(stderr, "%s\n", dlerror());
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    return get && get(&f) == CKR_OK ? f : nullptr;
}

// Exit status 1, the call named.
inline int Failed(const char* call, CK_RV rv)
{
    std::fprintf(stderr, "%s: 0x%lx\n", call, static_cast<unsigned long>(rv));
    return 1;
}
// A session on the token in slot logged in as the user, and the token's first private key: 0, or
// the exit status of the call that failed (told).
inline int LogInToFirstKey(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, const char* pin, CK_SESSION_HANDLE& h,
                           CK_OBJECT_HANDLE& key)
{
    CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    if (rv != CKR_OK)
        return Failed("C_OpenSession", rv);
    if ((rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                         std::strlen(pin))) != CKR_OK)
        return Failed("C_Login", rv);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &privateKey, sizeof privateKey};
    CK_ULONG found = 0;
    if ((rv = f->C_FindObjectsInit(h, &byClass, 1)) != CKR_OK ||
        (rv = f->C_FindObjects(h, &key, 1, &found)) != CKR_OK || (rv = f->C_FindObjectsFinal(h)) != CKR_OK)
        return Failed("C_FindObjects", rv);
    return found == 1 ? 0 : Failed("C_FindObjects found", found);
}

// One signature of a few bytes with the key.
inline CK_RV SignOnce(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key,
                      CK_MECHANISM_TYPE type)
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_BYTE data[] = {'d', 'a', 't', 'a'};
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    const CK_RV rv = f->C_SignInit(h, &mechanism, key);
    return rv == CKR_OK ? f->C_Sign(h, data, sizeof data, signature, &length) : rv;
}
} // namespace moduleprogram
