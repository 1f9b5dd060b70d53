// ctest-resource-lock: udp20400
//
// The spotwatch program end to end: the real binary on a virtual display,
// reading a video made here (a red marker on grey that jumps once), asked for
// positions by a real UDP client on the fixed ports 20400 / 20401.
#include "harness.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const int kListenPort = 20400;
const int kReplyPort = 20401;
const std::string kStartupLines =
    "# channels:  3\nwidth: 640\nheight: 480\nPixel depth: 8 bits\nWidth step:  1920 bytes\n";

// A lossless video (640 x 480 unless told otherwise): grey, with a red 9 x 9
// marker centred at centreOf(frame), or none where that is kNoMarker.
const cv::Point kNoMarker(-1, -1);
std::string writeVideo(const harness::TempDir& dir, const std::string& name, int frames,
                       const std::function<cv::Point(int)>& centreOf, cv::Size size = {640, 480})
{
    const std::string path = dir.path() + "/" + name;
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 25, size);
    if (!writer.isOpened())
        return "";
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(size, CV_8UC3, cv::Scalar(128, 128, 128));
        const cv::Point c = centreOf(i);
        if (c != kNoMarker)
            frame(cv::Rect(c.x - 4, c.y - 4, 9, 9)).setTo(cv::Scalar(0, 0, 255));
        writer.write(frame);
    }
    return path;
}

// Centred (320, 240) for the first half, then (480, 120), and gone in the
// last kGoneFrames frames.
const int kGoneFrames = 150;
cv::Point jumpingMarker(int frame, int frames)
{
    if (frame >= frames - kGoneFrames)
        return kNoMarker;
    return frame < frames / 2 ? cv::Point(320, 240) : cv::Point(480, 120);
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Names of the top-level windows (and their children) on the display.
std::set<std::string> windowNames(const std::string& display)
{
    std::set<std::string> names;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        return names;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            names.insert(name);
            XFree(name);
        }
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (depth < 3 && XQueryTree(dpy, w, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i)
                walk(children[i], depth + 1);
            if (children)
                XFree(children);
        }
    };
    walk(DefaultRootWindow(dpy), 0);
    XCloseDisplay(dpy);
    return names;
}

// Where the grey video frame lies on the screen: the rows that hold a long
// stretch of its exact grey (the toolbar's anti-aliased text holds only a few
// such pixels). x0, y0, x1, y1 inclusive.
std::optional<std::array<int, 4>> frameBounds(const harness::Image& shot)
{
    const harness::Pixel grey{128, 128, 128};
    std::optional<std::array<int, 4>> bounds;
    for (int y = 0; y < shot.height; ++y) {
        int best = 0, bestStart = 0;
        for (int x = 0, run = 0; x < shot.width; ++x) {
            run = shot.at(x, y) == grey ? run + 1 : 0;
            if (run > best) {
                best = run;
                bestStart = x - run + 1;
            }
        }
        if (best < 200)
            continue;
        if (!bounds)
            bounds = std::array<int, 4>{bestStart, y, bestStart + best - 1, y};
        (*bounds)[0] = std::min((*bounds)[0], bestStart);
        (*bounds)[2] = std::max((*bounds)[2], bestStart + best - 1);
        (*bounds)[3] = y;
    }
    return bounds;
}

class SpotwatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!portLock_.held())
            GTEST_SKIP() << "another test run on this machine has held the fixed ports for 240 s";
        ASSERT_TRUE(display_.start());
        // The ports are fixed; a program outside the tests' lock may hold
        // them for a while: wait for both to be free (and skip the test when
        // that program keeps them).
        // The client listens on the reply port and asks from another port:
        // the answers must go to the reply port, not back to the asker.
        if (!harness::eventually(
                [&] {
                    client_ = std::make_unique<harness::UdpSocket>(kReplyPort);
                    return client_->bound() && harness::UdpSocket(kListenPort).bound();
                },
                30s))
            GTEST_SKIP() << "something outside the tests keeps UDP port " << kListenPort << " or " << kReplyPort;
        ASSERT_TRUE(asker_.bound());
    }

    harness::ProcessOptions options(const std::string& source) const
    {
        harness::ProcessOptions o;
        o.env["DISPLAY"] = display_.name();
        o.env["SPOTWATCH_SOURCE"] = source;
        o.cwd = dir_.path();
        return o;
    }

    // One request, its reply (nullopt when none came within `timeout`).
    std::optional<std::string> ask(const std::string& request = "hello", harness::Seconds timeout = 5s)
    {
        if (!asker_.sendTo(kListenPort, request))
            return std::nullopt;
        return client_->receive(timeout);
    }

    // First member: taken before anything binds, released after all is gone.
    harness::FixedPortLock portLock_;
    harness::VirtualDisplay display_{1280, 720};
    harness::TempDir dir_;
    std::unique_ptr<harness::UdpSocket> client_;
    harness::UdpSocket asker_;
};

TEST_F(SpotwatchTest, AnswersEveryRequestWithTheMarkersPosition)
{
    const int frames = 550;
    const std::string video = writeVideo(dir_, "jump.avi", frames, [&](int i) { return jumpingMarker(i, frames); });
    ASSERT_FALSE(video.empty());
    harness::Process spotwatch(harness::binary("spotwatch"), options(video));
    ASSERT_TRUE(spotwatch.waitForOutput("Width step:  1920 bytes\n", 30s)) << spotwatch.err();
    EXPECT_EQ(spotwatch.out().substr(0, kStartupLines.size()), kStartupLines);

    // Ask until the jump has been seen a few times; before the first pass
    // has ended the answer may still be empty.
    const std::set<std::string> allowed = {"500:375", "750:187"};
    std::vector<std::string> replies;
    int requests = 0;
    size_t afterJump = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (afterJump < 3 && std::chrono::steady_clock::now() < end && spotwatch.running()) {
        ++requests;
        const auto reply = ask();
        ASSERT_TRUE(reply) << "no reply to request " << requests << "\n" << spotwatch.err();
        spotwatch.out(); // keeps its output pipe from filling up
        std::this_thread::sleep_for(50ms);
        if (reply->empty()) {
            EXPECT_TRUE(replies.empty()) << "empty reply after a position";
            continue;
        }
        EXPECT_EQ(allowed.count(*reply), 1u) << "unexpected position " << *reply;
        replies.push_back(*reply);
        afterJump += *reply == "750:187";
    }
    ASSERT_GE(afterJump, 3u) << "the position never moved\n" << spotwatch.out().substr(0, 2000) << spotwatch.err();
    EXPECT_EQ(replies.front(), "500:375");

    // Two requests at once: two replies, nothing more.
    ASSERT_TRUE(asker_.sendTo(kListenPort, "one"));
    ASSERT_TRUE(asker_.sendTo(kListenPort, "two"));
    EXPECT_EQ(client_->receive(5s).value_or("none"), "750:187");
    EXPECT_EQ(client_->receive(5s).value_or("none"), "750:187");
    EXPECT_FALSE(client_->receive(500ms)) << "a reply too many";
    EXPECT_FALSE(asker_.receive(1ms)) << "a reply went back to the asker";
    requests += 2;

    // A long request is logged with its first 255 bytes.
    EXPECT_EQ(ask(std::string(300, 'x')).value_or("none"), "750:187");
    ++requests;
    EXPECT_TRUE(spotwatch.waitForOutput("Here is the message: " + std::string(255, 'x') + "\nSent to: 20401\n", 5s));

    // Every request was logged with the reply port.
    EXPECT_TRUE(
        harness::eventually([&] { return spotwatch.countInOutput("Sent to: 20401\n") == size_t(requests); }, 5s))
        << spotwatch.countInOutput("Sent to: 20401\n") << " of " << requests;
    EXPECT_EQ(spotwatch.countInOutput("Here is the message: hello\n"), size_t(requests - 3));
    EXPECT_EQ(spotwatch.countInOutput("Here is the message: one\n"), 1u);

    // The end of the video ends the program; every frame after the first was
    // processed, each with its one marker until the marker is gone. The last
    // position stays.
    ASSERT_TRUE(spotwatch.waitForOutput("There are 0 blobs\n", 120s));
    EXPECT_EQ(ask().value_or("none"), "750:187");
    const auto status = spotwatch.wait(120s);
    ASSERT_TRUE(status) << "still running after the video";
    EXPECT_EQ(*status, 0);
    const std::string out = spotwatch.out();
    EXPECT_EQ(countOf(out, "There are 1 blobs\n"), size_t(frames - 1 - kGoneFrames));
    EXPECT_EQ(countOf(out, "There are 0 blobs\n"), size_t(kGoneFrames));
    EXPECT_EQ(countOf(out, "There are "), size_t(frames - 1));
}

