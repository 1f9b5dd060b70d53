// SmilRegionText: the region that shows a block of UTF-8 text, anchored at the
// region's top-left corner and wrapped at the region's pixel width, switching
// texts at item ends and fading through the alpha of the text colour.
// Font: "DejaVuSans.ttf", found through the font search path (the player adds
// Debian's DejaVu directory to it). Threads: frame-loop thread only.
#pragma once

#include <osg/Geode>
#include <osgText/Text>

#include "regions/baseRegion.h"

class SmilRegionText : public BaseRegion {
public:
    SmilRegionText(int left, int top, int w, int h, int z, std::string id);

    // Places the text at the region's top-left corner and wraps it at the
    // region's width; the two values are not used (the layout size is).
    void setRegionSize(float x, float y) override;

    void setText(std::string t); // UTF-8
    void setText(float t);
    void setAlpha(float alpha);
    // Character height in pixels; 0 keeps the height. Glyphs are rendered at
    // that height (at least 128, at most 512 texels).
    void setTextSize(unsigned int size);
    void setFont(std::string font);
    void setColor(float r, float g, float b, float a);

    osgText::Text* getText() { return text.get(); }

protected:
    ~SmilRegionText() override;

    // A `text` item is the element's text (empty when its first child is not text).
    bool itemFromElement(const TiXmlElement* element, std::string& item, const char*& kind) override;
    bool showItem(size_t index) override
    {
        setText(mediaItems_[index]);
        return true;
    }
    void applyOpacity(float alpha) override { setAlpha(alpha); }

    osg::ref_ptr<osg::Geode> textGeode;
    osg::ref_ptr<osgText::Text> text;
};
