// The player as a systemd service (Type=notify): it reports "READY=1" once
// its first frame is drawn and sends "WATCHDOG=1" from the frame loop, so
// that a loop that stops (a hung driver, a stuck read) is killed and
// restarted by systemd within the unit's WatchdogSec. Without systemd
// (NOTIFY_SOCKET unset) nothing is sent.
// Threads: the frame loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET and WATCHDOG_USEC (WATCHDOG_PID, when set, must
    // name this process) as systemd sets them.
    ServiceNotifier();

    // Called after every pass of the frame loop: the first call sends
    // READY=1, every call a watchdog ping when half the watchdog period has
    // passed since the last one.
    void framePassed();

    bool watchdogEnabled() const { return watchdogUsec_ > 0; }

private:
    uint64_t watchdogUsec_ = 0;
    bool ready_ = false;
    std::chrono::steady_clock::time_point lastPing_;
};
