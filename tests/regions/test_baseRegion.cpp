// The region base: placement on the display, rotation and position updates,
// fades, duration, start and stop, the media item timing rule, and that a
// frame's update allocates nothing in any kind of region.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include <osg/Material>
#include <tinyxml.h>

#include "base/installPaths.h"
#include "media/mediaLoader.h"
#include "regions/baseRegion.h"
#include "regions/smilRegionImage.h"
#include "regions/smilRegionText.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Counts the allocations of the whole program while `gCountAllocations` is set.
namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<long> gAllocations{0};
} // namespace

// Kept out of line so that the compiler does not pair the inlined free() with
// the new-expressions of this file.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    if (gCountAllocations.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// The base alone; records the sizes its drawable is asked for.
class Probe : public BaseRegion {
public:
    Probe(int left, int top, int w, int h, int z) : BaseRegion(left, top, w, h, z, "probe") {}
    void setRegionSize(float x, float y) override { sizes.push_back(osg::Vec2f(x, y)); }
    int switchAt(double time, size_t items) { return switchDue(time, items); }
    void addItemEnd(double end)
    {
        auto* keys = timingSampler_->getOrCreateKeyframeContainer();
        keys->push_back(osgAnimation::FloatKeyframe(end, static_cast<float>(keys->size())));
    }
    std::vector<osg::Vec2f> sizes;
};

TEST(BaseRegionPlacement, CentreFromLayoutPercentages)
{
    const struct {
        const char* name;
        float dw, dh;
        int left, top, w, h, z;
        osg::Vec3d centre;
        osg::Vec2d pixels;
    } rows[] = {
        {"fullDisplay", 1920, 1080, 0, 0, 100, 100, 4, {960, 540, 0}, {1920, 1080}},
        {"offsetRegion", 1000, 500, 10, 20, 30, 40, 0, {250, 300, 0}, {300, 200}},
        {"bottomRightQuarter", 1280, 720, 50, 50, 50, 50, -2, {960, 180, 0}, {640, 360}},
        {"zeroSize", 800, 600, 25, 25, 0, 0, 1, {200, 450, 0}, {0, 0}},
        // Whole pixels: edges at 550.4 -> 550 and 678.4 -> 678 (128 wide),
        // 122.4 -> 122 and 266.4 -> 266 (144 high).
        {"fractionalEdges", 1280, 720, 43, 17, 10, 20, 0, {614, 720 - 194, 0}, {128, 144}},
        // 0.5 rounds up: 150.5 -> 151, 301 -> 301 (150 wide, odd: a centre
        // on a half pixel); 100.5 -> 101 and 201 (100 high).
        {"halvesRoundUp", 301, 201, 50, 50, 50, 50, 0, {226, 201 - 151, 0}, {150, 100}},
    };
    for (const auto& r : rows) {
        osg::ref_ptr<Probe> region = new Probe(r.left, r.top, r.w, r.h, r.z);
        osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(r.dw, r.dh));
        EXPECT_EQ(pos->getMatrix().getTrans(), r.centre) << r.name;
        EXPECT_EQ(region->getRegionSizePixels(), r.pixels) << r.name;
        EXPECT_EQ(region->getDisplaySize(), osg::Vec2d(r.dw, r.dh)) << r.name;
        // The drawable is sized with the layout percentages.
        ASSERT_EQ(region->sizes.size(), 1u) << r.name;
        EXPECT_EQ(region->sizes[0], osg::Vec2f(r.w, r.h)) << r.name;
        // pos_ is the root, rot_ its only child.
        ASSERT_EQ(pos->getNumChildren(), 1u);
        EXPECT_EQ(pos->getChild(0), region->getRotTransform());
        EXPECT_EQ(pos->getDataVariance(), osg::Object::DYNAMIC);
    }
}

TEST(BaseRegionPlacement, BeforeBindingEverythingSitsAtTheOrigin)
{
    osg::ref_ptr<Probe> region = new Probe(10, 20, 30, 40, 5);
    region->setRegionPosition(osg::Vec3f(50, 50, 9));
    EXPECT_EQ(region->getDisplaySize(), osg::Vec2d(0, 0));
    osg::ref_ptr<osg::MatrixTransform> pos = region->getTransform(osg::Vec2f(0, 0));
    EXPECT_EQ(pos->getMatrix().getTrans(), osg::Vec3d(0, 0, 0));
}

