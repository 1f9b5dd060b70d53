/*
 * Checks a presentation file, or a list of them, for markup the player would misread or skip, and
 * gathers faults with file, row and column. checkPresentationFile makes a Checker, which tells a
 * list from a document and takes documents one at a time. In a document the layout comes first: it
 * fills regions_ with real region objects, to which the walk over the body then feeds the items in
 * document order. Bad timing shows as keyframes going backwards in those objects. Last, the faults
 * are sorted by file and place.
 */
#include "authoring/presentationCheck.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <osg/ImageStream>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgText/Font>
#include <tinyxml.h>

#include "base/textConvert.h"
#include "engine/smilParser.h"
#include "media/mediaRead.h"
#include "media/xmlFile.h"
#include "regions/smilRegion3D.h"
#include "regions/smilRegionImage.h"
#include "regions/smilRegionText.h"

namespace {

// Columns count a tab to the next multiple of 8, as GCC and the GNU coding
// standards do.
const int kTabSize = 8;
// The regions the archive's items name.
const char* const kNoteRegion = "ORV_imageNote";
// A query needs this region and kNoteRegion; an img with callBack needs the note region alone.
const char* const kCaptionRegion = "ORV_recordName";
// Stands in for a query's region attribute when that is absent or empty.
const char* const kDefaultImageRegion = "images";

// Used for regions and for items: an item is keyed into a region only when the two kinds are equal
// (img with regionImage, model with region3D, text with regionText).
enum class Kind { Image, Model, Text };

// The reverse of the kinds map in checkRegion. A new kind needs an entry in both, and a case in
// the two switches there.
const char* kindElement(Kind kind)
{
    switch (kind) {
    case Kind::Image:
        return "regionImage";
    case Kind::Model:
        return "region3D";
    case Kind::Text:
        return "regionText";
    }
    return "";
}

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

// How an attribute reads as a number: as the player reads it (a number at
// the start, the rest ignored, nothing readable giving 0) and what the
// author may not have meant.
struct NumberText {
    // value is filled in even when this is false, so a caller tests number before it relies on
    // value.
    bool number = false; // a number stands at the start
    double value = 0.0; // what the player reads
    std::string rest; // text after the number, blanks trimmed
};

// Null text gives the defaults: no number, 0 and no rest. Callers can therefore pass
// e->Attribute(name) straight in, as checkRegion does for width and height, but must themselves
// tell an absent attribute from an unreadable one.
NumberText readNumber(const char* text)
{
    NumberText n;
    if (!text)
        return n;
    // The value comes from the player's own conversion; strtod below just finds where the number
    // ends. The messages thus quote what the player gets.
    n.value = convertToFloat(text);
    const char* start = text;
    while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r')
        ++start;
    // The player's reading takes an optional sign, digits, a point and an
    // exponent; strtod also takes hex, inf and nan, which are no numbers here.
    const char* p = start;
    if (*p == '+' || *p == '-')
        ++p;
    // A digit must come next, or a point with a digit after it: "-.5" and "7" pass, while ".", "-"
    // and "nan" stop here with number still false. isdigit gets an unsigned char because a
    // negative char, as UTF-8 text can hold, is outside its domain.
    if (!(std::isdigit(static_cast<unsigned char>(*p)) ||
          (*p == '.' && std::isdigit(static_cast<unsigned char>(p[1])))))
        return n;
    char* end = nullptr;
    errno = 0;
    std::strtod(start, &end);
    if (end && end > start && (end - start < 2 || !(start[0] == '0' && (start[1] == 'x' || start[1] == 'X')))) {
        n.number = true;
        std::string rest(end);
        // For "12 px " strtod stops after 12 and rest is " px ": first is 1, the last character
        // that is no blank is 2, and substr(1, 2) keeps "px". Blanks alone leave rest empty, so
        // "12 " counts as a plain number.
        const size_t first = rest.find_first_not_of(" \t\r\n");
        n.rest = first == std::string::npos ? "" : rest.substr(first, rest.find_last_not_of(" \t\r\n") - first + 1);
    }
    return n;
}

// A list of numbers separated by "," (animation values).
std::vector<NumberText> readNumberList(const std::string& text)
{
    std::vector<NumberText> out;
    // Each part is read by itself: "0,0,50%" gives three numbers, the third with "%" as its rest.
    // checkValue judges the entries and their count.
    for (const std::string& part : split2(text, ','))
        out.push_back(readNumber(part.c_str()));
    return out;
}

// element points into the TiXmlDocument that checkDocument was given, so a Region must not outlive
// that document. object is shared by the items that name the region and gathers their keyframes
// one item after the other.
struct Region {
    Kind kind;
    const TiXmlElement* element;
    osg::ref_ptr<BaseRegion> object; // real region: it makes the keys to check
};

// error holds the reason when ok is false; model stays null for pictures.
struct MediaResult {
    bool ok = false;
    std::string error;
    osg::ref_ptr<osg::Node> model; // a model that was read, for its part names
};

// True when a query or an image with callBack stands anywhere in `body`.
bool bringsArchiveItems(const TiXmlElement* container)
{
    // Nested seq and par are searched as well. Other elements are not entered, just as walk looks
    // for items in no others.
    for (const TiXmlElement* e = container->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string name = e->ValueStr();
        if (name == "query" || (name == "img" && e->Attribute("callBack")))
            return true;
        if ((name == "seq" || name == "par") && bringsArchiveItems(e))
            return true;
    }
    return false;
}

// Keeps references to the report and the options, which must outlive it. Its state has two
// lifetimes: regions_, parser_, root_ and the text marks belong to the document at hand and are
// reset by checkDocument, while checked_, mediaCache_ and the font result last over all the
// documents of a list.
class Checker {
public:
    Checker(CheckReport& report, const CheckOptions& options) : report_(report), options_(options) {}

    void checkFile(const std::string& path);

private:
    // Faults -----------------------------------------------------------------
    void fault(const std::string& file, const TiXmlBase* at, const std::string& message)
    {
        CheckFault f;
        f.file = file;
        // Without a node, row and column keep the defaults of CheckFault. TinyXML gives 0 for a
        // position it does not have; that is raised to 1, since rows and columns count from 1.
        if (at) {
            f.row = std::max(1, at->Row());
            f.column = std::max(1, at->Column());
        }
        f.message = message;
        report_.faults.push_back(f);
    }
    // Takes the file name from file_, so file_ must name the document the node belongs to.
    // checkList and checkEntry switch it back and forth for this.
    void fault(const TiXmlBase* at, const std::string& message) { fault(file_, at, message); }
    // The attribute `name` of `e`, for faults that point at it.
    static const TiXmlAttribute* attributeNode(const TiXmlElement* e, const char* name)
    {
        // TinyXML's Attribute(name) returns just the value. The node, which knows its row and
        // column, has to be searched for.
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
            if (std::strcmp(a->Name(), name) == 0)
                return a;
        return nullptr;
    }
    const TiXmlBase* at(const TiXmlElement* e, const char* name) const
    {
        const TiXmlAttribute* a = attributeNode(e, name);
        // An absent attribute has no place of its own, so the fault falls back on its element.
        return a ? static_cast<const TiXmlBase*>(a) : e;
    }

