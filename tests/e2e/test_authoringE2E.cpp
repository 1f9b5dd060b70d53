// The authors' tools as the author runs them: `smilplay --render` draws what
// the player shows on the virtual display at the same show time, pixel for
// pixel (a table of still moments: a picture, a pan-and-zoom, a half-done
// fade, rotated text, a video's picture, a model); it needs neither DISPLAY
// nor an X server; `--storyboard` and `--check` with their output, files and
// exit statuses.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "archiveServerProcess.h"
#include "displayTest.h"
#include "hostileMedia.h"

using namespace harness;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kExamples = sourceDir() + "/examples";

std::string show(const std::string& regions, const std::string& body)
{
    return "<smil><head><layout><root-layout>" + regions + "</root-layout></layout></head><body>" + body +
        "</body></smil>";
}

// Pixels of `a` and `b` that differ by more than `tolerance` in a channel.
long differing(const Image& a, const Image& b, int tolerance)
{
    if (a.width != b.width || a.height != b.height)
        return -1;
    long n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (!Image::near(a.at(x, y), b.at(x, y), tolerance))
                ++n;
    return n;
}

// 1 s of red, then 59 s of blue with a white box, lossless (each picture
// decodes to the same pixels wherever it is taken from).
bool makeTwoPhaseVideo(const std::string& path)
{
    ProcessOptions o;
    o.args = {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=160x120:r=10:d=1", "-f", "lavfi",
              "-i", "color=c=blue:s=160x120:r=10:d=59,drawbox=x=40:y=30:w=40:h=30:color=white:t=fill",
              "-filter_complex", "[0][1]concat=n=2:v=1[v]", "-map", "[v]", "-c:v", "libx264", "-qp", "0", "-pix_fmt",
              "yuv420p", path};
    RunResult r = run("/usr/bin/ffmpeg", o, Seconds(60));
    return r.status && *r.status == 0;
}

// A document whose show stands still from 2 s to 58 s: every animation ends
// within its first second and a half.
struct StillCase {
    const char* name;
    std::string regions;
    std::string body;
    // The player as it runs by default (smooth edges of its own), or with the
    // user's OSG_MULTI_SAMPLES=4, which the render then takes too.
    bool multisampled;
};

const std::string kOpaque = "<animate attributeName='alpha' from='1' to='1'/>";

const StillCase kStillCases[] = {
    {"Picture", "<regionImage id='pic' left='10' top='10' width='80' height='70' fit='meet'/>",
     "<img region='pic' src='" + kExamples + "/images/koli_finland2.jpg' dur='60'/>", false},
    {"PanAndZoom", "<regionImage id='pic' left='10' top='10' width='60' height='60' fit='fill'/>",
     "<img region='pic' src='" + kExamples +
         "/images/checker.jpg' dur='60'><animate attributeName='panZoom' from='0,0,100,100' to='25,20,50,50' "
         "dur='1'/></img>",
     false},
    {"HalfDoneFade", "<regionImage id='pic' left='10' top='10' width='60' height='60' fit='fill'/>",
     "<img region='pic' src='" + kExamples +
         "/images/koli_finland2.jpg' dur='60'><animate attributeName='alpha' from='0' to='0.5' dur='1'/></img>",
     false},
    {"RotatedText",
     "<regionImage id='pic' left='10' top='10' width='40' height='50' fit='meet'/>"
     "<regionText id='caption' left='10' top='70' width='80' height='20' fontSize='28'/>",
     "<par><img region='pic' src='" + kExamples +
         "/images/checker.jpg' dur='60'><animate attributeName='rotation' from='0' to='25' dur='1'/></img>"
         "<text region='caption' dur='60'>Kääntyvä teksti, äöå<animate attributeName='rotation' from='0' to='15' "
         "dur='1'/></text></par>",
     false},
    {"VideoPicture", "<regionImage id='screen' left='20' top='20' width='60' height='60' fit='meet'/>",
     "<img region='screen' src='VIDEO' dur='60'/>", false},
    {"Model", "<region3D id='stage' left='10' top='5' width='80' height='90'/>",
     "<model region='stage' src='" + kExamples +
         "/models/color_bars.osg' dur='60'><animate3D select='bar_red' from='0,0,0' to='0,0,4' dur='1'/></model>",
     true},
};

class RenderMatchesThePlayer : public DisplayTest<640, 480>, public testing::WithParamInterface<StillCase> {
protected:
    TempDir dir_;
};

