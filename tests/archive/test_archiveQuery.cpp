// The archive database: loading an archive description and evaluating query
// documents, without HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <tinyxml.h>

#include "archive.h"
#include "engine/archiveProtocol.h"
#include "harness.h"

using archive::Answer;
using archive::Archive;

namespace {

// The tests below rely on the order and number of these records: five images make 1000
// unconditional patterns yield 5000 findings, and findings are expected in this order. Koli has
// three images, one with a decade and one without a year, and kyla shares the letters "koli" for
// the word searches. The ids and names with quotes, ampersands and angle brackets are escaped here
// and compared unescaped, so o'b&amp;&lt; is expected as o'b&<.
const char* const kFixture = R"(<archive>
  <entity id="koli" type="Place" name="Koli"/>
  <entity id="kyla" type="Place" name="Kolin kylä"/>
  <entity id="kivi" type="Person" name="Eero Kivi"/>
  <entity id="o'b&amp;&lt;" type="Place" name="Sauna &amp; Sons + 100%"/>
  <image filename="a" year="1932" note="Harbour at dawn"><represents entity="koli"/></image>
  <image filename="b" year="1950" extension="decade" note="Hikers"><represents entity="koli"/><represents entity="kivi"/></image>
  <image filename="c" note="Postcard"><represents entity="koli"/></image>
  <image filename="d" year="1939" note="Ferry on the lake"><represents entity="kyla"/></image>
  <image filename="it's &lt;x&gt;" year="1940" note="Quote &quot;harbour&quot;"><represents entity="o'b&amp;&lt;"/></image>
</archive>)";

// The player's two query documents, as it composes them.
using archiveProtocol::noteQuery;
using archiveProtocol::recordImagesQuery;

// One line per finding: the element names with their attributes, e.g.
// "Creation start_year=1932 / Digital_Image message=Harbour".
std::string summary(const std::string& answer)
{
    // The answer is parsed again instead of compared as text, so the cases do not depend on
    // indentation or escaping; that is pinned down once, in
    // AnswerIsAnXmlDocumentWithTheFixedShape.
    TiXmlDocument doc;
    doc.Parse(answer.c_str());
    const TiXmlElement* results = doc.FirstChildElement("results");
    // An answer that cannot be parsed must not look like one without findings, whose summary is
    // the empty string. This text equals no expected value, so such an answer fails its case.
    if (doc.Error() || !results)
        return "<no results element>";
    // Attributes are written in document order, so their order is part of what a case expects.
    // TinyXML hands out the values unescaped, which is why a file name shows as it's <x>.
    auto attributes = [](const TiXmlElement* e) {
        std::string s = e->ValueStr();
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
            s += std::string(" ") + a->Name() + "=" + a->Value();
        return s;
    };
    std::string out;
    for (const TiXmlElement* f = results->FirstChildElement(); f; f = f->NextSiblingElement()) {
        out += attributes(f);
        // A CRM_Entity finding has no has_created child and so ends after its own attributes. For
        // a Creation the image follows after " / ", even if it has no attributes to show.
        const TiXmlElement* created = f->FirstChildElement("has_created");
        if (created && created->FirstChildElement("Digital_Image"))
            out += " / " + attributes(created->FirstChildElement("Digital_Image"));
        // Each finding ends in exactly one newline, an empty summary having none. The test of the
        // query cases counts these newlines to learn how many findings to expect.
        out += "\n";
    }
    return out;
}

// GoogleTest makes a new object of this class for each test, so what one test loads in addition is
// not seen by the next. The directory is declared before the database and therefore outlives it.
class ArchiveQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        db_ = Archive::open(":memory:", error);
        // A fatal failure here leaves SetUp at once, before the null pointer would be used, and
        // GoogleTest then skips the test body.
        ASSERT_TRUE(db_) << error;
        // loadSample is given the directory, not the file, so the name archive.xml has to stay as
        // it is.
        dir_.write("archive.xml", kFixture);
        ASSERT_TRUE(db_->loadSample(dir_.path(), error)) << error;
    }
    harness::TempDir dir_;
    std::unique_ptr<Archive> db_;
};

