// The surface region: its quad, sizing, colour and the material's opacity.
#include <gtest/gtest.h>

#include <cmath>

#include <osg/Material>

#include "regions/smilRegion.h"

namespace {

// Copies the vertices into a plain vector by value, so a result can be compared with quad() in one
// EXPECT_EQ and does not change when the region later resizes its array in place.
std::vector<osg::Vec3> corners(SmilRegion& region)
{
    return std::vector<osg::Vec3>(region.getVertices()->begin(), region.getVertices()->end());
}

// Builds the expected corners counter-clockwise from the bottom left, centred on the origin:
// quad(960, 270) runs from (-480, -135) to (480, 135). The comparison is exact and by position, so
// a change in the region's vertex order fails as surely as a wrong size.
std::vector<osg::Vec3> quad(float w, float h)
{
    return {{-w / 2, -h / 2, 0}, {w / 2, -h / 2, 0}, {w / 2, h / 2, 0}, {-w / 2, h / 2, 0}};
}

TEST(SmilRegionQuad, BareQuadIsTransparentAndAtTheOrigin)
{
    // The 50 and 25 are percentages, and getTransform has not yet told the region how large the
    // display is. With no pixel size to derive, the four corners coincide at the origin.
    osg::ref_ptr<SmilRegion> region = new SmilRegion(10, 10, 50, 25, 0, "s");
    EXPECT_EQ(corners(*region), quad(0, 0));

    osg::Geometry* geometry = region->getGeometry();
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    const osg::DrawArrays* draw = dynamic_cast<const osg::DrawArrays*>(geometry->getPrimitiveSet(0));
    ASSERT_NE(draw, nullptr);
    EXPECT_EQ(draw->getMode(), static_cast<GLenum>(GL_QUADS));
    EXPECT_EQ(draw->getFirst(), 0);
    EXPECT_EQ(draw->getCount(), 4);

    const osg::Vec4Array* colours = dynamic_cast<const osg::Vec4Array*>(geometry->getColorArray());
    ASSERT_NE(colours, nullptr);
    ASSERT_EQ(colours->size(), 1u);
    EXPECT_EQ((*colours)[0], osg::Vec4(1.0f, 0.3f, 0.0f, 0.0f));
    EXPECT_EQ(colours->getBinding(), osg::Array::BIND_OVERALL);

    const osg::Vec3Array* normals = dynamic_cast<const osg::Vec3Array*>(geometry->getNormalArray());
    ASSERT_NE(normals, nullptr);
    ASSERT_EQ(normals->size(), 1u);
    EXPECT_EQ((*normals)[0], osg::Vec3(0, 0, 1));
    EXPECT_EQ(normals->getBinding(), osg::Array::BIND_OVERALL);

    // The texture corners run in the same order as the vertices, bottom left first, so a texture
    // put on the quad stands upright and unmirrored.
    const osg::Vec2Array* tex = dynamic_cast<const osg::Vec2Array*>(geometry->getTexCoordArray(0));
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(std::vector<osg::Vec2>(tex->begin(), tex->end()),
              (std::vector<osg::Vec2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));

    osg::StateSet* state = region->getStateSet();
    // The region hands out the geode's own state set, so an attribute set through the region takes
    // effect on what the geode draws.
    EXPECT_EQ(region->getGeode()->getStateSet(), state);
    EXPECT_EQ(state->getMode(GL_BLEND), osg::StateAttribute::ON);
    EXPECT_EQ(state->getRenderingHint(), static_cast<int>(osg::StateSet::TRANSPARENT_BIN));
    EXPECT_EQ(state->getAttribute(osg::StateAttribute::MATERIAL), nullptr);
    // DYNAMIC tells OSG that these objects change between frames. With a threaded viewer the next
    // update then waits until they have been drawn, which resizing or recolouring a live quad
    // depends on.
    EXPECT_EQ(state->getDataVariance(), osg::Object::DYNAMIC);
    EXPECT_EQ(geometry->getDataVariance(), osg::Object::DYNAMIC);
    EXPECT_EQ(region->getGeode()->getDataVariance(), osg::Object::DYNAMIC);

    // pos_ -> rot_ -> geode -> geometry
    ASSERT_EQ(region->getRotTransform()->getNumChildren(), 1u);
    EXPECT_EQ(region->getRotTransform()->getChild(0), region->getGeode());
    EXPECT_EQ(region->getGeode()->getDrawable(0), geometry);
}

// Each row gives a display size, a layout size in percent and the pixels expected. 50 x 25 percent
// of 1920 x 1080 is 960 x 270; in the last row the layout says 10 x 20, but a later size of 5 x 20
// on 1000 x 500 gives 50 x 100.
TEST(SmilRegionQuad, SizedInPixelsAroundTheCentre)
{
    const struct {
        float dw, dh;
        int w, h;
        float setW, setH; // a later setRegionSize; < 0: none
        float pw, ph; // expected quad size in pixels
    } rows[] = {
        {1920, 1080, 50, 25, -1, -1, 960, 270},
        {800, 600, 10, 10, 100, 100, 800, 600},
        {1000, 500, 10, 20, 5, 20, 50, 100},
    };
    for (const auto& r : rows) {
        osg::ref_ptr<SmilRegion> region = new SmilRegion(20, 30, r.w, r.h, 1, "s");
        // The raw pointer is kept to show later that resizing rewrites this array instead of
        // putting a new one in its place.
        const osg::Vec3Array* vertices = region->getVertices();
        osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(r.dw, r.dh));
        // A copy, not a reference: pos stays the live transform, and the comparison after the
        // resize needs the matrix as it was before.
        const osg::Matrix placed = pos->getMatrix();
        // Computing the bound here caches it in the geometry. If setRegionSize then failed to mark
        // the bound dirty, the radius check at the end of the loop would see the old extent.
        region->getGeometry()->getBound(); // as a frame's cull would
        if (r.setW >= 0)
            region->setRegionSize(r.setW, r.setH);
        EXPECT_EQ(corners(*region), quad(r.pw, r.ph)) << r.w << "x" << r.h;
        // Same array, same primitive; layout size and placement untouched.
        EXPECT_EQ(region->getVertices(), vertices);
        EXPECT_EQ(region->getGeometry()->getVertexArray(), vertices);
        EXPECT_EQ(region->getRegionSize(), osg::Vec2d(r.w, r.h));
        EXPECT_EQ(pos->getMatrix(), placed);
        // Culling sees the new extent.
        EXPECT_FLOAT_EQ(region->getGeometry()->getBound().radius(), osg::Vec2f(r.pw / 2, r.ph / 2).length());
    }
}

