// Model regions in the running player on a virtual display (Mesa llvmpipe):
// the model rendered into a texture through a frame buffer object and shown
// in its region, its timing, the camera path and a part animation, all seen
// in screenshots.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <iostream>

#include "harness.h"

using namespace harness;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string kBars = sourceDir() + "/examples/models/color_bars.osg";

const Pixel kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};
// The model is unlit and the quad is white, so the bars keep their pure
// colours apart from the filtering at their edges.
const int kTolerance = 12;

// A region's rectangle on the screen, top-left origin, x1/y1 exclusive.
struct Rect {
    int x0, y0, x1, y1;
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Rectangle of a region laid out in percent on a W x H display.
Rect layoutRect(int left, int top, int w, int h, int W, int H)
{
    return {left * W / 100, top * H / 100, (left + w) * W / 100, (top + h) * H / 100};
}

long countIn(const Image& img, const Rect& r, Pixel colour)
{
    long n = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            if (Image::near(img.at(x, y), colour, kTolerance))
                ++n;
    return n;
}

// Pixels that are not (nearly) black inside / outside a rectangle.
long litPixels(const Image& img, const Rect& r, bool inside)
{
    long n = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const Pixel p = img.at(x, y);
            if (r.contains(x, y) == inside && (p.r > 8 || p.g > 8 || p.b > 8))
                ++n;
        }
    return n;
}

std::string modelRegion(const std::string& id, int left, int top, int w, int h)
{
    return "<region3D id='" + id + "' left='" + std::to_string(left) + "' top='" + std::to_string(top) + "' width='" +
        std::to_string(w) + "' height='" + std::to_string(h) + "'/>";
}

std::string show(const std::string& regions, const std::string& body)
{
    return "<smil><head><layout><root-layout>" + regions + "</root-layout></layout></head><body>" + body +
        "</body></smil>";
}

class ModelE2E : public ::testing::Test {
protected:
    static constexpr int kW = 800, kH = 600;

    static void SetUpTestSuite()
    {
        display_ = new VirtualDisplay(kW, kH);
        ASSERT_TRUE(display_->start());
        renderer_ = glRenderer(display_->name());
        std::cout << "GL renderer: " << renderer_ << std::endl;
    }
    static void TearDownTestSuite()
    {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(renderer_.empty()) << "no OpenGL on the virtual display"; }

    // Starts the player on a presentation written into the test's directory.
    std::unique_ptr<Process> play(const std::string& document)
    {
        dir_.write("show.smil", document);
        ProcessOptions o;
        o.args = {"--file", "show.smil"};
        o.env["DISPLAY"] = display_->name();
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
        // Software multisampling of the window would slow the frames these
        // timings count (the render targets keep their own samples).
        o.env["OSG_MULTI_SAMPLES"] = "0";
        o.cwd = dir_.path();
        auto p = std::make_unique<Process>(binary("smilplay"), o);
        EXPECT_TRUE(p->started());
        return p;
    }

    // The bars for 30 s in a region "m3d" at left, top, width, height
    // (percent of the screen), with the animation elements `animations`.
    std::unique_ptr<Process> playBars(int left, int top, int width, int height, const std::string& animations = "")
    {
        return play(show(modelRegion("m3d", left, top, width, height),
                         "<seq><model region='m3d' src='" + kBars + "' dur='30'>" + animations + "</model></seq>"));
    }

    // Polls screenshots until `ready` holds for one of them (30 s at most).
    template <typename F> Image shotWhen(F ready)
    {
        Image shot;
        eventually(
            [&] {
                shot = screenshot(display_->name());
                return !shot.empty() && ready(shot);
            },
            Seconds(30));
        return shot;
    }

    // The first screenshot with the bars shown inside `region`, and one taken
    // 3 s after it (for what an animation changed meanwhile).
    void barsAndThreeSecondsLater(const Rect& region, Process& player, Image& first, Image& later)
    {
        first = shotWhen([&](const Image& img) { return barsShown(img, region); });
        ASSERT_TRUE(barsShown(first, region)) << player.err();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        later = screenshot(display_->name());
    }

    // All four bars shown at full strength inside `r`.
    static bool barsShown(const Image& img, const Rect& r, long minimum = 100)
    {
        for (Pixel c : {kRed, kGreen, kBlue, kYellow})
            if (countIn(img, r, c) < minimum)
                return false;
        return true;
    }

