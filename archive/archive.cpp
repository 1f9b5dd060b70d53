/*
 * Turns a query document into SQL and its rows into an XML answer, on one SQLite connection shared
 * by all threads. parseQuery checks the XML strictly and fills a Query; Archive::answer then runs
 * one SELECT per pattern, in query order, and appends each row to a results element that is
 * printed at the end. One Budget and one findings counter span all patterns of an answer, so its
 * limits hold for the whole answer. The connection's mutex is held while statements run. An
 * archive must come from Archive::open, which creates the tables the other methods rely on.
 */
#include "archive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include <sqlite3.h>
#include <tinyxml.h>

#include "media/xmlNesting.h"

namespace archive {

namespace {

// Run by Archive::open on every start, which IF NOT EXISTS makes harmless on a filled database. A
// NULL start_year stands for an image without a year. The primary key of represents begins with
// filename, so it cannot serve a lookup by entity; the extra index on entity_id does.
const char* const kSchema = "CREATE TABLE IF NOT EXISTS entity ("
                            "  id TEXT PRIMARY KEY, type TEXT NOT NULL, name TEXT NOT NULL);"
                            "CREATE TABLE IF NOT EXISTS image ("
                            "  filename TEXT PRIMARY KEY, note TEXT NOT NULL DEFAULT '',"
                            "  start_year INTEGER, start_extension TEXT NOT NULL DEFAULT '');"
                            "CREATE TABLE IF NOT EXISTS represents ("
                            "  filename TEXT NOT NULL REFERENCES image(filename),"
                            "  entity_id TEXT NOT NULL REFERENCES entity(id),"
                            "  PRIMARY KEY (filename, entity_id));"
                            "CREATE INDEX IF NOT EXISTS represents_entity ON represents (entity_id);";

// A prepared statement, finalized on every path.
class Statement {
public:
    // A failed prepare leaves stmt_ null, which ok() reports. SQLite refuses binds and steps on a
    // null statement with an error code, so callers may bind first and test ok() later, as
    // loadSample does.
    Statement(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Parameters are filled strictly left to right: bound_ starts at 0 and is raised before use,
    // as SQLite counts parameters from 1. The calls must therefore follow the order of the
    // question marks in the SQL. Nothing resets the statement, so each object serves one
    // execution.
    void bind(const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be passed.
        sqlite3_bind_text(stmt_, ++bound_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int value) { sqlite3_bind_int(stmt_, ++bound_, value); }
    void bindNull() { sqlite3_bind_null(stmt_, ++bound_); }
    int step() { return sqlite3_step(stmt_); }
    bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string text(int column)
    {
        // The text is fetched before its byte count, because sqlite3_column_text may convert the
        // value and the count must describe the converted form. A NULL column becomes an empty
        // string.
        const unsigned char* t = sqlite3_column_text(stmt_, column);
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, column)) : "";
    }
    int integer(int column) { return sqlite3_column_int(stmt_, column); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int bound_ = 0;
};

// Accepts a decimal integer that fills the whole text, and writes to year only on success. "1938"
// gives 1938; "193x" fails because strtol stops at the x, and an empty or null text fails at once.
bool parseYear(const char* text, int& year)
{
    if (!text || !*text)
        return false;
    // strtol reports overflow only through errno, which it does not clear on success, so an old
    // value has to be removed first. The INT_MIN and INT_MAX test is still needed where long is
    // wider than int.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno || *end || v < INT_MIN || v > INT_MAX)
        return false;
    year = static_cast<int>(v);
    return true;
}

// Covers the ASCII part of XML names, without the colon. The names become attribute names in the
// answer, so one that fails here could make the answer malformed: "start-year" passes, "1938"
// fails because a digit cannot come first.
bool isXmlName(const std::string& s)
{
    if (s.empty())
        return false;
    auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!start(s[0]))
        return false;
    for (char c : s)
        if (!start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    return true;
}

// Walks the elements of a query, rejecting what the language does not know.
class QueryReader {
public:
    std::string problem;

    // Keeps the first reason only and returns false, so that a check can end with "return
    // fail(...)". Callers that get false from a nested check just pass it on, and the innermost
    // message survives.
    bool fail(const std::string& why)
    {
        if (problem.empty())
            problem = why;
        return false;
    }

