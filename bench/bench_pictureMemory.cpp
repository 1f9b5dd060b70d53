// What pictures cost the real player on a 1920 x 1080 virtual display, the
// player run with OSG_MULTI_SAMPLES=0:
//  - BM_SwitchingPicturesMemory/MB: resident memory of 20 regions switching
//    between 1080p pictures every 0.5 s, after 20, 200 and 600 switches, with
//    SMILPLAY_PICTURE_CACHE_MB=MB;
//  - BM_OnePictureManyRegions: resident memory of 1 and of 100 regions
//    showing one 1080p picture (a 10 x 10 grid, and the whole screen);
//  - BM_FourSwitchesInOneFrame/FPS: four quarters switching 1080p pictures
//    in the same frame beside a rotating picture (so every frame is drawn):
//    the switch frame against the median frame, from the swap times
//    (SMILPLAY_TEST_SWAP_LOG), at SMILPLAY_MAX_FPS=FPS (0: uncapped);
//  - BM_LongestFrameNearSwitches/FPS: the longest frame of each 2 s of a show
//    that switches a 960 x 1080 picture every 2 s beside a rotating region,
//    against the same show with one picture all along, interleaved rounds,
//    median of the per-round ratios;
//  - BM_StillPictureAgainstFeh: resident memory of one 1080p picture shown
//    full screen, the player against feh, interleaved rounds.
// SMIL_BENCH_PLAYER names another smilplay to measure (an older build, for
// a before-and-after in one run). Each runs once (Iterations(1)); the figures
// are its counters.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "playerBench.h"

using namespace bench;

