#include "base/output.h"
#include "regions/smilRegionImage.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include <osg/Camera>
#include <osg/GraphicsContext>
#include <osg/ImageStream>
#include <osg/CullStack>
#include <osg/NodeCallback>
#include <osg/State>
#include <osg/observer_ptr>
#include <osg/Callback>
#include <osg/ValueObject>
#include <osg/Material>
#include <osg/Notify>
#include <osg/Program>
#include <osg/UserDataContainer>
#include <osgDB/FileUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <tinyxml.h>

#include "media/mediaLoader.h"

namespace {

// Textures waiting for their upload, oldest first (frame-loop thread only; the
// player draws on that thread). A region that goes away takes its own along.
std::vector<osg::observer_ptr<osg::Texture2D>>& pendingUploads()
{
    static std::vector<osg::observer_ptr<osg::Texture2D>> pending;
    return pending;
}

class TextureUploads : public osg::Camera::DrawCallback {
public:
    void operator()(osg::RenderInfo& renderInfo) const override
    {
        osg::State* state = renderInfo.getState();
        auto& pending = pendingUploads();
        while (!pending.empty()) {
            osg::ref_ptr<osg::Texture2D> texture;
            pending.front().lock(texture);
            if (!texture) {
                pending.erase(pending.begin());
                continue;
            }
            // Through the state, so that it knows what is bound afterwards.
            // A texture uploaded in strips stays first until its last one.
            state->applyTextureAttribute(0, texture.get());
            if (!uploadPending(*texture))
                pending.erase(pending.begin());
            break;
        }
    }
};

// Runs the region's choice of video filtering when the quad is culled, where
// its whole transform to the window is known (the player draws on the same
// thread, after the cull). Holds the region weakly: the region owns the geode
// that holds this callback.
class VideoFilterChoice : public osg::NodeCallback {
public:
    explicit VideoFilterChoice(SmilRegionImage* region) : region_(region) {}
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        osg::ref_ptr<SmilRegionImage> region;
        const osg::CullStack* cull = nv->asCullStack();
        if (region_.lock(region) && cull && cull->getModelViewMatrix() && cull->getProjectionMatrix() &&
            cull->getViewport())
            region->chooseVideoFilter(*cull->getModelViewMatrix() * *cull->getProjectionMatrix() *
                                      cull->getViewport()->computeWindowMatrix());
        traverse(node, nv);
    }

private:
    osg::observer_ptr<SmilRegionImage> region_;
};

} // namespace

void installTextureUploads(osg::Camera* camera)
{
    camera->setPreDrawCallback(new TextureUploads);
}

