// What playback costs in the real player on a 1920 x 1080 virtual display:
//  - BM_CoresPerSecond/<screen>: processor time of smilplay per second of
//    wall time (from /proc) for a still picture, a still page of text, a
//    running fade and a 25 fps 1080p video;
//  - BM_LaunchToPictures: from starting smilplay to four 1920 x 1080
//    pictures on screen, and to the first frame of the example picture show.
// Page changes are measured by bench_pages, memory by bench_pictureMemory.
// Each runs once (Iterations(1)); the figures are its counters.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "playerBench.h"

using namespace bench;

namespace {

// The values are the benchmark arguments, which BM_CoresPerSecond reads back through
// state.range(0).
enum ScreenKind { StillPicture, StillText, Fade, Video };

// Writes the show chosen by the argument, lets the player get past start-up, then compares its
// processor time before and after a 10 s sleep. A result of 1.0 is one core fully busy; several
// threads can exceed it.
void BM_CoresPerSecond(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    writePicture(dir + "/p00.jpg", kColours[0][0]);
    std::string show;
    const std::string full = "<regionImage id='r' left='0' top='0' width='100' height='100' fit='fill'/>";
    switch (state.range(0)) {
    case StillPicture:
        show = smil(full, "<img region='r' src='p00.jpg' dur='600'>" + std::string(kOpaque) + "</img>");
        state.SetLabel("still 1080p picture");
        break;
    case StillText:
        show = smil("<regionText id='t' left='5' top='5' width='90' height='90' fontSize='40'/>",
                    "<text region='t' dur='600'>Kolin vaarat ja Pielisen selka ovat kansallismaisema, jonka "
                    "taiteilijat tekivat tunnetuksi. Vaaroilta avautuu nakyma jarvelle ja sen saarille.</text>");
        state.SetLabel("still page of text");
        break;
    case Fade:
        // The fade lasts 600 s, so alpha is still moving throughout the sample; the 10 s cover
        // only a sixtieth of its range.
        show = smil(full,
                    "<img region='r' src='p00.jpg' dur='600'><animate attributeName='alpha' from='0' "
                    "to='1' dur='600'/></img>");
        state.SetLabel("1080p picture fading");
        break;
    case Video: {
        // 25 fps 1080p H.264, 20 s, looped by the player.
        const std::string clip = dir + "/clip.mp4";
        ProcessOptions o;
        o.args = {"-v",   "error",   "-f",       "lavfi",   "-i", "testsrc2=size=1920x1080:rate=25:duration=20",
                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-y", clip};
        run("ffmpeg", o, Seconds(120));
        show = smil(full, "<img region='r' src='clip.mp4' dur='600'>" + std::string(kOpaque) + "</img>");
        state.SetLabel("25 fps 1080p video");
        break;
    }
    }
    f.dir.write("show.smil", show);
    Process player(binary("smilplay"), f.options({"--file", "show.smil"}, freeTcpPort()));
    player.waitForOutput("Starting region flow:", Seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(3)); // past start-up
    double cores = 0.0;
    for (auto _ : state) {
        const double c0 = cpuSeconds(player.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        // Divides by the measured time, since a sleep may overrun: 3.0 processor seconds in 10.0 s
        // give 0.3 cores.
        cores = (cpuSeconds(player.pid()) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["cores"] = cores;
    player.terminate();
}
BENCHMARK(BM_CoresPerSecond)
    ->Arg(StillPicture)
    ->Arg(StillText)
    ->Arg(Fade)
    ->Arg(Video)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_LaunchToPictures(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    for (int i = 0; i < 4; ++i)
        writePicture(dir + "/p0" + std::to_string(i) + ".jpg", kColours[0][i]);
    f.dir.write("a.smil", fourPictures(dir, 0));
    ScreenProbe screen(f.display.name());
    // Starts smilplay with `o`, notes the seconds until `shown` holds, and stops it.
    auto launch = [&](const ProcessOptions& o, const auto& shown, std::vector<double>& times) {
        const auto t0 = Clock::now();
        Process player(binary("smilplay"), o);
        const double s = secondsUntil(t0, shown);
        if (s >= 0)
            times.push_back(s);
        player.terminate();
        player.wait(Seconds(10));
    };
    std::vector<double> four, example;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            launch(
                f.options({"--file", "a.smil"}, freeTcpPort()), [&] { return screen.showsSet(0); }, four);
            ProcessOptions o = f.options({"--file", "examples/presentations/pictures.smil"}, freeTcpPort());
            o.cwd = sourceDir(); // the example names its media from the source tree
            launch(
                o, [&] { return screen.anythingDrawn(); }, example);
        }
    }
    percentiles(state, four, "four_pictures");
    percentiles(state, example, "example_show");
}
BENCHMARK(BM_LaunchToPictures)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// Outside the unnamed namespace, because the macro defines main, which must be a global function.
BENCHMARK_MAIN();
