// The frame pass's decisions without a display: a fake show and viewer that
// write down what the pass asks of them, and a fake clock that never waits.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "control/framePass.h"

using std::chrono::milliseconds;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Clock = std::chrono::steady_clock;

namespace {

// Stands for a show with no change ahead. Infinity cannot be turned into a deadline, so the first
// case of the table expects the idle tick in its place.
constexpr double kNothingDue = std::numeric_limits<double>::infinity();
const Clock::time_point kStart{std::chrono::seconds(1000)};
// 50 frames a second: one every 20 ms.
constexpr double kFps = 50.0;
// Written out on its own, so it has to be changed together with kFps: 1000 ms / 50 = 20 ms.
constexpr milliseconds kInterval{20};

// Time moves only through sleepUntil() and advanceTo(). Two readings of now() with neither call in
// between are equal, which lets the tests compare deadlines exactly.
class FakeClock : public PassClock {
public:
    Clock::time_point now() const override { return now_; }
    void sleepUntil(Clock::time_point t) override
    {
        // Noted even when t has already passed, so a test can see the request although the time
        // stays where it is.
        sleeps.push_back(t);
        // The time never runs backwards, as with the steady clock this stands in for.
        if (t > now_)
            now_ = t;
    }
    // Moves the time as sleepUntil() does but leaves no entry in sleeps, so a test can tell the
    // viewer's wait from a sleep of the pass itself.
    void advanceTo(Clock::time_point t)
    {
        if (t > now_)
            now_ = t;
    }

    std::vector<Clock::time_point> sleeps;

private:
    Clock::time_point now_ = kStart;
};

// The show, the viewer and the pass's listener in one, writing every call
// that does something into one log, in order.
class FakeWorld : public ShowState, public FrameTarget, public PassListener {
public:
    // Only a reference to the clock is kept, so the clock must outlive this object.
    explicit FakeWorld(FakeClock& clock) : clock_(clock) {}

    // ShowState
    void update() override { log("update"); }
    // Queries like this one stay out of the log, so the expected strings do not depend on how
    // often the pass asks them.
    unsigned long startCount() const override { return starts; }
    // Reading the flag also clears it: a change is handed out once, and a test that wants another
    // drawn pass has to set it again.
    bool takeChanged() override
    {
        log("take");
        const bool was = changed;
        changed = false;
        return was;
    }
    bool isRunning() const override { return running; }
    float showDuration() const override { return duration; }
    void next() override
    {
        log("next");
        // What the engine does: loads and starts the next presentation.
        running = true;
        // A raised count is how a newly started show is recognised. The page command case raises
        // it in the same way during the events and expects a second update.
        ++starts;
        changed = true;
    }
    bool animating() const override { return animates; }
    double secondsUntilNextChange() const override { return secondsUntilChange; }
    void framePresented() override { log("presented"); }

    // FrameTarget
    bool done() const override { return viewerDone; }
    void firstFrame() override { log("frame"); }
    void advance() override { log("advance"); }
    void eventTraversal() override
    {
        log("events");
        if (duringEvents)
            duringEvents(*this);
    }
    void updateTraversal() override { log("updateTraversal"); }
    void renderingTraversals(bool whole) override { log(whole ? "render whole" : "render"); }
    bool overlayShown() const override { return overlay; }
    bool screenshotWanted() const override { return screenshot; }
    bool waitForInput(Clock::time_point deadline) override
    {
        log("wait");
        waits.push_back(deadline);
        // Input ends the wait at once; else it lasts until its deadline.
        if (inputAtWait)
            return true;
        clock_.advanceTo(deadline);
        return false;
    }

    // PassListener
    void passEnded(bool drew) override { log(drew ? "passEnded:drew" : "passEnded:idle"); }

    // Joins the log with single spaces, as in "update advance". An empty log gives an empty
    // string, which is what the stopped cases expect.
    std::string calls() const
    {
        std::string all;
        for (const std::string& call : log_)
            all += (all.empty() ? "" : " ") + call;
        return all;
    }
    void clearCalls() { log_.clear(); }

    // The defaults describe a show at rest: running, with nothing changed, animated or due. A case
    // therefore sets just what makes it differ.
    bool changed = false;
    bool running = true;
    float duration = 10.0f;
    bool animates = false;
    double secondsUntilChange = kNothingDue;
    unsigned long starts = 1;
    bool viewerDone = false;
    bool overlay = false;
    bool screenshot = false;
    bool inputAtWait = false;
    std::function<void(FakeWorld&)> duringEvents;
    std::vector<Clock::time_point> waits;

private:
    void log(const char* call) { log_.push_back(call); }

