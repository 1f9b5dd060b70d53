// XML files read safely, guarded by the nesting scanner (media/xmlNesting.h).
#pragma once

#include <cstddef>
#include <string>

#include "media/xmlNesting.h"

// XML files, read safely. The XML reader and the walks over a document
// recurse once per element level, so a document nested absurdly deep would
// overflow the stack; and the reader steps over a whole UTF-8 sequence at
// once, so a text that ends inside one makes it read past the end of its
// buffer. loadXmlFile() reads a file like TiXmlDocument::LoadFile (the text
// up to its first NUL byte, line ends as "\n"), refuses it unparsed when it
// nests deeper than kMaxXmlNesting or would take the reader too long (see
// TooComplex), and parses it from a padded buffer.
class TiXmlDocument;
// Unreadable leaves the system's reason in errno; Malformed the reader's in
// the document (ErrorDesc, ErrorRow, ErrorCol). TooComplex: an element with
// more than kMaxXmlAttributes attributes, or more than kMaxXmlLevels levels
// of all elements together (a million elements 1,000 levels deep), which
// would hold the reader for minutes.
enum class XmlFileStatus { Loaded, Unreadable, TooDeep, TooComplex, Malformed };
// The file is read through readFileGuarded (media/mediaRead.h): only a
// regular file within the document size limit; `why` (may be null) gets the
// reason when it is Unreadable or TooComplex.
XmlFileStatus loadXmlFile(TiXmlDocument& doc, const std::string& path, std::string* why = nullptr);
// Deepest nesting accepted in presentation documents, presentation lists and
// archive answers; no real one comes near it.
constexpr size_t kMaxXmlNesting = 1000;
// Most attributes accepted on one element, and the most levels of all
// elements together (a document of 16 MB, the largest taken, holds at most
// 4 million elements: 25 levels deep on average); no real one comes near
// them, and the reader takes at most about a second for either.
constexpr size_t kMaxXmlAttributes = 100;
constexpr size_t kMaxXmlLevels = 100 * 1000 * 1000;