TEST(BaseRegionPlacement, ConstructionState)
{
    osg::ref_ptr<Probe> region = new Probe(1, 2, 3, 4, 5);
    EXPECT_EQ(region->getRegionPosition(), osg::Vec3d(1, 2, 5));
    EXPECT_EQ(region->getRegionSize(), osg::Vec2d(3, 4));
    EXPECT_EQ(region->getZ(), 5.0f);
    EXPECT_EQ(region->getId(), "probe");
    EXPECT_FALSE(region->isPlaying());
    EXPECT_EQ(region->getDefDuration(), 5.0f);
    const auto* timing = region->getTimingSampler()->getKeyframeContainerTyped();
    ASSERT_EQ(timing->size(), 1u);
    EXPECT_EQ((*timing)[0].getTime(), 0.0);
    EXPECT_EQ((*timing)[0].getValue(), 0.0f);
    EXPECT_TRUE(region->getAlphaSampler()->getKeyframeContainerTyped()->empty());
    EXPECT_TRUE(region->getRotSampler()->getKeyframeContainerTyped()->empty());
    EXPECT_TRUE(region->getPosSampler()->getKeyframeContainerTyped()->empty());
    EXPECT_TRUE(region->getPanZoomSampler()->getKeyframeContainerTyped()->empty());
}

// The depth orders the regions (the overlay's children); it never moves a
// region out of the plane z = 0, whatever its size.
TEST(BaseRegionPlacement, PositionUsesLayoutSizeAndStaysInThePlane)
{
    for (int z : {0, 7, 100001, 2147483647, -2147483647 - 1}) {
        osg::ref_ptr<Probe> region = new Probe(10, 20, 30, 40, z);
        osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(1000, 500));
        region->setRegionPosition(osg::Vec3f(0, 0, 99)); // z of the argument is not used
        EXPECT_EQ(pos->getMatrix().getTrans(), osg::Vec3d(150, 400, 0)) << z;
        EXPECT_EQ(region->getZ(), double(z));
    }
}

TEST(BaseRegionUpdate, RotationIsCounterClockwiseAboutTheCentre)
{
    osg::ref_ptr<Probe> region = new Probe(0, 0, 10, 10, 0);
    region->getTransform(osg::Vec2f(100, 100));
    region->setRegionRotation(90);
    osg::Vec3d right = osg::Vec3d(1, 0, 0) * region->getRotTransform()->getMatrix();
    EXPECT_NEAR(right.x(), 0, 1e-6);
    EXPECT_NEAR(right.y(), 1, 1e-6);
}

TEST(BaseRegionUpdate, KeysMoveAndTurnOnlyWhilePlaying)
{
    osg::ref_ptr<Probe> region = new Probe(10, 20, 30, 40, 2);
    osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(1000, 500));
    const osg::Matrix placed = pos->getMatrix();

    // No keys: updates keep the layout placement.
    region->start();
    region->update(3.0);
    EXPECT_EQ(pos->getMatrix(), placed);
    EXPECT_EQ(region->getRotTransform()->getMatrix(), osg::Matrix::identity());

    auto* posKeys = region->getPosSampler()->getOrCreateKeyframeContainer();
    posKeys->push_back(osgAnimation::Vec3Keyframe(0, osg::Vec3f(0, 0, 0)));
    posKeys->push_back(osgAnimation::Vec3Keyframe(10, osg::Vec3f(50, 50, 0)));
    auto* rotKeys = region->getRotSampler()->getOrCreateKeyframeContainer();
    rotKeys->push_back(osgAnimation::FloatKeyframe(0, 0));
    rotKeys->push_back(osgAnimation::FloatKeyframe(10, 180));

    region->update(5.0); // left, top = 25 %, angle 90
    EXPECT_EQ(pos->getMatrix().getTrans(), osg::Vec3d(250 + 150, 500 - 125 - 100, 0));
    osg::Vec3d right = osg::Vec3d(1, 0, 0) * region->getRotTransform()->getMatrix();
    EXPECT_NEAR(right.y(), 1, 1e-6);

    // Stopped: frozen as drawn.
    const osg::Matrix moved = pos->getMatrix();
    const osg::Matrix turned = region->getRotTransform()->getMatrix();
    region->stop();
    region->update(10.0);
    EXPECT_EQ(pos->getMatrix(), moved);
    EXPECT_EQ(region->getRotTransform()->getMatrix(), turned);

    // Clamped after the last key.
    region->start();
    region->update(30.0);
    EXPECT_EQ(pos->getMatrix().getTrans(), osg::Vec3d(500 + 150, 500 - 250 - 100, 0));
}

