// Page changes of the real player at 1920 x 1080, beside feh as the peer:
//
//  - BM_PageToPictures: from "page:N" sent to the four 1920 x 1080 pictures
//    of the new presentation on screen (each region's centre pixel polled),
//    the other page read ahead. The peer is feh in slideshow mode over two
//    1920 x 1080 pictures of the same four colours, switched by SIGUSR1; its
//    rounds are interleaved with the player's, and the figure is the median
//    of the per-round ratios player / feh.
//
// The player runs with OSG_MULTI_SAMPLES=0. Runs once (Iterations(1)); the
// figures are its counters.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <thread>
#include <vector>

#include "playerBench.h"

using namespace bench;

namespace {

// One 1920 x 1080 picture made of the four colours of `set`, one per quarter.
void writeQuarters(const std::string& path, int set)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(1920, 1080, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            // The image's rows run bottom-up.
            const Rgb c = kColours[set][(x >= 960 ? 1 : 0) + (y < 540 ? 2 : 0)];
            const int n = ((x * 7 + y * 13) % 9) - 4;
            unsigned char* p = image->data(x, y);
            p[0] = static_cast<unsigned char>(std::clamp(c.r + n, 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(c.g + n, 0, 255));
            p[2] = static_cast<unsigned char>(std::clamp(c.b + n, 0, 255));
        }
    osgDB::writeImageFile(*image, path);
}

double maximum(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

void BM_PageToPictures(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    for (int set = 0; set < 2; ++set) {
        for (int i = 0; i < 4; ++i)
            writePicture(dir + "/p" + std::to_string(set) + std::to_string(i) + ".jpg", kColours[set][i]);
        writeQuarters(dir + "/feh" + std::to_string(set) + ".jpg", set);
    }
    f.dir.write("a.smil", fourPictures(dir, 0));
    f.dir.write("b.smil", fourPictures(dir, 1));
    f.dir.write("list.xml",
                "<presentationList><presentation src='a.smil'/><presentation src='b.smil'/></presentationList>");
    ScreenProbe screen(f.display.name());

    std::vector<double> player, peer, ratios;
    for (auto _ : state) {
        const int port = freeTcpPort();
        ProcessOptions o = f.options({"--filelist", "list.xml"}, port);
        o.env["OSG_MULTI_SAMPLES"] = "0";
        Process smilplay(binary("smilplay"), o);
        secondsUntil(Clock::now(), [&] { return screen.showsSet(0); });
        waitForTcpPort(port, Seconds(30));
        // The other page is read ahead within moments; give it a second.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // feh over the same display, above the player's window once mapped.
        ProcessOptions fo =
            f.options({"--fullscreen", "--hide-pointer", dir + "/feh0.jpg", dir + "/feh1.jpg"}, freeTcpPort());
        std::unique_ptr<Process> feh;
        const auto fehOn = [&] {
            feh.reset(new Process("feh", fo));
            secondsUntil(Clock::now(), [&] { return screen.showsSet(0); });
        };

        for (int round = 0; round < 30; ++round) {
            const int page = (round + 1) % 2;
            // The player's page command, the player's window in front.
            const auto t0 = Clock::now();
            tcpExchange(port, "page:" + std::to_string(page), Seconds(10));
            const double s = secondsUntil(t0, [&] { return screen.showsSet(page); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // feh's switch: a fresh feh on picture 0 for each round, then SIGUSR1.
            fehOn();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto t1 = Clock::now();
            ::kill(feh->pid(), SIGUSR1);
            const double sf = secondsUntil(t1, [&] { return screen.showsSet(1); });
            feh->terminate();
            feh->wait(Seconds(10));
            feh.reset();
            // The player's page under feh's window must be drawn again first.
            secondsUntil(Clock::now(), [&] { return screen.showsSet(page); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (s >= 0)
                player.push_back(s);
            if (sf >= 0)
                peer.push_back(sf);
            if (s >= 0 && sf > 0)
                ratios.push_back(s / sf);
        }
        smilplay.terminate();
    }
    percentiles(state, player, "page");
    state.counters["page_max_ms"] = 1000.0 * maximum(player);
    percentiles(state, peer, "feh");
    state.counters["feh_max_ms"] = 1000.0 * maximum(peer);
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        state.counters["ratio_median"] = ratios[ratios.size() / 2];
    }
    state.counters["pages"] = static_cast<double>(player.size());
}
BENCHMARK(BM_PageToPictures)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
