// The wall clock (the system clock, kept in step across machines by NTP or
// PTP) beside the scene graph's monotonic timer, on which show times run.
// Screens that play in step agree on wall-clock instants; each turns such an
// instant into a tick of its own timer when it starts a show.
//
// Any thread.
#pragma once

#include <cstdint>

#include <osg/Timer>

// Milliseconds since 1970-01-01 UTC, now.
int64_t unixMsNow();
// The tick of osg::Timer::instance() at wall-clock instant `unixMs` (in the
// past or the future), as the two clocks stand now.
osg::Timer_t tickAtUnixMs(double unixMs);
// The wall-clock instant of `tick`, in milliseconds since 1970 (fractions
// kept: switch instants are compared to the millisecond).
double unixMsAtTick(osg::Timer_t tick);
