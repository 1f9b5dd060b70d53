// Frames of screens that play in step. Every frame goes on screen at an
// instant of one wall-clock grid, the multiples of 1/fps since 1970, which
// is the same on every screen whose clock is in step (NTP, PTP): a pass
// picks the next grid instant far enough ahead to draw in time, shows the
// show as it will stand then, finishes drawing and waits for that instant
// before it swaps. Screens then change in the same frame, as nearly as
// their clocks agree, however long each one takes to draw.
//
// Threads: the frame loop's thread (which also swaps: the viewer is
// single-threaded).
#pragma once

#include <chrono>

#include <osg/GraphicsContext>
#include <osg/Timer>

namespace osgViewer {
class Viewer;
}

class SteppedFrames {
public:
    // `fps`: the grid's rate; 0 or less (no limit) gives 60.
    explicit SteppedFrames(double fps);

    // The pass begins: its frame's instant, the first grid instant at least
    // drawAhead() from now, as a tick of osg::Timer.
    osg::Timer_t beginPass();
    osg::Timer_t target() const { return target_; }
    // Seconds between a pass's start and its frame's instant at the least:
    // an idle loop wakes this much before the next change.
    double drawAhead() const { return drawAhead_; }
    double interval() const { return interval_; }

    // The first grid instant at or after `unixMs` (milliseconds since 1970),
    // for a grid of `intervalMs`; a hair's tolerance keeps an instant that
    // is on the grid from moving to the next one through rounding.
    static double gridInstant(double unixMs, double intervalMs);

    // An idle loop whose next change is `secondsUntilChange` away
    // (infinity: none is due): plans the next pass's frame for the grid
    // instant of that change and says when to wake for it, drawAhead() and
    // a margin for a late wake-up before (at the latest after kIdleTick). A pass begun in time for the
    // planned instant takes it even when the wake-up came a little late.
    std::chrono::steady_clock::time_point planIdle(double secondsUntilChange);

    // Makes the viewer's windows swap at the pass's instant.
    void install(osgViewer::Viewer& viewer);
    // A pass that drew nothing waits for its instant all the same, so that
    // an animating show is paced by the grid.
    void waitForTarget() const;

private:
    struct TimedSwap : osg::GraphicsContext::SwapCallback {
        const SteppedFrames* frames = nullptr;
        void swapBuffersImplementation(osg::GraphicsContext* gc) override;
    };

    double interval_ = 1.0 / 60.0; // seconds
    double drawAhead_ = 0.0; // seconds
    osg::Timer_t target_ = 0;
    osg::Timer_t planned_ = 0; // 0: none
    osg::ref_ptr<TimedSwap> swap_;
};
