// The tracker program: start-up, the capture loop on the main thread and the
// two preview windows ("CamShiftDemo" with the mask, "original" with the
// annotated frame). The position service runs beside it (positionService.h).
#pragma once

#include <string>

namespace spotwatch {

// Where the frames come from: the setting SPOTWATCH_SOURCE, a camera index
// (digits only; unset or empty means camera 0) or a video file path.
struct CaptureSource {
    bool camera = true;
    int index = 0; // camera index (the video device /dev/video<index>)
    std::string path; // video file, when not a camera

    // "/dev/video<index>" or the path, for messages.
    std::string describe() const;
};
CaptureSource captureSourceFrom(const char* setting);

// Runs the whole program: starts the position service, opens the source and
// processes one frame per pass until Escape is pressed in a window or the
// source delivers no more frames. Always returns 0 (a failing service ends
// the process on its own).
int runTracker();

} // namespace spotwatch
