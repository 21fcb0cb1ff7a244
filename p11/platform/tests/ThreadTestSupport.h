// Timing rules and helpers shared by the thread and event tests.
#ifndef DUNVALE_THREADTESTSUPPORT_H
#define DUNVALE_THREADTESTSUPPORT_H

#include <chrono>
#include <thread>

// AddressSanitizer leaves the stack poison of frames dropped by a thread
// cancellation in place and then reports the exiting thread's own writes to that
// stack; cancellation is tested in the other builds.
#if defined(__SANITIZE_ADDRESS__)
#define DUNVALE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DUNVALE_ASAN 1
#endif
#endif
#ifdef DUNVALE_ASAN
constexpr bool kCancelUnderAsan = true;
#else
constexpr bool kCancelUnderAsan = false;
#endif

namespace testsupport
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "Should happen" waits are generous so that a loaded machine does not fail them;
// "should not happen" checks are short.
constexpr unsigned long GenerousMs = 10000;
constexpr auto Generous = milliseconds(GenerousMs);
constexpr auto QuietPeriod = milliseconds(80);

// Polls until done() holds; false when it still does not after the generous time.
template <typename Predicate> bool Eventually(Predicate done, bool spin = false)
{
    const auto end = Clock::now() + Generous;
    while (!done())
    {
        if (Clock::now() > end)
            return false;
        if (spin)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}
} // namespace testsupport

#endif
