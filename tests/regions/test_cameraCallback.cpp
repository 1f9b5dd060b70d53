// The model region's animation callbacks, driven with controlled clocks: the
// camera path through sampleAt() and a real camera, the part path through an
// update visitor whose frame stamp the test sets.
#include <cmath>

#include <gtest/gtest.h>
#include <osg/Camera>
#include <osg/FrameStamp>
#include <osg/PositionAttitudeTransform>
#include <osgUtil/UpdateVisitor>

#include "regions/cameraCallback.h"

namespace {

using Keys = std::vector<std::pair<double, osg::Vec3>>;

void fill(osgAnimation::Vec3KeyframeContainer* container, const Keys& keys)
{
    for (const auto& k : keys)
        container->push_back(osgAnimation::Vec3Keyframe(k.first, k.second));
}

void expectNear(const osg::Vec3& actual, const osg::Vec3& expected, const std::string& what)
{
    EXPECT_NEAR(actual.x(), expected.x(), 1e-4) << what;
    EXPECT_NEAR(actual.y(), expected.y(), 1e-4) << what;
    EXPECT_NEAR(actual.z(), expected.z(), 1e-4) << what;
}

// Counts the update traversals that reach a child node.
struct CountingCallback : osg::NodeCallback {
    int calls = 0;
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        ++calls;
        traverse(node, nv);
    }
};

// ---------------------------------------------------------------------------
// Camera path

struct CameraCase {
    const char* name;
    Keys eyeKeys;
    float elapsed;
    osg::Vec3 eye;
};

TEST(CameraUpdateCallback, EyeTrackLoopsWithItsOwnLength)
{
    const osg::Vec3 a(0, -50, 10), b(40, -50, 10);
    const CameraCase cases[] = {
        {"start of the path", {{0, a}, {4, b}}, 0.0f, a},
        {"a quarter of the way", {{0, a}, {4, b}}, 1.0f, a * 0.75f + b * 0.25f},
        {"a quarter of the second lap", {{0, a}, {4, b}}, 5.0f, a * 0.75f + b * 0.25f},
        {"the end wraps to the start", {{0, a}, {4, b}}, 4.0f, a},
        {"many laps later", {{0, a}, {4, b}}, 4.0f * 250 + 2.0f, (a + b) * 0.5f},
        // The path's clock starts at its first key: keys from 2 s to 6 s play
        // the first key at the start of every lap.
        {"path not starting at 0", {{2, a}, {6, b}}, 1.0f, a * 0.75f + b * 0.25f},
        // What the key rule makes of one animate3DCamera with from and to:
        // three keys at 0 and one at the end.
        {"from/to key pattern", {{0, a}, {0, a}, {0, a}, {10, b}}, 13.0f, a * 0.7f + b * 0.3f},
    };
    for (const CameraCase& c : cases) {
        osg::ref_ptr<CameraUpdateCallback> cb = new CameraUpdateCallback;
        fill(cb->getCamPosKeys(), c.eyeKeys);
        cb->setCamTargetPos(osg::Vec3(1, 2, 3));
        osg::Vec3 eye, target;
        ASSERT_TRUE(cb->sampleAt(c.elapsed, eye, target)) << c.name;
        expectNear(eye, c.eye, c.name);
        expectNear(target, osg::Vec3(1, 2, 3), std::string(c.name) + " (target)");
    }
}

TEST(CameraUpdateCallback, FewerThanTwoEyeKeysLeaveTheViewAlone)
{
    for (const Keys& keys : {Keys{}, Keys{{3, osg::Vec3(5, 5, 5)}}}) {
        osg::ref_ptr<CameraUpdateCallback> cb = new CameraUpdateCallback;
        fill(cb->getCamPosKeys(), keys);
        osg::Vec3 eye, target;
        EXPECT_FALSE(cb->sampleAt(1.0f, eye, target)) << keys.size() << " keys";

        // On a real camera the view set by the region stays as it is.
        osg::ref_ptr<osg::Camera> camera = new osg::Camera;
        const osg::Matrixd view = osg::Matrixd::lookAt(osg::Vec3(0, -9, 0), osg::Vec3(), osg::Vec3(0, 0, 1));
        camera->setViewMatrix(view);
        camera->setUpdateCallback(cb.get());
        osgUtil::UpdateVisitor uv;
        camera->accept(uv);
        EXPECT_EQ(camera->getViewMatrix(), view) << keys.size() << " keys";
    }
}

