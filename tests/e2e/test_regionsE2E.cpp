// Regions in the player on a virtual display: pictures cover the rectangles
// their layout gives, the three fits, true colours, fades, depth order, item
// switches and wrapped text, checked on screenshots of a running smilplay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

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

    // Plays `doc` and returns once the show is on screen. The show's clock
    // starts with its first frame on screen, which comes after started_
    // (the show's start was printed) and before seen_ (something of it is
    // seen): its show time lies between the seconds since seen_ and those
    // since started_.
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
        seen_ = Clock::now();
    }

    // Screenshot taken at `seconds` of show time or a little later (from
    // seen_, see play).
    Image shotAt(double seconds, const std::string& name)
    {
        std::this_thread::sleep_until(seen_ + std::chrono::duration_cast<Clock::duration>(Seconds(seconds)));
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
    Clock::time_point started_, seen_;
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

    // 768..1087 x 360..539: green above the middle, blue below.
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

    std::this_thread::sleep_until(seen_ + std::chrono::seconds(2));
    const double before = Seconds(Clock::now() - seen_).count();
    Image mid = screenshot(display_->name());
    const double after = showTime();
    ASSERT_FALSE(mid.empty());
    // White over the black background at opacity a is grey 255 a; the show
    // time of the shot lies between `before` and `after` (see play), give or
    // take the frame on screen (a slow one under the sanitizers).
    const double slack = realTimeChecks() ? 0.25 : 1.5;
    const Pixel p = mid.at(640, 360);
    EXPECT_EQ(p.r, p.g);
    EXPECT_EQ(p.g, p.b);
    EXPECT_GE(p.r, 255 * std::max(0.0, before - slack) / 4) << "shot between " << before << " and " << after;
    EXPECT_LE(p.r, 255 * std::min(4.0, after + slack) / 4) << "shot between " << before << " and " << after;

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
    // The pictures follow each other in order, whenever a slow machine
    // draws them; where the machine keeps time, none comes before its time
    // (started_ is a little after show time 0, so the bound has slack).
    std::vector<std::pair<Pixel, double>> seen; // colour, show time first seen
    const bool inOrder = eventually(
        [&] {
            const Image shot = screenshot(display_->name());
            if (shot.empty())
                return false;
            const Pixel p = shot.at(640, 360);
            const bool picture = p == kRed || p == kGreen || p == kBlue;
            if (picture && (seen.empty() || !(seen.back().first == p)))
                seen.push_back({p, showTime()});
            return p == kBlue;
        },
        Seconds(60));
    std::string order;
    for (const auto& s : seen)
        order += " " + std::to_string(s.first.r) + "," + std::to_string(s.first.g) + "," + std::to_string(s.first.b) +
            "@" + std::to_string(s.second);
    ASSERT_TRUE(inOrder) << "never blue:" << order;
    ASSERT_EQ(seen.size(), 3u) << order;
    EXPECT_EQ(seen[0].first, kRed) << order;
    EXPECT_EQ(seen[1].first, kGreen) << order;
    if (realTimeChecks()) {
        EXPECT_GT(seen[1].second, 3.5) << order;
        EXPECT_GT(seen[2].second, 7.5) << order;
    }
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

// A show begins when it is seen: its first frame shows it at its start, the
// default fade-in at its beginning, however long that frame took to come.
// The frame loop is held after its first frame, so that frame stays on
// screen; an opaque picture beside the fading one shows it was drawn.
TEST_F(RegionsOnScreen, FirstFrameShowsTheFadeInAtItsStart)
{
    picture("white.png", {"-size", "16x16", "xc:#ffffff"});
    dir_.write("doc.smil", doc("<regionImage id='witness' left='0' top='0' width='20' height='20' fit='fill'/>"
                               "<regionImage id='fading' left='40' top='40' width='40' height='40' fit='fill'/>",
                               std::string("<par><img region='witness' src='white.png' dur='30'>") + kOpaque +
                                   "</img><img region='fading' src='white.png' dur='30'/></par>"));
    ProcessOptions o = playerOptions({"--file", "doc.smil"}, dir_.path());
    o.env["SMILPLAY_TEST_STALL"] = "1:6";
    player_ = std::make_unique<Process>(binary("smilplay"), o);
    ASSERT_TRUE(player_->waitForOutput("test stall: frame 1 held", Seconds(60))) << player_->out() << player_->err();
    Image shot;
    ASSERT_TRUE(eventually(
        [&] {
            shot = screenshot(display_->name());
            return !shot.empty() && shot.at(100, 50) == kWhite;
        },
        Seconds(5)))
        << "the first frame never reached the screen";
    if (const char* keep = std::getenv("SMIL_TEST_SHOTS"))
        shot.savePng(std::string(keep) + "/regions-first-frame.png");
    EXPECT_LE(shot.at(640, 360).r, 26) << "the first frame shows the fade-in past 10 %";
    // Then the show runs: the fade-in ends a second after the first frame.
    EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).at(640, 360) == kWhite; }, Seconds(30)));
}

