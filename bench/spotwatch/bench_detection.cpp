// Cost of the tracker's detection pass (mask, labels, area filter, position)
// on one frame, single-threaded, beside two yardsticks measured in the same
// run: a plain OpenCV pipeline doing the same work (channel compares, SAUF
// connected components with statistics, area filter) and a memcpy of the
// frame. At the end every figure is printed as a ratio to the memcpy.
//
// Frames: 640 x 480 and 1920 x 1080; "markers" is a plain grey background with
// three red 9 x 9 markers, "noise" has 30 % of its pixels red at random (many
// tiny areas, some large ones) plus the three markers.
#include "detection.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

cv::Mat makeFrame(int width, int height, bool noise)
{
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(120, 128, 124));
    if (noise) {
        std::mt19937 rng(1234);
        std::bernoulli_distribution red(0.30);
        for (int y = 0; y < height; ++y) {
            cv::Vec3b* row = frame.ptr<cv::Vec3b>(y);
            for (int x = 0; x < width; ++x)
                if (red(rng))
                    row[x] = cv::Vec3b(30, 20, 230);
        }
    }
    const cv::Point markers[] = {{width / 5, height / 4}, {width / 2, height / 2}, {width * 4 / 5, height * 3 / 4}};
    for (const cv::Point& m : markers) {
        frame(cv::Rect(m.x - 6, m.y - 6, 13, 13)).setTo(cv::Scalar(120, 128, 124)); // a clear margin
        frame(cv::Rect(m.x - 4, m.y - 4, 9, 9)).setTo(cv::Scalar(0, 0, 255));
    }
    return frame;
}

struct FrameKind {
    const char* name;
    int width, height;
    bool noise;
};
const FrameKind kFrames[] = {
    {"640x480/markers", 640, 480, false},
    {"640x480/noise", 640, 480, true},
    {"1920x1080/markers", 1920, 1080, false},
    {"1920x1080/noise", 1920, 1080, true},
};

void ourPass(benchmark::State& state, const FrameKind& kind)
{
    const cv::Mat frame = makeFrame(kind.width, kind.height, kind.noise);
    spotwatch::DetectionPass pass;
    for (auto _ : state) {
        const size_t kept = pass.process(frame);
        benchmark::DoNotOptimize(kept);
        benchmark::DoNotOptimize(pass.px());
        pass.releaseBlobs();
    }
    pass.process(frame);
    state.counters["kept"] = double(pass.blobs().size());
    state.SetLabel(spotwatch::maskKernelName());
}

void openCvBaseline(benchmark::State& state, const FrameKind& kind)
{
    const cv::Mat frame = makeFrame(kind.width, kind.height, kind.noise);
    std::vector<cv::Mat> channels;
    cv::Mat blueLimit, greenLimit, overBlue, overGreen, mask, labels, stats, centroids;
    size_t kept = 0;
    for (auto _ : state) {
        // red > blue + 50 (saturating: a limit of 255 is never exceeded, as
        // in integer arithmetic) and red > green + 50.
        cv::split(frame, channels);
        cv::add(channels[0], cv::Scalar(50), blueLimit);
        cv::add(channels[1], cv::Scalar(50), greenLimit);
        cv::compare(channels[2], blueLimit, overBlue, cv::CMP_GT);
        cv::compare(channels[2], greenLimit, overGreen, cv::CMP_GT);
        cv::bitwise_and(overBlue, overGreen, mask);
        const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S, cv::CCL_SAUF);
        kept = 0;
        int px = 0, py = 0;
        for (int i = 1; i < n; ++i) {
            const int area = stats.at<int>(i, cv::CC_STAT_AREA);
            if (area < 50 || area > 100)
                continue;
            ++kept;
            px = int(centroids.at<double>(i, 0) / frame.cols * 1000);
            py = int(centroids.at<double>(i, 1) / frame.cols * 1000);
        }
        benchmark::DoNotOptimize(px);
        benchmark::DoNotOptimize(py);
    }
    state.counters["kept"] = double(kept);
}

void frameMemcpy(benchmark::State& state, const FrameKind& kind)
{
    const cv::Mat frame = makeFrame(kind.width, kind.height, kind.noise);
    const size_t bytes = frame.total() * frame.elemSize();
    std::vector<uint8_t> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), frame.data, bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Keeps the console output and remembers every figure for the ratio table:
// the median when the benchmarks are repeated (--benchmark_repetitions=N,
// best with --benchmark_enable_random_interleaving=true on a shared
// machine), else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.str();
            const double ns = run.GetAdjustedRealTime() * multiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                nanoseconds_[name] = ns;
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
                nanoseconds_[name] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\nTime per frame as a ratio to the memcpy of the frame (single thread, mask loop %s):\n",
                    spotwatch::maskKernelName());
        std::printf("%-20s %12s %12s %12s %10s %10s %12s\n", "frame", "memcpy us", "ours us", "opencv us", "ours/cpy",
                    "cv/cpy", "ours/opencv");
        for (const FrameKind& kind : kFrames) {
            const double copy = find("memcpy/", kind), ours = find("ours/", kind), cv = find("opencv/", kind);
            if (copy <= 0 || ours <= 0 || cv <= 0)
                continue;
            std::printf("%-20s %12.1f %12.1f %12.1f %10.2f %10.2f %12.3f\n", kind.name, copy / 1e3, ours / 1e3,
                        cv / 1e3, ours / copy, cv / copy, ours / cv);
        }
    }

private:
    static double multiplier(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1.0;
        }
    }
    double find(const std::string& prefix, const FrameKind& kind) const
    {
        auto it = nanoseconds_.find(prefix + kind.name);
        return it == nanoseconds_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> nanoseconds_;
    std::map<std::string, bool> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    cv::setNumThreads(1);
    for (const FrameKind& kind : kFrames) {
        benchmark::RegisterBenchmark((std::string("memcpy/") + kind.name).c_str(), frameMemcpy, kind)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("ours/") + kind.name).c_str(), ourPass, kind)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("opencv/") + kind.name).c_str(), openCvBaseline, kind)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
