// Video decoding cost, measured on a 1920x1080 H.264 clip that the bench makes
// with ffmpeg (testsrc, libx264 defaults, 30 pictures a second):
//
//  1. Pictures per second of our reader's decoder (the code the plugin's
//     decoder thread runs), decoding only and decoding + RGBA conversion,
//     against Debian's ffmpeg command decoding the same file to nothing; all
//     single-threaded, in one run, with the ratio printed at the end.
//  2. CPU time the player spends per second of a playing 1080p video: smilplay
//     on Xvfb with a document showing the clip full screen, utime + stime of
//     the process from /proc/<pid>/stat over 10 s; the same for a still 1080p
//     picture as the baseline (window, drawing and llvmpipe).
//
// Run: bench_video [--no_player] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "VideoFile.h"
#include "harness.h"

extern char** environ;

using namespace harness;

namespace {

TempDir* gDir = nullptr;
std::string gClip;
double gOursFps = 0, gOursDecodeFps = 0, gFfmpegFps = 0;

// Seconds of the clip, and its picture rate.
constexpr int kClipSeconds = 8;
constexpr int kClipRate = 30;

bool makeClip()
{
    gClip = gDir->path() + "/clip1080.mp4";
    ProcessOptions o;
    o.args = {"-v",       "error",
              "-nostdin", "-y",
              "-f",       "lavfi",
              "-i",       "testsrc=s=1920x1080:r=" + std::to_string(kClipRate) + ":d=" + std::to_string(kClipSeconds),
              "-c:v",     "libx264",
              "-pix_fmt", "yuv420p",
              gClip};
    RunResult r = run("/usr/bin/ffmpeg", o, Seconds(240));
    if (!r.status || *r.status != 0) {
        fprintf(stderr, "could not make the clip: %s\n", r.err.c_str());
        return false;
    }
    return true;
}

// Decodes the whole clip with our decoder; returns the number of pictures.
long decodeClip(bool convert, std::vector<uint8_t>& rgba, std::string& error)
{
    smilvideo::VideoFile file;
    if (file.open(gClip, error) != smilvideo::VideoFile::OpenStatus::Ok)
        return -1;
    rgba.resize(file.pictureBytes());
    long pictures = 1;
    if (convert)
        file.convert(rgba.data());
    while (file.next()) {
        if (convert)
            file.convert(rgba.data());
        ++pictures;
    }
    return pictures;
}

void BM_OurReader(benchmark::State& state)
{
    bool convert = state.range(0) != 0;
    std::vector<uint8_t> rgba;
    long pictures = 0;
    for (auto _ : state) {
        std::string error;
        long n = decodeClip(convert, rgba, error);
        if (n < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        pictures += n;
        benchmark::DoNotOptimize(rgba.data());
    }
    state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
    state.SetLabel(convert ? "decode + RGBA" : "decode only");
}
BENCHMARK(BM_OurReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Debian's ffmpeg decoding the clip to nothing with one decoding thread.
void BM_FfmpegCommand(benchmark::State& state)
{
    long pictures = 0;
    double cpu = 0;
    for (auto _ : state) {
        const char* argv[] = {"ffmpeg",      "-v",  "error", "-nostdin", "-threads", "1",    "-i",
                              gClip.c_str(), "-an", "-f",    "null",     "-",        nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/usr/bin/ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("cannot run ffmpeg");
            return;
        }
        int status = 0;
        struct rusage usage;
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        cpu +=
            usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
        pictures += kClipSeconds * kClipRate;
    }
    state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FfmpegCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto fps = run.counters.find("fps");
            if (fps == run.counters.end() || run.error_occurred)
                continue;
            std::string name = run.benchmark_name();
            if (name.find("BM_OurReader/0") == 0)
                gOursDecodeFps = fps->second;
            else if (name.find("BM_OurReader/1") == 0)
                gOursFps = fps->second;
            else if (name.find("BM_FfmpegCommand") == 0)
                gFfmpegFps = fps->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// utime + stime in seconds from a /proc stat file (a process's or a
// thread's); negative when it is gone.
double cpuSecondsOf(const std::string& statPath)
{
    std::ifstream in(statPath);
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields from the state (field 3) on: utime is field 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double cpuSeconds(int pid)
{
    return cpuSecondsOf("/proc/" + std::to_string(pid) + "/stat");
}

// CPU seconds of the player's video decoder threads (named "smil-video").
double decoderCpuSeconds(int pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(tasks + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "smil-video")
            total += std::max(0.0, cpuSecondsOf(tasks + "/" + e->d_name + "/stat"));
    }
    closedir(dir);
    return total;
}

struct PlayerCpu {
    double total = -1; // CPU seconds per second, the whole player
    double decoder = 0; // of that, the video decoder thread
    int threads = 0;
};

// CPU use of smilplay showing `media` full screen; total < 0 when the player
// did not show it.
PlayerCpu playerCpu(VirtualDisplay& display, const std::string& media)
{
    PlayerCpu result;
    TempDir cwd;
    cwd.write("show.smil",
              "<smil><head><layout><root-layout>"
              "<regionImage id='screen' left='0' top='0' width='100' height='100' fit='fill'/>"
              "</root-layout></layout></head><body><seq>"
              "<img region='screen' src='" +
                  media +
                  "' dur='120'/>"
                  "</seq></body></smil>");
    ProcessOptions o;
    o.args = {"--file", "show.smil"};
    o.env["DISPLAY"] = display.name();
    o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
    o.cwd = cwd.path();
    Process player(binary("smilplay"), o);
    if (!player.waitForOutput("image size: 1920 x 1080", Seconds(60))) {
        fprintf(stderr, "smilplay did not show %s:\n%s\n%s\n", media.c_str(), player.out().c_str(),
                player.err().c_str());
        return result;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // past the fade-in
    double before = cpuSeconds(player.pid()), decoderBefore = decoderCpuSeconds(player.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double after = cpuSeconds(player.pid()), decoderAfter = decoderCpuSeconds(player.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    result.threads = threadCount(player.pid());
    player.terminate();
    player.wait(Seconds(10));
    if (before < 0 || after < 0)
        return result;
    result.total = (after - before) / wall;
    result.decoder = (decoderAfter - decoderBefore) / wall;
    return result;
}

void measurePlayer()
{
    std::string still = gDir->path() + "/still1080.png";
    ProcessOptions o;
    o.args = {"-v", "error", "-nostdin", "-y", "-i", gClip, "-frames:v", "1", still};
    RunResult r = run("/usr/bin/ffmpeg", o, Seconds(60));
    if (!r.status || *r.status != 0) {
        fprintf(stderr, "could not make the still picture\n");
        return;
    }
    VirtualDisplay display(1920, 1080);
    if (!display.start())
        return;
    PlayerCpu video = playerCpu(display, gClip);
    PlayerCpu picture = playerCpu(display, still);
    if (video.total < 0 || picture.total < 0)
        return;
    // Xvfb has no vertical sync: the player draws frames as fast as llvmpipe
    // renders them, so its total is mostly drawing, and a still picture
    // (nothing to upload) draws more frames than a video does.
    printf("\nsmilplay on Xvfb (llvmpipe), 1920x1080 full screen, CPU seconds per second over 10 s:\n");
    printf("  playing the 1080p H.264 video: %.3f in all (%d threads), of which the decoder thread %.3f\n", video.total,
           video.threads, video.decoder);
    printf("  showing a still 1080p picture: %.3f in all (%d threads)\n", picture.total, picture.threads);
}

} // namespace

int main(int argc, char** argv)
{
    bool player = true;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_player") == 0)
            player = false;
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());

    TempDir dir;
    gDir = &dir;
    if (!makeClip())
        return 1;

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (gFfmpegFps > 0 && gOursFps > 0) {
        printf("\n1080p H.264, single-threaded, pictures per second:\n");
        printf("  ffmpeg -threads 1 -f null:  %.1f\n", gFfmpegFps);
        printf("  our reader, decode only:    %.1f (ratio %.2f)\n", gOursDecodeFps, gOursDecodeFps / gFfmpegFps);
        printf("  our reader, decode + RGBA:  %.1f (ratio %.2f)\n", gOursFps, gOursFps / gFfmpegFps);
    }
    if (player)
        measurePlayer();
    benchmark::Shutdown();
    return 0;
}