// The number of findings has no field of its own because it follows from the newlines in expected.
// The name is printed when a check fails, to tell which row it was.
struct QueryCase {
    const char* name;
    std::string query;
    std::string expected; // summary()
};

// The attribute names in an answer come from the query. With has_time-span='y' and has_note='n' in
// its result element, image d is answered as y=1939 and n=Ferry on the lake; what the result
// element does not name is left out. Without a result element the names are start_year,
// start_extension, filename and message, or the entity's id, type and name.
TEST_F(ArchiveQuery, AnswersTheDocumentsOfTheLanguage)
{
    // Year bounds include both ends: 1932 to 1939 finds a and d, while from 1941 leaves out the
    // image of 1940 and finds only b. An image without a year, such as c, meets no bound. A word
    // also matches inside a longer one, so KOLI finds Koli and Kolin kylä, whereas name needs the
    // full name. The arguments of noteQuery and recordImagesQuery are passed already escaped for
    // XML.
    const QueryCase cases[] = {
        {"note query", noteQuery("a"), "Creation start_year=1932 / Digital_Image message=Harbour at dawn\n"},
        {"note query, decade", noteQuery("b"),
         "Creation start_year=1950 start_extension=decade / Digital_Image message=Hikers\n"},
        {"note query, no year", noteQuery("c"), "Creation / Digital_Image message=Postcard\n"},
        {"note query, unknown file", noteQuery("zzz"), ""},
        {"note query, escaped name", noteQuery("it&apos;s &lt;x&gt;"),
         "Creation start_year=1940 / Digital_Image message=Quote \"harbour\"\n"},
        {"note query, value like SQL", noteQuery("a' OR '1'='1"), ""},
        {"record images in archive order", recordImagesQuery("koli"),
         "Creation start_year=1932 / Digital_Image filename=a message=Harbour at dawn\n"
         "Creation start_year=1950 start_extension=decade / Digital_Image filename=b message=Hikers\n"
         "Creation / Digital_Image filename=c message=Postcard\n"},
        {"record images, escaped id", recordImagesQuery("o&apos;b&amp;&lt;"),
         "Creation start_year=1940 / Digital_Image filename=it's <x> message=Quote \"harbour\"\n"},
        {"record images, empty id", recordImagesQuery(""), ""},
        {"entities by type", "<search><CRM_Entity type='Place'/></search>",
         "CRM_Entity id=koli type=Place name=Koli\nCRM_Entity id=kyla type=Place name=Kolin kylä\n"
         "CRM_Entity id=o'b&< type=Place name=Sauna & Sons + 100%\n"},
        {"entity by type and name",
         "<search><CRM_Entity "
         "type='Place'><is_identified_by><name>Koli</name></is_identified_by></CRM_Entity></search>",
         "CRM_Entity id=koli type=Place name=Koli\n"},
        {"entities by a word of the name, any case",
         "<search><CRM_Entity><is_identified_by><word>KOLI</word></is_identified_by></CRM_Entity></search>",
         "CRM_Entity id=koli type=Place name=Koli\nCRM_Entity id=kyla type=Place name=Kolin kylä\n"},
        {"entity by id", "<search><CRM_Entity id='kivi'/></search>", "CRM_Entity id=kivi type=Person name=Eero Kivi\n"},
        {"entity name with & + %",
         "<search><CRM_Entity><is_identified_by><name>Sauna &amp; Sons + 100%</name></is_identified_by>"
         "</CRM_Entity></search>",
         "CRM_Entity id=o'b&< type=Place name=Sauna & Sons + 100%\n"},
        {"years, both bounds", "<search><Creation><has_time-span from='1932' to='1939'/></Creation></search>",
         "Creation start_year=1932 / Digital_Image filename=a message=Harbour at dawn\n"
         "Creation start_year=1939 / Digital_Image filename=d message=Ferry on the lake\n"},
        {"years, lower bound only", "<search><Creation><has_time-span from='1941'/></Creation></search>",
         "Creation start_year=1950 start_extension=decade / Digital_Image filename=b message=Hikers\n"},
        {"years, upper bound only", "<search><Creation><has_time-span to='1932'/></Creation></search>",
         "Creation start_year=1932 / Digital_Image filename=a message=Harbour at dawn\n"},
        {"word of the note, any case",
         "<search><Creation><has_created><Digital_Image><has_note><word>HARBOUR</word></has_note>"
         "</Digital_Image></has_created></Creation><result><has_created is_identified_by='f'/></result></search>",
         "Creation / Digital_Image f=a\nCreation / Digital_Image f=it's <x>\n"},
        {"conditions together",
         "<search><Creation><has_time-span from='1940'/><has_created><Digital_Image><represents>"
         "<CRM_Entity id='koli'/></represents></Digital_Image></has_created></Creation></search>",
         "Creation start_year=1950 start_extension=decade / Digital_Image filename=b message=Hikers\n"},
        {"two patterns, answered in order",
         "<search><Creation><has_time-span from='1939' to='1939'/></Creation><CRM_Entity id='kivi'/>"
         "<result has_time-span='y'><has_created has_note='n'/></result></search>",
         "Creation y=1939 / Digital_Image n=Ferry on the lake\nCRM_Entity id=kivi type=Person name=Eero Kivi\n"},
        {"result without has_created gives only the year",
         "<search><Creation><has_time-span from='1932' to='1932'/></Creation><result has_time-span='start_year'/>"
         "</search>",
         "Creation start_year=1932 / Digital_Image\n"},
        {"comments are allowed", "<search><!-- x --><CRM_Entity id='koli'><!-- y --></CRM_Entity></search>",
         "CRM_Entity id=koli type=Place name=Koli\n"},
    };
    for (const QueryCase& c : cases) {
        Answer a = db_->answer(c.query);
        // A query that finds nothing is still a valid one: the unknown file and the empty id must
        // give no findings and no problem either.
        EXPECT_EQ(a.problem, "") << c.name;
        EXPECT_EQ(summary(a.xml), c.expected) << c.name;
        // For "record images in archive order" the expected text has three newlines, so findings
        // must be 3. This holds as long as no value in the fixture contains a line break.
        EXPECT_EQ(a.findings, static_cast<int>(std::count(c.expected.begin(), c.expected.end(), '\n'))) << c.name;
    }
}

