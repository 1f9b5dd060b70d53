// The presentation engine without a window: lists, loading, layout, timeline
// timing, the show state machine and the duration text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <osg/Group>
#include <tinyxml.h>

#include "base/installPaths.h"
#include "engine/archiveClient.h"
#include "engine/smilParser.h"
#include "kioskDir.h"
#include "media/xmlFile.h"
#include "regions/smilRegionImage.h"
#include "regions/smilRegionText.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Runs each test in a fresh working directory with a tmp/ folder, as the
// player is run in a kiosk's working directory.
class EngineTest : public ::testing::Test {
protected:
    // The parser is built last because it takes the scene group it works under. The display is
    // 1000 x 500 pixels, so one percent of a region's width is 10 pixels and one percent of its
    // height is 5.
    void SetUp() override
    {
        setupResourcePaths();
        workDir_.emplace();
        dir_ = workDir_->path();
        root_ = new osg::Group;
        pp_ = new PresentationParser(root_.get(), 1000, 500);
    }
    // Undoes SetUp in reverse order: the parser goes first, then this fixture's hold on the group,
    // and the working directory last, so that the directory still exists while the parser is being
    // destroyed.
    void TearDown() override
    {
        pp_ = nullptr;
        root_ = nullptr;
        workDir_.reset();
    }
    std::string write(const std::string& name, const std::string& content)
    {
        // The unnamed stream is closed at the end of this statement, so the file is complete on
        // disk before its path is returned. Binary mode keeps the bytes as given, and an existing
        // file of the same name is replaced, which lets one test write show.smil many times.
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return (dir_ / name).string();
    }
    // Loads a document and returns what the engine wrote meanwhile.
    std::string loadText(const std::string& content, const std::string& name = "show.smil")
    {
        std::string path = write(name, content);
        // Googletest allows one stdout capture at a time, so a test must have ended its own
        // capture before it calls loadText. The file is written before the capture starts, which
        // leaves just the output of load in the result.
        CaptureStdout();
        pp_->load(path);
        return GetCapturedStdout();
    }
    // Copies the keyframes into plain (time, value) pairs so that a test can compare a whole track
    // in one expectation. A sampler that has no keys yet gets an empty container here and gives an
    // empty list instead of a null pointer.
    static std::vector<std::pair<double, float>> keys(osgAnimation::FloatLinearSampler* s)
    {
        std::vector<std::pair<double, float>> out;
        for (const auto& k : *s->getOrCreateKeyframeContainer())
            out.emplace_back(k.getTime(), k.getValue());
        return out;
    }
    BaseRegion* region(const std::string& id)
    {
        // Uses find and not operator[], which would insert an empty entry for an unknown id and so
        // change the region counts that the tests check. The returned pointer holds no reference,
        // so it must be looked up again after each load or clear.
        auto it = pp_->getRegions().find(id);
        return it == pp_->getRegions().end() ? nullptr : it->second.get();
    }

    // Optional so that the directory can be made in SetUp, after the resource paths are set, and
    // removed at a chosen point in TearDown.
    std::optional<harness::KioskDir> workDir_;
    fs::path dir_;
    osg::ref_ptr<osg::Group> root_;
    osg::ref_ptr<PresentationParser> pp_;
};

// Two image regions side by side over a text region, all in percent of the display. Two images
// that overlap in time need a region each, hence img and img2. The id "nowhere" used by some tests
// is deliberately not in here.
const char* kLayout = R"(<head><layout><root-layout>
  <regionImage id="img" left="0" top="0" width="50" height="50"/>
  <regionImage id="img2" left="50" top="0" width="50" height="50"/>
  <regionText id="txt" left="0" top="50" width="100" height="50"/>
</root-layout></layout></head>)";

// Wraps timeline elements into a full document with the shared layout. The result starts with the
// smil element itself, since a declaration or comment in front of it makes load refuse the
// document. The body is inserted as it is, so the caller must pass well formed XML.
std::string doc(const std::string& body)
{
    return std::string("<smil>") + kLayout + "<body>" + body + "</body></smil>";
}

