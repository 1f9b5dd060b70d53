// The text region: its text object, where the lines sit (baselines from the
// font's ascent, whole pixels), wrapping at the region's width, the block's
// texture and camera, UTF-8 text, the item switch, fading the block as a
// whole, and the colour, backing and shadow attributes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <osg/BlendFunc>
#include <osg/Notify>
#include <osgText/Font>
#include <tinyxml.h>

#include "base/installPaths.h"
#include "regions/smilRegionText.h"
#include "sceneTestUtil.h"

using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using harness::NotifyCapture;

using harness::Xml;

// The shown text back as UTF-8.
std::string shown(SmilRegionText& region)
{
    // Goes through the text object's decoded characters, so a string comes back unchanged only if
    // it was read as UTF-8 on the way in.
    return region.getText()->getText().createUTF8EncodedString();
}

// DejaVu Sans: ascender 1901 and descender 483 of 2048 units per em.
int ascent(int size)
{
    // Rounds to the nearest pixel: for size 18 the ascent is 16.7, which gives 17. The tests use
    // it as a reckoning of their own beside the region's baselineOffset().
    return static_cast<int>(std::floor(size * 1901.0 / 2048.0 + 0.5));
}

class TextRegionTest : public testing::Test {
protected:
    // Runs before each test body and so before a region is built: the constructor already sets a
    // font, which is found through the resource paths. The colour table below uses plain TEST, as
    // parseColour needs no font.
    void SetUp() override { setupResourcePaths(); }
};

TEST_F(TextRegionTest, ConstructionState)
{
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(0, 0, 50, 50, 0, "t");
    osgText::Text* text = region->getText();
    EXPECT_EQ(shown(*region), "Default Text");
    EXPECT_EQ(text->getCharacterHeight(), 18.0f);
    EXPECT_EQ(text->getCharacterAspectRatio(), 1.0f);
    // Glyph resolution equal to the character height means one glyph texel per pixel, so the
    // letters are not scaled when drawn.
    EXPECT_EQ(text->getFontWidth(), 18u) << "glyphs rendered at the size they are shown";
    EXPECT_EQ(text->getFontHeight(), 18u);
    EXPECT_EQ(text->getColor(), osg::Vec4(1, 1, 1, 1));
    // The opacity is held by the region and not by the text's colour, whose alpha is checked to be
    // 1 just above.
    EXPECT_EQ(region->getAlpha(), 1.0f);
    EXPECT_EQ(text->getAlignment(), osgText::Text::LEFT_BASE_LINE);
    EXPECT_EQ(text->getAxisAlignment(), osgText::Text::SCREEN);
    EXPECT_EQ(text->getDataVariance(), osg::Object::DYNAMIC);
    ASSERT_NE(text->getFont(), nullptr);
    EXPECT_THAT(text->getFont()->getFileName(), EndsWith("DejaVuSans.ttf"));
    EXPECT_EQ(text->getFont()->getMaxAnisotropy(), 1.0f) << "anisotropic filtering blurs glyphs on llvmpipe";
    EXPECT_FALSE(region->hasBacking());
    EXPECT_FALSE(region->hasShadow());

    // The block's camera renders the text into the block's texture, which
    // the region's quad shows, blended as premultiplied colour.
    osg::Camera* camera = region->getBlockCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getRenderOrder(), osg::Camera::PRE_RENDER);
    EXPECT_EQ(camera->getRenderTargetImplementation(), osg::Camera::FRAME_BUFFER_OBJECT);
    EXPECT_EQ(camera->getBufferAttachmentMap().at(osg::Camera::COLOR_BUFFER)._texture.get(), region->getBlockTexture());
    // Matches the model region's render target, which has no multisampling either.
    EXPECT_EQ(camera->getBufferAttachmentMap().at(osg::Camera::COLOR_BUFFER)._multisampleSamples, 0u);
    // The block is cleared to fully transparent, so that where there is no letter, backing or
    // shadow the scene behind the quad shows through.
    EXPECT_EQ(camera->getClearColor(), osg::Vec4(0, 0, 0, 0));
    // One parent, inside the block's camera: the text reaches the screen by way of the texture and
    // is not also drawn directly in the scene.
    ASSERT_EQ(text->getNumParents(), 1u);
    EXPECT_TRUE(camera->containsNode(text->getParent(0)));
    ASSERT_EQ(region->getRotTransform()->getNumChildren(), 2u);
    // The quad's geode has to be the first child; the checks below read its state set.
    const osg::Geode* quad = region->getRotTransform()->getChild(0)->asGeode();
    ASSERT_NE(quad, nullptr);
    EXPECT_EQ(quad->getDrawable(0), region->getBlockQuad());
    auto* blend =
        dynamic_cast<const osg::BlendFunc*>(quad->getStateSet()->getAttribute(osg::StateAttribute::BLENDFUNC));
    ASSERT_NE(blend, nullptr);
    // The texture holds colour already multiplied by its alpha, so the source is added as it is.
    // This is what lets the block fade as a whole, letters, shadow and backing together.
    EXPECT_EQ(blend->getSource(), GLenum(GL_ONE));
    EXPECT_EQ(blend->getDestination(), GLenum(GL_ONE_MINUS_SRC_ALPHA));
    EXPECT_EQ(quad->getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE), region->getBlockTexture());
    EXPECT_TRUE(region->blockPending()) << "a new region is drawn in the next frame";
}

