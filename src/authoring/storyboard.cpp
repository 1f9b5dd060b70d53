/*
 * Turns a show's item switches into a contact sheet. Switches are first grouped into frames by
 * moment; each frame is then drawn from the show and shrunk to a thumbnail, and a small text scene
 * draws the captions with the same renderer. Last, thumbnails and captions are pasted into a grid.
 * The renderer is shared state: its scene and size change between the two drawing passes, so all
 * thumbnails are taken before the first caption. Images store their bottom row first while the
 * layout counts from the top, so fill and paste flip rows.
 */
#include "authoring/storyboard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <osg/Camera>
#include <osg/Geode>
#include <osgDB/FileNameUtils>
#include <osgText/Font>
#include <osgText/Text>
#include <osgViewer/Viewer>

#include "authoring/offscreenRender.h"

namespace {

// The sheet: a dark grey ground, a lighter line round every frame.
const unsigned char kGround[3] = {40, 40, 40};
const unsigned char kFrameLine[3] = {96, 96, 96};
const int kGap = 16;
// Captions: this many pixels a line, in characters of this size.
const int kLineHeight = 20;
const float kCharacterSize = 15.0f;
const int kCaptionPadding = 6;
// The time, kCaptionItems items and one last line, which holds either "… N more" or one further
// item: 1 + 3 + 1 = 5.
const size_t kCaptionLines = 1 + kCaptionItems + 1;
// Characters of a caption line that fit a frame of kThumbnailWidth pixels.
const size_t kLineCharacters = 52;

// The first `count` characters of UTF-8 text `text` (whole sequences).
std::string firstCharacters(const std::string& text, size_t count, bool& cut)
{
    size_t characters = 0, i = 0;
    for (; i < text.size(); ++i) {
        // Bytes with the top bits 10 continue a UTF-8 sequence and are not counted, so the three
        // bytes of "…" make one character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // inside a sequence
        // Tested only where a new character begins, so the last character taken keeps all its
        // bytes. A text of exactly `count` characters runs to its end and does not count as cut.
        if (characters == count)
            break;
        ++characters;
    }
    cut = i < text.size();
    return text.substr(0, i);
}

// A line of at most `count` characters, with "…" where it was cut.
std::string fitLine(const std::string& line, size_t count)
{
    bool cut = false;
    std::string head = firstCharacters(line, count, cut);
    if (!cut)
        return line;
    // One character is given up for the ellipsis, so the result keeps to `count`: with 8,
    // "abcdefghij" becomes "abcdefg…".
    head = firstCharacters(line, count > 1 ? count - 1 : 0, cut);
    return head + "\xE2\x80\xA6";
}

// A text item on one line: its white space as single blanks.
std::string oneLine(const std::string& text)
{
    std::string out;
    bool blank = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (space) {
            // A blank is only remembered here and written before the next visible character.
            // Leading white space is dropped because `out` is still empty, trailing white space
            // because nothing follows it.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The rectangle is clipped to the image, so one that reaches over an edge is drawn in part. Pixels
// are taken as three bytes, RGB.
void fill(osg::Image& image, int x0, int y0, int w, int h, const unsigned char colour[3])
{
    // x0, y0: the top-left corner, rows counted from the top.
    for (int y = std::max(0, y0); y < std::min(image.t(), y0 + h); ++y) {
        unsigned char* row = image.data(0, image.t() - 1 - y);
        for (int x = std::max(0, x0); x < std::min(image.s(), x0 + w); ++x)
            std::copy(colour, colour + 3, row + 3 * x);
    }
}

// Copies `part` (RGB, bottom row first) onto `sheet` with its top-left
// corner at x0, y0 (rows counted from the top).
void paste(osg::Image& sheet, const osg::Image& part, int x0, int y0)
{
    for (int j = 0; j < part.t(); ++j) {
        // Row 0 of `part` is its bottom row and lands lowest, at y0 + part.t() - 1. Rows and
        // columns that fall outside the sheet are left out.
        const int y = y0 + (part.t() - 1 - j);
        if (y < 0 || y >= sheet.t())
            continue;
        const unsigned char* from = part.data(0, j);
        unsigned char* to = sheet.data(0, sheet.t() - 1 - y);
        for (int x = 0; x < part.s(); ++x)
            if (x0 + x >= 0 && x0 + x < sheet.s())
                std::copy(from + 3 * x, from + 3 * x + 3, to + 3 * (x0 + x));
    }
}

// The scene that draws one caption: its lines from the top-left corner of a
// `width` x `height` picture on the sheet's ground.
class CaptionScene {
public:
    CaptionScene(int width, int height) : root_(new osg::Group)
    {
        osg::ref_ptr<osg::Camera> camera = new osg::Camera;
        // With an absolute frame the viewer's own view and projection do not apply. One unit is
        // one pixel as long as the renderer has the size given to the constructor.
        camera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
        camera->setProjectionMatrixAsOrtho2D(0.0, width, 0.0, height);
        camera->setViewMatrix(osg::Matrix::identity());
        camera->setClearColor(osg::Vec4(kGround[0] / 255.0f, kGround[1] / 255.0f, kGround[2] / 255.0f, 1.0f));
        camera->setClearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        camera->setRenderOrder(osg::Camera::POST_RENDER);
        camera->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
        camera->getOrCreateStateSet()->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF);
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        osg::ref_ptr<osgText::Font> font = osgText::readRefFontFile("DejaVuSans.ttf");
        for (size_t i = 0; i < kCaptionLines; ++i) {
            osg::ref_ptr<osgText::Text> line = new osgText::Text;
            // Without the font file the lines keep osgText's default font.
            if (font)
                line->setFont(font.get());
            line->setCharacterSize(kCharacterSize, 1.0f);
            line->setFontResolution(32, 32);
            line->setAlignment(osgText::Text::LEFT_TOP);
            // y grows upwards here, so each line is placed down from the top edge: at height 112
            // the first line's top is at 106, the second's at 86.
            line->setPosition(osg::Vec3(4.0f, static_cast<float>(height - kCaptionPadding - int(i) * kLineHeight), 0.0f));
            line->setColor(i == 0 ? osg::Vec4(1.0f, 1.0f, 1.0f, 1.0f) : osg::Vec4(0.8f, 0.8f, 0.8f, 1.0f));
            // The text changes between frames; DYNAMIC tells the viewer not to run on to the next
            // update while this drawable is still being drawn.
            line->setDataVariance(osg::Object::DYNAMIC);
            line->setEnableDepthWrites(false);
            geode->addDrawable(line.get());
            lines_.push_back(line);
        }
        camera->addChild(geode.get());
        root_->addChild(camera.get());
    }
    void setLines(const std::vector<std::string>& lines)
    {
        // Lines without text are emptied, otherwise a short caption would still show the lines of
        // the longer one before it.
        for (size_t i = 0; i < lines_.size(); ++i)
            lines_[i]->setText(i < lines.size() ? lines[i] : std::string(), osgText::String::ENCODING_UTF8);
    }
    osg::Group* root() { return root_.get(); }

private:
    osg::ref_ptr<osg::Group> root_;
    std::vector<osg::ref_ptr<osgText::Text>> lines_;
};

} // namespace

std::vector<StoryboardFrame> storyboardFrames(const std::vector<StillShow::Switch>& switches)
{
    std::vector<StoryboardFrame> frames;
    for (const StillShow::Switch& s : switches) {
        // Relies on the switches being ordered by `settled`. The distance is measured from the
        // frame's first switch, so a chain of close switches cannot stretch a frame: 1.000 and
        // 1.008 share one, 1.015 starts the next.
        if (frames.empty() || s.settled - frames.back().time > kSameMoment) {
            // Reached only when a switch needs a new frame, so switches that share the last
            // frame's moment still join it.
            if (frames.size() == kMaxFrames)
                break;
            frames.emplace_back();
            frames.back().time = s.settled;
        }
        frames.back().items.push_back(s);
    }
    return frames;
}

std::string showTimeText(double seconds)
{
    char text[48];
    // Rounded before the form is chosen, so that 59.96 becomes "1:00.0" and not "60.0 s". Negative
    // times count as 0.
    const double tenths = std::round(std::max(0.0, seconds) * 10.0) / 10.0;
    if (tenths < 60.0) {
        std::snprintf(text, sizeof text, "%.1f s", tenths);
    } else {
        const long minutes = static_cast<long>(tenths / 60.0);
        std::snprintf(text, sizeof text, "%ld:%04.1f", minutes, tenths - 60.0 * static_cast<double>(minutes));
    }
    return text;
}

std::vector<std::string> frameCaption(const StoryboardFrame& frame)
{
    std::vector<std::string> lines{showTimeText(frame.time)};
    for (size_t i = 0; i < frame.items.size(); ++i) {
        // The "more" line is used only when it stands for at least two items. Four items are all
        // listed, since the fourth takes no more room than the line would; five give three items
        // and "… 2 more".
        if (i == kCaptionItems && frame.items.size() > kCaptionItems + 1) {
            lines.push_back("\xE2\x80\xA6 " + std::to_string(frame.items.size() - kCaptionItems) + " more");
            break;
        }
        const StillShow::Switch& s = frame.items[i];
        const std::string what = s.isText ? "\xE2\x80\x9C" + oneLine(s.item) + "\xE2\x80\x9D"
                                          : osgDB::getSimpleFileName(s.item);
        lines.push_back(s.region + ": " + what);
    }
    return lines;
}

osg::ref_ptr<osg::Image> shrinkImage(const osg::Image& image, int width, int height)
{
    osg::ref_ptr<osg::Image> out = new osg::Image;
    out->allocateImage(width, height, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    const int sourceWidth = image.s(), sourceHeight = image.t();
    // The source is stepped by its own row size, which may include padding; the target is
    // allocated with packing 1, so its rows are exactly width * 3 bytes.
    const size_t sourceRow = image.getRowStepInBytes();
    const unsigned char* source = image.data();
    unsigned char* target = out->data();
    // The source columns each target column covers.
    std::vector<int> firstColumn(static_cast<size_t>(width) + 1);
    // Neighbouring columns share a boundary, so when shrinking no source column is skipped or
    // counted twice: 10 columns onto 4 give the boundaries 0, 2, 5, 7, 10. The extra last entry
    // ends the last column.
    for (int x = 0; x <= width; ++x)
        firstColumn[static_cast<size_t>(x)] = static_cast<int>(static_cast<long long>(x) * sourceWidth / width);
    std::vector<unsigned long> sums(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        const int y0 = static_cast<int>(static_cast<long long>(y) * sourceHeight / height);
        // At least one row is read even when the target is taller than the source; the columns are
        // treated likewise. Without this the divisor below could be 0.
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * sourceHeight / height));
        std::fill(sums.begin(), sums.end(), 0ul);
        for (int j = y0; j < y1; ++j) {
            const unsigned char* row = source + static_cast<size_t>(j) * sourceRow;
            for (int x = 0; x < width; ++x) {
                const int x0 = firstColumn[static_cast<size_t>(x)];
                const int x1 = std::max(x0 + 1, firstColumn[static_cast<size_t>(x) + 1]);
                unsigned long* sum = &sums[static_cast<size_t>(x) * 3];
                for (int i = x0; i < x1; ++i) {
                    sum[0] += row[3 * i];
                    sum[1] += row[3 * i + 1];
                    sum[2] += row[3 * i + 2];
                }
            }
        }
        unsigned char* to = target + static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
        for (int x = 0; x < width; ++x) {
            const int x0 = firstColumn[static_cast<size_t>(x)];
            // Must use the same limits as the summing loop, so that it equals the number of pixels
            // added.
            const unsigned long count =
                static_cast<unsigned long>(std::max(x0 + 1, firstColumn[static_cast<size_t>(x) + 1]) - x0) *
                static_cast<unsigned long>(y1 - y0);
            for (int c = 0; c < 3; ++c)
                to[3 * x + c] = static_cast<unsigned char>((sums[static_cast<size_t>(x) * 3 + c] + count / 2) / count);
        }
    }
    return out;
}

