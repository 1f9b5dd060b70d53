// The image region: its render state, the three fits, loading pictures, the
// item switch, pan-and-zoom, opacity and the black-and-white shader; and, on
// a virtual display, that pictures show their true colours, that the shader
// greys them and that a half faded region is half transparent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <osg/Material>
#include <osg/Notify>
#include <osg/Program>
#include <osgDB/FileUtils>
#include <osgDB/WriteFile>
#include <osgViewer/Viewer>
#include <tinyxml.h>

#include "base/installPaths.h"
#include "engine/smilParser.h"
#include "harness.h"
#include "media/mediaLoader.h"
#include "regions/smilRegionImage.h"
#include "sceneTestUtil.h"
#include "windowTest.h"

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace harness {
// Stands in Pixel's own namespace because GoogleTest finds it there by argument-dependent lookup.
// The int casts have the channels printed as numbers and not as characters.
void PrintTo(const Pixel& p, std::ostream* os)
{
    *os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ")";
}
} // namespace harness

namespace {

// These tests step a region frame by frame and look at each switch at once:
// every item is read when it is asked for instead of on the worker pool.
const bool kReadAtOnce = (WorkerPool::instance().setSynchronous(true), true);

using harness::NotifyCapture;

using harness::Xml;

// A w x h RGB picture of one colour written as PNG.
std::string writePicture(const harness::TempDir& dir, const std::string& name, int w, int h,
                         osg::Vec3ub colour = osg::Vec3ub(255, 0, 0))
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    // The last argument is the row alignment in bytes: 1 means no padding, so a width such as 20
    // (60 bytes a row) needs no special care.
    image->allocateImage(w, h, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = image->data(x, y);
            p[0] = colour.r();
            p[1] = colour.g();
            p[2] = colour.b();
        }
    const std::string path = dir.path() + "/" + name;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do. After a failed write the path is still returned, and the test goes on to
    // fail where it loads the file.
    EXPECT_TRUE(osgDB::writeImageFile(*image, path)) << path;
    return path;
}

// 200 x 100: blue, red and green stripes of 50, 100 and 50 columns.
std::string writeStripes(const harness::TempDir& dir, const std::string& name)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(200, 100, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            unsigned char* p = image->data(x, y);
            // Red covers columns 50 to 149, which is 25 to 75 percent of the width: the very
            // window that the on-screen test cuts out. The colours depend on x alone, so it makes
            // no difference whether row 0 is the top or the bottom.
            p[0] = x >= 50 && x < 150 ? 255 : 0;
            p[1] = x >= 150 ? 255 : 0;
            p[2] = x < 50 ? 255 : 0;
        }
    const std::string path = dir.path() + "/" + name;
    EXPECT_TRUE(osgDB::writeImageFile(*image, path)) << path;
    return path;
}

// Where the texture matrix sends the quad's texture coordinate (u, v).
osg::Vec2d sampled(const osg::Matrix& m, double u, double v)
{
    // OSG multiplies a row vector from the left, so the matrix's translation is applied to the
    // point as well. Sampling (0, 0) therefore gives the offset of the visible part, and (1, 1)
    // gives its far corner.
    osg::Vec3d p = osg::Vec3d(u, v, 0) * m;
    return osg::Vec2d(p.x(), p.y());
}

// Vertices 0 and 2 are opposite corners. Only their difference is used, so the result does not
// depend on where the quad's origin lies.
osg::Vec2f quadSize(SmilRegionImage& region)
{
    const osg::Vec3Array& v = *region.getVertices();
    return osg::Vec2f(v[2].x() - v[0].x(), v[2].y() - v[0].y());
}

// Gives null when the state set has no material. The construction test checks for that; the other
// tests use the result directly.
osg::Material* material(SmilRegionImage& region)
{
    return dynamic_cast<osg::Material*>(region.getStateSet()->getAttribute(osg::StateAttribute::MATERIAL));
}

// GoogleTest builds a new fixture object for each test, so each starts with a temporary directory
// of its own and pictures of the same name in two tests cannot meet.
class ImageRegionTest : public testing::Test {
protected:
    void SetUp() override { setupResourcePaths(); }
    harness::TempDir dir_;
};

