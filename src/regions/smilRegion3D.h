// SmilRegion3D: shows 3D models inside a region. A camera of the region's own
// renders the model into an RGBA texture of twice the region's size in pixels
// (premultiplied colour) through a frame buffer object, with a projection of
// the region's aspect, and the region's quad shows that texture filtered down
// to its pixels: 4 samples per pixel, smooth edges on any renderer. Models switch at item ends; `animate3D` children of
// a `model` item move named parts of the model (SmilCallback),
// `animate3DCamera` children fly the render camera (CameraUpdateCallback).
//
// The owner must put getCamera() into the rendered scene (the layout adds it
// under the presentation's root group). xmlNodes_ point into the presentation
// document, which must outlive the region. Threads: frame-loop thread only.
#pragma once

#include <osg/Camera>
#include <osg/Texture2D>

#include "regions/smilRegion.h"

class CameraUpdateCallback;

class SmilRegion3D : public SmilRegion {
public:
    SmilRegion3D(int left, int top, int w, int h, int z, std::string id);

    // Sizes the quad and, once the region is bound to the display, the render
    // target (2 x 2 texels per pixel) and the projection (the region's aspect).
    void setRegionSize(float x, float y) override;
    // Opacity of the shown render. The render is premultiplied, so the
    // material's colour is (alpha, alpha, alpha, alpha).
    void setAlpha(float alpha) override;

    // Replaces the shown model by the one in the file and aims the camera at it.
    void loadFile(std::string filename);
    // What loadFile does after its read: `model` (null when `filename` could
    // not be read) replaces the shown one.
    // `error`: why the read failed (printed before the failure line).
    // True when there was a model to show.
    bool showModel(const std::string& filename, osg::Node* model, const std::string& error = std::string());
    osg::Camera* getCamera() { return camera.get(); }
    void setupCamera();
    void parse3D(const TiXmlNode* xmlNode);
    void parse3DCamera(const TiXmlNode* xmlNode);
    void set3dKeys(const TiXmlNode* node, osgAnimation::Vec3KeyframeContainer* keys);
    // Depth-first search for a node named exactly `name`; "" matches the first
    // unnamed node.
    osg::Node* findNamedNode(const std::string& name, osg::Node* node);
    // Wraps the named node (below the model root) in a new matrix transform.
    osg::MatrixTransform* findAndAddTransform(const char* nodeName);

    osg::MatrixTransform* getModelTransform() { return modelTransform_.get(); }
    osg::Texture2D* getRenderTexture() { return tex_.get(); }
    CameraUpdateCallback* getCameraCallback();
    // A shown model may move by its own callbacks at any frame: it is drawn
    // in every frame.
    bool animating() const override { return modelTransform_->getNumChildren() > 0; }
    bool contentChanged() override { return BaseRegion::contentChanged() || animating(); }

protected:
    ~SmilRegion3D() override;

    // Perspective of the render camera for the region's shape.
    void setProjection();
    // A `model` item is its src; the model is read ahead, and its markup is
    // read again at the switch.
    bool itemFromElement(const TiXmlElement* element, std::string& item, const char*& kind) override;
    void itemAdded(const TiXmlNode* xmlNode, size_t index, double slot, double start) override;
    bool preparesItems() const override { return true; }
    std::function<osg::ref_ptr<osg::Referenced>()> itemPreparation(size_t index) override;
    void announceItem(size_t index) override;
    bool showPrepared(size_t index, osg::Referenced* prepared) override;

    osg::ref_ptr<osg::Texture2D> tex_;
    osg::ref_ptr<osg::Camera> camera;
    osg::ref_ptr<osg::MatrixTransform> modelTransform_;
    std::vector<const TiXmlNode*> xmlNodes_; // per media item
};
