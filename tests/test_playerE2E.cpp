// The player as a program on a virtual display: command line, start-up lines,
// bad input, and a presentation list that loops.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "displayTest.h"

using namespace harness;
using testing::HasSubstr;

namespace {

// Starts the smilplay binary with files written to a temporary directory and judges it by exit
// status, printed lines and, in one test, the screen. Cases where the player should end by itself
// go through run, which gives up after a time limit; cases where a show keeps playing hold a
// Process and wait for its output. The last test stands outside the fixture because it needs a
// display that is not there.
class PlayerTest : public DisplayTest<1280, 720> {
protected:
    ProcessOptions options(std::vector<std::string> args) const { return playerOptions(std::move(args), dir_.path()); }
    // The region id is the fixed word 'label' whatever text is passed, which is why tests wait for
    // "Starting region flow: label". The text goes in unescaped, so it must hold no markup
    // characters. A duration of 1.5 is written as 1.500000.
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

    // GoogleTest builds a new fixture object for each test, so files written by one test are not
    // seen by the next.
    TempDir dir_;
};

TEST_F(PlayerTest, WithoutArgumentsPrintsUsage)
{
    RunResult r = run(binary("smilplay"), options({}), Seconds(30));
    // An empty status means the program was still running at the time limit; the check must be
    // fatal, as the next line dereferences the status.
    ASSERT_TRUE(r.status.has_value()) << "smilplay did not end";
    EXPECT_EQ(*r.status, 0);
    // The whole output is compared, so an extra start-up line breaks this test; the size is the
    // one given to DisplayTest.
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
    // Playable and 30 seconds long: a player that fell back to the list would start loading it and
    // be noticed.
    dir_.write("a.smil", textShow("A", 30));
    dir_.write("list.xml", "<presentationList><presentation src='a.smil'/></presentationList>");
    // Both orders, so the outcome cannot depend on which option is parsed last.
    const std::vector<std::string> cases[] = {{"--file", "", "--filelist", "list.xml"},
                                              {"--filelist", "list.xml", "--file", ""}};
    for (const auto& args : cases) {
        RunResult r = run(binary("smilplay"), options(args), Seconds(30));
        ASSERT_TRUE(r.status.has_value()) << args[0];
        EXPECT_EQ(*r.status, 0) << args[0];
        EXPECT_THAT(r.out, HasSubstr("usage: --file or --filelist\n")) << args[0];
        // This text is also the beginning of "Loading presentation list", so one search rules out
        // both kinds of loading.
        EXPECT_EQ(r.out.find("Loading presentation"), std::string::npos) << r.out;
    }
}

TEST_F(PlayerTest, UnplayableFilesEndWithTheMessage)
{
    // Each file fails differently: no content, cut off inside a tag, not text, wrong root element,
    // an XML declaration before an otherwise playable show, and a text without dur. The binary row
    // gives its length, 10, to keep the three NULs, and its literal is split so that the E is not
    // read as part of the hex escape.
    const std::pair<const char*, std::string> cases[] = {
        {"empty.smil", ""},
        {"truncated.smil", "<smil><head><layout><root-layout><regionText id='a'"},
        {"binary.smil",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10)},
        {"notsmil.smil", "<html><body>hi</body></html>"},
        {"declaration.smil", "<?xml version='1.0'?>" + textShow("x", 2)},
        {"noduration.smil",
         "<smil><head><layout><root-layout><regionText id='a'/></root-layout></layout></head>"
         "<body><text region='a'>no dur</text></body></smil>"},
    };
    for (const auto& c : cases) {
        dir_.write(c.first, c.second);
        RunResult r = run(binary("smilplay"), options({"--file", c.first}), Seconds(30));
        ASSERT_TRUE(r.status.has_value()) << c.first;
        EXPECT_EQ(*r.status, 0) << c.first;
        EXPECT_THAT(r.out, HasSubstr(std::string("Loading presentation: ") + c.first + "\n")) << c.first;
        // The exit status is 0 even for a file that cannot be played, so this message is what
        // tells failure from success.
        EXPECT_THAT(r.out, HasSubstr("File missing, malformed or zero duration!\n")) << c.first;
    }

    RunResult missing = run(binary("smilplay"), options({"--file", "missing.smil"}), Seconds(30));
    ASSERT_TRUE(missing.status.has_value());
    EXPECT_EQ(*missing.status, 0);
    // Matching both lines as one string also demands that nothing is printed between them.
    EXPECT_THAT(missing.out,
                HasSubstr("Loading presentation: missing.smil\nFile missing, malformed or zero duration!\n"));

    RunResult list = run(binary("smilplay"), options({"--filelist", "nolist.xml"}), Seconds(30));
    ASSERT_TRUE(list.status.has_value());
    EXPECT_EQ(*list.status, 0);
    EXPECT_THAT(list.out,
                HasSubstr("Loading presentation list: nolist.xml\nFile missing, malformed or zero duration!\n"));
}

TEST_F(PlayerTest, FileWinsOverFilelist)
{
    dir_.write("a.smil", textShow("A", 30));
    // The list names b.smil, which is never written, so playing from the list could not pass for
    // the expected start of a.smil.
    dir_.write("list.xml", "<presentationList><presentation src='b.smil'/></presentationList>");
    Process p(binary("smilplay"), options({"--filelist", "list.xml", "--file", "a.smil"}));
    ASSERT_TRUE(p.waitForOutput("Starting region flow: label", Seconds(30))) << p.out();
    EXPECT_THAT(p.out(), HasSubstr("Loading presentation: a.smil\n"));
    EXPECT_EQ(p.out().find("Loading presentation list"), std::string::npos);
}

TEST_F(PlayerTest, ListOfThreeReturnsToPageZeroFromTimeZero)
{
    // Short shows, so that two ends fit well within the wait below.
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
    // One copy is taken, so the offsets and searches below all refer to the same text while the
    // player goes on printing.
    std::string out = p.out();
    size_t firstEnd = out.find("Show ended! \n");
    std::string afterEnd = out.substr(firstEnd);
    EXPECT_THAT(afterEnd, HasSubstr("Loading presentation: b.smil\n"));
    EXPECT_THAT(afterEnd, HasSubstr("************* CHANGING  presentation!************** 0\n"));
    EXPECT_LT(afterEnd.find("Loading presentation: b.smil"), afterEnd.find("CHANGING  presentation!"));
    // Searching from the page change onwards leaves out any earlier load, so a.smil must be loaded
    // again after it.
    EXPECT_THAT(afterEnd.substr(afterEnd.find("CHANGING")), HasSubstr("Loading presentation: a.smil\n"));
    // The list never gets to its third entry: b.smil is loaded at the end of a show, then page 0
    // brings a.smil back.
    EXPECT_EQ(out.find("Loading presentation: c.smil"), std::string::npos);

    // The text is on screen (a single screenshot may fall into the fade-in
    // after a restart, when the text is still transparent).
    EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).distinctColours() > 1; }, Seconds(10)));
    // The list loops without end, so the player has to be stopped from here.
    p.terminate();
}

// A plain TEST, since the fixture would supply a virtual display.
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
    // A port that was free just now, so the listener does not collide with another running player.
    o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(freeTcpPort());
    o.cwd = dir.path();
    RunResult r = run(binary("smilplay"), o, Seconds(30));
    ASSERT_TRUE(r.status.has_value()) << "smilplay hung without a display";
    EXPECT_EQ(*r.status, 0);
    // Without a display the size is reported as zero by zero, and the program still ends with
    // status 0.
    EXPECT_THAT(r.out, HasSubstr("display:0 0\n"));
}

} // namespace