TEST_F(ImageRegionTest, RenderStateAfterConstruction)
{
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 10, 0, "img");
    osg::StateSet* state = region->getStateSet();
    // The state set must hold the same texture and matrix objects that the getters hand out, not
    // equal copies: later tests read the getters and take them for what is drawn.
    EXPECT_EQ(state->getTextureAttribute(0, osg::StateAttribute::TEXTURE), region->getTexture());
    EXPECT_EQ(state->getTextureMode(0, GL_TEXTURE_2D), osg::StateAttribute::ON);
    EXPECT_EQ(state->getTextureAttribute(0, osg::StateAttribute::TEXMAT), region->getTexMat());
    EXPECT_EQ(region->getTexture()->getInternalFormat(), GL_RGBA);
    // Edges clamped: a stretched picture's border rows show only its own pixels.
    EXPECT_EQ(region->getTexture()->getWrap(osg::Texture::WRAP_S), osg::Texture::CLAMP_TO_EDGE);
    EXPECT_EQ(region->getTexture()->getWrap(osg::Texture::WRAP_T), osg::Texture::CLAMP_TO_EDGE);
    EXPECT_EQ(region->getTexMat()->getMatrix(), osg::Matrix::identity());
    EXPECT_EQ(region->getTexMatInit(), osg::Matrix::identity());
    // OSG draws the transparent bin after the opaque one and sorts it by depth, which blending a
    // half faded region over others relies on.
    EXPECT_EQ(state->getRenderingHint(), static_cast<int>(osg::StateSet::TRANSPARENT_BIN));
    // Without vertex colours the material alone decides the region's colour and opacity.
    EXPECT_EQ(region->getGeometry()->getColorBinding(), osg::Geometry::BIND_OFF);
    EXPECT_EQ(region->getFit(), "meet");

    // White, so that the picture keeps its colours; invisible until faded in.
    osg::Material* m = material(*region);
    // Fatal, since the pointer is used right below.
    ASSERT_NE(m, nullptr);
    // osg::Material keeps separate values for front and back, so a change made to one face only
    // would slip past a check of the other.
    for (osg::Material::Face face : {osg::Material::FRONT, osg::Material::BACK}) {
        EXPECT_EQ(m->getDiffuse(face), osg::Vec4(1, 1, 1, 0));
        EXPECT_EQ(m->getAmbient(face), osg::Vec4(1, 1, 1, 0));
    }
    region->setAlpha(0.25f);
    EXPECT_FLOAT_EQ(m->getDiffuse(osg::Material::FRONT).a(), 0.25f);
}

// One row of the fit table: a region, a display and a picture size go in, and the quad's size and
// the sampled part of the picture come out. "meet" is seen in the quad, "slice" in the sampled
// part.
struct FitCase {
    const char* name;
    std::string mode;
    // Percent of the display, not pixels: 10 x 20 on 1000 x 500 is a square of 100 x 100 pixels,
    // while 30 x 40 on 1280 x 720 is 384 x 288.
    int w, h; // region in percent
    float dw, dh; // display
    int s, t; // picture
    osg::Vec2f quad; // quad size in pixels afterwards
    // Fractions of the picture: {0, 0} and {1, 1} mean all of it is shown, {0.25, 0} and {0.75, 1}
    // mean the middle half of its width.
    osg::Vec2d at00, at11; // picture coordinates sampled at the quad's corners
};

