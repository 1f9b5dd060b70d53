// Damage: rectangle maths, a region's bounds taken to window pixels, the
// decision between a whole and a partial frame, and the regions' reports of
// their changes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "regions/damage.h"
#include "regions/smilRegion.h"

// Kept outside the unnamed namespace so that gtest finds it by argument-dependent lookup when a
// failed EXPECT_EQ prints a PixelRect; the output reads "(x,y wxh)".
std::ostream& operator<<(std::ostream& os, const PixelRect& r)
{
    return os << "(" << r.x << "," << r.y << " " << r.w << "x" << r.h << ")";
}

namespace {

// Expected wherever no pixels are left. Two empty inputs must also unite to this value, not to the
// corner of either one.
const PixelRect kNone{};

// The overlay of a 1000 x 500 window: display pixels, origin bottom-left.
const osg::Matrixd kOverlay = osg::Matrixd::ortho(0.0, 1000.0, 0.0, 500.0, -1.0, 1.0);

// Flat in z but still a valid box, since OSG only asks that no maximum lies below its minimum. The
// default-constructed osg::BoundingBox in the table below is the invalid one.
osg::BoundingBox box(float x0, float y0, float x1, float y1)
{
    return osg::BoundingBox(x0, y0, 0.0f, x1, y1, 0.0f);
}

TEST(PixelRectMaths, UniteAndIntersect)
{
    struct Case {
        const char* what;
        PixelRect a, b, united, shared;
    };
    // A union is the bounding rectangle, gap included: the "apart" row spans x 0 to 20 + 5 and y 0
    // to 30 + 5. A width or height of zero or less makes a rectangle empty, whatever its corner.
    const Case cases[] = {
        {"apart", {0, 0, 10, 10}, {20, 30, 5, 5}, {0, 0, 25, 35}, kNone},
        {"overlapping", {0, 0, 10, 10}, {5, 5, 10, 10}, {0, 0, 15, 15}, {5, 5, 5, 5}},
        {"one inside the other", {0, 0, 100, 100}, {10, 20, 5, 5}, {0, 0, 100, 100}, {10, 20, 5, 5}},
        {"touching edges share nothing", {0, 0, 10, 10}, {10, 0, 10, 10}, {0, 0, 20, 10}, kNone},
        {"an empty one adds nothing", {3, 4, 5, 6}, {100, 100, 0, 7}, {3, 4, 5, 6}, kNone},
        {"both empty", {1, 1, 0, 0}, {9, 9, -3, 2}, kNone, kNone},
        {"negative corner", {-5, -5, 10, 10}, {0, 0, 10, 10}, {-5, -5, 15, 15}, {0, 0, 5, 5}},
    };
    for (const Case& c : cases) {
        // Checked in both orders, because an empty rectangle must add nothing on either side.
        EXPECT_EQ(unite(c.a, c.b), c.united) << c.what;
        EXPECT_EQ(unite(c.b, c.a), c.united) << c.what << " (swapped)";
        EXPECT_EQ(intersect(c.a, c.b), c.shared) << c.what;
    }
}

TEST(WindowRect, RegionBoundsInWindowPixels)
{
    // Maps canvas x 1000..2000 and y 500..1000 onto the same 1000 x 500 window, so canvas point
    // (1100, 600) lands on window pixel (100, 100).
    const osg::Matrixd wallTile = osg::Matrixd::ortho(1000.0, 2000.0, 500.0, 1000.0, -1.0, 1.0);
    struct Case {
        const char* what;
        osg::BoundingBox bounds;
        osg::Matrixd projection;
        int margin;
        PixelRect expected;
    };
    // Low edges round down and high edges up: y 50.25..150.75 becomes 50..151, a height of 101.
    // The margin is added before clipping: x -50..80 with margin 2 is -52..82, cut to 0..82, and y
    // 450..600 becomes 448..602, cut to 448..500.
    const Case cases[] = {
        {"whole pixels", box(100, 50, 200, 150), kOverlay, 0, {100, 50, 100, 100}},
        {"with the margin", box(100, 50, 200, 150), kOverlay, 2, {98, 48, 104, 104}},
        {"fractions widen to the pixels touched", box(100.5f, 50.25f, 199.5f, 150.75f), kOverlay, 0,
         {100, 50, 100, 101}},
        {"clipped to the window", box(-50, 450, 80, 600), kOverlay, 2, {0, 448, 82, 52}},
        {"off the window", box(1200, 0, 1300, 100), kOverlay, 2, kNone},
        {"invalid box (draws nothing)", osg::BoundingBox(), kOverlay, 2, kNone},
        {"the whole window and more", box(-10, -10, 1010, 510), kOverlay, 2, {0, 0, 1000, 500}},
        // A wall's tile shows the canvas from (1000, 500) on.
        {"a wall tile's part of the canvas", box(1100, 600, 1200, 700), wallTile, 0, {100, 100, 100, 100}},
        {"a region on another tile", box(100, 50, 200, 150), wallTile, 2, kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(windowRect(c.bounds, c.projection, 1000, 500, c.margin), c.expected) << c.what;
}

TEST(DamageAccumulator, WholeOrPartial)
{
    struct Case {
        const char* what;
        std::vector<PixelRect> added;
        bool addWhole, partialPossible;
        FrameDamage expected;
    };
    const PixelRect window{0, 0, 1000, 500};
    // The last two size rows fix the limit from both sides: 599 x 500 is 59.9 % of the window and
    // stays partial, while 600 x 500 is exactly 60 % and already counts as whole. A whole frame
    // carries the full window as its rectangle.
    const Case cases[] = {
        {"one region", {{10, 20, 100, 50}}, false, true, {false, {10, 20, 100, 50}}},
        {"two regions: their union", {{10, 20, 100, 50}, {500, 300, 10, 10}}, false, true, {false, {10, 20, 500, 290}}},
        {"before and after of a moving one", {{0, 0, 10, 10}, {5, 0, 10, 10}}, false, true, {false, {0, 0, 15, 10}}},
        {"clipped to the window", {{900, 400, 300, 300}}, false, true, {false, {900, 400, 100, 100}}},
        {"nothing on this window", {{2000, 0, 10, 10}}, false, true, {false, kNone}},
        {"nothing reported", {}, false, true, {false, kNone}},
        {"just under the whole share", {{0, 0, 599, 500}}, false, true, {false, {0, 0, 599, 500}}},
        {"at the whole share", {{0, 0, 600, 500}}, false, true, {true, window}},
        {"a change of no known place", {{10, 20, 100, 50}}, true, true, {true, window}},
        {"the window cannot show a part", {{10, 20, 100, 50}}, false, false, {true, window}},
    };
    for (const Case& c : cases) {
        DamageAccumulator damage;
        for (const PixelRect& r : c.added)
            damage.add(r);
        if (c.addWhole)
            damage.addWhole();
        const FrameDamage got = damage.take(1000, 500, c.partialPossible);
        EXPECT_EQ(got.whole, c.expected.whole) << c.what;
        EXPECT_EQ(got.rect, c.expected.rect) << c.what;
        // Taking starts afresh.
        const FrameDamage next = damage.take(1000, 500, true);
        // The second take passes true even where the row passed false, so only something left over
        // from the first take could make this frame whole.
        EXPECT_FALSE(next.whole) << c.what;
        EXPECT_TRUE(next.rect.empty()) << c.what;
    }
}

// A region that moves reports where it was and where it is; one that did
// not change reports nothing.
TEST(RegionDamage, AMovingRegionDamagesWhereItWasAndWhereItIs)
{
    RegionDamage damage;
    damage.setView(kOverlay, 1000, 500);
    // The observer is set on the class, not on this region, and points to a local object, so it
    // has to be reset before the test returns.
    BaseRegion::setDamageObserver(&damage);
    // 10 % x 20 % of 1000 x 500 at (10 %, 10 %) from the top-left.
    osg::ref_ptr<SmilRegion> region = new SmilRegion(10, 10, 10, 20, 0, "r");
    // Called for its effect, with the returned transform unused: it gives the region the display
    // size that its percentages refer to.
    region->getTransform(osg::Vec2f(1000.0f, 500.0f));
    osgAnimation::Vec3KeyframeContainer* keys = region->getPosSampler()->getOrCreateKeyframeContainer();
    // Keys are in percent from the top-left, like the constructor's position: 10 to 50 moves the
    // left edge from pixel 100 to 500.
    keys->push_back(osgAnimation::Vec3Keyframe(0.0, osg::Vec3f(10.0f, 10.0f, 0.0f)));
    keys->push_back(osgAnimation::Vec3Keyframe(1.0, osg::Vec3f(50.0f, 10.0f, 0.0f)));
    region->start();
    region->update(0.0);

    // A new region: only where it is now (y upwards: top 10 % is y 400..450).
    EXPECT_TRUE(region->takeChanged());
    EXPECT_EQ(damage.reports(), 1u);
    // The top edge is at 500 - 50 = 450 and the height is 100, so y starts at 350. Two pixels of
    // margin on each side give {98, 348, 104, 104}.
    const PixelRect first{100 - 2, 350 - 2, 100 + 4, 100 + 4};
    FrameDamage frame = damage.accumulator().take(1000, 500, true);
    EXPECT_EQ(frame.rect, first);

    // Still: nothing.
    region->update(0.0);
    EXPECT_FALSE(region->takeChanged());
    EXPECT_EQ(damage.reports(), 1u);

    // Moved to 50 %: from the old place to the new one, nothing left behind.
    region->update(1.0);
    EXPECT_TRUE(region->takeChanged());
    EXPECT_EQ(damage.reports(), 2u);
    frame = damage.accumulator().take(1000, 500, true);
    EXPECT_FALSE(frame.whole);
    // The old place with its margin starts at x 98 and the new one ends at 600 + 2, so the union
    // is 504 wide. That is about a tenth of the window, hence still a partial frame.
    EXPECT_EQ(frame.rect, (PixelRect{98, 348, 602 - 98, 104}));

    // Turned about its centre: the turned corners' bounds, more than the
    // region's own rectangle.
    osgAnimation::FloatKeyframeContainer* turns = region->getRotSampler()->getOrCreateKeyframeContainer();
    turns->push_back(osgAnimation::FloatKeyframe(1.0, 0.0f));
    turns->push_back(osgAnimation::FloatKeyframe(2.0, 45.0f));
    region->update(2.0);
    EXPECT_TRUE(region->takeChanged());
    frame = damage.accumulator().take(1000, 500, true);
    // The position track has ended, so the 100 x 100 region stays at x 500..600 with its centre at
    // 550. At 45 degrees its corners reach 70.7 pixels out, so the damage must span at least x
    // 477..622, against 498..602 unturned.
    const double halfDiagonal = std::sqrt(50.0 * 50.0 + 50.0 * 50.0);
    EXPECT_LE(frame.rect.x, static_cast<int>(550 - halfDiagonal) - 2);
    EXPECT_GE(frame.rect.x + frame.rect.w, static_cast<int>(550 + halfDiagonal) + 2);

    // Later regions would otherwise report to a destroyed object. The checks above are all EXPECT,
    // which carry on after a failure, so this reset is still reached.
    BaseRegion::setDamageObserver(nullptr);
    // Going back to time 1 undoes the turn, which is a real change, yet the count stays at the
    // three reports from appearing, moving and turning.
    region->update(1.0);
    EXPECT_TRUE(region->takeChanged()) << "the change is still told without an observer";
    EXPECT_EQ(damage.reports(), 3u);
}

} // namespace