TEST(CameraUpdateCallback, ZeroLengthEyeTrackHoldsTheKeysValue)
{
    // An animate3DCamera with only "from" gives keys that all lie at time 0.
    const osg::Vec3 p(7, -20, 3);
    osg::ref_ptr<CameraUpdateCallback> cb = new CameraUpdateCallback;
    fill(cb->getCamPosKeys(), {{0, p}, {0, p}, {0, p}});
    for (float elapsed : {0.0f, 0.5f, 1000.0f}) {
        osg::Vec3 eye, target;
        ASSERT_TRUE(cb->sampleAt(elapsed, eye, target));
        EXPECT_TRUE(eye.valid()) << "elapsed " << elapsed;
        expectNear(eye, p, "held eye");
    }

    // Applied to a camera, the view is a finite look-at from that point.
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    camera->setUpdateCallback(cb.get());
    osgUtil::UpdateVisitor uv;
    camera->accept(uv);
    osg::Vec3 eye, centre, up;
    camera->getViewMatrixAsLookAt(eye, centre, up);
    EXPECT_TRUE(camera->getViewMatrix().valid());
    expectNear(eye, p, "camera eye");
}

TEST(CameraUpdateCallback, TargetTrackFollowsTheSameLoopingTime)
{
    osg::ref_ptr<CameraUpdateCallback> cb = new CameraUpdateCallback;
    fill(cb->getCamPosKeys(), {{0, osg::Vec3(0, -10, 0)}, {4, osg::Vec3(0, -10, 8)}});
    fill(cb->getCamTargetKeys(), {{0, osg::Vec3(0, 0, 0)}, {4, osg::Vec3(4, 0, 0)}});
    cb->setCamTargetPos(osg::Vec3(99, 99, 99)); // not used while the track has keys
    osg::Vec3 eye, target;
    ASSERT_TRUE(cb->sampleAt(5.0f, eye, target));
    expectNear(eye, osg::Vec3(0, -10, 2), "eye");
    expectNear(target, osg::Vec3(1, 0, 0), "target");

    // clear() empties both tracks: the callback then leaves the view alone.
    cb->clear();
    EXPECT_TRUE(cb->getCamPosKeys()->empty());
    EXPECT_TRUE(cb->getCamTargetKeys()->empty());
    EXPECT_FALSE(cb->sampleAt(5.0f, eye, target));
}

TEST(CameraUpdateCallback, TraversalAimsTheCameraAndVisitsItsChildren)
{
    // An eye path that stands still over its whole length, so the result does
    // not depend on the wall clock.
    const osg::Vec3 eyePos(3, -30, 4), targetPos(1, 0, 2);
    osg::ref_ptr<CameraUpdateCallback> cb = new CameraUpdateCallback;
    fill(cb->getCamPosKeys(), {{0, eyePos}, {100, eyePos}});
    cb->setCamTargetPos(targetPos);
    cb->setStartTime();

    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    camera->setUpdateCallback(cb.get());
    osg::ref_ptr<osg::Group> child = new osg::Group;
    osg::ref_ptr<CountingCallback> counter = new CountingCallback;
    child->setUpdateCallback(counter.get());
    camera->addChild(child.get());

    osgUtil::UpdateVisitor uv;
    camera->accept(uv);

    const osg::Matrixd expected = osg::Matrixd::lookAt(eyePos, targetPos, osg::Vec3(0, 0, 1));
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(camera->getViewMatrix().ptr()[i], expected.ptr()[i], 1e-5) << "element " << i;
    EXPECT_EQ(counter->calls, 1);
}

// ---------------------------------------------------------------------------
// Part path

