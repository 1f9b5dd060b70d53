// Proof of play: the lines a running player appends for a two-item show, and
// a log that cannot be written, which must not stop the show.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "displayTest.h"
#include "engine/playLog.h"

using namespace harness;
using testing::HasSubstr;

namespace {

std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class PlayLogTest : public DisplayTest<480, 270> {
protected:
    ProcessOptions options(const std::string& log)
    {
        // Two pictures one after the other; the second is not there.
        dir_.write("two.smil",
                   "<smil><head><layout><root-layout>"
                   "<regionImage id='pic' left='0' top='0' width='50' height='50'/>"
                   "</root-layout></layout></head><body><seq>"
                   "<img region='pic' src='" +
                       sourceDir() +
                       "/examples/images/checker.jpg' dur='1.5'/>"
                       "<img region='pic' src='missing.jpg' dur='1.5'/>"
                       "</seq></body></smil>");
        ProcessOptions o = playerOptions({"--file", "two.smil"}, dir_.path());
        o.env["SMILPLAY_PLAYLOG"] = log;
        return o;
    }
    TempDir dir_;
};

TEST_F(PlayLogTest, OneWholeLinePerItemAppended)
{
    const std::string log = dir_.write("play.log", "an earlier line\n");
    Process player(binary("smilplay"), options(log));
    const std::regex form("\\{\"start\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)\","
                          "\"end\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)\","
                          "\"presentation\":\"two\\.smil\",\"region\":\"pic\",\"source\":\"([^\"]*)\","
                          "\"loaded\":(true|false)\\}");
    // The second item's line is written when the show stops for its next
    // round. (A very slow first frame may let a round show only its second
    // half: the pair is looked for in any round.)
    std::vector<std::string> lines;
    size_t pair = 0;
    ASSERT_TRUE(eventually(
        [&] {
            lines = linesOf(log);
            for (size_t k = 2; k < lines.size(); ++k)
                if (lines[k].find("missing.jpg") != std::string::npos &&
                    lines[k - 1].find("checker.jpg") != std::string::npos) {
                    pair = k - 1;
                    return true;
                }
            return false;
        },
        Seconds(90)))
        << player.out() << player.err();
    // Stopped like a service, once the next item is on screen: it gets its
    // line too.
    auto loads = [&] {
        const std::string err = player.err();
        size_t n = 0;
        for (size_t at = err.find("loading image:"); at != std::string::npos; at = err.find("loading image:", at + 1))
            ++n;
        return n;
    };
    const size_t loaded = loads();
    ASSERT_TRUE(eventually([&] { return loads() > loaded; }, Seconds(30)));
    const size_t before = linesOf(log).size();
    player.terminate();
    EXPECT_EQ(player.wait(Seconds(60)), 0);
    lines = linesOf(log);
    EXPECT_GT(lines.size(), before);

    EXPECT_EQ(lines[0], "an earlier line");
    for (size_t k = 1; k < lines.size(); ++k)
        EXPECT_TRUE(std::regex_match(lines[k], form)) << lines[k];
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(lines[pair], first, form)) << lines[pair];
    ASSERT_TRUE(std::regex_match(lines[pair + 1], second, form)) << lines[pair + 1];
    EXPECT_EQ(first[3], sourceDir() + "/examples/images/checker.jpg");
    EXPECT_EQ(first[4], "true");
    EXPECT_EQ(second[3], "missing.jpg");
    EXPECT_EQ(second[4], "false");
    // Times in order (the text form sorts like the times): each item from
    // its start to its end, the second where the first ended.
    EXPECT_LT(first[1].str(), first[2].str());
    EXPECT_LE(first[2].str(), second[1].str());
    EXPECT_LT(second[1].str(), second[2].str());
}

TEST_F(PlayLogTest, FailedWritesAreReportedOnceAndTheShowGoesOn)
{
    for (const std::string& log : {std::string("/dev/full"), dir_.path() + "/no/such/dir/play.log"}) {
        Process player(binary("smilplay"), options(log));
        ASSERT_TRUE(player.waitForOutput("Show ended! ", Seconds(60))) << player.out();
        // The next round starts after the failed write of the second item.
        const size_t firstEnd = player.out().find("Show ended! ");
        ASSERT_TRUE(player.waitForOutput("Starting region flow: pic", Seconds(30), firstEnd)) << log;
        EXPECT_TRUE(player.running()) << log;
        EXPECT_EQ(player.countInOutput("ERROR play log: cannot write " + log + ": "), 1u) << player.out();
        player.terminate();
    }
}

TEST(PlayLogLine, EscapesTheTexts)
{
    PlayLog::Entry e;
    e.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798286400123LL));
    e.end = e.start + std::chrono::milliseconds(2500);
    e.presentation = "a \"b\".smil";
    e.region = "r\\1";
    e.source = "line\none\x01";
    e.loaded = true;
    EXPECT_EQ(PlayLog::line(e),
              "{\"start\":\"2026-12-26T12:00:00.123Z\",\"end\":\"2026-12-26T12:00:02.623Z\","
              "\"presentation\":\"a \\\"b\\\".smil\",\"region\":\"r\\\\1\","
              "\"source\":\"line\\none\\u0001\",\"loaded\":true}\n");
}

} // namespace