    // Files ------------------------------------------------------------------
    // Loads `path`; false (with the reason) when it cannot be read at all. A
    // document that does not parse is loaded, with its fault reported.
    enum class Load { Ok, Unreadable, Faulty };
    Load load(TiXmlDocument& doc, const std::string& path, const std::string& name, std::string& reason);
    void checkList(TiXmlDocument& doc, const TiXmlElement* list);
    void checkDocument(TiXmlDocument& doc);
    void checkEntry(const TiXmlElement* entry, const std::string& src);

    // Documents --------------------------------------------------------------
    void checkLayout(const TiXmlElement* rootLayout);
    void checkRegion(const TiXmlElement* e);
    void checkAttributes(const TiXmlElement* e, std::initializer_list<const char*> known);
    // A number attribute; false when it is there and no number.
    bool checkNumber(const TiXmlElement* e, const char* name, const char* meaning);
    bool checkSeconds(const TiXmlElement* e, const char* name);
    // Called for body, seq and par. time is the container's start in seconds from the beginning of
    // the show; the result is its length, which an enclosing container adds up or compares.
    float walk(const TiXmlElement* container, float time);
    // start is the time at which the item's slot begins. startFrameTime and duration belong to the
    // caller's container and move on only for an item that reaches its region.
    void checkItem(const TiXmlElement* item, const TiXmlElement* container, float start, float& startFrameTime,
                   float& duration);
    void checkAnimations(const TiXmlElement* item, Kind kind, const MediaResult* model);
    void checkValue(const TiXmlElement* animate, const char* name, size_t numbers, const char* what);
    // `timed`: begin and dur read as plain seconds.
    void checkKeys(const TiXmlElement* item, Region& region, float start, bool timed);
    void checkModelKeys(const TiXmlElement* item, Region& region);
    void checkQuery(const TiXmlElement* query);
    void needRegion(const TiXmlElement* at, const std::string& id, Kind kind, const std::string& why);
    const MediaResult& media(const std::string& name, bool model);

