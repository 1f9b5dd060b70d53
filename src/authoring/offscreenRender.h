// OffscreenRenderer: draws a scene into pixels without a display.
//
// An OpenGL context of Mesa's EGL on its surfaceless platform
// (EGL_MESA_platform_surfaceless; with Mesa's software renderer llvmpipe
// where there is no GPU): no X server, no DISPLAY, no window. The scene
// graph draws through an osgViewer::Viewer whose master camera has an
// embedded graphics window on that context, into an EGL pbuffer: a frame
// buffer of the window system's kind, like the player's window, with its
// samples per pixel (a frame buffer object would lay a multisampled edge's
// samples upside down against a window's, and so shade edges differently).
// The scene's own render-to-texture cameras (model regions) draw into their
// frame buffer objects as in the player. After each frame the picture is
// read back.
//
// Threads: one thread at a time, the one the context is current on (see
// release and makeCurrent).
#pragma once

#include <memory>
#include <string>

#include <osg/Image>
#include <osg/Node>
#include <osg/ref_ptr>

namespace osgViewer {
class Viewer;
}

class OffscreenRenderer {
public:
    // A renderer with a context current on this thread and a frame of
    // `width` x `height` pixels with `samples` samples per pixel (0: none).
    // Null, with the reason in `error`, when no context could be made.
    static std::unique_ptr<OffscreenRenderer> create(int width, int height, int samples, std::string& error);
    ~OffscreenRenderer();
    OffscreenRenderer(const OffscreenRenderer&) = delete;
    OffscreenRenderer& operator=(const OffscreenRenderer&) = delete;

    // A new frame size; false (the old size stays) when the frame buffer
    // cannot be made that large. The picture only grows: a smaller frame is
    // drawn in a corner of it.
    bool setSize(int width, int height, std::string& error);
    int width() const { return width_; }
    int height() const { return height_; }
    // The largest frame side the context can draw.
    int maxSize() const { return maxSize_; }

    // The viewer whose master camera draws the frame (set up like the
    // player's: see setupMasterCamera). Its scene data is the caller's.
    osgViewer::Viewer& viewer();

    // Runs one frame of the viewer (events, update traversal at
    // `simulationTime` seconds, drawing) and returns the picture: RGB,
    // 8 bits a channel, bottom row first (the scene graph's order).
    osg::ref_ptr<osg::Image> drawFrame(double simulationTime);

    // The context moves to another thread: release() on the thread that has
    // it, then makeCurrent() on the one that goes on with it (a renderer can
    // be made on a thread of its own while the show loads).
    void release();
    bool makeCurrent();

    // What the context is: "EGL 1.5 surfaceless, llvmpipe (LLVM 15.0.6, 256 bits)".
    const std::string& description() const { return description_; }

private:
    struct Context;
    OffscreenRenderer();
    // Resolves the multisampled frame into a frame buffer object and makes
    // that the one read; false when that cannot be done.
    bool resolveInto(int width, int height);

    std::unique_ptr<Context> context_;
    osg::ref_ptr<osgViewer::Viewer> viewer_;
    int width_ = 0, height_ = 0, samples_ = 0, maxSize_ = 0;
    unsigned int resolveFbo_ = 0, resolveColour_ = 0;
    int resolveWidth_ = 0, resolveHeight_ = 0;
    std::string description_;
};

// The PNG file of `image` at `path`; false, with the reason, when it could
// not be written.
bool writePng(const osg::Image& image, const std::string& path, std::string& error);