// A position-attitude transform with a part callback and a child, driven by
// update traversals at simulation times the test chooses.
struct PartRig {
    osg::ref_ptr<osg::PositionAttitudeTransform> pat = new osg::PositionAttitudeTransform;
    osg::ref_ptr<SmilCallback> cb = new SmilCallback;
    osg::ref_ptr<CountingCallback> childCounter = new CountingCallback;
    osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp;
    osgUtil::UpdateVisitor uv;

    explicit PartRig(const Keys& keys)
    {
        fill(cb->getPosKeys(), keys);
        pat->setUpdateCallback(cb.get());
        osg::ref_ptr<osg::Group> child = new osg::Group;
        child->setUpdateCallback(childCounter.get());
        pat->addChild(child.get());
        uv.setFrameStamp(stamp.get());
    }
    osg::Vec3 at(double simulationTime)
    {
        stamp->setSimulationTime(simulationTime);
        pat->accept(uv);
        return pat->getPosition();
    }
};

TEST(SmilCallback, PartTrackRunsOnceFromTheFirstTraversal)
{
    const osg::Vec3 low(0, 0, 0), high(0, 0, 4);
    // The keys that one animate3D with from, to and dur = 4 gives.
    PartRig rig({{0, low}, {0, low}, {0, low}, {4, high}});
    // Simulation time 10 s is the track's 0: the part starts at the first key.
    expectNear(rig.at(10.0), low, "first traversal");
    EXPECT_DOUBLE_EQ(rig.cb->getStartTime(), 10.0);
    expectNear(rig.at(12.0), osg::Vec3(0, 0, 2), "half-way through the move");
    expectNear(rig.at(14.0), high, "end of the track");
    // It does not loop: long after the end the part holds the last position.
    expectNear(rig.at(19.0), high, "after the end");
    expectNear(rig.at(100.0), high, "long after the end");
    EXPECT_EQ(rig.childCounter->calls, 5) << "every traversal continues to the children";
}

TEST(SmilCallback, FirstTraversalAtSimulationTimeZeroLeavesTheClockUnset)
{
    PartRig rig({{0, osg::Vec3(0, 0, 0)}, {2, osg::Vec3(2, 0, 0)}});
    rig.at(0.0);
    EXPECT_EQ(rig.cb->getStartTime(), 0.0);
    // The next traversal starts the clock, so the part is at the first key.
    expectNear(rig.at(0.5), osg::Vec3(0, 0, 0), "clock starts at 0.5 s");
    EXPECT_DOUBLE_EQ(rig.cb->getStartTime(), 0.5);
    expectNear(rig.at(1.5), osg::Vec3(1, 0, 0), "1 s on the track");
}

TEST(SmilCallback, FewerThanTwoKeysLeaveThePartWhereItIs)
{
    for (const Keys& keys : {Keys{}, Keys{{1, osg::Vec3(5, 5, 5)}}}) {
        PartRig rig(keys);
        rig.pat->setPosition(osg::Vec3(1, 2, 3));
        expectNear(rig.at(1.0), osg::Vec3(1, 2, 3), "first traversal");
        expectNear(rig.at(5.0), osg::Vec3(1, 2, 3), "later traversal");
        EXPECT_EQ(rig.childCounter->calls, 2);
    }
}

TEST(SmilCallback, ActsOnlyOnUpdateTraversalsWithATime)
{
    // Another kind of visitor: no animation and no traversal of the children.
    PartRig rig({{0, osg::Vec3(0, 0, 0)}, {1, osg::Vec3(9, 9, 9)}});
    rig.pat->setPosition(osg::Vec3(1, 1, 1));
    osg::NodeVisitor other(osg::NodeVisitor::NODE_VISITOR, osg::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    (*rig.cb)(rig.pat.get(), &other);
    expectNear(rig.pat->getPosition(), osg::Vec3(1, 1, 1), "other visitor");
    EXPECT_EQ(rig.childCounter->calls, 0);
    EXPECT_EQ(rig.cb->getStartTime(), 0.0);

    // An update traversal without a frame stamp has no clock: it only traverses.
    osgUtil::UpdateVisitor bare;
    rig.pat->accept(bare);
    expectNear(rig.pat->getPosition(), osg::Vec3(1, 1, 1), "no frame stamp");
    EXPECT_EQ(rig.childCounter->calls, 1);
}

} // namespace
