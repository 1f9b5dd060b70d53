/*
 * Turns passes of the frame loop into systemd messages: the first reports readiness, later ones
 * ping the watchdog.
 */
#include "base/serviceNotify.h"

#include <systemd/sd-daemon.h>

ServiceNotifier::ServiceNotifier()
{
    uint64_t usec = 0;
    // Zero or a negative error leaves the period 0, which disables pings.
    if (sd_watchdog_enabled(0, &usec) > 0)
        watchdogUsec_ = usec;
}

void ServiceNotifier::framePassed()
{
    const auto now = std::chrono::steady_clock::now();
    if (!ready_) {
        ready_ = true;
        sd_notify(0, "READY=1");
        if (watchdogUsec_ > 0)
            sd_notify(0, "WATCHDOG=1");
        lastPing_ = now;
        return;
    }
    if (watchdogUsec_ > 0 && now - lastPing_ >= std::chrono::microseconds(watchdogUsec_ / 2)) {
        sd_notify(0, "WATCHDOG=1");
        lastPing_ = now;
    }
}
