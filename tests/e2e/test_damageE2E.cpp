// Frames that redraw only what changed, on a virtual display: after partial
// redraws the screen equals, pixel for pixel, a whole redraw of the same
// state (SMILPLAY_PARTIAL_REDRAW=0): a region that moves and turns over a
// picture leaves no trail, a lone switch after a still start is drawn, a
// region fading in under a text keeps the text on
// top, and beside a video in a small region the picture stays whole; the
// status page's screenshot is the whole screen.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "displayTest.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 960, kHeight = 540;

// A rectangle of the screen in pixels, top-left origin, inclusive.
struct Box {
    int x0, y0, x1, y1;
    bool contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

class PartialRedraw : public DisplayTest<kWidth, kHeight> {
protected:
    void SetUp() override
    {
        // A picture with detail everywhere, so that a pixel out of place shows.
        make("/usr/bin/convert", {"-seed", "7", "-size", "480x270", "plasma:fractal", "-depth", "8",
                                  dir_.path() + "/back.png"});
        make("/usr/bin/convert", {"-size", "60x40", "xc:#ffd000", "-fill", "#0030ff", "-draw",
                                  "rectangle 0,0 29,19", dir_.path() + "/tile.png"});
    }

    void make(const std::string& program, std::vector<std::string> args)
    {
        ProcessOptions o;
        o.args = std::move(args);
        RunResult r = run(program, o, Seconds(60));
        ASSERT_TRUE(r.status.has_value() && *r.status == 0) << program << ": " << r.err;
    }

    // A 320 x 180 clip of 25 pictures a second that changes in every one.
    void makeVideo(const std::string& name)
    {
        make("/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                                 "-t", "30", "-c:v", "libx264", "-pix_fmt", "yuv420p", dir_.path() + "/" + name});
    }

    static std::string doc(const std::string& layout, const std::string& body)
    {
        return "<smil><head><layout><root-layout>"
               "<regionImage id='back' left='0' top='0' width='100' height='100' fit='fill' z='0'/>" +
            layout + "</root-layout></layout></head><body><par>" +
            "<img region='back' src='back.png' dur='600'><animate attributeName='alpha' to='1'/></img>" + body +
            "</par></body></smil>";
    }

    // smilplay on `document`, redrawing only what changed or always whole,
    // multisampled as it runs by default or not; returns once something is
    // on screen.
    std::unique_ptr<Process> play(const std::string& document, bool partial, ProcessOptions o = {},
                                  bool multisampling = false)
    {
        dir_.write("doc.smil", document);
        ProcessOptions base = playerOptions({"--file", "doc.smil"}, dir_.path());
        if (multisampling)
            base = withMultisampling(base);
        for (const auto& e : o.env)
            base.env[e.first] = e.second;
        base.env["SMILPLAY_PARTIAL_REDRAW"] = partial ? "1" : "0";
        auto player = std::make_unique<Process>(binary("smilplay"), base);
        EXPECT_TRUE(player->waitForOutput("Starting region flow:", Seconds(60))) << player->out() << player->err();
        EXPECT_TRUE(waitForWindow(display_->name(), Seconds(30), kWidth / 2, kHeight / 2)) << player->err();
        EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).distinctColours() > 1; }, Seconds(30)))
            << "nothing drawn";
        if (partial) {
            EXPECT_TRUE(player->waitForOutput("redraw: only what changed", Seconds(30))) << player->out();
        }
        return player;
    }

    // The screen once it has settled: `seconds` after the show is seen, then
    // the first of two screenshots half a second apart that are alike.
    Image settled(double seconds)
    {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        Image last = screenshot(display_->name());
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Image now = screenshot(display_->name());
            if (differing(now, last, Box{-1, -1, -1, -1}) == 0)
                return now;
            last = now;
        }
        ADD_FAILURE() << "the screen did not settle";
        return last;
    }

    // Pixels that differ at all, outside `except`.
    static long differing(const Image& a, const Image& b, const Box& except)
    {
        if (a.width != b.width || a.height != b.height)
            return -1;
        long count = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                if (!except.contains(x, y) && !(a.at(x, y) == b.at(x, y)))
                    ++count;
        return count;
    }

    static void keep(const Image& shot, const std::string& name)
    {
        if (const char* dir = std::getenv("SMIL_TEST_SHOTS"))
            shot.savePng(std::string(dir) + "/damage-" + name + ".png");
    }

    // The settled screen of `document` redrawn whole, then with partial
    // redraws, must be alike pixel for pixel.
    void expectPartialEqualsWhole(const std::string& document, double seconds, const std::string& name,
                                  bool multisampling = false)
    {
        Image whole, partial;
        {
            auto player = play(document, false, {}, multisampling);
            whole = settled(seconds);
            player->terminate();
        }
        {
            auto player = play(document, true, {}, multisampling);
            partial = settled(seconds);
            player->terminate();
        }
        keep(whole, name + "-whole");
        keep(partial, name + "-partial");
        ASSERT_EQ(partial.width, kWidth);
        EXPECT_EQ(differing(partial, whole, Box{-1, -1, -1, -1}), 0) << name;
    }

    TempDir dir_;
};

