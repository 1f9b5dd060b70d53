#include "regions/smilRegion.h"

#include <cmath>

#include <osg/Material>

#include "regions/edgeQuad.h"

SmilRegion::SmilRegion(int left, int top, int w, int h, int z, std::string id) : BaseRegion(left, top, w, h, z, id)
{
    HE_Geode = new osg::Geode;
    // Drawn with antialiased edges (edgeQuad.h); its arrays stay the plain quad.
    HE_Geometry = new EdgeQuad;
    HE_Vertices = new osg::Vec3Array;
    texCoords = new osg::Vec2Array;
    HE_Normals = new osg::Vec3Array;
    stateSet_ = new osg::StateSet;

    // The display size is still 0 here, so the four corners sit at the
    // origin until getTransform sizes the quad.
    SmilRegion::setRegionSize(static_cast<float>(w), static_cast<float>(h));
    HE_Geometry->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, HE_Vertices->size()));

    // A bare quad is fully transparent.
    color_->push_back(osg::Vec4(1.0f, 0.3f, 0.0f, 0.0f));
    HE_Normals->push_back(osg::Vec3(0.0f, 0.0f, 1.0f));
    HE_Geometry->setNormalArray(HE_Normals.get(), osg::Array::BIND_OVERALL);

    HE_Geometry->setVertexArray(HE_Vertices.get());
    HE_Geometry->setColorArray(color_.get(), osg::Array::BIND_OVERALL);

    texCoords->push_back(osg::Vec2(0.0f, 0.0f));
    texCoords->push_back(osg::Vec2(1.0f, 0.0f));
    texCoords->push_back(osg::Vec2(1.0f, 1.0f));
    texCoords->push_back(osg::Vec2(0.0f, 1.0f));
    HE_Geometry->setTexCoordArray(0, texCoords.get(), osg::Array::BIND_PER_VERTEX);

    HE_Geode->addDrawable(HE_Geometry.get());
    HE_Geometry->setDataVariance(osg::Object::DYNAMIC);
    HE_Geode->setDataVariance(osg::Object::DYNAMIC);
    HE_Geode->setStateSet(stateSet_.get());
    // The media regions change their material and texture matrix every
    // frame, so a threaded viewer must not draw this state set late.
    stateSet_->setDataVariance(osg::Object::DYNAMIC);
    stateSet_->setMode(GL_BLEND, osg::StateAttribute::ON);
    stateSet_->setRenderingHint(osg::StateSet::TRANSPARENT_BIN);

    rot_->addChild(HE_Geode.get());
}

SmilRegion::~SmilRegion() {}

void SmilRegion::setRegionSize(float x, float y)
{
    HE_Vertices->clear();
    // Whole pixels: the region's own size for its layout size, else the
    // nearest whole number of pixels.
    const bool layoutSize = x == static_cast<float>(regionSize.x()) && y == static_cast<float>(regionSize.y());
    const double PW = regionSizePixels.x(), PH = regionSizePixels.y();
    const double W = layoutSize ? PW : toPixel(displaySize.x() * (x / 100.0));
    const double H = layoutSize ? PH : toPixel(displaySize.y() * (y / 100.0));
    // A quad whose size differs from the region's by an odd number of pixels
    // is moved by half a pixel, so that its edges stay on whole pixels.
    const float dx = std::fmod(std::fabs(PW - W), 2.0) == 1.0 ? 0.5f : 0.0f;
    const float dy = std::fmod(std::fabs(PH - H), 2.0) == 1.0 ? 0.5f : 0.0f;
    const float w = static_cast<float>(W) / 2.0f, h = static_cast<float>(H) / 2.0f;
    HE_Vertices->push_back(osg::Vec3(-w - dx, -h - dy, 0.0f));
    HE_Vertices->push_back(osg::Vec3(w - dx, -h - dy, 0.0f));
    HE_Vertices->push_back(osg::Vec3(w - dx, h - dy, 0.0f));
    HE_Vertices->push_back(osg::Vec3(-w - dx, h - dy, 0.0f));

    // The array keeps its identity; the next frame must upload the new
    // corners and cull against the new extent.
    HE_Vertices->dirty();
    HE_Geometry->dirtyDisplayList();
    HE_Geometry->dirtyBound();
}

void SmilRegion::setRegionColor(float r, float g, float b, float a)
{
    regionColor.set(r, g, b);
    color_->clear();
    color_->push_back(osg::Vec4(r, g, b, a));
    color_->dirty();
    // Set without a binding, so that the binding the array carries stays.
    HE_Geometry->setColorArray(color_.get());
    HE_Geometry->dirtyDisplayList();
}

void SmilRegion::setAlpha(float alpha)
{
    osg::Material* material = dynamic_cast<osg::Material*>(stateSet_->getAttribute(osg::StateAttribute::MATERIAL));
    if (material)
        material->setAlpha(osg::Material::FRONT_AND_BACK, alpha);
}