// Two rows worked out. MeetTallInLandscape: the region is 384 x 288 and the picture 1:2, so the
// height decides: 288 high, 144 wide. SliceWideInLandscape: the region's ratio is 4/3 and the
// picture's is 2, so (4/3) / 2 = 2/3 of the width is visible and 1/6 is cut off on each side. The
// last rows pin down that mode names are compared with their case: anything but the exact "meet"
// and "slice" stretches the picture.
const FitCase kFits[] = {
    {"MeetWide", "meet", 10, 20, 1000, 500, 200, 100, {100, 50}, {0, 0}, {1, 1}},
    {"MeetTall", "meet", 10, 20, 1000, 500, 100, 200, {50, 100}, {0, 0}, {1, 1}},
    {"MeetEqualKeepsSize", "meet", 10, 20, 1000, 500, 64, 64, {100, 100}, {0, 0}, {1, 1}},
    {"MeetWideInLandscape", "meet", 30, 40, 1280, 720, 800, 400, {384, 192}, {0, 0}, {1, 1}},
    {"MeetTallInLandscape", "meet", 30, 40, 1280, 720, 400, 800, {144, 288}, {0, 0}, {1, 1}},
    {"SliceWide", "slice", 10, 20, 1000, 500, 200, 100, {100, 100}, {0.25, 0}, {0.75, 1}},
    {"SliceTall", "slice", 10, 20, 1000, 500, 100, 200, {100, 100}, {0, 0.25}, {1, 0.75}},
    {"SliceEqualIsIdentity", "slice", 10, 20, 1000, 500, 50, 50, {100, 100}, {0, 0}, {1, 1}},
    {"SliceWideInLandscape", "slice", 30, 40, 1280, 720, 800, 400, {384, 288}, {1.0 / 6, 0}, {5.0 / 6, 1}},
    {"FillStretches", "fill", 10, 20, 1000, 500, 200, 100, {100, 100}, {0, 0}, {1, 1}},
    {"EmptyModeStretches", "", 10, 20, 1000, 500, 200, 100, {100, 100}, {0, 0}, {1, 1}},
    {"CapitalisedModeStretches", "Meet", 10, 20, 1000, 500, 200, 100, {100, 100}, {0, 0}, {1, 1}},
    {"UnknownModeStretches", "SLICE", 10, 20, 1000, 500, 200, 100, {100, 100}, {0, 0}, {1, 1}},
};

// Messages name the case, not the bytes of its parameter.
void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.name;
}

// Needs neither resource paths nor a directory: resize() is given the picture's size as numbers,
// so no file is read.
class FitTable : public testing::TestWithParam<FitCase> {};

TEST_P(FitTable, Resize)
{
    const FitCase& c = GetParam();
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(5, 5, c.w, c.h, 0, "img");
    // Comes before resize() because the display size handed over here is what turns the region's
    // percent into pixels.
    osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(c.dw, c.dh));
    // A copy, not a reference: otherwise the comparison after resize() would set the matrix
    // against itself.
    const osg::Matrix placed = pos->getMatrix();
    region->setFit(c.mode);
    region->resize(c.s, c.t);

    osg::Vec2f q = quadSize(*region);
    // The vertices are floats, so a thousandth of a pixel is allowed; the texture matrix is held
    // to a tighter limit.
    EXPECT_NEAR(q.x(), c.quad.x(), 1e-3);
    EXPECT_NEAR(q.y(), c.quad.y(), 1e-3);
    const osg::Matrix& m = region->getTexMat()->getMatrix();
    // The index runs over the two axes, u first and then v.
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(sampled(m, 0, 0)[i], c.at00[i], 1e-6);
        EXPECT_NEAR(sampled(m, 1, 1)[i], c.at11[i], 1e-6);
    }
    // The quad stays centred where the layout put it.
    EXPECT_EQ(pos->getMatrix(), placed);
    // Still the percent given at construction: fitting shrinks the quad, never the region's own
    // size.
    EXPECT_EQ(region->getRegionSize(), osg::Vec2d(c.w, c.h));
}

// The case names become part of the test names, so they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FitTable, testing::ValuesIn(kFits),
                         [](const testing::TestParamInfo<FitCase>& info) { return info.param.name; });

// Guards against fits that build on each other. The first picture leaves a quad of 100 x 50; were
// the second, 1:2, fitted into that, it would come out as 25 x 50 and not 50 x 100.
TEST_F(ImageRegionTest, MeetFitsEveryPictureAgainstTheLayoutSize)
{
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");
    region->getTransform(osg::Vec2f(1000, 500));
    region->resize(200, 100);
    EXPECT_EQ(quadSize(*region), osg::Vec2f(100, 50));
    region->resize(100, 200);
    EXPECT_EQ(quadSize(*region), osg::Vec2f(50, 100));
    EXPECT_EQ(region->getRegionSizePixels(), osg::Vec2d(100, 100));
}

