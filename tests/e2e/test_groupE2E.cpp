// Many screens as one, with a real broker (mosquitto on a free port) and
// real players on virtual displays: page commands for a group and for one
// screen, bad and foreign commands, the retained status and the last will,
// a broker that goes away and comes back, a refused login, screens that
// switch in step, and four screens that show one picture as a 2 x 2 wall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "colourPages.h"
#include "harness.h"

using namespace harness;
using testing::HasSubstr;

namespace {

const std::string kChanging = "************* CHANGING  presentation!************** ";

// One player on a virtual display of its own.
struct Screen {
    std::string name;
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<Process> player;
    std::string swapLog; // path, when asked for

    Image shot() const { return screenshot(display->name()); }
    bool shows(int page) const
    {
        return eventually([&] { return showsColourPage(shot(), page); }, Seconds(15));
    }
};

class GroupE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveMosquitto())
            GTEST_SKIP() << "mosquitto, mosquitto_pub or mosquitto_sub is missing (scripts/setup installs them)";
        ASSERT_TRUE(writeColourPages(dir_));
        dir_.write("tmp/.keep", "");
    }

    ProcessOptions playerOptions(const std::string& screen, const std::string& group,
                                 std::vector<std::string> args = {"--filelist", "list.xml"})
    {
        ProcessOptions o;
        o.args = std::move(args);
        o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
        o.env["OSG_MULTI_SAMPLES"] = "0";
        o.env["SMILPLAY_MQTT"] = broker_.address();
        o.env["SMILPLAY_SCREEN"] = screen;
        if (!group.empty())
            o.env["SMILPLAY_GROUP"] = group;
        o.cwd = dir_.path();
        return o;
    }

    // A display of its own and a player on it, started with `o`; returns
    // once the show plays and the client is connected (when it has a broker).
    Screen& startScreen(const std::string& name, ProcessOptions o, int width = 320, int height = 240)
    {
        screens_.push_back(std::make_unique<Screen>());
        Screen& s = *screens_.back();
        s.name = name;
        s.display = std::make_unique<VirtualDisplay>(width, height);
        EXPECT_TRUE(s.display->start());
        o.env["DISPLAY"] = s.display->name();
        if (o.env.count("SMILPLAY_TEST_SWAP_LOG"))
            s.swapLog = o.env["SMILPLAY_TEST_SWAP_LOG"];
        s.player = std::make_unique<Process>(binary("smilplay"), o);
        EXPECT_TRUE(s.player->waitForOutput("Starting region flow:", Seconds(60)))
            << s.player->out() << s.player->err();
        if (o.env.count("SMILPLAY_MQTT") && o.env.count("SMILPLAY_MQTT_PASSWORD_FILE") == 0) {
            EXPECT_TRUE(s.player->waitForOutput("mqtt: connected to ", Seconds(30))) << s.player->out();
        }
        return s;
    }
    Screen& startScreen(const std::string& name, const std::string& group)
    {
        return startScreen(name, playerOptions(name, group));
    }

    TempDir dir_;
    MqttBroker broker_;
    std::vector<std::unique_ptr<Screen>> screens_;
};

