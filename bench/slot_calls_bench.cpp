// C_GetSlotInfo, C_GetTokenInfo and C_OpenSession on the first reader's slot,
// through the built module as an application loads it. Run with the card test
// bench up (tools/cardemu/bench/bench.sh up): pcscd, its virtual readers and a
// card in the first one, which the module sees but does not take for a token.
#include "pkcs11.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

namespace
{
constexpr CK_SLOT_ID FirstSlot = 0xCD01;

// The module, initialised once for every benchmark of the run.
CK_FUNCTION_LIST_PTR Module()
{
    static CK_FUNCTION_LIST_PTR list = []() -> CK_FUNCTION_LIST_PTR
    {
        void* handle = dlopen(DUNVALE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        auto get =
            handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
        CK_FUNCTION_LIST_PTR f = nullptr;
        if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
            return nullptr;
        CK_ULONG count = 0;
        return f->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK ? f : nullptr;
    }();
    return list;
}

// Skips the benchmark unless the first slot shows a card (the bench is up).
bool Ready(benchmark::State& state)
{
    CK_SLOT_INFO info;
    CK_FUNCTION_LIST_PTR f = Module();
    if (!f || f->C_GetSlotInfo(FirstSlot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_PRESENT))
    {
        state.SkipWithError("no card in the first reader: start the bench (bench.sh up)");
        return false;
    }
    return true;
}

void BM_GetSlotInfo(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CK_FUNCTION_LIST_PTR f = Module();
    CK_SLOT_INFO info;
    for (auto _ : state)
        benchmark::DoNotOptimize(f->C_GetSlotInfo(FirstSlot, &info));
}
BENCHMARK(BM_GetSlotInfo);

void BM_GetTokenInfo(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CK_FUNCTION_LIST_PTR f = Module();
    CK_TOKEN_INFO info;
    for (auto _ : state)
        benchmark::DoNotOptimize(f->C_GetTokenInfo(FirstSlot, &info));
}
BENCHMARK(BM_GetTokenInfo);

// Refused by the token check while no card is a token; closed again otherwise.
void BM_OpenSession(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CK_FUNCTION_LIST_PTR f = Module();
    for (auto _ : state)
    {
        CK_SESSION_HANDLE h = 0;
        if (f->C_OpenSession(FirstSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK)
            f->C_CloseSession(h);
    }
}
BENCHMARK(BM_OpenSession);
} // namespace

BENCHMARK_MAIN();