TEST_F(ArchiveQuery, MalformedQueriesGetAnEmptyResults)
{
    // Several of these are well-formed XML and are refused only by the rules of the query
    // language, such as the Person pattern or the represents without an id. The year 99999999999
    // consists of digits only, but does not fit a 32-bit integer.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not XML", "garbage"},
        {"unclosed", "<search><CRM_Entity id='koli'>"},
        {"other root", "<query><CRM_Entity id='koli'/></query>"},
        {"two roots", "<search><CRM_Entity id='koli'/></search><search/>"},
        {"no pattern", "<search><result/></search>"},
        {"unknown pattern", "<search><Person/></search>"},
        {"unknown attribute", "<search><CRM_Entity colour='red'/></search>"},
        {"bad year", "<search><Creation><has_time-span from='19x'/></Creation></search>"},
        {"year out of range", "<search><Creation><has_time-span to='99999999999'/></Creation></search>"},
        {"empty word", "<search><CRM_Entity><is_identified_by><word></word></is_identified_by></CRM_Entity></search>"},
        {"text in a pattern", "<search><Creation>1932</Creation></search>"},
        {"two images in has_created",
         "<search><Creation><has_created><Digital_Image/><Digital_Image/></has_created></Creation></search>"},
        {"result name not an XML name", "<search><CRM_Entity id='koli'/><result has_time-span='a b'/></search>"},
        {"one name for file and note",
         "<search><CRM_Entity id='koli'/><result><has_created is_identified_by='x' has_note='x'/></result></search>"},
        {"represents without id",
         "<search><Creation><has_created><Digital_Image><represents><CRM_Entity/></represents></Digital_Image>"
         "</has_created></Creation></search>"},
    };
    for (const auto& c : cases) {
        Answer a = db_->answer(c.second);
        // Only the presence of a reason is checked here; the exact wording matters in the test of
        // the limits below.
        EXPECT_NE(a.problem, "") << c.first;
        EXPECT_EQ(a.findings, 0) << c.first;
        // The caller gets a complete document even for a refused query, so a client can parse the
        // answer without a special case.
        EXPECT_EQ(a.xml, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<results />\n") << c.first;
    }
}

