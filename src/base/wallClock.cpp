#include "base/wallClock.h"

#include <chrono>

int64_t unixMsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// Both clocks read back to back: the wall-clock time in milliseconds (with
// fractions) and the tick.
void readBoth(double& wallMs, osg::Timer_t& tick)
{
    const auto before = std::chrono::system_clock::now();
    tick = osg::Timer::instance()->tick();
    const auto after = std::chrono::system_clock::now();
    const auto mid = before + (after - before) / 2;
    wallMs = std::chrono::duration<double, std::milli>(mid.time_since_epoch()).count();
}

} // namespace

osg::Timer_t tickAtUnixMs(double unixMs)
{
    double wallMs = 0.0;
    osg::Timer_t tick = 0;
    readBoth(wallMs, tick);
    const double ticks = (unixMs - wallMs) / 1000.0 / osg::Timer::instance()->getSecondsPerTick();
    const double at = static_cast<double>(tick) + ticks;
    return at <= 1.0 ? 1 : static_cast<osg::Timer_t>(at);
}

double unixMsAtTick(osg::Timer_t at)
{
    double wallMs = 0.0;
    osg::Timer_t tick = 0;
    readBoth(wallMs, tick);
    // Signed: the tick may lie before the reading.
    return wallMs +
        (static_cast<double>(at) - static_cast<double>(tick)) * osg::Timer::instance()->getSecondsPerTick() * 1000.0;
}
