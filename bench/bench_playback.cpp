// What playback costs in the real player on a 1920 x 1080 virtual display:
//  - BM_CoresPerSecond/<screen>: processor time of smilplay per second of
//    wall time (from /proc) for a still picture, a still page of text, a
//    running fade and a 25 fps 1080p video;
//  - BM_PageToPictures: from "page:N" sent to the four 1920 x 1080 pictures
//    of the new presentation on screen (each region's centre pixel polled);
//  - BM_LaunchToPictures: from starting smilplay to the same four pictures
//    on screen, and to the first frame of the example picture show;
//  - BM_MemoryHeldAhead: resident memory of a 20-region show of 1080p
//    pictures after 20, 200 and 600 switches.
// Each runs once (Iterations(1)); the figures are its counters.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "playerBench.h"

using namespace bench;

namespace {

enum ScreenKind { StillPicture, StillText, Fade, Video };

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

void BM_PageToPictures(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    for (int set = 0; set < 2; ++set)
        for (int i = 0; i < 4; ++i)
            writePicture(dir + "/p" + std::to_string(set) + std::to_string(i) + ".jpg", kColours[set][i]);
    f.dir.write("a.smil", fourPictures(dir, 0));
    f.dir.write("b.smil", fourPictures(dir, 1));
    f.dir.write("list.xml",
                "<presentationList><presentation src='a.smil'/><presentation src='b.smil'/></presentationList>");
    const int port = freeTcpPort();
    Process player(binary("smilplay"), f.options({"--filelist", "list.xml"}, port));
    ScreenProbe screen(f.display.name());
    secondsUntil(Clock::now(), [&] { return screen.showsSet(0); });
    waitForTcpPort(port, Seconds(30));

    std::vector<double> times;
    for (auto _ : state) {
        for (int round = 0; round < 20; ++round) {
            const int page = (round + 1) % 2;
            const auto t0 = Clock::now();
            tcpExchange(port, "page:" + std::to_string(page), Seconds(10));
            const double s = secondsUntil(t0, [&] { return screen.showsSet(page); });
            if (s >= 0)
                times.push_back(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    percentiles(state, times, "page");
    state.counters["pages"] = static_cast<double>(times.size());
    player.terminate();
}
BENCHMARK(BM_PageToPictures)->Iterations(1)->Unit(benchmark::kSecond);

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

void BM_MemoryHeldAhead(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    // 40 distinct pictures, 20 regions, 10 items each of 0.5 s: 200 switches
    // a show, which then starts again.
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
    ProcessOptions o = f.options({"--file", "mem.smil"}, freeTcpPort());
    o.env["OSG_MULTI_SAMPLES"] = "0";
    Process player(binary("smilplay"), o);
    player.waitForOutput("Starting region flow:", Seconds(60));
    const auto t0 = Clock::now();
    long after20 = 0, after200 = 0, after600 = 0, peak = 0;
    for (auto _ : state) {
        // One switch per region every 0.5 s: 20 switches by 0.5 s, 200 by 5 s,
        // 600 by 15 s (three passes through the show).
        while (Clock::now() - t0 < std::chrono::milliseconds(14900)) {
            const long kb = residentKb(player.pid());
            peak = std::max(peak, kb);
            if (after20 == 0 && Clock::now() - t0 > std::chrono::milliseconds(700))
                after20 = kb;
            if (after200 == 0 && Clock::now() - t0 > std::chrono::milliseconds(4900))
                after200 = kb;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        after600 = residentKb(player.pid());
    }
    state.counters["rss_after_20_switches_MB"] = after20 / 1024.0;
    state.counters["rss_after_200_switches_MB"] = after200 / 1024.0;
    state.counters["rss_after_600_switches_MB"] = after600 / 1024.0;
    state.counters["rss_peak_MB"] = peak / 1024.0;
    player.terminate();
}
BENCHMARK(BM_MemoryHeldAhead)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
