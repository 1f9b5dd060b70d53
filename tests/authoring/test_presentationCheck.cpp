// The check of presentations: a table of broken documents, each with the
// FILE:ROW:COLUMN line it gives and the exit status; lists, whose entries are
// checked too; and every bundled example checks clean.
#include <gtest/gtest.h>

#include "authoring/authoringTool.h"
#include "authoring/presentationCheck.h"
#include "base/output.h"
#include "base/settings.h"
#include "media/mediaLoader.h"
#include "harness.h"
#include "hostileMedia.h"

namespace {


// The row and column (from 1) of the first `needle` in `text`.
std::pair<int, int> placeOf(const std::string& text, const std::string& needle)
{
    // A needle that does not occur gives {0, 0}, which no real place can equal because rows and
    // columns start at 1. GivesItsLineAndStatus relies on this to notice a mistyped needle.
    const size_t at = text.find(needle);
    if (at == std::string::npos)
        return {0, 0};
    int row = 1, column = 1;
    // Counts over the bytes before the match, so a newline ends its own row. In "ab\ncd" the
    // needle "d" is at offset 4, which gives row 2, column 2.
    for (size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++row;
            column = 1;
        } else {
            ++column;
        }
    }
    return {row, column};
}

// A document with these regions and this body, a region or item a line.
std::string show(const std::string& regions, const std::string& body)
{
    // The line breaks fix the rows that the tests expect: regions start on row 2. With one region
    // line, the closing tags are row 3, the body tag row 4 and the first item row 5.
    return "<smil><head><layout><root-layout>\n" + regions + "</root-layout></layout></head>\n<body>\n" + body +
        "</body></smil>\n";
}

// Each region ends with a newline so that regions can be joined and still take one row each.
const std::string kPicture = "<regionImage id='pic' left='10' top='10' width='50' height='50'/>\n";
const std::string kText = "<regionText id='caption' left='0' top='80' width='100' height='20'/>\n";
const std::string kModel = "<region3D id='stage' left='60' top='10' width='30' height='30'/>\n";
// Built from the source directory and not relative to the document, which the tests write into a
// temporary directory.
const std::string kBars = harness::sourceDir() + "/examples/models/color_bars.osg";
const std::string kChecker = harness::sourceDir() + "/examples/images/checker.jpg";

// One broken document and the fault it must give. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct CheckCase {
    const char* name;
    std::string document;
    // It must be long enough to skip earlier look-alikes: "id='pic' left='0'" passes over
    // kPicture, whose left is '10', and lands on the second region with that id.
    std::string needle; // where the fault is: the first place of this text
    std::string message; // how its message begins
};

// Serves both the table tests (TEST_P) and the single tests (TEST_F). Only the former may call
// GetParam, since the others run without a parameter. GoogleTest treats the two groups as separate
// suites, so the suite set-up runs once for each.
class CheckTest : public ::testing::TestWithParam<CheckCase> {
protected:
    static void SetUpTestSuite()
    {
        // Files read whole may have 1 MB here (the bundled examples have far
        // less), so that a file over the limit stays small.
        MediaSettings media;
        // MediaThePlayerRefuses depends on this value: its 2 MB file has to be over the limit.
        media.maxFileMb = 1;
        setMediaSettings(media);
        // Media are found as the player finds them.
        setupAuthoringSearchPath(harness::sourceDir() + "/examples/presentations/list.xml");
        setOutputMuted(true);
    }
    static void TearDownTestSuite() { setOutputMuted(false); }
    // GoogleTest makes a new fixture object for each test, so tests can reuse file names such as
    // show.smil without meeting each other's files.
    harness::TempDir dir_;
};