TEST(SmilRegionQuad, CornersOnWholePixels)
{
    // A region of 128 x 144 pixels at (550, 122) on 1280 x 720; its centre
    // is (614, 526). The quad's corners, moved by the centre, are whole
    // pixels for the layout size and for a shrunk size of either parity.
    osg::ref_ptr<SmilRegion> region = new SmilRegion(43, 17, 10, 20, 0, "s");
    // Y counts upwards from the bottom of the display, so the centre's height is 720 - 122 - 72 =
    // 526.
    const osg::Vec3d centre = region->getTransform(osg::Vec2f(1280, 720))->getMatrix().getTrans();
    // The pixel sizes are the percentages rounded to the nearest whole: 10.1 percent of 720 is
    // 72.72, hence 73, and 3.3 percent of 1280 x 720 is 42.24 x 23.76, hence 42 x 24.
    const struct {
        float w, h; // percent
        float pw, ph; // whole pixels
    } rows[] = {{10, 20, 128, 144}, {10, 10.1f, 128, 73}, {7.97f, 20, 102, 144}, {3.3f, 3.3f, 42, 24}};
    for (const auto& r : rows) {
        region->setRegionSize(r.w, r.h);
        const std::vector<osg::Vec3> c = corners(*region);
        EXPECT_FLOAT_EQ(c[1].x() - c[0].x(), r.pw) << r.w;
        EXPECT_FLOAT_EQ(c[2].y() - c[1].y(), r.ph) << r.h;
        for (const osg::Vec3& v : c) {
            // The sum is taken in double, so the whole-pixel test below is not disturbed by float
            // rounding at the size of the centre's coordinates.
            const osg::Vec3d p = osg::Vec3d(v) + centre;
            EXPECT_EQ(p.x(), std::floor(p.x())) << r.w << " x " << r.h;
            EXPECT_EQ(p.y(), std::floor(p.y())) << r.w << " x " << r.h;
        }
        // Centred within half a pixel.
        EXPECT_LE(std::fabs(c[0].x() + c[1].x()), 1.0f);
        // An odd size cannot be symmetric about a whole-pixel centre: a height of 73 would put the
        // edges at -36.5 and 36.5. The quad has to shift by half a pixel, for example to -36 and
        // 37, whose sum of 1 is the most allowed here.
        EXPECT_LE(std::fabs(c[1].y() + c[2].y()), 1.0f);
    }
}