TEST_F(EngineTest, ListKeepsOnlyPresentationEntriesInOrder)
{
    // Places are counted from 1 over the presentation elements alone; the comments and the note do
    // not count. So a.smil is entry 1, b.smil entry 2, the two without a usable src are 3 and 4,
    // and c.smil is entry 5 but gets index 2.
    std::string list = write("list.xml", R"(<?xml version="1.0"?>
<!-- a list -->
<presentationList>
  <presentation src="a.smil"/>
  <!-- between -->
  <note src="x.smil"/>
  <presentation src="b.smil"/>
  <presentation/>
  <presentation src=""/>
  <presentation src="c.smil"/>
</presentationList>)");
    CaptureStdout();
    pp_->readFileList(list);
    std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Loading presentation list: " + list + "\n"));
    EXPECT_THAT(out, HasSubstr("adding presentation: a.smil\nadding presentation: b.smil\n"));
    // Entries without src are reported by their place in the list and take
    // no index.
    EXPECT_THAT(out,
                HasSubstr("skipping presentation without src (entry 3)\n"
                          "skipping presentation without src (entry 4)\nadding presentation: c.smil\n"));
    // The keys have no gaps although two entries were skipped, so every number from 0 up to the
    // count can be given to load.
    const std::map<int, std::string> expected{{0, "a.smil"}, {1, "b.smil"}, {2, "c.smil"}};
    EXPECT_EQ(pp_->getFileList(), expected);
}

TEST_F(EngineTest, UnreadableOrForeignListLeavesListEmpty)
{
    // Covers a well formed list with the wrong root, a tag cut off in the middle and bytes that
    // are no XML. The space after \xff is needed: a hex escape takes all hex digits that follow,
    // and the b of "binary" is one.
    for (const std::string& content : {std::string("<other><presentation src='a'/></other>"),
                                       std::string("<presentationList"), std::string("\x01\x02\xff binary")}) {
        std::string list = write("list.xml", content);
        CaptureStdout();
        pp_->readFileList(list);
        // Compares the complete output, so an "adding" or "skipping" line for a rejected list
        // would fail here too.
        EXPECT_EQ(GetCapturedStdout(), "Loading presentation list: " + list + "\n");
        EXPECT_EQ(pp_->fileCount(), 0);
    }
    CaptureStdout();
    pp_->readFileList("missing.xml");
    EXPECT_EQ(GetCapturedStdout(), "Loading presentation list: missing.xml\n");
}

TEST_F(EngineTest, DurationText)
{
    // The text is whole minutes and whole seconds, cut off and not rounded, without a leading zero
    // and without hours. 59.9 stays 0:59 instead of becoming 1:0, and 3725 is 62 x 60 + 5, so it
    // reads 62:5.
    const std::pair<float, const char*> cases[] = {{59.9f, "kesto: 0:59"},
                                                   {60.0f, "kesto: 1:0"},
                                                   {3725.0f, "kesto: 62:5"},
                                                   {125.7f, "kesto: 2:5"},
                                                   {0.0f, "kesto: 0:0"}};
    for (const auto& c : cases)
        EXPECT_EQ(PresentationParser::durationText(c.first), c.second) << c.first;
}

TEST_F(EngineTest, DocumentsThatAreNotPresentationsLoadNothing)
{
    // The binary case passes its length because its first byte is zero; built from the bare
    // literal, the string would end there and merely repeat the empty case.
    const std::pair<const char*, std::string> cases[] = {
        {"xml_declaration_first", "<?xml version=\"1.0\"?>" + doc("<img region='img' src='a.png' dur='2'/>")},
        {"comment_first", "<!-- c -->" + doc("<img region='img' src='a.png' dur='2'/>")},
        {"other_root", "<html><body/></html>"},
        {"empty", ""},
        {"truncated", "<smil><head><layout>"},
        {"binary", std::string("\0\x01\x02\xfe\xff", 5)},
    };
    for (const auto& c : cases) {
        // Removes a working copy from an earlier round so that the check below speaks about this
        // document. fs::remove returns false without throwing when there is no such file.
        fs::remove(dir_ / "tmp" / "tmp.smil");
        std::string out = loadText(c.second);
        EXPECT_EQ(out, "Loading presentation: " + (dir_ / "show.smil").string() + "\n") << c.first;
        EXPECT_EQ(pp_->getShowDuration(), 0.0f) << c.first;
        EXPECT_TRUE(pp_->getRegions().empty()) << c.first;
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / "tmp.smil")) << c.first;
    }
    CaptureStdout();
    // Loading by path prints just the opening line for a file that cannot be read. The
    // "Presentation not played" message of FailedLoadIsSaidAndTriedAgain does not appear on this
    // way.
    pp_->load(std::string("does-not-exist.smil"));
    EXPECT_EQ(GetCapturedStdout(), "Loading presentation: does-not-exist.smil\n");
}

