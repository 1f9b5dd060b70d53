// Videos in the real player on a virtual display: an image region playing a
// video shows the source's pictures upright and in their colours, changes
// them in real time and starts again at the end; a broken video gives the
// region's warning and the show goes on; switching through many videos
// leaves no decoder thread behind.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "displayTest.h"

using namespace harness;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

const Pixel kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// 1 s of red over green, then 1 s of blue over white; 160x120, 25 pictures a
// second.
bool makeTwoPhaseVideo(const std::string& path)
{
    ProcessOptions o;
    o.args = {"-v",
              "error",
              "-nostdin",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "color=c=lime:s=160x120:r=25:d=1,drawbox=x=0:y=0:w=160:h=60:color=red:t=fill",
              "-f",
              "lavfi",
              "-i",
              "color=c=white:s=160x120:r=25:d=1,drawbox=x=0:y=0:w=160:h=60:color=blue:t=fill",
              "-filter_complex",
              "[0][1]concat=n=2:v=1[v]",
              "-map",
              "[v]",
              "-c:v",
              "libx264",
              "-pix_fmt",
              "yuv420p",
              "-crf",
              "12",
              path};
    RunResult r = run("/usr/bin/ffmpeg", o, Seconds(60));
    return r.status && *r.status == 0;
}

class VideoPlayerTest : public DisplayTest<640, 480> {
protected:
    ProcessOptions options(const std::string& document) const
    {
        return playerOptions({"--file", document}, dir_.path());
    }
    // A full document: one image region in the middle quarter of the screen
    // (x 160..479, y 120..359 on 640x480), stretching its pictures.
    static std::string show(const std::string& items)
    {
        return "<smil><head><layout><root-layout>"
               "<regionImage id='screen' left='25' top='25' width='50' height='50' fit='fill'/>"
               "</root-layout></layout></head><body><seq>" +
            items + "</seq></body></smil>";
    }

    TempDir dir_;
};

TEST_F(VideoPlayerTest, RegionPlaysTheVideoUprightInRealTimeAndLoops)
{
    ASSERT_TRUE(makeTwoPhaseVideo(dir_.path() + "/clip.mp4"));
    dir_.write("show.smil", show("<img region='screen' src='clip.mp4' dur='60'/>"));
    Process player(binary("smilplay"), options("show.smil"));
    ASSERT_TRUE(player.waitForOutput("image size: 160 x 120", Seconds(30))) << player.out() << player.err();

    // Past the region's one-second fade-in, the first phase is fully there.
    ASSERT_TRUE(eventually(
        [&] {
            Image shot = screenshot(display_->name());
            return !shot.empty() &&
                (Image::near(shot.at(320, 180), kRed, 40) || Image::near(shot.at(320, 180), kBlue, 40));
        },
        Seconds(10)));

    // Watch the upper half of the region for 5 s (8 s under the sanitizers,
    // whose slow frames may drop a phase now and then): which phase is on screen.
    const double watch = realTimeChecks() ? 5.0 : 8.0;
    struct Sample {
        double t;
        char phase; // 'A' red over green, 'B' blue over white, '?' anything else
    };
    std::vector<Sample> samples;
    Image phaseA, phaseB;
    auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < watch) {
        Image shot = screenshot(display_->name());
        ASSERT_FALSE(shot.empty());
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        Pixel top = shot.at(320, 180), bottom = shot.at(320, 300);
        char phase = '?';
        if (Image::near(top, kRed, 40) && Image::near(bottom, kGreen, 40)) {
            phase = 'A';
            if (phaseA.empty())
                phaseA = shot;
        } else if (Image::near(top, kBlue, 40) && Image::near(bottom, kWhite, 40)) {
            phase = 'B';
            if (phaseB.empty())
                phaseB = shot;
        }
        samples.push_back({t, phase});
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    player.terminate();

    // Both pictures appear, each upright (red above green, blue above white)
    // and filling the region.
    ASSERT_FALSE(phaseA.empty()) << "never saw red over green";
    ASSERT_FALSE(phaseB.empty()) << "never saw blue over white";
    phaseA.savePng(dir_.path() + "/phaseA.png");
    auto red = phaseA.boundsOf(kRed, 40), green = phaseA.boundsOf(kGreen, 40);
    ASSERT_TRUE(red && green);
    EXPECT_NEAR((*red)[0], 160, 3);
    EXPECT_NEAR((*red)[1], 120, 3);
    EXPECT_NEAR((*red)[2], 479, 3);
    EXPECT_NEAR((*red)[3], 239, 4);
    EXPECT_NEAR((*green)[1], 240, 4);
    EXPECT_NEAR((*green)[3], 359, 3);
    EXPECT_GT(phaseB.count(kWhite, 40), 150L * 110L);

    // The phases alternate A B A B ... (the video loops), each lasting its
    // second; phase changes mid-way count from the first and last sample.
    std::vector<std::pair<char, double>> runs; // phase and start time
    for (const Sample& s : samples) {
        if (s.phase == '?')
            continue;
        if (runs.empty() || runs.back().first != s.phase)
            runs.push_back({s.phase, s.t});
    }

    // The texture takes the pictures at their own size: no rescaling (and no
    // notice line) per picture.
    EXPECT_EQ(player.out().find("Scaling image"), std::string::npos);
    EXPECT_EQ(player.err().find("Scaling image"), std::string::npos);

    std::string seen;
    for (const auto& r : runs)
        seen += std::string(" ") + r.first + "@" + std::to_string(r.second);
    ASSERT_GE(runs.size(), 4u) << "phase changes seen:" << seen;
    // The lengths of the phases only where the machine keeps time: on a busy
    // machine a single frame can come late and shorten one phase on screen;
    // the video's clock still holds on average.
    if (!realTimeChecks())
        return;
    for (size_t i = 1; i + 1 < runs.size(); ++i) {
        double length = runs[i + 1].second - runs[i].second;
        EXPECT_GT(length, 0.25) << "phase " << runs[i].first << " at " << runs[i].second << " s;" << seen;
        EXPECT_LT(length, 1.6) << "phase " << runs[i].first << " at " << runs[i].second << " s;" << seen;
    }
    const double average = (runs.back().second - runs[1].second) / static_cast<double>(runs.size() - 2);
    EXPECT_GT(average, 0.7) << "phases of " << average << " s on average";
    EXPECT_LT(average, 1.4) << "phases of " << average << " s on average";
}

