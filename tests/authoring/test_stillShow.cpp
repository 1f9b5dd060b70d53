// Shows drawn off screen at chosen show times, without a display: a moment
// halfway through an animation equals a document that holds the value of
// that moment (fades, pan-and-zoom, rotation, a model's part and camera); a
// video shows the picture of its own moment, also after a later switch and
// around its loop; the storyboard of a three-item show has three frames, in
// order, with their times.
#include <gtest/gtest.h>

#include <cstdlib>

#include <osgViewer/Viewer>

#include "authoring/authoringTool.h"
#include "authoring/offscreenRender.h"
#include "authoring/stillShow.h"
#include "authoring/storyboard.h"
#include "base/output.h"
#include "engine/smilParser.h"
#include "harness.h"
#include "hostileMedia.h"

using namespace harness;

namespace {

const int kW = 320, kH = 240;
const std::string kBars = sourceDir() + "/examples/models/color_bars.osg";
const std::string kChecker = sourceDir() + "/examples/images/checker.jpg";

// An RGB picture (bottom row first) as the harness compares pictures.
Image asImage(const osg::Image& picture)
{
    Image out;
    out.width = picture.s();
    out.height = picture.t();
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y)
        std::copy(picture.data(0, out.height - 1 - y), picture.data(0, out.height - 1 - y) + out.width * 3,
                  out.rgb.begin() + static_cast<long>(y) * out.width * 3);
    return out;
}

// Pixels of `a` and `b` that differ by more than `tolerance` in a channel.
long differing(const Image& a, const Image& b, int tolerance)
{
    long n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (!Image::near(a.at(x, y), b.at(x, y), tolerance))
                ++n;
    return n;
}

std::string show(const std::string& regions, const std::string& body)
{
    return "<smil><head><layout><root-layout>" + regions + "</root-layout></layout></head><body>" + body +
        "</body></smil>";
}

class StillShowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No display is needed, nor wanted.
        unsetenv("DISPLAY");
        setOutputMuted(true);
    }
    static void TearDownTestSuite() { setOutputMuted(false); }

    void SetUp() override
    {
        std::string error;
        renderer_ = OffscreenRenderer::create(kW, kH, 0, error);
        ASSERT_TRUE(renderer_) << error;
    }
    void TearDown() override { renderer_.reset(); }

    // `document` drawn at show time `t`.
    Image render(const std::string& document, double t)
    {
        const std::string path = dir_.write("show" + std::to_string(++count_) + ".smil", document);
        setupAuthoringSearchPath(path);
        StillShow still(kW, kH);
        std::string problem;
        EXPECT_TRUE(still.loadDocument(path, problem)) << problem;
        EXPECT_TRUE(still.moveTo(t));
        renderer_->viewer().setSceneData(still.root());
        Image picture = asImage(*renderer_->drawFrame(still.simulationTime()));
        renderer_->viewer().setSceneData(nullptr);
        return picture;
    }

    TempDir dir_;
    std::unique_ptr<OffscreenRenderer> renderer_;
    int count_ = 0;
};

// Halfway through an animation, the frame is the one of a document that
// holds the halfway value from the start.
struct HalfwayCase {
    const char* name;
    std::string regions;
    std::string moving; // the item, animated over 2 seconds
    std::string held; // the same item holding the value it has after 1 second
    // Per channel. A picture is reduced for the largest zoom of its keys: the
    // moving window samples a texture made for zoom 1 / 0.6 (with mipmaps,
    // as it is drawn smaller at other keys), the held one a texture made for
    // its own zoom, so the checker's edges agree within resampling only.
    int tolerance = 1;
};

class HalfwayTest : public StillShowTest, public testing::WithParamInterface<HalfwayCase> {};

const std::string kPicture = "<regionImage id='pic' left='10' top='10' width='60' height='60' fit='fill'/>";
const std::string kStage = "<region3D id='stage' left='0' top='0' width='100' height='100'/>";