TEST_F(ImageRegionTest, LoadFileShowsAndFitsOrKeepsThePrevious)
{
    const std::string wide = writePicture(dir_, "wide.png", 64, 32);
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");
    region->getTransform(osg::Vec2f(1000, 500));
    {
        // The two messages take different ways: the size goes to standard output, the loading line
        // to OSG's notify stream. Each has its own capture.
        NotifyCapture log;
        CaptureStdout();
        region->loadFile(wide);
        EXPECT_EQ(GetCapturedStdout(), "image size: 64 x 32\n");
        EXPECT_THAT(log.text(), HasSubstr("loading image:" + wide + "\n"));
    }
    // Fatal, because the image is dereferenced in the next lines.
    ASSERT_NE(region->getTexture()->getImage(), nullptr);
    EXPECT_EQ(region->getTexture()->getImage()->getFileName(), wide);
    EXPECT_EQ(region->getTexture()->getTextureWidth(), 64);
    EXPECT_EQ(region->getTexture()->getTextureHeight(), 32);
    EXPECT_EQ(quadSize(*region), osg::Vec2f(100, 50));

    // A file that is not there and an empty name take the same path: the failure is logged with
    // the name as given, no size is printed, and both the texture's image and the quad stay those
    // of the last good picture.
    for (const std::string& bad : {dir_.path() + "/missing.png", std::string()}) {
        NotifyCapture log;
        CaptureStdout();
        region->loadFile(bad);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_THAT(log.text(), HasSubstr("in Image::loadImage(), failed to load image:" + bad + "\n"));
        EXPECT_EQ(region->getTexture()->getImage()->getFileName(), wide);
        EXPECT_EQ(quadSize(*region), osg::Vec2f(100, 50));
    }
}

TEST_F(ImageRegionTest, ParseTakesItemsWithSource)
{
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");
    NotifyCapture log;
    CaptureStdout();
    // The second argument is the time the element's own begin counts from: 10 + 2 puts the picture
    // at 12, and its 8 s end at 20.
    region->parse(Xml("<img src='a.png' begin='2' dur='8'/>").node(), 10);
    // No src attribute, so it becomes no item and leaves no timing key at 21 or 24; its animation
    // is taken all the same.
    region->parse(Xml("<img begin='1' dur='3'><animate attributeName='alpha' to='1'/></img>").node(), 20);
    // An empty src is still a src: this one becomes item 1, from 20 to 25.
    region->parse(Xml("<img src='' dur='5'/>").node(), 20);
    GetCapturedStdout();

    EXPECT_EQ(region->getMediaItems(), (std::vector<std::string>{"a.png", ""}));
    EXPECT_THAT(log.text(), HasSubstr("adding image:a.png at keyframe time: 12 id: 0\n"));
    EXPECT_THAT(log.text(), HasSubstr("adding image: at keyframe time: 20 id: 1\n"));
    const auto* timing = region->getTimingSampler()->getKeyframeContainerTyped();
    // Three keys for two items: the end of the first and the begin of the second fall on 20 and
    // share one. A key's value is the index of the item that starts there, and the closing key
    // carries the number of items, 2.
    ASSERT_EQ(timing->size(), 3u);
    EXPECT_EQ((*timing)[1].getTime(), 20.0);
    EXPECT_EQ((*timing)[1].getValue(), 1.0f);
    EXPECT_EQ((*timing)[2].getTime(), 25.0);
    EXPECT_EQ((*timing)[2].getValue(), 2.0f);
    // The end of the last item, counted from the show's zero and not from the 12 where the first
    // picture begins.
    EXPECT_EQ(region->getDuration(), 25.0f);
    // The element without src still animated: its alpha key is there.
    EXPECT_GT(region->getAlphaSampler()->getKeyframeContainerTyped()->size(), 8u);
}