    CheckReport& report_;
    const CheckOptions& options_;
    std::string file_; // the document being checked
    std::set<std::string> checked_; // documents already checked (by resolved path)
    std::map<std::string, Region> regions_;
    std::map<std::string, MediaResult> mediaCache_; // by name and kind
    osg::ref_ptr<osg::Group> root_;
    osg::ref_ptr<PresentationParser> parser_; // for the regions' display and overlay
    bool textUsed_ = false;
    // The first text region or text item of the document, which is where the fault about a missing
    // font points.
    const TiXmlElement* firstText_ = nullptr;
    // The font is looked up once in the life of a Checker, at the first document with text. Each
    // document with text still gets its own fault when the font is missing.
    bool fontChecked_ = false, fontFound_ = true;
};

// Unreadable is left to the caller to report, through reason, because the place differs: checkFile
// marks the whole report, while checkEntry points at the src in the list. With Faulty the fault is
// in the report already, and the caller just goes no further into the document.
Checker::Load Checker::load(TiXmlDocument& doc, const std::string& path, const std::string& name,
                            std::string& reason)
{
    // TinyXML works out rows and columns while it parses, so the tab size has to be set before the
    // file is loaded.
    doc.SetTabSize(kTabSize);
    std::string why;
    switch (loadXmlFile(doc, path, &why)) {
    case XmlFileStatus::Loaded:
        return Load::Ok;
    case XmlFileStatus::Unreadable: {
        // Takes the reason out of its wrapping, since checkEntry puts words of its own before it:
        // "cannot open it (No such file)" loses the 16 characters in front and the bracket at the
        // end and becomes "No such file". Any other wording passes through unchanged.
        const std::string open = "cannot open it (";
        if (why.rfind(open, 0) == 0 && why.size() > open.size() && why.back() == ')')
            why = why.substr(open.size(), why.size() - open.size() - 1);
        reason = why;
        return Load::Unreadable;
    }
    case XmlFileStatus::TooDeep:
        fault(name, nullptr,
              "nested more than " + std::to_string(kMaxXmlNesting) + " levels deep: the player does not read it");
        return Load::Faulty;
    case XmlFileStatus::TooComplex:
        fault(name, nullptr, why + ": the player does not read it");
        return Load::Faulty;
    case XmlFileStatus::Malformed: {
        // fault() takes its place from a node, but the place of a parse error is kept in the
        // document itself, so this fault is filled in by hand.
        CheckFault f;
        f.file = name;
        f.row = std::max(1, doc.ErrorRow());
        f.column = std::max(1, doc.ErrorCol());
        f.message = std::string("not well-formed XML: ") + doc.ErrorDesc();
        report_.faults.push_back(f);
        return Load::Faulty;
    }
    }
    return Load::Faulty;
}

// A file that cannot be read ends the check without a fault: readable and reason carry the
// outcome, and checkExitStatus turns it into 2.
void Checker::checkFile(const std::string& path)
{
    TiXmlDocument doc;
    std::string reason;
    const Load loaded = load(doc, path, path, reason);
    if (loaded == Load::Unreadable) {
        report_.readable = false;
        report_.reason = reason;
        return;
    }
    if (loaded != Load::Ok)
        return;
    // A list has its presentationList at the top level, after whatever
    // declarations and comments; anything else is taken for a document.
    const TiXmlElement* list = doc.FirstChildElement("presentationList");
    const TiXmlElement* first = doc.FirstChildElement();
    // A presentationList counts when it is the first element or when there is no smil at the top
    // level. With smil first and a list after it, the file is checked as a document. With some
    // other element first, then the list and no smil, it is checked as a list.
    if (list && (!first || first == list || !doc.FirstChildElement("smil"))) {
        file_ = path;
        checkList(doc, list);
        return;
    }
    file_ = path;
    checked_.insert(osgDB::getRealPath(path));
    report_.documents.push_back(path);
    checkDocument(doc);
}

void Checker::checkList(TiXmlDocument&, const TiXmlElement* list)
{
    // A copy, because file_ changes to the path of each presentation during checkEntry, while
    // faults of the list itself must keep the list's name.
    const std::string listFile = file_;
    int entries = 0;
    for (const TiXmlNode* node = list->FirstChild(); node; node = node->NextSibling()) {
        const TiXmlElement* e = node->ToElement();
        // Nodes that are neither element nor text, such as comments, pass without a fault.
        if (!e) {
            if (node->ToText())
                fault(listFile, node, "text " + quoted(node->ValueStr()) + " in the list is not read");
            continue;
        }
        if (e->ValueStr() != "presentation") {
            fault(listFile, e, "element " + quoted(e->ValueStr()) + " is no presentation entry: the player skips it");
            continue;
        }
        const char* src = e->Attribute("src");
        if (!src || !*src) {
            fault(listFile, e, "presentation without src: the player skips it");
            continue;
        }
        // Counted before the file is read: a list whose entries cannot be loaded still names
        // presentations and does not get the fault about an empty list.
        ++entries;
        file_ = listFile;
        checkEntry(e, src);
    }
    if (entries == 0)
        fault(listFile, list, "the list names no presentation: the player has nothing to play");
}

void Checker::checkEntry(const TiXmlElement* entry, const std::string& src)
{
    // Found as the player finds it: from the working directory, or along
    // the data file search path.
    std::string path = src;
    // The working directory wins over the search path. When neither has the file, path stays as
    // src, and load then gives the reason that goes into the fault.
    if (!osgDB::isAbsolutePath(src) && !osgDB::fileExists(src)) {
        const std::string found = osgDB::findDataFile(src, osgDB::CASE_SENSITIVE);
        if (!found.empty())
            path = found;
    }
    const std::string listFile = file_;
    TiXmlDocument doc;
    std::string reason;
    const Load loaded = load(doc, path, path, reason);
    // Returns before checked_ is touched, so each entry naming an unreadable file gets a fault at
    // its own src.
    if (loaded == Load::Unreadable) {
        fault(listFile, at(entry, "src"), "cannot read presentation " + quoted(src) + ": " + reason);
        return;
    }
    // getRealPath gives "a.smil" and "./a.smil" one resolved path, and second is false when the
    // set holds that path already.
    if (!checked_.insert(osgDB::getRealPath(path)).second)
        return; // the same document again: its faults are reported once
    // A document with an XML fault is listed among the documents too, though its content is not
    // checked.
    report_.documents.push_back(path);
    if (loaded != Load::Ok)
        return;
    file_ = path;
    checkDocument(doc);
    file_ = listFile;
}

void Checker::checkDocument(TiXmlDocument& doc)
{
    // Region ids hold within one document, so the regions start empty each time. What was learned
    // about media files and the font is kept.
    regions_.clear();
    textUsed_ = false;
    firstText_ = nullptr;
    root_ = new osg::Group;
    // A display of the player's default size: the regions need one to be
    // bound, and the keys they make do not depend on it.
    parser_ = new PresentationParser(root_.get(), 1920, 1080);

    // first is a node of any type, smil the first element of that name. Comparing the two below
    // finds even a comment or a declaration in front.
    const TiXmlNode* first = doc.FirstChild();
    const TiXmlElement* smil = doc.FirstChildElement("smil");
    if (!smil) {
        const TiXmlElement* root = doc.RootElement();
        // Reached when an entry of a list names another list; checkFile sends a list it is given
        // itself to checkList.
        if (root && root->ValueStr() == "presentationList")
            fault(root, "a presentation list where a presentation document was expected");
        else
            fault(root ? static_cast<const TiXmlBase*>(root) : first,
                  std::string("the root element is ") + (root ? quoted(root->ValueStr()) : "missing") +
                      ", not smil: this is no presentation");
        return;
    }
    // The check goes on after this fault, so what is found in the layout and the body is reported
    // in the same run.
    if (first != smil) {
        std::string what = "a comment";
        if (first->ToDeclaration())
            what = "an XML declaration";
        else if (first->ToElement())
            what = "the element " + quoted(first->ValueStr());
        else if (first->Type() == TiXmlNode::TINYXML_UNKNOWN)
            what = "a document type declaration";
        else if (first->ToText())
            what = "text";
        fault(first, "the document must begin with the smil element, but " + what +
                  " stands before it: the player does not play it");
    }

    const TiXmlElement* head = smil->FirstChildElement("head");
    const TiXmlElement* layout = head ? head->FirstChildElement("layout") : nullptr;
    const TiXmlElement* rootLayout = layout ? layout->FirstChildElement("root-layout") : nullptr;
    if (!rootLayout) {
        // Names the first missing link of head, layout and root-layout, and points at the deepest
        // one present: with a head but no layout, the fault says layout and stands at the head.
        // The body is walked all the same, with regions_ empty, so items naming a region are
        // reported as well.
        const char* missing = !head ? "head" : !layout ? "layout" : "root-layout";
        const TiXmlElement* where = layout ? layout : head ? head : smil;
        fault(where, std::string("no ") + missing + " element: the presentation has no regions");
    } else {
        checkLayout(rootLayout);
    }

    const TiXmlElement* body = smil->FirstChildElement("body");
    if (!body) {
        fault(smil, "no body element: the presentation has no items");
    } else {
        // Needs the regions from checkLayout. The returned length is not used: the length of the
        // show is taken below from the region objects, which have received the items by then
        // through checkKeys.
        walk(body, 0.0f);
        float longest = 0.0f;
        for (const auto& entry : regions_)
            longest = std::max(longest, entry.second.object->getDuration());
        // The archive's items are not known here: a query may give the show
        // its length.
        if (longest <= 0.0f && !bringsArchiveItems(body))
            fault(body, "no item has a duration: the player does not play the presentation");
    }

    if (textUsed_ && !fontChecked_) {
        fontChecked_ = true;
        // The text library's look-up may answer with another font when it
        // lacks the one asked for: only that very file counts.
        fontFound_ = !osgDB::findDataFile(options_.fontFile).empty() ||
            osgDB::getSimpleFileName(osgText::findFontFile(options_.fontFile)) == options_.fontFile;
    }
    if (textUsed_ && !fontFound_)
        fault(firstText_, "the font " + options_.fontFile +
                  " is missing (install fonts-dejavu-core): texts are drawn in another font, or in a built-in one "
                  "without letters outside ASCII");
    // The regions hold pointers to elements of doc, which the caller destroys after this returns.
    regions_.clear();
    parser_ = nullptr;
    root_ = nullptr;
}

// Names are compared exactly, case included. An empty list reports every attribute, which is what
// walk asks for with seq and par: a dur on a seq gets a fault.
void Checker::checkAttributes(const TiXmlElement* e, std::initializer_list<const char*> known)
{
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
        bool isKnown = false;
        for (const char* k : known)
            isKnown = isKnown || std::strcmp(a->Name(), k) == 0;
        if (!isKnown)
            fault(a, std::string("attribute ") + quoted(a->Name()) + " of " + e->ValueStr() + " is not read");
    }
}

