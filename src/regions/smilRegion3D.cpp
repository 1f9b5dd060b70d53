// SmilRegion3D: a model rendered into a texture by the region's own camera and
// shown on the region's quad, with part and camera animation from the model
// markup of each `model` item.
#include "regions/smilRegion3D.h"

#include <algorithm>
#include <cmath>

#include <osg/BlendFunc>
#include <osg/Material>
#include <osg/Notify>
#include <osg/PositionAttitudeTransform>
#include <tinyxml.h>

#include "media/mediaLoader.h"
#include "regions/cameraCallback.h"

namespace {

// Size of the render target in texels until the region is bound to the
// display; then it is kSupersampling times the region's size in pixels on
// each axis, at most kMaxRenderSize.
const int kRenderSize = 1024;
const int kMaxRenderSize = 4096;
// Smooth model edges without a multisampled render target (which some
// drivers, Mesa among them, refuse): the model is rendered at twice the
// region's size, and the quad's linear filter, sampling between four texels
// at every pixel's centre, averages them (4 samples per pixel).
const int kSupersampling = 2;

const osg::Vec3 kUp(0.0f, 0.0f, 1.0f);

} // namespace

SmilRegion3D::SmilRegion3D(int left, int top, int w, int h, int z, std::string id)
    : SmilRegion(left, top, w, h, z, id), modelTransform_(new osg::MatrixTransform)
{
    setupCamera();
}

SmilRegion3D::~SmilRegion3D() = default;

