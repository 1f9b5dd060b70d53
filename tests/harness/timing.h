// Time in the harness: the unit of every time-out, polling a condition until a
// deadline, and whether this build may check real-time bounds at all.
//
// All of it is usable from any thread; nothing here keeps state.
#pragma once

#include <chrono>
#include <thread>

namespace harness {

// Time-outs and durations of the harness, in seconds of the steady clock.
using Seconds = std::chrono::duration<double>;

// True where real-time bounds (a phase lasting about its second, a switch
// not before its time) mean something: the normal build. The sanitizer build
// runs our programs several times slower, so its tests check order, looping
// and outcome only; SMIL_TEST_NO_TIMING=1 asks the same of the normal build.
bool realTimeChecks();
// True in the sanitizer build (AddressSanitizer or UndefinedBehaviorSanitizer).
bool sanitizersOn();

// Polls `predicate` every 50 ms until it is true or `timeout` passes.
template <typename F> bool eventually(F predicate, Seconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace harness
