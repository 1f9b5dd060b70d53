// Regions in the player on a virtual display: pictures cover the rectangles
// their layout gives, the three fits, true colours, fades, depth order, item
// switches and wrapped text, checked on screenshots of a running smilplay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <X11/Xlib.h>

#include "displayTest.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace harness {
void PrintTo(const Pixel& p, std::ostream* os)
{
    *os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ")";
}
} // namespace harness

namespace {

const Pixel kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Bounding box (x0, y0, x1, y1) of the pixels near `colour` inside the
// columns x0..x1 of the shot; all -1 when there are none.
std::array<int, 4> boundsIn(const Image& shot, Pixel colour, int tolerance, int x0, int x1)
{
    std::array<int, 4> box{-1, -1, -1, -1};
    for (int y = 0; y < shot.height; ++y)
        for (int x = x0; x <= x1; ++x)
            if (Image::near(shot.at(x, y), colour, tolerance)) {
                if (box[0] < 0 || x < box[0])
                    box[0] = x;
                if (box[1] < 0)
                    box[1] = y;
                box[2] = std::max(box[2], x);
                box[3] = y;
            }
    return box;
}

// Every corner within one pixel of the expected box.
void expectBox(const std::array<int, 4>& box, const std::array<int, 4>& expected, const char* what)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(box[i], expected[i], 1)
            << what << " [" << i << "] of " << box[0] << "," << box[1] << " - " << box[2] << "," << box[3];
}

class RegionsOnScreen : public DisplayTest<1280, 720> {
protected:
    // Writes a picture with ImageMagick: `spec` are convert's arguments
    // before the output name.
    void picture(const std::string& name, const std::vector<std::string>& spec)
    {
        ProcessOptions o;
        o.args = spec;
        o.args.push_back(dir_.path() + "/" + name);
        RunResult r = run("/usr/bin/convert", o, Seconds(30));
        ASSERT_TRUE(r.status.has_value() && *r.status == 0) << "convert " << name << ": " << r.err;
    }

    // Plays `doc` and returns once the show has started; started_ is then
    // (just after) show time 0.
    void play(const std::string& body)
    {
        dir_.write("doc.smil", body);
        ProcessOptions o = playerOptions({"--file", "doc.smil"}, dir_.path());
        player_ = std::make_unique<Process>(binary("smilplay"), o);
        ASSERT_TRUE(player_->waitForOutput("Starting region flow:", Seconds(60))) << player_->out() << player_->err();
        started_ = Clock::now();
        ASSERT_TRUE(waitForWindow(display_->name(), Seconds(30), 640, 360)) << player_->err();
        // The first frames take a while on a busy machine: wait until the
        // show is on screen (anything but the black background).
        ASSERT_TRUE(eventually([&] { return screenshot(display_->name()).distinctColours() > 1; }, Seconds(30)))
            << "nothing drawn";
    }

    // Screenshot taken at about `seconds` of show time.
    Image shotAt(double seconds, const std::string& name)
    {
        std::this_thread::sleep_until(started_ + std::chrono::duration_cast<Clock::duration>(Seconds(seconds)));
        Image shot = screenshot(display_->name());
        if (const char* keep = std::getenv("SMIL_TEST_SHOTS"))
            shot.savePng(std::string(keep) + "/regions-" + name + ".png");
        return shot;
    }
    double showTime() const { return Seconds(Clock::now() - started_).count(); }

    void TearDown() override
    {
        if (player_)
            player_->terminate();
    }

    static std::string doc(const std::string& layout, const std::string& body)
    {
        return "<smil><head><layout><root-layout>" + layout + "</root-layout></layout></head><body>" + body +
            "</body></smil>";
    }

    TempDir dir_;
    std::unique_ptr<Process> player_;
    Clock::time_point started_;
};

// Items fully opaque from their start, without the default fades.
const char* kOpaque = "<animate attributeName='alpha' to='1'/>";

