// The model region's animation callbacks: the camera path on a looping wall
// clock, the part paths once on the viewer's simulation time.
#include "regions/cameraCallback.h"

#include <cmath>

#include <osg/Camera>
#include <osg/FrameStamp>
#include <osg/NodeVisitor>
#include <osg/PositionAttitudeTransform>

namespace {

size_t keyCount(osgAnimation::Vec3LinearSampler* sampler)
{
    const osgAnimation::Vec3KeyframeContainer* keys = sampler->getKeyframeContainerTyped();
    return keys ? keys->size() : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// CameraUpdateCallback

CameraUpdateCallback::CameraUpdateCallback()
    : startTime_(osg::Timer::instance()->tick()),
      camPosSampler_(new osgAnimation::Vec3LinearSampler),
      camTargetPosSampler_(new osgAnimation::Vec3LinearSampler)
{
}

CameraUpdateCallback::~CameraUpdateCallback() = default;

void CameraUpdateCallback::setStartTime()
{
    startTime_ = osg::Timer::instance()->tick();
}

osgAnimation::Vec3KeyframeContainer* CameraUpdateCallback::getCamPosKeys()
{
    return camPosSampler_->getOrCreateKeyframeContainer();
}

osgAnimation::Vec3KeyframeContainer* CameraUpdateCallback::getCamTargetKeys()
{
    return camTargetPosSampler_->getOrCreateKeyframeContainer();
}

void CameraUpdateCallback::clear()
{
    getCamPosKeys()->clear();
    getCamTargetKeys()->clear();
}

bool CameraUpdateCallback::sampleAt(float elapsed, osg::Vec3& eye, osg::Vec3& target)
{
    if (keyCount(camPosSampler_.get()) < 2)
        return false;

    const osgAnimation::Vec3KeyframeContainer& keys = *camPosSampler_->getKeyframeContainerTyped();
    const float first = static_cast<float>(keys.front().getTime());
    const float duration = static_cast<float>(keys.back().getTime() - keys.front().getTime());

    // The path replays with a period of its own length. A path whose keys all
    // lie at one time has no length: it holds the keys' value instead of
    // looping (fmod by 0 would give NaN and a broken view matrix).
    float t = first;
    if (duration != 0.0f)
        t = std::fmod(elapsed, duration) + first;

    camPosSampler_->getValueAt(t, eye);
    if (keyCount(camTargetPosSampler_.get()) > 0)
        camTargetPosSampler_->getValueAt(t, target);
    else
        target = camTargetPos_;
    return true;
}

void CameraUpdateCallback::operator()(osg::Node* node, osg::NodeVisitor* nv)
{
    const float elapsed = heldElapsed_ >= 0.0
        ? static_cast<float>(heldElapsed_)
        : static_cast<float>(osg::Timer::instance()->delta_s(startTime_, osg::Timer::instance()->tick()));

    osg::Vec3 eye, target;
    if (sampleAt(elapsed, eye, target)) {
        if (osg::Camera* camera = dynamic_cast<osg::Camera*>(node))
            camera->setViewMatrixAsLookAt(eye, target, osg::Vec3(0.0f, 0.0f, 1.0f));
    }
    traverse(node, nv);
}

// ---------------------------------------------------------------------------
// SmilCallback

SmilCallback::SmilCallback() : posSampler_(new osgAnimation::Vec3LinearSampler) {}

SmilCallback::~SmilCallback() = default;

osgAnimation::Vec3KeyframeContainer* SmilCallback::getPosKeys()
{
    return posSampler_->getOrCreateKeyframeContainer();
}

bool SmilCallback::sampleAt(float t, osg::Vec3& pos)
{
    if (keyCount(posSampler_.get()) < 2)
        return false;
    posSampler_->getValueAt(t, pos);
    return true;
}

void SmilCallback::operator()(osg::Node* node, osg::NodeVisitor* nv)
{
    if (!nv || nv->getVisitorType() != osg::NodeVisitor::UPDATE_VISITOR)
        return;

    // The track's clock is the viewer's simulation time; an update traversal
    // without a frame stamp has no time to animate by, so it only traverses.
    if (const osg::FrameStamp* stamp = nv->getFrameStamp()) {
        const double now = stamp->getSimulationTime();
        // Time 0 of the track is the first traversal. A first traversal at
        // simulation time exactly 0.0 leaves the clock unset, so the next one
        // sets it.
        if (startTime_ == 0.0)
            startTime_ = now;

        osg::Vec3 pos;
        if (sampleAt(static_cast<float>(now - startTime_), pos)) {
            if (osg::PositionAttitudeTransform* pat = dynamic_cast<osg::PositionAttitudeTransform*>(node))
                pat->setPosition(pos);
        }
    }
    traverse(node, nv);
}
