// A program that uses the module and ends without C_Finalize, as many do:
// initialises (twice with "nested"), lists the slots, and with a token in the
// first reader logs in with 1234 and signs once; then returns from main, so the
// library is unloaded at exit after the program's static destructors ran.
// Exit status 0 when every call succeeded.
#include "ModuleProgram.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const bool nested = argc > 1 && std::strcmp(argv[1], "nested") == 0;
    CK_FUNCTION_LIST_PTR f = moduleprogram::LoadModule();
    if (!f)
        return 2;
    const auto failed = moduleprogram::Failed;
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
    CK_OBJECT_HANDLE key = 0;
    if (const int status = moduleprogram::LogInToFirstKey(f, slot, "1234", h, key))
        return status;
    if ((rv = moduleprogram::SignOnce(f, h, key, CKM_SHA1_RSA_PKCS)) != CKR_OK)
        return failed("C_Sign", rv);
    return 0;
}
