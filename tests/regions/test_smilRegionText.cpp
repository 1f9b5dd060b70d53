// The text region: its text object, placement and wrapping at the region's
// width, UTF-8 text, the item switch and fading through the text colour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <osg/Notify>
#include <osgText/Font>
#include <tinyxml.h>

#include "base/installPaths.h"
#include "regions/smilRegionText.h"
#include "sceneTestUtil.h"

using testing::EndsWith;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using harness::NotifyCapture;

using harness::Xml;

// The shown text back as UTF-8.
std::string shown(SmilRegionText& region)
{
    return region.getText()->getText().createUTF8EncodedString();
}

class TextRegionTest : public testing::Test {
protected:
    void SetUp() override { setupResourcePaths(); }
};

TEST_F(TextRegionTest, ConstructionState)
{
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(0, 0, 50, 50, 0, "t");
    osgText::Text* text = region->getText();
    EXPECT_EQ(shown(*region), "Default Text");
    EXPECT_EQ(text->getCharacterHeight(), 18.0f);
    EXPECT_EQ(text->getCharacterAspectRatio(), 1.0f);
    EXPECT_EQ(text->getFontWidth(), 128u);
    EXPECT_EQ(text->getFontHeight(), 128u);
    EXPECT_EQ(text->getColor(), osg::Vec4(1, 1, 1, 1));
    EXPECT_EQ(text->getAlignment(), osgText::Text::LEFT_TOP);
    EXPECT_EQ(text->getAxisAlignment(), osgText::Text::SCREEN);
    EXPECT_FLOAT_EQ(text->getLineSpacing(), 0.25f);
    EXPECT_EQ(text->getDataVariance(), osg::Object::DYNAMIC);
    ASSERT_NE(text->getFont(), nullptr);
    EXPECT_THAT(text->getFont()->getFileName(), EndsWith("DejaVuSans.ttf"));
    ASSERT_EQ(region->getRotTransform()->getNumChildren(), 1u);
    const osg::Geode* geode = region->getRotTransform()->getChild(0)->asGeode();
    ASSERT_NE(geode, nullptr);
    EXPECT_EQ(geode->getDrawable(0), text);
}

TEST_F(TextRegionTest, AnchoredTopLeftAndWrappedAtTheRegionWidth)
{
    const struct {
        float dw, dh;
        int left, top, w, h;
        osg::Vec3 position;
        float width;
    } rows[] = {
        {1000, 500, 10, 20, 30, 40, {-150, 100, 0}, 300},
        {1280, 720, 0, 0, 100, 100, {-640, 360, 0}, 1280},
        {0, 0, 10, 10, 50, 50, {0, 0, 0}, 0},
    };
    for (const auto& r : rows) {
        osg::ref_ptr<SmilRegionText> region = new SmilRegionText(r.left, r.top, r.w, r.h, 0, "t");
        region->getTransform(osg::Vec2f(r.dw, r.dh));
        region->setRegionSize(1, 1); // the values passed are not used
        EXPECT_EQ(region->getText()->getPosition(), r.position) << r.w;
        EXPECT_EQ(region->getText()->getMaximumWidth(), r.width) << r.w;
    }
}

TEST_F(TextRegionTest, LongTextWrapsAndRunsBelow)
{
    const std::string words = "Kolin kansallispuisto on Pohjois-Karjalassa Pielisen rannalla sijaitseva "
                              "kansallispuisto, jonka vaarat ovat Suomen kansallismaiseman tunnetuimpia";
    osg::ref_ptr<SmilRegionText> narrow = new SmilRegionText(0, 0, 30, 10, 0, "t");
    narrow->getTransform(osg::Vec2f(1000, 500)); // 300 x 50 pixels
    narrow->setText(words);
    const osg::BoundingBox box = narrow->getText()->getBoundingBox();
    EXPECT_LE(box.xMax() - box.xMin(), 300.5f);
    EXPECT_GE(box.xMin(), -150.5f);
    // Several lines: far taller than the region's 50 pixels.
    EXPECT_GT(box.yMax() - box.yMin(), 4 * 18.0f);
    EXPECT_LE(box.yMax(), 25.5f);

    osg::ref_ptr<SmilRegionText> wide = new SmilRegionText(0, 0, 100, 10, 0, "t");
    wide->getTransform(osg::Vec2f(3000, 500));
    wide->setText(words);
    const osg::BoundingBox line = wide->getText()->getBoundingBox();
    EXPECT_LT(line.yMax() - line.yMin(), 2 * 18.0f); // one line
    EXPECT_GT(line.xMax() - line.xMin(), 300.0f);
}