TEST_P(RenderMatchesThePlayer, AtTheSameShowTime)
{
    const StillCase& c = GetParam();
    std::string body = c.body;
    if (body.find("VIDEO") != std::string::npos) {
        ASSERT_TRUE(makeTwoPhaseVideo(dir_.path() + "/clip.mp4"));
        body.replace(body.find("VIDEO"), 5, dir_.path() + "/clip.mp4");
    }
    const std::string document = dir_.write("still.smil", show(c.regions, body));

    ProcessOptions options = playerOptions({"--file", document}, dir_.path());
    if (c.multisampled)
        options = withMultisampling(options);
    Process player(binary("smilplay"), options);
    ASSERT_TRUE(player.waitForOutput("Starting region flow", Seconds(30))) << player.out() << player.err();
    const auto started = Clock::now();
    // The show's clock runs from that line on; the window opens after it.
    ASSERT_TRUE(waitForWindow(display_->name(), Seconds(30), 320, 240)) << player.out() << player.err();
    // Into the still part of the show, and until two screenshots a moment
    // apart agree and show something (the frame is drawn).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Image shot, again;
    ASSERT_TRUE(eventually(
        [&] {
            shot = screenshot(display_->name());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            again = screenshot(display_->name());
            return !shot.empty() && shot.distinctColours() > 2 && differing(shot, again, 0) == 0;
        },
        Seconds(20)))
        << "the player's screen stayed blank or kept changing";
    const double showTime = std::chrono::duration<double>(Clock::now() - started).count();
    player.terminate();
    ASSERT_LT(showTime, 55.0) << "the screenshot came after the still part of the show";

    // The render at that show time, at the display's size, as the author
    // makes it: without a display.
    ProcessOptions renderOptions;
    renderOptions.args = {"--render", document, "--at", std::to_string(showTime), "--size", "640x480", "--out",
                          dir_.path() + "/render.png"};
    renderOptions.unsetEnv = {"DISPLAY"};
    if (c.multisampled)
        renderOptions.env["OSG_MULTI_SAMPLES"] = "4";
    else
        renderOptions.unsetEnv.push_back("OSG_MULTI_SAMPLES");
    renderOptions.cwd = dir_.path();
    RunResult r = run(binary("smilplay"), renderOptions, Seconds(60));
    ASSERT_TRUE(r.status.has_value() && *r.status == 0) << r.out << r.err;
    const Image render = Image::loadFile(dir_.path() + "/render.png");
    ASSERT_EQ(render.width, 640);
    ASSERT_EQ(render.height, 480);

    // What the player showed. The two contexts draw alike; one step of
    // rounding is allowed.
    const long off = differing(shot, render, 1);
    EXPECT_EQ(off, 0) << c.name << ": " << off << " pixels differ";
    if (off != 0) {
        shot.savePng(testing::TempDir() + "/authoring-" + c.name + "-player.png");
        render.savePng(testing::TempDir() + "/authoring-" + c.name + "-render.png");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderMatchesThePlayer, testing::ValuesIn(kStillCases),
                         [](const testing::TestParamInfo<StillCase>& info) { return info.param.name; });

// The tools without a display: no DISPLAY, no X server anywhere in this test.
class AuthoringCommandLine : public ::testing::Test {
protected:
    RunResult tool(std::vector<std::string> args)
    {
        ProcessOptions o;
        o.args = std::move(args);
        o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        o.cwd = dir_.path();
        return run(binary("smilplay"), o, Seconds(120));
    }
    std::string threeItems()
    {
        const std::string red = dir_.write("red.png", hostile::pictureBytes("png", 32, 32, 255, 0, 0));
        const std::string green = dir_.write("green.png", hostile::pictureBytes("png", 32, 32, 0, 255, 0));
        const std::string blue = dir_.write("blue.png", hostile::pictureBytes("png", 32, 32, 0, 0, 255));
        return dir_.write("three.smil",
                          show("<regionImage id='screen' left='0' top='0' width='100' height='100' fit='fill'/>",
                               "<seq><img region='screen' src='red.png' dur='3'/><img region='screen' src='green.png' "
                               "dur='3'/><img region='screen' src='blue.png' dur='3'/></seq>"));
    }
    TempDir dir_;
};

TEST_F(AuthoringCommandLine, RenderNeedsNoDisplay)
{
    const std::string document = threeItems();
    const struct {
        const char* at;
        Pixel colour;
    } moments[] = {{"1.5", {255, 0, 0}}, {"4.5", {0, 255, 0}}, {"7.5", {0, 0, 255}}};
    for (const auto& m : moments) {
        RunResult r = tool({"--render", document, "--at", m.at, "--size", "320×240", "--out", "moment.png"});
        ASSERT_TRUE(r.status.has_value()) << r.err;
        EXPECT_EQ(*r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("moment.png: 320 x 240, show time"));
        const Image picture = Image::loadFile(dir_.path() + "/moment.png");
        ASSERT_EQ(picture.width, 320);
        ASSERT_EQ(picture.height, 240);
        EXPECT_TRUE(Image::near(picture.at(160, 120), m.colour, 2)) << "at " << m.at << " s";
    }

    // Past the show's end, or a wrong command line.
    RunResult late = tool({"--render", document, "--at", "9", "--out", "late.png"});
    EXPECT_EQ(late.status, 1) << late.err;
    EXPECT_THAT(late.err, HasSubstr("the show lasts 9 s"));
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--render", document, "--out", "x.png"},
          {"--render", document, "--at", "1", "--out", "x.png", "--size", "12x"},
          {"--render", document, "--at", "soon", "--out", "x.png"},
          {"--check", document, "--storyboard", document}}) {
        RunResult r = tool(wrong);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(wrong) << r.err;
        EXPECT_THAT(r.err, HasSubstr("usage: smilplay --render"));
    }
}

