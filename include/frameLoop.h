// Pacing of the player's frame loop: a frame is drawn only when something on
// screen changes, and between frames the loop sleeps until the next thing is
// due or something wakes it.
//
// Wake-ups: wakeFrameLoop() from any thread (a page command arrived, a worker
// finished preparing an item) and input on the window system's connection (a
// key, the window being exposed or resized) end a wait at once.
//
// Threads: wakeFrameLoop may be called from any thread; waitForWake is for
// the frame-loop thread.
#pragma once

#include <chrono>

// Ends the frame loop's current (or next) wait at once.
void wakeFrameLoop();

// Waits until `deadline`, a wakeFrameLoop() call (also one made before this
// call and not yet seen) or input on file descriptor `displayFd` (-1: none).
// True when the window system's connection has input.
bool waitForWake(std::chrono::steady_clock::time_point deadline, int displayFd);

// Longest sleep of an idle loop, so that it still does its periodic work
// (for instance telling a service manager that it is alive).
constexpr std::chrono::milliseconds kIdleTick{500};