// Keys at the ends of the float range interpolate to infinity and NaN: such
// values are skipped (the region keeps its last good placement), with one
// line per region however many frames meet them.
TEST(BaseRegionUpdate, NonFiniteOrAbsurdTransformsAreSkippedWithOneLine)
{
    osg::ref_ptr<Probe> region = new Probe(10, 20, 30, 40, 0);
    osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(1000, 500));
    auto* rotKeys = region->getRotSampler()->getOrCreateKeyframeContainer();
    rotKeys->push_back(osgAnimation::FloatKeyframe(0, -3e38f));
    rotKeys->push_back(osgAnimation::FloatKeyframe(10, 3e38f));
    auto* posKeys = region->getPosSampler()->getOrCreateKeyframeContainer();
    posKeys->push_back(osgAnimation::Vec3Keyframe(0, osg::Vec3f(0, 0, 0)));
    posKeys->push_back(osgAnimation::Vec3Keyframe(10, osg::Vec3f(4e6f, 0, 0)));

    region->start();
    CaptureStdout();
    region->update(0.0); // rotation -3e38: absurd; position 0: fine
    region->update(5.0);
    region->update(7.0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "region probe: non-finite or absurd rotation skipped\n");
    EXPECT_EQ(region->getRotTransform()->getMatrix(), osg::Matrix::identity());
    // Placed at 0, 0 by the first update; 2e6 % later is beyond the bound.
    EXPECT_EQ(pos->getMatrix().getTrans(), osg::Vec3d(150, 400, 0));
}

TEST(BaseRegionKeys, FadesSampleAsTheyAreAppended)
{
    osg::ref_ptr<Probe> region = new Probe(0, 0, 10, 10, 0);
    region->setFadeIn(2, 1, 1);
    region->setFadeOut(10, 1, 1);
    const struct {
        double t;
        float alpha;
    } rows[] = {{0, 0}, {2, 0}, {2.5, 0.5}, {3, 1}, {6, 1}, {9, 1}, {9.5, 0.5}, {10, 0}, {20, 0}};
    for (const auto& r : rows) {
        float a = -1;
        region->getAlphaSampler()->getValueAt(r.t, a);
        EXPECT_NEAR(a, r.alpha, 1e-6) << "t=" << r.t;
    }
    EXPECT_EQ(region->getAlphaSampler()->getKeyframeContainerTyped()->size(), 4u);
}

TEST(BaseRegionKeys, DurationIsTheLastTimingKey)
{
    osg::ref_ptr<Probe> region = new Probe(0, 0, 10, 10, 0);
    EXPECT_EQ(region->getDuration(), 0.0f);
    region->addItemEnd(4);
    region->addItemEnd(9);
    EXPECT_EQ(region->getDuration(), 9.0f);
}

// Updates at the given times, each with the item that is shown then (-1: none).
struct TimingCase {
    const char* name;
    std::vector<double> itemEnds;
    std::vector<std::pair<double, int>> updates;
};

const TimingCase kTiming[] = {
    {"TwoItems", {5, 10}, {{0.1, 0}, {1, -1}, {5.0, -1}, {5.1, 1}, {10, -1}, {12, -1}, {100, -1}}},
    {"NothingAtTimeZero", {5}, {{0.0, -1}, {0.0, -1}, {0.01, 0}, {4.9, -1}, {6, -1}}},
    {"CatchesUpOneItemPerUpdate", {1, 2, 3}, {{10, 0}, {10, 1}, {10, 2}, {10, -1}}},
    {"BackwardsTimeShowsCurrentItemAgain", {5, 10}, {{0.1, 0}, {5.1, 1}, {12, -1}, {0.1, 0}, {0.2, -1}}},
    {"BackwardsAfterFirstItemShowsTheSecond", {5, 10}, {{0.1, 0}, {3, -1}, {0.05, 1}, {0.06, -1}}},
    {"ZeroLengthItemsEachGetAnUpdate", {0, 0, 4}, {{0.1, 0}, {0.1, 1}, {0.1, 2}, {0.2, -1}}},
};

// Messages name the case, not the bytes of its parameter.
void PrintTo(const TimingCase& c, std::ostream* os)
{
    *os << c.name;
}

class TimingTable : public testing::TestWithParam<TimingCase> {};