TEST_F(GroupE2E, GroupAndScreenCommandsGoThroughThePageRoad)
{
    ASSERT_TRUE(broker_.start());
    Screen& s1 = startScreen("s1", "hall");
    Screen& s2 = startScreen("s2", "hall");
    Screen& s3 = startScreen("s3", "hall");
    // Another group's screen hears nothing of this one.
    Screen& other = startScreen("o1", "lobby");

    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/group/hall/page", "2"));
    for (Screen* s : {&s1, &s2, &s3}) {
        EXPECT_TRUE(s->player->waitForOutput(kChanging + "2\n", Seconds(20))) << s->name << s->player->out();
        EXPECT_TRUE(s->shows(2)) << s->name;
    }
    // The lead timed the command for everybody.
    EXPECT_TRUE(
        s1.player->waitForOutput("mqtt: page command 2 for group hall, timed here (the lead) as 2@", Seconds(1)))
        << s1.player->out();
    EXPECT_THAT(s2.player->out(), HasSubstr("mqtt: page command 2 for group hall, timed by the lead s1\n"));

    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/screen/s2/page", "1"));
    EXPECT_TRUE(s2.player->waitForOutput(kChanging + "1\n", Seconds(20))) << s2.player->out();
    EXPECT_TRUE(s2.shows(1));

    // Malformed commands: one line each, and nothing changes. Nothing of
    // them is ever run (the file would appear).
    const std::string sentinel = dir_.path() + "/ran";
    const std::pair<const char*, std::string> malformed[] = {
        {"word", "two"},
        {"negative", "-1"},
        {"no instant", "1@"},
        {"instant not a number", "1@soon"},
        {"too long", "1234567890"},
        {"command text", "page:1"},
        {"shell", "$(touch " + sentinel + ")"},
        {"non-text", std::string("\x01\xff\xfe", 3)},
    };
    for (const auto& m : malformed)
        ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/screen/s1/page", m.second)) << m.first;
    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/group/hall/page", "x"));
    // Foreign topics: another screen, another group, longer and shorter
    // topics. The screens subscribe to none of them.
    for (const char* topic : {"smilplay/screen/s9/page", "smilplay/group/lobby2/page", "smilplay/screen/s1/page/x",
                              "smilplay/screen/s1", "smilplay/group/hall/page/x", "smilplay/screen/s1/status"})
        ASSERT_TRUE(mqttPublish(broker_.port(), topic, "0")) << topic;
    ASSERT_TRUE(s1.player->waitForOutput("mqtt: malformed page command on smilplay/group/hall/page: x\n", Seconds(20)))
        << s1.player->out();
    ASSERT_TRUE(s3.player->waitForOutput("mqtt: malformed page command on smilplay/group/hall/page: x\n", Seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    EXPECT_EQ(s1.player->countInOutput("mqtt: malformed page command on smilplay/screen/s1/page: "),
              std::size(malformed))
        << s1.player->out();
    EXPECT_EQ(s1.player->countInOutput("mqtt: malformed page command on smilplay/screen/s1/page: two\n"), 1u);
    EXPECT_EQ(s1.player->countInOutput("mqtt: malformed page command on smilplay/screen/s1/page: ???\n"), 1u);
    EXPECT_EQ(s2.player->countInOutput("mqtt: malformed page command on smilplay/screen/"), 0u);
    EXPECT_EQ(other.player->countInOutput("mqtt: malformed"), 0u) << other.player->out();
    for (Screen* s : {&s1, &s2, &s3, &other})
        EXPECT_EQ(s->player->countInOutput("mqtt: ignored"), 0u) << s->name;
    EXPECT_FALSE(std::filesystem::exists(sentinel));
    EXPECT_EQ(s1.player->countInOutput(kChanging), 1u) << s1.player->out();
    EXPECT_EQ(s2.player->countInOutput(kChanging), 2u);
    EXPECT_EQ(s3.player->countInOutput(kChanging), 1u);
    EXPECT_EQ(other.player->countInOutput(kChanging), 0u);
    EXPECT_TRUE(s1.shows(2));
    EXPECT_TRUE(s2.shows(1));
    EXPECT_TRUE(other.shows(0));

    // A page outside the list goes the page road's way too.
    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/screen/s3/page", "7"));
    EXPECT_TRUE(s3.player->waitForOutput("No such presentation!  7\n", Seconds(20))) << s3.player->out();
    EXPECT_TRUE(s3.shows(2));
    for (Screen* s : {&s1, &s2, &s3, &other})
        EXPECT_TRUE(s->player->running()) << s->name;
}

TEST_F(GroupE2E, StatusIsRetainedAndAKilledPlayerShowsOffline)
{
    ASSERT_TRUE(broker_.start());
    Screen& killed = startScreen("killed", "hall");
    Screen& ended = startScreen("ended", "");

    // A subscriber that comes later gets the retained status.
    MqttSubscriber status(broker_.port(), {"smilplay/screen/+/status"});
    ASSERT_TRUE(status.waitFor(
        "smilplay/screen/killed/status {\"online\":true,\"screen\":\"killed\",\"group\":\"hall\"", Seconds(20)))
        << testing::PrintToString(status.lines());
    ASSERT_TRUE(status.waitFor("smilplay/screen/ended/status {\"online\":true,\"screen\":\"ended\",\"group\":null",
                               Seconds(20)));
    EXPECT_TRUE(status.waitFor("\"presentation\":\"a.smil\",\"running\":true", Seconds(20)));

    // A page change is published at once.
    const size_t before = status.lines().size();
    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/screen/ended/page", "1"));
    EXPECT_TRUE(status.waitFor("smilplay/screen/ended/status {\"online\":true,\"screen\":\"ended\",\"group\":null,"
                               "\"lead\":null",
                               Seconds(20), before));
    EXPECT_TRUE(status.waitFor("\"page\":1,\"shown\":1", Seconds(20), before))
        << testing::PrintToString(status.lines());

    // SIGKILL: the broker sends the last will.
    killed.player->kill();
    EXPECT_TRUE(status.waitFor("smilplay/screen/killed/status {\"online\":false}", Seconds(30)))
        << testing::PrintToString(status.lines());
    // A clean end says it itself.
    ended.player->terminate();
    EXPECT_EQ(ended.player->wait(Seconds(20)), 0);
    EXPECT_TRUE(status.waitFor("smilplay/screen/ended/status {\"online\":false}", Seconds(20)));

    // And both stay offline for whoever asks later.
    MqttSubscriber later(broker_.port(), {"smilplay/screen/+/status"});
    EXPECT_TRUE(later.waitFor("smilplay/screen/killed/status {\"online\":false}", Seconds(20)));
    EXPECT_TRUE(later.waitFor("smilplay/screen/ended/status {\"online\":false}", Seconds(20)));
}

// The wall-clock time as the play log writes it.
std::string isoNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const long ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// The "end" of a play-log line, "" when it has none.
std::string endOf(const std::string& line)
{
    const size_t at = line.find("\"end\":\"");
    return at == std::string::npos ? "" : line.substr(at + 7, 24);
}

TEST_F(GroupE2E, ARestartedBrokerIsReconnectedAndTheShowNeverStops)
{
    // Pictures of the three colours, one a second, in a loop.
    dir_.write("cycle.smil",
               "<smil><head><layout><root-layout>"
               "<regionImage id='bg' left='0' top='0' width='50' height='50'/>"
               "</root-layout></layout></head><body><seq>"
               "<img region='bg' src='a.png' dur='1'><animate attributeName='alpha' to='1'/></img>"
               "<img region='bg' src='b.png' dur='1'><animate attributeName='alpha' to='1'/></img>"
               "<img region='bg' src='c.png' dur='1'><animate attributeName='alpha' to='1'/></img>"
               "</seq></body></smil>");
    ASSERT_TRUE(broker_.start());
    // A durable subscriber: what is published while it is away waits for it.
    auto played = std::make_unique<MqttSubscriber>(
        broker_.port(), std::vector<std::string>{"smilplay/screen/s1/played"}, "harness-played");
    ASSERT_TRUE(played->ready(Seconds(20)));
    Screen& s = startScreen("s1", playerOptions("s1", "", {"--file", "cycle.smil"}));
    ASSERT_TRUE(played->waitFor("\"source\":\"", Seconds(20))) << s.player->out();

    // The colours a few screenshots show, half a second apart.
    auto colours = [&](int shots) {
        std::set<int> seen;
        for (int i = 0; i < shots; ++i) {
            const Image shot = s.shot();
            for (int page = 0; page < 3; ++page)
                if (showsColourPage(shot, page))
                    seen.insert(page);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return seen;
    };
    EXPECT_GE(colours(6).size(), 2u) << "before";

    played->stop();
    broker_.stop();
    const std::string awayFrom = isoNow();
    ASSERT_TRUE(s.player->waitForOutput("mqtt: lost the broker at " + broker_.address(), Seconds(20)))
        << s.player->out();
    EXPECT_GE(colours(8).size(), 2u) << "while the broker is away";
    const std::string awayUntil = isoNow();
    EXPECT_EQ(s.player->countInOutput("mqtt: lost the broker"), 1u) << s.player->out();
    EXPECT_LE(s.player->countInOutput("mqtt: cannot reach the broker"), 1u) << s.player->out();

    ASSERT_TRUE(broker_.start());
    played = std::make_unique<MqttSubscriber>(broker_.port(), std::vector<std::string>{"smilplay/screen/s1/played"},
                                              "harness-played");
    ASSERT_TRUE(s.player->waitForOutput("mqtt: connected to ", Seconds(60), s.player->out().find("mqtt: lost")))
        << s.player->out();
    EXPECT_GE(colours(6).size(), 2u) << "after";
    EXPECT_TRUE(s.player->running());

    // Lines of items that ended while the broker was away came too.
    EXPECT_TRUE(eventually(
        [&] {
            for (const std::string& line : played->lines()) {
                const std::string end = endOf(line);
                if (end > awayFrom && end < awayUntil)
                    return true;
            }
            return false;
        },
        Seconds(30)))
        << awayFrom << " .. " << awayUntil << "\n"
        << testing::PrintToString(played->lines());
    // No line twice over (one item, one line), the ones from before included.
    std::map<std::string, int> seen;
    for (const std::string& line : played->lines())
        EXPECT_EQ(++seen[line], 1) << line;
}

TEST_F(GroupE2E, ARefusedLoginIsReportedOnceAndTheShowGoesOn)
{
    MqttBroker broker(MqttBroker::Options{"screen", "s3cret-word"});
    ASSERT_TRUE(broker.start());
    dir_.write("wrong", "not-the-word\n");
    dir_.write("right", "s3cret-word\n");

    ProcessOptions wrong = playerOptions("w1", "");
    wrong.env["SMILPLAY_MQTT"] = broker.address();
    wrong.env["SMILPLAY_MQTT_USER"] = "screen";
    wrong.env["SMILPLAY_MQTT_PASSWORD_FILE"] = dir_.path() + "/wrong";
    Screen& refused = startScreen("w1", wrong);
    ProcessOptions right = wrong;
    right.env["SMILPLAY_SCREEN"] = "r1";
    right.env["SMILPLAY_MQTT_PASSWORD_FILE"] = dir_.path() + "/right";
    Screen& admitted = startScreen("r1", right);
    ASSERT_TRUE(admitted.player->waitForOutput("mqtt: connected to " + broker.address(), Seconds(30)))
        << admitted.player->out();

    ASSERT_TRUE(refused.player->waitForOutput("mqtt: the broker at " + broker.address() + " refused the connection (",
                                              Seconds(30)))
        << refused.player->out();
    // Tried again (after 1 s, then 2 s) without another line.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(refused.player->countInOutput("refused the connection"), 1u) << refused.player->out();
    EXPECT_TRUE(refused.player->running());
    EXPECT_TRUE(refused.shows(0));
    for (Screen* s : {&refused, &admitted}) {
        EXPECT_EQ(s->player->out().find("s3cret-word"), std::string::npos) << s->name;
        EXPECT_EQ(s->player->out().find("not-the-word"), std::string::npos) << s->name;
        EXPECT_EQ(s->player->err().find("s3cret-word"), std::string::npos) << s->name;
    }
}

// One line of a swap log: when the frame went on screen, what it showed.
struct Swap {
    double unixMs; // wall clock
    int page;
    double showTime; // seconds
};

std::vector<Swap> readSwaps(const std::string& path)
{
    std::vector<Swap> swaps;
    std::ifstream in(path);
    long long us = 0;
    Swap s{};
    while (in >> us >> s.page >> s.showTime) {
        s.unixMs = static_cast<double>(us) / 1000.0;
        swaps.push_back(s);
    }
    return swaps;
}

// The first frame of `page` at or after show time `from`, among frames shown
// after `after` (wall-clock ms); null when there is none.
const Swap* firstFrame(const std::vector<Swap>& swaps, int page, double from, double after)
{
    for (const Swap& s : swaps)
        if (s.unixMs > after && s.page == page && s.showTime >= from - 1e-6)
            return &s;
    return nullptr;
}

TEST_F(GroupE2E, AGroupSwitchesInStep)
{
    // Two presentations of hard switches (no fades), one picture a second:
    // between switches the players draw nothing.
    for (int p = 0; p < 2; ++p) {
        std::string doc = "<smil><head><layout><root-layout>"
                          "<regionImage id='bg' left='0' top='0' width='50' height='50'/>"
                          "</root-layout></layout></head><body><seq>";
        for (int i = 0; i < 6; ++i)
            doc += std::string("<img region='bg' src='") + kPageNames[(i + p) % 3] +
                ".png' dur='1'><animate attributeName='alpha' to='1'/></img>";
        dir_.write("step" + std::to_string(p) + ".smil", doc + "</seq></body></smil>");
    }
    dir_.write("steps.xml",
               "<presentationList><presentation src='step0.smil'/><presentation src='step1.smil'/>"
               "</presentationList>");
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(mqttClearRetained(broker_.port(), "smilplay/group/step/page"));

    // Started at different times: the later ones join the time line of the
    // group that the first one (its lead) sets.
    std::vector<Screen*> group;
    for (const char* name : {"a", "b", "c"}) {
        ProcessOptions o = playerOptions(name, "step", {"--filelist", "steps.xml"});
        o.env["SMILPLAY_TEST_SWAP_LOG"] = dir_.path() + "/swaps-" + name;
        group.push_back(&startScreen(name, o));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    for (Screen* s : group)
        ASSERT_TRUE(s->player->waitForOutput("mqtt: page command 0@", Seconds(20))) << s->name << s->player->out();
    const double joined = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count()) +
        500.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/group/step/page", "1"));
    for (Screen* s : group)
        ASSERT_TRUE(s->player->waitForOutput(kChanging + "1\n", Seconds(20))) << s->name << s->player->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    for (Screen* s : group) {
        s->player->terminate();
        EXPECT_EQ(s->player->wait(Seconds(20)), 0) << s->name;
    }

    std::vector<std::vector<Swap>> swaps;
    for (Screen* s : group) {
        swaps.push_back(readSwaps(s->swapLog));
        ASSERT_FALSE(swaps.back().empty()) << s->name;
    }
    // After the group command: the first frame of presentation 1, and the
    // frame of every switch, is the same frame on every screen: it shows the
    // same show time (one instant of the group's frame grid).
    double worstSkew = 0.0;
    int switches = 0;
    for (double key : {0.0, 1.0, 2.0, 3.0}) {
        std::vector<const Swap*> frames;
        for (const auto& log : swaps)
            frames.push_back(firstFrame(log, 1, key, 0.0));
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_NE(frames[i], nullptr) << group[i]->name << " shows no frame of presentation 1 from " << key;
        ++switches;
        double low = frames[0]->unixMs, high = low;
        for (size_t i = 1; i < frames.size(); ++i) {
            low = std::min(low, frames[i]->unixMs);
            high = std::max(high, frames[i]->unixMs);
            if (realTimeChecks()) {
                EXPECT_NEAR(frames[i]->showTime, frames[0]->showTime, 1e-4)
                    << "switch at " << key << ": " << group[i]->name << " and " << group[0]->name;
            }
        }
        worstSkew = std::max(worstSkew, high - low);
    }
    // Before it, while presentation 0 plays on the time line the first
    // screen gave: the screens that came later switch with it.
    for (double key : {1.0, 2.0, 3.0, 4.0, 5.0}) {
        std::vector<const Swap*> frames;
        for (const auto& log : swaps)
            frames.push_back(firstFrame(log, 0, key, joined));
        bool all = true;
        for (const Swap* f : frames)
            all = all && f && f->showTime < key + 0.5;
        if (!all)
            continue;
        ++switches;
        double low = frames[0]->unixMs, high = low;
        for (size_t i = 1; i < frames.size(); ++i) {
            low = std::min(low, frames[i]->unixMs);
            high = std::max(high, frames[i]->unixMs);
            if (realTimeChecks()) {
                EXPECT_NEAR(frames[i]->showTime, frames[0]->showTime, 1e-4)
                    << "presentation 0, switch at " << key << ": " << group[i]->name;
            }
        }
        worstSkew = std::max(worstSkew, high - low);
    }
    EXPECT_GE(switches, 5);
    std::cout << "in step: " << switches << " switches on 3 screens, worst swap skew " << worstSkew << " ms\n";
}

} // namespace