    FakeClock& clock_;
    std::vector<std::string> log_;
};

struct Rig {
    // The same world is handed over as show, as viewer and as listener, so the calls of all three
    // roles land in one log and their order can be checked.
    explicit Rig(const FrameStall& stall = {}) : world(clock), pass(world, world, clock, &world, settings(stall), &stop)
    {
    }
    static FramePassSettings settings(const FrameStall& stall)
    {
        FramePassSettings s;
        s.maxFrameRate = kFps;
        s.stall = stall;
        return s;
    }

    // The order of these members matters. They are built from top to bottom, and the world needs
    // the clock while the pass needs all three above it; they are destroyed in reverse.
    FakeClock clock;
    FakeWorld world;
    // The type a signal handler may write to. Here a test sets it directly.
    volatile std::sig_atomic_t stop = 0;
    FramePass pass;
};

// The calls of a later pass up to its decision whether to draw. "take" follows the events, so a
// change made during them is drawn in the same pass. The first pass runs differently, and the page
// command case spells its calls out because a second update falls in the middle.
const char* const kPass = "update advance events updateTraversal take";

struct PassCase {
    const char* name;
    bool inputInFirstWait; // the first pass's wait found window input
    std::function<void(Rig&)> setUp; // before the pass under test (the second)
    PassOutcome outcome;
    std::string calls;
    milliseconds until; // from the pass's start; unused when Stopped
};

// The statistics overlay is drawn over the whole screen: the pass after it
// was switched off redraws the whole screen once, without it.
TEST(FramePass, OverlaySwitchedOffIsRedrawnWhole)
{
    Rig rig;
    rig.pass.step();
    rig.world.overlay = true;
    rig.pass.step();
    rig.world.overlay = false;
    rig.world.clearCalls();
    EXPECT_EQ(rig.pass.step().outcome, PassOutcome::Drew);
    EXPECT_EQ(rig.world.calls(), std::string(kPass) + " render whole presented passEnded:drew wait");
    rig.world.clearCalls();
    EXPECT_EQ(rig.pass.step().outcome, PassOutcome::Slept);
    EXPECT_EQ(rig.world.calls(), std::string(kPass) + " passEnded:idle wait");
}

TEST(FramePass, SecondPassDecisions)
{
    const std::string pass = kPass;
    const PassCase cases[] = {
        {"nothing changed, nothing due: idle until the tick", false, [](Rig&) {}, PassOutcome::Slept,
         pass + " passEnded:idle wait", kIdleTick},
        {"nothing changed: idle until the next switch", false, [](Rig& r) { r.world.secondsUntilChange = 0.2; },
         PassOutcome::Slept, pass + " passEnded:idle wait", milliseconds(200)},
        {"a switch further off than the tick: the tick", false, [](Rig& r) { r.world.secondsUntilChange = 7.0; },
         PassOutcome::Slept, pass + " passEnded:idle wait", kIdleTick},
        {"a switch that is due: drawn, then paced", false, [](Rig& r) { r.world.changed = true; }, PassOutcome::Drew,
         pass + " render presented passEnded:drew wait", kInterval},
        {"page command during the events: update again, then draw", false,
         [](Rig& r) {
             r.world.duringEvents = [](FakeWorld& w) {
                 ++w.starts;
                 w.changed = true;
             };
         },
         PassOutcome::Drew,
         "update advance events update updateTraversal take render presented passEnded:drew wait", kInterval},
        {"events that start no show: one update", false,
         [](Rig& r) { r.world.duringEvents = [](FakeWorld& w) { w.changed = true; }; }, PassOutcome::Drew,
         pass + " render presented passEnded:drew wait", kInterval},
        {"statistics overlay shown: drawn whole", false, [](Rig& r) { r.world.overlay = true; }, PassOutcome::Drew,
         pass + " render whole presented passEnded:drew wait", kInterval},
        {"window input in the last wait (exposure): drawn whole", true, [](Rig&) {}, PassOutcome::Drew,
         pass + " render whole presented passEnded:drew wait", kInterval},
        {"screenshot wanted by the status page: drawn", false, [](Rig& r) { r.world.screenshot = true; },
         PassOutcome::Drew, pass + " render presented passEnded:drew wait", kInterval},
        {"animating without a new picture: not drawn, paced", false, [](Rig& r) { r.world.animates = true; },
         PassOutcome::Slept, pass + " passEnded:idle wait", kInterval},
        {"show ended: drawn, then the next presentation", false,
         [](Rig& r) {
             r.world.changed = true;
             r.world.running = false;
         },
         PassOutcome::Drew, pass + " render presented next passEnded:drew wait", kInterval},
        {"show of no duration: stalled, no next", false,
         [](Rig& r) {
             r.world.running = false;
             r.world.duration = 0.0f;
         },
         PassOutcome::Slept, pass + " passEnded:idle wait", kIdleTick},
        {"Escape during the events: not drawn, short wait", false,
         [](Rig& r) {
             r.world.changed = true;
             r.world.duringEvents = [](FakeWorld& w) { w.viewerDone = true; };
         },
         PassOutcome::Drew, pass + " passEnded:drew wait", kInterval},
        {"stop requested: stopped, nothing done", false, [](Rig& r) { r.stop = 1; }, PassOutcome::Stopped, "",
         milliseconds(0)},
        {"viewer done: stopped, nothing done", false, [](Rig& r) { r.world.viewerDone = true; }, PassOutcome::Stopped,
         "", milliseconds(0)},
    };
    for (const PassCase& c : cases) {
        Rig rig;
        rig.world.inputAtWait = c.inputInFirstWait;
        rig.pass.step();
        rig.world.inputAtWait = false;
        rig.world.clearCalls();
        c.setUp(rig);
        const Clock::time_point passStart = rig.clock.now();

        const PassResult result = rig.pass.step();
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_EQ(rig.world.calls(), c.calls) << c.name;
        if (c.outcome == PassOutcome::Stopped) {
            EXPECT_EQ(rig.pass.passes(), 1) << c.name;
            continue;
        }
        EXPECT_EQ(result.until - passStart, c.until) << c.name;
        // The wait after the pass is the one reported.
        ASSERT_FALSE(rig.world.waits.empty()) << c.name;
        EXPECT_EQ(rig.world.waits.back(), result.until) << c.name;
    }
}

TEST(FramePass, FirstPassRealisesWindowsAndTakesTheChange)
{
    Rig rig;
    rig.world.changed = true; // the loaded show
    PassResult first = rig.pass.step();
    EXPECT_EQ(first.outcome, PassOutcome::Drew);
    // The first pass calls firstFrame() where later ones advance and render, and it takes the
    // change after the frame was presented.
    EXPECT_EQ(rig.world.calls(), "update frame presented take passEnded:drew wait");
    EXPECT_EQ(first.until, kStart + kInterval);

    // The change went with the first frame: the second pass has nothing to draw.
    rig.world.clearCalls();
    EXPECT_EQ(rig.pass.step().outcome, PassOutcome::Slept);
    // The search cannot hit framePresented() by mistake, since that is logged as "presented".
    EXPECT_EQ(rig.world.calls().find("frame"), std::string::npos);
}

// The input ends the viewer's wait without moving the clock, so only a sleep of the pass can bring
// the time up to one interval.
TEST(FramePass, IdleWaitEndedEarlyStillKeepsTheRate)
{
    Rig rig;
    rig.pass.step();
    const Clock::time_point secondStart = rig.clock.now();
    // A key arrives at once during the idle wait.
    rig.world.inputAtWait = true;
    EXPECT_EQ(rig.pass.step().outcome, PassOutcome::Slept);
    // No earlier than one interval after the last frame's start.
    ASSERT_FALSE(rig.clock.sleeps.empty());
    // The wait asked for the longer idle tick, but once input has cut it short the pass sleeps
    // only until 20 ms after its start.
    EXPECT_EQ(rig.clock.sleeps.back(), secondStart + kInterval);
    EXPECT_EQ(rig.clock.now(), secondStart + kInterval);

    // The key is drawn in the next pass, which is paced from its own start.
    rig.world.inputAtWait = false;
    const PassResult third = rig.pass.step();
    EXPECT_EQ(third.outcome, PassOutcome::Drew);
    // The third pass starts 20 ms after secondStart and is paced by another 20 ms, which makes 40
    // ms.
    EXPECT_EQ(third.until, secondStart + 2 * kInterval);
}

TEST(FramePass, TestStallHoldsItsPassOnly)
{
    // Frame 2 is to be held for 3 seconds, as the printed line below confirms.
    Rig rig(FrameStall{2, 3.0});
    CaptureStdout();
    rig.pass.step();
    // Set before each later pass because the pass before has taken the flag; without it the pass
    // would idle and its deadline would be the tick.
    rig.world.changed = true;
    const Clock::time_point secondStart = rig.clock.now();
    const PassResult second = rig.pass.step();
    rig.world.changed = true;
    const PassResult third = rig.pass.step();
    EXPECT_EQ(GetCapturedStdout(), "test stall: frame 2 held for 3 s\n");
    // Held three seconds after its listener; the late frame is not caught
    // up on: the next pass starts at once, the one after it an interval later.
    EXPECT_EQ(second.until, secondStart + std::chrono::seconds(3));
    // With secondStart as 0, the second pass ends at 3 s and the third at 3.02 s. Catching up on
    // the lost time would give an earlier deadline.
    EXPECT_EQ(third.until, secondStart + std::chrono::seconds(3) + kInterval);
    EXPECT_EQ(rig.pass.passes(), 3);
}

} // namespace