TEST_P(TimingTable, SwitchesByTheItemCounter)
{
    const TimingCase& c = GetParam();
    osg::ref_ptr<Probe> region = new Probe(0, 0, 10, 10, 0);
    for (double end : c.itemEnds)
        region->addItemEnd(end);
    region->start();
    for (const auto& u : c.updates)
        EXPECT_EQ(region->switchAt(u.first, c.itemEnds.size()), u.second) << "t=" << u.first;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimingTable, testing::ValuesIn(kTiming),
                         [](const testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

TEST(BaseRegionTiming, NoItemsNeverSwitchAndStartRestarts)
{
    osg::ref_ptr<Probe> region = new Probe(0, 0, 10, 10, 0);
    region->addItemEnd(5);
    region->addItemEnd(10);
    region->start();
    EXPECT_EQ(region->switchAt(3, 0), -1);
    EXPECT_EQ(region->switchAt(3, 2), 0);
    EXPECT_EQ(region->switchAt(7, 2), 1);
    EXPECT_EQ(region->getCurrentItem(), 2u);
    region->stop();
    region->start();
    EXPECT_EQ(region->getCurrentItem(), 0u);
    EXPECT_EQ(region->switchAt(0.1, 2), 0);
}

// When each item comes on screen by the timing rule, and a jump to a late
// moment that shows the item due then in one switch, reading no other.
TEST(BaseRegionTiming, ItemShownFromAndSkipToTheItemDue)
{
    CaptureStdout();
    osg::ref_ptr<SmilRegionText> text = new SmilRegionText(0, 0, 50, 50, 0, "text");
    text->getTransform(osg::Vec2f(640, 480));
    const struct {
        const char* xml;
        double slot;
    } items[] = {{"<text dur='2'>first</text>", 0.0},
                 {"<text dur='3'>second</text>", 2.0},
                 {"<text begin='1' dur='4'>third</text>", 5.0}};
    for (const auto& item : items) {
        TiXmlDocument doc;
        doc.Parse(item.xml);
        text->parse(doc.RootElement(), item.slot);
    }
    GetCapturedStdout();
    EXPECT_DOUBLE_EQ(text->itemShownFrom(0), 0.0);
    EXPECT_DOUBLE_EQ(text->itemShownFrom(1), 2.0);
    EXPECT_DOUBLE_EQ(text->itemShownFrom(2), 5.0); // from its predecessor's end, its begin aside
    EXPECT_EQ(text->itemShownFrom(3), std::numeric_limits<double>::infinity());

    text->start();
    text->skipTo(7.5);
    text->update(7.5);
    EXPECT_EQ(text->getText()->getText().createUTF8EncodedString(), "third");
    EXPECT_EQ(text->getCurrentItem(), 3u);
    // Where nothing is due yet, nothing is skipped.
    text->start();
    text->skipTo(0.0);
    EXPECT_EQ(text->getCurrentItem(), 0u);
    // At an item's very end it is still the one shown.
    text->skipTo(2.0);
    text->update(2.0);
    EXPECT_EQ(text->getText()->getText().createUTF8EncodedString(), "first");
}

// One region of each kind with 20 items and keys in every sampler.
template <typename R> osg::ref_ptr<R> busyRegion(const char* element)
{
    osg::ref_ptr<R> region = new R(10, 10, 40, 40, 1, "busy");
    region->getTransform(osg::Vec2f(1280, 720));
    for (int i = 0; i < 20; ++i) {
        std::string xml = std::string("<") + element +
            " src='missing.png' dur='5'>"
            "<animate attributeName='rotation' from='0' to='90' dur='2'/>"
            "<animate attributeName='position' to='20,30' dur='3'/>"
            "<animate attributeName='panZoom' to='10,10,50,50' dur='4'/>x</" +
            element + ">";
        TiXmlDocument doc;
        doc.Parse(xml.c_str());
        region->parse(doc.RootElement(), i * 5.0);
    }
    return region;
}

TEST(BaseRegionUpdate, FrameUpdatesAllocateNothing)
{
    setupResourcePaths();
    osg::setNotifyLevel(osg::FATAL); // the missing pictures' warnings
    CaptureStdout();
    osg::ref_ptr<SmilRegionImage> image = busyRegion<SmilRegionImage>("img");
    osg::ref_ptr<SmilRegionText> text = busyRegion<SmilRegionText>("text");
    text->setColor(0.5f, 0.25f, 1.0f, 1.0f);
    ASSERT_EQ(image->getMediaItems().size(), 20u);
    ASSERT_EQ(text->getMediaItems().size(), 20u);

    image->start();
    text->start();
    // The first update shows item 0 (a switch may allocate); the frames after
    // it, during fades and moves, must not.
    image->update(0.5);
    text->update(0.5);
    // The switch reads the picture on a worker thread; the next frame shows it
    // and starts on the following item. The workers' allocations are not the
    // frames'.
    WorkerPool::instance().waitIdle();
    image->update(0.5);
    WorkerPool::instance().waitIdle();
    GetCapturedStdout();
    osg::setNotifyLevel(osg::NOTICE);
    gAllocations = 0;
    gCountAllocations = true;
    for (int frame = 1; frame < 200; ++frame) {
        const double t = 0.5 + frame * (4.0 / 200); // stays inside item 0
        image->update(t);
        text->update(t);
    }
    gCountAllocations = false;
    EXPECT_EQ(gAllocations.load(), 0);

    // The counter does see the program's allocations.
    gCountAllocations = true;
    std::vector<int>* probe = new std::vector<int>(64);
    gCountAllocations = false;
    delete probe;
    EXPECT_EQ(gAllocations.load(), 2);
}

} // namespace