TEST(SmilRegionQuad, ColourKeepsTheBinding)
{
    osg::ref_ptr<SmilRegion> region = new SmilRegion(0, 0, 10, 10, 0, "s");
    // The form with four arguments writes into the quad's colour array, which must keep a single
    // element bound to the whole quad.
    region->setRegionColor(0, 0, 1, 1);
    const osg::Vec4Array* colours = dynamic_cast<const osg::Vec4Array*>(region->getGeometry()->getColorArray());
    ASSERT_NE(colours, nullptr);
    ASSERT_EQ(colours->size(), 1u);
    EXPECT_EQ((*colours)[0], osg::Vec4(0, 0, 1, 1));
    EXPECT_EQ(colours->getBinding(), osg::Array::BIND_OVERALL);

    // With the binding off (as a picture region has it) the array changes
    // but stays unbound.
    region->getGeometry()->setColorBinding(osg::Geometry::BIND_OFF);
    region->setRegionColor(0.5f, 0.25f, 0, 0.75f);
    // Fetched again rather than reused, so the check holds whether the colour was written in place
    // or a new array was set.
    colours = dynamic_cast<const osg::Vec4Array*>(region->getGeometry()->getColorArray());
    ASSERT_NE(colours, nullptr);
    EXPECT_EQ((*colours)[0], osg::Vec4(0.5f, 0.25f, 0, 0.75f));
    EXPECT_EQ(region->getGeometry()->getColorBinding(), osg::Geometry::BIND_OFF);

    region->setRegionColor(0.1f, 0.2f, 0.3f); // the base form only stores the colour
    EXPECT_EQ((*colours)[0], osg::Vec4(0.5f, 0.25f, 0, 0.75f));
}

// setAlpha looks for a material in the region's state set and writes the opacity to its diffuse
// colour on both faces. Finding none, it must not create one, since a plain region is coloured by
// its colour array.
TEST(SmilRegionQuad, AlphaGoesThroughAMaterialOnly)
{
    osg::ref_ptr<SmilRegion> region = new SmilRegion(0, 0, 10, 10, 0, "s");
    region->setAlpha(0.5f); // no material: nothing happens
    EXPECT_EQ(region->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL), nullptr);

    osg::ref_ptr<osg::Material> material = new osg::Material;
    region->getStateSet()->setAttribute(material.get());
    region->setAlpha(0.5f);
    EXPECT_FLOAT_EQ(material->getDiffuse(osg::Material::FRONT).a(), 0.5f);
    EXPECT_FLOAT_EQ(material->getDiffuse(osg::Material::BACK).a(), 0.5f);
}

TEST(SmilRegionQuad, ParseAndUpdateAreTheBase)
{
    osg::ref_ptr<SmilRegion> region = new SmilRegion(0, 0, 10, 10, 0, "s");
    region->getTransform(osg::Vec2f(100, 100));
    auto* keys = region->getRotSampler()->getOrCreateKeyframeContainer();
    // Two keys turn the region from 0 to 90 degrees over one second, so update(1) lands on the
    // last key.
    keys->push_back(osgAnimation::FloatKeyframe(0, 0));
    keys->push_back(osgAnimation::FloatKeyframe(1, 90));
    region->start();
    region->update(1);
    // OSG multiplies row vectors from the left. A quarter turn counter-clockwise about z carries
    // the x axis to the y axis; the tolerance covers the rounding of sine and cosine.
    osg::Vec3d up = osg::Vec3d(1, 0, 0) * region->getRotTransform()->getMatrix();
    EXPECT_NEAR(up.y(), 1, 1e-6);
}

} // namespace
