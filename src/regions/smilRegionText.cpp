#include "base/output.h"
#include "base/textConvert.h"
#include "regions/smilRegionText.h"

#include <algorithm>
#include <cmath>

#include <osg/Notify>
#include <osgDB/FileUtils>
#include <osgText/Font>
#include <tinyxml.h>

namespace {

// Glyph resolution in texels: the character height, within these bounds.
const unsigned int kMinGlyphResolution = 128;
const unsigned int kMaxGlyphResolution = 512;

const char* const kFontFile = "DejaVuSans.ttf";

// The one DejaVu font of the process (the font reader caches it too; asking
// once also keeps the warning below to one line). Without the file the text
// library falls back to its built-in font, which has no letters outside
// ASCII: say so once, clearly.
osgText::Font* dejaVuFont()
{
    static osg::ref_ptr<osgText::Font> font = [] {
        osg::ref_ptr<osgText::Font> f;
        if (osgDB::findDataFile(kFontFile).empty() && osgText::findFontFile(kFontFile).empty())
            printLine("WARNING font ", kFontFile,
                      " not found (install fonts-dejavu-core): texts are drawn in a built-in font that has no "
                      "letters outside ASCII (ä, ö, å, € are lost)");
        else
            f = osgText::readRefFontFile(kFontFile);
        return f;
    }();
    return font.get();
}

} // namespace

SmilRegionText::SmilRegionText(int left, int top, int w, int h, int z, std::string id)
    : BaseRegion(left, top, w, h, z, id)
{
    textGeode = new osg::Geode;
    text = new osgText::Text;
    textGeode->addDrawable(text.get());

    // The glyphs always face the viewer; the position is the top-left corner
    // of the text block, a quarter of the character height between lines.
    // Every setting lays the glyphs out again, so they all come before the
    // text: the layout of "Default Text" is then made once, in its own font
    // (not first in the built-in one).
    text->setFont(dejaVuFont());
    text->setAxisAlignment(osgText::Text::SCREEN);
    text->setDataVariance(osg::Object::DYNAMIC);
    text->setAlignment(osgText::Text::LEFT_TOP);
    text->setLineSpacing(0.25f);
    // The text library draws every text twice by default, the second time
    // only into the depth buffer. The overlay draws without depth test, so
    // that pass writes nothing, yet costs as much as the text itself: with
    // a thousand texts on a software renderer, seconds at the first frame.
    text->setEnableDepthWrites(false);
    setTextSize(18);
    text->setText("Default Text");
    // Unlike a picture, a new text region is visible at once.
    setColor(1.0f, 1.0f, 1.0f, 1.0f);

    rot_->addChild(textGeode.get());
}

SmilRegionText::~SmilRegionText() {}

void SmilRegionText::setRegionSize(float, float)
{
    // The layout size in whole pixels, whatever the caller passes. Only a
    // change lays the glyphs out again.
    const float width = static_cast<float>(regionSizePixels.x());
    const float height = static_cast<float>(regionSizePixels.y());
    const osg::Vec3 corner(-width / 2.0f, height / 2.0f, 0.0f);
    if (text->getPosition() != corner)
        text->setPosition(corner);
    if (text->getMaximumWidth() != width)
        text->setMaximumWidth(width);
}

bool SmilRegionText::itemFromElement(const TiXmlElement* element, std::string& item, const char*& kind)
{
    // The text of the first child when that is text; otherwise empty.
    item = convertToString(element->GetText());
    kind = "text";
    return true;
}

void SmilRegionText::setText(std::string t)
{
    text->setText(t, osgText::String::ENCODING_UTF8);
}

void SmilRegionText::setText(float t)
{
    setText(convertToString(t));
}

void SmilRegionText::setAlpha(float alpha)
{
    text->setColor(osg::Vec4(regionColor.x(), regionColor.y(), regionColor.z(), alpha));
}

void SmilRegionText::setTextSize(unsigned int size)
{
    // Only a change lays the glyphs out again.
    if (size != 0 &&
        (text->getCharacterHeight() != static_cast<float>(size) || text->getCharacterAspectRatio() != 1.0f))
        text->setCharacterSize(static_cast<float>(size), 1.0f);
    // Glyphs are rendered at the character height on screen (the overlay maps
    // one unit to one pixel), so large text stays as crisp as small text;
    // never below 128 texels, which small text has always had, and at most
    // kMaxGlyphResolution, what one glyph texture holds comfortably.
    const unsigned int height = static_cast<unsigned int>(std::lround(text->getCharacterHeight()));
    const unsigned int resolution = std::min(std::max(height, kMinGlyphResolution), kMaxGlyphResolution);
    if (text->getFontWidth() != resolution || text->getFontHeight() != resolution)
        text->setFontResolution(resolution, resolution);
}

void SmilRegionText::setFont(std::string font)
{
    text->setFont(font);
}

void SmilRegionText::setColor(float r, float g, float b, float a)
{
    regionColor.set(r, g, b);
    text->setColor(osg::Vec4(r, g, b, a));
}
