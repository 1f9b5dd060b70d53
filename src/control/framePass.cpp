#include "control/framePass.h"

#include <thread>

#include "base/output.h"
#include "base/steppedFrames.h"

void SteadyPassClock::sleepUntil(Clock::time_point t)
{
    std::this_thread::sleep_until(t);
}

FramePass::FramePass(ShowState& show, FrameTarget& target, PassClock& clock, PassListener* listener,
                     const FramePassSettings& settings, const volatile std::sig_atomic_t* stop)
    : show_(show),
      target_(target),
      clock_(clock),
      listener_(listener),
      stall_(settings.stall),
      stepped_(settings.stepped),
      stop_(stop),
      pacer_(settings.stepped ? 0.0 : settings.maxFrameRate, clock.now())
{
}

PassResult FramePass::step()
{
    if (target_.done() || (stop_ && *stop_))
        return {};

    if (stepped_)
        show_.updateAt(stepped_->beginPass());
    else
        show_.update();
    bool drew = true;
    if (first_) {
        target_.firstFrame();
        show_.framePresented();
        show_.takeChanged();
        first_ = false;
    } else {
        target_.advance();
        const unsigned long starts = show_.startCount();
        target_.eventTraversal();
        // A page command started another show: its first items, read during
        // the load, go into this very frame.
        if (show_.startCount() != starts) {
            if (stepped_)
                show_.updateAt(stepped_->target());
            else
                show_.update();
        }
        target_.updateTraversal();
        // takeChanged first: it must be taken every pass, or a change would
        // be carried into a later one.
        // The overlay's pass after it was switched off takes it off the
        // whole screen.
        const bool overlay = target_.overlayShown();
        const bool whole = windowInput_ || overlay || overlayDrawn_;
        overlayDrawn_ = overlay;
        drew = show_.takeChanged() || whole || target_.screenshotWanted();
        // Escape during the events: the frame is not drawn, but the pass
        // still counts as a drawn one, so that its wait is a short paced one
        // and the loop ends at once.
        if (drew && !target_.done()) {
            target_.renderingTraversals(whole);
            show_.framePresented();
        }
    }
    if (!show_.isRunning() && show_.showDuration() > 0.0f)
        show_.next();

    // At least every kIdleTick, drawn or not: the watchdog ping.
    if (listener_)
        listener_->passEnded(drew);
    if (++passes_ == stall_.frame) {
        printLine("test stall: frame ", passes_, " held for ", stall_.seconds, " s");
        clock_.sleepUntil(
            clock_.now() +
            std::chrono::duration_cast<PassClock::Clock::duration>(std::chrono::duration<double>(stall_.seconds)));
    }

    PassResult result;
    result.outcome = drew ? PassOutcome::Drew : PassOutcome::Slept;
    // In step, a pass that drew nothing while the show animates still waits
    // for its instant (a drawn one waited in its swap).
    if (stepped_ && !drew && show_.animating())
        stepped_->waitForTarget();
    if (drew || show_.animating()) {
        result.until = pacer_.startNext(clock_.now());
        clock_.sleepUntil(result.until);
        // Only a look at the window's connection: the deadline has passed.
        windowInput_ = target_.waitForInput(result.until);
    } else {
        result.until = stepped_ ? stepped_->planIdle(show_.secondsUntilNextChange())
                                : FramePacer::idleDeadline(clock_.now(), show_.secondsUntilNextChange());
        windowInput_ = target_.waitForInput(result.until);
        // Woken early: still no more passes a second than the limit.
        clock_.sleepUntil(pacer_.earliest());
        pacer_.startNext(clock_.now());
    }
    return result;
}
