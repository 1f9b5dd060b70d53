#include "base/output.h"
#include "base/textConvert.h"
#include "regions/smilRegionText.h"
#include "regions/edgeQuad.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <map>
#include <mutex>

#include <osg/BlendFunc>
#include <osg/Notify>
#include <osgDB/FileUtils>
#include <osgText/Font>
#include <tinyxml.h>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace {

// Glyphs are rendered at the character height, at most this many pixels
// (what one glyph texture of the text library holds comfortably); larger
// text is scaled up from that.
const unsigned int kMaxGlyphResolution = 512;
// The block's texture, per side.
const int kMaxBlockSize = 4096;
// Lines follow each other at this many character heights (a quarter of the
// height between lines), rounded to whole pixels.
const double kLineStep = 1.25;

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
        // Glyphs are drawn texel on pixel. The text library asks for
        // anisotropic filtering of its glyph textures, which some renderers
        // (Mesa's llvmpipe) do with a wide kernel even then: every stroke
        // would be spread over three pixels.
        if (f)
            f->setMaxAnisotropy(1.0f);
        return f;
    }();
    return font.get();
}

// Ascender and descender of a font in character heights (the font's em), as
// FreeType reads them from the file: for TrueType fonts those of its
// horizontal header, the values web browsers lay lines out with.
struct VerticalMetrics {
    double ascender = 0.8;
    double descender = 0.2;
};

VerticalMetrics readVerticalMetrics(const std::string& path)
{
    VerticalMetrics metrics;
    FT_Library library = nullptr;
    if (path.empty() || FT_Init_FreeType(&library) != 0)
        return metrics;
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), 0, &face) == 0) {
        if (face->units_per_EM > 0 && face->ascender > 0) {
            metrics.ascender = double(face->ascender) / face->units_per_EM;
            metrics.descender = -double(face->descender) / face->units_per_EM;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return metrics;
}

// Cached per font file; the built-in font (no file) has the defaults.
VerticalMetrics verticalMetrics(const osgText::Font* font)
{
    static std::mutex mutex;
    static std::map<std::string, VerticalMetrics> cache;
    const std::string name = font ? font->getFileName() : std::string();
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(name);
    if (found == cache.end()) {
        std::string path = osgDB::fileExists(name) ? name : osgText::findFontFile(name);
        found = cache.emplace(name, readVerticalMetrics(path)).first;
    }
    return found->second;
}

// Pixel values are kept within this, so that any layout (a region of a
// million percent, a font of a million pixels) converts to int safely.
const double kPixelLimit = 1.0e9;

int toInt(double v)
{
    if (!(v > -kPixelLimit))
        return static_cast<int>(-kPixelLimit);
    if (!(v < kPixelLimit))
        return static_cast<int>(kPixelLimit);
    return static_cast<int>(v);
}

// Half up, as browsers round their font metrics.
int roundPixels(double v)
{
    return toInt(std::floor(v + 0.5));
}

// Draws the block's camera only in frames after a change: the texture keeps
// what was rendered last. (A camera culled without its children would still
// clear its texture, so the gate sits above it.)
class RenderWhenChanged : public osg::NodeCallback {
public:
    bool pending = true;
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        if (!pending)
            return;
        pending = false;
        traverse(node, nv);
    }
};

// `smoothEdges`: drawn with antialiased edges (edgeQuad.h), for a quad whose
// edges may be turned or lie between pixels.
osg::Geometry* quad(const osg::Vec4& colour, bool smoothEdges = false)
{
    osg::Geometry* geometry = smoothEdges ? new EdgeQuad : new osg::Geometry;
    osg::Vec3Array* vertices = new osg::Vec3Array(4);
    geometry->setVertexArray(vertices);
    osg::Vec4Array* colours = new osg::Vec4Array(1);
    (*colours)[0] = colour;
    geometry->setColorArray(colours, osg::Array::BIND_OVERALL);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));
    geometry->setUseDisplayList(false);
    geometry->setUseVertexBufferObjects(true);
    geometry->setDataVariance(osg::Object::DYNAMIC);
    return geometry;
}

