// What a playing video costs, against peers in the same run (interleaved
// rounds, median of the per-round ratios; run by hand):
//
//  BM_FullScreenVideoCores: processor cores per second of wall time of
//    smilplay showing a 1080p 25 fps H.264 clip full screen on a 1920 x 1080
//    Xvfb (OSG_MULTI_SAMPLES=0), against mpv --vo=gpu (Mesa's llvmpipe, the
//    same software renderer; --gpu-sw) and mpv --vo=x11 on the same display,
//    mpv with its defaults otherwise (--no-config, its own decoder threads). Each
//    contender plays for kSettle s, then its utime + stime over kMeasure s is
//    taken from /proc/<pid>/stat.
//  BM_DecodeAndUpload: this program's child mode (--upload FILE) decoding the
//    clip with the plugin's VideoFile and uploading each picture's three
//    planes into textures of an OpenGL context on the display (glTexSubImage2D
//    with the decoder's line size, glFinish at the end), against
//    `ffmpeg -threads 1 -f null` decoding the same clip; wall time of the
//    whole processes.
//
// Counters: *_cores (cores per second of wall time) and the ratios
// smilplay / peer (below 1: cheaper than the peer); for the upload, ffmpeg's
// time over ours (above 1: faster than ffmpeg).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <osg/GL>
#include <osg/GraphicsContext>
#include <osgViewer/GraphicsWindow>

#include "VideoFile.h"
#include "playerBench.h"

extern "C" {
#include <libavutil/frame.h>
}

extern char** environ;

// The X11 windows of the scene graph, for the upload's context.
USE_GRAPHICSWINDOW()

namespace {

using namespace bench;

constexpr int kRounds = 3;
constexpr double kSettle = 3.0, kMeasure = 8.0;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A 1080p 25 fps H.264 clip (testsrc2: moving, detailed) of `seconds`.
std::string makeClip(const std::string& dir, int seconds)
{
    const std::string path = dir + "/clip1080p25.mp4";
    ProcessOptions o;
    o.args = {"-v",     "error", "-nostdin", "-y", "-f", "lavfi", "-i",
              "testsrc2=s=1920x1080:r=25:d=" + std::to_string(seconds),
              "-c:v",   "libx264", "-pix_fmt", "yuv420p", path};
    RunResult r = run("/usr/bin/ffmpeg", o, Seconds(300));
    return r.status && *r.status == 0 ? path : std::string();
}

// Cores that `process` uses from kSettle s after `from` over kMeasure s; < 0
// when it died.
double coresOf(Process& process)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
    const double before = cpuSeconds(process.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kMeasure));
    const double after = cpuSeconds(process.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (process.wait(Seconds(0)).has_value())
        return -1.0;
    return (after - before) / wall;
}

