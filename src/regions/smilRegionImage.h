// SmilRegionImage: the region that shows pictures and videos on its quad.
//
// Keeps the picture file names of its `img` items in parse order, switches the
// texture at item ends (the shared timing rule of BaseRegion), fits each
// picture by the fit mode ("meet", "slice", anything else stretches), pans and
// zooms through the texture matrix and fades through the material's alpha.
// Still pictures come from the shared picture cache as textures at the size
// the region shows them (shared with every region showing the same file at
// that size); the file is checked again at the switch and read anew when it
// changed since it was read ahead. Videos come back from the scene graph's
// image reader as osg::ImageStream and are put on the region's own texture.
// Threads: frame-loop thread only.
#pragma once

#include <osg/Image>
#include <osg/Matrix>
#include <osg/Shader>
#include <osg/TexMat>
#include <osg/Texture2D>

#include "media/pictureScale.h"
#include "regions/smilRegion.h"

namespace osg {
class Camera;
}
struct Picture;

// Uploads the textures of pictures prepared ahead while `camera` draws, one
// per frame, so that the frame that switches a picture in only swaps
// textures. Regions drawn without such a camera upload at their switch.
void installTextureUploads(osg::Camera* camera);

class SmilRegionImage : public SmilRegion {
public:
    SmilRegionImage(int left, int top, int w, int h, int z, std::string id);

    // Reads one picture now and shows it, fitted. On failure the warning line
    // is written and the previous picture stays. Pictures come from the
    // shared picture cache.
    void loadFile(std::string filename);
    // Shows `image`, read from `filename`, fitted (what loadFile does after
    // its read); a null or invalid image gives the warning line instead.
    // `error`: why the read failed (printed before the failure line).
    // True when there was a picture to show.
    bool showPicture(const std::string& filename, osg::Image* image, const std::string& error = std::string());
    // Fit mode for the following loadFile calls.
    void setFit(std::string fit) { fillMode_ = fit; }
    const std::string& getFit() const { return fillMode_; }
    // How this region shows pictures now: its pixels, fit mode and the
    // extremes of its pan-and-zoom windows (the size pictures are reduced to).
    PictureView pictureView() const;
    // False when a pan-and-zoom window of the region reaches beyond the
    // picture: the region then changes its texture's wrap modes and needs a
    // texture of its own.
    bool sharesTextures() const;
    // Applies the fit mode for a picture of s x t pixels.
    void resize(int s, int t);
    float getTopOffset(float x);
    // Attaches the black-and-white shader pair (shaders/bw.vert, bw.frag,
    // found on the data file path). `filename` is not used.
    void setShader(std::string filename);
    bool loadShaderSource(osg::Shader* obj, const std::string& fileName);

    osg::Texture2D* getTexture() { return tex_.get(); }
    osg::TexMat* getTexMat() { return texMat_.get(); }
    const osg::Matrix& getTexMatInit() const { return texMatInit_; }

protected:
    ~SmilRegionImage() override;

    // Wrap of one texture axis for a pan-and-zoom window: repeat while the
    // window reaches beyond the picture on that axis, else clamp to the edge.
    void setWrap(osg::Texture::WrapParameter axis, float offset, float extent);
    // Shows a still picture (null: the failure lines, `error` first) with
    // the lines and fit of loadFile. True when there was a picture to show.
    bool showStill(const std::string& filename, Picture* picture, const std::string& error);
    // Draws with `texture` from now on.
    void useTexture(osg::Texture2D* texture);
    // An `img` item is its src; it is read ahead (a video is opened and
    // paused on its first picture) and shown at its switch.
    bool itemFromElement(const TiXmlElement* element, std::string& item, const char*& kind) override;
    bool preparesItems() const override { return true; }
    std::function<osg::ref_ptr<osg::Referenced>()> itemPreparation(size_t index) override;
    void announceItem(size_t index) override;
    bool showPrepared(size_t index, osg::Referenced* prepared) override;
    void itemReadyAhead(size_t index, osg::Referenced* prepared) override;
    void animateItem(double time) override;

public:
    // Also true when the video shown has put a new picture into its image.
    bool takeChanged() override;
    // A playing video.
    bool animating() const override;

protected:
    osg::Vec4f lastPanZoom_{-1.0f, -1.0f, -1.0f, -1.0f};
    const osg::Image* drawnImage_ = nullptr; // image and modification seen by
    unsigned int drawnModified_ = 0; // the last takeChanged

    const osg::Texture2D* drawnTexture_ = nullptr; // the texture of the last takeChanged

    // The texture drawn: the shown picture's (shared) or ownTex_.
    osg::ref_ptr<osg::Texture2D> tex_;
    // The region's own texture, which videos are put on.
    osg::ref_ptr<osg::Texture2D> ownTex_;
    // The picture shown and the next one read ahead (its texture uploaded
    // before its switch); held so the cache knows they are in use.
    osg::ref_ptr<Picture> shown_;
    osg::ref_ptr<Picture> next_;
    osg::ref_ptr<osg::TexMat> texMat_;
    osg::ref_ptr<osg::Image> image_;
    osg::Matrix texMatInit_;
};