// Corners of a quad from x0, y0 (top left) to x1, y1 in a frame with y up.
void setCorners(osg::Geometry* geometry, float x0, float yTop, float x1, float yBottom)
{
    osg::Vec3Array* v = static_cast<osg::Vec3Array*>(geometry->getVertexArray());
    (*v)[0].set(x0, yBottom, 0.0f);
    (*v)[1].set(x1, yBottom, 0.0f);
    (*v)[2].set(x1, yTop, 0.0f);
    (*v)[3].set(x0, yTop, 0.0f);
    v->dirty();
    geometry->dirtyBound();
}

void setQuadColour(osg::Geometry* geometry, const osg::Vec4& colour)
{
    osg::Vec4Array* colours = static_cast<osg::Vec4Array*>(geometry->getColorArray());
    if ((*colours)[0] == colour)
        return;
    (*colours)[0] = colour;
    colours->dirty();
}

// A geode drawn at place `bin` of the block's camera, whatever its drawables ask for.
osg::Geode* layer(int bin)
{
    osg::Geode* geode = new osg::Geode;
    geode->getOrCreateStateSet()->setRenderBinDetails(bin, "RenderBin", osg::StateSet::OVERRIDE_RENDERBIN_DETAILS);
    return geode;
}

// A number and nothing else (blanks around it aside): "0.5", "-3", "2e1".
bool plainNumber(const std::string& text, double& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(value))
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    return *end == '\0';
}

float clamp01(float v)
{
    return std::isfinite(v) ? std::min(1.0f, std::max(0.0f, v)) : 1.0f;
}

} // namespace

bool parseColour(const std::string& text, osg::Vec4& colour)
{
    std::string s;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto value = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10; };
    if (!s.empty() && s[0] == '#') {
        if ((s.size() != 4 && s.size() != 7) || !std::all_of(s.begin() + 1, s.end(), hex))
            return false;
        float c[3];
        for (int i = 0; i < 3; ++i)
            c[i] = s.size() == 4 ? value(s[1 + i]) * 17 / 255.0f
                                 : (value(s[1 + 2 * i]) * 16 + value(s[2 + 2 * i])) / 255.0f;
        colour.set(c[0], c[1], c[2], 1.0f);
        return true;
    }
    if (s.rfind("rgb(", 0) == 0 && s.back() == ')') {
        const std::vector<std::string> parts = split2(s.substr(4, s.size() - 5), ',');
        if (parts.size() != 3)
            return false;
        float c[3];
        for (int i = 0; i < 3; ++i) {
            const std::string& p = parts[i];
            if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit))
                return false;
            const int n = std::stoi(p);
            if (n > 255)
                return false;
            c[i] = n / 255.0f;
        }
        colour.set(c[0], c[1], c[2], 1.0f);
        return true;
    }
    static const std::map<std::string, unsigned int> names = {
        {"black", 0x000000},  {"silver", 0xc0c0c0}, {"gray", 0x808080},   {"grey", 0x808080},    {"white", 0xffffff},
        {"maroon", 0x800000}, {"red", 0xff0000},    {"purple", 0x800080}, {"fuchsia", 0xff00ff}, {"green", 0x008000},
        {"lime", 0x00ff00},   {"olive", 0x808000},  {"yellow", 0xffff00}, {"navy", 0x000080},    {"blue", 0x0000ff},
        {"teal", 0x008080},   {"aqua", 0x00ffff}};
    auto named = names.find(s);
    if (named == names.end())
        return false;
    const unsigned int rgb = named->second;
    colour.set(((rgb >> 16) & 0xff) / 255.0f, ((rgb >> 8) & 0xff) / 255.0f, (rgb & 0xff) / 255.0f, 1.0f);
    return true;
}