TEST_F(SpotwatchTest, WindowsShowTheMaskAndTheAnnotatedFrameAndEscapeEnds)
{
    // 320 x 240 (quick to write), and far more frames than the test needs.
    const int frames = 1500;
    const std::string video = writeVideo(
        dir_, "still.avi", frames, [](int) { return cv::Point(160, 120); }, cv::Size(320, 240));
    ASSERT_FALSE(video.empty());
    harness::Process spotwatch(harness::binary("spotwatch"), options(video));
    ASSERT_TRUE(spotwatch.waitForOutput("There are 1 blobs\n", 30s)) << spotwatch.err();
    ASSERT_TRUE(harness::waitForWindow(display_.name(), 20s, 320, 240));
    ASSERT_TRUE(harness::eventually(
        [&] {
            const auto names = windowNames(display_.name());
            return names.count("CamShiftDemo") && names.count("original");
        },
        20s));

    // The frame window lies on top: the grey frame with the marker painted
    // over (no marker red left), a green box on its outer pixels and the
    // centroid cross.
    harness::Image shot;
    std::optional<std::array<int, 4>> grey;
    ASSERT_TRUE(harness::eventually(
        [&] {
            shot = harness::screenshot(display_.name());
            grey = frameBounds(shot);
            return grey && (*grey)[2] - (*grey)[0] + 1 == 320 && (*grey)[3] - (*grey)[1] + 1 == 240;
        },
        20s));
    const int x0 = (*grey)[0], y0 = (*grey)[1];
    EXPECT_EQ(shot.count({255, 0, 0}, 40), 0) << "the marker was not painted over";
    EXPECT_EQ(shot.at(x0 + 156, y0 + 116), (harness::Pixel{0, 255, 0})); // box corners
    EXPECT_EQ(shot.at(x0 + 164, y0 + 124), (harness::Pixel{0, 255, 0}));
    EXPECT_EQ(shot.at(x0 + 160, y0 + 120), (harness::Pixel{0, 255, 255})); // cross, cyan
    const harness::Pixel painted = shot.at(x0 + 158, y0 + 118);
    EXPECT_FALSE(harness::Image::near(painted, {128, 128, 128}, 10));
    EXPECT_FALSE(harness::Image::near(painted, {255, 0, 0}, 40));

    const size_t passes = spotwatch.countInOutput("There are ");
    ASSERT_TRUE(harness::sendKey(display_.name(), XK_Escape));
    const auto status = spotwatch.wait(20s);
    ASSERT_TRUE(status) << "Escape did not end spotwatch";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(spotwatch.countInOutput("There are "), size_t(frames - 1));
    EXPECT_GE(spotwatch.countInOutput("There are "), passes);
}

TEST_F(SpotwatchTest, RequestBeforeTheFirstFrameGetsAnEmptyReply)
{
    // Opening a FIFO blocks until a writer comes, so no frame is ever read.
    const std::string fifo = dir_.path() + "/blocked.avi";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    harness::Process spotwatch(harness::binary("spotwatch"), options(fifo));
    std::optional<std::string> reply;
    ASSERT_TRUE(harness::eventually(
        [&] {
            reply = ask("hello", 500ms); // the service may not be up yet
            return reply.has_value();
        },
        20s));
    EXPECT_EQ(*reply, "");
    EXPECT_TRUE(spotwatch.waitForOutput("Here is the message: hello\nSent to: 20401\n", 5s));
    EXPECT_EQ(spotwatch.out().find("width:"), std::string::npos);
}

