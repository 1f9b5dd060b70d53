// Animation markup of the regions: how `animate` children of media elements
// become keys, how successive animations chain in time, the default fades, the
// key lines on standard output and the failing parse.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "regions/baseRegion.h"
#include "regions/smilRegionImage.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The base alone, with a drawable that is never built.
class Region : public BaseRegion {
public:
    // The fixed 30 by 40 size plays no part in the key checks. Position and depth do, because an
    // empty position channel is seeded from them.
    Region(int left, int top, int z) : BaseRegion(left, top, 30, 40, z, "r") {}
    // Does nothing, so the base can be instantiated and its parsing exercised without any geometry
    // to resize.
    void setRegionSize(float, float) override {}
};

// An expected key of a float channel: time in seconds on the presentation's clock, then the value.
struct FloatKey {
    double t;
    float v;
};
struct Vec3Key {
    double t;
    osg::Vec3f v;
};
struct Vec4Key {
    double t;
    osg::Vec4f v;
};

// One media element as the timeline hands it over: markup and slot start.
struct Media {
    const char* xml;
    // Slot start in seconds. The element's own `begin` is added to it, so time 10 with begin='2'
    // puts the first fade key at 12.
    double time;
};

// One row of the table: the elements to parse in order, then the exact keys expected in each
// channel. An empty list is a check too: the channel must have received no keys, not even seed
// keys.
struct MarkupCase {
    const char* name;
    std::vector<Media> media;
    std::vector<FloatKey> alpha;
    std::vector<FloatKey> rotation;
    std::vector<Vec3Key> position;
    std::vector<Vec4Key> panZoom;
};

// Keeps the parsed documents alive for as long as the test needs the nodes.
struct Parsed {
    // Owns the whole node tree, so a pointer from node() is valid only while this object lives.
    TiXmlDocument doc;
    // The parse result is not checked here; markup without a root element shows up as a null
    // node().
    explicit Parsed(const char* xml) { doc.Parse(xml); }
    const TiXmlNode* node() const { return doc.RootElement(); }
};

// Two elements of one region: a rotation held from 15 s to 20 s, then
// turned back within a second; the position waits a second before it moves.
const std::vector<Media> kWorkedExample = {
    {"<img begin='2' dur='8'><animate attributeName='rotation' from='0' to='90' dur='3'/>"
     "<animate attributeName='position' to='50,50' dur='2' wait='1'/></img>",
     10},
    {"<img dur='4'><animate attributeName='rotation' to='0' dur='1'/></img>", 20}};

// Feeds the elements to one region in the given order, which matters because a later animation
// continues from the last key of an earlier one. Each document is destroyed at the end of its
// pass, so checks made afterwards rest on what the region copied out of the markup.
void parseAll(BaseRegion& region, const std::vector<Media>& media)
{
    for (const Media& m : media) {
        Parsed p(m.xml);
        ASSERT_NE(p.node(), nullptr) << m.xml;
        region.parse(p.node(), m.time);
    }
}

void expectKeys(const osgAnimation::FloatKeyframeContainer* keys, const std::vector<FloatKey>& expected,
                const char* what)
{
    // A size mismatch ends the helper here, before the loop could index past the shorter list. It
    // leaves only this function; the calling test goes on to its next channel.
    ASSERT_EQ(keys->size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR((*keys)[i].getTime(), expected[i].t, 1e-5) << what << " key " << i;
        EXPECT_NEAR((*keys)[i].getValue(), expected[i].v, 1e-5) << what << " key " << i;
    }
}

// Serves both vector kinds: the loop bound comes from the expected value's own type, giving three
// components for positions and four for panZoom. Comparing by component allows a tolerance and
// names the one that differs.
template <typename Keys, typename Expected>
void expectVecKeys(const Keys* keys, const std::vector<Expected>& expected, const char* what)
{
    ASSERT_EQ(keys->size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR((*keys)[i].getTime(), expected[i].t, 1e-5) << what << " key " << i;
        for (int c = 0; c < Expected().v.num_components; ++c)
            EXPECT_NEAR((*keys)[i].getValue()[c], expected[i].v[c], 1e-5) << what << " key " << i << "[" << c << "]";
    }
}