    // Screenshots worth looking at when a test fails: saved then beside the
    // build's bin directory as model_e2e_<name>.png.
    void keep(const Image& img, const std::string& name) { shots_.emplace_back(name, img); }
    void TearDown() override
    {
        if (HasFailure())
            for (const auto& [name, img] : shots_)
                img.savePng(std::string(SMIL_BIN_DIR) + "/../model_e2e_" + name + ".png");
    }

    static VirtualDisplay* display_;
    static std::string renderer_;
    TempDir dir_;
    std::vector<std::pair<std::string, Image>> shots_;
};

VirtualDisplay* ModelE2E::display_ = nullptr;
std::string ModelE2E::renderer_;

TEST_F(ModelE2E, ModelColoursFillTheRegionAndNothingOutsideIt)
{
    const Rect region = layoutRect(25, 25, 50, 50, kW, kH);
    auto player = playBars(25, 25, 50, 50);
    const Image shot = shotWhen([&](const Image& img) { return barsShown(img, region, 500); });
    keep(shot, "colours");
    ASSERT_TRUE(barsShown(shot, region, 500)) << "the bars never appeared at full strength\n" << player->err();

    EXPECT_EQ(litPixels(shot, region, false), 0) << "nothing of the model outside the region";

    // Left to right as the camera looks along +Y with +Z up: red, green, blue, yellow.
    auto red = shot.boundsOf(kRed, kTolerance), green = shot.boundsOf(kGreen, kTolerance),
         blue = shot.boundsOf(kBlue, kTolerance), yellow = shot.boundsOf(kYellow, kTolerance);
    ASSERT_TRUE(red && green && blue && yellow);
    EXPECT_LT((*red)[2], (*green)[0]);
    EXPECT_LT((*green)[2], (*blue)[0]);
    EXPECT_LT((*blue)[2], (*yellow)[0]);
    // Bars of equal height at equal depth: the same rows on screen.
    EXPECT_NEAR((*red)[1], (*blue)[1], 2);
    EXPECT_NEAR((*red)[3], (*blue)[3], 2);
    // Between the bars the region is transparent: the black screen shows.
    const int gapX = ((*red)[2] + (*green)[0]) / 2, midY = ((*red)[1] + (*red)[3]) / 2;
    EXPECT_EQ(shot.at(gapX, midY), (Pixel{0, 0, 0}));

    EXPECT_THAT(player->err(), HasSubstr("loading Model:" + kBars));
    EXPECT_TRUE(player->running());
}

TEST_F(ModelE2E, RegionIsTransparentUntilItsFirstSlotStarts)
{
    // "witness" shows the bars from 0 s to 5 s; "late" gets its first item at
    // 5 s. Its alpha animation makes it opaque from time 0, so a model loaded
    // too early would show at once.
    const Rect witness = layoutRect(0, 0, 30, 30, kW, kH), late = layoutRect(50, 50, 40, 40, kW, kH);
    auto player = play(show(modelRegion("witness", 0, 0, 30, 30) + modelRegion("late", 50, 50, 40, 40),
                            "<seq><model region='witness' src='" + kBars +
                                "' dur='5'/>"
                                "<model region='late' src='" +
                                kBars +
                                "' dur='10'>"
                                "<animate attributeName='alpha' from='1' to='1'/></model></seq>"));

    const Image early = shotWhen([&](const Image& img) { return barsShown(img, witness); });
    const auto seenWitness = std::chrono::steady_clock::now();
    keep(early, "late_before");
    ASSERT_TRUE(barsShown(early, witness)) << player->err();
    EXPECT_EQ(litPixels(early, late, true), 0) << "the late region shows something before 5 s";

    const Image later = shotWhen([&](const Image& img) { return barsShown(img, late); });
    const double waited = Seconds(std::chrono::steady_clock::now() - seenWitness).count();
    keep(later, "late_after");
    ASSERT_TRUE(barsShown(later, late)) << player->err();
    // The witness needs at least its fade-in of about 1 s to show, so the late
    // model can appear no sooner than about 4 s after it (where the machine
    // keeps time: a slow first frame shows the witness late).
    if (realTimeChecks()) {
        EXPECT_GT(waited, 3.0);
    }
}