SmilRegionText::SmilRegionText(int left, int top, int w, int h, int z, std::string id)
    : BaseRegion(left, top, w, h, z, id)
{
    textGeode = layer(3);
    text = new osgText::Text;
    textGeode->addDrawable(text.get());
    shadowGeode_ = layer(2);
    shadowText_ = new osgText::Text;
    shadowGeode_->addDrawable(shadowText_.get());
    shadowGeode_->setNodeMask(0);
    backingGeode_ = layer(1);
    backingQuad_ = quad(backingColour_);
    backingGeode_->addDrawable(backingQuad_.get());
    backingGeode_->setNodeMask(0);

    // The glyphs always face the viewer; the position is the first line's
    // baseline at the left edge of the text. Every setting lays the glyphs
    // out again, so they all come before the text: the layout of "Default
    // Text" is then made once, in its own font (not first in the built-in
    // one).
    for (osgText::Text* t : {text.get(), shadowText_.get()}) {
        t->setFont(dejaVuFont());
        t->setAxisAlignment(osgText::Text::SCREEN);
        t->setDataVariance(osg::Object::DYNAMIC);
        t->setAlignment(osgText::Text::LEFT_BASE_LINE);
        t->setLineSpacing(0.25f);
        // The text library draws every text twice by default, the second
        // time only into the depth buffer. The block is drawn without depth
        // test, so that pass writes nothing, yet costs as much as the text
        // itself.
        t->setEnableDepthWrites(false);
    }
    setupBlock();
    setTextSize(18);
    text->setText("Default Text");
    // Unlike a picture, a new text region is visible at once.
    setColor(1.0f, 1.0f, 1.0f, 1.0f);
    layoutBlock();
}

SmilRegionText::~SmilRegionText() {}

void SmilRegionText::setupBlock()
{
    // The camera that renders the block into its texture. Colours in the
    // texture are premultiplied: the letters, the shadow and the backing are
    // laid over each other as they would be over a transparent layer, the
    // texture's alpha being their joint coverage.
    blockCamera_ = new osg::Camera;
    blockCamera_->setRenderOrder(osg::Camera::PRE_RENDER, 0);
    blockCamera_->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    blockCamera_->setRenderTargetImplementation(osg::Camera::FRAME_BUFFER_OBJECT);
    blockCamera_->setImplicitBufferAttachmentMask(0, 0); // colour only, no depth buffer
    blockCamera_->setClearColor(osg::Vec4(0.0f, 0.0f, 0.0f, 0.0f));
    blockCamera_->setClearMask(GL_COLOR_BUFFER_BIT);
    blockCamera_->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    blockCamera_->setCullingMode(blockCamera_->getCullingMode() & ~osg::CullSettings::SMALL_FEATURE_CULLING);
    blockCamera_->setViewMatrix(osg::Matrix::identity());
    blockCamera_->setAllowEventFocus(false);
    osg::StateSet* state = blockCamera_->getOrCreateStateSet();
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    state->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
    // The whole block, also when the frame that renders it redraws only a
    // part of the screen (a scissor on the overlay, see control/player.cpp).
    state->setMode(GL_SCISSOR_TEST,
                   osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE | osg::StateAttribute::PROTECTED);
    state->setAttributeAndModes(
        new osg::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA),
        osg::StateAttribute::ON | osg::StateAttribute::OVERRIDE);
    blockCamera_->addChild(backingGeode_.get());
    blockCamera_->addChild(shadowGeode_.get());
    blockCamera_->addChild(textGeode.get());

    renderGate_ = new osg::Group;
    renderGate_->setCullCallback(new RenderWhenChanged);
    renderGate_->addChild(blockCamera_.get());

    // The quad that shows the block, blended once: premultiplied colour
    // times the opacity.
    blockQuad_ = quad(osg::Vec4(1.0f, 1.0f, 1.0f, 1.0f), true);
    osg::Vec2Array* texCoords = new osg::Vec2Array;
    texCoords->push_back(osg::Vec2(0.0f, 0.0f));
    texCoords->push_back(osg::Vec2(1.0f, 0.0f));
    texCoords->push_back(osg::Vec2(1.0f, 1.0f));
    texCoords->push_back(osg::Vec2(0.0f, 1.0f));
    blockQuad_->setTexCoordArray(0, texCoords, osg::Array::BIND_PER_VERTEX);
    blockGeode_ = new osg::Geode;
    blockGeode_->addDrawable(blockQuad_.get());
    osg::StateSet* quadState = blockGeode_->getOrCreateStateSet();
    quadState->setAttributeAndModes(new osg::BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA), osg::StateAttribute::ON);
    quadState->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    quadState->setRenderingHint(osg::StateSet::TRANSPARENT_BIN);
    quadState->setDataVariance(osg::Object::DYNAMIC);

    rot_->addChild(blockGeode_.get());
    rot_->addChild(renderGate_.get());
}

int SmilRegionText::padding() const
{
    if (!backing_)
        return 0;
    if (backingPadding_ >= 0)
        return backingPadding_;
    return roundPixels(text->getCharacterHeight() / 4.0);
}

