// Pictures at the size they are shown: the texture size for a region's
// pixels, fit and zoom; area reduction; JPEG decoded at a reduced scale the
// right way up.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include "base/installPaths.h"
#include "harness.h"
#include "media/pictureScale.h"

namespace {

struct SizeCase {
    const char* name;
    int s, t; // the picture
    PictureView view;
    PictureSize expected;
};

PictureView view(double w, double h, const char* fit, double minWindow = 1.0, double maxWindow = 1.0,
                 bool panZoom = false)
{
    PictureView v;
    v.width = w;
    v.height = h;
    v.fit = fit;
    v.minWindowX = v.minWindowY = minWindow;
    v.maxWindowX = v.maxWindowY = maxWindow;
    v.panZoom = panZoom;
    return v;
}

const SizeCase kSizes[] = {
    {"OneToOneStaysExact", 1920, 1080, view(1920, 1080, "fill"), {1920, 1080, false}},
    {"SmallerThanTheRegionIsNotEnlarged", 64, 32, view(1000, 500, "fill"), {64, 32, false}},
    // Stretched: each axis to the region's pixels, no mipmaps needed.
    {"FillReducesEachAxis", 1920, 1080, view(384, 270, "fill"), {384, 270, false}},
    {"UnknownFitStretches", 1920, 1080, view(400, 400, "Meet"), {400, 400, false}},
    // The quad shrinks to 400 x 225.
    {"MeetToTheQuad", 1920, 1080, view(400, 400, "meet"), {400, 225, false}},
    // Fills 400 x 400 from a 712 x 400 picture, cropped.
    {"SliceKeepsWhatTheCropShows", 1920, 1080, view(400, 400, "slice"), {712, 400, false}},
    // Zoomed in twice at the largest key, whole at the smallest: mipmaps.
    {"ZoomTakesTheLargestKey", 1920, 1080, view(480, 270, "fill", 0.5, 1.0, true), {960, 540, true}},
    {"ZoomBeyondTheFileKeepsItsSize", 1920, 1080, view(1920, 1080, "fill", 0.25, 0.25, true), {1920, 1080, false}},
    // Pan-and-zoom on "meet": the window spans the 100 x 100 quad.
    {"MeetWithZoom", 1000, 1000, view(200, 100, "meet", 0.5, 0.5, true), {200, 200, false}},
    // A window wider than the picture draws it smaller than 1:1.
    {"ZoomedOutNeedsMipmaps", 800, 800, view(800, 800, "fill", 1.0, 2.0, true), {800, 800, true}},
    {"RegionNotPlacedYetKeepsTheFile", 1920, 1080, view(0, 0, "fill"), {1920, 1080, false}},
};

class ShownSize : public testing::TestWithParam<SizeCase> {};

TEST_P(ShownSize, ForRegionFitAndZoom)
{
    const SizeCase& c = GetParam();
    const PictureSize got = shownPictureSize(c.s, c.t, c.view);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    EXPECT_EQ(got.mipmaps, c.expected.mipmaps);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShownSize, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

osg::ref_ptr<osg::Image> rgbaRow(std::initializer_list<unsigned char> reds, int rows = 1)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    const int w = static_cast<int>(reds.size());
    image->allocateImage(w, rows, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    for (int y = 0; y < rows; ++y) {
        int x = 0;
        for (unsigned char r : reds) {
            unsigned char* p = image->data(x++, y);
            p[0] = r;
            p[1] = static_cast<unsigned char>(y * 100);
            p[2] = 0;
            p[3] = 255;
        }
    }
    return image;
}

TEST(AreaReduction, AveragesWhatEachPixelCovers)
{
    // Three pixels into two: each output pixel covers one and a half.
    osg::ref_ptr<osg::Image> three = rgbaRow({0, 90, 180});
    osg::ref_ptr<osg::Image> two = reduceArea(three.get(), 2, 1);
    ASSERT_EQ(two->s(), 2);
    EXPECT_EQ(two->data(0, 0)[0], 30);
    EXPECT_EQ(two->data(1, 0)[0], 150);
    EXPECT_EQ(two->data(0, 0)[3], 255);

    // Two rows into one: the mean of both (green 0 and 100).
    osg::ref_ptr<osg::Image> tall = rgbaRow({200, 200}, 2);
    osg::ref_ptr<osg::Image> flat = reduceArea(tall.get(), 2, 1);
    EXPECT_EQ(flat->data(0, 0)[1], 50);
    EXPECT_EQ(flat->data(1, 0)[0], 200);

    // The same size is the same picture, untouched.
    EXPECT_EQ(reduceArea(three.get(), 3, 1).get(), three.get());
}

TEST(AreaReduction, ConvertsToRgbaAndBuildsMipmaps)
{
    osg::ref_ptr<osg::Image> grey = new osg::Image;
    grey->allocateImage(4, 2, 1, GL_LUMINANCE, GL_UNSIGNED_BYTE);
    for (int i = 0; i < 8; ++i)
        grey->data()[i] = static_cast<unsigned char>(i * 20);
    osg::ref_ptr<osg::Image> rgba = toRgba(grey.get());
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->getPixelFormat(), static_cast<GLenum>(GL_RGBA));
    EXPECT_EQ(rgba->data(3, 1)[2], 140);
    EXPECT_EQ(rgba->data(3, 1)[3], 255);

    osg::ref_ptr<osg::Image> chain = withMipmaps(rgba.get());
    ASSERT_TRUE(chain->isMipmap());
    EXPECT_EQ(chain->getNumMipmapLevels(), 3u); // 4x2, 2x1, 1x1
    // Level 1, pixel 0: the mean of 0, 20, 80, 100.
    EXPECT_EQ(chain->getMipmapData(1)[0], 50);
}

class JpegScaled : public testing::Test {
protected:
    static void SetUpTestSuite() { setupResourcePaths(); }
    // A w x h JPEG, its top half red and its bottom half blue; its bytes.
    std::string jpeg(int w, int h)
    {
        osg::ref_ptr<osg::Image> image = new osg::Image;
        image->allocateImage(w, h, 1, GL_RGB, GL_UNSIGNED_BYTE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                unsigned char* p = image->data(x, y);
                const bool top = y >= h / 2; // rows count from the bottom
                p[0] = top ? 255 : 0;
                p[1] = 0;
                p[2] = top ? 0 : 255;
            }
        path_ = dir_.path() + "/p.jpg";
        EXPECT_TRUE(osgDB::writeImageFile(*image, path_));
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    harness::TempDir dir_;
    std::string path_;
};

TEST_F(JpegScaled, DecodesAtTheSmallestScaleThatCovers)
{
    const std::string bytes = jpeg(1920, 1080);
    const struct {
        int wantW, wantH, w, h;
    } cases[] = {
        {400, 200, 480, 270}, // 2/8
        {100, 100, 240, 135}, // 1/8
        {1000, 100, 1200, 675}, // 5/8
        {1920, 1080, 1920, 1080}, // 8/8
    };
    for (const auto& c : cases) {
        int fw = 0, fh = 0;
        std::string error;
        osg::ref_ptr<osg::Image> image = decodeJpegScaled(
            bytes, [&](int, int) { return PictureSize{c.wantW, c.wantH, false}; }, 1u << 30, fw, fh, error);
        ASSERT_TRUE(image) << error;
        EXPECT_EQ(fw, 1920);
        EXPECT_EQ(fh, 1080);
        EXPECT_EQ(image->s(), c.w) << c.wantW;
        EXPECT_EQ(image->t(), c.h) << c.wantW;
        EXPECT_EQ(image->getPixelFormat(), static_cast<GLenum>(GL_RGBA));
        // The right way up, as the scene graph's reader has it.
        const unsigned char* top = image->data(image->s() / 2, image->t() - 2);
        const unsigned char* bottom = image->data(image->s() / 2, 1);
        EXPECT_GT(top[0], 200);
        EXPECT_LT(top[2], 50);
        EXPECT_GT(bottom[2], 200);
        EXPECT_LT(bottom[0], 50);
    }
    osg::ref_ptr<osg::Image> reader = osgDB::readImageFile(path_);
    ASSERT_TRUE(reader);
    EXPECT_GT(reader->data(960, 1078)[0], 200) << "the reader's top row is red too";
}

TEST_F(JpegScaled, LeavesWhatItCannotDecodeToTheReader)
{
    const std::string bytes = jpeg(64, 64);
    const auto any = [](int w, int h) { return PictureSize{w, h, false}; };
    int fw = 0, fh = 0;
    std::string error;
    EXPECT_FALSE(decodeJpegScaled("\x89PNG\r\n\x1a\n....", any, 1u << 30, fw, fh, error));
    EXPECT_FALSE(decodeJpegScaled(bytes.substr(0, 40), any, 1u << 30, fw, fh, error)) << "cut in its header";
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(decodeJpegScaled(bytes, any, 64 * 63, fw, fh, error)) << "over the pixel limit";
    EXPECT_TRUE(decodeJpegScaled(bytes, any, 64 * 64, fw, fh, error)) << error;
}

} // namespace
