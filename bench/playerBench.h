// What the benchmarks of the real player on a virtual display share: test
// pictures, the document text, a screen polled pixel by pixel over X11, the
// processor time and resident memory of a process from /proc, and the
// fixture that starts a display and gives the player (or a peer such as feh
// or mpv) its environment. Header-only; every function runs on the calling
// thread.
#pragma once

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <osg/Image>
#include <osgDB/WriteFile>

#include "benchSupport.h"
#include "harness.h"

namespace bench {

using namespace harness;
using Clock = std::chrono::steady_clock;

struct Rgb {
    int r, g, b;
};

// The four corner quarters of the screen, each with a picture of its own colour.
inline const Rgb kColours[2][4] = {{{220, 30, 30}, {30, 220, 30}, {30, 30, 220}, {220, 220, 30}},
                            {{30, 220, 220}, {220, 30, 220}, {240, 240, 240}, {120, 60, 10}}};

// A 1920 x 1080 JPEG of one colour with a fine pattern (so it is no trivial decode).
inline void writePicture(const std::string& path, Rgb c)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(1920, 1080, 1, GL_RGB, GL_UNSIGNED_BYTE);
    unsigned char* p = image->data();
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x, p += 3) {
            const int n = ((x * 7 + y * 13) % 9) - 4;
            p[0] = static_cast<unsigned char>(std::clamp(c.r + n, 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(c.g + n, 0, 255));
            p[2] = static_cast<unsigned char>(std::clamp(c.b + n, 0, 255));
        }
    osgDB::writeImageFile(*image, path);
}

inline std::string smil(const std::string& layout, const std::string& body)
{
    return "<smil><head><layout><root-layout>" + layout + "</root-layout></layout></head><body>" + body +
        "</body></smil>";
}

inline const char* kOpaque = "<animate attributeName='alpha' to='1'/>";

// Four opaque pictures, one per quarter, for a long time.
inline std::string fourPictures(const std::string& dir, int set)
{
    std::string layout, body = "<par>";
    for (int i = 0; i < 4; ++i) {
        const std::string id = "q" + std::to_string(i);
        layout += "<regionImage id='" + id + "' left='" + std::to_string((i % 2) * 50) + "' top='" +
            std::to_string((i / 2) * 50) + "' width='50' height='50' fit='fill'/>";
        body += "<img region='" + id + "' src='" + dir + "/p" + std::to_string(set) + std::to_string(i) +
            ".jpg' dur='600'>" + kOpaque + "</img>";
    }
    return smil(layout, body + "</par>");
}

class ScreenProbe {
public:
    explicit ScreenProbe(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~ScreenProbe()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    Rgb at(int x, int y)
    {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return {0, 0, 0};
        const unsigned long v = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return {static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
    }
    // The four quarters show picture set `set`.
    bool showsSet(int set)
    {
        for (int i = 0; i < 4; ++i) {
            const Rgb got = at(480 + (i % 2) * 960, 270 + (i / 2) * 540), want = kColours[set][i];
            if (std::abs(got.r - want.r) > 24 || std::abs(got.g - want.g) > 24 || std::abs(got.b - want.b) > 24)
                return false;
        }
        return true;
    }
    bool anythingDrawn()
    {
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
        if (predicate())
            return std::chrono::duration<double>(Clock::now() - from).count();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1.0;
}

inline double cpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A 1920 x 1080 virtual display and a temporary folder for one benchmark;
// options() gives a process (the player or a peer) the display, a page port
// and the folder as its working directory.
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
        o.cwd = dir.path();
        return o;
    }
    TempDir dir;
    VirtualDisplay display;
};

// The median and the 90th percentile of `v` (seconds) as counters NAME_median_ms and NAME_p90_ms.
inline void percentiles(benchmark::State& state, std::vector<double> v, const std::string& name)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    state.counters[name + "_median_ms"] = 1000.0 * v[v.size() / 2];
    state.counters[name + "_p90_ms"] = 1000.0 * v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

} // namespace bench