int SmilRegionText::baselineOffset() const
{
    return padding() + roundPixels(verticalMetrics(text->getFont()).ascender * text->getCharacterHeight());
}

int SmilRegionText::lineStep() const
{
    return std::max(1, roundPixels(kLineStep * text->getCharacterHeight()));
}

bool SmilRegionText::blockPending() const
{
    const RenderWhenChanged* gate = dynamic_cast<const RenderWhenChanged*>(renderGate_->getCullCallback());
    return gate && gate->pending;
}

void SmilRegionText::layoutBlock()
{
    // Block coordinates: pixels from the region's top-left corner, x to the
    // right, y up (so the lines lie at negative y), the frame of the text
    // objects and the block's camera.
    const int width = toInt(regionSizePixels.x());
    const int height = toInt(regionSizePixels.y());
    const int pad = padding();
    const float size = text->getCharacterHeight();
    const int step = lineStep();
    const float spacing = static_cast<float>(step) / size - 1.0f;
    const float wrap = static_cast<float>(std::max(0, width - 2 * pad));
    const osg::Vec3 origin(static_cast<float>(pad), static_cast<float>(-baselineOffset()), 0.0f);

    // Only a change lays the glyphs out again.
    auto place = [&](osgText::Text* t, const osg::Vec3& at) {
        if (t->getLineSpacing() != spacing)
            t->setLineSpacing(spacing);
        if (t->getMaximumWidth() != wrap)
            t->setMaximumWidth(wrap);
        if (t->getPosition() != at)
            t->setPosition(at);
    };
    place(text.get(), origin);

    // The block's extent: the region's rectangle, the lines' ink, the
    // backing and the shadow, in whole pixels.
    double x0 = 0.0, x1 = width, yTop = 0.0, yBottom = -height;
    auto cover = [&](const osg::BoundingBox& box, float dx, float dy) {
        if (!box.valid())
            return;
        x0 = std::min<double>(x0, box.xMin() + dx - 1.0);
        x1 = std::max<double>(x1, box.xMax() + dx + 1.0);
        yTop = std::max<double>(yTop, box.yMax() + dy + 1.0);
        yBottom = std::min<double>(yBottom, box.yMin() + dy - 1.0);
    };
    const osg::BoundingBox ink = text->getBoundingBox();
    cover(ink, 0.0f, 0.0f);

    if (shadow_) {
        if (shadowText_->getFont() != text->getFont())
            shadowText_->setFont(text->getFont());
        if (shadowText_->getCharacterHeight() != size)
            shadowText_->setCharacterSize(size, 1.0f);
        if (shadowText_->getFontWidth() != text->getFontWidth() ||
            shadowText_->getFontHeight() != text->getFontHeight())
            shadowText_->setFontResolution(text->getFontWidth(), text->getFontHeight());
        place(shadowText_.get(),
              origin + osg::Vec3(static_cast<float>(shadowDx_), static_cast<float>(-shadowDy_), 0.0f));
        if (!(shadowText_->getText() == text->getText()))
            shadowText_->setText(text->getText());
        shadowText_->setColor(osg::Vec4(shadowColour_.r(), shadowColour_.g(), shadowColour_.b(), shadowColour_.a()));
        cover(shadowText_->getBoundingBox(), 0.0f, 0.0f);
    }
    shadowGeode_->setNodeMask(shadow_ ? ~0u : 0u);

    if (backing_) {
        // Around the lines: from the left edge to the longest line's end,
        // from the first line's top to the last line's bottom (the font's
        // descent below its baseline), and the padding on every side.
        const VerticalMetrics metrics = verticalMetrics(text->getFont());
        const unsigned int lines = std::max(1u, text->getLineCount());
        const double right = ink.valid() ? std::ceil(ink.xMax()) : static_cast<double>(pad);
        const double bottom = baselineOffset() + double(lines - 1) * step + roundPixels(metrics.descender * size) + pad;
        const float bx1 = static_cast<float>(std::max(right, double(pad)) + pad);
        const float by1 = static_cast<float>(-bottom);
        setCorners(backingQuad_.get(), 0.0f, 0.0f, bx1, by1);
        setQuadColour(backingQuad_.get(), backingColour_);
        x1 = std::max<double>(x1, bx1);
        yBottom = std::min<double>(yBottom, by1);
    }
    backingGeode_->setNodeMask(backing_ ? ~0u : 0u);

    int bx0 = toInt(std::floor(x0)), bx1 = toInt(std::ceil(x1));
    int by0 = toInt(std::floor(-yTop)), by1 = toInt(std::ceil(-yBottom));
    // Within what one texture holds: a larger block is cut at its right and bottom.
    bx0 = std::max(bx0, -kMaxBlockSize / 2);
    by0 = std::max(by0, -kMaxBlockSize / 2);
    bx1 = std::max(bx0 + 1, std::min(bx1, bx0 + kMaxBlockSize));
    by1 = std::max(by0 + 1, std::min(by1, by0 + kMaxBlockSize));
    const std::array<int, 4> rect{{bx0, by0, bx1, by1}};
    const int tw = bx1 - bx0, th = by1 - by0;

    if (!blockTexture_ || rect[2] - rect[0] != blockRect_[2] - blockRect_[0] ||
        rect[3] - rect[1] != blockRect_[3] - blockRect_[1]) {
        // A texture of the new size, in place of the old one.
        blockTexture_ = new osg::Texture2D;
        blockTexture_->setTextureSize(tw, th);
        blockTexture_->setInternalFormat(GL_RGBA);
        blockTexture_->setFilter(osg::Texture::MIN_FILTER, osg::Texture::LINEAR);
        blockTexture_->setFilter(osg::Texture::MAG_FILTER, osg::Texture::LINEAR);
        blockTexture_->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
        blockTexture_->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
        blockTexture_->setResizeNonPowerOfTwoHint(false);
        blockCamera_->detach(osg::Camera::COLOR_BUFFER);
        blockCamera_->attach(osg::Camera::COLOR_BUFFER, blockTexture_.get());
        blockCamera_->dirtyAttachmentMap();
        blockCamera_->setViewport(0, 0, tw, th);
        blockGeode_->getStateSet()->setTextureAttributeAndModes(0, blockTexture_.get(), osg::StateAttribute::ON);
    }
    blockRect_ = rect;
    blockCamera_->setProjectionMatrix(osg::Matrix::ortho2D(bx0, bx1, -by1, -by0));

    // The quad in the region's frame: centred on the region, y up.
    const float left = static_cast<float>(-regionSizePixels.x() / 2.0);
    const float top = static_cast<float>(regionSizePixels.y() / 2.0);
    setCorners(blockQuad_.get(), left + bx0, top - by0, left + bx1, top - by1);

    if (RenderWhenChanged* gate = dynamic_cast<RenderWhenChanged*>(renderGate_->getCullCallback()))
        gate->pending = true;
    changed_ = true;
}

