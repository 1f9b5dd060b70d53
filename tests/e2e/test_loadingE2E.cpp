// Loads that never hold the frame loop, on a virtual display: an archive that
// answers only after 8 s (our archive server behind a slow proxy on
// loopback) while the screen keeps changing and a page command acts at once;
// a stop signal during such a query; and a page read ahead, which is on
// screen in the next frame or the one after (counted in the swap log).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "archiveServerProcess.h"
#include "colourPages.h"
#include "displayTest.h"
#include "pageCommand.h"
#include "slowProxy.h"

using namespace harness;
using testing::HasSubstr;

namespace {

const std::string kReply = "I got your message";

// The archive show: the Koli record of the sample archive.
const char* const kArchiveShow = R"(<smil>
  <head><layout><root-layout>
    <regionImage id="images" left="0" top="0" width="50" height="60" fit="fill"/>
    <regionText id="ORV_imageNote" left="0" top="62" width="100" height="18" fontSize="40"/>
    <regionText id="ORV_recordName" left="0" top="82" width="100" height="18" fontSize="40"/>
  </root-layout></layout></head>
  <body><query imageDur="5" src="&lt;search&gt;&lt;CRM_Entity id='koli'/&gt;&lt;/search&gt;"/></body>
</smil>)";

class LoadingE2E : public DisplayTest<640, 480> {
protected:
    void SetUp() override
    {
        if (!SMIL_HAVE_ARCHIVE_SERVER)
            GTEST_SKIP() << "this tree is built without the archive server";
        ASSERT_TRUE(writeColourPages(dir_));
        dir_.write("tmp/.keep", "");
        dir_.write("archive.smil", kArchiveShow);
        // Page 0 changes every 0.4 s: the pictures of pages a and b by turns.
        std::string items;
        for (int i = 0; i < 200; ++i)
            items += std::string("<img region='bg' src='") + (i % 2 ? "b" : "a") + ".png' dur='0.4'/>";
        dir_.write("moving.smil",
                   "<smil><head><layout><root-layout>"
                   "<regionImage id='bg' left='0' top='0' width='50' height='50'/>"
                   "<regionText id='label' left='0' top='60' width='80' height='30' fontSize='40'/>"
                   "</root-layout></layout></head><body><par><seq>" +
                       items + "</seq><text region='label' dur='80'>moving</text></par></body></smil>");
        dir_.write("list.xml",
                   "<presentationList><presentation src='moving.smil'/>"
                   "<presentation src='archive.smil'/><presentation src='c.smil'/>"
                   "<presentation src='a.smil'/></presentationList>");
        int port = 0;
        server_ = startArchiveServer({"--db", dir_.path() + "/archive.sqlite"}, port);
        ASSERT_GT(port, 0);
        archivePort_ = port;
        pagePort_ = freeTcpPort();
    }
    ProcessOptions options(int archivePort)
    {
        ProcessOptions o = playerOptions({"--filelist", "list.xml"}, dir_.path());
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(pagePort_);
        o.env["SMILPLAY_ARCHIVE"] = "127.0.0.1:" + std::to_string(archivePort);
        o.env["SMILPLAY_THUMBNAILS"] = sourceDir() + "/archive/sample/thumbnails";
        o.unsetEnv = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
        return o;
    }
    std::string command(const std::string& text) { return pageCommand(pagePort_, text, Seconds(10)); }

    TempDir dir_;
    std::unique_ptr<Process> server_;
    int archivePort_ = 0;
    int pagePort_ = 0;
};

// During an 8-second query the screen keeps changing, and a command for
// another page shows it long before the answer; the load given up writes
// nothing, and the player stays on the page asked for last.
TEST_F(LoadingE2E, SlowArchiveNeitherFreezesTheScreenNorHoldsAPageCommand)
{
    SlowProxy proxy(archivePort_, std::chrono::seconds(8));
    ASSERT_GT(proxy.port(), 0);
    Process p(binary("smilplay"), options(proxy.port()));
    ASSERT_TRUE(p.waitForOutput("Starting region flow: label\n", Seconds(30))) << p.out();
    ASSERT_TRUE(waitForTcpPort(pagePort_, Seconds(10)));

    ASSERT_EQ(command("page:1\n"), kReply);
    ASSERT_TRUE(eventually([&] { return proxy.connections() >= 1; }, Seconds(20))) << p.out();
    // Both pictures of page 0 come by while the query waits.
    bool sawA = false, sawB = false;
    ASSERT_TRUE(eventually(
        [&] {
            const Image shot = screenshot(display_->name());
            sawA = sawA || showsColourPage(shot, 0);
            sawB = sawB || showsColourPage(shot, 1);
            return sawA && sawB;
        },
        Seconds(6)));
    EXPECT_EQ(proxy.answered(), 0) << "the screen was watched too slowly to tell";

    ASSERT_EQ(command("page:2\n"), kReply);
    Image shot;
    EXPECT_TRUE(eventually(
        [&] {
            shot = screenshot(display_->name());
            return showsColourPage(shot, 2);
        },
        Seconds(6)));
    if (const char* keep = std::getenv("SMIL_KEEP_SCREENSHOT")) // for looking at it by hand
        shot.savePng(keep);
    EXPECT_EQ(proxy.answered(), 0) << "page 2 came only after the archive's answer";

    // The answer comes, and is thrown away: page 2 stays, and nothing of the
    // archive show was written.
    ASSERT_TRUE(eventually([&] { return proxy.answered() >= 1; }, Seconds(30)));
    ASSERT_EQ(command("page:3\n"), kReply);
    ASSERT_TRUE(eventually([&] { return showsColourPage(screenshot(display_->name()), 0); }, Seconds(10)));
    const std::string out = p.out();
    EXPECT_EQ(out.find("Loading presentation: archive.smil"), std::string::npos) << out;
    EXPECT_EQ(out.find("sending query"), std::string::npos) << out;
    EXPECT_THAT(out,
                HasSubstr("************* CHANGING  presentation!************** 2\nStopping region flow: bg\n"
                          "Stopping region flow: label\nLoading presentation: c.smil\n"));
    p.terminate();
    EXPECT_EQ(p.wait(Seconds(30)), 0);
}