TEST_F(AuthoringCommandLine, StoryboardOfThreeItems)
{
    const std::string document = threeItems();
    RunResult r = tool({"--storyboard", document, "--size", "320x240", "--out", "board.png"});
    ASSERT_TRUE(r.status.has_value()) << r.err;
    ASSERT_EQ(*r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("board.png: 3 frames of " + document + " (9.0 s)\n"
                                 "  frame 1 at 1.0 s: screen: red.png\n"
                                 "  frame 2 at 4.0 s: screen: green.png\n"
                                 "  frame 3 at 7.0 s: screen: blue.png\n"));
    const Image board = Image::loadFile(dir_.path() + "/board.png");
    ASSERT_FALSE(board.empty());
    const Pixel colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Image::near(board.at(16 + i * (320 + 16) + 160, 16 + 120), colours[i], 4)) << "frame " << i;

    // A list: one sheet per presentation, named by its index and file.
    const std::string list = dir_.write(
        "list.xml", "<presentationList><presentation src='three.smil'/><presentation src='three.smil'/>"
                    "</presentationList>");
    RunResult l = tool({"--storyboard", list, "--size", "320x240", "--out", "sheets/board.png"});
    EXPECT_NE(l.status, 0) << "the folder for the sheets does not exist";
    ASSERT_EQ(mkdir((dir_.path() + "/sheets").c_str(), 0700), 0);
    l = tool({"--storyboard", list, "--size", "320x240", "--out", "sheets/board.png"});
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_FALSE(Image::loadFile(dir_.path() + "/sheets/board-00-three.png").empty());
    EXPECT_FALSE(Image::loadFile(dir_.path() + "/sheets/board-01-three.png").empty());
}

// The archive's part is asked for as when playing, and the answer cache
// stands in when the archive is gone.
TEST_F(AuthoringCommandLine, RenderAsksTheArchiveOrItsCache)
{
    if (!SMIL_HAVE_ARCHIVE_SERVER)
        GTEST_SKIP() << "this tree is built without the archive server";
    int port = 0;
    std::unique_ptr<Process> server = startArchiveServer({"--db", dir_.path() + "/archive.sqlite"}, port);
    ASSERT_GT(port, 0) << server->out() << server->err();
    ASSERT_EQ(mkdir((dir_.path() + "/cache").c_str(), 0700), 0);
    auto render = [&](const std::string& out) {
        ProcessOptions o;
        o.args = {"--render", sourceDir() + "/archive/sample/show.smil", "--at", "14", "--size", "640x360", "--out",
                  out};
        o.unsetEnv = {"DISPLAY"};
        o.env["SMILPLAY_ARCHIVE"] = "127.0.0.1:" + std::to_string(port);
        o.env["SMILPLAY_ARCHIVE_CACHE"] = dir_.path() + "/cache";
        o.cwd = dir_.path();
        return run(binary("smilplay"), o, Seconds(120));
    };
    RunResult asked = render("asked.png");
    ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
    server.reset();
    RunResult cached = render("cached.png");
    ASSERT_EQ(cached.status, 0) << cached.out << cached.err;
    EXPECT_THAT(cached.err, HasSubstr("warning: Error:")) << "the archive was not asked";

    // At 14 s the show has the picture placed by hand with its note from
    // the archive: the same both times.
    const Image a = Image::loadFile(dir_.path() + "/asked.png");
    const Image c = Image::loadFile(dir_.path() + "/cached.png");
    ASSERT_FALSE(a.empty());
    EXPECT_GT(a.distinctColours(), 8u);
    EXPECT_EQ(differing(a, c, 0), 0);
}

TEST_F(AuthoringCommandLine, CheckPrintsFaultsLikeACompiler)
{
    RunResult clean = tool({"--check", kExamples + "/presentations/list.xml"});
    ASSERT_TRUE(clean.status.has_value()) << clean.err;
    EXPECT_EQ(*clean.status, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out, "");
    EXPECT_THAT(clean.err, HasSubstr("no faults in 5 presentations"));

    const std::string broken = dir_.write("broken.smil", "<smil><head><layout><root-layout>\n"
                                                         "<regionImage id='pic' left='0' top='0' width='50' height='50'/>\n"
                                                         "</root-layout></layout></head><body><seq>\n"
                                                         "  <img region='pic' src='gone.png' dur='5'/>\n"
                                                         "</seq></body></smil>\n");
    RunResult faults = tool({"--check", "broken.smil"});
    EXPECT_EQ(faults.status, 1) << faults.err;
    EXPECT_EQ(faults.out, "broken.smil:4:21: cannot show picture 'gone.png': file not found\n");
    (void)broken;

    RunResult missing = tool({"--check", "nothing.smil"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("cannot read nothing.smil: No such file or directory"));
}

} // namespace