// The tile moves across and turns over the picture, then stops: where it
// was, the picture is whole again; also multisampled, as the player runs by
// default.
TEST_F(PartialRedraw, MovingRegionLeavesNoTrail)
{
    const std::string document =
        doc("<regionImage id='m' left='5' top='10' width='15' height='20' fit='fill' z='1'/>",
            "<img region='m' src='tile.png' dur='600'><animate attributeName='alpha' to='1'/>"
            "<animate attributeName='position' to='70,60' dur='2.5'/>"
            "<animate attributeName='rotation' to='200' dur='2.5'/></img>");
    expectPartialEqualsWhole(document, 3.0, "moved");
    expectPartialEqualsWhole(document, 3.0, "moved-multisampled", true);
}

// One switch in a small region after a still start: the first change of
// the show is drawn (the regions' first reports count as much as later ones).
TEST_F(PartialRedraw, OneSwitchAfterAStillStart)
{
    expectPartialEqualsWhole(
        doc("<regionImage id='s' left='40' top='40' width='20' height='20' fit='fill' z='1'/>",
            "<seq><img region='s' src='tile.png' dur='2'><animate attributeName='alpha' to='1'/></img>"
            "<img region='s' src='back.png' dur='600'><animate attributeName='alpha' to='1'/></img></seq>"),
        3.0, "switch");
}

// The tile fades in to 0.6 under a text that overlaps it: the text stays
// over it in every partial frame, and the last one leaves the same blend
// as a whole redraw.
TEST_F(PartialRedraw, RegionFadingUnderATextKeepsTheTextOnTop)
{
    expectPartialEqualsWhole(
        doc("<regionImage id='f' left='20' top='20' width='40' height='40' fit='fill' z='1'/>"
            "<regionText id='t' left='10' top='35' width='60' height='15' fontSize='40' z='2'/>",
            "<img region='f' src='tile.png' dur='600'><animate attributeName='alpha' from='0' to='0.6' dur='2'/></img>"
            "<text region='t' dur='600'>Over the fade<animate attributeName='alpha' to='1'/></text>"),
        2.5, "fade");
}

// A video in a ninth of the screen beside the picture, a half transparent
// tile and a text that changes while the video plays: the rest of the
// screen is the whole redraw's, the video keeps changing, and the status
// page's screenshot, read back after partial frames, is the whole screen.
TEST_F(PartialRedraw, VideoInASmallRegionBesideAPicture)
{
    makeVideo("clip.mp4");
    const std::string document =
        doc("<regionImage id='v' left='60' top='60' width='33' height='33' fit='fill' z='1'/>"
            "<regionImage id='h' left='5' top='5' width='30' height='30' fit='fill' z='1'/>"
            "<regionText id='t' left='40' top='10' width='50' height='15' fontSize='40' z='2'/>",
            "<img region='v' src='clip.mp4' dur='600'><animate attributeName='alpha' to='1'/></img>"
            "<img region='h' src='tile.png' dur='600'><animate attributeName='alpha' to='0.5'/></img>"
            "<seq><text region='t' dur='1'>First text<animate attributeName='alpha' to='1'/></text>"
            "<text region='t' dur='600'>Second text<animate attributeName='alpha' to='1'/></text></seq>");
    // The video's region and two pixels round it.
    const Box video{576 - 3, 324 - 3, 576 + 317 + 3, 324 + 178 + 3};

    Image whole;
    {
        auto player = play(document, false);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        whole = screenshot(display_->name());
        player->terminate();
    }
    const int port = freeTcpPort();
    ProcessOptions o;
    o.env["SMILPLAY_STATUS_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    auto player = play(document, true, o);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Image first = screenshot(display_->name());
    // Frames go on: the video's pictures change, the rest stays.
    Image later;
    ASSERT_TRUE(eventually(
        [&] {
            later = screenshot(display_->name());
            return differing(later, first, Box{-1, -1, -1, -1}) > 1000;
        },
        Seconds(30)))
        << "the video does not change on screen";
    keep(whole, "video-whole");
    keep(later, "video-partial");
    EXPECT_EQ(differing(first, whole, video), 0);
    EXPECT_EQ(differing(later, whole, video), 0);
    EXPECT_EQ(differing(later, first, video), 0);

    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(30, 0);
    auto res = c.Get("/screenshot.png");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200);
    TempDir tmp;
    const Image served = Image::loadFile(tmp.write("served.png", res->body));
    keep(served, "video-served");
    ASSERT_EQ(served.width, kWidth);
    ASSERT_EQ(served.height, kHeight);
    EXPECT_EQ(differing(served, whole, video), 0) << "the status page's screenshot is the whole screen";
    player->terminate();
}

} // namespace
