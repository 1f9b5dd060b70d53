/*
 * Builds a scene of five regions with fixed places and media and returns its root. benchMedia()
 * names the files; createBenchScene() places the regions, adds them to the overlay camera, loads
 * their media and hangs that camera and the model region's own under the root. A uniform in the
 * root's state set is rewritten by AnimateCallback during the update traversal. The data file
 * search path must be filled in before the scene is built, as two of the media have relative
 * names.
 */
#include "layoutbench/benchScene.h"

#include <cmath>

#include "base/installPaths.h"
#include "engine/smilParser.h"
#include "regions/smilRegion3D.h"
#include "regions/smilRegionImage.h"

void AnimateCallback::operator()(osg::Uniform* uniform, osg::NodeVisitor* nv)
{
    if (!_enabled || !nv || !nv->getFrameStamp())
        return;

    // The period is pi, about 3.14 s. At t = 0.785 the angle is 1.57, so s and v are 1 and w is 0:
    // COLOR1 gives (0, 0, 0) and COLOR2 (1, 1, 0).
    float t = static_cast<float>(nv->getFrameStamp()->getSimulationTime());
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
        // s goes in unscaled, so the value runs from -1 to 1 and is 0 at t = 0; the other
        // operations use v or w, which stay within 0 to 1.
        uniform->set(s);
        break;
    case COLOR1:
        uniform->set(osg::Vec3(w, 0.0f, 0.0f));
        break;
    case COLOR2:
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
    std::string video1, image, video2, web, model;
};

BenchMedia benchMedia()
{
    const std::string examples = dataDirectory() + "/examples";
    // Filled by position: the order must match the fields of BenchMedia. All are strings, so a
    // swap would still compile.
    return {examples + "/videos/bench_clip1.mp4", "examples/images/koli_finland2.jpg",
            examples + "/videos/bench_clip2.mp4", "http://localhost/koli_finland/index.html",
            "examples/models/color_bars.osg"};
}

} // namespace

osg::ref_ptr<osg::Group> createBenchScene(unsigned int width, unsigned int height)
{
    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<osg::Camera> camera_hud = PresentationParser::createCamera(width, height);

    osg::ref_ptr<SmilRegionImage> reg = new SmilRegionImage(0, 0, 20, 20, -4, "reg1");
    // Spans y 25 to 75 and so overlaps reg3 and reg4, which start at 65; their z differs for this
    // reason, -5 here against -4.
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

    osg::ref_ptr<osg::Uniform> BrightnessUniform = new osg::Uniform("Br", 1.0f);
    // The uniform was made from a float, so the operation must be one that sets a float; OSG
    // refuses a Vec3 for it.
    BrightnessUniform->setUpdateCallback(new AnimateCallback(AnimateCallback::BR));
    root->getOrCreateStateSet()->addUniform(BrightnessUniform.get(), osg::StateAttribute::ON);

    // The model region's camera hangs beside the overlay camera, and both inherit "Br" from the
    // root.
    root->addChild(reg3D->getCamera());
    root->addChild(camera_hud.get());
    return root;
}
