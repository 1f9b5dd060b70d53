#include "base/viewerSetup.h"

#include <osg/Camera>
#include <osg/GraphicsContext>
#include <osg/Notify>
#include <osgViewer/Viewer>

#include "base/output.h"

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
    viewer.realize();
    if (viewer.isRealized())
        return true;
    printLine("Error, no window could be opened on the display (is DISPLAY set?)");
    return false;
}
