// The player as a program on a virtual display: command line, start-up lines,
// bad input, and a presentation list that loops.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "displayTest.h"

using namespace harness;
using testing::HasSubstr;

namespace {

class PlayerTest : public DisplayTest<1280, 720> {
protected:
    ProcessOptions options(std::vector<std::string> args) const { return playerOptions(std::move(args), dir_.path()); }
    static std::string textShow(const std::string& label, double dur)
    {
        return "<smil><head><layout><root-layout>"
               "<regionText id='label' left='10' top='10' width='80' height='30' fontSize='60'/>"
               "</root-layout></layout></head><body><seq>"
               "<text region='label' dur='" +
            std::to_string(dur) + "'>" + label +
            "</text>"
            "</seq></body></smil>";
    }

    TempDir dir_;
};

// The X server stops under the running player: a line and the usual status,
// not Xlib's status 1.
TEST_F(PlayerTest, DisplayGoingAwayEndsWithALineAndStatusZero)
{
    VirtualDisplay own(320, 240);
    ASSERT_TRUE(own.start());
    dir_.write("show.smil", textShow("going", 600));
    ProcessOptions o = options({"--file", "show.smil"});
    o.env["DISPLAY"] = own.name();
    Process player(binary("smilplay"), o);
    ASSERT_TRUE(player.waitForOutput("Starting region flow: label\n", Seconds(30))) << player.err();
    ASSERT_TRUE(waitForWindow(own.name(), Seconds(20)));
    own.stop();
    std::optional<int> status = player.wait(Seconds(30));
    ASSERT_TRUE(status.has_value()) << "the player did not end";
    EXPECT_EQ(*status, 0) << player.err();
    EXPECT_THAT(player.out(), HasSubstr("Error, the connection to the display was lost\n"));
}

TEST_F(PlayerTest, WithoutArgumentsPrintsUsage)
{
    RunResult r = run(binary("smilplay"), options({}), Seconds(30));
    ASSERT_TRUE(r.status.has_value()) << "smilplay did not end";
    EXPECT_EQ(*r.status, 0);
    EXPECT_EQ(r.out, "display:1280 720\nwindow:0 0\nusage: --file or --filelist\n");
}

TEST_F(PlayerTest, OptionWithoutValueCountsAsAbsent)
{
    for (const char* option : {"--file", "--filelist"}) {
        RunResult r = run(binary("smilplay"), options({option}), Seconds(30));
        ASSERT_TRUE(r.status.has_value());
        EXPECT_EQ(*r.status, 0);
        EXPECT_THAT(r.out, HasSubstr("usage: --file or --filelist\n")) << option;
    }
}

// --file wins whenever it is given: an empty value is a usage error, also
// beside a list that could be played.
TEST_F(PlayerTest, EmptyFileValueIsNotReplacedByTheList)
{
    dir_.write("a.smil", textShow("A", 30));
    dir_.write("list.xml", "<presentationList><presentation src='a.smil'/></presentationList>");
    const std::vector<std::string> cases[] = {{"--file", "", "--filelist", "list.xml"},
                                              {"--filelist", "list.xml", "--file", ""}};
    for (const auto& args : cases) {
        RunResult r = run(binary("smilplay"), options(args), Seconds(30));
        ASSERT_TRUE(r.status.has_value()) << args[0];
        EXPECT_EQ(*r.status, 0) << args[0];
        EXPECT_THAT(r.out, HasSubstr("usage: --file or --filelist\n")) << args[0];
        EXPECT_EQ(r.out.find("Loading presentation"), std::string::npos) << r.out;
    }
}

TEST_F(PlayerTest, UnplayableFilesEndWithTheMessageAndTheReason)
{
    // Each case: the file, its content, and the line after the message that
    // says which of missing, malformed or zero duration it was.
    const struct {
        const char* name;
        std::string content;
        std::string reason;
    } cases[] = {
        {"empty.smil", "", "malformed empty.smil: Error document empty. (row 0, column 0)"},
        {"truncated.smil", "<smil><head><layout><root-layout><regionText id='a'",
         "malformed truncated.smil: Error parsing Element. (row 1, column 46)"},
        {"binary.smil",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         "malformed binary.smil: "},
        {"notsmil.smil", "<html><body>hi</body></html>",
         "malformed notsmil.smil: its first node is not the smil element"},
        {"declaration.smil", "<?xml version='1.0'?>" + textShow("x", 2),
         "malformed declaration.smil: its first node is not the smil element"},
        {"noduration.smil",
         "<smil><head><layout><root-layout><regionText id='a'/></root-layout></layout></head>"
         "<body><text region='a'>no dur</text></body></smil>",
         "no item has a duration"},
    };
    for (const auto& c : cases) {
        dir_.write(c.name, c.content);
        RunResult r = run(binary("smilplay"), options({"--file", c.name}), Seconds(30));
        ASSERT_TRUE(r.status.has_value()) << c.name;
        EXPECT_EQ(*r.status, 0) << c.name;
        EXPECT_THAT(r.out, HasSubstr(std::string("Loading presentation: ") + c.name + "\n")) << c.name;
        EXPECT_THAT(r.out, HasSubstr("File missing, malformed or zero duration!\n" + c.reason)) << c.name;
    }

    RunResult missing = run(binary("smilplay"), options({"--file", "missing.smil"}), Seconds(30));
    ASSERT_TRUE(missing.status.has_value());
    EXPECT_EQ(*missing.status, 0);
    EXPECT_THAT(missing.out,
                HasSubstr("Loading presentation: missing.smil\nFile missing, malformed or zero "
                          "duration!\ncannot read missing.smil: No such file or directory\n"));

    const struct {
        const char* name;
        const char* content; // null: no such file
        std::string reason;
    } lists[] = {
        {"nolist.xml", nullptr, "cannot read nolist.xml: No such file or directory"},
        {"html.xml", "<html/>", "malformed html.xml: no presentationList element"},
        {"none.xml", "<presentationList><presentation/></presentationList>", "no presentation in none.xml"},
    };
    for (const auto& l : lists) {
        if (l.content)
            dir_.write(l.name, l.content);
        RunResult list = run(binary("smilplay"), options({"--filelist", l.name}), Seconds(30));
        ASSERT_TRUE(list.status.has_value());
        EXPECT_EQ(*list.status, 0);
        EXPECT_THAT(list.out, HasSubstr(std::string("Loading presentation list: ") + l.name + "\n"));
        EXPECT_THAT(list.out, HasSubstr("File missing, malformed or zero duration!\n" + l.reason + "\n")) << l.name;
    }
}

TEST_F(PlayerTest, HelpAndVersion)
{
    // No display is needed; the usage goes to standard output. A value of
    // --file that reads "--help" is still a file name.
    std::vector<const char*> programs{"smilplay", "layoutbench"};
    if (SMIL_HAVE_SPOTWATCH)
        programs.push_back("spotwatch");
    if (SMIL_HAVE_ARCHIVE_SERVER)
        programs.push_back("archive_server");
    for (const char* program : programs) {
        ProcessOptions o = options({"--help"});
        o.env["DISPLAY"] = ":64999";
        RunResult help = run(binary(program), o, Seconds(30));
        EXPECT_EQ(help.status, 0) << program;
        EXPECT_THAT(help.out, HasSubstr(std::string("usage: ") + program)) << program;
        EXPECT_EQ(help.err, "") << program;
        o.args = {"--version"};
        RunResult version = run(binary(program), o, Seconds(30));
        EXPECT_EQ(version.status, 0) << program;
        EXPECT_THAT(version.out, testing::MatchesRegex(std::string(program) + " [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    }
    RunResult asFile = run(binary("smilplay"), options({"--file", "--help"}), Seconds(30));
    EXPECT_THAT(asFile.out, HasSubstr("Loading presentation: --help\n"));
}

TEST_F(PlayerTest, FileWinsOverFilelist)
{
    dir_.write("a.smil", textShow("A", 30));
    dir_.write("list.xml", "<presentationList><presentation src='b.smil'/></presentationList>");
    Process p(binary("smilplay"), options({"--filelist", "list.xml", "--file", "a.smil"}));
    ASSERT_TRUE(p.waitForOutput("Starting region flow: label", Seconds(30))) << p.out();
    EXPECT_THAT(p.out(), HasSubstr("Loading presentation: a.smil\n"));
    EXPECT_EQ(p.out().find("Loading presentation list"), std::string::npos);
}

TEST_F(PlayerTest, ListOfThreeReturnsToPageZeroFromTimeZero)
{
    dir_.write("a.smil", textShow("AAAA", 1.5));
    dir_.write("b.smil", textShow("BBBB", 1.5));
    dir_.write("c.smil", textShow("CCCC", 1.5));
    dir_.write("list.xml",
               "<presentationList><presentation src='a.smil'/><presentation src='b.smil'/>"
               "<presentation src='c.smil'/></presentationList>");
    Process p(binary("smilplay"), options({"--filelist", "list.xml"}));
    ASSERT_TRUE(p.waitForOutput("Starting region flow: label", Seconds(30))) << p.out() << p.err();

    // Each end loads the next presentation and the page handler brings back
    // presentation 0 (the page number stays 0), which starts again.
    ASSERT_TRUE(eventually([&] { return p.countInOutput("Show ended! \n") >= 2; }, Seconds(30))) << p.out();
    std::string out = p.out();
    size_t firstEnd = out.find("Show ended! \n");
    std::string afterEnd = out.substr(firstEnd);
    EXPECT_THAT(afterEnd, HasSubstr("Loading presentation: b.smil\n"));
    EXPECT_THAT(afterEnd, HasSubstr("************* CHANGING  presentation!************** 0\n"));
    EXPECT_LT(afterEnd.find("Loading presentation: b.smil"), afterEnd.find("CHANGING  presentation!"));
    EXPECT_THAT(afterEnd.substr(afterEnd.find("CHANGING")), HasSubstr("Loading presentation: a.smil\n"));
    EXPECT_EQ(out.find("Loading presentation: c.smil"), std::string::npos);

    // The text is on screen (a single screenshot may fall into the fade-in
    // after a restart, when the text is still transparent).
    EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).distinctColours() > 1; }, Seconds(10)));
    p.terminate();
}

