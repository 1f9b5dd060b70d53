/*
 * Loads the rectangles that map a position to a page, and looks positions up in them.
 * readMarkerZones checks the document from the root inwards and stops at the first fault, with its
 * place and reason in `why`. The result is built in a local object and copied to `out` at the very
 * end, so a refused file leaves the caller's zones as they were.
 */
#include "control/markerZones.h"

#include <tinyxml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "media/xmlFile.h"

std::optional<int> MarkerZones::pageAt(int x, int y) const
{
    // File order decides overlaps. The right and bottom edges are exclusive: with left 0 and width
    // 333, x 332 is inside and 333 belongs to a neighbour starting there.
    for (const MarkerZone& z : zones) {
        // 64-bit sums: left + width may pass INT_MAX in a hand-written file.
        if (x >= z.left && y >= z.top && int64_t(x) < int64_t(z.left) + z.width &&
            int64_t(y) < int64_t(z.top) + z.height)
            return z.page;
    }
    return std::nullopt;
}

namespace {

// A whole number of 0 or more, written in decimal digits only (blanks around
// it allowed).
bool readCount(const char* text, int& out)
{
    if (!text)
        return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    // strtol itself would take a sign or a line break here, so the first character must already be
    // a digit.
    if (*p < '0' || *p > '9')
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it; an old ERANGE would refuse a good number.
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    while (*end == ' ' || *end == '\t')
        ++end;
    // Both range tests are needed: where long has 32 bits, an overflow is clamped to INT_MAX and
    // only ERANGE shows it.
    if (*end != '\0' || errno == ERANGE || value > INT_MAX)
        return false;
    out = int(value);
    return true;
}

std::string at(const std::string& path, const TiXmlNode* node)
{
    return path + " line " + std::to_string(node->Row());
}

} // namespace

bool readMarkerZones(const std::string& path, MarkerZones& out, std::string& why, int pages)
{
    TiXmlDocument doc;
    std::string reason;
    switch (loadXmlFile(doc, path, &reason)) {
    case XmlFileStatus::Loaded:
        break;
    case XmlFileStatus::Unreadable:
        why = path + ": cannot be read";
        return false;
    case XmlFileStatus::TooDeep:
        why = path + ": nested too deeply";
        return false;
    case XmlFileStatus::TooComplex:
        why = path + ": " + reason;
        return false;
    case XmlFileStatus::Malformed:
        why = path + " line " + std::to_string(doc.ErrorRow()) + ": not XML (" + doc.ErrorDesc() + ")";
        return false;
    }

    const TiXmlElement* root = doc.RootElement();
    if (!root || root->ValueStr() != "zones") {
        why = path + ": the root element is not \"zones\"";
        return false;
    }

    MarkerZones zones;
    // A missing attribute leaves noMarkerPage empty, which differs from page 0, a real page.
    if (const char* noMarker = root->Attribute("noMarker")) {
        int page = 0;
        if (!readCount(noMarker, page)) {
            why = at(path, root) + ": \"noMarker\" is not a page number: " + noMarker;
            return false;
        }
        zones.noMarkerPage = page;
    }
    // True means refused, with `why` filled in. With `pages` 3, pages 0 to 2 pass and 3 does not;
    // a negative `pages` turns the check off, and 0 refuses every page.
    const auto outsideList = [&](const TiXmlNode* node, int page) {
        if (pages < 0 || page < pages)
            return false;
        why = at(path, node) + ": page " + std::to_string(page) + " is not in the presentation list (" +
            std::to_string(pages) + (pages == 1 ? " presentation)" : " presentations)");
        return true;
    };
    if (zones.noMarkerPage && outsideList(root, *zones.noMarkerPage))
        return false;

    for (const TiXmlNode* node = root->FirstChild(); node; node = node->NextSibling()) {
        if (node->Type() == TiXmlNode::TINYXML_COMMENT)
            continue;
        // Stray text between the zones is no element, so ToElement gives null and the file is
        // refused.
        const TiXmlElement* e = node->ToElement();
        if (!e || e->ValueStr() != "zone") {
            why = at(path, node) + ": only \"zone\" elements belong in \"zones\" (found \"" + node->ValueStr() + "\")";
            return false;
        }
        MarkerZone zone;
        struct Field {
            const char* name;
            int* value;
        };
        // Pointers into `zone` let one loop read all five attributes; the table's order decides
        // which fault is reported first.
        const Field fields[] = {{"left", &zone.left},
                                {"top", &zone.top},
                                {"width", &zone.width},
                                {"height", &zone.height},
                                {"page", &zone.page}};
        for (const Field& f : fields) {
            const char* text = e->Attribute(f.name);
            if (!text) {
                why = at(path, e) + ": zone without \"" + f.name + "\"";
                return false;
            }
            if (!readCount(text, *f.value)) {
                why = at(path, e) + ": \"" + f.name + "\" is not a whole number of 0 or more: " + text;
                return false;
            }
        }
        // Such a zone could never match, as no x satisfies both x >= left and x < left + 0.
        if (zone.width == 0 || zone.height == 0) {
            why = at(path, e) + ": zone of width or height 0";
            return false;
        }
        if (outsideList(e, zone.page))
            return false;
        zones.zones.push_back(zone);
    }
    if (zones.zones.empty()) {
        why = path + ": no zone";
        return false;
    }
    out = zones;
    return true;
}