void SmilRegionText::setRegionSize(float, float)
{
    layoutBlock();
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
    layoutBlock();
}

void SmilRegionText::setText(float t)
{
    setText(convertToString(t));
}

void SmilRegionText::setAlpha(float alpha)
{
    alpha_ = alpha;
    // Premultiplied: the opacity scales the colour as well as the alpha.
    const float a = clamp01(alpha);
    setQuadColour(blockQuad_.get(), osg::Vec4(a, a, a, a));
}

void SmilRegionText::setTextSize(unsigned int size)
{
    // Only a change lays the glyphs out again.
    if (size != 0 &&
        (text->getCharacterHeight() != static_cast<float>(size) || text->getCharacterAspectRatio() != 1.0f))
        text->setCharacterSize(static_cast<float>(size), 1.0f);
    // Glyphs are rendered at the character height on screen (the overlay maps
    // one unit to one pixel), texel on pixel, up to kMaxGlyphResolution.
    const unsigned int height = static_cast<unsigned int>(std::max(1L, std::lround(text->getCharacterHeight())));
    const unsigned int resolution = std::min(height, kMaxGlyphResolution);
    if (text->getFontWidth() != resolution || text->getFontHeight() != resolution)
        text->setFontResolution(resolution, resolution);
    if (blockCamera_)
        layoutBlock();
}

void SmilRegionText::setFont(std::string font)
{
    text->setFont(font);
    layoutBlock();
}

void SmilRegionText::setColor(float r, float g, float b, float a)
{
    regionColor.set(r, g, b);
    const osg::Vec4 colour(r, g, b, 1.0f);
    if (text->getColor() != colour) {
        text->setColor(colour);
        layoutBlock();
    }
    setAlpha(a);
}