// What would cost the server beyond the language's needs is refused with
// its reason, right at the limits; what is within them is read as usual.
TEST_F(ArchiveQuery, CostlyQueriesAreRefusedAtTheLimits)
{
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t k = 0; k < n; ++k)
            out += s;
        return out;
    };
    // The names are numbered because XML allows an attribute name only once per element; repeated
    // names would make the document malformed for another reason than their number.
    auto attributes = [](int n) {
        std::string out;
        for (int k = 0; k < n; ++k)
            out += " a" + std::to_string(k) + "=''";
        return out;
    };
    // All conditions ask for the same word, which both Koli and Kolin kylä contain. However many
    // there are, they narrow the pattern to these two entities and do not multiply the findings.
    auto conditions = [&](size_t n) {
        return "<search><CRM_Entity>" + repeat("<is_identified_by><word>kol</word></is_identified_by>", n) +
            "</CRM_Entity></search>";
    };
    // The limits are approached from both sides. Fifteen nested elements plus search make 16
    // levels, so that query passes the depth check and fails on the element name; one more makes
    // 17 and is refused for its depth. Likewise 8 attributes get as far as the unknown name and 9
    // do not. The 100,000 unclosed elements must be reported as too deep, not as unclosed.
    const std::pair<std::string, std::string> cases[] = {
        {"<search>" + repeat("<a>", 15) + repeat("</a>", 15) + "</search>", "unexpected element a in search"},
        {"<search>" + repeat("<a>", 16) + repeat("</a>", 16) + "</search>", "nested deeper than 16 levels"},
        {"<search>" + repeat("<a>", 100000), "nested deeper than 16 levels"},
        {"<search><CRM_Entity" + attributes(8) + "/></search>", "unknown attribute a0 on CRM_Entity"},
        {"<search><CRM_Entity" + attributes(9) + "/></search>", "more than 8 attributes on one element"},
        {"<search>" + repeat("<CRM_Entity id='kivi'/>", 1001) + "</search>", "more than 1000 patterns"},
        {conditions(101), "more than 100 conditions in one pattern"},
    };
    for (const auto& c : cases) {
        Answer a = db_->answer(c.first);
        // Only the start of the query is printed on failure, since the longest here is about
        // 300,000 characters.
        EXPECT_EQ(a.problem, c.second) << c.first.substr(0, 80);
        EXPECT_EQ(a.findings, 0);
    }
    // Exactly 1000 patterns are accepted. Each one is answered for itself, so the same entity is
    // found 1000 times and repeated findings are not merged.
    EXPECT_EQ(db_->answer(repeat("<CRM_Entity id='kivi'/>", 1000).insert(0, "<search>") + "</search>").findings, 1000);
    EXPECT_EQ(db_->answer(conditions(100)).findings, 2);
}