// The first line's top is the region's top edge: its baseline lies the
// font's ascent below it, whatever the letters; lines follow each other a
// whole number of pixels apart; the block's texture covers the region.
TEST_F(TextRegionTest, BaselinesFollowTheFontSizeNotTheLetters)
{
    // The baseline is the rounded ascent and the step is 1.25 times the size, rounded: size 18 has
    // an ascent of 16.7, so 17, and a step of 22.5, so 23.
    const struct {
        unsigned int size;
        int baseline, step;
    } rows[] = {{12, 11, 15}, {18, 17, 23}, {24, 22, 30}, {30, 28, 38}, {48, 45, 60}, {150, 139, 188}};
    for (const auto& r : rows) {
        // Checks the table against the font's figures first, so a mistyped row is reported as such
        // and not as a fault of the region.
        ASSERT_EQ(ascent(static_cast<int>(r.size)), r.baseline) << r.size;
        // The words differ in their tallest letter, none, a capital and one with dots, and the
        // baseline must not react. The UTF-8 word is split into several literals because a hex
        // escape would otherwise swallow the following d as one more digit.
        for (const char* words : {"ocean", "Ocean",
                                  "\xc3\x96"
                                  "d\xc3\xb6n",
                                  "ocean\nOcean"}) {
            // A fresh region for each combination, so nothing laid out for the previous size or
            // text can carry over.
            osg::ref_ptr<SmilRegionText> region = new SmilRegionText(10, 20, 30, 40, 0, "t");
            region->getTransform(osg::Vec2f(1000, 500)); // 300 x 200 pixels
            region->setTextSize(r.size);
            region->setText(words);
            EXPECT_EQ(region->baselineOffset(), r.baseline) << r.size << " " << words;
            EXPECT_EQ(region->lineStep(), r.step) << r.size;
            // In the block's frame: x from the region's left edge, y up from its top edge.
            EXPECT_EQ(region->getText()->getPosition(), osg::Vec3(0, -r.baseline, 0)) << r.size << " " << words;
            // The text object takes its line spacing as a fraction of the character height. For
            // size 18 and a step of 23 the fraction is 5 / 18, and 18 times (1 + 5 / 18) gives 23
            // again.
            EXPECT_EQ(region->getText()->getCharacterHeight() * (1.0f + region->getText()->getLineSpacing()),
                      static_cast<float>(r.step))
                << r.size;
            // Left, top, right and bottom in pixels from the region's top-left corner, with y
            // counting downwards, the opposite of the text's own y. Left and top may be negative
            // where the block reaches beyond the region.
            const std::array<int, 4>& block = region->getBlockRect();
            EXPECT_LE(block[0], 0);
            EXPECT_LE(block[1], 0);
            EXPECT_GE(block[2], 300);
            EXPECT_GE(block[3], 200);
            // One texel per pixel of the block, so the quad shows the rendered text without
            // scaling.
            EXPECT_EQ(region->getBlockTexture()->getTextureWidth(), block[2] - block[0]);
            EXPECT_EQ(region->getBlockTexture()->getTextureHeight(), block[3] - block[1]);
        }
    }
}

