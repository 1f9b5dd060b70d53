#include "tracker.h"

#include "blobs.h"
#include "detection.h"
#include "helpers.h"
#include "positionService.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace spotwatch {

namespace {

constexpr int kKeyWaitMs = 10;
constexpr int kEscape = 27;
constexpr unsigned short kRenderMode = 15; // colour, centroid, box, angle
const char* const kMaskWindow = "CamShiftDemo";
const char* const kFrameWindow = "original";

// Brings a frame to 8-bit blue-green-red; false when it cannot be.
bool toBgr(cv::Mat& frame)
{
    switch (frame.type()) {
    case CV_8UC3:
        return true;
    case CV_8UC1:
        cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
        return true;
    case CV_8UC4:
        cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
        return true;
    default:
        return false;
    }
}

int track()
{
    // The service first: a second tracker on this machine ends here, before
    // it touches the camera. The thread is never joined; it ends with the
    // process.
    std::thread(server_udp, nullptr).detach();

    const CaptureSource source = captureSourceFrom(std::getenv("SPOTWATCH_SOURCE"));
    cv::VideoCapture capture;
    const bool opened = source.camera ? capture.open(source.index, cv::CAP_V4L2) : capture.open(source.path);
    if (!opened || !capture.isOpened()) {
        std::fprintf(stderr, "Could not open %s!\n", source.describe().c_str());
        return 0;
    }

    // The first frame gives the geometry and is not processed further.
    cv::Mat frame;
    if (!capture.read(frame) || frame.empty())
        return 0;
    std::printf("# channels:  %d\n", frame.channels());
    std::printf("width: %d\n", frame.cols);
    std::printf("height: %d\n", frame.rows);
    std::printf("Pixel depth: %d bits\n", int(frame.elemSize1() * 8));
    std::printf("Width step:  %d bytes\n", int(frame.step[0]));

    DetectionPass pass;
    bool windowsShown = false;
    for (;;) {
        // A source without more frames (end of a file, unplugged camera)
        // ends the program as Escape does.
        if (!capture.read(frame) || frame.empty() || !toBgr(frame))
            break;

        const size_t kept = pass.process(frame);
        std::printf("There are %zu blobs\n", kept);

        cvb::cvRenderBlobs(pass.labels(), pass.blobs(), frame, frame, kRenderMode, 1.0);
        cv::imshow(kMaskWindow, pass.mask());
        cv::imshow(kFrameWindow, frame);
        windowsShown = true;

        const int key = cv::waitKey(kKeyWaitMs);
        if ((key & 0xff) == kEscape) {
            pass.releaseBlobs();
            break;
        }
        publishPosition(convertToString(pass.px()) + ":" + convertToString(pass.py()), pass.missedPasses());
        pass.releaseBlobs();
    }
    if (windowsShown)
        cv::destroyWindow(kMaskWindow);
    return 0;
}

} // namespace

std::string CaptureSource::describe() const
{
    return camera ? "/dev/video" + convertToString(index) : path;
}

CaptureSource captureSourceFrom(const char* setting)
{
    CaptureSource source;
    if (!setting || !*setting)
        return source;
    const std::string text(setting);
    const bool digitsOnly = text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digitsOnly) {
        source.index = int(convertToInt(text));
    } else {
        source.camera = false;
        source.path = text;
    }
    return source;
}

int runTracker()
{
    // Every line goes out at once: readers sit on the other end of a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The capture libraries' own warnings (e.g. about a missing camera) would
    // drown our one-line messages.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    try {
        return track();
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 0;
    }
}

} // namespace spotwatch