// Must equal the arguments of the Region built in the table test. It also has to stay above
// kCases, which copies it: objects in one source file are initialized in order of definition.
const osg::Vec3f kLayout(10, 20, 3); // the regions of the table stand at (10, 20) with depth 3
// The whole picture as fractions. Markup gives panZoom in percent, so '25,25,50,50' becomes 0.25,
// 0.25, 0.5, 0.5.
const osg::Vec4f kWhole(0, 0, 1, 1);

// Keys are listed in insertion order, which is not always time order: a 1.5 s item fades in until
// 1 but starts fading out at 0.5. An empty channel is first seeded at 0 and at the element's
// start. Later animations first repeat the held value at their start. `wait` is spent before each
// key: start 4, wait 1, dur 2 puts `from` at 5, its repeat at 6 and `to` at 8. Animated positions
// end with depth 0, even when the list has a third number.
const MarkupCase kCases[] = {
    {"NoAnimateGetsDefaultFades", {{"<img begin='2' dur='8'/>", 10}}, {{12, 0}, {13, 1}, {19, 1}, {20, 0}}, {}, {}, {}},
    {"ShortItemKeepsFadeOrder", {{"<img dur='1.5'/>", 0}}, {{0, 0}, {1, 1}, {0.5f, 1}, {1.5f, 0}}, {}, {}, {}},
    {"AlphaReplacesDefaultFades",
     {{"<img dur='8'><animate attributeName='alpha' to='1' dur='2'/></img>", 5}},
     {{0, 0}, {5, 0}, {7, 1}},
     {},
     {},
     {}},
    {"NoneIsNotAnOpacityAnimation",
     {{"<img dur='4'><animate attributeName='none' to='9' dur='1'/></img>", 0}},
     {{0, 0}, {1, 1}, {3, 1}, {4, 0}},
     {},
     {},
     {}},
    {"UnknownNameIsIgnored",
     {{"<img dur='4'><animate attributeName='scale' from='1' to='9' dur='1'/></img>", 0}},
     {{0, 0}, {1, 1}, {3, 1}, {4, 0}},
     {},
     {},
     {}},
    {"LaterAlphaHoldsUntilItsStart",
     {{"<img dur='5'/>", 0}, {"<img dur='5'><animate attributeName='alpha' to='1' dur='1'/></img>", 8}},
     {{0, 0}, {1, 1}, {4, 1}, {5, 0}, {8, 0}, {9, 1}},
     {},
     {},
     {}},
    {"PositionSeedsLayoutThenJumpsToFrom",
     {{"<img dur='5'><animate attributeName='position' from='0,0' to='90,90' dur='5'/></img>", 0}},
     {{0, 0}, {1, 1}, {4, 1}, {5, 0}},
     {},
     {{0, kLayout}, {0, kLayout}, {0, {0, 0, 0}}, {5, {90, 90, 0}}},
     {}},
    {"PanZoomSeedsWholePicture",
     {{"<img dur='6'><animate attributeName='panZoom' to='25,25,50,50' dur='4'/></img>", 3}},
     {{3, 0}, {4, 1}, {8, 1}, {9, 0}},
     {},
     {},
     {{0, kWhole}, {3, kWhole}, {7, {0.25f, 0.25f, 0.5f, 0.5f}}}},
    {"RotationsInOneElementRunOneAfterAnother",
     {{"<img dur='4'><animate attributeName='rotation' to='90' dur='2'/>"
       "<animate attributeName='rotation' to='180' dur='2'/></img>",
       0}},
     {{0, 0}, {1, 1}, {3, 1}, {4, 0}},
     {{0, 0}, {0, 0}, {2, 90}, {4, 180}},
     {},
     {}},
    {"WaitComesBeforeFromAndAgainBeforeTo",
     {{"<img dur='9'><animate attributeName='rotation' from='10' to='20' dur='2' wait='1'/></img>", 4}},
     {{4, 0}, {5, 1}, {12, 1}, {13, 0}},
     {{0, 10}, {4, 10}, {5, 10}, {5, 10}, {6, 10}, {8, 20}},
     {},
     {}},
    {"HeldValueCopiedToLaterStartPlusWait",
     {{"<img dur='5'><animate attributeName='rotation' to='30' dur='5'/></img>", 0},
      {"<img dur='5'><animate attributeName='rotation' to='45' dur='2' wait='1'/></img>", 10}},
     {{0, 0}, {1, 1}, {4, 1}, {5, 0}, {10, 0}, {11, 1}, {14, 1}, {15, 0}},
     {{0, 0}, {0, 0}, {5, 30}, {6, 30}, {11, 30}, {14, 45}},
     {},
     {}},
    {"FromAfterHoldMovesLinearlyOverTheWait",
     {{"<img dur='2'><animate attributeName='rotation' to='30' dur='2'/></img>", 0},
      {"<img dur='2'><animate attributeName='rotation' from='60' wait='1'/></img>", 10}},
     {{0, 0}, {1, 1}, {1, 1}, {2, 0}, {10, 0}, {11, 1}, {11, 1}, {12, 0}},
     {{0, 0}, {0, 0}, {2, 30}, {3, 30}, {11, 30}, {12, 60}},
     {},
     {}},
    {"WorkedExampleAcrossTwoElements",
     kWorkedExample,
     {{12, 0}, {13, 1}, {19, 1}, {20, 0}, {20, 0}, {21, 1}, {23, 1}, {24, 0}},
     {{0, 0}, {12, 0}, {12, 0}, {15, 90}, {20, 90}, {21, 0}},
     {{0, kLayout}, {12, kLayout}, {13, kLayout}, {15, {50, 50, 0}}},
     {}},
    {"ShortListsReadMissingNumbersAsZero",
     {{"<img dur='2'><animate attributeName='position' to='50' dur='1'/>"
       "<animate attributeName='panZoom' from='10,20' to='' dur='1'/></img>",
       0}},
     {{0, 0}, {1, 1}, {1, 1}, {2, 0}},
     {},
     {{0, kLayout}, {0, kLayout}, {1, {50, 0, 0}}},
     {{0, kWhole}, {0, kWhole}, {0, {0.1f, 0.2f, 0, 0}}, {1, {0, 0, 0, 0}}}},
    {"UnreadableNumbersCountAsZero",
     {{"<img dur='x'><animate attributeName='rotation' from='abc' to='5' dur='y' wait='z'/></img>", 0}},
     {{0, 0}, {1, 1}, {-1, 1}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 5}},
     {},
     {}},
    {"ExtraListNumbersAreIgnored",
     {{"<img dur='2'><animate attributeName='position' to='1,2,3,4' dur='2'/></img>", 0}},
     {{0, 0}, {1, 1}, {1, 1}, {2, 0}},
     {},
     {{0, kLayout}, {0, kLayout}, {2, {1, 2, 0}}},
     {}},
};

