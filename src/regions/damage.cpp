/*
 * Turns region changes into the window rectangle that a frame redraws. regionChanged projects a
 * region's old and new bounds through windowRect and adds both to the accumulator, which holds a
 * single growing union. take clips that union to the window, picks part or whole, and resets the
 * accumulator. The view must be set before changes are reported: at the initial size of 0 by 0,
 * windowRect returns empty rectangles and the change leaves no damage.
 */
#include "regions/damage.h"

#include <algorithm>
#include <cmath>
#include <limits>

PixelRect unite(const PixelRect& a, const PixelRect& b)
{
    // An empty rectangle must stay out of the min and max below, or its position (0,0 by default)
    // would stretch the union.
    if (a.empty())
        return b.empty() ? PixelRect{} : b;
    if (b.empty())
        return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect intersect(const PixelRect& a, const PixelRect& b)
{
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    // Rectangles that merely touch count as disjoint: spans 0..10 and 10..20 give x0 = x1 = 10.
    if (x1 <= x0 || y1 <= y0)
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect windowRect(const osg::BoundingBox& box, const osg::Matrixd& projection, int width, int height, int margin)
{
    if (!box.valid() || width <= 0 || height <= 0)
        return {};
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
    double x1 = -x0, y1 = -x0;
    for (unsigned int i = 0; i < 8; ++i) {
        // Row vectors, as the scene graph multiplies them.
        const osg::Vec4d clip = osg::Vec4d(box.corner(i), 1.0) * projection;
        // Negated so that a NaN w also lands here.
        if (!(clip.w() > 0.0) || !std::isfinite(clip.x()) || !std::isfinite(clip.y()))
            return {0, 0, width, height}; // behind the eye or absurd: all of it
        const double wx = (clip.x() / clip.w() + 1.0) * 0.5 * width;
        const double wy = (clip.y() / clip.w() + 1.0) * 0.5 * height;
        x0 = std::min(x0, wx);
        x1 = std::max(x1, wx);
        y0 = std::min(y0, wy);
        y1 = std::max(y1, wy);
    }
    // Whole pixels that the box touches (an edge on a pixel boundary, up to
    // the projection's rounding, touches only the pixels inside), then the
    // margin; clipping first keeps the numbers within int.
    const double limit = 1.0e6, rounding = 1.0e-3;
    // With margin 2, a span of 10..20 becomes 8..22, 14 pixels wide.
    x0 = std::max(-limit, std::min(limit, std::floor(x0 + rounding) - margin));
    y0 = std::max(-limit, std::min(limit, std::floor(y0 + rounding) - margin));
    x1 = std::max(-limit, std::min(limit, std::ceil(x1 - rounding) + margin));
    y1 = std::max(-limit, std::min(limit, std::ceil(y1 - rounding) + margin));
    const PixelRect covered{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                            static_cast<int>(y1 - y0)};
    return intersect(covered, {0, 0, width, height});
}

FrameDamage DamageAccumulator::take(int width, int height, bool partialPossible)
{
    const PixelRect window{0, 0, width, height};
    FrameDamage result;
    result.rect = window;
    const PixelRect onWindow = intersect(rect_, window);
    // In a 1000 x 500 window, 700 x 500 (0.7) goes whole and 400 x 500 (0.4) stays partial.
    const bool whole = !partialPossible || whole_ || onWindow.area() >= kWholeShare * window.area();
    whole_ = false;
    rect_ = {};
    if (whole)
        return result;
    result.whole = false;
    result.rect = onWindow;
    return result;
}

void RegionDamage::regionChanged(const BaseRegion&, const osg::BoundingBox& before, const osg::BoundingBox& now)
{
    ++reports_;
    // An invalid box yields an empty rectangle, which adds nothing.
    accumulator_.add(windowRect(before, projection_, width_, height_, DamageAccumulator::kMargin));
    accumulator_.add(windowRect(now, projection_, width_, height_, DamageAccumulator::kMargin));
}
