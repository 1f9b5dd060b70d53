// Frame pacing without a display: the spacing of frames (early, late,
// unlimited) and the idle loop's deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/frameLoop.h"

namespace {

using Clock = FramePacer::Clock;
using std::chrono::milliseconds;

TEST(FramePacer, IntervalOfTheRate)
{
    struct Case {
        double fps;
        Clock::duration expected;
    } cases[] = {
        {100.0, milliseconds(10)},
        {60.0, std::chrono::nanoseconds(16666666)},
        {0.0, Clock::duration::zero()},
        {-1.0, Clock::duration::zero()},
        {std::numeric_limits<double>::quiet_NaN(), Clock::duration::zero()},
        // Far too slow: one frame a minute, and no overflow of the duration.
        {1e-30, std::chrono::seconds(60)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FramePacer(c.fps, Clock::time_point()).interval(), c.expected) << "fps " << c.fps;
}

TEST(FramePacer, FramesStartNoEarlierThanOneIntervalApartAndALateOneIsNotCaughtUp)
{
    const Clock::time_point t0 = Clock::now();
    struct Step {
        const char* name;
        int now; // ms after t0 when the frame is done
        int start; // ms after t0 when the next one starts
    };
    const Step limited[] = {
        {"early: waits for the interval", 3, 10},
        {"early again: one interval after the last start", 12, 20},
        {"late: starts at once", 45, 45},
        {"after the late one: one interval after it, no burst", 46, 55},
        {"exactly on time", 65, 65},
    };
    FramePacer pacer(100.0, t0);
    for (const Step& s : limited) {
        EXPECT_EQ(pacer.startNext(t0 + milliseconds(s.now)), t0 + milliseconds(s.start)) << s.name;
        EXPECT_EQ(pacer.frameStart(), t0 + milliseconds(s.start)) << s.name;
        EXPECT_EQ(pacer.earliest(), t0 + milliseconds(s.start + 10)) << s.name;
    }

    FramePacer unlimited(0.0, t0);
    for (int now : {0, 0, 1, 7})
        EXPECT_EQ(unlimited.startNext(t0 + milliseconds(now)), t0 + milliseconds(now)) << "no limit, now " << now;
}

TEST(FramePacer, IdleDeadlineIsTheNextChangeAtMostOneTick)
{
    const Clock::time_point now = Clock::now();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        Clock::duration expected;
    } cases[] = {
        {0.1, milliseconds(100)},
        {0.0, Clock::duration::zero()},
        {-2.0, Clock::duration::zero()}, // overdue: at once
        {0.5, kIdleTick},
        {5.0, kIdleTick},
        {inf, kIdleTick}, // nothing due
        {std::numeric_limits<double>::quiet_NaN(), kIdleTick},
    };
    for (const Case& c : cases) {
        const Clock::duration got = FramePacer::idleDeadline(now, c.seconds) - now;
        // The conversion from seconds may round by a nanosecond.
        EXPECT_LE(std::chrono::abs(got - c.expected), std::chrono::nanoseconds(1)) << "in " << c.seconds << " s";
    }
}

} // namespace
