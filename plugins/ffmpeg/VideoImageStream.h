// VideoImageStream: a video file as an osg::ImageStream that plays by itself.
//
// The picture size and the first picture are there when open() returns; from
// then on the video plays in real time and starts again at its end (LOOPING,
// the default) or stays on its last picture (NO_LOOPING).
//
// No RGB picture is made on the CPU. The image itself is the decoder's luma
// plane (GL_LUMINANCE, one byte a pixel, top row first: origin TOP_LEFT, row
// length = the decoder's line size; no copy); its user data container holds
// what a shader needs to turn it into colour, under these names (the image
// region looks them up by name):
//   "videoChroma" osg::Image, the 4:2:0 chroma planes interleaved
//                 ((width + 1) / 2 x (height + 1) / 2, GL_LUMINANCE_ALPHA:
//                 U in luminance, V in alpha, top row first), so that a
//                 shader fetches both with one texture read
//   "yuvToRgb"    osg::Uniform mat3: rgb = yuvToRgb * (yuv - yuvOffset) in GLSL
//   "yuvOffset"   osg::Uniform vec3  (see YuvToRgb in VideoFile.h)
//   "lumaSize", "chromaSize"  osg::Uniform vec2, plane sizes in pixels
// The chroma image changes together with the luma image (same update()).
//
// A decoder thread of its own ("smil-video") reads pictures into a small pool
// of frame references (interleaving each one's chroma), a few pictures ahead
// of the clock. update(), called by the texture in the update traversal, puts
// the newest picture that is due into the two images (pointer swap, no copy) and dirty()s them; the
// textures upload them on the drawing thread. A buffer that leaves the image
// is reused only after the next swap, so a draw still reading it is never
// overwritten. The texture showing the stream is told to take the pictures at
// their own size (no CPU rescaling to powers of two at every upload).
//
// Pictures that are already late when decoded are not handed on (up to a few
// in a row), so a slow machine keeps the video's time and drops pictures.
//
// Lifetime: the last reference going stops and joins the decoder thread and
// frees the decoder and every buffer.
//
// Threads: the osg::ImageStream interface is for the frame-loop thread (update
// traversal); the decoder thread touches only the pool and the VideoFile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <osg/ImageStream>
#include <osg/Uniform>

#include "VideoFile.h"

namespace smilvideo {

class VideoImageStream : public osg::ImageStream {
public:
    VideoImageStream();

    // Opens the file, decodes its first picture into the image and starts
    // playing. On failure the stream stays empty and `error` tells why.
    // `maxPixels`: see VideoFile::setMaxPixels.
    VideoFile::OpenStatus open(const std::string& path, std::string& error, uint64_t maxPixels = 0);

    const char* libraryName() const override { return "osgdb_ffmpeg"; }
    const char* className() const override { return "VideoImageStream"; }

    // Seconds until the next decoded picture is due (0: one is due now, to
    // be taken at the next update; a few milliseconds while the decoder is
    // behind; infinity while paused or not playing), so that the frame loop
    // can sleep until then instead of polling at its frame rate. Also offered
    // to code that does not link the plugin as the callback object
    // "secondsUntilNextPicture" in the user data container, which gives a
    // DoubleValueObject. Any thread.
    double secondsUntilNextPicture() const;
    bool requiresUpdateCall() const override { return true; }
    void update(osg::NodeVisitor* nv) override;

    void play() override;
    void pause() override;
    void rewind() override;
    // Goes to `time` seconds into the video: the picture on screen then (the
    // one that lasts past it; without known durations the first at or after
    // it) comes next, due at once. A paused stream stays paused there.
    void seek(double time) override;
    void quit(bool waitForThreadToExit = true) override;

    double getLength() const override { return length_; }
    double getFrameRate() const override { return frameRate_; }
    // Time within the video of the picture shown now, in seconds.
    double getCurrentTime() const override;

    // Pictures made ready by the decoder thread so far (statistics for tests
    // and benchmarks).
    unsigned long picturesDecoded() const { return decoded_.load(); }
    // Passes through the video that the decoder has started (1 before the
    // first loop).
    unsigned long passes() const { return passes_.load(); }

protected:
    ~VideoImageStream() override;
    void applyLoopingMode() override;

private:
    struct Buffer {
        AVFrame* frame = nullptr; // the picture's planes (a reference), owned
        std::vector<uint8_t> chroma; // its U and V interleaved
        YuvToRgb colours{};
        double due = 0.0; // on the playback clock, seconds
        double pts = 0.0; // within the video, seconds
    };

    void run();
    double clockNow() const; // callers hold mutex_
    // Takes the picture decoded last into `buffer` (decoder thread, or the
    // opening thread before it starts); false when it cannot be converted.
    bool takePicture(Buffer& buffer);
    void showBuffer(Buffer* buffer);
    void keepTexturesAtPictureSize(osg::NodeVisitor* nv);

    std::unique_ptr<VideoFile> file_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Buffer> buffers_; // owns the picture references
    std::vector<Buffer*> free_;
    std::deque<Buffer*> ready_; // decoded, in display order
    Buffer* shown_ = nullptr; // in the image now
    Buffer* previous_ = nullptr; // shown before; may still be in a draw
    unsigned long generation_ = 0; // bumped by a seek: older pictures are dropped

    // Playback clock: seconds since base_, held at pausedAt_ while paused.
    std::chrono::steady_clock::time_point base_;
    bool paused_ = false;
    double pausedAt_ = 0.0;
    bool seekPending_ = false;
    double seekTarget_ = 0.0;
    bool looping_ = true;
    bool atEnd_ = false; // decoder idle at the end (no looping) or on a dead file

    // The chroma image and the shader's values, in the user data container.
    osg::ref_ptr<osg::Image> chroma_;
    osg::ref_ptr<osg::Uniform> yuvToRgb_, yuvOffset_, lumaSize_, chromaSize_;
    YuvToRgb shownColours_{};

    double shownPts_ = 0.0;
    unsigned int lastFrameNumber_ = ~0u;
    double length_ = 0.0, frameRate_ = 0.0;
    std::atomic<unsigned long> decoded_{0};
    std::atomic<unsigned long> passes_{1};
};

} // namespace smilvideo
