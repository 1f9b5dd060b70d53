// Text conversion helpers: number reading and writing, splitting, path parts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <tinyxml.h>

#include "func.h"

namespace {

// Runs the helpers from func.h against small tables of input and expected result, then the XML
// helpers against strings and real files. Number reading is checked through two overloads, one for
// a C string and one for a std::string, since they answer bad integers differently. The XML tests
// first count nesting in memory; the loading tests then write bytes to a temporary directory, load
// them with loadXmlFile, and compare the returned status and the printed document. Each loading
// test removes its own file and directory at the end.
struct IntCase {
    const char* name;
    const char* input;
    // Expected from the C string overload, which gives 0 for unusable input where the text
    // overload throws, so "x1" and "0" look alike to its caller.
    float pointerForm;
    int textThrows; // 0: no throw, else the code thrown
    // Read only when textThrows is 0; rows that throw just carry a filler here.
    float textForm;
};

// A float has 24 significant bits, so 2147483647.0f is really 2147483648: the int_max row proves
// the value is accepted, not that its last digit is exact.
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

class ConvertToIntTest : public ::testing::TestWithParam<IntCase> {};

// Feeds one row to both overloads; the pointer form must return normally even for rows where the
// text form throws.
TEST_P(ConvertToIntTest, PointerAndTextForms)
{
    const IntCase& c = GetParam();
    EXPECT_EQ(convertToInt(c.input), c.pointerForm);
    std::string text(c.input);
    if (c.textThrows) {
        // Only a thrown int is caught. An exception of another type leaves the test body, and
        // GoogleTest reports that as a failure too.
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

// GoogleTest needs these names to be unique and made of letters, digits and underscores, which
// binds the name column of the table; a duplicate is rejected.
INSTANTIATE_TEST_SUITE_P(Table, ConvertToIntTest, ::testing::ValuesIn(kIntCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConvertToInt, NullPointerGivesZero)
{
    EXPECT_EQ(convertToInt(static_cast<const char*>(nullptr)), 0.0f);
}

struct FloatCase {
    const char* input;
    float expected;
};

TEST(ConvertToFloat, Table)
{
    // Every expected value is exactly representable as a float, so plain equality works. Reading
    // stops at the first character that cannot continue the number: "1,5" gives 1 and "00:05"
    // gives 0. Unlike the integer helper, the text form returns 0 for "abc" and "" instead of
    // throwing.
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
    // The default format keeps six significant digits: 100000 still fits, 1234567 is rounded to
    // 1.23457e+06, and 0.00001 turns to exponent form because its exponent is below -4.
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
    // An empty piece counts before or between separators but not after the last one: ":a" gives
    // two pieces, "a:" only one, and an empty text gives none.
    const std::pair<const char*, V> cases[] = {
        {"a:b", V{"a", "b"}}, {"a::b", V{"a", "", "b"}}, {":a", V{"", "a"}}, {"a:", V{"a"}}, {"", V{}},
        {"abc", V{"abc"}},    {"page:3", V{"page", "3"}}};
    for (const auto& c : cases)
        EXPECT_EQ(split2(c.first, ':'), c.second) << "'" << c.first << "'";
}

TEST(Split, AppendsToTheGivenList)
{
    std::vector<std::string> elems{"x"};
    std::vector<std::string> result = split("page:3", ':', elems);
    EXPECT_EQ(result, (std::vector<std::string>{"x", "page", "3"}));
    // The caller's list itself must have grown, not just the returned one, so reusing a list
    // without clearing it keeps the old entries.
    EXPECT_EQ(elems, result);
}

TEST(GetPathName, Table)
{
    // The result is what stands before the last slash, without the slash. A file in the root and a
    // bare file name both give an empty string, so callers cannot tell them apart.
    const std::pair<const char*, const char*> cases[] = {{"dir/sub/show.smil", "dir/sub"},
                                                         {"/show.smil", ""},
                                                         {"show.smil", ""},
                                                         {"dir/", "dir"},
                                                         {"a/b", "a"},
                                                         {"b", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(getPathName(c.first), c.second) << "'" << c.first << "'";
}

} // namespace

// The nesting guard counts as the XML reader nests: every element is a level
// below its parent; what is not an element, or hides inside a value, a
// comment or a CDATA section, is no level.
TEST(XmlNestingDepth, Table)
{
    // The expected number is the deepest level, not the count of elements: three <b> siblings
    // inside <a> still give 2.
    const std::pair<const char*, size_t> cases[] = {
        {"", 0},
        {"plain text", 0},
        {"<a/>", 1},
        {"<a></a>", 1},
        {"<a><b/><c/></a>", 2},
        {"<a><b><c/></b></a>", 3},
        {"<a><b></b><b></b><b></b></a>", 2},
        {"<?xml version='1.0'?><!-- <x><y> --><a/>", 1},
        {"<a><![CDATA[<b><c>]]></a>", 1},
        {"<!DOCTYPE a><a x='<b>' y=\"/>\"><c/></a>", 2},
        {"<a x = '>' ><b/></a>", 2},
        // Where the reader gives up, nothing after counts: an attribute
        // without "=", text outside every element.
        {"<a x\"><b/></a>", 1},
        {"<?pi a=\">\"?><a/>", 0},
        {"< a><1><b/>", 1},
        {"<\xc3\xa4><\xc3\xb6/></\xc3\xa4>", 2},
        // Unclosed: every open tag counts.
        {"<a><b><c>", 3},
        {"<a x='unterminated><b><c>", 1},
        {"</a></b><a/>", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xmlNestingDepth(c.first), c.second) << c.first;

    // A long chain of unclosed tags must be counted to its full length.
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<seq>";
    EXPECT_EQ(xmlNestingDepth(deep), 5000u);
}

// The reader steps over a whole UTF-8 sequence at once: in a UTF-8 text that
// ends inside one it would read on past the end of the file's bytes. Loaded
// through loadXmlFile, what it read is the file's text and nothing beyond.
TEST(LoadXmlFile, TruncatedUtf8SequenceAtTheEndStaysInsideTheText)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dirTemplate[] = "/tmp/loadxml-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string path = std::string(dirTemplate) + "/doc.xml";
    // The texts break off after the first byte of a three-byte sequence, once in element text and
    // once in an attribute value, and after two bytes of a four-byte one.
    for (const std::string& content :
         {std::string("\xef\xbb\xbf<a>x\xef"), std::string("<?xml version='1.0'?><a b='\xe0"),
          std::string("\xef\xbb\xbf<a>x\xf0\x9f")}) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        TiXmlDocument doc;
        EXPECT_EQ(loadXmlFile(doc, path), XmlFileStatus::Malformed);
        TiXmlPrinter printer;
        doc.Accept(&printer);
        // Whatever part was read holds the file's bytes (and the NULs of the
        // end, printed as character references), nothing from beyond.
        std::string printed = printer.CStr();
        // Each reference is six characters long; they go first because their characters, such as &
        // and #, are not in the allowed set below.
        for (size_t at; (at = printed.find("&#x00;")) != std::string::npos;)
            printed.erase(at, 6);
        // Allowed are the bytes of the file plus the markup, quotes, spaces and line breaks the
        // printer adds itself.
        for (char c : printed)
            EXPECT_NE((content + "<>/=\"' \n").find(c), std::string::npos) << "byte " << int(c) << " in " << printed;
    }
    TiXmlDocument doc;
    EXPECT_EQ(loadXmlFile(doc, std::string(dirTemplate) + "/missing.xml"), XmlFileStatus::Unreadable);
    std::remove(path.c_str());
    rmdir(dirTemplate);
}

TEST(LoadXmlFile, ReadsLikeTheReadersOwnLoading)
{
    char dirTemplate[] = "/tmp/loadxml-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string path = std::string(dirTemplate) + "/doc.xml";
    // The explicit length keeps what follows the embedded NUL, where a plain C string would end.
    // The text also mixes a CR LF pair with a lone CR, so line end handling is compared as well.
    const std::string content = std::string("<a>one\r\ntwo\rthree</a>\0<b/>", 27);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    TiXmlDocument ours, theirs;
    EXPECT_EQ(loadXmlFile(ours, path), XmlFileStatus::Loaded);
    EXPECT_TRUE(theirs.LoadFile(path));
    TiXmlPrinter a, b;
    ours.Accept(&a);
    theirs.Accept(&b);
    EXPECT_EQ(std::string(a.CStr()), std::string(b.CStr()));

    std::string deep;
    // The bound is inclusive, so there is one tag more than the limit: a limit of 3 would give 4
    // open tags.
    for (size_t i = 0; i <= kMaxXmlNesting; ++i)
        deep += "<a>";
    f = std::fopen(path.c_str(), "wb");
    std::fwrite(deep.data(), 1, deep.size(), f);
    std::fclose(f);
    TiXmlDocument refused;
    EXPECT_EQ(loadXmlFile(refused, path), XmlFileStatus::TooDeep);
    // A refused file must leave the document empty, not partly filled.
    EXPECT_EQ(refused.FirstChild(), nullptr);
    std::remove(path.c_str());
    rmdir(dirTemplate);
}
