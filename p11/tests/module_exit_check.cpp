// A program that uses the module and ends without C_Finalize, as many do:
// initialises (twice with "nested"), lists the slots, and with a token in the
// first reader logs in with 1234 and signs once; then returns from main, so the
// library is unloaded at exit after the program's static destructors ran.
// Exit status 0 when every call succeeded.
#include "Pkcs11Extensions.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

int main(int argc, char** argv)
{
    const bool nested = argc > 1 && std::strcmp(argv[1], "nested") == 0;
    void* handle = dlopen(DUNVALE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (!get || get(&f) != CKR_OK)
        return 2;
    auto failed = [](const char* call, CK_RV rv)
    {
        std::fprintf(stderr, "%s: 0x%lx\n", call, static_cast<unsigned long>(rv));
        return 1;
    };
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv == CKR_OK && nested)
        rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return failed("C_Initialize", rv);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if ((rv = f->C_GetSlotList(CK_TRUE, &slot, &count)) != CKR_OK)
        return failed("C_GetSlotList", rv);
    if (nested || count == 0)
        return 0;
    CK_SESSION_HANDLE h = 0;
    if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h)) != CKR_OK)
        return failed("C_OpenSession", rv);
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    if ((rv = f->C_Login(h, CKU_USER, pin, sizeof pin)) != CKR_OK)
        return failed("C_Login", rv);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &privateKey, sizeof privateKey};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    if ((rv = f->C_FindObjectsInit(h, &byClass, 1)) != CKR_OK || (rv = f->C_FindObjects(h, &key, 1, &found)) != CKR_OK)
        return failed("C_FindObjects", rv);
    if (found != 1)
        return failed("C_FindObjects found", found);
    CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = {'d', 'a', 't', 'a'};
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    if ((rv = f->C_SignInit(h, &mechanism, key)) != CKR_OK ||
        (rv = f->C_Sign(h, data, sizeof data, signature, &length)) != CKR_OK)
        return failed("C_Sign", rv);
    return 0;
}