TEST_F(SpotwatchTest, SecondInstanceEndsAtOnceOnTheBusyPort)
{
    const std::string fifo = dir_.path() + "/blocked.avi";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    harness::Process first(harness::binary("spotwatch"), options(fifo));
    ASSERT_TRUE(harness::eventually([&] { return ask("hello", 500ms).has_value(); }, 20s))
        << "the first one never answered";

    // The second would block on the FIFO for ever if its service did not
    // end it first.
    const harness::RunResult second = harness::run(harness::binary("spotwatch"), options(fifo), 20s);
    ASSERT_TRUE(second.status) << "the second spotwatch did not end";
    EXPECT_EQ(*second.status, 0);
    EXPECT_NE(second.err.find("ERROR on binding: Address already in use\n"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(ask().has_value()) << "the first one stopped answering";
}

TEST_F(SpotwatchTest, VideoFilePlaysAtItsOwnFrameRate)
{
    // 125 frames at 25 per second: 5 s, as a camera would deliver them.
    const int frames = 125;
    const std::string video = writeVideo(
        dir_, "five.avi", frames, [](int) { return cv::Point(160, 120); }, cv::Size(320, 240));
    ASSERT_FALSE(video.empty());
    const auto start = std::chrono::steady_clock::now();
    harness::Process spotwatch(harness::binary("spotwatch"), options(video));
    const auto status = spotwatch.wait(120s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(status) << "still running after the video";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(spotwatch.countInOutput("There are 1 blobs\n"), size_t(frames - 1));
    // The last frame is due 124 intervals after the first: 4.96 s. A slow
    // machine may take longer, never less.
    EXPECT_GE(seconds, 4.9);
    EXPECT_LT(seconds, 60.0);
}

TEST(SpotwatchDisplay, WithoutOneEndsWithOneLine)
{
    harness::TempDir dir;
    // Any readable video: the display is checked once the source is open.
    const std::string video = writeVideo(
        dir, "v.avi", 3, [](int) { return kNoMarker; }, cv::Size(64, 48));
    ASSERT_FALSE(video.empty());
    // Unset, and a display that cannot exist (an unset DISPLAY is the usual
    // case on a server; a wrong one is the usual mistake).
    // The program binds the fixed port first; a program outside the tests'
    // lock may hold it for a while.
    harness::FixedPortLock portLock;
    if (!portLock.held())
        GTEST_SKIP() << "another test run on this machine has held the fixed ports for 240 s";
    for (const char* display : {"", ":64999"}) {
        if (!harness::eventually([] { return harness::UdpSocket(kListenPort).bound(); }, 30s))
            GTEST_SKIP() << "something outside the tests keeps UDP port " << kListenPort;
        harness::ProcessOptions o;
        o.env["SPOTWATCH_SOURCE"] = video;
        if (*display)
            o.env["DISPLAY"] = display;
        else
            o.unsetEnv = {"DISPLAY"};
        o.unsetEnv.push_back("QT_QPA_PLATFORM");
        o.cwd = dir.path();
        const harness::RunResult r = harness::run(harness::binary("spotwatch"), o, 20s);
        ASSERT_TRUE(r.status) << display;
        EXPECT_EQ(*r.status, 0) << display;
        EXPECT_EQ(r.err, "spotwatch: no display for its windows (DISPLAY is not set or cannot be opened)\n") << display;
        EXPECT_EQ(r.out, "") << display;
    }
}

// A kiosk runs the tracker without windows and so without a display; frames
// above SPOTWATCH_MAX_PIXELS are refused with one line before any is
// processed.
TEST(SpotwatchSettings, NoWindowsAndThePixelLimit)
{
    harness::TempDir dir;
    const std::string video = writeVideo(
        dir, "v.avi", 3, [](int) { return kNoMarker; }, cv::Size(64, 48));
    ASSERT_FALSE(video.empty());
    harness::FixedPortLock portLock;
    if (!portLock.held())
        GTEST_SKIP() << "another test run on this machine has held the fixed ports for 240 s";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* out; // in standard output
        std::string err;
    };
    const Case cases[] = {
        {"no windows, no display", {{"SPOTWATCH_NO_WINDOWS", "1"}}, "width: 64\nheight: 48\n", ""},
        {"frames above the limit",
         {{"SPOTWATCH_NO_WINDOWS", "1"}, {"SPOTWATCH_MAX_PIXELS", "3071"}},
         "",
         "spotwatch: frames of 64 x 48 pixels are more than SPOTWATCH_MAX_PIXELS (3071)\n"},
        {"frames at the limit", {{"SPOTWATCH_NO_WINDOWS", "1"}, {"SPOTWATCH_MAX_PIXELS", "3072"}}, "width: 64\n", ""},
        {"bad values", {{"SPOTWATCH_NO_WINDOWS", "yes"}, {"SPOTWATCH_MAX_PIXELS", "-5"}}, "",
         "ERROR setting SPOTWATCH_MAX_PIXELS=\"-5\": not a whole number from 1 to 1000000000000; using 8294400\n"
         "ERROR setting SPOTWATCH_NO_WINDOWS=\"yes\": not a whole number from 0 to 1; using 0\n"
         "spotwatch: no display for its windows (DISPLAY is not set or cannot be opened)\n"},
    };
    for (const Case& c : cases) {
        if (!harness::eventually([] { return harness::UdpSocket(kListenPort).bound(); }, 30s))
            GTEST_SKIP() << "something outside the tests keeps UDP port " << kListenPort;
        harness::ProcessOptions o;
        o.env = c.env;
        o.env["SPOTWATCH_SOURCE"] = video;
        o.unsetEnv = {"DISPLAY", "QT_QPA_PLATFORM"};
        o.cwd = dir.path();
        const harness::RunResult r = harness::run(harness::binary("spotwatch"), o, 20s);
        ASSERT_TRUE(r.status) << c.name;
        EXPECT_EQ(*r.status, 0) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        if (*c.out)
            EXPECT_THAT(r.out, testing::HasSubstr(c.out)) << c.name;
        else
            EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(SpotwatchSource, NoCameraAndMissingFileEndWithAMessage)
{
    struct Case {
        const char* name;
        std::optional<std::string> source;
        std::string err;
    };
    harness::TempDir dir;
    const std::string missing = dir.path() + "/none.avi";
    const Case cases[] = {
        {"default camera", std::nullopt, "Could not open /dev/video0!\n"},
        {"empty setting", std::string(), "Could not open /dev/video0!\n"},
        {"camera 3", std::string("3"), "Could not open /dev/video3!\n"},
        {"missing file", missing, "Could not open " + missing + "!\n"},
    };
    struct stat st;
    ASSERT_NE(stat("/dev/video0", &st), 0) << "this machine has a camera";
    harness::FixedPortLock portLock;
    if (!portLock.held())
        GTEST_SKIP() << "another test run on this machine has held the fixed ports for 240 s";
    for (const Case& c : cases) {
        // The program binds the fixed port first; a program outside the
        // tests' lock may hold it for a while.
        if (!harness::eventually([] { return harness::UdpSocket(kListenPort).bound(); }, 30s))
            GTEST_SKIP() << "something outside the tests keeps UDP port " << kListenPort;
        harness::ProcessOptions o;
        o.unsetEnv = {"DISPLAY", "SPOTWATCH_SOURCE"};
        if (c.source)
            o.env["SPOTWATCH_SOURCE"] = *c.source;
        o.cwd = dir.path();
        const harness::RunResult r = harness::run(harness::binary("spotwatch"), o, 20s);
        ASSERT_TRUE(r.status) << c.name;
        EXPECT_EQ(*r.status, 0) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

} // namespace