// True also when the attribute is absent, so a caller that needs a value has to look for it
// itself. "50%" has the number 50 and the rest "%", and is reported as reading 50; "wide" has no
// number and is reported as reading 0.
bool Checker::checkNumber(const TiXmlElement* e, const char* name, const char* meaning)
{
    const char* value = e->Attribute(name);
    if (!value)
        return true;
    const NumberText n = readNumber(value);
    if (!n.number || !std::isfinite(n.value)) {
        fault(at(e, name), std::string(name) + " " + quoted(value) + " is not a number (" + meaning + "): it reads as " +
                  convertToString(static_cast<float>(n.number ? n.value : 0.0)));
        return false;
    }
    if (!n.rest.empty()) {
        fault(at(e, name), std::string(name) + " " + quoted(value) + " reads as " +
                  convertToString(static_cast<float>(n.value)) + ": the text after the number is ignored (" + meaning +
                  ")");
        return false;
    }
    return true;
}

// "5 s" passes, since readNumber trims the blank and leaves "s". "0:05" gives 0 with the rest
// ":05", and "2min" gives 2 with the rest "min"; both are reported. checkItem uses the result to
// hold back further faults about a time that did not read.
bool Checker::checkSeconds(const TiXmlElement* e, const char* name)
{
    const char* value = e->Attribute(name);
    if (!value)
        return true;
    const NumberText n = readNumber(value);
    // "5s" is read as 5 seconds, as meant; other units and clock values are not.
    if (n.number && std::isfinite(n.value) && (n.rest.empty() || n.rest == "s"))
        return true;
    if (n.number && std::isfinite(n.value))
        fault(at(e, name), std::string(name) + " " + quoted(value) + " reads as " +
                  convertToString(static_cast<float>(n.value)) +
                  " seconds: times are plain seconds (clock values and other units are not read)");
    else
        fault(at(e, name), std::string(name) + " " + quoted(value) + " is not a number of seconds: it reads as 0");
    return false;
}

void Checker::checkLayout(const TiXmlElement* rootLayout)
{
    // Regions are taken in document order, which decides which one keeps an id that is used twice.
    for (const TiXmlNode* node = rootLayout->FirstChild(); node; node = node->NextSibling()) {
        if (const TiXmlElement* e = node->ToElement())
            checkRegion(e);
        else if (node->ToText())
            fault(node, "text " + quoted(node->ValueStr()) + " among the regions is not read");
    }
}

void Checker::checkRegion(const TiXmlElement* e)
{
    // Built at the first call and shared by the later ones. An element that is not in this map
    // gets no entry in regions_, so items naming its id are then reported as well.
    static const std::map<std::string, Kind> kinds = {
        {"regionImage", Kind::Image}, {"region3D", Kind::Model}, {"regionText", Kind::Text}};
    const auto kind = kinds.find(e->ValueStr());
    const std::string id = convertToString(e->Attribute("id"));
    if (kind == kinds.end()) {
        fault(e, "unknown region kind " + quoted(e->ValueStr()) +
                  " (the kinds are regionImage, regionText and region3D): the player creates nothing for it");
        return;
    }
    if (id.empty()) {
        fault(e, e->ValueStr() + " without id: the player ignores it");
        return;
    }
    switch (kind->second) {
    case Kind::Image:
        checkAttributes(e, {"id", "left", "top", "width", "height", "z", "fit", "src"});
        break;
    case Kind::Text:
        checkAttributes(e, {"id", "left", "top", "width", "height", "z", "fontSize", "textColor",
                            "textBackgroundColor", "textBackgroundOpacity", "textBackgroundPadding",
                            "textShadowColor", "textShadowOffset", "textShadowOpacity"});
        // The colours as the text region reads them; a bad one is ignored there.
        for (const char* name : {"textColor", "textBackgroundColor", "textShadowColor"}) {
            osg::Vec4 colour;
            const char* value = e->Attribute(name);
            if (value && !parseColour(value, colour))
                fault(at(e, name), std::string(name) + " " + quoted(value) +
                                       " is not a colour (#rgb, #rrggbb, rgb(r,g,b) or a name): it is ignored");
        }
        break;
    case Kind::Model:
        checkAttributes(e, {"id", "left", "top", "width", "height", "z"});
        break;
    }

    // The fault stands at the later region and quotes the place of the earlier one, whose element
    // is still there as part of the same document.
    const auto earlier = regions_.find(id);
    if (earlier != regions_.end())
        fault(at(e, "id"), "region id " + quoted(id) + " is defined again (first at " +
                  std::to_string(earlier->second.element->Row()) + ":" +
                  std::to_string(earlier->second.element->Column()) +
                  "): items go to this later region, the earlier one gets none");

    for (const char* name : {"left", "top", "width", "height"})
        checkNumber(e, name, "percent of the display");
    for (const char* name : {"width", "height"}) {
        // The value is cut toward zero: "33.7" becomes 33 and passes, while "0.9" becomes 0 and
        // "-5" stays -5, and both are reported. An absent attribute has no number here and goes to
        // the second branch. Text that does not read was reported by checkNumber above and is not
        // reported again.
        const NumberText n = readNumber(e->Attribute(name));
        if (n.number && std::isfinite(n.value) && static_cast<int>(n.value) <= 0)
            fault(at(e, name), std::string(name) + " " + quoted(e->Attribute(name)) +
                      " gives the region no area: it is cut to whole percents, " +
                      std::to_string(static_cast<int>(n.value)));
        else if (!e->Attribute(name))
            fault(e, "region " + quoted(id) + " has no " + name + ": it is 0 percent of the display");
    }
    if (const char* z = e->Attribute("z")) {
        // "1.5" differs from its floor, 1, and is reported; "2.0" equals it and passes. Text after
        // the number is reported too, as in "2nd".
        const NumberText n = readNumber(z);
        if (!n.number || !n.rest.empty() || !std::isfinite(n.value))
            fault(at(e, "z"), "z " + quoted(z) + " is not a whole number: it reads as " +
                      convertToString(convertToInt(z)));
        else if (n.value != std::floor(n.value))
            fault(at(e, "z"), "z " + quoted(z) + " is not a whole number: it reads as " +
                      convertToString(convertToInt(z)));
        // Any whole number of the int range stacks; the layout reads one
        // beyond it as 0.
        if (n.number && std::fabs(n.value) > 2147483647.0)
            fault(at(e, "z"), "z " + quoted(z) + " is beyond its range (-2147483648 to 2147483647): it reads as 0");
    }
    if (kind->second == Kind::Image) {
        // The comparison is exact, so "Meet" is reported. An absent fit is not.
        if (const char* fit = e->Attribute("fit")) {
            const std::string f = fit;
            if (f != "meet" && f != "slice" && f != "fill")
                fault(at(e, "fit"), "fit " + quoted(f) + " is none of meet, slice and fill: pictures are stretched");
        }
        if (const char* src = e->Attribute("src")) {
            // Items use the same cache, so a picture named here and by an img under the same name
            // is read once.
            const MediaResult& m = media(src, false);
            if (!m.ok)
                fault(at(e, "src"), "cannot show picture " + quoted(src) + ": " + m.error);
        }
    }
    if (kind->second == Kind::Text) {
        textUsed_ = true;
        if (!firstText_)
            firstText_ = e;
        // checkNumber is also true without a fontSize, hence the test of size below. The cut to
        // whole pixels makes 0 of "0.8", which is reported.
        if (checkNumber(e, "fontSize", "pixels")) {
            const char* size = e->Attribute("fontSize");
            if (size && static_cast<int>(convertToFloat(size)) <= 0)
                fault(at(e, "fontSize"), "fontSize " + quoted(size) + " is no size: the text keeps 18 pixels");
        }
    }

    // The real region, as the layout makes it: it turns the items' markup
    // into the keys that are checked.
    const int l = static_cast<int>(convertToFloat(e->Attribute("left")));
    const int t = static_cast<int>(convertToFloat(e->Attribute("top")));
    const int w = static_cast<int>(convertToFloat(e->Attribute("width")));
    const int h = static_cast<int>(convertToFloat(e->Attribute("height")));
    // The clamp works on floats and comes before the cast, because casting a float beyond the
    // range of int is undefined: 3000000 becomes 1000000. std::min and std::max need both
    // arguments of one type, so convertToInt has to return a float here.
    const int z = static_cast<int>(std::max(-1.0e6f, std::min(1.0e6f, convertToInt(e->Attribute("z")))));
    Region region{kind->second, e, nullptr};
    switch (kind->second) {
    case Kind::Image:
        region.object = new SmilRegionImage(l, t, w, h, z, id);
        break;
    case Kind::Model:
        region.object = new SmilRegion3D(l, t, w, h, z, id);
        break;
    case Kind::Text:
        region.object = new SmilRegionText(l, t, w, h, z, id);
        break;
    }
    // Replaces an earlier region of the same id, so items are keyed into the later one. A region
    // with bad attributes is stored too, so that the items naming it can still be checked.
    regions_[id] = region;
}

