#include "smilRegionText.h"

#include <algorithm>
#include <cmath>

#include <osg/Notify>
#include <tinyxml.h>

#include "func.h"

namespace {

// Glyph resolution in texels: the character height, within these bounds.
const unsigned int kMinGlyphResolution = 128;
const unsigned int kMaxGlyphResolution = 512;

} // namespace

SmilRegionText::SmilRegionText(int left, int top, int w, int h, int z, std::string id)
    : BaseRegion(left, top, w, h, z, id)
{
    textGeode = new osg::Geode;
    text = new osgText::Text;
    textGeode->addDrawable(text.get());

    // The glyphs always face the viewer; the position is the top-left corner
    // of the text block, a quarter of the character height between lines.
    text->setAxisAlignment(osgText::Text::SCREEN);
    text->setText("Default Text");
    text->setFont("DejaVuSans.ttf");
    text->setDataVariance(osg::Object::DYNAMIC);
    text->setAlignment(osgText::Text::LEFT_TOP);
    text->setLineSpacing(0.25f);

    setTextSize(18);
    // Unlike a picture, a new text region is visible at once.
    setColor(1.0f, 1.0f, 1.0f, 1.0f);

    rot_->addChild(textGeode.get());
}

SmilRegionText::~SmilRegionText() {}

void SmilRegionText::setRegionSize(float, float)
{
    // The layout size in whole pixels, whatever the caller passes.
    const float width = static_cast<float>(regionSizePixels.x());
    const float height = static_cast<float>(regionSizePixels.y());
    text->setPosition(osg::Vec3(-width / 2.0f, height / 2.0f, 0.0f));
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
    if (size != 0)
        text->setCharacterSize(static_cast<float>(size), 1.0f);
    // Glyphs are rendered at the character height on screen (the overlay maps
    // one unit to one pixel), so large text stays as crisp as small text;
    // never below 128 texels, which small text has always had, and at most
    // kMaxGlyphResolution, what one glyph texture holds comfortably.
    const unsigned int height = static_cast<unsigned int>(std::lround(text->getCharacterHeight()));
    const unsigned int resolution = std::min(std::max(height, kMinGlyphResolution), kMaxGlyphResolution);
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
