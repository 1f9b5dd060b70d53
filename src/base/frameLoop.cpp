#include "base/frameLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <thread>

namespace {

// One counter for the whole process: every wake adds to it, a wait empties it.
int wakeFd()
{
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// Made before main, so that wakeFrameLoop() is safe in a signal handler (it
// then never runs the first-use initialisation).
[[maybe_unused]] const int kWakeFdAtStart = wakeFd();

} // namespace

void wakeFrameLoop()
{
    const int fd = wakeFd();
    if (fd < 0)
        return;
    const uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n; // a full counter already wakes the loop
}

bool waitForWake(std::chrono::steady_clock::time_point deadline, int displayFd)
{
    const int fd = wakeFd();
    pollfd fds[2] = {{fd, POLLIN, 0}, {displayFd, POLLIN, 0}};
    const nfds_t count = displayFd >= 0 ? 2 : 1;
    while (true) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        // Rounded up, so that the loop does not wake just before the deadline.
        const int timeout = left <= left.zero() ? 0 : static_cast<int>(std::min<long long>(ms + 1, 60000));
        const int ready = poll(fds, count, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (fds[0].revents & POLLIN) {
            uint64_t value = 0;
            ssize_t n = read(fd, &value, sizeof(value));
            (void)n;
        }
        return count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
    }
}

FramePacer::FramePacer(double fps, Clock::time_point start) : interval_(Clock::duration::zero()), frameStart_(start)
{
    // Not a number or not above 0: no limit (the comparison is false for NaN).
    if (!(fps > 0.0))
        return;
    // Also keeps the interval within what a duration holds.
    const double seconds = 1.0 / std::max(fps, kSlowestRate);
    interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

FramePacer::Clock::time_point FramePacer::startNext(Clock::time_point now)
{
    frameStart_ = std::max(earliest(), now);
    return frameStart_;
}

void FramePacer::waitForNextFrame()
{
    std::this_thread::sleep_until(startNext(Clock::now()));
}

void FramePacer::startAfterIdle()
{
    const Clock::time_point due = earliest();
    if (Clock::now() < due)
        std::this_thread::sleep_until(due);
    frameStart_ = Clock::now();
}

FramePacer::Clock::time_point FramePacer::idleDeadline(Clock::time_point now, double secondsUntilChange)
{
    const double tick = std::chrono::duration<double>(kIdleTick).count();
    // NaN and infinity compare as "not sooner": the tick.
    if (!(secondsUntilChange < tick))
        return now + std::chrono::duration_cast<Clock::duration>(kIdleTick);
    if (secondsUntilChange <= 0.0)
        return now;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsUntilChange));
}
