// Fuzz target: a presentation list read from arbitrary bytes. It also checks
// the nesting guard: when the bytes parse (even partly), the tree the XML
// reader built is never deeper, nor wider in attributes, nor larger in levels
// than the guard counted, with the encoding detected or fixed to UTF-8.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <osg/Group>
#include <osg/Notify>
#include <osg/ref_ptr>

#include <tinyxml.h>

#include "engine/smilParser.h"
#include "fuzzCommon.h"
#include "media/xmlFile.h"

namespace {

// What the scanner counts, taken from a parsed tree (walked without
// recursion): the deepest element level, the most attributes on one element
// and the levels of all elements added up.
XmlShape treeShape(const TiXmlNode* root)
{
    XmlShape shape;
    std::vector<std::pair<const TiXmlNode*, size_t>> open{{root, 0}};
    while (!open.empty()) {
        auto [node, depth] = open.back();
        open.pop_back();
        for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) {
            const TiXmlElement* e = c->ToElement();
            const size_t d = depth + (e ? 1 : 0);
            if (e) {
                size_t attributes = 0;
                for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
                    ++attributes;
                shape.attributes = std::max(shape.attributes, attributes);
                shape.levels += d;
            }
            shape.depth = std::max(shape.depth, d);
            open.push_back({c, d});
        }
    }
    return shape;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzing::enterWorkDirectory();
    fuzzing::silenceStdout();
    osg::setNotifyLevel(osg::FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::writeFile("list.xml", data, size);

    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<PresentationParser> parser = new PresentationParser(root.get(), 640, 360);
    parser->readFileList("list.xml");
    // Every index the list gave must name a document.
    const auto& files = parser->getFileList();
    int expected = 0;
    for (const auto& entry : files) {
        if (entry.first != expected++ || entry.second.empty())
            __builtin_trap();
    }
    // The guard's count bounds the reader's nesting (checked only where the
    // reader can be run safely).
    // The text as loadXmlFile hands it to the reader: up to the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::min(text.size(), text.find('\0')));
    // Both ways the reader can be told the encoding (the archive server reads
    // its queries as UTF-8).
    for (XmlEncoding encoding : {XmlEncoding::Detect, XmlEncoding::Utf8}) {
        const XmlShape counted = xmlShape(text, encoding);
        if (counted.depth > kMaxXmlNesting)
            continue;
        // Padded like loadXmlFile does, so that a cut UTF-8 sequence at the
        // end keeps the reader inside the buffer.
        const std::string padded = text + std::string(8, '\0');
        TiXmlDocument doc;
        doc.Parse(padded.c_str(), nullptr,
                  encoding == XmlEncoding::Utf8 ? TIXML_ENCODING_UTF8 : TIXML_DEFAULT_ENCODING);
        const XmlShape built = treeShape(&doc);
        if (built.depth > counted.depth || built.attributes > counted.attributes || built.levels > counted.levels)
            __builtin_trap();
    }
    return 0;
}
