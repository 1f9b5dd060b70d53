// The player's status page against a running player: the status document,
// the screenshot compared with the screen, a page set over HTTP, the
// refusals (unknown paths and methods, a big body, a silent client), a swarm
// of silent and trickling clients, and a stop beside a slow one.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>

#include "control/statusPage.h"
#include "displayTest.h"
#include "slowClients.h"

using namespace harness;
using testing::HasSubstr;

namespace {

std::string textShow(const std::string& label, const std::string& extra = "")
{
    return "<smil><head><layout><root-layout>"
           "<regionText id='label' left='10' top='10' width='80' height='30' fontSize='48'/>"
           "<regionImage id='pic' left='10' top='50' width='40' height='40'/>"
           "</root-layout></layout></head><body><par>"
           "<text region='label' dur='600'>" +
        label + "</text>" + extra + "</par></body></smil>";
}

// A number field of the status document; NaN when it is not there.
double numberField(const std::string& json, const std::string& name)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + name + "\":(-?[0-9.]+)")))
        return std::nan("");
    return std::stod(m[1]);
}

class StatusPage : public DisplayTest<640, 360> {
protected:
    static void SetUpTestSuite()
    {
        DisplayTest::SetUpTestSuite();
        dir_ = new TempDir;
        // a.smil also names a region that does not exist and a picture that
        // is not there: two problems for the list.
        dir_->write("a.smil",
                    textShow("page A",
                             "<text region='nowhere' dur='5'>x</text>"
                             "<img region='pic' src='missing.png' dur='600'/>"));
        dir_->write(
            "b.smil",
            textShow("page B", "<img region='pic' src='" + sourceDir() + "/examples/images/checker.jpg' dur='600'/>"));
        dir_->write("list.xml",
                    "<presentationList><presentation src='a.smil'/>"
                    "<presentation src='b.smil'/></presentationList>");
        port_ = freeTcpPort();
        ProcessOptions o = playerOptions({"--filelist", "list.xml"}, dir_->path());
        o.env["SMILPLAY_STATUS_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
        player_ = new Process(binary("smilplay"), o);
        ASSERT_TRUE(
            player_->waitForOutput("status page on http://127.0.0.1:" + std::to_string(port_) + "/status", Seconds(60)))
            << player_->out() << player_->err();
    }
    static void TearDownTestSuite()
    {
        delete player_;
        player_ = nullptr;
        delete dir_;
        dir_ = nullptr;
        DisplayTest::TearDownTestSuite();
    }

    static httplib::Client client()
    {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(10, 0);
        c.set_read_timeout(20, 0);
        return c;
    }
    static std::string status()
    {
        httplib::Client c = client();
        auto res = c.Get("/status");
        return res && res->status == 200 ? res->body : std::string();
    }

    static inline TempDir* dir_ = nullptr;
    static inline Process* player_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(StatusPage, StatusTellsWhatIsShown)
{
    // Past the text's fade-in.
    ASSERT_TRUE(eventually([] { return numberField(status(), "showTime") > 1.5; }, Seconds(30)));
    httplib::Client c = client();
    auto res = c.Get("/status");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const std::string& json = res->body;
    EXPECT_THAT(json, HasSubstr("\"page\":0,\"shown\":0,\"presentations\":2,\"presentation\":\"a.smil\""));
    EXPECT_THAT(json, HasSubstr("\"showDuration\":600.000"));
    EXPECT_GT(numberField(json, "framesPerSecond"), 0.0);
    EXPECT_GE(numberField(json, "uptime"), numberField(json, "showTime"));
    EXPECT_THAT(json, HasSubstr("\"archiveLastAnswer\":null"));
    // The problems: an output line and a scene graph warning.
    EXPECT_THAT(json, HasSubstr("\"region nowhere parse failed!\""));
    EXPECT_THAT(json, HasSubstr("failed to load image:missing.png"));
}

TEST_F(StatusPage, ScreenshotIsTheScreen)
{
    ASSERT_TRUE(eventually([] { return numberField(status(), "showTime") > 1.5; }, Seconds(30)));
    httplib::Client c = client();
    auto res = c.Get("/screenshot.png");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    TempDir tmp;
    Image served = Image::loadFile(tmp.write("served.png", res->body));
    Image screen = screenshot(display_->name());
    ASSERT_EQ(served.width, screen.width);
    ASSERT_EQ(served.height, screen.height);
    long differing = 0;
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x)
            if (!Image::near(served.at(x, y), screen.at(x, y), 2))
                ++differing;
    EXPECT_EQ(differing, 0);
    // The text is in it (not a blank frame).
    EXPECT_GT(served.count(Pixel{255, 255, 255}, 10), 200);

    // Asked again at once: the same frame, not another readback.
    auto again = c.Get("/screenshot.png");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(StatusPage, PostSetsThePage)
{
    httplib::Client c = client();
    auto res = c.Post("/page/1", "", "text/plain");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"page\":1}\n");
    EXPECT_TRUE(player_->waitForOutput("************* CHANGING  presentation!************** 1", Seconds(30)));
    EXPECT_TRUE(eventually([] { return status().find("\"page\":1,\"shown\":1,") != std::string::npos; }, Seconds(30)))
        << status();

    auto none = c.Post("/page/7", "", "text/plain");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    EXPECT_TRUE(player_->waitForOutput("No such presentation!  7", Seconds(30)));

    auto back = c.Post("/page/0", "", "text/plain");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
    EXPECT_TRUE(eventually([] { return status().find("\"page\":0,\"shown\":0,") != std::string::npos; }, Seconds(30)));
}

TEST_F(StatusPage, RefusesEverythingElse)
{
    httplib::Client c = client();
    const struct {
        const char* method;
        const char* path;
    } notFound[] = {
        {"GET", "/"},
        {"GET", "/status/x"},
        {"GET", "/page/1"},
        {"POST", "/status"},
        {"POST", "/page/x"},
        {"POST", "/page/-1"},
        {"PUT", "/status"},
        {"DELETE", "/page/1"},
        {"HEAD", "/status"},
        {"OPTIONS", "/status"},
        {"GET", "/screenshot.png.bak"},
    };
    for (const auto& r : notFound) {
        httplib::Request req;
        req.method = r.method;
        req.path = r.path;
        auto res = c.send(req);
        ASSERT_TRUE(res) << r.method << " " << r.path << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 404) << r.method << " " << r.path;
    }