TEST_F(TextRegionTest, WrappedAtTheRegionWidthAndTheQuadOnWholePixels)
{
    // The last row has an odd display: half of 301 is 150.5, the region takes 150 pixels, and its
    // left edge at -75 is whole again.
    const struct {
        float dw, dh;
        int left, top, w, h;
        float width;
        osg::Vec2 corner; // the region's top-left corner seen from its centre
    } rows[] = {
        {1000, 500, 10, 20, 30, 40, 300, {-150, 100}},
        {1280, 720, 0, 0, 100, 100, 1280, {-640, 360}},
        {1280, 720, 43, 17, 10, 20, 128, {-64, 72}},
        {301, 201, 50, 50, 50, 50, 150, {-75, 50}},
    };
    for (const auto& r : rows) {
        osg::ref_ptr<SmilRegionText> region = new SmilRegionText(r.left, r.top, r.w, r.h, 0, "t");
        region->getTransform(osg::Vec2f(r.dw, r.dh));
        // One percent would be 10 pixels wide in the first row. The text must go on wrapping at
        // the layout width, 300 there.
        region->setRegionSize(1, 1); // the values passed are not used
        EXPECT_EQ(region->getText()->getMaximumWidth(), r.width) << r.w;
        const std::array<int, 4>& block = region->getBlockRect();
        // The quad is placed around the region's centre with y upwards, while the block counts
        // from the corner with y downwards, hence the minus on the vertical offsets. For a block
        // of exactly 300 x 200 in the first row, the corners are (-150, 100) and (150, -100).
        const osg::Vec3Array* v = static_cast<const osg::Vec3Array*>(region->getBlockQuad()->getVertexArray());
        // Bottom left, bottom right, top right, top left.
        EXPECT_EQ((*v)[3], osg::Vec3(r.corner.x() + block[0], r.corner.y() - block[1], 0)) << r.w;
        EXPECT_EQ((*v)[1], osg::Vec3(r.corner.x() + block[2], r.corner.y() - block[3], 0)) << r.w;
    }
}

TEST_F(TextRegionTest, LongTextWrapsAndRunsBelow)
{
    const std::string words = "Kolin kansallispuisto on Pohjois-Karjalassa Pielisen rannalla sijaitseva "
                              "kansallispuisto, jonka vaarat ovat Suomen kansallismaiseman tunnetuimpia";
    osg::ref_ptr<SmilRegionText> narrow = new SmilRegionText(0, 0, 30, 10, 0, "t");
    narrow->getTransform(osg::Vec2f(1000, 500)); // 300 x 50 pixels
    narrow->setText(words);
    // The box is in the block's frame: x starts at the region's left edge, and y is negative below
    // its top edge. That is why yMax must stay near 0 and -yMin is the depth of the lines.
    const osg::BoundingBox box = narrow->getText()->getBoundingBox();
    // Half a pixel of slack on either side allows for glyph outlines that reach slightly past
    // their advance width.
    EXPECT_LE(box.xMax(), 300.5f);
    EXPECT_GE(box.xMin(), -0.5f);
    // Several lines: far taller than the region's 50 pixels.
    EXPECT_GT(box.yMax() - box.yMin(), 4 * 18.0f);
    EXPECT_LE(box.yMax(), 0.5f);
    // The block's texture holds all of them.
    EXPECT_GE(narrow->getBlockRect()[3], -box.yMin());

    // The same words in a region 3000 pixels wide stay on one line, which shows that the breaks
    // above come from the region's width and not from the text.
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
    // A size of 0 means not given and leaves the current height, here the default of 18.
    region->setTextSize(0);
    EXPECT_EQ(text->getCharacterHeight(), 18.0f);
    region->setTextSize(31);
    EXPECT_EQ(text->getCharacterHeight(), 31.0f);
    // Glyphs follow the character height, up to 512.
    for (auto [size, resolution] : {std::pair{12u, 12u}, {200u, 200u}, {512u, 512u}, {900u, 512u}}) {
        // The resolution follows the height up to a limit: size 900 still draws letters 900 pixels
        // high, but from glyphs rendered at 512.
        region->setTextSize(size);
        EXPECT_EQ(text->getFontWidth(), resolution) << size;
        EXPECT_EQ(text->getFontHeight(), resolution) << size;
    }
    region->setTextSize(0);
    EXPECT_EQ(text->getFontWidth(), 512u) << "0 keeps the height, and its resolution";
    region->setTextSize(31);

    // UTF-8 letters are single characters.
    region->setText("K\xc3\xa4sity\xc3\xb6 \xe2\x82\xac");
    // Nine characters from twelve bytes: two of the letters take two bytes each and the euro sign
    // takes three. Reading byte by byte would give a size of 12.
    ASSERT_EQ(text->getText().size(), 9u);
    EXPECT_EQ(text->getText()[1], 0xE4u);
    EXPECT_EQ(text->getText()[8], 0x20ACu);
    // The overload for numbers writes the shortest usual form, without trailing zeros.
    region->setText(2.5f);
    EXPECT_EQ(shown(*region), "2.5");

    // The letters are drawn opaque; the alpha is the block's opacity.
    region->setColor(0.5f, 0.25f, 1.0f, 0.75f);
    // The alpha of 0.75 is taken out of the letter colour and becomes the region's opacity.
    // Leaving it in both places would apply it twice.
    EXPECT_EQ(text->getColor(), osg::Vec4(0.5f, 0.25f, 1.0f, 1.0f));
    EXPECT_EQ(region->getAlpha(), 0.75f);
    region->setAlpha(0.1f);
    EXPECT_EQ(text->getColor(), osg::Vec4(0.5f, 0.25f, 1.0f, 1.0f));
    // The quad's single colour scales the premultiplied texture, so the opacity appears in all
    // four components and not in alpha alone.
    const osg::Vec4Array* colours = static_cast<const osg::Vec4Array*>(region->getBlockQuad()->getColorArray());
    EXPECT_EQ((*colours)[0], osg::Vec4(0.1f, 0.1f, 0.1f, 0.1f)) << "premultiplied opacity";
    region->setFont("DejaVuSans-Bold.ttf");
    EXPECT_THAT(text->getFont()->getFileName(), EndsWith("DejaVuSans-Bold.ttf"));
}