void BM_FullScreenVideoCores(benchmark::State& state)
{
    Fixture f;
    if (!f.started(state))
        return;
    const std::string clip = makeClip(f.dir.path(), 40);
    if (clip.empty()) {
        state.SkipWithError("could not make the clip");
        return;
    }
    f.dir.write("show.smil", smil("<regionImage id='screen' left='0' top='0' width='100' height='100' fit='fill'/>",
                                  "<img region='screen' src='" + clip + "' dur='600'/>"));
    struct Contender {
        const char* name;
        std::vector<double> cores;
    };
    std::vector<Contender> contenders = {{"smilplay", {}}, {"mpv_gpu", {}}, {"mpv_x11", {}}};
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round)
            for (size_t k = 0; k < contenders.size(); ++k) {
                Contender& c = contenders[(k + size_t(round)) % contenders.size()];
                const std::string name = c.name;
                ProcessOptions o;
                std::string program;
                if (name == "smilplay") {
                    o = f.options({"--file", "show.smil"}, freeTcpPort());
                    o.env["OSG_MULTI_SAMPLES"] = "0";
                    program = binary("smilplay");
                } else {
                    // --gpu-sw: mpv refuses llvmpipe unless told that a
                    // software renderer will do.
                    o = f.options({"--no-config", name == "mpv_gpu" ? "--vo=gpu" : "--vo=x11", "--gpu-sw", "--no-audio",
                                   "--loop-file=inf", "--geometry=1920x1080+0+0", "--no-border", "--fs",
                                   "--no-osc", "--hwdec=no", clip},
                                  freeTcpPort());
                    program = "/usr/bin/mpv";
                }
                Process p(program, o);
                if (name == "smilplay" && !p.waitForOutput("image size: 1920 x 1080", Seconds(60))) {
                    state.SkipWithError("smilplay did not show the clip");
                    return;
                }
                const double cores = coresOf(p);
                p.terminate();
                p.wait(Seconds(10));
                if (cores < 0) {
                    fprintf(stderr, "%s ended early:\n%s\n%s\n", c.name, p.out().c_str(), p.err().c_str());
                    state.SkipWithError((name + " ended early").c_str());
                    return;
                }
                c.cores.push_back(cores);
            }
    }
    std::vector<double> gpu, x11;
    for (size_t r = 0; r < contenders[0].cores.size(); ++r) {
        gpu.push_back(contenders[0].cores[r] / contenders[1].cores[r]);
        x11.push_back(contenders[0].cores[r] / contenders[2].cores[r]);
    }
    for (const Contender& c : contenders)
        state.counters[std::string(c.name) + "_cores"] = median(c.cores);
    state.counters["smilplay_over_mpv_gpu"] = median(gpu);
    state.counters["smilplay_over_mpv_x11"] = median(x11);
    state.counters["ratio_gpu_min"] = *std::min_element(gpu.begin(), gpu.end());
    state.counters["ratio_gpu_max"] = *std::max_element(gpu.begin(), gpu.end());
}
BENCHMARK(BM_FullScreenVideoCores)->Iterations(1)->Unit(benchmark::kSecond);

// The child mode: the player's split of the work. A decoder thread decodes
// `path` with the plugin's VideoFile and takes each picture's planes into a
// pool of four frame references, interleaving the chroma (as the stream's
// "smil-video" thread does); this thread uploads them into two textures of a small pbuffer context
// (as the drawing thread does), glFinish at the end. Prints the number of
// pictures.
int uploadMain(const std::string& path)
{
    smilvideo::VideoFile file;
    std::string error;
    if (file.open(path, error) != smilvideo::VideoFile::OpenStatus::Ok) {
        fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    const int widths[2] = {file.width(), file.chromaWidth()};
    const int heights[2] = {file.height(), file.chromaHeight()};
    std::mutex mutex;
    std::condition_variable wake;
    struct Picture {
        AVFrame* planes = av_frame_alloc();
        std::vector<uint8_t> chroma;
    };
    std::vector<Picture> pool(4);
    std::vector<Picture*> free, ready;
    for (Picture& p : pool) {
        p.chroma.resize(size_t(widths[1]) * size_t(heights[1]) * 2);
        free.push_back(&p);
    }
    bool done = false, failed = false;
    std::thread decoder([&] {
        smilvideo::YuvToRgb colours;
        do {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return !free.empty(); });
            Picture* picture = free.back();
            free.pop_back();
            lock.unlock();
            const bool ok = file.takePlanes(picture->planes, colours);
            if (ok)
                smilvideo::interleaveChroma(picture->planes, file.width(), file.height(), picture->chroma.data());
            lock.lock();
            if (!ok) {
                failed = true;
                break;
            }
            ready.insert(ready.begin(), picture);
            wake.notify_all();
        } while (file.next());
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        wake.notify_all();
    });
    // The context while the first pictures are decoded, as the player's
    // window exists before its videos play.
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
    traits->width = 16;
    traits->height = 16;
    traits->pbuffer = true;
    traits->readDISPLAY();
    osg::ref_ptr<osg::GraphicsContext> gc = osg::GraphicsContext::createGraphicsContext(traits.get());
    if (!gc || !gc->realize() || !gc->makeCurrent()) {
        fprintf(stderr, "no OpenGL context\n");
        std::_Exit(1);
    }
    // Luma, and chroma interleaved (as the stream gives them).
    GLuint textures[2];
    glGenTextures(2, textures);
    const GLint internal[2] = {GL_LUMINANCE8, GL_LUMINANCE8_ALPHA8};
    const GLenum formats[2] = {GL_LUMINANCE, GL_LUMINANCE_ALPHA};
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 2; ++i) {
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, internal[i], widths[i], heights[i], 0, formats[i], GL_UNSIGNED_BYTE, nullptr);
    }

    long pictures = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return !ready.empty() || done; });
        if (ready.empty())
            break;
        Picture* picture = ready.back();
        ready.pop_back();
        lock.unlock();
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, picture->planes->linesize[0]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[0], heights[0], GL_LUMINANCE, GL_UNSIGNED_BYTE,
                        picture->planes->data[0]);
        glBindTexture(GL_TEXTURE_2D, textures[1]);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[1], heights[1], GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE,
                        picture->chroma.data());
        ++pictures;
        lock.lock();
        free.push_back(picture);
        wake.notify_all();
    }
    decoder.join();
    glFinish();
    for (Picture& p : pool)
        av_frame_free(&p.planes);
    gc->releaseContext();
    if (failed) {
        fprintf(stderr, "picture %ld gave no planes\n", pictures);
        return 1;
    }
    printf("%ld\n", pictures);
    return 0;
}