// The timeline as the player walks it (the engine's parseTimeline): the same
// start times, so that the regions make the same keys.
float Checker::walk(const TiXmlElement* container, float time)
{
    // startFrameTime is where the next child begins, duration what the container lasts so far. In
    // a seq or the body a nested container of 4 seconds moves both on by 4. In a par the start
    // stays and the longest child counts: lengths of 4 and 6 give 6.
    float startFrameTime = time, duration = 0.0f;
    const std::string name = container->ValueStr();
    const bool isPar = name == "par";
    for (const TiXmlNode* node = container->FirstChild(); node; node = node->NextSibling()) {
        const TiXmlElement* e = node->ToElement();
        if (!e) {
            if (node->ToText())
                fault(node, "text " + quoted(node->ValueStr()) + " in " + name +
                          " stands outside any item: the player skips it");
            continue;
        }
        const std::string tag = e->ValueStr();
        if (tag == "seq" || tag == "par") {
            checkAttributes(e, {});
            // The nested container is walked to its end before the next sibling is looked at. This
            // order matters: the regions get their keys in it, and checkKeys compares new keys
            // with the ones already there.
            const float d = walk(e, startFrameTime);
            if (isPar) {
                duration = std::max(duration, d);
            } else {
                duration += d;
                startFrameTime += d;
            }
        } else if (tag == "img" || tag == "model" || tag == "text") {
            // The same variable goes in twice: by value as the item's own start, and by reference
            // to be moved on. The copy keeps the old time while checkItem changes the other.
            checkItem(e, container, startFrameTime, startFrameTime, duration);
        } else if (tag == "query") {
            // What the archive will answer is not known here, so a query adds no time, and the
            // items after it are keyed as if it took none.
            checkQuery(e);
        } else if (tag == "body") {
            fault(e, "a body inside " + name + ": the player skips it");
        } else {
            fault(e, "unknown element " + quoted(tag) + " in " + name + ": the player skips it");
        }
    }
    return duration;
}

void Checker::needRegion(const TiXmlElement* at, const std::string& id, Kind kind, const std::string& why)
{
    // The parameter at hides the member function of that name, so the faults stand at the whole
    // element. A region that is there with the right kind brings no fault.
    const auto region = regions_.find(id);
    if (region == regions_.end())
        fault(at, at->ValueStr() + " needs the " + kindElement(kind) + " " + quoted(id) + " for " + why +
                  ", but the layout does not define it");
    else if (region->second.kind != kind)
        fault(at, at->ValueStr() + " needs " + quoted(id) + " to be a " + kindElement(kind) + " for " + why +
                  ", not a " + kindElement(region->second.kind));
}

