#include "base/viewerSetup.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <osg/Camera>
#include <osg/GraphicsContext>
#include <osg/Notify>
#include <osgViewer/Viewer>

#include "base/displayInfo.h"
#include "base/output.h"

namespace {

// True while openWindows realises the viewer on a display without a window
// manager (see usleep below).
std::atomic<bool> gNoWindowManagerPause{false};

} // namespace

// The scene graph's X11 window, while it is created, asks the window manager
// for (no) decorations and then sleeps 100 ms "to give the window manager a
// chance to handle the request": a tenth of a second of every start-up, and
// the longest single step before the first frame. Without a window manager
// (a kiosk's bare X server, the virtual display) nobody handles the request,
// so that one pause is skipped; every other caller of usleep, and the pause
// itself when a window manager runs, sleep as the C library would.
extern "C" int usleep(useconds_t microseconds)
{
    if (microseconds == 100000 && gNoWindowManagerPause.load(std::memory_order_relaxed)) {
        Dl_info caller;
        if (dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
            std::strstr(caller.dli_fname, "libosgViewer"))
            return 0;
    }
    struct timespec pause;
    pause.tv_sec = static_cast<time_t>(microseconds / 1000000);
    pause.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000L;
    return nanosleep(&pause, nullptr);
}

void setupMasterCamera(osg::Camera& camera)
{
    camera.setProjectionMatrixAsPerspective(45.0, 1.0, 1.0, 1000.0);
    camera.setClearColor(osg::Vec4(0.0f, 0.0f, 0.0f, 0.0f));
    camera.setViewMatrixAsLookAt(osg::Vec3d(-60.0, 0.0, 40.0), osg::Vec3d(0.0, 0.0, 0.0), osg::Vec3d(0.0, 1.0, 0.0));
}

bool windowingSystemAvailable()
{
    if (osg::GraphicsContext::getWindowingSystemInterface())
        return true;
    osg::notify(osg::NOTICE) << "Error, no WindowSystemInterface available, cannot create windows." << std::endl;
    return false;
}

bool openWindows(osgViewer::Viewer& viewer)
{
    // No multisampling unless OSG_MULTI_SAMPLES asks for it (the scene graph
    // reads it itself): the regions smooth their own edges (regions/edgeQuad.h)
    // at the cost of their edges, where samples would cost every pixel of the
    // screen (on the software renderer, about twice the CPU of every frame).
    gNoWindowManagerPause = !windowManagerRunning();
    viewer.realize();
    gNoWindowManagerPause = false;
    if (viewer.isRealized())
        return true;
    printLine("Error, no window could be opened on the display (is DISPLAY set?)");
    return false;
}