// Reading and walking a document recurse per level: a document, or a list,
// nested deeper than the reader's stack could take is refused unread with a
// line of its own, one at the limit plays.
TEST_F(EngineTest, AbsurdlyDeepDocumentsAndListsAreRefused)
{
    // Builds the text with loops, so the test itself does not recurse however deep the nesting.
    // nested("seq", 2, "x") gives <seq><seq>x</seq></seq>.
    auto nested = [](const std::string& tag, size_t levels, const std::string& inner) {
        std::string s;
        for (size_t i = 0; i < levels; ++i)
            s += "<" + tag + ">";
        s += inner;
        for (size_t i = 0; i < levels; ++i)
            s += "</" + tag + ">";
        return s;
    };
    const std::string item = "<text region='txt' dur='3'>a</text>";
    // smil and body are two levels, the item one more.
    std::string out = loadText(doc(nested("seq", kMaxXmlNesting - 3, item)));
    // Each seq hands the duration of its single child up unchanged, so the 3 seconds of the
    // innermost item arrive at the top.
    EXPECT_EQ(pp_->getShowDuration(), 3.0f);
    EXPECT_THAT(out, testing::Not(HasSubstr("nested too deeply")));

    const std::string path = (dir_ / "show.smil").string();
    // The first document is one level over the limit (998 + 3 = 1001). The last one never closes
    // body and smil, so it is malformed as well as too deep; it must still get the nesting
    // message, which shows that the depth is judged before the syntax.
    for (const std::string& content : {doc(nested("seq", kMaxXmlNesting - 2, item)), doc(nested("par", 100000, item)),
                                       "<smil><body>" + nested("x", 30000, "")}) {
        // The document accepted above left a duration and regions behind. They are cleared first,
        // so that the zero duration and empty map below are not hidden by an earlier show.
        pp_->clear();
        fs::remove(dir_ / "tmp" / "tmp.smil");
        out = loadText(content);
        EXPECT_EQ(out,
                  "Loading presentation: " + path + "\nDocument nested too deeply (more than 1000 levels): " + path +
                      "\n");
        EXPECT_EQ(pp_->getShowDuration(), 0.0f);
        EXPECT_TRUE(pp_->getRegions().empty());
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / "tmp.smil"));
    }

    // The first entry is valid and stands before the deep part, yet the count stays 0: a list is
    // refused as a whole and not read up to the point where it gets too deep.
    std::string list = write("list.xml",
                             "<presentationList><presentation src='a.smil'/>" + nested("presentation", 50000, "") +
                                 "</presentationList>");
    CaptureStdout();
    pp_->readFileList(list);
    EXPECT_EQ(GetCapturedStdout(),
              "Loading presentation list: " + list + "\nDocument nested too deeply (more than 1000 levels): " + list +
                  "\n");
    EXPECT_EQ(pp_->fileCount(), 0);
}

TEST_F(EngineTest, LoadIndexOutOfRangeChangesNothing)
{
    // With a single entry, 0 is the one valid index and 1 is the first past the end, so the loop
    // below tests both borders as well as a far value.
    pp_->insert2FileList(write("a.smil", doc("<text region='txt' dur='3'>a</text>")));
    pp_->load(0);
    ASSERT_TRUE(pp_->isRunning());
    for (int index : {-1, 1, 7}) {
        CaptureStdout();
        pp_->load(index);
        // An index out of range is ignored without a message, before anything of the running show
        // is touched.
        EXPECT_EQ(GetCapturedStdout(), "") << index;
        EXPECT_EQ(pp_->currentShow(), 0);
        EXPECT_TRUE(pp_->isRunning());
    }
}

TEST_F(EngineTest, NextCyclesThroughTheList)
{
    for (const char* name : {"a.smil", "b.smil", "c.smil"})
        pp_->insert2FileList(write(name, doc("<text region='txt' dur='3'>x</text>")));
    CaptureStdout();
    pp_->load(0);
    std::vector<int> shown;
    // Four steps through three shows starting at 0 give 1, 2, 0, 1. The third step wraps around
    // and the fourth shows that stepping goes on normally afterwards.
    for (int i = 0; i < 4; ++i) {
        pp_->next();
        shown.push_back(pp_->currentShow());
    }
    GetCapturedStdout();
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 0, 1}));
}

