#include "media/xmlFile.h"

#include <string>

#include <tinyxml.h>

#include "media/mediaRead.h"

XmlFileStatus loadXmlFile(TiXmlDocument& doc, const std::string& path, std::string* why)
{
    // Only a regular file of a sensible size (a FIFO would block, a link to
    // /dev/zero would never end).
    std::string raw, error;
    if (!readFileGuarded(path, mediaLimits().maxDocumentBytes, raw, error)) {
        if (why)
            *why = error;
        return XmlFileStatus::Unreadable;
    }

    // As the reader's own file loading does: the text up to its first NUL
    // byte, with CR LF and lone CR turned into LF.
    std::string text;
    text.reserve(raw.size() + 8);
    for (size_t i = 0; i < raw.size() && raw[i] != '\0'; ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
        } else {
            text += raw[i];
        }
    }
    const XmlShape shape = xmlShape(text);
    if (shape.depth > kMaxXmlNesting)
        return XmlFileStatus::TooDeep;
    if (shape.attributes > kMaxXmlAttributes || shape.levels > kMaxXmlLevels) {
        if (why)
            *why = shape.attributes > kMaxXmlAttributes
                ? "more than " + std::to_string(kMaxXmlAttributes) + " attributes on one element"
                : "more than " + std::to_string(kMaxXmlLevels) + " element levels in all";
        return XmlFileStatus::TooComplex;
    }
    // The reader steps over a whole UTF-8 sequence at once, also when the
    // text ends inside one, and then reads on past the terminating NUL; the
    // padding keeps it inside the buffer.
    text.append(8, '\0');
    doc.Parse(text.c_str());
    return doc.Error() ? XmlFileStatus::Malformed : XmlFileStatus::Loaded;
}