const HalfwayCase kHalfway[] = {
    {"Fade", kPicture,
     "<img region='pic' src='" + kChecker + "' dur='10'><animate attributeName='alpha' from='0' to='1' dur='2'/></img>",
     "<img region='pic' src='" + kChecker + "' dur='10'><animate attributeName='alpha' from='0.5' to='0.5'/></img>"},
    {"PanZoom", kPicture,
     "<img region='pic' src='" + kChecker + "' dur='10'><animate attributeName='alpha' from='1' to='1'/>"
     "<animate attributeName='panZoom' from='0,0,100,100' to='20,0,60,60' dur='2'/></img>",
     "<img region='pic' src='" + kChecker + "' dur='10'><animate attributeName='alpha' from='1' to='1'/>"
     "<animate attributeName='panZoom' from='10,0,80,80' to='10,0,80,80'/></img>",
     32},
    {"Rotation", kPicture,
     "<img region='pic' src='" + kChecker + "' dur='10'><animate attributeName='alpha' from='1' to='1'/>"
     "<animate attributeName='rotation' from='0' to='40' dur='2'/></img>",
     "<img region='pic' src='" + kChecker + "' dur='10'><animate attributeName='alpha' from='1' to='1'/>"
     "<animate attributeName='rotation' from='20' to='20'/></img>"},
    {"ModelPart", kStage,
     "<model region='stage' src='" + kBars + "' dur='10'><animate attributeName='alpha' from='1' to='1'/>"
     "<animate3D select='bar_red' from='0,0,0' to='0,0,6' dur='2'/></model>",
     "<model region='stage' src='" + kBars + "' dur='10'><animate attributeName='alpha' from='1' to='1'/>"
     "<animate3D select='bar_red' from='0,0,3' to='0,0,3'/></model>"},
    {"ModelCamera", kStage,
     "<model region='stage' src='" + kBars + "' dur='10'><animate attributeName='alpha' from='1' to='1'/>"
     "<animate3DCamera from='-40,-40,10' to='40,-40,10' dur='2'/></model>",
     "<model region='stage' src='" + kBars + "' dur='10'><animate attributeName='alpha' from='1' to='1'/>"
     "<animate3DCamera from='0,-40,10' to='0,-40,10'/></model>"},
};

TEST_P(HalfwayTest, HalfwayEqualsTheHeldValue)
{
    const HalfwayCase& c = GetParam();
    const Image moving = render(show(c.regions, c.moving), 1.0);
    const Image held = render(show(c.regions, c.held), 1.0);
    // The animation did something: the frame differs from its start.
    const Image start = render(show(c.regions, c.moving), 0.01);
    EXPECT_GT(differing(moving, start, 8), 100) << c.name;
    EXPECT_EQ(differing(moving, held, c.tolerance), 0) << c.name;
    if (HasFailure())
        for (const auto& [name, image] : {std::pair<const char*, const Image&>{"moving", moving}, {"held", held}})
            image.savePng(dir_.path() + "/" + name + ".png");
}

INSTANTIATE_TEST_SUITE_P(Cases, HalfwayTest, testing::ValuesIn(kHalfway),
                         [](const testing::TestParamInfo<HalfwayCase>& info) { return info.param.name; });

// A video of 30 pictures at 10 a second, picture N all grey N * 8.
bool makeCountingVideo(const std::string& path)
{
    ProcessOptions o;
    o.args = {"-v",     "error", "-nostdin", "-y",   "-f",       "lavfi", "-i",
              "color=c=black:s=64x64:r=10:d=3,format=gray,geq=lum='N*8'",
              "-c:v",   "libx264", "-qp", "0",  "-pix_fmt", "yuv420p", path};
    RunResult r = run("/usr/bin/ffmpeg", o, Seconds(60));
    return r.status && *r.status == 0;
}

TEST_F(StillShowTest, VideoShowsThePictureOfItsMoment)
{
    const std::string clip = dir_.path() + "/count.mp4";
    ASSERT_TRUE(makeCountingVideo(clip));
    const std::string opaque = "<animate attributeName='alpha' from='1' to='1'/>";
    // A picture for 2 seconds, then the video for 10 (it loops every 3).
    const std::string document =
        show("<regionImage id='screen' left='0' top='0' width='100' height='100' fit='fill'/>",
             "<seq><img region='screen' src='" + kChecker + "' dur='2'>" + opaque + "</img><img region='screen' src='" +
                 clip + "' dur='10'>" + opaque + "</img></seq>");
    const struct {
        double showTime;
        int picture;
    } cases[] = {
        {2.05, 0}, {2.95, 9}, {3.25, 12}, {4.99, 29}, {5.0, 0}, {6.25, 12},
    };
    for (const auto& c : cases) {
        const Image frame = render(document, c.showTime);
        const Pixel p = frame.at(kW / 2, kH / 2);
        EXPECT_NEAR(p.g, c.picture * 8, 3) << "at " << c.showTime << " s";
    }
}

