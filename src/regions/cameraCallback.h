// Update callbacks that play the keyframes of the model markup during the
// viewer's update traversal (frame-loop thread), independently of the show.
//
// CameraUpdateCallback sits on a model region's render camera: each frame it
// samples the eye track on a looping wall-clock time line (period = the
// track's length, origin = the last setStartTime) and points the camera from
// the eye at the target, +Z up. With fewer than two keys, or keys that all lie
// at one time (zero length), the view is left as the region set it, resp. held
// at the keys' value.
//
// SmilCallback sits on a position-attitude transform above a named model part:
// each frame it samples the position track on the viewer's simulation time,
// counted from its first traversal, once (no loop), and sets the position.
//
// Both are owned by the node they are attached to.
#pragma once

#include <osg/NodeCallback>
#include <osg/Timer>
#include <osg/Vec3>
#include <osgAnimation/Sampler>

class CameraUpdateCallback : public osg::NodeCallback {
public:
    CameraUpdateCallback();

    void operator()(osg::Node* node, osg::NodeVisitor* nv) override;

    void setStartTime(); // restart the clock now
    osgAnimation::Vec3KeyframeContainer* getCamPosKeys();
    osgAnimation::Vec3KeyframeContainer* getCamTargetKeys();
    void setCamPos(const osg::Vec3& pos) { camPos_ = pos; }
    void setCamTargetPos(const osg::Vec3& pos) { camTargetPos_ = pos; }
    const osg::Vec3& getCamPos() const { return camPos_; }
    const osg::Vec3& getCamTargetPos() const { return camTargetPos_; }
    void clear(); // removes all keys of both tracks
    // A clock that stands still: every traversal samples the path `seconds`
    // after the start (a picture of one moment). Negative: the wall clock.
    void holdAt(double seconds) { heldElapsed_ = seconds; }

    // The eye and target at `elapsed` seconds after the clock's start, by the
    // looping rule; false when the eye track has fewer than two keys. Pure,
    // so it can be tested without a clock.
    bool sampleAt(float elapsed, osg::Vec3& eye, osg::Vec3& target);

protected:
    ~CameraUpdateCallback() override;

    osg::Timer_t startTime_;
    double heldElapsed_ = -1.0; // see holdAt
    osg::Vec3 camTargetPos_;
    osg::Vec3 camPos_;
    osg::ref_ptr<osgAnimation::Vec3LinearSampler> camPosSampler_;
    osg::ref_ptr<osgAnimation::Vec3LinearSampler> camTargetPosSampler_;
};

class SmilCallback : public osg::NodeCallback {
public:
    SmilCallback();

    void operator()(osg::Node* node, osg::NodeVisitor* nv) override;

    osgAnimation::Vec3KeyframeContainer* getPosKeys();
    // Position at `t` seconds after the first traversal; false with fewer
    // than two keys.
    bool sampleAt(float t, osg::Vec3& pos);
    double getStartTime() const { return startTime_; }
    // Simulation seconds at which the track's time 0 lies (a picture of one
    // moment sets it); 0 leaves it to the first traversal.
    void setStartTime(double simulationSeconds) { startTime_ = simulationSeconds; }

protected:
    ~SmilCallback() override;

    double startTime_ = 0.0; // simulation seconds of the first traversal
    osg::ref_ptr<osgAnimation::Vec3LinearSampler> posSampler_;
};
