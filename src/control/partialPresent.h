// Presenting a frame, whole or one rectangle of it, from the back buffer.
//
// The player draws only what changed (regions/damage.h) into a back buffer
// that always holds the whole last frame, and shows the changed rectangle
// with glXCopySubBufferMESA (GLX_MESA_copy_sub_buffer, which Mesa's GLX
// offers, its software renderers included). A whole frame is shown the same
// way, never with a buffer swap, since a swap would leave the back buffer's
// content undefined. Where the extension is missing, install() gives null and
// the player redraws whole frames and swaps as before.
//
// Screens in step (steppedFrames.h) keep their timing: the picture is
// finished, then the present waits for the pass's instant.
//
// Threads: the frame loop's thread, which also draws (the viewer is
// single-threaded).
#pragma once

#include <osg/GraphicsContext>
#include <osg/observer_ptr>
#include <osg/ref_ptr>

#include "regions/damage.h"

namespace osgViewer {
class Viewer;
}
class SteppedFrames;

class PartialPresent : public osg::GraphicsContext::SwapCallback {
public:
    // Puts the presenter in place of the swap on the viewer's one window,
    // after any other swap callback (the stepped screens' one, which it then
    // does the work of). Null, leaving the window as it is, when the viewer
    // has no single realised X11 window or its GLX lacks
    // GLX_MESA_copy_sub_buffer. `stepped` (not owned) may be null.
    static osg::ref_ptr<PartialPresent> install(osgViewer::Viewer& viewer, SteppedFrames* stepped);

    // The window's size in pixels now.
    int width() const;
    int height() const;
    // What the next present shows: a rectangle of window pixels (origin
    // bottom-left); the whole window until told otherwise.
    void setRect(const PixelRect& rect) { rect_ = rect; }

    void swapBuffersImplementation(osg::GraphicsContext* gc) override;

private:
    PartialPresent() = default;

    using CopySubBuffer = void (*)(void* display, unsigned long drawable, int x, int y, int width, int height);
    CopySubBuffer copy_ = nullptr;
    void* display_ = nullptr; // the window's X display (Display*)
    unsigned long window_ = 0; // its X window
    osg::observer_ptr<osg::GraphicsContext> context_; // the window, for its size
    PixelRect rect_;
    SteppedFrames* stepped_ = nullptr;
};