TEST_F(ImageRegionTest, UpdateSwitchesPicturesAtItemEnds)
{
    const std::string red = writePicture(dir_, "red.png", 40, 20);
    const std::string green = writePicture(dir_, "green.png", 20, 40, osg::Vec3ub(0, 255, 0));
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");
    region->getTransform(osg::Vec2f(1000, 500));
    NotifyCapture log;
    CaptureStdout();
    region->parse(Xml("<img src='" + red + "' dur='5'/>").node(), 0);
    region->parse(Xml("<img src='" + green + "' dur='5'/>").node(), 5);

    // The image's file name tells which picture is in the texture; "none" stands for the time
    // before the first load, when there is no image.
    auto shown = [&] {
        const osg::Image* image = region->getTexture()->getImage();
        return image ? image->getFileName() : std::string("none");
    };
    auto alpha = [&] { return material(*region)->getDiffuse(osg::Material::BACK).a(); };
    // Time alone changes nothing: until start() is called, update() neither loads a picture nor
    // touches the opacity.
    region->update(1.0); // not started: nothing
    EXPECT_EQ(shown(), "none");
    EXPECT_EQ(alpha(), 0.0f);

    // Each row: show time, picture shown, opacity (default fades of both
    // items: in over 0..1 s, out over 4..5 s, in over 5..6 s, out over 9..10 s).
    const struct {
        double t;
        std::string shown;
        float alpha;
    } rows[] = {{0.0, "none", 0},   {0.1, red, 0.1f},   {0.5, red, 0.5f}, {3, red, 1},   {5.0, red, 0},
                {5.1, green, 0.1f}, {9.5, green, 0.5f}, {10, green, 0},   {60, green, 0}};
    region->start();
    // The rows run on one region in rising time, so each builds on the state the earlier ones
    // left. At exactly 0 and 5 the switch has not happened yet; it comes with the first update
    // after the boundary. At 60, long after the end, the last picture is still in the texture but
    // invisible.
    for (const auto& r : rows) {
        region->update(r.t);
        EXPECT_EQ(shown(), r.shown) << r.t;
        EXPECT_NEAR(alpha(), r.alpha, 1e-5) << r.t;
        EXPECT_NEAR(material(*region)->getDiffuse(osg::Material::FRONT).a(), r.alpha, 1e-5) << r.t;
        // Comparing doubles for equality is fine here: both sides are the same literal. The 2:1
        // picture fills the width of the 100 x 100 region; the 1:2 one at 5.1 fills its height.
        if (r.t == 0.1) {
            EXPECT_EQ(quadSize(*region), osg::Vec2f(100, 50));
        }
        if (r.t == 5.1) {
            EXPECT_EQ(quadSize(*region), osg::Vec2f(50, 100));
        }
    }
    GetCapturedStdout();

    size_t loads = 0;
    for (size_t at = log.text().find("loading image:"); at != std::string::npos;
         at = log.text().find("loading image:", at + 1))
        ++loads;
    // One load for each item over all nine updates: a picture is read when its item begins, not on
    // every frame.
    EXPECT_EQ(loads, 2u);
}

TEST_F(ImageRegionTest, SwitchResetsTheCropAndPanZoomReplacesIt)
{
    const std::string wide = writePicture(dir_, "wide.png", 40, 20);
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");
    region->getTransform(osg::Vec2f(1000, 500));
    region->setFit("slice");
    // A 1:2 picture in a square region is cropped in height, 0.25 to 0.75, while the one loaded
    // below is cropped in width. Any remainder of this crop would show up as a y offset other than
    // 0.
    region->resize(20, 40); // a crop left by an earlier picture
    CaptureStdout();
    NotifyCapture log;
    region->parse(Xml("<img src='" + wide + "' dur='10'/>").node(), 0);
    region->start();
    region->update(0.1);
    // The switch starts from identity, then the new picture's crop.
    EXPECT_NEAR(sampled(region->getTexMat()->getMatrix(), 0, 0).x(), 0.25, 1e-6);
    EXPECT_NEAR(sampled(region->getTexMat()->getMatrix(), 0, 0).y(), 0.0, 1e-6);

    // Without src this adds no item, so the picture stays and only the window moves. The animation
    // begins at 2 and runs for its own 4 s, beyond the element's 1 s.
    region->parse(Xml("<img dur='1'><animate attributeName='panZoom' from='10,20,50,50' to='30,40,20,20' "
                      "dur='4'/></img>")
                      .node(),
                  2);
    GetCapturedStdout();
    // At 2.5 an eighth of the 4 s is over: x = 10 + 20/8 = 12.5 percent and the width is 50 - 30/8
    // = 46.25 percent. At 4 it is halfway, and at 9 the end value holds. The first row lies before
    // the animation: the whole picture is sampled, so the slice crop is gone as soon as
    // pan-and-zoom keys exist.
    const struct {
        double t;
        osg::Vec4d p; // offset and extent expected
    } rows[] = {{0.5, {0, 0, 1, 1}},
                {2.5, {0.125, 0.225, 0.4625, 0.4625}},
                {4, {0.2, 0.3, 0.35, 0.35}},
                {9, {0.3, 0.4, 0.2, 0.2}}};
    for (const auto& r : rows) {
        region->update(r.t);
        const osg::Matrix& m = region->getTexMat()->getMatrix();
        EXPECT_NEAR(sampled(m, 0, 0).x(), r.p[0], 1e-6) << r.t;
        EXPECT_NEAR(sampled(m, 0, 0).y(), r.p[1], 1e-6) << r.t;
        EXPECT_NEAR(sampled(m, 1, 1).x(), r.p[0] + r.p[2], 1e-6) << r.t;
        EXPECT_NEAR(sampled(m, 1, 1).y(), r.p[1] + r.p[3], 1e-6) << r.t;
    }
}

