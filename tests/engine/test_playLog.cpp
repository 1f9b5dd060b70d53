// Proof of play: the lines a running player appends for a two-item show, and
// a log that cannot be written, which must not stop the show.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "displayTest.h"
#include "base/textConvert.h"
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

// Milliseconds since 1970 of a line's "2026-12-21T12:00:00.000Z" time.
long long msOfIso(const std::string& iso)
{
    std::tm tm{};
    strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return static_cast<long long>(timegm(&tm)) * 1000 + std::stoi(iso.substr(20, 3));
}

// Each line counts the time its item was visible: from its begin (not from
// the moment its region switched to it), to its end (not over the gap after
// a region's last item to the show's end); the presentation the list loads
// in passing at a show's end is never on screen and gets no lines; a name
// that is not UTF-8 comes out as valid UTF-8.
TEST_F(PlayLogTest, LinesCountVisibleTimeOnly)
{
    dir_.write("a.smil",
               "<smil><head><layout><root-layout>"
               "<regionText id='whole' left='0' top='0' width='50' height='20'/>"
               "<regionText id='late' left='0' top='30' width='50' height='20'/>"
               "<regionImage id='pic' left='50' top='50' width='50' height='50'/>"
               "</root-layout></layout></head><body><par>"
               "<text region='whole' dur='6'>whole</text>"
               "<text region='late' begin='2' dur='2'>late</text>"
               "<img region='pic' src='caf\xE9.jpg' dur='6'/>"
               "</par></body></smil>");
    dir_.write("b.smil",
               "<smil><head><layout><root-layout><regionText id='next' width='50' height='20'/>"
               "</root-layout></layout></head><body><text region='next' dur='3'>next</text></body></smil>");
    dir_.write("list.xml", "<presentationList><presentation src='a.smil'/><presentation src='b.smil'/>"
                           "</presentationList>");
    const std::string log = dir_.path() + "/visible.log";
    ProcessOptions o = playerOptions({"--filelist", "list.xml"}, dir_.path());
    o.env["SMILPLAY_PLAYLOG"] = log;
    Process player(binary("smilplay"), o);
    // Two rounds of a.smil, b.smil loaded in passing between them.
    ASSERT_TRUE(eventually([&] { return player.countInOutput("Show ended! ") >= 2; }, Seconds(90))) << player.out();
    player.terminate();
    ASSERT_EQ(player.wait(Seconds(60)), 0);

    const std::regex form("\\{\"start\":\"([^\"]*)\",\"end\":\"([^\"]*)\",\"presentation\":\"([^\"]*)\","
                          "\"region\":\"([^\"]*)\",\"source\":\"([^\"]*)\",\"loaded\":(true|false)\\}");
    std::map<std::string, std::vector<double>> seconds; // by region: each line's visible time
    const std::vector<std::string> lines = linesOf(log);
    for (const std::string& line : lines) {
        EXPECT_EQ(validUtf8(line), line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_EQ(m[3], "a.smil") << line;
        const double visible = (msOfIso(m[2]) - msOfIso(m[1])) / 1000.0;
        EXPECT_GT(visible, 0.0) << line;
        seconds[m[4]].push_back(visible);
        if (m[4] == "pic") {
            EXPECT_EQ(m[5], "caf\xEF\xBF\xBD.jpg");
        }
    }
    ASSERT_GE(seconds["late"].size(), 2u) << lines.size();
    ASSERT_GE(seconds["whole"].size(), 2u);
    // The second round's lines: the first starts before the window's first
    // frame, which can take a moment.
    const double late = seconds["late"][1], whole = seconds["whole"][1];
    // The region switches to its item at 0 and the show ends at 6: counted
    // from the switch or to the end, the item would have 4 s or more.
    EXPECT_LT(late, 3.5);
    EXPECT_GT(late, 0.5);
    EXPECT_GT(whole, 3.5);
    if (realTimeChecks()) {
        EXPECT_NEAR(late, 2.0, 0.3);
        EXPECT_NEAR(whole, 6.0, 0.3);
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

// A full disk or a file size limit cuts a write short: the partial line is
// taken back, so the file holds whole lines only and the next line that fits
// starts a line of its own. (A child process: the limit is the process's.)
TEST(PlayLogAppend, WholeLinesOnlyAtAFileSizeLimit)
{
    TempDir dir;
    const std::string path = dir.path() + "/play.log";
    const std::string a(40, 'a'), b(40, 'b'), c(10, 'c');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        PlayLog log(path, nullptr);
        // 41 + 41 fit; the third line would reach byte 123 and is cut at 100,
        // then taken back; the short one after it fits.
        const bool ok = log.append(a + "\n") && log.append(b + "\n") && !log.append(a + "\n") && log.append(c + "\n");
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{a, b, c}));
}

} // namespace
