/*
 * Shows a fixed scene of image regions and one model region full screen and redraws it until the
 * viewer is done. layoutbenchMain sets up the resource paths, places the regions under a HUD
 * camera, loads the paths that benchMedia builds, then opens the window and runs a paced frame
 * loop. AnimateCallback runs inside that loop during the viewer's update step and drives a uniform
 * on the root from the simulation time.
 */
#include "layoutbench.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include <osg/Group>
#include <osg/Notify>
#include <osgDB/FileUtils>
#include <osgViewer/Viewer>
#include <osgViewer/ViewerEventHandlers>

#include "func.h"
#include "resources.h"
#include "smilParser.h"
#include "smilRegion3D.h"
#include "smilRegionImage.h"

// The operation decides the value type: OFFSET and the colours set a Vec3, SIN and BR a float. The
// uniform must have been created with the same type, as osg::Uniform refuses a mismatched set and
// keeps its old value.
void AnimateCallback::operator()(osg::Uniform* uniform, osg::NodeVisitor* nv)
{
    if (!_enabled || !nv || !nv->getFrameStamp())
        return;

    float t = static_cast<float>(nv->getFrameStamp()->getSimulationTime());
    // The wave repeats every pi seconds, about 3.14. v maps it from -1..1 to 0..1 and w is the
    // complement: s = 1 gives v = 1, w = 0, and s = -1 gives v = 0, w = 1.
    float angle = 2.0f * t;
    float s = std::sin(angle);
    float v = 0.5f * s + 0.5f;
    float w = 1.0f - v;

    switch (_operation) {
    case OFFSET:
        uniform->set(osg::Vec3(0.505f, 0.8f * v, 0.0f));
        break;
    case SIN:
    case BR:
        uniform->set(s);
        break;
    case COLOR1:
        uniform->set(osg::Vec3(w, 0.0f, 0.0f));
        break;
    case COLOR2:
        // Swings between blue (0, 0, 1) at v = 0 and yellow (1, 1, 0) at v = 1.
        uniform->set(osg::Vec3(v, v, w));
        break;
    default:
        break;
    }
}

namespace {

// The bench's media. The videos are our own example clips in the repository;
// "reg4" is handed a web address as a file name, which no reader turns into a
// picture (it points at this machine, so nothing leaves it).
struct BenchMedia {
    // benchMedia fills these by position. They all have one type, so a changed order would still
    // compile and hand regions the wrong files.
    std::string video1, image, video2, web, model;
};

BenchMedia benchMedia()
{
    const std::string examples = dataDirectory() + "/examples";
    return {examples + "/videos/bench_clip1.mp4", "examples/images/koli_finland2.jpg",
            examples + "/videos/bench_clip2.mp4", "http://localhost/koli_finland/index.html",
            "examples/models/color_bars.osg"};
}

} // namespace

