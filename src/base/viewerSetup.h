// The viewer set-up that both programs share: the master camera that the
// scene's model cameras and the overlay camera hang below, and opening the
// full-screen window.
//
// Threads: the main thread, before the frame loop starts.
#pragma once

namespace osg {
class Camera;
}
namespace osgViewer {
class Viewer;
}

// The master camera: a 45 degree perspective (aspect 1, near 1, far 1000),
// cleared to transparent black, looking from (-60, 0, 40) at the origin with
// +y up. The regions draw through cameras of their own; this one gives the
// scene a defined view and the clear colour behind everything.
void setupMasterCamera(osg::Camera& camera);

// False, with the scene graph's notice "Error, no WindowSystemInterface
// available, cannot create windows.", when no window system can be used.
bool windowingSystemAvailable();

// Realises the viewer's window(s), without multisampling unless the scene
// graph's OSG_MULTI_SAMPLES asks for it. False, with the line "Error, no window could be opened
// on the display (is DISPLAY set?)" on standard output, when no window opened.
bool openWindows(osgViewer::Viewer& viewer);
