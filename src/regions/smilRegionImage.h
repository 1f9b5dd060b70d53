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
// image reader as osg::ImageStream. One that carries its picture as Y, U and
// V planes (the ffmpeg plugin's, see plugins/ffmpeg/VideoImageStream.h) is
// drawn from two textures of its own (luma on unit 0, interleaved chroma on
// 1) through the video shader (shaders/video.*), which turns the planes into
// colour; any other stream goes on the region's own texture like a picture.
// Threads: frame-loop thread only.
#pragma once

#include <osg/Image>
#include <osg/Matrix>
#include <osg/NodeCallback>
#include <osg/Program>
#include <osg/Shader>
#include <osg/TexMat>
#include <osg/Texture2D>
#include <osg/Uniform>

#include <vector>

#include "media/pictureScale.h"
#include "regions/smilRegion.h"

namespace osg {
class Camera;
class ImageStream;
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
    // True while a planar video is on the quad.
    bool showsVideo() const { return video_.valid(); }
    // Filtering of the video's textures for the quad drawn through `toWindow`
    // (model-view, projection and viewport; from the cull): NEAREST while the quad shows the video pixel
    // for pixel (axis-aligned, its size in window pixels that of the video,
    // on whole pixels, no crop or pan-and-zoom), where linear filtering would
    // only read texel centres at four times the cost; LINEAR otherwise.
    void chooseVideoFilter(const osg::Matrix& toWindow);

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
    // found on the data file path). `filename` is not used. While a video is
    // shown, the video shader gives its colours in black and white instead.
    void setShader(std::string filename);
    bool loadShaderSource(osg::Shader* obj, const std::string& fileName);

    // The texture on unit 0: the picture's, or while a video is shown the
    // one of its luma plane (whose image is the video's stream).
    osg::Texture2D* getTexture() { return video_ ? planeTex_[0].get() : tex_.get(); }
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

    // The video path. showVideo puts a planar video stream (one with the
    // plugin's chroma planes and colour uniforms) on the quad with the video
    // shader; false, doing nothing, for any other image. leaveVideo puts the
    // picture texture and the picture's program back.
    bool showVideo(osg::Image* image);
    void leaveVideo();
    // The program of the video path (loaded once per region).
    osg::Program* videoProgram();

public:
    // Also true when the video shown has put a new picture into its image.
    bool contentChanged() override;
    // A playing video whose next picture's moment is unknown (its stream
    // does not tell it); one that tells it gives secondsUntilOwnChange.
    bool animating() const override;
    // Until the playing video's next picture is due (its stream's
    // "secondsUntilNextPicture"); infinity without one.
    double secondsUntilOwnChange() const override;
    // The video on the quad while it plays and shows; null otherwise.
    const osg::ImageStream* playingStream() const;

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

    // Video path: the stream shown, the textures of its luma and chroma, its
    // program and uniforms; the black-and-white program of setShader for the
    // pictures.
    osg::ref_ptr<osg::Image> video_;
    osg::ref_ptr<osg::Texture2D> planeTex_[2];
    osg::ref_ptr<osg::Program> videoProgram_, bwProgram_;
    osg::ref_ptr<osg::Uniform> monochrome_;
    std::vector<osg::ref_ptr<osg::Uniform>> videoUniforms_;
    osg::ref_ptr<osg::NodeCallback> videoFilterChoice_; // cull callback of HE_Geode, once a video came
};
