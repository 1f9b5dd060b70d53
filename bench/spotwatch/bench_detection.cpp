// Cost of the tracker's detection pass (mask, labels, area filter, position)
// on one frame, single-threaded, beside two yardsticks: a plain OpenCV
// pipeline doing the same work (channel compares, SAUF connected components
// with statistics, area filter) and a memcpy of the frame.
//
// The machine is shared and its speed drifts, so ratios of separately timed
// figures swing. Here every round times each contender once, one after the
// other in a rotating order, over the same frame; each round gives its own
// ratios, and the table reports the median of the per-round ratios with the
// range of the middle half of the rounds.
//
// Frames: 640 x 480 and 1920 x 1080; "markers" is a plain grey background with
// three red 9 x 9 markers, "noise" has 30 % of its pixels red at random (many
// tiny areas, some large ones) plus the three markers.
//
//   bench_detection [rounds]      (default 31)
#include "detection.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

volatile int gSink; // keeps results alive

// The OpenCV pipeline, with its buffers kept between calls as ours are.
struct OpenCvBaseline {
    std::vector<cv::Mat> channels;
    cv::Mat blueLimit, greenLimit, overBlue, overGreen, mask, labels, stats, centroids;

    int run(const cv::Mat& frame)
    {
        // red > blue + 50 (saturating: a limit of 255 is never exceeded, as
        // in integer arithmetic) and red > green + 50.
        cv::split(frame, channels);
        cv::add(channels[0], cv::Scalar(50), blueLimit);
        cv::add(channels[1], cv::Scalar(50), greenLimit);
        cv::compare(channels[2], blueLimit, overBlue, cv::CMP_GT);
        cv::compare(channels[2], greenLimit, overGreen, cv::CMP_GT);
        cv::bitwise_and(overBlue, overGreen, mask);
        const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S, cv::CCL_SAUF);
        int kept = 0, px = 0, py = 0;
        for (int i = 1; i < n; ++i) {
            const int area = stats.at<int>(i, cv::CC_STAT_AREA);
            if (area < 50 || area > 100)
                continue;
            ++kept;
            px = int(centroids.at<double>(i, 0) / frame.cols * 1000);
            py = int(centroids.at<double>(i, 1) / frame.cols * 1000);
        }
        return kept * 1000000 + px * 1000 + py;
    }
};

struct Contender {
    std::string name;
    std::function<void()> once;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}
double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
    cv::setNumThreads(1);
    const std::vector<std::string> loops = spotwatch::availableMaskKernels();
    std::printf("mask loops on this machine: ");
    for (const std::string& l : loops)
        std::printf("%s ", l.c_str());
    std::printf("(fastest first), %d rounds\n\n", rounds);
    std::printf("%-18s %-10s %9s %9s %9s %9s %17s %17s\n", "frame", "", "memcpy us", "pass us", "opencv us", "pass/cpy",
                "opencv/pass", "(middle half)");

    for (const FrameKind& kind : kFrames) {
        const cv::Mat frame = makeFrame(kind.width, kind.height, kind.noise);
        const size_t bytes = frame.total() * frame.elemSize();
        std::vector<uint8_t> target(bytes);
        OpenCvBaseline cv;
        // The fastest loop and, where it is another one, the portable loop.
        std::vector<std::string> passLoops{loops.front()};
        if (loops.front() != "portable")
            passLoops.push_back("portable");
        std::vector<spotwatch::DetectionPass> passes(passLoops.size());

        std::vector<Contender> contenders;
        contenders.push_back({"memcpy", [&] {
                                  std::memcpy(target.data(), frame.data, bytes);
                                  gSink = target[bytes / 2];
                              }});
        contenders.push_back({"opencv", [&] { gSink = cv.run(frame); }});
        for (size_t i = 0; i < passLoops.size(); ++i) {
            passes[i].useMaskKernel(passLoops[i]);
            contenders.push_back({passLoops[i], [&, i] {
                                      gSink = int(passes[i].process(frame)) + passes[i].px();
                                      passes[i].releaseBlobs();
                                  }});
        }

        // Each contender is repeated within a round until it has run for
        // about 2 ms, so that the clock's resolution does not matter.
        std::vector<int> reps(contenders.size(), 1);
        for (size_t c = 0; c < contenders.size(); ++c) {
            contenders[c].once(); // warm: buffers grown, pages touched
            const auto t0 = std::chrono::steady_clock::now();
            contenders[c].once();
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            reps[c] = std::max(1, int(2000.0 / std::max(us, 1.0)));
        }
        std::vector<std::vector<double>> times(contenders.size());
        for (int r = 0; r < rounds; ++r) {
            for (size_t k = 0; k < contenders.size(); ++k) {
                const size_t c = (k + size_t(r)) % contenders.size(); // rotate who goes first
                const auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < reps[c]; ++i)
                    contenders[c].once();
                times[c].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps[c]);
            }
        }

        for (size_t p = 0; p < passLoops.size(); ++p) {
            const size_t c = 2 + p;
            std::vector<double> perCopy, perOpenCv;
            for (int r = 0; r < rounds; ++r) {
                perCopy.push_back(times[c][size_t(r)] / times[0][size_t(r)]);
                perOpenCv.push_back(times[1][size_t(r)] / times[c][size_t(r)]);
            }
            char range[64];
            std::snprintf(range, sizeof range, "%.2f..%.2f / %.1f..%.1f", quantile(perCopy, 0.25),
                          quantile(perCopy, 0.75), quantile(perOpenCv, 0.25), quantile(perOpenCv, 0.75));
            std::printf("%-18s %-10s %9.1f %9.1f %9.1f %9.2f %17.1f   %s\n", kind.name, passLoops[p].c_str(),
                        median(times[0]), median(times[c]), median(times[1]), median(perCopy), median(perOpenCv),
                        range);
        }
    }
    std::printf("\npass/cpy: the pass's time over the memcpy's; opencv/pass: how many times faster than OpenCV\n"
                "(medians of the per-round ratios; in brackets the middle half of the rounds).\n");
    return 0;
}