// These strings are built at start-up from kPicture, kText, kModel, kBars and kChecker. Objects of
// one source file are initialised in the order they are written, so the table must stay below
// those constants.
const CheckCase kCases[] = {
    {"NotWellFormed", "<smil><head>\n  <layout></head></smil>\n", "</head>", "not well-formed XML: Error reading end tag."},
    {"DeclarationFirst", "<?xml version='1.0'?>\n" + show(kPicture, "<img region='pic' src='" + kChecker + "' dur='5'/>\n"),
     "<?xml", "the document must begin with the smil element, but an XML declaration stands before it"},
    {"RootIsNoPresentation", "<html><body/></html>\n", "<html", "the root element is 'html', not smil"},
    {"NoLayout", "<smil><head/>\n<body/></smil>\n", "<head", "no layout element: the presentation has no regions"},
    {"RegionWithoutId", show("<regionImage left='0' top='0' width='5' height='5'/>\n" + kPicture, ""),
     "<regionImage left", "regionImage without id: the player ignores it"},
    {"RegionOfUnknownKind", show("<regionVideo id='v' left='0' top='0' width='5' height='5'/>\n", ""), "<regionVideo",
     "unknown region kind 'regionVideo'"},
    {"RegionIdTwice", show(kPicture + "<regionText id='pic' left='0' top='0' width='5' height='5'/>\n", ""),
     "id='pic' left='0'", "region id 'pic' is defined again (first at 2:1)"},
    {"AttributeNothingReads", show("<regionImage id='pic' left='10' top='10' width='50' heigth='50'/>\n", ""),
     "heigth", "attribute 'heigth' of regionImage is not read"},
    {"ZBeyondItsRange", show("<regionImage id='pic' left='0' top='0' width='5' height='5' z='3000000000'/>\n", ""),
     "z='3000000000'", "z '3000000000' is beyond its range (-2147483648 to 2147483647)"},
    {"TextColourUnreadable", show(kText.substr(0, kText.find("/>")) + " textColor='#12345'/>\n", ""),
     "textColor", "textColor '#12345' is not a colour"},
    {"ItemInUnknownRegion", show(kPicture, "<img region='nowhere' src='" + kChecker + "' dur='5'/>\n"),
     "region='nowhere'", "img names the region 'nowhere', which the layout does not define"},
    {"ItemInRegionOfAnotherKind", show(kPicture + kText, "<text region='pic' dur='5'>hello</text>\n"), "region='pic'",
     "text names the regionImage 'pic'"},
    {"TextWithoutDur", show(kText, "<text region='caption'>never shown</text>\n"), "<text",
     "text without dur: the player skips it"},
    {"ImageWithoutDur", show(kPicture, "<img region='pic' src='" + kChecker + "'/>\n"), "<img",
     "img without dur lasts 0 seconds"},
    {"ClockValue", show(kPicture, "<img region='pic' src='" + kChecker + "' dur='00:05'/>\n"), "dur='00:05'",
     "dur '00:05' reads as 0 seconds: times are plain seconds"},
    {"MissingPicture", show(kPicture, "<img region='pic' src='gone.png' dur='5'/>\n"), "src='gone.png'",
     "cannot show picture 'gone.png': file not found"},
    {"ModelPartMissing",
     show(kModel, "<model region='stage' src='" + kBars + "' dur='5'>\n<animate3D select='bar_purple' to='0,0,1' dur='2'/>\n</model>\n"),
     "select='bar_purple'", "the model '" + kBars + "' has no part named 'bar_purple'"},
    {"KeyframesGoBackwards",
     show(kPicture, "<img region='pic' src='" + kChecker + "' dur='5'>\n<animate attributeName='rotation' from='0' to='90' dur='-3'/>\n</img>\n"),
     "dur='-3'", "dur '-3' is negative: the rotation keyframes go backwards"},
    {"FadesLongerThanTheItem", show(kPicture, "<img region='pic' src='" + kChecker + "' dur='1'/>\n"), "dur='1'",
     "dur '1' is shorter than the 2 seconds of the default fade-in and fade-out"},
    {"TwoItemsOfOneRegionAtOnce",
     show(kPicture, "<par>\n<img region='pic' src='" + kChecker + "' dur='8'/>\n<img region='pic' src='" + kChecker + "' dur='4'/>\n</par>\n"),
     "<img region='pic' src='" + kChecker + "' dur='4'", "the alpha keyframes go backwards"},
    {"AnimationWithoutName", show(kPicture, "<img region='pic' src='" + kChecker + "' dur='5'>\n<animate to='1'/>\n</img>\n"),
     "<animate", "animate without attributeName: the player drops the whole img"},
    {"PanZoomValueShort",
     show(kPicture, "<img region='pic' src='" + kChecker + "' dur='5'>\n<animate attributeName='panZoom' to='0,0,50' dur='2'/>\n</img>\n"),
     "to='0,0,50'", "to '0,0,50' of panZoom has 3 numbers, not 4"},
    {"QueryNotWellFormed", show(kPicture, "<query src='&lt;search&gt;&lt;Creation&gt;'/>\n"), "src='&lt;",
     "the query in src is not well-formed XML"},
    {"QueryWithoutItsRegions", show(kText, "<query src='&lt;search/&gt;'/>\n"), "<query",
     "query needs the regionImage 'images' for the archive's pictures"},
    {"UnknownElementInBody", show(kPicture, "<seq>\n<video src='clip.mp4' dur='4'/>\n</seq>\n"), "<video",
     "unknown element 'video' in seq: the player skips it"},
};