void Checker::checkItem(const TiXmlElement* item, const TiXmlElement* container, float start, float& startFrameTime,
                        float& duration)
{
    const std::string tag = item->ValueStr();
    const Kind kind = tag == "img" ? Kind::Image : tag == "model" ? Kind::Model : Kind::Text;
    if (kind == Kind::Image)
        checkAttributes(item, {"region", "begin", "dur", "src", "callBack"});
    else if (kind == Kind::Model)
        checkAttributes(item, {"region", "begin", "dur", "src"});
    else
        checkAttributes(item, {"region", "begin", "dur"});

    bool timed = checkSeconds(item, "begin");
    // checkSeconds stands on the left of the && so that it runs even when begin was bad; both
    // attributes get their faults.
    timed = checkSeconds(item, "dur") && timed;
    const char* dur = item->Attribute("dur");
    const float seconds = convertToFloat(dur);
    // An absent dur and a dur of no length are separate faults. The second waits for timed, so a
    // dur such as "abc" is reported once, by checkSeconds. The negated test catches 0, negative
    // values and NaN alike.
    if (!dur) {
        if (kind == Kind::Image)
            fault(item, "img without dur lasts 0 seconds: it is never seen, and the item after it starts with it");
        else
            fault(item, tag + " without dur: the player skips it");
    } else if (timed && !(seconds > 0.0f)) {
        fault(at(item, "dur"), "dur " + quoted(dur) + " gives the item no time on screen");
    }
    const float begin = convertToFloat(item->Attribute("begin"));
    if (item->Attribute("begin") && begin < 0.0f)
        fault(at(item, "begin"), "begin " + quoted(item->Attribute("begin")) +
                  " is negative: the item's keys would lie before its slot");

    const char* regionId = item->Attribute("region");
    // Stays null when the region attribute is absent, names no region or names one of another
    // kind. Media and animations are checked regardless; only the keys and the container's time
    // are left out.
    Region* region = nullptr;
    if (!regionId) {
        fault(item, tag + " without region: the player skips it");
    } else {
        auto found = regions_.find(regionId);
        if (found == regions_.end()) {
            fault(at(item, "region"), tag + " names the region " + quoted(regionId) +
                      ", which the layout does not define: the player skips it");
        } else if (found->second.kind != kind) {
            fault(at(item, "region"), tag + " names the " + kindElement(found->second.kind) + " " +
                      quoted(regionId) + ": " + (kind == Kind::Image ? "pictures and videos show in a regionImage"
                                                 : kind == Kind::Model ? "models show in a region3D"
                                                                       : "texts show in a regionText"));
        } else {
            region = &found->second;
        }
    }

    // Points into mediaCache_. Entries of a std::map stay where they are when others are added, so
    // the pointer holds through checkAnimations.
    const MediaResult* model = nullptr;
    if (kind == Kind::Text) {
        textUsed_ = true;
        if (!firstText_)
            firstText_ = item;
        // Only the first child node is looked at: text that follows an animate or a comment does
        // not count.
        const TiXmlNode* content = item->FirstChild();
        if (!content || !content->ToText())
            fault(item, "text item without text before its first element: it shows an empty text");
    } else {
        const char* src = item->Attribute("src");
        if (!src) {
            fault(item, tag + " without src: " + (kind == Kind::Image ? "nothing is shown" : "the player skips it"));
        } else {
            const MediaResult& m = media(src, kind == Kind::Model);
            if (!m.ok)
                fault(at(item, "src"), std::string("cannot show ") + (kind == Kind::Model ? "model " : "picture ") +
                          quoted(src) + ": " + m.error);
            else if (kind == Kind::Model)
                model = &m;
        }
    }
    if (kind == Kind::Image && item->Attribute("callBack"))
        needRegion(item, kNoteRegion, Kind::Text, "the archive's note (callBack)");

    checkAnimations(item, kind, model);

    // Dispatched as the timeline does: text and model items need a dur.
    const bool dispatched = regionId && (kind == Kind::Image || dur);
    // An item that ends here makes no keys and takes no time, so the next one in a seq starts
    // where this one would have.
    if (!dispatched || !region)
        return;
    checkKeys(item, *region, start, timed);
    if (kind == Kind::Model)
        checkModelKeys(item, *region);

    // The container's time goes on as the timeline's getRightTime has it; an
    // image with callBack plays in a par with its note.
    float length = begin + seconds;
    // The note counts in whole seconds, and for 2 when dur is 0: begin 0.5 and dur 0 give max(0.5,
    // 2) = 2. With begin 0 and dur 2.7 the floor is 2, and the length stays 2.7.
    if (kind == Kind::Image && item->Attribute("callBack"))
        length = std::max(length, std::floor(seconds != 0.0f ? seconds : 2.0f));
    // In a seq, an item whose slot begins at 10, with begin 1 and dur 5, has a length of 6, so the
    // next one starts at 16. In a par the start stays and the longest length counts. For an item
    // directly in the body neither branch runs, and what follows it starts at the same time.
    const std::string parent = container->ValueStr();
    if (parent == "seq") {
        startFrameTime += length;
        duration += length;
    } else if (parent == "par") {
        duration = std::max(duration, length);
    }
}

void Checker::checkValue(const TiXmlElement* animate, const char* name, size_t numbers, const char* what)
{
    const char* value = animate->Attribute(name);
    if (!value)
        return;
    // Gives one fault at most, as an unreadable part hides a wrong count. For panZoom, which wants
    // 4 numbers, "0,0,1" has three readable parts and gets the fault about the count; "0,0,x,1"
    // gets the one about reading.
    const std::vector<NumberText> parts = readNumberList(value);
    bool readable = !parts.empty();
    for (const NumberText& n : parts)
        readable = readable && n.number && n.rest.empty() && std::isfinite(n.value);
    if (!readable)
        fault(at(animate, name), std::string(name) + " " + quoted(value) + " of " + what + " is not " +
                  (numbers == 1 ? "a number" : std::to_string(numbers) + " numbers separated by commas") +
                  ": what does not read counts as 0");
    else if (parts.size() != numbers)
        fault(at(animate, name), std::string(name) + " " + quoted(value) + " of " + what + " has " +
                  std::to_string(parts.size()) + " number" + (parts.size() == 1 ? "" : "s") + ", not " +
                  std::to_string(numbers) + (parts.size() < numbers ? ": the missing ones count as 0"
                                                                    : ": the ones after them are not read"));
}

void Checker::checkAnimations(const TiXmlElement* item, Kind kind, const MediaResult* model)
{
    const std::string tag = item->ValueStr();
    for (const TiXmlElement* child = item->FirstChildElement(); child; child = child->NextSiblingElement()) {
        const std::string name = child->ValueStr();
        if (name == "animate") {
            // begin is among the known names although it is not read, so that it gets the fault
            // below, with its advice, and not the general one as well.
            checkAttributes(child, {"attributeName", "from", "to", "dur", "wait", "begin"});
            if (child->Attribute("begin"))
                fault(at(child, "begin"), "begin of animate is not read: an animation starts with its item "
                                          "(use wait to hold it back)");
            checkSeconds(child, "dur");
            checkSeconds(child, "wait");
            const char* attributeName = child->Attribute("attributeName");
            // The other children are still checked. checkKeys meets the same markup later as an
            // exception from parse and then stops without a second fault.
            if (!attributeName) {
                fault(child, "animate without attributeName: the player drops the whole " + tag);
                continue;
            }
            const std::string what = attributeName;
            if (what == "alpha" || what == "rotation") {
                checkValue(child, "from", 1, attributeName);
                checkValue(child, "to", 1, attributeName);
            } else if (what == "position") {
                checkValue(child, "from", 2, attributeName);
                checkValue(child, "to", 2, attributeName);
            } else if (what == "panZoom") {
                checkValue(child, "from", 4, attributeName);
                checkValue(child, "to", 4, attributeName);
                if (kind != Kind::Image)
                    fault(child, "panZoom of a " + tag + " is not shown: only pictures pan and zoom");
            } else if (what != "none") {
                fault(at(child, "attributeName"),
                      "animate of " + quoted(what) + " animates nothing (alpha, rotation, position or panZoom)");
            }
        } else if ((name == "animate3D" || name == "animate3DCamera") && kind == Kind::Model) {
            if (name == "animate3D")
                checkAttributes(child, {"select", "attributeName", "from", "to", "dur", "wait"});
            else
                checkAttributes(child, {"attributeName", "from", "to", "dur", "wait"});
            checkSeconds(child, "dur");
            checkSeconds(child, "wait");
            checkValue(child, "from", 3, name.c_str());
            checkValue(child, "to", 3, name.c_str());
            if (name == "animate3D") {
                const char* select = child->Attribute("select");
                if (!select) {
                    fault(child, "animate3D without select: the player skips it");
                } else if (model && model->model) {
                    // The region's own search is used, so a name is matched by the code that looks
                    // for the parts when the model is shown. This needs the model itself: when it
                    // could not be read, the fault at src stands alone. The holder goes at the end
                    // of the block, while the cached result keeps the model alive.
                    osg::ref_ptr<SmilRegion3D> finder = new SmilRegion3D(0, 0, 1, 1, 0, "");
                    osg::ref_ptr<osg::Group> holder = new osg::Group;
                    holder->addChild(model->model.get());
                    if (!finder->findNamedNode(select, holder.get()))
                        fault(at(child, "select"), "the model " + quoted(convertToString(item->Attribute("src"))) +
                                  " has no part named " + quoted(select) + ": the player skips the animate3D");
                }
            }
        } else {
            fault(child, "element " + quoted(name) + " inside " + tag + " is not read");
        }
    }
}