TEST_F(TextRegionTest, ParseTakesTheFirstTextChild)
{
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(0, 0, 50, 50, 0, "t");
    NotifyCapture log;
    // Captures standard output during the parse calls and discards it; the log lines checked below
    // come through NotifyCapture instead.
    CaptureStdout();
    // The temporary Xml lives until the end of the statement, so its node is valid during the call
    // to parse and not afterwards.
    region->parse(Xml("<text begin='1' dur='4'>Hello <b>there</b></text>").node(), 2);
    region->parse(Xml("<text dur='5'><animate attributeName='alpha' to='1'/>hidden</text>").node(), 7);
    region->parse(Xml("<text dur='1'/>").node(), 12);
    GetCapturedStdout();

    // The first child decides: Hello loses its trailing blank and the bold part is left out, an
    // element in first place hides the text after it, and an element without children gives an
    // empty text. Unlike a model without src, an empty text still counts as an item.
    EXPECT_EQ(region->getMediaItems(), (std::vector<std::string>{"Hello", "", ""}));
    EXPECT_THAT(log.text(), HasSubstr("adding text:Hello at keyframe time: 3 id: 0\n"));
    EXPECT_THAT(log.text(), HasSubstr("adding text: at keyframe time: 7 id: 1\n"));
    EXPECT_THAT(log.text(), HasSubstr("adding text: at keyframe time: 12 id: 2\n"));
    const auto* timing = region->getTimingSampler()->getKeyframeContainerTyped();
    // One key to open the track and one for the end of each item: 2 + 1 + 4 = 7, then 7 + 5 = 12,
    // then 12 + 1 = 13, where the counter reaches 3.
    ASSERT_EQ(timing->size(), 4u);
    EXPECT_EQ((*timing)[1].getTime(), 7.0);
    EXPECT_EQ((*timing)[3].getTime(), 13.0);
    EXPECT_EQ((*timing)[3].getValue(), 3.0f);
    EXPECT_EQ(region->getDuration(), 13.0f);
}