// Many text regions at once: a grid of short texts (each region under its own
// translation) is drawn, and the player keeps taking page commands and acting
// on them. Under the sanitizers fewer regions keep the run short.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kManyTexts = 300;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kManyTexts = 300;
#else
constexpr int kManyTexts = 1000;
#endif
#else
constexpr int kManyTexts = 1000;
#endif

TEST_F(RegionsOnScreen, ThousandTextRegionsAreDrawnAndThePlayerStaysResponsive)
{
    std::string layout, body;
    for (int r = 0; r < kManyTexts; ++r) {
        const std::string id = "t" + std::to_string(r);
        layout += "<regionText id='" + id + "' left='" + std::to_string(r % 40 * 2 + 1) + "' top='" +
            std::to_string(r / 40 % 25 * 4) + "' width='3' height='4' fontSize='14'/>";
        body += "<text region='" + id + "' dur='600'>" + std::to_string(r) + "</text>";
    }
    dir_.write("texts.smil", doc(layout, "<par>" + body + "</par>"));
    picture("green.png", {"-size", "64x64", "xc:#00ff00"});
    dir_.write("green.smil",
               doc("<regionImage id='bg' left='0' top='0' width='100' height='100' fit='fill'/>",
                   "<img region='bg' src='green.png' dur='600'><animate attributeName='alpha' to='1'/></img>"));
    dir_.write("list.xml",
               "<presentationList><presentation src='texts.smil'/><presentation src='green.smil'/>"
               "</presentationList>");

    ProcessOptions o = playerOptions({"--filelist", "list.xml"}, dir_.path());
    const int port = std::stoi(o.env["SMILPLAY_PAGE_LISTEN"].substr(10));
    player_ = std::make_unique<Process>(binary("smilplay"), o);
    ASSERT_TRUE(player_->waitForOutput("Starting region flow: t" + std::to_string(kManyTexts - 1) + "\n", Seconds(120)))
        << player_->err();
    ASSERT_TRUE(waitForTcpPort(port, Seconds(30)));

    // White glyphs in the top row and in the last row of the grid.
    const int lastRowTop = (kManyTexts - 1) / 40 % 25 * 4 * 720 / 100;
    Image shot;
    ASSERT_TRUE(eventually(
        [&] {
            shot = screenshot(display_->name());
            return !shot.empty() && boundsIn(shot, kWhite, 60, 0, 1279)[0] >= 0;
        },
        Seconds(120)))
        << "no text drawn";
    if (const char* keep = std::getenv("SMIL_TEST_SHOTS"))
        shot.savePng(std::string(keep) + "/regions-many-texts.png");
    // Glyphs in the first and the last row of the grid, from the first column
    // (left edge 1 % = 13 pixels) to the row's last text: in the full first
    // row at 79 % = 1011 pixels, in the last row at that of the last region.
    const int lastLeft = ((kManyTexts - 1) % 40 * 2 + 1) * 1280 / 100;
    for (auto [top, right] : {std::pair{0, 1011}, std::pair{lastRowTop, lastLeft}}) {
        int x0 = 1280, x1 = -1;
        for (int y = top; y < top + 29; ++y)
            for (int x = 0; x < 1280; ++x)
                if (Image::near(shot.at(x, y), kWhite, 100)) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x);
                }
        EXPECT_LT(x0, 40) << "row at " << top;
        EXPECT_GT(x1, right) << "row at " << top;
        EXPECT_LT(x1, right + 60) << "row at " << top;
    }

    std::optional<std::string> reply = tcpExchange(port, "page:1", Seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "I got your message");
    EXPECT_TRUE(eventually(
        [&] {
            Image s = screenshot(display_->name());
            return !s.empty() && Image::near(s.at(640, 360), kGreen, 10);
        },
        Seconds(120)))
        << "page 1 never shown";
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