// Keys of a container that go backwards from index `from` on: the first
// such key's time and the time of the key before it.
template <typename Container> bool backwards(const Container* keys, size_t from, double& earlier, double& later)
{
    if (!keys)
        return false;
    // Starts at the first new key and compares it with the one before it, so a clash with an
    // earlier item is found too. With old keys at 0 and 5, from is 2; new keys at 3 and 8 stop the
    // loop at i = 2 with later 5 and earlier 3. The max keeps keys[i - 1] in range when there were
    // no old keys. Equal times pass, as the test is strict.
    for (size_t i = std::max<size_t>(from, 1); i < keys->size(); ++i)
        if ((*keys)[i].getTime() < (*keys)[i - 1].getTime()) {
            later = (*keys)[i - 1].getTime();
            earlier = (*keys)[i].getTime();
            return true;
        }
    return false;
}

void Checker::checkKeys(const TiXmlElement* item, Region& region, float start, bool timed)
{
    BaseRegion& r = *region.object;
    struct Track {
        const char* name; // the attributeName that makes its keys
        size_t size;
    };
    // The key counts before parse mark where this item's keys begin, which relies on parse adding
    // them at the end. The containers are used without a null test, so a region must have them
    // from its construction on.
    const size_t timing = r.getTimingSampler()->getKeyframeContainerTyped()->size();
    const size_t alpha = r.getAlphaSampler()->getKeyframeContainerTyped()->size();
    const size_t rotation = r.getRotSampler()->getKeyframeContainerTyped()->size();
    const size_t position = r.getPosSampler()->getKeyframeContainerTyped()->size();
    const size_t panZoom = r.getPanZoomSampler()->getKeyframeContainerTyped()->size();
    try {
        r.parse(item, start);
    } catch (...) {
        return; // an animate without attributeName, reported with the markup
    }

    const float begin = convertToFloat(item->Attribute("begin"));
    const float dur = convertToFloat(item->Attribute("dur"));
    // Picks one cause for a track, going from the most specific to the least: a negative dur or
    // wait in an animate of that attribute, then the default fades of alpha, then an overlap with
    // an earlier item. The first that fits is reported and ends the search.
    auto report = [&](const char* attributeName, double earlier, double later) {
        // At the animation that did it (a negative dur or wait), else at
        // the item.
        for (const TiXmlElement* a = item->FirstChildElement("animate"); a; a = a->NextSiblingElement("animate")) {
            if (convertToString(a->Attribute("attributeName")) != attributeName)
                continue;
            for (const char* name : {"dur", "wait"})
                if (a->Attribute(name) && convertToFloat(a->Attribute(name)) < 0.0f) {
                    fault(at(a, name), std::string(name) + " " + quoted(a->Attribute(name)) +
                              " is negative: the " + attributeName + " keyframes go backwards (to " +
                              convertToString(static_cast<float>(earlier)) + " s after " +
                              convertToString(static_cast<float>(later)) + " s)");
                    return;
                }
        }
        bool ownAlpha = false;
        for (const TiXmlElement* a = item->FirstChildElement("animate"); a; a = a->NextSiblingElement("animate"))
            ownAlpha = ownAlpha || convertToString(a->Attribute("attributeName")) == "alpha";
        // The default fades come into question only without an alpha animation in the item, as
        // ownAlpha tells. With begin 0 and dur 1.5 the item gets this fault; with dur 3 it goes on
        // to the one about overlapping.
        if (std::string(attributeName) == "alpha" && !ownAlpha && item->Attribute("dur") && begin >= 0.0f &&
            dur < 2.0f) {
            // A dur that did not read is reported as such already.
            if (!timed || !(dur > 0.0f))
                return;
            fault(at(item, "dur"), "dur " + quoted(item->Attribute("dur")) +
                      " is shorter than the 2 seconds of the default fade-in and fade-out: the opacity keyframes "
                      "go backwards");
            return;
        }
        fault(item, std::string("the ") + (std::string(attributeName) == "timing" ? "item" : attributeName) +
                  " keyframes go backwards (to " + convertToString(static_cast<float>(earlier)) + " s after " +
                  convertToString(static_cast<float>(later)) +
                  " s): the item lies before what the region shows earlier (two items of one region at one time?)");
    };
    double earlier = 0.0, later = 0.0;
    // The tracks are judged separately, each by its first backward step, so one overlapping item
    // can bring several faults.
    if (backwards(r.getAlphaSampler()->getKeyframeContainerTyped(), alpha, earlier, later))
        report("alpha", earlier, later);
    if (backwards(r.getRotSampler()->getKeyframeContainerTyped(), rotation, earlier, later))
        report("rotation", earlier, later);
    if (backwards(r.getPosSampler()->getKeyframeContainerTyped(), position, earlier, later))
        report("position", earlier, later);
    if (backwards(r.getPanZoomSampler()->getKeyframeContainerTyped(), panZoom, earlier, later))
        report("panZoom", earlier, later);
    if (backwards(r.getTimingSampler()->getKeyframeContainerTyped(), timing, earlier, later))
        report("timing", earlier, later);
}

