// Damage: which part of the screen a frame must redraw.
//
// The frame keeps the last picture (the back buffer holds it whole, see
// control/partialPresent.h) and redraws only the window rectangle whose
// content changed since: the union of the screen bounds, before and after, of
// every region that changed in the pass. A change whose place is not known
// (a show started or cleared, the window exposed, the statistics overlay)
// makes the whole window the damage, and so does a union that covers most of
// the window, where one whole redraw costs about the same and is simpler.
//
// Coordinates: window pixels, origin at the bottom-left corner, y upwards
// (those of glViewport and glXCopySubBufferMESA). Region bounds come in the
// overlay camera's space (display pixels of the canvas, see smilParser.h) and
// are taken to the window through that camera's projection.
//
// Threads: the frame-loop thread; nothing is locked.
#pragma once

#include <osg/BoundingBox>
#include <osg/Matrixd>

#include "regions/baseRegion.h"

// A rectangle of whole window pixels; w or h of 0 or less is empty.
struct PixelRect {
    int x = 0, y = 0, w = 0, h = 0;

    bool empty() const { return w <= 0 || h <= 0; }
    long long area() const { return empty() ? 0 : static_cast<long long>(w) * h; }
    bool operator==(const PixelRect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    bool operator!=(const PixelRect& o) const { return !(*this == o); }
};

// The smallest rectangle holding both (an empty one adds nothing).
PixelRect unite(const PixelRect& a, const PixelRect& b);
// What both share; empty when they do not meet.
PixelRect intersect(const PixelRect& a, const PixelRect& b);

// The whole pixels of a `width` x `height` window that `box` covers when seen
// through `projection` (clip space of an orthographic camera; the box's
// corners are projected, so a rotation is covered by its bounding
// rectangle), widened by `margin` pixels on every side for antialiased edges
// and clipped to the window. Empty for an invalid box or one off the window.
PixelRect windowRect(const osg::BoundingBox& box, const osg::Matrixd& projection, int width, int height, int margin);

// What a frame redraws.
struct FrameDamage {
    bool whole = true; // the whole window (then `rect` is the whole window)
    PixelRect rect; // window pixels; empty: nothing changed on screen
};

// The damage of one pass, gathered as the regions report their changes.
class DamageAccumulator {
public:
    // At or above this share of the window, a frame is redrawn whole.
    static constexpr double kWholeShare = 0.6;
    // Pixels added on every side of a region's bounds: its edges' antialiasing
    // ramp lies about a pixel outside its quad.
    static constexpr int kMargin = 2;

    // A rectangle of window pixels changed.
    void add(const PixelRect& rect) { rect_ = unite(rect_, rect); }
    // Something changed whose place is not known: the whole window.
    void addWhole() { whole_ = true; }
    bool wholeAdded() const { return whole_; }
    const PixelRect& rect() const { return rect_; }

    // The frame's decision for a `width` x `height` window, and a fresh start
    // for the next pass. `partialPossible`: the window can show a part (the
    // presenter has a way to, and nothing else asks for the whole). Whole
    // when it cannot, when the whole was added, or when the union reaches
    // kWholeShare of the window; otherwise the union, clipped to the window
    // (empty when nothing of it is on the window).
    FrameDamage take(int width, int height, bool partialPossible);

private:
    bool whole_ = false;
    PixelRect rect_;
};

// The regions' reports taken to window pixels: each change damages where the
// region was drawn before and where it is drawn now.
class RegionDamage : public BaseRegion::DamageObserver {
public:
    // The overlay camera's projection and the window's size in pixels, as
    // the next frame draws with them.
    void setView(const osg::Matrixd& projection, int width, int height)
    {
        projection_ = projection;
        width_ = width;
        height_ = height;
    }
    void regionChanged(const BaseRegion& region, const osg::BoundingBox& before, const osg::BoundingBox& now) override;

    DamageAccumulator& accumulator() { return accumulator_; }
    // Changes reported so far.
    unsigned long reports() const { return reports_; }

private:
    DamageAccumulator accumulator_;
    osg::Matrixd projection_;
    int width_ = 0, height_ = 0;
    unsigned long reports_ = 0;
};