// A player out of descriptors (its limit set below what it holds, as a flood
// of connections or a leak would leave it) cannot read its presentation when
// the show comes round again: it says why, keeps trying, and the show is back
// once descriptors are free. With --file there is no other presentation that
// could bring it back.
TEST_F(PlayerTest, LoadWithoutDescriptorsSaysWhyAndTheShowComesBack)
{
    // The sanitizers need descriptors of their own for their checks (one
    // tests memory through a pipe, and reports as a false one when it
    // cannot have it), so a player out of descriptors is checked here only.
    if (sanitizersOn())
        GTEST_SKIP() << "the sanitizers' checks need descriptors";
    dir_.write("a.smil", textShow("AAAA", 2.0));
    Process p(binary("smilplay"), options({"--file", "a.smil"}));
    ASSERT_TRUE(p.waitForOutput("Starting region flow: label", Seconds(30))) << p.out() << p.err();
    ASSERT_TRUE(eventually([&] { return screenshot(display_->name()).distinctColours() > 1; }, Seconds(10)));

    const int held = settledFdCount(p.pid());
    ASSERT_GT(held, 0);
    ASSERT_TRUE(setDescriptorLimit(p.pid(), lowestFreeDescriptor(p.pid()))) << "prlimit refused";
    const size_t from = p.out().size();
    const std::string why = "Presentation not played (cannot read a.smil: Too many open files), trying again in 1 s\n";
    const bool said = p.waitForOutput(why, Seconds(20), from);
    // Nothing is on the screen while it cannot be read.
    const bool dark =
        said && eventually([&] { return screenshot(display_->name()).distinctColours() == 1; }, Seconds(5));
    ASSERT_TRUE(setDescriptorLimit(p.pid(), held + 512)) << "the player ended\n" << p.out().substr(from) << p.err();
    EXPECT_TRUE(said) << p.out().substr(from);
    EXPECT_TRUE(dark);

    // Tried again, and playing.
    const size_t retried = p.out().size();
    EXPECT_TRUE(p.waitForOutput("Starting region flow: label", Seconds(40), retried)) << p.out().substr(from);
    EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).distinctColours() > 1; }, Seconds(10)));
    EXPECT_TRUE(p.running());
    p.terminate();
}