void Checker::checkModelKeys(const TiXmlElement* item, Region& region)
{
    // The model markup's keys, as the region makes them at the model's
    // switch: one track per named part, one for the camera.
    auto* model = dynamic_cast<SmilRegion3D*>(region.object.get());
    if (!model)
        return;
    // Made anew for each item, unlike the tracks of the region object in checkKeys, so the model
    // animations of different items are not compared with one another. Several animate3D with the
    // same select share one track.
    std::map<std::string, osg::ref_ptr<osgAnimation::Vec3KeyframeContainer>> parts;
    osg::ref_ptr<osgAnimation::Vec3KeyframeContainer> camera = new osgAnimation::Vec3KeyframeContainer;
    for (const TiXmlElement* a = item->FirstChildElement(); a; a = a->NextSiblingElement()) {
        osgAnimation::Vec3KeyframeContainer* keys = nullptr;
        if (a->ValueStr() == "animate3D" && a->Attribute("select")) {
            auto& track = parts[a->Attribute("select")];
            if (!track)
                track = new osgAnimation::Vec3KeyframeContainer;
            keys = track.get();
        } else if (a->ValueStr() == "animate3DCamera") {
            keys = camera.get();
        } else {
            continue;
        }
        // Comparing starts at the keys this element adds and includes the step from the last key
        // of an earlier element on the same track.
        const size_t before = keys->size();
        if (a->ValueStr() == "animate3D") {
            model->set3dKeys(a, keys);
        } else {
            osg::Vec3f v;
            // from goes in before to, because backwards compares the keys in the order they stand
            // in the container.
            if (model->parseFromTo(a, v, "from", "position"))
                model->insertFromToKey(a, v, "from", keys, 0.0);
            if (model->parseFromTo(a, v, "to", "position"))
                model->insertFromToKey(a, v, "to", keys, 0.0);
        }
        double earlier = 0.0, later = 0.0;
        if (backwards(keys, before, earlier, later)) {
            const char* name = a->Attribute("dur") && convertToFloat(a->Attribute("dur")) < 0.0f ? "dur" : "wait";
            fault(at(a, name), std::string("the ") + a->Value() + " keyframes go backwards (to " +
                      convertToString(static_cast<float>(earlier)) + " s after " +
                      convertToString(static_cast<float>(later)) + " s): " + name + " " +
                      quoted(convertToString(a->Attribute(name))) + " is negative");
        }
    }
}

void Checker::checkQuery(const TiXmlElement* query)
{
    checkAttributes(query, {"src", "region", "imageDur"});
    const char* src = query->Attribute("src");
    if (!src || !*src) {
        fault(query, "query without src: the archive is sent an empty query");
    } else {
        // The src of a query is XML in itself, and TinyXML has already decoded the entities it is
        // written with in the attribute. It gets a document of its own, so error rows and columns
        // count within the query. They go into the message, while the fault stands at the
        // attribute.
        TiXmlDocument q;
        q.SetTabSize(kTabSize);
        q.Parse(src);
        if (q.Error())
            fault(at(query, "src"), std::string("the query in src is not well-formed XML: ") + q.ErrorDesc() +
                      (q.ErrorRow() > 0 ? " (row " + std::to_string(q.ErrorRow()) + ", column " +
                               std::to_string(q.ErrorCol()) + " of the query)"
                                        : std::string()));
        else if (!q.RootElement())
            fault(at(query, "src"), "the query in src holds no element");
    }
    // Stricter than checkSeconds: "3s" is reported here, though it passes as the dur of an item.
    if (query->Attribute("imageDur")) {
        const NumberText n = readNumber(query->Attribute("imageDur"));
        if (!n.number || !n.rest.empty() || !(n.value > 0.0))
            fault(at(query, "imageDur"), "imageDur " + quoted(query->Attribute("imageDur")) +
                      " is no number of seconds above 0: the archive's pictures get 2 seconds each");
    }
    const std::string imageRegion = convertToString(query->Attribute("region"));
    needRegion(query, imageRegion.empty() ? kDefaultImageRegion : imageRegion, Kind::Image,
               "the archive's pictures");
    needRegion(query, kNoteRegion, Kind::Text, "the archive's notes");
    needRegion(query, kCaptionRegion, Kind::Text, "the archive's record names");
    // defaultRegion is accepted by its name alone; nothing in it is looked at.
    for (const TiXmlElement* child = query->FirstChildElement(); child; child = child->NextSiblingElement()) {
        const std::string name = child->ValueStr();
        if (name == "replaceMedia") {
            if (!child->Attribute("src") || !*child->Attribute("src"))
                fault(child, "replaceMedia without src replaces nothing");
        } else if (name != "defaultRegion") {
            fault(child, "element " + quoted(name) + " inside query is not read (defaultRegion, replaceMedia)");
        }
    }
}

// Returns a reference into the cache, which holds as long as the Checker, since no entry is
// removed. Failures are kept too: a broken file named by ten items is read once and reported at
// each of the ten.
const MediaResult& Checker::media(const std::string& name, bool model)
{
    // The kind is part of the key, because one name may be asked for both as a picture and as a
    // model, with different results.
    const std::string key = (model ? "model:" : "image:") + name;
    auto cached = mediaCache_.find(key);
    if (cached != mediaCache_.end())
        return cached->second;
    MediaResult result;
    if (model) {
        ModelRead read = readModelGuarded(name);
        result.ok = read.node.valid();
        result.error = read.error;
        result.model = read.node;
    } else {
        ImageRead read = readImageGuarded(name);
        // The first valid() asks the pointer whether there is an image, the second asks the image
        // whether it holds data. The order keeps a null pointer from being followed.
        result.ok = read.image.valid() && read.image->valid();
        // A failed read without a reason gets one here, so that the messages built from it do not
        // end at their colon.
        result.error = read.error.empty() && !result.ok ? "it gives no picture" : read.error;
        // A video is opened to see that it plays; its decoder goes at once.
        if (osg::ImageStream* stream = dynamic_cast<osg::ImageStream*>(read.image.get()))
            stream->quit(true);
    }
    return mediaCache_.emplace(key, result).first->second;
}

} // namespace

CheckReport checkPresentationFile(const std::string& path, const CheckOptions& options)
{
    CheckReport report;
    Checker checker(report, options);
    checker.checkFile(path);
    // By file in the order they were checked, then by place.
    std::vector<std::string> order;
    // A file takes its rank from its first fault. When the document of the first entry has a fault
    // and the list itself gets one at its second entry, the document's faults come first and the
    // list's follow together.
    for (const CheckFault& f : report.faults)
        if (std::find(order.begin(), order.end(), f.file) == order.end())
            order.push_back(f.file);
    // The stable sort keeps faults at one place in the order they were found. The searches cannot
    // miss, since order was built from these same faults.
    std::stable_sort(report.faults.begin(), report.faults.end(), [&](const CheckFault& a, const CheckFault& b) {
        const auto ia = std::find(order.begin(), order.end(), a.file) - order.begin();
        const auto ib = std::find(order.begin(), order.end(), b.file) - order.begin();
        if (ia != ib)
            return ia < ib;
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    return report;
}

// Row 12 and column 5 of show.smil give "show.smil:12:5: " followed by the message.
std::string faultLine(const CheckFault& fault)
{
    return fault.file + ":" + std::to_string(fault.row) + ":" + std::to_string(fault.column) + ": " + fault.message;
}

// 2 is kept for the file the check was started with, as checkFile alone clears readable. A
// presentation in a list that cannot be read is a fault like the others and gives 1.
int checkExitStatus(const CheckReport& report)
{
    if (!report.readable)
        return 2;
    return report.faults.empty() ? 0 : 1;
}
