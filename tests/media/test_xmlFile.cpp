// XML files read safely: the nesting scanner against the XML reader it
// guards, and loadXmlFile() against the reader's own file loading.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <tinyxml.h>

#include "media/xmlFile.h"

// The nesting guard counts as the XML reader nests: every element is a level
// below its parent; what is not an element, or hides inside a value, a
// comment or a CDATA section, is no level.
TEST(XmlNestingDepth, Table)
{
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

    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<seq>";
    EXPECT_EQ(xmlNestingDepth(deep), 5000u);
}

// The other counts of the scanner: the most attributes the reader reads into
// one element (it looks each up among those before it), and the levels of
// all elements added up (for each element it walks up to the document).
TEST(XmlShape, AttributesAndLevels)
{
    const struct {
        const char* text;
        size_t attributes, levels;
    } cases[] = {
        {"<a/>", 0, 1},
        {"<a x='1' y='2'><b z='3'/></a>", 2, 3},
        {"<a><b/><b/><b><c/></b></a>", 0, 1 + 2 + 2 + 2 + 3},
        {"<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>", 0, 1},
        {"<!-- <a x='1' y='2'> --><b/>", 0, 1},
        // The reader stops at the broken attribute: what it read counts.
        {"<a x='1' y><b/></a>", 1, 1},
    };
    for (const auto& c : cases) {
        const XmlShape shape = xmlShape(c.text);
        EXPECT_EQ(shape.attributes, c.attributes) << c.text;
        EXPECT_EQ(shape.levels, c.levels) << c.text;
    }
    // In UTF-8 (as the reader is told to read queries), a lead byte takes
    // its sequence with it, "<" included; by default it does not.
    EXPECT_EQ(xmlShape("<a>\xe0<b/></a>").depth, 2u);
    EXPECT_EQ(xmlShape("<a>\xe0<b/></a>", XmlEncoding::Utf8).depth, 1u);
}

// The reader steps over a whole UTF-8 sequence at once: in a UTF-8 text that
// ends inside one it would read on past the end of the file's bytes. Loaded
// through loadXmlFile, what it read is the file's text and nothing beyond.
TEST(LoadXmlFile, TruncatedUtf8SequenceAtTheEndStaysInsideTheText)
{
    char dirTemplate[] = "/tmp/loadxml-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string path = std::string(dirTemplate) + "/doc.xml";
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
        for (size_t at; (at = printed.find("&#x00;")) != std::string::npos;)
            printed.erase(at, 6);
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
    for (size_t i = 0; i <= kMaxXmlNesting; ++i)
        deep += "<a>";
    f = std::fopen(path.c_str(), "wb");
    std::fwrite(deep.data(), 1, deep.size(), f);
    std::fclose(f);
    TiXmlDocument refused;
    EXPECT_EQ(loadXmlFile(refused, path), XmlFileStatus::TooDeep);
    EXPECT_EQ(refused.FirstChild(), nullptr);

    // What would hold the reader for long is refused unread, with its reason.
    std::string wide = "<a";
    for (size_t i = 0; i <= kMaxXmlAttributes; ++i)
        wide += " a" + std::to_string(i) + "=''";
    wide += "/>";
    std::string deepAndMany;
    for (size_t i = 0; i < kMaxXmlNesting - 1; ++i)
        deepAndMany += "<a>";
    for (size_t i = 0; i <= kMaxXmlLevels / kMaxXmlNesting; ++i)
        deepAndMany += "<b/>";
    const std::pair<std::string, std::string> complex[] = {
        {wide, "more than 100 attributes on one element"},
        {deepAndMany, "more than 100000000 element levels in all"},
    };
    for (const auto& c : complex) {
        f = std::fopen(path.c_str(), "wb");
        std::fwrite(c.first.data(), 1, c.first.size(), f);
        std::fclose(f);
        TiXmlDocument doc;
        std::string why;
        EXPECT_EQ(loadXmlFile(doc, path, &why), XmlFileStatus::TooComplex) << c.second;
        EXPECT_EQ(why, c.second);
        EXPECT_EQ(doc.FirstChild(), nullptr);
    }
    std::remove(path.c_str());
    rmdir(dirTemplate);
}