namespace {

// ---------------------------------------------------------------------------
// What the viewer sees: one show per case, one screenshot, checks on pixels.

struct DrawingCase {
    const char* name;
    // Pictures written with ImageMagick: file name, convert's arguments.
    std::vector<std::pair<std::string, std::vector<std::string>>> pictures;
    std::string layout, body;
    double shotAt; // show seconds
    std::function<void(const Image&)> check;
};

// Number of pixels of row y, columns x0..x1, whose red channel lies strictly
// between `low` and `high`: the soft pixels of an edge.
int softPixels(const Image& shot, int y, int x0, int x1, int low = 40, int high = 215)
{
    int n = 0;
    for (int x = x0; x <= x1; ++x)
        n += shot.at(x, y).r > low && shot.at(x, y).r < high;
    return n;
}

// Width / height of the box of the pixels near `colour` in columns x0..x1.
double aspectOf(const Image& shot, Pixel colour, int x0, int x1)
{
    const std::array<int, 4> box = boundsIn(shot, colour, 40, x0, x1);
    if (box[0] < 0)
        return 0.0;
    return double(box[2] - box[0] + 1) / double(box[3] - box[1] + 1);
}

// The lowest row of rows y0..y1 with a pixel of columns x0..x1 whose red
// channel reaches `level`: where the ink of a line of text ends; -1 for none.
int lastInkRow(const Image& shot, int x0, int x1, int y0, int y1, int level = 128)
{
    for (int y = y1; y >= y0; --y)
        for (int x = x0; x <= x1; ++x)
            if (shot.at(x, y).r >= level)
                return y;
    return -1;
}

// DejaVu Sans's ascent at `size` pixels (1901 of 2048 units, rounded).
int ascentOf(int size)
{
    return static_cast<int>(std::floor(size * 1901.0 / 2048.0 + 0.5));
}

// Captions at one top: each box is a caption's columns and its region's top
// edge; the ink of every caption ends at its baseline (give or take the
// overshoot of round letters), the same row for all of them.
struct Caption {
    int x0, x1, top, size;
};
void expectOneBaseline(const Image& shot, const std::vector<Caption>& captions)
{
    std::vector<int> ends;
    for (const Caption& c : captions) {
        const int end = lastInkRow(shot, c.x0, c.x1, c.top, c.top + c.size * 3 / 2);
        ASSERT_GE(end, 0) << "no caption at " << c.x0;
        ends.push_back(end - c.top);
        EXPECT_GE(end - c.top, ascentOf(c.size) - 1) << "caption at " << c.x0 << ", size " << c.size;
        EXPECT_LE(end - c.top, ascentOf(c.size) + 2) << "caption at " << c.x0 << ", size " << c.size;
    }
    for (size_t i = 1; i < ends.size(); ++i)
        EXPECT_NEAR(ends[i], ends[0], 1) << "caption " << i << " of size " << captions[i].size;
}

// Share (percent) of the ink pixels (red above 20) in a box that are full
// white (250 or more), and the brightest red there.
std::pair<double, int> fullInk(const Image& shot, int x0, int x1, int y0, int y1)
{
    long ink = 0, full = 0;
    int brightest = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const int r = shot.at(x, y).r;
            ink += r > 20;
            full += r >= 250;
            brightest = std::max(brightest, r);
        }
    return {ink ? 100.0 * full / ink : 0.0, brightest};
}

