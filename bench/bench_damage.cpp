// What redrawing only what changed saves, on a 1920 x 1080 virtual display
// (Xvfb, Mesa's llvmpipe), the player run with OSG_MULTI_SAMPLES=0:
//
//  - a 25 fps 1080p H.264 video (made with ffmpeg here) in a ninth of the
//    screen beside a still full-screen picture, redrawing only what changed
//    and (SMILPLAY_PARTIAL_REDRAW=0) the whole screen every frame; the same
//    video full screen;
//  - a picture fading in a quarter of the screen over a still picture, both
//    ways; a full-screen fade;
//  - the peer: mpv (--vo=gpu and --vo=x11) playing the same small video in a
//    window of a ninth of the screen on the same display.
//
// For each: processor time per second of wall time (utime + stime from
// /proc) over kMeasureSeconds after kWarmSeconds, and for the player the
// frame intervals from its swap log (SMILPLAY_TEST_SWAP_LOG): the median,
// the longest and the number over 50 and over 60 ms. At the default limit of
// 60 frames a second the loop looks for a new video picture every 16.7 ms,
// so 25 pictures a second go out 33 or 50 ms apart (as on any 60 Hz screen);
// the 50 ms ones jitter across 50. The small video is also run with
// SMILPLAY_MAX_FPS=100. Contenders take turns within a round, the order
// turning from round to round; the summary gives the median of the rounds
// and the median of the per-round ratios to the whole-screen redraw.
//
// Run: bench_damage (BENCH_DAMAGE_ROUNDS, default 3, sets the rounds).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "playerBench.h"

using namespace bench;

