// Antialiased quad edges: the bands' geometry for any view, and what a
// turned picture, its opacity, the black-and-white shader and a turned text
// block look like on a window without multisampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <osg/BlendFunc>
#include <osg/Camera>
#include <osg/Image>
#include <osgDB/FileUtils>
#include <osgDB/WriteFile>
#include <osgViewer/Viewer>

#include "base/installPaths.h"
#include "harness.h"
#include "regions/edgeQuad.h"
#include "regions/smilRegion.h"
#include "regions/smilRegionImage.h"
#include "regions/smilRegionText.h"
#include "sceneTestUtil.h"
#include "windowTest.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const std::array<osg::Vec3, 4> kCorners{{{-50, -25, 0}, {50, -25, 0}, {50, 25, 0}, {-50, 25, 0}}};
const std::array<osg::Vec2, 4> kTex{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};

// Distance in window pixels from point `p` (quad coordinates) to the line
// through the window images of corners a and b.
double windowDistance(const osg::Vec3& p, const osg::Vec3& a, const osg::Vec3& b, const osg::Matrixd& m)
{
    const osg::Vec3d wp = osg::Vec3d(p) * m, wa = osg::Vec3d(a) * m, wb = osg::Vec3d(b) * m;
    const osg::Vec2d d(wb.x() - wa.x(), wb.y() - wa.y()), q(wp.x() - wa.x(), wp.y() - wa.y());
    return std::fabs(d.x() * q.y() - d.y() * q.x()) / d.length();
}

TEST(EdgeRing, BandsAreHalfAWindowPixelEitherSideOfEveryEdgeInAnyView)
{
    const struct {
        const char* name;
        osg::Matrixd toWindow;
    } rows[] = {
        {"one unit, one pixel", osg::Matrixd::translate(640, 360, 0)},
        {"zoomed in 3x", osg::Matrixd::scale(3, 3, 1)},
        {"shrunk to a third", osg::Matrixd::scale(1.0 / 3, 1.0 / 3, 1)},
        {"stretched in x", osg::Matrixd::scale(2, 0.5, 1)},
        {"turned 20 degrees", osg::Matrixd::rotate(osg::DegreesToRadians(20.0), 0, 0, 1)},
        {"turned and stretched",
         osg::Matrixd::rotate(osg::DegreesToRadians(-35.0), 0, 0, 1) * osg::Matrixd::scale(1.5, 0.75, 1)},
    };
    for (const auto& r : rows) {
        const EdgeRing ring = edgeRing(kCorners, kTex, {}, r.toWindow, false);
        for (int k = 0; k < 4; ++k) {
            const int k1 = (k + 1) % 4;
            // The middle loop is the quad itself.
            EXPECT_EQ(ring.vertices[4 + k], kCorners[k]) << r.name;
            // Outer and inner loops run parallel to each edge, half a
            // window pixel away.
            for (int loop : {0, 8}) {
                EXPECT_NEAR(windowDistance(ring.vertices[loop + k], kCorners[k], kCorners[k1], r.toWindow), 0.5, 1e-4)
                    << r.name << " corner " << k << " loop " << loop;
                EXPECT_NEAR(windowDistance(ring.vertices[loop + k1], kCorners[k], kCorners[k1], r.toWindow), 0.5, 1e-4)
                    << r.name << " corner " << k1 << " loop " << loop;
            }
            // Outer outside, inner inside.
            EXPECT_GT(ring.vertices[k].length(), kCorners[k].length()) << r.name;
            EXPECT_LT(ring.vertices[8 + k].length(), kCorners[k].length()) << r.name;
        }
    }
}

TEST(EdgeRing, CoverageRampsTheColourTheQuadWouldHaveHad)
{
    const std::array<osg::Vec4, 4> white{{{1, 1, 1, 0.8f}, {1, 1, 1, 0.8f}, {1, 1, 1, 0.8f}, {1, 1, 1, 0.8f}}};
    const std::array<osg::Vec4, 4> premultiplied{
        {{0.8f, 0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f, 0.8f}}};
    const EdgeRing plain = edgeRing(kCorners, kTex, white, osg::Matrixd::identity(), false);
    const EdgeRing pre = edgeRing(kCorners, kTex, premultiplied, osg::Matrixd::identity(), true);
    for (int k = 0; k < 4; ++k) {
        // Straight alpha: only alpha fades, the colour stays.
        EXPECT_EQ(plain.colours[k], osg::Vec4(1, 1, 1, 0));
        EXPECT_EQ(plain.colours[4 + k], osg::Vec4(1, 1, 1, 0.4f));
        EXPECT_EQ(plain.colours[8 + k], osg::Vec4(1, 1, 1, 0.8f));
        // Premultiplied: all four scale, or the edge would glow.
        EXPECT_EQ(pre.colours[k], osg::Vec4(0, 0, 0, 0));
        EXPECT_EQ(pre.colours[4 + k], osg::Vec4(0.4f, 0.4f, 0.4f, 0.4f));
        EXPECT_EQ(pre.colours[8 + k], premultiplied[k]);
        // Outside the quad the edge's texels; inside those of the place.
        EXPECT_EQ(plain.texCoords[k], kTex[k]);
        EXPECT_EQ(plain.texCoords[4 + k], kTex[k]);
    }
    EXPECT_FLOAT_EQ(plain.texCoords[8].x(), 0.5f / 100);
    EXPECT_FLOAT_EQ(plain.texCoords[8].y(), 0.5f / 50);
    EXPECT_FLOAT_EQ(plain.texCoords[10].x(), 1 - 0.5f / 100);
    EXPECT_FLOAT_EQ(plain.texCoords[10].y(), 1 - 0.5f / 50);
}

