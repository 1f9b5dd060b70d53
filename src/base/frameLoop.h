// Pacing of the programs' frame loops. The player draws a frame only when
// something on screen changes, and between frames it sleeps until the next
// thing is due or something wakes it; both programs space their frames to at
// most SMILPLAY_MAX_FPS (FramePacer, given Settings::maxFrameRate). Without
// vertical sync (a virtual display, some drivers) a loop would otherwise spin
// as fast as it can.
//
// Wake-ups: wakeFrameLoop() from any thread (a page command arrived, a worker
// finished preparing an item) and input on the window system's connection (a
// key, the window being exposed or resized) end a wait at once.
//
// Threads: wakeFrameLoop may be called from any thread; waitForWake and a
// FramePacer belong to the frame-loop thread.
#pragma once

#include <chrono>

// Ends the frame loop's current (or next) wait at once. Async-signal-safe.
void wakeFrameLoop();

// Waits until `deadline`, a wakeFrameLoop() call (also one made before this
// call and not yet seen) or input on file descriptor `displayFd` (-1: none).
// True when the window system's connection has input.
bool waitForWake(std::chrono::steady_clock::time_point deadline, int displayFd);

// Longest sleep of an idle loop, so that it still does its periodic work
// (for instance telling a service manager that it is alive).
constexpr std::chrono::milliseconds kIdleTick{500};

// Spaces frames to at most a given rate: a frame starts no earlier than one
// interval after the start of the one before. A late frame is not caught up
// on: the frame after it is due one interval after its own start, so a stall
// is never followed by a burst of quick frames.
class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    // The slowest rate taken: a lower one (a typing error such as 0.0001)
    // counts as this, one frame a minute.
    static constexpr double kSlowestRate = 1.0 / 60.0;

    // At most `fps` frames per second, the first frame starting at `start`.
    // `fps` 0 or less, or not a number: no limit.
    explicit FramePacer(double fps, Clock::time_point start = Clock::now());

    // Shortest time from one frame's start to the next one's; zero without a
    // limit.
    Clock::duration interval() const { return interval_; }
    // When the current frame started.
    Clock::time_point frameStart() const { return frameStart_; }
    // The earliest start of the next frame.
    Clock::time_point earliest() const { return frameStart_ + interval_; }

    // The next frame starts now, or at the earliest when that is still to
    // come; returns that start.
    Clock::time_point startNext(Clock::time_point now);
    // startNext(now) and a sleep until that start.
    void waitForNextFrame();
    // After an idle wait, which may have ended early: sleeps until the
    // earliest start if it is still to come, then the next frame starts.
    void startAfterIdle();

    // Until when a loop with nothing to draw may sleep from `now`: the show's
    // next change `secondsUntilChange` ahead (infinity: none is due), at most
    // kIdleTick, never before `now`.
    static Clock::time_point idleDeadline(Clock::time_point now, double secondsUntilChange);

private:
    Clock::duration interval_;
    Clock::time_point frameStart_;
};