namespace {

constexpr int kWarmSeconds = 4;
constexpr int kMeasureSeconds = 10;

struct Figures {
    double cores = 0.0;
    double medianFrameMs = -1.0; // -1: no swap log (a peer)
    double longestFrameMs = -1.0;
    int gapsOver50ms = -1;
    int gapsOver60ms = -1;
    int frames = -1;
};

struct Contender {
    std::string label;
    // Starts the program on the fixture's display; the swap log path is
    // empty for a peer.
    std::function<std::unique_ptr<Process>(Fixture&, const std::string& swapLog)> start;
    bool swapLogged = true;
    std::vector<Figures> rounds;
};

double wallMicros()
{
    return std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The frame intervals of the swaps between `from` and `to` (wall-clock
// microseconds), the first one's interval with the swap before it included.
void frameFigures(const std::string& swapLog, double from, double to, Figures& f)
{
    std::ifstream in(swapLog);
    std::vector<double> swaps;
    double t = 0;
    std::string rest;
    while (in >> t) {
        std::getline(in, rest);
        swaps.push_back(t);
    }
    std::vector<double> intervals;
    for (size_t i = 1; i < swaps.size(); ++i)
        if (swaps[i] >= from && swaps[i] <= to)
            intervals.push_back((swaps[i] - swaps[i - 1]) / 1000.0);
    f.frames = static_cast<int>(intervals.size());
    auto over = [&](double limit) {
        return static_cast<int>(
            std::count_if(intervals.begin(), intervals.end(), [limit](double ms) { return ms > limit; }));
    };
    f.gapsOver50ms = over(50.0);
    f.gapsOver60ms = over(60.0);
    f.medianFrameMs = bench::median(intervals);
    f.longestFrameMs = intervals.empty() ? 0.0 : *std::max_element(intervals.begin(), intervals.end());
}

Figures measure(Fixture& fixture, Contender& c, int round)
{
    const std::string swapLog = fixture.dir.path() + "/swaps-" + std::to_string(round) + ".log";
    std::remove(swapLog.c_str());
    std::unique_ptr<Process> process = c.start(fixture, swapLog);
    std::this_thread::sleep_for(std::chrono::seconds(kWarmSeconds));
    Figures f;
    const double c0 = cpuSeconds(process->pid());
    const double from = wallMicros();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
    f.cores = (cpuSeconds(process->pid()) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
    const double to = wallMicros();
    process->terminate();
    if (c.swapLogged)
        frameFigures(swapLog, from, to, f);
    return f;
}

std::string picture(const std::string& region, const std::string& src)
{
    return "<img region='" + region + "' src='" + src + "' dur='600'>" + kOpaque + "</img>";
}

void BM_RedrawWhatChanged(benchmark::State& state)
{
    Fixture fixture;
    if (!fixture.started(state))
        return;
    const std::string dir = fixture.dir.path();
    writePicture(dir + "/back.jpg", kColours[0][1]);
    writePicture(dir + "/front.jpg", kColours[0][0]);
    {
        ProcessOptions o;
        o.args = {"-v",      "error",   "-nostdin", "-f",   "lavfi",    "-i",
                  "testsrc2=size=1920x1080:rate=25:duration=20", "-c:v", "libx264", "-preset", "veryfast",
                  "-pix_fmt", "yuv420p", "-y",       dir + "/clip.mp4"};
        RunResult r = run("/usr/bin/ffmpeg", o, Seconds(240));
        if (!r.status || *r.status != 0) {
            state.SkipWithError("ffmpeg could not make the clip");
            return;
        }
    }
    const std::string back = "<regionImage id='b' left='0' top='0' width='100' height='100' fit='fill' z='0'/>";
    const std::string ninth = "<regionImage id='v' left='33' top='33' width='33' height='33' fit='fill' z='1'/>";
    const std::string quarter = "<regionImage id='f' left='25' top='25' width='50' height='50' fit='fill' z='1'/>";
    const std::string fade = "<animate attributeName='alpha' from='0' to='1' dur='600'/>";
    fixture.dir.write("small.smil", smil(back + ninth, "<par>" + picture("b", "back.jpg") + picture("v", "clip.mp4") + "</par>"));
    fixture.dir.write("full.smil", smil(back, picture("b", "clip.mp4")));
    fixture.dir.write("fade.smil", smil(back + quarter, "<par>" + picture("b", "back.jpg") +
                                                           "<img region='f' src='front.jpg' dur='600'>" + fade +
                                                           "</img></par>"));
    fixture.dir.write("fadeFull.smil",
                      smil(back, "<img region='b' src='front.jpg' dur='600'>" + fade + "</img>"));

    auto player = [](const std::string& document, bool partial, const char* maxFps = "60") {
        return [document, partial, maxFps](Fixture& f, const std::string& swapLog) {
            ProcessOptions o = f.options({"--file", document}, freeTcpPort());
            o.env["OSG_MULTI_SAMPLES"] = "0";
            o.env["SMILPLAY_MAX_FPS"] = maxFps;
            o.env["SMILPLAY_PARTIAL_REDRAW"] = partial ? "1" : "0";
            o.env["SMILPLAY_TEST_SWAP_LOG"] = swapLog;
            auto p = std::make_unique<Process>(binary("smilplay"), o);
            p->waitForOutput("Starting region flow:", Seconds(60));
            return p;
        };
    };
    // The small window of the screen's middle ninth, as the player's region.
    auto mpv = [](const std::string& vo) {
        return [vo](Fixture& f, const std::string&) {
            // mpv refuses a software renderer for --vo=gpu unless told.
            ProcessOptions o = f.options({"--no-config", "--vo=" + vo, "--gpu-sw=yes", "--hwdec=no", "--no-audio", "--loop=inf",
                                          "--no-border", "--no-osc", "--osd-level=0", "--no-input-default-bindings",
                                          "--geometry=640x360+634+356", "--no-keepaspect-window", "clip.mp4"},
                                         freeTcpPort());
            return std::make_unique<Process>("/usr/bin/mpv", o);
        };
    };
    std::vector<Contender> contenders = {
        {"video in a ninth, only what changed", player("small.smil", true), true, {}},
        {"video in a ninth, whole screen", player("small.smil", false), true, {}},
        {"video in a ninth, only what changed, 100 fps", player("small.smil", true, "100"), true, {}},
        {"video full screen", player("full.smil", true), true, {}},
        {"fade in a quarter, only what changed", player("fade.smil", true), true, {}},
        {"fade in a quarter, whole screen", player("fade.smil", false), true, {}},
        {"fade full screen", player("fadeFull.smil", true), true, {}},
        {"mpv --vo=gpu, video in a ninth-screen window", mpv("gpu"), false, {}},
        {"mpv --vo=x11, video in a ninth-screen window", mpv("x11"), false, {}},
    };
    const char* roundsSetting = std::getenv("BENCH_DAMAGE_ROUNDS");
    const int rounds = roundsSetting ? std::max(1, std::atoi(roundsSetting)) : 3;
    for (auto _ : state)
        for (int round = 0; round < rounds; ++round)
            for (size_t k = 0; k < contenders.size(); ++k) {
                Contender& c = contenders[(k + size_t(round)) % contenders.size()];
                c.rounds.push_back(measure(fixture, c, round));
            }

    printf("\n1920x1080 Xvfb, OSG_MULTI_SAMPLES=0, %d interleaved rounds of %d s (after %d s):\n", rounds,
           kMeasureSeconds, kWarmSeconds);
    printf("  %-48s %6s %9s %8s %6s %6s %7s  %s\n", "", "cores", "median", "longest", ">50ms", ">60ms", "frames",
           "cores / whole-screen redraw's");
    auto ratioTo = [&](const Contender& c, const Contender& base) {
        std::vector<double> r;
        for (size_t i = 0; i < c.rounds.size() && i < base.rounds.size(); ++i)
            r.push_back(c.rounds[i].cores / base.rounds[i].cores);
        return bench::median(r);
    };
    for (const Contender& c : contenders) {
        std::vector<double> cores, frame, longest, gaps50, gaps60, frames;
        for (const Figures& f : c.rounds) {
            cores.push_back(f.cores);
            frame.push_back(f.medianFrameMs);
            longest.push_back(f.longestFrameMs);
            gaps50.push_back(f.gapsOver50ms);
            gaps60.push_back(f.gapsOver60ms);
            frames.push_back(f.frames);
        }
        printf("  %-48s %6.2f", c.label.c_str(), bench::median(cores));
        if (c.swapLogged)
            printf(" %6.1f ms %5.1f ms %6.0f %6.0f %7.0f", bench::median(frame), bench::median(longest),
                   bench::median(gaps50), bench::median(gaps60), bench::median(frames));
        else
            printf(" %9s %8s %6s %6s %7s", "-", "-", "-", "-", "-");
        const bool video = c.label.find("video") != std::string::npos || c.label.find("mpv") != std::string::npos;
        const Contender& base = video ? contenders[1] : contenders[5];
        if (&c != &base && c.label.find("full screen") == std::string::npos)
            printf("  %.2f", ratioTo(c, base));
        printf("\n");
        std::string key = c.label;
        std::replace_if(key.begin(), key.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        state.counters[key + "_cores"] = bench::median(cores);
    }
}
BENCHMARK(BM_RedrawWhatChanged)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