TEST_F(StillShowTest, StoryboardOfThreeItemsHasThreeFramesInOrderWithTheirTimes)
{
    const std::string red = dir_.write("red.png", hostile::pictureBytes("png", 32, 32, 255, 0, 0));
    const std::string green = dir_.write("green.png", hostile::pictureBytes("png", 32, 32, 0, 255, 0));
    const std::string blue = dir_.write("blue.png", hostile::pictureBytes("png", 32, 32, 0, 0, 255));
    const std::string path = dir_.write(
        "three.smil", show("<regionImage id='screen' left='0' top='0' width='100' height='100' fit='fill'/>",
                           "<seq><img region='screen' src='" + red + "' dur='3'/><img region='screen' src='" + green +
                               "' dur='3'/><img region='screen' src='" + blue + "' dur='3'/></seq>"));
    setupAuthoringSearchPath(path);
    StillShow still(kW, kH);
    std::string problem;
    ASSERT_TRUE(still.loadDocument(path, problem)) << problem;

    // Each frame just after its switch, once the one-second fade-in is done.
    const std::vector<StoryboardFrame> frames = storyboardFrames(still.switches());
    ASSERT_EQ(frames.size(), 3u);
    const double times[] = {1.0, 4.0, 7.0};
    const std::string files[] = {"red.png", "green.png", "blue.png"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(frames[i].time, times[i], 1e-3);
        const std::vector<std::string> caption = frameCaption(frames[i]);
        ASSERT_EQ(caption.size(), 2u);
        EXPECT_EQ(caption[0], showTimeText(times[i]));
        EXPECT_EQ(caption[1], "screen: " + files[i]);
    }

    std::string error;
    osg::ref_ptr<osg::Image> sheet = drawStoryboard(still, *renderer_, frames, error);
    ASSERT_TRUE(sheet) << error;
    const Image board = asImage(*sheet);
    board.savePng(dir_.path() + "/board.png");
    // Three thumbnails in a row, left to right in show order, each fully
    // shown; the captions below them have text.
    ASSERT_EQ(board.width, 16 + 3 * (kThumbnailWidth > kW ? kW : kThumbnailWidth) + 3 * 16);
    const Pixel colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const int thumb = kW; // frames narrower than a thumbnail keep their size
    for (int i = 0; i < 3; ++i) {
        const int x = 16 + i * (thumb + 16) + thumb / 2, y = 16 + kH / 2;
        EXPECT_TRUE(Image::near(board.at(x, y), colours[i], 4)) << "frame " << i;
    }
    EXPECT_GT(board.distinctColours(), 10u);
}

// Switches that settle together share a frame; a sheet holds kMaxFrames.
TEST(StoryboardFrames, SameMomentsShareAFrameAndASheetHasItsLimit)
{
    std::vector<StillShow::Switch> switches;
    for (int i = 0; i < 250; ++i) {
        StillShow::Switch s;
        s.settled = 1.0 + i;
        s.region = "a";
        switches.push_back(s);
        s.settled += kSameMoment / 2.0;
        s.region = "b";
        switches.push_back(s);
    }
    const std::vector<StoryboardFrame> frames = storyboardFrames(switches);
    ASSERT_EQ(frames.size(), kMaxFrames);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_DOUBLE_EQ(frames[i].time, 1.0 + static_cast<double>(i));
        ASSERT_EQ(frames[i].items.size(), 2u);
        EXPECT_EQ(frames[i].items[1].region, "b");
    }
    EXPECT_EQ(showTimeText(75.46), "1:15.5");
    EXPECT_EQ(showTimeText(9.0), "9.0 s");
}

TEST_F(StillShowTest, TimeAtOrPastTheEndIsRefused)
{
    const std::string path = dir_.write(
        "end.smil", show(kPicture, "<img region='pic' src='" + kChecker + "' dur='4'/>"));
    setupAuthoringSearchPath(path);
    StillShow still(kW, kH);
    std::string problem;
    ASSERT_TRUE(still.loadDocument(path, problem)) << problem;
    EXPECT_TRUE(still.moveTo(3.9));
    EXPECT_FALSE(still.moveTo(4.0));
    EXPECT_FALSE(still.moveTo(-1.0));
    // After that, earlier moments still come back.
    EXPECT_TRUE(still.moveTo(0.5));
}

} // namespace