// Messages name the case, not the bytes of its parameter.
void PrintTo(const MarkupCase& c, std::ostream* os)
{
    *os << c.name;
}

class MarkupTable : public testing::TestWithParam<MarkupCase> {};

// Each case gets a fresh region, so the seed keys are part of what is checked. All four channels
// are compared, which also catches an animation that leaks into a channel it does not name.
TEST_P(MarkupTable, Keys)
{
    const MarkupCase& c = GetParam();
    osg::ref_ptr<Region> region = new Region(10, 20, 3);
    CaptureStdout();
    parseAll(*region, c.media);
    GetCapturedStdout();

    expectKeys(region->getAlphaSampler()->getKeyframeContainerTyped(), c.alpha, "alpha");
    expectKeys(region->getRotSampler()->getKeyframeContainerTyped(), c.rotation, "rotation");
    expectVecKeys(region->getPosSampler()->getKeyframeContainerTyped(), c.position, "position");
    expectVecKeys(region->getPanZoomSampler()->getKeyframeContainerTyped(), c.panZoom, "panZoom");
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, MarkupTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MarkupCase>& info) { return info.param.name; });

// Compares the complete output, so one extra line fails it. The rotation gives the first two
// lines, for `from` and `to`, and the position the third. That one says 12 although the position
// waits until 13: vector lines leave the wait out. The copy line belongs to the second element,
// which repeats the 90 degrees at 20 before turning back. Seed keys write no line.
TEST(MarkupLog, WorkedExampleWritesKeyAndCopyLines)
{
    osg::ref_ptr<Region> region = new Region(10, 20, 3);
    CaptureStdout();
    parseAll(*region, kWorkedExample);
    EXPECT_EQ(GetCapturedStdout(),
              "Setting key \"rotation\" at time: 12 lastKeyTime: 12\n"
              "Setting key \"rotation\" at time: 12 lastKeyTime: 12\n"
              "Setting key \"to\" at time: 12 lastKeyTime: 12\n"
              "copying last key\n"
              "Setting key \"rotation\" at time: 20 lastKeyTime: 20\n");
}