TEST_F(ModelE2E, CameraPathChangesTheView)
{
    // The eye flies from 40 to 15 model units in front of the bars in 10 s.
    const Rect region = layoutRect(10, 10, 80, 80, kW, kH);
    auto player =
        playBars(10, 10, 80, 80, "<animate3DCamera attributeName='eye' from='0,-40,0' to='0,-15,0' dur='10'/>");
    Image first, second;
    ASSERT_NO_FATAL_FAILURE(barsAndThreeSecondsLater(region, *player, first, second));
    keep(first, "camera_1");
    keep(second, "camera_2");

    const long a = countIn(first, region, kRed), b = countIn(second, region, kRed);
    EXPECT_GT(b, a * 13 / 10) << "the bars should look larger as the eye comes closer (" << a << " -> " << b
                              << " red pixels)";
    EXPECT_EQ(litPixels(second, region, false), 0);
}

TEST_F(ModelE2E, PartAnimationMovesTheNamedBar)
{
    // bar_red rises by 6 model units within 2 s and stays there.
    const Rect region = layoutRect(20, 10, 60, 80, kW, kH);
    auto player = playBars(20, 10, 60, 80,
                           "<animate3D select='bar_red' attributeName='position' from='0,0,0' to='0,0,6' dur='2'/>");
    Image first, shot;
    ASSERT_NO_FATAL_FAILURE(barsAndThreeSecondsLater(region, *player, first, shot));
    keep(shot, "part");

    auto red = shot.boundsOf(kRed, kTolerance), green = shot.boundsOf(kGreen, kTolerance);
    ASSERT_TRUE(red && green);
    EXPECT_LT((*red)[1], (*green)[1] - 40) << "the red bar's top is above the green bar's";
    EXPECT_LT((*red)[3], (*green)[3] - 40) << "and so is its foot: it moved, it did not stretch";
    EXPECT_NEAR((*red)[3] - (*red)[1], (*green)[3] - (*green)[1], 4);
    EXPECT_TRUE(region.contains((*red)[0], (*red)[1]));
}

// Seen at a slant the bars' edges cross the pixels: each edge pixel mixes
// the bar's colour with the black behind it (the render is supersampled),
// and no driver refuses the render target, so nothing is said about it.
TEST_F(ModelE2E, EdgesAreSmoothWithoutAWarning)
{
    const Rect region = layoutRect(10, 10, 80, 80, kW, kH);
    auto player = playBars(10, 10, 80, 80, "<animate3DCamera attributeName='eye' from='-14,-18,9' to='-14,-18,9'/>");
    const Image shot = shotWhen([&](const Image& img) { return barsShown(img, region); });
    keep(shot, "edges");
    ASSERT_TRUE(barsShown(shot, region)) << player->err();
    // Pixels between pure red and black: partly covered by the red bar.
    long mixed = 0;
    for (int y = region.y0; y < region.y1; ++y)
        for (int x = region.x0; x < region.x1; ++x) {
            const Pixel p = shot.at(x, y);
            mixed += p.r > 40 && p.r < 215 && p.g < 8 && p.b < 8;
        }
    EXPECT_GT(mixed, 60) << "stair-stepped edges";
    player->terminate();
    const std::string output = player->out() + player->err();
    EXPECT_THAT(output, Not(HasSubstr("FBO"))) << output;
    EXPECT_THAT(output, Not(HasSubstr("failed"))) << output;
}

TEST_F(ModelE2E, UnreadableModelLeavesItsRegionEmpty)
{
    const Rect good = layoutRect(0, 0, 40, 40, kW, kH), bad = layoutRect(50, 50, 40, 40, kW, kH);
    auto player = play(show(modelRegion("good", 0, 0, 40, 40) + modelRegion("bad", 50, 50, 40, 40),
                            "<par><model region='good' src='" + kBars +
                                "' dur='20'/>"
                                "<model region='bad' src='no_such_model.osg' dur='20'/></par>"));
    const Image shot = shotWhen([&](const Image& img) { return barsShown(img, good); });
    ASSERT_TRUE(barsShown(shot, good)) << player->err();
    EXPECT_TRUE(player->waitForError("loading failed!no_such_model.osg", Seconds(10))) << player->err();
    EXPECT_EQ(litPixels(screenshot(display_->name()), bad, true), 0);
    EXPECT_TRUE(player->running()) << "the player goes on";
}

} // namespace