    // Child elements of `e`; false when `e` holds attributes other than
    // `allowed`, or text where `text` is false.
    bool checkNode(const TiXmlElement* e, std::set<std::string> allowed, std::vector<const TiXmlElement*>& children,
                   bool text = false)
    {
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
            if (!allowed.count(a->Name()))
                return fail("unknown attribute " + std::string(a->Name()) + " on " + e->ValueStr());
        for (const TiXmlNode* c = e->FirstChild(); c; c = c->NextSibling()) {
            if (c->ToElement())
                children.push_back(c->ToElement());
            else if (c->ToText() && !text)
                return fail("text inside " + e->ValueStr());
        }
        return true;
    }

    // Text of a leaf element such as <filename>; it must not be empty.
    bool leafText(const TiXmlElement* e, std::string& out)
    {
        std::vector<const TiXmlElement*> children;
        if (!checkNode(e, {}, children, true))
            return false;
        if (!children.empty())
            return fail("element inside " + e->ValueStr());
        const char* t = e->GetText();
        if (!t || !*t)
            return fail("empty " + e->ValueStr());
        out = t;
        return true;
    }

    // <wrapper><leaf>value</leaf>...</wrapper>, each leaf named in `leaves`.
    bool leaves(const TiXmlElement* wrapper, const std::map<std::string, std::vector<std::string>*>& leaves)
    {
        std::vector<const TiXmlElement*> children;
        if (!checkNode(wrapper, {}, children))
            return false;
        if (children.empty())
            return fail("empty " + wrapper->ValueStr());
        for (const TiXmlElement* c : children) {
            auto it = leaves.find(c->ValueStr());
            if (it == leaves.end())
                return fail("unknown element " + c->ValueStr() + " in " + wrapper->ValueStr());
            std::string value;
            if (!leafText(c, value))
                return false;
            it->second->push_back(value);
        }
        return true;
    }

    // Each child adds conditions to p, and a repeated child adds more instead of replacing earlier
    // ones. An element without children is valid and adds no condition, so on its own it matches
    // every image.
    bool digitalImage(const TiXmlElement* e, ImagePattern& p)
    {
        std::vector<const TiXmlElement*> children;
        if (!checkNode(e, {}, children))
            return false;
        for (const TiXmlElement* c : children) {
            const std::string& name = c->ValueStr();
            if (name == "is_identified_by") {
                if (!leaves(c, {{"filename", &p.filenames}}))
                    return false;
            } else if (name == "has_note") {
                if (!leaves(c, {{"word", &p.noteWords}}))
                    return false;
            } else if (name == "represents") {
                std::vector<const TiXmlElement*> entities;
                if (!checkNode(c, {}, entities))
                    return false;
                if (entities.empty())
                    return fail("empty represents");
                for (const TiXmlElement* entity : entities) {
                    std::vector<const TiXmlElement*> none;
                    if (entity->ValueStr() != "CRM_Entity")
                        return fail("unknown element " + entity->ValueStr() + " in represents");
                    if (!checkNode(entity, {"id"}, none))
                        return false;
                    if (!none.empty())
                        return fail("element inside CRM_Entity of represents");
                    const char* id = entity->Attribute("id");
                    if (!id)
                        return fail("CRM_Entity of represents without id");
                    p.entityIds.push_back(id);
                }
            } else {
                return fail("unknown element " + name + " in Digital_Image");
            }
        }
        return true;
    }