TEST_F(TextRegionTest, SizeTextAndColour)
{
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(0, 0, 50, 50, 0, "t");
    osgText::Text* text = region->getText();
    region->setTextSize(0);
    EXPECT_EQ(text->getCharacterHeight(), 18.0f);
    region->setTextSize(31);
    EXPECT_EQ(text->getCharacterHeight(), 31.0f);
    EXPECT_EQ(text->getFontWidth(), 128u);
    // Glyphs follow the character height above 128 pixels, up to 512.
    for (auto [size, resolution] : {std::pair{200u, 200u}, {129u, 129u}, {900u, 512u}}) {
        region->setTextSize(size);
        EXPECT_EQ(text->getFontWidth(), resolution) << size;
        EXPECT_EQ(text->getFontHeight(), resolution) << size;
    }
    region->setTextSize(0);
    EXPECT_EQ(text->getFontWidth(), 512u) << "0 keeps the height, and its resolution";
    region->setTextSize(31);

    // UTF-8 letters are single characters.
    region->setText("K\xc3\xa4sity\xc3\xb6 \xe2\x82\xac");
    ASSERT_EQ(text->getText().size(), 9u);
    EXPECT_EQ(text->getText()[1], 0xE4u);
    EXPECT_EQ(text->getText()[8], 0x20ACu);
    region->setText(2.5f);
    EXPECT_EQ(shown(*region), "2.5");

    region->setColor(0.5f, 0.25f, 1.0f, 0.75f);
    EXPECT_EQ(text->getColor(), osg::Vec4(0.5f, 0.25f, 1.0f, 0.75f));
    region->setAlpha(0.1f);
    EXPECT_EQ(text->getColor(), osg::Vec4(0.5f, 0.25f, 1.0f, 0.1f));
    region->setFont("DejaVuSans-Bold.ttf");
    EXPECT_THAT(text->getFont()->getFileName(), EndsWith("DejaVuSans-Bold.ttf"));
}

TEST_F(TextRegionTest, ParseTakesTheFirstTextChild)
{
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(0, 0, 50, 50, 0, "t");
    NotifyCapture log;
    CaptureStdout();
    region->parse(Xml("<text begin='1' dur='4'>Hello <b>there</b></text>").node(), 2);
    region->parse(Xml("<text dur='5'><animate attributeName='alpha' to='1'/>hidden</text>").node(), 7);
    region->parse(Xml("<text dur='1'/>").node(), 12);
    GetCapturedStdout();

    EXPECT_EQ(region->getMediaItems(), (std::vector<std::string>{"Hello", "", ""}));
    EXPECT_THAT(log.text(), HasSubstr("adding text:Hello at keyframe time: 3 id: 0\n"));
    EXPECT_THAT(log.text(), HasSubstr("adding text: at keyframe time: 7 id: 1\n"));
    EXPECT_THAT(log.text(), HasSubstr("adding text: at keyframe time: 12 id: 2\n"));
    const auto* timing = region->getTimingSampler()->getKeyframeContainerTyped();
    ASSERT_EQ(timing->size(), 4u);
    EXPECT_EQ((*timing)[1].getTime(), 7.0);
    EXPECT_EQ((*timing)[3].getTime(), 13.0);
    EXPECT_EQ((*timing)[3].getValue(), 3.0f);
    EXPECT_EQ(region->getDuration(), 13.0f);
}

TEST_F(TextRegionTest, UpdateSwitchesTextsAndFadesKeepingTheColour)
{
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(0, 0, 50, 50, 0, "t");
    region->getTransform(osg::Vec2f(1000, 500));
    region->setText("layout text");
    region->setColor(0.5f, 0.25f, 1.0f, 1.0f);
    NotifyCapture log;
    CaptureStdout();
    region->parse(Xml("<text dur='5'>first</text>").node(), 0);
    region->parse(Xml("<text dur='5'>\xc3\xa4iti</text>").node(), 5);
    GetCapturedStdout();

    region->update(1);
    EXPECT_EQ(shown(*region), "layout text"); // not started
    region->start();
    const struct {
        double t;
        const char* text;
        float alpha;
    } rows[] = {{0, "layout text", 0},      {0.5, "first", 0.5f},  {4.75, "first", 0.25f},
                {5.5, "\xc3\xa4iti", 0.5f}, {7, "\xc3\xa4iti", 1}, {20, "\xc3\xa4iti", 0}};
    for (const auto& r : rows) {
        region->update(r.t);
        EXPECT_EQ(shown(*region), r.text) << r.t;
        EXPECT_EQ(region->getText()->getColor(), osg::Vec4(0.5f, 0.25f, 1.0f, r.alpha)) << r.t;
    }
    EXPECT_EQ(region->getText()->getText().size(), 4u);

    region->stop();
    region->update(0.5);
    EXPECT_EQ(region->getText()->getColor(), osg::Vec4(0.5f, 0.25f, 1.0f, 0.0f));
}

TEST_F(TextRegionTest, WithoutItemsTextAndColourStayWhileItMoves)
{
    // As the show's duration line: a text set from outside, no items.
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(10, 10, 50, 50, 0, "debug");
    osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(1000, 500));
    region->setText("kesto: 0:12");
    auto* keys = region->getPosSampler()->getOrCreateKeyframeContainer();
    keys->push_back(osgAnimation::Vec3Keyframe(0, osg::Vec3f(10, 10, 0)));
    keys->push_back(osgAnimation::Vec3Keyframe(2, osg::Vec3f(0, 0, 0)));
    region->setFadeIn(0, 1, 1);
    region->start();
    region->update(0.5);
    EXPECT_EQ(shown(*region), "kesto: 0:12");
    EXPECT_EQ(region->getText()->getColor(), osg::Vec4(1, 1, 1, 1));
    region->update(2);
    EXPECT_EQ(pos->getMatrix().getTrans(), osg::Vec3d(250, 375, 0));
}

} // namespace