TEST_F(TextRegionTest, UpdateSwitchesTextsAndFadesTheBlock)
{
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(0, 0, 50, 50, 0, "t");
    region->getTransform(osg::Vec2f(1000, 500));
    // A text and a colour from outside the items. The text stays until the first item takes over;
    // the colour outlasts the items.
    region->setText("layout text");
    region->setColor(0.5f, 0.25f, 1.0f, 1.0f);
    NotifyCapture log;
    CaptureStdout();
    region->parse(Xml("<text dur='5'>first</text>").node(), 0);
    region->parse(Xml("<text dur='5'>\xc3\xa4iti</text>").node(), 5);
    GetCapturedStdout();

    // At 1 s the first item would be showing, but updates before start() have no effect.
    region->update(1);
    EXPECT_EQ(shown(*region), "layout text"); // not started
    region->start();
    // The items run 0..5 and 5..10 s with fades of one second. At exactly 0 the first item has not
    // been switched in yet, but the opacity is already 0. At 4.75 a quarter of the fade-out is
    // left, and at 20 the last text remains, fully faded.
    const struct {
        double t;
        const char* text;
        float alpha;
    } rows[] = {{0, "layout text", 0},      {0.5, "first", 0.5f},  {4.75, "first", 0.25f},
                {5.5, "\xc3\xa4iti", 0.5f}, {7, "\xc3\xa4iti", 1}, {20, "\xc3\xa4iti", 0}};
    for (const auto& r : rows) {
        region->update(r.t);
        EXPECT_EQ(shown(*region), r.text) << r.t;
        // Compared exactly: 0.25 and 0.5 have exact float values, so linear fades meet them
        // without a tolerance.
        EXPECT_EQ(region->getAlpha(), r.alpha) << r.t;
        // The letters keep their opaque colour throughout; the fade acts on the finished block, so
        // overlapping parts do not show through each other.
        EXPECT_EQ(region->getText()->getColor(), osg::Vec4(0.5f, 0.25f, 1.0f, 1.0f)) << r.t;
    }
    // Four characters from five bytes, so texts that come from items are decoded as UTF-8 too,
    // just like those given to setText.
    EXPECT_EQ(region->getText()->getText().size(), 4u);

    region->stop();
    // A running region would be at opacity 0.5 here. After stop() the value from the last update
    // stays.
    region->update(0.5);
    EXPECT_EQ(region->getAlpha(), 0.0f);
}

TEST_F(TextRegionTest, WithoutItemsTextAndColourStayWhileItMoves)
{
    // As the show's duration line: a text set from outside, no items.
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(10, 10, 50, 50, 0, "debug");
    // The live transform, read again after the updates to see where the region has moved.
    osg::MatrixTransform* pos = region->getTransform(osg::Vec2f(1000, 500));
    region->setText("kesto: 0:12");
    // The position keys are percentages of the display, like the layout values, and lead from (10,
    // 10) to the top-left corner.
    auto* keys = region->getPosSampler()->getOrCreateKeyframeContainer();
    keys->push_back(osgAnimation::Vec3Keyframe(0, osg::Vec3f(10, 10, 0)));
    keys->push_back(osgAnimation::Vec3Keyframe(2, osg::Vec3f(0, 0, 0)));
    // A fade-in alone must not touch the opacity when there are no items. If it did, update(0.5)
    // would leave 0.5 instead of 1.
    region->setFadeIn(0, 1, 1);
    region->start();
    region->update(0.5);
    EXPECT_EQ(shown(*region), "kesto: 0:12");
    EXPECT_EQ(region->getAlpha(), 1.0f);
    region->update(2);
    // At (0, 0) percent the region of 500 x 250 pixels touches the top-left corner. Its centre is
    // then 250 from the left and 500 - 125 = 375 from the bottom.
    EXPECT_EQ(pos->getMatrix().getTrans(), osg::Vec3d(250, 375, 0));
}

TEST(ParseColour, Table)
{
    // Readable forms are three or six hex digits, rgb() with three numbers from 0 to 255, and
    // names in either case; outer blanks are allowed and alpha comes out as 1. In #1A3366 the
    // pairs are 26, 51 and 102. The colour of a rejected row is not used.
    const struct {
        const char* text;
        bool ok;
        osg::Vec4 colour;
    } rows[] = {
        {"#fff", true, {1, 1, 1, 1}},
        {"#000000", true, {0, 0, 0, 1}},
        {"#1A3366", true, {26 / 255.0f, 51 / 255.0f, 102 / 255.0f, 1}},
        {" rgb(255, 0, 51) ", true, {1, 0, 51 / 255.0f, 1}},
        {"Navy", true, {0, 0, 128 / 255.0f, 1}},
        {"grey", true, {128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 1}},
        {"", false, {}},
        {"#ff", false, {}},
        {"#gggggg", false, {}},
        {"rgb(256,0,0)", false, {}},
        {"rgb(1,2)", false, {}},
        {"rgb(-1,2,3)", false, {}},
        {"blau", false, {}},
    };
    for (const auto& r : rows) {
        // A value that no row can produce. When parseColour returns false, the caller's colour has
        // to come back untouched, so a default set beforehand survives a bad attribute.
        osg::Vec4 colour(9, 9, 9, 9);
        EXPECT_EQ(parseColour(r.text, colour), r.ok) << r.text;
        EXPECT_EQ(colour, r.ok ? r.colour : osg::Vec4(9, 9, 9, 9)) << r.text;
    }
}