    bool creation(const TiXmlElement* e, ImagePattern& p)
    {
        std::vector<const TiXmlElement*> children;
        if (!checkNode(e, {}, children))
            return false;
        // Each of the two children may occur once. A second one no longer meets its branch
        // condition and falls through to the "unexpected element" error.
        bool span = false, created = false;
        for (const TiXmlElement* c : children) {
            const std::string& name = c->ValueStr();
            if (name == "has_time-span" && !span) {
                span = true;
                std::vector<const TiXmlElement*> none;
                if (!checkNode(c, {"from", "to"}, none))
                    return false;
                if (!none.empty())
                    return fail("element inside has_time-span");
                int year = 0;
                // Each bound is set only when its attribute is present, so from='1930' alone
                // leaves toYear empty and the range open at the top.
                if (const char* from = c->Attribute("from")) {
                    if (!parseYear(from, year))
                        return fail("bad year " + std::string(from));
                    p.fromYear = year;
                }
                if (const char* to = c->Attribute("to")) {
                    if (!parseYear(to, year))
                        return fail("bad year " + std::string(to));
                    p.toYear = year;
                }
            } else if (name == "has_created" && !created) {
                created = true;
                std::vector<const TiXmlElement*> images;
                if (!checkNode(c, {}, images))
                    return false;
                if (images.size() != 1 || images[0]->ValueStr() != "Digital_Image")
                    return fail("has_created must hold one Digital_Image");
                if (!digitalImage(images[0], p))
                    return false;
            } else {
                return fail("unexpected element " + name + " in Creation");
            }
        }
        return true;
    }

    // The id and type are optionals, so an absent attribute gives no condition while an empty one
    // asks for an empty value. A pattern with neither attributes nor children matches all
    // entities.
    bool entity(const TiXmlElement* e, EntityPattern& p)
    {
        std::vector<const TiXmlElement*> children;
        if (!checkNode(e, {"id", "type"}, children))
            return false;
        if (const char* id = e->Attribute("id"))
            p.id = id;
        if (const char* type = e->Attribute("type"))
            p.type = type;
        for (const TiXmlElement* c : children) {
            if (c->ValueStr() != "is_identified_by")
                return fail("unknown element " + c->ValueStr() + " in CRM_Entity");
            if (!leaves(c, {{"name", &p.names}, {"word", &p.nameWords}}))
                return false;
        }
        return true;
    }

    // Clears out before looking for the attribute, because the Projection arrives with its
    // standard names filled in. Once a result element is present, a value it does not name is left
    // out of the answer instead of falling back to the standard name.
    bool projectedName(const TiXmlElement* e, const char* attribute, std::string& out)
    {
        const char* name = e->Attribute(attribute);
        out.clear();
        if (!name)
            return true;
        if (!isXmlName(name))
            return fail("bad result name " + std::string(name));
        out = name;
        return true;
    }

