// The tracker program: start-up, the capture loop on the main thread and the
// two preview windows ("CamShiftDemo" with the mask, "original" with the
// annotated frame). The position service runs beside it (positionService.h).
#pragma once

#include <chrono>
#include <string>

#include "base/settings.h"

namespace spotwatch {

// Where the frames come from: the setting SPOTWATCH_SOURCE (its text), a
// camera index (digits only; null or empty means camera 0) or a video file
// path.
struct CaptureSource {
    bool camera = true;
    int index = 0; // camera index (the video device /dev/video<index>)
    std::string path; // video file, when not a camera

    // "/dev/video<index>" or the path, for messages.
    std::string describe() const;
};
CaptureSource captureSourceFrom(const char* setting);


// Spaces the frames of a video file at its frame rate. wait() is called once
// per frame after the first, and returns when that frame is due: the n-th
// call at n frame intervals after construction. A rate of 0 (a camera) or
// one that is not a number of frames per second up to 1000 never waits.
class FramePacer {
public:
    explicit FramePacer(double framesPerSecond);
    void wait();

private:
    std::chrono::duration<double> interval_{0.0};
    std::chrono::steady_clock::time_point due_;
};

// Runs the whole program with its settings: starts the position service on
// their ports, opens their source and processes one frame per pass until
// Escape is pressed in a window or the source delivers no more frames. Always
// returns 0 (a failing service ends the process on its own).
int runTracker(const SpotwatchSettings& settings);

} // namespace spotwatch