TEST_F(ImageRegionTest, PanZoomRepeatsOnlyTheAxesWhoseWindowLeavesThePicture)
{
    // An axis repeats when its window leaves 0 to 100 percent: 50 + 60 = 110 does and so does a
    // start of -10, but 25 + 75 = 100 just touches the edge and stays clamped. Each axis is
    // decided by itself.
    const struct {
        const char* name;
        const char* window; // x,y,w,h percent
        osg::Texture::WrapMode s, t;
    } rows[] = {
        {"whole picture", "0,0,100,100", osg::Texture::CLAMP_TO_EDGE, osg::Texture::CLAMP_TO_EDGE},
        {"inside, touching the far edges", "25,40,75,60", osg::Texture::CLAMP_TO_EDGE, osg::Texture::CLAMP_TO_EDGE},
        {"beyond the right edge", "50,0,60,100", osg::Texture::REPEAT, osg::Texture::CLAMP_TO_EDGE},
        {"below the bottom edge", "0,-10,100,50", osg::Texture::CLAMP_TO_EDGE, osg::Texture::REPEAT},
        {"twice the picture", "0,0,200,200", osg::Texture::REPEAT, osg::Texture::REPEAT},
    };
    const std::string pic = writePicture(dir_, "pic.png", 8, 8);
    for (const auto& r : rows) {
        // A new region for each row, so that a wrap mode set by one window cannot carry over to
        // the next.
        osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");
        region->getTransform(osg::Vec2f(1000, 500));
        CaptureStdout();
        NotifyCapture log;
        region->parse(Xml("<img src='" + pic + "' dur='10'><animate attributeName='panZoom' to='" +
                          std::string(r.window) + "'/></img>")
                          .node(),
                      0);
        region->start();
        region->update(1.0);
        GetCapturedStdout();
        EXPECT_EQ(region->getTexture()->getWrap(osg::Texture::WRAP_S), r.s) << r.name;
        EXPECT_EQ(region->getTexture()->getWrap(osg::Texture::WRAP_T), r.t) << r.name;
    }
}

// Elements without src leave the region with no item. Its position is still animated, but opacity,
// texture matrix and texture keep what they had, although a panZoom was given.
TEST_F(ImageRegionTest, WithoutItemsUpdateOnlyMoves)
{
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");
    osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(1000, 500));
    CaptureStdout();
    region->parse(Xml("<img dur='4'><animate attributeName='position' to='50,50' dur='1'/>"
                      "<animate attributeName='panZoom' to='50,50,50,50'/></img>")
                      .node(),
                  0);
    GetCapturedStdout();
    region->setAlpha(0.75f);
    region->start();
    region->update(2);
    // The centre of the quad, measured from the bottom left: 50 percent of 1000 plus half the
    // region's 100 pixels is 550, and 500 - 250 - 50 is 200.
    EXPECT_EQ(pos->getMatrix().getTrans(), osg::Vec3d(550, 200, 0));
    EXPECT_FLOAT_EQ(material(*region)->getDiffuse(osg::Material::FRONT).a(), 0.75f);
    EXPECT_EQ(region->getTexMat()->getMatrix(), osg::Matrix::identity());
    EXPECT_EQ(region->getTexture()->getImage(), nullptr);
}

