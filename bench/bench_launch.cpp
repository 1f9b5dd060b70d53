// Launch to the first frame, against the peers, on a 1920 x 1080 virtual
// display:
//  - BM_LaunchToFirstFrame: from starting the program to one 1920 x 1080
//    JPEG on screen full size (five points of the screen polled until they
//    show the picture's colour), for smilplay (a one-region presentation of
//    the picture), feh (--fullscreen) and mpv showing the picture as an
//    image (--vo=gpu through EGL on X11, --gpu-context=x11egl: llvmpipe has
//    no Vulkan device and mpv refuses its GLX context as a software one; and
//    --vo=x11), one after the other in every round.
//    Counters: the median and 90th percentile of each program's times (ms),
//    and the medians of the per-round ratios smilplay / peer.
//  - the same rounds give the resident memory (VmRSS, MB) of each program
//    holding the still picture, read one second after it is on screen.
// Argument: the number of rounds (default 9). Runs once (Iterations(1)).
// The player runs with its defaults (no multisampling) unless OSG_MULTI_SAMPLES
// is set in the benchmark's environment, which it then passes on.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "playerBench.h"

using namespace bench;

namespace {

const Rgb kColour = kColours[0][0];

// The picture fills the screen: five points of it show its colour.
bool showsPicture(ScreenProbe& screen)
{
    for (auto [x, y] : {std::pair{960, 540}, {100, 100}, {1820, 100}, {100, 980}, {1820, 980}}) {
        const Rgb got = screen.at(x, y);
        if (std::abs(got.r - kColour.r) > 24 || std::abs(got.g - kColour.g) > 24 || std::abs(got.b - kColour.b) > 24)
            return false;
    }
    return true;
}

// VmRSS of process `pid` in MB; 0 when unknown.
double residentMb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

struct Peer {
    const char* name;
    std::string program;
    std::vector<std::string> args;
};

void BM_LaunchToFirstFrame(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string dir = f.dir.path();
    writePicture(dir + "/still.jpg", kColour);
    f.dir.write("still.smil",
                smil("<regionImage id='r' left='0' top='0' width='100' height='100' fit='fill'/>",
                     "<img region='r' src='still.jpg' dur='600'>" + std::string(kOpaque) + "</img>"));
    const std::vector<Peer> programs = {
        {"smilplay", binary("smilplay"), {"--file", "still.smil"}},
        {"feh", "/usr/bin/feh", {"--fullscreen", "--borderless", "--hide-pointer", "still.jpg"}},
        {"mpv_gpu",
         "/usr/bin/mpv",
         {"--no-config", "--fs", "--vo=gpu", "--gpu-context=x11egl", "--no-audio", "--image-display-duration=inf",
          "--really-quiet", "still.jpg"}},
        {"mpv_x11",
         "/usr/bin/mpv",
         {"--no-config", "--fs", "--vo=x11", "--no-audio", "--image-display-duration=inf", "--really-quiet",
          "still.jpg"}},
    };
    ScreenProbe screen(f.display.name());
    std::map<std::string, std::vector<double>> times, memory;
    std::map<std::string, std::vector<double>> ratios;
    const int rounds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::map<std::string, double> thisRound;
            for (const Peer& p : programs) {
                ProcessOptions o = f.options(p.args, freeTcpPort());
                if (!std::getenv("OSG_MULTI_SAMPLES"))
                    o.unsetEnv.push_back("OSG_MULTI_SAMPLES");
                const auto t0 = Clock::now();
                Process process(p.program, o);
                const double s = secondsUntil(t0, [&] { return showsPicture(screen); });
                if (s >= 0) {
                    times[p.name].push_back(s);
                    thisRound[p.name] = s;
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    memory[p.name].push_back(residentMb(process.pid()));
                }
                process.terminate();
                process.wait(Seconds(10));
                // The next one starts on a black screen.
                secondsUntil(Clock::now(), [&] { return !screen.anythingDrawn(); });
            }
            if (thisRound.count("smilplay"))
                for (const char* peer : {"feh", "mpv_gpu", "mpv_x11"})
                    if (thisRound.count(peer))
                        ratios[peer].push_back(thisRound["smilplay"] / thisRound[peer]);
        }
    }
    for (const auto& [name, v] : times)
        percentiles(state, v, name);
    for (const auto& [name, v] : memory)
        state.counters[name + "_rss_MB"] = median(v);
    for (const auto& [peer, v] : ratios)
        state.counters["smilplay_over_" + peer] = median(v);
    state.SetLabel(std::to_string(rounds) + " interleaved rounds, 1920x1080 JPEG");
}

} // namespace

int main(int argc, char** argv)
{
    // bench_launch [ROUNDS]: a plain number first sets the rounds.
    int rounds = 9;
    if (argc > 1 && std::atoi(argv[1]) > 0) {
        rounds = std::atoi(argv[1]);
        for (int i = 1; i + 1 < argc; ++i)
            argv[i] = argv[i + 1];
        --argc;
    }
    benchmark::RegisterBenchmark("BM_LaunchToFirstFrame/rounds", BM_LaunchToFirstFrame)
        ->Arg(rounds)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
