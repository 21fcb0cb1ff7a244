// A program that signs in a loop, as a mail client or a browser does in a burst: loads the module,
// logs in to the token in the first slot with PIN, finds its first private key and signs once;
// then makes a file call on MARK.start, signs COUNT times without a pause, makes one on MARK.end
// and prints the loop's time. The two marks find the loop in a trace of the program's file calls.
//   module_signloop_check PIN COUNT MARK
// Exit status 0 when every call succeeded.
#include "Pkcs11Extensions.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s PIN COUNT MARK\n", argv[0]);
        return 2;
    }
    const std::string pin = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const std::string mark = argv[3];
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
    if (rv != CKR_OK)
        return failed("C_Initialize", rv);
    CK_SLOT_ID slot = 0;
    CK_ULONG slots = 1;
    if ((rv = f->C_GetSlotList(CK_TRUE, &slot, &slots)) != CKR_OK || slots == 0)
        return failed("C_GetSlotList", rv);
    CK_SESSION_HANDLE h = 0;
    if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h)) != CKR_OK)
        return failed("C_OpenSession", rv);
    if ((rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                         pin.size())) != CKR_OK)
        return failed("C_Login", rv);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &privateKey, sizeof privateKey};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    if ((rv = f->C_FindObjectsInit(h, &byClass, 1)) != CKR_OK ||
        (rv = f->C_FindObjects(h, &key, 1, &found)) != CKR_OK || (rv = f->C_FindObjectsFinal(h)) != CKR_OK)
        return failed("C_FindObjects", rv);
    if (found != 1)
        return failed("C_FindObjects found", found);
    const auto sign = [&]
    {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = {'s', 'i', 'g', 'n', 'e', 'd'};
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        CK_RV result = f->C_SignInit(h, &mechanism, key);
        return result == CKR_OK ? f->C_Sign(h, data, sizeof data, signature, &length) : result;
    };
    if ((rv = sign()) != CKR_OK)
        return failed("C_Sign", rv);
    access((mark + ".start").c_str(), F_OK);
    const auto began = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i)
        if ((rv = sign()) != CKR_OK)
            return failed("C_Sign in the loop", rv);
    const auto took = std::chrono::steady_clock::now() - began;
    access((mark + ".end").c_str(), F_OK);
    std::printf("%ld signatures in %.1f ms\n", count,
                std::chrono::duration<double, std::milli>(took).count());
    if ((rv = f->C_Finalize(nullptr)) != CKR_OK)
        return failed("C_Finalize", rv);
    return 0;
}
