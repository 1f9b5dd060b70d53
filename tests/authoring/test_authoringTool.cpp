// The tools' command line: frame sizes as authors write them, and which
// arguments hand the program over to the tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authoring/authoringTool.h"

namespace {

// Calls parseFrameSize with good and bad size texts and isAuthoringCommand with whole command
// lines, and compares the answers with fixed expectations. The two tests share no state. The sizes
// show two limits: 8192x8192 and 16384x4096 are both 67108864 pixels and pass, 16384x16384 is four
// times that and fails, and 16385x1 fails on its width alone.
TEST(FrameSize, WrittenWithTimesSignOrX)
{
    const struct {
        const char* text;
        bool ok;
        int width, height;
    } cases[] = {
        {"1920x1080", true, 1920, 1080},   {"1920\xC3\x97" "1080", true, 1920, 1080}, {"640X480", true, 640, 480},
        {"1x1", true, 1, 1},               {"16384x4096", true, 16384, 4096},         {"8192x8192", true, 8192, 8192},
        {"16384x16384", false, 0, 0},      {"16385x1", false, 0, 0},                  {"0x10", false, 0, 0},
        {"x10", false, 0, 0},              {"10x", false, 0, 0},                      {"12.5x10", false, 0, 0},
        {"-5x10", false, 0, 0},            {"1920 x 1080", false, 0, 0},              {"", false, 0, 0},
        {"1920*1080", false, 0, 0},
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        EXPECT_EQ(parseFrameSize(c.text, w, h), c.ok) << c.text;
        // Refused rows hold zeros only to fill the struct, so width and height are compared after
        // a success alone.
        if (c.ok) {
            EXPECT_EQ(w, c.width) << c.text;
            EXPECT_EQ(h, c.height) << c.text;
        }
    }
    int w = 0, h = 0;
    EXPECT_FALSE(parseFrameSize(nullptr, w, h));
}

TEST(AuthoringCommand, OnlyTheToolsOptionsHandOver)
{
    auto asks = [](std::vector<std::string> args) {
        // The pointers lead into the strings of args, so the loop must take each by reference; a
        // copy would be gone before the call below.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        return isAuthoringCommand(static_cast<int>(argv.size()), argv.data());
    };
    EXPECT_TRUE(asks({"smilplay", "--check", "list.xml"}));
    EXPECT_TRUE(asks({"smilplay", "--size", "10x10", "--render", "a.smil"}));
    EXPECT_TRUE(asks({"smilplay", "--storyboard", "a.smil", "--out", "b.png"}));
    EXPECT_FALSE(asks({"smilplay", "--file", "a.smil"}));
    EXPECT_FALSE(asks({"smilplay", "--filelist", "list.xml"}));
    EXPECT_FALSE(asks({"smilplay", "--help"}));
}

} // namespace
