// The wall settings and the part of the canvas that each screen shows; the
// grid on which screens in step put their frames; the wall clock beside the
// scene graph's timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/steppedFrames.h"
#include "base/videoWall.h"
#include "base/wallClock.h"

using testing::HasSubstr;

namespace {

// The arithmetic that makes several screens act as one is checked here. Text settings are parsed
// into a WallSettings, and wallView turns that and one screen's size into a tile of the canvas.
// SteppedFrames rounds drawing times up to a common grid, and the clock functions convert between
// timer ticks and Unix milliseconds. Settings and view are plain tables, whereas the pass and
// clock tests read running clocks and so need tolerances.
TEST(WallSettings, Table)
{
    // A null pointer means the setting is absent. Walls read columns x rows and tiles read
    // column,row from 0, so "2,0" fits 3X1 but not 2x2, whose columns are 0 and 1. The zeros in
    // refused rows are not compared.
    const struct {
        const char *name, *wall, *tile, *bezel;
        bool ok;
        int columns, rows, column, row, bezelPixels;
        const char* why;
    } cases[] = {
        {"unset", nullptr, nullptr, nullptr, true, 1, 1, 0, 0, 0, ""},
        {"2x2", "2x2", "1,0", nullptr, true, 2, 2, 1, 0, 0, ""},
        {"upper-case X and a bezel", "3X1", "2,0", "24", true, 3, 1, 2, 0, 24, ""},
        {"tile off the wall", "2x2", "2,0", nullptr, false, 0, 0, 0, 0, 0, "SMILPLAY_TILE is not"},
        {"no tile", "2x2", nullptr, nullptr, false, 0, 0, 0, 0, 0, "needs SMILPLAY_TILE"},
        {"tile without wall", nullptr, "0,0", nullptr, false, 0, 0, 0, 0, 0, "need SMILPLAY_WALL"},
        {"zero columns", "0x2", "0,0", nullptr, false, 0, 0, 0, 0, 0, "SMILPLAY_WALL is not"},
        {"too many", "17x1", "0,0", nullptr, false, 0, 0, 0, 0, 0, "SMILPLAY_WALL is not"},
        {"not a size", "big", "0,0", nullptr, false, 0, 0, 0, 0, 0, "SMILPLAY_WALL is not"},
        {"negative tile", "2x2", "-1,0", nullptr, false, 0, 0, 0, 0, 0, "SMILPLAY_TILE"},
        {"bezel not a number", "2x2", "0,0", "wide", false, 0, 0, 0, 0, 0, "SMILPLAY_BEZEL"},
        {"bezel too wide", "2x2", "0,0", "10001", false, 0, 0, 0, 0, 0, "SMILPLAY_BEZEL"},
    };
    for (const auto& c : cases) {
        WallSettings w;
        std::string why;
        // ASSERT ends the whole table here, since the checks below depend on knowing whether the
        // settings were accepted.
        ASSERT_EQ(wallSettingsFrom(c.wall, c.tile, c.bezel, w, why), c.ok) << c.name << ": " << why;
        if (!c.ok) {
            EXPECT_THAT(why, HasSubstr(c.why)) << c.name;
            continue;
        }
        // With no wall set the parse still succeeds, leaving a 1x1 wall with its switch off.
        EXPECT_EQ(w.on, c.wall != nullptr) << c.name;
        EXPECT_EQ(w.columns, c.columns) << c.name;
        EXPECT_EQ(w.rows, c.rows) << c.name;
        EXPECT_EQ(w.column, c.column) << c.name;
        EXPECT_EQ(w.row, c.row) << c.name;
        EXPECT_EQ(w.bezel, c.bezelPixels) << c.name;
    }
}

TEST(WallView, EachScreenShowsItsTileOfTheCanvas)
{
    WallSettings w;
    w.on = true;
    w.columns = 3;
    w.rows = 2;
    w.bezel = 10;
    // Rows count from the top, the overlay's y from the bottom.
    const struct {
        int column, row;
        // A step is one screen plus one bezel: column 2 starts at 2 * (1280 + 10) = 2580, and the
        // upper of the two rows sits at 720 + 10 = 730.
        double left, bottom;
    } tiles[] = {{0, 0, 0, 730}, {2, 0, 2580, 730}, {1, 1, 1290, 0}};
    for (const auto& t : tiles) {
        w.column = t.column;
        w.row = t.row;
        const WallView v = wallView(w, 1280, 720);
        // Bezels count only between screens, so three columns add two of them: 3840 + 20 = 3860.
        EXPECT_EQ(v.canvasWidth, 3u * 1280 + 20);
        EXPECT_EQ(v.canvasHeight, 2u * 720 + 10);
        EXPECT_EQ(v.left, t.left) << t.column << "," << t.row;
        EXPECT_EQ(v.bottom, t.bottom) << t.column << "," << t.row;
        EXPECT_EQ(v.width, 1280);
        EXPECT_EQ(v.height, 720);
    }
    // One screen: the whole display.
    const WallView one = wallView(WallSettings{}, 800, 600);
    EXPECT_EQ(one.canvasWidth, 800u);
    EXPECT_EQ(one.left, 0.0);
    EXPECT_EQ(one.bottom, 0.0);
}

TEST(SteppedFrames, GridInstants)
{
    const double p = 1000.0 / 60.0;
    EXPECT_DOUBLE_EQ(SteppedFrames::gridInstant(0.0, p), 0.0);
    // Instants are rounded up to the next multiple of the period, and one already on the grid
    // stays where it is.
    EXPECT_DOUBLE_EQ(SteppedFrames::gridInstant(1.0, p), p);
    EXPECT_DOUBLE_EQ(SteppedFrames::gridInstant(p, p), p);
    // Large instants (today's), on the grid and just after it.
    const double today = std::ceil(1.8e12 / p) * p;
    // Near 1.8e12 ms, neighbouring doubles are about 0.0002 ms apart. Rounding error in the
    // division must not push a grid instant on by a whole period, yet 0.01 ms past it must.
    EXPECT_DOUBLE_EQ(SteppedFrames::gridInstant(today, p), today);
    EXPECT_DOUBLE_EQ(SteppedFrames::gridInstant(today + 0.01, p), today + p);
}

TEST(SteppedFrames, APassDrawsForAGridInstantAheadAndTakesAPlannedOne)
{
    SteppedFrames frames(50.0);
    const osg::Timer_t target = frames.beginPass();
    // The present tick is read after the pass has begun, so the measured lead is slightly shorter
    // than the one the pass started with.
    const double ahead = osg::Timer::instance()->delta_s(osg::Timer::instance()->tick(), target);
    EXPECT_GT(ahead, 0.0);
    // Rounding up to the grid can add as much as one interval to the draw-ahead time; the last
    // term is 1 ms of slack.
    EXPECT_LE(ahead, frames.drawAhead() + frames.interval() + 0.001);
    const double wall = unixMsAtTick(target);
    // Subtracting the nearest multiple of 20 gives a signed distance, so an instant just below a
    // grid point passes as well as one just above.
    EXPECT_NEAR(wall - 20.0 * std::round(wall / 20.0), 0.0, 0.05) << "on the 20 ms grid";

    // A change 0.1 s ahead: wake before it, and the pass draws for its instant.
    const auto wake = frames.planIdle(0.1);
    const double wakeIn = std::chrono::duration<double>(wake - std::chrono::steady_clock::now()).count();
    // The wake-up comes earlier than the change by about the draw-ahead time, leaving the pass
    // room to draw; 0.06 s is slack.
    EXPECT_GT(wakeIn, 0.1 - frames.drawAhead() - 0.06);
    EXPECT_LT(wakeIn, 0.1 + frames.interval());
    std::this_thread::sleep_until(wake);
    const osg::Timer_t planned = frames.beginPass();
    const double change = unixMsNow();
    // The present is read after beginPass, so this requires the planned instant to be still ahead,
    // not already missed.
    EXPECT_GE(unixMsAtTick(planned), change);
    // Nothing due: the idle tick.
    const auto idle = frames.planIdle(std::numeric_limits<double>::infinity());
    // An infinite wait stands for no change due, and the plan then falls back to waking after half
    // a second.
    EXPECT_NEAR(std::chrono::duration<double>(idle - std::chrono::steady_clock::now()).count(), 0.5, 0.05);
}

TEST(WallClock, TicksAndInstantsAgree)
{
    const double now = static_cast<double>(unixMsNow());
    // The round trip is tried up to a minute either side of the present, and the 250.5 offset
    // checks that fractions of a millisecond survive.
    for (double offset : {-60000.0, -1500.0, 0.0, 250.5, 60000.0})
        EXPECT_NEAR(unixMsAtTick(tickAtUnixMs(now + offset)), now + offset, 0.05) << offset;
}

} // namespace