    // A body over 1 KB is refused and does not set the page.
    auto big = c.Post("/page/1", std::string(1025, 'x'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    auto small = c.Post("/page/0", std::string(1024, 'x'), "text/plain");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    EXPECT_THAT(status(), HasSubstr("\"page\":0,"));
}

TEST_F(StatusPage, SilentClientIsDroppedAndOthersAreServed)
{
    TcpConnection silent(port_);
    ASSERT_TRUE(silent.connected());
    EXPECT_FALSE(status().empty());
    EXPECT_TRUE(silent.closedByPeer(Seconds(20)));
}

// More clients that connect and say nothing than the player has descriptors
// (1,050 against 1,024), and four that trickle their request: the page holds
// a few of them at a time (a new connection takes the place of the oldest
// incomplete one), answers at once beside them, and the player keeps its
// descriptors for its shows.
TEST_F(StatusPage, AnsweredBesideASwarmOfSilentAndTricklingClients)
{
    if (!raiseDescriptorLimit(1050 + 4 + 512))
        GTEST_SKIP() << "cannot have enough descriptors (RLIMIT_NOFILE)";
    ASSERT_FALSE(status().empty());
    const int baseline = settledFdCount(player_->pid());
    const int bound = baseline + static_cast<int>(StatusServer::kMaxConnections) + 1;
    int most = 0;
    {
        SlowClients slow(port_, 1050, 4, "/page/1");
        most = std::max(most, openFdCount(player_->pid()));
        for (int k = 0; k < 3; ++k) {
            const auto begin = std::chrono::steady_clock::now();
            const std::string json = status();
            const double seconds = Seconds(std::chrono::steady_clock::now() - begin).count();
            EXPECT_THAT(json, HasSubstr("\"page\":0,")) << k;
            if (realTimeChecks()) {
                EXPECT_LT(seconds, 1.0) << k;
            }
            most = std::max(most, openFdCount(player_->pid()));
        }
        // Trickling, yet dropped at the deadline; no page was set.
        EXPECT_TRUE(eventually([&] { return slow.tricklingHeld() == 0; }, Seconds(3 * StatusServer::kIdleSeconds)));
        most = std::max(most, openFdCount(player_->pid()));
    }
    EXPECT_LE(most, bound) << "descriptors of the player, " << baseline << " before";
    EXPECT_TRUE(eventually([&] { return settledFdCount(player_->pid()) <= baseline; }, Seconds(20)));
    EXPECT_THAT(status(), HasSubstr("\"page\":0,\"shown\":0,"));
}

// A client that keeps a request open does not hold the player's end: SIGTERM
// ends it at once, and the play log gets the item on screen.
TEST_F(StatusPage, StopDoesNotWaitForASlowClient)
{
    TempDir dir;
    dir.write("a.smil", textShow("stop"));
    const int port = freeTcpPort();
    ProcessOptions o = playerOptions({"--file", "a.smil"}, dir.path());
    o.env["SMILPLAY_STATUS_LISTEN"] = std::to_string(port);
    o.env["SMILPLAY_PLAYLOG"] = dir.path() + "/play.log";
    Process player(binary("smilplay"), o);
    ASSERT_TRUE(player.waitForOutput("status page on", Seconds(60))) << player.out() << player.err();
    ASSERT_TRUE(player.waitForOutput("Starting region flow: label", Seconds(30)));
    // The play log counts an item from its first frame on screen: the show
    // clock runs (its show time leaves 0) once that frame is drawn.
    ASSERT_TRUE(eventually(
        [&] {
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(10, 0);
            c.set_read_timeout(20, 0);
            auto res = c.Get("/status");
            return res && res->status == 200 && res->body.find("\"showTime\":0.000,") == std::string::npos;
        },
        Seconds(30)));

    SlowClients slow(port, 0, 1, "/page/0");
    ASSERT_EQ(slow.tricklingHeld(), 1);
    player.terminate();
    const auto status = player.wait(Seconds(realTimeChecks() ? 2 : 10));
    ASSERT_TRUE(status.has_value()) << "SIGTERM waited for the slow client";
    EXPECT_EQ(*status, 0);
    std::ifstream log(dir.path() + "/play.log");
    const std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_THAT(lines, HasSubstr("\"source\":\"stop\""));
}

TEST(StatusPageSetting, BadValueTurnsThePageOffAndThePlayerPlaysOn)
{
    VirtualDisplay display(320, 240);
    ASSERT_TRUE(display.start());
    TempDir dir;
    dir.write("a.smil", textShow("x"));
    ProcessOptions o;
    o.args = {"--file", "a.smil"};
    o.cwd = dir.path();
    o.env["DISPLAY"] = display.name();
    o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
    o.env["SMILPLAY_STATUS_LISTEN"] = "localhost:8080";
    Process player(binary("smilplay"), o);
    EXPECT_TRUE(player.waitForOutput("ERROR setting SMILPLAY_STATUS_LISTEN=\"localhost:8080\": not \"port\" or "
                                     "\"address:port\" (an IPv4 address, a port from 1 to 65535); the status page "
                                     "is off\n",
                                     Seconds(60)))
        << player.out();
    EXPECT_TRUE(player.running());
    player.terminate();
}

} // namespace
