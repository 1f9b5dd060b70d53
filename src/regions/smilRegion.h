// SmilRegion: a region whose drawable is one flat, blended quad of the
// region's size, centred on the region's centre, with texture coordinates
// 0..1 over its face. Base of the image region and the model region, which put
// a texture, a material and their media on the quad.
//
// Scene graph: pos_ -> rot_ -> HE_Geode -> HE_Geometry.
// Corners (pixels, relative to the centre) for a W x H pixel region:
//   (-W/2,-H/2) (W/2,-H/2) (W/2,H/2) (-W/2,H/2), texture (0,0) (1,0) (1,1) (0,1).
// Threads: frame-loop thread only.
#pragma once

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PrimitiveSet>
#include <osg/StateSet>

#include "regions/baseRegion.h"

class SmilRegion : public BaseRegion {
public:
    SmilRegion(int left, int top, int w, int h, int z, std::string id);

    // x, y: width and height in percent of the display. Rebuilds the four
    // corners in place; regionSize and the placement are not changed.
    void setRegionSize(float x, float y) override;

    // Colours the quad (shown only while the colour binding is BIND_OVERALL)
    // and stores regionColor.
    void setRegionColor(float r, float g, float b, float a);
    using BaseRegion::setRegionColor; // the form that only stores regionColor
    // Opacity of the quad's material (front and back), if it has one.
    virtual void setAlpha(float alpha);
    osg::Geode* getGeode() { return HE_Geode.get(); }
    osg::Geometry* getGeometry() { return HE_Geometry.get(); }
    osg::Vec3Array* getVertices() { return HE_Vertices.get(); }
    osg::StateSet* getStateSet() { return stateSet_.get(); }

protected:
    ~SmilRegion() override;

    void applyOpacity(float alpha) override { setAlpha(alpha); }

    osg::ref_ptr<osg::Geode> HE_Geode;
    osg::ref_ptr<osg::Geometry> HE_Geometry;
    osg::ref_ptr<osg::Vec3Array> HE_Vertices;
    osg::ref_ptr<osg::Vec2Array> texCoords;
    osg::ref_ptr<osg::Vec3Array> HE_Normals;
    osg::ref_ptr<osg::StateSet> stateSet_;
};