// An answer stops at its limit of findings, and says so.
TEST_F(ArchiveQuery, AnswerIsCutAtItsFindingsLimit)
{
    std::string query = "<search>";
    // A Creation without conditions matches each image, and 1000 is the largest number of patterns
    // a query may have. With the five images of the fixture this gives 5000 findings, which is
    // below the limit.
    for (int k = 0; k < 1000; ++k)
        query += "<Creation/>"; // every image, again and again
    query += "</search>";
    Answer all = db_->answer(query);
    EXPECT_EQ(all.findings, 5000);
    EXPECT_EQ(all.limit, "");

    // These six images are added to the five already loaded, so the same query would find 1000
    // times 11, or 11,000, and has to be cut. Their file names differ from those of the fixture
    // because an image may not occur twice.
    dir_.write("more/archive.xml",
               "<archive><image filename='e1'/><image filename='e2'/><image filename='e3'/>"
               "<image filename='e4'/><image filename='e5'/><image filename='e6'/></archive>");
    std::string error;
    ASSERT_TRUE(db_->loadSample(dir_.path() + "/more", error)) << error;
    Answer cut = db_->answer(query);
    EXPECT_EQ(cut.findings, archive::kMaxFindings);
    // The number is written out in this text, so a change of kMaxFindings needs a change here, and
    // perhaps more images above to exceed the new limit.
    EXPECT_EQ(cut.limit, "cut at 10000 findings");
    // Each finding of an image without a year is five lines.
    EXPECT_EQ(std::count(cut.xml.begin(), cut.xml.end(), '\n'), 5 * archive::kMaxFindings + 3);
}

TEST_F(ArchiveQuery, AnswerIsAnXmlDocumentWithTheFixedShape)
{
    // Kivi is represented by image b alone, which has a year, an extension and a note, so one
    // finding shows all the default attributes of a Creation.
    Answer a = db_->answer(recordImagesQuery("kivi"));
    // The declaration and the two results tags take three lines and the finding five, which is
    // what the line count in AnswerIsCutAtItsFindingsLimit is based on.
    EXPECT_EQ(a.xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<results>\n"
              "    <Creation start_year=\"1950\" start_extension=\"decade\">\n"
              "        <has_created>\n"
              "            <Digital_Image filename=\"b\" message=\"Hikers\" />\n"
              "        </has_created>\n"
              "    </Creation>\n"
              "</results>\n");
}