TEST_F(EngineTest, LoadWritesDurationAndWorkingCopy)
{
    // A media item placed directly in body starts at the time reached so far.
    std::string out = loadText(doc("<text region='txt' dur='125.7'>t</text>"
                                   "<seq><img region='img' src='a.png' dur='2'/>"
                                   "<img region='img' src='b.png' dur='3'/></seq>"));
    // The item in body ends at 125.7 but does not move the time on, so the seq starts at 0 and
    // ends at 5. The show lasts until the latest end, 125.7 and not the sum 130.7, and the text
    // drops the fraction: 2 x 60 + 5.
    EXPECT_THAT(out, HasSubstr("DURATION: kesto: 2:5\n"));
    EXPECT_FLOAT_EQ(pp_->getShowDuration(), 125.7f);
    EXPECT_EQ(pp_->getShowDurationStr(), "kesto: 2:5");
    EXPECT_TRUE(fs::exists(dir_ / "tmp" / "tmp.smil"));
}

TEST_F(EngineTest, LayoutCreatesRegionsAndReportsInvalidOnes)
{
    std::string out = loadText(R"(<smil><head><layout><root-layout>
      <regionImage id="pic" left="33.9" top="10" width="33.9" height="20" z="7.9"/>
      <!-- a comment is skipped -->
      <regionText id="txt" fontSize="31.9">Hello</regionText>
      <regionImage left="1"/>
      <regionImage id="" left="1"/>
      <region id="bad"/>
      <regionText id="dup">first</regionText>
      <regionText id="dup">second</regionText>
    </root-layout></layout></head><body/></smil>)");
    // The id is announced before the element type is examined, so "bad" appears both as created
    // and as invalid. The two elements without a usable id produce no line at all, which the
    // search below for an empty name confirms.
    EXPECT_THAT(out,
                HasSubstr("Creating region:pic\nCreating region:txt\nCreating region:bad\n"
                          "INVALID  region: bad\nCreating region:dup\nCreating region:dup\n"
                          "WARNING duplicate region id: dup (items name the later region)\n"));
    EXPECT_EQ(out.find("Creating region:\n"), std::string::npos);
    // pic, txt and one dup: the map holds one region per id, and the later duplicate has taken the
    // place of the first.
    ASSERT_EQ(pp_->getRegions().size(), 3u);

    BaseRegion* pic = region("pic");
    ASSERT_NE(pic, nullptr);
    // Position, size and depth are cut to whole numbers: 33.9 becomes 33 and 7.9 becomes 7. Whole
    // numbers are exact in a double, so plain equality is right here.
    EXPECT_EQ(pic->getRegionPosition(), osg::Vec3d(33, 10, 7));
    EXPECT_EQ(pic->getRegionSize(), osg::Vec2d(33, 20));

    auto* txt = dynamic_cast<SmilRegionText*>(region("txt"));
    // The cast gives null when the region has another type; stopping here keeps the next lines
    // from using a null pointer.
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(txt->getText()->getText().createUTF8EncodedString(), "Hello");
    EXPECT_FLOAT_EQ(txt->getText()->getCharacterHeight(), 31.0f);

    auto* dup = dynamic_cast<SmilRegionText*>(region("dup"));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->getText()->getText().createUTF8EncodedString(), "second");
    // Both duplicates hang under the overlay camera (plus the duration line).
    EXPECT_EQ(pp_->getCamera()->getNumChildren(), 1u + 4u);
}

// z is an integer, exact over the whole int range (so that neighbouring
// large values still stack in their order); text beyond the int range, or
// no number, is 0.
TEST_F(EngineTest, LayoutDepthIsExactWithinTheIntRange)
{
    // 16777217 is 2 to the power 24 plus 1, the first whole number a float cannot hold, so it
    // would come out as 16777216 if the depth passed through a float anywhere. Text beyond the
    // range becomes 0 and is not clamped to the nearest limit. Leading space, a plus sign and
    // trailing text are accepted.
    const std::pair<const char*, double> cases[] = {
        {"2147483647", 2147483647.0}, {"-2147483648", -2147483648.0}, {"99999999999", 0.0}, {"-5", -5.0},
        {"16777217", 16777217.0},     {"2147483646", 2147483646.0},   {"x", 0.0},         {" +3 cm", 3.0},
    };
    for (const auto& c : cases) {
        loadText(std::string("<smil><head><layout><root-layout><regionText id='t' z='") + c.first +
                 "'/></root-layout></layout></head><body/></smil>");
        ASSERT_NE(region("t"), nullptr) << c.first;
        EXPECT_EQ(region("t")->getRegionPosition().z(), c.second) << c.first;
        // The depth can be read through the position and through getZ; both must be exact.
        EXPECT_EQ(region("t")->getZ(), c.second) << c.first;
    }
}