osg::ref_ptr<osg::Image> drawStoryboard(StillShow& show, OffscreenRenderer& renderer,
                                        const std::vector<StoryboardFrame>& frames, std::string& error)
{
    if (frames.empty()) {
        error = "the show has no item to draw";
        return nullptr;
    }
    const int frameWidth = renderer.width(), frameHeight = renderer.height();
    const int thumbWidth = std::min(frameWidth, kThumbnailWidth);
    // Keeps the proportions, so 1920 x 1080 becomes 480 x 270. Frames narrower than
    // kThumbnailWidth are not enlarged.
    const int thumbHeight =
        std::max(1, static_cast<int>(std::lround(static_cast<double>(frameHeight) * thumbWidth / frameWidth)));

    std::vector<osg::ref_ptr<osg::Image>> thumbnails;
    renderer.viewer().setSceneData(show.root());
    for (const StoryboardFrame& frame : frames) {
        // Has to come before drawFrame, because simulationTime follows the moment moved to last.
        if (!show.moveTo(frame.time)) {
            error = "the show ended before " + showTimeText(frame.time);
            return nullptr;
        }
        osg::ref_ptr<osg::Image> picture = renderer.drawFrame(show.simulationTime());
        thumbnails.push_back(shrinkImage(*picture, thumbWidth, thumbHeight));
    }

    // The captions, drawn one after the other at their own size.
    const int captionHeight = 2 * kCaptionPadding + static_cast<int>(kCaptionLines) * kLineHeight;
    // The limit shrinks with the thumbnail: 320 pixels give 52 * 320 / 480 = 34 characters, and it
    // never drops below 8.
    const size_t characters = std::max<size_t>(8, kLineCharacters * thumbWidth / kThumbnailWidth);
    std::vector<osg::ref_ptr<osg::Image>> captions;
    CaptionScene captionScene(thumbWidth, captionHeight);
    renderer.viewer().setSceneData(captionScene.root());
    if (!renderer.setSize(thumbWidth, captionHeight, error))
        return nullptr;
    for (const StoryboardFrame& frame : frames) {
        std::vector<std::string> lines = frameCaption(frame);
        for (std::string& line : lines)
            line = fitLine(line, characters);
        captionScene.setLines(lines);
        captions.push_back(renderer.drawFrame(show.simulationTime()));
    }
    // The show and the entry size are put back for the caller. A failure to resize is not
    // reported, as every picture the sheet needs has been taken by now.
    renderer.viewer().setSceneData(show.root());
    std::string ignored;
    renderer.setSize(frameWidth, frameHeight, ignored);

    const int count = static_cast<int>(frames.size());
    const int columns = std::min(kColumns, count);
    // Rounded up, so 9 frames in 4 columns take 3 rows. `columns` is at least 1 because an empty
    // list has returned above.
    const int rows = (count + columns - 1) / columns;
    const int cellWidth = thumbWidth + kGap, cellHeight = thumbHeight + captionHeight + kGap;
    osg::ref_ptr<osg::Image> sheet = new osg::Image;
    // Each cell carries the gap to its right and below; the extra kGap is the left and top margin.
    // Four 480-pixel thumbnails make 16 + 4 * 496 = 2000 pixels.
    sheet->allocateImage(kGap + columns * cellWidth, kGap + rows * cellHeight, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    fill(*sheet, 0, 0, sheet->s(), sheet->t(), kGround);
    for (int i = 0; i < count; ++i) {
        const int x = kGap + (i % columns) * cellWidth, y = kGap + (i / columns) * cellHeight;
        // A rectangle one pixel larger on each side, which the thumbnail then covers except for
        // its rim. The caption starts one pixel lower to leave the bottom line visible.
        fill(*sheet, x - 1, y - 1, thumbWidth + 2, thumbHeight + 2, kFrameLine);
        paste(*sheet, *thumbnails[static_cast<size_t>(i)], x, y);
        paste(*sheet, *captions[static_cast<size_t>(i)], x, y + thumbHeight + 1);
    }
    return sheet;
}
