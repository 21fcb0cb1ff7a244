// A program that signs in a loop, as a mail client or a browser does in a burst: loads the module,
// logs in to the token in the first slot with PIN, finds its first private key and signs once;
// then makes a file call on MARK.start, signs COUNT times without a pause, makes one on MARK.end
// and prints the loop's time. The two marks find the loop in a trace of the program's file calls.
//   module_signloop_check PIN COUNT MARK
// Exit status 0 when every call succeeded.
#include "ModuleProgram.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    CK_FUNCTION_LIST_PTR f = moduleprogram::LoadModule();
    if (!f)
        return 2;
    const auto failed = moduleprogram::Failed;
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return failed("C_Initialize", rv);
    CK_SLOT_ID slot = 0;
    CK_ULONG slots = 1;
    if ((rv = f->C_GetSlotList(CK_TRUE, &slot, &slots)) != CKR_OK || slots == 0)
        return failed("C_GetSlotList", rv);
    CK_SESSION_HANDLE h = 0;
    CK_OBJECT_HANDLE key = 0;
    if (const int status = moduleprogram::LogInToFirstKey(f, slot, pin.c_str(), h, key))
        return status;
    const auto sign = [&] { return moduleprogram::SignOnce(f, h, key, CKM_SHA256_RSA_PKCS); };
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