// SIGTERM while a query waits for an archive that would answer only after a
// minute: the player ends at once with status 0 and its play log complete.
TEST_F(LoadingE2E, StopSignalDuringASlowQueryEndsThePlayerWithItsPlayLog)
{
    SlowProxy proxy(archivePort_, std::chrono::seconds(60));
    ProcessOptions o = options(proxy.port());
    const std::string log = dir_.path() + "/play.log";
    o.env["SMILPLAY_PLAYLOG"] = log;
    dir_.write("list.xml",
               "<presentationList><presentation src='a.smil'/><presentation src='archive.smil'/>"
               "</presentationList>");
    Process p(binary("smilplay"), o);
    ASSERT_TRUE(p.waitForOutput("Starting region flow: label\n", Seconds(30))) << p.out();
    ASSERT_TRUE(waitForTcpPort(pagePort_, Seconds(10)));
    ASSERT_TRUE(eventually([&] { return showsColourPage(screenshot(display_->name()), 0); }, Seconds(20)));
    ASSERT_EQ(command("page:1\n"), kReply);
    ASSERT_TRUE(eventually([&] { return proxy.connections() >= 1; }, Seconds(20))) << p.out();
    p.terminate();
    const auto status = p.wait(Seconds(30));
    ASSERT_TRUE(status.has_value()) << "the query held the stop: " << p.out();
    EXPECT_EQ(*status, 0) << p.out();
    EXPECT_EQ(proxy.answered(), 0);
    std::ifstream in(log);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(all, HasSubstr("\"source\":\"presentation a\""));
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
}

// The swap log's presentation numbers, in order.
std::vector<int> swappedShows(const std::string& path)
{
    std::ifstream in(path);
    std::vector<int> shows;
    long long micros = 0;
    int show = 0;
    double seconds = 0.0;
    while (in >> micros >> show >> seconds)
        shows.push_back(show);
    return shows;
}

// A page of four 1920 x 1080 pictures, read ahead while a fading picture
// draws every frame: after the command, the fading page gets at most two
// frames more before the new page is swapped in.
TEST_F(LoadingE2E, PageReadAheadShowsInTheNextFrameOrTheOneAfter)
{
    const Pixel colours[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 40}};
    std::string regions, items;
    for (int i = 0; i < 4; ++i) {
        Image picture;
        picture.width = 1920;
        picture.height = 1080;
        picture.rgb.reserve(1920 * 1080 * 3);
        for (int k = 0; k < 1920 * 1080; ++k)
            picture.rgb.insert(picture.rgb.end(),
                               {colours[i].r, static_cast<unsigned char>(colours[i].g + k % 7), colours[i].b});
        ASSERT_TRUE(picture.savePng(dir_.path() + "/q" + std::to_string(i) + ".png"));
        const std::string id = "q" + std::to_string(i);
        regions += "<regionImage id='" + id + "' left='" + std::to_string(i % 2 * 50) + "' top='" +
            std::to_string(i / 2 * 50) + "' width='50' height='50' fit='fill'/>";
        items += "<img region='" + id + "' src='" + id + ".png' dur='600'/>";
    }
    dir_.write("four.smil",
               "<smil><head><layout><root-layout>" + regions + "</root-layout></layout></head><body><par>" + items +
                   "</par></body></smil>");
    dir_.write("fading.smil",
               "<smil><head><layout><root-layout><regionImage id='bg' left='0' top='0' width='100' "
               "height='100' fit='fill'/></root-layout></layout></head><body><img region='bg' "
               "src='a.png' dur='600'><animate attributeName='alpha' from='0.2' to='1' dur='600'/>"
               "</img></body></smil>");
    dir_.write("list.xml",
               "<presentationList><presentation src='fading.smil'/><presentation src='four.smil'/>"
               "</presentationList>");
    ProcessOptions o = options(archivePort_);
    const std::string log = dir_.path() + "/swaps.log";
    o.env["SMILPLAY_TEST_SWAP_LOG"] = log;
    Process p(binary("smilplay"), o);
    ASSERT_TRUE(p.waitForOutput("Starting region flow: bg\n", Seconds(30))) << p.out();
    ASSERT_TRUE(waitForTcpPort(pagePort_, Seconds(10)));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A few seconds' worth of frames of the fading page: the other page
        // has long been read ahead.
        const size_t before = swappedShows(log).size();
        ASSERT_TRUE(eventually([&] { return swappedShows(log).size() >= before + 180; }, Seconds(60)));
        const size_t sent = swappedShows(log).size();
        ASSERT_EQ(command("page:1\n"), kReply);
        std::vector<int> shows;
        ASSERT_TRUE(eventually(
            [&] {
                shows = swappedShows(log);
                return std::find(shows.begin() + sent, shows.end(), 1) != shows.end();
            },
            Seconds(30)));
        const auto first = std::find(shows.begin() + sent, shows.end(), 1);
        EXPECT_LE(first - (shows.begin() + sent), 2) << "frames of the old page after the command";
        ASSERT_EQ(command("page:0\n"), kReply);
        ASSERT_TRUE(eventually(
            [&] {
                const std::vector<int> now = swappedShows(log);
                return !now.empty() && now.back() == 0;
            },
            Seconds(30)));
    }
    p.terminate();
    EXPECT_EQ(p.wait(Seconds(30)), 0);
}

} // namespace