TEST(EdgeRing, QuadsWithoutAreaOrSeenEdgeOnGetNoBands)
{
    const std::array<osg::Vec3, 4> point{};
    const struct {
        const char* name;
        std::array<osg::Vec3, 4> corners;
        osg::Matrixd toWindow;
    } rows[] = {
        {"a quad of size 0 (before the display is known)", point, osg::Matrixd::identity()},
        {"no viewport", kCorners, osg::Matrixd::scale(0, 0, 0)},
        {"seen edge-on", kCorners, osg::Matrixd::scale(1, 0, 1)},
    };
    for (const auto& r : rows) {
        const EdgeRing ring = edgeRing(r.corners, kTex, {}, r.toWindow, false);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(ring.vertices[k], r.corners[k]) << r.name;
            EXPECT_EQ(ring.vertices[8 + k], r.corners[k]) << r.name;
        }
    }
    // A quad narrower than a pixel: the inner loop meets in the middle.
    const std::array<osg::Vec3, 4> thin{{{-0.25f, -10, 0}, {0.25f, -10, 0}, {0.25f, 10, 0}, {-0.25f, 10, 0}}};
    const EdgeRing ring = edgeRing(thin, kTex, {}, osg::Matrixd::identity(), false);
    EXPECT_FLOAT_EQ(ring.vertices[8].x(), 0.0f);
    EXPECT_FLOAT_EQ(ring.vertices[9].x(), 0.0f);
}

// Regions drawn by a real viewer on a virtual display, through an overlay
// camera of one unit per pixel, as the player's.
class EdgesOnScreen : public testing::Test {
protected:
    static constexpr int kW = 400, kH = 300;

    void SetUp() override
    {
        setupResourcePaths();
        osgDB::getDataFilePathList().push_back(SMIL_SOURCE_DIR);
        ASSERT_TRUE(display_.start());
        setenv("DISPLAY", display_.name().c_str(), 1);
        unsetenv("OSG_MULTI_SAMPLES");
        ASSERT_TRUE(openTestWindow(viewer_, display_, kW, kH)) << "no OpenGL window on " << display_.name();

        overlay_ = new osg::Camera;
        overlay_->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
        overlay_->setProjectionMatrixAsOrtho2D(0, kW, 0, kH);
        overlay_->setViewMatrix(osg::Matrix::identity());
        overlay_->setClearMask(0);
        overlay_->setRenderOrder(osg::Camera::POST_RENDER);
        osg::StateSet* state = overlay_->getOrCreateStateSet();
        state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
        state->setMode(GL_BLEND, osg::StateAttribute::ON);
        state->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
        viewer_.setSceneData(overlay_.get());
    }

    std::string picture(const std::string& name, osg::Vec3ub colour)
    {
        osg::ref_ptr<osg::Image> image = new osg::Image;
        image->allocateImage(16, 16, 1, GL_RGB, GL_UNSIGNED_BYTE);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                std::copy(colour.ptr(), colour.ptr() + 3, image->data(x, y));
        const std::string path = dir_.path() + "/" + name;
        osgDB::writeImageFile(*image, path);
        return path;
    }

    // A picture region of the window turned by `degrees`, at `alpha`.
    osg::ref_ptr<SmilRegionImage> turned(int left, int top, int w, int h, const std::string& file, float degrees,
                                         float alpha)
    {
        osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(left, top, w, h, 0, "img");
        region->setFit("fill");
        overlay_->addChild(region->getTransform(osg::Vec2f(kW, kH)));
        CaptureStdout();
        region->loadFile(file);
        GetCapturedStdout();
        region->setRegionRotation(degrees);
        region->setAlpha(alpha);
        return region;
    }

    harness::Image draw(const char* name)
    {
        for (int i = 0; i < 4; ++i)
            viewer_.frame();
        harness::Image shot = harness::screenshot(display_.name());
        if (const char* keep = std::getenv("SMIL_TEST_SHOTS"))
            shot.savePng(std::string(keep) + "/edges-" + name + ".png");
        return shot;
    }

