// XML files read safely, and the nesting scanner that guards the reader.
//
// The scanner follows the parse of TinyXML 2.6.2 (Debian 12's libtinyxml
// 2.6.2-6, the reader the player links) step by step: which constructs it
// takes apart, where it steps over whole UTF-8 sequences, where it gives up.
// Only then is its count of levels the depth of recursion that this reader
// reaches on the same text, so a document the scanner lets through cannot
// overflow the reader's stack. Another TinyXML version may parse differently:
// check the scanner against it (tests/test_xmlFile.cpp) before moving to it.
#pragma once

#include <cstddef>
#include <string>

// XML files, read safely. The XML reader and the walks over a document
// recurse once per element level, so a document nested absurdly deep would
// overflow the stack; and the reader steps over a whole UTF-8 sequence at
// once, so a text that ends inside one makes it read past the end of its
// buffer. loadXmlFile() reads a file like TiXmlDocument::LoadFile (the text
// up to its first NUL byte, line ends as "\n"), refuses it unparsed when it
// nests deeper than kMaxXmlNesting, and parses it from a padded buffer.
class TiXmlDocument;
// Unreadable leaves the system's reason in errno; Malformed the reader's in
// the document (ErrorDesc, ErrorRow, ErrorCol).
enum class XmlFileStatus { Loaded, Unreadable, TooDeep, Malformed };
// The file is read through readFileGuarded (media/mediaRead.h): only a
// regular file within the document size limit; `why` (may be null) gets the
// reason when it is Unreadable.
XmlFileStatus loadXmlFile(TiXmlDocument& doc, const std::string& path, std::string* why = nullptr);
// Deepest nesting accepted in presentation documents, presentation lists and
// archive answers; no real one comes near it.
constexpr size_t kMaxXmlNesting = 1000;
// The depth of recursion the XML reader reaches on `text` (each element one
// level below the element it is in), found without building anything.
size_t xmlNestingDepth(const std::string& text);
