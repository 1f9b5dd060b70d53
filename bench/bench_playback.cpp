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

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <osg/Image>
#include <osgDB/WriteFile>

#include "benchSupport.h"
#include "harness.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

// Plain ints, because writePicture adds an offset before clamping and showsSet subtracts two
// colours; both can leave the 0 to 255 range.
struct Rgb {
    int r, g, b;
};

// The four corner quarters of the screen, each with a picture of its own colour.
const Rgb kColours[2][4] = {{{220, 30, 30}, {30, 220, 30}, {30, 30, 220}, {220, 220, 30}},
                            {{30, 220, 220}, {220, 30, 220}, {240, 240, 240}, {120, 60, 10}}};

// A 1920 x 1080 JPEG of one colour with a fine pattern (so it is no trivial decode).
void writePicture(const std::string& path, Rgb c)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(1920, 1080, 1, GL_RGB, GL_UNSIGNED_BYTE);
    unsigned char* p = image->data();
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x, p += 3) {
            // The offset runs from -4 to 4: x = 1, y = 0 gives 7 % 9 - 4 = 3. It has to stay well
            // inside the tolerance of showsSet, which compares the screen with the plain colour.
            const int n = ((x * 7 + y * 13) % 9) - 4;
            // Without the clamp a channel at either end would wrap in the cast: 255 + 4 = 259
            // would become 3.
            p[0] = static_cast<unsigned char>(std::clamp(c.r + n, 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(c.g + n, 0, 255));
            p[2] = static_cast<unsigned char>(std::clamp(c.b + n, 0, 255));
        }
    // osgDB picks the image writer by the file extension, so `path` has to end in .jpg to give a
    // JPEG.
    osgDB::writeImageFile(*image, path);
}

// Both strings go in as they are, without escaping, so the caller passes finished markup whose
// tags are closed.
std::string smil(const std::string& layout, const std::string& body)
{
    return "<smil><head><layout><root-layout>" + layout + "</root-layout></layout></head><body>" + body +
        "</body></smil>";
}

// An alpha key of its own replaces the default fades of an item, so the screen can reach the full
// colours that showsSet looks for.
const char* kOpaque = "<animate attributeName='alpha' to='1'/>";

// Four opaque pictures, one per quarter, for a long time.
std::string fourPictures(const std::string& dir, int set)
{
    std::string layout, body = "<par>";
    for (int i = 0; i < 4; ++i) {
        const std::string id = "q" + std::to_string(i);
        // Percentages of the screen, counted row by row: i = 2 gives left 0 and top 50, the lower
        // left quarter. showsSet walks the quarters in the same order, so the two must change
        // together.
        layout += "<regionImage id='" + id + "' left='" + std::to_string((i % 2) * 50) + "' top='" +
            std::to_string((i / 2) * 50) + "' width='50' height='50' fit='fill'/>";
        // The file name is "p", the set, then the quarter: set 1 and i = 2 read p12.jpg. The
        // benchmarks must have written these names before the player starts.
        body += "<img region='" + id + "' src='" + dir + "/p" + std::to_string(set) + std::to_string(i) +
            ".jpg' dur='600'>" + kOpaque + "</img>";
    }
    return smil(layout, body + "</par>");
}