TEST(MarkupLog, VectorLinesNameTheInsertionAndFloatLinesTheAttribute)
{
    osg::ref_ptr<Region> region = new Region(0, 0, 0);
    CaptureStdout();
    // The times are exact in binary, so they print without rounding digits. Alpha starts at 3.25;
    // its 0.5 wait gives 3.75 for `from` and, applied again, 4.25 for `to`.
    parseAll(*region,
             {{"<img dur='9'><animate attributeName='panZoom' from='0,0,50,50' to='50,50,50,50' dur='2.5'/>"
               "<animate attributeName='alpha' from='0.25' to='1' dur='1.5' wait='0.5'/></img>",
               3.25}});
    // The alpha pass runs before the table; the wait key is not logged; the
    // float line gives the time before `dur` is added.
    EXPECT_EQ(GetCapturedStdout(),
              "Setting key \"alpha\" at time: 3.75 lastKeyTime: 3.25\n"
              "Setting key \"alpha\" at time: 4.25 lastKeyTime: 3.75\n"
              "Setting key \"from\" at time: 3.25 lastKeyTime: 3.25\n"
              "Setting key \"to\" at time: 3.25 lastKeyTime: 3.25\n");
}

// The nameless second `animate` makes the parse throw. Alpha was handled before that, so its keys
// remain: the seed at 0, the start at 2 and the target at 3. The rotation after the nameless
// element adds nothing, and the item is neither listed nor counted in the duration.
TEST(MarkupFailure, AnimateWithoutNameThrowsAndKeepsEarlierAlphaKeys)
{
    osg::ref_ptr<SmilRegionImage> region = new SmilRegionImage(0, 0, 50, 50, 0, "img");
    Parsed p("<img src='a.png' dur='5'><animate attributeName='alpha' to='1' dur='1'/>"
             "<animate to='3'/><animate attributeName='rotation' to='9'/></img>");
    CaptureStdout();
    EXPECT_THROW(region->parse(p.node(), 2.0), std::runtime_error);
    GetCapturedStdout();

    expectKeys(region->getAlphaSampler()->getKeyframeContainerTyped(), {{0, 0}, {2, 0}, {3, 1}}, "alpha");
    EXPECT_TRUE(region->getRotSampler()->getKeyframeContainerTyped()->empty());
    EXPECT_TRUE(region->getMediaItems().empty());
    EXPECT_EQ(region->getTimingSampler()->getKeyframeContainerTyped()->size(), 1u);
    EXPECT_EQ(region->getDuration(), 0.0f);
}

TEST(MarkupReaders, FromToByChannelType)
{
    osg::ref_ptr<Region> region = new Region(0, 0, 0);
    Parsed p("<animate attributeName='position' from=' 1.5, 2 ,3' to='4'/>");
    // Filled with 7 so that a component the reader fails to write stands out from one it sets to
    // zero.
    osg::Vec3f v(7, 7, 7);
    EXPECT_TRUE(region->parseFromTo(p.node(), v, "from", "position"));
    EXPECT_EQ(v, osg::Vec3f(1.5f, 2, 3));
    // The same attribute read under this name keeps two numbers and sets the third to 0, while
    // "position" keeps all three.
    EXPECT_TRUE(region->parseFromTo(p.node(), v, "from", "region_position"));
    EXPECT_EQ(v, osg::Vec3f(1.5f, 2, 0));
    EXPECT_TRUE(region->parseFromTo(p.node(), v, "to", "position"));
    EXPECT_EQ(v, osg::Vec3f(4, 0, 0));

    osg::Vec3f untouched(7, 7, 7);
    // An absent attribute returns false and leaves the caller's value alone, unlike a short list,
    // which succeeds with zeros for the missing numbers.
    EXPECT_FALSE(region->parseFromTo(p.node(), untouched, "dur", "position"));
    EXPECT_EQ(untouched, osg::Vec3f(7, 7, 7));

    osg::Vec4f pz(7, 7, 7, 7);
    EXPECT_FALSE(region->parsePanZoom(p.node(), pz, "wait"));
    EXPECT_EQ(pz, osg::Vec4f(7, 7, 7, 7));
    EXPECT_TRUE(region->parsePanZoom(p.node(), pz, "from"));
    // Each number is divided by 100, and the missing fourth becomes 0.
    EXPECT_EQ(pz, osg::Vec4f(0.015f, 0.02f, 0.03f, 0));
}