struct ProcessTime {
    double wall = -1.0; // seconds from the spawn to the end; < 0 on failure
    double cpu = 0.0; // user + system seconds
};

// Times of a whole process (output to /dev/null).
ProcessTime timeOf(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    ProcessTime t;
    if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return t;
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return t;
}

std::string gSelf;

void BM_DecodeAndUpload(benchmark::State& state)
{
    Fixture f;
    if (!useDisplay(state, f.display))
        return;
    const std::string clip = makeClip(f.dir.path(), 12);
    if (clip.empty()) {
        state.SkipWithError("could not make the clip");
        return;
    }
    std::vector<double> ours, ffmpeg, ratio, oursCpu, ffmpegCpu, cpuRatio;
    for (auto _ : state) {
        for (int round = 0; round < 2 * kRounds + 1; ++round) {
            ProcessTime a, b;
            auto runOurs = [&] { a = timeOf(gSelf, {"--upload", clip}); };
            auto runFfmpeg = [&] {
                b = timeOf("/usr/bin/ffmpeg",
                           {"-v", "error", "-nostdin", "-threads", "1", "-i", clip, "-an", "-f", "null", "-"});
            };
            if (round % 2) {
                runOurs();
                runFfmpeg();
            } else {
                runFfmpeg();
                runOurs();
            }
            if (a.wall < 0 || b.wall < 0) {
                state.SkipWithError("a contender failed");
                return;
            }
            ours.push_back(a.wall);
            ffmpeg.push_back(b.wall);
            ratio.push_back(b.wall / a.wall);
            oursCpu.push_back(a.cpu);
            ffmpegCpu.push_back(b.cpu);
            cpuRatio.push_back(b.cpu / a.cpu);
        }
    }
    state.counters["ours_s"] = median(ours);
    state.counters["ffmpeg_s"] = median(ffmpeg);
    state.counters["ours_cpu_s"] = median(oursCpu);
    state.counters["ffmpeg_cpu_s"] = median(ffmpegCpu);
    state.counters["ffmpeg_over_ours_cpu"] = median(cpuRatio);
    state.counters["ffmpeg_over_ours"] = median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
}
BENCHMARK(BM_DecodeAndUpload)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--upload") == 0)
        return uploadMain(argv[2]);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    gSelf = self;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
