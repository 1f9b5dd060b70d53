// The archive database behind archive_server: images with their notes and
// creation years, the entities (places, persons, ...) they represent, and the
// evaluation of query documents against them.
//
// Query documents (the form field "xml" of a request) have the root `search`:
//
//   <search>
//     PATTERN ...        one or more; their findings are answered in this order
//     <result .../>      optional: which values to give, under which names
//   </search>
//
// Patterns:
//   <Creation>                                   images; all conditions must hold
//     <has_time-span from='1930' to='1939'/>     year range, bounds inclusive, each optional
//     <has_created><Digital_Image>
//       <is_identified_by><filename>F</filename></is_identified_by>   file name is F
//       <represents><CRM_Entity id='ID'/></represents>               shows entity ID
//       <has_note><word>W</word></has_note>      note contains W (ASCII letters in any case)
//     </Digital_Image></has_created>
//   </Creation>
//   <CRM_Entity id='ID' type='Place'>            entities; `id` and `type` optional
//     <is_identified_by><name>N</name></is_identified_by>   name is N
//     <is_identified_by><word>W</word></is_identified_by>   name contains W
//   </CRM_Entity>
//
// Result (names must be XML names):
//   <result has_time-span='YEAR'>                the year under the attribute YEAR
//     <has_created is_identified_by='FILE' has_note='NOTE'/>   file name, note
//   </result>
// Without `result` every value is given under the standard names start_year,
// filename and message. A year that is a decade or a similar span also gives
// start_extension (its kind, e.g. "decade") next to the year.
//
// Answer: <results> holding, per image, <Creation [year]><has_created>
// <Digital_Image [file] [note]/></has_created></Creation> and, per entity,
// <CRM_Entity id='..' type='..' name='..'/>. A malformed query (not XML, an
// unknown element or attribute, a bad year) gets an empty <results/>.
//
// What one query may cost is bounded, so that no query holds the server
// for long: the text is refused unread when it nests deeper than
// kMaxQueryDepth or has more than kMaxQueryAttributes attributes on one
// element (reading such texts takes time that grows with the square of
// either), and when it has more than kMaxPatterns patterns or more than
// kMaxConditions conditions in one; an answer stops after kMaxFindings
// findings or kAnswerSeconds seconds (Answer::limit says so).
//
// Query values reach SQLite only as bound parameters.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace archive {

// A query document, parsed.
struct ImagePattern {
    std::optional<int> fromYear, toYear;
    std::vector<std::string> filenames;
    std::vector<std::string> entityIds;
    std::vector<std::string> noteWords;
};
struct EntityPattern {
    std::optional<std::string> id, type;
    std::vector<std::string> names;
    std::vector<std::string> nameWords;
};
struct Pattern {
    enum Kind { Images, Entities } kind = Images;
    ImagePattern images;
    EntityPattern entities;
};
// Attribute names of the values in a Creation finding; "" = not given.
struct Projection {
    std::string year = "start_year";
    std::string filename = "filename";
    std::string note = "message";
};
struct Query {
    std::vector<Pattern> patterns;
    Projection result;
};

// Parses a query document. On failure returns false and says why in `problem`.
bool parseQuery(const std::string& text, Query& query, std::string& problem);

// The value of the first field `name` of a url-encoded form body
// ("a=1&xml=%3Csearch..."), decoded ("+" is a blank, "%XX" a byte; a "%" not
// followed by two hex digits stays as it is). nullopt when the body has no
// such field. The server reads its form bodies with this, so that their size
// is bounded by the server's own request limit only.
std::optional<std::string> formField(const std::string& body, const std::string& name);

// The language nests 6 levels at most and puts 2 attributes on an element.
constexpr size_t kMaxQueryDepth = 16;
constexpr size_t kMaxQueryAttributes = 8;
constexpr size_t kMaxPatterns = 1000;
constexpr size_t kMaxConditions = 100;
constexpr int kMaxFindings = 10000;
constexpr int kAnswerSeconds = 2;

struct Answer {
    std::string xml; // the answer document
    int findings = 0; // number of child elements of `results`
    std::string problem; // why the query was malformed; "" when it was not
    std::string limit; // why the answer stopped early ("cut at 10000 findings"); "" when it did not
};

class Archive {
public:
    // Opens (or creates) the database file; ":memory:" works too. The schema
    // is created when missing. nullptr, with `error` set, on failure.
    static std::unique_ptr<Archive> open(const std::string& path, std::string& error);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Number of images and entities in the database.
    int imageCount();
    int entityCount();

    // Adds the archive described by `dir`/archive.xml (entities, images with
    // their notes, years and represented entities) in one transaction; nothing
    // is added when the file is missing or invalid (`error` says why).
    bool loadSample(const std::string& dir, std::string& error);

    // Evaluates a query document. Safe to call from several threads.
    Answer answer(const std::string& queryText);

private:
    explicit Archive(sqlite3* db);
    bool exec(const char* sql, std::string& error);
    int count(const char* sql);

    sqlite3* db_;
    std::mutex mutex_;
};

} // namespace archive