// The target value comes from the argument, while `dur` is read from the node: a start of 1 and a
// dur of 4 put the last 4-vector key at 5. The seeds differ by type, a zero vector for three
// components and the whole picture for four. An insertion name other than "from" still gets the
// duration added.
TEST(MarkupInsertion, DirectCallsOnEmptyContainersUseTheKindsZero)
{
    // The model region inserts 3-vector keys at time 0 into containers of its own.
    osg::ref_ptr<Region> region = new Region(0, 0, 0);
    Parsed p("<animate attributeName='position' to='1,2,3' dur='4'/>");
    osg::ref_ptr<osgAnimation::Vec3KeyframeContainer> v3 = new osgAnimation::Vec3KeyframeContainer;
    osg::Vec3f to(1, 2, 3);
    CaptureStdout();
    region->insertFromToKey(p.node(), to, "to", v3.get(), 0.0);
    osg::ref_ptr<osgAnimation::Vec4KeyframeContainer> v4 = new osgAnimation::Vec4KeyframeContainer;
    osg::Vec4f to4(1, 2, 3, 4);
    region->insertFromToKey(p.node(), to4, "anything but from", v4.get(), 1.0);
    EXPECT_EQ(GetCapturedStdout(),
              "Setting key \"to\" at time: 0 lastKeyTime: 0\n"
              "Setting key \"anything but from\" at time: 1 lastKeyTime: 1\n");
    expectVecKeys(v3.get(), std::vector<Vec3Key>{{0, {0, 0, 0}}, {0, {0, 0, 0}}, {4, {1, 2, 3}}}, "v3");
    expectVecKeys(v4.get(), std::vector<Vec4Key>{{0, kWhole}, {1, kWhole}, {5, {1, 2, 3, 4}}}, "v4");
}

TEST(MarkupSampling, JumpsAndHoldsAsPresentationsRelyOn)
{
    // From the worked example: the region holds 90 degrees from 15 s to 20 s,
    // then turns back within one second; the position waits one second.
    osg::ref_ptr<Region> region = new Region(10, 20, 3);
    CaptureStdout();
    parseAll(*region, kWorkedExample);
    GetCapturedStdout();
    // Rows between keys check linear interpolation: rotation runs 0 to 90 over 12 to 15, so 13
    // gives 30, and x runs 10 to 50 over 13 to 15, so 14 gives 30. The row at 99 checks that the
    // last value holds after the last key.
    const struct {
        double t;
        float angle;
        float x;
    } rows[] = {{0, 0, 10},   {12, 0, 10},  {13, 30, 10},   {14, 60, 30}, {15, 90, 50},
                {17, 90, 50}, {20, 90, 50}, {20.5, 45, 50}, {21, 0, 50},  {99, 0, 50}};
    for (const auto& r : rows) {
        // No row expects -1, nor an x of 0 below, so a sampler that wrote nothing would fail the
        // comparison.
        float angle = -1;
        region->getRotSampler()->getValueAt(r.t, angle);
        osg::Vec3f pos;
        region->getPosSampler()->getValueAt(r.t, pos);
        EXPECT_NEAR(angle, r.angle, 1e-4) << "t=" << r.t;
        EXPECT_NEAR(pos.x(), r.x, 1e-4) << "t=" << r.t;
    }
}

} // namespace
