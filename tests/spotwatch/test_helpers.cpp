// The tracker's own text helpers and the reading of its capture source setting.
#include "helpers.h"
#include "tracker.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks the text-to-number, number-to-text and splitting helpers, and how a setting string
// becomes a camera or file source. Mostly each test walks a table of inputs and expected results,
// streaming the input into the failure message so that a failing row can be identified. The tests
// share no state, so they can run in any order.
TEST(SpotwatchHelpers, ConvertToInt)
{
    struct Case {
        const char* input;
        float pointerForm;
        // The text form throws a plain int: 2 for empty text, 1 where no number can be read or it
        // does not fit. The pointer form returns 0 for the same inputs.
        std::optional<int> thrown; // what the text form throws, if anything
        float textForm;
    };
    const Case cases[] = {
        {" 42abc", 42, std::nullopt, 42},
        {"7.9", 7, std::nullopt, 7},
        {"-3", -3, std::nullopt, -3},
        {"+5", 5, std::nullopt, 5},
        {"20400", 20400, std::nullopt, 20400},
        {"x1", 0, 1, 0},
        {"  ", 0, 1, 0},
        {"", 0, 2, 0},
        {"99999999999", 0, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spotwatch::convertToInt(c.input), c.pointerForm) << '"' << c.input << '"';
        // The std::string argument selects the throwing overload; passing c.input itself would
        // call the pointer form again.
        const std::string text(c.input);
        if (c.thrown) {
            try {
                spotwatch::convertToInt(text);
                ADD_FAILURE() << '"' << c.input << "\" did not throw";
            } catch (int& code) {
                EXPECT_EQ(code, *c.thrown) << '"' << c.input << '"';
            }
        } else {
            EXPECT_EQ(spotwatch::convertToInt(text), c.textForm) << '"' << c.input << '"';
        }
    }
    EXPECT_EQ(spotwatch::convertToInt(static_cast<const char*>(nullptr)), 0.0f);
}

TEST(SpotwatchHelpers, ConvertToStringOfInt)
{
    EXPECT_EQ(spotwatch::convertToString(500), "500");
    EXPECT_EQ(spotwatch::convertToString(0), "0");
    EXPECT_EQ(spotwatch::convertToString(-17), "-17");
    EXPECT_EQ(spotwatch::convertToString(1234567), "1234567"); // no grouping, no exponent
    // INT_MIN has no positive counterpart in int, so a conversion that negates first would
    // overflow here.
    EXPECT_EQ(spotwatch::convertToString(INT_MIN), "-2147483648");
}

TEST(SpotwatchHelpers, Split)
{
    using List = std::vector<std::string>;
    struct Case {
        const char* input;
        List pieces;
    };
    // Leading and doubled separators give empty pieces, but a trailing one adds nothing: "a:"
    // gives one piece, and empty text none.
    const Case cases[] = {{"a:b", {"a", "b"}}, {"a::b", {"a", "", "b"}}, {":a", {"", "a"}}, {"a:", {"a"}}, {"", {}},
                          {"abc", {"abc"}}};
    for (const Case& c : cases)
        EXPECT_EQ(spotwatch::split2(c.input, ':'), c.pieces) << '"' << c.input << '"';

    // The list starts non-empty to show that split appends to it without clearing, and returns the
    // whole list, "x" included.
    List elems{"x"};
    const List copy = spotwatch::split("page:3", ':', elems);
    EXPECT_EQ(elems, (List{"x", "page", "3"}));
    EXPECT_EQ(copy, elems);
}

TEST(SpotwatchSetting, CaptureSource)
{
    struct Case {
        const char* setting;
        bool camera;
        int index;
        std::string described;
    };
    const Case cases[] = {
        {nullptr, true, 0, "/dev/video0"},
        {"", true, 0, "/dev/video0"},
        {"0", true, 0, "/dev/video0"},
        {"2", true, 2, "/dev/video2"},
        {"clip.avi", false, 0, "clip.avi"},
        {"/media/show 1.mp4", false, 0, "/media/show 1.mp4"},
        {"2a", false, 0, "2a"}, // not a number: a file of that name
        {"-1", false, 0, "-1"},
    };
    for (const Case& c : cases) {
        const spotwatch::CaptureSource source = spotwatch::captureSourceFrom(c.setting);
        // Building a std::string from a null pointer is undefined, so the unset case gets a
        // substitute name.
        const std::string name = c.setting ? c.setting : "(unset)";
        EXPECT_EQ(source.camera, c.camera) << name;
        if (c.camera) {
            EXPECT_EQ(source.index, c.index) << name;
        } else {
            // The null setting is a camera row, so c.setting is never null here.
            EXPECT_EQ(source.path, c.setting) << name;
        }
        EXPECT_EQ(source.describe(), c.described) << name;
    }
}

} // namespace
