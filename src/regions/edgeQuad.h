// EdgeQuad: a rectangle whose edges are antialiased by geometry, without
// multisampling the screen.
//
// The quad's own arrays (4 corners, texture coordinates, colour, one
// GL_QUADS primitive) describe the rectangle as the regions and their tests
// see it. What is drawn is derived from them at every draw: the rectangle
// with two thin bands along each edge, one half a screen pixel outside the
// edge and one half a pixel inside. The vertex colour's alpha ramps
// linearly across the bands, 0 on the outer loop, 1/2 on the edge and 1 on
// the inner loop: a pixel whose centre lies d pixels inside the edge gets
// coverage 1/2 + d (clamped), which is what a box filter gives an
// axis-aligned edge. The bands' width is measured in window pixels from the
// modelview, projection and viewport in force at the draw, so it stays one
// pixel at any scale, rotation or zoom. An unrotated edge on a pixel boundary
// has every pixel centre on a loop where alpha is exactly 0 or 1: nothing
// bleeds and nothing inside is dimmed.
//
// The coverage travels in the vertex colour, which both the fixed-function
// path and any shader that multiplies by gl_Color (the black-and-white one,
// the video one) apply; no fragment shader has to know of it. The colour
// multiplied by the coverage is the one the plain quad would have had: its
// own colour array when that is bound (BIND_OVERALL or per vertex),
// otherwise the diffuse colour of the material in force (which the unlit
// overlay uses as the current colour), otherwise white. When the blend
// function in force takes the source colour as it is (GL_ONE: premultiplied
// colour), the coverage scales all four components; otherwise only alpha.
//
// Ownership: the derived geometry is the quad's own. Threads: drawn on the
// graphics thread (the player's main thread); the derived arrays are touched
// only by the draw, the quad's arrays only by the frame-loop thread.
#pragma once

#include <array>

#include <osg/Geometry>
#include <osg/Matrixd>
#include <osg/Vec2>
#include <osg/Vec3>
#include <osg/Vec4>

// The derived geometry of one quad, computed without a display.
struct EdgeRing {
    // Loops of 4 corners each, in the quad's corner order: 0..3 outer (half
    // a pixel outside the edges), 4..7 the edges themselves, 8..11 inner.
    std::array<osg::Vec3, 12> vertices;
    std::array<osg::Vec2, 12> texCoords;
    std::array<osg::Vec4, 12> colours;
};

// `corners`: the rectangle, counter-clockwise from the bottom left, in the
// quad's own coordinates; `texCoords` and `colours` per corner; `toWindow`:
// quad coordinates to window pixels (modelview x projection x viewport, row
// vectors as the scene graph multiplies them); `premultiplied`: see above.
// The outer loop keeps the edge's texture coordinates (what lies outside the
// picture is its edge, faded out), the inner loop has those of its position.
// A quad without area, or one seen edge-on, gets bands of width 0.
EdgeRing edgeRing(const std::array<osg::Vec3, 4>& corners, const std::array<osg::Vec2, 4>& texCoords,
                  const std::array<osg::Vec4, 4>& colours, const osg::Matrixd& toWindow, bool premultiplied);

class EdgeQuad : public osg::Geometry {
public:
    EdgeQuad();

    // The geometry last drawn (for tests and the bench): 12 vertices, 18
    // triangles. Null before the first draw.
    const osg::Geometry* drawn() const { return drawn_.get(); }

    void drawImplementation(osg::RenderInfo& renderInfo) const override;
    void compileGLObjects(osg::RenderInfo& renderInfo) const override;
    void resizeGLObjectBuffers(unsigned int maxSize) override;
    void releaseGLObjects(osg::State* state = nullptr) const override;

protected:
    ~EdgeQuad() override;

private:
    // Brings the derived geometry up to date for the state in force.
    void prepare(osg::RenderInfo& renderInfo) const;

    mutable osg::ref_ptr<osg::Geometry> drawn_;
};
