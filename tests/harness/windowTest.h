// A real OpenGL window on a virtual display for tests that draw scene objects
// through a viewer of their own and read the screen back. Header-only: the
// test links the scene graph's viewer.
#pragma once

#include <cstdlib>

#include <osg/GraphicsContext>
#include <osgViewer/Viewer>

#include "display.h"

namespace harness {

// Opens a window of `width` x `height` without decorations on `display` (a
// started VirtualDisplay) and makes it the context of `viewer`'s camera:
// viewport the whole window, cleared to opaque black, single-threaded (the
// test draws with frame() and reads back on its own thread). False, and the
// viewer left as it was, when no OpenGL window opens.
inline bool openTestWindow(osgViewer::Viewer& viewer, const VirtualDisplay& display, int width, int height)
{
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
    traits->width = width;
    traits->height = height;
    traits->windowDecoration = false;
    traits->doubleBuffer = true;
    traits->displayNum = std::atoi(display.name().c_str() + 1);
    osg::ref_ptr<osg::GraphicsContext> gc = osg::GraphicsContext::createGraphicsContext(traits.get());
    if (!gc.valid())
        return false;
    viewer.getCamera()->setGraphicsContext(gc.get());
    viewer.getCamera()->setViewport(0, 0, width, height);
    viewer.getCamera()->setClearColor(osg::Vec4(0, 0, 0, 1));
    viewer.setThreadingModel(osgViewer::Viewer::SingleThreaded);
    return true;
}

} // namespace harness