// Text at half opacity over blue: along every row that its strokes cover
// fully (its middle is white at 50 % over blue, (128, 128, 255)), the colour
// is that all along (columns of the text's box, less two at each end), also
// where glyphs touch: no seam. Some row must be such a row.
void expectSeamless(const Image& shot, int x0, int x1, int y0, int y1, const char* what)
{
    const Pixel half{128, 128, 255};
    int left = x1, right = x0, top = y1, bottom = y0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (!Image::near(shot.at(x, y), kBlue, 3)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_LT(left, right) << what << ": nothing drawn";
    int fullRows = 0;
    for (int y = top; y <= bottom; ++y) {
        if (!Image::near(shot.at((left + right) / 2, y), half, 3))
            continue;
        ++fullRows;
        for (int x = left + 2; x <= right - 2; ++x)
            if (!Image::near(shot.at(x, y), half, 3)) {
                ADD_FAILURE() << what << ": a seam at " << x << "," << y << ": " << int(shot.at(x, y).r) << ","
                              << int(shot.at(x, y).g) << "," << int(shot.at(x, y).b);
                break;
            }
    }
    EXPECT_GT(fullRows, 0) << what << ": no row at (128, 128, 255)";
}

const std::string kModel = std::string(SMIL_SOURCE_DIR) + "/examples/models/color_bars.osg";

std::string opaque(const std::string& region, const std::string& src, const std::string& extra = "")
{
    return "<img region='" + region + "' src='" + src + "' dur='30'>" + kOpaque + extra + "</img>";
}

const DrawingCase kDrawingCases[] = {
    {"EqualZLaterOnTop",
     {{"red.png", {"-size", "16x16", "xc:#ff0000"}}, {"blue.png", {"-size", "16x16", "xc:#0000ff"}}},
     "<regionImage id='first' left='10' top='10' width='40' height='40' fit='fill'/>"
     "<regionImage id='second' left='30' top='30' width='40' height='40' fit='fill'/>",
     "<par>" + opaque("first", "red.png") + opaque("second", "blue.png") + "</par>",
     1.5,
     [](const Image& shot) {
         EXPECT_EQ(shot.at(200, 100), kRed); // first only
         EXPECT_EQ(shot.at(500, 300), kBlue); // both: the later one on top
         EXPECT_EQ(shot.at(800, 450), kBlue); // second only
     }},
    {"NearlyTransparentRegionsHideNothing",
     {{"red.png", {"-size", "16x16", "xc:#ff0000"}}, {"white.png", {"-size", "16x16", "xc:#ffffff"}}},
     // A faint veil listed before an opaque picture and one listed after it.
     "<regionImage id='veilBelow' left='0' top='0' width='50' height='100' fit='fill'/>"
     "<regionImage id='picture' left='25' top='25' width='50' height='50' fit='fill'/>"
     "<regionImage id='veilAbove' left='50' top='0' width='50' height='100' fit='fill'/>",
     "<par><img region='veilBelow' src='white.png' dur='30'><animate attributeName='alpha' to='0.02'/></img>" +
         opaque("picture", "red.png") +
         "<img region='veilAbove' src='white.png' dur='30'><animate attributeName='alpha' to='0.02'/></img></par>",
     1.5,
     [](const Image& shot) {
         EXPECT_EQ(shot.at(500, 360), kRed) << "the veil below shows the picture above it";
         EXPECT_TRUE(Image::near(shot.at(800, 360), Pixel{255, 5, 5}, 2)) << "2 % white over red";
         EXPECT_TRUE(Image::near(shot.at(100, 360), Pixel{5, 5, 5}, 2)) << "2 % white over black";
     }},
    {"TextAboveAndBelowAPicture",
     {{"blue.png", {"-size", "16x16", "xc:#0000ff"}}},
     // A text listed before the picture lies under it, a caption after it on
     // top; neither cuts holes into the picture.
     "<regionText id='under' left='20' top='20' width='60' height='20' fontSize='80'/>"
     "<regionImage id='picture' left='10' top='10' width='80' height='80' fit='fill'/>"
     "<regionText id='caption' left='20' top='60' width='60' height='20' fontSize='80'/>",
     "<par><text region='under' dur='30'>HIDDEN<animate attributeName='alpha' to='1'/></text>" +
         opaque("picture", "blue.png") +
         "<text region='caption' dur='30'>CAPTION<animate attributeName='alpha' to='1'/></text></par>",
     1.5,
     [](const Image& shot) {
         // Rows 144..287 (under the text listed first): all picture blue.
         long notBlue = 0;
         for (int y = 144; y < 288; ++y)
             for (int x = 256; x < 1024; ++x)
                 notBlue += !(shot.at(x, y) == kBlue);
         EXPECT_EQ(notBlue, 0) << "the text below the picture shows through it";
         // Rows 432..575: the caption's white letters over the blue.
         const std::array<int, 4> caption = boundsIn(shot, kWhite, 30, 256, 1023);
         ASSERT_GE(caption[0], 0) << "no caption on screen";
         EXPECT_GE(caption[1], 430);
         EXPECT_LT(caption[3], 580);
     }},
    {"CrossFadeMixesBothPictures",
     {{"red.png", {"-size", "16x16", "xc:#ff0000"}}, {"green.png", {"-size", "16x16", "xc:#00ff00"}}},
     "<regionImage id='out' left='25' top='25' width='50' height='50' fit='fill'/>"
     "<regionImage id='in' left='25' top='25' width='50' height='50' fit='fill'/>",
     "<par><img region='out' src='red.png' dur='30'><animate attributeName='alpha' from='1' to='0' dur='8'/></img>"
     "<img region='in' src='green.png' dur='30'><animate attributeName='alpha' from='0' to='1' dur='8'/></img></par>",
     4.0,
     [](const Image& shot) {
         // Near half way green at opacity b lies over red at 1 - b over
         // black: green 255 b, red 255 (1 - b)^2 (red 64, green 128 at 4 s;
         // b is read from the shot, which a busy machine takes late).
         const Pixel p = shot.at(640, 360);
         const double b = p.g / 255.0;
         EXPECT_GT(p.g, 40) << "green missing: " << int(p.r) << "," << int(p.g);
         EXPECT_LT(p.g, 215) << "red gone: " << int(p.r) << "," << int(p.g);
         EXPECT_NEAR(p.r, 255.0 * (1.0 - b) * (1.0 - b), 12.0) << "not a mix: " << int(p.r) << "," << int(p.g);
         EXPECT_EQ(p.b, 0);
     }},
    {"PictureEdgesShowOnlyTheirOwnPixels",
     // Green above blue, and red left of blue.
     {{"updown.png", {"-size", "40x10", "xc:#00ff00", "-size", "40x10", "xc:#0000ff", "-append"}},
      {"leftright.png", {"-size", "10x20", "xc:#ff0000", "-size", "10x20", "xc:#0000ff", "+append"}}},
     "<regionImage id='stretched' left='10' top='10' width='30' height='60' fit='fill'/>"
     "<regionImage id='repeated' left='50' top='10' width='40' height='20' fit='fill'/>",
     "<par>" + opaque("stretched", "updown.png") +
         // Twice the picture's width: the window reaches beyond its right edge.
         opaque("repeated", "leftright.png", "<animate attributeName='panZoom' to='0,0,200,100'/>") + "</par>",
     1.5,
     [](const Image& shot) {
         // 128..511 x 72..503: the top row green, the bottom row blue, the
         // side columns too.
         for (int x : {128, 300, 511}) {
             EXPECT_EQ(shot.at(x, 72), kGreen) << "top row at " << x;
             EXPECT_EQ(shot.at(x, 503), kBlue) << "bottom row at " << x;
         }
         EXPECT_EQ(shot.at(128, 100), kGreen);
         EXPECT_EQ(shot.at(511, 480), kBlue);
         // 640..1151 x 72..215: red, blue, red, blue quarters of 128 pixels.
         for (int q = 0; q < 4; ++q)
             EXPECT_EQ(shot.at(640 + 64 + 128 * q, 140), q % 2 ? kBlue : kRed) << "quarter " << q;
     }},
    {"ModelKeepsItsProportionsAndEdges",
     {{"white.png", {"-size", "16x16", "xc:#ffffff"}}},
     // A wide region (512 x 180) and a tall one (192 x 432) over white.
     "<regionImage id='paper' left='0' top='0' width='100' height='100' fit='fill'/>"
     "<region3D id='wide' left='5' top='10' width='40' height='25'/>"
     "<region3D id='tall' left='60' top='10' width='15' height='60'/>",
     "<par>" + opaque("paper", "white.png") + "<model region='wide' src='" + kModel +
         "' dur='30'><animate attributeName='alpha' to='1'/></model><model region='tall' src='" + kModel +
         "' dur='30'><animate attributeName='alpha' to='1'/></model></par>",
     2.5,
     [](const Image& shot) {
         // Each bar's front face is 2 x 8 model units.
         EXPECT_NEAR(aspectOf(shot, kGreen, 64, 575), 0.25, 0.03) << "wide region";
         EXPECT_NEAR(aspectOf(shot, kGreen, 768, 959), 0.25, 0.03) << "tall region";
         // Across the red bar of the wide region, over white: the red
         // channel stays full on the edges (a dark fringe would lower it).
         const std::array<int, 4> red = boundsIn(shot, kRed, 40, 64, 575);
         ASSERT_GE(red[0], 0);
         const int y = (red[1] + red[3]) / 2;
         for (int x = red[0] - 3; x <= red[2] + 3; ++x)
             EXPECT_GE(shot.at(x, y).r, 250) << "fringe at " << x << "," << y;
     }},
    {"PictureAtItsOwnSizeIsPixelExact",
     // A 1-pixel checker of 128 x 144 in a region of 10 % x 20 % at 43 % x
     // 17 %: 550.4 and 122.4 pixels, placed at 550, 122.
     {{"checker.png", {"-size", "128x144", "pattern:gray50"}}},
     "<regionImage id='c' left='43' top='17' width='10' height='20' fit='fill'/>",
     opaque("c", "checker.png"),
     1.5,
     [](const Image& shot) {
         long soft = 0, same = 0;
         for (int y = 122; y < 266; ++y)
             for (int x = 550; x < 678; ++x) {
                 const Pixel p = shot.at(x, y);
                 soft += !(p == kBlack || p == kWhite);
                 if (x > 550)
                     same += p == shot.at(x - 1, y);
             }
         EXPECT_EQ(soft, 0) << "grey pixels: the texels do not land on pixels";
         EXPECT_EQ(same, 0) << "neighbours alike: the checker is shifted or scaled";
         EXPECT_EQ(shot.at(549, 200), kBlack);
         EXPECT_EQ(shot.at(678, 200), kBlack);
     }},
    {"ReducedPictureIsAveragedNotSampled",
     // 1280 x 720: a 1-pixel checker on the left half, four colours on the
     // right, shown in 320 x 180 pixels (25 % x 25 % at 25 %, 25 %): a
     // quarter of its size, decoded at that scale and averaged.
     {{"quarter.jpg",
       {"-size", "640x720", "pattern:gray50", "(", "(", "-size", "320x360", "xc:#ff0000", "xc:#00ff00", "+append",
        ")", "(", "-size", "320x360", "xc:#0000ff", "xc:#ffffff", "+append", ")", "-append", ")", "+append",
        "-quality", "95"}}},
     "<regionImage id='q' left='25' top='25' width='25' height='25' fit='fill'/>",
     opaque("q", "quarter.jpg"),
     1.5,
     [](const Image& shot) {
         // Rows 180..359, columns 320..479: the checker comes out grey; a
         // picture sampled without averaging shows black and white pixels.
         long off = 0;
         for (int y = 184; y < 356; ++y)
             for (int x = 324; x < 476; ++x)
                 off += !Image::near(shot.at(x, y), Pixel{128, 128, 128}, 30);
         EXPECT_EQ(off, 0) << "the checker is not averaged";
         EXPECT_TRUE(Image::near(shot.at(520, 225), kRed, 12));
         EXPECT_TRUE(Image::near(shot.at(600, 225), kGreen, 12));
         EXPECT_TRUE(Image::near(shot.at(520, 315), kBlue, 12));
         EXPECT_TRUE(Image::near(shot.at(600, 315), kWhite, 12));
         EXPECT_EQ(shot.at(318, 270), kBlack);
         EXPECT_EQ(shot.at(641, 270), kBlack);
     }},
    {"LargePictureUploadedInStripsIsWhole",
     // 1280 x 720 at 1:1 (3.5 MB, uploaded in two strips): the top half red,
     // the bottom half blue, a white column on the left edge.
     {{"large.png",
       {"-size", "1280x360", "xc:#ff0000", "-size", "1280x360", "xc:#0000ff", "-append", "-fill", "#ffffff",
        "-draw", "rectangle 0,0 3,719"}},
      {"green.png", {"-size", "16x16", "xc:#00ff00"}}},
     "<regionImage id='l' left='0' top='0' width='100' height='100' fit='fill'/>"
     "<regionImage id='f' left='40' top='60' width='8' height='8' fit='fill'/>",
     // Read ahead while the first item shows, and uploaded then, strip by
     // strip, in the frames that the fade beside it draws.
     std::string("<par><seq><img region='l' src='green.png' dur='1'>") + kOpaque +
         "</img><img region='l' src='large.png' dur='30'>" + kOpaque +
         "</img></seq><img region='f' src='green.png' dur='30'><animate attributeName='alpha' from='0' to='1' "
         "dur='30'/></img></par>",
     2.5,
     [](const Image& shot) {
         for (int x : {4, 640, 1279}) {
             EXPECT_EQ(shot.at(x, 0), kRed) << x;
             EXPECT_EQ(shot.at(x, 359), kRed) << x;
             EXPECT_EQ(shot.at(x, 360), kBlue) << x;
             EXPECT_EQ(shot.at(x, 719), kBlue) << x;
         }
         for (int y : {0, 200, 359, 360, 719})
             EXPECT_EQ(shot.at(3, y), kWhite) << y;
     }},
    {"RotatedRegionHasSmoothEdges",
     {{"white.png", {"-size", "16x16", "xc:#ffffff"}}},
     "<regionImage id='r' left='30' top='20' width='40' height='60' fit='fill'/>",
     opaque("r", "white.png", "<animate attributeName='rotation' to='20'/>"),
     1.5,
     [](const Image& shot) {
         // Along the slanted edges, partly covered pixels are grey (the
         // quad's own antialiased edges, without multisampling); stair steps
         // would leave every pixel black or white.
         int soft = 0;
         for (int y = 100; y < 620; y += 10)
             soft += softPixels(shot, y, 0, 1279, 20, 235);
         EXPECT_GT(soft, 40) << "stair-stepped edges";
     }},
    {"CaptionsAtOneTopShareABaseline",
     {},
     // 12, 24 and 48 pixels: tops at 36, 108 and 216.
     "<regionText id='a12' left='5' top='5' width='14' height='5' fontSize='12'/>"
     "<regionText id='b12' left='20' top='5' width='14' height='5' fontSize='12'/>"
     "<regionText id='c12' left='35' top='5' width='14' height='5' fontSize='12'/>"
     "<regionText id='a24' left='5' top='15' width='19' height='8' fontSize='24'/>"
     "<regionText id='b24' left='25' top='15' width='19' height='8' fontSize='24'/>"
     "<regionText id='c24' left='45' top='15' width='19' height='8' fontSize='24'/>"
     "<regionText id='a48' left='2' top='30' width='27' height='15' fontSize='48'/>"
     "<regionText id='b48' left='30' top='30' width='27' height='15' fontSize='48'/>"
     "<regionText id='c48' left='60' top='30' width='27' height='15' fontSize='48'/>",
     "<par>" + [] {
         std::string items;
         for (const char* size : {"12", "24", "48"})
             for (auto [region, word] : {std::pair{"a", "ocean"}, {"b", "Ocean"}, {"c", "\xc3\x96" "d\xc3\xb6n"}})
                 items += std::string("<text region='") + region + size + "' dur='30'>" + word +
                     "<animate attributeName='alpha' to='1'/></text>";
         return items;
     }() + "</par>",
     1.5,
     [](const Image& shot) {
         expectOneBaseline(shot, {{64, 240, 36, 12}, {256, 432, 36, 12}, {448, 624, 36, 12}});
         expectOneBaseline(shot, {{64, 300, 108, 24}, {320, 556, 108, 24}, {576, 812, 108, 24}});
         expectOneBaseline(shot, {{26, 370, 216, 48}, {384, 729, 216, 48}, {768, 1113, 216, 48}});
     }},
    {"CaptionsOf150PixelsShareABaseline",
     {},
     // Two rows (tops 14 and 360) of two captions; "ocean" in both.
     "<regionText id='a' left='0' top='2' width='45' height='40' fontSize='150'/>"
     "<regionText id='b' left='50' top='2' width='45' height='40' fontSize='150'/>"
     "<regionText id='c' left='0' top='50' width='45' height='40' fontSize='150'/>"
     "<regionText id='d' left='50' top='50' width='45' height='40' fontSize='150'/>",
     "<par><text region='a' dur='30'>ocean<animate attributeName='alpha' to='1'/></text>"
     "<text region='b' dur='30'>\xc3\x96" "d\xc3\xb6n<animate attributeName='alpha' to='1'/></text>"
     "<text region='c' dur='30'>Ocean<animate attributeName='alpha' to='1'/></text>"
     "<text region='d' dur='30'>ocean<animate attributeName='alpha' to='1'/></text></par>",
     1.5,
     [](const Image& shot) {
         expectOneBaseline(shot, {{0, 630, 14, 150}, {640, 1270, 14, 150}, {0, 630, 360, 150}, {640, 1270, 360, 150}});
     }},
    {"SmallTextReachesFullIntensity",
     {},
     // White on black at 12 and 24 pixels (tops 72 and 216).
     "<regionText id='s12' left='10' top='10' width='80' height='10' fontSize='12'/>"
     "<regionText id='s24' left='10' top='30' width='80' height='10' fontSize='24'/>",
     "<par><text region='s12' dur='30'>Hamburgefonts e_e-H ___ Kolin kansallispuisto<animate attributeName='alpha' "
     "to='1'/></text><text region='s24' dur='30'>Hamburgefonts e_e-H ___ Kolin kansallispuisto<animate "
     "attributeName='alpha' to='1'/></text></par>",
     1.5,
     [](const Image& shot) {
         const auto [share12, brightest12] = fullInk(shot, 120, 1160, 70, 72 + 18);
         const auto [share24, brightest24] = fullInk(shot, 120, 1160, 214, 216 + 36);
         EXPECT_GE(brightest12, 250) << "12 px";
         EXPECT_GE(brightest24, 250) << "24 px";
         // Hinted glyphs texel on pixel: their horizontal strokes are whole rows.
         EXPECT_GE(share12, 5.0) << "12 px text is grey";
         EXPECT_GE(share24, 30.0) << "24 px text is grey";
     }},
    {"HalfOpaqueTextShowsNoSeams",
     {{"blue.png", {"-size", "16x16", "xc:#0000ff"}}},
     // Blocks, underscores and box-drawing lines whose glyphs touch, at 50 %
     // over blue (tops 72, 288 and 504).
     "<regionImage id='bg' left='0' top='0' width='100' height='100' fit='fill'/>"
     "<regionText id='blocks' left='10' top='10' width='80' height='20' fontSize='48'/>"
     "<regionText id='lines' left='10' top='40' width='80' height='20' fontSize='48'/>"
     "<regionText id='box' left='10' top='70' width='80' height='20' fontSize='48'/>",
     "<par>" + opaque("bg", "blue.png") +
         "<text region='blocks' dur='30'>\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88<animate "
         "attributeName='alpha' to='0.5'/></text>"
         "<text region='lines' dur='30'>________<animate attributeName='alpha' to='0.5'/></text>"
         "<text region='box' dur='30'>\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80<animate "
         "attributeName='alpha' to='0.5'/></text></par>",
     1.5,
     [](const Image& shot) {
         expectSeamless(shot, 100, 1180, 60, 200, "\xe2\x96\x88\xe2\x96\x88");
         expectSeamless(shot, 100, 1180, 280, 420, "___");
         expectSeamless(shot, 100, 1180, 500, 640, "\xe2\x94\x80\xe2\x94\x80");
     }},
    {"AnyZIsDrawnInItsOrder",
     {{"red.png", {"-size", "16x16", "xc:#ff0000"}},
      {"green.png", {"-size", "16x16", "xc:#00ff00"}},
      {"blue.png", {"-size", "16x16", "xc:#0000ff"}}},
     // The frontmost first in the document, so that only z explains the order.
     "<regionImage id='front' left='40' top='40' width='20' height='20' fit='fill' z='2147483647'/>"
     "<regionImage id='middle' left='25' top='25' width='50' height='50' fit='fill' z='100001'/>"
     "<regionImage id='back' left='0' top='0' width='100' height='100' fit='fill' z='-2147483647'/>",
     "<par>" + opaque("front", "blue.png") + opaque("middle", "green.png") + opaque("back", "red.png") + "</par>",
     1.5,
     [](const Image& shot) {
         EXPECT_EQ(shot.at(100, 100), kRed) << "z = -2147483647";
         EXPECT_EQ(shot.at(400, 250), kGreen) << "z = 100001";
         EXPECT_EQ(shot.at(640, 360), kBlue) << "z = 2147483647";
     }},
    {"TextColourBackingAndShadow",
     {{"white.png", {"-size", "16x16", "xc:#ffffff"}}},
     // Over white: red letters (top 72); letters on a black backing at 50 %
     // with 10 pixels of padding (top 288); blue letters with a black shadow
     // 4 pixels right and down (top 504). All 48 pixels.
     "<regionImage id='paper' left='0' top='0' width='100' height='100' fit='fill'/>"
     "<regionText id='red' left='10' top='10' width='80' height='20' fontSize='48' textColor='#ff0000'/>"
     "<regionText id='backed' left='10' top='40' width='80' height='20' fontSize='48' "
     "textBackgroundColor='black' textBackgroundOpacity='0.5' textBackgroundPadding='10'/>"
     "<regionText id='shadowed' left='10' top='70' width='80' height='20' fontSize='48' textColor='blue' "
     "textShadowColor='black' textShadowOffset='4,4'/>",
     "<par>" + opaque("paper", "white.png") +
         "<text region='red' dur='30'>\xe2\x96\x88\xe2\x96\x88<animate attributeName='alpha' to='1'/></text>"
         "<text region='backed' dur='30'>\xe2\x96\x88\xe2\x96\x88<animate attributeName='alpha' to='1'/></text>"
         "<text region='shadowed' dur='30'>\xe2\x96\x88\xe2\x96\x88<animate attributeName='alpha' "
         "to='1'/></text></par>",
     1.5,
     [](const Image& shot) {
         const std::array<int, 4> red = boundsIn(shot, kRed, 3, 0, 1279);
         ASSERT_GE(red[0], 0) << "no red letters";
         EXPECT_GE(red[1], 72);
         EXPECT_LT(red[3], 72 + 60);
         EXPECT_EQ(shot.at((red[0] + red[2]) / 2, (red[1] + red[3]) / 2), kRed);

         // The backing: from the region's corner (128, 288) to the lines' end
         // plus the padding; its height is the padding, the line (ascent 45,
         // descent 11) and the padding: 76 pixels.
         const Pixel grey{128, 128, 128};
         EXPECT_TRUE(Image::near(shot.at(130, 290), grey, 3)) << "backing's corner";
         EXPECT_TRUE(Image::near(shot.at(130, 288 + 75), grey, 3)) << "backing's last row";
         EXPECT_EQ(shot.at(130, 288 + 77), kWhite) << "below the backing";
         EXPECT_EQ(shot.at(126, 300), kWhite) << "left of the backing";
         // The white letters, inset by the padding, within it.
         int right = -1;
         for (int x = 128; x < 1280; ++x)
             if (Image::near(shot.at(x, 300), grey, 3))
                 right = x;
         ASSERT_GT(right, 128 + 10);
         EXPECT_EQ(shot.at(right + 2, 300), kWhite) << "right of the backing";
         EXPECT_TRUE(Image::near(shot.at(right - 5, 300), grey, 3)) << "the padding right of the letters";

         // The shadow: black right of and below the blue letters, not left or above.
         const std::array<int, 4> blue = boundsIn(shot, kBlue, 3, 0, 1279);
         ASSERT_GE(blue[0], 0) << "no blue letters";
         const int midY = (blue[1] + blue[3]) / 2, midX = (blue[0] + blue[2]) / 2;
         EXPECT_EQ(shot.at(blue[2] + 2, midY), kBlack) << "shadow right";
         EXPECT_EQ(shot.at(midX, blue[3] + 2), kBlack) << "shadow below";
         EXPECT_EQ(shot.at(blue[2] + 6, midY), kWhite) << "shadow 4 pixels wide";
         EXPECT_EQ(shot.at(blue[0] - 2, midY), kWhite) << "no shadow left";
         EXPECT_EQ(shot.at(midX, blue[1] - 2), kWhite) << "no shadow above";
     }},
    {"LargeTextIsAsCrispAsSmallText",
     {},
     "<regionText id='big' left='5' top='5' width='40' height='60' fontSize='500'/>"
     "<regionText id='small' left='60' top='5' width='30' height='20' fontSize='60'/>",
     "<par><text region='big' dur='30'>I<animate attributeName='alpha' to='1'/></text>"
     "<text region='small' dur='30'>I<animate attributeName='alpha' to='1'/></text></par>",
     1.5,
     [](const Image& shot) {
         // The soft pixels across the stem of an "I", in the middle row of
         // its letter: a crisp stem has about one per edge whatever its size.
         auto stemEdge = [&](int x0, int x1) {
             const std::array<int, 4> box = boundsIn(shot, kWhite, 30, x0, x1);
             EXPECT_GE(box[0], 0) << "no text in " << x0 << ".." << x1;
             return box[0] < 0 ? 99 : softPixels(shot, (box[1] + box[3]) / 2, box[0] - 5, box[2] + 5);
         };
         const int big = stemEdge(0, 700), small = stemEdge(701, 1279);
         EXPECT_LE(big, small + 1) << "500-pixel text is softer than 60-pixel text";
         EXPECT_LE(big, 4);
     }},
};

void PrintTo(const DrawingCase& c, std::ostream* os)
{
    *os << c.name;
}

class DrawingOnScreen : public RegionsOnScreen, public testing::WithParamInterface<DrawingCase> {};

TEST_P(DrawingOnScreen, Shows)
{
    const DrawingCase& c = GetParam();
    for (const auto& [name, spec] : c.pictures)
        ASSERT_NO_FATAL_FAILURE(picture(name, spec));
    ASSERT_NO_FATAL_FAILURE(play(doc(c.layout, c.body)));
    Image shot = shotAt(c.shotAt, c.name);
    ASSERT_FALSE(shot.empty());
    c.check(shot);
}

INSTANTIATE_TEST_SUITE_P(Cases, DrawingOnScreen, testing::ValuesIn(kDrawingCases),
                         [](const testing::TestParamInfo<DrawingCase>& info) { return info.param.name; });

} // namespace