void SmilRegion3D::setupCamera()
{
    camera = new osg::Camera;

    // The render target.
    tex_ = new osg::Texture2D;
    tex_->setTextureSize(kRenderSize, kRenderSize);
    tex_->setInternalFormat(GL_RGBA);
    tex_->setFilter(osg::Texture2D::MIN_FILTER, osg::Texture2D::LINEAR);
    tex_->setFilter(osg::Texture2D::MAG_FILTER, osg::Texture2D::LINEAR);

    // The quad shows the texture. Its colour comes from the material alone
    // (the colour array is switched off), and the overlay draws without
    // lighting, so the material's diffuse colour becomes the current colour
    // that modulates the texture: it must be white, or the model is dimmed
    // (the scene graph's default diffuse 0.8 grey shows it at 80 %). Opacity
    // is the material's alpha (setAlpha), opaque from the start.
    stateSet_->setTextureAttributeAndModes(0, tex_.get(), osg::StateAttribute::ON);
    osg::ref_ptr<osg::Material> material = new osg::Material;
    material->setAmbient(osg::Material::FRONT_AND_BACK, osg::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    material->setDiffuse(osg::Material::FRONT_AND_BACK, osg::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    stateSet_->setAttribute(material.get());
    // The render holds premultiplied colours: the model is drawn opaque over
    // transparent black, so a texel along an edge (filtered, or resolved from
    // the samples) is the model's colour times its coverage. Blending it as
    // premultiplied lays the edge cleanly over what is behind the region;
    // plain alpha blending would darken it a second time (a dark fringe).
    stateSet_->setAttributeAndModes(new osg::BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA), osg::StateAttribute::ON);
    if (osg::Array* colours = HE_Geometry->getColorArray())
        colours->setBinding(osg::Array::BIND_OFF);
    HE_Geometry->dirtyDisplayList();

    // The render-to-texture camera: transparent black where there is no
    // model, drawn before the main scene, unlit so that the model's colours
    // show as they are.
    camera->setClearColor(osg::Vec4(0.0f, 0.0f, 0.0f, 0.0f));
    camera->setClearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    camera->setViewport(0, 0, kRenderSize, kRenderSize);
    camera->setRenderOrder(osg::Camera::PRE_RENDER, 0);
    camera->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    camera->setRenderTargetImplementation(osg::Camera::FRAME_BUFFER_OBJECT);
    camera->attach(osg::Camera::COLOR_BUFFER, tex_.get());

    camera->addChild(modelTransform_.get());
    camera->setUpdateCallback(new CameraUpdateCallback);
}

void SmilRegion3D::setRegionSize(float x, float y)
{
    SmilRegion::setRegionSize(x, y);

    // kSupersampling texels per pixel of the region on each axis: the quad
    // shows the render filtered down to exactly the region's pixels. Only
    // the binding to the display calls this, before the render target is
    // first drawn.
    const double PW = regionSizePixels.x(), PH = regionSizePixels.y();
    if (PW < 1.0 || PH < 1.0)
        return;
    const int width = static_cast<int>(std::min<double>(PW * kSupersampling, kMaxRenderSize));
    const int height = static_cast<int>(std::min<double>(PH * kSupersampling, kMaxRenderSize));
    tex_->setTextureSize(width, height);
    camera->setViewport(0, 0, width, height);
    setProjection();
}

void SmilRegion3D::setProjection()
{
    // The projection follows the region's rectangle, so the model keeps its
    // proportions. The field of view of 45 degrees spans the shorter side of
    // the region, so a model that fills a square region fits any other shape.
    const double PW = regionSizePixels.x(), PH = regionSizePixels.y();
    const double aspect = PW >= 1.0 && PH >= 1.0 ? PW / PH : 1.0;
    double fovy = 45.0;
    if (aspect < 1.0)
        fovy = osg::RadiansToDegrees(2.0 * std::atan(std::tan(osg::DegreesToRadians(45.0 / 2.0)) / aspect));
    camera->setProjectionMatrixAsPerspective(fovy, aspect, 1.0, 1000.0);
}

void SmilRegion3D::setAlpha(float alpha)
{
    // Premultiplied: the opacity scales the colour as well as the alpha.
    osg::Material* material = dynamic_cast<osg::Material*>(stateSet_->getAttribute(osg::StateAttribute::MATERIAL));
    if (!material)
        return;
    material->setDiffuse(osg::Material::FRONT_AND_BACK, osg::Vec4(alpha, alpha, alpha, alpha));
    material->setAmbient(osg::Material::FRONT_AND_BACK, osg::Vec4(alpha, alpha, alpha, alpha));
}

CameraUpdateCallback* SmilRegion3D::getCameraCallback()
{
    return dynamic_cast<CameraUpdateCallback*>(camera->getUpdateCallback());
}

bool SmilRegion3D::itemFromElement(const TiXmlElement* element, std::string& item, const char*& kind)
{
    const char* src = element->Attribute("src");
    if (!src)
        return false;
    item = src;
    kind = "model";
    return true;
}

void SmilRegion3D::itemAdded(const TiXmlNode* xmlNode, size_t index, double slot, double start)
{
    xmlNodes_.push_back(xmlNode);
    // A first item whose slot starts later holds the counter at 0 until its
    // start, so that no model is loaded before then.
    if (index == 0 && slot > 0.0)
        timingSampler_->getOrCreateKeyframeContainer()->push_back(osgAnimation::FloatKeyframe(start, 0.0f));
}

std::function<osg::ref_ptr<osg::Referenced>()> SmilRegion3D::itemPreparation(size_t index)
{
    const std::string file = mediaItems_[index];
    return [file]() -> osg::ref_ptr<osg::Referenced> {
        std::string error;
        osg::ref_ptr<osg::Node> model = loadModelFile(file, &error);
        if (!model)
            return new ReadFailure(error);
        return model;
    };
}

void SmilRegion3D::announceItem(size_t index)
{
    osg::notify(osg::WARN) << "loading Model:" << mediaItems_[index] << std::endl;
}

bool SmilRegion3D::showPrepared(size_t index, osg::Referenced* prepared)
{
    const ReadFailure* failure = dynamic_cast<const ReadFailure*>(prepared);
    const bool loaded =
        showModel(mediaItems_[index], dynamic_cast<osg::Node*>(prepared), failure ? failure->error : std::string());
    parse3D(xmlNodes_[index]);
    return loaded;
}

void SmilRegion3D::loadFile(std::string filename)
{
    osg::notify(osg::WARN) << "loading Model:" << filename << std::endl;
    std::string error;
    osg::ref_ptr<osg::Node> model = loadModelFile(filename, &error);
    showModel(filename, model.get(), error);
}

bool SmilRegion3D::showModel(const std::string& filename, osg::Node* model, const std::string& error)
{
    modelTransform_->removeChildren(0, modelTransform_->getNumChildren());

    // Read in the reader process and checked: a bad file gives no model.
    osg::ref_ptr<osg::Group> group = new osg::Group;
    if (model)
        group->addChild(model);
    else if (!error.empty())
        osg::notify(osg::WARN) << "Error reading file " << filename << ": " << error << std::endl;

    const osg::BoundingSphere bound = group->getBound();
    if (!bound.valid())
        osg::notify(osg::WARN) << "loading failed!" << filename << std::endl;

    modelTransform_->setMatrix(osg::Matrix::identity());
    modelTransform_->addChild(group.get());
    modelTransform_->dirtyBound();

    // Two radii away on the -Y side, level with the centre, +Z up. An empty
    // model (invalid bound, radius -1) still gives a finite view.
    const osg::Vec3 centre = bound.center();
    const osg::Vec3 eye = centre - osg::Vec3(0.0f, 2.0f * bound.radius(), 0.0f);
    camera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    setProjection();
    camera->setViewMatrixAsLookAt(eye, centre, kUp);

    if (CameraUpdateCallback* callback = getCameraCallback()) {
        callback->setCamPos(eye);
        callback->setCamTargetPos(centre);
    }
    return bound.valid();
}

void SmilRegion3D::parse3D(const TiXmlNode* xmlNode)
{
    parse3DCamera(xmlNode);
    if (!xmlNode)
        return;

    for (const TiXmlElement* anim = xmlNode->FirstChildElement("animate3D"); anim;
         anim = anim->NextSiblingElement("animate3D")) {
        const char* select = anim->Attribute("select");
        if (!select)
            continue;
        osg::Node* found = findNamedNode(select, modelTransform_.get());
        if (!found || found->getNumParents() == 0)
            continue;

        // The part moves through a position-attitude transform between it and
        // its parent. The first animate3D for a node inserts it; later ones
        // (in this item, or above the model root in later items) add their
        // keys to the same track.
        osg::Group* parent = found->getParent(0);
        SmilCallback* callback = dynamic_cast<SmilCallback*>(parent->getUpdateCallback());
        if (!callback) {
            osg::ref_ptr<osg::Node> keep = found;
            osg::ref_ptr<osg::PositionAttitudeTransform> mover = new osg::PositionAttitudeTransform;
            parent->removeChild(found);
            mover->addChild(found);
            parent->addChild(mover.get());
            callback = new SmilCallback;
            mover->setUpdateCallback(callback);
            mover->setDataVariance(osg::Object::DYNAMIC);
        }
        set3dKeys(anim, callback->getPosKeys());
    }
}

void SmilRegion3D::set3dKeys(const TiXmlNode* node, osgAnimation::Vec3KeyframeContainer* keys)
{
    osg::Vec3f from;
    if (parseFromTo(node, from, "from", "position"))
        insertFromToKey(node, from, "from", keys, 0.0);
    osg::Vec3f to;
    if (parseFromTo(node, to, "to", "position"))
        insertFromToKey(node, to, "to", keys, 0.0);
}

void SmilRegion3D::parse3DCamera(const TiXmlNode* xmlNode)
{
    CameraUpdateCallback* callback = getCameraCallback();
    if (!callback)
        return;
    callback->clear();
    callback->setStartTime();

    const osg::BoundingSphere bound = modelTransform_->getBound();
    const osg::Vec3 centre = bound.center();
    camera->setViewMatrixAsLookAt(centre - osg::Vec3(0.0f, 3.0f * bound.radius(), 0.0f), centre, kUp);

    if (!xmlNode)
        return;
    for (const TiXmlElement* anim = xmlNode->FirstChildElement("animate3DCamera"); anim;
         anim = anim->NextSiblingElement("animate3DCamera")) {
        osg::Vec3f from;
        if (parseFromTo(anim, from, "from", "position"))
            insertFromToKey(anim, from, "from", callback->getCamPosKeys(), 0.0);
        osg::Vec3f to;
        if (parseFromTo(anim, to, "to", "position"))
            insertFromToKey(anim, to, "to", callback->getCamPosKeys(), 0.0);
    }
}

osg::Node* SmilRegion3D::findNamedNode(const std::string& name, osg::Node* node)
{
    if (!node)
        return nullptr;
    if (node->getName() == name)
        return node;
    if (osg::Group* group = node->asGroup()) {
        for (unsigned int i = 0; i < group->getNumChildren(); ++i)
            if (osg::Node* hit = findNamedNode(name, group->getChild(i)))
                return hit;
    }
    return nullptr;
}

osg::MatrixTransform* SmilRegion3D::findAndAddTransform(const char* nodeName)
{
    osg::Node* found = findNamedNode(nodeName ? nodeName : "", modelTransform_.get());
    if (!found || found->getNumParents() == 0)
        return nullptr;

    osg::ref_ptr<osg::Node> keep = found;
    osg::Group* parent = found->getParent(0);
    osg::ref_ptr<osg::MatrixTransform> transform = new osg::MatrixTransform;
    parent->removeChild(found);
    transform->addChild(found);
    parent->addChild(transform.get());
    return transform.get();
}
