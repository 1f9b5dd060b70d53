// SmilRegionText: the region that shows a block of UTF-8 text, set from the
// region's top-left corner and wrapped at the region's pixel width, switching
// texts at item ends and fading as a whole.
//
// Where the text sits. The first line's top is the region's top edge (inset
// by the padding when the block has a backing): its baseline lies the font's
// ascent below it, ascent = round(0.928 x fontSize) pixels for DejaVu Sans
// (the font's ascender; the value a web browser uses), whatever the letters
// of the text. Lines follow each other every round(1.25 x fontSize) pixels.
// Baselines, glyph origins and line steps are whole pixels and the glyphs are
// rendered by FreeType at the size they are shown (hinted), so the strokes of
// small text reach full intensity.
//
// How it is drawn. The block (backing, shadow, text) is rendered opaque into
// a texture of its own by a camera of the region (only when something in it
// changed), and the region's rectangle shows that texture texel on pixel,
// blended once with the region's opacity (premultiplied colour). Opacity
// therefore applies to the block as a whole, as CSS opacity does: glyphs that
// touch or overlap show no seam in a fade.
//
//   rot_ ─ blockGeode_ (the quad showing blockTexture_)
//        └ renderGate_ (draws the camera only after a change)
//            └ blockCamera_ (render to blockTexture_)
//                ├ backingGeode_ (the backing's rectangle)
//                ├ shadowGeode_  (the shadow: the text again, offset)
//                └ textGeode     (the text)
//
// Font: "DejaVuSans.ttf", found through the font search path (the player adds
// Debian's DejaVu directory to it). Threads: frame-loop thread only.
#pragma once

#include <array>

#include <osg/Camera>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Texture2D>
#include <osgText/Text>

#include "regions/baseRegion.h"

class TiXmlElement;

// A colour of the layout's attributes: "#rgb", "#rrggbb", "rgb(r, g, b)"
// (0..255 each) or one of the sixteen basic names of HTML ("white", "black",
// "navy", ...; case does not matter). Components 0..1, alpha 1. False, with
// `colour` untouched, for anything else.
bool parseColour(const std::string& text, osg::Vec4& colour);

class SmilRegionText : public BaseRegion {
public:
    SmilRegionText(int left, int top, int w, int h, int z, std::string id);

    // Sets the text from the region's top-left corner and wraps it at the
    // region's width (less the padding); the two values are not used (the
    // layout size is).
    void setRegionSize(float x, float y) override;

    void setText(std::string t); // UTF-8
    void setText(float t);
    // Opacity of the whole block, 0..1.
    void setAlpha(float alpha);
    // Character height in pixels (the font size, as in CSS); 0 keeps the
    // height. Glyphs are rendered at that height (at most 512 pixels).
    void setTextSize(unsigned int size);
    void setFont(std::string font);
    // Colour of the letters (r, g, b) and the block's opacity (a), 0..1.
    void setColor(float r, float g, float b, float a);

    // The backing: a rectangle of `colour` (its alpha is the backing's
    // opacity) behind the lines, `padding` pixels wider than them on every
    // side (negative: a quarter of the font size); the backing's outer edge
    // is the region's top-left corner, and the text is inset by the padding.
    void setBacking(const osg::Vec4& colour, int padding = -1);
    void clearBacking();
    bool hasBacking() const { return backing_; }
    // The shadow: the text again in `colour` (alpha: its opacity), `dx`
    // pixels to the right and `dy` down, under the text.
    void setShadow(const osg::Vec4& colour, int dx, int dy);
    void clearShadow();
    bool hasShadow() const { return shadow_; }

    // The text region's optional layout attributes (textColor,
    // textBackgroundColor, textBackgroundOpacity, textBackgroundPadding,
    // textShadowColor, textShadowOffset, textShadowOpacity), read after the
    // font size. A value that cannot be read is reported with a line
    // "WARNING region ID: ATTRIBUTE "VALUE" ..." and left at its default.
    void setStyle(const TiXmlElement* layoutElement);

    // Pixels from the region's top edge down to the first line's baseline.
    int baselineOffset() const;
    // Pixels from one line's baseline to the next.
    int lineStep() const;
    // Pixels of padding around the text (0 without a backing).
    int padding() const;

    osgText::Text* getText() { return text.get(); }
    osgText::Text* getShadowText() { return shadowText_.get(); }
    float getAlpha() const { return alpha_; }
    const osg::Vec4& getBackingColour() const { return backingColour_; }
    const osg::Vec4& getShadowColour() const { return shadowColour_; }
    osg::Camera* getBlockCamera() { return blockCamera_.get(); }
    osg::Texture2D* getBlockTexture() { return blockTexture_.get(); }
    osg::Geometry* getBlockQuad() { return blockQuad_.get(); }
    // The backing's rectangle, in the block camera's frame (pixels from the
    // region's top-left corner, x to the right, y up).
    osg::Geometry* getBackingQuad() { return backingQuad_.get(); }
    // The rectangle the block's texture covers, in pixels from the region's
    // top-left corner (x to the right, y down): x0, y0, x1, y1 (exclusive).
    const std::array<int, 4>& getBlockRect() const { return blockRect_; }
    // True until the block's camera has rendered the latest change.
    bool blockPending() const;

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

    // Places the text, shadow and backing for the current size, text and
    // style, sizes the block's texture and has the block rendered again.
    void layoutBlock();
    void setupBlock();

    osg::ref_ptr<osg::Geode> textGeode;
    osg::ref_ptr<osgText::Text> text;
    osg::ref_ptr<osg::Geode> shadowGeode_;
    osg::ref_ptr<osgText::Text> shadowText_;
    osg::ref_ptr<osg::Geode> backingGeode_;
    osg::ref_ptr<osg::Geometry> backingQuad_;
    osg::ref_ptr<osg::Group> renderGate_;
    osg::ref_ptr<osg::Camera> blockCamera_;
    osg::ref_ptr<osg::Texture2D> blockTexture_;
    osg::ref_ptr<osg::Geode> blockGeode_;
    osg::ref_ptr<osg::Geometry> blockQuad_;
    std::array<int, 4> blockRect_{{0, 0, 0, 0}};
    float alpha_ = 1.0f;
    bool backing_ = false;
    osg::Vec4 backingColour_{0.0f, 0.0f, 0.0f, 1.0f};
    int backingPadding_ = -1;
    bool shadow_ = false;
    osg::Vec4 shadowColour_{0.0f, 0.0f, 0.0f, 1.0f};
    int shadowDx_ = 0, shadowDy_ = 0;
};