TEST_F(RegionsOnScreen, PictureCoversItsLayoutRectangleInTrueColours)
{
    picture("red.png", {"-size", "64x32", "xc:#ff0000"});
    // Top half green, bottom half blue: the picture is shown upright.
    picture("updown.png", {"-size", "40x20", "xc:#00ff00", "-size", "40x20", "xc:#0000ff", "-append"});
    play(doc("<regionImage id='r' left='10' top='20' width='30' height='40' fit='fill'/>"
             "<regionImage id='u' left='60' top='50' width='25' height='25' fit='fill'/>",
             "<par><img region='r' src='red.png' dur='30'/><img region='u' src='updown.png' dur='30'/></par>"));
    Image shot = shotAt(2.0, "rectangle");
    ASSERT_FALSE(shot.empty());

    // 10 % of 1280 = 128, 30 % = 384 wide; 20 % of 720 = 144, 40 % = 288 high.
    expectBox(boundsIn(shot, kRed, 8, 0, 1279), {128, 144, 511, 431}, "red");
    EXPECT_EQ(shot.at(300, 300), kRed);
    EXPECT_EQ(shot.at(126, 300), kBlack);
    EXPECT_EQ(shot.at(513, 300), kBlack);

    // 768..1087 x 360..539: green above the middle, blue below. (The rows
    // next to the edges blend with the other half: the texture repeats.)
    EXPECT_EQ(shot.at(928, 400), kGreen);
    EXPECT_EQ(shot.at(928, 500), kBlue);
}

TEST_F(RegionsOnScreen, MeetSliceAndFill)
{
    // 200 x 100 (2:1): blue, red and green stripes of 50, 100 and 50 pixels.
    picture("stripes.png",
            {"-size", "50x100", "xc:#0000ff", "-size", "100x100", "xc:#ff0000", "-size", "50x100", "xc:#00ff00",
             "+append"});
    // Three regions of 384 x 288 pixels (4:3) at x = 0, 448 and 896, y = 144.
    play(doc("<regionImage id='meet' left='0' top='20' width='30' height='40' fit='meet'/>"
             "<regionImage id='slice' left='35' top='20' width='30' height='40' fit='slice'/>"
             "<regionImage id='fill' left='70' top='20' width='30' height='40' fit='fill'/>",
             "<par><img region='meet' src='stripes.png' dur='30'/><img region='slice' src='stripes.png' dur='30'/>"
             "<img region='fill' src='stripes.png' dur='30'/></par>"));
    Image shot = shotAt(2.0, "fits");
    ASSERT_FALSE(shot.empty());

    // meet: the whole picture, 384 x 192, centred: y 192..383.
    expectBox(boundsIn(shot, kBlue, 60, 0, 430), {0, 192, 95, 383}, "meet blue");
    expectBox(boundsIn(shot, kRed, 60, 0, 430), {96, 192, 287, 383}, "meet red");
    expectBox(boundsIn(shot, kGreen, 60, 0, 430), {288, 192, 383, 383}, "meet green");
    // slice: the full height, the middle two thirds of the width.
    expectBox(boundsIn(shot, kBlue, 60, 440, 860), {448, 144, 495, 431}, "slice blue");
    expectBox(boundsIn(shot, kRed, 60, 440, 860), {496, 144, 783, 431}, "slice red");
    expectBox(boundsIn(shot, kGreen, 60, 440, 860), {784, 144, 831, 431}, "slice green");
    // fill: stretched over the region.
    expectBox(boundsIn(shot, kBlue, 60, 880, 1279), {896, 144, 991, 431}, "fill blue");
    expectBox(boundsIn(shot, kRed, 60, 880, 1279), {992, 144, 1183, 431}, "fill red");
    expectBox(boundsIn(shot, kGreen, 60, 880, 1279), {1184, 144, 1279, 431}, "fill green");
}

TEST_F(RegionsOnScreen, MidFadeIsHalfTransparent)
{
    picture("white.png", {"-size", "32x32", "xc:#ffffff"});
    play(
        doc("<regionImage id='w' left='25' top='25' width='50' height='50'/>",
            "<img region='w' src='white.png' dur='30'><animate attributeName='alpha' from='0' to='1' dur='4'/></img>"));

    const double before = showTime();
    Image mid = shotAt(2.0, "midfade");
    const double after = showTime();
    ASSERT_FALSE(mid.empty());
    // White over the black background at opacity a is grey 255 a; the show
    // time of the shot lies between `before` and `after`.
    const Pixel p = mid.at(640, 360);
    EXPECT_EQ(p.r, p.g);
    EXPECT_EQ(p.g, p.b);
    EXPECT_GE(p.r, 255 * (2.0 - 0.25) / 4) << "shot between " << before << " and " << after;
    EXPECT_LE(p.r, 255 * (std::max(after, 2.0) + 0.25) / 4) << "shot between " << before << " and " << after;

    Image full = shotAt(5.0, "fadedin");
    EXPECT_EQ(full.at(640, 360), kWhite);
}

