#include "base/steppedFrames.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <osg/GL>
#include <osgViewer/Viewer>

#include "base/frameLoop.h"
#include "base/wallClock.h"

namespace {

// A planned frame is still drawn for when at least this many seconds remain.
constexpr double kLeastAhead = 0.002;
// An idle loop wakes this much earlier than it needs to draw in time: a
// wake-up that comes late on a busy machine still makes its instant (the
// frame then waits for it, finished).
constexpr double kIdleMargin = 0.04;

// Sleeps until `tick` of osg::Timer: the bulk with the system's sleep, the
// last stretch polling, so that the wake-up is within some microseconds.
void sleepUntilTick(osg::Timer_t tick)
{
    osg::Timer* timer = osg::Timer::instance();
    for (;;) {
        const osg::Timer_t now = timer->tick();
        if (now >= tick)
            return;
        const double left = timer->delta_s(now, tick);
        if (left > 0.0015)
            std::this_thread::sleep_for(std::chrono::duration<double>(left - 0.001));
        else
            std::this_thread::yield();
    }
}

} // namespace

SteppedFrames::SteppedFrames(double fps)
{
    interval_ = 1.0 / (fps > 0.0 ? fps : 60.0);
    // Most of a frame to draw in; the rest keeps the next pass's instant
    // one interval on.
    drawAhead_ = interval_ * 0.85;
}

double SteppedFrames::gridInstant(double unixMs, double intervalMs)
{
    return std::ceil(unixMs / intervalMs - 1e-6) * intervalMs;
}

osg::Timer_t SteppedFrames::beginPass()
{
    const osg::Timer_t now = osg::Timer::instance()->tick();
    osg::Timer* timer = osg::Timer::instance();
    // The planned instant, while there is still time to draw for it (a
    // little, in a pinch) and it is not beyond this pass's usual instant.
    const osg::Timer_t planned = planned_;
    planned_ = 0;
    if (planned > now) {
        const double ahead = timer->delta_s(now, planned);
        if (ahead >= kLeastAhead && ahead <= drawAhead_ + kIdleMargin + interval_) {
            target_ = planned;
            return target_;
        }
    }
    const double wall = unixMsAtTick(now);
    const double instant = gridInstant(wall + drawAhead_ * 1000.0, interval_ * 1000.0);
    target_ = now + static_cast<osg::Timer_t>((instant - wall) / 1000.0 / osg::Timer::instance()->getSecondsPerTick());
    return target_;
}

std::chrono::steady_clock::time_point SteppedFrames::planIdle(double secondsUntilChange)
{
    const auto now = std::chrono::steady_clock::now();
    const auto latest = now + kIdleTick;
    const double tick = std::chrono::duration<double>(kIdleTick).count();
    planned_ = 0;
    if (!(secondsUntilChange < tick + drawAhead_ + kIdleMargin + interval_))
        return latest;
    const osg::Timer_t nowTick = osg::Timer::instance()->tick();
    const double wall = unixMsAtTick(nowTick);
    const double change = wall + std::max(0.0, secondsUntilChange) * 1000.0;
    const double instant = gridInstant(std::max(change, wall + drawAhead_ * 1000.0), interval_ * 1000.0);
    const double wakeIn = (instant - wall) / 1000.0 - drawAhead_ - kIdleMargin;
    if (wakeIn > tick)
        return latest;
    planned_ =
        nowTick + static_cast<osg::Timer_t>((instant - wall) / 1000.0 / osg::Timer::instance()->getSecondsPerTick());
    return now +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(std::max(0.0, wakeIn)));
}

void SteppedFrames::install(osgViewer::Viewer& viewer)
{
    if (!swap_) {
        swap_ = new TimedSwap;
        swap_->frames = this;
    }
    osgViewer::Viewer::Contexts contexts;
    viewer.getContexts(contexts);
    for (osg::GraphicsContext* gc : contexts)
        gc->setSwapCallback(swap_.get());
}

void SteppedFrames::waitForTarget() const
{
    sleepUntilTick(target_);
}

void SteppedFrames::TimedSwap::swapBuffersImplementation(osg::GraphicsContext* gc)
{
    // The picture is complete before the wait, so that the swap itself is
    // quick at the instant.
    glFinish();
    sleepUntilTick(frames->target());
    gc->swapBuffersImplementation();
}