// Reads pixels back over an X connection of its own, from the root window, so it sees what has
// really reached the display and needs no help from the player.
class Screen {
public:
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~Screen()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    Rgb at(int x, int y)
    {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        // Black stands for a failed read. Each colour in kColours has a channel of at least 120,
        // so a failed read can't pass for a match.
        if (!image)
            return {0, 0, 0};
        const unsigned long v = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        // The shifts expect a true-colour visual with red in bits 16 to 23, green in 8 to 15 and
        // blue in 0 to 7.
        return {static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
    }
    // The four quarters show picture set `set`.
    bool showsSet(int set)
    {
        for (int i = 0; i < 4; ++i) {
            // Centre of quarter i in pixels: i = 3 gives x = 480 + 960 = 1440 and y = 270 + 540 =
            // 810. The numbers hold only for a 1920 x 1080 display.
            const Rgb got = at(480 + (i % 2) * 960, 270 + (i / 2) * 540), want = kColours[set][i];
            // 24 leaves room for the pattern of writePicture and for JPEG loss. In each quarter
            // the two sets differ by 100 or more in some channel, so the previous presentation
            // can't be taken for the new one.
            if (std::abs(got.r - want.r) > 24 || std::abs(got.g - want.g) > 24 || std::abs(got.b - want.b) > 24)
                return false;
        }
        return true;
    }
    bool anythingDrawn()
    {
        // One read of the whole screen, then a look at every fourth pixel both ways, instead of a
        // server round trip per pixel. Any colour but black counts as drawn, so the background
        // must be black.
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
        if (!image)
            return false;
        bool drawn = false;
        for (int y = 0; y < 1080 && !drawn; y += 4)
            for (int x = 0; x < 1920 && !drawn; x += 4)
                drawn = (XGetPixel(image, x, y) & 0xffffff) != 0;
        XDestroyImage(image);
        return drawn;
    }

private:
    Display* display_;
};

// Seconds until `predicate` holds (polled as fast as it goes); -1 after 30 s.
template <typename F> double secondsUntil(Clock::time_point from, F predicate)
{
    while (Clock::now() - from < std::chrono::seconds(30)) {
        // The clock is read after the predicate returns, so the result includes the cost of the
        // successful poll. The 30 s limit is checked only between polls.
        if (predicate())
            return std::chrono::duration<double>(Clock::now() - from).count();
        // The pause leaves processor time to the player being measured; it adds at least 0.5 ms to
        // the step between polls.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1.0;
}

double cpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // The text now starts at field 3, the state. Eleven reads drop fields 3 to 13 and leave utime
    // (14) and stime (15) next.
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    // Both are clock ticks summed over the threads of the process: at 100 ticks a second, 250 + 50
    // ticks are 3.0 s.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Shared set-up of the benchmarks. They declare it before their Process, so the player is
// destroyed first, while its display and directory still exist. started() has to succeed before
// the display is used.
struct Fixture {
    Fixture() : display(1920, 1080) {}
    // Starts the display; without it the benchmark is skipped.
    bool started(benchmark::State& state) { return bench::displayRuns(state, display); }
    ProcessOptions options(std::vector<std::string> args, int port)
    {
        ProcessOptions o;
        o.args = std::move(args);
        o.env["DISPLAY"] = display.name();
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(port);
        // Relative names, such as show.smil and the media in it, resolve against the temporary
        // directory.
        o.cwd = dir.path();
        return o;
    }
    TempDir dir;
    VirtualDisplay display;
};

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

// Takes the vector by value, so sorting leaves the caller's times in order. With no times it sets
// no counters at all.
void percentiles(benchmark::State& state, std::vector<double> v, const std::string& name)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values: 20 times give v[10].
    state.counters[name + "_median_ms"] = 1000.0 * v[v.size() / 2];
    // 20 times give index 18, the second slowest; 3 times give index 2, the slowest.
    state.counters[name + "_p90_ms"] = 1000.0 * v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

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
    Screen screen(f.display.name());
    // Waits for the first presentation, so that the first request, page:1, is timed as a change
    // from pictures already on screen.
    secondsUntil(Clock::now(), [&] { return screen.showsSet(0); });
    waitForTcpPort(port, Seconds(30));

    std::vector<double> times;
    for (auto _ : state) {
        for (int round = 0; round < 20; ++round) {
            // Rounds ask for pages 1, 0, 1, 0 and so on. Asking for the page already shown would
            // satisfy showsSet at once. The list holds a.smil first, so the page number is also
            // the colour set.
            const int page = (round + 1) % 2;
            const auto t0 = Clock::now();
            // The clock started before this exchange, so the time includes sending the request.
            tcpExchange(port, "page:" + std::to_string(page), Seconds(10));
            const double s = secondsUntil(t0, [&] { return screen.showsSet(page); });
            // A timeout (-1) is left out of the figures; the "pages" counter shows how many of the
            // 20 rounds counted.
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
    Screen screen(f.display.name());
    // Starts smilplay with `o`, notes the seconds until `shown` holds, and stops it.
    auto launch = [&](const ProcessOptions& o, const auto& shown, std::vector<double>& times) {
        // Taken before the Process is constructed, so creating the process is part of the launch
        // time.
        const auto t0 = Clock::now();
        Process player(binary("smilplay"), o);
        const double s = secondsUntil(t0, shown);
        if (s >= 0)
            times.push_back(s);
        player.terminate();
        // The old player has to be gone before the next launch; pictures it left on screen would
        // satisfy the next predicate at once.
        player.wait(Seconds(10));
    };
    std::vector<double> four, example;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            launch(
                f.options({"--file", "a.smil"}, freeTcpPort()), [&] { return screen.showsSet(0); }, four);
            ProcessOptions o = f.options({"--file", "examples/presentations/pictures.smil"}, freeTcpPort());
            o.cwd = sourceDir(); // the example names its media from the source tree
            // The colours of the example's pictures aren't known here, so the first pixel that
            // isn't black ends the timing.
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
        // A grid of 5 columns and 4 rows: r = 7 gives left 40 and top 25.
        layout += "<regionImage id='" + id + "' left='" + std::to_string((r % 5) * 20) + "' top='" +
            std::to_string((r / 5) * 25) + "' width='20' height='25' fit='fill'/>";
        body += "<seq>";
        // Steps of 7 modulo 40 repeat no picture within a region: r = 0 shows 0, 7, 14, 21, 28,
        // 35, 2, 9, 16, 23. At each step the 20 regions show 20 different pictures, so they can't
        // share one.
        for (int i = 0; i < 10; ++i)
            body += "<img region='" + id + "' src='m" + std::to_string((r + i * 7) % 40) + ".jpg' dur='0.5'>" +
                kOpaque + "</img>";
        body += "</seq>";
    }
    f.dir.write("mem.smil", smil(layout, body + "</par>"));
    Process player(binary("smilplay"), f.options({"--file", "mem.smil"}, freeTcpPort()));
    player.waitForOutput("Starting region flow:", Seconds(60));
    const auto t0 = Clock::now();
    // Zero marks a reading not yet taken, so each of the first two is set once, by the first poll
    // past its time.
    long after20 = 0, after200 = 0, after600 = 0, peak = 0;
    for (auto _ : state) {
        // One switch per region every 0.5 s: 20 switches by 0.5 s, 200 by 5 s,
        // 600 by 15 s (three passes through the show).
        while (Clock::now() - t0 < std::chrono::milliseconds(14900)) {
            const long kb = residentKb(player.pid());
            peak = std::max(peak, kb);
            // 0.7 s lies between the switches at 0.5 s and 1.0 s.
            if (after20 == 0 && Clock::now() - t0 > std::chrono::milliseconds(700))
                after20 = kb;
            // Just before the first pass through the show ends at 5 s.
            if (after200 == 0 && Clock::now() - t0 > std::chrono::milliseconds(4900))
                after200 = kb;
            // The peak is the highest of these samples, so a rise shorter than the 50 ms pause can
            // go unseen.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        after600 = residentKb(player.pid());
    }
    // The readings are in kB, so 512000 becomes 500 MB.
    state.counters["rss_after_20_switches_MB"] = after20 / 1024.0;
    state.counters["rss_after_200_switches_MB"] = after200 / 1024.0;
    state.counters["rss_after_600_switches_MB"] = after600 / 1024.0;
    state.counters["rss_peak_MB"] = peak / 1024.0;
    player.terminate();
}
BENCHMARK(BM_MemoryHeldAhead)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// Outside the unnamed namespace, because the macro defines main, which must be a global function.
BENCHMARK_MAIN();