void SmilRegionText::setBacking(const osg::Vec4& colour, int padding)
{
    backing_ = true;
    backingColour_ = colour;
    backingPadding_ = padding;
    layoutBlock();
}

void SmilRegionText::clearBacking()
{
    backing_ = false;
    layoutBlock();
}

void SmilRegionText::setShadow(const osg::Vec4& colour, int dx, int dy)
{
    shadow_ = true;
    shadowColour_ = colour;
    shadowDx_ = dx;
    shadowDy_ = dy;
    layoutBlock();
}

void SmilRegionText::clearShadow()
{
    shadow_ = false;
    layoutBlock();
}

void SmilRegionText::setStyle(const TiXmlElement* e)
{
    if (!e)
        return;
    auto warn = [&](const char* name, const char* value, const char* why) {
        printLine("WARNING region ", id_, ": ", name, " \"", value, "\" ", why);
    };
    // A colour attribute: true when given and readable.
    auto colourOf = [&](const char* name, osg::Vec4& colour) {
        const char* value = e->Attribute(name);
        if (!value)
            return false;
        if (parseColour(value, colour))
            return true;
        warn(name, value, "is not a colour (#rgb, #rrggbb, rgb(r,g,b) or a name such as white): ignored");
        return false;
    };
    auto opacityOf = [&](const char* name, float& opacity) {
        const char* value = e->Attribute(name);
        if (!value)
            return;
        double v = 0.0;
        if (plainNumber(value, v) && v >= 0.0 && v <= 1.0)
            opacity = static_cast<float>(v);
        else
            warn(name, value, "is not an opacity from 0 to 1: 1 is used");
    };
    // Whole pixels, "N" or "X,Y"; 0 .. 1000.
    auto pixelsOf = [&](const char* name, int& x, int& y, bool pair) {
        const char* value = e->Attribute(name);
        if (!value)
            return;
        std::vector<std::string> parts = split2(value, ',');
        bool ok = !parts.empty() && parts.size() <= (pair ? 2u : 1u);
        int v[2] = {0, 0};
        for (size_t i = 0; ok && i < parts.size(); ++i) {
            double f = 0.0;
            ok = plainNumber(parts[i], f) && std::fabs(f) <= 1000.0 && (pair || f >= 0.0);
            v[i] = ok ? roundPixels(f) : 0;
        }
        if (!ok) {
            warn(name, value,
                 pair ? "is not a pixel offset (\"N\" or \"X,Y\", -1000 to 1000): the default is used"
                      : "is not a number of pixels from 0 to 1000: the default is used");
            return;
        }
        x = v[0];
        y = parts.size() == 2 ? v[1] : v[0];
    };

    osg::Vec4 colour;
    if (colourOf("textColor", colour))
        setColor(colour.r(), colour.g(), colour.b(), alpha_);

    osg::Vec4 backing;
    const bool hasBackingColour = colourOf("textBackgroundColor", backing);
    float backingOpacity = 1.0f;
    opacityOf("textBackgroundOpacity", backingOpacity);
    int pad = -1, unused = 0;
    pixelsOf("textBackgroundPadding", pad, unused, false);
    if (hasBackingColour) {
        backing.a() = backingOpacity;
        setBacking(backing, pad);
    } else if (e->Attribute("textBackgroundOpacity") || e->Attribute("textBackgroundPadding")) {
        printLine("WARNING region ", id_, ": textBackgroundOpacity and textBackgroundPadding need textBackgroundColor");
    }

    osg::Vec4 shadow;
    const bool hasShadowColour = colourOf("textShadowColor", shadow);
    float shadowOpacity = 1.0f;
    opacityOf("textShadowOpacity", shadowOpacity);
    const int offset = std::max(1, roundPixels(text->getCharacterHeight() / 16.0));
    int dx = offset, dy = offset;
    pixelsOf("textShadowOffset", dx, dy, true);
    if (hasShadowColour) {
        shadow.a() = shadowOpacity;
        setShadow(shadow, dx, dy);
    } else if (e->Attribute("textShadowOpacity") || e->Attribute("textShadowOffset")) {
        printLine("WARNING region ", id_, ": textShadowOffset and textShadowOpacity need textShadowColor");
    }
}