TEST_P(CheckTest, GivesItsLineAndStatus)
{
    // Writes the document, checks it, and works out the expected place from the document itself,
    // so that no row or column is typed by hand. For ItemInUnknownRegion the item is on row 5 and
    // its region attribute follows the five characters "<img ", so the line must begin with the
    // path and ":5:6: ".
    const CheckCase& c = GetParam();
    const std::string path = dir_.write("show.smil", c.document);
    const CheckReport report = checkPresentationFile(path);
    const auto place = placeOf(c.document, c.needle);
    // Stops here when the needle is wrong; otherwise the test would look for a fault at 0:0 and
    // the failure would seem to be the checker's.
    ASSERT_GT(place.first, 0) << "needle not in the document";
    const std::string expected =
        path + ":" + std::to_string(place.first) + ":" + std::to_string(place.second) + ": " + c.message;
    std::string lines;
    bool found = false;
    for (const CheckFault& f : report.faults) {
        lines += faultLine(f) + "\n";
        // rfind with position 0 can match only at the start, which makes it a test for a prefix.
        // The message may go on after the expected text, and other faults may stand beside the
        // wanted one.
        found = found || faultLine(f).rfind(expected, 0) == 0;
    }
    EXPECT_TRUE(found) << "expected a line beginning " << expected << "\ngot:\n" << lines;
    // Status 1 means that the file was read and has faults; the tests below expect 0 for a clean
    // file and 2 for an unreadable one.
    EXPECT_EQ(checkExitStatus(report), 1);
}