TEST_F(ImageRegionTest, TopOffsetByRegistrationPoint)
{
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");
    EXPECT_EQ(region->getTopOffset(10), 5.0f); // the registration point stays centred
}

TEST_F(ImageRegionTest, ShaderSourcesFromTheDataPath)
{
    // The path list belongs to the whole process, so a copy is kept and put back for the tests
    // that follow.
    osgDB::FilePathList saved = osgDB::getDataFilePathList();
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 10, 20, 0, "img");

    // Not on the path: both lines, and the program is attached all the same.
    osgDB::getDataFilePathList().clear();
    CaptureStdout();
    region->setShader("ignored");
    EXPECT_EQ(GetCapturedStdout(),
              "File \"shaders/bw.vert\" not found.\n"
              "File \"shaders/bw.frag\" not found.\n");
    EXPECT_NE(region->getStateSet()->getAttribute(osg::StateAttribute::PROGRAM), nullptr);

    // The shaders are looked up as shaders/bw.vert and shaders/bw.frag below this directory. The
    // argument of setShader() plays no part in that.
    osgDB::getDataFilePathList().push_back(SMIL_SOURCE_DIR);
    CaptureStdout();
    region->setShader("ignored");
    EXPECT_EQ(GetCapturedStdout(), "");
    // Put back before the fatal assertions below, which would leave the test early and the list
    // changed.
    osgDB::setDataFilePathList(saved);

    const osg::Program* program =
        dynamic_cast<const osg::Program*>(region->getStateSet()->getAttribute(osg::StateAttribute::PROGRAM));
    ASSERT_NE(program, nullptr);
    // Still two shaders although setShader() has run twice: the second call does not add to the
    // first one's. The checks below rely on the fragment shader coming first.
    ASSERT_EQ(program->getNumShaders(), 2u);
    EXPECT_EQ(program->getShader(0)->getType(), osg::Shader::FRAGMENT);
    EXPECT_EQ(program->getShader(1)->getType(), osg::Shader::VERTEX);
    EXPECT_THAT(program->getShader(0)->getShaderSource(), HasSubstr("gl_FragColor"));
    EXPECT_THAT(program->getShader(1)->getShaderSource(), HasSubstr("gl_Position"));
    EXPECT_EQ(region->getStateSet()->getMode(GL_BLEND), osg::StateAttribute::ON);

    osg::ref_ptr<osg::Shader> shader = new osg::Shader(osg::Shader::VERTEX);
    CaptureStdout();
    // A source that is not found is reported in two ways, by the return value and by a line with
    // the name exactly as it was given.
    EXPECT_FALSE(region->loadShaderSource(shader.get(), "Shaders/BW.vert"));
    EXPECT_EQ(GetCapturedStdout(), "File \"Shaders/BW.vert\" not found.\n");
}

// Image regions drawn by the player's overlay camera in a window of our own
// on a virtual display.
class ImageRegionOnScreen : public testing::Test {
protected:
    // Each region of the test is 25 percent wide, which makes columns of 100 pixels.
    static constexpr int kW = 400, kH = 200;

    void SetUp() override
    {
        setupResourcePaths();
        osgDB::getDataFilePathList().push_back(SMIL_SOURCE_DIR);
        ASSERT_TRUE(display_.start());
        // Set after the display has started, when its name is known, and before the window is
        // opened, because that is when X reads the variable.
        setenv("DISPLAY", display_.name().c_str(), 1);

        ASSERT_TRUE(openTestWindow(viewer_, display_, kW, kH)) << "no OpenGL window on " << display_.name();

        root_ = new osg::Group;
        // The camera has the window's size, so one unit of a region is one pixel on screen.
        overlay_ = PresentationParser::createCamera(kW, kH);
        root_->addChild(overlay_.get());
        viewer_.setSceneData(root_.get());
    }

    osg::ref_ptr<SmilRegionImage> addRegion(int left, int top, int w, int h, const std::string& picture)
    {
        osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(left, top, w, h, 0, "img");
        // Stretched over the whole column, so that a pixel can be probed anywhere in it whatever
        // the picture's shape.
        region->setFit("fill");
        // The transform is asked for before the picture is loaded, since loading fits the quad to
        // the display size given here.
        overlay_->addChild(region->getTransform(osg::Vec2f(kW, kH)));
        CaptureStdout();
        region->loadFile(picture);
        GetCapturedStdout();
        // A new region has opacity 0 and would draw nothing.
        region->setAlpha(1.0f);
        return region;
    }

