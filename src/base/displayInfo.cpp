#include "base/displayInfo.h"

#include <cstdlib>

#include <osg/DisplaySettings>
#include <osg/GraphicsContext>

// Xlib's macros (None, Status, Bool) clash with the scene graph's names, so
// its headers come last.
#include <GL/glx.h>
#include <X11/Xlib.h>

bool screenResolution(unsigned int& width, unsigned int& height)
{
    width = height = 0;
    osg::GraphicsContext::WindowingSystemInterface* wsi = osg::GraphicsContext::getWindowingSystemInterface();
    if (!wsi)
        return false;
    osg::GraphicsContext::ScreenIdentifier screen(0);
    screen.readDISPLAY();
    screen.screenNum = 0;
    wsi->getScreenResolution(screen, width, height);
    return width > 0 && height > 0;
}

bool windowManagerRunning()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // A window manager that follows the common hints names its check window
    // on the root window.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    bool running = false;
    if (check != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) == Success)
            running = type != None && items > 0;
        if (data)
            XFree(data);
    }
    XCloseDisplay(display);
    return running;
}

bool requestMultisampling(int samples)
{
    // The scene graph's own setting, when given, decides (0: none).
    if (std::getenv("OSG_MULTI_SAMPLES"))
        return false;
    // The scene graph's X11 windows ask for a visual like this one (8 bits per
    // colour, 24 bits of depth, double-buffered); when the display has none
    // with samples, asking for them would make the window fail to open.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int attributes[] = {GLX_RGBA,
                        GLX_DOUBLEBUFFER,
                        GLX_RED_SIZE,
                        8,
                        GLX_GREEN_SIZE,
                        8,
                        GLX_BLUE_SIZE,
                        8,
                        GLX_DEPTH_SIZE,
                        24,
                        GLX_SAMPLE_BUFFERS,
                        1,
                        GLX_SAMPLES,
                        samples,
                        None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    const bool offered = visual != nullptr;
    if (visual)
        XFree(visual);
    XCloseDisplay(display);
    if (offered)
        osg::DisplaySettings::instance()->setNumMultiSamples(samples);
    return offered;
}
