// Helpers shared by the harness's own sources (not included by harness.h):
// deadlines on the steady clock and descriptor chores. Every wait of the
// harness is bounded by a deadline made here.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "timing.h"

namespace harness::internal {

using Clock = std::chrono::steady_clock;

inline Clock::time_point deadlineAfter(Seconds timeout)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Milliseconds left until `deadline` (0 when passed), capped at `cap`.
inline int msLeft(Clock::time_point deadline, int cap = 1 << 30)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left, cap));
}

inline void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline void setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Closes `fd` when open and marks it closed (-1).
inline void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace harness::internal
