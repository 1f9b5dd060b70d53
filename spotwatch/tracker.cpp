#include "tracker.h"

#include "blobs.h"
#include "detection.h"
#include "helpers.h"
#include "positionService.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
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

// True when the windows can be shown: an X display can be opened, or Qt is
// told to use another platform, which then decides for itself.
bool displayAvailable()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::string(platform).compare(0, 3, "xcb") != 0)
        return true;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

int track(const SpotwatchSettings& settings)
{
    // The service first: a second tracker on this machine ends here, before
    // it touches the camera. The thread is never joined; it ends with the
    // process, and so do the ports it is given.
    static SpotwatchSettings servicePorts;
    servicePorts = settings;
    std::thread(server_udp, &servicePorts).detach();

    const CaptureSource source = captureSourceFrom(settings.source.c_str());
    cv::VideoCapture capture;
    const bool opened = source.camera ? capture.open(source.index, cv::CAP_V4L2) : capture.open(source.path);
    if (!opened || !capture.isOpened()) {
        std::fprintf(stderr, "Could not open %s!\n", source.describe().c_str());
        return 0;
    }

    // Refused before a frame is decoded where the source tells its size.
    const double announcedPixels = capture.get(cv::CAP_PROP_FRAME_WIDTH) * capture.get(cv::CAP_PROP_FRAME_HEIGHT);
    if (announcedPixels > double(settings.maxPixels)) {
        std::fprintf(stderr, "spotwatch: frames of %.0f x %.0f pixels are more than SPOTWATCH_MAX_PIXELS (%llu)\n",
                     capture.get(cv::CAP_PROP_FRAME_WIDTH), capture.get(cv::CAP_PROP_FRAME_HEIGHT),
                     static_cast<unsigned long long>(settings.maxPixels));
        return 0;
    }

    // The windows need a display; without one the window system would abort
    // the whole program.
    if (!settings.noWindows && !displayAvailable()) {
        std::fprintf(stderr, "spotwatch: no display for its windows (DISPLAY is not set or cannot be opened)\n");
        return 0;
    }

    // The first frame gives the geometry and is not processed further.
    cv::Mat frame;
    if (!capture.read(frame) || frame.empty())
        return 0;
    // A video file plays at its own frame rate, as a camera would deliver
    // it; a camera sets the pace itself.
    FramePacer pacer(source.camera ? 0.0 : capture.get(cv::CAP_PROP_FPS));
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
        // A source may change its frame size (a stream): every frame is checked.
        if (double(frame.cols) * double(frame.rows) > double(settings.maxPixels)) {
            std::fprintf(stderr, "spotwatch: frames of %d x %d pixels are more than SPOTWATCH_MAX_PIXELS (%llu)\n",
                         frame.cols, frame.rows, static_cast<unsigned long long>(settings.maxPixels));
            break;
        }
        pacer.wait();

        const size_t kept = pass.process(frame);
        std::printf("There are %zu blobs\n", kept);

        if (!settings.noWindows) {
            cvb::cvRenderBlobs(pass.labels(), pass.blobs(), frame, frame, kRenderMode, 1.0);
            cv::imshow(kMaskWindow, pass.mask());
            cv::imshow(kFrameWindow, frame);
            windowsShown = true;

            const int key = cv::waitKey(kKeyWaitMs);
            if ((key & 0xff) == kEscape) {
                pass.releaseBlobs();
                break;
            }
        }
        publishPosition(convertToString(pass.px()) + ":" + convertToString(pass.py()), pass.missedPasses());
        pass.releaseBlobs();
    }
    if (windowsShown)
        cv::destroyWindow(kMaskWindow);
    return 0;
}

} // namespace

FramePacer::FramePacer(double framesPerSecond)
{
    if (std::isfinite(framesPerSecond) && framesPerSecond > 0.0 && framesPerSecond <= 1000.0)
        interval_ = std::chrono::duration<double>(1.0 / framesPerSecond);
    due_ = std::chrono::steady_clock::now();
}

void FramePacer::wait()
{
    if (interval_.count() <= 0.0)
        return;
    due_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
    const auto now = std::chrono::steady_clock::now();
    if (now < due_)
        std::this_thread::sleep_until(due_);
    else if (now - due_ > interval_)
        due_ = now; // fell behind: go on from here instead of hurrying
}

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

int runTracker(const SpotwatchSettings& settings)
{
    // Every line goes out at once: readers sit on the other end of a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The capture libraries' own warnings (e.g. about a missing camera) would
    // drown our one-line messages.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    try {
        return track(settings);
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 0;
    }
}

} // namespace spotwatch
