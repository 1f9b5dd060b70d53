#include "regions/edgeQuad.h"

#include <algorithm>
#include <cmath>

#include <osg/BlendFunc>
#include <osg/Material>
#include <osg/RenderInfo>
#include <osg/State>
#include <osg/Viewport>

namespace {

// Half a window pixel on either side of the edge: the band is one pixel wide.
constexpr double kHalfBand = 0.5;

template <typename T> T bilinear(const std::array<T, 4>& at, double u, double v)
{
    const float fu = static_cast<float>(u), fv = static_cast<float>(v);
    return at[0] * ((1.0f - fu) * (1.0f - fv)) + at[1] * (fu * (1.0f - fv)) + at[2] * (fu * fv) +
        at[3] * ((1.0f - fu) * fv);
}

osg::Vec2d window(const osg::Vec3d& p, const osg::Matrixd& toWindow)
{
    const osg::Vec3d w = p * toWindow;
    return osg::Vec2d(w.x(), w.y());
}

double cross(const osg::Vec2d& a, const osg::Vec2d& b)
{
    return a.x() * b.y() - a.y() * b.x();
}

} // namespace

EdgeRing edgeRing(const std::array<osg::Vec3, 4>& corners, const std::array<osg::Vec2, 4>& texCoords,
                  const std::array<osg::Vec4, 4>& colours, const osg::Matrixd& toWindow, bool premultiplied)
{
    // The rectangle as c0 + u ex + v ey, u and v in 0..1.
    const osg::Vec3d c0 = corners[0], ex = osg::Vec3d(corners[1]) - c0, ey = osg::Vec3d(corners[3]) - c0;
    auto at = [&](double u, double v) { return c0 + ex * u + ey * v; };

    // Band widths in u (left, right) and v (bottom, top): the parameter
    // step that moves an edge's line half a window pixel along its normal,
    // measured at the edge's middle (exact for an orthographic view).
    auto width = [&](double u, double v, bool alongU) {
        const osg::Vec2d du = window(at(u + 0.5, v), toWindow) - window(at(u - 0.5, v), toWindow);
        const osg::Vec2d dv = window(at(u, v + 0.5), toWindow) - window(at(u, v - 0.5), toWindow);
        const double area = std::fabs(cross(du, dv));
        const double along = (alongU ? dv : du).length();
        if (!(area > 1e-12) || !std::isfinite(area) || !std::isfinite(along))
            return 0.0;
        // Bands of a quad narrower than a pixel meet in its middle.
        return std::min(0.5, kHalfBand * along / area);
    };
    const double left = width(0.0, 0.5, true), right = width(1.0, 0.5, true);
    const double bottom = width(0.5, 0.0, false), top = width(0.5, 1.0, false);

    const std::array<double, 4> cu{{0.0, 1.0, 1.0, 0.0}}, cv{{0.0, 0.0, 1.0, 1.0}};
    // Per corner, the direction outwards in u and v and the bands' widths there.
    const std::array<double, 4> su{{-left, right, right, -left}}, sv{{-bottom, -bottom, top, top}};

    EdgeRing ring;
    for (int k = 0; k < 4; ++k) {
        const osg::Vec4 c = colours[k];
        auto faded = [&](float coverage) {
            return premultiplied ? c * coverage : osg::Vec4(c.r(), c.g(), c.b(), c.a() * coverage);
        };
        // Outer loop: beyond the edge, transparent, the edge's texels.
        ring.vertices[k] = at(cu[k] + su[k], cv[k] + sv[k]);
        ring.texCoords[k] = texCoords[k];
        ring.colours[k] = faded(0.0f);
        // The edge itself: half covered.
        ring.vertices[4 + k] = corners[k];
        ring.texCoords[4 + k] = texCoords[k];
        ring.colours[4 + k] = faded(0.5f);
        // Inner loop: fully covered, the texels of its place.
        const double u = cu[k] - su[k], v = cv[k] - sv[k];
        ring.vertices[8 + k] = at(u, v);
        ring.texCoords[8 + k] = bilinear(texCoords, u, v);
        ring.colours[8 + k] = c;
    }
    return ring;
}