// The layout's optional style attributes: what each sets, their defaults
// (which follow the font size) and the line for a value that cannot be read.
TEST_F(TextRegionTest, StyleAttributes)
{
    const struct {
        const char* name;
        const char* attributes;
        osg::Vec4 text;
        bool backing;
        osg::Vec4 backingColour;
        // The padding expected in pixels, 0 where there is no backing. With a backing and no
        // usable padding attribute it is 8 for the 32-pixel font.
        int padding;
        bool shadow;
        osg::Vec4 shadowColour;
        // The vertical part starts from the baseline at -30, the rounded ascent of size 32. A
        // positive offset moves the shadow down: the default of 2 gives -32, and an offset of -1
        // gives -29.
        osg::Vec2 shadowPosition; // of the shadow's text, for a 32-pixel font
        // Empty means that nothing at all may be printed; otherwise a piece of the expected
        // output.
        const char* warning;
    } rows[] = {
        {"none", "", {1, 1, 1, 1}, false, {}, 0, false, {}, {}, ""},
        {"colour", "textColor='#000'", {0, 0, 0, 1}, false, {}, 0, false, {}, {}, ""},
        {"backing",
         "textBackgroundColor='black' textBackgroundOpacity='0.6'",
         {1, 1, 1, 1},
         true,
         {0, 0, 0, 0.6f},
         8,
         false,
         {},
         {},
         ""},
        {"padding",
         "textBackgroundColor='#fff' textBackgroundPadding='3'",
         {1, 1, 1, 1},
         true,
         {1, 1, 1, 1},
         3,
         false,
         {},
         {},
         ""},
        {"shadow", "textShadowColor='black'", {1, 1, 1, 1}, false, {}, 0, true, {0, 0, 0, 1}, {2, -30 - 2}, ""},
        {"shadowOffset",
         "textShadowColor='navy' textShadowOffset='3,-1' textShadowOpacity='0.5'",
         {1, 1, 1, 1},
         false,
         {},
         0,
         true,
         {0, 0, 128 / 255.0f, 0.5f},
         {3, -30 + 1},
         ""},
        {"badColour",
         "textColor='blau'",
         {1, 1, 1, 1},
         false,
         {},
         0,
         false,
         {},
         {},
         "WARNING region t: textColor \"blau\" is not a colour"},
        {"badOpacity",
         "textBackgroundColor='black' textBackgroundOpacity='2'",
         {1, 1, 1, 1},
         true,
         {0, 0, 0, 1},
         8,
         false,
         {},
         {},
         "WARNING region t: textBackgroundOpacity \"2\" is not an opacity from 0 to 1"},
        {"badPadding",
         "textBackgroundColor='black' textBackgroundPadding='-4'",
         {1, 1, 1, 1},
         true,
         {0, 0, 0, 1},
         8,
         false,
         {},
         {},
         "WARNING region t: textBackgroundPadding \"-4\" is not a number of pixels"},
        {"paddingAlone",
         "textBackgroundPadding='4'",
         {1, 1, 1, 1},
         false,
         {},
         0,
         false,
         {},
         {},
         "WARNING region t: textBackgroundOpacity and textBackgroundPadding need textBackgroundColor"},
        {"badOffset",
         "textShadowColor='black' textShadowOffset='a,b'",
         {1, 1, 1, 1},
         false,
         {},
         0,
         true,
         {0, 0, 0, 1},
         {2, -30 - 2},
         "WARNING region t: textShadowOffset \"a,b\" is not a pixel offset"},
    };
    for (const auto& r : rows) {
        osg::ref_ptr<SmilRegionText> region = new SmilRegionText(10, 20, 30, 40, 0, "t");
        region->getTransform(osg::Vec2f(1000, 500));
        // Fixes the font size that the numbers in the table are reckoned for, as the default
        // padding and shadow offset depend on it.
        region->setTextSize(32);
        Xml element(std::string("<regionText id='t' ") + r.attributes + "/>");
        CaptureStdout();
        // A value that cannot be read is reported and its default used, while the other attributes
        // still take effect: an opacity of 2 leaves an opaque backing, not none.
        region->setStyle(element.node()->ToElement());
        const std::string out = GetCapturedStdout();
        if (*r.warning)
            EXPECT_THAT(out, HasSubstr(r.warning)) << r.name;
        else
            EXPECT_THAT(out, IsEmpty()) << r.name;
        EXPECT_EQ(region->getText()->getColor(), r.text) << r.name;
        EXPECT_EQ(region->hasBacking(), r.backing) << r.name;
        EXPECT_EQ(region->padding(), r.padding) << r.name;
        // The text is inset by the padding; its first baseline follows.
        EXPECT_EQ(region->baselineOffset(), r.padding + 30) << r.name;
        // The padding comes off both sides, so the default of 8 leaves 300 - 16 = 284 pixels for
        // wrapping.
        EXPECT_EQ(region->getText()->getMaximumWidth(), 300.0f - 2 * r.padding) << r.name;
        // The colour is looked at just for rows with a backing; for the others the table holds a
        // filler value.
        if (r.backing) {
            EXPECT_EQ(region->getBackingColour(), r.backingColour) << r.name;
        }
        EXPECT_EQ(region->hasShadow(), r.shadow) << r.name;
        if (r.shadow) {
            EXPECT_EQ(region->getShadowColour(), r.shadowColour) << r.name;
            EXPECT_EQ(region->getShadowText()->getPosition(), osg::Vec3(r.shadowPosition.x(), r.shadowPosition.y(), 0))
                << r.name;
            // The shadow is a text object of its own, so it has to be given the same string as the
            // letters above it.
            EXPECT_EQ(shown(*region), region->getShadowText()->getText().createUTF8EncodedString()) << r.name;
        }
    }
}

