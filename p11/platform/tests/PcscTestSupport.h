// Test support: a private registry file, the PC/SC library name setting, and
// the control functions of the PC/SC test double.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "ReaderStateMonitor.h"
#include "RegHelpers.h"
#include "Regwrapper.h"
#include "SCardTable.h"
#ifdef DUNVALE_SCARD_DOUBLE
#include "ScardDouble.h"
#endif

namespace pcsctest
{
// Points the registry at a fresh file of this process, once.
inline void UsePrivateRegistry()
{
    static const bool done = []
    {
        char pattern[] = "/tmp/dvpcsc-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr)
            return false;
        const std::string home = std::string(dir) + "/.morvane";
        if (mkdir(home.c_str(), 0700) != 0)
            return false;
        std::ofstream(home + "/registry", std::ios::binary) << "REGEDIT4\r\n\r\n";
        setenv("DUNVALE_HOME", dir, 1);
        return true;
    }();
    ASSERT_TRUE(done);
}

// Stores the PC/SC library name as the library reads it (scrambled); null
// removes the setting.
inline void SetSCardName(const char* fileName)
{
    UsePrivateRegistry();
    Regwrapper::HKEY key = nullptr;
    Regwrapper::DWORD disposition = 0;
    ASSERT_EQ(Regwrapper::ERROR_SUCCESS,
              Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, SCardNameKeyPath, Regwrapper::REG_ACCESS_ALL, &key,
                                    &disposition));
    if (fileName == nullptr)
    {
        Regwrapper::DeleteValue(key, SCardNameValue);
    }
    else
    {
        EXPECT_TRUE(RegSetBinary(key, SCardNameValue, ScrambleSCardName(CBinString(fileName))));
    }
    Regwrapper::CloseKey(key);
}

#ifdef DUNVALE_SCARD_DOUBLE
// The test double's control functions, from the library the binding loads.
struct ScardDouble
{
    void* library = nullptr;
    decltype(&ScardDoubleReset) Reset = nullptr;
    decltype(&ScardDoubleAddReader) AddReader = nullptr;
    decltype(&ScardDoubleRemoveReader) RemoveReader = nullptr;
    decltype(&ScardDoubleInsertCard) InsertCard = nullptr;
    decltype(&ScardDoubleRemoveCard) RemoveCard = nullptr;
    decltype(&ScardDoubleSetCardStatus) SetCardStatus = nullptr;
    decltype(&ScardDoubleFailEstablish) FailEstablish = nullptr;
    decltype(&ScardDoubleFailReader) FailReader = nullptr;
    decltype(&ScardDoubleStopService) StopService = nullptr;
    decltype(&ScardDoubleStartService) StartService = nullptr;
    decltype(&ScardDoubleLoseCancels) LoseCancels = nullptr;
    decltype(&ScardDoubleCalls) Calls = nullptr;
    decltype(&ScardDoubleWaitForWaiters) WaitForWaiters = nullptr;
    decltype(&ScardDoubleLastTransmitProtocol) LastTransmitProtocol = nullptr;
    decltype(&ScardDoubleOpenContexts) OpenContexts = nullptr;
    decltype(&ScardDoubleOpenAllocations) OpenAllocations = nullptr;

    // Holds its own reference, so the double outlives UnloadSCard.
    bool Open()
    {
        library = dlopen(DUNVALE_SCARD_DOUBLE, RTLD_NOW);
        if (library == nullptr)
            return false;
        Resolve(Reset, "ScardDoubleReset");
        Resolve(AddReader, "ScardDoubleAddReader");
        Resolve(RemoveReader, "ScardDoubleRemoveReader");
        Resolve(InsertCard, "ScardDoubleInsertCard");
        Resolve(RemoveCard, "ScardDoubleRemoveCard");
        Resolve(SetCardStatus, "ScardDoubleSetCardStatus");
        Resolve(FailEstablish, "ScardDoubleFailEstablish");
        Resolve(FailReader, "ScardDoubleFailReader");
        Resolve(StopService, "ScardDoubleStopService");
        Resolve(StartService, "ScardDoubleStartService");
        Resolve(LoseCancels, "ScardDoubleLoseCancels");
        Resolve(Calls, "ScardDoubleCalls");
        Resolve(WaitForWaiters, "ScardDoubleWaitForWaiters");
        Resolve(LastTransmitProtocol, "ScardDoubleLastTransmitProtocol");
        Resolve(OpenContexts, "ScardDoubleOpenContexts");
        Resolve(OpenAllocations, "ScardDoubleOpenAllocations");
        return OpenAllocations != nullptr && Reset != nullptr;
    }
    ~ScardDouble()
    {
        if (library != nullptr)
            dlclose(library);
    }

  private:
    template <typename Fn> void Resolve(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(dlsym(library, name));
    }
};
#endif

// True once the condition holds; false after the time runs out.
template <typename Condition> bool Eventually(Condition condition, int milliseconds = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs a blocking call in another thread; the test fails instead of hanging.
template <typename T> bool Within(std::future<T>& result, int milliseconds = 5000)
{
    return result.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
}

// A caller blocked in WaitForReaderEvent, in a thread of its own; its result
// is the event index, or NoEvent when the wait failed.
const unsigned long NoEvent = 12345;
inline std::future<unsigned long> StartWaiter(CReaderStateMonitor& monitor)
{
    return std::async(std::launch::async,
                      [&monitor]
                      {
                          unsigned long index = NoEvent;
                          return monitor.WaitForReaderEvent(index) ? index : NoEvent;
                      });
}

// The next reader event of the monitor; a test failure (and a stopped
// monitor, which releases the waiter) instead of a hang.
inline unsigned long NextReaderEvent(CReaderStateMonitor& monitor, int milliseconds = 5000)
{
    auto waiter = StartWaiter(monitor);
    if (!Within(waiter, milliseconds))
    {
        ADD_FAILURE() << "no reader event";
        monitor.Finalize();
    }
    return waiter.get();
}

inline std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}
} // namespace pcsctest