EdgeQuad::EdgeQuad()
{
    // Drawn anew from the state in force at every draw: no display list
    // may keep an old one.
    setUseDisplayList(false);
    setUseVertexBufferObjects(true);

    drawn_ = new osg::Geometry;
    drawn_->setUseDisplayList(false);
    drawn_->setUseVertexBufferObjects(true);
    drawn_->setDataVariance(osg::Object::DYNAMIC);
    drawn_->setVertexArray(new osg::Vec3Array(12));
    drawn_->setTexCoordArray(0, new osg::Vec2Array(12), osg::Array::BIND_PER_VERTEX);
    drawn_->setColorArray(new osg::Vec4Array(12), osg::Array::BIND_PER_VERTEX);
    osg::ref_ptr<osg::DrawElementsUShort> triangles = new osg::DrawElementsUShort(GL_TRIANGLES);
    for (unsigned short i : {8, 9, 10, 8, 10, 11})
        triangles->push_back(i);
    for (unsigned short k = 0; k < 4; ++k) {
        const unsigned short k1 = (k + 1) % 4;
        // Outer band (outer loop to edge), then inner band (edge to inner
        // loop), counter-clockwise like the quad.
        for (unsigned short i : {k, k1, static_cast<unsigned short>(4 + k1), k, static_cast<unsigned short>(4 + k1),
                                 static_cast<unsigned short>(4 + k)})
            triangles->push_back(i);
        for (unsigned short i : {static_cast<unsigned short>(4 + k), static_cast<unsigned short>(4 + k1),
                                 static_cast<unsigned short>(8 + k1), static_cast<unsigned short>(4 + k),
                                 static_cast<unsigned short>(8 + k1), static_cast<unsigned short>(8 + k)})
            triangles->push_back(i);
    }
    drawn_->addPrimitiveSet(triangles.get());
}

EdgeQuad::~EdgeQuad() {}

void EdgeQuad::prepare(osg::RenderInfo& renderInfo) const
{
    const osg::State& state = *renderInfo.getState();
    const osg::Vec3Array* vertices = dynamic_cast<const osg::Vec3Array*>(getVertexArray());
    if (!vertices || vertices->size() < 4)
        return;
    std::array<osg::Vec3, 4> corners;
    std::copy(vertices->begin(), vertices->begin() + 4, corners.begin());

    std::array<osg::Vec2, 4> tex{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    if (const osg::Vec2Array* t = dynamic_cast<const osg::Vec2Array*>(getTexCoordArray(0)); t && t->size() >= 4)
        std::copy(t->begin(), t->begin() + 4, tex.begin());

    // The colour the plain quad would have had.
    std::array<osg::Vec4, 4> colours;
    const osg::Vec4Array* own = dynamic_cast<const osg::Vec4Array*>(getColorArray());
    if (own && !own->empty() && own->getBinding() == osg::Array::BIND_OVERALL)
        colours.fill((*own)[0]);
    else if (own && own->size() >= 4 && own->getBinding() == osg::Array::BIND_PER_VERTEX)
        std::copy(own->begin(), own->begin() + 4, colours.begin());
    else if (const osg::Material* material =
                 dynamic_cast<const osg::Material*>(state.getLastAppliedAttribute(osg::StateAttribute::MATERIAL)))
        colours.fill(material->getDiffuse(osg::Material::FRONT));
    else
        colours.fill(osg::Vec4(1.0f, 1.0f, 1.0f, 1.0f));

    const osg::BlendFunc* blend =
        dynamic_cast<const osg::BlendFunc*>(state.getLastAppliedAttribute(osg::StateAttribute::BLENDFUNC));
    const bool premultiplied = blend && blend->getSource() == GL_ONE;

    // Without a viewport there are no pixels to measure: bands of width 0.
    osg::Matrixd toWindow = state.getModelViewMatrix() * state.getProjectionMatrix();
    if (const osg::Viewport* viewport = state.getCurrentViewport())
        toWindow = toWindow * viewport->computeWindowMatrix();
    else
        toWindow = osg::Matrixd::scale(0.0, 0.0, 0.0);
    const EdgeRing ring = edgeRing(corners, tex, colours, toWindow, premultiplied);

    // Only a change is uploaded again.
    auto update = [](auto* array, const auto& values) {
        if (std::equal(values.begin(), values.end(), array->begin()))
            return;
        std::copy(values.begin(), values.end(), array->begin());
        array->dirty();
    };
    update(static_cast<osg::Vec3Array*>(drawn_->getVertexArray()), ring.vertices);
    update(static_cast<osg::Vec2Array*>(drawn_->getTexCoordArray(0)), ring.texCoords);
    update(static_cast<osg::Vec4Array*>(drawn_->getColorArray()), ring.colours);
    if (drawn_->getNormalArray() != getNormalArray())
        drawn_->setNormalArray(const_cast<osg::Array*>(getNormalArray()));
}

void EdgeQuad::drawImplementation(osg::RenderInfo& renderInfo) const
{
    prepare(renderInfo);
    drawn_->draw(renderInfo);
}

void EdgeQuad::compileGLObjects(osg::RenderInfo& renderInfo) const
{
    drawn_->compileGLObjects(renderInfo);
}

void EdgeQuad::resizeGLObjectBuffers(unsigned int maxSize)
{
    osg::Geometry::resizeGLObjectBuffers(maxSize);
    drawn_->resizeGLObjectBuffers(maxSize);
}

void EdgeQuad::releaseGLObjects(osg::State* state) const
{
    osg::Geometry::releaseGLObjects(state);
    drawn_->releaseGLObjects(state);
}