// The expansion pass sends the queries of query elements and callBack
// images only; an image without callBack is left alone with its children.
TEST_F(EngineTest, ExpansionSendsOnlyTheQueriesOfTheShow)
{
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> sent; // the start of every query sent
    };
    const std::string query = "<query src='q'/>";
    // A plain query element sends its own src, here "q". A callBack image sends a search document
    // and not the query nested in it, so its list has one entry and no "q".
    const Case cases[] = {
        {"query in a plain img", "<img region='img' src='a.png' dur='2'>" + query + "</img>", {}},
        {"query in a par", "<par>" + query + "<img region='img' src='a.png' dur='2'/></par>", {"q"}},
        {"query in a callBack img",
         "<img region='img' src='a.jpg' dur='2' callBack='1'>" + query + "</img>",
         {"<search><Creation>"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> sent;
        // Stands in for the network: each query is recorded and answered with an empty result, so
        // the expansion completes without a server and without adding items.
        SmilNet::setTransport([&](const std::string& q) {
            // "<search><Creation>" is 18 characters long, so that much is kept for comparison. A
            // shorter query such as "q" is kept whole.
            sent.push_back(q.substr(0, 18));
            return std::string("<results/>");
        });
        loadText(doc(c.body));
        // The transport refers to the local vector, which is destroyed at the end of this round,
        // so it has to be taken out before then.
        SmilNet::setTransport(nullptr);
        EXPECT_EQ(sent, c.sent) << c.name;
    }
}

TEST(Overlay, RegionsStackByZThenInTheOrderAdded)
{
    // createCamera and addRegion are static, so the stacking can be tested without a parser or a
    // working directory.
    osg::ref_ptr<osg::Camera> overlay = PresentationParser::createCamera(1000, 500);
    // OVERRIDE keeps the depth test off even where a region's own state would switch it on, so the
    // drawing order alone decides what lies on top.
    EXPECT_EQ(overlay->getStateSet()->getMode(GL_DEPTH_TEST), osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE)
        << "no region may block another through its transparent pixels";
    const struct {
        const char* id;
        int z;
    } added[] = {{"a", 2}, {"b", 0}, {"c", 0}, {"d", -1}, {"e", 2}, {"f", 0}};
    std::vector<osg::ref_ptr<BaseRegion>> regions;
    for (const auto& r : added) {
        regions.push_back(new SmilRegionText(0, 0, 10, 10, r.z, r.id));
        PresentationParser::addRegion(overlay.get(), regions.back().get(), osg::Vec2f(1000, 500));
    }
    // Back to front: d (-1), b c f (0, as added), a e (2).
    const char* expected[] = {"d", "b", "c", "f", "a", "e"};
    ASSERT_EQ(overlay->getNumChildren(), 6u);
    for (unsigned int i = 0; i < 6; ++i) {
        // The camera's children are transforms and not regions, so each child is traced back to
        // its region by asking every region for its transform. This relies on getTransform
        // returning the same node again for the same display size.
        auto it = std::find_if(regions.begin(), regions.end(), [&](const osg::ref_ptr<BaseRegion>& r) {
            return r->getTransform(osg::Vec2f(1000, 500)) == overlay->getChild(i);
        });
        ASSERT_NE(it, regions.end());
        EXPECT_EQ((*it)->getId(), expected[i]) << "child " << i;
        // Drawn in that order: render bins numbered like the children.
        const osg::StateSet* state = overlay->getChild(i)->getStateSet();
        ASSERT_NE(state, nullptr);
        // Bins are drawn in ascending number, so a bin must follow the final place and not the
        // order of adding: d was added fourth but has bin 1, while a was added first and has bin
        // 5. A region inserted in the middle therefore shifts the numbers of those in front of it.
        EXPECT_EQ(state->getBinNumber(), static_cast<int>(i) + 1);
        EXPECT_EQ(state->getBinName(), "RenderBin");
    }
}

TEST_F(EngineTest, SeqParBodyTiming)
{
    // A seq of an image (dur 5) and a par of a text (dur 3) and an image
    // (begin 1, dur 4): times 0 and 5, 5; the par lasts 5, the seq 10.
    std::string out = loadText(doc("<seq><img region='img' src='a.png' dur='5'/>"
                                   "<par><text region='txt' dur='3'>t</text>"
                                   "<img region='img2' src='b.png' begin='1' dur='4'/></par></seq>"));
    EXPECT_THAT(out, HasSubstr("seq->IMAGE (0)\n"));
    // The number logged is the time reached so far and not the start of the item. The 8 at the
    // second par item is the end of the text (5 + 3), although that image starts from the par's
    // own start at 5.
    EXPECT_THAT(out, HasSubstr("par->TEXT (5)\nParent is PAR\npar->IMAGE (8)\nParent is PAR\n"));
    // Item ends land in the regions' timing keys.
    EXPECT_EQ(keys(region("img")->getTimingSampler()), (std::vector<std::pair<double, float>>{{0, 0}, {5, 1}}));
    EXPECT_EQ(keys(region("txt")->getTimingSampler()), (std::vector<std::pair<double, float>>{{0, 0}, {8, 1}}));
    // 5 for the start of the par, 1 for begin and 4 for dur give the end at 10. Each track opens
    // with the key (0, 0), and the value of a later key counts the items that have ended by then.
    EXPECT_EQ(keys(region("img2")->getTimingSampler()), (std::vector<std::pair<double, float>>{{0, 0}, {10, 1}}));
    EXPECT_FLOAT_EQ(pp_->getShowDuration(), 10.0f);
}

TEST_F(EngineTest, ParseTimelineReturnsContainerDurations)
{
    // A seq adds up begin and dur of its items, a par takes its latest end. For two texts that is
    // max(3, 2 + 2) = 4, and for the nested case 1 + max(2 + 2, 3) + 1 = 6. Media directly in body
    // and items that cannot be played add nothing.
    struct Case {
        const char* name;
        const char* body;
        float expected;
    } cases[] = {
        {"seq_of_three",
         "<seq><img region='img' src='a' dur='2'/><img region='img' src='b' dur='3'/>"
         "<img region='img' src='c' dur='4'/></seq>",
         9},
        {"par_of_two_texts",
         "<par><text region='txt' dur='3'>a</text><text region='txt' begin='2' dur='2'>b</text></par>", 4},
        {"begin_counts_in_seq",
         "<seq><img region='img' src='a' begin='1' dur='2'/><img region='img' src='b' dur='2'/></seq>", 5},
        {"seq_in_par_in_seq",
         "<seq><img region='img' src='a' dur='1'/><par><seq><img region='img2' src='b' dur='2'/>"
         "<img region='img2' src='c' dur='2'/></seq><text region='txt' dur='3'>t</text></par>"
         "<img region='img' src='d' dur='1'/></seq>",
         6},
        {"media_in_body_take_no_time", "<img region='img' src='a' dur='5'/><img region='img2' src='b' dur='5'/>", 0},
        {"skipped_items_take_no_time",
         "<seq><text region='txt'>no dur</text><img src='no region' dur='4'/>"
         "<img region='nowhere' src='x' dur='4'/><img region='img' src='a'/></seq>",
         0},
    };
    for (const Case& c : cases) {
        // Each case starts without the regions and timing keys of the one before.
        pp_->clear();
        TiXmlDocument d;
        d.Parse(doc(c.body).c_str());
        // A typing error in a case would otherwise surface as a null node further down.
        ASSERT_FALSE(d.Error()) << c.name;
        TiXmlNode* smil = d.FirstChild("smil");
        CaptureStdout();
        // The layout has to be read before the timeline: an item looks up its region by id, and an
        // item whose region is not known is skipped.
        pp_->parseLayout(smil);
        float duration = pp_->parseTimeline(smil->FirstChild("body"), 0.0f);
        GetCapturedStdout();
        EXPECT_FLOAT_EQ(duration, c.expected) << c.name;
    }
}

TEST_F(EngineTest, TimelineReportsWhatItSkips)
{
    std::string out = loadText(doc("<seq><!-- note --><img region='nowhere' src='a' dur='2'/>"
                                   "<text region='txt'>no dur</text><video region='img'/><body/>"
                                   "<img region='img' src='a' dur='2'><animate to='1'/></img></seq>"));
    // The image is logged before its region is looked up, so the failure line follows the IMAGE
    // line. The next item is still logged at time 0, which shows that the failed image took no
    // time.
    const char* const reports[] = {
        "Unidentified node! ( note )\n",
        "seq->IMAGE (0)\nregion nowhere parse failed!\n",
        "seq->TEXT (0)\nUnidentified node! (video)\nUnidentified node! (body)\n",
        // An animate without attributeName fails its media element only.
        "region img parse failed!\n",
    };
    for (const char* report : reports)
        EXPECT_THAT(out, HasSubstr(report));
    // The last image has a region, a source and a duration, but its faulty animate fails the whole
    // item, so its 2 seconds do not count either.
    EXPECT_EQ(pp_->getShowDuration(), 0.0f);

    // The defaults that an expanded query keeps among its images are no
    // timeline node of their own.
    out = loadText(doc("<seq imageDur='2'><defaultRegion><animate attributeName='panZoom' to='0,0,50,50'/>"
                       "</defaultRegion><img region='img' src='a' dur='2'/></seq>"));
    EXPECT_THAT(out, Not(HasSubstr("Unidentified node!")));
}

TEST_F(EngineTest, RegionsAreVisitedInByteOrderOfIds)
{
    // The ids are chosen so that the orders differ: document order and an order that ignores case
    // both give a, B, C2, whereas byte order puts capitals first and gives B, C2, a.
    std::string path = write("order.smil", R"(<smil><head><layout><root-layout>
      <regionText id="a" width="10" height="10"/><regionText id="B" width="10" height="10"/>
      <regionText id="C2" width="10" height="10"/></root-layout></layout></head>
      <body><par><text region="a" dur="2">x</text><text region="B" dur="2">y</text>
      <text region="C2" dur="2">z</text></par></body></smil>)");
    pp_->insert2FileList(path);
    CaptureStdout();
    pp_->load(0);
    pp_->stop();
    std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Starting region flow: B\nStarting region flow: C2\nStarting region flow: a\n"));
    EXPECT_THAT(out, HasSubstr("Stopping region flow: B\nStopping region flow: C2\nStopping region flow: a\n"));
}

TEST_F(EngineTest, ShowWithoutDurationIsNotStarted)
{
    // The text has no dur and is skipped, which leaves the show without a single timed item.
    pp_->insert2FileList(write("empty.smil", doc("<text region='txt'>no dur</text>")));
    CaptureStdout();
    pp_->load(0);
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(pp_->isRunning());
    EXPECT_EQ(pp_->getShowDuration(), 0.0f);
    EXPECT_EQ(out.find("Starting region flow"), std::string::npos);
}

// A presentation that gives nothing to play (here: not there yet) is said
// once per failure and read again, after 1 s, then 2, 4, ... and at most
// 30 s; once it can be read it plays.
TEST_F(EngineTest, FailedLoadIsSaidAndTriedAgain)
{
    // The wait doubles with each failure in a row and is capped: the sixth would be 32 and becomes
    // 30. retryDelay takes the number of failures, starting at 1.
    const double delays[] = {1, 2, 4, 8, 16, 30, 30};
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(PresentationParser::retryDelay(k + 1), delays[k]) << k + 1;

    const std::string path = (dir_ / "late.smil").string();
    pp_->insert2FileList(path);
    CaptureStdout();
    pp_->load(0);
    // Two updates well within the first second must neither read the file again nor repeat the
    // message.
    pp_->update();
    pp_->update();
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(pp_->isRunning());
    const std::string said =
        "Presentation not played (cannot read " + path + ": No such file or directory), trying again in 1 s\n";
    ASSERT_NE(out.find(said), std::string::npos) << out;
    // The first and the last match are at the same position, so the message occurs exactly once.
    EXPECT_EQ(out.find(said), out.rfind(said)) << "said once";
    // The waiting time is limited by the next attempt, so a caller that sleeps until the next
    // change wakes up in time for it.
    EXPECT_LE(pp_->secondsUntilNextChange(), 1.0);

    write("late.smil", doc("<text region='txt' dur='3'>x</text>"));
    CaptureStdout();
    // The next attempt is due about a second after the failure. The 10 seconds are merely an upper
    // bound for a slow machine; polling ends as soon as the show runs.
    EXPECT_TRUE(harness::eventually(
        [&] {
            pp_->update();
            return pp_->isRunning();
        },
        harness::Seconds(10)));
    out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Loading presentation: " + path + "\n"));
    EXPECT_THAT(out, HasSubstr("Starting region flow: txt\n"));
    EXPECT_EQ(out.find("Presentation not played"), std::string::npos);
}

TEST_F(EngineTest, ShowEndsAfterItsDuration)
{
    pp_->insert2FileList(write("short.smil", doc("<text region='txt' dur='0.2'>x</text>")));
    CaptureStdout();
    pp_->load(0);
    ASSERT_TRUE(pp_->isRunning());
    pp_->update();
    // Starts the show clock. Without a presented frame the show would stay at its first instant
    // and the wait below would not end it.
    pp_->framePresented();
    EXPECT_TRUE(pp_->isRunning());
    // 0.3 s is past the 0.2 s of the show. The end is noticed by the update that follows and not
    // by the passing of time itself.
    usleep(300 * 1000);
    pp_->update();
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(pp_->isRunning());
    EXPECT_THAT(out, HasSubstr("Show ended! \n"));
}

// A show begins when it is seen: until its first frame is on screen it
// stands at its first instant (the first items shown, fades at their start,
// show time 0), however long that frame takes; it runs from that frame on.
TEST_F(EngineTest, ShowClockStartsWithTheFirstFramePresented)
{
    pp_->insert2FileList(write("clock.smil", doc("<text region='txt' dur='5'>hello</text>")));
    CaptureStdout();
    pp_->load(0);
    GetCapturedStdout();
    ASSERT_TRUE(pp_->isRunning());
    auto* txt = dynamic_cast<SmilRegionText*>(region("txt"));
    ASSERT_NE(txt, nullptr);
    EXPECT_FALSE(pp_->showClockRunning());
    // Two rounds make 0.3 s of waiting. Had the clock started with load, both the show time and
    // the fade would have moved visibly by then.
    for (int frame = 0; frame < 2; ++frame) {
        usleep(150 * 1000); // a slow first frame
        pp_->update();
        EXPECT_EQ(txt->getText()->getText().createUTF8EncodedString(), "hello");
        EXPECT_LT(txt->getAlpha(), 0.001f) << "the default fade-in has begun before the show was seen";
        EXPECT_EQ(pp_->getShowTime(), 0.0);
        EXPECT_EQ(pp_->secondsUntilNextChange(), 0.0) << "the waiting show is drawn at once";
    }

    // The ticks taken before and after framePresented bracket the start, which proves that it is
    // the moment of that call and not of load.
    const osg::Timer_t before = osg::Timer::instance()->tick();
    pp_->framePresented();
    const osg::Timer_t after = osg::Timer::instance()->tick();
    ASSERT_TRUE(pp_->showClockRunning());
    const osg::Timer_t start = pp_->showStart();
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    pp_->update();
    pp_->framePresented(); // later frames keep the start
    EXPECT_EQ(pp_->showStart(), start);
    EXPECT_LT(pp_->getShowTime(), 5.0);

    // A start set from outside: 2.5 s ago, the fade-in is over.
    const osg::Timer_t ticksPerSecond = static_cast<osg::Timer_t>(1.0 / osg::Timer::instance()->getSecondsPerTick());
    // The multiplication comes first: ticks x 5 / 2 is 2.5 s, whereas 5 / 2 on its own is 2 in
    // whole numbers.
    pp_->setShowStart(osg::Timer::instance()->tick() - ticksPerSecond * 5 / 2);
    pp_->update();
    EXPECT_GE(pp_->getShowTime(), 2.5);
    // On a very slow machine the time may have moved on into the fade-out at the end of the 5 s
    // show, so full opacity is checked only well before that.
    if (pp_->getShowTime() < 4.0) {
        EXPECT_EQ(txt->getAlpha(), 1.0f);
    }
    // One in the future holds the show at its first instant until then.
    pp_->setShowStart(osg::Timer::instance()->tick() + ticksPerSecond * 60);
    pp_->update();
    EXPECT_EQ(pp_->getShowTime(), 0.0);

    // Started again, the clock waits for the next frame on screen.
    CaptureStdout();
    pp_->start();
    GetCapturedStdout();
    EXPECT_FALSE(pp_->showClockRunning());
    // 0 stands for no start yet, in line with showClockRunning being false.
    EXPECT_EQ(pp_->showStart(), 0u);
}

TEST_F(EngineTest, SwitchLeavesOnlyTheNewDocumentsNodes)
{
    pp_->insert2FileList(write("a.smil", doc("<text region='txt' dur='3'>a</text>")));
    pp_->insert2FileList(write("b.smil", R"(<smil><head><layout><root-layout>
        <regionText id="one" width="10" height="10"/><region3D id="m" width="10" height="10"/>
        </root-layout></layout></head><body><text region="one" dur="2">b</text></body></smil>)"));
    CaptureStdout();
    pp_->load(0);
    // The first show has three regions and the second has two with other ids, so any region or
    // node left over would show in the counts below.
    pp_->next();
    GetCapturedStdout();
    EXPECT_EQ(pp_->getRegions().size(), 2u);
    EXPECT_EQ(root_->getNumChildren(), 2u); // the overlay camera and one render camera
    // The 3D region's render camera is added beside the overlay camera, which keeps its place as
    // the first child.
    EXPECT_EQ(root_->getChild(0), pp_->getCamera());
    EXPECT_EQ(pp_->getCamera()->getNumChildren(), 2u); // one per region; the duration line is gone
    // The duration text object outlives its removal from the camera and carries the length of the
    // new show.
    EXPECT_EQ(pp_->getDebugText()->getText()->getText().createUTF8EncodedString(), "kesto: 0:2");
}

} // namespace