TEST_F(VideoPlayerTest, BrokenVideoGivesTheWarningAndTheShowGoesOn)
{
    ASSERT_TRUE(makeTwoPhaseVideo(dir_.path() + "/good.mp4"));
    dir_.write("broken.mp4", "this is no video\n");
    dir_.write("show.smil",
               show("<img region='screen' src='broken.mp4' dur='2'/>"
                    "<img region='screen' src='good.mp4' dur='60'/>"));
    Process player(binary("smilplay"), options("show.smil"));
    std::string warning = "in Image::loadImage(), failed to load image:broken.mp4";
    ASSERT_TRUE(eventually(
        [&] {
            return player.out().find(warning) != std::string::npos || player.err().find(warning) != std::string::npos;
        },
        Seconds(30)))
        << player.out() << player.err();

    // The next item plays.
    ASSERT_TRUE(player.waitForOutput("image size: 160 x 120", Seconds(30))) << player.out() << player.err();
    EXPECT_TRUE(eventually(
        [&] {
            Image shot = screenshot(display_->name());
            return !shot.empty() && Image::near(shot.at(320, 300), kGreen, 40);
        },
        Seconds(10)));
    EXPECT_TRUE(player.running());
    player.terminate();
}

// A region switching through many short video items, as a show does with
// its items: each replaced video takes its decoder thread and memory along.
TEST_F(VideoPlayerTest, SwitchingThroughVideosLeavesNothingBehind)
{
    ASSERT_TRUE(makeTwoPhaseVideo(dir_.path() + "/clip.mp4"));
    const int kItems = 120;
    std::string items;
    for (int i = 0; i < kItems; ++i)
        items += "<img region='screen' src='clip.mp4' dur='0.15'/>";
    items += "<img region='screen' src='clip.mp4' dur='60'/>";
    dir_.write("show.smil", show(items));
    Process player(binary("smilplay"), options("show.smil"));

    auto loads = [&] { return player.countInOutput("image size: 160 x 120"); };
    ASSERT_TRUE(eventually([&] { return loads() >= 20; }, Seconds(60))) << player.out() << player.err();
    int threadsEarly = threadCount(player.pid());
    long rssEarly = residentKb(player.pid());
    ASSERT_TRUE(eventually([&] { return loads() >= size_t(kItems + 1); }, Seconds(90))) << loads() << " loads\n"
                                                                                        << player.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One decoder thread at any time: the count stays as it was (a joined
    // thread can stay listed for a moment).
    int threadsLate = 0;
    EXPECT_TRUE(eventually([&] { return (threadsLate = threadCount(player.pid())) <= threadsEarly; }, Seconds(3)))
        << "threads " << threadsEarly << " -> " << threadsLate;
    long rssLate = residentKb(player.pid());
    EXPECT_TRUE(player.running());
    player.terminate();

    EXPECT_LT(rssLate - rssEarly, 16 * 1024) << "resident " << rssEarly << " kB -> " << rssLate << " kB";
}

} // namespace