    // Draws a few frames before the picture is taken. The screenshot covers the whole virtual
    // display, so places outside the window can be probed too.
    harness::Image draw()
    {
        for (int i = 0; i < 4; ++i)
            viewer_.frame();
        return harness::screenshot(display_.name());
    }

    // Declared ahead of the viewer on purpose to be kept so: members are destroyed in reverse
    // order, and the viewer must close its window while the display is still running.
    harness::VirtualDisplay display_{1280, 720};
    harness::TempDir dir_;
    osgViewer::Viewer viewer_;
    osg::ref_ptr<osg::Group> root_;
    osg::ref_ptr<osg::Camera> overlay_;
};

TEST_F(ImageRegionOnScreen, TrueColoursGreyShaderHalfOpacityAndPanZoom)
{
    NotifyCapture quiet;
    const std::string red = writePicture(dir_, "red.png", 64, 64, osg::Vec3ub(255, 0, 0));
    const std::string white = writePicture(dir_, "white.png", 64, 64, osg::Vec3ub(255, 255, 255));
    // Four columns of the window: plain red, red through the shader, white
    // at half opacity (through the fade keys), stripes seen through a
    // pan-and-zoom window.
    addRegion(0, 0, 25, 100, red);
    osg::ref_ptr<SmilRegionImage> grey = addRegion(25, 0, 25, 100, red);
    grey->setShader("bw");
    osg::ref_ptr<SmilRegionImage> half = addRegion(50, 0, 25, 100, white);
    const std::string stripes = writeStripes(dir_, "stripes.png");
    osg::ref_ptr<SmilRegionImage> window = addRegion(75, 0, 25, 100, stripes);
    CaptureStdout();
    // The alpha keys replace the opacity of 1 set by addRegion(): at 1 s of the 2 s fade it is
    // 0.5, and white over the black background gives 255 / 2, about 128.
    half->parse(
        Xml("<img src='" + white + "' dur='100'><animate attributeName='alpha' from='0' to='1' dur='2'/></img>").node(),
        0);
    half->start();
    half->update(1.0);
    // The middle half of the stripes only: all red.
    window->parse(Xml("<img src='" + stripes +
                      "' dur='100'><animate attributeName='panZoom' from='25,0,50,100' to='25,0,50,100'/></img>")
                      .node(),
                  0);
    window->start();
    window->update(1.0);
    GetCapturedStdout();

    harness::Image shot = draw();
    // Fatal, as there would be no pixels to look at below.
    ASSERT_FALSE(shot.empty());
    // Setting this variable to a directory keeps the screenshot there for a look by eye; the
    // result of the test does not depend on it.
    if (const char* keep = std::getenv("SMIL_TEST_SHOTS"))
        shot.savePng(std::string(keep) + "/image-region-colours.png");

    // The probes at x = 50, 150 and 250 are the middles of the first three columns, well away from
    // their edges.
    EXPECT_EQ(shot.at(50, 100), (harness::Pixel{255, 0, 0}));
    EXPECT_PRED3(harness::Image::near, shot.at(150, 100), (harness::Pixel{76, 76, 76}), 2); // luminance of red
    EXPECT_PRED3(harness::Image::near, shot.at(250, 100), (harness::Pixel{128, 128, 128}), 3);
    // Nearly the full width of the fourth column is probed, 302 to 397: a window slightly off
    // would let blue in at the left or green at the right. Its 100 pixels show 100 of the 200
    // picture columns, one for each.
    for (int x = 302; x < 398; x += 5)
        EXPECT_EQ(shot.at(x, 100), (harness::Pixel{255, 0, 0})) << x;
    // Nothing beyond the window.
    EXPECT_EQ(shot.at(405, 100), (harness::Pixel{0, 0, 0}));
    // Row 205 lies just past the window's 200 rows, as column 405 lies past its 400 columns.
    EXPECT_EQ(shot.at(50, 205), (harness::Pixel{0, 0, 0}));
}

} // namespace