namespace {

std::string player()
{
    const char* other = std::getenv("SMIL_BENCH_PLAYER");
    return other && *other ? other : binary("smilplay");
}

ProcessOptions playerOptions(Fixture& f, const std::string& file)
{
    ProcessOptions o = f.options({"--file", file}, freeTcpPort());
    o.env["OSG_MULTI_SAMPLES"] = "0";
    return o;
}

struct Swap {
    double wall; // seconds
    double show; // show seconds
};

std::vector<Swap> readSwaps(const std::string& path)
{
    std::vector<Swap> swaps;
    std::ifstream in(path);
    long long us = 0;
    int presentation = 0;
    double show = 0.0;
    while (in >> us >> presentation >> show)
        swaps.push_back({us / 1e6, show});
    return swaps;
}

// A region turning all the time: every frame is drawn.
const std::string kTurning =
    "<regionImage id='spin' left='80' top='5' width='15' height='15' fit='fill'/>";
std::string turning(double seconds)
{
    return "<img region='spin' src='spin.jpg' dur='" + std::to_string(seconds) + "'>" + kOpaque +
        "<animate attributeName='rotation' from='0' to='" + std::to_string(seconds * 90) + "' dur='" +
        std::to_string(seconds) + "'/></img>";
}

void BM_SwitchingPicturesMemory(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    for (int i = 0; i < 40; ++i)
        writePicture(dir + "/m" + std::to_string(i) + ".jpg", {i * 6, 255 - i * 6, (i * 37) % 256});
    std::string layout, body = "<par>";
    for (int r = 0; r < 20; ++r) {
        const std::string id = "r" + std::to_string(r);
        layout += "<regionImage id='" + id + "' left='" + std::to_string((r % 5) * 20) + "' top='" +
            std::to_string((r / 5) * 25) + "' width='20' height='25' fit='fill'/>";
        body += "<seq>";
        for (int i = 0; i < 10; ++i)
            body += "<img region='" + id + "' src='m" + std::to_string((r + i * 7) % 40) + ".jpg' dur='0.5'>" +
                kOpaque + "</img>";
        body += "</seq>";
    }
    f.dir.write("mem.smil", smil(layout, body + "</par>"));
    ProcessOptions o = playerOptions(f, "mem.smil");
    o.env["SMILPLAY_PICTURE_CACHE_MB"] = std::to_string(state.range(0));
    state.SetLabel("picture cache " + std::to_string(state.range(0)) + " MB");
    Process p(player(), o);
    p.waitForOutput("Starting region flow:", Seconds(60));
    const auto t0 = Clock::now();
    long after20 = 0, after200 = 0, after600 = 0, peak = 0;
    for (auto _ : state) {
        while (Clock::now() - t0 < std::chrono::milliseconds(14900)) {
            const long kb = residentKb(p.pid());
            peak = std::max(peak, kb);
            if (after20 == 0 && Clock::now() - t0 > std::chrono::milliseconds(700))
                after20 = kb;
            if (after200 == 0 && Clock::now() - t0 > std::chrono::milliseconds(4900))
                after200 = kb;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        after600 = residentKb(p.pid());
    }
    state.counters["rss_after_20_switches_MB"] = after20 / 1024.0;
    state.counters["rss_after_200_switches_MB"] = after200 / 1024.0;
    state.counters["rss_after_600_switches_MB"] = after600 / 1024.0;
    state.counters["rss_peak_MB"] = peak / 1024.0;
    p.terminate();
}
BENCHMARK(BM_SwitchingPicturesMemory)->Arg(128)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OnePictureManyRegions(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    writePicture(f.dir.path() + "/one.jpg", kColours[0][0]);
    // The resident memory once the pictures are on screen and settled.
    const auto held = [&](int regions) {
        std::string layout, body = "<par>";
        const int side = regions == 1 ? 1 : 10;
        for (int r = 0; r < regions; ++r) {
            const std::string id = "r" + std::to_string(r);
            layout += "<regionImage id='" + id + "' left='" + std::to_string((r % side) * (100 / side)) +
                "' top='" + std::to_string((r / side) * (100 / side)) + "' width='" + std::to_string(100 / side) +
                "' height='" + std::to_string(100 / side) + "' fit='fill'/>";
            body += "<img region='" + id + "' src='one.jpg' dur='600'>" + std::string(kOpaque) + "</img>";
        }
        f.dir.write("many.smil", smil(layout, body + "</par>"));
        Process p(player(), playerOptions(f, "many.smil"));
        p.waitForOutput("Starting region flow:", Seconds(60));
        ScreenProbe screen(f.display.name());
        secondsUntil(Clock::now(), [&] { return screen.anythingDrawn(); });
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const long kb = residentKb(p.pid());
        p.terminate();
        p.wait(Seconds(10));
        return kb / 1024.0;
    };
    for (auto _ : state) {
        state.counters["rss_1_region_MB"] = held(1);
        state.counters["rss_100_regions_MB"] = held(100);
    }
}
BENCHMARK(BM_OnePictureManyRegions)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FourSwitchesInOneFrame(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    // 40 pictures, none shown twice: every switch shows a picture read and
    // uploaded ahead, none found in the picture cache.
    for (int k = 0; k < 10; ++k)
        for (int i = 0; i < 4; ++i)
            writePicture(dir + "/p" + std::to_string(k) + std::to_string(i) + ".jpg",
                         {kColours[k % 2][i].r, kColours[k % 2][i].g, (kColours[k % 2][i].b + 7 * k) % 256});
    writePicture(dir + "/spin.jpg", kColours[1][2]);
    // Quarters switching every 2 s, 10 times, at the same moments.
    std::string layout = kTurning, body = "<par>" + turning(40);
    for (int i = 0; i < 4; ++i) {
        const std::string id = "q" + std::to_string(i);
        layout += "<regionImage id='" + id + "' left='" + std::to_string((i % 2) * 50) + "' top='" +
            std::to_string((i / 2) * 50) + "' width='50' height='50' fit='fill'/>";
        body += "<seq>";
        for (int k = 0; k < 10; ++k)
            body += "<img region='" + id + "' src='p" + std::to_string(k) + std::to_string(i) + ".jpg' dur='2'>" +
                kOpaque + "</img>";
        body += "</seq>";
    }
    f.dir.write("four.smil", smil(layout, body + "</par>"));
    ProcessOptions o = playerOptions(f, "four.smil");
    o.env["SMILPLAY_TEST_SWAP_LOG"] = dir + "/swaps";
    o.env["SMILPLAY_MAX_FPS"] = std::to_string(state.range(0));
    state.SetLabel(state.range(0) ? "at most " + std::to_string(state.range(0)) + " fps" : "uncapped");
    std::vector<double> ratios;
    for (auto _ : state) {
        Process p(player(), o);
        p.waitForOutput("Starting region flow:", Seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(21));
        p.terminate();
        p.wait(Seconds(10));
        const std::vector<Swap> swaps = readSwaps(dir + "/swaps");
        std::vector<double> frames;
        for (size_t i = 1; i < swaps.size(); ++i)
            frames.push_back(swaps[i].wall - swaps[i - 1].wall);
        const double typical = median(frames);
        // The first frame drawn past each switch (2, 4, ... 18 s).
        for (int k = 1; k < 10; ++k)
            for (size_t i = 1; i < swaps.size(); ++i)
                if (swaps[i].show > 2.0 * k) {
                    ratios.push_back((swaps[i].wall - swaps[i - 1].wall) / typical);
                    break;
                }
        state.counters["median_frame_ms"] = 1000.0 * typical;
        state.counters["frames"] = static_cast<double>(frames.size());
    }
    state.counters["switch_over_median"] = median(ratios);
    if (!ratios.empty()) {
        state.counters["switch_over_median_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["switch_over_median_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
}
BENCHMARK(BM_FourSwitchesInOneFrame)->Arg(60)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LongestFrameNearSwitches(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    // 12 pictures, none shown twice (none found in the picture cache).
    for (int k = 0; k < 12; ++k)
        writePicture(dir + "/s" + std::to_string(k) + ".jpg", {kColours[0][k % 4].r, (40 + 17 * k) % 256, 90});
    writePicture(dir + "/spin.jpg", kColours[1][2]);
    const std::string layout = kTurning + "<regionImage id='pic' left='0' top='0' width='50' height='100' fit='fill'/>";
    std::string switching = "<par>" + turning(40) + "<seq>", still = "<par>" + turning(40);
    for (int k = 0; k < 12; ++k)
        switching += "<img region='pic' src='s" + std::to_string(k) + ".jpg' dur='2'>" + kOpaque + "</img>";
    switching += "</seq></par>";
    still += "<img region='pic' src='s0.jpg' dur='24'>" + std::string(kOpaque) + "</img></par>";
    f.dir.write("switching.smil", smil(layout, switching));
    f.dir.write("still.smil", smil(layout, still));

    // The median over 2 s windows (from 3 s to 21 s of show time) of the
    // longest frame in each.
    const auto longest = [&](const std::string& file, int round) {
        ProcessOptions o = playerOptions(f, file);
        const std::string log = dir + "/swaps-" + file + std::to_string(round);
        o.env["SMILPLAY_TEST_SWAP_LOG"] = log;
        o.env["SMILPLAY_MAX_FPS"] = std::to_string(state.range(0));
        Process p(player(), o);
        p.waitForOutput("Starting region flow:", Seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(22));
        p.terminate();
        p.wait(Seconds(10));
        const std::vector<Swap> swaps = readSwaps(log);
        std::map<int, double> windows;
        for (size_t i = 1; i < swaps.size(); ++i) {
            // Windows centred on the switches (at 2 s, 4 s, ...).
            const int w = static_cast<int>((swaps[i].show + 1.0) / 2.0);
            if (swaps[i].show < 3.0 || swaps[i].show > 21.0)
                continue;
            windows[w] = std::max(windows[w], swaps[i].wall - swaps[i - 1].wall);
        }
        std::vector<double> v;
        for (auto& [w, s] : windows)
            v.push_back(s);
        return median(v);
    };
    state.SetLabel(state.range(0) ? "at most " + std::to_string(state.range(0)) + " fps" : "uncapped");
    std::vector<double> ratios, withSwitches, without;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const double a = longest("switching.smil", round);
            const double b = longest("still.smil", round);
            withSwitches.push_back(a);
            without.push_back(b);
            if (b > 0)
                ratios.push_back(a / b);
        }
    }
    state.counters["longest_with_switches_ms"] = 1000.0 * median(withSwitches);
    state.counters["longest_without_ms"] = 1000.0 * median(without);
    state.counters["ratio"] = median(ratios);
    if (!ratios.empty()) {
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
}
BENCHMARK(BM_LongestFrameNearSwitches)->Arg(60)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StillPictureAgainstFeh(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    writePicture(dir + "/still.jpg", kColours[0][1]);
    f.dir.write("still.smil", smil("<regionImage id='r' left='0' top='0' width='100' height='100' fit='fill'/>",
                                   "<img region='r' src='still.jpg' dur='600'>" + std::string(kOpaque) + "</img>"));
    const auto settled = [&](Process& p) {
        ScreenProbe screen(f.display.name());
        secondsUntil(Clock::now(), [&] { return screen.anythingDrawn(); });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long kb = residentKb(p.pid());
        p.terminate();
        p.wait(Seconds(10));
        return kb / 1024.0;
    };
    std::vector<double> ours, feh, ratios;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            Process p(player(), playerOptions(f, "still.smil"));
            p.waitForOutput("Starting region flow:", Seconds(60));
            ours.push_back(settled(p));
            ProcessOptions o = f.options({"--fullscreen", "--hide-pointer", dir + "/still.jpg"}, 0);
            Process peer("/usr/bin/feh", o);
            feh.push_back(settled(peer));
            ratios.push_back(ours.back() / feh.back());
        }
    }
    state.counters["rss_smilplay_MB"] = median(ours);
    state.counters["rss_feh_MB"] = median(feh);
    state.counters["smilplay_over_feh"] = median(ratios);
}
BENCHMARK(BM_StillPictureAgainstFeh)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