// The backing hugs the lines: from the region's corner to the longest line's
// end and the last line's descent, with the padding on every side; the
// block's texture holds it all.
TEST_F(TextRegionTest, BackingAroundTheLines)
{
    osg::ref_ptr<SmilRegionText> region = new SmilRegionText(0, 0, 50, 50, 0, "t");
    region->getTransform(osg::Vec2f(1000, 500)); // 500 x 250
    region->setTextSize(40);
    // Set before the text, so the later setText has to fit the backing to the new lines by itself.
    region->setBacking(osg::Vec4(0, 0, 0, 0.5f), 10);
    region->setText("ab\nc");
    region->clearShadow();
    // The padding pushes the first baseline down: 10 + 37 = 47 pixels below the region's top edge.
    EXPECT_EQ(region->baselineOffset(), 10 + ascent(40));
    const osg::BoundingBox ink = region->getText()->getBoundingBox();
    // Region 500 wide; two lines of 40 pixels: 10 + 37 + 50 + 9 (descent) + 10.
    EXPECT_EQ(region->lineStep(), 50);
    EXPECT_GT(ink.xMax(), 10.0f);
    // Far less than the region's 500 pixels, so a backing as wide as the region would fail the
    // corner check that follows.
    EXPECT_LT(ink.xMax(), 100.0f) << "two short lines";
    const osg::Vec3Array* v = static_cast<const osg::Vec3Array*>(region->getBackingQuad()->getVertexArray());
    EXPECT_EQ((*v)[3], osg::Vec3(0, 0, 0)) << "top left";
    // The right edge is the ink's end rounded up to a whole pixel plus the padding. The lower edge
    // adds up to 116 pixels, where the 9 is the font's descent at size 40, 9.43 rounded.
    EXPECT_EQ((*v)[1], osg::Vec3(std::ceil(ink.xMax()) + 10, -(10 + ascent(40) + 50 + 9 + 10), 0)) << "bottom right";
    const std::array<int, 4>& block = region->getBlockRect();
    // The backing's 116 pixels fit easily here, as the region itself is 250 high; the larger of
    // the two decides how far down the texture reaches.
    EXPECT_GE(block[3], 10 + ascent(40) + 50 + 9 + 10);
    // The texture stays the region's size at least.
    EXPECT_GE(block[2], 500);
    EXPECT_GE(block[3], 250);
}

} // namespace