    // Along row y from x0 to x1 (crossing one edge from outside to inside):
    // the red channel rises from `outside` to `inside` through at least one
    // value strictly between, and never falls back.
    static void expectRamp(const harness::Image& shot, int y, int x0, int x1, int outside, int inside, const char* what)
    {
        const int step = x1 > x0 ? 1 : -1;
        int between = 0, last = -1;
        for (int x = x0; x != x1 + step; x += step) {
            const int r = shot.at(x, y).r;
            between += r > outside + 8 && r < inside - 8;
            EXPECT_GE(r + 2, last) << what << " falls back at x " << x;
            last = r;
        }
        EXPECT_NEAR(shot.at(x0, y).r, outside, 2) << what;
        EXPECT_NEAR(shot.at(x1, y).r, inside, 2) << what;
        EXPECT_GE(between, 1) << what << ": a stair step, no partly covered pixel";
    }

    harness::VirtualDisplay display_{1280, 720};
    harness::TempDir dir_;
    osgViewer::Viewer viewer_;
    osg::ref_ptr<osg::Camera> overlay_;
};

TEST_F(EdgesOnScreen, TurnedPicturesAreSmoothWithTheirOpacityAndShader)
{
    harness::NotifyCapture quiet;
    const std::string white = picture("white.png", osg::Vec3ub(255, 255, 255));
    const std::string red = picture("red.png", osg::Vec3ub(255, 0, 0));
    // Three columns: white opaque, white at half opacity, red through the
    // black-and-white shader; each turned a little.
    turned(5, 20, 20, 60, white, 10, 1.0f);
    turned(40, 20, 20, 60, white, 10, 0.5f);
    turned(75, 20, 20, 60, red, 10, 1.0f)->setShader("bw");
    const harness::Image shot = draw("turned");
    ASSERT_FALSE(shot.empty());
    // Row 150 (the middle): the left edges lie near x 20 + 8, 160 + 8, 300 + 8.
    expectRamp(shot, 150, 10, 45, 0, 255, "opaque");
    expectRamp(shot, 150, 150, 185, 0, 128, "half opacity");
    expectRamp(shot, 150, 290, 325, 0, 76, "black and white"); // luminance of red
    // Inside, the colours the quads would have had without smooth edges.
    EXPECT_NEAR(shot.at(60, 150).r, 255, 1);
    EXPECT_NEAR(shot.at(200, 150).r, 128, 3);
    EXPECT_NEAR(shot.at(340, 150).g, 76, 2);
}

TEST_F(EdgesOnScreen, UnturnedEdgesOnWholePixelsBleedNothing)
{
    harness::NotifyCapture quiet;
    const std::string white = picture("white.png", osg::Vec3ub(255, 255, 255));
    // 10 % of 400 x 300: x 40..119, y 60..149 from the top.
    turned(10, 20, 20, 30, white, 0, 1.0f);
    const harness::Image shot = draw("unturned");
    ASSERT_FALSE(shot.empty());
    for (int y = 60; y < 150; y += 7) {
        EXPECT_EQ(shot.at(39, y), (harness::Pixel{0, 0, 0})) << y;
        EXPECT_EQ(shot.at(40, y), (harness::Pixel{255, 255, 255})) << y;
        EXPECT_EQ(shot.at(119, y), (harness::Pixel{255, 255, 255})) << y;
        EXPECT_EQ(shot.at(120, y), (harness::Pixel{0, 0, 0})) << y;
    }
    for (int x = 40; x < 120; x += 7) {
        EXPECT_EQ(shot.at(x, 59), (harness::Pixel{0, 0, 0})) << x;
        EXPECT_EQ(shot.at(x, 60), (harness::Pixel{255, 255, 255})) << x;
        EXPECT_EQ(shot.at(x, 149), (harness::Pixel{255, 255, 255})) << x;
        EXPECT_EQ(shot.at(x, 150), (harness::Pixel{0, 0, 0})) << x;
    }
}

TEST_F(EdgesOnScreen, TurnedTextBlockWithABackingIsSmooth)
{
    harness::NotifyCapture quiet;
    osg::ref_ptr<SmilRegionText> text = new SmilRegionText(20, 30, 60, 40, 0, "t");
    overlay_->addChild(text->getTransform(osg::Vec2f(kW, kH)));
    text->setTextSize(20);
    text->setBacking(osg::Vec4(1, 1, 1, 1), 40);
    text->setColor(1, 1, 1, 1);
    text->setText("x");
    text->setRegionRotation(8);
    const harness::Image shot = draw("text");
    ASSERT_FALSE(shot.empty());
    // The backing reaches the block's left edge, near x 80 at row 130.
    expectRamp(shot, 130, 65, 100, 0, 255, "backing's edge");
}

} // namespace
