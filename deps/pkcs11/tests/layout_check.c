/* Compiled as C: the header must be valid C, and C must see the same layout as C++. */
#include "pkcs11.h"

#include <stddef.h>

size_t dv_pkcs11_c_layout(int what)
{
    switch (what)
    {
    case 0:
        return sizeof(CK_ATTRIBUTE);
    case 1:
        return sizeof(CK_FUNCTION_LIST);
    case 2:
        return offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent);
    case 3:
        return sizeof(CK_TOKEN_INFO);
    case 4:
        return offsetof(CK_TOKEN_INFO, utcTime);
    case 5:
        return sizeof(CK_C_INITIALIZE_ARGS);
    default:
        return 0;
    }
}
