// The MQTT client's parts: its settings, the page command payloads, the
// topics, the lead election, and the client itself against a real broker
// (mosquitto on a free port): commands reach the page road, the status is
// retained, a plain group command is timed by the lead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/wallClock.h"
#include "control/groupControl.h"
#include "control/pageControl.h"
#include "control/statusPage.h"
#include "harness.h"

using namespace harness;
using testing::HasSubstr;

namespace {

// One environment and what must come of it. A refused case is compared by its message alone, so
// its host, screen, group and port are just fillers.
struct SettingsCase {
    const char* name;
    std::map<std::string, std::string> env;
    bool ok;
    std::string host, screen, group; // expected, when ok
    int port;
    std::string why; // a part of the message, when not ok
};

TEST(MqttSettings, Table)
{
    TempDir dir;
    const std::string password = dir.write("password", "pa ss:word\nsecond line\n");
    // The first line is empty although the file is not, and that counts as holding no password.
    const std::string empty = dir.write("empty", "\n");
    // 5000 bytes, above the limit of 4 KB that the message names.
    const std::string big = dir.write("big", std::string(5000, 'x'));
    // Without SMILPLAY_SCREEN the name comes from the host name passed in below: "kiosk 7.hall"
    // becomes "kiosk-7.hall", with the space replaced and the dot kept. Without a port, 1883
    // applies. 70000 is refused because a port ends at 65535.
    const SettingsCase cases[] = {
        {"unset: off", {}, true, "", "", "", 1883, ""},
        {"host", {{"SMILPLAY_MQTT", "broker.local"}}, true, "broker.local", "kiosk-7.hall", "", 1883, ""},
        {"host and port",
         {{"SMILPLAY_MQTT", "10.0.0.5:8883"}, {"SMILPLAY_SCREEN", "s1"}, {"SMILPLAY_GROUP", "hall"}},
         true,
         "10.0.0.5",
         "s1",
         "hall",
         8883,
         ""},
        {"bad port", {{"SMILPLAY_MQTT", "b:70000"}}, false, "", "", "", 0, "SMILPLAY_MQTT is not"},
        {"empty port", {{"SMILPLAY_MQTT", "b:"}}, false, "", "", "", 0, "SMILPLAY_MQTT is not"},
        {"bad host", {{"SMILPLAY_MQTT", "a b"}}, false, "", "", "", 0, "SMILPLAY_MQTT is not"},
        {"screen with a slash",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_SCREEN", "a/b"}},
         false,
         "",
         "",
         "",
         0,
         "SMILPLAY_SCREEN is not a name"},
        {"screen wildcard",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_SCREEN", "+"}},
         false,
         "",
         "",
         "",
         0,
         "SMILPLAY_SCREEN"},
        {"group wildcard",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_GROUP", "#"}},
         false,
         "",
         "",
         "",
         0,
         "SMILPLAY_GROUP is not a name"},
        {"group too long",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_GROUP", std::string(65, 'g')}},
         false,
         "",
         "",
         "",
         0,
         "SMILPLAY_GROUP"},
        {"password without user",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_MQTT_PASSWORD_FILE", password}},
         false,
         "",
         "",
         "",
         0,
         "needs SMILPLAY_MQTT_USER"},
        {"missing password file",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_MQTT_USER", "u"}, {"SMILPLAY_MQTT_PASSWORD_FILE", dir.path() + "/none"}},
         false,
         "",
         "",
         "",
         0,
         "cannot read SMILPLAY_MQTT_PASSWORD_FILE"},
        {"empty password file",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_MQTT_USER", "u"}, {"SMILPLAY_MQTT_PASSWORD_FILE", empty}},
         false,
         "",
         "",
         "",
         0,
         "holds no password"},
        {"password file too big",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_MQTT_USER", "u"}, {"SMILPLAY_MQTT_PASSWORD_FILE", big}},
         false,
         "",
         "",
         "",
         0,
         "larger than 4 KB"},
        {"missing CA file",
         {{"SMILPLAY_MQTT", "b"}, {"SMILPLAY_MQTT_CAFILE", dir.path() + "/ca.pem"}},
         false,
         "",
         "",
         "",
         0,
         "cannot read SMILPLAY_MQTT_CAFILE"},
    };
    for (const SettingsCase& c : cases) {
        MqttSettings s;
        std::string why;
        // The look-up is passed in, so the cases run without touching the environment of the
        // process. Like getenv, it answers null for a name that is not set.
        const bool ok = mqttSettingsFrom(
            [&](const char* name) {
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
            },
            "kiosk 7.hall", s, why);
        // A wrong verdict ends the whole table here, because the fields checked below mean nothing
        // then.
        ASSERT_EQ(ok, c.ok) << c.name << ": " << why;
        if (!ok) {
            EXPECT_THAT(why, HasSubstr(c.why)) << c.name;
            continue;
        }
        // This holds because each accepted case with any setting at all also sets SMILPLAY_MQTT,
        // which is what turns the client on.
        EXPECT_EQ(s.on, !c.env.empty()) << c.name;
        // While the client is off, the other expected values of the case are not looked at.
        if (!s.on)
            continue;
        EXPECT_EQ(s.host, c.host) << c.name;
        EXPECT_EQ(s.port, c.port) << c.name;
        EXPECT_EQ(s.screen, c.screen) << c.name;
        EXPECT_EQ(s.group, c.group) << c.name;
    }
}

TEST(MqttSettings, ThePasswordIsTheFirstLineAndNeverInAMessage)
{
    TempDir dir;
    // The line ends in CR LF here, and both have to go, while the space and the colon inside the
    // password stay.
    const std::string file = dir.write("password", "pa ss:word\r\nsecond line\n");
    std::map<std::string, std::string> env = {{"SMILPLAY_MQTT", "b"},
                                              {"SMILPLAY_MQTT_USER", "screen"},
                                              {"SMILPLAY_MQTT_PASSWORD_FILE", file}};
    // Looks into env by reference, so the changes made to the map further down are seen by the
    // later calls.
    auto get = [&](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    MqttSettings s;
    std::string why;
    ASSERT_TRUE(mqttSettingsFrom(get, "h", s, why)) << why;
    EXPECT_EQ(s.password, "pa ss:word");
    EXPECT_EQ(s.user, "screen");

    // A bad setting beside it: the message names the setting, not the password.
    env["SMILPLAY_SCREEN"] = "pa ss:word";
    ASSERT_FALSE(mqttSettingsFrom(get, "h", s, why));
    EXPECT_THAT(why, HasSubstr("SMILPLAY_SCREEN"));
    // Taken out again so that the missing CA file is the only bad setting in the last call.
    env.erase("SMILPLAY_SCREEN");
    env["SMILPLAY_MQTT_CAFILE"] = dir.path() + "/none";
    ASSERT_FALSE(mqttSettingsFrom(get, "h", s, why));
    // Searches for the start of the password, so a message that quotes only a part of it from the
    // beginning is found too.
    EXPECT_EQ(why.find("pa ss"), std::string::npos) << why;
}

// A payload is a page of one to nine digits, optionally followed by "@" and a time in Unix
// milliseconds. Blanks around a plain page are accepted, a blank before the "@" is not. Ten digits
// are refused even where the number would fit an int, as 1234567890 does.
TEST(PageCommandPayload, Table)
{
    const struct {
        const char* payload;
        bool ok;
        int page;
        // Needs its own flag because 0 is a valid time: "3@0" is timed, while a plain "3" is not,
        // and both carry a time of 0.
        bool timed;
        int64_t at;
    } cases[] = {
        {"2", true, 2, false, 0},
        {" 2\n", true, 2, false, 0},
        {"0", true, 0, false, 0},
        {"999999999", true, 999999999, false, 0},
        {"2@1766332800000", true, 2, true, 1766332800000},
        {"3@0", true, 3, true, 0},
        {"", false, 0, false, 0},
        {" ", false, 0, false, 0},
        {"x", false, 0, false, 0},
        {"-1", false, 0, false, 0},
        {"+1", false, 0, false, 0},
        {"1234567890", false, 0, false, 0},
        {"2@", false, 0, false, 0},
        {"@5", false, 0, false, 0},
        {"2@soon", false, 0, false, 0},
        {"2 @5", false, 0, false, 0},
        {"2@5@6", false, 0, false, 0},
        {"2@12345678901234567", false, 0, false, 0},
        {"page:2", false, 0, false, 0},
        {"2;reboot", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        PageCommand command;
        ASSERT_EQ(parsePageCommand(c.payload, command), c.ok) << "'" << c.payload << "'";
        if (!c.ok)
            continue;
        EXPECT_EQ(command.page, c.page) << c.payload;
        EXPECT_EQ(command.timed, c.timed) << c.payload;
        EXPECT_EQ(command.atUnixMs, c.at) << c.payload;
        PageCommand again;
        // Writes the command out as text and reads it back, so the two functions must agree on the
        // form. For an untimed command both times are 0.
        ASSERT_TRUE(parsePageCommand(pageCommandText(command), again)) << c.payload;
        EXPECT_EQ(again.atUnixMs, command.atUnixMs) << c.payload;
    }
}

// An empty result means that the topic is not one of a screen with this ending. The name must fill
// exactly one topic level, so neither an empty level nor "a/b" counts.
TEST(GroupTopics, ScreenOfATopic)
{
    EXPECT_EQ(groupTopics::groupPage("hall"), "smilplay/group/hall/page");
    EXPECT_EQ(groupTopics::screenOf("smilplay/screen/s1/status", "status"), "s1");
    EXPECT_EQ(groupTopics::screenOf("smilplay/screen/s1/played", "status"), "");
    EXPECT_EQ(groupTopics::screenOf("smilplay/screen//status", "status"), "");
    EXPECT_EQ(groupTopics::screenOf("smilplay/screen/a/b/status", "status"), "");
    EXPECT_EQ(groupTopics::screenOf("smilplay/screens/s1/status", "status"), "");
}

// The name that sorts first among the online screens of the group leads. The screen's own name,
// here "m", takes part without any status, so there is a lead even when nobody else is heard.
TEST(LeadElection, TheFirstOnlineScreenOfTheGroupLeads)
{
    // The time is an argument of each call, so a status can be made stale without waiting.
    const int64_t now = 1000000000;
    LeadElection e("m", "hall");
    EXPECT_EQ(e.lead(now), "m");
    // Writes "x" as the screen in each status. The election has to go by the name given to
    // statusOf(), or the results below could not come out.
    auto status = [&](bool online, const char* group, int64_t at) {
        return std::string("{\"online\":") + (online ? "true" : "false") +
            ",\"screen\":\"x\",\"group\":" + (group ? std::string("\"") + group + "\"" : "null") +
            ",\"statusAt\":" + std::to_string(at) + "}";
    };
    // "z" is online in the right group but sorts after "m", so the lead does not change.
    e.statusOf("z", status(true, "hall", now), now);
    EXPECT_EQ(e.lead(now), "m");
    e.statusOf("k", status(true, "lobby", now), now);
    EXPECT_EQ(e.lead(now), "m") << "another group";
    e.statusOf("c", status(true, nullptr, now), now);
    EXPECT_EQ(e.lead(now), "m") << "no group";
    e.statusOf("b", status(true, "hall", now), now);
    EXPECT_EQ(e.lead(now), "b");
    // leads() asks about the screen's own name: "m" has given way to "b".
    EXPECT_FALSE(e.leads(now));
    // Its will: the next one leads.
    e.statusOf("b", "{\"online\":false}", now);
    // "z" is still online at this point, but "m" sorts before it.
    EXPECT_EQ(e.lead(now), "m");
    // A status long unrenewed (its screen vanished while the broker was down).
    e.statusOf("a", status(true, "hall", now - LeadElection::kStaleMs - 1), now);
    EXPECT_EQ(e.lead(now), "m");
    e.statusOf("a", status(true, "hall", now), now);
    EXPECT_EQ(e.lead(now), "a");
    // Garbage does not elect anybody.
    e.statusOf("0", "online", now);
    e.statusOf("1", "{\"online\":maybe,\"group\":\"hall\"}", now);
    EXPECT_EQ(e.lead(now), "a");
    // Forgets the screens heard so far, which leaves the screen's own name as the only candidate.
    e.clear();
    EXPECT_EQ(e.lead(now), "m");
}

// The client against a real broker.
class GroupClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here also skips the test body, but TearDown() still runs.
        if (!haveMosquitto())
            GTEST_SKIP() << "mosquitto is missing (scripts/setup installs it)";
        ASSERT_TRUE(broker_.start());
        settings_.on = true;
        settings_.host = "127.0.0.1";
        // Read after the start of the broker, and copied: the settings keep this port when a test
        // stops the broker later.
        settings_.port = broker_.port();
        settings_.screen = "unit";
        settings_.group = "solo";
        StatusSnapshot s;
        s.shown = 1;
        s.presentations = 3;
        s.presentation = "b.smil";
        s.running = true;
        s.showStartedUnixMs = static_cast<double>(unixMsNow());
        board_.publish(s, true);
        // Page 1 matches the snapshot above and differs from the pages 2 and 0 that the tests
        // send, so a change of page can be seen.
        requestPage(1);
    }
    // The requested page is global and would otherwise carry over into the next test.
    void TearDown() override { requestPage(0); }

    MqttBroker broker_;
    MqttSettings settings_;
    StatusBoard board_;
};

TEST_F(GroupClientTest, CommandsReachThePageRoadAndTheStatusIsRetained)
{
    GroupClient client(settings_, board_);
    client.start();
    // Subscribes after the client has started. As the status is retained, it arrives even if it
    // was published before the subscription.
    MqttSubscriber status(broker_.port(), {"smilplay/screen/unit/status", "smilplay/group/solo/page"});
    ASSERT_TRUE(status.waitFor("\"online\":true,\"screen\":\"unit\",\"group\":\"solo\",\"lead\":\"unit\"", Seconds(20)))
        << testing::PrintToString(status.lines());
    EXPECT_TRUE(status.waitFor("\"page\":1,\"shown\":1,\"presentations\":3,\"presentation\":\"b.smil\"", Seconds(5)));
    // Alone in its group it leads, and gives the group its own time line.
    ASSERT_TRUE(status.waitFor("smilplay/group/solo/page 1@", Seconds(20)));

    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/screen/unit/page", "2"));
    EXPECT_TRUE(eventually([] { return gPage.load() == 2; }, Seconds(20)));
    // -1 means that no time line is set: a plain command to a single screen switches the page
    // without one.
    EXPECT_EQ(pageTimeline().page, -1);

    // The time lies far in the past and must still be taken over as it is given.
    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/screen/unit/page", "0@1234567"));
    EXPECT_TRUE(eventually([] { return pageTimeline().page == 0; }, Seconds(20)));
    EXPECT_EQ(pageTimeline().startUnixMs, 1234567);
    EXPECT_EQ(gPage.load(), 0);

    // A plain group command: the lead times it half a second ahead, for
    // every screen of the group, retained.
    const int64_t before = unixMsNow();
    ASSERT_TRUE(mqttPublish(broker_.port(), "smilplay/group/solo/page", "2"));
    EXPECT_TRUE(eventually([] { return pageTimeline().page == 2; }, Seconds(20)));
    EXPECT_GE(pageTimeline().startUnixMs, before + GroupClient::kSwitchLeadMs);
    EXPECT_LE(pageTimeline().startUnixMs, unixMsNow() + GroupClient::kSwitchLeadMs);
    // Subscribes only after the timed command went out, so it can receive that command only
    // because the broker retained it.
    MqttSubscriber later(broker_.port(), {"smilplay/group/solo/page"});
    EXPECT_TRUE(later.waitFor("smilplay/group/solo/page 2@" + std::to_string(pageTimeline().startUnixMs), Seconds(20)))
        << testing::PrintToString(later.lines());

    // Proof of play goes out as it comes.
    MqttSubscriber played(broker_.port(), {"smilplay/screen/unit/played"});
    // The subscription must be in place before the lines are sent, or the first one could be
    // missed.
    ASSERT_TRUE(played.ready(Seconds(20)));
    client.playLogLine("{\"source\":\"one\"}");
    client.playLogLine("{\"source\":\"two\"}");
    EXPECT_TRUE(played.waitFor("smilplay/screen/unit/played {\"source\":\"two\"}", Seconds(20)));
    // Counted after the second line has arrived: the first must have come before it, and only
    // once.
    EXPECT_EQ(played.count("{\"source\":\"one\"}"), 1u);

    // An orderly stop reports the screen as offline with the same short text that the lead
    // election reads as a screen gone.
    client.stop();
    EXPECT_TRUE(status.waitFor("smilplay/screen/unit/status {\"online\":false}", Seconds(20)));
}

TEST_F(GroupClientTest, ProofOfPlayWaitsForTheBrokerWithinItsBound)
{
    // SetUp() has already started the broker. It is stopped before the client starts, so the lines
    // below have to be queued.
    broker_.stop();
    GroupClient client(settings_, board_);
    client.start();
    // More than the queue holds, while the broker is away: the oldest go.
    for (size_t i = 0; i < GroupClient::kPlayedQueue + 5; ++i)
        client.playLogLine("{\"n\":" + std::to_string(i) + "}");
    // The client still uses the port read in SetUp(), so the restarted broker has to listen on
    // that same port.
    ASSERT_TRUE(broker_.start());
    MqttSubscriber played(broker_.port(), {"smilplay/screen/unit/played"});
    ASSERT_TRUE(played.ready(Seconds(20)));
    // The lines are numbered 0 to kPlayedQueue + 4. Five are too many, so 0 to 4 are dropped and 5
    // is the oldest one left. Waiting for the last line first means the counts below see the queue
    // delivered.
    EXPECT_TRUE(played.waitFor("{\"n\":" + std::to_string(GroupClient::kPlayedQueue + 4) + "}", Seconds(60)));
    // The closing brace belongs to the search: without it, 40 would match as well as 4.
    EXPECT_EQ(played.count("{\"n\":4}"), 0u);
    EXPECT_EQ(played.count("{\"n\":5}"), 1u);
}

} // namespace
