// The tracker's detection pass: the red mask of a camera frame, the labelling
// of its connected areas, the area filter and the marker position. Needs no
// camera and no window, so tests and benchmarks call it on frames they make.
#pragma once

#include "blobs.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace spotwatch {

// A pixel is marker colour when its red exceeds both its blue and its green by
// more than this (integer arithmetic, strictly).
constexpr int kColourMargin = 50;
// Areas of kMinBlobArea..kMaxBlobArea pixels (both included) count as markers.
constexpr unsigned int kMinBlobArea = 50;
constexpr unsigned int kMaxBlobArea = 100;
// Positions are in thousandths of the frame width, for both coordinates.
constexpr double kPositionScale = 1000.0;

inline bool isMarkerColour(int blue, int green, int red)
{
    return red > blue + kColourMargin && red > green + kColourMargin;
}

// Writes the marker mask of `frame` (CV_8UC3, blue-green-red bytes) into
// `mask`: 255 for marker colour, 0 elsewhere. `mask` is (re)allocated as
// CV_8UC1 of the frame's size when it is not that already. When `runs` is
// given, it receives the runs of the mask's set pixels from the same scan.
void buildMask(const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs = nullptr);

// Which mask loop buildMask uses on this machine: "avx2", "ssse3" (x86
// builds, when the processor has them) or "portable" (every processor; the
// only one with SPOTWATCH_PORTABLE or off x86).
const char* maskKernelName();
// The mask loops this machine can run, fastest first.
std::vector<std::string> availableMaskKernels();
// buildMask with the named loop (tests and benchmarks compare them); false
// when this machine cannot run it.
bool buildMaskWith(const std::string& kernel, const cv::Mat& frame, cv::Mat& mask, cvb::RunImage* runs = nullptr);

// One pass per frame: mask, labels, area filter, position. Holds the mask, the
// label image and the blob set between passes (they are shown and drawn after
// the pass) and the position, which a pass without a marker leaves as it was.
//
// The label image is owned by the pass: only the pass may write into it (it
// clears just the pixels it labelled last time). Used by one thread.
class DetectionPass {
public:
    DetectionPass() = default;
    ~DetectionPass();
    DetectionPass(const DetectionPass&) = delete;
    DetectionPass& operator=(const DetectionPass&) = delete;

    // Processes one frame (CV_8UC3). Returns the number of blobs kept. The
    // kept blobs are the same set, with the same labels, that cvLabel followed
    // by cvFilterByArea(kMinBlobArea, kMaxBlobArea) gives on the mask; the
    // last of them in label order sets the position.
    size_t process(const cv::Mat& frame);

    // Uses the named mask loop (one of availableMaskKernels()) instead of the
    // fastest; false, and no change, when this machine cannot run it. For
    // tests and benchmarks that compare the loops.
    bool useMaskKernel(const std::string& kernel);

    // Releases the blobs of the last pass (the next pass does it as well).
    void releaseBlobs();

    const cv::Mat& mask() const { return mask_; }
    const cv::Mat& labels() const { return labelImg_; }
    const cvb::CvBlobs& blobs() const { return blobs_; }
    // Marker position in thousandths of the frame width; 0:0 until a marker
    // is found.
    int px() const { return px_; }
    int py() const { return py_; }
    // Passes in a row, up to the last one, that kept no blob (0: the last
    // pass found the marker). Saturates; starts at 0.
    int missedPasses() const { return missedPasses_; }

private:
    cv::Mat mask_;
    cv::Mat labelImg_;
    cvb::RunImage runs_[2]; // this pass's runs and the ones of the last pass
    int current_ = 0;
    cvb::RunLabeller labeller_;
    cvb::CvBlobs blobs_;
    int px_ = 0;
    int py_ = 0;
    int missedPasses_ = 0;
    int kernel_ = 0; // index into the usable mask loops, fastest first
};

} // namespace spotwatch
