// Text conversion helpers: number reading and writing, splitting, path parts.
#include <gtest/gtest.h>

#include "base/textConvert.h"

namespace {

// Tables of input and expected output pin down the number, string, split, path and UTF-8 helpers.
// The number readers are run through both overloads, const char* and std::string. The integer ones
// differ on bad input: the pointer form gives 0, the text form throws an int. Integer rows become
// separate parameterized tests named by their first field, while the other tables are looped over
// with EXPECT checks, so a failing row does not hide the later ones.
struct IntCase {
    const char* name;
    const char* input;
    // Expected values are floats, so 2147483647.0f in the int_max row is really 2147483648, the
    // nearest float.
    float pointerForm;
    int textThrows; // 0: no throw, else the code thrown
    float textForm;
};

// Code 2 stands for empty text alone; blanks, a leading letter and an out-of-range number all give
// 1. Where a code is set, textForm is not compared. Row names become test names, so they must be
// unique and use only letters, digits and underscores.
const IntCase kIntCases[] = {
    {"leading_space_trailing_text", " 42abc", 42, 0, 42},
    {"decimal_is_cut", "7.9", 7, 0, 7},
    {"negative", "-3", -3, 0, -3},
    {"plus_sign", "+5", 5, 0, 5},
    {"digits_then_letters", "12abc", 12, 0, 12},
    {"letter_first", "x1", 0, 1, 0},
    {"letters_only", "abc", 0, 1, 0},
    {"blanks_only", "  ", 0, 1, 0},
    {"empty", "", 0, 2, 0},
    {"too_large_for_int", "99999999999", 0, 1, 0},
    {"int_max", "2147483647", 2147483647.0f, 0, 2147483647.0f},
};

// Messages name the case, not the bytes of its parameter.
void PrintTo(const IntCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConvertToIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(ConvertToIntTest, PointerAndTextForms)
{
    const IntCase& c = GetParam();
    EXPECT_EQ(convertToInt(c.input), c.pointerForm);
    std::string text(c.input);
    if (c.textThrows) {
        // EXPECT_THROW would check only the type thrown; catching the int lets its value be
        // compared as well.
        try {
            convertToInt(text);
            ADD_FAILURE() << "expected a throw of " << c.textThrows;
        } catch (int& code) {
            EXPECT_EQ(code, c.textThrows);
        }
    } else {
        EXPECT_EQ(convertToInt(text), c.textForm);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConvertToIntTest, ::testing::ValuesIn(kIntCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConvertToInt, NullPointerGivesZero)
{
    // The typed null picks the pointer overload by exact match.
    EXPECT_EQ(convertToInt(static_cast<const char*>(nullptr)), 0.0f);
}

struct FloatCase {
    const char* input;
    float expected;
};

TEST(ConvertToFloat, Table)
{
    // Reading stops at the first character that does not fit, so "1,5" gives 1 and "00:05" gives
    // 0. Text without a number gives 0 in both forms, unlike the text form of convertToInt, which
    // throws.
    const FloatCase cases[] = {{"12.5", 12.5f},   {".5", 0.5f},  {"-0.5", -0.5f}, {"1e3", 1000.0f},
                               {"1.5e2", 150.0f}, {"3px", 3.0f}, {"1,5", 1.0f},   {"abc", 0.0f},
                               {"", 0.0f},        {" 7", 7.0f},  {"5s", 5.0f},    {"00:05", 0.0f}};
    for (const FloatCase& c : cases) {
        EXPECT_EQ(convertToFloat(c.input), c.expected) << "pointer form of '" << c.input << "'";
        std::string text(c.input);
        EXPECT_EQ(convertToFloat(text), c.expected) << "text form of '" << c.input << "'";
    }
    EXPECT_EQ(convertToFloat(static_cast<const char*>(nullptr)), 0.0f);
}

TEST(ConvertToString, FloatsUseDefaultStreamFormat)
{
    // Six significant digits are kept: 1234567 becomes 1.23457e+06, while 100000 still fits
    // without an exponent.
    const std::pair<float, const char*> cases[] = {
        {5.0f, "5"},     {0.25f, "0.25"}, {0.1f, "0.1"},      {100000.0f, "100000"}, {1234567.0f, "1.23457e+06"},
        {-2.5f, "-2.5"}, {0.0f, "0"},     {0.00001f, "1e-05"}};
    for (const auto& c : cases)
        EXPECT_EQ(convertToString(c.first), c.second);
}

TEST(ConvertToString, CStringCopy)
{
    EXPECT_EQ(convertToString(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(convertToString("abc"), "abc");
}

TEST(Split, Table)
{
    using V = std::vector<std::string>;
    // Empty fields count at the front and in the middle, but a closing delimiter adds none: "a:"
    // gives one element and "" gives no elements, so the result may be empty.
    const std::pair<const char*, V> cases[] = {
        {"a:b", V{"a", "b"}}, {"a::b", V{"a", "", "b"}}, {":a", V{"", "a"}}, {"a:", V{"a"}}, {"", V{}},
        {"abc", V{"abc"}},    {"page:3", V{"page", "3"}}};
    for (const auto& c : cases)
        EXPECT_EQ(split2(c.first, ':'), c.second) << "'" << c.first << "'";
}

TEST(Split, AppendsToTheGivenList)
{
    // The element already present shows that split does not clear the list; it extends it and
    // returns the same contents.
    std::vector<std::string> elems{"x"};
    std::vector<std::string> result = split("page:3", ':', elems);
    // The outer parentheses keep the macro from taking the commas inside the braces as argument
    // separators.
    EXPECT_EQ(result, (std::vector<std::string>{"x", "page", "3"}));
    EXPECT_EQ(elems, result);
}

TEST(GetPathName, Table)
{
    // The cut is at the last slash, which is dropped too. "/show.smil" and "show.smil" therefore
    // both give "", and the result cannot tell the root from no directory.
    const std::pair<const char*, const char*> cases[] = {{"dir/sub/show.smil", "dir/sub"},
                                                         {"/show.smil", ""},
                                                         {"show.smil", ""},
                                                         {"dir/", "dir"},
                                                         {"a/b", "a"},
                                                         {"b", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(getPathName(c.first), c.second) << "'" << c.first << "'";
}

// Everything the player writes as JSON (play log, status page) is valid
// UTF-8: well-formed sequences are kept, every other byte becomes U+FFFD.
TEST(ValidUtf8, Table)
{
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        // These are std::string so that the nul_kept row can carry its length of 3; a plain C
        // string would end at the zero byte.
        std::string in, out;
    } cases[] = {
        {"ascii", "plain.jpg", "plain.jpg"},
        {"utf8_kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"latin1_letter", "caf\xE9.jpg", "caf" + r + ".jpg"},
        {"cut_at_end", "a\xE2\x82", "a" + r + r},
        {"lone_continuation", "\x80x", r + "x"},
        {"overlong_slash", "\xC0\xAF", r + r},
        {"overlong_three", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above_10ffff", "\xF4\x90\x80\x80", r + r + r + r},
        {"f5_and_up", "\xF5\xFF", r + r},
        {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validUtf8(c.in), c.out) << c.name;
        // Expected output must pass through unchanged, so cleaning text twice does no further harm
        // to it.
        EXPECT_EQ(validUtf8(c.out), c.out) << c.name;
    }
    EXPECT_EQ(jsonQuoted("caf\xE9\n\"x\""), "\"caf" + r + "\\n\\\"x\\\"\"");
}

} // namespace