// SIGTERM, SIGINT and SIGHUP end the player as Escape does, from its first
// line on: status 0, and the play log holds a line for what was on screen and
// nothing for what never was.
TEST_F(PlayerTest, StopSignalsEndLikeEscapeFromTheStart)
{
    dir_.write("show.smil", textShow("signalled", 600));
    struct Case {
        int signal;
        bool early; // sent at the first line, before the show is loaded
    };
    for (const Case c : {Case{SIGHUP, false}, Case{SIGTERM, false}, Case{SIGTERM, true}, Case{SIGINT, true},
                         Case{SIGHUP, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.early ? ", early" : ", while playing"));
        const std::string log = dir_.path() + "/play-" + std::to_string(c.signal) + (c.early ? "e" : "") + ".log";
        ProcessOptions o = options({"--file", "show.smil"});
        o.env["SMILPLAY_PLAYLOG"] = log;
        Process player(binary("smilplay"), o);
        if (c.early) {
            ASSERT_TRUE(player.waitForOutput("display:", Seconds(30))) << player.err();
        } else {
            ASSERT_TRUE(player.waitForOutput("Starting region flow: label\n", Seconds(30))) << player.err();
            ASSERT_TRUE(eventually([&] { return screenshot(display_->name()).distinctColours() > 1; }, Seconds(20)));
        }
        ::kill(player.pid(), c.signal);
        EXPECT_EQ(player.wait(Seconds(60)), 0) << player.out() << player.err();
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.early) {
            EXPECT_EQ(all, "");
        } else {
            EXPECT_THAT(all, HasSubstr("\"source\":\"signalled\""));
            EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
        }
    }
}

TEST(PlayerWithoutDisplay, EndsCleanly)
{
    TempDir dir;
    dir.write("a.smil",
              "<smil><head><layout><root-layout><regionText id='a' width='50' height='50'/>"
              "</root-layout></layout></head><body><text region='a' dur='5'>x</text></body></smil>");
    ProcessOptions o;
    o.args = {"--file", "a.smil"};
    // A display that does not exist (an unset DISPLAY would fall back to :0,
    // which another test's virtual display may hold).
    o.env["DISPLAY"] = ":64999";
    o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
    o.cwd = dir.path();
    RunResult r = run(binary("smilplay"), o, Seconds(30));
    ASSERT_TRUE(r.status.has_value()) << "smilplay hung without a display";
    EXPECT_EQ(*r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("display:0 0\n"));
}

} // namespace
