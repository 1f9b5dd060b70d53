// The marker installation end to end: spotwatch reads a video of a red marker
// that rests in three zones in turn, and the player, given the zone file and
// a list of three presentations, shows the presentation of each zone, does
// not follow a brief crossing of a zone, and shows the "no marker" page once
// the marker has left the picture. Both programs run on loopback ports of
// their own and on virtual displays of their own (spotwatch's two windows
// must not cover the player's screen).
#include "colourPages.h"
#include "displayTest.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace harness;

// Zones: thirds of the picture, left page 1, middle page 2, right page 0; the
// marker gone: page 1.
const char* const kZones = R"(<zones noMarker="1">
  <zone left="0" top="0" width="333" height="750" page="1"/>
  <zone left="333" top="0" width="333" height="750" page="2"/>
  <zone left="666" top="0" width="334" height="750" page="0"/>
</zones>
)";

// The marker's path, in frames of a 100 frames-per-second video: at most
// real time whether spotwatch plays a file at its own rate or as fast as its
// loop goes (which waits 10 ms for a key in every pass; on a virtual display
// it reaches about 45 frames per second). A rest of 200 frames is 2 s or
// more: 0.5 s of readings to switch, the rest to see the page. The crossing of
// the right zone lasts 4 frames (40..100 ms, one reading or none), well under
// the five readings (0.5 s) a switch needs.
struct Leg {
    int frames;
    int x; // marker centre column on 640 x 480; -1: no marker
};
const Leg kPath[] = {
    {200, 106}, // left: page 1
    {200, 320}, // middle: page 2
    {4, 533}, //   brief crossing of the right zone
    {60, 320}, //  back in the middle
    {200, 533}, // right: page 0
    {200, -1}, //  gone: page 1
};

std::string writeMarkerVideo(const TempDir& dir)
{
    const std::string path = dir.path() + "/marker.avi";
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 100, cv::Size(640, 480));
    if (!writer.isOpened())
        return "";
    for (const Leg& leg : kPath) {
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
        if (leg.x >= 0)
            frame(cv::Rect(leg.x - 4, 240 - 4, 9, 9)).setTo(cv::Scalar(0, 0, 255));
        for (int i = 0; i < leg.frames; ++i)
            writer.write(frame);
    }
    return path;
}

class MarkerE2E : public DisplayTest<640, 480> {};

TEST_F(MarkerE2E, TheMarkerChoosesThePage)
{
    TempDir dir;
    ASSERT_TRUE(writeColourPages(dir));
    dir.write("zones.xml", kZones);
    const std::string video = writeMarkerVideo(dir);
    ASSERT_FALSE(video.empty()) << "no FFV1 writer";

    const int askPort = freeUdpPort(), replyPort = freeUdpPort();
    ASSERT_NE(askPort, replyPort);
    ProcessOptions po = playerOptions({"--filelist", "list.xml"}, dir.path());
    po.env["SMILPLAY_MARKER_ZONES"] = "zones.xml";
    po.env["SMILPLAY_MARKER_ASK_PORT"] = std::to_string(askPort);
    po.env["SMILPLAY_MARKER_REPLY_PORT"] = std::to_string(replyPort);
    Process player(binary("smilplay"), po);
    ASSERT_TRUE(player.waitForOutput("Starting region flow: label\n", Seconds(30))) << player.out() << player.err();
    ASSERT_TRUE(waitForWindow(display_->name(), Seconds(10)));
    EXPECT_NE(player.out().find("marker zones: 3 from zones.xml, asking UDP " + std::to_string(askPort) +
                                ", answers on UDP " + std::to_string(replyPort) + "\n"),
              std::string::npos)
        << player.out();

    const char* keep = std::getenv("MARKER_E2E_SHOTS"); // a directory to keep the screenshots in
    auto shows = [&](int page, const std::string& name) {
        Image last;
        const bool ok = eventually(
            [&] {
                last = screenshot(display_->name());
                return showsColourPage(last, page);
            },
            Seconds(10));
        if (keep)
            last.savePng(std::string(keep) + "/" + name + ".png");
        return ok;
    };

    VirtualDisplay trackerDisplay(640, 480);
    ASSERT_TRUE(trackerDisplay.start());
    ProcessOptions so;
    so.env["DISPLAY"] = trackerDisplay.name();
    so.env["SPOTWATCH_SOURCE"] = video;
    so.env["SPOTWATCH_LISTEN_PORT"] = std::to_string(askPort);
    so.env["SPOTWATCH_REPLY_PORT"] = std::to_string(replyPort);
    so.cwd = dir.path();
    Process tracker(binary("spotwatch"), so);

    const std::string changing = " CHANGING PAGE!************** ";
    const struct {
        int from, to;
        const char* name;
    } steps[] = {{0, 1, "1-left"}, {1, 2, "2-middle"}, {2, 0, "3-right"}, {0, 1, "4-gone"}};
    size_t at = 0;
    for (const auto& s : steps) {
        const std::string line = "*************" + std::to_string(s.from) + changing + std::to_string(s.to) + "\n";
        ASSERT_TRUE(player.waitForOutput(line, Seconds(60), at)) << s.name << "\n" << player.out() << tracker.err();
        at = player.out().find(line, at) + line.size();
        EXPECT_TRUE(player.waitForOutput(
            "************* CHANGING  presentation!************** " + std::to_string(s.to) + "\n", Seconds(10), at))
            << s.name;
        EXPECT_TRUE(shows(s.to, s.name)) << s.name << ": presentation " << kPageNames[s.to] << " is not on screen";
    }

    // The video ends and spotwatch with it: no answers, no readings, the page
    // stays. Exactly the four switches above: the crossing switched nothing.
    ASSERT_TRUE(tracker.wait(Seconds(60))) << "spotwatch did not end with its video";
    const std::string out = player.out();
    size_t switches = 0;
    for (size_t p = out.find(changing); p != std::string::npos; p = out.find(changing, p + 1))
        ++switches;
    EXPECT_EQ(switches, 4u) << out;
    EXPECT_TRUE(shows(1, "5-after"));
    EXPECT_EQ(tracker.out().find("ERROR"), std::string::npos) << tracker.err();
}

} // namespace
