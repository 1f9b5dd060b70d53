// Videos in the image region, drawn on a virtual display: the picture that
// the shader makes from the video's planes against the same picture
// converted to RGB by FFmpeg's own scaler (libswscale, as the player did
// before the conversion moved into the shader), for the matrices and ranges
// the stream's tags select; the black-and-white shader and the region's
// opacity on a video; and the picture path coming back after a video.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <osg/ImageStream>
#include <osg/Program>
#include <osgDB/FileUtils>
#include <osgDB/WriteFile>
#include <osgViewer/Viewer>

#include "base/installPaths.h"
#include "engine/smilParser.h"
#include "harness.h"
#include "media/mediaLoader.h"
#include "regions/smilRegionImage.h"
#include "sceneTestUtil.h"
#include "windowTest.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using harness::Image;
using harness::Pixel;

namespace {

// Every item is read when it is asked for.
const bool kReadAtOnce = (WorkerPool::instance().setSynchronous(true), true);

constexpr int kW = 640, kH = 480; // the window
constexpr int kVideoW = 320, kVideoH = 240; // the video, shown 1:1 at the window's top left

bool runFfmpeg(std::vector<std::string> args)
{
    harness::ProcessOptions o;
    o.args = {"-v", "error", "-nostdin", "-y"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    harness::RunResult r = harness::run("/usr/bin/ffmpeg", o, harness::Seconds(60));
    EXPECT_TRUE(r.status && *r.status == 0) << r.err;
    return r.status && *r.status == 0;
}

// Colour bars (sharp edges at odd and even columns, flat fields, the pluge
// below them), losslessly coded so that every picture is the same.
std::vector<std::string> bars(const std::string& source = "smptebars")
{
    return {"-f", "lavfi", "-i", source + "=s=" + std::to_string(kVideoW) + "x" + std::to_string(kVideoH) + ":r=25:d=2",
            "-c:v", "libx264", "-qp", "0"};
}

class VideoRegionOnScreen : public testing::Test {
protected:
    void SetUp() override
    {
        setupResourcePaths();
        osgDB::getDataFilePathList().push_back(SMIL_SOURCE_DIR);
        ASSERT_TRUE(display_.start());
        setenv("DISPLAY", display_.name().c_str(), 1);

        ASSERT_TRUE(openTestWindow(viewer_, display_, kW, kH)) << "no OpenGL window on " << display_.name();
        root_ = new osg::Group;
        overlay_ = PresentationParser::createCamera(kW, kH);
        root_->addChild(overlay_.get());
        viewer_.setSceneData(root_.get());
    }

    // A region over the video's pixels exactly (half the window, top left).
    osg::ref_ptr<SmilRegionImage> addRegion()
    {
        osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 50, 50, 0, "video");
        region->setFit("fill");
        overlay_->addChild(region->getTransform(osg::Vec2f(kW, kH)));
        region->setAlpha(1.0f);
        return region;
    }

    void load(SmilRegionImage& region, const std::string& file)
    {
        CaptureStdout();
        region.loadFile(file);
        EXPECT_NE(GetCapturedStdout().find("image size: "), std::string::npos) << file;
    }

    Image draw(const std::string& name)
    {
        for (int i = 0; i < 4; ++i)
            viewer_.frame();
        Image shot = harness::screenshot(display_.name());
        if (const char* keep = std::getenv("SMIL_TEST_SHOTS"))
            shot.savePng(std::string(keep) + "/" + name + ".png");
        return shot;
    }

    // Pixels of the video's rectangle that differ from `expected(x, y)` by
    // more than `tolerance` in a channel, with the first few described.
    template <typename Expected>
    long differences(const Image& shot, Expected expected, int tolerance, std::string& first) const
    {
        long n = 0;
        std::ostringstream out;
        for (int y = 0; y < kVideoH; ++y)
            for (int x = 0; x < kVideoW; ++x) {
                const Pixel got = shot.at(x, y), want = expected(x, y);
                if (Image::near(got, want, tolerance))
                    continue;
                if (++n <= 5)
                    out << " (" << x << "," << y << "): " << int(got.r) << "," << int(got.g) << "," << int(got.b)
                        << " for " << int(want.r) << "," << int(want.g) << "," << int(want.b) << ";";
            }
        first = out.str();
        return n;
    }

    harness::VirtualDisplay display_{1280, 720};
    harness::TempDir dir_;
    osgViewer::Viewer viewer_;
    osg::ref_ptr<osg::Group> root_;
    osg::ref_ptr<osg::Camera> overlay_;
};

Pixel scaled(Pixel p, float f)
{
    auto c = [f](uint8_t v) { return uint8_t(float(v) * f + 0.5f); };
    return {c(p.r), c(p.g), c(p.b)};
}

Pixel grey(Pixel p)
{
    const uint8_t l = uint8_t(0.299f * p.r + 0.587f * p.g + 0.114f * p.b + 0.5f);
    return {l, l, l};
}

// The shader's picture against libswscale's conversion of the same picture,
// for each matrix and range the tags can select, and through the
// black-and-white shader and half opacity. Tolerance 3 per channel: libswscale
// converts with 8-bit tables and fixed-point weights (off by up to 2 from the
// exact result), the shader in floating point, and the frame buffer rounds
// once more.
TEST_F(VideoRegionOnScreen, ShaderColoursMatchFfmpegsConversion)
{
    harness::NotifyCapture quiet;
    const struct Case {
        const char* name;
        std::vector<std::string> tags; // for the encoder
        const char* reference; // libswscale's input matrix and range
        bool blackAndWhite;
        float alpha;
    } cases[] = {
        {"bt601-tv", {"-pix_fmt", "yuv420p"}, "in_color_matrix=bt601:in_range=tv", false, 1.0f},
        {"bt709-tv",
         {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"},
         "in_color_matrix=bt709:in_range=tv",
         false,
         1.0f},
        {"bt601-pc", {"-pix_fmt", "yuvj420p", "-color_range", "pc"}, "in_color_matrix=bt601:in_range=pc", false, 1.0f},
        {"bt709-pc",
         {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_range", "pc"},
         "in_color_matrix=bt709:in_range=pc",
         false,
         1.0f},
        {"bw", {"-pix_fmt", "yuv420p"}, "in_color_matrix=bt601:in_range=tv", true, 1.0f},
        {"half", {"-pix_fmt", "yuv420p"}, "in_color_matrix=bt601:in_range=tv", false, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string video = dir_.path() + "/" + c.name + ".mp4";
        // Raw RGB: a PNG would carry the stream's transfer tag as a gamma
        // that the PNG reader then applies.
        const std::string reference = dir_.path() + "/" + c.name + ".rgb";
        std::vector<std::string> args = bars();
        args.insert(args.end(), c.tags.begin(), c.tags.end());
        args.push_back(video);
        ASSERT_TRUE(runFfmpeg(args));
        ASSERT_TRUE(runFfmpeg({"-i", video, "-frames:v", "1", "-vf",
                               std::string("scale=") + c.reference + ",format=rgb24", "-f", "rawvideo",
                               reference}));
        Image expected;
        expected.width = kVideoW;
        expected.height = kVideoH;
        std::ifstream raw(reference, std::ios::binary);
        expected.rgb.assign(std::istreambuf_iterator<char>(raw), {});
        ASSERT_EQ(expected.rgb.size(), size_t(kVideoW * kVideoH * 3));

        osg::ref_ptr<SmilRegionImage> region = addRegion();
        if (c.blackAndWhite)
            region->setShader("bw");
        region->setAlpha(c.alpha);
        load(*region, video);
        ASSERT_TRUE(region->showsVideo());
        const Image shot = draw(std::string("video-") + c.name);
        ASSERT_FALSE(shot.empty());
        std::string first;
        const long bad = differences(
            shot,
            [&](int x, int y) {
                Pixel p = expected.at(x, y);
                if (c.blackAndWhite)
                    p = grey(p);
                return scaled(p, c.alpha);
            },
            3, first);
        EXPECT_EQ(bad, 0) << "pixels off by more than 3:" << first;
        // Pixel for pixel: texel centres, read without filtering.
        EXPECT_EQ(region->getTexture()->getFilter(osg::Texture::MIN_FILTER), osg::Texture::NEAREST);
        // Nothing beside the video.
        EXPECT_EQ(shot.at(kVideoW + 2, kVideoH / 2), (Pixel{0, 0, 0}));
        EXPECT_EQ(shot.at(kVideoW / 2, kVideoH + 2), (Pixel{0, 0, 0}));
        overlay_->removeChild(region->getTransform(osg::Vec2f(kW, kH)));
    }
}

// A video shown at another size than its own, or cropped, is filtered
// linearly; flat fields keep their colours (those of the 1:1 picture).
TEST_F(VideoRegionOnScreen, ScaledOrCroppedVideoIsFilteredLinearly)
{
    harness::NotifyCapture quiet;
    const std::string video = dir_.path() + "/bars.mp4";
    std::vector<std::string> args = bars();
    args.insert(args.end(), {"-pix_fmt", "yuv420p", video});
    ASSERT_TRUE(runFfmpeg(args));

    osg::ref_ptr<SmilRegionImage> region = addRegion();
    load(*region, video);
    const Image exact = draw("filter-exact");
    EXPECT_EQ(region->getTexture()->getFilter(osg::Texture::MAG_FILTER), osg::Texture::NEAREST);
    overlay_->removeChild(region->getTransform(osg::Vec2f(kW, kH)));

    // 1.5 times the size (480 x 360 on the window).
    osg::ref_ptr<SmilRegionImage> larger = new SmilRegionImage(0, 0, 75, 75, 0, "larger");
    larger->setFit("fill");
    overlay_->addChild(larger->getTransform(osg::Vec2f(kW, kH)));
    larger->setAlpha(1.0f);
    load(*larger, video);
    const Image scaled = draw("filter-scaled");
    EXPECT_EQ(larger->getTexture()->getFilter(osg::Texture::MIN_FILTER), osg::Texture::LINEAR);
    EXPECT_EQ(larger->getTexture()->getFilter(osg::Texture::MAG_FILTER), osg::Texture::LINEAR);
    // The middles of the seven bars.
    for (int bar = 0; bar < 7; ++bar) {
        const int x = kVideoW * (2 * bar + 1) / 14;
        EXPECT_PRED3(Image::near, scaled.at(x * 3 / 2, 60), exact.at(x, 40), 3) << "bar " << bar;
    }

    // Cropped by "slice" into a region of another shape.
    larger->setFit("slice");
    load(*larger, video);
    draw("filter-sliced");
    EXPECT_EQ(larger->getTexture()->getFilter(osg::Texture::MIN_FILTER), osg::Texture::LINEAR);
}

// A picture after a video gets the picture texture and the picture's program
// back (black and white where setShader was called), and a video after it
// the video path again.
TEST_F(VideoRegionOnScreen, PicturesAndVideosTakeTurnsInOneRegion)
{
    harness::NotifyCapture quiet;
    const std::string video = dir_.path() + "/bars.mp4";
    std::vector<std::string> args = bars();
    args.insert(args.end(), {"-pix_fmt", "yuv420p", video});
    ASSERT_TRUE(runFfmpeg(args));
    osg::ref_ptr<osg::Image> red = new osg::Image;
    red->allocateImage(kVideoW, kVideoH, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int i = 0; i < kVideoW * kVideoH; ++i) {
        red->data()[3 * i] = 255;
        red->data()[3 * i + 1] = red->data()[3 * i + 2] = 0;
    }
    const std::string picture = dir_.path() + "/red.png";
    ASSERT_TRUE(osgDB::writeImageFile(*red, picture));

    for (bool blackAndWhite : {false, true}) {
        SCOPED_TRACE(blackAndWhite ? "black and white" : "colour");
        osg::ref_ptr<SmilRegionImage> region = addRegion();
        if (blackAndWhite)
            region->setShader("bw");
        const osg::StateAttribute* bwProgram = region->getStateSet()->getAttribute(osg::StateAttribute::PROGRAM);

        load(*region, video);
        ASSERT_TRUE(region->showsVideo());
        EXPECT_NE(region->getStateSet()->getAttribute(osg::StateAttribute::PROGRAM), nullptr);
        EXPECT_NE(region->getStateSet()->getAttribute(osg::StateAttribute::PROGRAM), bwProgram);
        // The luma texture's image is the stream itself (its length, its
        // time, its controls).
        EXPECT_NE(dynamic_cast<osg::ImageStream*>(region->getTexture()->getImage()), nullptr);
        const Image first = draw("turns-video");
        // The white bar at the top left in colour, then grey.
        const Pixel white = first.at(20, 40);
        EXPECT_GT(int(white.r) + white.g + white.b, 3 * 150);

        load(*region, picture);
        EXPECT_FALSE(region->showsVideo());
        EXPECT_EQ(region->getStateSet()->getAttribute(osg::StateAttribute::PROGRAM), bwProgram);
        EXPECT_EQ(region->getStateSet()->getTextureAttribute(1, osg::StateAttribute::TEXTURE), nullptr);
        const Image second = draw("turns-picture");
        EXPECT_PRED3(Image::near, second.at(100, 100), blackAndWhite ? (Pixel{76, 76, 76}) : (Pixel{255, 0, 0}), 2);

        load(*region, video);
        ASSERT_TRUE(region->showsVideo());
        const Image third = draw("turns-video-again");
        std::string differ;
        EXPECT_EQ(differences(
                      third, [&](int x, int y) { return first.at(x, y); }, 3, differ),
                  0)
            << differ;
        overlay_->removeChild(region->getTransform(osg::Vec2f(kW, kH)));
    }
}

} // namespace