    bool result(const TiXmlElement* e, Projection& r)
    {
        std::vector<const TiXmlElement*> children;
        if (!checkNode(e, {"has_time-span"}, children))
            return false;
        if (!projectedName(e, "has_time-span", r.year))
            return false;
        // Cleared here as well, since without a has_created child projectedName is not called for
        // these two.
        r.filename.clear();
        r.note.clear();
        if (children.size() > 1)
            return fail("result holds more than one element");
        if (!children.empty()) {
            const TiXmlElement* created = children[0];
            std::vector<const TiXmlElement*> none;
            if (created->ValueStr() != "has_created")
                return fail("unknown element " + created->ValueStr() + " in result");
            if (!checkNode(created, {"is_identified_by", "has_note"}, none))
                return false;
            if (!none.empty())
                return fail("element inside has_created of result");
            if (!projectedName(created, "is_identified_by", r.filename) || !projectedName(created, "has_note", r.note))
                return false;
            // Both values become attributes of the same Digital_Image element, where the second
            // would overwrite the first. The year needs no such test against them, as it is put on
            // the Creation element.
            if (!r.filename.empty() && r.filename == r.note)
                return fail("file name and note under one name");
        }
        return true;
    }
};

// How far an answer may go: its findings and its time. Stepping a statement
// past the deadline is interrupted (SQLite's progress handler).
struct Budget {
    std::chrono::steady_clock::time_point deadline;
    bool cut = false; // the answer stopped at a limit
    std::string why;
    bool late() const { return std::chrono::steady_clock::now() > deadline; }
    // Only the first reason is kept; cut then tells Archive::answer to leave the remaining
    // patterns alone.
    void stop(const std::string& reason)
    {
        if (!cut)
            why = reason;
        cut = true;
    }
};

// Called by SQLite while a statement runs, with the Budget registered in Archive::answer. A
// nonzero return aborts the statement, and its step then gives SQLITE_INTERRUPT, which nextRow
// turns into a limit.
int overTime(void* budget)
{
    return static_cast<Budget*>(budget)->late() ? 1 : 0;
}

// The next result row of a statement; false at the end, at a limit or on an
// error.
bool nextRow(Statement& s, Budget& budget, int findings)
{
    const int rc = s.step();
    if (rc == SQLITE_ROW) {
        // The limit is noticed on the row after the last one allowed. With kMaxFindings at 10000,
        // an answer of exactly 10000 findings is complete and not marked as cut; row 10001
        // triggers the stop and is not added.
        if (findings < kMaxFindings)
            return true;
        budget.stop("cut at " + std::to_string(kMaxFindings) + " findings");
    } else if (rc == SQLITE_INTERRUPT) {
        budget.stop("cut after " + std::to_string(kAnswerSeconds) + " s");
    }
    return false;
}

void addImageFindings(sqlite3* db, const ImagePattern& p, const Projection& r, TiXmlElement& results, int& findings,
                      Budget& budget)
{
    // WHERE 1 lets each condition be appended with a leading AND, whichever come first. A pattern
    // from 1930 with two words gives "WHERE 1 AND i.start_year >= ?" and two instr terms, with
    // three parameters in that order.
    std::string sql = "SELECT i.filename, i.note, i.start_year, i.start_extension FROM image i WHERE 1";
    if (p.fromYear)
        sql += " AND i.start_year >= ?";
    // A comparison with NULL is not true in SQL, so images without a year drop out as soon as
    // either bound is given.
    if (p.toYear)
        sql += " AND i.start_year <= ?";
    for (size_t k = 0; k < p.filenames.size(); ++k)
        sql += " AND i.filename = ?";
    // One subquery per entity, joined by AND: the image must represent all the listed entities,
    // not just one of them. Two different file names, by the same logic, match nothing.
    for (size_t k = 0; k < p.entityIds.size(); ++k)
        sql += " AND i.filename IN (SELECT r.filename FROM represents r WHERE r.entity_id = ?)";
    for (size_t k = 0; k < p.noteWords.size(); ++k)
        sql += " AND instr(lower(i.note), lower(?)) > 0";
    sql += " ORDER BY i.rowid";

    Statement s(db, sql);
    if (!s.ok())
        return;
    // The binds repeat the order in which the conditions were appended above. A new condition has
    // to be added at the same place in both sequences, or values reach the wrong parameters.
    if (p.fromYear)
        s.bind(*p.fromYear);
    if (p.toYear)
        s.bind(*p.toYear);
    for (const auto& v : p.filenames)
        s.bind(v);
    for (const auto& v : p.entityIds)
        s.bind(v);
    for (const auto& v : p.noteWords)
        s.bind(v);

    while (nextRow(s, budget, findings)) {
        TiXmlElement creation("Creation");
        // Column numbers follow the SELECT list: 0 filename, 1 note, 2 start_year, 3
        // start_extension. The extension is given only beside a year, so leaving the year out of
        // the result drops it too.
        if (!r.year.empty() && !s.isNull(2)) {
            creation.SetAttribute(r.year, std::to_string(s.integer(2)));
            std::string extension = s.text(3);
            if (!extension.empty())
                creation.SetAttribute("start_extension", extension);
        }
        TiXmlElement created("has_created");
        TiXmlElement image("Digital_Image");
        if (!r.filename.empty())
            image.SetAttribute(r.filename, s.text(0));
        if (!r.note.empty())
            image.SetAttribute(r.note, s.text(1));
        // InsertEndChild stores a copy, so the tree is built from the inside out; an attribute set
        // on image after this line would not reach the answer.
        created.InsertEndChild(image);
        creation.InsertEndChild(created);
        results.InsertEndChild(creation);
        ++findings;
    }
}

// Works like addImageFindings: the conditions and the binds below run in the same order, id, type,
// names, words. The Projection does not apply here, so entity findings carry fixed attribute
// names.
void addEntityFindings(sqlite3* db, const EntityPattern& p, TiXmlElement& results, int& findings, Budget& budget)
{
    std::string sql = "SELECT e.id, e.type, e.name FROM entity e WHERE 1";
    if (p.id)
        sql += " AND e.id = ?";
    if (p.type)
        sql += " AND e.type = ?";
    for (size_t k = 0; k < p.names.size(); ++k)
        sql += " AND e.name = ?";
    for (size_t k = 0; k < p.nameWords.size(); ++k)
        sql += " AND instr(lower(e.name), lower(?)) > 0";
    sql += " ORDER BY e.rowid";

    Statement s(db, sql);
    if (!s.ok())
        return;
    if (p.id)
        s.bind(*p.id);
    if (p.type)
        s.bind(*p.type);
    for (const auto& v : p.names)
        s.bind(v);
    for (const auto& v : p.nameWords)
        s.bind(v);

    while (nextRow(s, budget, findings)) {
        TiXmlElement entity("CRM_Entity");
        entity.SetAttribute("id", s.text(0));
        entity.SetAttribute("type", s.text(1));
        entity.SetAttribute("name", s.text(2));
        results.InsertEndChild(entity);
        ++findings;
    }
}

std::string print(const TiXmlElement& results)
{
    TiXmlDocument doc;
    doc.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
    doc.InsertEndChild(results);
    TiXmlPrinter printer;
    doc.Accept(&printer);
    return printer.Str();
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes the range from begin up to, but not including, end. "%3C" becomes 3 * 16 + 12 = 60, the
// character "<".
std::string formDecode(const std::string& s, size_t begin, size_t end)
{
    std::string out;
    out.reserve(end - begin);
    for (size_t k = begin; k < end; ++k) {
        const char c = s[k];
        int high = -1, low = -1;
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && k + 2 < end && (high = hexDigit(s[k + 1])) >= 0 && (low = hexDigit(s[k + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            k += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> formField(const std::string& body, const std::string& name)
{
    size_t begin = 0;
    // The last field ends at body.size(), so begin then becomes size + 1 and the loop ends. The
    // "<=" still admits an empty field after a trailing "&": "a=1&" has size 4 and is looked at
    // once more from position 4.
    while (begin <= body.size()) {
        size_t end = body.find('&', begin);
        if (end == std::string::npos)
            end = body.size();
        // "=" looked for within this field only: a body of many fields
        // without one is read in one pass.
        const size_t equals =
            static_cast<size_t>(std::find(body.begin() + begin, body.begin() + end, '=') - body.begin());
        const size_t keyEnd = equals;
        // Keys are compared after decoding, so "x%6Dl" also matches "xml". A field without "=" has
        // equals at end: its whole text is the key and its value is an empty string, which differs
        // from the nullopt of a missing field.
        if (formDecode(body, begin, keyEnd) == name)
            return equals < end ? formDecode(body, equals + 1, end) : std::string();
        begin = end + 1;
    }
    return std::nullopt;
}

// Checks run from cheap to costly: shape, XML syntax, root element, the language itself, then the
// limits on patterns and conditions. On success problem is left untouched, so a caller that tests
// it must pass in an empty string.
bool parseQuery(const std::string& text, Query& query, std::string& problem)
{
    query = Query();
    // The XML reader's time grows with the square of the nesting and of the
    // attributes of one element, and its stack with the nesting: a text
    // beyond what the language can use is refused before it is read.
    const XmlShape shape = xmlShape(text, XmlEncoding::Utf8);
    if (shape.depth > kMaxQueryDepth) {
        problem = "nested deeper than " + std::to_string(kMaxQueryDepth) + " levels";
        return false;
    }
    if (shape.attributes > kMaxQueryAttributes) {
        problem = "more than " + std::to_string(kMaxQueryAttributes) + " attributes on one element";
        return false;
    }
    TiXmlDocument doc;
    // The reader steps over a whole UTF-8 sequence at once, also one cut off
    // at the end of the text, and then reads on past the terminating NUL;
    // the padding keeps it inside the buffer.
    const std::string padded = text + std::string(8, '\0');
    doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) {
        problem = std::string("not XML: ") + doc.ErrorDesc();
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (!root || root->ValueStr() != "search") {
        problem = "the root is not search";
        return false;
    }
    if (root->NextSiblingElement()) {
        problem = "more than one root element";
        return false;
    }

    QueryReader reader;
    // These point into doc, which therefore has to outlive the walk; the patterns hold their own
    // strings.
    std::vector<const TiXmlElement*> children;
    bool ok = reader.checkNode(root, {}, children);
    bool haveResult = false;
    for (size_t k = 0; ok && k < children.size(); ++k) {
        const TiXmlElement* c = children[k];
        const std::string& name = c->ValueStr();
        Pattern p;
        if (name == "Creation") {
            p.kind = Pattern::Images;
            ok = reader.creation(c, p.images);
            // Pushed even when the reader failed. That is harmless because the loop stops on ok
            // and the query is emptied before returning.
            query.patterns.push_back(p);
        } else if (name == "CRM_Entity") {
            p.kind = Pattern::Entities;
            ok = reader.entity(c, p.entities);
            query.patterns.push_back(p);
        } else if (name == "result" && !haveResult) {
            haveResult = true;
            ok = reader.result(c, query.result);
        } else {
            ok = reader.fail("unexpected element " + name + " in search");
        }
    }
    if (ok && query.patterns.empty())
        ok = reader.fail("no pattern");
    if (ok && query.patterns.size() > kMaxPatterns)
        ok = reader.fail("more than " + std::to_string(kMaxPatterns) + " patterns");
    for (size_t k = 0; ok && k < query.patterns.size(); ++k) {
        const Pattern& p = query.patterns[k];
        // Year bounds and the id and type of an entity pattern are not counted; each occurs at
        // most once per pattern. The count keeps the number of SQL parameters in one statement
        // small.
        const size_t conditions = p.images.filenames.size() + p.images.entityIds.size() + p.images.noteWords.size() +
            p.entities.names.size() + p.entities.nameWords.size();
        if (conditions > kMaxConditions)
            ok = reader.fail("more than " + std::to_string(kMaxConditions) + " conditions in one pattern");
    }
    if (!ok) {
        problem = reader.problem;
        // A failed parse hands back an empty query, never the part read before the error.
        query = Query();
    }
    return ok;
}

Archive::Archive(sqlite3* db) : db_(db) {}

Archive::~Archive()
{
    sqlite3_close(db_);
}

// The handle passes to the Archive as soon as opening succeeds, so a failure in the set-up that
// follows closes it through the destructor.
std::unique_ptr<Archive> Archive::open(const std::string& path, std::string& error)
{
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails. It holds the message, so the
        // text is copied before the handle is closed, and it must be closed all the same;
        // sqlite3_close accepts null.
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<Archive> archive(new Archive(db));
    if (!archive->exec("PRAGMA foreign_keys = ON;", error) || !archive->exec(kSchema, error))
        return nullptr;
    return archive;
}

// Takes no lock itself: loadSample calls it with mutex_ held, and locking a std::mutex twice in
// one thread is undefined. The message is allocated by SQLite and has to go back through
// sqlite3_free.
bool Archive::exec(const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }
    return true;
}

int Archive::count(const char* sql)
{
    // Taken before the statement is made, so that the statement is finalized before the lock is
    // released. A failing query counts as 0, which a caller cannot tell from an empty table.
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, sql);
    return s.ok() && s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

int Archive::imageCount()
{
    return count("SELECT count(*) FROM image");
}

int Archive::entityCount()
{
    return count("SELECT count(*) FROM entity");
}

// The file is read and parsed before the lock is taken, so queries wait only for the inserts. Ids
// or file names already in the database violate a primary key and undo the whole load, so a second
// load of the same non-empty sample fails.
bool Archive::loadSample(const std::string& dir, std::string& error)
{
    const std::string file = dir + "/archive.xml";
    TiXmlDocument doc;
    if (!doc.LoadFile(file, TIXML_ENCODING_UTF8)) {
        error = file + ": " + doc.ErrorDesc();
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (!root || root->ValueStr() != "archive") {
        error = file + ": the root element is not archive";
        return false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (!exec("BEGIN", error))
        return false;
    // Callers build the message from sqlite3_errmsg before this runs, so the ROLLBACK cannot
    // replace the text. Its own error goes to a separate string to keep the first reason.
    auto failed = [&](const std::string& why) {
        error = file + ": " + why;
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    };
    auto stepped = [&](Statement& s) { return s.ok() && s.step() == SQLITE_DONE; };

    // Elements are inserted in document order and foreign keys are checked at each insert. An
    // entity therefore has to stand before the first image that represents it, unless the database
    // already holds it.
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string& kind = e->ValueStr();
        if (kind == "entity") {
            const char* id = e->Attribute("id");
            const char* type = e->Attribute("type");
            const char* name = e->Attribute("name");
            if (!id || !*id || !type || !name)
                return failed("an entity needs id, type and name (line " + std::to_string(e->Row()) + ")");
            Statement s(db_, "INSERT INTO entity (id, type, name) VALUES (?, ?, ?)");
            s.bind(std::string(id));
            s.bind(std::string(type));
            s.bind(std::string(name));
            if (!stepped(s))
                return failed(std::string("entity ") + id + ": " + sqlite3_errmsg(db_));
        } else if (kind == "image") {
            const char* filename = e->Attribute("filename");
            if (!filename || !*filename)
                return failed("an image needs a filename (line " + std::to_string(e->Row()) + ")");
            const char* yearText = e->Attribute("year");
            int year = 0;
            if (yearText && !parseYear(yearText, year))
                return failed(std::string("image ") + filename + ": bad year " + yearText);
            const char* note = e->Attribute("note");
            const char* extension = e->Attribute("extension");
            Statement s(db_, "INSERT INTO image (filename, note, start_year, start_extension) VALUES (?, ?, ?, ?)");
            s.bind(std::string(filename));
            s.bind(std::string(note ? note : ""));
            // A missing year is stored as NULL and not as the 0 in year, which would otherwise
            // match year ranges as a real value.
            if (yearText)
                s.bind(year);
            else
                s.bindNull();
            s.bind(std::string(extension ? extension : ""));
            if (!stepped(s))
                return failed(std::string("image ") + filename + ": " + sqlite3_errmsg(db_));
            for (const TiXmlElement* r = e->FirstChildElement(); r; r = r->NextSiblingElement()) {
                const char* entity = r->Attribute("entity");
                if (r->ValueStr() != "represents" || !entity)
                    return failed(std::string("image ") + filename + ": expected <represents entity='...'/>");
                // The image row is already inserted at this point, as the foreign key on filename
                // requires. Naming the same entity twice under one image breaks the primary key
                // and fails the load.
                Statement link(db_, "INSERT INTO represents (filename, entity_id) VALUES (?, ?)");
                link.bind(std::string(filename));
                link.bind(std::string(entity));
                if (!stepped(link))
                    return failed(std::string("image ") + filename + " represents " + entity + ": " +
                                  sqlite3_errmsg(db_));
            }
        } else {
            return failed("unknown element " + kind);
        }
    }
    return exec("COMMIT", error);
}

Answer Archive::answer(const std::string& queryText)
{
    Answer a;
    Query query;
    TiXmlElement results("results");
    if (parseQuery(queryText, query, a.problem)) {
        Budget budget;
        // The clock starts before the lock is taken, so time spent waiting for other threads
        // counts against the answer.
        budget.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
        std::lock_guard<std::mutex> lock(mutex_);
        // SQLite calls overTime about every 1000 virtual machine instructions, which also stops a
        // long scan that finds no rows. The handler belongs to the connection, so it may only be
        // set while the mutex is held.
        sqlite3_progress_handler(db_, 1000, overTime, &budget);
        for (const Pattern& p : query.patterns) {
            if (budget.cut)
                break;
            // Short statements can finish before the progress handler is ever called, so a query
            // of many small patterns needs this check between them.
            if (budget.late()) {
                budget.stop("cut after " + std::to_string(kAnswerSeconds) + " s");
                break;
            }
            if (p.kind == Pattern::Images)
                addImageFindings(db_, p.images, query.result, results, a.findings, budget);
            else
                addEntityFindings(db_, p.entities, results, a.findings, budget);
        }
        // The handler holds a pointer to budget, a local variable. It has to be removed before
        // budget goes out of scope, or the next statement on this connection would use a dangling
        // pointer.
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        a.limit = budget.why;
    }
    // Reached for malformed queries too, which print an empty results element. The lock is already
    // released here, so building the text does not hold up other threads.
    a.xml = print(results);
    return a;
}

} // namespace archive
