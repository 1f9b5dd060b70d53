#include "base/serviceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

ServiceNotifier::ServiceNotifier()
{
    uint64_t usec = 0;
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

FrameStall frameStallFrom(const char* setting)
{
    FrameStall stall;
    if (!setting)
        return stall;
    const std::string text(setting);
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos)
        return stall;
    char* end = nullptr;
    const long frame = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + colon || frame <= 0)
        return stall;
    const double seconds = std::strtod(text.c_str() + colon + 1, &end);
    if (*end != '\0' || !(seconds > 0.0) || seconds > 3600.0)
        return stall;
    stall.frame = frame;
    stall.seconds = seconds;
    return stall;
}