SmilRegionImage::SmilRegionImage(int left, int top, int w, int h, int z, std::string id)
    : SmilRegion(left, top, w, h, z, id)
{
    // A picture's edges show only its own pixels (with repeat, linear
    // filtering would blend in the opposite edge); the pan-and-zoom switches
    // an axis to repeat while its window reaches beyond the picture.
    tex_ = new osg::Texture2D;
    tex_->setInternalFormat(GL_RGBA);
    tex_->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
    tex_->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
    // Pictures and video frames are uploaded at their own size: rescaling
    // every frame of a video to a power of two on the CPU costs time and
    // writes a "Scaling image" line per frame.
    tex_->setResizeNonPowerOfTwoHint(false);
    tex_->setDataVariance(osg::Object::DYNAMIC);
    ownTex_ = tex_;

    texMat_ = new osg::TexMat;
    texMat_->setMatrix(osg::Matrix::identity());
    texMat_->setDataVariance(osg::Object::DYNAMIC);

    stateSet_->setTextureAttributeAndModes(0, tex_.get(), osg::StateAttribute::ON);
    stateSet_->setTextureAttributeAndModes(0, texMat_.get(), osg::StateAttribute::ON);

    // With lighting off the material's diffuse colour becomes the colour that
    // modulates the texture, so it must be white for pictures to keep their
    // true colours; its alpha is the region's opacity. A new region is
    // invisible until an opacity is applied.
    osg::ref_ptr<osg::Material> material = new osg::Material;
    material->setAmbient(osg::Material::FRONT_AND_BACK, osg::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    material->setDiffuse(osg::Material::FRONT_AND_BACK, osg::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    material->setDataVariance(osg::Object::DYNAMIC);
    stateSet_->setAttributeAndModes(material.get(), osg::StateAttribute::ON);
    stateSet_->setRenderingHint(osg::StateSet::TRANSPARENT_BIN);
    material->setAlpha(osg::Material::FRONT_AND_BACK, 0.0f);

    // The material colours the quad, not the surface colour.
    HE_Geometry->setColorBinding(osg::Geometry::BIND_OFF);

    // Video files come back from the image reader through the ffmpeg plugin,
    // which the registry loads when the first video is read (setupResourcePaths
    // maps the video extensions to it): a show of pictures never pays for
    // loading FFmpeg's libraries (some 20 ms of every start-up).

    // Until a picture has been loaded the quad is not drawn: without a
    // texture it would show as a plain white rectangle.
    HE_Geode->setNodeMask(0u);
}

SmilRegionImage::~SmilRegionImage() {}

bool SmilRegionImage::itemFromElement(const TiXmlElement* element, std::string& item, const char*& kind)
{
    const char* src = element->Attribute("src");
    if (!src)
        return false;
    item = src;
    kind = "image";
    return true;
}

std::function<osg::ref_ptr<osg::Referenced>()> SmilRegionImage::itemPreparation(size_t index)
{
    const std::string file = mediaItems_[index];
    if (isVideoFile(file))
        return [file]() -> osg::ref_ptr<osg::Referenced> {
            std::string error;
            osg::ref_ptr<osg::Image> image = PictureCache::instance().get(file, &error);
            if (!image)
                return new ReadFailure(error);
            // A video waits on its first picture until it is shown.
            if (osg::ImageStream* stream = dynamic_cast<osg::ImageStream*>(image.get()))
                stream->pause();
            return image;
        };
    const PictureView view = pictureView();
    const bool shared = sharesTextures();
    return [file, view, shared]() -> osg::ref_ptr<osg::Referenced> {
        // Seen before the read: a file that changes or appears later has
        // another identity at the switch.
        const FileIdentity seen = fileIdentity(file);
        std::string error;
        osg::ref_ptr<Picture> picture = PictureCache::instance().picture(file, view, shared, &error);
        if (!picture)
            return new PictureFailure(error, seen);
        return picture;
    };
}

void SmilRegionImage::announceItem(size_t index)
{
    // The item still being read is given up for this one.
    if (awaited_ && awaited_->index < mediaItems_.size())
        osg::notify(osg::WARN) << "skipped image, not read in time:" << mediaItems_[awaited_->index] << std::endl;
    texMat_->setMatrix(osg::Matrix::identity());
    osg::notify(osg::WARN) << "loading image:" << mediaItems_[index] << std::endl;
}

void SmilRegionImage::itemReadyAhead(size_t, osg::Referenced* prepared)
{
    next_ = dynamic_cast<Picture*>(prepared);
    // Uploaded in a frame of its own before the switch (once: a texture
    // shared with a region that showed it already has lost its image).
    if (next_ && (next_->texture->getImage() || uploadPending(*next_->texture)))
        pendingUploads().push_back(next_->texture.get());
}

namespace {

// A texture that can still be drawn: it has its image, or its pixels are in
// the graphics memory of a context (a picture kept from a context that has
// gone, such as an offscreen render's, has neither).
bool drawable(const osg::Texture2D& texture)
{
    if (texture.getImage() || uploadPending(texture))
        return true;
    for (unsigned int id = 0; id <= osg::GraphicsContext::getMaxContextID(); ++id)
        if (texture.getTextureObject(id))
            return true;
    return false;
}

} // namespace

bool SmilRegionImage::showPrepared(size_t index, osg::Referenced* prepared)
{
    const std::string& file = mediaItems_[index];
    osg::ref_ptr<Picture> picture = dynamic_cast<Picture*>(prepared);
    const PictureFailure* missed = dynamic_cast<const PictureFailure*>(prepared);
    if (!picture && !missed) {
        const ReadFailure* failure = dynamic_cast<const ReadFailure*>(prepared);
        return showPicture(file, dynamic_cast<osg::Image*>(prepared), failure ? failure->error : std::string());
    }
    // What was read ahead is shown only if the file is still the one read,
    // and a failed read is tried again if the file changed or appeared since.
    // Reading again holds this frame, as loadFile does.
    std::string error = missed ? missed->error : std::string();
    const FileIdentity now = fileIdentity(file);
    bool again = picture ? now != picture->identity : now != missed->identity;
    if (picture && !again && !drawable(*picture->texture)) {
        PictureCache::instance().forget(picture.get());
        again = true;
    }
    if (again) {
        error.clear();
        picture = PictureCache::instance().picture(file, pictureView(), sharesTextures(), &error);
    }
    return showStill(file, picture.get(), error);
}

PictureView SmilRegionImage::pictureView() const
{
    PictureView view;
    view.width = regionSizePixels.x();
    view.height = regionSizePixels.y();
    view.fit = fillMode_;
    const osgAnimation::Vec4KeyframeContainer* keys =
        const_cast<osgAnimation::Vec4LinearSampler*>(panZoomSampler_.get())->getKeyframeContainerTyped();
    if (keys && !keys->empty()) {
        // Extents interpolate linearly between keys: their extremes are at
        // keys.
        view.panZoom = true;
        view.minWindowX = view.minWindowY = std::numeric_limits<double>::infinity();
        view.maxWindowX = view.maxWindowY = 0.0;
        for (const osgAnimation::Vec4Keyframe& key : *keys) {
            const osg::Vec4f p = key.getValue();
            if (!std::isfinite(p[2]) || !std::isfinite(p[3]))
                continue;
            view.minWindowX = std::min<double>(view.minWindowX, std::fabs(p[2]));
            view.maxWindowX = std::max<double>(view.maxWindowX, std::fabs(p[2]));
            view.minWindowY = std::min<double>(view.minWindowY, std::fabs(p[3]));
            view.maxWindowY = std::max<double>(view.maxWindowY, std::fabs(p[3]));
        }
        if (view.maxWindowX == 0.0 || view.maxWindowY == 0.0)
            view.panZoom = false; // no usable key: full size, as without keys
    }
    return view;
}

bool SmilRegionImage::sharesTextures() const
{
    const osgAnimation::Vec4KeyframeContainer* keys =
        const_cast<osgAnimation::Vec4LinearSampler*>(panZoomSampler_.get())->getKeyframeContainerTyped();
    if (!keys)
        return true;
    // The test of setWrap, at every key (offset and extent move linearly
    // between keys, so the window's edges are farthest out at keys).
    const float slack = 1.0e-4f;
    const auto beyond = [slack](float offset, float extent) {
        const float low = std::min(offset, offset + extent), high = std::max(offset, offset + extent);
        return !(low >= -slack && high <= 1.0f + slack);
    };
    for (const osgAnimation::Vec4Keyframe& key : *keys) {
        const osg::Vec4f p = key.getValue();
        if (beyond(p[0], p[2]) || beyond(p[1], p[3]))
            return false;
    }
    return true;
}

void SmilRegionImage::useTexture(osg::Texture2D* texture)
{
    if (tex_ == texture)
        return;
    tex_ = texture;
    stateSet_->setTextureAttributeAndModes(0, tex_.get(), osg::StateAttribute::ON);
}

bool SmilRegionImage::showStill(const std::string& filename, Picture* picture, const std::string& error)
{
    if (!picture)
        return showPicture(filename, nullptr, error);
    // The picture's own size, as read: the line and the fit do not change
    // with the size it is drawn at.
    const float s = static_cast<float>(picture->fileWidth);
    const float t = static_cast<float>(picture->fileHeight);
    printLine("image size: ", s, " x ", t);
    // Strips not uploaded yet go up in the frame that shows it.
    uploadAtOnce(*picture->texture);
    leaveVideo();
    useTexture(picture->texture.get());
    shown_ = picture;
    next_ = nullptr;
    HE_Geode->setNodeMask(~0u);
    changed_ = true;
    resize(static_cast<int>(s), static_cast<int>(t));
    return true;
}

void SmilRegionImage::animateItem(double time)
{
    const osgAnimation::Vec4KeyframeContainer* panZoomKeys = panZoomSampler_->getKeyframeContainerTyped();
    if (!panZoomKeys->empty()) {
        // Window (offset p0,p1; extent p2,p3) into the picture: the quad's
        // (u, v) samples the picture at (u*p2 + p0, v*p3 + p1).
        osg::Vec4f p;
        panZoomSampler_->getValueAt(time, p);
        if (usableTransform({p[0], p[1], p[2], p[3]}, "pan-and-zoom")) {
            texMat_->setMatrix(osg::Matrix::scale(p[2], p[3], 0.0) * osg::Matrix::translate(p[0], p[1], 0.0));
            setWrap(osg::Texture::WRAP_S, p[0], p[2]);
            setWrap(osg::Texture::WRAP_T, p[1], p[3]);
            if (!(p == lastPanZoom_))
                changed_ = true;
            lastPanZoom_ = p;
        }
    }
}

void SmilRegionImage::setWrap(osg::Texture::WrapParameter axis, float offset, float extent)
{
    // A window from `offset` over `extent` (fractions of the picture); a
    // little slack keeps percentages such as 25 + 75 inside.
    const float slack = 1.0e-4f;
    const float low = std::min(offset, offset + extent), high = std::max(offset, offset + extent);
    const bool beyond = low < -slack || high > 1.0f + slack;
    const osg::Texture::WrapMode mode = beyond ? osg::Texture::REPEAT : osg::Texture::CLAMP_TO_EDGE;
    if (tex_->getWrap(axis) != mode)
        tex_->setWrap(axis, mode);
    for (const osg::ref_ptr<osg::Texture2D>& plane : planeTex_)
        if (plane && plane->getWrap(axis) != mode)
            plane->setWrap(axis, mode);
}

bool SmilRegionImage::contentChanged()
{
    bool changed = BaseRegion::contentChanged();
    if (tex_.get() != drawnTexture_)
        changed = true;
    drawnTexture_ = tex_.get();
    // A video's pictures come into its image: the luma plane's of a planar
    // video, the region's own texture's of any other stream.
    const osg::Image* image = showsVideo() || tex_ == ownTex_ ? getTexture()->getImage() : nullptr;
    const unsigned int modified = image ? image->getModifiedCount() : 0u;
    if (image != drawnImage_ || modified != drawnModified_)
        changed = true;
    drawnImage_ = image;
    drawnModified_ = modified;
    return changed;
}

namespace {

// The seconds until `stream`'s next picture, from the callback object the
// ffmpeg plugin's streams carry; NaN when it has none.
double nextPictureOf(const osg::ImageStream& stream)
{
    const osg::CallbackObject* callback = osg::getCallbackObject(&stream, "secondsUntilNextPicture");
    osg::Parameters in, out;
    if (!callback || !callback->run(const_cast<osg::ImageStream*>(&stream), in, out) || out.empty())
        return std::numeric_limits<double>::quiet_NaN();
    const osg::DoubleValueObject* seconds = dynamic_cast<const osg::DoubleValueObject*>(out.front().get());
    return seconds ? seconds->getValue() : std::numeric_limits<double>::quiet_NaN();
}

} // namespace

const osg::ImageStream* SmilRegionImage::playingStream() const
{
    const osg::ImageStream* stream =
        dynamic_cast<const osg::ImageStream*>(video_ ? video_.get() : tex_->getImage());
    return stream && stream->getStatus() == osg::ImageStream::PLAYING && HE_Geode->getNodeMask() != 0u ? stream
                                                                                                       : nullptr;
}

bool SmilRegionImage::animating() const
{
    const osg::ImageStream* stream = playingStream();
    return stream && std::isnan(nextPictureOf(*stream));
}

double SmilRegionImage::secondsUntilOwnChange() const
{
    const osg::ImageStream* stream = playingStream();
    const double seconds = stream ? nextPictureOf(*stream) : std::numeric_limits<double>::quiet_NaN();
    return std::isnan(seconds) ? std::numeric_limits<double>::infinity() : seconds;
}

void SmilRegionImage::loadFile(std::string filename)
{
    osg::notify(osg::WARN) << "loading image:" << filename << std::endl;
    std::string error;
    if (!isVideoFile(filename)) {
        osg::ref_ptr<Picture> picture =
            PictureCache::instance().picture(filename, pictureView(), sharesTextures(), &error);
        showStill(filename, picture.get(), error);
        return;
    }
    osg::ref_ptr<osg::Image> image = PictureCache::instance().get(filename, &error);
    showPicture(filename, image.get(), error);
}

bool SmilRegionImage::showPicture(const std::string& filename, osg::Image* image, const std::string& error)
{
    if (!image || !image->valid()) {
        if (!error.empty())
            osg::notify(osg::WARN) << "Error reading file " << filename << ": " << error << std::endl;
        osg::notify(osg::WARN) << "in Image::loadImage(), failed to load image:" << filename << std::endl;
        return false;
    }

    const float s = static_cast<float>(image->s());
    const float t = static_cast<float>(image->t());
    printLine("image size: ", s, " x ", t);

    shown_ = nullptr;
    if (showVideo(image)) {
        // On the video's own textures.
    } else {
        leaveVideo();
        // Put on the region's own texture, never on a shared picture's.
        useTexture(ownTex_.get());
        tex_->setTextureSize(static_cast<int>(s), static_cast<int>(t));
        tex_->setImage(image);
    }
    if (osg::ImageStream* stream = dynamic_cast<osg::ImageStream*>(image))
        stream->play();
    HE_Geode->setNodeMask(~0u);
    changed_ = true;
    resize(static_cast<int>(s), static_cast<int>(t));
    return true;
}

void SmilRegionImage::resize(int s, int t)
{
    const float PW = static_cast<float>(regionSizePixels.x());
    const float PH = static_cast<float>(regionSizePixels.y());
    const float DW = static_cast<float>(displaySize.x());
    const float DH = static_cast<float>(displaySize.y());
    const float frameRatio = PW / PH;
    const float imageRatio = static_cast<float>(s) / static_cast<float>(t);

    if (fillMode_ == "meet") {
        // Shrink the quad to the picture's aspect, always against the layout
        // size, so that every picture is fitted afresh.
        if (imageRatio > frameRatio) {
            const float height = PW / imageRatio;
            setRegionSize(static_cast<float>(regionSize.x()), height / DH * 100.0f);
        } else {
            const float width = PH * imageRatio;
            setRegionSize(width / DW * 100.0f, static_cast<float>(regionSize.y()));
        }
    } else if (fillMode_ == "slice") {
        // Fill the quad and cut the overhang away equally on both sides.
        if (imageRatio > frameRatio) {
            const float scale = 1.0f / ((imageRatio * PH) / PW);
            texMatInit_ = osg::Matrix::scale(scale, 1.0, 0.0) * osg::Matrix::translate(0.5 - scale / 2.0, 0.0, 0.0);
        } else {
            const float scale = 1.0f / (PW * ((1.0f / imageRatio) / PH));
            texMatInit_ = osg::Matrix::scale(1.0, scale, 0.0) * osg::Matrix::translate(0.0, 0.5 - scale / 2.0, 0.0);
        }
        texMat_->setMatrix(texMatInit_);
    }
    // Any other mode stretches the picture over the whole quad.
}

float SmilRegionImage::getTopOffset(float x)
{
    switch (topRegPoint_) {
    case Top:
        return x;
    case Center:
        return x / 2.0f;
    default:
        return 0.0f;
    }
}

void SmilRegionImage::setShader(std::string filename)
{
    osg::ref_ptr<osg::Program> program = new osg::Program;
    osg::ref_ptr<osg::Shader> vertexShader = new osg::Shader(osg::Shader::VERTEX);
    osg::ref_ptr<osg::Shader> fragmentShader = new osg::Shader(osg::Shader::FRAGMENT);
    program->addShader(fragmentShader.get());
    program->addShader(vertexShader.get());

    loadShaderSource(vertexShader.get(), "shaders/bw.vert");
    loadShaderSource(fragmentShader.get(), "shaders/bw.frag");

    // A video shown now keeps its own program, turned to black and white;
    // the pictures after it get this one.
    bwProgram_ = program;
    if (!monochrome_)
        monochrome_ = new osg::Uniform("monochrome", true);
    monochrome_->set(true);
    if (!video_)
        stateSet_->setAttributeAndModes(program.get(), osg::StateAttribute::ON);
}

osg::Program* SmilRegionImage::videoProgram()
{
    if (videoProgram_)
        return videoProgram_.get();
    osg::ref_ptr<osg::Program> program = new osg::Program;
    osg::ref_ptr<osg::Shader> vertexShader = new osg::Shader(osg::Shader::VERTEX);
    osg::ref_ptr<osg::Shader> fragmentShader = new osg::Shader(osg::Shader::FRAGMENT);
    if (!loadShaderSource(vertexShader.get(), "shaders/video.vert") ||
        !loadShaderSource(fragmentShader.get(), "shaders/video.frag"))
        return nullptr;
    program->addShader(vertexShader.get());
    program->addShader(fragmentShader.get());
    videoProgram_ = program;
    return videoProgram_.get();
}

bool SmilRegionImage::showVideo(osg::Image* image)
{
    osg::ImageStream* stream = dynamic_cast<osg::ImageStream*>(image);
    osg::UserDataContainer* data = stream ? stream->getUserDataContainer() : nullptr;
    if (!data)
        return false;
    osg::Image* chroma = dynamic_cast<osg::Image*>(data->getUserObject("videoChroma"));
    std::vector<osg::ref_ptr<osg::Uniform>> uniforms;
    for (const char* name : {"yuvToRgb", "yuvOffset", "lumaSize", "chromaSize"})
        if (osg::Uniform* uniform = dynamic_cast<osg::Uniform*>(data->getUserObject(name)))
            uniforms.push_back(uniform);
    if (!chroma || uniforms.size() != 4)
        return false;
    osg::Program* program = videoProgram();
    if (!program)
        return false; // the luma plane alone then, in grey, like a picture

    for (const osg::ref_ptr<osg::Uniform>& uniform : videoUniforms_)
        stateSet_->removeUniform(uniform.get());
    osg::Image* planes[2] = {stream, chroma};
    for (int i = 0; i < 2; ++i) {
        if (!planeTex_[i]) {
            // Filtering without mipmaps (none to build for every picture),
            // linear until chooseVideoFilter finds the video shown pixel for
            // pixel; the planes at their own sizes.
            planeTex_[i] = new osg::Texture2D;
            planeTex_[i]->setFilter(osg::Texture::MIN_FILTER, osg::Texture::LINEAR);
            planeTex_[i]->setFilter(osg::Texture::MAG_FILTER, osg::Texture::LINEAR);
            planeTex_[i]->setResizeNonPowerOfTwoHint(false);
            planeTex_[i]->setDataVariance(osg::Object::DYNAMIC);
        }
        planeTex_[i]->setWrap(osg::Texture::WRAP_S, tex_->getWrap(osg::Texture::WRAP_S));
        planeTex_[i]->setWrap(osg::Texture::WRAP_T, tex_->getWrap(osg::Texture::WRAP_T));
        planeTex_[i]->setImage(planes[i]);
        stateSet_->setTextureAttributeAndModes(static_cast<unsigned int>(i), planeTex_[i].get(),
                                               osg::StateAttribute::ON);
    }
    video_ = stream;
    if (!videoFilterChoice_) {
        videoFilterChoice_ = new VideoFilterChoice(this);
        HE_Geode->addCullCallback(videoFilterChoice_.get());
    }

    if (!monochrome_)
        monochrome_ = new osg::Uniform("monochrome", false);
    uniforms.push_back(monochrome_);
    uniforms.push_back(new osg::Uniform("chromaPlane", 1));
    for (const osg::ref_ptr<osg::Uniform>& uniform : uniforms)
        stateSet_->addUniform(uniform.get());
    videoUniforms_ = uniforms;
    stateSet_->setAttributeAndModes(program, osg::StateAttribute::ON);
    return true;
}

void SmilRegionImage::chooseVideoFilter(const osg::Matrix& m)
{
    if (!video_)
        return;
    // Window coordinates of the quad's corners at texture coordinates (0, 0)
    // and (1, 1).
    bool exact = false;
    const osg::Vec3Array* vertices = dynamic_cast<const osg::Vec3Array*>(HE_Geometry->getVertexArray());
    const osg::Vec2Array* coords = dynamic_cast<const osg::Vec2Array*>(HE_Geometry->getTexCoordArray(0));
    if (vertices && coords && texMat_->getMatrix().isIdentity()) {
        const osg::Vec3* low = nullptr;
        const osg::Vec3* high = nullptr;
        for (size_t i = 0; i < vertices->size() && i < coords->size(); ++i) {
            if ((*coords)[i] == osg::Vec2(0.0f, 0.0f))
                low = &(*vertices)[i];
            if ((*coords)[i] == osg::Vec2(1.0f, 1.0f))
                high = &(*vertices)[i];
        }
        // Axis-aligned and affine: no rotation, no perspective.
        const double e = 1e-3;
        const bool straight = std::abs(m(0, 1)) < e && std::abs(m(1, 0)) < e && std::abs(m(2, 0)) < e &&
            std::abs(m(2, 1)) < e && std::abs(m(0, 3)) < e && std::abs(m(1, 3)) < e && std::abs(m(2, 3)) < e &&
            std::abs(m(3, 3) - 1.0) < e;
        if (low && high && straight) {
            const osg::Vec3d a = osg::Vec3d(*low) * m, b = osg::Vec3d(*high) * m;
            const double tolerance = 0.01;
            auto whole = [tolerance](double v) { return std::abs(v - std::round(v)) < tolerance; };
            exact = std::abs(b.x() - a.x() - video_->s()) < tolerance &&
                std::abs(b.y() - a.y() - video_->t()) < tolerance && whole(a.x()) && whole(a.y());
        }
    }
    const osg::Texture::FilterMode mode = exact ? osg::Texture::NEAREST : osg::Texture::LINEAR;
    for (const osg::ref_ptr<osg::Texture2D>& plane : planeTex_) {
        if (plane->getFilter(osg::Texture::MIN_FILTER) != mode)
            plane->setFilter(osg::Texture::MIN_FILTER, mode);
        if (plane->getFilter(osg::Texture::MAG_FILTER) != mode)
            plane->setFilter(osg::Texture::MAG_FILTER, mode);
    }
}

void SmilRegionImage::leaveVideo()
{
    if (!video_)
        return;
    for (const osg::ref_ptr<osg::Uniform>& uniform : videoUniforms_)
        stateSet_->removeUniform(uniform.get());
    videoUniforms_.clear();
    stateSet_->removeTextureAttribute(1, planeTex_[1].get());
    stateSet_->setTextureAttributeAndModes(0, tex_.get(), osg::StateAttribute::ON);
    if (bwProgram_)
        stateSet_->setAttributeAndModes(bwProgram_.get(), osg::StateAttribute::ON);
    else
        stateSet_->removeAttribute(osg::StateAttribute::PROGRAM);
    // The stream goes with its last reference (its decoder thread with it).
    for (const osg::ref_ptr<osg::Texture2D>& plane : planeTex_)
        plane->setImage(nullptr);
    video_ = nullptr;
}

bool SmilRegionImage::loadShaderSource(osg::Shader* obj, const std::string& fileName)
{
    const std::string fqFileName = osgDB::findDataFile(fileName, osgDB::CASE_SENSITIVE);
    if (fqFileName.empty()) {
        printLine("File \"", fileName, "\" not found.");
        return false;
    }
    if (obj->loadShaderSourceFromFile(fqFileName))
        return true;
    printLine("Couldn't load file: ", fileName);
    return false;
}
