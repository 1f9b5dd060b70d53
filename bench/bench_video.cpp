// Video decoding cost, measured on a 1920x1080 H.264 clip that the bench makes
// with ffmpeg (testsrc, libx264 defaults, 30 pictures a second):
//
//  1. Whole process against whole process: Debian's ffmpeg command decoding
//     the clip to nothing with one decoding thread, against this program's
//     child mode (bench_video --decode MODE FILE), which decodes the clip with
//     the plugin's VideoFile and nothing else: decoding and taking each
//     picture's planes as the plugin's decoder thread does it, and decoding
//     only. Several interleaved rounds; the summary gives the
//     median wall and CPU time of each and the median of the per-round ratios.
//  2. CPU time the player spends per second of a playing 1080p video: smilplay
//     on Xvfb with a document showing the clip full screen, utime + stime of
//     the process from /proc/<pid>/stat over 10 s (OSG_MULTI_SAMPLES=0); the
//     same for a still 1080p picture as the baseline (window, drawing and
//     llvmpipe).
//
// Run: bench_video [--no_player] [--rounds N (default 9)]

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "VideoFile.h"
#include "harness.h"

extern "C" {
#include <libavutil/frame.h>
}

extern char** environ;

using namespace harness;

namespace {

TempDir* gDir = nullptr;
std::string gClip;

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

// The child mode: decodes `path` with the plugin's VideoFile and nothing else
// and prints the number of pictures. `mode`: "planes" also takes each
// picture's planes as the plugin's decoder thread does (a frame reference;
// the conversion to RGB is the shader's), "decode" only decodes.
int decodeMain(const std::string& mode, const std::string& path)
{
    smilvideo::VideoFile file;
    std::string error;
    if (file.open(path, error) != smilvideo::VideoFile::OpenStatus::Ok) {
        fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    AVFrame* planes = av_frame_alloc();
    smilvideo::YuvToRgb colours;
    long pictures = 0;
    do {
        if (mode == "planes" && !file.takePlanes(planes, colours)) {
            fprintf(stderr, "picture %ld gave no planes\n", pictures);
            return 1;
        }
        ++pictures;
    } while (file.next());
    av_frame_free(&planes);
    printf("%ld\n", pictures);
    return 0;
}

struct ProcessTime {
    double wall = -1; // seconds from the spawn to the exit
    double cpu = 0; // user + system seconds of the process
};

// Runs argv[0] with the arguments, output to /dev/null; wall < 0 on failure.
ProcessTime timeProcess(const std::string& program, const std::vector<std::string>& args)
{
    ProcessTime t;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return t;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whole process against whole process: in each round Debian's ffmpeg decodes
// the clip to nothing with one decoding thread, and this program's child mode
// decodes it in each of its modes, in an order that turns from round to round
// (a machine busy at one moment weighs on every contender in turn). A ratio
// is ffmpeg's time over ours (above 1: faster than ffmpeg), one per round; the
// summary gives their median and range.
bool compareWithFfmpeg(const std::string& self, int rounds)
{
    struct Contender {
        const char* label;
        std::string program;
        std::vector<std::string> args;
        std::vector<ProcessTime> times;
    };
    std::vector<Contender> contenders = {
        {"ffmpeg -threads 1 -f null",
         "/usr/bin/ffmpeg",
         {"-v", "error", "-nostdin", "-threads", "1", "-i", gClip, "-an", "-f", "null", "-"},
         {}},
        {"ours, decode + planes (the plugin's)", self, {"--decode", "planes", gClip}, {}},
        {"ours, decode only", self, {"--decode", "decode", gClip}, {}},
    };
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + size_t(round)) % contenders.size()];
            ProcessTime t = timeProcess(c.program, c.args);
            if (t.wall < 0) {
                fprintf(stderr, "%s failed\n", c.label);
                return false;
            }
            c.times.push_back(t);
        }
    }
    const int pictures = kClipSeconds * kClipRate;
    printf("\n1080p H.264 (%d pictures), whole processes, %d interleaved rounds:\n", pictures, rounds);
    printf("  %-36s %9s %9s %9s  %s\n", "", "wall s", "CPU s", "pict/s", "ffmpeg's time / ours (median, range)");
    for (const Contender& c : contenders) {
        std::vector<double> wall, cpu, ratio;
        for (size_t r = 0; r < c.times.size(); ++r) {
            wall.push_back(c.times[r].wall);
            cpu.push_back(c.times[r].cpu);
            ratio.push_back(contenders[0].times[r].wall / c.times[r].wall);
        }
        double w = median(wall);
        printf("  %-36s %9.3f %9.3f %9.1f", c.label, w, median(cpu), pictures / w);
        if (&c != &contenders[0])
            printf("  %.2f (%.2f-%.2f)", median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                   *std::max_element(ratio.begin(), ratio.end()));
        printf("\n");
    }
    return true;
}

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

// CPU seconds of the player's video decoder threads ("smil-video").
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
    // No multisampling: llvmpipe would resolve every frame's samples.
    o.env["OSG_MULTI_SAMPLES"] = "0";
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
    printf("\nsmilplay on Xvfb (llvmpipe, OSG_MULTI_SAMPLES=0), 1920x1080 full screen, CPU seconds per second over "
           "10 s:\n");
    printf("  playing the 1080p H.264 video: %.3f in all (%d threads), of which decoding %.3f\n",
           video.total, video.threads, video.decoder);
    printf("  showing a still 1080p picture: %.3f in all (%d threads)\n", picture.total, picture.threads);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--decode") == 0)
        return decodeMain(argv[2], argv[3]);
    bool player = true;
    int rounds = 9;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_player") == 0)
            player = false;
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else {
            fprintf(stderr, "usage: bench_video [--no_player] [--rounds N]\n");
            return 2;
        }
    }

    TempDir dir;
    gDir = &dir;
    if (!makeClip())
        return 1;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    if (!compareWithFfmpeg(self, rounds))
        return 1;
    if (player)
        measurePlayer();
    return 0;
}