TEST(ArchiveSample, InvalidArchiveAddsNothing)
{
    harness::TempDir dir;
    // Several cases put a valid entity before the faulty image. If loading kept what it had read
    // up to the error, entityCount would be 1 instead of 0, so these rows show that an archive is
    // added as a whole or not at all.
    const std::pair<const char*, std::string> cases[] = {
        {"unknown entity",
         "<archive><entity id='k' type='Place' name='K'/>"
         "<image filename='a'><represents entity='nobody'/></image></archive>"},
        {"bad year", "<archive><entity id='k' type='Place' name='K'/><image filename='a' year='19x'/></archive>"},
        {"image without file name", "<archive><entity id='k' type='Place' name='K'/><image note='x'/></archive>"},
        {"entity without name", "<archive><entity id='k' type='Place'/></archive>"},
        {"twice the same image", "<archive><image filename='a'/><image filename='a'/></archive>"},
        {"other root", "<images/>"},
        {"not XML", "<archive"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that it starts out empty; a message left over from the case
        // before would satisfy the check for an error text.
        std::string error;
        // A new database for each case makes the zero counts below speak for that case alone.
        std::unique_ptr<Archive> db = Archive::open(":memory:", error);
        ASSERT_TRUE(db);
        dir.write("archive.xml", c.second);
        EXPECT_FALSE(db->loadSample(dir.path(), error)) << c.first;
        EXPECT_NE(error, "") << c.first;
        EXPECT_EQ(db->imageCount(), 0) << c.first;
        EXPECT_EQ(db->entityCount(), 0) << c.first;
    }
    std::string error;
    std::unique_ptr<Archive> db = Archive::open(":memory:", error);
    EXPECT_FALSE(db->loadSample(dir.path() + "/missing", error));
}

TEST(ArchiveSample, NotADatabaseIsRefused)
{
    harness::TempDir dir;
    // The file has to have content, because SQLite takes an empty file for a new database.
    std::string path = dir.write("text.sqlite", std::string(4096, 'x'));
    std::string error;
    EXPECT_FALSE(Archive::open(path, error));
    EXPECT_NE(error, "");
}

// The sample archive of the repository: it loads, and every image of it has a
// small JPEG thumbnail that the player can show.
TEST(ArchiveSample, ShippedSampleLoadsWithAThumbnailPerImage)
{
    const std::string sample = harness::sourceDir() + "/archive/sample";
    std::string error;
    std::unique_ptr<Archive> db = Archive::open(":memory:", error);
    ASSERT_TRUE(db->loadSample(sample, error)) << error;
    // These are lower bounds, so records can be added to the sample without changing the test.
    EXPECT_GE(db->imageCount(), 5);
    EXPECT_GE(db->entityCount(), 3);

    // Without a result element the answer uses the default attribute names, and the loop below
    // depends on filename being one of them.
    Answer all = db->answer("<search><Creation/></search>");
    TiXmlDocument doc;
    doc.Parse(all.xml.c_str());
    int images = 0;
    for (const TiXmlElement* c = doc.RootElement()->FirstChildElement("Creation"); c;
         c = c->NextSiblingElement("Creation")) {
        const char* file =
            c->FirstChildElement("has_created")->FirstChildElement("Digital_Image")->Attribute("filename");
        // TinyXML returns null for a missing attribute, so this has to be checked before the name
        // is used to build a path.
        ASSERT_TRUE(file);
        // The thumbnail is found by the image's file name with .jpg appended. Binary mode keeps
        // the bytes unchanged for the checks of content and size.
        std::ifstream in(sample + "/thumbnails/" + file + ".jpg", std::ios::binary);
        ASSERT_TRUE(in) << file;
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string jpeg = bytes.str();
        // A JPEG file begins with the two bytes FF D8.
        EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8") << file;
        EXPECT_LT(jpeg.size(), 16u * 1024u) << file;
        ++images;
    }
    // This also fails if the loop found nothing or the answer was cut before the last image.
    EXPECT_EQ(images, db->imageCount());
}

} // namespace

namespace {

TEST(FormField, DecodesTheFirstFieldOfTheName)
{
    // The optional keeps two results apart: a field that is there without a value gives an empty
    // string, a field that is absent gives no value.
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> xml;
    };
    // The body is split at & before anything is decoded, so x%26y stays one value and becomes x&y.
    // Names are decoded as well, %78ml being xml, and must match in full, so xmlx is another
    // field. An incomplete escape is kept as written. The value with the NUL byte is built with
    // its length, as a plain C string would end after the a.
    const Case cases[] = {
        {"only field", "xml=%3Csearch%2F%3E", std::string("<search/>")},
        {"among others, first one wins", "a=1&xml=x%26y&xml=second", std::string("x&y")},
        {"plus is a blank, encoded plus is a plus", "xml=a+b%2Bc", std::string("a b+c")},
        {"lower-case hex", "xml=%3c%2f", std::string("</")},
        {"broken escapes stay", "xml=100%&b=%zz", std::string("100%")},
        {"escape cut at the end", "xml=a%4", std::string("a%4")},
        {"empty value", "xml=", std::string()},
        {"name without value", "a=1&xml", std::string()},
        {"encoded name", "%78ml=v", std::string("v")},
        {"no such field", "xmlx=1&x=2", std::nullopt},
        {"empty body", "", std::nullopt},
        {"NUL byte kept", "xml=a%00b", std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(archive::formField(c.body, "xml"), c.xml) << c.name;
}

} // namespace