TEST_F(RegionsOnScreen, HigherZDrawsOverLowerZ)
{
    picture("blue.png", {"-size", "16x16", "xc:#0000ff"});
    picture("red.png", {"-size", "16x16", "xc:#ff0000"});
    // The higher one comes first in the document, so that document order
    // does not explain the result.
    play(doc("<regionImage id='high' left='10' top='10' width='40' height='40' z='5'/>"
             "<regionImage id='low' left='30' top='30' width='40' height='40' z='1'/>",
             std::string("<par><img region='high' src='blue.png' dur='30'>") + kOpaque +
                 "</img><img region='low' src='red.png' dur='30'>" + kOpaque + "</img></par>"));
    Image shot = shotAt(1.5, "zorder");
    ASSERT_FALSE(shot.empty());
    EXPECT_EQ(shot.at(200, 100), kBlue); // high only
    EXPECT_EQ(shot.at(500, 300), kBlue); // both: x 384..639, y 216..359
    EXPECT_EQ(shot.at(800, 450), kRed); // low only
}

TEST_F(RegionsOnScreen, PicturesSwitchAtItemEnds)
{
    picture("red.png", {"-size", "16x16", "xc:#ff0000"});
    picture("green.png", {"-size", "16x16", "xc:#00ff00"});
    picture("blue.png", {"-size", "16x16", "xc:#0000ff"});
    play(doc("<regionImage id='r' left='25' top='25' width='50' height='50' fit='fill'/>",
             std::string("<seq><img region='r' src='red.png' dur='4'>") + kOpaque +
                 "</img><img region='r' src='green.png' dur='4'>" + kOpaque +
                 "</img><img region='r' src='blue.png' dur='30'>" + kOpaque + "</img></seq>"));
    ASSERT_LT(showTime(), 3.0) << "the player took too long to draw its first frame";
    EXPECT_EQ(shotAt(2.0, "switch-1").at(640, 360), kRed);
    EXPECT_EQ(shotAt(6.0, "switch-2").at(640, 360), kGreen);
    EXPECT_EQ(shotAt(10.0, "switch-3").at(640, 360), kBlue);
    const std::string err = player_->err();
    EXPECT_LT(err.find("loading image:red.png"), err.find("loading image:green.png"));
    EXPECT_LT(err.find("loading image:green.png"), err.find("loading image:blue.png"));
}

TEST_F(RegionsOnScreen, TextWrapsAtTheRegionWidth)
{
    // 20 % of 1280 = 256 pixels wide from x = 128; top edge at 72.
    play(doc("<regionText id='t' left='10' top='10' width='20' height='10' fontSize='30'/>",
             "<text region='t' dur='30'>Kolin vaarat ja Pielisen selka ovat kansallismaisema "
             "jonka taiteilijat tekivat tunnetuksi</text>"));
    Image shot = shotAt(2.0, "text");
    ASSERT_FALSE(shot.empty());
    const std::array<int, 4> box = boundsIn(shot, kWhite, 120, 0, 1279);
    ASSERT_GE(box[0], 0) << "no text on screen";
    EXPECT_GE(box[0], 126);
    EXPECT_LE(box[2], 128 + 256 + 1);
    EXPECT_GE(box[1], 70);
    EXPECT_LT(box[1], 72 + 30);
    // Four lines or more, running below the region's 72 pixels of height.
    EXPECT_GT(box[3] - box[1], 3 * 30);
}

TEST_F(RegionsOnScreen, StillScreenIsRedrawnAfterBeingCoveredAndExposed)
{
    picture("red.png", {"-size", "16x16", "xc:#ff0000"});
    play(doc("<regionImage id='r' left='25' top='25' width='50' height='50' fit='fill'/>",
             std::string("<img region='r' src='red.png' dur='60'>") + kOpaque + "</img>"));
    ASSERT_TRUE(eventually([&] { return screenshot(display_->name()).at(640, 360) == kRed; }, Seconds(30)));

    // Another window over the whole screen, then gone again: the player,
    // which draws nothing while its picture stands still, must repaint.
    Display* x = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(x, nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(x, DefaultScreen(x));
    Window cover = XCreateWindow(x, DefaultRootWindow(x), 0, 0, 1280, 720, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(x, cover);
    XSync(x, False);
    EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).at(640, 360) == kBlack; }, Seconds(10)))
        << "the cover never showed";
    XDestroyWindow(x, cover);
    XSync(x, False);
    XCloseDisplay(x);
    EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).at(640, 360) == kRed; }, Seconds(10)))
        << "not repainted after the cover went";
    Image shot = screenshot(display_->name());
    EXPECT_EQ(shot.at(100, 100), kBlack) << "outside the region";
    EXPECT_TRUE(player_->running());
}

} // namespace
