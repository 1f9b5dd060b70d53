#include "base/steppedFrames.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <osg/GL>
#include <osgViewer/Viewer>

#include "base/wallClock.h"

namespace {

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
    const double wall = unixMsAtTick(now);
    const double instant = gridInstant(wall + drawAhead_ * 1000.0, interval_ * 1000.0);
    target_ = now + static_cast<osg::Timer_t>((instant - wall) / 1000.0 / osg::Timer::instance()->getSecondsPerTick());
    return target_;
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