// The last argument names each test after its case, as in
// Cases/CheckTest.GivesItsLineAndStatus/NoLayout, where GoogleTest would otherwise use the index.
INSTANTIATE_TEST_SUITE_P(Cases, CheckTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// Media the player would refuse, made as the hostile-media tests make them.
TEST_F(CheckTest, MediaThePlayerRefuses)
{
    // Opening a FIFO for reading normally waits for a writer, so a check that opened this one like
    // a picture could hang the run.
    const std::string fifo = hostile::fifo(dir_, "pipe.png");
    // An 8x8 picture made to claim 100000 by 100000, which is 10000000000 pixels. The file stays
    // small, so the claimed size has to be what refuses it.
    const std::string bomb =
        dir_.write("bomb.png", hostile::claimSize(hostile::pictureBytes("png", 8, 8, 255, 0, 0), "png", 100000, 100000));
    // 2u << 20 is 2097152 bytes, over the 1 MB set for the suite. The content is no PNG at all,
    // yet the reason expected is the size.
    const std::string big = dir_.write("big.png", std::string(2u << 20, 'x'));
    const std::string deep = dir_.write("deep.osg", hostile::deepModel(1500));
    // The reason is only a part of the message, looked for anywhere in it, so the rest of the
    // wording may change.
    const struct {
        std::string src;
        bool model;
        const char* reason;
    } cases[] = {
        {fifo, false, "not a regular file"},
        {bomb, false, "pixels"},
        {big, false, "larger than the limit"},
        {deep, true, "cannot show model"},
    };
    for (const auto& c : cases) {
        const std::string item = c.model ? "<model region='stage' src='" + c.src + "' dur='5'/>\n"
                                         : "<img region='pic' src='" + c.src + "' dur='5'/>\n";
        // Both regions are in every document, which puts the item on row 6. Regions have no src,
        // so the first "src='" is the item's own: 6:19 for an img and 6:23 for a model.
        const std::string document = show(kPicture + kModel, item);
        const std::string path = dir_.write("media.smil", document);
        const CheckReport report = checkPresentationFile(path);
        const auto place = placeOf(document, "src='");
        // A refused file must give one fault and no follow-up. The assertion also guards the uses
        // of faults[0] below, which would read past the end of an empty list.
        ASSERT_EQ(report.faults.size(), 1u) << c.src;
        EXPECT_EQ(report.faults[0].row, place.first) << c.src;
        EXPECT_EQ(report.faults[0].column, place.second) << c.src;
        EXPECT_NE(report.faults[0].message.find(c.reason), std::string::npos) << faultLine(report.faults[0]);
    }
}

TEST_F(CheckTest, MissingFontIsReportedAtTheFirstText)
{
    const std::string document = show(kPicture + kText, "<text region='caption' dur='5'>hei</text>\n");
    const std::string path = dir_.write("font.smil", document);
    CheckOptions options;
    // Replaces the font for this call only; the second check below passes no options and so uses
    // the default.
    options.fontFile = "NoSuchFont-Regular.ttf";
    const CheckReport report = checkPresentationFile(path, options);
    ASSERT_EQ(report.faults.size(), 1u);
    // The fault is expected at the regionText element, here 3:1, and not at the text item on row
    // 6.
    const auto place = placeOf(document, "<regionText");
    EXPECT_EQ(faultLine(report.faults[0]).rfind(path + ":" + std::to_string(place.first) + ":" +
                                                     std::to_string(place.second) + ": the font NoSuchFont-Regular.ttf is missing",
                                                 0),
              0u)
        << faultLine(report.faults[0]);
    // With the player's font the same document is clean.
    EXPECT_TRUE(checkPresentationFile(path).faults.empty());
}

// A list: its own faults at its entries, and every entry's document checked
// under its own name.
TEST_F(CheckTest, ListChecksEveryEntry)
{
    const std::string good = dir_.write("good.smil", show(kPicture, "<img region='pic' src='" + kChecker + "' dur='5'/>\n"));
    const std::string badDocument = show(kPicture, "<img region='gone' src='" + kChecker + "' dur='5'/>\n");
    const std::string bad = dir_.write("bad.smil", badDocument);
    // Four entries on rows 2 to 5: a good one, one without src, a faulty one and one whose file
    // does not exist. The second is indented by two spaces, hence the 3:3 expected below.
    const std::string list = "<presentationList>\n  <presentation src='" + good + "'/>\n  <presentation/>\n"
                             "  <presentation src='" + bad + "'/>\n  <presentation src='" + dir_.path() +
        "/gone.smil'/>\n</presentationList>\n";
    const std::string path = dir_.write("list.xml", list);
    const CheckReport report = checkPresentationFile(path);
    std::string lines;
    for (const CheckFault& f : report.faults)
        lines += faultLine(f) + "\n";
    // The whole path is in the needle because two earlier entries also have a src. It is found at
    // 5:17.
    const auto missing = placeOf(list, "src='" + dir_.path() + "/gone.smil'");
    const auto inBad = placeOf(badDocument, "region='gone'");
    // The first two texts end with a newline and so fix the message to its end; the last one fixes
    // only how the line begins.
    for (const std::string& expected :
         {path + ":3:3: presentation without src: the player skips it\n",
          path + ":" + std::to_string(missing.first) + ":" + std::to_string(missing.second) +
              ": cannot read presentation '" + dir_.path() + "/gone.smil': No such file or directory\n",
          bad + ":" + std::to_string(inBad.first) + ":" + std::to_string(inBad.second) +
              ": img names the region 'gone', which the layout does not define"})
        EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\nin:\n" << lines;
    // The list's own faults first, then the entries' in list order; the good
    // entry has none.
    EXPECT_EQ(lines.rfind(path, 0), 0u);
    // A fault line starts with the path of its document, so a missing path means that the good
    // entry gave no fault.
    EXPECT_EQ(lines.find(good), std::string::npos) << lines;
    // The count matches the two entries that can be opened, good.smil and bad.smil.
    EXPECT_EQ(report.documents.size(), 2u);
    // An entry that cannot be read is a fault of the list and gives 1; status 2 is for the file
    // named to the check itself.
    EXPECT_EQ(checkExitStatus(report), 1);
}

TEST_F(CheckTest, UnreadableFileGivesStatusTwo)
{
    // Nothing was written to this directory, so the name cannot exist. The failure comes back in
    // readable and reason, not as a fault with a row and column.
    const CheckReport report = checkPresentationFile(dir_.path() + "/nothing.smil");
    EXPECT_FALSE(report.readable);
    EXPECT_NE(report.reason.find("No such file"), std::string::npos) << report.reason;
    EXPECT_EQ(checkExitStatus(report), 2);
}

TEST_F(CheckTest, EveryBundledExampleIsClean)
{
    // The files are named by hand, so a new example is covered only once it is added here or
    // becomes an entry of list.xml.
    for (const std::string file :
         {"examples/presentations/list.xml", "examples/presentations/pictures.smil", "examples/presentations/text.smil",
          "examples/presentations/video.smil", "examples/presentations/model.smil", "archive/sample/show.smil"}) {
        const CheckReport report = checkPresentationFile(harness::sourceDir() + "/" + file);
        std::string lines;
        for (const CheckFault& f : report.faults)
            lines += faultLine(f) + "\n";
        // The fault lines are gathered beforehand so that a failure shows what is wrong in the
        // example, not just its status.
        EXPECT_EQ(checkExitStatus(report), 0) << file << ":\n" << lines;
    }
}

} // namespace
