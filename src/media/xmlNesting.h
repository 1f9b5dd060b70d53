// The nesting scanner that guards the XML reader: what the reader would build
// from a text, counted without building it. Its own small library
// (smil_xmlnesting, no TinyXML, no scene graph), which the archive server
// links to guard its query reader as well.
//
// The scanner follows the parse of TinyXML 2.6.2 (Debian 12's libtinyxml
// 2.6.2-6, the reader the player links) step by step: which constructs it
// takes apart, where it steps over whole UTF-8 sequences, where it gives up.
// Only then is its count of levels the depth of recursion that this reader
// reaches on the same text, so a text the scanner lets through cannot
// overflow the reader's stack. Another TinyXML version may parse differently:
// check the scanner against it (tests/media/test_xmlFile.cpp, the fuzz target
// fuzz_filelist) before moving to it.
//
// Why the counts matter: the reader recurses once per element level (the
// stack), for every element it walks up to the document (its time grows with
// the levels of all elements together), and it looks every attribute up among
// the element's earlier ones (its time grows with the square of their number).
#pragma once

#include <cstddef>
#include <string>

struct XmlShape {
    size_t depth = 0; // deepest recursion: each element one level below the one it is in
    size_t attributes = 0; // the most attributes the reader reads into one element
    size_t levels = 0; // the depths of all elements added up
};

// How the reader is told to read the text: Detect as TiXmlDocument::Parse
// does by default (a byte order mark or the first declaration decide), Utf8
// as with TIXML_ENCODING_UTF8 (always UTF-8, declarations notwithstanding).
enum class XmlEncoding { Detect, Utf8 };

XmlShape xmlShape(const std::string& text, XmlEncoding encoding = XmlEncoding::Detect);
// xmlShape(text).depth
size_t xmlNestingDepth(const std::string& text);