int layoutbenchMain(int argc, char** argv)
{
    const char* const usage = "usage: layoutbench\n"
                              "Shows the fixed bench scene of image and model regions full screen until Escape.\n"
                              "  --help     this text\n"
                              "  --version  the program's version\n";
    if (printInfoOption(argc, argv, "layoutbench", usage, {}))
        return 0;
    setupResourcePaths();
    // The relative example paths resolve from any working directory.
    osgDB::getDataFilePathList().push_back(dataDirectory());

    osg::ref_ptr<osg::Group> rootMain = new osg::Group;
    osg::ref_ptr<osgViewer::Viewer> viewer = new osgViewer::Viewer;
    // Update, cull and draw all run in turn inside frame() on this thread.
    viewer->setThreadingModel(osgViewer::Viewer::SingleThreaded);

    if (!osg::GraphicsContext::getWindowingSystemInterface()) {
        osg::notify(osg::NOTICE) << "Error, no WindowSystemInterface available, cannot create windows." << std::endl;
        return 0;
    }

    unsigned int width = 0, height = 0;
    screenResolution(width, height);
    printLine("display:", width, " ", height);

    osg::Camera* camera = viewer->getCamera();
    camera->setProjectionMatrixAsPerspective(45.0, 1.0, 1.0, 1000.0);
    camera->setClearColor(osg::Vec4(0.0f, 0.0f, 0.0f, 0.0f));
    camera->setViewMatrixAsLookAt(osg::Vec3d(-60.0, 0.0, 40.0), osg::Vec3d(0.0, 0.0, 0.0), osg::Vec3d(0.0, 1.0, 0.0));

    // The group is still empty here. The viewer shares it, so the children added further down are
    // seen too.
    viewer->setSceneData(rootMain.get());
    viewer->addEventHandler(new osgViewer::StatsHandler);

    osg::ref_ptr<osg::Camera> camera_hud = PresentationParser::createCamera(width, height);

    osg::ref_ptr<SmilRegionImage> reg = new SmilRegionImage(0, 0, 20, 20, -4, "reg1");
    osg::ref_ptr<SmilRegionImage> regShader = new SmilRegionImage(0, 25, 100, 50, -5, "reg2");
    osg::ref_ptr<SmilRegionImage> regVideo = new SmilRegionImage(0, 65, 20, 20, -4, "reg3");
    osg::ref_ptr<SmilRegionImage> regWeb = new SmilRegionImage(20, 65, 20, 20, -4, "reg4");
    osg::ref_ptr<SmilRegion3D> reg3D = new SmilRegion3D(10, 0, 20, 20, -2, "reg3D");

    const osg::Vec2f display(static_cast<float>(width), static_cast<float>(height));
    // Sorted by z as the player's layout does it.
    PresentationParser::addRegion(camera_hud.get(), reg.get(), display);
    PresentationParser::addRegion(camera_hud.get(), regShader.get(), display);
    PresentationParser::addRegion(camera_hud.get(), regVideo.get(), display);
    PresentationParser::addRegion(camera_hud.get(), regWeb.get(), display);
    PresentationParser::addRegion(camera_hud.get(), reg3D.get(), display);

    // In SMIL, "meet" fits the whole picture inside its region, while "slice" fills the region and
    // crops the overhang.
    reg->setFit("meet");
    regShader->setFit("slice");

    const BenchMedia media = benchMedia();
    reg->loadFile(media.video1);
    regShader->loadFile(media.image);
    regWeb->loadFile(media.web);
    regVideo->loadFile(media.video2);
    reg3D->loadFile(media.model);

    reg->setAlpha(1.0f);
    regShader->setAlpha(1.0f);
    regVideo->setAlpha(1.0f);
    regWeb->setAlpha(1.0f);
    reg3D->setAlpha(1.0f);

    // A float, as BR needs. Set on the root, it is inherited by both cameras below.
    osg::ref_ptr<osg::Uniform> BrightnessUniform = new osg::Uniform("Br", 1.0f);
    BrightnessUniform->setUpdateCallback(new AnimateCallback(AnimateCallback::BR));
    rootMain->getOrCreateStateSet()->addUniform(BrightnessUniform.get(), osg::StateAttribute::ON);

    rootMain->addChild(reg3D->getCamera());
    rootMain->addChild(camera_hud.get());

    // Without vertical sync frames are spaced to 60 per second.
    const auto frame = std::chrono::microseconds(16667);
    auto next = std::chrono::steady_clock::now();
    requestMultisampling(4); // smooth edges where the display offers it
    viewer->realize();
    if (!viewer->isRealized()) {
        printLine("Error, no window could be opened on the display (is DISPLAY set?)");
        return 0;
    }
    while (!viewer->done()) {
        viewer->frame();
        // A 5 ms frame sleeps for the remaining 11.7 ms or so. After a 20 ms frame the due time
        // has passed, so the schedule restarts from now instead of rushing later frames to catch
        // up.
        next += frame;
        auto now = std::chrono::steady_clock::now();
        if (now < next)
            std::this_thread::sleep_until(next);
        else
            next = now;
    }
    return 0;
}
