// The player's frame pass: one pass of the frame loop, and what it decides.
//
// Each pass updates the show and runs the viewer's event and update
// traversals (page commands, keys, video pictures); it draws only when
// something on screen changed. While something moves, the passes are spaced
// to at most the frame rate limit (FramePacer); when nothing does, the pass
// ends in a wait until the next key of the show, a wake-up (a page command, an
// item that became ready) or the window system's input (a key, the window
// exposed), and at most kIdleTick, so that the watchdog ping still goes out.
//
// The pass sees the show, the viewer and the clock only through the small
// interfaces below: the player gives it adapters over PresentationParser and
// osgViewer::Viewer (player.cpp), the tests give it fakes, so that its
// decisions can be tried without a display.
//
// Threads: a FramePass and everything it is given belong to the frame-loop
// thread; only the stop flag is written elsewhere (by a signal handler).
#pragma once

#include <chrono>
#include <csignal>

#include <osg/Timer>

#include "base/frameLoop.h"
#include "base/settings.h" // FrameStall

class SteppedFrames;

// What the pass asks of the show (PresentationParser).
class ShowState {
public:
    virtual ~ShowState() = default;
    // The show time goes to every region; a show whose duration has passed
    // stops running.
    virtual void update() = 0;
    // The same for the frame shown at `tick` of osg::Timer (screens in step
    // draw ahead of their frame's instant); update() unless overridden.
    virtual void updateAt(osg::Timer_t tick)
    {
        (void)tick;
        update();
    }
    // Shows started so far: a change during the events is a page switch.
    virtual unsigned long startCount() const = 0;
    // True once after anything on screen changed.
    virtual bool takeChanged() = 0;
    virtual bool isRunning() const = 0;
    // Seconds; 0 for a show that cannot play.
    virtual float showDuration() const = 0;
    // Loads and starts the next presentation of the list.
    virtual void next() = 0;
    // True while something changes by itself (a video, a model).
    virtual bool animating() const = 0;
    // Seconds of wall time until the next change is due; infinity for none.
    virtual double secondsUntilNextChange() const = 0;
    // A frame has been drawn and reached the screen: a new show's clock
    // starts with its first one.
    virtual void framePresented() = 0;
};

// What the pass asks of the viewer and its window.
class FrameTarget {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~FrameTarget() = default;
    // The viewer is finished (Escape).
    virtual bool done() const = 0;
    // The first pass: one whole frame, which realises the windows.
    virtual void firstFrame() = 0;
    // Every later pass, in this order: advance, events, update, and the
    // rendering traversals only when the pass draws.
    virtual void advance() = 0;
    virtual void eventTraversal() = 0;
    virtual void updateTraversal() = 0;
    // `whole`: the frame must redraw the whole window (it was exposed, or
    // the statistics overlay is on); otherwise the target may redraw only
    // what changed.
    virtual void renderingTraversals(bool whole) = 0;
    // The statistics overlay is on (it changes every frame).
    virtual bool overlayShown() const = 0;
    // A status page request waits for a screenshot.
    virtual bool screenshotWanted() const = 0;
    // Waits until `deadline` (one in the past: only a look), a wake-up
    // (wakeFrameLoop) or input on the window's connection; true when window
    // input waits, also input already read from the connection.
    virtual bool waitForInput(Clock::time_point deadline) = 0;
};

// The pass's clock, so that tests can run it without waiting.
class PassClock {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~PassClock() = default;
    virtual Clock::time_point now() const = 0;
    // Returns at once for a time already past.
    virtual void sleepUntil(Clock::time_point t) = 0;
};

// The steady clock and a real sleep.
class SteadyPassClock : public PassClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    void sleepUntil(Clock::time_point t) override;
};

// Told of the end of every pass, drawn or not, before its wait: the watchdog
// ping and the status page's snapshot.
class PassListener {
public:
    virtual ~PassListener() = default;
    // `drew`: the pass drew a frame.
    virtual void passEnded(bool drew) = 0;
};

enum class PassOutcome {
    Drew, // a frame was drawn; `until` is the start of the next pass (paced)
    Slept, // nothing was drawn; `until` is the end of the wait that followed
    Stopped, // the viewer is done or a stop was asked for: nothing was done
};

struct PassResult {
    PassOutcome outcome = PassOutcome::Stopped;
    // The deadline of the wait that ended the pass (the wait may have ended
    // earlier, on a wake-up or window input). Unset when Stopped.
    PassClock::Clock::time_point until;
};

struct FramePassSettings {
    // Frames per second at most (SMILPLAY_MAX_FPS); 0 no limit.
    double maxFrameRate = 60.0;
    // The test stall (SMILPLAY_TEST_STALL).
    FrameStall stall;
    // A screen in step (steppedFrames.h), not owned; null for none. Its
    // passes draw for the grid's instants, which pace them instead of the
    // frame rate limit, and an idle pass waits for the grid instant of the
    // show's next change.
    SteppedFrames* stepped = nullptr;
};

class FramePass {
public:
    // None of the references is owned; all must outlive the pass. `listener`
    // may be null. `stop`, when not null, is a flag that a signal handler sets
    // (SIGTERM, SIGINT): the pass after it returns Stopped.
    FramePass(ShowState& show, FrameTarget& target, PassClock& clock, PassListener* listener,
              const FramePassSettings& settings, const volatile std::sig_atomic_t* stop = nullptr);

    // One pass, its wait included:
    // 1. Stopped, doing nothing, when the viewer is done or a stop was asked.
    // 2. The show's update.
    // 3. The first pass draws a whole frame (the windows are realised),
    //    tells the show it was presented and takes the show's change. Every
    //    later one advances, runs the events
    //    (a show started during them, by a page command or 'w', is updated at
    //    once, so that its first items go into this very frame), then the
    //    update traversal, and draws when the show changed, window input came
    //    in the last wait, the statistics overlay is on or a screenshot is
    //    wanted (and the viewer was not finished by the events), whole
    //    after window input, with the overlay and in the pass after the
    //    overlay was on; a drawn frame is reported to the show
    //    (framePresented).
    // 4. A show that has ended (not running, duration above 0) goes on with
    //    the next presentation.
    // 5. The listener, and the test stall when this is its pass.
    // 6. The wait: after a drawn pass, or while the show animates, until the
    //    paced start of the next frame; otherwise until the show's next change
    //    and at most kIdleTick (FramePacer::idleDeadline), then no earlier than
    //    the paced start.
    PassResult step();

    // Passes so far (the first is 1).
    long passes() const { return passes_; }

private:
    ShowState& show_;
    FrameTarget& target_;
    PassClock& clock_;
    PassListener* listener_;
    FrameStall stall_;
    SteppedFrames* stepped_;
    const volatile std::sig_atomic_t* stop_;
    FramePacer pacer_;
    long passes_ = 0;
    bool first_ = true;
    bool windowInput_ = false; // found by the last wait
    bool overlayDrawn_ = false; // the statistics overlay was on in the last pass
};
